#ifndef ALGO_ASSEMBLER_SEQGRAPHPATHS_H
#define ALGO_ASSEMBLER_SEQGRAPHPATHS_H

#include <vector>

#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/SeqBaseGraph.h"

namespace GRAPH {

// Replaces out with the best (at most maxPaths) paths from the reference
// source to the reference sink, best score first. A path's score is the sum
// over its edges of log10 of the edge's share of its source's outgoing
// multiplicity (a multiplicity below 1 counts as 0.5). Every vertex keeps
// only its maxPaths best completions, so the work grows with vertices, not
// paths; a path that meets a vertex again on a cycle ends there unscored.
// Overwrites every vertex id with its position in the vertex list. debug
// writes each vertex's completions to standard error.
void enumerateSeqGraphPaths(SeqStringGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out, bool debug);

}  // namespace GRAPH

#endif
