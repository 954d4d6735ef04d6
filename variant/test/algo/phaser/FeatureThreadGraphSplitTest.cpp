// Splitting feature-thread graphs at the crossings that reads keep apart,
// and the diploid dynamic programme over them: one site,
// undetermined features, breaks of the graph, the balance test, shared
// vertices, ties, unreachable sites, and random two-haplotype graphs built
// from noisy threads.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "TestUtil.h"
#include "algo/phaser/FeatureThreadGraphSplit.h"

namespace {

using PHASER::Feature;
using PHASER::FeatureThread;
using PHASER::FeatureThreadGraph;
using PHASER::FeatureThreadGraphSplit;
typedef std::vector<std::vector<Feature>> Haps;

FeatureThread thread(std::vector<std::pair<int, int>> fs) {
    FeatureThread t;
    for (auto& f : fs) t.features.emplace_back(f.first, f.second);
    return t;
}

std::vector<FeatureThread> times(int n, const FeatureThread& t) { return std::vector<FeatureThread>(size_t(n), t); }

std::vector<FeatureThread> join(std::initializer_list<std::vector<FeatureThread>> parts) {
    std::vector<FeatureThread> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Feature> hap(std::vector<std::pair<int, int>> fs) {
    std::vector<Feature> out;
    for (auto& f : fs) out.emplace_back(f.first, f.second);
    return out;
}

struct Dp {
    std::vector<Feature> features;
    std::vector<FeatureThread> threads;
    std::unique_ptr<FeatureThreadGraphSplit> split;
    Haps haps;
    std::vector<unsigned char> flags = {9};
    std::vector<std::set<int32_t>> reads;
    bool ok = false;

    Dp(std::vector<Feature> f, std::vector<FeatureThread> t, bool prune = false, bool dot = false)
        : features(std::move(f)), threads(std::move(t)) {
        split.reset(new FeatureThreadGraphSplit(&features, &threads, 3, 0.15, dot, "A0_1"));
        split->initFtGraph();
        if (prune) {
            std::unique_ptr<FeatureThreadGraph> p(new FeatureThreadGraph);
            split->graph->prune(3, *p, 0.15);
            split->graph = std::move(p);
        }
        ok = split->callDipoldyByDP(haps, flags, reads);
    }
};

// A split object over features and threads with its graph built and the
// threads indexed; the dot flag writes into a scratch directory.
struct Split {
    std::vector<Feature> features;
    std::vector<FeatureThread> threads;
    std::unique_ptr<FeatureThreadGraphSplit> s;
    Split(std::vector<Feature> f, std::vector<FeatureThread> t, bool dot = false)
        : features(std::move(f)), threads(std::move(t)) {
        s.reset(new FeatureThreadGraphSplit(&features, &threads, 3, 0.15, dot, "A1_9"));
        s->initFtGraph();
        s->indexReadFeatures();
    }
    // splitByReadThread with its trace (dot flag) captured; dot files go to
    // a scratch directory.
    std::string split() {
        testutil::TempDir dir("ftsplit");
        char cwd[4096];
        EXPECT_TRUE(getcwd(cwd, sizeof cwd));
        EXPECT_EQ(chdir(dir.path.c_str()), 0);
        testing::internal::CaptureStderr();
        s->splitByReadThread();
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(chdir(cwd), 0);
        return trace;
    }
    std::vector<std::pair<FeatureThreadGraph::Vertex, FeatureThreadGraph::Vertex>> edges() const {
        std::vector<std::pair<FeatureThreadGraph::Vertex, FeatureThreadGraph::Vertex>> out;
        for (const auto& e : s->graph->edges()) out.emplace_back(e.source, e.target);
        return out;
    }
};

// Sites 0-2: A0 A1 | B0 | C0 C1 (vertices 0-4).
const std::vector<Feature> kCross = {{0, 0}, {0, 1}, {1, 0}, {2, 0}, {2, 1}};

TEST(FeatureThreadGraphSplit, XShapesAndTheReadsThatCrossThem) {
    Split sp(kCross, join({times(3, thread({{0, 0}, {1, 0}, {2, 0}})), times(2, thread({{0, 1}, {1, 0}, {2, 1}})),
                           times(4, thread({{1, 0}, {2, 0}})),            // starts at the chain
                           times(4, thread({{0, 1}, {1, 0}})),            // ends at the chain
                           times(1, thread({{0, 0}, {1, 0}, {2, -1}}))}));  // no known way out
    FeatureThreadGraphSplit& s = *sp.s;
    FeatureThreadGraphSplit::XShape x;
    EXPECT_FALSE(s.findXShape(0, x));
    ASSERT_TRUE(s.findXShape(2, x));
    EXPECT_EQ(x.path, std::vector<FeatureThreadGraph::Vertex>({2}));
    EXPECT_EQ(x.len, 0);
    EXPECT_EQ(x.text(), "V2 P1/0 len=0 stage=0 priority=0.000000");
    ASSERT_TRUE(s.prepareXShape(x));
    EXPECT_EQ(x.in_vs, std::vector<FeatureThreadGraph::Vertex>({0, 1}));
    EXPECT_EQ(x.out_vs, std::vector<FeatureThreadGraph::Vertex>({3, 4}));
    s.countXShapeReads(x);
    EXPECT_EQ(x.in_out_cnt, std::vector<uint16_t>({3, 0, 0, 2}));
    // the index: every occurrence of B0, thread by thread
    EXPECT_EQ(s.featureIndex.at(Feature(1, 0)), 2);
    EXPECT_EQ(s.featureOccurrences[2].size(), 14u);
    // match is read-only and follows known features only
    FeatureThreadGraphSplit::MatchList m;
    s.match(2, sp.threads[0], 2, true, m);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].first, 0);
    s.match(2, sp.threads.back(), 2, true, m);
    EXPECT_TRUE(m.empty());
}

