#ifndef ALGO_ANNOTATOR_ANNOTATIONCONTEXT_H
#define ALGO_ANNOTATOR_ANNOTATIONCONTEXT_H

// What an engine knows about one output site, handed to every annotator.
// The caller fills every input field and leaves the optional ones (pileup,
// clips, readLikelihoods, alleleCounts, the reference window) null when it
// has none. An engine that keeps one context for all its sites fills them
// without heap traffic once its buffers have grown.

#include <cmath>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "readdata/Allele.h"
#include "readdata/VCFCache.h"

class Read;
class VariantContext;
class VCFHeader;
struct ReadClip;

class AnnotationContext {
public:
    virtual ~AnnotationContext() {}

    const char* contig = nullptr;
    int32_t pos = 0;  // 0-based, first REF base
    const Allele* ref = nullptr;
    // An ALT of length 0 was dropped: it keeps its index but is written nowhere.
    const std::vector<Allele>* alts = nullptr;
    double qual = NAN;
    const std::vector<GenotypeLikelihoods>* gls = nullptr;  // per output sample
    const std::list<Read*>* pileup = nullptr;              // ascending start
    const std::vector<ReadClip>* clips = nullptr;
    // Per clip, 1 + alts->size() log10 likelihoods (REF, then each ALT); a
    // row starting with a NaN was not scored for this site.
    const double* readLikelihoods = nullptr;
    const AlleleCountResult* alleleCounts = nullptr;
    uint32_t refStart = 0, refEnd = 0;
    const std::vector<char>* refBases = nullptr;
    const std::vector<std::string>* samples = nullptr;
    const std::vector<int>* sampleOrder = nullptr;  // output sample -> read sample index
    const std::vector<int>* sampleIndex = nullptr;  // read sample index -> output sample or -1
    int32_t variantType = 0;  // Allele::VariantType bits; 0: no ALT differs from REF

    // Filled by fillGenotypes.
    std::vector<std::vector<int>> calls;  // per sample: copies per allele; empty = no call
    double gqMean = NAN, gqStdDev = NAN;

    const VCFHeader* header = nullptr;

    // CHROM, POS, END, REF, the kept ALTs and QUAL into a cleared record;
    // SVTYPE=BND for a symbolic or breakend site.
    void fillSite(VariantContext& vc) const;
    // GT, PL, GQ per sample from the likelihoods, then AD and DP from the
    // reads; fills calls, gqMean and gqStdDev.
    void fillGenotypes(VariantContext& vc);
    // ID and the DB flag from the best-matching known record at pos;
    // `known` is in ascending position order (null entries allowed).
    void fillKnownId(VariantContext& vc, const std::vector<VCFCache::Event*>& known) const;

private:
    // Scratch of fillGenotypes, reused across the sites of one context.
    std::vector<int> present_;  // output number per allele, -1 when dropped
    std::vector<int> ad_;
    std::string text_;
    GenotypeIndex gi_;
};

#endif
