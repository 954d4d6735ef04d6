/*
 * Tests the assembly graph from the bottom up: k-mer interning and hashing, the counts an edge
 * keeps per sample group, the graph's vertices and edges, and its conversion into a sequence
 * graph. KmerFixture joins these parts: it interns a k-mer, wraps the record in a vertex and adds
 * edges through the graph's own factory method. Vertex ids follow creation order, and many
 * expectations rely on that. A count belongs to the current group until
 * flushSingleSampleMultiplicity closes the group.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/MultiSampleEdge.h"
#include "algo/assembler/SeqBaseGraph.h"
#include "AllocCounter.h"

using namespace GRAPH;

namespace {

// A k-mer graph over texts the fixture keeps alive.
struct KmerFixture {
    KMerFactory factory;
    IdFactory ids;
    SeqKmerGraph graph;
    // The factory keeps pointers to the bases instead of copying them. Each string is allocated on
    // its own, because growth of a plain vector of strings would move short ones, whose characters
    // lie inside the string object.
    std::vector<std::unique_ptr<std::string>> texts;

    // ids is declared before graph and so is already constructed when the graph receives it.
    explicit KmerFixture(int k, int capacity = 1) : graph(k, ids, capacity) {}
    SeqKmerGraph::Vertex vertex(const std::string& kmer)
    {
        texts.emplace_back(new std::string(kmer));
        const char* b = texts.back()->c_str();
        // intern returns the id and whether the k-mer was new; only the id matters here.
        const int32_t id = factory.intern(b, (int)kmer.size(), kmerHash(b, (int)kmer.size())).first;
        MultiSampleKmerVertex d;
        d.kmer = factory.kmer(id);
        d.kmerIdx = id;
        return graph.createVertex(d);
    }
    SeqKmerGraph::Edge edge(SeqKmerGraph::Vertex u, SeqKmerGraph::Vertex v, bool ref, int m)
    {
        // createEdge hands over ownership. The object serves as a template for addEdge and is
        // freed on return, so the handle given back must refer to the graph's own edge.
        std::unique_ptr<MultiSampleEdge> e(graph.createEdge(ref, m));
        return graph.addEdge(u, v, *e);
    }
};

}  // namespace

TEST(KMerFactoryTest, InternsByBasesAndHash)
{
    KMerFactory f;
    const std::string a = "ACGTACGT", b = "TTACGTAC";
    // The same k-mer at two addresses: one id, backed by the first bases.
    const auto first = f.intern(a.data(), 4, kmerHash(a.data(), 4));
    // b from offset 2 on reads ACGT, the same four bases as the start of a.
    const auto again = f.intern(b.data() + 2, 4, kmerHash(b.data() + 2, 4));
    EXPECT_TRUE(first.second);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(first.first, again.first);
    EXPECT_EQ(f.kmer(first.first)->bases, a.data());
    // A forced collision: equal hash, different bases, two ids.
    const auto other = f.intern(b.data(), 4, kmerHash(a.data(), 4));
    EXPECT_TRUE(other.second);
    EXPECT_NE(other.first, first.first);
    EXPECT_EQ(f.size(), 2);
    // Interning alone links nothing: the successor slots of a fresh entry hold -1.
    for (int32_t s : f.entry(0).successors) EXPECT_EQ(s, -1);
}

TEST(KMerFactoryTest, RecordsComeInBlocksOf256AndSurviveGrowth)
{
    KMerFactory f;
    std::vector<std::string> kmers;
    for (int i = 0; i < 5000; ++i) {
        std::string s;
        // Spells i in base 4, lowest digit first: 6 is 2 + 1 * 4 and gives GCAAAAAA. Eight digits
        // tell 65536 numbers apart, so the 5000 k-mers are all distinct.
        for (int j = 0; j < 8; ++j) s += "ACGT"[(i >> (2 * j)) & 3];
        kmers.push_back(s);
    }
    // Interning starts only once kmers is complete, since a growing vector would move the strings
    // and leave the stored base pointers dangling.
    for (const std::string& s : kmers) f.intern(s.data(), 8, kmerHash(s.data(), 8));
    EXPECT_EQ(f.size(), 5000);
    // Rounds up: 19 blocks hold 4864 records, so 5000 need 20.
    EXPECT_EQ(f.blockCount(), (5000u + 255) / 256);
    for (int i = 0; i < 5000; ++i) {
        // Interning again must find the old record, with ids equal to insertion order and the base
        // pointer unchanged after all the growth.
        const auto r = f.intern(kmers[i].data(), 8, kmerHash(kmers[i].data(), 8));
        ASSERT_FALSE(r.second);
        ASSERT_EQ(r.first, i);
        ASSERT_EQ(f.kmer(i)->bases, kmers[i].data());
    }
}

TEST(KMerFactoryTest, RolledHashEqualsDirectHash)
{
    // Lower case, N and Z are included because the rolled hash has to agree with the direct one on
    // any character, not just on the four bases.
    const std::string s = "ACGTTGCAnNZzACGGT";
    for (int k : {1, 3, 7}) {
        // The power depends only on k, so one value serves every step along the string.
        const uint64_t p = kmerHashPower(k);
        int64_t h = kmerHash(s.data(), k);
        for (size_t i = 1; i + k <= s.size(); ++i) {
            // Moves the window by one: with k = 3 and i = 1 it drops s[0] and takes in s[3].
            h = kmerHashRoll(h, p, s[i - 1], s[i + k - 1]);
            ASSERT_EQ(h, kmerHash(s.data() + i, k)) << k << " " << i;
        }
    }
}

TEST(MultiSampleEdgeTest, PerSampleHeap)
{
    struct Case {
        std::vector<uint64_t> groupCounts;  // counts per group, creation in the first
        size_t capacity;
        // multiplicity is the sum over all groups. pruning is the capacity-th largest group count,
        // or the smallest if there are fewer groups: 5, 2, 7 gives 7 at capacity 1 and 5 at
        // capacity 2, while 6, 1, 2 at capacity 7 gives 1.
        int32_t multiplicity, pruning;
    };
    const Case cases[] = {
        // Created with 1 in the first of three groups whose counts are 5, 2, 7.
        {{5, 2, 7}, 1, 14, 7},
        {{5, 2, 7}, 2, 14, 5},
        // Seen 3 times in the first group (creation included), 5 in the second.
        {{3, 5}, 1, 8, 5},
        {{3}, 1, 3, 3},
        // Capacities past the counts held in place: the heap spills and
        // still keeps the largest.
        {{5, 2, 7, 1, 9, 4, 3, 8}, 5, 39, 4},
        {{5, 2, 7, 1, 9, 4, 3, 8}, 4, 39, 5},
        {{6, 1, 2}, 7, 9, 1},
    };
    for (const Case& c : cases) {
        MultiSampleEdge e(false, 1, c.capacity);
        for (size_t g = 0; g < c.groupCounts.size(); ++g) {
            // The constructor has already counted 1 for the first group, so a count of 5 needs
            // only 4 more.
            const uint64_t already = g == 0 ? 1 : 0;
            e.incMultiplicity(c.groupCounts[g] - already);
            // Closes the group. Without it the next increment would add to the same group, and the
            // heap would see sums in place of separate counts.
            e.flushSingleSampleMultiplicity();
        }
        EXPECT_EQ(e.multiplicity, c.multiplicity) << c.capacity;
        EXPECT_EQ(e.pruningMultiplicity(), c.pruning) << c.capacity;
        EXPECT_LE(e.singleSampleMultiplicities.size(), c.capacity);
    }
    // The count pushed at creation takes part like any other.
    MultiSampleEdge fresh(true, 4, 2);
    EXPECT_EQ(fresh.pruningMultiplicity(), 4);
    fresh.flushSingleSampleMultiplicity();
    EXPECT_EQ(fresh.pruningMultiplicity(), 4);
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// A graph makes edge data for every new k-mer pair of every read: with the
// few groups of a usual run it holds its counts without an allocation, and
// copies of it share nothing.
TEST(MultiSampleEdgeTest, FewGroupsTakeNoAllocation)
{
    for (size_t capacity : {1, 2, 3}) {
        const long before = testutil::allocationCount();
        MultiSampleEdge e(false, 2, capacity);
        for (int g = 0; g < 6; ++g) {
            // The six groups get 0, 3, 1, 4, 2 and 0, so there are more of them than any capacity
            // tried and both larger and smaller counts arrive late.
            e.incMultiplicity((size_t)(3 * g % 5));
            e.flushSingleSampleMultiplicity();
        }
        MultiSampleEdge copy = e;
        // Covers construction, six flushes and the copy together, since the counter was read
        // before all of them.
        EXPECT_EQ(testutil::allocationCount(), before) << capacity;
        copy.flushSingleSampleMultiplicity();
        // Writing into the copy must leave the original's counts alone, which would fail if both
        // used the same storage.
        copy.singleSampleMultiplicities[0] = 99;
        EXPECT_NE(copy.singleSampleMultiplicities, e.singleSampleMultiplicities);
        EXPECT_EQ(e.singleSampleMultiplicities.size(), capacity);
    }
}
#endif

TEST(MultiSampleEdgeTest, LabelText)
{
    MultiSampleEdge e(false, 12, 1);
    e.singleSampleMultiplicities[0] = 4;
    EXPECT_EQ(e.labelText(), "12/4");
    // Through the base reference the label must still show both numbers, so labelText has to
    // depend on the object's real type.
    const SimpleEdge& asSimple = e;
    EXPECT_EQ(asSimple.labelText(), "12/4");
    EXPECT_EQ(SimpleEdge(false, 7).labelText(), "7");
}

TEST(SeqBaseGraphTest, AddEdgeKeepsAnExistingPairAndMarksReferenceEnds)
{
    KmerFixture f(3);
    auto a = f.vertex("ACG"), b = f.vertex("CGT");
    auto e1 = f.edge(a, b, false, 2);
    // The pair exists already, so addEdge returns the old edge and ignores both the count of 5 and
    // the reference flag. For the same reason a is not marked as reference.
    auto e2 = f.edge(a, b, true, 5);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(f.graph[e1].multiplicity, 2);
    EXPECT_FALSE(f.graph[e1].isRef);
    EXPECT_EQ(f.graph.num_edges(), 1u);
    EXPECT_FALSE(f.graph[a].isRef);
    // A new reference edge between two non-reference vertices marks both.
    auto c = f.vertex("GTA");
    f.edge(b, c, true, 1);
    EXPECT_TRUE(f.graph[b].isRef);
    EXPECT_TRUE(f.graph[c].isRef);
    EXPECT_FALSE(f.graph[a].isRef);
    // The add-or-merge form reinforces.
    MultiSampleEdge more(true, 3, 1);
    EXPECT_EQ(f.graph.addOrMergeEdge(a, b, more), e1);
    // Merging adds the counts, 2 + 3 = 5, and turns on the reference flag that addEdge left off.
    EXPECT_EQ(f.graph[e1].multiplicity, 5);
    EXPECT_TRUE(f.graph[e1].isRef);
    EXPECT_EQ(f.graph[a].id, 0);
    EXPECT_EQ(f.graph[c].id, 2);
}

TEST(SeqBaseGraphTest, RemoveVertex)
{
    KmerFixture f(3);
    // The ids are 0 to 3 in this order; the expectations below name vertices by them.
    auto a = f.vertex("ACG"), b = f.vertex("CGT"), c = f.vertex("GTA"), d = f.vertex("TAC");
    f.edge(a, b, false, 1);
    f.edge(b, c, false, 1);
    f.edge(b, b, false, 1);
    f.edge(c, d, false, 1);
    f.edge(a, c, false, 1);
    // The null handle changes nothing.
    EXPECT_FALSE(f.graph.removeVertex(f.graph.null_vertex()));
    EXPECT_EQ(f.graph.num_vertices(), 4u);
    EXPECT_EQ(f.graph.num_edges(), 5u);
    // b with its self-loop: every edge touching it goes, the loop once.
    EXPECT_TRUE(f.graph.removeVertex(b));
    EXPECT_EQ(f.graph.num_vertices(), 3u);
    EXPECT_EQ(f.graph.num_edges(), 2u);
    std::vector<int> order;
    for (auto v : f.graph.vertices()) order.push_back(f.graph[v].id);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    std::vector<std::pair<int, int>> edges;
    for (auto e : f.graph.edges()) edges.emplace_back(f.graph[e->source].id, f.graph[e->target].id);
    // Of the five edges, a-b, b-c and the loop go. The remaining c-d and a-c keep the order in
    // which they were added, not the order of their source ids.
    EXPECT_EQ(edges, (std::vector<std::pair<int, int>>{{2, 3}, {0, 2}}));
    EXPECT_EQ(f.graph.out_degree(a), 1u);
    EXPECT_EQ(f.graph.in_degree(c), 1u);
    // Ids are never reused.
    EXPECT_EQ(f.graph[f.vertex("AAA")].id, 4);
}

TEST(SeqBaseGraphTest, AdjacencyPastTwoEdgesKeepsOrderThroughRemoval)
{
    KmerFixture f(3);
    auto hub = f.vertex("AAA");
    std::vector<SeqKmerGraph::Vertex> t;
    std::vector<SeqKmerGraph::Edge> e;
    for (const char* k : {"AAC", "AAG", "AAT", "ACA", "AGA"}) {
        t.push_back(f.vertex(k));
        // The multiplicity equals the number of targets so far, so each outgoing edge carries its
        // target's id, 1 to 5, and a mix-up shows in the pairs.
        e.push_back(f.edge(hub, t.back(), false, (int)t.size()));
        f.edge(t.back(), hub, false, 1);
    }
    const auto outs = [&] {
        std::vector<std::pair<int, int>> v;
        for (const auto& a : f.graph.out_edges(hub)) v.emplace_back(f.graph[a.other].id, f.graph[a.edge].multiplicity);
        return v;
    };
    EXPECT_EQ(f.graph.in_degree(hub), 5u);
    // Drops the hub's edges to ids 2 and 4 but not the edges coming back from them, so the
    // in-degree stays at 5.
    f.graph.remove_edge(e[1]);
    f.graph.remove_edge(e[3]);
    EXPECT_EQ(outs(), (std::vector<std::pair<int, int>>{{1, 1}, {3, 3}, {5, 5}}));
    // An edge to a former neighbour is appended at the end and does not return to its old place.
    f.edge(hub, t[1], false, 7);
    EXPECT_EQ(outs(), (std::vector<std::pair<int, int>>{{1, 1}, {3, 3}, {5, 5}, {2, 7}}));
    EXPECT_TRUE(f.graph.removeVertex(t[2]));
    EXPECT_EQ(outs(), (std::vector<std::pair<int, int>>{{1, 1}, {5, 5}, {2, 7}}));
    EXPECT_EQ(f.graph.in_degree(hub), 4u);
    // Ten edges, minus two removed, plus one added, minus the two that joined t[2] and the hub.
    EXPECT_EQ(f.graph.num_edges(), 7u);
}

// The threading's in-place edge against a copied one: same counts, flags,
// per-sample heap and reference marks.
TEST(SeqBaseGraphTest, NewEdgeInPlaceEqualsACopiedOne)
{
    const struct {
        bool ref1;
        int m1;
        bool ref2;
        int m2;
    } cases[] = {{false, 2, false, 3}, {true, 5, false, 1}, {false, 1, true, 4}};
    for (const auto& c : cases) {
        KmerFixture inPlace(3, 2), copied(3, 2);
        auto a1 = inPlace.vertex("ACG"), b1 = inPlace.vertex("CGT");
        auto a2 = copied.vertex("ACG"), b2 = copied.vertex("CGT");
        auto e1 = inPlace.graph.addOrMergeNewEdge(a1, b1, c.ref1, c.m1);
        // Closes the first group, so that the second count enters the heap separately. With
        // capacity 2 both counts are kept and a wrong merge would be visible.
        inPlace.graph[e1].flushSingleSampleMultiplicity();
        EXPECT_EQ(inPlace.graph.addOrMergeNewEdge(a1, b1, c.ref2, c.m2), e1);
        // x and y are templates owned by this test; e2 is the edge inside the graph, so the later
        // flushes go to e2.
        std::unique_ptr<MultiSampleEdge> x(copied.graph.createEdge(c.ref1, c.m1));
        auto e2 = copied.graph.addOrMergeEdge(a2, b2, *x);
        copied.graph[e2].flushSingleSampleMultiplicity();
        std::unique_ptr<MultiSampleEdge> y(copied.graph.createEdge(c.ref2, c.m2));
        copied.graph.addOrMergeEdge(a2, b2, *y);
        inPlace.graph[e1].flushSingleSampleMultiplicity();
        copied.graph[e2].flushSingleSampleMultiplicity();
        EXPECT_EQ(inPlace.graph[e1].labelText(), copied.graph[e2].labelText());
        EXPECT_EQ(inPlace.graph[e1].isRef, copied.graph[e2].isRef);
        EXPECT_EQ(inPlace.graph[e1].singleSampleMultiplicities, copied.graph[e2].singleSampleMultiplicities);
        EXPECT_EQ(inPlace.graph[a1].isRef, copied.graph[a2].isRef);
        EXPECT_EQ(inPlace.graph[b1].isRef, copied.graph[b2].isRef);
    }
}

TEST(SeqBaseGraphTest, ReferenceEndsByCacheOrSearch)
{
    KmerFixture f(3);
    auto a = f.vertex("ACG");
    EXPECT_EQ(f.graph.get_ref_source(), a);  // the only vertex
    EXPECT_EQ(f.graph.get_ref_sink(), a);
    auto b = f.vertex("CGT"), c = f.vertex("GTA");
    f.edge(a, b, false, 1);
    f.edge(b, c, true, 1);
    // The answer given while a was alone does not stick: with a reference edge present, the source
    // is where that edge starts.
    EXPECT_EQ(f.graph.get_ref_source(), b);
    EXPECT_EQ(f.graph.get_ref_sink(), c);
    EXPECT_TRUE(f.graph.isRefSource(b));
    EXPECT_FALSE(f.graph.isRefSource(a));
    // A value set in refSource takes precedence over the search, and isRefSource follows it too.
    f.graph.refSource = a;
    EXPECT_EQ(f.graph.get_ref_source(), a);
    EXPECT_FALSE(f.graph.isRefSource(b));
}

TEST(SeqBaseGraphTest, KmerGraphDot)
{
    KmerFixture f(3);
    auto a = f.vertex("ACG"), b = f.vertex("CGT"), c = f.vertex("GTT");
    f.edge(a, b, true, 3);
    f.edge(b, c, false, 1);
    f.graph[b].labelMark = '+';
    std::ostringstream out;
    f.graph.printGraph(out);
    // The source vertex is labelled with its whole k-mer, the others with their last base plus any
    // mark. An edge label is the total count over the pruning count, and a reference edge gets a
    // second line for its colour.
    EXPECT_EQ(out.str(),
              "digraph assemblyGraphs {\n"
              "\tMV_0_ACG -> MV_1_CGT [label=\"3/3\"];\n"
              "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
              "\tMV_1_CGT -> MV_2_GTT [label=\"1/1\"];\n"
              "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
              "\tMV_1_CGT [label=\"T+\",shape=box]\n"
              "\tMV_2_GTT [label=\"T\",shape=box]\n"
              "}\n");
    std::ostringstream dotted;
    // With a threshold of 2 the edge counted once is drawn dotted, and false leaves out the
    // digraph line.
    f.graph.printGraph(dotted, 2, false);
    EXPECT_NE(dotted.str().find("MV_2_GTT [style=dotted,color=grey,label=\"1/1\"];"), std::string::npos);
    EXPECT_EQ(dotted.str().find("digraph"), std::string::npos);
}

TEST(SeqBaseGraphTest, ToSequenceGraphSpellsPathsWithoutOverlaps)
{
    KmerFixture f(3);
    auto a = f.vertex("ACG"), b = f.vertex("CGT"), c = f.vertex("GTT"), d = f.vertex("GTA");
    f.edge(a, b, true, 2);
    f.edge(b, c, true, 2);
    f.edge(b, d, false, 1);
    f.graph[c].labelMark = '+';
    IdFactory seqIds;
    // Starting at 10 shows that the new vertices take their ids from the factory passed in and do
    // not reuse 0 to 3 of the k-mer graph.
    seqIds.nextId = 10;
    std::unique_ptr<SeqStringGraph> s(f.graph.toSequenceGraph(seqIds));
    ASSERT_EQ(s->num_vertices(), 4u);
    ASSERT_EQ(s->num_edges(), 3u);
    std::vector<std::string> seqs;
    std::vector<int> ids;
    for (auto v : s->vertices()) {
        seqs.push_back((*s)[v].sequence);
        ids.push_back((*s)[v].id);
    }
    EXPECT_EQ(seqs, (std::vector<std::string>{"ACG", "T", "T", "A"}));
    EXPECT_EQ(ids, (std::vector<int>{10, 11, 12, 13}));
    // Along the reference: ACG + T + T spells ACGTT.
    std::string spelled;
    // Follows reference edges until a vertex has none going out; the walk ends because this
    // reference path has no cycle.
    for (auto v = s->get_ref_source(); v;) {
        spelled += (*s)[v].sequence;
        SeqStringGraph::Vertex next = nullptr;
        for (const auto& adj : s->out_edges(v))
            if ((*s)[adj.edge].isRef) next = adj.other;
        v = next;
    }
    EXPECT_EQ(spelled, "ACGTT");
    std::ostringstream out;
    s->printGraph(out, 2, true);
    // Sequence-graph edges carry a plain count, so the label is 1 and not 1/1; the mark set on c
    // has come along to vertex 12.
    EXPECT_NE(out.str().find("\tSV_11_T -> SV_13_A [style=dotted,color=grey,label=\"1\"];\n"), std::string::npos);
    EXPECT_NE(out.str().find("\tSV_12_T [label=\"T+\",shape=box]\n"), std::string::npos);
    // A single source vertex keeps its whole k-mer.
    KmerFixture one(4);
    one.vertex("ACGT");
    std::unique_ptr<SeqStringGraph> s1(one.graph.toSequenceGraph(seqIds));
    EXPECT_EQ((*s1)[*s1->vertices().begin()].sequence, "ACGT");
}
