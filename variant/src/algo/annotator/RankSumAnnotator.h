#ifndef ALGO_ANNOTATOR_RANKSUMANNOTATOR_H
#define ALGO_ANNOTATOR_RANKSUMANNOTATOR_H

// Wilcoxon rank-sum tests of ALT against REF reads on base quality,
// clipping, mapping quality and read position, the mean distance from the
// read ends and the mean quality around the site in ALT reads. A gVCF
// carries per-allele histograms (AS_RAW_*) that a merged record tests.

#include <cstdint>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/StandardAnnotations.h"

class RankSumAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;
    static RawData* createRawData(const char* key) { return createStandardRawData(kRankSumDefs, key); }

    int32_t direction = -1;
};

// z of the ALT values against the REF values; positive when the ALT values
// rank higher, NaN when a list is empty.
double rankSumTest(int direction, const std::vector<int>& alt, const std::vector<int>& ref);

#endif
