#include "algo/cnv/ArcSearch.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>

namespace cnv {

namespace {

double arcValue(double n, double diff, int L) { return n * diff * diff / ((double)L * (n - L)); }

// Whether num / den, rounded, lies below level: num and den as arcValue
// forms them. Decided by a product, without the division, unless the two
// lie within a few roundings of each other or the product leaves the
// normal range.
__attribute__((always_inline)) inline bool quotientBelow(double num, double den, double level) {
    const double scaled = level * den;
    if (scaled >= 0x1p-900 && level >= 0x1p-900) {
        if (num < scaled * (1 - 0x1p-50)) return true;
        if (num > scaled * (1 + 0x1p-50)) return false;
    }
    return num / den < level;
}

// The largest |a[k] - b[k]| over k < count, from 0; a value takes over only
// when larger (NaN never does), as in the scalar loops, so the maximum is
// the same whatever the order of the lanes.
__attribute__((always_inline)) inline double maxAbsDifference(const double* a, const double* b, int count) {
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d m0 = _mm_setzero_pd(), m1 = _mm_setzero_pd();
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128d d0 = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(a + k), _mm_loadu_pd(b + k)));
        const __m128d d1 = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(a + k + 2), _mm_loadu_pd(b + k + 2)));
        m0 = _mm_max_pd(d0, m0);
        m1 = _mm_max_pd(d1, m1);
    }
    if (k + 2 <= count) {
        m0 = _mm_max_pd(_mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(a + k), _mm_loadu_pd(b + k))), m0);
        k += 2;
    }
    m0 = _mm_max_pd(m1, m0);
    double lanes[2];
    _mm_storeu_pd(lanes, m0);
    double top = lanes[1] > lanes[0] ? lanes[1] : lanes[0];
    if (k < count) {
        const double v = std::fabs(a[k] - b[k]);
        top = v > top ? v : top;
    }
    return top;
}

// A block's running extremes and, with Indexes, where each was first
// reached; without branches, since on shuffled values the comparisons are
// coin tosses.
template <bool Indexes>
inline void noteExtremes(double v, int i, double& lo, int& loAt, double& hi, int& hiAt) {
    if (Indexes) {
        const bool below = v < lo, above = v > hi;
        lo = below ? v : lo;
        loAt = below ? i : loAt;
        hi = above ? v : hi;
        hiAt = above ? i : hiAt;
    } else {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
}

}  // namespace

void ArcSearch::split(int n, int nb) {
    // A permutation loop asks for the same split every time.
    if (n != splitN || nb != splitBlocks) {
        S.resize(n);
        blockEnd.resize(nb);
        blockMin.resize(nb);
        blockMax.resize(nb);
        blockMinAt.resize(nb);
        blockMaxAt.resize(nb);
        for (int k = 0; k < nb; ++k) blockEnd[k] = (int)std::lround((double)(k + 1) * n / nb) - 1;
        blockEnd[nb - 1] = n - 1;
        splitN = n;
        splitBlocks = nb;
    }
}

template <bool Indexes>
void ArcSearch::blockPasses(ArcSearch* const* search, const double* const* x, int n, int nb) {
    static_assert(kLanes == 2, "two lanes, in named registers");
    ArcSearch& A = *search[0];
    ArcSearch& B = *search[1];
    A.split(n, nb);
    B.split(n, nb);
    // Each lane takes exactly the steps of blockPass; only the lanes'
    // steps are interleaved.
    const double* __restrict xa = x[0];
    const double* __restrict xb = x[1];
    double* __restrict sa = A.S.data();
    double* __restrict sb = B.S.data();
    const int* blockEnd = A.blockEnd.data();
    double ta = 0, tb = 0;
    int start = 0;
    for (int k = 0; k < nb; ++k) {
        ta += xa[start];
        tb += xb[start];
        sa[start] = ta;
        sb[start] = tb;
        double loA = ta, hiA = ta, loB = tb, hiB = tb;
        int loAtA = start, hiAtA = start, loAtB = start, hiAtB = start;
        const int end = blockEnd[k];
        for (int i = start + 1; i <= end; ++i) {
            ta += xa[i];
            tb += xb[i];
            sa[i] = ta;
            sb[i] = tb;
            noteExtremes<Indexes>(ta, i, loA, loAtA, hiA, hiAtA);
            noteExtremes<Indexes>(tb, i, loB, loAtB, hiB, hiAtB);
        }
        A.blockMin[k] = loA;
        A.blockMax[k] = hiA;
        B.blockMin[k] = loB;
        B.blockMax[k] = hiB;
        if (Indexes) {
            A.blockMinAt[k] = loAtA;
            A.blockMaxAt[k] = hiAtA;
            B.blockMinAt[k] = loAtB;
            B.blockMaxAt[k] = hiAtB;
        }
        start = end + 1;
    }
}

