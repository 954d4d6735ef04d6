#include "algo/vcall/EngineHR.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

// Forward cell (a read bases consumed, b haplotype bases consumed) is at
// b * (maxReadLength + 1) + a; backward cell (s read bases remaining, t
// haplotype bases remaining) at t * (maxReadLength + 1) + n - s, that is by
// read position.

template <class T>
void EngineHR<T>::initialize(int maxRead, int maxHap, int scratchBytes) {
    PairHMM::Engine::initialize(maxRead, maxHap, scratchBytes);
    const size_t cells = (size_t)(maxRead + 1) * (maxHap + 1);
    T* base = (T*)sizeStorage(phmmStorageBytes(maxRead, maxHap, sizeof(T)));
    forwardMatch = base;
    forwardInsertion = base + cells;
    forwardDeletion = base + 2 * cells;
    backwardMatch = base + 3 * cells;
    backwardInsertion = base + 4 * cells;
    backwardDeletion = base + 5 * cells;
    T* arrays[8];
    for (int k = 0; k < 8; ++k) arrays[k] = base + 6 * cells + (size_t)k * maxRead;
    matchPrior = arrays[0];
    mismatchPrior = arrays[1];
    matchToMatch = arrays[2];
    indelToMatch = arrays[3];
    matchToInsertion = arrays[4];
    insertionToInsertion = arrays[5];
    matchToDeletion = arrays[6];
    deletionToDeletion = arrays[7];

    const T S = PhmmPrecision<T>::initialScale / (T)maxHap;
    const size_t W = maxRead + 1;
    for (int b = 0; b <= maxHap; ++b) {
        forwardMatch[b * W] = 0;
        forwardInsertion[b * W] = 0;
        forwardDeletion[b * W] = S;
    }
    for (int a = 1; a <= maxRead; ++a) forwardMatch[a] = forwardInsertion[a] = forwardDeletion[a] = 0;
    lastHaplotype = nullptr;
    forwardExtent = backwardExtent = 0;
}

namespace {

// 1 - e(q) and e(q) / 3 by quality, formed once: the set-up runs per read
// position, and a division there costs more than the rest of it.
template <class T>
struct QualityTerms {
    T oneMinus[128], third[128];
    QualityTerms() {
        const T* err = PhmmPrecision<T>::qualError();
        for (int q = 0; q < 128; ++q) {
            oneMinus[q] = (T)1 - err[q];
            third[q] = err[q] / (T)3;
        }
    }
};

template <class T>
const QualityTerms<T>& qualityTerms() {
    static const QualityTerms<T> t;
    return t;
}

}  // namespace

template <class T>
void EngineHR<T>::setReadPosition(int readLength, int p, uint8_t bq, uint8_t iq, uint8_t dq,
                                  uint8_t gcp) {
    const T* err = PhmmPrecision<T>::qualError();
    const QualityTerms<T>& qt = qualityTerms<T>();
    const int hi = iq > dq ? iq : dq, lo = iq > dq ? dq : iq;
    matchToMatch[p] = PhmmPrecision<T>::matchToMatch()[match_to_match_index(lo, hi)];
    indelToMatch[p] = qt.oneMinus[gcp];
    matchToInsertion[p] = err[iq];
    insertionToInsertion[p] = err[gcp];
    matchToDeletion[p] = err[dq];
    deletionToDeletion[p] = err[gcp];
    matchPrior[p] = qt.oneMinus[bq];
    mismatchPrior[p] = qt.third[bq];
    // The backward start cell of each column (the read's end) is written as
    // the column is computed: here it would cost a cache line per column.
    if (p == 0) lastHaplotype = nullptr;
    backwardMatch[p] = backwardInsertion[p] = backwardDeletion[p] = 0;
}

