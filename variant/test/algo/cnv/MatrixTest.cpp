/*
 * Checks the Matrix storage classes through their common interface: shape and index errors,
 * arithmetic, export order, statistics and text output. The first tests build the same small
 * matrices through kLayouts, so row-major and column-major storage must give equal answers. Two
 * later tests fill random matrices and compare the results, one bit for bit with a plain triple
 * loop and the other within a tolerance with numpy, which needs python3.
 */
#include "algo/cnv/Matrix.h"

#include <cmath>
#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/Exception.h"

using namespace cnv;

namespace {

// Both storage classes, so every behaviour runs over each layout.
using Factory = std::function<std::unique_ptr<Matrix>(int, int)>;
const Factory kLayouts[] = {
    [](int r, int c) -> std::unique_ptr<Matrix> { return std::make_unique<RowMajorMatrix>(r, c); },
    [](int r, int c) -> std::unique_ptr<Matrix> { return std::make_unique<ColumnMajorMatrix>(r, c); },
};

// Element (i, j) = 10 * i + j + 1, distinct everywhere.
std::unique_ptr<Matrix> filled(const Factory& make, int r, int c) {
    // The values stay distinct while c is at most 10; with 11 columns, (0, 10) and (1, 0) would
    // both be 11.
    auto m = make(r, c);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) m->set(i, j, 10 * i + j + 1);
    return m;
}

}  // namespace

TEST(CnvMatrix, IndexChecksAndExports) {
    for (const Factory& make : kLayouts) {
        auto m = filled(make, 2, 3);
        EXPECT_THROW(m->get(2, 0), std::logic_error);
        EXPECT_THROW(m->set(0, 3, 1.0), std::logic_error);
        EXPECT_EQ(std::vector<double>({1, 2, 3, 11, 12, 13}), m->toRowMajorArray());
        EXPECT_EQ(std::vector<double>({1, 11, 2, 12, 3, 13}), m->toColumnMajorArray());
        EXPECT_EQ(std::vector<std::vector<double>>({{1, 2, 3}, {11, 12, 13}}), m->toRowArrays());
        ColumnMajorMatrix copy(m.get());
        EXPECT_EQ(m->toColumnMajorArray(), copy.data);
    }
    // A negative dimension is refused at construction, while a zero one is legal and exports no
    // elements.
    EXPECT_THROW(RowMajorMatrix(-1, 2), std::bad_array_new_length);
    RowMajorMatrix empty(0, 4);
    EXPECT_TRUE(empty.toRowMajorArray().empty());
}

TEST(CnvMatrix, ArithmeticShapesAndAliasing) {
    for (const Factory& make : kLayouts) {
        auto a = filled(make, 2, 3);
        auto b = filled(make, 3, 4);
        auto r = make(2, 4);
        a->multiply(b.get(), r.get());
        // Row 0 of a is 1, 2, 3; column 0 of b is 1, 11, 21.
        EXPECT_EQ(1 + 22 + 63, r->get(0, 0));
        // A 4 by 2 result has the same 8 elements as the right 2 by 4, so a check of the element
        // count alone would let it through.
        auto wrong = make(4, 2);
        EXPECT_THROW(a->multiply(b.get(), wrong.get()), std::logic_error);

        auto p = filled(make, 3, 2);
        auto q = filled(make, 3, 2);
        auto turned = make(2, 3);
        EXPECT_THROW(p->add(q.get(), turned.get()), std::logic_error);
        EXPECT_THROW(p->subtract(turned.get(), q.get()), std::logic_error);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) q->set(i, j, i - j);
        // q as both operand and result.
        p->subtract(q.get(), q.get());
        // q already holds p - q, so this leaves 2p - q in terms of the old q. At (2, 1) p is 22
        // and q was 1: first 21, then 43. Working in place is possible because each result element
        // depends on the operands at its own position.
        p->add(q.get(), q.get());
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) EXPECT_EQ(2 * (10 * i + j + 1) - (i - j), q->get(i, j));

        auto t = a->transpose();
        ASSERT_EQ(3, t->nRows);
        ASSERT_EQ(2, t->nCols);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_EQ(a->get(i, j), t->get(j, i));
    }
}

