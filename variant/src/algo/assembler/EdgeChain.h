#ifndef ALGO_ASSEMBLER_EDGECHAIN_H
#define ALGO_ASSEMBLER_EDGECHAIN_H

#include <cstdint>
#include <vector>

#include "algo/assembler/SeqBaseGraph.h"

namespace GRAPH {

// One chain of a k-mer graph: a run of edges through vertices with one way
// in and one way out. Its edges live in the owning list's edge array.
struct EdgeChain {
    SeqKmerGraph::Vertex last = nullptr;  // where the chain ends
    int32_t weight = 0;                   // sum of its edges' multiplicities
    uint32_t begin = 0, end = 0;          // its edges, first edge first
};

// The chains of one graph in collection order. All edges sit in one array,
// so collecting makes a handful of allocations, not one per chain.
class EdgeChainList {
public:
    typedef SeqKmerGraph::Edge Edge;

    const SeqKmerGraph* graph = nullptr;
    std::vector<EdgeChain> chains;
    std::vector<Edge> edges;

    size_t size() const { return chains.size(); }
    bool empty() const { return chains.empty(); }
    const EdgeChain& operator[](size_t i) const { return chains[i]; }
    const Edge* begin(const EdgeChain& c) const { return edges.data() + c.begin; }
    const Edge* end(const EdgeChain& c) const { return edges.data() + c.end; }
    size_t length(const EdgeChain& c) const { return c.end - c.begin; }
    Edge first(const EdgeChain& c) const { return edges[c.begin]; }
    Edge lastEdge(const EdgeChain& c) const { return edges[c.end - 1]; }
    void clear()
    {
        chains.clear();
        edges.clear();
    }
};

}  // namespace GRAPH

#endif
