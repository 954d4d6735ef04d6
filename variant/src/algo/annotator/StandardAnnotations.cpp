/*
 * Holds the key tables of the annotation classes, picks the accumulator that merges a key's raw
 * data, and defines the builders that tie classes to tables. Each row gives the field kind (1 for
 * INFO, 2 for FORMAT), the key, and the VCF Number, Type and quoted Description; a row of zero and
 * nulls ends the table. A table also serves as the identity of its class: createStandardRawData
 * compares table addresses, not contents, so a copied table would not be recognised.
 */
#include "algo/annotator/StandardAnnotations.h"

#include <cstring>

#include "algo/annotator/CoverageAnnotator.h"
#include "algo/annotator/InbreedingAnnotator.h"
#include "algo/annotator/MedianMetricsAnnotator.h"
#include "algo/annotator/RankSumAnnotator.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/SiteStatAnnotators.h"
#include "algo/annotator/StrandBiasAnnotator.h"
#include "algo/annotator/TandemRepeatAnnotator.h"

// Number A means one value per ALT allele, which is why AlleleCountAnnotator writes AC and AF
// inside its ALT loop and AN once after it. These values have no accumulator, as they follow from
// the calls.
const AnnotationDef kAlleleCountDefs[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer", "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as listed\""},
    {1, "MLEAF", "A", "Float", "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// RAW_MQandDP has Number 2 because it is the "S,N" pair that RMSRawData adds up part by part.
// AS_RAW_MQ is a String since its groups are separated by "|", which is not a VCF number list.
// MIN_DP is the one FORMAT key here.
const AnnotationDef kCoverageDefs[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "RAW_MQandDP", "2", "Integer", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// No accumulator exists for these keys: GQStatAnnotator takes them from the calls and the GQ mean
// and deviation in the context.
const AnnotationDef kGQStatDefs[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Has no accumulator either; createStandardRawData returns null for each of these keys.
const AnnotationDef kInbreedingDefs[] = {
    {1, "InbreedingCoeff", "1", "Float", "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the Hardy-Weinberg expectation\""},
    {1, "AS_InbreedingCoeff", "A", "Float", "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Merged by adding, since it is a count: records with 2 and 3 such reads give 5.
const AnnotationDef kMQZeroDefs[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The key prefix decides how a value is merged. The AS_RAW_ keys hold one histogram per allele,
// whose counts can be added without loss; the other keys are single numbers, of which the median
// is taken. A new raw key must keep the prefix to get a histogram.
const AnnotationDef kRankSumDefs[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float", "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float", "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float", "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String", "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String", "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String", "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// StrandBiasAnnotator::addHeaderLines swaps keys between the two forms: a gVCF carries SB and
// AS_SB_TABLE, other output FS, SOR, AS_FS and AS_SOR. Both forms therefore need a row here. SAC
// has Number "." because it holds two counts per allele, a length that neither A nor R describes.
const AnnotationDef kStrandBiasDefs[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float", "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float", "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer", "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer", "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Number R counts REF as well as the ALT alleles. VCF requires Number 0 for a Flag, which has no
// value, only presence.
const AnnotationDef kTandemRepeatDefs[] = {
    {1, "RPA", "R", "Integer", "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The value depends on the reference window alone, so no raw data is merged for it.
const AnnotationDef kGCContentDefs[] = {
    {1, "GC", "1", "Float", "\"GC content around the variant\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// All per-sample keys. MFRL is Number R and so has a value for REF too, while the other three
// cover ALT alleles only.
const AnnotationDef kMedianMetricsDefs[] = {
    {2, "MBQ", "A", "Integer", "\"median base quality\""},
    {2, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {2, "MFRL", "R", "Integer", "\"median fragment length\""},
    {2, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// One number per record; merged values are added, as for MQ0.
const AnnotationDef kEntropyDefs[] = {
    {1, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// createStandardRawData knows this table, but none of the builders below takes it.
const AnnotationDef kPhaserDefs[] = {
    {2, "PGT", "1", "String", "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one another\""},
    {2, "PID", "1", "String", "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) connects records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// The caller owns the result. Null means that nothing is merged for the key, so callers have to
// test for it.
Annotator::RawData* createStandardRawData(const AnnotationDef* defs, const char* key) {
    if (!key) return nullptr;
    if (defs == kMQZeroDefs || defs == kEntropyDefs) return new SumRawData(key);
    if (defs == kMedianMetricsDefs || defs == kPhaserDefs) return new MedianRawData(key);
    if (defs == kRankSumDefs) {
        // 7 is the length of "AS_RAW_"; only the prefix is compared, so one test covers every raw
        // histogram key.
        if (strncmp(key, "AS_RAW_", 7) == 0) return new ASKVRawData<int, int>(key);
        return new MedianRawData(key);
    }
    if (defs == kStrandBiasDefs) {
        // Two numbers per allele, forward and reverse: "3,1|2,4" and "1,0|0,2" merge to "4,1|2,6".
        if (strcmp(key, "AS_SB_TABLE") == 0) return new ASSumRawData<int>(key, 2);
        return new MedianRawData(key);
    }
    if (defs == kCoverageDefs) {
        // Depths are counts and add up over records.
        if (!strcmp(key, "DP") || !strcmp(key, "UDP")) return new SumRawData(key);
        // These must be named before the fallback below, which would otherwise give them a median.
        if (!strcmp(key, "MQ") || !strcmp(key, "RAW_MQ") || !strcmp(key, "QD") || !strcmp(key, "AS_QD"))
            return nullptr;
        // Adds sums and counts apart, so each record weighs by its count; averaging finished RMS
        // values would lose that.
        if (!strcmp(key, "RAW_MQandDP")) return new RMSRawData<long>(key);
        // One number per allele, kept as double, so the merged text has three decimals:
        // "3600.000|1600.000".
        if (!strcmp(key, "AS_RAW_MQ")) return new ASSumRawData<double>(key, 1);
        // Takes what is left of the table, such as MIN_DP and AS_MQ, and also a key that the table
        // does not list.
        return new MedianRawData(key);
    }
    return nullptr;  // allele count, GQ statistics, inbreeding, tandem repeat, GC content
}

// The standard builders, in one unit so that they register in this order.
namespace {
// Objects of one source file are constructed in the order of their definitions, whereas the order
// between files is not fixed. Moving a line here changes the registration order. The tables are
// constant data and thus ready before the first builder runs.
TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountDefs);
TemplateAnnotatorBuilder<CoverageAnnotator> coverageBuilder(kCoverageDefs);
TemplateAnnotatorBuilder<GQStatAnnotator> gqStatBuilder(kGQStatDefs);
TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingDefs);
TemplateAnnotatorBuilder<MQZeroAnnotator> mqZeroBuilder(kMQZeroDefs);
// The table given here has to be the one that the class passes to createStandardRawData in its
// createRawData, or keys and accumulators would not match.
TemplateAnnotatorBuilder<RankSumAnnotator> rankSumBuilder(kRankSumDefs);
TemplateAnnotatorBuilder<StrandBiasAnnotator> strandBiasBuilder(kStrandBiasDefs);
TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeatDefs);
TemplateAnnotatorBuilder<GCContentAnnotator> gcContentBuilder(kGCContentDefs);
TemplateAnnotatorBuilder<MedianMetricsAnnotator> medianMetricsBuilder(kMedianMetricsDefs);
TemplateAnnotatorBuilder<EntropyAnnotator> entropyBuilder(kEntropyDefs);
}  // namespace