template <bool Indexes>
void ArcSearch::blockPass(const double* x, int n, int nb) {
    split(n, nb);
    double s = 0;
    int start = 0;
    double* sums = S.data();
    for (int k = 0; k < nb; ++k) {
        s += x[start];
        sums[start] = s;
        double lo = s, hi = s;
        int loAt = start, hiAt = start;
        const int end = blockEnd[k];
        for (int i = start + 1; i <= end; ++i) {
            s += x[i];
            sums[i] = s;
            noteExtremes<Indexes>(s, i, lo, loAt, hi, hiAt);
        }
        blockMin[k] = lo;
        blockMax[k] = hi;
        if (Indexes) {
            blockMinAt[k] = loAt;
            blockMaxAt[k] = hiAt;
        }
        start = end + 1;
    }
}

void ArcSearch::findExtremes(int k) {
    const int start = k == 0 ? 0 : blockEnd[k - 1] + 1;
    // The first sum equal to an extreme is where the strict comparisons of
    // the pass would have left it; a NaN first sum stays the extreme there.
    int loAt = start, hiAt = start;
    for (int i = start; i <= blockEnd[k]; ++i)
        if (S[i] == blockMin[k]) {
            loAt = i;
            break;
        }
    for (int i = start; i <= blockEnd[k]; ++i)
        if (S[i] == blockMax[k]) {
            hiAt = i;
            break;
        }
    blockMinAt[k] = loAt;
    blockMaxAt[k] = hiAt;
}

BestArc ArcSearch::findBestArc(const double* x, int n, double tss, int minWidth, double floor) {
    return search<true>(x, n, tss, minWidth, floor);
}

double ArcSearch::bestArcStatistic(const double* x, int n, double tss, int minWidth, double floor) {
    return search<false>(x, n, tss, minWidth, floor).statistic;
}

int ArcSearch::fullSearchBlocks(int n) { return n < 50 ? 1 : (int)std::lround(std::sqrt((float)n)); }

template <bool KeepArc>
BestArc ArcSearch::search(const double* x, int n, double tss, int minWidth, double floor) {
    const int nb = fullSearchBlocks(n);
    blockPass<true>(x, n, nb);
    return searchPassed<KeepArc>(n, nb, tss, minWidth, floor);
}

void ArcSearch::bestArcStatistics(ArcSearch* const* search, const double* const* x, int n, double tss, int minWidth,
                                  double floor, double* out) {
    const int nb = fullSearchBlocks(n);
    blockPasses<true>(search, x, n, nb);
    for (int l = 0; l < kLanes; ++l) out[l] = search[l]->searchPassed<false>(n, nb, tss, minWidth, floor).statistic;
}

