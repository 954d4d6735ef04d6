/*
 * Finds where each base of a read most probably lies on its reference window and turns the
 * certainty of that placement into a quality. compute encodes both sequences through
 * kQCalBaseCode, fills the forward matrix row by row, runs backward from the last row with the row
 * scales the forward pass stored, and multiplies the two for a posterior per base. Forward,
 * backward and posterior steps address cells through bandIndex and must agree on the band width.
 * The matrices belong to the object and are overwritten by each call, so calls on one object must
 * not overlap.
 */
#include "algo/qcal/Baq.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/qcal/CovariateKeys.h"

namespace {

// Emission pair per quality 0..93: {mismatch, match}.
struct Emission {
    double diff[94];
    double same[94];
    Emission() {
        for (int q = 0; q < 94; ++q) {
            // Qualities below 4 count as 4, which keeps a match likelier than a mismatch: e is
            // then 0.398, so a match emits 0.602 and each other base about 0.133.
            const double e = std::pow(10.0, -std::max(BaqModel::kMinBaseQual, q) / 10.0);
            diff[q] = 0.33333333333 * e;
            same[q] = 1.0 - e;
        }
    }
};
const Emission kEmission;

constexpr double kInsEmission = 0.25;

// Offset of cell (i, k) in a band row: rows are stored from max(i - bw, 0).
inline int bandIndex(int bw, int i, int k) {
    // With bw 7 and i 10 the row starts at column 3, offset 3. Column 2 maps to offset 0 and
    // column 18 to 48, both padding in a row of 51 cells, so neighbour lookups at the band edges
    // stay inside the row.
    const int x = i - bw > 0 ? i - bw : 0;
    return (k - x + 1) * 3;
}

} // namespace

