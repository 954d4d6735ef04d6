/*
 * Evaluates quadratic forms and accumulates scatter and mean sums for several mixture components
 * at once, one component per vector lane. pack() interleaves the components' parameters and sets
 * the dimension, range and stride that the other methods rely on, so it must run first. Those
 * methods choose the two-lane or four-lane wrapper by lanes_, and the wrapper selects a template
 * instance for the dimension. Lanes past the last component are padding, and buffers must have
 * room for them.
 */
#include "algo/vqsr/ComponentKernels.h"

#include <cstring>

#include "algo/vqsr/Datum.h"
#include "algo/vqsr/MultivariateGaussian.h"
#include "base/CpuFeatures.h"

namespace {

typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));

// Unaligned views of the vector types, for loads and stores anywhere.
template <class V>
struct Unaligned;
template <>
struct Unaligned<V2> {
    // The lowered alignment allows access at any double's address, and may_alias lets the vector
    // type read and write plain double arrays.
    typedef double type __attribute__((vector_size(16), aligned(8), may_alias));
};
template <>
struct Unaligned<V4> {
    typedef double type __attribute__((vector_size(32), aligned(8), may_alias));
};

// Forced inlining puts the template bodies inside the wrappers, so the four-lane code is compiled
// with the AVX target of its caller.
#define KERNEL_INLINE inline __attribute__((always_inline))
// Both macros take V from the enclosing template, so they only work where V names the vector type.
#define LOAD(p) (*reinterpret_cast<const typename Unaligned<V>::type*>(p))
#define STORE(p) (*reinterpret_cast<typename Unaligned<V>::type*>(p))

// The one-component loop of quadraticForm, a component per lane.
template <class V, int D>
KERNEL_INLINE void quadImpl(Datum* const* data, size_t begin, size_t end, const double* mu, const double* inv,
                            int kp, double* q) {
    constexpr int L = int(sizeof(V) / sizeof(double));
    // q moves on by one row per datum, so datum begin fills row 0 whatever its index.
    for (size_t i = begin; i < end; ++i, q += kp) {
        const double* x = data[i]->x.data();
        for (int kb = 0; kb < kp; kb += L) {
            V d[D], s[D];
#pragma GCC unroll 8
            for (int a = 0; a < D; ++a) {
                d[a] = x[a] - LOAD(mu + a * kp + kb);
                s[a] = V{};
            }
#pragma GCC unroll 8
            for (int j = 0; j < D; ++j) {
                const V dj = d[j];
#pragma GCC unroll 8
                // Entry (a, j) of the inverse starts at (a * D + j) * kp: with D 3 and kp 4, entry
                // (1, 2) starts at 20. Each s[a] collects its terms in rising j, so it rounds as a
                // row-by-row sum would.
                for (int a = 0; a < D; ++a) s[a] += LOAD(inv + (a * D + j) * kp + kb) * dj;
            }
            V t = V{};
#pragma GCC unroll 8
            for (int a = 0; a < D; ++a) t += s[a] * d[a];
            STORE(q + kb) = t;
        }
    }
}

// Datum i's responsibilities of components kb to kb + L - 1 into wl; 0 past count.
template <int L>
KERNEL_INLINE void laneWeights(const double* const* r, int count, int kb, size_t i, double* wl) {
    // The test comes before the access, so r needs no entries for padding: with count 5 and four
    // lanes, kb 4 reads r[4] and fills three zeros.
    for (int t = 0; t < L; ++t) wl[t] = kb + t < count ? r[kb + t][i] : 0.0;
}

// The M-step's scatter loop, a component per lane; padding lanes weigh 0.
template <class V, int D>
KERNEL_INLINE void scatterImpl(Datum* const* data, size_t begin, size_t end, const double* const* r, int count,
                               const double* mu, int kp, double* acc) {
    constexpr int L = int(sizeof(V) / sizeof(double));
    for (size_t i = begin; i < end; ++i) {
        const double* x = data[i]->x.data();
        for (int kb = 0; kb < kp; kb += L) {
            double wl[L];
            laneWeights<L>(r, count, kb, i, wl);
            const V w = LOAD(wl);
            V d[D];
#pragma GCC unroll 8
            for (int a = 0; a < D; ++a) d[a] = x[a] - LOAD(mu + a * kp + kb);
            double* A = acc + kb;
#pragma GCC unroll 8
            for (int j = 0; j < D; ++j) {
                const V dw = d[j] * w;
#pragma GCC unroll 8
                // Only entries with l >= j are updated; the other half of the matrix keeps what
                // the caller put there.
                for (int l = j; l < D; ++l) {
                    double* p = A + (j * D + l) * kp;
                    // Adds to the existing contents, so the caller must clear acc before the first
                    // batch and may then continue over several.
                    STORE(p) = LOAD(p) + d[l] * dw;
                }
            }
        }
    }
}

// The M-step's mean loop, a component per lane: sum[k] += w, acc[j][k] += w x_j.
template <class V, int D>
KERNEL_INLINE void meanImpl(Datum* const* data, size_t begin, size_t end, const double* const* r, int count, int kp,
                            double* acc, double* sum) {
    constexpr int L = int(sizeof(V) / sizeof(double));
    for (size_t i = begin; i < end; ++i) {
        const double* x = data[i]->x.data();
        for (int kb = 0; kb < kp; kb += L) {
            double wl[L];
            laneWeights<L>(r, count, kb, i, wl);
            const V w = LOAD(wl);
            // Whole vectors are stored, so sum needs stride() entries rather than count(); the
            // padding entries get 0 added.
            STORE(sum + kb) = LOAD(sum + kb) + w;
#pragma GCC unroll 8
            for (int j = 0; j < D; ++j) STORE(acc + j * kp + kb) = LOAD(acc + j * kp + kb) + w * x[j];
        }
    }
}

