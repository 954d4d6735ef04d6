/*
 * Checks how a junction prints, in which order the split's queue hands junctions out, and who
 * frees what. The split owns its graph and the junctions still queued; a popped junction belongs
 * to the caller, who deletes it or gives it back with requeue(). An empty queue pops null, which
 * ends the draining loops.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/GraphSplit.h"

namespace {

std::string printed(const GraphSplit::XShape& x)
{
    FILE* f = tmpfile();
    x.print(f);
    // The position after printing is the text's length, so it must be read before rewind().
    std::string s((size_t)ftell(f), '\0');
    rewind(f);
    if (!s.empty() && fread(&s[0], 1, s.size(), f) != s.size()) s.clear();
    fclose(f);
    return s;
}

// A trace tree a few levels deep, for the ownership checks.
GraphSplit::TraceTreeNode tree(int depth)
{
    GraphSplit::TraceTreeNode n;
    n.vs = {1, 2, 3};
    n.dists = {0, 10, 20};
    // Two subtrees per level: tree(3) holds 1 + 2 + 4 + 8 = 15 nodes.
    if (depth > 0) n.children = {tree(depth - 1), tree(depth - 1)};
    return n;
}

}  // namespace

TEST(GraphSplitTest, XShapePrint)
{
    GraphSplit::XShape x;
    EXPECT_EQ(printed(x), "V P len=0 stage=0 priority=0.000000");
    x.vertices = {4, 7};
    x.paths = {2, 3};
    x.len = 120;
    x.stage = 1;
    x.priority = 120.0;
    EXPECT_EQ(printed(x), "V4,7 P2,3 len=120 stage=1 priority=120.000000");
    x.vertices = {9};
    x.paths = {};
    x.priority = 0.5;
    EXPECT_EQ(printed(x), "V9 P len=120 stage=1 priority=0.500000");
}

// Requeueing raises the stage by one and keeps the priority. Stage 0 drains first, smaller
// priority first, giving 50 and 80; the junction with priority 10 comes last because it is at
// stage 1.
TEST(GraphSplitTest, QueueTakesSmallestStageThenPriority)
{
    GraphSplit split("region");
    EXPECT_EQ(split.pop(), nullptr);
    GraphSplit::XShape* late = split.addJunction({1}, {1}, 10);
    split.requeue(split.pop());  // stage 1 now
    EXPECT_EQ(late->stage, 1);
    EXPECT_EQ(late->priority, 10.0);
    split.addJunction({2}, {2}, 80);
    split.addJunction({3}, {3}, 50);
    std::vector<double> order;
    while (GraphSplit::XShape* x = split.pop()) {
        order.push_back(x->priority);
        delete x;
    }
    EXPECT_EQ(order, (std::vector<double>{50, 80, 10}));

    // A larger set against the order relation itself.
    const int prio[] = {7, 3, 9, 3, 1, 8, 2, 6};
    for (int i = 0; i < 8; ++i) {
        GraphSplit::XShape* x = split.addJunction({(uint64_t)i}, {}, prio[i]);
        x->stage = i % 3;
        split.requeue(split.pop());
    }
    GraphSplit::XShape* prev = nullptr;
    while (GraphSplit::XShape* x = split.pop()) {
        if (prev) {
            // The order relation is true when its first argument belongs after its second, so it
            // must be false for each pair popped in turn; equal entries pass as well.
            EXPECT_FALSE(GraphSplit::XShapeOrder()(prev, x)) << prev->stage << " " << x->stage;
        }
        // Freed only now, as the comparison above still reads it.
        delete prev;
        prev = x;
    }
    delete prev;
}

// The split deletes its graph and every queued junction with its trace
// trees (checked under LeakSanitizer).
TEST(GraphSplitTest, OwnershipOfGraphAndJunctions)
{
    {
        // Never queued, so its own destructor has to free both trees.
        GraphSplit::XShape x;
        x.fwdRoot = tree(3);
        x.bwdRoot = tree(2);
        x.links.assign(2, std::vector<GraphSplit::Link>(3));
        x.links[1][2].flags = GraphSplit::Link::REF | GraphSplit::Link::LINKED;
    }
    GraphSplit split("r");
    auto* g = new UnitigThreadGraph;
    g->vertices.resize(3);
    g->vertices[0].out = {1, 2};
    g->threads = {{0, 1}, {0, 2}};
    split.setGraph(g);
    EXPECT_EQ(split.graph(), g);
    split.setGraph(new UnitigThreadGraph);  // the first one is freed
    for (int i = 0; i < 4; ++i) {
        // The split keeps ownership; filling in the trees through the pointer leaves stage and
        // priority, and so the queue order, alone.
        GraphSplit::XShape* x = split.addJunction({1, 2}, {3, 4}, 100 + i);
        x->fwdRoot = tree(2);
        x->bwdRoot = tree(1);
    }
    EXPECT_EQ(split.queued(), 4u);
}