template <bool KeepArc>
BestArc ArcSearch::searchPassed(int n, int nb, double tss, int minWidth, double floor) {
    const double dn = n;
    double gmax = 0, gmin = 0;
    int gmaxAt = n - 1, gminAt = n - 1;
    // The first extremes over all sums, from those of the blocks in order.
    // Without branches: on shuffled values the comparisons are coin tosses.
    // (The indexes picked by masks: the compiler turns selects of both
    // into branches.)
    const int* maxAt = blockMaxAt.data();
    const int* minAt = blockMinAt.data();
    for (int k = 0; k < nb; ++k) {
        const double hi = blockMax[k], lo = blockMin[k];
        const int up = -(int)(hi > gmax), down = -(int)(lo < gmin);
        gmaxAt ^= (gmaxAt ^ maxAt[k]) & up;
        gminAt ^= (gminAt ^ minAt[k]) & down;
        gmax = hi > gmax ? hi : gmax;
        gmin = lo < gmin ? lo : gmin;
    }
    double best = 0;
    BestArc arc{n - 1, n - 1, 0};
    const int d = std::abs(gmaxAt - gminAt);
    // The arc between the extremes is the best of all arcs, but it stands
    // only when long enough (a shorter best arc would make a segment below
    // minWidth), and both extremes at the last sum (a flat stretch whose
    // centring left a rounding residue) name no arc. Otherwise the block
    // search alone finds the best arc of an allowed length.
    if (gmax - gmin > 0 && d >= minWidth && d <= n - minWidth) {
        best = arcValue(dn, gmax - gmin, d);
        arc.i = std::min(gmaxAt, gminAt);
        arc.j = std::max(gmaxAt, gminAt);
    }

    auto first = [&](int k) { return k == 0 ? 0 : blockEnd[k - 1] + 1; };
    if (n != pairsN || nb != pairsBlocks || minWidth != pairsWidth) {
        pairs.clear();
        pairBelowDen.clear();
        pairAllowed.clear();
        for (int p = 0; p < nb; ++p) {
            const int ilo = first(p), ihi = blockEnd[p];
            for (int q = p; q < nb; ++q) {
                const int jlo = first(q), jhi = blockEnd[q];
                const int Lhi = std::min(jhi - ilo, n - minWidth);
                const int Llo = std::max(p == q ? 1 : jlo - ihi, minWidth);
                // No arc length fits: nothing to search.
                const bool allowed = Llo <= Lhi;
                const double minDen = allowed ? std::min((double)Llo * (n - Llo), (double)Lhi * (n - Lhi)) : 0;
                pairs.push_back({p, q, minDen});
                pairBelowDen.push_back(minDen * (1 - 1e-12));
                pairAllowed.push_back(allowed ? ~(uint64_t)0 : 0);
            }
        }
        pairsN = n;
        pairsBlocks = nb;
        pairsWidth = minWidth;
    }
    candidates.clear();
    candidates.reserve(pairs.size());
    const double reach = std::max(best, floor);
    // Most pairs fall short by far: those need no division. They are
    // sifted out without branches, which would be coin tosses, two pairs
    // of a row at a time.
    passing.resize(pairs.size() + 1);
    int* pass = passing.data();
    int passed = 0;
    const double* top = blockMax.data();
    const double* low = blockMin.data();
    const double* belowDen = pairBelowDen.data();
    const uint64_t* allowed = pairAllowed.data();
    const __m128d sign = _mm_set1_pd(-0.0), dn2 = _mm_set1_pd(dn), reach2 = _mm_set1_pd(reach);
    for (int p = 0, row = 0; p < nb; row += nb - p, ++p) {
        const __m128d topP = _mm_set1_pd(top[p]), lowP = _mm_set1_pd(low[p]);
        int q = p;
        for (; q + 2 <= nb; q += 2) {
            const int k = row + (q - p);
            const __m128d s1 = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(top + q), lowP));
            const __m128d s2 = _mm_andnot_pd(sign, _mm_sub_pd(topP, _mm_loadu_pd(low + q)));
            // std::max(s1, s2): s2 when s1 < s2, else s1.
            const __m128d s = _mm_max_pd(s2, s1);
            const __m128d lhs = _mm_mul_pd(_mm_mul_pd(dn2, s), s);
            const __m128d rhs = _mm_mul_pd(reach2, _mm_loadu_pd(belowDen + k));
            const __m128d ok = _mm_and_pd(_mm_cmpnlt_pd(lhs, rhs), _mm_loadu_pd((const double*)(allowed + k)));
            const int bits = _mm_movemask_pd(ok);
            pass[passed] = k;
            passed += bits & 1;
            pass[passed] = k + 1;
            passed += bits >> 1;
        }
        if (q < nb) {
            const int k = row + (q - p);
            const double s = std::max(std::fabs(top[q] - low[p]), std::fabs(top[p] - low[q]));
            pass[passed] = k;
            passed += allowed[k] && !(dn * s * s < reach * belowDen[k]);
        }
    }
    for (int k = 0; k < passed; ++k) {
        const PairShape& shape = pairs[pass[k]];
        const int p = shape.p, q = shape.q;
        const double s1 = std::fabs(blockMax[q] - blockMin[p]);
        const double s2 = std::fabs(blockMax[p] - blockMin[q]);
        const double s = std::max(s1, s2);
        const double bound = dn * s * s / shape.minDen;
        if (!(reach <= bound)) continue;
        int len;
        double estimate;
        if (s1 <= s2) {
            len = std::abs(blockMinAt[q] - blockMaxAt[p]);
            estimate = len ? arcValue(dn, s2, len) : 0;
        } else {
            len = std::abs(blockMaxAt[q] - blockMinAt[p]);
            estimate = len ? arcValue(dn, s1, len) : 0;
        }
        candidates.push_back({p, q, bound, estimate, len, s});
    }
    // A full order (std::stable_sort would take a buffer on every call).
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.estimate != b.estimate) return a.estimate < b.estimate;
        return a.p != b.p ? a.p < b.p : a.q < b.q;
    });

    auto scan = [&](int L, int ilo, int ihi, int jlo, int jhi) __attribute__((always_inline)) {
        const int from = ilo + std::max(0, jlo - ilo - L);
        const int to = ihi - std::max(0, ihi + L - jhi);
        if (!KeepArc) {
            const double top = to >= from ? maxAbsDifference(S.data() + from + L, S.data() + from, to - from + 1) : 0;
            // Most lengths fall short of the best so far: no division.
            const double den = (double)L * (dn - L);
            if (top > 0 && !quotientBelow(dn * top * top, den, best)) best = std::max(best, dn * top * top / den);
            return;
        }
        double top = 0;
        int at = -1;
        for (int i = from; i <= to; ++i) {
            const double v = std::fabs(S[i + L] - S[i]);
            const bool higher = v > top;
            top = higher ? v : top;
            at = higher ? i : at;
        }
        if (at >= 0) {
            const double b = arcValue(dn, top, L);
            if (b > best) {
                best = b;
                arc.i = at;
                arc.j = at + L;
            }
        }
    };
    for (size_t c = candidates.size(); c-- > 0;) {
        const Candidate& cand = candidates[c];
        if (!(std::max(best, floor) <= cand.bound)) continue;
        const int ilo = first(cand.p), ihi = blockEnd[cand.p];
        const int jlo = first(cand.q), jhi = blockEnd[cand.q];
        const int Lhi = std::min(jhi - ilo, n - minWidth);
        const int Llo = std::max(cand.p == cand.q ? 1 : jlo - ihi, minWidth);
        // The lengths between Lmax and n - Lmax cannot beat the arc of the
        // block extremes, found at length len; when len itself is not an
        // allowed length (extremes closer than minWidth) nothing bounds
        // them, and every allowed length is searched.
        // No arc of length L in the pair differs by more than s, so a length
        // whose bound lies below the floor holds nothing to find; the bound
        // falls towards n / 2, where the two walks below end.
        const double s = cand.spread;
        // Nor one whose bound lies below the best found so far.
        const double spreadNum = dn * s * s;
        auto reachable = [&](int L) {
            const double level = std::max(best, floor);
            return level <= 0 || !quotientBelow(spreadNum, (double)L * (dn - L), level);
        };
        if (cand.len < Llo || cand.len > Lhi) {
            for (int L = Llo; L <= Lhi; ++L)
                if (reachable(L)) scan(L, ilo, ihi, jlo, jhi);
            continue;
        }
        const int Lmax = std::min(cand.len, n - cand.len);
        if (2 * Llo <= n && Llo <= Lmax)
            for (int L = Llo; L <= Lmax && reachable(L); ++L) scan(L, ilo, ihi, jlo, jhi);
        const int Lrest = n - Lmax;
        if (2 * Lhi >= n && Lhi >= Lrest)
            for (int L = Lhi; L >= Lrest && reachable(L); --L) scan(L, ilo, ihi, jlo, jhi);
    }
    arc.statistic = best + 0.0001 < tss ? best / ((tss - best) / (n - 2)) : best * (n - 2);
    return arc;
}