template <class T>
const typename EngineHR<T>::LaneArrays& EngineHR<T>::laneArrays(int n, const uint8_t* R) {
    if (lastHaplotype && R == priorRead_ && n == priorLength_) return lanes_;
    // Prior rows: 0 for the bytes the read lacks (a match only against 'N'),
    // 1 for 'N' (all match), then one per byte the read holds other than
    // 'N'. Each row starts as all mismatch; a read position then marks the
    // match in its own byte's row, or in every row where it is 'N' (no
    // branch on the bases per cell).
    uint16_t* row = lanes_.priorRow;
    std::fill(row, row + 256, (uint16_t)0);
    row['N'] = 1;
    int rows = 2;
    for (int u = 0; u < n; ++u)
        if (row[R[u]] == 0) row[R[u]] = (uint16_t)rows++;
    // Each array in a slot of its own; blocks are 32 bytes wide, slots a
    // multiple of that, and the slack before and after covers the loads one
    // position beyond either end.
    constexpr int lanes = 32 / sizeof(T);
    const size_t slot = ((size_t)n + 2 * lanes + lanes - 1) / lanes * lanes;
    const int arrays = 5 + rows;
    const size_t need = 2 * arrays * slot + 64 / sizeof(T);
    if (laneValues_.size() < need) laneValues_.resize(need);
    T* base = laneValues_.data();
    base += (64 - (uintptr_t)base % 64) % 64 / sizeof(T);
    const T* from[5] = {matchToMatch, indelToMatch, matchToInsertion, matchToDeletion, deletionToDeletion};
    T* prior[2];
    for (int side = 0; side < 2; ++side) {
        const int off = lanes + (side == 0 ? 0 : (lanes - n % lanes) % lanes);
        T* at[5];
        for (int a = 0; a < 5; ++a) {
            // The backward blocks take the deletion values of the position
            // below theirs: those two arrays sit one place further on.
            at[a] = base + (size_t)(side * arrays + a) * slot + off + (side == 1 && a >= 3);
            std::copy(from[a], from[a] + n, at[a]);
        }
        prior[side] = base + (size_t)(side * arrays + 5) * slot + off;
        LaneSide& ls = side == 0 ? lanes_.forward : lanes_.backward;
        ls.mm = at[0];
        ls.gm = at[1];
        ls.mi = at[2];
        ls.md = at[3];
        ls.dd = at[4];
        ls.prior = prior[side];
    }
    T* const rowsF = prior[0];
    std::copy(matchPrior, matchPrior + n, rowsF + slot);
    for (int j = 0; j < rows; ++j)
        if (j != 1) std::copy(mismatchPrior, mismatchPrior + n, rowsF + (size_t)j * slot);
    for (int u = 0; u < n; ++u) {
        if (R[u] != 'N') {
            rowsF[(size_t)row[R[u]] * slot + u] = matchPrior[u];
        } else {
            for (int j = 0; j < rows; ++j) rowsF[(size_t)j * slot + u] = matchPrior[u];
        }
    }
    // The backward rows are the same values at the backward offset.
    for (int j = 0; j < rows; ++j)
        std::copy(rowsF + (size_t)j * slot, rowsF + (size_t)j * slot + n, prior[1] + (size_t)j * slot);
    lanes_.slot = slot;
    priorRead_ = R;
    priorLength_ = n;
    return lanes_;
}

