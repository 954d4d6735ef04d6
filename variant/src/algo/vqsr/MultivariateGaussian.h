#ifndef ALGO_VARCAL_MULTIVARIATEGAUSSIAN_H
#define ALGO_VARCAL_MULTIVARIATEGAUSSIAN_H

#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "algo/vqsr/Datum.h"
#include "algo/vqsr/MixtureMath.h"

namespace JavaUtil {
class Random;
}

// (x - mu)' inv (x - mu) over n annotations, inv row-major; N > 0 is n fixed
// at compile time, so that the loops unroll. The row sums advance together,
// each summed in column order: n independent chains instead of one long one.
template <int N>
inline double quadraticForm(const double* x, const double* mu, const double* inv, int n) {
    if (N > 0) n = N;
    double small[2 * (N > 0 ? N : 16)];
    std::vector<double> big;
    double* d = small;
    if (N == 0 && n > 16) {
        big.resize(2 * size_t(n));
        d = big.data();
    }
    double* s = d + n;
    // Unrolled whole, the sums stay in registers.
#pragma GCC unroll 8
    for (int i = 0; i < n; ++i) {
        d[i] = x[i] - mu[i];
        s[i] = 0;
    }
#pragma GCC unroll 8
    for (int j = 0; j < n; ++j) {
        const double dj = d[j];
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) s[i] += inv[i * n + j] * dj;
    }
    double q = 0;
#pragma GCC unroll 8
    for (int i = 0; i < n; ++i) q += s[i] * d[i];
    return q;
}

// f(std::integral_constant<int, n>) for the usual annotation counts 1 to 8,
// else f(std::integral_constant<int, 0>) (n known at run time only).
template <class F>
inline auto withDimension(int n, F&& f) {
    switch (n) {
        case 1: return f(std::integral_constant<int, 1>());
        case 2: return f(std::integral_constant<int, 2>());
        case 3: return f(std::integral_constant<int, 3>());
        case 4: return f(std::integral_constant<int, 4>());
        case 5: return f(std::integral_constant<int, 5>());
        case 6: return f(std::integral_constant<int, 6>());
        case 7: return f(std::integral_constant<int, 7>());
        case 8: return f(std::integral_constant<int, 8>());
        default: return f(std::integral_constant<int, 0>());
    }
}

// One Gaussian component of a recalibration mixture. A covariance that is not
// positive definite makes the inverse throw RuntimeError "Singular matrix"
// (or "Failed matrix inverse").
class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int n);
    virtual ~MultivariateGaussian() = default;

    static double logDeterminant(const DMatrix& m, double (*fn)(double)) { return ::logDeterminant(m, fn); }
    void computeSigmaInverse();
    // Adds step to the diagonal until the Cholesky factorisation succeeds (at
    // most n times), then refreshes the inverse, which throws when it still
    // fails.
    bool ensurePositiveDefinite(double step);
    void randomizeMu(JavaUtil::Random& rng);
    void randomizeSigma(JavaUtil::Random& rng);
    // D > 0: numAnnotations fixed at compile time.
    template <int D = 0>
    double squaredDistanceToMu(const double* x) const {
        const int n = D > 0 ? D : numAnnotations;
        double s = 0;
#pragma GCC unroll 8
        for (int d = 0; d < n; ++d) {
            double e = mu[size_t(d)] - x[d];
            s += e * e;
        }
        return s;
    }

    int32_t numAnnotations;
    std::vector<double> mu;
    DMatrix sigma;
    DMatrix cachedSigmaInverse;
    std::vector<double*> sigmaInverseRows;

protected:
    void setInverseRows();
};

// The variational form: the hyper-parameters of the posterior and the slot
// accumulators of the parallel M-step.
class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    explicit BayesianMultivariateGaussian(int n);

    // Plain maximum-likelihood terms, for scoring.
    void precomputeForEvaluation();
    // Expectations under the variational posterior, for an E-step.
    void precomputeForVariationalBayes(double sumLambda);

    // Allocation-free after a precompute.
    double log10Density(const Datum& d) const { return log10Density(d.x.data()); }
    double log10Density(const double* x) const;

    void dump(FILE* f, const char* prefix) const;

    void resetAccumulators(int nSlots, bool mle);
    void finishMean(int nSlots, const std::vector<double>& m0, double shrinkage);
    void finishSigma(int nSlots, const std::vector<double>& m0, const DMatrix& S0, bool mle, double shrinkage,
                     double dirichlet, double priorCounts);

    double probSum = 0;
    double hp_a = 0;
    double hp_b = 0;
    double hp_lambda = 0;
    double cachedDenomLog10 = 0;
    DMatrix shrinkageTerm;
    DMatrix sigmaSum;
    double meanWeight = 0;
    double priorMeanWeight = 0;
    std::vector<double> slotProbSum;
    std::vector<std::vector<double>> slotMuSum;
    std::vector<DMatrix> slotSigmaSum;
};

#endif
