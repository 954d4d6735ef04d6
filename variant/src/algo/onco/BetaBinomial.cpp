/*
 * Evaluates the beta-binomial log probability, with the term that depends on alpha and beta alone
 * computed once at construction.
 */
#include "algo/onco/BetaBinomial.h"

#include <cmath>

#include "base/MathUtils.h"

namespace {

const double kLog10E = 0.4342944819032518;

}  // namespace

BetaBinomial::BetaBinomial(double a, double b)
    : alpha(a), beta(b), logBeta(log_gamma(a) + log_gamma(b) - log_gamma(a + b)) {}

double BetaBinomial::logProbability(int n, int k) const {
    // The coefficient comes in log10; dividing by log10(e) turns it into the natural log of the
    // other terms.
    return log10_binomial_coeff(n, k) / kLog10E + log_gamma(k + alpha) + log_gamma(n - k + beta) -
           log_gamma(n + alpha + beta) - logBeta;
}
