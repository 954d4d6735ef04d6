#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqKmerGraphUtil.h"

using namespace GRAPH;

namespace {

const int K = 10;
const char kSample[] = "S";

// 80 random bases whose 10-mers are all distinct.
std::string reference()
{
    std::mt19937 rng(7);
    for (;;) {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "ACGT"[rng() % 4];
        std::set<std::string> seen;
        bool unique = true;
        for (size_t i = 0; i + K <= s.size(); ++i) unique = unique && seen.insert(s.substr(i, K)).second;
        if (unique) return s;
    }
}

char other(char b) { return b == 'A' ? 'C' : 'A'; }

// The reference and reads threaded at k = 10, with a merger on the graph.
struct Threaded {
    std::string ref = reference();
    std::deque<std::string> texts;
    ReadSequenceList list{1, 0};
    KMerFactory factory;
    IdFactory ids;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<SeqKmerGraph> graph;
    std::unique_ptr<SeqKmerGraphDanglingChainMerger> merger;

    Threaded() { list.addSequence("ref", defaultSampleName, ref.data(), 0, (int)ref.size(), 1, true, 0, (int)ref.size()); }
    void read(const std::string& bases, int copies = 1)
    {
        for (int i = 0; i < copies; ++i) {
            texts.push_back(bases);
            list.addSequence("read", kSample, texts.back().data(), 0, (int)bases.size(), 1, false, 0,
                             (int)bases.size());
        }
    }
    SeqKmerGraph& build()
    {
        builder.reset(new ReadSequenceKmerGraphBuilder(factory, list, K, true, false, false, 1, false));
        builder->buildKmerCaches();
        graph.reset(builder->buildGraph(ids, 0));
        merger.reset(new SeqKmerGraphDanglingChainMerger(-1, factory, *graph));
        return *graph;
    }
    std::vector<SeqKmerGraph::Vertex> danglingEnds(bool tails) const
    {
        std::vector<SeqKmerGraph::Vertex> out;
        for (auto v : graph->vertices())
            if (tails ? graph->out_degree(v) == 0 && v != graph->refSink
                      : graph->in_degree(v) == 0 && v != graph->refSource)
                out.push_back(v);
        return out;
    }
    // The vertex of the reference k-mer ending at reference offset e.
    SeqKmerGraph::Vertex refVertexEndingAt(int e) const
    {
        const std::string kmer = ref.substr((size_t)(e - K + 1), K);
        for (auto v : graph->vertices())
            if ((*graph)[v].isRef && kmerText((*graph)[v].kmer) == kmer) return v;
        return nullptr;
    }
};

// A read of reference bases [b, e) with a substitution at offset s.
std::string snpRead(const std::string& ref, int b, int e, int s)
{
    std::string r = ref.substr((size_t)b, (size_t)(e - b));
    r[(size_t)(s - b)] = other(r[(size_t)(s - b)]);
    return r;
}

}  // namespace

TEST(DanglingTailTest, LengthThreshold)
{
    // A substitution at 60 followed by n more bases: a tail of n + 1
    // vertices under its ancestor.
    struct Case {
        int after, minLength, merged;
    };
    const Case cases[] = {
        {2, 4, 0},  // 4 vertices with the ancestor: not above the threshold
        {3, 4, 1},  // one more makes it eligible
        {0, 0, 0},  // 2 vertices, above max(0, 1), but nothing matches after the change
        {1, 0, 1},
    };
    for (const Case& c : cases) {
        Threaded t;
        t.read(snpRead(t.ref, 30, 61 + c.after, 60));
        SeqKmerGraph& g = t.build();
        const auto tails = t.danglingEnds(true);
        ASSERT_EQ(tails.size(), 1u);
        const size_t edges = g.num_edges();
        EXPECT_EQ(t.merger->recoverDanglingTail(tails[0], 1, c.minLength), c.merged) << c.after;
        EXPECT_EQ(g.num_edges(), edges + (size_t)c.merged);
        if (c.merged) {
            // The changed base's vertex now leads to the reference vertex after it.
            SeqKmerGraph::Vertex snp = tails[0];
            for (int i = 0; i < c.after; ++i) snp = g.in_edges(snp)[0].other;
            EXPECT_NE(g.edge(snp, t.refVertexEndingAt(61)), nullptr);
        }
    }
}

