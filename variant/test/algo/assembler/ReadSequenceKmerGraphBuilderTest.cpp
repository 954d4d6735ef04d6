#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "base/TimerStats.h"

using namespace GRAPH;

namespace {

const char kS1[] = "S1";
const char kS2[] = "S2";

// A list of sequences over texts kept here, and one builder per k.
struct Assembly {
    std::deque<std::string> texts;
    ReadSequenceList list{1, 0};
    KMerFactory factory;
    IdFactory ids;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;

    explicit Assembly(const std::string& ref)
    {
        texts.push_back(ref);
        list.addSequence("ref", defaultSampleName, texts.back().data(), 0, (int)ref.size(), 1, true, 0,
                         (int)ref.size());
    }
    void read(const std::string& bases, const char* sample = kS1, int start = 0, int stop = -1, int count = 1)
    {
        texts.push_back(bases);
        list.addSequence("read", sample, texts.back().data(), start, stop < 0 ? (int)bases.size() : stop, count,
                         false, 0, (int)bases.size());
    }
    ReadSequenceKmerGraphBuilder& make(int k, bool allowNonUnique = false, bool startAtExisting = false)
    {
        builder.reset(new ReadSequenceKmerGraphBuilder(factory, list, k, true, false, allowNonUnique, 1,
                                                       startAtExisting));
        builder->buildKmerCaches();
        return *builder;
    }
    std::unique_ptr<SeqKmerGraph> build(int k, bool allowNonUnique = false)
    {
        return std::unique_ptr<SeqKmerGraph>(make(k, allowNonUnique).buildGraph(ids, 0));
    }
};

// The bases along the reference edges from the source to the sink.
std::string refPathText(const SeqKmerGraph& g)
{
    std::string s = kmerText(g[g.refSource].kmer);
    for (SeqKmerGraph::Vertex v = g.refSource; v != g.refSink;) {
        SeqKmerGraph::Vertex next = nullptr;
        for (const auto& a : g.out_edges(v))
            if (g[a.edge].isRef) {
                next = a.other;
                break;
            }
        if (!next) return s + "<broken>";
        v = next;
        s += g[v].kmer->bases[g[v].kmer->len - 1];
    }
    return s;
}

int verticesWith(const SeqKmerGraph& g, const std::string& kmer)
{
    int n = 0;
    for (auto v : g.vertices()) n += kmerText(g[v].kmer) == kmer;
    return n;
}

SeqKmerGraph::Edge edgeBetween(const SeqKmerGraph& g, const std::string& from, const std::string& to)
{
    for (auto e : g.edges())
        if (kmerText(g[e->source].kmer) == from && kmerText(g[e->target].kmer) == to) return e;
    return nullptr;
}

}  // namespace

TEST(ReadSequenceKmerGraphBuilderTest, ReferenceThreadsIntoItsPath)
{
    Assembly a("ACGTTGCA");
    a.read("GTTGCA");
    auto g = a.build(3);
    ASSERT_TRUE(g);
    EXPECT_EQ(refPathText(*g), "ACGTTGCA");
    EXPECT_EQ(g->refSourceKmerIdx, 0);
    EXPECT_EQ(g->refSinkKmerIdx, 5);
    EXPECT_EQ(a.builder->refSourceIdx, 0);
    EXPECT_TRUE(a.builder->threaded);
    EXPECT_EQ(g->num_vertices(), 6u);
    for (auto v : g->vertices()) {
        EXPECT_TRUE((*g)[v].isRef);
        EXPECT_EQ((*g)[v].labelMark, '+');  // every k-mer is unique
    }
    // The read follows the reference; backward counting credits the edges
    // before its start k-mer.
    EXPECT_EQ((*g)[edgeBetween(*g, "TTG", "TGC")].multiplicity, 2);
    EXPECT_EQ((*g)[edgeBetween(*g, "ACG", "CGT")].multiplicity, 2);
}