TEST(FeatureThreadGraphSplit, FlanksAmbiguousBeyondTheThreadAreNotCounted) {
    // B0 leads to C0 and to a copy of C0, each on to its own D0 and then
    // to E0 and E1. A thread that ends at D0 cannot tell the two apart; one
    // that goes on to E1 can.
    std::vector<Feature> fs = {{0, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 1}};
    Split sp(fs, {});
    FeatureThreadGraph& g = *sp.s->graph;
    const FeatureThreadGraph::Vertex c = g.addNode(Feature(2, 0)), d = g.addNode(Feature(3, 0));
    for (auto e : std::vector<std::pair<FeatureThreadGraph::Vertex, FeatureThreadGraph::Vertex>>{
             {0, 2}, {1, 2}, {2, 3}, {2, c}, {3, 4}, {c, d}, {4, 5}, {d, 6}})
        g.addEdge(e.first, e.second, 1);
    sp.threads = {thread({{0, 0}, {1, 0}, {2, 0}, {3, 0}}), thread({{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 1}})};
    sp.s->indexReadFeatures();
    FeatureThreadGraphSplit::XShape x;
    ASSERT_TRUE(sp.s->findXShape(2, x));
    ASSERT_TRUE(sp.s->prepareXShape(x));
    sp.s->countXShapeReads(x);
    EXPECT_EQ(x.in_out_cnt, std::vector<uint16_t>({0, 0, 0, 1}));
}

