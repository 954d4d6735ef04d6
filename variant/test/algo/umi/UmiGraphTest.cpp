#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "algo/umi/UmiGraph.h"

typedef std::vector<std::vector<int32_t>> Groups;

TEST(UmiGraph, ConnectedComponents) {
    struct Case {
        EdgeList edges;
        Groups want;
    } cases[] = {
        {{}, {}},
        // Vertex 1 is in no edge but below the largest index.
        {{{0, 2}, {3, 4}}, {{0, 2}, {1}, {3, 4}}},
        {{{5, 5}}, {{0}, {1}, {2}, {3}, {4}, {5}}},
        {{{4, 1}, {1, 3}, {0, 2}}, {{0, 2}, {1, 3, 4}}},
    };
    for (const Case& c : cases) {
        // Leftovers of an earlier call are dropped.
        Groups got{{9, 9}, {8}, {7}, {6}, {5}, {4}, {3}};
        EXPECT_EQ(umi_connected_components(c.edges, got), (int32_t)c.want.size());
        EXPECT_EQ(got, c.want);
    }
}

TEST(UmiGraph, DirectionalTrees) {
    struct Case {
        EdgeList edges;
        bool minTwo;
        int32_t ret;
        Groups want;
    } cases[] = {
        {{{0, 3}, {1, 2}}, true, 2, {{3, 0}, {2, 1}}},
        {{{0, 3}, {1, 2}}, false, 2, {{3, 0}, {2, 1}}},
        {{{0, 2}}, true, 1, {{2, 0}}},
        {{{0, 2}}, false, 2, {{2, 0}, {1}}},
        // A chain x -> y -> z is one tree rooted at z, breadth first.
        {{{0, 1}, {1, 2}}, true, 1, {{2, 1, 0}}},
        {{{3, 5}, {0, 5}, {1, 3}, {4, 2}}, true, 2, {{5, 3, 0, 1}, {2, 4}}},
        {{{1, 2}, {2, 1}}, true, -1, {{7}}},
        {{{0, 1}, {1, 2}, {2, 0}}, false, -1, {{7}}},
    };
    for (const Case& c : cases) {
        Groups got{{7}};
        const int32_t ret = directional_trees(c.edges, got, c.minTwo);
        if (c.ret < 0) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(got, c.want);
            continue;
        }
        got.erase(got.begin());
        EXPECT_EQ(ret, c.ret + 1);
        EXPECT_EQ(got, c.want);
    }
}

// Random forests whose edges point from a lower to a higher index, as the
// sub-grouping builds them: every vertex lands in exactly one tree, the root
// first, and each member after the vertex that absorbs it.
TEST(UmiGraph, TreesOfRandomForests) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        const int n = 2 + (int)(rng() % 300);
        std::vector<int> parent(n, -1);
        EdgeList edges;
        for (int v = 0; v < n - 1; ++v)
            if (rng() % 4) {
                parent[v] = v + 1 + (int)(rng() % (n - v - 1));
                edges.emplace_back(v, parent[v]);
            }
        std::shuffle(edges.begin(), edges.end(), rng);
        if (edges.empty()) continue;
        int maxIndex = 0;
        for (const auto& e : edges) maxIndex = std::max(maxIndex, std::max(e.first, e.second));
        Groups trees;
        const int32_t ret = directional_trees(edges, trees, false);
        ASSERT_EQ(ret, (int32_t)trees.size());
        std::vector<int> treeOf(n, -1), rank(n, -1);
        for (size_t t = 0; t < trees.size(); ++t) {
            ASSERT_EQ(parent[trees[t][0]], -1) << "round " << round;
            for (size_t k = 0; k < trees[t].size(); ++k) {
                const int v = trees[t][k];
                ASSERT_EQ(treeOf[v], -1) << "round " << round << " vertex " << v << " twice";
                treeOf[v] = (int)t;
                rank[v] = (int)k;
            }
        }
        for (int v = 0; v <= maxIndex; ++v) {
            ASSERT_GE(treeOf[v], 0) << "round " << round << " vertex " << v;
            if (parent[v] >= 0) {
                EXPECT_EQ(treeOf[v], treeOf[parent[v]]);
                EXPECT_LT(rank[parent[v]], rank[v]);
            }
        }
        Groups twos;
        directional_trees(edges, twos, true);
        Groups multi;
        for (const auto& t : trees)
            if (t.size() >= 2) multi.push_back(t);
        EXPECT_EQ(twos, multi);
    }
}
