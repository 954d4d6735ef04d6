#ifndef ALGO_ANNOTATOR_COVERAGEANNOTATOR_H
#define ALGO_ANNOTATOR_COVERAGEANNOTATOR_H

// Depth, RMS mapping quality and quality by depth (DP, UDP, MQ, QD and their
// allele-specific forms). A gVCF carries the raw forms (RAW_MQandDP,
// AS_RAW_MQ) that the joint genotyper merges; a merged record, which comes
// without reads, gets the finished values from them.

#include "algo/annotator/Annotator.h"
#include "algo/annotator/StandardAnnotations.h"

class CoverageAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;
    static RawData* createRawData(const char* key) { return createStandardRawData(kCoverageDefs, key); }
};

#endif
