/*
 * Checks that a column collector fed with single and pair observations produces the same
 * four-state rows as a plain loop over the error models' lookup vectors. The helper collect resets
 * the collector and feeds it one group, apply fills the likelihood rows, and expectRows compares
 * them with the separate product from expectedRows. One collector serves all groups and contexts
 * in turn, so stale data would show. A second test checks that its buffers stay in place between
 * groups.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/umi/ColumnCollector.h"
#include "algo/umi/UmiModel.h"

namespace {

using namespace UMI_MODEL;

struct Obs {
    int col;
    int value, qual;
    int value2 = -1, qual2 = 0;  // value2 >= 0: a pair observation
};

// reset comes first: it sets the columns to 0 up to ncols and drops the previous group. Only a
// negative value2 selects add, so a pair whose second base is 0 still goes to addDuplex.
void collect(ColumnCollector& cc, int ncols, const std::vector<Obs>& obs) {
    cc.reset(0, ncols);
    for (const Obs& o : obs) {
        if (o.value2 >= 0)
            cc.addDuplex(o.col, (uint8_t)o.value, (uint8_t)o.qual, (uint8_t)o.value2, (uint8_t)o.qual2);
        else
            cc.add(o.col, (uint8_t)o.value, (uint8_t)o.qual);
    }
}

// The rows as the product of the models' lookup vectors, computed here.
std::vector<double> expectedRows(const RepAwareErrorModel& ctx, int ncols, const std::vector<Obs>& obs) {
    std::vector<double> rows((size_t)ncols * 4, 1.0);
    for (const Obs& o : obs) {
        // A column outside the window or without a model contributes no factor, so its row stays
        // at 1.0.
        if (!ctx.inWindow(o.col)) continue;
        const ErrorModel* m = ctx.modelAt(o.col);
        if (!m) continue;
        const double* v = o.value2 >= 0 ? m->lookupDuplex(o.value, o.qual, o.value2, o.qual2) : m->lookup(o.value, o.qual);
        for (int s = 0; s < 4; ++s) rows[(size_t)o.col * 4 + s] *= v[s];
    }
    return rows;
}

void expectRows(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is relative because a product of many factors can be tiny; a fixed bound would
    // then accept wrong values.
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-12 * std::fabs(want[i])) << "row " << i / 4 << " state " << i % 4;
}

TEST(ColumnCollectorTest, RowsAreProductsOfLookupVectors) {
    SimpleBaseErrorModelWithLookupTable main, rep;
    main.init(0, true, 1e-3);
    rep.init(0, true, 0.05);
    const std::vector<Obs> group1 = {{0, 0, 30}, {0, 1, 20}, {0, 0, 35}, {2, 3, 40}, {2, 3, 30, 3, 35},
                                     {3, 2, 10, 1, 12}, {4, 2, 10}, {5, 1, 30}};
    // Touches columns 1 and 5 only, so factors of group1 left behind in columns 0, 2, 3 or 4 would
    // make the comparison fail.
    const std::vector<Obs> group2 = {{1, 2, 25}, {5, 0, 30}};
    // Plain: one model; column 5 lies outside the window and keeps its ones.
    RepAwareErrorModel plain;
    plain.defaultModel = &main;
    plain.dim = 4;
    plain.initContext(0, 5, nullptr);
    // Repeat-aware: columns next to the marked one use the repeat model.
    RepAwareErrorModel aware;
    aware.defaultModel = &main;
    aware.dim = 4;
    aware.rep_em[{6, 7}] = &rep;
    const std::vector<unsigned char> mask = {0, 0, 0, 6, 0, 0};
    aware.initContext(0, 6, &mask);
    ColumnCollector cc;
    for (const RepAwareErrorModel* ctx : {&plain, &aware}) {
        for (const auto* g : {&group1, &group2}) {
            collect(cc, 6, *g);
            std::vector<double> lik(6 * 4, 1.0);
            cc.apply(*ctx, lik.data());
            expectRows(lik, expectedRows(*ctx, 6, *g));
        }
    }
    // Observations outside the columns are dropped.
    cc.reset(0, 2);
    cc.add(2, 0, 30);
    cc.add(-1, 0, 30);
    EXPECT_TRUE(cc.single(0) == nullptr || cc.single(0)->empty());
    EXPECT_EQ(cc.single(2), nullptr);
}

TEST(ColumnCollectorTest, WarmCollectorKeepsItsStorage) {
    ColumnCollector cc;
    std::vector<Obs> big;
    for (int c = 0; c < 50; ++c)
        for (int k = 0; k < 20; ++k) big.push_back({c, k % 4, 30});
    collect(cc, 50, big);
    std::vector<const void*> where;
    for (int c = 0; c < 50; ++c) where.push_back(cc.single(c)->data());
    // A smaller group afterwards reuses every list in place.
    collect(cc, 40, std::vector<Obs>(big.begin(), big.begin() + 400));
    // The first 400 observations are 20 columns of 20, so columns 0 to 19 are filled again while
    // 20 to 39 exist but stay empty.
    for (int c = 0; c < 20; ++c) {
        ASSERT_EQ(cc.single(c)->size(), 20u);
        EXPECT_EQ((const void*)cc.single(c)->data(), where[(size_t)c]);
    }
    EXPECT_TRUE(cc.single(30)->empty());
}

} // namespace
