#include "algo/assembler/SWPairwiseAlignmentWithAlterPath.h"

#include <vector>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/SWAlignCore.h"
#include "algo/assembler/SWEngineOrig.h"

namespace SMITHWATERMAN {

namespace {
// The flags are defined for gap runs under 1000 bases only; a path with a
// longer run is aligned again by the thread engine.
constexpr int kLongestGapRun = 999;
// Cells of the largest matrices a thread keeps (9 bytes a cell).
constexpr size_t kKeptCells = size_t(1) << 20;
}

void SWPairwiseAlignmentWithAlterPath::align(SWPairwiseAlignmentResult& result, const char* ref, int R, const char* alt,
                                             int A, const Parameters& params)
{
    using namespace detail;
    ASM_ASSERT(R > 0);
    ASM_ASSERT(A > 0);
    result.altPathFlagA = result.altPathFlagB = result.junctionFlag = 0;
    // The thread's scratch block: problems come for every haplotype of every
    // region, so it is not cleared. A rare large problem gets its own, so
    // that a thread does not keep it for the rest of its life.
    ScratchLease lease((size_t)(R + 1) * (size_t)(A + 1) <= kKeptCells ? ScratchLease::THREAD : ScratchLease::PRIVATE);
    FullMatrixScratch m;
    fillFullMatrixKept(ref, R, alt, A, lease, m, params, strategy);
    const int* scores = m.scores;
    const int* traceback = m.traceback;
    const uint8_t* ties = m.ties;
    int iEnd, jEnd, score;
    chooseFullEnd(scores, R, A, params, strategy, iEnd, jEnd, score);
    ReverseCigar rc;
    addTrailing(rc, strategy, A, jEnd);
    const size_t W = (size_t)A + 1;
    int i = iEnd, j = jEnd;
    uint8_t flagB = 0;
    bool longRun = false;
    while (i >= 0 && j >= 0) {
        const size_t cell = (size_t)(i + 1) * W + j + 1;
        if (strategy == OVERHANG_LOCAL && scores[cell] == 0) break;
        const int t = traceback[cell];
        if (t == 0) {
            if (ties[cell]) flagB = 1;
            rc.add(1, CIGAR_M);
            --i, --j;
        } else if (t > 0) {
            longRun |= t > kLongestGapRun;
            rc.add(t, CIGAR_D);
            i -= t;
        } else {
            longRun |= -t > kLongestGapRun;
            flagB = 1;
            rc.add(-t, CIGAR_I);
            j += t;
        }
    }
    if (longRun) {
        SWEngine::getThreadEngine()->align(result, ref, R, alt, A, params, strategy);
        return;
    }
    result.altPathFlagB = flagB;
    finishResult(result, rc, strategy, iEnd, jEnd, score, i, j);
}

}  // namespace SMITHWATERMAN
