#ifndef ALGO_ASSEMBLER_SWENGINEORIG_H
#define ALGO_ASSEMBLER_SWENGINEORIG_H

#include <vector>

#include "algo/assembler/SWAlignCore.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/ThreadScratch.h"

namespace SMITHWATERMAN {

// Full (R + 1) x (A + 1) matrices, cell (i, j) at (i + 1) * (A + 1) + j + 1.
// The traceback holds 0 for a diagonal step, +k for a deletion run and -k for
// an insertion run of k bases ending at the cell. Strategies 0 to 3.
void calculateMatrix(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& scores,
                     std::vector<int>& traceback, const Parameters& params, OVERHANG_STRATEGY strategy);
// The local strategy: scores floored at 0.
void calculateMatrixWithCutoff(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& scores,
                               std::vector<int>& traceback, const Parameters& params, OVERHANG_STRATEGY strategy);

namespace detail {
// The fill behind both; ties, when given, gets 1 at every cell whose diagonal
// H equals its better gap.
void fillFullMatrix(const char* ref, int R, const char* alt, int A, std::vector<int>& scores, std::vector<int>& traceback,
                    const Parameters& params, OVERHANG_STRATEGY st, std::vector<uint8_t>* ties);
// The fill's arrays, in a scratch lease: the fill writes every cell that the
// end choice and a traceback from inside the matrix read, the ties of every
// cell of the rows included, so nothing is cleared.
struct FullMatrixScratch {
    int* scores = nullptr;
    int* traceback = nullptr;
    uint8_t* ties = nullptr;
};
// fillFullMatrix with ties into arrays of lease, returned in s.
void fillFullMatrixKept(const char* ref, int R, const char* alt, int A, ScratchLease& lease, FullMatrixScratch& s,
                        const Parameters& params, OVERHANG_STRATEGY st);
// The end cell over filled matrices.
void chooseFullEnd(const int* scores, int R, int A, const Parameters& params, OVERHANG_STRATEGY st, int& iEnd,
                   int& jEnd, int& score);
}  // namespace detail

// The plain engine: whole matrices per call. Writes the first swcap problems
// (environment) to standard output as a debugging aid.
class SWEngineOrig : public SWEngine {
public:
    SWEngine* newInstance() const override { return new SWEngineOrig; }
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params, OVERHANG_STRATEGY strategy) override;
    void setReference(const char* ref, int refLen, int maxAltLen, const Parameters& params,
                      OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int hint) override;
    const char* name() const override { return "orig"; }

private:
    void run(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
             const Parameters& params, OVERHANG_STRATEGY strategy);
    // The reference a dump last described, so that a plain alignment
    // against the same window writes no second record of it.
    const char* dumpedRef_ = nullptr;
    int dumpedRefLen_ = -1;
    Parameters dumpedParams_;
    int dumpedStrategy_ = -1;
};

}  // namespace SMITHWATERMAN

#endif
