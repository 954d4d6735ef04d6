#ifndef ALGO_ASSEMBLER_SEQGRAPHSIMPLIFIER_H
#define ALGO_ASSEMBLER_SEQGRAPHSIMPLIFIER_H

#include <string>
#include <vector>

#include "algo/assembler/SeqBaseGraph.h"

// Simplification of a sequence graph: linear chains become single vertices
// and repeated cycles of the shared-sequence transforms shrink bubbles and
// tails, without changing the sequences that source-to-sink paths spell.
namespace GRAPH {

// Simplifies graph in place. False only when the cycle guard gave up (101
// productive cycles); the graph is then not fit for use. debug writes each
// step's graph to standard error with names starting with prefix, and on
// giving up the graph to the file prefix + "debugMeMark.dot".
bool simplifyGraph(bool debug, SeqStringGraph& graph, const std::string& prefix, int maxCycles);
// One cycle; true when any step changed the graph. Without debug the cycle
// ends at the first step that changes the graph.
bool simplificationCycle(SeqStringGraph& graph, int cycle, const std::string& prefix, bool debug);
// Zips every maximal unbranched run of vertices with equal reference marks
// into one vertex with a fresh id; true when one was zipped.
bool zipLinearChains(SeqStringGraph& graph);
// The chain that starts at start (at least start itself).
void traceChain(const SeqStringGraph& graph, SeqStringGraph::Vertex start, std::vector<SeqStringGraph::Vertex>& chain);
void zipChain(SeqStringGraph& graph, const std::vector<SeqStringGraph::Vertex>& chain);
std::string concatenateChain(const SeqStringGraph& graph, const std::vector<SeqStringGraph::Vertex>& chain);
// With debug: name on its own line, then the graph in DOT, to standard error.
void printSimplificationStep(const SeqStringGraph& graph, const std::string& name, bool debug);

}  // namespace GRAPH

#endif
