#ifndef ALGO_ASSEMBLER_SWPAIRWISEALIGNMENTPREFIX_H
#define ALGO_ASSEMBLER_SWPAIRWISEALIGNMENTPREFIX_H

#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN {

// Alignment of a sequence that mostly equals its reference window: the shared
// prefix and suffix are copied as matches and only the differing middle (or
// the tail when no suffix is shared) is aligned; otherwise the whole problem
// goes to the thread engine. Fills the result like a full alignment with
// offset 0 on the shortcut paths.
class SWPairwiseAlignmentPrefix {
public:
    // 0: use the suffix shortcut when ref starts with the ten-N pad (else a
    // whole clip alignment); 1: always; 2: never. Also the strategy of the
    // whole-alignment fallbacks.
    int mode = 0;
    // Middles and tails through the alternate-path aligner (else the thread engine).
    bool useAltPath = true;
    // Align again whole when the shortcut's path had alternatives.
    bool redoOnAltPath = false;
    // Shorten the copied prefix by the length difference of the sequences.
    bool allowLengthDiff = true;

    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params);

private:
    void alignPart(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& params, OVERHANG_STRATEGY st);
};

}  // namespace SMITHWATERMAN

#endif
