/*
 * Shrinks a sequence graph by repeating a cycle of transforms until one changes nothing, a saved
 * state comes back, or a cycle limit is reached. simplifyGraph zips linear chains once and then
 * drives simplificationCycle, which tries diamonds, tails, suffix splitting, suffix merging and
 * zipping in that order. Zipping picks chain starts, follows each with traceChain and replaces the
 * run with one vertex in zipChain. GraphSnapshot lets the driver notice cycles that report a
 * change yet lead back to the same graph; it uses the index field of the vertices as scratch
 * space.
 */
#include "algo/assembler/SeqGraphSimplifier.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>

#include "algo/assembler/SharedSequenceTransforms.h"
#include "base/Logger.h"

namespace GRAPH {

namespace {

typedef SeqStringGraph::Vertex Vertex;
typedef SeqStringGraph::Adj Adj;

const Logger logger("SeqGraphUtil");

// What the repetition check compares of a graph: k, the vertex ids in list
// order and the edges in list order as (source position, target position,
// multiplicity, reference flag), equal pairs merged as a copy through
// add-or-merge would merge them. Sequences are not kept: a cycle that
// changes a sequence also takes a fresh id.
class GraphSnapshot {
public:
    // Vertex positions are written into index first, because the edge rows refer to positions and
    // not to pointers. Parallel edges share the row of the first one: multiplicities 2 and 4
    // between the same pair become one row with 6.
    void take(const SeqStringGraph& g)
    {
        kmerSize_ = g.kmerSize;
        ids_.clear();
        edges_.clear();
        ids_.reserve(g.num_vertices());
        for (Vertex v : g.vertices()) {
            v->index = ids_.size();
            ids_.push_back(g[v].id);
        }
        std::unordered_map<uint64_t, size_t> seen;
        seen.reserve(g.num_edges());
        edges_.reserve(g.num_edges());
        for (auto e : g.edges()) {
            const uint32_t s = (uint32_t)e->source->index, t = (uint32_t)e->target->index;
            const auto ins = seen.emplace((uint64_t)s << 32 | t, edges_.size());
            if (!ins.second) {
                EdgeRow& r = edges_[ins.first->second];
                r.multiplicity += g[e].multiplicity;
                r.isRef = r.isRef || g[e].isRef;
                continue;
            }
            edges_.push_back(EdgeRow{s, t, g[e].multiplicity, g[e].isRef});
        }
    }