TEST(ReadSequenceKmerGraphBuilderTest, RepeatedReferenceKmerRefusedUnlessAllowed)
{
    // ACG and CGT occur twice in the reference at k = 3, not at k = 5.
    const std::string ref = "ACGTTACGTG";
    {
        Assembly a(ref);
        EXPECT_FALSE(a.build(3));
        EXPECT_TRUE(a.builder->sampleGroups.empty());  // refusal drops the caches
        EXPECT_EQ(a.ids.nextId, 0);
    }
    {
        Assembly a(ref);
        auto g = a.build(3, true);
        ASSERT_TRUE(g);
        EXPECT_EQ(refPathText(*g), ref);
        EXPECT_EQ(verticesWith(*g, "ACG"), 2);
    }
    {
        Assembly a(ref);
        auto g = a.build(5);
        ASSERT_TRUE(g);
        EXPECT_EQ(refPathText(*g), ref);
    }
    // A read repeating a k-mer does not refuse; each occurrence gets a vertex.
    Assembly a("AAACCC");
    a.read("CCTGATAGATAA");
    auto g = a.build(3);
    ASSERT_TRUE(g);
    EXPECT_EQ(verticesWith(*g, "GAT"), 2);
    EXPECT_EQ(verticesWith(*g, "ATA"), 2);
    EXPECT_EQ(g->num_vertices(), 4u + 10u);
    const int64_t gat = a.factory.intern("GAT", 3, kmerHash("GAT", 3)).first;
    EXPECT_EQ(a.builder->nonUniqueCount[(size_t)gat], 1);
    EXPECT_EQ(a.builder->uniqueVertex[(size_t)gat], nullptr);
}

TEST(ReadSequenceKmerGraphBuilderTest, ShortAndNonUniqueReadsAreNotThreaded)
{
    struct Case {
        std::string read;
        int start, stop;
        size_t cached;    // caches in the read's group
        size_t vertices;  // reference 4 plus the read's
    };
    const Case cases[] = {
        {"TTGA", 0, 4, 0, 4},      // k - 1 usable bases: not cached
        {"TTGAC", 0, 5, 1, 4},     // exactly k: cached, not threaded
        {"TTGACC", 0, 6, 1, 6},    // k + 1: threaded
        {"NTTGACCN", 1, 6, 1, 4},  // k usable bases after an offset
        {"ACACACAC", 0, 8, 1, 4},  // every k-mer repeated
    };
    for (const Case& c : cases) {
        Assembly a("AAAACCCC");
        a.read(c.read, kS1, c.start, c.stop);
        auto g = a.build(5);
        ASSERT_TRUE(g);
        const size_t groups = a.builder->sampleGroups.size();
        EXPECT_EQ(groups > 1 ? a.builder->sampleGroups[1].caches.size() : 0u, c.cached) << c.read;
        EXPECT_EQ(g->num_vertices(), c.vertices) << c.read;
        if (c.cached) {
            const ReadSequenceWithKmerCache& cache = *a.builder->sampleGroups[1].caches[0];
            EXPECT_EQ(cache.size(), c.stop - 5 + 1);  // offsets before start included
        }
    }
}

TEST(ReadSequenceKmerGraphBuilderTest, CountsPerSampleGroup)
{
    // Groups by pointer identity: two texts "S1" at different addresses are
    // two groups.
    static const char otherS1[] = "S1";
    Assembly a("ACGTTG");
    for (int i = 0; i < 3; ++i) a.read("GTTAA", kS1);
    for (int i = 0; i < 5; ++i) a.read("GTTAA", kS2);
    a.read("GTTAA", otherS1, 0, -1, 2);
    auto g = a.build(3);
    ASSERT_TRUE(g);
    ASSERT_EQ(a.builder->sampleGroups.size(), 4u);
    EXPECT_EQ(a.builder->sampleGroups[0].sample, defaultSampleName);
    EXPECT_EQ(a.builder->sampleGroups[1].sample, kS1);
    EXPECT_EQ(a.builder->sampleGroups[2].sample, kS2);
    EXPECT_EQ(a.builder->sampleGroups[3].sample, otherS1);
    const MultiSampleEdge& e = (*g)[edgeBetween(*g, "GTT", "TTA")];
    // 3 in the first group (creation included), 5, then 2 by one read's count.
    EXPECT_EQ(e.multiplicity, 10);
    EXPECT_EQ(e.pruningMultiplicity(), 5);
    EXPECT_FALSE(e.isRef);
    EXPECT_EQ(e.currentSingleSampleMultiplicity, 0u);
}