TEST(CnvMatrix, Statistics) {
    const double x[] = {1, 2, 3, 4};
    // The mean is 2.5 and the squares add up to 5, divided by n - 1 = 3. A single value gives NaN,
    // whereas no values give 0, so the two cases differ for a caller.
    EXPECT_NEAR(std::sqrt(5.0 / 3), sampleStdDev(x, 4), 1e-15);
    EXPECT_TRUE(std::isnan(sampleStdDev(x, 1)));
    EXPECT_EQ(0.0, sampleStdDev(x, 0));

    RowMajorMatrix m(2, 3, {2, 4, 6, 5, 5, 5});
    EXPECT_EQ(std::vector<double>({4, 0}), m.rowVariances(false));
    EXPECT_EQ(std::vector<double>({2, 0}), m.rowVariances(true));
    RowMajorMatrix one(1, 1, {3});
    EXPECT_TRUE(std::isnan(one.rowVariances(true)[0]));
}

TEST(CnvMatrix, WriteText) {
    testutil::TempDir dir;
    RowMajorMatrix m(2, 2, {1.5, 1e-7, 123456789, -2});
    RowMajorMatrix noCols(2, 0);
    struct Case {
        const Matrix* m;
        std::string header;
        std::vector<std::string> labels;
        // An empty header writes no line, and an empty label drops its tab too, so the second row
        // of the third case starts with its number. A labelled row without columns still keeps the
        // tab.
        std::string want;
    } cases[] = {
        {&m, "", {}, "1.5\t1e-07\n1.23457e+08\t-2\n"},
        {&m, "h1\th2", {}, "h1\th2\n1.5\t1e-07\n1.23457e+08\t-2\n"},
        {&m, "", {"a", ""}, "a\t1.5\t1e-07\n1.23457e+08\t-2\n"},
        {&noCols, "", {"x", "y"}, "x\t\ny\t\n"},
    };
    for (const Case& c : cases) {
        // The cases share one path, so a write that appended instead of replacing would fail from
        // the second case on.
        std::string path = dir.path + "/m.txt";
        c.m->write(path.c_str(), c.header, c.labels);
        EXPECT_EQ(c.want, testutil::readFile(path)) << c.header;
    }
    writeMatrix(&m, (dir.path + "/w.txt").c_str(), "H");
    EXPECT_EQ("H\n1.5\t1e-07\n1.23457e+08\t-2\n", testutil::readFile(dir.path + "/w.txt"));
    std::string bad = dir.path + "/missing/m.txt";
    try {
        writeMatrix(&m, bad.c_str());
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("CNV: Failed to open file " + bad));
    }
    // On Linux /dev/full opens normally and then fails writes for lack of space, so this error has
    // to come from checking the output after writing or flushing, not from the open.
    EXPECT_THROW(writeMatrix(&m, "/dev/full"), RuntimeError);
}

// The blocked product keeps the plain loop's order of summation, so its sums
// are bit for bit those of that loop; shapes cross the eight-column groups
// and the row blocks of y, and include an empty inner dimension.
TEST(CnvMatrix, ProductEqualsPlainLoopExactly) {
    std::mt19937_64 rng(85);
    std::uniform_real_distribution<double> val(-1e3, 1e3);
    // Each triple is the rows of a, the shared dimension and the columns of b. 13 columns leave 5
    // over after one group of eight, 8 and 24 leave none, and 1 and 3 do not fill a group.
    const int shapes[][3] = {{3, 3000, 13}, {2, 5, 8}, {1, 40000, 1}, {5, 17, 24}, {4, 0, 3}};
    int round = 0;
    for (const auto& s : shapes) {
        // Rows held as arrays and, every other shape, a column-major y.
        RowMajorMatrix a(s[0], s[1]);
        std::unique_ptr<Matrix> b;
        if (round++ % 2)
            b = std::make_unique<ColumnMajorMatrix>(s[1], s[2]);
        else
            b = std::make_unique<TargetWeightMatrix>(s[1], s[2]);
        for (double& x : a.data) x = val(rng);
        for (int i = 0; i < s[1]; ++i)
            for (int j = 0; j < s[2]; ++j) b->set(i, j, val(rng));
        ColumnMajorMatrix r(s[0], s[2]);
        a.multiply(b.get(), &r);
        for (int i = 0; i < s[0]; ++i)
            for (int j = 0; j < s[2]; ++j) {
                // Floating-point addition is not associative, so the terms must be added for k
                // ascending from 0.0; regrouping them could change the last bits. With an empty
                // inner dimension the expected element is 0.
                double sum = 0.0;
                for (int k = 0; k < s[1]; ++k) sum += a.get(i, k) * b->get(k, j);
                ASSERT_EQ(sum, r.get(i, j)) << s[0] << "x" << s[1] << "x" << s[2] << " at " << i << "," << j;
            }
    }
}

