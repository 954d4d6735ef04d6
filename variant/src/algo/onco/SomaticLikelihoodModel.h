#ifndef ALGO_ONCO_SOMATICLIKELIHOODMODEL_H
#define ALGO_ONCO_SOMATICLIKELIHOODMODEL_H

// How well a pile of reads supports a set of alleles when the allele
// fractions are themselves unknown: a Dirichlet prior over the fractions, a
// mean-field fixed point for their posterior, and the log10 evidence as its
// variational lower bound. Per-read values are row-major, nAllele per read,
// allele 0 the reference. Stateless; safe on any thread.
//
// A read whose weighted likelihoods all underflow to 0 in linear scale has no
// defined allele shares: it adds nothing to the effective counts nor to the
// evidence. The fixed point then still ends (such reads never move it) and
// every pseudo-count stays at or above its prior.

#include <cstddef>
#include <vector>

class SomaticLikelihoodModel {
public:
    static double digamma(double x);
    // digamma(n) and lgamma(n) of a positive integer, from tables built once
    // (the same values as the functions).
    static double digammaInt(int n);
    static double lgammaInt(int n);

    static void getAlleleFractionsPosterior(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                            const std::vector<double>& priorPseudocounts, std::vector<double>& out);
    static double log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts);
    // One log10 odds per ALT allele: the evidence with every allele against
    // the evidence without that ALT.
    static void log10Odds(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                          std::vector<double>& out);
    static std::vector<double> getEffectiveCounts(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                                  const std::vector<double>& pseudocounts);
    static std::vector<double> effectiveWeights(const std::vector<double>& pseudocounts);
    static std::vector<double> effectiveLog10Weights(const std::vector<double>& pseudocounts);
    static double log10DirichletNormalization(const std::vector<double>& pseudocounts);
    static std::vector<double> getFlatEffectiveCounts(size_t nRead, size_t nAllele,
                                                      const std::vector<double>& log10Likelihoods);
    // log10 posterior that a sample carries the allele germline, a and b
    // log10 likelihood terms, f the population frequency, p a log10 prior.
    static double log10CarrierPosterior(double a, double b, double f, double p);

private:
    static void effectiveCountsInto(size_t nRead, size_t nAllele, const double* likelihoods,
                                    const std::vector<double>& pseudocounts, std::vector<double>& weights,
                                    std::vector<double>& counts);
    static void posteriorInto(size_t nRead, size_t nAllele, const double* likelihoods,
                              const std::vector<double>& prior, std::vector<double>& out);
    static double evidence(size_t nRead, size_t nAllele, const double* log10Likelihoods, const double* likelihoods,
                           const std::vector<double>& prior);
};

#endif
