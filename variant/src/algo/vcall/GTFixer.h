#ifndef ALGO_VCALL_GTFIXER_H
#define ALGO_VCALL_GTFIXER_H

// The joint genotyper's genotype fix-up, run as the first annotator of its
// records: PL and ML reach the output only when selected; likelihoods made
// up from GQ alone are not written; phasing of uncalled samples is dropped;
// with model inputs GT and GQ come from the model's genotypes. The record's
// priv points to the engine's per-sample FORMAT data (SampleFormat).

#include <set>
#include <string>

#include "algo/annotator/Annotator.h"

class GTFixer : public Annotator {
public:
    GTFixer(const std::set<std::string>& keys, bool modelInputs) : keys_(keys), model_(modelInputs) {}

    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;

private:
    std::set<std::string> keys_;
    bool model_;
};

#endif
