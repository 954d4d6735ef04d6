#ifndef ALGO_ASSEMBLER_SWENGINESSE4_H
#define ALGO_ASSEMBLER_SWENGINESSE4_H

#include "algo/assembler/SWEngineAR.h"
#include "algo/assembler/SWEngineRA.h"

namespace SMITHWATERMAN {

// The vector twins with byte shuffles and byte alignment (SSE4.1). Only
// made after the processor check of engine choice.
class SWEngineRASSE4 : public SWEngineRA {
public:
    SWEngine* newInstance() const override;
    using SWEngine::align;
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params, OVERHANG_STRATEGY strategy) override;
    const char* name() const override { return "sse4-ra"; }
};

class SWEngineARSSE4 : public SWEngineAR {
public:
    SWEngine* newInstance() const override;
    using SWEngine::align;
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params, OVERHANG_STRATEGY strategy) override;
    const char* name() const override { return "sse4-ar"; }
};

}  // namespace SMITHWATERMAN

#endif