double ArcSearch::maxShortArcStatistic(const double* x, int n, double tss, int minWidth, int kmax, double floor) {
    const int nb = std::max(1, n / kmax);
    blockPass<false>(x, n, nb);
    return shortArcsPassed(n, nb, tss, minWidth, kmax, floor);
}

void ArcSearch::maxShortArcStatistics(ArcSearch* const* search, const double* const* x, int n, double tss,
                                      int minWidth, int kmax, double floor, double* out) {
    const int nb = std::max(1, n / kmax);
    blockPasses<false>(search, x, n, nb);
    for (int l = 0; l < kLanes; ++l) out[l] = search[l]->shortArcsPassed(n, nb, tss, minWidth, kmax, floor);
}

double ArcSearch::shortArcsPassed(int n, int nb, double tss, int minWidth, int kmax, double floor) {
    const double dn = n;
    double best = 0;
    // No arc of a block reaches the floor, or the best so far, when its
    // extremes at the shortest length stay below it; the first walk over
    // the block stops there too.
    const double shortest = minWidth <= kmax ? dn / ((dn - minWidth) * minWidth) * (1 + 1e-9) : 0;
    for (int k = 0; k < nb; ++k) {
        const double spread = blockMax[k] - blockMin[k];
        if (minWidth <= kmax && shortest * spread * spread < std::max(best, floor)) continue;
        findExtremes(k);
        const int d = std::abs(blockMinAt[k] - blockMaxAt[k]);
        if (minWidth <= d && d <= kmax) best = std::max(best, arcValue(dn, blockMax[k] - blockMin[k], d));
    }
    // n / ((n - L) L) per arc length, the same for every permutation.
    if (n != factorsN || minWidth != factorsWidth || kmax != factorsKmax) {
        lengthFactors.assign(std::max(0, kmax + 1), 0);
        for (int L = std::max(minWidth, 0); L <= kmax; ++L) lengthFactors[L] = dn / ((dn - L) * L);
        factorsN = n;
        factorsWidth = minWidth;
        factorsKmax = kmax;
    }
    const double* factor = lengthFactors.data();
    auto c = [&](int L) { return L >= 0 ? factor[L] : dn / ((dn - L) * L); };
    auto sq = [](double v) { return v * v; };
    // One walk over the arc lengths of a group of arcs: W bounds the squared
    // difference of any of them, top(L) is the best at length L.
    auto walk = [&](double W, auto top) {
        for (int L = minWidth; L <= kmax; ++L) {
            const double cl = c(L);
            if (cl * W < std::max(best, floor)) break;
            const double t = top(L);
            best = std::max(best, t * t * cl);
        }
    };
    if (minWidth <= kmax) {
        const double* s = S.data();
        walk(sq(blockMax[0] - blockMin[0]),
             [&](int L) { return maxAbsDifference(s + L, s, std::max(0, blockEnd[0] - L + 1)); });
        const int last = nb - 1;
        walk(std::max(sq(blockMax[0] - blockMin[last]), sq(blockMax[last] - blockMin[0])),
             [&](int L) { return maxAbsDifference(s + n - L, s, L); });
        for (int q = 1; q < nb; ++q) {
            const int start = blockEnd[q - 1] + 1;
            walk(sq(blockMax[q] - blockMin[q]),
                 [&](int L) { return maxAbsDifference(s + start + L, s + start, std::max(0, blockEnd[q] - L - start + 1)); });
            walk(std::max(sq(blockMax[q] - blockMin[q - 1]), sq(blockMax[q - 1] - blockMin[q])),
                 [&](int L) { return maxAbsDifference(s + start, s + start - L, L); });
        }
    }
    return best + 0.0001 <= tss ? best / ((tss - best) / (n - 2)) : best * (n - 2);
}

BestArc findBestArc(const double* x, int n, double tss, int minWidth) {
    ArcSearch search;
    return search.findBestArc(x, n, tss, minWidth);
}


double maxShortArcStatistic(const double* x, int n, double tss, int minWidth, int kmax) {
    ArcSearch search;
    return search.maxShortArcStatistic(x, n, tss, minWidth, kmax);
}

}  // namespace cnv
