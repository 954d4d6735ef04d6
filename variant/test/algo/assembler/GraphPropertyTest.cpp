/*
 * Runs the graph passes over seeded random k-mer graphs and compares what they leave with plain
 * searches and invariants written here. RandomGraph keeps a graph as text, so a test can build a
 * fresh copy for each pass that changes its graph in place. Vertices and edges are compared by
 * name, because separate copies and the converted sequence graph have vertices of their own.
 * Expected sets must be taken before the pass runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GraphFixture.h"
#include "algo/assembler/EdgeChain.h"
#include "algo/assembler/SeqBaseGraphUtil.h"

using namespace GRAPH;
using asmtest::edgesText;
using asmtest::KmerGraph;
using asmtest::verticesText;

namespace {

typedef SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge> KmerUtil;
typedef SeqBaseGraphUtil<SeqStringVertex, SimpleEdge> StringUtil;

// A seeded random k-mer graph: a reference path V0 > V1 > ... of at least
// two vertices, further vertices, and random non-reference edges (loops,
// cycles and parallel attempts included) with random counts.
struct RandomGraph {
    // The text KmerGraph builds from; printed with a failed check, it shows the graph that broke
    // it.
    std::string spec;
    // Whether make() presets the reference ends or leaves the graph to find them; both ways must
    // give the same guarantees.
    bool cacheEnds;
    // Vertices on the reference path, from 2 to n, so its sink is V(refLength - 1).
    int refLength;

    explicit RandomGraph(unsigned seed)
    {
        std::mt19937 rng(seed);
        // 3 to 27 vertices; those numbered refLength and up are off the reference path and may
        // stay isolated.
        const int n = 3 + (int)(rng() % 25);
        refLength = 2 + (int)(rng() % (unsigned)(n - 1));
        std::ostringstream s;
        for (int i = 0; i < n; ++i) s << "V" << i << " ";
        for (int i = 0; i + 1 < refLength; ++i) s << "V" << i << ">V" << i + 1 << ":" << 1 + rng() % 4 << "r ";
        const int extra = (int)(rng() % (unsigned)(2 * n));
        for (int i = 0; i < extra; ++i) {
            // The number after the slash is drawn from 1 to m, so it never exceeds the one before:
            // m = 4 gives 4/1 to 4/4.
            const int m = 1 + (int)(rng() % 6);
            s << "V" << rng() % (unsigned)n << ">V" << rng() % (unsigned)n << ":" << m << "/" << 1 + rng() % (unsigned)m
              << " ";
        }
        spec = s.str();
        // Drawn last, so this choice does not shift the numbers that shaped the spec.
        cacheEnds = rng() % 2 == 0;
    }
    // Every call gives a new graph from the same spec and the same choice of cached ends,
    // untouched by passes run on earlier copies.
    std::unique_ptr<KmerGraph> make() const
    {
        std::unique_ptr<KmerGraph> f(new KmerGraph(2, spec));
        if (cacheEnds) {
            f->graph.refSource = (*f)["V0"];
            f->graph.refSink = (*f)["V" + std::to_string(refLength - 1)];
        }
        return f;
    }
};

// Reference edges as "source>target" names. A multiset, so losing one of two edges between equally
// named ends still shows.
template <class G>
std::multiset<std::string> refEdges(const G& g)
{
    std::multiset<std::string> s;
    for (auto e : g.edges())
        if (g[e].isRef) s.insert(asmtest::vertexName(g[e->source]) + ">" + asmtest::vertexName(g[e->target]));
    return s;
}

// The vertex names of g in order, as a list.
template <class G>
std::vector<std::string> names(const G& g)
{
    std::vector<std::string> v;
    for (auto x : g.vertices()) v.push_back(asmtest::vertexName(g[x]));
    return v;
}

// True when part can be had from whole by deletions alone, so a pass that reorders or adds
// vertices fails. {V0, V3} in {V0, V1, V3} moves j to 2 and passes; {V3, V0} stops at 1.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
    size_t j = 0;
    for (const std::string& s : whole)
        if (j < part.size() && part[j] == s) ++j;
    return j == part.size();
}

// Reachability by plain breadth-first search over names.
template <class G>
std::set<std::string> reach(const G& g, typename G::Vertex from, bool forward)
{
    std::set<std::string> seen{asmtest::vertexName(g[from])};
    std::vector<typename G::Vertex> todo{from};
    while (!todo.empty()) {
        auto v = todo.back();
        todo.pop_back();
        // A name is queued only when first seen, which ends the search on cycles; this needs names
        // to be unique within the graph. The start counts as reached.
        for (const auto& a : forward ? g.out_edges(v) : g.in_edges(v))
            if (seen.insert(asmtest::vertexName(g[a.other])).second) todo.push_back(a.other);
    }
    return seen;
}

// Kahn's algorithm: a graph is acyclic when every vertex can be ordered.
bool acyclic(const SeqKmerGraph& g)
{
    std::map<SeqKmerGraph::Vertex, size_t> in;
    std::vector<SeqKmerGraph::Vertex> ready;
    for (auto v : g.vertices()) {
        in[v] = g.in_degree(v);
        if (in[v] == 0) ready.push_back(v);
    }
    size_t done = 0;
    while (!ready.empty()) {
        auto v = ready.back();
        ready.pop_back();
        ++done;
        // Each edge lowers its target's count by one, so parallel edges are taken off one at a
        // time.
        for (const auto& a : g.out_edges(v))
            if (--in[a.other] == 0) ready.push_back(a.other);
    }
    // Vertices on a cycle, or reachable from one, never drop to zero and leave done short.
    return done == g.num_vertices();
}

const unsigned kSeeds = 400;

}  // namespace

TEST(GraphPropertyTest, RemovePathsKeepsExactlyTheSourceToSinkVertices)
{
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        const RandomGraph r(seed);
        auto f = r.make();
        SeqKmerGraph& g = f->graph;
        // Both searches run before the pass, as it removes vertices from this same graph.
        const std::set<std::string> fwd = reach(g, g.get_ref_source(), true), back = reach(g, g.get_ref_sink(), false);
        std::vector<std::string> expected;
        for (const std::string& n : names(g))
            if (fwd.count(n) && back.count(n)) expected.push_back(n);
        const auto refs = refEdges(g);
        KmerUtil::removePathsNotConnectedToRef(g);
        ASSERT_EQ(names(g), expected) << r.spec;
        ASSERT_EQ(refEdges(g), refs) << r.spec;
        // Every vertex left lies on a source-to-sink path of what is left.
        const std::set<std::string> fwd2 = reach(g, g.get_ref_source(), true),
                                    back2 = reach(g, g.get_ref_sink(), false);
        for (const std::string& n : names(g)) ASSERT_TRUE(fwd2.count(n) && back2.count(n)) << n << " " << r.spec;
        // The sequence graph instance keeps the same vertices.
        IdFactory ids;
        // A fresh copy, since g has already lost its vertices; converting g would leave the second
        // pass nothing to remove.
        auto f2 = r.make();
        std::unique_ptr<SeqStringGraph> s(f2->graph.toSequenceGraph(ids));
        StringUtil::removePathsNotConnectedToRef(*s);
        ASSERT_EQ(s->num_vertices(), g.num_vertices()) << r.spec;
    }
}

TEST(GraphPropertyTest, PruningLeavesOnlySupportedChainsAndEveryReferenceEdge)
{
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        const RandomGraph r(seed);
        // Thresholds 1 to 5 in turn; seed 7 gives 3.
        const int p = 1 + (int)(seed % 5);
        auto f = r.make();
        SeqKmerGraph& g = f->graph;
        const auto refs = refEdges(g);
        const auto before = names(g);
        g.pruneLowWeightChains(p);
        ASSERT_EQ(refEdges(g), refs) << r.spec;
        ASSERT_TRUE(isSubsequence(names(g), before)) << r.spec;
        EdgeChainList chains;
        g.collectChains(chains);
        for (const EdgeChain& c : chains.chains) {
            bool supported = false;
            // One edge is enough to keep a whole chain: a reference edge, or one whose pruning
            // multiplicity reaches p. Weak edges beside it stay.
            for (const SeqKmerGraph::Edge* e = chains.begin(c); e != chains.end(c); ++e)
                supported = supported || g[*e].isRef || g[*e].pruningMultiplicity() >= p;
            ASSERT_TRUE(supported) << "p=" << p << " " << r.spec;
        }
        // Pruning must also take away vertices left without edges; only the reference source may
        // stand alone.
        for (auto v : g.vertices())
            ASSERT_TRUE(g.in_degree(v) + g.out_degree(v) > 0 || v == g.get_ref_source()) << r.spec;
        // Nothing more to prune.
        const std::string edges = edgesText(g);
        g.pruneLowWeightChains(p);
        ASSERT_EQ(edgesText(g), edges) << r.spec;

        // The multi-k-mer form and adaptive pruning keep every reference edge too.
        auto m = r.make();
        // Marking colours the edges to keep black, so all start white and whatever is not black
        // afterwards is removed.
        for (auto e : m->graph.edges()) e->color = COLOR_WHITE;
        m->graph.markSupportedChains(p);
        for (auto e : m->graph.edges())
            if (e->color != COLOR_BLACK) m->graph.remove_edge(e);
        m->graph.removeSingletonOrphanVertices();
        ASSERT_EQ(refEdges(m->graph), refs) << r.spec;
        auto a = r.make();
        // The arguments cycle through -2 to 4, 0 to 0.003 and 0 to 1, so zero and negative values
        // are covered too; seed 5 gives 3, 0.001 and 1.0.
        a->graph.adaptivePrune((int)(seed % 7) - 2, 0.001 * (seed % 4), 0.5 * (seed % 3), 4.0);
        ASSERT_EQ(refEdges(a->graph), refs) << r.spec;
        ASSERT_TRUE(isSubsequence(names(a->graph), before)) << r.spec;
    }
}

TEST(GraphPropertyTest, TrimAndCycleTestAgainstPlainAlgorithms)
{
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        const RandomGraph r(seed);
        auto f = r.make();
        // Tested on the unpruned graph, where the random edges can still close loops and longer
        // cycles.
        ASSERT_EQ(f->graph.hasCycle(), !acyclic(f->graph)) << r.spec;
        IdFactory ids;
        std::unique_ptr<SeqStringGraph> s(f->graph.toSequenceGraph(ids));
        ASSERT_EQ(s->num_vertices(), f->graph.num_vertices());
        const auto refs = refEdges(*s);
        const auto before = names(*s);
        s->trimNonRefBeyondRefEnds();
        ASSERT_EQ(refEdges(*s), refs) << r.spec;
        ASSERT_TRUE(isSubsequence(names(*s), before)) << r.spec;
        // Nothing but reference edges enters the source or leaves the sink.
        const auto src = s->get_ref_source(), sink = s->get_ref_sink();
        // Both ends must exist before their edges are read below.
        ASSERT_TRUE(src && sink) << r.spec;
        for (const auto& a : s->in_edges(src)) ASSERT_TRUE((*s)[a.edge].isRef) << r.spec;
        for (const auto& a : s->out_edges(sink)) ASSERT_TRUE((*s)[a.edge].isRef) << r.spec;
    }
}

// The same graph built twice and put through the same passes gives the
// same DOT text.
TEST(GraphPropertyTest, SamePassesSameText)
{
    // Prints after each stage into one stream, so a difference at an early step is not hidden by a
    // later one. Graphs and the id factory are made anew per call, so nothing carries over from
    // the first run to the second.
    auto run = [](const RandomGraph& r) {
        auto f = r.make();
        std::ostringstream out;
        f->graph.pruneLowWeightChains(2);
        f->graph.printGraph(out);
        KmerUtil::removePathsNotConnectedToRef(f->graph);
        f->graph.printGraph(out);
        IdFactory ids;
        std::unique_ptr<SeqStringGraph> s(f->graph.toSequenceGraph(ids));
        s->trimNonRefBeyondRefEnds();
        s->printGraph(out, 2, true);
        auto a = r.make();
        a->graph.adaptivePrune(3, 0.01, 1.0, 2.0);
        a->graph.printGraph(out);
        return out.str();
    };
    for (unsigned seed = 1; seed <= 100; ++seed) {
        const RandomGraph r(seed);
        ASSERT_EQ(run(r), run(r)) << r.spec;
    }
}
