// The annotators of TNhaplotyper2's records: its own versions of the count,
// strand, orientation and median annotators, which serve this stage (and
// stages derived from it) in place of the general ones of the same keys.
// Their values come from the reads the somatic calling step assigns to a
// site's alleles; until a site is called they only define the header lines.

#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/onco/TNhaplotyper2.h"

namespace {

const AnnotationDef kCoverageDefs[] = {
    {1, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {2, "DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kAlleleDepthDefs[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kStrandArtifactDefs[] = {
    {2, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {2, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kOxoGDefs[] = {
    {2, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {2, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kMedianMetricsDefs[] = {
    {1, "MBQ", "R", "Integer", "\"median base quality\""},
    {1, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {1, "MFRL", "R", "Integer", "\"median fragment length\""},
    {1, "MMQ", "R", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kStrandBiasDefs[] = {
    {1, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles "
     "separated by |.\""},
    {2, "SB", "4", "Integer", "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect "
                              "strand bias.\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The common shape: no fields of its own, raw data merged as medians.
class SomaticAnnotator : public Annotator {
public:
    void annotate(VariantContext&, const AnnotationContext&) const override {}
    static RawData* createRawData(const char* key) { return newMedianRawData(key); }
};

class CoverageAnnotator : public SomaticAnnotator {};
class AlleleDepthAnnotator : public SomaticAnnotator {};
class StrandArtifactAnnotator : public SomaticAnnotator {};
class OxoGReadCountsAnnotator : public SomaticAnnotator {};
class StrandBiasAnnotator : public SomaticAnnotator {};
class MedianMetricsAnnotator : public SomaticAnnotator {
public:
    int32_t mmqWithoutReads = 60;
    int32_t mposWithoutReads = 50;
};

AlgoSpecificAnnotatorBuilder<CoverageAnnotator, TNhaplotyper2> coverageBuilder(kCoverageDefs);
AlgoSpecificAnnotatorBuilder<AlleleDepthAnnotator, TNhaplotyper2> alleleDepthBuilder(kAlleleDepthDefs);
AlgoSpecificAnnotatorBuilder<StrandArtifactAnnotator, TNhaplotyper2> strandArtifactBuilder(kStrandArtifactDefs);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, TNhaplotyper2> oxoGBuilder(kOxoGDefs);
AlgoSpecificAnnotatorBuilder<MedianMetricsAnnotator, TNhaplotyper2> medianMetricsBuilder(kMedianMetricsDefs);
AlgoSpecificAnnotatorBuilder<StrandBiasAnnotator, TNhaplotyper2> strandBiasBuilder(kStrandBiasDefs);

}  // namespace