bool BaqModel::compute(const char* refText, int lref, const char* queryText, int lquery, const uint8_t* quals,
                       int* state, uint8_t* bq) {
    if (lref <= 0 || lquery <= 0) return false;
    int bw = std::max(lref, lquery);
    if (bw > kBandWidth) bw = kBandWidth;
    // The band has to span the length difference, or the last read base could not reach the last
    // reference column: 120 reference and 100 read bases need a band of 20.
    if (bw < std::abs(lref - lquery)) bw = std::abs(lref - lquery);
    const int bw2 = 2 * bw + 1;
    const size_t width = (size_t)bw2 * 3 + 6;
    const size_t cells = width * (lquery + 1);
    if (f_.size() < cells) {
        f_.resize(cells);
        b_.resize(cells);
    }
    // Cells outside the band are read as neighbours and must be zero probability, while the kept
    // buffers still hold the previous read's values.
    std::fill(f_.begin(), f_.begin() + cells, 0.0);
    std::fill(b_.begin(), b_.begin() + cells, 0.0);
    s_.assign(lquery + 2, 0.0);
    // 1-based sequences of base codes, quality index per query base.
    ref_.resize(lref + 2);
    query_.resize(lquery + 2);
    for (int k = 0; k < lref; ++k) ref_[k + 1] = (uint8_t)kQCalBaseCode[(uint8_t)refText[k]];
    for (int i = 0; i < lquery; ++i) query_[i + 1] = (uint8_t)kQCalBaseCode[(uint8_t)queryText[i]];
    qerr_.resize(lquery + 2);
    const uint8_t* ref = ref_.data();
    const uint8_t* query = query_.data();
    auto qualAt = [&](int i) { return quals[i - 1] > 93 ? 93 : quals[i - 1]; };
    auto emit = [&](int k, int i) -> double {
        const uint8_t r = ref[k], y = query[i];
        if (r > 3 || y > 3) return 1.0;
        const int q = qualAt(i);
        return r == y ? kEmission.same[q] : kEmission.diff[q];
    };
    auto F = [&](int i) { return f_.data() + width * i; };
    auto B = [&](int i) { return b_.data() + width * i; };

    const double d = kGapOpen, e = kGapExtend;
    const double sM = 1.0 / (2 * lquery + 2), sI = sM;
    // Transitions as from * 3 + to, in the order match, insertion, deletion. Insertion and
    // deletion never follow each other directly (m[5] and m[7] are 0), and sM and sI take the
    // chance of ending out of each step.
    double m[9];
    m[0] = (1 - d - d) * (1 - sM);
    m[1] = m[2] = d * (1 - sM);
    m[3] = (1 - e) * (1 - sI);
    m[4] = e * (1 - sI);
    m[5] = 0.0;
    m[6] = 1 - e;
    m[7] = 0.0;
    m[8] = e;
    // The start is spread evenly over the reference columns, so a read may begin inside the window
    // without paying for a gap.
    const double bM = (1 - d) / lref, bI = d / lref;

    // Forward.
    F(0)[bandIndex(bw, 0, 0)] = 1.0;
    s_[0] = 1.0;
    {
        double* fi = F(1);
        const int beg = 1, end = std::min(lref, bw + 1);
        double sum = 0.0;
        for (int k = beg; k <= end; ++k) {
            const int u = bandIndex(bw, 1, k);
            fi[u] = emit(k, 1) * bM;
            fi[u + 1] = kInsEmission * bI;
            sum += fi[u] + fi[u + 1];
        }
        // Scaling each row to a sum of 1 keeps long reads from underflowing; the backward pass
        // divides by the same stored sums.
        s_[1] = sum;
        const int ub = bandIndex(bw, 1, beg), ue = bandIndex(bw, 1, end) + 2;
        for (int k = ub; k <= ue; ++k) fi[k] /= sum;
    }
    for (int i = 2; i <= lquery; ++i) {
        double* fi = F(i);
        const double* fp = F(i - 1);
        const int beg = std::max(1, i - bw), end = std::min(lref, i + bw);
        double sum = 0.0;
        for (int k = beg; k <= end; ++k) {
            const int u = bandIndex(bw, i, k), v11 = bandIndex(bw, i - 1, k - 1), v10 = bandIndex(bw, i - 1, k),
                      v01 = bandIndex(bw, i, k - 1);
            fi[u] = emit(k, i) * (m[0] * fp[v11] + m[3] * fp[v11 + 1] + m[6] * fp[v11 + 2]);
            fi[u + 1] = kInsEmission * (m[1] * fp[v10] + m[4] * fp[v10 + 1]);
            // A deletion consumes no read base and so comes from column k - 1 of the same row,
            // which is why k must ascend here and descend in the backward pass.
            fi[u + 2] = m[2] * fi[v01] + m[8] * fi[v01 + 2];
            sum += fi[u] + fi[u + 1] + fi[u + 2];
        }
        s_[i] = sum;
        const int ub = bandIndex(bw, i, beg), ue = bandIndex(bw, i, end) + 2;
        const double inv = 1.0 / sum;
        for (int k = ub; k <= ue; ++k) fi[k] *= inv;
    }
    {
        double sum = 0.0;
        const double* fl = F(lquery);
        for (int k = 1; k <= lref; ++k) {
            const int u = bandIndex(bw, lquery, k);
            if (u < 3 || u >= bw2 * 3 + 3) continue;
            sum += fl[u] * sM + fl[u + 1] * sI;
        }
        s_[lquery + 1] = sum;
    }

    // Backward.
    {
        double* bl = B(lquery);
        for (int k = 1; k <= lref; ++k) {
            const int u = bandIndex(bw, lquery, k);
            if (u < 3 || u >= bw2 * 3 + 3) continue;
            bl[u] = sM / s_[lquery] / s_[lquery + 1];
            bl[u + 1] = sI / s_[lquery] / s_[lquery + 1];
        }
    }
    for (int i = lquery - 1; i >= 1; --i) {
        double* bi = B(i);
        const double* bn = B(i + 1);
        // The first forward row has no deletion state, so its backward deletion cell is cleared as
        // well.
        const double y = i > 1 ? 1.0 : 0.0;
        const int beg = std::max(1, i - bw), end = std::min(lref, i + bw);
        for (int k = end; k >= beg; --k) {
            const int u = bandIndex(bw, i, k), v11 = bandIndex(bw, i + 1, k + 1), v10 = bandIndex(bw, i + 1, k),
                      v01 = bandIndex(bw, i, k + 1);
            const double em = (k >= lref ? 0.0 : emit(k + 1, i + 1)) * bn[v11];
            bi[u] = em * m[0] + kInsEmission * m[1] * bn[v10 + 1] + m[2] * bi[v01 + 2];
            bi[u + 1] = em * m[3] + kInsEmission * m[4] * bn[v10 + 1];
            bi[u + 2] = (em * m[6] + m[8] * bi[v01 + 2]) * y;
        }
        const int ub = bandIndex(bw, i, beg), ue = bandIndex(bw, i, end) + 2;
        const double inv = 1.0 / s_[i];
        for (int k = ub; k <= ue; ++k) bi[k] *= inv;
    }

    // Posterior of each query base: the best match or insertion state.
    for (int i = 1; i <= lquery; ++i) {
        const double* fi = F(i);
        const double* bi = B(i);
        const int beg = std::max(1, i - bw), end = std::min(lref, i + bw);
        double sum = 0.0, best = 0.0;
        int bestState = -1;
        for (int k = beg; k <= end; ++k) {
            const int u = bandIndex(bw, i, k);
            double z = fi[u] * bi[u];
            // The strict comparison keeps the leftmost column on a tie, and match before
            // insertion. An insertion at k 5 packs to 4 << 2 | 1 = 17.
            if (z > best) best = z, bestState = (k - 1) << 2;
            sum += z;
            z = fi[u + 1] * bi[u + 1];
            if (z > best) best = z, bestState = (k - 1) << 2 | 1;
            sum += z;
        }
        const double p = sum > 0.0 ? best / sum : 0.0;
        // A certain placement (1 - p == 0) is the top value.
        int q = 1.0 - p > 0.0 ? (int)(-4.343 * std::log(1.0 - p) + 0.499) : 101;
        // The factor -4.343 turns a natural logarithm into -10 log10: p 0.999 gives 30, while p
        // 0.5 gives 3 and is raised to 4. A row without probability keeps state -1 and also ends
        // at 4.
        if (q > 100)
            q = 99;
        else if (q < kMinBaseQual)
            q = kMinBaseQual;
        state[i - 1] = bestState;
        bq[i - 1] = (uint8_t)q;
    }
    return true;
}