TEST(ReadSequenceKmerGraphBuilderTest, InterleavedSamplesShareTheirGroups)
{
    // Reads of two samples alternating: a group is found again after a read
    // of the other one, in first-seen order, its caches in read order.
    Assembly a("ACGTTG");
    const char* order[] = {kS1, kS2, kS1, kS1, kS2, kS1};
    for (const char* s : order) a.read(s == kS1 ? "GTTAA" : "GTTAC", s);
    auto g = a.build(3);
    ASSERT_TRUE(g);
    const auto& groups = a.builder->sampleGroups;
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[1].sample, kS1);
    EXPECT_EQ(groups[2].sample, kS2);
    ASSERT_EQ(groups[1].caches.size(), 4u);
    ASSERT_EQ(groups[2].caches.size(), 2u);
    for (const auto* c : groups[1].caches) EXPECT_EQ(c->sequenceForKmers->sample, kS1);
    for (const auto* c : groups[2].caches) EXPECT_EQ(c->sequenceForKmers->sample, kS2);
    EXPECT_LT(groups[1].caches[1], groups[1].caches[2]);
    const MultiSampleEdge& e = (*g)[edgeBetween(*g, "TTA", "TAA")];
    EXPECT_EQ(e.multiplicity, 4);
}

TEST(ReadSequenceKmerGraphBuilderTest, SuccessorTableSparesHashing)
{
    Assembly a("ACGTACCGATTGCA");
    a.read("GTACCGATTG");
    a.read("GTACCGATTG");
    // One difference: the k transitions into k-mers holding it and the one
    // back to the reference are hashed, once.
    a.read("GTACCTATTG");
    a.read("GTACCTATTG");
    ReadSequenceKmerGraphBuilder& b = a.make(4);
    EXPECT_EQ(b.nonRefSteps(), 4 * 6);
    EXPECT_EQ(b.nonRefHashed(), 5);
    // Ids follow the bytes, also where a lower-case or IUPAC byte shares a
    // successor slot with the reference's letter.
    Assembly lower("ACGTACNGAT");
    lower.read("ACGTa");
    lower.read("GTACR");
    lower.read("GTACN");
    ReadSequenceKmerGraphBuilder& lb = lower.make(4);
    const auto& groups = lb.sampleGroups;
    auto idAt = [&](size_t cache, int p) { return groups[1].caches[cache]->kmerIds[p]; };
    auto text = [&](int64_t id) { return kmerText(lower.factory.kmer(id)); };
    EXPECT_EQ(text(idAt(0, 1)), "CGTa");
    EXPECT_EQ(text(idAt(1, 1)), "TACR");
    EXPECT_EQ(text(idAt(2, 1)), "TACN");
    EXPECT_EQ(idAt(2, 1), groups[0].caches[0]->kmerIds[3]);
}

