#ifndef ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H
#define ALGO_ANNOTATOR_TANDEMREPEATANNOTATOR_H

// Insertions and deletions of whole copies of a short repeat unit: the unit
// (RU), the copies in the reference and in each ALT (RPA) and the STR flag.

#include "algo/annotator/Annotator.h"

class TandemRepeatAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
};

#endif
