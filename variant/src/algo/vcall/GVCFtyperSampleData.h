#ifndef ALGO_VCALL_GVCFTYPERSAMPLEDATA_H
#define ALGO_VCALL_GVCFTYPERSAMPLEDATA_H

// The sample half of the joint genotyper's per-site merge: once the alleles
// of a site are merged, every input's sample columns give likelihoods (PL,
// or model probabilities ML), genotype counts, depths, allele depths and the
// FORMAT values carried over as they are, all remapped to the merged
// alleles; the inputs' INFO values add up in raw-data accumulators. Values
// are read in place from the input lines; every list keeps its storage from
// site to site.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/GVCFtyperSiteMerge.h"

class Algo;
class VariantContext;

// A FORMAT value written to the output as the input had it: offsets count
// from the input record's FORMAT column.
struct FormatCopy {
    const char* base = nullptr;
    int32_t keyOffset = 0, keyLength = 0;
    int32_t valueOffset = 0, valueLength = 0;
    bool perGenotype = false;  // one value per genotype: remapped like PL
};

// One output sample's FORMAT data at the current site.
struct SampleFormat {
    int32_t dp = -1;
    int32_t gq = -1;  // from model probabilities; -2: likelihoods made up from GQ alone
    std::vector<int32_t> gtCounts;  // copies of REF and each merged allele in the input GT
    std::vector<int32_t> ad;        // REF and each merged allele
    std::vector<int32_t> sac;       // two per allele
    std::vector<FormatCopy> copies;
};

class GVCFtyperSampleData {
public:
    // sampleIndex: per input, the output column of each of its sample
    // columns; samples: output names; ploidies: per output sample; stage:
    // chooses the raw-data accumulator of each INFO key.
    GVCFtyperSampleData(const std::vector<std::vector<int32_t>>* sampleIndex, const std::vector<std::string>* samples,
                        const std::vector<int32_t>* ploidies, const Algo* stage);
    ~GVCFtyperSampleData();

    // Start of a site's sample step: every sample back to its table ploidy
    // without data.
    void reset();
    // Reads input's sample columns at a site of `merged` alleles; the sum of
    // the samples' QUAL contributions. Damaged values throw RuntimeError
    // naming contig, 1-based position and sample.
    double readSampleData(const char* contig, Locus pos, size_t input, const InputRecord& rec, size_t merged);
    // The input's samples' FORMAT values into vc; the sum of the DP written.
    int writeSampleFormats(VariantContext& vc, size_t input, const std::vector<Allele>& merged);
    // The input's INFO values into the accumulators (formatDepth: what
    // writeSampleFormats gave).
    void accumulateInfo(size_t input, const InputRecord& rec, Locus pos, int formatDepth);
    // Every accumulator's value into vc's INFO, in key order; then reset.
    void outputInfo(VariantContext& vc);

    std::vector<GenotypeLikelihoods> likelihoods;  // per output sample
    std::vector<SampleFormat> formats;             // per output sample
    std::vector<std::vector<int>> alleleMaps;      // per input: merged allele -> input allele (0 REF)

private:
    struct Span {
        const char* p;
        int32_t n;
    };
    // ints_ (the input's PL) in the order of the merged genotypes.
    void remapLikelihoods(const std::vector<int>& map, int ploidy, size_t nAlts, std::vector<double>& out);
    void readModel(const char* contig, Locus pos, const InputRecord& rec, Span ml, int ploidy, size_t nAlts,
                   const char* name, SampleFormat& f, double& contribution);
    void countAllele(const InputRecord& rec, int32_t number, std::vector<int32_t>& counts) const;
    Annotator::RawData* accumulator(const char* key, size_t length);

    const std::vector<std::vector<int32_t>>* sampleIndex_;
    const std::vector<std::string>* samples_;
    const std::vector<int32_t>* ploidies_;
    const Algo* stage_;
    size_t merged_ = 0;

    std::map<std::string, std::unique_ptr<Annotator::RawData>, std::less<>> rawData_;
    std::string keyScratch_, outKey_, outValue_;
    std::vector<Span> keys_, values_;
    std::vector<int32_t> ints_;
    std::vector<double> doubles_;
    std::vector<int32_t> bestGenotype_;
    GenotypeIndex gi_, inputGi_;
    char number_[48];
};

#endif
