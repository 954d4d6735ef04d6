/*
 * Computes the log10 likelihood of a read given a haplotype by running a forward pass up to
 * haplotype column f and a backward pass over the rest, then joining the two at that column.
 * initialize lays out the matrices and their borders, setReadPosition then has to fill read
 * positions 0 to n-1, and compute can run for one haplotype after another. Columns shared with an
 * earlier haplotype's prefix or suffix stay in the matrices between calls, so compute fills just
 * the columns beyond them.
 */
#include "algo/vcall/EngineRH.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

// Cell (a, b) of a matrix is at a * (maxHaplotypeLength + 1) + b; forward a
// and b count bases consumed, backward bases remaining.

template <class T>
void EngineRH<T>::initialize(int maxRead, int maxHap, int scratchBytes) {
    PairHMM::Engine::initialize(maxRead, maxHap, scratchBytes);
    // The cast comes before the product, so large sizes do not overflow int. Six matrices are
    // followed by two priors and six transitions per read position: with maxRead 2 and maxHap 3 a
    // matrix has 12 cells, matchPrior starts at 72, mismatchPrior at 74 and transitions at 76.
    const size_t cells = (size_t)(maxRead + 1) * (maxHap + 1);
    T* base = (T*)sizeStorage(phmmStorageBytes(maxRead, maxHap, sizeof(T)));
    forwardMatch = base;
    forwardInsertion = base + cells;
    forwardDeletion = base + 2 * cells;
    backwardMatch = base + 3 * cells;
    backwardInsertion = base + 4 * cells;
    backwardDeletion = base + 5 * cells;
    matchPrior = base + 6 * cells;
    mismatchPrior = matchPrior + maxRead;
    transitions = mismatchPrior + maxRead;

    const T S = PhmmPrecision<T>::initialScale / (T)maxHap;
    // Row 0 lets the read start at any haplotype column with equal weight S, through the deletion
    // state, and lets it end in a match or an insertion but not in a deletion.
    for (int b = 0; b <= maxHap; ++b) {
        forwardMatch[b] = 0;
        forwardInsertion[b] = 0;
        forwardDeletion[b] = S;
        backwardMatch[b] = S;
        backwardInsertion[b] = S;
        backwardDeletion[b] = 0;
    }
    const size_t W = maxHap + 1;
    for (int a = 1; a <= maxRead; ++a) {
        for (T* mat : {forwardMatch, forwardInsertion, forwardDeletion, backwardMatch,
                       backwardInsertion, backwardDeletion})
            mat[a * W] = 0;
    }
    lastHaplotype = nullptr;
    forwardExtent = backwardExtent = 0;
}

template <class T>
void EngineRH<T>::setReadPosition(int readLength, int p, uint8_t bq, uint8_t iq, uint8_t dq,
                                  uint8_t gcp) {
    const T* err = PhmmPrecision<T>::qualError();
    // The table index takes the smaller quality first, so qualities 30 and 45 reach the same entry
    // whichever of them is the insertion's.
    const int hi = iq > dq ? iq : dq, lo = iq > dq ? dq : iq;
    T* tr = transitions + 6 * p;
    tr[0] = PhmmPrecision<T>::matchToMatch()[match_to_match_index(lo, hi)];
    tr[1] = (T)1 - err[gcp];
    tr[2] = err[iq];
    tr[3] = err[gcp];
    tr[4] = err[dq];
    tr[5] = err[gcp];
    matchPrior[p] = (T)1 - err[bq];
    mismatchPrior[p] = err[bq] / (T)3;
    // The kept columns were computed for the former read, so they must not be reused; a caller
    // that changes the read has to set position 0 again.
    if (p == 0) lastHaplotype = nullptr;
}