// Turns the run-time dimension into a template argument, which gives the inner loops constant
// bounds to unroll. A dimension outside 1 to 8 runs nothing and leaves the output as it was, so
// usable() has to be checked beforehand.
#define DISPATCH_DIMENSION(n, CALL) \
    switch (n) {                    \
        case 1: CALL(1); break;     \
        case 2: CALL(2); break;     \
        case 3: CALL(3); break;     \
        case 4: CALL(4); break;     \
        case 5: CALL(5); break;     \
        case 6: CALL(6); break;     \
        case 7: CALL(7); break;     \
        case 8: CALL(8); break;     \
        default: break;             \
    }

void quadSse(int n, Datum* const* data, size_t begin, size_t end, const double* mu, const double* inv, int kp,
             double* q) {
#define QUAD(D) quadImpl<V2, D>(data, begin, end, mu, inv, kp, q)
    DISPATCH_DIMENSION(n, QUAD)
#undef QUAD
}

// May only be called on a processor with AVX; the constructor sees to that by setting lanes_ to 4
// only after haveAvx().
__attribute__((target("avx"))) void quadAvx(int n, Datum* const* data, size_t begin, size_t end, const double* mu,
                                             const double* inv, int kp, double* q) {
#define QUAD(D) quadImpl<V4, D>(data, begin, end, mu, inv, kp, q)
    DISPATCH_DIMENSION(n, QUAD)
#undef QUAD
}

void scatterSse(int n, Datum* const* data, size_t begin, size_t end, const double* const* r, int count,
                const double* mu, int kp, double* acc) {
#define SCATTER(D) scatterImpl<V2, D>(data, begin, end, r, count, mu, kp, acc)
    DISPATCH_DIMENSION(n, SCATTER)
#undef SCATTER
}

__attribute__((target("avx"))) void scatterAvx(int n, Datum* const* data, size_t begin, size_t end,
                                                const double* const* r, int count, const double* mu, int kp,
                                                double* acc) {
#define SCATTER(D) scatterImpl<V4, D>(data, begin, end, r, count, mu, kp, acc)
    DISPATCH_DIMENSION(n, SCATTER)
#undef SCATTER
}

void meanSse(int n, Datum* const* data, size_t begin, size_t end, const double* const* r, int count, int kp,
             double* acc, double* sum) {
#define MEAN(D) meanImpl<V2, D>(data, begin, end, r, count, kp, acc, sum)
    DISPATCH_DIMENSION(n, MEAN)
#undef MEAN
}

__attribute__((target("avx"))) void meanAvx(int n, Datum* const* data, size_t begin, size_t end,
                                             const double* const* r, int count, int kp, double* acc, double* sum) {
#define MEAN(D) meanImpl<V4, D>(data, begin, end, r, count, kp, acc, sum)
    DISPATCH_DIMENSION(n, MEAN)
#undef MEAN
}

bool haveAvx() {
    static const bool yes = cpuHasAvx();
    return yes;
}

}  // namespace

// Just the value 2 forces two lanes; any other value takes four when AVX is there.
PackedComponents::PackedComponents(int lanes) : lanes_(lanes != 2 && haveAvx() ? 4 : 2) {}

void PackedComponents::pack(const std::vector<BayesianMultivariateGaussian*>& g, int k0, int k1, bool inverse) {
    const int L = lanes_;
    n_ = g.empty() ? 0 : g[0]->numAnnotations;
    k0_ = k0;
    k1_ = k1;
    // Rounds up to whole vectors: 5 components take 8 lanes with L 4, and 6 with L 2.
    kp_ = (k1 - k0 + L - 1) / L * L;
    const size_t n = size_t(n_), kp = size_t(kp_);
    // The zeros stay in the padding lanes, where a zero inverse makes the quadratic form 0 for
    // finite values.
    mu_.assign(n * kp, 0.0);
    // Without inverse this is left empty, so quadraticForms() needs a pack() that had it set.
    inv_.assign(inverse ? n * n * kp : 0, 0.0);
    for (int k = k0; k < k1; ++k) {
        const size_t lane = size_t(k - k0);
        const BayesianMultivariateGaussian& c = *g[size_t(k)];
        for (size_t a = 0; a < n; ++a) mu_[a * kp + lane] = c.mu[a];
        if (inverse)
            for (size_t a = 0; a < n * n; ++a) inv_[a * kp + lane] = c.cachedSigmaInverse.data()[a];
    }
}

void PackedComponents::quadraticForms(Datum* const* data, size_t begin, size_t end, double* q) const {
    (lanes_ == 4 ? quadAvx : quadSse)(n_, data, begin, end, mu_.data(), inv_.data(), kp_, q);
}

// Here r is indexed by the component's number in the whole mixture; the shift by k0_ makes lane 0
// read the weights of component k0.
void PackedComponents::accumulateScatter(Datum* const* data, size_t begin, size_t end, const double* const* r,
                                         double* acc) const {
    (lanes_ == 4 ? scatterAvx : scatterSse)(n_, data, begin, end, r + k0_, k1_ - k0_, mu_.data(), kp_, acc);
}

void PackedComponents::accumulateMean(Datum* const* data, size_t begin, size_t end, const double* const* r,
                                      double* acc, double* sum) const {
    (lanes_ == 4 ? meanAvx : meanSse)(n_, data, begin, end, r + k0_, k1_ - k0_, kp_, acc, sum);
}
