#ifndef ALGO_ANNOTATOR_INBREEDINGANNOTATOR_H
#define ALGO_ANNOTATOR_INBREEDINGANNOTATOR_H

// Population statistics of a multi-sample site from the diploid called
// samples' genotype posteriors: the inbreeding coefficient against the
// Hardy-Weinberg expectation (and per ALT), and the phred-scaled exact test
// for an excess of heterozygotes.

#include "algo/annotator/Annotator.h"

class InbreedingAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
};

// Mid-p-value of the exact Hardy-Weinberg test for excess heterozygosity.
double excessHetTest(int nHomRef, int nHet, int nHomAlt);

#endif
