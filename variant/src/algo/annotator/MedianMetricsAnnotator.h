#ifndef ALGO_ANNOTATOR_MEDIANMETRICSANNOTATOR_H
#define ALGO_ANNOTATOR_MEDIANMETRICSANNOTATOR_H

// Per-sample medians over the reads that clearly support each allele:
// fragment length (MFRL, REF included) and, per ALT, base quality at the
// site (MBQ), distance from the nearer read end (MPOS) and mapping quality
// (MMQ). Only sites that come with scored read clips get them.

#include "algo/annotator/Annotator.h"
#include "algo/annotator/StandardAnnotations.h"

class Read;

class MedianMetricsAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
    static RawData* createRawData(const char* key) { return createStandardRawData(kMedianMetricsDefs, key); }
};

namespace annot {
// Read offset of the base standing at `site`: the aligned base, or a
// leading soft-clipped base reaching it; -1 when none, or the site lies in
// a deletion.
int siteOffset(const Read& r, int64_t site);
// Distance of read offset o from the nearer read end, over aligned and
// soft-clipped bases, reference-wise.
int positionValue(const Read& r, int o);
}  // namespace annot

#endif
