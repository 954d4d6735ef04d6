/*
 * Aligns with one score row per reference base by handing each call to the row fill of the base
 * class; the using declaration keeps the inherited align overloads visible, which the override
 * would otherwise hide.
 */
#ifndef ALGO_ASSEMBLER_SWENGINERA_H
#define ALGO_ASSEMBLER_SWENGINERA_H

#include "algo/assembler/SWEngineBase.h"

namespace SMITHWATERMAN {

// Rows are reference positions, columns alternate positions.
class SWEngineRA : public SWEngineBase {
public:
    SWEngine* newInstance() const override { return new SWEngineRA; }
    using SWEngine::align;
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params, OVERHANG_STRATEGY strategy) override
    {
        alignRows<true>(result, ref, refLen, alt, altLen, params, strategy);
    }
    const char* name() const override { return "base-ra"; }
};

}  // namespace SMITHWATERMAN

#endif
