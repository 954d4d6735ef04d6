#ifndef ALGO_ASSEMBLER_ASSEMBLERCHOICE_H
#define ALGO_ASSEMBLER_ASSEMBLERCHOICE_H

// Which assemblers an assembly caller runs on a region, from its
// assemble_mode and the region's depth.

// The feature-graph fallback runs after the local assembler only when that
// left at most one haplotype.
struct AssemblerChoice {
    bool local = false;
    bool multiKmer = false;  // the local assembler is the multi-k-mer one
    bool featureGraph = false;
    bool featureGraphFallback = false;
};

// Bit value 8 of the mode: the multi-k-mer assembler in place of the
// read-threading one. The rest: 0 local; 1 local below resampleDepth, else
// feature graph; 2 feature graph; 3 both; 4 as 1 with the fallback below
// resampleDepth; any other value none.
AssemblerChoice planAssemblers(int assembleMode, int depth, int resampleDepth);

#endif