TEST(DanglingTailTest, WeakEdgeCutsThePath)
{
    Threaded t;
    t.read(snpRead(t.ref, 30, 66, 60), 2);
    t.read(snpRead(t.ref, 30, 67, 60), 1);  // the last edge seen once
    SeqKmerGraph& g = t.build();
    const auto tails = t.danglingEnds(true);
    ASSERT_EQ(tails.size(), 1u);
    SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper h;
    ASSERT_TRUE(t.merger->generateCigarAgainstDownwardsReferencePath(tails[0], 2, 4, h));
    // Ancestor, the changed base and five more: the weakly supported last
    // vertex is left out.
    EXPECT_EQ(h.danglingPath.size(), 7u);
    EXPECT_EQ(h.danglingPath.back(), g.in_edges(tails[0])[0].other);
    EXPECT_EQ(h.danglingPathString, t.ref.substr(59, 1) + snpRead(t.ref, 60, 66, 60));
    EXPECT_EQ(h.referencePathString, t.ref.substr(59));
    EXPECT_EQ(formatCigar(h.cigar), "7M");
    EXPECT_EQ(t.merger->recoverDanglingTail(tails[0], 2, 4), 1);
    // With a threshold above every count the path is empty: no merge.
    EXPECT_FALSE(t.merger->generateCigarAgainstDownwardsReferencePath(tails[0], 5, 4, h));
}

TEST(DanglingTailTest, CigarRules)
{
    struct Case {
        const char* what;
        std::string read;
        const char* cigar;
        int merged;
    };
    Threaded probe;
    const std::string& R = probe.ref;
    // A filler base unlike the reference after the branch point, so an
    // insertion beats mismatches.
    char filler = 'A';
    size_t fewest = 99;
    for (char b : std::string("ACGT")) {
        const size_t n = (size_t)std::count(R.begin() + 61, R.begin() + 71, b);
        if (b != R[61] && n < fewest) {
            fewest = n;
            filler = b;
        }
    }
    std::string twoChanges = snpRead(R, 30, 66, 60);
    twoChanges.back() = other(twoChanges.back());
    const Case cases[] = {
        {"substitution", snpRead(R, 30, 66, 60), "7M", 1},
        {"deletion", R.substr(30, 30) + R.substr(62, 6), "1M2D6M", 1},
        {"insertion at the end", R.substr(30, 32) + std::string(8, filler), "1M8I", 0},
        {"ends in a mismatch", twoChanges, "7M", 0},
        {"four operations", R.substr(30, 30) + R.substr(62, 6) + "G" + R.substr(68, 3), "1M2D6M1I3M", 0},
    };
    for (const Case& c : cases) {
        Threaded t;
        t.read(c.read);
        SeqKmerGraph& g = t.build();
        const auto tails = t.danglingEnds(true);
        ASSERT_EQ(tails.size(), 1u) << c.what;
        SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper h;
        ASSERT_TRUE(t.merger->generateCigarAgainstDownwardsReferencePath(tails[0], 1, 4, h)) << c.what;
        EXPECT_EQ(formatCigar(h.cigar), c.cigar) << c.what;
        const size_t edges = g.num_edges();
        EXPECT_EQ(t.merger->recoverDanglingTail(tails[0], 1, 4), c.merged) << c.what;
        EXPECT_EQ(g.num_edges(), edges + (size_t)c.merged) << c.what;
    }
}

