#ifndef ALGO_VQSR_VARIANTCALLINGMETRICS_H
#define ALGO_VQSR_VARIANTCALLINGMETRICS_H

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/VCFCache.h"

// Counts of a call set against dbSNP, for all samples together. The
// upper-case fields are the printed columns; the lower-case ones feed the
// derived values that finalize computes once, after every shard is added.
struct VariantCallingSummaryMetrics {
    int64_t TOTAL_SNPS = 0;
    int64_t NUM_IN_DB_SNP = 0;
    int64_t FILTERED_SNPS = 0;
    int64_t TOTAL_INDELS = 0;
    int64_t FILTERED_INDELS = 0;
    int64_t NUM_IN_DB_SNP_INDELS = 0;
    double TOTAL_MULTIALLELIC_SNPS = 0;
    double NUM_IN_DB_SNP_MULTIALLELIC = 0;
    double TOTAL_COMPLEX_INDELS = 0;
    double NUM_IN_DB_SNP_COMPLEX_INDELS = 0;
    int64_t NUM_SINGLETONS = 0;
    int64_t NOVEL_SNPS = 0;
    float PCT_DBSNP = 0;
    double DBSNP_TITV = 0;
    double NOVEL_TITV = 0;
    int64_t NOVEL_INDELS = 0;
    float PCT_DBSNP_INDELS = 0;
    double DBSNP_INS_DEL_RATIO = 0;
    double NOVEL_INS_DEL_RATIO = 0;
    double SNP_REFERENCE_BIAS = 0;
    int64_t refAlleleObs = 0;
    int64_t altAlleleObs = 0;
    int64_t novelDeletions = 0;
    int64_t novelInsertions = 0;
    int64_t novelTransitions = 0;
    int64_t novelTransversions = 0;
    int64_t dbSnpDeletions = 0;
    int64_t dbSnpInsertions = 0;
    int64_t dbSnpTransitions = 0;
    int64_t dbSnpTransversions = 0;

    // Adds the counted fields (not the derived ones).
    void add(const VariantCallingSummaryMetrics& other);
    void finalize();
    // The 20 columns, tab-separated, without line end.
    static const char* header();
    // The row of the header's columns, appended to out without line end.
    void appendRow(std::string& out) const;
};

// One sample's counts: only records where the sample carries a variant.
struct VariantCallingDetailMetrics : VariantCallingSummaryMetrics {
    double HET_HOMVAR_RATIO = 0;
    int64_t hetCount = 0;
    int64_t homVarCount = 0;

    void add(const VariantCallingDetailMetrics& other);
    void finalize();
    // SAMPLE_ALIAS, HET_HOMVAR_RATIO, then the summary columns.
    static const char* header();
    void appendRow(std::string& out, const std::string& sample) const;
};

// Allele class bits; a record's class is the OR over its considered alleles.
enum { kAlleleSnp = 1, kAlleleIndel = 2, kAlleleMnp = 4, kAlleleOther = 8 };
// Genotype classes of a sample.
enum { kGtNone = 0, kGtHomRef = 1, kGtHomVar = 2, kGtHet = 3 };

// A piece of a record's text.
struct AlleleText {
    const char* text;
    int length;
};

// The class of the alternate alleles; considered, when given, holds one
// flag per allele and only flagged alleles are classed.
int classifyAlleles(const AlleleText& ref, const std::vector<AlleleText>& alts,
                    const std::vector<char>* considered = nullptr);

// Counts call-set records into one summary and one detail record per
// sample. The per-record lists keep their storage from record to record.
class VariantCallingCounter {
public:
    explicit VariantCallingCounter(size_t samples = 0);

    // Zeroes the records, sized for the sample count.
    void reset(size_t samples);
    // The class over every alternate allele of a dbSNP record.
    int classifyKnownRecord(const VCFCache::Event& event);
    // Fills the alleles, the genotype class and AD values of every sample;
    // returns the class over the considered alleles.
    int parseCallRecord(const VCFCache::Event& event);
    // Counts one call-set record with its dbSNP match flags.
    void countRecord(const VCFCache::Event& event, bool dbSnpSnp, bool dbSnpIndel);

    VariantCallingSummaryMetrics summary;
    std::vector<VariantCallingDetailMetrics> details;

    // Filled by parseCallRecord.
    std::vector<AlleleText> alts;
    std::vector<int> genotypes;   // class per sample
    std::vector<int> adCount;     // AD values per sample (1 for a sample without AD)
    std::vector<int64_t> adRef;   // first AD value (0 without AD)
    std::vector<int64_t> adAlt;   // second AD value (0 with fewer than two)

private:
    void splitAlts(const VCFCache::Event& event);
    // Where GT and AD stand among the FORMAT keys of formatText_.
    void findKeys(const char* format);
    std::string formatText_;
    int gtKey_ = -1, adKey_ = -1;
    bool called_ = false;  // some sample has a call other than 0/0
    std::vector<char> considered_;
    std::vector<int> variantSamples_;
};

#endif
