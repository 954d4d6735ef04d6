#ifndef ALGO_ASSEMBLER_SWENGINEBASE_H
#define ALGO_ASSEMBLER_SWENGINEBASE_H

#include <cstdint>
#include <vector>

#include "algo/assembler/SWAlignCore.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/ThreadScratch.h"

namespace SMITHWATERMAN {

// The row engines: two rows of scores and a profile in buffers that grow to
// the largest problem seen and are then reused, and a byte traceback in the
// thread's scratch block for the call.
class SWEngineBase : public SWEngine {
public:
    // Bytes held by the engine's buffers (capacity), for memory reports.
    virtual size_t scratchBytes() const;

protected:
    // Operation 3 with rows over the reference (RA) or over the alternate (AR).
    template <bool ROWS_ARE_REF>
    void alignRows(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& params, OVERHANG_STRATEGY strategy);

    // Grows the buffers for a profile of nCodes x cols and three rows of
    // cols + 1.
    void reserve(int nCodes, int cols);

    // Whether the 16-bit lanes of the vector twins hold every value of this
    // problem; otherwise the twin runs the 32-bit code of its family.
    static bool fitsSixteenBits(const Parameters& params, int refLen, int altLen);

    std::vector<int32_t> scratch_;
    // The vector twins' 16-bit profile, rows, base differences and floors,
    // and block bases.
    std::vector<int16_t> vprof_, vH_, vV_, vDelta_;
    std::vector<int32_t> vBase_;
    detail::ReverseCigar rev_;
    detail::EndChooser ends_;
};

}  // namespace SMITHWATERMAN

#endif