TEST(FeatureThreadGraphSplit, SplitDecisions) {
    // nine reads, A1 crossing to no out vertex: re-queued, then dropped
    Split nine(kCross, join({times(5, thread({{0, 0}, {1, 0}, {2, 0}})), times(4, thread({{0, 0}, {1, 0}, {2, 1}})),
                             times(1, thread({{0, 1}, {1, 0}}))}),
               true);
    const auto before = nine.edges();
    std::string trace = nine.split();
    EXPECT_NE(trace.find("Can't be splitted."), std::string::npos) << trace;
    EXPECT_NE(trace.find("can't split for stage 1"), std::string::npos) << trace;
    EXPECT_EQ(nine.edges(), before);
    EXPECT_EQ(nine.s->graph->numVertices(), 5u);

    // 10/10 over (A0, C0) and (A1, C1): the chain serves the first pair, a
    // copy the second; the cross edges are gone
    Split tens(kCross, join({times(10, thread({{0, 0}, {1, 0}, {2, 0}})), times(10, thread({{0, 1}, {1, 0}, {2, 1}}))}));
    tens.split();
    const FeatureThreadGraph& g = *tens.s->graph;
    ASSERT_EQ(g.numVertices(), 6u);
    EXPECT_EQ(g.v2features[5], Feature(1, 0));
    EXPECT_EQ(tens.edges(), (std::vector<std::pair<FeatureThreadGraph::Vertex, FeatureThreadGraph::Vertex>>{
                                {0, 2}, {2, 3}, {1, 5}, {5, 4}}));
    EXPECT_EQ(g.edgeCount(1, 5), 10);
    EXPECT_EQ(g.edgeCount(5, 4), 10);
    EXPECT_EQ(g.edgeCount(0, 2), 10);  // a fresh edge: the count of its cell

    // ten cells of one read each: nothing linked, the chain is cut loose
    std::vector<Feature> fs = {{0, 0}, {0, 1}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}};
    std::vector<FeatureThread> ts;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 5; ++j) ts.push_back(thread({{0, i}, {1, 0}, {2, j}}));
    Split loose(fs, ts);
    loose.split();
    EXPECT_EQ(loose.s->graph->inDegree(2), 0u);
    EXPECT_EQ(loose.s->graph->outDegree(2), 0u);
    EXPECT_EQ(loose.s->graph->numEdges(), 0u);
    EXPECT_EQ(loose.s->graph->numVertices(), 8u);
}

TEST(FeatureThreadGraphSplit, DeepCellsSaturateInsteadOfWrapping) {
    // 65,536 reads over (A0, C0) would wrap a 16-bit count to 0 and leave
    // A0 unlinked; saturated it keeps its path
    Split deep(kCross, join({times(65536, thread({{0, 0}, {1, 0}, {2, 0}})), times(10, thread({{0, 1}, {1, 0}, {2, 1}}))}));
    FeatureThreadGraphSplit::XShape x;
    ASSERT_TRUE(deep.s->findXShape(2, x));
    ASSERT_TRUE(deep.s->prepareXShape(x));
    deep.s->countXShapeReads(x);
    EXPECT_EQ(x.in_out_cnt, std::vector<uint16_t>({65535, 0, 0, 10}));
    deep.split();
    EXPECT_EQ(deep.s->graph->edgeCount(0, 2), 65535);
    EXPECT_EQ(deep.s->graph->edgeCount(2, 3), 65535);
    EXPECT_EQ(deep.s->graph->edgeCount(1, 5), 10);
}

