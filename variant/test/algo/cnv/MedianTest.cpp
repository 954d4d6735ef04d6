/*
 * Checks the median and percentile routines on short lists with known answers, on a matrix that
 * caches its row and column medians, and against numpy. The worked cases fix the interpolation
 * rule, and the matrix case fixes when cached medians count as stale. The numpy case writes random
 * inputs and a reference script to a temporary directory and compares both outputs value by value.
 * The last case ties the selection routines to the sorting ones, so it needs no outside reference.
 */
#include "algo/cnv/Median.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/cnv/TargetWeightMatrix.h"

using namespace cnv;

TEST(CnvMedian, PartCases) {
    struct Case {
        std::vector<double> x;
        double p;
        double want;
    } cases[] = {
        {{1, 2, 3, 4}, 25, 1.25}, {{1, 2, 3, 4}, 50, 2.5}, {{1, 2, 3, 4}, 10, 1},  {{1, 2, 3, 4}, 90, 4},
        {{1, 2, 3, 4}, 0, 1},     {{1, 2, 3, 4}, 100, 4},  {{7}, 0, 7},           {{7}, 37.5, 7},
        {{7}, 100, 7},            {{4, 1, 3, 2}, -5, 1},  {{4, 1, 3, 2}, 150, 4},
    };
    // The rank is p / 100 * (n + 1), counted from 1 and held within 1 .. n. With n = 4, p = 25
    // gives rank 1.25 and 1 + 0.25 * (2 - 1) = 1.25, p = 10 gives 0.5 and so the minimum, p = 90
    // gives 4.5 and so the maximum.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.want, percentile(c.x, (int)c.x.size(), c.p)) << c.p;

    EXPECT_EQ(2, median(std::vector<double>{3, 1, 2}, 3));
    EXPECT_EQ(2.5, median(std::vector<double>{4, 1, 3, 2}, 4));
    EXPECT_EQ(7, median(std::vector<double>{7}, 1));
    // Only the first n count.
    EXPECT_EQ(2, median(std::vector<double>{3, 1, 100}, 2));

    std::vector<double> x = {4, 1, 3, 2};
    // The flag says whether the caller's array may be reordered: false leaves it as it was, true
    // leaves it sorted.
    EXPECT_EQ(2.5, median(x.data(), 4, false));
    EXPECT_EQ(std::vector<double>({4, 1, 3, 2}), x);
    EXPECT_EQ(2.5, median(x.data(), 4, true));
    EXPECT_EQ(std::vector<double>({1, 2, 3, 4}), x);
    std::vector<double> y = {4, 1, 3, 2};
    percentile(y.data(), 4, false, 30);
    EXPECT_EQ(std::vector<double>({4, 1, 3, 2}), y);
    // A count of -1 must surface as the exception that array new raises for a negative length.
    EXPECT_THROW(median(std::vector<double>{1}.data(), -1), std::bad_array_new_length);
}

TEST(CnvMedian, MatrixMedians) {
    RowMajorMatrix rm(2, 3, {1, 2, 3, 6, 5, 4});
    TargetWeightMatrix m(&rm);
    EXPECT_TRUE(m.rowMediansValid && m.columnMediansValid);
    EXPECT_EQ(std::vector<double>({2, 5}), m.rowMedians);
    EXPECT_EQ(std::vector<double>({3.5, 3.5, 3.5}), m.columnMedians);

    // Row 0 becomes 10, 2, 3 with median 3, and column 0 becomes 10, 6 with median 8.
    m.set(0, 0, 10);
    m.calcMedians("rows");  // not a selector
    EXPECT_FALSE(m.rowMediansValid || m.columnMediansValid);
    EXPECT_EQ(std::vector<double>({2, 5}), m.rowMedians);  // stale until recomputed
    m.calcMedians("row");
    EXPECT_EQ(std::vector<double>({3, 5}), m.rowMedians);
    EXPECT_FALSE(m.columnMediansValid);
    // Valid medians are not recomputed, even when stale values were put in.
    m.rowMedians[0] = -1;
    m.calcMedians("row");
    EXPECT_EQ(-1, m.rowMedians[0]);
    // The getter brings stale column medians up to date itself, so no calcMedians call is needed
    // before it.
    EXPECT_EQ(std::vector<double>({8, 3.5, 3.5}), m.getColumnMedians());
    EXPECT_TRUE(m.columnMediansValid);
}

