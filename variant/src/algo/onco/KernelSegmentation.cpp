/*
 * Finds change points in a series from its feature rows and their squared norms. reset() and the
 * feature step come first; findCandidates() then slides two circular windows over the rows, scores
 * each boundary and leaves a sorted candidate list with costed segments. selectChangepoints()
 * starts from those, merges neighbours one pair at a time and keeps the number of boundaries with
 * the lowest penalised cost. Costs need no pairwise kernel values, because scatter follows from
 * sums of rows and norms alone.
 */
#include "algo/onco/KernelSegmentation.h"

#include <cmath>
#include <cstdint>

#include <sys/mman.h>

#include "base/Exception.h"
#include "external/persistence1d/persistence1d.h"

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info);

void KernelSegmentationCore::Svd::compute(std::vector<double>& a, int dim) {
    m = n = dim;
    s.assign(dim, 0.0);
    u.assign(size_t(dim) * dim, 0.0);
    vt.assign(size_t(dim) * dim, 0.0);
    int lwork = -1, info = 0;
    double query = 0;
    // With lwork = -1 LAPACK only reports the best workspace size in query; the second call does
    // the decomposition and overwrites a.
    dgesvd_(&jobu, &jobvt, &m, &n, a.data(), &m, s.data(), u.data(), &m, vt.data(), &n, &query, &lwork, &info);
    if (info != 0) throw RuntimeError("Could not perfrom on reduced Kernel matrix.");
    lwork = std::max(1, int(query));
    std::vector<double> work(lwork);
    dgesvd_(&jobu, &jobvt, &m, &n, a.data(), &m, s.data(), u.data(), &m, vt.data(), &n, work.data(), &lwork, &info);
    if (info != 0) throw RuntimeError("Could not perfrom on reduced Kernel matrix.");
}

// Four rows times four columns of sums held in registers (two doubles a
// vector): each weight pair is loaded once for four rows and no partial sum
// goes through memory. Every sum still adds its terms in a's order from 0,
// with a multiply and an add apart, so the values equal the plain loop's.
void KernelSegmentationCore::projectRows(const double* cross, int m, int p, const double* w, double* out) {
    typedef double v2d __attribute__((vector_size(16)));
    // Shared with the loop at the end, which resumes at the first column not done here. For p = 10
    // the blocks cover columns 0 to 7 and the loop does 8 and 9; with fewer than four rows it does
    // all of them.
    int j = 0;
    if (m == kProjectRows) {
        const double* c0 = cross;
        const double* c1 = cross + p;
        const double* c2 = cross + 2 * size_t(p);
        const double* c3 = cross + 3 * size_t(p);
        for (; j + 4 <= p; j += 4) {
            v2d s00 = {0, 0}, s01 = {0, 0}, s10 = {0, 0}, s11 = {0, 0};
            v2d s20 = {0, 0}, s21 = {0, 0}, s30 = {0, 0}, s31 = {0, 0};
            for (int a = 0; a < p; ++a) {
                const double* wa = w + size_t(a) * p + j;
                v2d w0, w1;
                // Copied rather than dereferenced because wa need not be aligned to 16 bytes.
                __builtin_memcpy(&w0, wa, sizeof w0);
                __builtin_memcpy(&w1, wa + 2, sizeof w1);
                const v2d b0 = {c0[a], c0[a]}, b1 = {c1[a], c1[a]}, b2 = {c2[a], c2[a]}, b3 = {c3[a], c3[a]};
                s00 += b0 * w0;
                s01 += b0 * w1;
                s10 += b1 * w0;
                s11 += b1 * w1;
                s20 += b2 * w0;
                s21 += b2 * w1;
                s30 += b3 * w0;
                s31 += b3 * w1;
            }
            double* o = out + j;
            __builtin_memcpy(o, &s00, sizeof s00);
            __builtin_memcpy(o + 2, &s01, sizeof s01);
            __builtin_memcpy(o + p, &s10, sizeof s10);
            __builtin_memcpy(o + p + 2, &s11, sizeof s11);
            __builtin_memcpy(o + 2 * size_t(p), &s20, sizeof s20);
            __builtin_memcpy(o + 2 * size_t(p) + 2, &s21, sizeof s21);
            __builtin_memcpy(o + 3 * size_t(p), &s30, sizeof s30);
            __builtin_memcpy(o + 3 * size_t(p) + 2, &s31, sizeof s31);
        }
    }
    // Columns left over, and blocks of fewer rows: the same sums one by one.
    for (int i = 0; i < m; ++i) {
        const double* c = cross + size_t(i) * p;
        for (int k = j; k < p; ++k) {
            double s = 0;
            for (int a = 0; a < p; ++a) s += c[a] * w[size_t(a) * p + k];
            out[size_t(i) * p + k] = s;
        }
    }
}