TEST(FeatureThreadGraphSplit, SplitUncoversAnUpstreamCrossing) {
    // Z0 Z1 | A0 A1 | B0 | C0 C1 | D0 D1 (vertices 0-8). B0 is crossed;
    // once split, A0 -> B0 -> C0 is a chain entered twice and left twice.
    std::vector<Feature> fs = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {3, 0}, {3, 1}, {4, 0}, {4, 1}};
    Split sp(fs,
             join({times(10, thread({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}})),
                   times(10, thread({{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 1}})),
                   times(10, thread({{1, 1}, {2, 0}, {3, 1}}))}),
             true);
    FeatureThreadGraphSplit::XShape x;
    EXPECT_FALSE(sp.s->findXShape(2, x));  // A0 leads into a vertex entered twice
    const std::string trace = sp.split();
    EXPECT_NE(trace.find("Find a new x shape in 2 out 2 : V2,4,5 P1/0,2/0,3/0"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Mismatch"), std::string::npos) << trace;
    const FeatureThreadGraph& g = *sp.s->graph;
    // every source vertex now has a path of its own
    for (FeatureThreadGraph::Vertex v = 0; v < g.numVertices(); ++v) {
        EXPECT_LE(g.inDegree(v), 1u) << v;
        EXPECT_LE(g.outDegree(v), g.v2features[v].locus == 3 ? 1u : 2u) << v;
    }
    EXPECT_EQ(g.numVertices(), 13u);  // B0 once, A0 B0 C0 once more
}

TEST(FeatureThreadGraphSplit, ConsistentOverRandomGraphs) {
    std::mt19937 rng(131);
    int splits = 0;
    for (int round = 0; round < 60; ++round) {
        const int sites = 3 + int(rng() % 8), clusters = 2 + int(rng() % 2);
        std::vector<Feature> fs;
        for (int s = 0; s < sites; ++s)
            for (int c = 0; c < clusters; ++c) fs.emplace_back(100 * s, c);
        std::vector<std::vector<int>> haps(2 + rng() % 2, std::vector<int>(size_t(sites)));
        for (auto& h : haps)
            for (int& a : h) a = int(rng() % unsigned(clusters));
        std::vector<FeatureThread> ts;
        for (int n = 0; n < 60; ++n) {
            const std::vector<int>& h = haps[rng() % haps.size()];
            const int first = int(rng() % unsigned(sites)), len = 1 + int(rng() % 5);
            FeatureThread t;
            for (int s = first; s < std::min(sites, first + len); ++s) {
                const unsigned u = rng() % 100;
                t.features.emplace_back(100 * s, u < 8 ? int(rng() % unsigned(clusters)) : u < 12 ? -1 : h[size_t(s)]);
            }
            ts.push_back(t);
        }
        Split sp(fs, ts, true);
        std::unique_ptr<FeatureThreadGraph> pruned(new FeatureThreadGraph);
        sp.s->graph->prune(3, *pruned, 0.15);
        sp.s->graph = std::move(pruned);
        const std::string trace = sp.split();
        EXPECT_EQ(trace.find("Mismatch"), std::string::npos) << "round " << round;
        splits += trace.find("Split result") != std::string::npos;
        // the invariant the later steps rely on: edges join successive sites
        for (const auto& e : sp.s->graph->edges())
            EXPECT_EQ(sp.s->graph->v2features[e.target].locus - sp.s->graph->v2features[e.source].locus, 100);
    }
    EXPECT_GT(splits, 20);
}

TEST(FeatureThreadGraphSplit, OneSitePicksThePairHoldingMostThreads) {
    Dp dp({{0, 0}, {0, 1}},
          join({times(3, thread({{0, 0}})), times(2, thread({{0, 1}})), times(1, thread({{0, -1}}))}));
    ASSERT_TRUE(dp.ok);
    EXPECT_EQ(dp.haps, Haps({hap({{0, 0}}), hap({{0, 1}})}));
    EXPECT_EQ(dp.flags, std::vector<unsigned char>({0}));
    ASSERT_EQ(dp.reads.size(), 2u);
    EXPECT_EQ(dp.reads[0], std::set<int32_t>({0, 1, 2, 5}));  // the undetermined thread on both
    EXPECT_EQ(dp.reads[1], std::set<int32_t>({3, 4, 5}));
}

TEST(FeatureThreadGraphSplit, UndeterminedFeaturesAdvanceOnAnyPath) {
    std::vector<Feature> fs = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
    std::vector<FeatureThread> ts = {thread({{0, 0}, {1, -1}, {2, 0}})};
    FeatureThreadGraphSplit s(&fs, &ts, 3, 0.15, false, "A");
    s.initFtGraph();
    FeatureThreadGraphSplit::HaplotypeInfo from, a, b, c;
    from.r_pos = {{0, 0}};
    s.updateHaplotypeInfo(from, 2, Feature(1, 1), a);
    EXPECT_EQ(a.r_pos, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}}));  // advances over -1
    s.updateHaplotypeInfo(a, 4, Feature(2, 1), b);
    EXPECT_TRUE(b.r_pos.empty());  // disagrees: dropped
    EXPECT_TRUE(b.done.empty());
    s.updateHaplotypeInfo(a, 3, Feature(2, 0), b);
    EXPECT_EQ(b.r_pos, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}}));
    s.updateHaplotypeInfo(b, 3, Feature(2, 0), c);  // consumed to its last feature
    EXPECT_EQ(c.done, std::vector<int32_t>({0}));
    EXPECT_EQ(c.vss, std::vector<FeatureThreadGraph::Vertex>({2, 3, 3}));
    // fullMatch: a -1 on either side matches; a vertex without out-edges ends it
    EXPECT_TRUE(s.fullMatch(0, ts[0], 0));
    EXPECT_TRUE(s.fullMatch(0, thread({{0, 0}, {1, 1}}), 0));   // vertex 0 has no out-edge
    EXPECT_FALSE(s.fullMatch(0, thread({{0, 1}, {1, 1}}), 0));  // allele differs
    EXPECT_TRUE(s.fullMatch(0, thread({{0, -1}}), 0));
}