// numpy.median, numpy.percentile(method='weibull') and the per-axis medians
// of random tables, n = 1 .. 200, p over [0, 100].
TEST(CnvMedian, AgreesWithNumpy) {
    testutil::TempDir dir;
    std::mt19937_64 rng(85);
    std::uniform_real_distribution<double> val(-50, 50);
    std::uniform_int_distribution<int> small(0, 5);
    // Must match ps in the Python script in value and order, since results are paired by position.
    const double ps[] = {0, 0.3, 1, 5, 12.5, 25, 33.3, 50, 66.7, 75, 90, 99, 99.9, 100};
    std::ostringstream in, mine;
    // Seventeen significant digits carry a double through text unchanged, so numpy works on the
    // same inputs.
    in.precision(17);
    mine.precision(17);
    for (int n = 1; n <= 200; ++n) {
        std::vector<double> x(n);
        // Some lists with ties.
        for (double& v : x) v = n % 3 ? val(rng) : small(rng);
        for (double v : x) in << v << ' ';
        in << '\n';
        mine << median(x, n);
        for (double p : ps) mine << ' ' << percentile(x, n, p);
        mine << '\n';
    }
    const int rows = 37, cols = 12;
    TargetWeightMatrix m(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m.set(i, j, (i + j) % 4 ? val(rng) : small(rng));
    m.calcMedians("all");
    std::ostringstream table;
    table.precision(17);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) table << m.get(i, j) << ' ';
        table << '\n';
    }
    // Rows go before columns because the script prints axis=1 before axis=0.
    for (double v : m.rowMedians) mine << v << ' ';
    mine << '\n';
    for (double v : m.columnMedians) mine << v << ' ';
    mine << '\n';
    testutil::writeFile(dir.path + "/lists.txt", in.str());
    testutil::writeFile(dir.path + "/table.txt", table.str());
    testutil::writeFile(dir.path + "/ref.py",
                        "import numpy as np, sys\n"
                        "ps = [0, 0.3, 1, 5, 12.5, 25, 33.3, 50, 66.7, 75, 90, 99, 99.9, 100]\n"
                        "out = []\n"
                        "for line in open(sys.argv[1]):\n"
                        "    x = np.array([float(v) for v in line.split()])\n"
                        "    out.append(' '.join(repr(float(v)) for v in [np.median(x)] + "
                        "[np.percentile(x, p, method='weibull') for p in ps]))\n"
                        "t = np.loadtxt(sys.argv[2])\n"
                        "out.append(' '.join(repr(float(v)) for v in np.median(t, axis=1)))\n"
                        "out.append(' '.join(repr(float(v)) for v in np.median(t, axis=0)))\n"
                        "print('\\n'.join(out))\n");
    int st = -1;
    std::string ref =
        testutil::run("/usr/bin/python3 " + dir.path + "/ref.py " + dir.path + "/lists.txt " + dir.path + "/table.txt", &st);
    ASSERT_EQ(0, st) << "python3 with numpy is needed: " << ref;
    std::istringstream a(mine.str()), b(ref);
    std::string la, lb;
    int line = 0;
    while (std::getline(a, la)) {
        ASSERT_TRUE(std::getline(b, lb)) << "numpy output ends at line " << line;
        std::istringstream va(la), vb(lb);
        double x, y;
        int k = 0;
        while (va >> x) {
            ASSERT_TRUE(vb >> y) << line;
            // The tolerance is absolute up to |y| = 1 and relative above it: 1e-12 at 0.5, 5e-11
            // at 50.
            EXPECT_NEAR(y, x, 1e-12 * std::max(1.0, std::fabs(y))) << "line " << line << " value " << k;
            ++k;
        }
        ++line;
    }
    // The 200 lists and the two lines of matrix medians; without this check an empty output would
    // pass.
    EXPECT_EQ(200 + 2, line);
}

// Selection gives the sorted forms' values bit for bit, ties and the edge
// positions (k = 0, k = n, p at 0 and 100) included.
TEST(CnvMedian, SelectionEqualsSorting) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> small(0, 6);
    std::normal_distribution<double> g(0, 1);
    for (int n : {1, 2, 3, 4, 7, 10, 101}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> x(n);
            for (double& v : x) v = trial % 2 ? small(rng) : g(rng);
            for (double p : {0.0, 0.1, 2.5, 10.0, 25.0, 50.0, 90.0, 97.5, 99.9, 100.0}) {
                // The selection takes a mutable array and may reorder it, so each call gets its
                // own copy and x stays intact for the next p.
                std::vector<double> work = x;
                EXPECT_EQ(percentile(x, n, p), selectPercentile(work.data(), n, p)) << n << " " << p;
            }
            std::vector<double> work = x;
            EXPECT_EQ(median(x, n), selectMedian(work.data(), n)) << n;
        }
    }
}
