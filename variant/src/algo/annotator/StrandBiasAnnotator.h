#ifndef ALGO_ANNOTATOR_STRANDBIASANNOTATOR_H
#define ALGO_ANNOTATOR_STRANDBIASANNOTATOR_H

// Strand bias of the REF and ALT reads: Fisher's exact test (FS) and the
// symmetric odds ratio (SOR), for the site and per ALT; per-sample SB and
// SAC tables. A gVCF carries SB and AS_SB_TABLE, which a merged record turns
// into FS, SOR and their allele-specific forms.

#include "algo/annotator/Annotator.h"
#include "algo/annotator/StandardAnnotations.h"

class StrandBiasAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;
    static RawData* createRawData(const char* key) { return createStandardRawData(kStrandBiasDefs, key); }

    int32_t fisherTarget = 200;  // reads the exact test works on at deep sites

private:
    void writeStats(VariantContext& vc, const char* fsKey, const char* sorKey, const int pTable[4],
                    const int sorTable[4]) const;
};

#endif
