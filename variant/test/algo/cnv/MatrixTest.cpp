#include "algo/cnv/Matrix.h"

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TestUtil.h"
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
        std::string want;
    } cases[] = {
        {&m, "", {}, "1.5\t1e-07\n1.23457e+08\t-2\n"},
        {&m, "h1\th2", {}, "h1\th2\n1.5\t1e-07\n1.23457e+08\t-2\n"},
        {&m, "", {"a", ""}, "a\t1.5\t1e-07\n1.23457e+08\t-2\n"},
        {&noCols, "", {"x", "y"}, "x\t\ny\t\n"},
    };
    for (const Case& c : cases) {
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
    EXPECT_THROW(writeMatrix(&m, "/dev/full"), RuntimeError);
}
