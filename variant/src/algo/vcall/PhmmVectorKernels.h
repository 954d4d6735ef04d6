#ifndef ALGO_PHMM_PHMMVECTORKERNELS_H
#define ALGO_PHMM_PHMMVECTORKERNELS_H

// The column loops of the vector pair-HMM engines, generic over the lane
// operations Ops (SseOps<T> or AvxOps<T>). Include only from the vector
// engines' sources, after the operations' header; internal linkage keeps
// each instruction set's copy to its own object file.
#include <cstdint>
#include <cstring>

#include "algo/vcall/EngineHR.h"

#define PHMM_INLINE __attribute__((always_inline))
// Loops over the blocks of a pipeline stage: left rolled, their blocks go
// through arrays on the stack.
#define PHMM_UNROLL _Pragma("GCC unroll 8")

namespace {

template <class T>
struct RHCells {
    T *fM, *fX, *fY, *bM, *bX, *bY;
    const T *tr, *pM, *pX;  // tr: mm, gm, mi, ii, md, dd per read position
    size_t W;               // row stride
    T S;
};

// The per-position values a pass's blocks load (copies aligned for the
// pass) and its prior rows, one value per read position.
template <class T>
struct HRSide {
    const T *mm, *gm, *mi, *md, *dd;
    const T* prior;
};

template <class T>
struct HRCells {
    T *fM, *fX, *fY, *bM, *bY;
    const T *ii, *pM, *pX;
    size_t W;
    T S;
    HRSide<T> forward, backward;
    size_t slot;                // prior row stride
    const uint16_t* priorRow;  // prior row by haplotype byte
};

inline bool vecBasesMatch(uint8_t r, uint8_t h) {
    return r == h || r == 'N' || h == 'N';
}

// The L bytes at p in the low lanes, loaded as one integer: assembling them
// in memory first would stall every block on a failed store forward.
template <int L>
inline __m128i laneBytes(const uint8_t* p) {
    if constexpr (L == 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        return _mm_cvtsi64_si128((long long)v);
    } else if constexpr (L == 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        return _mm_cvtsi32_si128((int)v);
    } else {
        uint16_t v;
        memcpy(&v, p, 2);
        return _mm_cvtsi32_si128(v);
    }
}

// The same with the lanes in reverse order: lane k holds p[L - 1 - k].
template <int L>
inline __m128i laneBytesReversed(const uint8_t* p) {
    const __m128i rev = L == 8   ? _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1)
                        : L == 4 ? _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)
                                 : _mm_setr_epi8(1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    return _mm_shuffle_epi8(laneBytes<L>(p), rev);
}

// The linear recurrence x_k = a_k + c_k x_(k-1) across the lanes (Up: k
// counts up the lanes; else down), solved by doubling instead of a lane at
// a time: the serial chain of the plain engines is what bounds them. The
// products of c over the doubled spans depend on c alone, so a constant c
// sets them up once (ScanCoef). Rounding differs from the serial order in
// the last bits only.
template <class Ops>
struct ScanCoef {
    typedef typename Ops::V V;
    static constexpr int levels = Ops::L == 8 ? 3 : Ops::L == 4 ? 2 : 1;
    V p[levels + 1];  // p[j]: products of c over spans of 2^j lanes; p[levels] the whole prefix
    V edge;           // the whole prefix of the last lane scanned, in every lane
    V moved;          // p[levels] one lane on, 1 in the first lane
};

template <class Ops, bool Up, int S>
inline typename Ops::V scanShift(typename Ops::V x, typename Ops::V fill) {
    if constexpr (Up) return Ops::template up<S>(x, fill);
    else return Ops::template down<S>(x, fill);
}

template <class Ops, bool Up, int S>
inline typename Ops::V scanShift0(typename Ops::V x) {
    if constexpr (Up) return Ops::template up0<S>(x);
    else return Ops::template down0<S>(x);
}

