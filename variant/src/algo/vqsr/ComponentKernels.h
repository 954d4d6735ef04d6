#ifndef ALGO_VARCAL_COMPONENTKERNELS_H
#define ALGO_VARCAL_COMPONENTKERNELS_H

#include <cstddef>
#include <vector>

class BayesianMultivariateGaussian;
struct Datum;

// A mixture's components side by side, for the E- and M-step loops that work
// on several components at once in vector registers. Each lane repeats one
// component's scalar operations in their order (no fused multiply-add), so
// every result keeps the bits of the one-component loops. Only for 1 to 8
// annotations (usable() false otherwise).
class PackedComponents {
public:
    static constexpr int kMaxLanes = 4;

    static bool usable(int numAnnotations) { return numAnnotations >= 1 && numAnnotations <= 8; }

    // lanes 2 or 4 components per vector (4 needs AVX, else 2 is used); 0
    // takes the widest the processor has.
    explicit PackedComponents(int lanes = 0);

    // Components [k0, k1): their means, and with inverse their
    // cachedSigmaInverse, interleaved by component, padded with zeros to
    // whole vectors.
    void pack(const std::vector<BayesianMultivariateGaussian*>& g, int k0, int k1, bool inverse);

    // q[i * stride() + k - k0] = (x_i - mu_k)' inv_k (x_i - mu_k) for datums
    // data[begin, end).
    void quadraticForms(Datum* const* data, size_t begin, size_t end, double* q) const;

    // acc[(j * n + l) * stride() + k - k0] += w (x_i - mu_k)_j (x_i - mu_k)_l
    // for l >= j over datums data[begin, end) in order, w = r[k][i]; acc
    // holds n * n * stride() values.
    void accumulateScatter(Datum* const* data, size_t begin, size_t end, const double* const* r,
                           double* acc) const;

    // sum[k - k0] += w and acc[j * stride() + k - k0] += w x_ij over datums
    // data[begin, end) in order, w = r[k][i].
    void accumulateMean(Datum* const* data, size_t begin, size_t end, const double* const* r, double* acc,
                        double* sum) const;

    int stride() const { return kp_; }
    int count() const { return k1_ - k0_; }

private:
    int lanes_ = 2, n_ = 0, k0_ = 0, k1_ = 0, kp_ = 0;
    std::vector<double> mu_;   // [j][k]
    std::vector<double> inv_;  // [i][j][k]
};

#endif
