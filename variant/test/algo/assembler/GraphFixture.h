#ifndef TEST_ALGO_ASSEMBLER_GRAPHFIXTURE_H
#define TEST_ALGO_ASSEMBLER_GRAPHFIXTURE_H

// Small assembly graphs written as text, and their state read back as text,
// for the graph-pass tests. A graph is a list of tokens: "ACG>CGT:3" an edge
// of multiplicity 3 (created with its vertices in order of first mention),
// "...:3/1" the same with pruning multiplicity 1, a trailing "r" a reference
// edge, and a bare "GGT" a vertex without edges. Vertices are named by their
// k-mer (k-mer graph) or sequence (sequence graph).

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/SeqBaseGraph.h"

namespace asmtest {

template <class G>
struct GraphFixtureBase {
    typedef typename G::Vertex Vertex;
    typedef typename G::Edge Edge;

    std::map<std::string, Vertex> byName;

    Vertex operator[](const std::string& name) const
    {
        auto it = byName.find(name);
        if (it == byName.end()) throw std::runtime_error("no vertex " + name);
        return it->second;
    }
};

struct KmerGraph : GraphFixtureBase<GRAPH::SeqKmerGraph> {
    KMerFactory factory;
    IdFactory ids;
    GRAPH::SeqKmerGraph graph;
    std::deque<std::string> texts;

    explicit KmerGraph(int k, const std::string& spec = "", int capacity = 1) : graph(k, ids, capacity) { add(spec); }

    Vertex vertex(const std::string& kmer)
    {
        auto it = byName.find(kmer);
        if (it != byName.end()) return it->second;
        texts.push_back(kmer);
        const char* b = texts.back().c_str();
        const int32_t id = factory.intern(b, (int)kmer.size(), kmerHash(b, (int)kmer.size())).first;
        GRAPH::MultiSampleKmerVertex d;
        d.kmer = factory.kmer(id);
        d.kmerIdx = id;
        return byName[kmer] = graph.createVertex(d);
    }
    Edge edge(Vertex u, Vertex v, bool ref, int m, int pruning)
    {
        std::unique_ptr<GRAPH::MultiSampleEdge> e(graph.createEdge(ref, m));
        e->singleSampleMultiplicities[0] = (uint64_t)pruning;
        return graph.addEdge(u, v, *e);
    }
    void add(const std::string& spec);
};

struct StringGraph : GraphFixtureBase<GRAPH::SeqStringGraph> {
    IdFactory ids;
    GRAPH::SeqStringGraph graph;

    explicit StringGraph(int k, const std::string& spec = "") : graph(k, ids) { add(spec); }

    Vertex vertex(const std::string& seq)
    {
        auto it = byName.find(seq);
        if (it != byName.end()) return it->second;
        GRAPH::SeqStringVertex d;
        d.sequence = seq;
        return byName[seq] = graph.createVertex(d);
    }
    Edge edge(Vertex u, Vertex v, bool ref, int m, int) { return graph.addEdge(u, v, GRAPH::SimpleEdge(ref, m)); }
    void add(const std::string& spec);
};

// Parses the tokens of spec into f.
template <class F>
void addTokens(F& f, const std::string& spec)
{
    std::istringstream in(spec);
    std::string t;
    while (in >> t) {
        const size_t arrow = t.find('>');
        if (arrow == std::string::npos) {
            f.vertex(t);
            continue;
        }
        const size_t colon = t.find(':');
        if (colon == std::string::npos) throw std::runtime_error("no multiplicity in " + t);
        auto u = f.vertex(t.substr(0, arrow));
        auto v = f.vertex(t.substr(arrow + 1, colon - arrow - 1));
        std::string rest = t.substr(colon + 1);
        const bool ref = !rest.empty() && rest.back() == 'r';
        if (ref) rest.pop_back();
        const size_t slash = rest.find('/');
        const int m = atoi(rest.substr(0, slash).c_str());
        const int p = slash == std::string::npos ? m : atoi(rest.substr(slash + 1).c_str());
        f.edge(u, v, ref, m, p);
    }
}

inline void KmerGraph::add(const std::string& spec) { addTokens(*this, spec); }
inline void StringGraph::add(const std::string& spec) { addTokens(*this, spec); }

inline std::string vertexName(const GRAPH::MultiSampleKmerVertex& v) { return GRAPH::kmerText(v.kmer); }
inline std::string vertexName(const GRAPH::SeqStringVertex& v) { return v.sequence; }

// The vertices in vertex order, space-separated.
template <class G>
std::string verticesText(const G& g)
{
    std::string s;
    for (auto v : g.vertices()) s += (s.empty() ? "" : " ") + vertexName(g[v]);
    return s;
}

// The edges in edge order as "SRC>DST", space-separated.
template <class G>
std::string edgesText(const G& g)
{
    std::string s;
    for (auto e : g.edges())
        s += (s.empty() ? "" : " ") + vertexName(g[e->source]) + ">" + vertexName(g[e->target]);
    return s;
}

// The out-edges of every vertex, vertex order, as "V:T1,T2" (and the same
// for in-edges after a '|'), to check that adjacency order survives passes.
template <class G>
std::string adjacencyText(const G& g)
{
    std::string s;
    for (auto v : g.vertices()) {
        s += (s.empty() ? "" : " ") + vertexName(g[v]) + ":";
        for (const auto& a : g.out_edges(v)) s += vertexName(g[a.other]) + ",";
        s += "|";
        for (const auto& a : g.in_edges(v)) s += vertexName(g[a.other]) + ",";
    }
    return s;
}

}  // namespace asmtest

#endif
