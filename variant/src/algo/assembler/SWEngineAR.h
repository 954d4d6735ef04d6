#ifndef ALGO_ASSEMBLER_SWENGINEAR_H
#define ALGO_ASSEMBLER_SWENGINEAR_H

#include "algo/assembler/SWEngineBase.h"

namespace SMITHWATERMAN {

// Rows are alternate positions, columns reference positions: the profile is
// built over the reference, the layout that alignment against a kept
// reference builds on.
class SWEngineAR : public SWEngineBase {
public:
    SWEngine* newInstance() const override { return new SWEngineAR; }
    using SWEngine::align;
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params, OVERHANG_STRATEGY strategy) override
    {
        alignRows<false>(result, ref, refLen, alt, altLen, params, strategy);
    }
    const char* name() const override { return "base-ar"; }
};

}  // namespace SMITHWATERMAN

#endif