template <class T>
double EngineRH<T>::compute(int n, const uint8_t* R, int m, const uint8_t* B, bool debug) {
    if (n <= 0) return 0.0;
    if (m <= 0) return -std::numeric_limits<double>::infinity();
    const Split sp = planSplit(m, B);
    const int pre = sp.pre, suf = sp.suf, f = sp.f, mf = m - f;
    const size_t W = maxHaplotypeLength + 1;
    const T S = PhmmPrecision<T>::initialScale / (T)maxHaplotypeLength;

    // Forward columns pre+1..f. The insertion row holds fX(a-1, .) on entry
    // to row a and is brought to fX(a, .) one column behind; the entries the
    // pass rewrites start from fX(0, .) = 0 (they still hold values of an
    // earlier haplotype), the others keep fX(n, .) of the shared prefix.
    T* xrow = forwardInsertion;
    if (f > pre) {
        // One insertion row cannot keep the history of column pre, so that column is rebuilt row
        // by row from the stored fM. With pre 3 and f 5, entries 3 and 4 restart at zero.
        std::fill(xrow + pre, xrow + f, (T)0);
        for (int a = 1; a <= n; ++a) {
            const T* tr = transitions + 6 * (a - 1);
            const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3], md = tr[4], dd = tr[5];
            const T pM = matchPrior[a - 1], pX = mismatchPrior[a - 1];
            const uint8_t r = R[a - 1];
            const T* pm = forwardMatch + (a - 1) * W;
            const T* py = forwardDeletion + (a - 1) * W;
            T* cm = forwardMatch + a * W;
            T* cy = forwardDeletion + a * W;
            for (int b = pre + 1; b <= f; ++b) {
                // x has to be read before xrow[b - 1] is overwritten, as the match and the new
                // insertion value both need fX(a-1, b-1).
                const T x = xrow[b - 1];
                const T prior = phmmBasesMatch(r, B[b - 1]) ? pM : pX;
                cm[b] = prior * (mm * pm[b - 1] + gm * (x + py[b - 1]));
                xrow[b - 1] = mi * pm[b - 1] + ii * x;
                cy[b] = md * cm[b - 1] + dd * cy[b - 1];
            }
        }
    }

    // Backward columns suf+1..m-f (and column 0 when no suffix is shared).
    T* brow = backwardInsertion;
    if (suf == 0 || mf > suf) {
        // bX(0, .) = S for the columns this pass computes.
        if (suf == 0) brow[0] = S;
        if (mf > suf) std::fill(brow + suf + 1, brow + mf + 1, S);
        for (int s = 1; s <= n; ++s) {
            const int i = n - s;
            // Negative indexes reach into the six values of the position before: for i = 3, tr[-2]
            // is transitions[16], the md of position 2.
            const T* tr = transitions + 6 * i;
            const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3];
            // The deletion after read base i-1 has no term at the read's start.
            const T mdPrev = i > 0 ? tr[-2] : (T)0, ddPrev = i > 0 ? tr[-1] : (T)0;
            const T pM = matchPrior[i], pX = mismatchPrior[i];
            const uint8_t r = R[i];
            const T* pm = backwardMatch + (s - 1) * W;
            T* cm = backwardMatch + s * W;
            T* cy = backwardDeletion + s * W;
            if (suf == 0) {
                // With no haplotype bases left, the remaining read bases can only be insertions.
                const T x = brow[0];
                cm[0] = mi * x;
                brow[0] = ii * x;
                cy[0] = 0;
            }
            for (int t = suf + 1; t <= mf; ++t) {
                // brow[t] still holds bX(s-1, t) here, while cy[t - 1] already belongs to row s,
                // so t has to rise.
                const T x = brow[t];
                const T q = phmmBasesMatch(r, B[m - t]) ? pM : pX;
                const T mq = q * pm[t - 1];
                cm[t] = mm * mq + mi * x + mdPrev * cy[t - 1];
                brow[t] = gm * mq + ii * x;
                cy[t] = gm * mq + ddPrev * cy[t - 1];
            }
        }
    }

    return finish(n, m, f, debug);
}

template <class T>
double EngineRH<T>::finish(int n, int m, int f, bool debug) const {
    const int mf = m - f;
    const size_t W = maxHaplotypeLength + 1;
    const T S = PhmmPrecision<T>::initialScale / (T)maxHaplotypeLength;
    const T* xrow = forwardInsertion;
    const T* fMn = forwardMatch + n * W;
    double sum = 0;
    // First part: the read ends at or before column f, matched to base b or inserted after base
    // b-1. A final insertion after base f is counted by the next loop, through bM.
    for (int b = 1; b <= f; ++b) {
        if (debug) {
            fprintf(stderr, "fx[%d,%d] = %f\n", n, b - 1, (double)xrow[b - 1]);
            fprintf(stderr, "fm[%d,%d] = %f\n", n, b, (double)fMn[b]);
        }
        sum += (double)(T)(fMn[b] + xrow[b - 1]);
    }
    const double Sd = (double)S;
    // Second part: the alignment crosses column f with a read bases consumed. Both factors carry
    // the scale S, so one S is divided out to match the other parts.
    for (int a = n - 1; a >= 1; --a) {
        const double fm = forwardMatch[a * W + f], fy = forwardDeletion[a * W + f];
        const double bm = backwardMatch[(n - a) * W + mf], by = backwardDeletion[(n - a) * W + mf];
        if (debug) {
            fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", a, f, fm, n - a, mf, bm);
            fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", a, f, fy, n - a, mf, by);
        }
        sum += fm * bm / Sd + fy * by / Sd;
    }
    const T* bYn = backwardDeletion + n * W;
    // Third part: the whole read lies past column f, its first base aligned to B[m - t].
    for (int t = 1; t <= mf; ++t) {
        if (debug) fprintf(stderr, "by[%d,%d] = %f\n", n, t, (double)bYn[t]);
        sum += (double)bYn[t];
    }
    if (debug) fprintf(stderr, "sum = %f\n", sum);
    // S was built from maxHaplotypeLength, so this swaps in the real length: with a maximum of 400
    // and m = 100 the sum is multiplied by 4.
    return std::log10((double)maxHaplotypeLength * (sum / m)) - PhmmPrecision<T>::log10InitialScale;
}

template class EngineRH<float>;
template class EngineRH<double>;
