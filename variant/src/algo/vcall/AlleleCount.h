#ifndef ALGO_VCALL_ALLELECOUNT_H
#define ALGO_VCALL_ALLELECOUNT_H

// The exact allele-count models: per-sample genotype likelihoods of one site
// become the probability that no ALT is present (QUAL), the probability that
// each ALT is absent, and each ALT's maximum-likelihood count (MLEAC).
// Everything is log10.

#include <cstdint>
#include <map>
#include <vector>

// One sample's log10 genotype likelihoods in GenotypeIndex order; an empty
// vector means no data at the site.
struct GenotypeLikelihoods {
    int32_t id = 0;  // free for the caller
    int32_t ploidy = 2;
    std::vector<double> gl;
};

// A genotype as copy counts per allele (REF first), walked in VCF order:
// AA, AB, BB, AC, BC, CC for ploidy 2 and three alleles.
struct GenotypeIndex {
    int32_t index = -1;  // -1: not computed, or past the last genotype
    int32_t ploidy = 0;
    std::vector<int32_t> counts;

    GenotypeIndex() = default;
    GenotypeIndex(int ploidy, int alleles) { first(ploidy, alleles); }

    // All copies on REF; index 0, or -1 for ploidy 0 or no allele.
    void first(int ploidy, int alleles);
    // The next genotype; false (index -1) after the last.
    bool next();
    // Sets one allele's count (c >= 0) and invalidates index.
    void set(int allele, int c);
    // ploidy := sum of counts; index := the position of counts in the order.
    void recalc();

    // C(P + K - 1, K - 1): the number of genotypes of P copies over K alleles.
    static int64_t count(int ploidy, int alleles);
};

struct AlleleCountResult {
    double log10LikelihoodAC0 = 0, log10LikelihoodACGT0 = 0;
    double log10PriorAC0 = 0, log10PriorACGT0 = 0;
    double log10PosteriorAC0 = 0, log10PosteriorACGT0 = 0;
    std::vector<int32_t> mleac;                  // per ALT
    std::vector<double> log10PosteriorAC0ByAllele;  // per ALT: log10 P(absent)
};

// Priors of a stage, copied into every engine (the caches are not shared).
struct AlleleFrequencyPriors {
    double heterozygosity = 0.001;
    double indelHeterozygosity = 0.000125;
    double heterozygosityStdev = 0.01;
    double refPseudocount = 0, snpPseudocount = 0, indelPseudocount = 0;
    std::map<int, std::vector<double>> snpPriorCache, indelPriorCache;

    // Model 1 (multinomial) derives the pseudocounts; other models keep them.
    void setGenotypeModel(int model);
    // N + 1 log10 priors of 0..N ALT copies among N chromosomes, cached.
    // Prints the largest usable heterozygosity and throws RuntimeError
    // when the priors would sum above 1.
    const std::vector<double>& log10Priors(int numChr, bool snp);
};

// Single-ALT entry points (alts must be 1).
struct BiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                        const std::vector<double>& log10Priors, AlleleCountResult& result);
};
struct BiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                        const std::vector<double>& log10Priors, AlleleCountResult& result);
};
// One ALT runs the matching bi-allelic model; more run each ALT on its own
// and then the joint non-REF problem.
struct DiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                        const std::vector<double>& log10Priors, AlleleCountResult& result);
};
struct GeneralPloidyACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                        const std::vector<double>& log10Priors, AlleleCountResult& result);
};
// Allele frequencies by expectation-maximisation with pseudocount priors
// (one per allele, REF first).
struct MultinomialACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                        const std::vector<double>& pseudocounts, AlleleCountResult& result);
};

// skip: leave out samples whose likelihoods sum to -0.1 or more.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skip);
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result);
// The same, handing back L(0..last k computed) for checks and diagnostics.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skip, std::vector<double>* curve);
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result,
                                 std::vector<double>* curve);

// Adds one read's share to a sample's log10 genotype likelihoods gl (VCF
// order, ploidy copies over `alleles` alleles): per genotype the log10 mean
// of l[a] over its copies. gi is scratch.
void addReadGenotypeLikelihoods(const double* l, int alleles, int ploidy, double* gl, GenotypeIndex& gi);

// Normalised log10 genotype posteriors of one sample under the allele
// frequencies log10Freqs; out gets one value per genotype of that ploidy.
// gi is scratch.
void genotypePosteriors(double* out, const std::vector<double>& log10Freqs, const double* gl,
                        int ploidy, GenotypeIndex& gi);

#endif