TEST(DanglingTailTest, RecoverAllTailsSkipsTheSink)
{
    Threaded t;
    t.read(snpRead(t.ref, 10, 46, 40));
    t.read(snpRead(t.ref, 30, 66, 60));
    SeqKmerGraph& g = t.build();
    ASSERT_EQ(t.danglingEnds(true).size(), 2u);
    const size_t edges = g.num_edges(), vertices = g.num_vertices();
    t.merger->recoverDanglingTails(1, 4);
    EXPECT_EQ(g.num_edges(), edges + 2);
    EXPECT_EQ(g.num_vertices(), vertices);
}

namespace {

// Hand-made records over a chain of placeholder vertices.
struct Records {
    KMerFactory factory;
    IdFactory ids;
    SeqKmerGraph graph{4, ids, 1};
    std::vector<SeqKmerGraph::Vertex> chain;
    SeqKmerGraphDanglingChainMerger merger{-1, factory, graph};
    Records()
    {
        static const char bases[] = "ACGT";
        const int32_t id = factory.intern(bases, 4, kmerHash(bases, 4)).first;
        for (int i = 0; i < 40; ++i) {
            MultiSampleKmerVertex d;
            d.kmer = factory.kmer(id);
            d.kmerIdx = id;
            chain.push_back(graph.createVertex(d));
        }
    }
    SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper record(const std::string& alt, const std::string& ref,
                                                                     const char* cigar, size_t altVertices,
                                                                     size_t refVertices)
    {
        SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper h;
        h.danglingPathString = alt;
        h.referencePathString = ref;
        h.cigar = parseCigar(cigar);
        h.danglingPath.assign(chain.begin(), chain.begin() + (long)altVertices);
        h.referencePath.assign(chain.begin() + 20, chain.begin() + 20 + (long)refVertices);
        return h;
    }
    // (dangling index, reference index) of the one edge added, or (-1, -1).
    std::pair<int, int> added(const SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper& h, bool tail)
    {
        for (auto e : graph.edges()) {
            int a = -1, r = -1;
            for (size_t i = 0; i < h.danglingPath.size(); ++i)
                if (h.danglingPath[i] == (tail ? e->source : e->target)) a = (int)i;
            for (size_t i = 0; i < h.referencePath.size(); ++i)
                if (h.referencePath[i] == (tail ? e->target : e->source)) r = (int)i;
            graph.remove_edge(e);
            return {a, r};
        }
        return {-1, -1};
    }
};

}  // namespace

TEST(DanglingTailTest, MergeIndexes)
{
    struct Case {
        const char *alt, *ref, *cigar;
        int merged, altIndex, refIndex;
    };
    const Case cases[] = {
        {"AXCDE", "ABCDE", "5M", 1, 1, 2},
        {"ABCDX", "ABCDE", "5M", 0, -1, -1},
        {"AXDE", "ABCDE", "1M1D3M", 1, 1, 3},  // suffix capped at the last operation
        {"XDE", "ABCDE", "2D3M", 1, 0, 3},
        {"CDE", "ABCDE", "2D3M", 1, 0, 3},     // leading deletion plus suffix covers all: one more
        {"C", "ABC", "2D1M", 0, -1, -1},       // that would point past the reference path
        {"A", "A", "1M", 0, -1, -1},           // reference index 0
    };
    for (const Case& c : cases) {
        Records r;
        const auto h = r.record(c.alt, c.ref, c.cigar, strlen(c.alt), strlen(c.ref));
        EXPECT_EQ(r.merger.mergeDanglingTail(h), c.merged) << c.alt << " " << c.cigar;
        EXPECT_EQ(r.added(h, true), std::make_pair(c.altIndex, c.refIndex)) << c.alt << " " << c.cigar;
    }
}