TEST(FeatureThreadGraphSplit, StepsOverBreaksAndTheirPenalty) {
    // No thread spans two sites: no edge, every step is over a break. Three
    // threads end on one path, one on the other: a break costs each path at
    // most 1, the poorer path's open threads.
    const std::vector<Feature> fs = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    testing::internal::CaptureStderr();
    Dp dp(fs, join({times(3, thread({{0, 0}})), times(1, thread({{0, 1}})), times(2, thread({{1, 0}})),
                    times(2, thread({{1, 1}}))}),
          false, true);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dp.split->graph->numEdges(), 0u);
    EXPECT_TRUE(dp.ok);
    // from the node (V0, V1), with 3 and 1 open threads, a break costs 1
    int fromMixed = 0;
    std::istringstream lines(trace);
    for (std::string l; std::getline(lines, l);) {
        if (l.find("(V0 ,V1)") == std::string::npos && l.find("(V1 ,V0)") == std::string::npos) continue;
        ++fromMixed;
        EXPECT_NE(l.find("penalty=1/1"), std::string::npos) << l;
    }
    EXPECT_EQ(fromMixed, 6);  // both orientations for each of the three nodes
    EXPECT_EQ(dp.haps.size(), 2u);
    // the canLink table
    FeatureThreadGraphSplit& s = *dp.split;
    EXPECT_TRUE(s.canLink(-1, -1));
    EXPECT_TRUE(s.canLink(-1, 2));
    EXPECT_TRUE(s.canLink(0, -1));
    Dp linked({{0, 0}, {0, 1}, {1, 0}, {1, 1}}, {thread({{0, 0}, {1, 0}}), thread({{0, 1}, {1, 1}})});
    EXPECT_TRUE(linked.split->canLink(0, 2));
    EXPECT_FALSE(linked.split->canLink(0, 3));  // 0 leads elsewhere, 3 is entered
    EXPECT_FALSE(linked.split->canLink(-1, 2));
    EXPECT_FALSE(linked.split->canLink(0, -1));
}

TEST(FeatureThreadGraphSplit, BalanceOfOneSidedThreads) {
    struct Case {
        size_t x, y;
        bool pass;
    } cases[] = {{0, 0, false}, {5, 2, true}, {20, 0, false}, {5, 5, true}, {9, 0, true}, {10, 0, false},
                 // many threads: a minority of two fifths passes, less does not
                 {22000, 20000, true}, {6000, 4000, true}, {6001, 3999, false}, {4000, 6000, true}};
    for (const Case& c : cases) EXPECT_EQ(FeatureThreadGraphSplit::balanced(c.x, c.y), c.pass) << c.x << "," << c.y;
    // only undetermined threads: both paths hold the same ones
    Dp same({{0, 0}, {0, 1}}, times(4, thread({{0, -1}})));
    EXPECT_FALSE(same.ok);
    EXPECT_TRUE(same.haps.empty());
    EXPECT_EQ(same.flags, std::vector<unsigned char>({9}));  // untouched
    EXPECT_TRUE(same.reads.empty());
}