template <class Ops, bool Up>
inline typename Ops::V scanEdge(typename Ops::V x) {
    if constexpr (Up) return Ops::broadcastLast(x);
    else return Ops::broadcastFirst(x);
}

template <class Ops, bool Up>
inline ScanCoef<Ops> scanCoef(typename Ops::V c) {
    ScanCoef<Ops> k;
    const typename Ops::V one = Ops::set1(1);
    k.p[0] = c;
    k.p[1] = Ops::mul(c, scanShift<Ops, Up, 1>(c, one));
    if constexpr (ScanCoef<Ops>::levels >= 2) k.p[2] = Ops::mul(k.p[1], scanShift<Ops, Up, 2>(k.p[1], one));
    if constexpr (ScanCoef<Ops>::levels >= 3) k.p[3] = Ops::mul(k.p[2], scanShift<Ops, Up, 4>(k.p[2], one));
    k.edge = scanEdge<Ops, Up>(k.p[ScanCoef<Ops>::levels]);
    k.moved = scanShift<Ops, Up, 1>(k.p[ScanCoef<Ops>::levels], one);
    return k;
}

// Inclusive x over the lanes; carry holds x before the first lane in every
// lane and becomes the last lane's x. The new carry is formed beside the
// lanes rather than broadcast from them: that keeps the shuffles off the
// chain from block to block.
template <class Ops, bool Up>
inline typename Ops::V linearScan(typename Ops::V a, const ScanCoef<Ops>& k, typename Ops::V& carry) {
    a = Ops::add(a, Ops::mul(k.p[0], scanShift0<Ops, Up, 1>(a)));
    if constexpr (ScanCoef<Ops>::levels >= 2) a = Ops::add(a, Ops::mul(k.p[1], scanShift0<Ops, Up, 2>(a)));
    if constexpr (ScanCoef<Ops>::levels >= 3) a = Ops::add(a, Ops::mul(k.p[2], scanShift0<Ops, Up, 4>(a)));
    const typename Ops::V x = Ops::add(a, Ops::mul(k.p[ScanCoef<Ops>::levels], carry));
    carry = Ops::add(scanEdge<Ops, Up>(a), Ops::mul(k.edge, carry));
    return x;
}