TEST(DanglingHeadTest, MismatchLimits)
{
    struct Case {
        const char* what;
        int maxMismatches;
        std::string alt, ref;
        const char* cigar;
        int merged, index;
    };
    const std::string ref20 = "ACGTACGTTGCAAGTCCATG";
    auto change = [&](std::vector<int> at) {
        std::string s = ref20;
        for (int i : at) s[(size_t)i] = other(s[(size_t)i]);
        return s;
    };
    // k = 4 in the fixture graph: 20 bases allow 20 / 4 = 5 differences.
    const Case cases[] = {
        {"one difference", -1, change({7}), ref20, "20M", 1, 7},
        {"five differences", -1, change({1, 3, 5, 7, 9}), ref20, "20M", 1, 9},
        {"six differences", -1, change({1, 3, 5, 7, 9, 11}), ref20, "20M", 0, -1},
        {"short: one allowed", -1, change({1, 2}).substr(0, 3), ref20.substr(0, 3), "3M", 0, -1},
        {"fixed limit", 1, change({1, 3}), ref20, "20M", 0, -1},
        {"no difference", -1, ref20, ref20, "20M", 0, -1},
        {"last difference at 0", -1, change({0}), ref20, "20M", 0, -1},
        {"difference at the reference end", -1, change({19}), ref20, "20M", 0, -1},
    };
    for (const Case& c : cases) {
        Records r;
        r.merger.maxMismatchesInDanglingHead = c.maxMismatches;
        auto h = r.record(c.alt, c.ref, c.cigar, 20, 20);
        EXPECT_EQ(r.merger.mergeDanglingHead(h), c.merged) << c.what;
        const auto e = r.added(h, false);
        if (c.merged) {
            EXPECT_EQ(e.first, c.index) << c.what;
            EXPECT_EQ(e.second, c.index + 1) << c.what;
        } else {
            EXPECT_EQ(e.first, -1) << c.what;
        }
    }
}

TEST(DanglingHeadTest, RecoveredFromThreadedReads)
{
    // A substitution at the last base of a read's first k-mer: the head
    // path is long enough.
    {
        Threaded t;
        t.read(snpRead(t.ref, 20, 60, 29));
        SeqKmerGraph& g = t.build();
        const auto heads = t.danglingEnds(false);
        ASSERT_EQ(heads.size(), 1u);
        SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper h;
        ASSERT_TRUE(t.merger->generateCigarAgainstUpwardsReferencePath(heads[0], 1, 4, h));
        // From the join vertex upwards, the source's k-mer reversed.
        std::string up = snpRead(t.ref, 20, 40, 29);
        EXPECT_EQ(h.danglingPathString, std::string(up.rbegin(), up.rend()));
        EXPECT_EQ(h.danglingPath.size(), 11u);
        EXPECT_EQ(formatCigar(h.cigar), "20M");
        const size_t edges = g.num_edges(), vertices = g.num_vertices();
        t.merger->recoverDanglingHeads(1, 4);
        EXPECT_EQ(g.num_edges(), edges + 1);
        EXPECT_EQ(g.num_vertices(), vertices);
        // The reference vertex before the change leads to the changed base's vertex.
        EXPECT_EQ(h.danglingPath[K], heads[0]);
        EXPECT_NE(g.edge(t.refVertexEndingAt(28), heads[0]), nullptr);
    }
    // A substitution 3 bases in: the head is extended against the reference
    // by new vertices backed by a string of the factory.
    {
        Threaded t;
        t.read(snpRead(t.ref, 20, 60, 23));
        SeqKmerGraph& g = t.build();
        const auto heads = t.danglingEnds(false);
        ASSERT_EQ(heads.size(), 1u);
        const SeqKmerGraph::Vertex oldHead = heads[0];
        const size_t vertices = g.num_vertices();
        t.merger->recoverDanglingHeads(1, 4);
        // Path of 5 vertices, merge index 10: 7 new vertices, the old head
        // left without its out-edge.
        EXPECT_EQ(g.num_vertices(), vertices + 7);
        EXPECT_EQ(g.out_degree(oldHead), 0u);
        ASSERT_EQ(t.factory.ownedSequences().size(), 1u);
        EXPECT_EQ(*t.factory.ownedSequences()[0], t.ref.substr(13, 7) + snpRead(t.ref, 20, 30, 23));
        // The new head spells the reference before the read, then the read.
        const std::string headKmer = t.ref.substr(14, 6) + snpRead(t.ref, 20, 24, 23);
        SeqKmerGraph::Vertex v = nullptr;
        for (auto x : g.vertices())
            if (!g[x].isRef && kmerText(g[x].kmer) == headKmer) v = x;
        ASSERT_NE(v, nullptr);
        const SeqKmerGraph::Vertex newHead = v;
        std::string spelled = kmerText(g[v].kmer);
        while (!g[v].isRef) {
            ASSERT_EQ(g.out_degree(v), 1u);
            v = g.out_edges(v)[0].other;
            spelled += g[v].kmer->bases[K - 1];
        }
        EXPECT_EQ(spelled, t.ref.substr(14, 6) + snpRead(t.ref, 20, 34, 23));
        EXPECT_NE(g.edge(t.refVertexEndingAt(22), newHead), nullptr);
    }
}

