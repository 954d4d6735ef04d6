// The feature-thread graph: building from read threads, counts and totals,
// edge removal, pruning, list orders and the dot text.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "algo/phaser/FeatureThreadGraphSplit.h"

// Apart from the file-local names of the other files of a unity batch.
namespace featurethreadgraphtest {

namespace {

using PHASER::Feature;
using PHASER::FeatureThread;
using PHASER::FeatureThreadGraph;
using PHASER::FeatureThreadGraphSplit;
typedef FeatureThreadGraph::Vertex V;

FeatureThread thread(std::vector<std::pair<int, int>> fs) {
    FeatureThread t;
    for (auto& f : fs) t.features.emplace_back(f.first, f.second);
    return t;
}

// Two clusters at each of the sites 0, 1, 2 (vertices 0-5).
std::vector<Feature> sites3() { return {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}; }

std::unique_ptr<FeatureThreadGraphSplit> build(const std::vector<Feature>& fs, const std::vector<FeatureThread>& ts,
                                               bool dot = false) {
    std::unique_ptr<FeatureThreadGraphSplit> s(new FeatureThreadGraphSplit(&fs, &ts, 3, 0.15, dot, "A1_2"));
    s->initFtGraph();
    return s;
}

TEST(FeatureThreadGraph, BuildingFromThreads) {
    const std::vector<Feature> fs = sites3();
    struct Case {
        const char* what;
        std::vector<FeatureThread> threads;
        size_t edges;
    } cases[] = {
        {"fewer than 2 features", {thread({}), thread({{0, 0}})}, 0},
        {"undetermined middle breaks both links", {thread({{0, 0}, {1, -1}, {2, 1}})}, 0},
        {"feature not in the list", {thread({{0, 0}, {7, 0}})}, 0},
        {"one pair", {thread({{0, 0}, {1, 1}})}, 1},
        {"a chain", {thread({{0, 1}, {1, 1}, {2, 0}})}, 2},
    };
    for (const Case& c : cases) {
        auto s = build(fs, c.threads);
        EXPECT_EQ(s->graph->numVertices(), 6u) << c.what;
        EXPECT_EQ(s->graph->numEdges(), c.edges) << c.what;
    }
    // two reads on one pair: one edge of count 2, totals 2
    std::vector<FeatureThread> ts = {thread({{0, 0}, {1, 1}}), thread({{0, 0}, {1, 1}})};
    auto s = build(fs, ts);
    ASSERT_EQ(s->graph->numEdges(), 1u);
    EXPECT_EQ(s->graph->edgeCount(0, 3), 2);
    EXPECT_EQ(s->graph->outCount[0], 2);
    EXPECT_EQ(s->graph->inCount[3], 2);
    EXPECT_EQ(s->graph->inCount[0] + s->graph->outCount[3], 0);
    // an entry listed twice gets two vertices; edges go to the later one
    std::vector<Feature> twice = {{0, 0}, {1, 0}, {1, 0}};
    auto d = build(twice, {thread({{0, 0}, {1, 0}})});
    EXPECT_EQ(d->graph->numVertices(), 3u);
    EXPECT_TRUE(d->graph->hasEdge(0, 2));
    EXPECT_FALSE(d->graph->hasEdge(0, 1));
}

TEST(FeatureThreadGraph, RemovalKeepsOrdersAndRestartsCounts) {
    FeatureThreadGraph g;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.addNode(Feature(i / 2, i % 2)), V(i));
    g.addEdge(0, 2, 1);
    g.addEdge(0, 3, 4);
    g.addEdge(0, 4, 2);
    g.addEdge(1, 3, 1);
    g.addEdge(0, 2, 5);  // reused
    EXPECT_EQ(g.numEdges(), 4u);
    EXPECT_EQ(g.edgeCount(0, 2), 6);
    ASSERT_TRUE(g.removeEdge(0, 3));
    EXPECT_FALSE(g.removeEdge(0, 3));
    std::vector<V> out, in;
    g.outEdges(0, out);
    EXPECT_EQ(out, std::vector<V>({2, 4}));
    g.inEdges(3, in);
    EXPECT_EQ(in, std::vector<V>({1}));
    // totals never fall
    EXPECT_EQ(g.outCount[0], 12);
    EXPECT_EQ(g.inCount[3], 5);
    g.addEdge(0, 3, 2);
    EXPECT_EQ(g.edgeCount(0, 3), 2);
    g.outEdges(0, out);
    EXPECT_EQ(out, std::vector<V>({2, 4, 3}));
    std::vector<std::pair<V, V>> list;
    for (const FeatureThreadGraph::Edge& e : g.edges()) list.emplace_back(e.source, e.target);
    EXPECT_EQ(list, (std::vector<std::pair<V, V>>{{0, 2}, {0, 4}, {1, 3}, {0, 3}}));
}

TEST(FeatureThreadGraph, PruneBySourceTotals) {
    // Vertex 2 takes 10 reads in and sends 10 out, over edges of 1, 2, 3
    // and 4 reads; with minCount 3 and ratio 0.15 only the count-1 edge goes.
    FeatureThreadGraph g;
    for (int i = 0; i < 8; ++i) g.addNode(Feature(i, 0));
    g.addEdge(0, 2, 10);
    g.addEdge(2, 3, 1);
    g.addEdge(2, 4, 2);
    g.addEdge(2, 5, 3);
    g.addEdge(2, 6, 4);
    g.addEdge(1, 7, 1);  // vertex 1 sends only this read: 1 >= 0.15 x 1
    FeatureThreadGraph p;
    g.prune(3, p, 0.15);
    EXPECT_EQ(p.numVertices(), 8u);  // isolated vertices stay
    EXPECT_EQ(p.v2features, g.v2features);
    EXPECT_FALSE(p.hasEdge(2, 3));
    EXPECT_EQ(p.edgeCount(2, 4), 2);
    EXPECT_EQ(p.edgeCount(2, 5), 3);
    EXPECT_EQ(p.edgeCount(2, 6), 4);
    EXPECT_EQ(p.edgeCount(0, 2), 10);
    EXPECT_EQ(p.edgeCount(1, 7), 1);
    std::vector<V> out;
    p.outEdges(3, out);
    EXPECT_TRUE(out.empty());
    // a high factor keeps only what the ratio allows
    FeatureThreadGraph q;
    g.prune(100, q, 0.35);
    EXPECT_EQ(q.numEdges(), 3u);  // 0->2 (10 of 10), 2->6 (4 >= 3.5), 1->7
}

TEST(FeatureThreadGraph, DotText) {
    const std::vector<Feature> fs = {{100, 0}, {100, 1}, {250, 0}, {250, 1}};
    const std::vector<FeatureThread> ts = {thread({{100, 0}, {250, 0}}), thread({{100, 0}, {250, 0}}),
                                           thread({{100, 1}, {250, 1}}), thread({{100, 0}, {250, 1}})};
    auto s = build(fs, ts, true);
    std::ostringstream out;
    s->writeDot(out);
    EXPECT_EQ(out.str(),
              "digraph FeatureThread{\n"
              "\tV0 [shape=box label=\"V0_100_0\"];\n"
              "\tV1 [ label=\"V1_100_1\"];\n"
              "\tV2 [shape=box label=\"V2_250_0\"];\n"
              "\tV3 [ label=\"V3_250_1\"];\n"
              "\tV0 -> V2 [color=red label=\"2\"];\n"
              "\tV1 -> V3 [color=blue label=\"1\"];\n"
              "\tV0 -> V3 [color=blue label=\"1\"];\n"
              "}");
    // without the flag nothing is written
    auto quiet = build(fs, ts, false);
    std::ostringstream none;
    quiet->writeDot(none);
    EXPECT_EQ(none.str(), "");
}

}  // namespace

}  // namespace featurethreadgraphtest