template <class T>
double EngineHR<T>::compute(int n, const uint8_t* R, int m, const uint8_t* B, bool debug) {
    if (n <= 0) return 0.0;
    if (m <= 0) return -std::numeric_limits<double>::infinity();
    const Split sp = planSplit(m, B);
    const int pre = sp.pre, suf = sp.suf, f = sp.f, mf = m - f;
    const size_t W = maxReadLength + 1;
    const T S = PhmmPrecision<T>::initialScale / (T)maxHaplotypeLength;
    const T *mm = matchToMatch, *gm = indelToMatch, *mi = matchToInsertion, *ii = insertionToInsertion,
            *md = matchToDeletion, *dd = deletionToDeletion, *pM = matchPrior, *pX = mismatchPrior;

    // Forward haplotype rows pre+1..f; x runs down the insertion state of
    // column b-1, whose value at the read's end is kept at fX[b-1].
    for (int b = pre + 1; b <= f; ++b) {
        const T* pm = forwardMatch + (b - 1) * W;
        const T* py = forwardDeletion + (b - 1) * W;
        T* cm = forwardMatch + b * W;
        T* cy = forwardDeletion + b * W;
        const uint8_t h = B[b - 1];
        T x = 0;
        for (int u = 0; u < n; ++u) {
            const T prior = phmmBasesMatch(R[u], h) ? pM[u] : pX[u];
            cm[u + 1] = prior * (mm[u] * pm[u] + gm[u] * (x + py[u]));
            x = mi[u] * pm[u] + ii[u] * x;
            cy[u + 1] = md[u] * pm[u + 1] + dd[u] * py[u + 1];
        }
        forwardInsertion[b - 1] = x;
    }

    // Backward: row 0 when no suffix is shared, then rows suf+1..m-f, each
    // from the read's end down to position 0 (the read's start, which has no
    // deletion before it).
    if (suf == 0) {
        T x = S;
        backwardMatch[n] = S;
        for (int i = n - 1; i >= 0; --i) {
            backwardMatch[i] = mi[i] * x;
            x = ii[i] * x;
            backwardDeletion[i] = 0;
        }
    }
    for (int t = suf + 1; t <= mf; ++t) {
        const T* pm = backwardMatch + (t - 1) * W;
        const T* py = backwardDeletion + (t - 1) * W;
        T* cm = backwardMatch + t * W;
        T* cy = backwardDeletion + t * W;
        const uint8_t h = B[m - t];
        T x = S;
        for (int i = n - 1; i >= 1; --i) {
            const T q = phmmBasesMatch(R[i], h) ? pM[i] : pX[i];
            const T mq = q * pm[i + 1];
            cm[i] = mm[i] * mq + mi[i] * x + md[i - 1] * py[i];
            cy[i] = gm[i] * mq + dd[i - 1] * py[i];
            x = gm[i] * mq + ii[i] * x;
        }
        const T q = phmmBasesMatch(R[0], h) ? pM[0] : pX[0];
        const T mq = q * pm[1];
        cm[0] = mm[0] * mq + mi[0] * x;
        cy[0] = gm[0] * mq;
        cm[n] = S;
    }

    return finish(n, m, f, debug);
}

template <class T>
double EngineHR<T>::finish(int n, int m, int f, bool debug) const {
    const int mf = m - f;
    const size_t W = maxReadLength + 1;
    const T S = PhmmPrecision<T>::initialScale / (T)maxHaplotypeLength;
    double sum = 0;
    for (int b = 1; b <= f; ++b) {
        const T fm = forwardMatch[b * W + n], fx = forwardInsertion[b - 1];
        if (debug) {
            fprintf(stderr, "fx[%d,%d] = %f\n", n, b - 1, (double)fx);
            fprintf(stderr, "fm[%d,%d] = %f\n", n, b, (double)fm);
        }
        sum += (double)(T)(fm + fx);
    }
    const double Sd = (double)S;
    for (int a = n - 1; a >= 1; --a) {
        const double fm = forwardMatch[f * W + a], fy = forwardDeletion[f * W + a];
        const double bm = backwardMatch[mf * W + a], by = backwardDeletion[mf * W + a];
        if (debug) {
            fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", a, f, fm, n - a, mf, bm);
            fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", a, f, fy, n - a, mf, by);
        }
        sum += fm * bm / Sd + fy * by / Sd;
    }
    for (int t = 1; t <= mf; ++t) {
        const T by = backwardDeletion[t * W];
        if (debug) fprintf(stderr, "by[%d,%d] = %f\n", n, t, (double)by);
        sum += (double)by;
    }
    if (debug) fprintf(stderr, "sum = %f\n", sum);
    return std::log10((double)maxHaplotypeLength * (sum / m)) - PhmmPrecision<T>::log10InitialScale;
}

template class EngineHR<float>;
template class EngineHR<double>;
