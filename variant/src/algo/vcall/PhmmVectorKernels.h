#ifndef ALGO_PHMM_PHMMVECTORKERNELS_H
#define ALGO_PHMM_PHMMVECTORKERNELS_H

// The column loops of the vector pair-HMM engines, generic over the lane
// operations Ops (SseOps<T> or AvxOps<T>). Include only from the vector
// engines' sources, after the operations' header; internal linkage keeps
// each instruction set's copy to its own object file. The lanes form every
// product and sum in the plain engines' order, so the cells equal theirs.
#include <cstdint>
#include <cstring>

namespace {

template <class T>
struct RHCells {
    T *fM, *fX, *fY, *bM, *bX, *bY;
    const T *tr, *pM, *pX;  // tr: mm, gm, mi, ii, md, dd per read position
    size_t W;               // row stride
    T S;
};

template <class T>
struct HRCells {
    T *fM, *fX, *fY, *bM, *bY;
    const T *mm, *gm, *mi, *ii, *md, *dd, *pM, *pX;
    size_t W;
    T S;
};

inline bool vecBasesMatch(uint8_t r, uint8_t h) {
    return r == h || r == 'N' || h == 'N';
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
    alignas(32) T prod[L];
    alignas(16) uint8_t bytes[16] = {0};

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
            int b = pre + 1;
            for (; b + L - 1 <= f; b += L) {
                memcpy(bytes, B + b - 1, L);
                const V prior = Ops::select(bytes, r, vpM, vpX);
                const V X = Ops::load(xrow + b - 1), PM = Ops::load(pm + b - 1), PY = Ops::load(py + b - 1);
                Ops::store(cm + b, Ops::mul(prior, Ops::add(Ops::mul(vmm, PM), Ops::mul(vgm, Ops::add(X, PY)))));
                Ops::store(xrow + b - 1, Ops::add(Ops::mul(vmi, PM), Ops::mul(vii, X)));
                // The deletion runs along the row: a short scan per block.
                Ops::store(prod, Ops::mul(vmd, Ops::load(cm + b - 1)));
                T y = cy[b - 1];
                for (int k = 0; k < L; ++k) {
                    y = prod[k] + dd * y;
                    cy[b + k] = y;
                }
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
            int t = suf + 1;
            for (; t + L - 1 <= mf; t += L) {
                // The haplotype is read backwards from its end.
                for (int k = 0; k < L; ++k) bytes[k] = B[m - t - k];
                const V q = Ops::select(bytes, r, vpM, vpX);
                const V MQ = Ops::mul(q, Ops::load(pm + t - 1));
                const V GMQ = Ops::mul(vgm, MQ);
                Ops::store(prod, GMQ);
                T y = cy[t - 1];
                for (int k = 0; k < L; ++k) {
                    y = prod[k] + ddPrev * y;
                    cy[t + k] = y;
                }
                const V X = Ops::load(brow + t);
                Ops::store(cm + t, Ops::add(Ops::add(Ops::mul(vmm, MQ), Ops::mul(vmi, X)),
                                            Ops::mul(vmdPrev, Ops::load(cy + t - 1))));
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

// The same for an HR engine, L read positions per block.
template <class Ops>
void hrColumns(const HRCells<typename Ops::T>& c, int n, const uint8_t* R, int m, const uint8_t* B, int pre,
               int suf, int f) {
    typedef typename Ops::T T;
    typedef typename Ops::V V;
    constexpr int L = Ops::L;
    const int mf = m - f;
    const size_t W = c.W;
    const T *mm = c.mm, *gm = c.gm, *mi = c.mi, *ii = c.ii, *md = c.md, *dd = c.dd, *pM = c.pM, *pX = c.pX;
    alignas(32) T prod[L];
    alignas(32) T xs[L];
    alignas(16) uint8_t bytes[16] = {0};

    for (int b = pre + 1; b <= f; ++b) {
        const T* pm = c.fM + (b - 1) * W;
        const T* py = c.fY + (b - 1) * W;
        T* cm = c.fM + b * W;
        T* cy = c.fY + b * W;
        const uint8_t h = B[b - 1];
        T x = 0;
        int u = 0;
        for (; u + L <= n; u += L) {
            const V PM = Ops::load(pm + u);
            // The insertion runs along the read: a short scan per block.
            Ops::store(prod, Ops::mul(Ops::load(mi + u), PM));
            for (int k = 0; k < L; ++k) {
                xs[k] = x;
                x = prod[k] + ii[u + k] * x;
            }
            memcpy(bytes, R + u, L);
            const V prior = Ops::select(bytes, h, Ops::load(pM + u), Ops::load(pX + u));
            const V inner = Ops::add(Ops::mul(Ops::load(mm + u), PM),
                                     Ops::mul(Ops::load(gm + u), Ops::add(Ops::load(xs), Ops::load(py + u))));
            Ops::store(cm + u + 1, Ops::mul(prior, inner));
            Ops::store(cy + u + 1, Ops::add(Ops::mul(Ops::load(md + u), Ops::load(pm + u + 1)),
                                            Ops::mul(Ops::load(dd + u), Ops::load(py + u + 1))));
        }
        for (; u < n; ++u) {
            const T prior = vecBasesMatch(R[u], h) ? pM[u] : pX[u];
            cm[u + 1] = prior * (mm[u] * pm[u] + gm[u] * (x + py[u]));
            x = mi[u] * pm[u] + ii[u] * x;
            cy[u + 1] = md[u] * pm[u + 1] + dd[u] * py[u + 1];
        }
        c.fX[b - 1] = x;
    }

    if (suf == 0) {
        T x = c.S;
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
        T x = c.S;
        // Blocks from the read's end down; position 0 has no deletion before it.
        for (int k0 = 0; k0 < blocks; ++k0) {
            const int lo = n - L * (k0 + 1);
            memcpy(bytes, R + lo, L);
            const V q = Ops::select(bytes, h, Ops::load(pM + lo), Ops::load(pX + lo));
            const V MQ = Ops::mul(q, Ops::load(pm + lo + 1));
            const V GMQ = Ops::mul(Ops::load(gm + lo), MQ);
            Ops::store(prod, GMQ);
            for (int k = L - 1; k >= 0; --k) {
                xs[k] = x;
                x = prod[k] + ii[lo + k] * x;
            }
            const V PY = Ops::load(py + lo);
            Ops::store(cm + lo, Ops::add(Ops::add(Ops::mul(Ops::load(mm + lo), MQ),
                                                  Ops::mul(Ops::load(mi + lo), Ops::load(xs))),
                                         Ops::mul(Ops::load(md + lo - 1), PY)));
            Ops::store(cy + lo, Ops::add(GMQ, Ops::mul(Ops::load(dd + lo - 1), PY)));
        }
        for (int i = n - 1 - L * blocks; i >= 1; --i) {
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

#endif