    bool equals(const SeqStringGraph& g) const
    {
        // The counts are compared first, so the loops below can step through ids_ and edges_
        // without bounds checks. The edge loop relies on the index values that the vertex loop has
        // just refreshed.
        if (g.kmerSize != kmerSize_ || g.num_vertices() != ids_.size() || g.num_edges() != edges_.size())
            return false;
        size_t k = 0;
        for (Vertex v : g.vertices()) {
            if (g[v].id != ids_[k]) return false;
            v->index = k++;
        }
        k = 0;
        for (auto e : g.edges()) {
            const EdgeRow& r = edges_[k++];
            if (r.multiplicity != g[e].multiplicity || r.isRef != g[e].isRef || r.source != e->source->index ||
                r.target != e->target->index)
                return false;
        }
        return true;
    }

private:
    struct EdgeRow {
        uint32_t source, target;
        int32_t multiplicity;
        bool isRef;
    };
    int32_t kmerSize_ = 0;
    std::vector<int32_t> ids_;
    std::vector<EdgeRow> edges_;
};

std::string stepName(const char* format, const std::string& prefix, int cycle)
{
    char buf[1024];
    snprintf(buf, sizeof buf, format, prefix.c_str(), cycle);
    return buf;
}

}  // namespace

void printSimplificationStep(const SeqStringGraph& graph, const std::string& name, bool debug)
{
    if (!debug) return;
    fprintf(stderr, "%s\n", name.c_str());
    fflush(stderr);
    std::ostringstream dot;
    graph.printGraph(dot, 0, true);
    const std::string text = dot.str();
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

bool simplificationCycle(SeqStringGraph& graph, int cycle, const std::string& prefix, bool debug)
{
    std::set<int32_t> negativeTried;
    // The ids the suffix split was tried on in this cycle, as flags by id:
    // ids are small and dense, and a scan asks about every vertex.
    std::vector<char> triedIds;
    auto dump = [&](const char* format) { printSimplificationStep(graph, stepName(format, prefix, cycle), true); };
    // Offers each vertex id to the split at most once per cycle, even when a scan meets it again
    // after a change. Negative ids cannot index the flag array and go to the set instead.
    auto splitSuffix = [&](Vertex v) {
        const int32_t id = graph[v].id;
        if (id >= 0) {
            if ((size_t)id >= triedIds.size())
                triedIds.resize(std::max((size_t)id + 1, (size_t)graph.idFactory->nextId), 0);
            if (triedIds[(size_t)id]) return false;
            triedIds[(size_t)id] = 1;
        } else if (!negativeTried.insert(id).second) {
            return false;
        }
        return SplitCommonSuffix::split(graph, v);
    };
    auto tails = [&](Vertex v) { return mergeTails(graph, v); };
    auto mergeSuffix = [&](Vertex v) { return mergeCommonSuffix(graph, v); };
    if (!debug) {
        return mergeDiamonds(graph) || scanVertices(graph, tails) || scanVertices(graph, splitSuffix) ||
               scanVertices(graph, mergeSuffix) || zipLinearChains(graph);
    }
    dump("%ssimplifyGraph.%d.1.dot");
    // Each transform stands to the left of the || so that it runs even when an earlier one already
    // changed the graph. One debug cycle can therefore do the work of several ordinary ones, and
    // cycle numbers of the two modes need not correspond.
    bool changed = mergeDiamonds(graph);
    dump("%ssimplifyGraph.%d.2.diamonds.dot");
    changed = scanVertices(graph, tails) || changed;
    dump("%ssimplifyGraph.%d.2.tails.dot");
    changed = scanVertices(graph, splitSuffix) || changed;
    dump("%ssimplifyGraph.%d.3.split_suffix.dot");
    changed = scanVertices(graph, mergeSuffix) || changed;
    dump("%ssimplifyGraph.%d.4.merge_suffix.dot");
    return zipLinearChains(graph) || changed;
}

bool simplifyGraph(bool debug, SeqStringGraph& graph, const std::string& prefix, int maxCycles)
{
    zipLinearChains(graph);
    if (maxCycles <= 0) return true;
    // One saved state at a time, refreshed after every productive cycle from
    // the seventh on: a graph that comes back unchanged is as simple as the
    // transforms can make it.
    std::unique_ptr<GraphSnapshot> saved;
    for (int i = 0;;) {
        if (!simplificationCycle(graph, i, prefix, debug)) return true;
        // The first snapshot is taken at i = 6, so the earliest stop by comparison comes at i = 7,
        // the eighth cycle.
        if (i >= 6) {
            if (saved && saved->equals(graph)) return true;
            if (!saved) saved.reset(new GraphSnapshot);
            saved->take(graph);
        }
        ++i;
        // Reaching the caller's own limit counts as success and is tested before the guard: a
        // maxCycles of 101 returns true, while a larger one can end in false.
        if (i == maxCycles) return true;
        if (i == 101) {
            if (debug) {
                logger.warn(
                    "Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot");
                std::ofstream out(prefix + "debugMeMark.dot", std::ios::out | std::ios::trunc);
                if (out) graph.printGraph(out, 0, true);
            }
            return false;
        }
    }
}

// The start must not lie on an unbranched ring, or the walk would circle without end. The starts
// zipLinearChains gathers meet this: either the start has an in-degree other than 1, or its
// predecessor branches, and both stop the walk before it re-enters the start.
void traceChain(const SeqStringGraph& graph, Vertex start, std::vector<Vertex>& chain)
{
    chain.clear();
    chain.push_back(start);
    for (;;) {
        const Vertex last = chain.back();
        if (graph.out_degree(last) != 1) return;
        const Vertex t = graph.out_edges(last)[0].other;
        if (graph.in_degree(t) != 1 || t == last || graph[t].isRef != graph[last].isRef) return;
        chain.push_back(t);
    }
}

std::string concatenateChain(const SeqStringGraph& graph, const std::vector<Vertex>& chain)
{
    size_t n = 0;
    for (Vertex v : chain) n += graph[v].sequence.size();
    std::string s;
    s.reserve(n);
    for (Vertex v : chain) s += graph[v].sequence;
    return s;
}

void zipChain(SeqStringGraph& graph, const std::vector<Vertex>& chain)
{
    SeqStringVertex d;
    d.sequence = concatenateChain(graph, chain);
    const Vertex joined = graph.createVertex(std::move(d));
    const std::vector<Adj> outs(graph.out_edges(chain.back()));
    for (const Adj& a : outs)
        graph.addOrMergeEdge(joined, a.other, SimpleEdge(graph[a.edge].isRef, graph[a.edge].multiplicity));
    // The in-edges are read only after joined has its out-edges. If the chain's end leads back to
    // its front, the loop above gave the front an in-edge from joined, and this loop turns that
    // into a self-loop on joined.
    const std::vector<Adj> ins(graph.in_edges(chain.front()));
    for (const Adj& a : ins)
        graph.addOrMergeEdge(a.other, joined, SimpleEdge(graph[a.edge].isRef, graph[a.edge].multiplicity));
    // Removal comes last because both loops still read the flags and multiplicities of the old
    // edges.
    for (Vertex v : chain) graph.removeVertex(v);
}

bool zipLinearChains(SeqStringGraph& graph)
{
    std::vector<Vertex> starts;
    for (Vertex v : graph.vertices()) {
        if (graph.out_degree(v) != 1) continue;
        // A start is a vertex that no chain could enter from above. In an unbranched run A, B, C
        // only A qualifies, since B has one predecessor and that predecessor does not branch.
        // Starts are gathered before any zipping because zipChain adds and removes vertices.
        if (graph.in_degree(v) != 1 || graph.out_degree(graph.in_edges(v)[0].other) >= 2) starts.push_back(v);
    }
    if (starts.empty()) return false;
    bool zipped = false;
    std::vector<Vertex> chain;
    for (Vertex s : starts) {
        traceChain(graph, s, chain);
        if (chain.size() < 2) continue;
        zipChain(graph, chain);
        zipped = true;
    }
    return zipped;
}

}  // namespace GRAPH
