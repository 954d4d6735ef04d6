#ifndef ALGO_ASSEMBLER_SHAREDSEQUENCETRANSFORMS_H
#define ALGO_ASSEMBLER_SHAREDSEQUENCETRANSFORMS_H

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/SeqBaseGraph.h"

// Rewrites of a small neighbourhood of a sequence graph that move bases
// shared by alternative vertices into one vertex, or fold identical
// alternatives, so every path still spells the same sequence. New vertices
// take the graph's next ids; edges are added by add-or-merge.
namespace GRAPH {

typedef SeqStringGraph::Vertex SeqVertex;

// Replaces a set of alternative vertices (the middles of a diamond, or the
// tails under one vertex) by prefix -> remainders -> suffix. The
// replacement is built in a small graph of its own first, then stitched in.
class SplitSharedSequence {
public:
    typedef SeqStringGraph::Vertex Vertex;

    SeqStringGraph& graph;
    std::string prefix;
    std::string suffix;
    Vertex prefixVertex = nullptr;
    Vertex suffixVertex = nullptr;
    const std::vector<Vertex>& toSplits;
    std::unique_ptr<SeqStringGraph> splitGraph;
    std::vector<Vertex> newMiddles;

    // toSplits (at least two vertices of graph) must outlive the object.
    SplitSharedSequence(SeqStringGraph& graph, const std::vector<Vertex>& toSplitsArg);
    SplitSharedSequence(const SplitSharedSequence&) = delete;
    SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;
    virtual ~SplitSharedSequence();

    // Builds the replacement; the outer graph is not touched.
    void split();
    // Swaps the vertices to split for the replacement, hung below top and
    // above bot when given (either may be null).
    void update(Vertex top, Vertex bot);
};

// Applies perVertex to the vertices in list order, starting again from the
// first vertex after every change, until a whole pass changes nothing; true
// when any call changed the graph.
template <class F>
bool scanVertices(SeqStringGraph& g, F perVertex)
{
    bool any = false;
    for (;;) {
        bool changed = false;
        for (SeqVertex v : g.vertices())
            if (perVertex(v)) {
                changed = true;
                break;
            }
        if (!changed) return any;
        any = true;
    }
}

// The bases that every vertex shares at its start, and then at its end
// within what the shortest one has left, taken from the first vertex.
void commonPrefixAndSuffix(const SeqStringGraph& graph, const std::vector<SeqVertex>& vertices, std::string& prefix,
                           std::string& suffix);

// Factors shared bases out of every diamond until none changes; true when
// anything changed.
bool mergeDiamonds(SeqStringGraph& graph);
// Folds the sink tails under top when they share at least 10 bases at one end.
bool mergeTails(SeqStringGraph& graph, SeqVertex top);

struct SplitCommonSuffix {
    // Gives every predecessor of v its own copy of their common suffix.
    static bool split(SeqStringGraph& graph, SeqVertex v);
};

// Folds identical predecessors of v, each leading only to v, into one vertex
// joined with v.
bool mergeCommonSuffix(SeqStringGraph& graph, SeqVertex v);
bool canMergeCommonSuffix(const SeqStringGraph& graph, SeqVertex v, const std::vector<SeqVertex>& prevs);

}  // namespace GRAPH

#endif
