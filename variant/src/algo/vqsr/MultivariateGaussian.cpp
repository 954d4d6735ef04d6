/*
 * Does the numerical work of one mixture component: inverting the covariance, caching the constant
 * part of the log density, evaluating that density, and rebuilding mean and covariance from
 * per-slot sums. An update runs resetAccumulators, then finishMean once the slot weights and mean
 * sums are filled, then finishSigma once the slot covariance sums are. A precompute call must
 * follow before log10Density, which reads mu, the cached inverse and the cached constant. Both
 * precompute methods write that same cache, so the last one called decides which density comes
 * out.
 */
#include "algo/vqsr/MultivariateGaussian.h"

#include <cmath>
#include <string>

#include "base/JavaRandom.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathUtils.h"

ERROR_FORMATS("Singular matrix", "Failed matrix inverse");

MultivariateGaussian::MultivariateGaussian(int n)
    : numAnnotations(n),
      mu(size_t(n), 0.0),
      sigma(n, n),
      cachedSigmaInverse(n, n),
      sigmaInverseRows(size_t(n), nullptr) {}

// Works on a copy, so sigma is kept and a throw leaves the previous inverse in place. The final
// move replaces the inverse's storage, so the pointers in sigmaInverseRows are stale until
// setInverseRows runs again.
void MultivariateGaussian::computeSigmaInverse() {
    DMatrix a = sigma;
    int n = a.size1(), info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    // A RuntimeError rather than a domain error: the driver reports ours.
    if (info != 0) throw RuntimeError(format_error("Singular matrix"));
    dpotri_("L", &n, a.data(), &n, &info);
    if (info != 0) throw RuntimeError(format_error("Failed matrix inverse"));
    // LAPACK's lower triangle in column-major order is the upper one of this row-major matrix, and
    // dpotri fills only that half.
    copyUpperToLower(a);
    cachedSigmaInverse = std::move(a);
}

// The result tells whether a test inside the loop passed; a step added on the last attempt is
// judged only by the inversion below. Added steps stay in sigma.
bool MultivariateGaussian::ensurePositiveDefinite(double step) {
    bool ok = false;
    int n = sigma.size1();
    for (int attempt = 0; attempt < n; ++attempt) {
        int info = choleskyStatus(sigma);
        if (info == 0) {
            ok = true;
            break;
        }
        // A negative status reports a bad argument, which a larger diagonal cannot cure.
        if (info < 0) break;
        for (int i = 0; i < n; ++i) sigma(i, i) += step;
    }
    computeSigmaInverse();
    return ok;
}

void MultivariateGaussian::randomizeMu(JavaUtil::Random& rng) {
    for (int d = 0; d < numAnnotations; ++d) mu[size_t(d)] = rng.nextDouble() * 8 - 4;
}

// Builds sigma as L L' from a lower triangular L whose entries have magnitude 0.55 to 1.8 and a
// random sign. Its diagonal is never zero, which makes the product positive definite. Each entry
// takes two draws, column by column; another order would give another model for the same seed.
void MultivariateGaussian::randomizeSigma(JavaUtil::Random& rng) {
    int n = numAnnotations;
    DMatrix L(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            double v = rng.nextDouble() * 1.25 + 0.55;
            if (rng.nextBoolean()) v = -v;
            L(j, i) = v;
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += L(i, k) * L(j, k);
            sigma(i, j) = s;
        }
}

void MultivariateGaussian::setInverseRows() {
    for (int i = 0; i < numAnnotations; ++i) sigmaInverseRows[size_t(i)] = cachedSigmaInverse.row(i);
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int n)
    : MultivariateGaussian(n), shrinkageTerm(n, n), sigmaSum(n, n) {}

void BayesianMultivariateGaussian::precomputeForEvaluation() {
    computeSigmaInverse();
    setInverseRows();
    // The normal density's constant in log10 units: with n = 1 and sigma = 1 it is -0.5 * 0.79818
    // = -0.39909.
    cachedDenomLog10 = -(numAnnotations / 2.0) * 0.798179868358115 - 0.5 * logDeterminant(sigma, std::log10);
}

// Needs the hyper-parameters that finishSigma sets when mle is false. In that case sigma is an
// undivided sum, and multiplying its inverse by hp_a makes up for the scale.
void BayesianMultivariateGaussian::precomputeForVariationalBayes(double sumLambda) {
    computeSigmaInverse();
    const int n = numAnnotations;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) cachedSigmaInverse(i, j) *= hp_a;
    setInverseRows();
    double psiSum = 0;
    for (int k = 0; k < n; ++k) psiSum += DPSI((hp_a - k) * 0.5);
    double lambdaTerm = 0.5 * (psiSum + n * 0.6931471805599453 - logDeterminant(sigma, std::log));
    double piTerm = DPSI(hp_lambda) - DPSI(sumLambda);
    double betaTerm = -n / (2 * hp_b);
    cachedDenomLog10 = (piTerm + lambdaTerm + betaTerm) / 2.302585092994046;
}

