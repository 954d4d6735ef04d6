#ifndef TEST_ALGO_ASSEMBLER_SEQGRAPHTESTUTIL_H
#define TEST_ALGO_ASSEMBLER_SEQGRAPHTESTUTIL_H

// Small sequence graphs built in tests, their text form and the sequences
// their source-to-sink paths spell.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/SeqBaseGraph.h"

namespace asmtest {

struct SeqGraphFixture {
    IdFactory ids;
    GRAPH::SeqStringGraph g;
    typedef GRAPH::SeqStringGraph::Vertex Vertex;

    explicit SeqGraphFixture(int k = 10) : g(k, ids) {}
    Vertex v(const std::string& seq)
    {
        GRAPH::SeqStringVertex d;
        d.sequence = seq;
        return g.createVertex(d);
    }
    void e(Vertex a, Vertex b, int m, bool ref = false) { g.addOrMergeEdge(a, b, GRAPH::SimpleEdge(ref, m)); }
};

// "SEQ@id" per vertex, sorted; then "SEQ@id>SEQ@id:m" (":mr" for a
// reference edge) per edge, sorted; a vertex with the reference mark ends
// in "*".
inline std::string describe(const GRAPH::SeqStringGraph& g)
{
    auto name = [&](GRAPH::SeqStringGraph::Vertex v) {
        return g[v].sequence + "@" + std::to_string(g[v].id) + (g[v].isRef ? "*" : "");
    };
    std::vector<std::string> vs, es;
    for (auto v : g.vertices()) vs.push_back(name(v));
    for (auto e : g.edges())
        es.push_back(name(e->source) + ">" + name(e->target) + ":" + std::to_string(g[e].multiplicity) +
                     (g[e].isRef ? "r" : ""));
    std::sort(vs.begin(), vs.end());
    std::sort(es.begin(), es.end());
    std::string s;
    for (const std::string& x : vs) s += x + " ";
    s += "|";
    for (const std::string& x : es) s += " " + x;
    return s;
}

// The vertex visits of a walk along every path from the vertices without
// in-edges (acyclic graphs only), counted up to cap: the paths that reach
// each vertex, in topological order.
inline size_t pathWalkVisits(const GRAPH::SeqStringGraph& g, size_t cap)
{
    std::map<GRAPH::SeqStringGraph::Vertex, size_t> ways, pending;
    std::vector<GRAPH::SeqStringGraph::Vertex> ready;
    for (auto v : g.vertices()) {
        pending[v] = g.in_degree(v);
        if (pending[v] == 0) {
            ways[v] = 1;
            ready.push_back(v);
        }
    }
    size_t total = 0;
    while (!ready.empty()) {
        const auto v = ready.back();
        ready.pop_back();
        const size_t w = ways[v];
        total = std::min(cap, total + w);
        for (const auto& a : g.out_edges(v)) {
            ways[a.other] = std::min(cap, ways[a.other] + w);
            if (--pending[a.other] == 0) ready.push_back(a.other);
        }
    }
    return total;
}

// Every sequence spelled by a path from a vertex without in-edges to one
// without out-edges (acyclic graphs only). Walks at most limit vertex
// visits; complete tells whether the walk ended within them (a walk that
// would not is not begun, and nothing is returned).
inline std::set<std::string> spelledSequences(const GRAPH::SeqStringGraph& g, size_t limit = 1000000,
                                              bool* complete = nullptr)
{
    std::set<std::string> out;
    if (complete && pathWalkVisits(g, limit + 1) > limit) {
        *complete = false;
        return out;
    }
    size_t walked = 0;
    std::function<void(GRAPH::SeqStringGraph::Vertex, std::string&)> walk = [&](GRAPH::SeqStringGraph::Vertex v,
                                                                                 std::string& s) {
        if (++walked > limit) return;
        const size_t n = s.size();
        s += g[v].sequence;
        if (g.out_degree(v) == 0) out.insert(s);
        for (const auto& a : g.out_edges(v)) walk(a.other, s);
        s.resize(n);
    };
    for (auto v : g.vertices())
        if (g.in_degree(v) == 0) {
            std::string s;
            walk(v, s);
        }
    if (complete) *complete = walked <= limit;
    return out;
}

inline bool hasCycle(const GRAPH::SeqStringGraph& g)
{
    std::map<GRAPH::SeqStringGraph::Vertex, int> state;  // 1 open, 2 done
    std::function<bool(GRAPH::SeqStringGraph::Vertex)> visit = [&](GRAPH::SeqStringGraph::Vertex v) {
        state[v] = 1;
        for (const auto& a : g.out_edges(v)) {
            const int s = state[a.other];
            if (s == 1 || (s == 0 && visit(a.other))) return true;
        }
        state[v] = 2;
        return false;
    };
    for (auto v : g.vertices())
        if (state[v] == 0 && visit(v)) return true;
    return false;
}

// The bases along the first reference out-edge of each vertex from the
// reference source.
inline std::string referencePath(const GRAPH::SeqStringGraph& g)
{
    auto v = g.get_ref_source();
    if (!v) return "<no source>";
    std::string s = g[v].sequence;
    for (size_t n = 0; n <= g.num_vertices(); ++n) {
        GRAPH::SeqStringGraph::Vertex next = nullptr;
        for (const auto& a : g.out_edges(v))
            if (g[a.edge].isRef) {
                next = a.other;
                break;
            }
        if (!next) break;
        v = next;
        s += g[v].sequence;
    }
    return s;
}

}  // namespace asmtest

#endif
