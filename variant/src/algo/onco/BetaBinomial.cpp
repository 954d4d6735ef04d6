#include "algo/onco/BetaBinomial.h"

#include <cmath>

#include "base/MathUtils.h"

namespace {

// lgamma_r: plain lgamma writes the process-wide signgam, and the model is
// asked from several threads.
double lnGamma(double x) {
    int sign;
    return lgamma_r(x, &sign);
}

const double kLog10E = 0.4342944819032518;

}  // namespace

BetaBinomial::BetaBinomial(double a, double b)
    : alpha(a), beta(b), logBeta(lnGamma(a) + lnGamma(b) - lnGamma(a + b)) {}

double BetaBinomial::logProbability(int n, int k) const {
    return log10_binomial_coeff(n, k) / kLog10E + lnGamma(k + alpha) + lnGamma(n - k + beta) -
           lnGamma(n + alpha + beta) - logBeta;
}
