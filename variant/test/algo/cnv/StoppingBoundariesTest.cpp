#include "algo/cnv/StoppingBoundaries.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <boost/math/distributions/hypergeometric.hpp>
#include <gtest/gtest.h>

#include "TestUtil.h"

using namespace cnv;

TEST(CnvStoppingBoundaries, DefaultTableShape) {
    const StoppingBoundaries& t = buildStoppingBoundaries(10000, 0.01, 0.05);
    ASSERT_EQ(5151u, t.entries.size());
    ASSERT_EQ(101u, t.levels.size());
    EXPECT_EQ(9500, t.entries[0]);
    for (int k = 1; k <= 101; ++k) {
        const int* row = t.entries.data() + (size_t)k * (k - 1) / 2;
        for (int i = 0; i < k; ++i) {
            EXPECT_GE(row[i], 1) << k << " " << i;
            EXPECT_LE(row[i], 10000) << k << " " << i;
            if (i) EXPECT_LE(row[i - 1], row[i]) << k << " " << i;
        }
    }
    // A second build leaves the table as it was, at the same place.
    const std::vector<int> copy = t.entries;
    const StoppingBoundaries& again = buildStoppingBoundaries(10000, 0.01, 0.05);
    EXPECT_EQ(&t, &again);
    EXPECT_EQ(copy, again.entries);
}

TEST(CnvStoppingBoundaries, TablesOfOtherValuesCoexist) {
    const StoppingBoundaries& big = buildStoppingBoundaries(10000, 0.01, 0.05);
    const std::vector<int> before = big.entries;
    // A larger floor(nperm * alpha) needs more rows than the default table has.
    const StoppingBoundaries& wide = buildStoppingBoundaries(4000, 0.05, 0.05);
    ASSERT_EQ(201u, wide.levels.size());
    EXPECT_EQ(201u * 202 / 2, wide.entries.size());
    EXPECT_EQ(3800, wide.entries[0]);
    const StoppingBoundaries& small = buildStoppingBoundaries(1000, 0.001, 0.05);
    ASSERT_EQ(2u, small.levels.size());
    EXPECT_EQ(950, small.entries[0]);
    EXPECT_EQ(before, buildStoppingBoundaries(10000, 0.01, 0.05).entries);
    EXPECT_NE(&big, &wide);
}

TEST(CnvStoppingBoundaries, HypergeometricCdfMatchesBoost) {
    std::mt19937 rng(11);
    int checked = 0;
    for (int round = 0; round < 400; ++round) {
        const int N = 100 + rng() % 20000;
        const int k = 1 + rng() % 120;
        const int draws = 1 + rng() % N;
        if (k > N) continue;
        const int lo = std::max(0, k + draws - N), hi = std::min(k, draws) - 1;
        if (hi < lo) continue;
        const int i = lo + rng() % (hi - lo + 1);
        boost::math::hypergeometric_distribution<double> h(k, draws, N);
        const double want = boost::math::cdf(h, (unsigned)i);
        EXPECT_NEAR(want, hypergeometricCdf(i, k, draws, N), 1e-11 + 1e-10 * want) << N << " " << k << " " << draws << " " << i;
        ++checked;
    }
    EXPECT_GT(checked, 300);
}

// Every boundary keeps the bisection's property at its row's final level,
// judged by scipy: the probability at the boundary is at or below the level
// (unless it is nperm, where the search starts), one permutation earlier it
// is above (unless that is where the search started).
TEST(CnvStoppingBoundaries, EntriesKeepTheBisectionPropertyAgainstScipy) {
    testutil::TempDir dir;
    const int nperm = 10000;
    const StoppingBoundaries& t = buildStoppingBoundaries(nperm, 0.01, 0.05);
    const std::string table = dir.path + "/rows.txt";
    FILE* f = fopen(table.c_str(), "w");
    ASSERT_TRUE(f);
    for (int k = 2; k <= 101; ++k) {
        fprintf(f, "%d %.17g", k, t.levels[k - 1]);
        for (int i = 0; i < k; ++i) fprintf(f, " %d", t.entries[(size_t)k * (k - 1) / 2 + i]);
        fputc('\n', f);
    }
    fclose(f);
    testutil::writeFile(dir.path + "/check.py", R"(import sys
import numpy as np
from scipy.stats import hypergeom
N = int(sys.argv[2])
# One vectorised cdf call per check: scalar calls cost ~1 ms each.
rows = []
for line in open(sys.argv[1]):
    v = line.split()
    k, eta, b = int(v[0]), float(v[1]), [int(x) for x in v[2:]]
    for i in range(k):
        lo = 1 if i == 0 else b[i - 1] + 1
        rows.append((k, i, b[i], lo, eta))
k, i, b, lo, eta = (np.array(c) for c in zip(*rows))
count = len(rows)
slack = 1e-9 * eta
above = (b != N) & (hypergeom.cdf(i, N, k, b) > eta + slack)
early = (b - 1 > lo) & (hypergeom.cdf(i, N, k, b - 1) <= eta - slack)
for j in np.nonzero(above)[0]:
    print('above level at', k[j], i[j], b[j])
for j in np.nonzero(early)[0]:
    print('not the first at', k[j], i[j], b[j])
bad = int(above.sum() + early.sum())
print('checked', count, 'bad', bad)
)");
    int st = 0;
    const std::string out = testutil::run("/usr/bin/python3 " + dir.path + "/check.py " + table + " " +
                                              std::to_string(nperm) + " 2>&1",
                                          &st);
    ASSERT_EQ(0, st) << "python3 with scipy is needed: " << out;
    EXPECT_NE(std::string::npos, out.find("checked 5150 bad 0")) << out;
    for (int k = 2; k <= 101; ++k) EXPECT_GT(t.levels[k - 1], 0) << k;
}

// A table started on its own thread is the table of its values, whole,
// while other tables are built and read on this one meanwhile: every row
// is the one its fitted level gives, and the shape is that of its alpha.
TEST(CnvStoppingBoundaries, TableBuiltAheadIsWhole) {
    prebuildStoppingBoundaries(2500, 0.02, 0.05);
    const StoppingBoundaries& other = buildStoppingBoundaries(1000, 0.001, 0.05);
    EXPECT_EQ(950, other.entries[0]);
    // Two starts in a row: the first is finished before the second begins.
    prebuildStoppingBoundaries(3000, 0.01, 0.05);
    prebuildStoppingBoundaries(2000, 0.015, 0.05);
    for (const auto& key : {std::make_pair(2500, 0.02), std::make_pair(3000, 0.01), std::make_pair(2000, 0.015)}) {
        const int nperm = key.first;
        const StoppingBoundaries& t = buildStoppingBoundaries(nperm, key.second, 0.05);
        const int m = (int)std::floor(nperm * key.second) + 1;
        ASSERT_EQ((size_t)m, t.levels.size()) << nperm;
        ASSERT_EQ((size_t)m * (m + 1) / 2, t.entries.size()) << nperm;
        EXPECT_EQ(nperm - (int)(nperm * 0.05), t.entries[0]) << nperm;
        for (int k = 2; k <= m; ++k) {
            std::vector<int> row(k);
            fillBoundaryRow(nperm, k, row.data(), t.levels[k - 1]);
            const int* got = t.entries.data() + (size_t)k * (k - 1) / 2;
            EXPECT_EQ(row, std::vector<int>(got, got + k)) << nperm << " " << k;
        }
    }
}
