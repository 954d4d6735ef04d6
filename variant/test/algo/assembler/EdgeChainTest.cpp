/*
 * Checks how a k-mer graph is cut into chains of edges and how weak chains are marked or removed,
 * by a fixed threshold or adaptively. Graphs are spelled as text with k = 1, so a vertex is one
 * letter, and results are turned back into text for comparison. Chains are collected first, and
 * each is then judged as a whole. Pruning changes its graph in place, so a second entry point is
 * tried on a fresh graph built from the same text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GraphFixture.h"
#include "algo/assembler/EdgeChain.h"

using namespace GRAPH;
using asmtest::edgesText;
using asmtest::KmerGraph;
using asmtest::verticesText;

namespace {

std::string name(const KmerGraph& f, SeqKmerGraph::Vertex v) { return kmerText(f.graph[v].kmer); }

// "A>B>C:w" per chain, list order.
std::string chainsText(const KmerGraph& f, const EdgeChainList& chains)
{
    std::string s;
    for (const EdgeChain& c : chains.chains) {
        s += (s.empty() ? "" : " ") + name(f, chains.first(c)->source);
        // A chain's edges are the half-open range from begin to end; the source was taken from the
        // first edge, so each step adds a target only.
        for (const SeqKmerGraph::Edge* e = chains.begin(c); e != chains.end(c); ++e) s += ">" + name(f, (*e)->target);
        s += ":" + std::to_string(c.weight);
        // The stored last vertex must agree with the one reached by walking the edges, also for a
        // loop such as V>X>V, which ends on V again.
        EXPECT_EQ(c.last, chains.lastEdge(c)->target);
    }
    return s;
}

std::string coloured(const KmerGraph& f, int colour)
{
    std::string s;
    for (auto e : f.graph.edges())
        if (e->color == colour) s += (s.empty() ? "" : " ") + name(f, e->source) + ">" + name(f, e->target);
    return s;
}

}  // namespace

TEST(EdgeChainTest, CollectChains)
{
    struct Case {
        const char* graph;
        const char* chains;
    };
    // A chain runs on while the vertex it reaches has one way in and one way out. In the second
    // case A>B ends at B because two edges leave it; in the third A>C ends at C because two enter.
    // The weight is the sum over the edges, 1 + 2 + 3 = 6 in the first case.
    const Case cases[] = {
        {"A>B:1 B>C:2 C>D:3", "A>B>C>D:6"},
        {"A>B:1 B>C:1 B>D:1 D>E:1", "A>B:1 B>C:1 B>D>E:2"},
        {"A>C:1 B>C:1 C>D:1", "A>C:1 B>C:1 C>D:1"},
        {"P>Q:1 S>T:1 G", "P>Q:1 S>T:1"},
        // Only cycles: no source, no chain.
        {"A>B:1 B>C:1 C>A:1", ""},
        // A chain that comes back to its start vertex stops there.
        {"S>V:1 V>X:1 X>V:1 V>T:1", "S>V:1 V>X>V:2 V>T:1"},
        {"S>A:1 A>B:1 B>A:1", "S>A:1 A>B>A:2"},
        {"", ""},
    };
    for (const Case& c : cases) {
        KmerGraph f(1, c.graph);
        EdgeChainList chains;
        f.graph.collectChains(chains);
        EXPECT_EQ(chainsText(f, chains), c.chains) << c.graph;
        EXPECT_EQ(chains.graph, &f.graph);
    }
}

TEST(EdgeChainTest, PruneLowWeightChains)
{
    struct Case {
        const char* what;
        const char* graph;
        int pruneFactor;
        const char* vertices;
        const char* edges;
    };
    // A chain stays when it has a reference edge or one edge that reaches the threshold. At 2,
    // A>X>Y>Z with 1, 3, 1 stays whole, while A>X>Y written 9/1 goes, because the number after the
    // slash is the one compared. At 0 even edges of weight 0 pass.
    const Case cases[] = {
        {"p = 0 keeps every edge, not a lone vertex", "S>A:0 A>B:0 G", 0, "S A B", "S>A A>B"},
        {"one reference edge keeps its chain", "S>A:1 A>B:1r B>C:1", 2, "S A B C", "S>A A>B B>C"},
        {"a weak dead end goes", "S>A:5r A>B:5r B>T:5r A>X:1 X>Y:1", 2, "S A B T", "S>A A>B B>T"},
        {"one strong edge keeps its chain", "S>A:5r A>B:5r B>T:5r A>X:1 X>Y:3 Y>Z:1", 2, "S A B T X Y Z",
         "S>A A>B B>T A>X X>Y Y>Z"},
        {"the pruning multiplicity decides", "S>A:5r A>B:5r A>X:9/1 X>Y:9/1", 2, "S A B", "S>A A>B"},
        {"equal to the threshold is support", "S>A:5r A>B:5r A>X:2 X>Y:1", 2, "S A B X Y", "S>A A>B A>X X>Y"},
        {"a pure cycle has no chain to prune", "A>B:1 B>C:1 C>A:1", 5, "A B C", "A>B B>C C>A"},
        {"a weak loop back to its start goes", "S>V:5 V>X:1 X>V:1 V>T:5", 2, "S V T", "S>V V>T"},
    };
    for (const Case& c : cases) {
        KmerGraph f(1, c.graph);
        f.graph.pruneLowWeightChains(c.pruneFactor);
        EXPECT_EQ(verticesText(f.graph), c.vertices) << c.what;
        EXPECT_EQ(edgesText(f.graph), c.edges) << c.what;
        // pruneChains must leave the same edges; it gets its own graph because f is already
        // pruned.
        KmerGraph g(1, c.graph);
        g.graph.pruneChains(c.pruneFactor);
        EXPECT_EQ(edgesText(g.graph), c.edges) << c.what;
    }
}

TEST(EdgeChainTest, MarkSupportedChains)
{
    struct Case {
        const char* what;
        const char* graph;
        const char* black;
        const char* kept;  // edges after the multi-k-mer flow
    };
    const Case cases[] = {
        // Without the stop at the reference source, P>S would join S>A>T.
        {"chains stop at the reference source", "P>S:1 S>A:5r A>T:5r", "S>A A>T", "S>A A>T"},
        {"branches are judged apart", "S>A:5r A>B:1 B>C:1 A>X:1 X>Y:3 Y>Z:1", "S>A A>X X>Y Y>Z",
         "S>A A>X X>Y Y>Z"},
        {"a loop back to its start is one chain", "S>V:5 V>X:1 X>V:1 V>T:5", "S>V V>T", "S>V V>T"},
        {"a pure cycle has no start vertex", "A>B:5 B>C:5 C>A:5", "", ""},
    };
    for (const Case& c : cases) {
        KmerGraph f(1, c.graph);
        // All edges start white, so a black one can only have got its colour from the marking.
        for (auto e : f.graph.edges()) e->color = COLOR_WHITE;
        f.graph.markSupportedChains(2);
        EXPECT_EQ(coloured(f, COLOR_BLACK), c.black) << c.what;
        // The multi-k-mer assembler keeps only the marked edges.
        for (auto e : f.graph.edges())
            if (e->color != COLOR_BLACK) f.graph.remove_edge(e);
        f.graph.removeSingletonOrphanVertices();
        // A cycle without a start vertex is never marked, so this flow drops it whole, whereas
        // pruneLowWeightChains leaves such a cycle in place.
        EXPECT_EQ(edgesText(f.graph), c.kept) << c.what;
    }
    // An unsupported chain leaves whatever colour its edges had.
    KmerGraph f(1, "S>A:5r A>B:1 B>C:1 A>D:5");
    f.graph.edge(f["A"], f["B"])->color = COLOR_GRAY;
    int ignored = 0;
    // Called with a second argument, it leaves the weak edge in the graph: A>B, with 1 below 2, is
    // still there and still gray, while S>A and A>D turn black.
    f.graph.pruneLowWeightChains(2, &ignored);
    EXPECT_EQ(coloured(f, COLOR_GRAY), "A>B");
    EXPECT_EQ(coloured(f, COLOR_BLACK), "S>A A>D");
}

TEST(EdgeChainTest, AdaptiveSelectionStopsAfterMaxVariants)
{
    // The seed is S>A (greatest first k-mer); five equal branches leave A.
    // Each chain leaving A after the first adds a variant; the one that
    // passes maxVariants is still accepted.
    struct Case {
        int maxVariants;
        size_t errors;
    };
    // There are six chains. Limit 0 accepts the seed, the first branch and the second, whose
    // variant passes the limit, so 6 - 3 = 3 errors remain. Each step up to 3 accepts one more. A
    // negative limit accepts nothing, not even the seed.
    const Case cases[] = {{-1, 6}, {-5, 6}, {0, 3}, {1, 2}, {2, 1}, {3, 0}, {100, 0}};
    for (const Case& c : cases) {
        KmerGraph f(1, "S>A:20r A>B:20 A>C:20 A>D:20 A>E:20 A>F:20");
        EdgeChainList chains;
        f.graph.collectChains(chains);
        const std::vector<uint32_t> errors = f.graph.selectErrorChains(chains, 0.001, 1.0, 4.0, c.maxVariants);
        EXPECT_EQ(errors.size(), c.errors) << c.maxVariants;
        // Strictly ascending, so no chain is listed twice.
        for (size_t i = 1; i < errors.size(); ++i) EXPECT_LT(errors[i - 1], errors[i]);
    }
}

TEST(EdgeChainTest, AdaptivePrune)
{
    struct Case {
        const char* what;
        const char* graph;
        int maxVariants;
        const char* vertices;
    };
    // Two ways from B to E pass the seeding threshold at both ends; the
    // third makes B and E seed vertices.
    const std::string twoWays = "S>A:50 A>T:50 P>B:10 Q>B:10 B>C:10 C>E:10 B>D:10 D>E:10 E>F:10 E>G:10";
    // Both strings must outlive cases, which holds only their c_str() pointers.
    const std::string threeWays = twoWays + " B>H:10 H>E:10";
    // Weight alone does not keep a chain: in the first case A>X>Y goes although its edges weigh
    // 10. P>Q>R is dropped without a reference edge and kept whole with one. The lone G stays
    // here, unlike in pruneLowWeightChains, which removes it.
    const Case cases[] = {
        {"nothing accepted: only reference chains stay", "S>A:10r A>T:10r A>X:10 X>Y:10", -1, "S A T"},
        {"source-to-sink chains score 0: only the seed is taken", "S>A:5 A>T:5 P>Q:3 Q>R:3", 100, "S A T"},
        {"a rejected reference chain stays", "S>A:5 A>T:5 P>Q:3r Q>R:3", 100, "S A T P Q R"},
        {"a count of 2 seeds nothing", twoWays.c_str(), 100, "S A T"},
        {"a count of 3 seeds", threeWays.c_str(), 100, "S A T P B Q C E D F G H"},
        {"no chains", "G", 100, "G"},
    };
    for (const Case& c : cases) {
        KmerGraph f(1, c.graph);
        f.graph.adaptivePrune(c.maxVariants, 0.001, 1.0, 4.0);
        EXPECT_EQ(verticesText(f.graph), c.vertices) << c.what;
        KmerGraph g(1, c.graph);
        g.graph.pruneChainsAdaptively(c.maxVariants, 0.001, 1.0, 4.0);
        EXPECT_EQ(edgesText(g.graph), edgesText(f.graph)) << c.what;
    }
}