// Forward columns pre+1..f and backward columns suf+1..m-f (with column 0
// when no suffix is shared) of an RH engine, L haplotype columns per block.
template <class Ops>
void rhColumns(const RHCells<typename Ops::T>& c, int n, const uint8_t* R, int m, const uint8_t* B, int pre,
               int suf, int f) {
    typedef typename Ops::T T;
    typedef typename Ops::V V;
    constexpr int L = Ops::L;
    const int mf = m - f;
    const size_t W = c.W;

    T* xrow = c.fX;
    if (f > pre) {
        for (int b = pre; b < f; ++b) xrow[b] = 0;
        for (int a = 1; a <= n; ++a) {
            const T* tr = c.tr + 6 * (a - 1);
            const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3], md = tr[4], dd = tr[5];
            const T pM = c.pM[a - 1], pX = c.pX[a - 1];
            const uint8_t r = R[a - 1];
            const T* pm = c.fM + (a - 1) * W;
            const T* py = c.fY + (a - 1) * W;
            T* cm = c.fM + a * W;
            T* cy = c.fY + a * W;
            __builtin_prefetch(cm + pre);
            __builtin_prefetch(pm + pre);
            const V vmm = Ops::set1(mm), vgm = Ops::set1(gm), vmi = Ops::set1(mi), vii = Ops::set1(ii),
                    vmd = Ops::set1(md), vpM = Ops::set1(pM), vpX = Ops::set1(pX);
            // The deletion runs along the row.
            const ScanCoef<Ops> ddk = scanCoef<Ops, true>(Ops::set1(dd));
            V mPrev = Ops::set1(cm[pre]), yPrev = Ops::set1(cy[pre]);
            int b = pre + 1;
            for (; b + L - 1 <= f; b += L) {
                const V prior = Ops::select(laneBytes<L>(B + b - 1), r, vpM, vpX);
                const V X = Ops::load(xrow + b - 1), PM = Ops::load(pm + b - 1), PY = Ops::load(py + b - 1);
                const V M = Ops::mul(prior, Ops::add(Ops::mul(vmm, PM), Ops::mul(vgm, Ops::add(X, PY))));
                Ops::store(cm + b, M);
                Ops::store(xrow + b - 1, Ops::add(Ops::mul(vmi, PM), Ops::mul(vii, X)));
                Ops::store(cy + b, linearScan<Ops, true>(Ops::mul(vmd, Ops::template up<1>(M, mPrev)), ddk, yPrev));
                mPrev = Ops::broadcastLast(M);
            }
            for (; b <= f; ++b) {
                const T x = xrow[b - 1];
                const T prior = vecBasesMatch(r, B[b - 1]) ? pM : pX;
                cm[b] = prior * (mm * pm[b - 1] + gm * (x + py[b - 1]));
                xrow[b - 1] = mi * pm[b - 1] + ii * x;
                cy[b] = md * cm[b - 1] + dd * cy[b - 1];
            }
        }
    }

    T* brow = c.bX;
    if (suf == 0 || mf > suf) {
        if (suf == 0) brow[0] = c.S;
        for (int t = suf + 1; t <= mf; ++t) brow[t] = c.S;
        for (int s = 1; s <= n; ++s) {
            const int i = n - s;
            const T* tr = c.tr + 6 * i;
            const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3];
            const T mdPrev = i > 0 ? tr[-2] : (T)0, ddPrev = i > 0 ? tr[-1] : (T)0;
            const T pM = c.pM[i], pX = c.pX[i];
            const uint8_t r = R[i];
            const T* pm = c.bM + (s - 1) * W;
            T* cm = c.bM + s * W;
            T* cy = c.bY + s * W;
            __builtin_prefetch(cm + suf);
            __builtin_prefetch(pm + suf);
            if (suf == 0) {
                const T x = brow[0];
                cm[0] = mi * x;
                brow[0] = ii * x;
                cy[0] = 0;
            }
            const V vmm = Ops::set1(mm), vgm = Ops::set1(gm), vmi = Ops::set1(mi), vii = Ops::set1(ii),
                    vmdPrev = Ops::set1(mdPrev), vpM = Ops::set1(pM), vpX = Ops::set1(pX);
            const ScanCoef<Ops> ddk = scanCoef<Ops, true>(Ops::set1(ddPrev));
            V yPrev = Ops::set1(cy[suf]);
            int t = suf + 1;
            for (; t + L - 1 <= mf; t += L) {
                // The haplotype is read backwards from its end.
                const V q = Ops::select(laneBytesReversed<L>(B + m - t - L + 1), r, vpM, vpX);
                const V MQ = Ops::mul(q, Ops::load(pm + t - 1));
                const V GMQ = Ops::mul(vgm, MQ);
                const V YS = yPrev;
                const V Y = linearScan<Ops, true>(GMQ, ddk, yPrev);
                Ops::store(cy + t, Y);
                const V X = Ops::load(brow + t);
                Ops::store(cm + t, Ops::add(Ops::add(Ops::mul(vmm, MQ), Ops::mul(vmi, X)),
                                            Ops::mul(vmdPrev, Ops::template up<1>(Y, YS))));
                Ops::store(brow + t, Ops::add(GMQ, Ops::mul(vii, X)));
            }
            for (; t <= mf; ++t) {
                const T x = brow[t];
                const T q = vecBasesMatch(r, B[m - t]) ? pM : pX;
                const T mq = q * pm[t - 1];
                cm[t] = mm * mq + mi * x + mdPrev * cy[t - 1];
                brow[t] = gm * mq + ii * x;
                cy[t] = gm * mq + ddPrev * cy[t - 1];
            }
        }
    }
}

