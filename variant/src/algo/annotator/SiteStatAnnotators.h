#ifndef ALGO_ANNOTATOR_SITESTATANNOTATORS_H
#define ALGO_ANNOTATOR_SITESTATANNOTATORS_H

// The small site statistics: allele counts and frequencies (AN, AC, AF,
// MLEAC, MLEAF), genotype-quality statistics (CCC, NCC, GQ_MEAN,
// GQ_STDDEV), MAPQ-zero reads (MQ0), GC content of the reference window
// (GC) and haplotype entropy of the reads (Entropy). They read what the
// genotype fill left in the context.

#include "algo/annotator/Annotator.h"
#include "algo/annotator/StandardAnnotations.h"

class AlleleCountAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
};

class GQStatAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
};

class MQZeroAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
    static RawData* createRawData(const char* key) { return createStandardRawData(kMQZeroDefs, key); }
};

class GCContentAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
};

class EntropyAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
    static RawData* createRawData(const char* key) { return createStandardRawData(kEntropyDefs, key); }
};

#endif