double BayesianMultivariateGaussian::log10Density(const double* x) const {
    const int n = numAnnotations;
    const double* inv = cachedSigmaInverse.data();  // the rows, contiguous
    const double q = withDimension(n, [&](auto dim) {
        return quadraticForm<decltype(dim)::value>(x, mu.data(), inv, n);
    });
    // The factor is 0.5 / ln 10. With n = 1, sigma = 1 and x two units from the mean, q is 4 and
    // the evaluation density is -0.39909 - 0.86859 = -1.26768.
    return cachedDenomLog10 - 0.21714724095162588 * q;
}

namespace {
// Elements as "%5.6f" separated by tabs.
void writeRow(FILE* f, const double* v, int n) {
    for (int i = 0; i < n; ++i) fprintf(f, i + 1 < n ? "%5.6f\t" : "%5.6f", v[i]);
}
}  // namespace

void BayesianMultivariateGaussian::dump(FILE* f, const char* prefix) const {
    const int n = numAnnotations;
    fprintf(f, "%shp_a = %g, hp_b = %g, hp_lambda = %g, probSum = %g, cachedDenomLog10 = %g, det = %g\n", prefix, hp_a,
            hp_b, hp_lambda, probSum, cachedDenomLog10, luDeterminant(sigma));
    fprintf(f, "%smu = [ ", prefix);
    writeRow(f, mu.data(), n);
    fputs(n > 0 ? " ]\n" : "]\n", f);
    for (int i = 0; i < n; ++i) {
        if (i == 0)
            fprintf(f, "%ssigma = ", prefix);
        else
            fprintf(f, "        %s", prefix);
        writeRow(f, sigma.row(i), n);
        fputc('\n', f);
    }
}

void BayesianMultivariateGaussian::resetAccumulators(int nSlots, bool mle) {
    const int n = numAnnotations;
    probSum = mle ? 0 : 1e-10;
    mu.assign(size_t(n), 0.0);
    sigma.setZero();
    shrinkageTerm.setZero();
    sigmaSum.setZero();
    slotProbSum.assign(size_t(nSlots), 0.0);
    slotMuSum.resize(size_t(nSlots));
    slotSigmaSum.resize(size_t(nSlots));
    for (int s = 0; s < nSlots; ++s) {
        slotMuSum[size_t(s)].assign(size_t(n), 0.0);
        slotSigmaSum[size_t(s)].assignZero(n, n);
    }
}

// Adds the slots in index order, so rounding does not depend on which slot was filled first. With
// probSum 30 and shrinkage 10, meanWeight is 0.75, priorMeanWeight 0.25 and t 7.5. On return mu is
// still the plain data mean.
void BayesianMultivariateGaussian::finishMean(int nSlots, const std::vector<double>& m0, double shrinkage) {
    const int n = numAnnotations;
    for (int s = 0; s < nSlots; ++s) {
        probSum += slotProbSum[size_t(s)];
        for (int d = 0; d < n; ++d) mu[size_t(d)] += slotMuSum[size_t(s)][size_t(d)];
    }
    // Keeps the division below finite for a component that received no weight.
    if (probSum < 1e-10) probSum = 1e-10;
    for (int d = 0; d < n; ++d) mu[size_t(d)] /= probSum;
    double f = probSum / (shrinkage + probSum);
    meanWeight = f;
    priorMeanWeight = 1 - f;
    double t = f * shrinkage;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double ei = mu[size_t(i)] - m0[size_t(i)], ej = mu[size_t(j)] - m0[size_t(j)];
            shrinkageTerm(i, j) = ej * (ei * t);
        }
}

void BayesianMultivariateGaussian::finishSigma(int nSlots, const std::vector<double>& m0, const DMatrix& S0, bool mle,
                                               double shrinkage, double dirichlet, double priorCounts) {
    const int n = numAnnotations;
    sigmaSum.setZero();
    for (int s = 0; s < nSlots; ++s) sigmaSum += slotSigmaSum[size_t(s)];
    copyUpperToLower(sigmaSum);
    sigma += sigmaSum;
    sigma += S0;
    sigma += shrinkageTerm;
    // Blends the data mean with the prior mean, so this must run once per finishMean: weights 0.75
    // and 0.25 with means 2 and 0 give 1.5.
    for (int d = 0; d < n; ++d) mu[size_t(d)] = priorMeanWeight * m0[size_t(d)] + mu[size_t(d)] * meanWeight;
    if (mle) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) sigma(i, j) /= probSum;
    } else {
        hp_a = priorCounts + probSum;
        hp_b = shrinkage + probSum;
        hp_lambda = probSum + dirichlet;
    }
}
