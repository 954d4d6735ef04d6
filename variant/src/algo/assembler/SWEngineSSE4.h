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

protected:
    // The stitched rows four 32-bit columns at a time.
    void fillRow(const int32_t* prof, const int32_t* prevH, const int32_t* prevI, int32_t* H, int32_t* I,
                 uint8_t* tb, int32_t colBoundary) override;
};

}  // namespace SMITHWATERMAN

#endif
