#ifndef ALGO_ASSEMBLER_ASSEMBLERESULT_H
#define ALGO_ASSEMBLER_ASSEMBLERESULT_H

#include <memory>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/SeqBaseGraph.h"

// One k-mer size's outcome: the cleaned sequence graph (owned) and whether
// its paths are worth searching.
class AssemblyResult {
public:
    enum AssemblyStatus { FAILED = 0, REFERENCE_ONLY = 1, VARIATION_FOUND = 2 };

    AssemblyStatus status;
    std::unique_ptr<GRAPH::SeqStringGraph> pGraph_;

    AssemblyResult(AssemblyStatus s, GRAPH::SeqStringGraph* graph) : status(s), pGraph_(graph)
    {
        ASM_ASSERT(status == FAILED || pGraph_ != nullptr);
    }
};

#endif