// The full blocks of an HR column with one gap continuation penalty, in
// groups of P, through a pipeline of four stages: step g runs the carry's
// stage of group g - 3, the scan's last doubling of group g - 2, its middle
// one of group g - 1 and the loads and first doubling of group g. The
// processor takes work in program order into a queue of limited size; one
// block after the other fills it with a block's chain of dependent steps,
// and it waits; in the pipeline, what each step needs was made a step
// before. Per cell the operations and their order are those of linearScan
// and the blocks of hrColumns (x moved one lane on is formed from the moved
// lanes of a and of p, each the operations that form x in the lane it came
// from; its first lane is 0 + 1 * carry, the carry, which is never
// subnormal: a result under flush-to-zero, the scale or 0). First(u) starts
// block u from its scan's input, Last(u, moved) finishes it, at(j) is block
// j's first position; returns the carry.
template <class Ops, bool Up, int P, class First, class Last, class At>
PHMM_INLINE inline typename Ops::V hrPipeline(int groups, const ScanCoef<Ops>& k, typename Ops::V carry, First first,
                                              Last last, At at) {
    typedef typename Ops::T T;
    typedef typename Ops::V V;
    constexpr int levels = ScanCoef<Ops>::levels;
    V a1[P], a2[P], moved3[P], edge3[P];
    // With wide lanes the edge lane goes out through memory: a broadcast
    // load takes no shuffle unit, and those are what the blocks wait for.
    alignas(32) T spill[P][Ops::L];
    const auto stage1 = [&](int g) PHMM_INLINE {
        V t[P];
        PHMM_UNROLL for (int p = 0; p < P; ++p) t[p] = first(at(g * P + p));
        PHMM_UNROLL for (int p = 0; p < P; ++p) a1[p] = Ops::add(t[p], Ops::mul(k.p[0], scanShift0<Ops, Up, 1>(t[p])));
    };
    const auto stage2 = [&]() PHMM_INLINE {
        PHMM_UNROLL for (int p = 0; p < P; ++p) {
            if constexpr (levels >= 2) a2[p] = Ops::add(a1[p], Ops::mul(k.p[1], scanShift0<Ops, Up, 2>(a1[p])));
            else a2[p] = a1[p];
        }
    };
    const auto stage3 = [&]() PHMM_INLINE {
        V a[P];
        PHMM_UNROLL for (int p = 0; p < P; ++p) {
            a[p] = a2[p];
            if constexpr (levels >= 3) a[p] = Ops::add(a2[p], Ops::mul(k.p[2], scanShift0<Ops, Up, 4>(a2[p])));
        }
        PHMM_UNROLL for (int p = 0; p < P; ++p) {
            moved3[p] = scanShift0<Ops, Up, 1>(a[p]);
            if constexpr (Ops::spillEdge) {
                Ops::store(spill[p], a[p]);
                edge3[p] = Ops::broadcastLoad(&spill[p][Up ? Ops::L - 1 : 0]);
            } else {
                edge3[p] = scanEdge<Ops, Up>(a[p]);
            }
        }
    };
    const auto stage4 = [&](int g) PHMM_INLINE {
        PHMM_UNROLL for (int p = 0; p < P; ++p) {
            const V moved = Ops::add(moved3[p], Ops::mul(k.moved, carry));
            carry = Ops::add(edge3[p], Ops::mul(k.edge, carry));
            last(at(g * P + p), moved);
        }
    };
    stage1(0);
    stage2();
    stage1(1);
    stage3();
    stage2();
    stage1(2);
    for (int g = 3; g < groups; ++g) {
        stage4(g - 3);
        stage3();
        stage2();
        stage1(g);
    }
    stage4(groups - 3);
    stage3();
    stage2();
    stage4(groups - 2);
    stage3();
    stage4(groups - 1);
    return carry;
}

