/*
 * Tests enumerateSeqGraphPaths in three ways: small graphs with scores worked out by hand, random
 * acyclic graphs checked against an exhaustive search, and the exact text of the debug trace. Each
 * test builds its graph through SeqGraphFixture and lets the call fill a vector of HaplotypeInfo.
 * bruteForce lists all complete paths independently, so the random test can check ranking, scores
 * and the cut at maxPaths together. Scores are sums of log10 edge shares, so 0 is the best
 * possible and a less likely path is more negative.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "SeqGraphTestUtil.h"
#include "algo/assembler/SeqGraphPaths.h"

using namespace GRAPH;
using asmtest::SeqGraphFixture;

namespace {

// One expected path. isRef holds only if each edge walked carries the reference mark, so a path
// without edges counts as reference.
struct Path {
    double score;
    std::string bases;
    bool isRef;
};

// Every path from the reference source to the reference sink (which must
// have no out-edge), scored by the edges' shares among the out-edges that
// lead to the sink at all.
std::vector<Path> bruteForce(const SeqStringGraph& g)
{
    auto start = g.get_ref_source(), end = g.get_ref_sink();
    // Remembers the answer per vertex. An entry is stored only after all successors are answered,
    // so the recursion ends on acyclic graphs only.
    std::map<SeqStringGraph::Vertex, bool> reaches;
    std::function<bool(SeqStringGraph::Vertex)> reach = [&](SeqStringGraph::Vertex v) {
        auto it = reaches.find(v);
        if (it != reaches.end()) return it->second;
        bool r = v == end && g.out_degree(v) == 0;
        for (const auto& a : g.out_edges(v)) r = reach(a.other) || r;
        return reaches[v] = r;
    };
    std::vector<Path> out;
    std::function<void(SeqStringGraph::Vertex, Path)> walk = [&](SeqStringGraph::Vertex v, Path p) {
        p.bases += g[v].sequence;
        if (g.out_degree(v) == 0) {
            if (v == end) out.push_back(p);
            return;
        }
        // Shares are taken over the useful edges only: multiplicities 30 and 10 give 0.75 and
        // 0.25, and a third edge to a dead end would not change them. The floor of 0.5 keeps the
        // logarithm finite for multiplicity 0.
        double sum = 0;
        for (const auto& a : g.out_edges(v))
            if (reach(a.other)) sum += std::max(0.5, (double)g[a.edge].multiplicity);
        for (const auto& a : g.out_edges(v)) {
            if (!reach(a.other)) continue;
            Path q = p;
            q.score += log10(std::max(0.5, (double)g[a.edge].multiplicity) / sum);
            q.isRef = p.isRef && g[a.edge].isRef;
            walk(a.other, q);
        }
    };
    // With no source, or a sink that can't be reached, the result stays empty. A source that is
    // also the sink yields one path of score 0.
    if (start && reach(start)) walk(start, Path{0, "", true});
    std::stable_sort(out.begin(), out.end(), [](const Path& a, const Path& b) { return a.score > b.score; });
    return out;
}

}  // namespace

TEST(SeqGraphPathsTest, ScoresOfSmallGraphs)
{
    struct Case {
        const char* name;
        std::function<void(SeqGraphFixture&)> build;
        int maxPaths;
        std::vector<Path> want;
    };
    const double l75 = log10(0.75), l25 = log10(0.25);
    // Only the two edges out of S affect the score. A and C have one out-edge each, a share of 1
    // and a logarithm of 0, whatever the 7 and 2 say. With mA = 0 and mB = 1 the shares are
    // 0.5/1.5 = 1/3 and 1/1.5 = 2/3, so the reference path comes second.
    auto bubble = [](int mA, int mB) {
        return [=](SeqGraphFixture& f) {
            auto s = f.v("S"), a = f.v("A"), b = f.v("C"), e = f.v("E");
            f.e(s, a, mA, true);
            f.e(s, b, mB);
            f.e(a, e, 7, true);
            f.e(b, e, 2);
        };
    };
    const std::vector<Case> cases = {
        {"single reference vertex", [](SeqGraphFixture& f) { f.v("ACGT"); }, 128, {{0, "ACGT", true}}},
        {"30/10 bubble", bubble(30, 10), 128, {{l75, "SAE", true}, {l25, "SCE", false}}},
        {"30/10 bubble, one path", bubble(30, 10), 1, {{l75, "SAE", true}}},
        {"multiplicity 0 weighs 0.5", bubble(0, 1), 128,
         {{log10(2 / 3.0), "SCE", false}, {log10(1 / 3.0), "SAE", true}}},
        {"a branch that ends elsewhere takes no share",
         [](SeqGraphFixture& f) {
             // D never reaches E, so its 30 is dropped and S>A has share 3/3. Counting it would
             // give log10(3/33) instead of 0.
             auto s = f.v("S"), a = f.v("A"), d = f.v("D"), e = f.v("E");
             f.e(s, a, 3, true);
             f.e(s, d, 30);
             f.e(a, e, 3, true);
         },
         128, {{0, "SAE", true}}},
        {"a cycle ends the walk",
         [](SeqGraphFixture& f) {
             // The edge back to S takes no share either: if it did, A>E would get 1/2 and the
             // score would be log10(0.5).
             auto s = f.v("S"), a = f.v("A"), e = f.v("E");
             f.e(s, a, 1, true);
             f.e(a, s, 1);
             f.e(a, e, 1, true);
         },
         128, {{0, "SAE", true}}},
        {"no reference sink", [](SeqGraphFixture& f) {
             // Both vertices have a reference out-edge, so neither can be the sink.
             auto s = f.v("S"), a = f.v("A");
             f.e(s, a, 1, true);
             f.e(a, s, 1, true);
         },
         128, {}},
    };
    for (const Case& c : cases) {
        SeqGraphFixture f;
        c.build(f);
        // Starts with three entries, so the size check also proves that old contents are replaced,
        // down to an empty result.
        std::vector<HaplotypeInfo> out(3);
        enumerateSeqGraphPaths(f.g, c.maxPaths, out, false);
        ASSERT_EQ(out.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i].score, c.want[i].score, 1e-12) << c.name << " " << i;
            EXPECT_EQ(out[i].bases, c.want[i].bases) << c.name << " " << i;
            EXPECT_EQ(out[i].isRef, c.want[i].isRef) << c.name << " " << i;
            EXPECT_TRUE(out[i].is_start && out[i].is_end) << c.name;
        }
        // After the call the ids count up from 0 in vertex order, also when no path was found.
        int32_t id = 0;
        for (auto v : f.g.vertices()) EXPECT_EQ(f.g[v].id, id++) << c.name;
    }
}

// On random acyclic graphs the output is the best maxPaths of all reference
// source to sink paths, best first.
TEST(SeqGraphPathsTest, MatchesBruteForceTopPaths)
{
    std::mt19937 rng(115);
    int compared = 0;
    for (int t = 0; t < 2000; ++t) {
        SeqGraphFixture f;
        const int n = 3 + (int)(rng() % 9);
        std::vector<SeqStringGraph::Vertex> vs;
        // A letter followed by the index makes each vertex text unique, so two different paths
        // can't spell the same bases.
        for (int i = 0; i < n; ++i) vs.push_back(f.v(std::string(1, "ACGT"[i % 4]) + std::to_string(i)));
        for (int i = 0; i + 1 < n; ++i) {
            // The reference chain makes the first vertex the source and the last one the sink, and
            // guarantees at least one path. The skipping edges below may get multiplicity 0, which
            // exercises the 0.5 floor.
            f.e(vs[i], vs[i + 1], 1 + (int)(rng() % 50), true);
            for (int j = i + 2; j < n; ++j)
                if (rng() % 2) f.e(vs[i], vs[j], (int)(rng() % 50));
        }
        // Dead ends and extra sources that lead nowhere near the sink.
        if (rng() % 2) f.e(vs[rng() % (n - 1)], f.v("D"), 1 + (int)(rng() % 9));
        // The index starts at 1 here, so the first vertex keeps no in-edge. The dead end above
        // hangs off any vertex but the last, because bruteForce needs a sink without out-edges.
        if (rng() % 2) f.e(f.v("X"), vs[1 + rng() % (n - 1)], 1 + (int)(rng() % 9));
        const std::vector<Path> all = bruteForce(f.g);
        const int maxPaths = 1 + (int)(rng() % 12);
        std::vector<HaplotypeInfo> out;
        enumerateSeqGraphPaths(f.g, maxPaths, out, false);
        ASSERT_EQ(out.size(), std::min(all.size(), (size_t)maxPaths));
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_NEAR(out[i].score, all[i].score, 1e-9) << t << " " << i;
            // Equal scores may come in either order.
            const bool tied = (i > 0 && std::fabs(all[i - 1].score - all[i].score) < 1e-7) ||
                              (i + 1 < all.size() && std::fabs(all[i + 1].score - all[i].score) < 1e-7);
            // The neighbours come from the full list, so a tie with a path just past maxPaths
            // counts too. Scores are compared even for ties.
            if (!tied) {
                EXPECT_EQ(out[i].bases, all[i].bases) << t << " " << i;
                EXPECT_EQ(out[i].isRef, all[i].isRef) << t << " " << i;
            }
            ++compared;
        }
    }
    // Keeps the test from passing on too few paths if the generator changes.
    EXPECT_GT(compared, 5000);
}

// The debug trace: each vertex as it is finished, with its completions.
TEST(SeqGraphPathsTest, DebugTrace)
{
    SeqGraphFixture f;
    auto s = f.v("S"), a = f.v("A"), c = f.v("C"), e = f.v("E");
    f.e(s, a, 30, true);
    f.e(s, c, 10);
    f.e(a, e, 7, true);
    f.e(c, e, 2);
    f.g[a].id = 41;  // an old id, shown next to the new one
    std::vector<HaplotypeInfo> out;
    testing::internal::CaptureStderr();
    enumerateSeqGraphPaths(f.g, 128, out, true);
    // The sink is finished first and S last, since a vertex's completions extend those of its
    // successors. The two numbers after "id" are the new and the old id, hence "1 41" for A.
    // Scores are in units of 1e-8: log10(0.75) = -0.124938737 prints as -12493874.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "id 3 3\n0 bases=E,RSE,score=0*.00000001\n"
              "id 1 41\n0 bases=AE,RSE,score=0*.00000001\n"
              "id 2 2\n0 bases=CE,SE,score=0*.00000001\n"
              "id 0 0\n0 bases=SAE,RSE,score=-12493874*.00000001\n1 bases=SCE,SE,score=-60205999*.00000001\n");
    ASSERT_EQ(out.size(), 2u);
}