TEST(ReadSequenceKmerGraphBuilderTest, StartAtExistingVertex)
{
    // The read's first unique k-mer TTT is new; with startAtExistingVertex it
    // starts at the first k-mer the reference registered instead.
    Assembly a("ACGTTGCA");
    a.read("TTTGCA");
    ReadSequenceKmerGraphBuilder& b = a.make(3, false, true);
    std::unique_ptr<SeqKmerGraph> g(b.buildGraph(a.ids, 0));
    EXPECT_EQ(verticesWith(*g, "TTT"), 0);
    EXPECT_EQ((*g)[edgeBetween(*g, "TGC", "GCA")].multiplicity, 2);
    Assembly plain("ACGTTGCA");
    plain.read("TTTGCA");
    auto g2 = plain.build(3);
    EXPECT_EQ(verticesWith(*g2, "TTT"), 1);
}

TEST(ReadSequenceKmerGraphBuilderTest, RethreadMergesEveryKmer)
{
    Assembly a("ACGTACGTT");
    a.read("CGTACGTAC");
    ReadSequenceKmerGraphBuilder& b = a.make(3);
    std::unique_ptr<SeqKmerGraph> g(b.rethreadGraph(a.ids, 0));
    ASSERT_TRUE(g);
    EXPECT_TRUE(b.mergeAllKmers);
    EXPECT_FALSE(b.increaseCountsBackwards);
    // One vertex per distinct k-mer: ACG CGT GTA TAC GTT, with a cycle.
    EXPECT_EQ(g->num_vertices(), 5u);
    EXPECT_TRUE(edgeBetween(*g, "TAC", "ACG"));
    EXPECT_TRUE(edgeBetween(*g, "CGT", "GTT"));
    EXPECT_EQ(g->num_edges(), 5u);
    EXPECT_EQ((*g)[edgeBetween(*g, "CGT", "GTA")].multiplicity, 3);
}