// Products, sums, transposes and spreads of random matrices against numpy
// (float64, to 1e-12 relative).
TEST(CnvMatrix, AgreesWithNumpy) {
    testutil::TempDir dir;
    std::mt19937_64 rng(120);
    std::uniform_real_distribution<double> val(-10, 10);
    const int n = 7, k = 13, m = 5;
    RowMajorMatrix a(n, k);
    ColumnMajorMatrix b(k, m);
    RowMajorMatrix c(n, k);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < k; ++j) a.set(i, j, val(rng)), c.set(i, j, val(rng));
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < m; ++j) b.set(i, j, val(rng));
    // write() keeps six digits; the inputs go at full precision.
    auto exact = [&](const Matrix& x, const std::string& name) {
        std::ostringstream o;
        o.precision(17);
        for (int i = 0; i < x.nRows; ++i) {
            for (int j = 0; j < x.nCols; ++j) o << x.get(i, j) << ' ';
            o << '\n';
        }
        testutil::writeFile(dir.path + "/" + name, o.str());
    };
    exact(a, "a");
    exact(b, "b");
    exact(c, "c");

    RowMajorMatrix ab(n, m);
    a.multiply(&b, &ab);
    auto at = a.transpose();
    RowMajorMatrix diff(n, k), sum(n, k);
    a.subtract(&c, &diff);
    a.add(&c, &sum);
    // Starts as a copy of c and is then overwritten with a - c, which is why the script lists a -
    // c twice.
    RowMajorMatrix alias(n, k, c.data);
    a.subtract(&alias, &alias);  // r is y
    TargetWeightMatrix tw(n, k);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < k; ++j) tw.set(i, j, a.get(i, j));
    std::ostringstream mine;
    mine.precision(17);
    // Each call writes one line, and its position pairs it with numpy's. A new result needs an
    // entry at the same place in the script's list and a higher count at the end.
    auto put = [&](const std::vector<double>& v) {
        for (double x : v) mine << x << ' ';
        mine << '\n';
    };
    put(ab.toRowMajorArray());
    put(at->toRowMajorArray());
    put(diff.toRowMajorArray());
    put(sum.toRowMajorArray());
    put(alias.toRowMajorArray());
    put(tw.columnMeans());
    put(a.rowVariances(false));
    put(a.rowVariances(true));
    put({sampleStdDev(a.data.data(), n * k)});
    testutil::writeFile(dir.path + "/ref.py",
                        "import numpy as np, sys\n"
                        "d = sys.argv[1]\n"
                        "a, b, c = (np.loadtxt(d + '/' + x, ndmin=2) for x in 'abc')\n"
                        "out = [a @ b, a.T, a - c, a + c, a - c, a.mean(axis=0), a.var(axis=1, ddof=1),\n"
                        "       a.std(axis=1, ddof=1), [a.std(ddof=1)]]\n"
                        "for x in out: print(' '.join(repr(float(v)) for v in np.ravel(x)))\n");
    int st = -1;
    std::string ref = testutil::run("/usr/bin/python3 " + dir.path + "/ref.py " + dir.path, &st);
    ASSERT_EQ(0, st) << "python3 with numpy is needed: " << ref;
    std::istringstream sa(mine.str()), sb(ref);
    std::string la, lb;
    int line = 0;
    while (std::getline(sa, la)) {
        ASSERT_TRUE(std::getline(sb, lb)) << "numpy output ends at line " << line;
        std::istringstream va(la), vb(lb);
        double x, y;
        int count = 0;
        while (va >> x) {
            ASSERT_TRUE(vb >> y) << line;
            // The tolerance is relative for values above 1 in size and an absolute 1e-12 below
            // that, so a difference close to zero is not held to a vanishing bound.
            EXPECT_NEAR(y, x, 1e-12 * std::max(1.0, std::fabs(y))) << "line " << line << " value " << count++;
        }
        // Catches surplus values on numpy's line, as the check inside the loop catches missing
        // ones.
        EXPECT_FALSE(vb >> y) << "line " << line;
        ++line;
    }
    // The outer loop follows this side's output, so the count confirms that all nine results were
    // compared.
    EXPECT_EQ(9, line);
}
