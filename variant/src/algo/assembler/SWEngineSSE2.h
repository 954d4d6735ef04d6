#ifndef ALGO_ASSEMBLER_SWENGINESSE2_H
#define ALGO_ASSEMBLER_SWENGINESSE2_H

#include "algo/assembler/SWEngineAR.h"
#include "algo/assembler/SWEngineRA.h"

namespace SMITHWATERMAN {

// The vector twins built from the base instruction set of the 64-bit
// processor: eight 16-bit lanes per block of columns. A problem whose
// scores could leave the lanes runs the 32-bit code of the family.
class SWEngineRASSE2 : public SWEngineRA {
public:
    SWEngine* newInstance() const override;
    using SWEngine::align;
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params, OVERHANG_STRATEGY strategy) override;
    const char* name() const override { return "sse2-ra"; }
};

class SWEngineARSSE2 : public SWEngineAR {
public:
    SWEngine* newInstance() const override;
    using SWEngine::align;
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params, OVERHANG_STRATEGY strategy) override;
    const char* name() const override { return "sse2-ar"; }
};

}  // namespace SMITHWATERMAN

#endif
