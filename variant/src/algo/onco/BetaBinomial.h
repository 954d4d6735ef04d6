#ifndef ALGO_ONCO_BETABINOMIAL_H
#define ALGO_ONCO_BETABINOMIAL_H

// The beta-binomial distribution of k successes in n trials. Read-only after
// construction, so one object may serve several threads.
class BetaBinomial {
public:
    BetaBinomial(double alpha, double beta);

    // Natural log of the probability; NaN unless 0 <= k <= n.
    double logProbability(int n, int k) const;

    double alpha;
    double beta;
    double logBeta;  // ln B(alpha, beta)
};

#endif