TEST(ReadSequenceKmerGraphBuilderTest, DumpsOnlyWithDebugBit)
{
    Assembly a("ACGTTGCA");
    a.read("GTTGCA");
    ReadSequenceKmerGraphBuilder& b = a.make(3);
    testing::internal::CaptureStderr();
    std::unique_ptr<SeqKmerGraph> quiet(b.buildGraph(a.ids, 0x4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A read name far past the line buffer is cut, never written past it.
    const std::string longName(5000, 'q');
    Assembly d("ACGTTGCA");
    d.texts.push_back("GTTGCA");
    d.list.addSequence(longName.c_str(), kS1, d.texts.back().data(), 0, 6, 1, false, 0, 6);
    ReadSequenceKmerGraphBuilder& db = d.make(3);
    testing::internal::CaptureStderr();
    std::unique_ptr<SeqKmerGraph> g(db.buildGraph(d.ids, 0x20));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.compare(0, 44, "threading_3.0.XXX_UNNAMED_XXX.ref_0_8.dot\ndi"), 0) << err.substr(0, 80);
    const size_t second = err.find("threading_3.1.S1.qqq");
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(err.find('\n', second) - second, 1023u);
    EXPECT_EQ(db.dumpCount, 2);
}

TEST(ReadSequenceKmerGraphBuilderTest, TimersCarryQuotes)
{
    TimerStats* threading = TimerStats::lookup("\"assemble_kg_build_threading\"");
    TimerStats* clear = TimerStats::lookup("\"assemble_kg_build_clear\"");
    const uint64_t before = threading->calls(), clearBefore = clear->calls();
    {
        Assembly a("ACGTTGCA");
        a.build(3);
    }
    EXPECT_EQ(threading->calls(), before + 1);
    EXPECT_EQ(clear->calls(), clearBefore + 1);
}

// Reference occurrences of vertex v land in record v, read occurrences in
// record v + n, in group, cache and slot order, from each sequence's start.
TEST(ReadSequenceKmerGraphBuilderTest, IndexKmerOccurrences)
{
    Assembly a("ACGTAC");  // ACG CGT GTA TAC
    a.read("CGTA", kS1);
    a.read("GGACGT", kS2, 2);  // slots 0 and 1 lie before the start
    a.read("TTGTA", kS1);
    ReadSequenceKmerGraphBuilder& b = a.make(3);
    auto id = [&](const char* kmer) { return a.factory.intern(kmer, 3, kmerHash(kmer, 3)).first; };
    const int n = 3;
    std::vector<int32_t> vertexOf((size_t)a.factory.size(), -1);
    vertexOf[(size_t)id("ACG")] = 0;
    vertexOf[(size_t)id("CGT")] = 1;
    vertexOf[(size_t)id("GTA")] = 2;
    const int64_t kmers = a.factory.size();
    // A hand-made cache whose sequence starts past its last slot.
    std::string late = "ACGTA";
    ReadSequence lateSeq{kS2, "late", late.data(), 4, 5, 0, 5, 1, false};
    std::vector<int64_t> lateIds = {id("ACG"), id("CGT"), id("GTA")};
    ReadSequenceWithKmerCache lateCache{&lateSeq, lateIds.data(), 3};
    b.sampleGroups.back().caches.push_back(&lateCache);
    ASSERT_EQ(a.factory.size(), kmers);

    std::deque<KmerThreadingInfo> infos(2 * n + 1);
    b.indexKmerOccurrences(vertexOf, infos, n);
    auto text = [&](const KmerThreadingInfo& info) {
        std::string s;
        for (const KmerOccurrence& o : info.occurrences)
            s += std::string(o.seq->bases, (size_t)o.seq->stop) + "@" + std::to_string(o.offset) + " ";
        return s;
    };
    const ReadSequenceList& l = a.list;
    EXPECT_EQ(text(infos[0]), "ACGTAC@0 ");
    EXPECT_EQ(text(infos[1]), "ACGTAC@1 ");
    EXPECT_EQ(text(infos[2]), "ACGTAC@2 ");
    // Groups in order of first appearance: S1 (CGTA, TTGTA), then S2.
    EXPECT_EQ(text(infos[3]), "GGACGT@2 ");
    EXPECT_EQ(text(infos[4]), "CGTA@0 GGACGT@3 ");
    EXPECT_EQ(text(infos[5]), "CGTA@1 TTGTA@2 ");
    EXPECT_TRUE(infos[6].occurrences.empty());
    EXPECT_EQ(infos[4].occurrences[0].seq, &l[1]);
    b.sampleGroups.back().caches.pop_back();
}

// The store and builder of a k-mer size are released also when handling
// that size throws part way (checked under LeakSanitizer).
TEST(ReadSequenceKmerGraphBuilderTest, StoreReleasedWhenAKmerSizeThrows)
{
    std::deque<std::string> texts = {"ACGTACGGTTACCA", "CGTACGGTTA", "TACGGTAACC"};
    ReadSequenceList list(1, 0);
    list.addSequence("ref", defaultSampleName, texts[0].data(), 0, (int)texts[0].size(), 1, true, 0,
                     (int)texts[0].size());
    for (size_t i = 1; i < texts.size(); ++i)
        list.addSequence("r", kS1, texts[i].data(), 0, (int)texts[i].size(), 1, false, 0, (int)texts[i].size());
    for (int k : {3, 5, 7}) {
        EXPECT_THROW(
            {
                KMerFactory factory;
                IdFactory ids;
                ReadSequenceKmerGraphBuilder b(factory, list, k, true, false, true, 1, false);
                b.buildKmerCaches();
                std::unique_ptr<SeqKmerGraph> g(b.rethreadGraph(ids, 0));
                factory.ownedSequences().emplace_back(new std::string(300, 'A'));
                for (int i = 0; i < 600; ++i) {
                    std::string* s = factory.ownedSequences().back().get();
                    factory.intern(s->data() + (i % 290), 10, kmerHash(s->data() + (i % 290), 10) + i);
                }
                throw std::runtime_error("k-mer size failed");
            },
            std::runtime_error);
    }
    KMerFactory f;
    EXPECT_EQ(f.blockCount(), 1u);
    f.freeBlocks();
    EXPECT_EQ(f.blockCount(), 0u);
}
