#ifndef ALGO_VARCAL_MULTIVARIATEGAUSSIAN_H
#define ALGO_VARCAL_MULTIVARIATEGAUSSIAN_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/vqsr/Datum.h"
#include "algo/vqsr/MixtureMath.h"

namespace JavaUtil {
class Random;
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
    double squaredDistanceToMu(const double* x) const {
        double s = 0;
        for (int d = 0; d < numAnnotations; ++d) {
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