TEST(FeatureThreadGraphSplit, SharedVertexTiesAndUnreachableSites) {
    // one vertex at the first site: both paths share it
    Dp homo({{0, 0}, {1, 0}, {1, 1}},
            join({times(5, thread({{0, 0}, {1, 0}})), times(5, thread({{0, 0}, {1, 1}}))}));
    ASSERT_TRUE(homo.ok);
    EXPECT_EQ(homo.flags, std::vector<unsigned char>({1, 0}));
    EXPECT_EQ(homo.haps, Haps({hap({{0, 0}, {1, 0}}), hap({{0, 0}, {1, 1}})}));
    // three equally supported clusters: the earliest pair
    Dp tie({{0, 0}, {0, 1}, {0, 2}},
           join({times(2, thread({{0, 0}})), times(2, thread({{0, 1}})), times(2, thread({{0, 2}}))}));
    ASSERT_TRUE(tie.ok);
    EXPECT_EQ(tie.haps, Haps({hap({{0, 0}}), hap({{0, 1}})}));
    // a site without a vertex restarts the paths: they miss sites, no result
    Dp gap({{0, 0}, {0, 1}, {1, -1}, {2, 0}, {2, 1}},
           join({times(3, thread({{0, 0}})), times(3, thread({{0, 1}})), times(3, thread({{2, 0}})),
                 times(3, thread({{2, 1}}))}));
    EXPECT_FALSE(gap.ok);
    EXPECT_TRUE(gap.haps.empty());
    // no site at all
    Dp none({}, {});
    EXPECT_FALSE(none.ok);
}

std::string text(const std::vector<Feature>& h) {
    std::string s;
    for (const Feature& f : h) s += std::to_string(f.allele);
    return s;
}

TEST(FeatureThreadGraphSplit, RandomTwoHaplotypeGraphsGiveBothHaplotypes) {
    std::mt19937 rng(95);
    int rounds = 0, found = 0;
    for (int round = 0; round < 200; ++round) {
        const int sites = 2 + int(rng() % 9);
        std::vector<Feature> fs;
        std::vector<int> h[2];
        for (int s = 0; s < sites; ++s) {
            const int locus = 1000 + 100 * s;
            fs.emplace_back(locus, 0);
            fs.emplace_back(locus, 1);
            h[0].push_back(int(rng() & 1));
            h[1].push_back(1 - h[0].back());  // heterozygous everywhere
        }
        std::vector<FeatureThread> ts;
        for (int which = 0; which < 2; ++which)
            for (int n = 0; n < 40; ++n) {
                const int first = int(rng() % unsigned(sites - 1)), len = 2 + int(rng() % 4);
                FeatureThread t;
                for (int s = first; s < std::min(sites, first + len); ++s) {
                    int a = h[which][size_t(s)];
                    const unsigned u = rng() % 100;
                    if (u < 2) a = 1 - a;
                    else if (u < 6) a = -1;
                    t.features.emplace_back(1000 + 100 * s, a);
                }
                ts.push_back(t);
            }
        Dp dp(fs, ts, true);
        if (!dp.ok) continue;
        ++rounds;
        std::vector<Feature> want[2];
        for (int which = 0; which < 2; ++which)
            for (int s = 0; s < sites; ++s) want[which].emplace_back(1000 + 100 * s, h[which][size_t(s)]);
        const bool same = (dp.haps[0] == want[0] && dp.haps[1] == want[1]) ||
                          (dp.haps[0] == want[1] && dp.haps[1] == want[0]);
        if (!same)
            std::cout << "round " << round << " sites " << sites << " got " << text(dp.haps[0]) << " | "
                      << text(dp.haps[1]) << " want " << text(want[0]) << " | " << text(want[1]) << "\n";
        found += same;
    }
    // the programme is a heuristic: a thread-poor first site may come out
    // homozygous now and then
    EXPECT_GE(found, rounds * 98 / 100);
    EXPECT_GE(rounds, 195);
}

}  // namespace