// Lane j of v.
template <class Ops>
inline typename Ops::T laneOf(typename Ops::V v, int j) {
    alignas(32) typename Ops::T t[Ops::L];
    Ops::store(t, v);
    return t[j];
}

// The same for an HR engine, L read positions per block. With masked lane
// loads (Ops::masked) the read's last partial block runs in the lanes too:
// with 150-base reads the serial tail would cost as much as the blocks.
template <class Ops>
void hrColumns(const HRCells<typename Ops::T>& c, int n, const uint8_t* R, int m, const uint8_t* B, int pre,
               int suf, int f) {
    typedef typename Ops::T T;
    typedef typename Ops::V V;
    constexpr int L = Ops::L;
    constexpr int kGroup = Ops::pipelineGroup;
    const int mf = m - f;
    const size_t W = c.W;
    const T *ii = c.ii, *pM = c.pM, *pX = c.pX;
    const auto full = [](const T* p) { return Ops::load(p); };
    const auto fullStore = [](T* p, V v) { Ops::store(p, v); };
    // The gap continuation penalty is in practice one per read: then the
    // scan's products are set up once, not per block.
    bool constII = true;
    for (int u = 1; u < n && constII; ++u) constII = ii[u] == ii[0];
    const ScanCoef<Ops> iiUp = scanCoef<Ops, true>(Ops::set1(ii[0])), iiDown = scanCoef<Ops, false>(Ops::set1(ii[0]));
    // The partial blocks are the same in every row: forward, read positions
    // nFull..n-1 in the low lanes; backward, positions 1..iTail in the top lanes.
    const int nFull = n - n % L, iTail = (n - 1) % L;
    const auto maskOf = [](int lo, int hi) {
        if constexpr (Ops::masked) return Ops::lanes(lo, hi);
        else return lo + hi;  // unused
    };
    const auto fwdMask = maskOf(0, n - nFull), bwdMask = maskOf(L - iTail, L);

    const T *mm = c.forward.mm, *gm = c.forward.gm, *mi = c.forward.mi, *md = c.forward.md, *dd = c.forward.dd;
    for (int b = pre + 1; b <= f; ++b) {
        const T* pm = c.fM + (b - 1) * W;
        const T* py = c.fY + (b - 1) * W;
        T* cm = c.fM + b * W;
        T* cy = c.fY + b * W;
        const uint8_t h = B[b - 1];
        const T* pr = c.forward.prior + c.priorRow[h] * c.slot;
        // One block at read position u; returns the insertion values. ld
        // loads the per-read copies and the columns, ldi the gap penalties.
        const auto block = [&](int u, V& carry, auto ld, auto ldi, auto st) {
            const V PM = ld(pm + u);
            const V in = carry;
            // The insertion runs along the read.
            const V xv = linearScan<Ops, true>(Ops::mul(ld(mi + u), PM), constII ? iiUp : scanCoef<Ops, true>(ldi(ii + u)),
                                               carry);
            const V XS = Ops::template up<1>(xv, in);
            const V prior = ld(pr + u);
            const V inner = Ops::add(Ops::mul(ld(mm + u), PM), Ops::mul(ld(gm + u), Ops::add(XS, ld(py + u))));
            st(cm + u + 1, Ops::mul(prior, inner));
            st(cy + u + 1, Ops::add(Ops::mul(ld(md + u), ld(pm + u + 1)), Ops::mul(ld(dd + u), ld(py + u + 1))));
            return xv;
        };
        V carry = Ops::set1(0);
        int u = 0;
        if (constII && n / L >= 4 * kGroup) {
            // Both stages load what they use: a value loaded twice is the
            // same value, and registers are few.
            const auto first = [&](int v) PHMM_INLINE {
                const V PM = Ops::load(pm + v);
                Ops::store(cy + v + 1, Ops::add(Ops::mul(Ops::load(md + v), Ops::load(pm + v + 1)),
                                                Ops::mul(Ops::load(dd + v), Ops::load(py + v + 1))));
                return Ops::mul(Ops::load(mi + v), PM);
            };
            const auto last = [&](int v, V XS) PHMM_INLINE {
                const V inner = Ops::add(Ops::mul(Ops::load(mm + v), Ops::load(pm + v)),
                                         Ops::mul(Ops::load(gm + v), Ops::add(XS, Ops::load(py + v))));
                Ops::store(cm + v + 1, Ops::mul(Ops::load(pr + v), inner));
            };
            carry = hrPipeline<Ops, true, kGroup>(n / L / kGroup, iiUp, carry, first, last,
                                                [](int j) PHMM_INLINE { return j * L; });
            u = n / L / kGroup * kGroup * L;
        }
        for (; u + L <= n; u += L) block(u, carry, full, full, fullStore);
        T x = Ops::first(carry);
        if constexpr (Ops::masked) {
            if (u < n) {
                // The lanes past the read's end are cells of this column or
                // the next (at the last column, of the next matrix) and are
                // written back unchanged.
                // Full loads but for the gap penalties: the per-read copies
                // have slack past the end, the previous column's cells past
                // it are this column's, and the scan runs up the lanes, so
                // the lanes past the read reach no kept lane.
                const V xv = block(u, carry, full, [&](const T* p) { return Ops::maskLoad(p, fwdMask); },
                                   [&](T* p, V v) { Ops::blendStore(p, fwdMask, v); });
                x = laneOf<Ops>(xv, n - u - 1);
                u = n;
            }
        }
        for (; u < n; ++u) {
            const T prior = vecBasesMatch(R[u], h) ? pM[u] : pX[u];
            cm[u + 1] = prior * (mm[u] * pm[u] + gm[u] * (x + py[u]));
            x = mi[u] * pm[u] + ii[u] * x;
            cy[u + 1] = md[u] * pm[u + 1] + dd[u] * py[u + 1];
        }
        c.fX[b - 1] = x;
    }

    mm = c.backward.mm, gm = c.backward.gm, mi = c.backward.mi, md = c.backward.md, dd = c.backward.dd;
    if (suf == 0) {
        T x = c.S;
        c.bM[n] = c.S;
        for (int i = n - 1; i >= 0; --i) {
            c.bM[i] = mi[i] * x;
            x = ii[i] * x;
            c.bY[i] = 0;
        }
    }
    const int blocks = (n - 1) / L;
    for (int t = suf + 1; t <= mf; ++t) {
        const T* pm = c.bM + (t - 1) * W;
        const T* py = c.bY + (t - 1) * W;
        T* cm = c.bM + t * W;
        T* cy = c.bY + t * W;
        const uint8_t h = B[m - t];
        const T* pr = c.backward.prior + c.priorRow[h] * c.slot;
        // This column's start cell (the read's end), written first: the next
        // column's first block loads it, and a load that overlaps a store
        // still in flight waits for it.
        cm[n] = c.S;
        // ld loads the per-read copies, ldc the columns and gap penalties.
        const auto block = [&](int lo, V& carry, auto ld, auto ldc, auto st) {
            const V q = ld(pr + lo);
            const V MQ = Ops::mul(q, ldc(pm + lo + 1));
            const V GMQ = Ops::mul(ld(gm + lo), MQ);
            const V in = carry;
            const V xv = linearScan<Ops, false>(GMQ, constII ? iiDown : scanCoef<Ops, false>(ldc(ii + lo)), carry);
            const V XS = Ops::template down<1>(xv, in);
            const V PY = ldc(py + lo);
            st(cm + lo, Ops::add(Ops::add(Ops::mul(ld(mm + lo), MQ), Ops::mul(ld(mi + lo), XS)),
                                 Ops::mul(ld(md + lo - 1), PY)));
            st(cy + lo, Ops::add(GMQ, Ops::mul(ld(dd + lo - 1), PY)));
            return xv;
        };
        V carry = Ops::set1(c.S);
        // Blocks from the read's end down; position 0 has no deletion before it.
        int k0 = 0;
        if (constII && blocks >= 4 * kGroup) {
            const auto first = [&](int lo) PHMM_INLINE {
                const V MQ = Ops::mul(Ops::load(pr + lo), Ops::load(pm + lo + 1));
                const V GMQ = Ops::mul(Ops::load(gm + lo), MQ);
                Ops::store(cy + lo, Ops::add(GMQ, Ops::mul(Ops::load(dd + lo - 1), Ops::load(py + lo))));
                return GMQ;
            };
            const auto last = [&](int lo, V XS) PHMM_INLINE {
                const V MQ = Ops::mul(Ops::load(pr + lo), Ops::load(pm + lo + 1));
                Ops::store(cm + lo, Ops::add(Ops::add(Ops::mul(Ops::load(mm + lo), MQ), Ops::mul(Ops::load(mi + lo), XS)),
                                             Ops::mul(Ops::load(md + lo - 1), Ops::load(py + lo))));
            };
            carry = hrPipeline<Ops, false, kGroup>(blocks / kGroup, iiDown, carry, first, last,
                                                   [n](int j) PHMM_INLINE { return n - L * (j + 1); });
            k0 = blocks / kGroup * kGroup;
        }
        for (; k0 < blocks; ++k0) {
            const int lo = n - L * (k0 + 1);
            block(lo, carry, full, full, fullStore);
        }
        T x = Ops::first(carry);
        int i = n - 1 - L * blocks;
        if constexpr (Ops::masked) {
            if (i >= 1) {
                // Positions 1..i in the top lanes; the others are the
                // previous column's last cells, written back unchanged.
                // The per-read copies have slack before the start and the
                // scan runs down the lanes: full loads for them.
                const V xv = block(i + 1 - L, carry, full, [&](const T* p) { return Ops::maskLoad(p, bwdMask); },
                                   [&](T* p, V v) { Ops::blendStore(p, bwdMask, v); });
                x = laneOf<Ops>(xv, L - i);
                i = 0;
            }
        }
        for (; i >= 1; --i) {
            const T q = vecBasesMatch(R[i], h) ? pM[i] : pX[i];
            const T mq = q * pm[i + 1];
            cm[i] = mm[i] * mq + mi[i] * x + md[i - 1] * py[i];
            cy[i] = gm[i] * mq + dd[i - 1] * py[i];
            x = gm[i] * mq + ii[i] * x;
        }
        const T q = vecBasesMatch(R[0], h) ? pM[0] : pX[0];
        const T mq = q * pm[1];
        cm[0] = mm[0] * mq + mi[0] * x;
        cy[0] = gm[0] * mq;
    }
}

}  // namespace

template <class T>
template <class Ops, class Ftz>
double EngineHR<T>::vectorCompute(int n, const uint8_t* R, int m, const uint8_t* B, bool debug) {
    if (n <= 0) return 0.0;
    if (m <= 0) return -__builtin_inf();
    Ftz ftz;
    const LaneArrays& la = laneArrays(n, R);
    const PairHMM::Engine::Split sp = this->planSplit(m, B);
    const T S = PhmmPrecision<T>::initialScale / (T)this->maxHaplotypeLength;
    const auto side = [](const LaneSide& s) { return HRSide<T>{s.mm, s.gm, s.mi, s.md, s.dd, s.prior}; };
    const HRCells<T> c{forwardMatch,         forwardInsertion, forwardDeletion,
                       backwardMatch,        backwardDeletion, insertionToInsertion,
                       matchPrior,           mismatchPrior,    (size_t)this->maxReadLength + 1,
                       S,                    side(la.forward), side(la.backward),
                       la.slot,              la.priorRow};
    hrColumns<Ops>(c, n, R, m, B, sp.pre, sp.suf, sp.f);
    return finish(n, m, sp.f, debug);
}

#endif