void KernelSegmentationCore::adviseHugePages(void* p, size_t bytes) {
    const size_t huge = size_t(2) << 20;
    // The start is rounded up and the end down to 2 MB, so that only whole large pages inside the
    // buffer are advised. A buffer from 3 MB to 9 MB gives 4 MB to 8 MB; one holding no whole page
    // gives e <= b and no call.
    const uintptr_t b = (uintptr_t(p) + huge - 1) & ~uintptr_t(huge - 1), e = (uintptr_t(p) + bytes) & ~uintptr_t(huge - 1);
    // Only advice: a kernel without large pages simply ignores it.
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

void KernelSegmentationCore::reset(int count) {
    n = count;
    p = std::min(n, maxDimension);
    // Reseeding on each run makes the random subsample, and so the result, repeatable for the same
    // records.
    random.setSeed(seed);
    features.clear();
    norms.clear();
    changepoints.clear();
    segments.clear();
}

double KernelSegmentationCore::windowCost(int start, int end) const {
    // An end at or before start wraps past the last record: with n = 100, start 95 and end 5 cover
    // 10 records. Equal values mean the full circle, not an empty window.
    const int len = end > start ? end - start : end + n - start;
    std::vector<double> sum(p, 0.0);
    double normSum = 0;
    for (int k = 0; k < len; ++k) {
        const int r = (start + k) % n;
        normSum += norms[r];
        const double* f = &features[size_t(r) * p];
        for (int j = 0; j < p; ++j) sum[j] += f[j];
    }
    double sq = 0;
    for (int j = 0; j < p; ++j) sq += sum[j] * sum[j];
    // Sum of squared norms less the squared norm of the sum over the length. Features 1 and 3 give
    // 10 - 16 / 2 = 2, the squared distances 1 + 1 from their mean 2.
    return normSum - sq / len;
}

namespace {

// Running sums of one circular window, slid one record at a time.
struct WindowStats {
    double normSum = 0;
    double sumSq = 0;  // squared norm of the feature sum
    double cost = 0;
    int start = 0, end = 0, length = 0;
    std::vector<double> sum;

    // Sums the window from scratch, in time proportional to its length; slide() then moves it on
    // at a cost that depends on p alone.
    void build(const KernelSegmentationCore& ks, int s, int len) {
        start = s;
        length = len;
        // One past the last record, which is also the record that the next slide takes in.
        end = (s + len) % ks.n;
        sum.assign(ks.p, 0.0);
        normSum = 0;
        for (int k = 0; k < len; ++k) {
            const int r = (s + k) % ks.n;
            normSum += ks.norms[r];
            const double* f = &ks.features[size_t(r) * ks.p];
            for (int j = 0; j < ks.p; ++j) sum[j] += f[j];
        }
        sumSq = 0;
        for (int j = 0; j < ks.p; ++j) sumSq += sum[j] * sum[j];
        cost = normSum - sumSq / length;
    }

    void slide(const KernelSegmentationCore& ks) {
        const int out = start, in = end;
        const double* fo = &ks.features[size_t(out) * ks.p];
        const double* fi = &ks.features[size_t(in) * ks.p];
        double dotOut = 0, dotIn = 0;
        for (int j = 0; j < ks.p; ++j) {
            // The sum without the leaving record. Both dot products must use it before the
            // entering record is added, as the update of sumSq relies on that.
            const double rest = sum[j] - fo[j];
            dotOut += rest * fo[j];
            dotIn += rest * fi[j];
            sum[j] = rest + fi[j];
        }
        normSum += ks.norms[in] - ks.norms[out];
        // Updates the squared norm without a second pass over the sum. Features 1 and 3 with 1
        // leaving and 5 entering: 16 - 2 * 3 + 2 * 15 + 25 - 1 = 64, the square of 3 + 5.
        sumSq = sumSq - 2 * dotOut + 2 * dotIn + ks.norms[in] - ks.norms[out];
        cost = normSum - sumSq / length;
        start = (start + 1) % ks.n;
        end = (end + 1) % ks.n;
    }
};

}  // namespace

void KernelSegmentationCore::findCandidates() {
    const int b = windowSize;
    std::vector<double> costB(n), cost2B(n);
    WindowStats w1, w2;
    // Both windows begin one record early, so the first slide puts them at record 0 and entry k
    // holds the cost of the window starting at k. The wide window needs 2 * b <= n, or records
    // would count twice; run() ensures this.
    w1.build(*this, n - 1, b);
    w2.build(*this, n - 1, 2 * b);
    for (int k = 0; k < n; ++k) {
        w1.slide(*this);
        w2.slide(*this);
        costB[k] = w1.cost;
        cost2B[k] = w2.cost;
    }
    std::vector<float> score(n);
    for (int t = 0; t < n; ++t) {
        // Start of the window of b records ending at t. With b = 50 and n = 1000, t = 499 compares
        // 450 to 499 and 500 to 549 with the joint window 450 to 549; t = 10 wraps to start 961.
        // The more a split after t lowers the cost, the more negative the score.
        const int left = (t - b + 1 + n) % n;
        score[t] = float(costB[(t + 1) % n]) + float(costB[left]) - float(cost2B[left]);
    }
    p1d::Persistence1D pers;
    pers.RunPersistence(score);
    const int g = pers.GetGlobalMinimumIndex();
    std::vector<int> cand;
    // The global minimum has no partner maximum and is missing from the pairs, so it is added by
    // itself. A boundary at n - 1 would leave an empty last segment, and one at 0 a first segment
    // of a single record.
    if (g != 0 && g != n - 1) cand.push_back(g);
    const std::vector<p1d::PairedExtrema>& pairs = pers.GetPairedExtrema();
    // The pairs are sorted by rising persistence, so walking backwards takes the deepest minima
    // first until the limit is reached.
    for (auto it = pairs.rbegin(); it != pairs.rend() && int(cand.size()) < maxChangepoints; ++it) {
        const int m = it->MinIndex;
        if (m == 0 || m == n - 1 || m == g) continue;
        cand.push_back(m);
    }
    // Picked by persistence, but the segments below need them in record order.
    std::sort(cand.begin(), cand.end());
    changepoints = cand;
    segments.clear();
    int prev = 0;
    for (int c : changepoints) {
        segments.push_back({prev, c + 1, windowCost(prev, c + 1)});
        prev = c + 1;
    }
    segments.push_back({prev, n, windowCost(prev, n)});
}

// Backward elimination: each round removes the boundary whose loss raises the cost least, until
// none is left, and then the best number of boundaries is chosen from the recorded totals.
void KernelSegmentationCore::selectChangepoints() {
    const int K = int(changepoints.size());
    // gain[m] is the cost added over the full candidate set when m boundaries remain, so gain[K]
    // is 0 and each entry builds on the one above it.
    std::vector<double> gain(K + 1, 0.0);
    std::vector<int> order(K, 0);
    std::vector<int> cps = changepoints;
    std::vector<Segment> segs = segments;
    // The cost of each pair of neighbours as one window; a merge changes
    // only the two pairs beside it.
    std::vector<double> joined(segs.empty() ? 0 : segs.size() - 1);
    for (size_t v = 0; v + 1 < segs.size(); ++v) joined[v] = windowCost(segs[v].start, segs[v + 1].end);
    for (int g = K - 1; g >= 0; --g) {
        int best = -1;
        double bestDelta = 1e10;
        for (size_t v = 0; v + 1 < segs.size(); ++v) {
            const double d = joined[v] - segs[v].cost - segs[v + 1].cost;
            if (d < bestDelta) {
                bestDelta = d;
                best = int(v);
            }
        }
        // Only a not-a-number cost leaves nothing below the bound: merge the
        // first pair so that the count still goes down by one.
        if (best < 0) {
            best = 0;
            bestDelta = 0;
        }
        // Filled from the back, so the first m entries are the boundaries that survive when m
        // remain. With K = 3 the first one removed goes to order[2] and the last to order[0].
        order[g] = cps[best];
        gain[g] = bestDelta + gain[g + 1];
        // Adding the two old costs back to the difference yields the joint window's cost without
        // another scan.
        segs[best].cost = bestDelta + segs[best].cost + segs[best + 1].cost;
        segs[best].end = segs[best + 1].end;
        // segs, cps and joined shrink together: boundary v and joined[v] must both stay between
        // segs[v] and segs[v + 1].
        segs.erase(segs.begin() + best + 1);
        cps.erase(cps.begin() + best);
        joined.erase(joined.begin() + best);
        if (size_t(best) + 1 < segs.size()) joined[best] = windowCost(segs[best].start, segs[best + 1].end);
        if (best > 0) joined[best - 1] = windowCost(segs[best - 1].start, segs[best].end);
    }
    int bestM = 0;
    double bestTotal = 0;
    for (int m = 0; m <= K; ++m) {
        // The small constant avoids a division by zero at m = 0, where the penalty is 0. With n =
        // 1000 and both weights 1, the penalty is about 7.91 for one boundary and 14.43 for two,
        // so the second must save more than 6.52.
        const double total = gain[m] + penaltyLinear * m + penaltyLogLinear * m * std::log(n / (m + 1e-10));
        // The strict comparison keeps the smaller number of boundaries on a tie.
        if (m == 0 || total < bestTotal) {
            bestTotal = total;
            bestM = m;
        }
    }
    changepoints.assign(order.begin(), order.begin() + bestM);
    std::sort(changepoints.begin(), changepoints.end());
    segments.clear();
    int prev = 0;
    for (int c : changepoints) {
        // The final segments carry cost 0, not their scatter; windowCost() gives it when needed.
        segments.push_back({prev, c + 1, 0.0});
        prev = c + 1;
    }
    segments.push_back({prev, n, 0.0});
}
