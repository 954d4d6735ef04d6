#ifndef ALGO_ASSEMBLER_SWPAIRWISEALIGNMENTWITHALTERPATH_H
#define ALGO_ASSEMBLER_SWPAIRWISEALIGNMENTWITHALTERPATH_H

#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN {

// A full-matrix alignment (the orig engine's results) that also reports
// whether the chosen path had equally good alternatives: altPathFlagB is set
// by every insertion on the path and by every diagonal step taken over an
// equal gap. A gap run of 1000 or more bases on the path is aligned again
// whole by the thread engine (no flags then).
class SWPairwiseAlignmentWithAlterPath {
public:
    explicit SWPairwiseAlignmentWithAlterPath(OVERHANG_STRATEGY s) : strategy(s) {}
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params);

    OVERHANG_STRATEGY strategy;
};

}  // namespace SMITHWATERMAN

#endif
