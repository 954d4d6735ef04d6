/*
 * Runs the passes that clean, check and convert assembly graphs on small graphs written as text,
 * and compares what is left with expected text. Vertex, edge and adjacency order count as part of
 * the result, not only the members. Many passes work from the reference source and sink, which
 * come from reference edges, from a lone vertex or from a refSource the test sets before the call.
 * Several cases run on both the k-mer graph and the sequence graph, so that the two instances of
 * the shared code must agree. The last test builds no graph text but counts calls on a timer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "GraphFixture.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqBaseGraphUtil.h"
#include "base/TimerStats.h"

using namespace GRAPH;
using asmtest::adjacencyText;
using asmtest::edgesText;
using asmtest::KmerGraph;
using asmtest::StringGraph;
using asmtest::verticesText;

namespace {

typedef SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge> KmerUtil;
typedef SeqBaseGraphUtil<SeqStringVertex, SimpleEdge> StringUtil;

// The whole printed graph as one string, so that a test can show that a conversion left its input
// as it was.
std::string dot(const SeqKmerGraph& g)
{
    std::ostringstream out;
    g.printGraph(out);
    return out.str();
}

}  // namespace

// Removing a vertex must also take its edges out of its neighbours' lists without reordering the
// rest. A null handle returns false and changes nothing.
TEST(GraphCleanupTest, RemoveVertexKeepsTheOrderOfWhatRemains)
{
    struct Case {
        const char* graph;
        const char* remove;  // "" for the null handle
        bool result;
        const char* vertices;
        const char* edges;
        const char* adjacency;
    };
    // A self-loop stands in both the out-list and the in-list of its vertex. In the third case ACG
    // has five list entries but four distinct edges, so 6 - 4 = 2 edges remain; counting the loop
    // twice would give 1.
    const Case cases[] = {
        {"AAC>ACG:1 ACG>CGT:1", "", false, "AAC ACG CGT", "AAC>ACG ACG>CGT", "AAC:ACG,| ACG:CGT,|AAC, CGT:|ACG,"},
        // A lone self-loop goes once with its vertex.
        {"AAA>AAA:2 AAC>ACG:1", "AAA", true, "AAC ACG", "AAC>ACG", "AAC:ACG,| ACG:|AAC,"},
        // A self-loop among other edges; the rest keep their order.
        {"AAC>ACG:1 ACG>CGT:1 ACG>ACG:1 CGT>GTA:1 AAC>CGT:1 GTA>ACG:1", "ACG", true, "AAC CGT GTA",
         "CGT>GTA AAC>CGT", "AAC:CGT,| CGT:GTA,|AAC, GTA:|CGT,"},
        {"AAC>ACG:1 AAC>CGT:1 AAC>GTA:1 CGT>GTA:1", "AAC", true, "ACG CGT GTA", "CGT>GTA",
         "ACG:| CGT:GTA,| GTA:|CGT,"},
    };
    for (const Case& c : cases) {
        KmerGraph f(3, c.graph);
        const size_t v0 = f.graph.num_vertices();
        EXPECT_EQ(f.graph.removeVertex(*c.remove ? f[c.remove] : f.graph.null_vertex()), c.result) << c.graph;
        EXPECT_EQ(f.graph.num_vertices(), v0 - (c.result ? 1 : 0)) << c.graph;
        EXPECT_EQ(verticesText(f.graph), c.vertices) << c.graph;
        EXPECT_EQ(edgesText(f.graph), c.edges) << c.graph;
        EXPECT_EQ(adjacencyText(f.graph), c.adjacency) << c.graph;
        // Counted by walking the edges, so that num_edges() is held against what the graph really
        // yields.
        size_t edges = 0;
        for (auto e : f.graph.edges()) edges += e != nullptr;
        EXPECT_EQ(f.graph.num_edges(), edges) << c.graph;
    }
}

// A graph of one vertex is its own reference source and sink, and every
// pass leaves it in place.
TEST(GraphCleanupTest, OneVertexSurvivesEveryPass)
{
    // Each entry pairs a name for the failure text with a pass. The thresholds go beyond anything
    // a graph without edges could meet, such as 5 and 100, to show that a lone reference vertex is
    // not pruned for lack of weight.
    const std::vector<std::pair<const char*, std::function<void(SeqKmerGraph&)>>> passes = {
        {"removeSingletonOrphanVertices", [](SeqKmerGraph& g) { g.removeSingletonOrphanVertices(); }},
        {"removePathsNotConnectedToRef", [](SeqKmerGraph& g) { KmerUtil::removePathsNotConnectedToRef(g); }},
        {"trimNonRefBeyondRefEnds", [](SeqKmerGraph& g) { g.trimNonRefBeyondRefEnds(); }},
        {"pruneLowWeightChains 0", [](SeqKmerGraph& g) { g.pruneLowWeightChains(0); }},
        {"pruneLowWeightChains 5", [](SeqKmerGraph& g) { g.pruneLowWeightChains(5); }},
        {"markSupportedChains", [](SeqKmerGraph& g) { g.markSupportedChains(2); }},
        {"adaptivePrune -1", [](SeqKmerGraph& g) { g.adaptivePrune(-1, 0.001, 1.0, 4.0); }},
        {"adaptivePrune 100", [](SeqKmerGraph& g) { g.adaptivePrune(100, 0.001, 1.0, 4.0); }},
        {"hasCycle", [](SeqKmerGraph& g) { EXPECT_FALSE(g.hasCycle()); }},
    };
    for (const auto& p : passes) {
        // A new graph for each pass, so that no pass works on what an earlier one left behind.
        KmerGraph f(4, "ACGT");
        EXPECT_EQ(f.graph.get_ref_source(), f["ACGT"]);
        EXPECT_EQ(f.graph.get_ref_sink(), f["ACGT"]);
        p.second(f.graph);
        EXPECT_EQ(verticesText(f.graph), "ACGT") << p.first;
        IdFactory ids;
        // A vertex without in-edges keeps its full k-mer in the sequence graph, hence ACGT and not
        // just its last base.
        std::unique_ptr<SeqStringGraph> s(f.graph.toSequenceGraph(ids));
        EXPECT_EQ(verticesText(*s), "ACGT") << p.first;
    }
    // Here the passes run one after another on the same sequence graph, so each must leave it fit
    // for the next.
    StringGraph s(4, "ACGT");
    StringUtil::removePathsNotConnectedToRef(s.graph);
    s.graph.trimNonRefBeyondRefEnds();
    s.graph.removeSingletonOrphanVertices();
    EXPECT_EQ(verticesText(s.graph), "ACGT");
    EXPECT_TRUE(StringUtil::referencePathMatches(s.graph, "ACGT", 4));
}

TEST(GraphCleanupTest, SingletonOrphans)
{
    struct Case {
        const char* graph;
        const char* cachedSource;  // "" when none
        const char* left;
    };
    // Vertices go in vertex order: once AAA, CCC and GGG are gone, TTT is a graph of one vertex
    // and thus its own reference source, which is spared. A cached source is spared from the
    // start, so with CCC cached TTT goes as well. Vertices with an edge stay, whether or not it is
    // a reference edge.
    const Case cases[] = {
        // Without a cached source only the last one left alone counts.
        {"AAA CCC GGG TTT", "", "TTT"},
        {"AAA CCC GGG TTT", "CCC", "CCC"},
        {"AAA ACG>CGT:1 GGG", "", "ACG CGT"},
        {"AAA ACG>CGT:1r GGG", "", "ACG CGT"},
        {"AAA ACG>CGT:1 GGG", "GGG", "ACG CGT GGG"},
    };
    for (const Case& c : cases) {
        KmerGraph f(3, c.graph);
        // Set by hand, since an isolated vertex has no reference edge that would make it the
        // source.
        if (*c.cachedSource) f.graph.refSource = f[c.cachedSource];
        f.graph.removeSingletonOrphanVertices();
        EXPECT_EQ(verticesText(f.graph), c.left) << c.graph << " / " << c.cachedSource;
        StringGraph s(3, c.graph);
        if (*c.cachedSource) s.graph.refSource = s[c.cachedSource];
        s.graph.removeSingletonOrphanVertices();
        EXPECT_EQ(verticesText(s.graph), c.left) << c.graph << " / " << c.cachedSource;
    }
}

TEST(GraphCleanupTest, TrimNonRefBeyondRefEnds)
{
    struct Case {
        const char* what;
        const char* graph;
        const char* cachedSource;
        const char* vertices;
        const char* edges;
    };
    // The walks go up from the source and down from the sink over non-reference edges. In the
    // fourth case U>V>S and T>D>E go, but S>B>T stays because it lies between the two ends,
    // although it is no reference path.
    const Case cases[] = {
        {"no reference edge: no source, no change", "A>C:1 C>G:1 G>T:1", "", "A C G T", "A>C C>G G>T"},
        {"a reference cycle has no source", "A>C:1r C>A:1r G>A:1", "", "A C G", "A>C C>A G>A"},
        // Source to x to source: both edges go, each once, and x with them.
        {"cycle through the source", "S>X:1 X>S:1 S>A:1r A>B:1r", "", "S A B", "S>A A>B"},
        {"upstream and downstream branches", "U>V:3 V>S:3 S>A:1r A>T:1r T>D:2 D>E:2 S>B:1 B>T:1", "",
         "S A T B", "S>A A>T S>B B>T"},
        // A reference edge stops the upstream walk: P>S stays, so does Q>P.
        {"a cached source behind a reference edge", "Q>P:1 P>S:1r S>A:1r W>S:1", "S", "Q P S A",
         "Q>P P>S S>A"},
        {"a loop downstream of the sink", "S>T:1r T>X:1 X>Y:1 Y>X:1 X>T:1", "", "S T", "S>T"},
    };
    for (const Case& c : cases) {
        StringGraph s(3, c.graph);
        if (*c.cachedSource) s.graph.refSource = s[c.cachedSource];
        s.graph.trimNonRefBeyondRefEnds();
        EXPECT_EQ(verticesText(s.graph), c.vertices) << c.what;
        EXPECT_EQ(edgesText(s.graph), c.edges) << c.what;
    }
}

TEST(GraphCleanupTest, RemovePathsNotConnectedToRef)
{
    struct Case {
        const char* what;
        const char* graph;
        const char* vertices;
    };
    // A vertex stays only if the source reaches it and it reaches the sink. Weight plays no part:
    // A>X:4 and Z>A:5 go although the reference edges have multiplicity 1. In the third case Z
    // does reach T, but S does not reach Z.
    const Case cases[] = {
        {"a dangling branch goes", "S>A:1r A>B:1r B>T:1r A>X:4 X>Y:4", "S A B T"},
        {"a bubble stays", "S>A:1r A>B:1r B>T:1r A>X:4 X>B:4", "S A B T X"},
        {"a head that the source cannot reach goes", "Z>A:5 S>A:1r A>T:1r", "A S T"},
        {"a cycle on the path stays", "S>A:1r A>T:1r A>X:1 X>A:1", "S A T X"},
        {"isolated vertices go", "G S>T:1r C", "S T"},
    };
    for (const Case& c : cases) {
        StringGraph s(3, c.graph);
        StringUtil::removePathsNotConnectedToRef(s.graph);
        EXPECT_EQ(verticesText(s.graph), c.vertices) << c.what;
        // The k-mer graph instance keeps the same vertices.
        KmerGraph k(1, c.graph);
        // The k-mer length is 1 here because the vertex names are single letters.
        KmerUtil::removePathsNotConnectedToRef(k.graph);
        EXPECT_EQ(verticesText(k.graph), c.vertices) << c.what;
    }
}

// Without a source or a sink the pass must stop the process and not go on to remove everything.
// The parentheses are escaped because the expected message is a regular expression.
TEST(GraphCleanupTest, RemovePathsNeedsBothReferenceEnds)
{
    KmerGraph empty(3);
    EXPECT_DEATH(KmerUtil::removePathsNotConnectedToRef(empty.graph), "refSourceVertex != graph.null_vertex\\(\\)");
    // Two vertices without edges, so the rule for a lone vertex does not supply a sink. Setting
    // the source by hand gets past the first check, so that the second one is the one that fails.
    StringGraph noSink(3, "AAA CCC");
    noSink.graph.refSource = noSink["AAA"];
    EXPECT_DEATH(StringUtil::removePathsNotConnectedToRef(noSink.graph), "refSinkVertex != graph.null_vertex\\(\\)");
}

TEST(GraphCleanupTest, MarkReachable)
{
    // in follows edges backwards and out follows them forwards; the start is black even when both
    // are off. From C, forwards gives D and F, backwards gives B and then A and E.
    struct Case {
        bool in, out;
        const char* black;
    };
    // A>B>C>D with E>B and C>F; started from C.
    const Case cases[] = {
        {false, true, "C D F"},
        {true, false, "A B C E"},
        {true, true, "A B C D E F"},
        {false, false, "C"},
    };
    for (const Case& c : cases) {
        StringGraph s(1, "A>B:1 B>C:1 C>D:1 E>B:1 C>F:1");
        s.graph.markReachable(s["C"], c.in, c.out);
        std::string black;
        for (auto v : s.graph.vertices()) {
            EXPECT_TRUE(v->color == COLOR_BLACK || v->color == COLOR_WHITE);
            if (v->color == COLOR_BLACK) black += (black.empty() ? "" : " ") + v->data.sequence;
        }
        EXPECT_EQ(black, c.black) << c.in << c.out;
    }
}

// A cycle exists when the depth-first visit meets a vertex still on its current path. Meeting a
// finished one, as at GTT in the diamond, does not count.
TEST(GraphCleanupTest, CycleTest)
{
    struct Case {
        const char* graph;
        bool cycle;
    };
    const Case cases[] = {
        {"AAA>AAA:1", true},
        {"ACG>CGT:1 CGT>GTA:1", false},
        {"ACG>CGT:1 CGT>ACG:1", true},
        // Only reached from the second vertex in vertex order.
        {"TTT ACG>CGT:1 CGT>GTA:1 GTA>CGT:1", true},
        // A diamond's second way in is a cross edge, not a back edge.
        {"ACG>CGT:1 ACG>CGA:1 CGT>GTT:1 CGA>GTT:1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        KmerGraph f(3, c.graph);
        EXPECT_EQ(f.graph.hasCycle(), c.cycle) << c.graph;
        // Every vertex ends black even when a cycle was found, so the search does not leave the
        // graph half coloured.
        for (auto v : f.graph.vertices()) EXPECT_EQ(v->color, COLOR_BLACK) << c.graph;
    }
    // One visit blackens only what it reaches; the piece-by-piece form of
    // the test finds the cycle from the later start.
    KmerGraph f(3, "ACG>CGT:1 GTA>TAC:1 TAC>GTA:1");
    // cycleVisit relies on the colours it finds, so they must be reset to white before the first
    // call.
    for (auto v : f.graph.vertices()) v->color = COLOR_WHITE;
    bool found = false;
    f.graph.cycleVisit(f["ACG"], found);
    EXPECT_FALSE(found);
    EXPECT_EQ(f["GTA"]->color, COLOR_WHITE);
    EXPECT_EQ(f["CGT"]->color, COLOR_BLACK);
    // GTA is still white from the visit above, so this start is not skipped; GTA>TAC>GTA then
    // closes the cycle.
    f.graph.findCycleFrom(f["GTA"], found);
    EXPECT_TRUE(found);
}

TEST(GraphCleanupTest, ToSequenceGraph)
{
    // A parallel pair merges: counts add, the reference flag is or-ed, but
    // the ends' reference marks come only from a created reference edge.
    KmerGraph f(3, "ACG>CGT:2 CGT>GTT:1r CGT>GTA:4 GTA>TAC:1");
    // add_edge puts a second ACG>CGT beside the first, giving the parallel pair with counts 2 and
    // 3 of which only this one is a reference edge.
    f.graph.add_edge(f["ACG"], f["CGT"], MultiSampleEdge(true, 3, 1));
    f.graph[f["GTA"]].labelMark = '+';
    const std::string before = dot(f.graph);
    IdFactory ids;
    // Starting at 40 shows that the new vertices take their ids from this factory, in vertex
    // order: ACG 40, CGT 41, GTT 42, GTA 43, TAC 44.
    ids.nextId = 40;
    std::unique_ptr<SeqStringGraph> s(f.graph.toSequenceGraph(ids));
    EXPECT_EQ(dot(f.graph), before);
    EXPECT_EQ(s->kmerSize, 3);
    // Only ACG has no in-edge and keeps all its bases; each other vertex keeps just the last base
    // of its k-mer.
    EXPECT_EQ(verticesText(*s), "ACG T T A C");
    ASSERT_EQ(s->num_edges(), 4u);
    std::vector<std::string> got;
    for (auto e : s->edges())
        got.push_back(std::to_string((*s)[e->source].id) + ">" + std::to_string((*s)[e->target].id) + ":" +
                      std::to_string((*s)[e].multiplicity) + ((*s)[e].isRef ? "r" : ""));
    // The merged edge has 2 + 3 = 5 and the reference flag of its second half.
    EXPECT_EQ(got, (std::vector<std::string>{"40>41:5r", "41>42:1r", "41>43:4", "43>44:1"}));
    std::string marks, labels;
    for (auto v : s->vertices()) {
        marks += (*s)[v].isRef ? 'R' : '-';
        labels += (*s)[v].labelMark ? (*s)[v].labelMark : '.';
    }
    // Vertices 41 and 42 are marked by CGT>GTT. Vertex 40 is not, because 40>41 was created from
    // the non-reference edge and got its flag only in the merge.
    EXPECT_EQ(marks, "-RR--");
    EXPECT_EQ(labels, "...+.");
    // The path ACG CGT GTA TAC spells ACGTAC: no k-mer overlap repeated.
    std::string path;
    // Vertex 42 is GTT's, a side branch off CGT, so it is left out: ACG, T, A and C remain.
    for (auto v : s->vertices())
        if ((*s)[v].id != 42) path += (*s)[v].sequence;
    EXPECT_EQ(path, "ACGTAC");
}

TEST(GraphCleanupTest, ReferencePathMatches)
{
    struct Case {
        const char* graph;
        const char* haplotype;
        bool same;
        const char* path;
    };
    // The path joins the vertex sequences along the reference edges: ACG, T and TA give ACGTTA.
    // The branch T>C is not followed although its multiplicity is higher. Both lengths must agree,
    // so neither a five-base prefix nor a seven-base extension matches.
    const Case cases[] = {
        {"ACG>T:1r T>TA:1r T>C:2", "ACGTTA", true, "ACGTTA"},
        {"ACG>T:1r T>TA:1r", "ACGTTC", false, "ACGTTA"},
        // A path that runs longer than the haplotype is a mismatch too.
        {"ACG>T:1r T>TA:1r", "ACGTT", false, "ACGTTA"},
        {"ACG>T:1r T>TA:1r", "ACGTTAA", false, "ACGTTA"},
        {"ACGT", "ACGT", true, "ACGT"},
    };
    for (const Case& c : cases) {
        StringGraph s(3, c.graph);
        std::string path;
        EXPECT_EQ(StringUtil::referencePathMatches(s.graph, c.haplotype, strlen(c.haplotype), &path), c.same)
            << c.graph << " " << c.haplotype;
        // The path is filled in whole on a mismatch too, so a caller can report it.
        EXPECT_EQ(path, c.path);
    }
    // More than one vertex and no reference edge leaves no source to start from, which ends the
    // process.
    StringGraph none(3, "AAA>CCC:1 GGG");
    EXPECT_DEATH(StringUtil::referencePathMatches(none.graph, "AAA", 3), "get_ref_source\\(\\) != ");
}

TEST(GraphCleanupTest, BuilderDestructionCountsOnTheClearTimer)
{
    // The quotation marks are part of the timer's name, so the lookup must include them.
    TimerStats* clear = TimerStats::lookup("\"assemble_kg_build_clear\"");
    const std::string ref = "ACGTTGCAAC";
    ReadSequenceList list(1, 0);
    list.addSequence("ref", defaultSampleName, ref.data(), 0, (int)ref.size(), 1, true, 0, (int)ref.size());
    // One and three builders tell a count per destruction from a count made once.
    for (int n : {1, 3}) {
        // The timer is shared by the whole process and may already have calls from other tests, so
        // only the difference counts.
        const uint64_t before = clear->calls();
        for (int i = 0; i < n; ++i) {
            KMerFactory factory;
            // Declared after the factory it refers to, so it is destroyed first, at the end of
            // each round. That destruction adds the call counted below.
            ReadSequenceKmerGraphBuilder b(factory, list, 4, true, false, false, 1, false);
            b.buildKmerCaches();
        }
        EXPECT_EQ(clear->calls(), before + (uint64_t)n);
    }
}
