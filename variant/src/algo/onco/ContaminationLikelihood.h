#ifndef ALGO_ONCO_CONTAMINATIONLIKELIHOOD_H
#define ALGO_ONCO_CONTAMINATIONLIKELIHOOD_H

// The arithmetic of --algo ContaminationAssessment: the population's allele
// frequencies and the sample's genotype from their VCF texts, the likelihood
// of a site's bases on a grid of contamination levels, and a category's
// estimate with its 95% interval.
//
// A site keeps its bases grouped by (allele, quality) rather than its N
// log-likelihoods: an engine adds the site's vector to its category's sum at
// once, in fixed point so that the sum does not depend on how the genome was
// cut into shards, and only the few trimmed sites are rebuilt at the end to
// be taken out again.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What the two VCFs say about one locus.
struct ContaminationLocus {
    char refBase = 'N';
    char altBase = 0;      // the genotype VCF's ALT at a hom-var locus
    char majorAllele = 0;  // from the population VCF
    char minorAllele = 0;
    double maf = 0;        // at most 0.5
};

// The population's frequencies in an INFO text such as
// "CEU={A=0.9,G=0.1}": false when the population's entry is missing or
// malformed, or its frequency is not a number in [0, 1].
bool parsePopulationAF(const char* info, const std::string& population, ContaminationLocus& locus);

// Whether the sample column at sampleIndex (0 for a negative one) of the
// tab-joined sample columns has the GT text "1/1" exactly.
bool isHomVarGenotype(const char* format, const char* samples, int sampleIndex);

// The contamination levels: bin k stands for the fraction 1 - k/N, so bin 0
// is 1 and bin N-1 is 1/N; 0 is not on the grid.
class ContaminationGrid {
public:
    // precision in percent; validPrecision() must hold.
    explicit ContaminationGrid(double precision);
    // Positive, finite and fine enough that the grid stays a sane size.
    static bool validPrecision(double precision);
    int size() const { return n_; }
    double fraction(int k) const { return 1.0 - double(k) / n_; }
    // The level of bin k in percent.
    double percent(int k) const { return (n_ - k) * (100.0 / n_); }

private:
    int n_;
};

// Selected bases of one allele and quality at a site.
struct ContaminationBaseGroup {
    uint8_t major;  // 1: the population's major allele; 0: its minor allele
    uint8_t qual;
    uint32_t count;
};

// Fixed-point sum of log-likelihoods: each site's value is rounded once to a
// multiple of 2^-32, so sums are exact and the same in any order.
typedef __int128 ContaminationFixed;
ContaminationFixed contaminationToFixed(double value);
double contaminationFromFixed(ContaminationFixed value);

// The log-likelihood vector of a site's base groups. Logarithms are taken
// once per (allele, quality) seen at the site, whatever the number of
// bases and categories.
class ContaminationSiteModel {
public:
    // errorProb: 257 error probabilities indexed by base quality.
    ContaminationSiteModel(const ContaminationGrid& grid, const double* errorProb);
    // Forgets the vectors of the previous site.
    void startSite(double maf);
    // out[k] = sum over groups of count * ln P(base | fraction of bin k).
    void logLikelihoods(const ContaminationBaseGroup* groups, size_t n, double* out);
    // The debug "population fit" of the groups: once per bin and base,
    // ln(e) for the minor allele and ln(e + maf) for the major one.
    double populationFit(const ContaminationBaseGroup* groups, size_t n) const;

private:
    const double* groupVector(int major, int qual);

    int n_;
    std::vector<double> fractions_;
    const double* errorProb_;
    double maf_ = 0;
    std::vector<int> slot_;  // (major, qual) -> vector index + 1, 0 when not made
    std::vector<int> used_;  // keys whose slot is set
    std::vector<double> vectors_;
};

// P(mismatching fraction >= 0.5) under a uniform prior:
// 1 - I_0.5(mismatching + 1, matching + 1).
double contaminationMismatchProbability(int64_t mismatching, int64_t matching);

// One site and category with enough bases (the Part's per-site record,
// without its vector).
struct ContaminationSite {
    const char* contig = nullptr;  // not owned
    uint32_t position = 0;         // 0-based
    uint32_t groupBegin = 0;       // into the owning block's group list
    uint32_t groupCount = 0;
    int64_t matching = 0;     // bases of the population minor allele (the genotype)
    int64_t mismatching = 0;  // bases of the major allele
    int64_t other = 0;
    double maf = 0;
    double p = 0;
};

// A site of a category for the estimate: the record and its groups.
struct ContaminationSiteRef {
    const ContaminationSite* site;
    const ContaminationBaseGroup* groups;
};

struct ContaminationEstimateOptions {
    double trimFrac = 0.01;
    double trimThresh = 0.95;
    int minBaseCount = 500;
};

// A category's outcome: a table line, or a warning when it has none.
struct ContaminationCategoryEstimate {
    bool reported = false;
    std::string warning;
    int maxIndex = 0;
    double contamination = 0, low = 0, high = 0;  // percent
    int64_t sites = 0;
    int64_t trimmed = 0;
};

// The number of leading sites (sorted by p, largest first) that trimming
// drops: at most floor(size * trimFrac), only while p >= trimThresh.
size_t contaminationTrimCount(const std::vector<ContaminationSiteRef>& sorted, double trimFrac, double trimThresh);

// The most likely bin m of the summed log-likelihoods L and the 95% interval
// around it, weights exp(L[k] - L[m]). debug (may be null) gets the weights.
// Throws RuntimeError "%s: error in compute contanmination error bar" (stage)
// when the bins run out before the mass reaches 0.95.
void contaminationInterval(const std::vector<double>& logLikelihoods, const ContaminationGrid& grid,
                           const std::string& stage, ContaminationCategoryEstimate& out, FILE* debug);

// The estimate of one category from its sites in merge order and the fixed
// sum of their log-likelihoods (taken over; the trimmed sites are removed
// from it). debug (may be null) receives the per-category dumps.
ContaminationCategoryEstimate estimateContaminationCategory(const std::string& category,
                                                            std::vector<ContaminationSiteRef> sites,
                                                            std::vector<ContaminationFixed> sums,
                                                            const ContaminationGrid& grid,
                                                            const ContaminationEstimateOptions& options,
                                                            ContaminationSiteModel& model, const std::string& stage,
                                                            FILE* debug);

// "%s\t%s\tn/a\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n": category, population,
// level, width, low, high, sites.
std::string contaminationTableLine(const std::string& category, const std::string& population,
                                   const ContaminationCategoryEstimate& e);

#endif