TEST(ChainScoreTest, DigammaAndScore)
{
    EXPECT_NEAR(digamma(1), -0.57721566490153286, 1e-12);
    EXPECT_NEAR(digamma(0.5), -1.9635100260214235, 1e-12);
    EXPECT_NEAR(digamma(49), std::log(49.0) - 0.5 / 49 - 1 / (12.0 * 49 * 49) + 1 / (120.0 * std::pow(49.0, 4)) -
                                 1 / (252.0 * std::pow(49.0, 6)),
                1e-15);
    EXPECT_NEAR(digamma(1e-6), -0.5772156649015329 - 1e6, 1e-6);
    EXPECT_NEAR(digamma(10), 2.2517525890667211, 1e-12);
    const auto zero = chainLog10Score(0, 0, 0.01);
    EXPECT_EQ(zero.first, 0.0);
    EXPECT_EQ(zero.second, 0.0);
    // lnBeta(b + 1, a + 1) and a score that grows with the branch's support.
    const auto s = chainLog10Score(10, 2, 0.01);
    EXPECT_NEAR(s.second, std::lgamma(3.0) + std::lgamma(11.0) - std::lgamma(14.0), 1e-12);
    EXPECT_LT(chainLog10Score(10, 1, 0.01).first, chainLog10Score(10, 5, 0.01).first);
}

// Scores from terms computed once for several rates are the numbers of the
// whole formula at each rate (0 included), to the last bit.
TEST(ChainScoreTest, TermsGiveTheSameScore)
{
    auto whole = [](int a, int b, double x) {
        const double g0 = std::exp(digamma(a + 1.0) - digamma(b + 1.0));
        const double g = (1 - x) / (1 - (1 - g0) * x);
        const double t = g * (1 - g);
        const double lnBeta = std::lgamma(b + 1.0) + std::lgamma(a + 1.0) - std::lgamma(a + b + 2.0);
        return (b * (11 + 33 * t) * t / (2 + 20 * t) + b * g * (std::log(1 - x) - std::log(x)) + lnBeta) *
               0.4342944819032518;
    };
    for (int a : {0, 1, 7, 40, 300, 360, 361, 1000})
        for (int b : {0, 1, 2, 20, 150}) {
            const ChainScoreTerms t = chainScoreTerms(a, b);
            for (double x : {0.0, 1e-9, 0.001, 0.0316, 0.5}) {
                const double expected = whole(a, b, x), split = chainLog10Score(t, x);
                if (std::isnan(expected))
                    EXPECT_TRUE(std::isnan(split)) << a << " " << b << " " << x;
                else
                    EXPECT_EQ(split, expected) << a << " " << b << " " << x;
                EXPECT_TRUE(std::isnan(expected) ? std::isnan(chainLog10Score(a, b, x).first)
                                                 : chainLog10Score(a, b, x).first == expected);
            }
        }
}
