#include "algo/onco/KernelSegmentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "external/persistence1d/persistence1d.h"

namespace {

struct Point {
    double x;
};

// Gaussian kernel of one value, the shape the contamination model uses.
class PointSegmentation : public KernelSegmentation<Point> {
public:
    double kernel(const Point& a, const Point& b) const override {
        return std::exp(-(a.x - b.x) * (a.x - b.x) / (2 * 0.025));
    }
};

std::vector<Point> randomPoints(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 0.5);
    std::vector<Point> v(n);
    for (Point& p : v) p.x = u(gen);
    return v;
}

// Column-major kernel matrix of the points.
std::vector<double> kernelMatrix(const PointSegmentation& ks, const std::vector<Point>& pts) {
    const size_t p = pts.size();
    std::vector<double> K(p * p);
    for (size_t a = 0; a < p; ++a)
        for (size_t c = 0; c < p; ++c) K[a + c * p] = ks.kernel(pts[a], pts[c]);
    return K;
}

TEST(KernelSegmentation, SingularValuesEqualNumpy) {
    // Kernel matrices of random points and a plain random matrix (not
    // symmetric: the row and column orders of the layout matter there).
    testutil::TempDir dir("kseg");
    PointSegmentation ks;
    std::mt19937 gen(7);
    std::normal_distribution<double> g(0.0, 1.0);
    struct Case {
        int dim;
        bool kernel;
    };
    for (const Case& c : {Case{100, true}, Case{37, true}, Case{1, true}, Case{23, false}}) {
        SCOPED_TRACE("dim " + std::to_string(c.dim));
        std::vector<double> A;
        if (c.kernel) {
            A = kernelMatrix(ks, randomPoints(c.dim, 11u + c.dim));
        } else {
            A.resize(size_t(c.dim) * c.dim);
            for (double& v : A) v = g(gen);
        }
        std::ostringstream text;
        text.precision(17);
        for (int r = 0; r < c.dim; ++r) {
            for (int col = 0; col < c.dim; ++col) text << (col ? " " : "") << A[r + size_t(col) * c.dim];
            text << "\n";
        }
        testutil::writeFile(dir / "m.txt", text.str());
        const std::string out = testutil::peer(
            "/usr/bin/python3 -c 'import numpy, sys\nm = numpy.loadtxt(sys.argv[1], ndmin=2)\n"
            "print(\"\\n\".join(repr(float(v)) for v in numpy.linalg.svd(m, compute_uv=False)))' " +
            testutil::shellQuote(dir / "m.txt"));
        std::vector<std::string> want = testutil::lines(out);
        ASSERT_EQ(int(want.size()), c.dim) << out;
        KernelSegmentationCore::Svd svd;
        std::vector<double> work = A;
        svd.compute(work, c.dim);
        for (int j = 0; j < c.dim; ++j) EXPECT_NEAR(svd.s[j], std::stod(want[j]), 1e-10) << "value " << j;
        // U S V' gives the matrix back.
        double worst = 0;
        for (int r = 0; r < c.dim; ++r)
            for (int col = 0; col < c.dim; ++col) {
                double v = 0;
                for (int j = 0; j < c.dim; ++j)
                    v += svd.u[r + size_t(j) * c.dim] * svd.s[j] * svd.vt[j + size_t(col) * c.dim];
                worst = std::max(worst, std::fabs(v - A[r + size_t(col) * c.dim]));
            }
        EXPECT_LT(worst, 1e-10);
    }
}

TEST(KernelSegmentation, FeaturesGiveBackTheKernelMatrix) {
    for (int n : {100, 60, 2}) {
        SCOPED_TRACE("n " + std::to_string(n));
        PointSegmentation ks;
        ks.seed = 1216;
        ks.records = randomPoints(n, 3u + n);
        ks.n = n;
        ks.p = std::min(n, ks.maxDimension);
        const int64_t before = JavaUtil::Random(1216).state();
        ks.random.setSeed(1216);
        ks.computeFeatures();
        // p = n: every record is its own sample, nothing drawn.
        EXPECT_EQ(ks.random.state(), before);
        ASSERT_EQ(ks.features.size(), size_t(n) * n);
        double worst = 0;
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
                double dot = 0;
                for (int j = 0; j < n; ++j) dot += ks.features[size_t(a) * n + j] * ks.features[size_t(b) * n + j];
                worst = std::max(worst, std::fabs(dot - ks.kernel(ks.records[a], ks.records[b])));
            }
        EXPECT_LT(worst, 1e-8);
        for (int a = 0; a < n; ++a) {
            double s = 0;
            for (int j = 0; j < n; ++j) s += ks.features[size_t(a) * n + j] * ks.features[size_t(a) * n + j];
            EXPECT_DOUBLE_EQ(ks.norms[a], s);
        }
    }
}

// The blocked feature product gives every value bit for bit as the plain
// sum in a's order does, for full and partial row blocks and column counts
// that are not a multiple of the block.
TEST(KernelSegmentation, ProjectedRowsEqualThePlainSumsExactly) {
    struct Probe : KernelSegmentationCore {
        using KernelSegmentationCore::kProjectRows;
        using KernelSegmentationCore::projectRows;
    };
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (int p : {1, 3, 4, 5, 8, 13, 100}) {
        std::vector<double> w(size_t(p) * p);
        for (double& x : w) x = u(gen);
        for (int m = 1; m <= Probe::kProjectRows; ++m) {
            std::vector<double> cross(size_t(m) * p), out(size_t(m) * p, -1.0);
            for (double& x : cross) x = u(gen) * 1e3;
            Probe::projectRows(cross.data(), m, p, w.data(), out.data());
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < p; ++j) {
                    double s = 0;
                    for (int a = 0; a < p; ++a) s += cross[size_t(i) * p + a] * w[size_t(a) * p + j];
                    ASSERT_EQ(out[size_t(i) * p + j], s) << "p " << p << " rows " << m << " at " << i << "," << j;
                }
        }
    }
}

TEST(KernelSegmentation, SeriesSizeDecidesDrawsAndSearch) {
    // Below two windows: one segment, no draw; exactly two windows: the full
    // search on all records; one more record: 100 draws of nextInt(101).
    struct Case {
        int n;
        int64_t draws;  // nextInt(n) draws made, -1 for none and no search
    };
    for (const Case& c : {Case{99, -1}, Case{100, 0}, Case{101, 100}}) {
        SCOPED_TRACE("n " + std::to_string(c.n));
        PointSegmentation ks;
        ks.seed = 1216;
        ks.records = randomPoints(c.n, 5);
        ks.run();
        JavaUtil::Random want(1216);
        for (int i = 0; i < c.draws; ++i) want.nextInt(c.n);
        EXPECT_EQ(ks.random.state(), want.state());
        if (c.draws < 0) {
            EXPECT_TRUE(ks.features.empty());
            ASSERT_EQ(ks.segments.size(), 1u);
        } else {
            EXPECT_EQ(ks.features.size(), size_t(c.n) * 100);
        }
        ASSERT_FALSE(ks.segments.empty());
        EXPECT_EQ(ks.segments.front().start, 0);
        EXPECT_EQ(ks.segments.back().end, c.n);
        for (size_t i = 1; i < ks.segments.size(); ++i)
            EXPECT_EQ(ks.segments[i].start, ks.segments[i - 1].end);
        EXPECT_EQ(ks.changepoints.size() + 1, ks.segments.size());
    }
}

TEST(KernelSegmentation, StepIsCutAndPenaltyRemovesCuts) {
    // 200 values near 0.45 then 200 near 0.1: the one cut lies at the step;
    // a penalty larger than any gain leaves one segment. Rerunning repeats
    // the result exactly (the generator is reseeded).
    std::mt19937 gen(3);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<Point> pts;
    for (int i = 0; i < 400; ++i) pts.push_back({(i < 200 ? 0.45 : 0.1) + noise(gen)});
    PointSegmentation ks;
    ks.seed = 1216;
    ks.records = pts;
    ks.run();
    ASSERT_EQ(ks.changepoints.size(), 1u);
    EXPECT_NEAR(ks.changepoints[0], 199, 3);
    ASSERT_EQ(ks.segments.size(), 2u);
    EXPECT_EQ(ks.segments[0].end, ks.changepoints[0] + 1);
    const std::vector<int> first = ks.changepoints;
    ks.run();
    EXPECT_EQ(ks.changepoints, first);

    ks.penaltyLinear = 1e9;
    ks.run();
    EXPECT_TRUE(ks.changepoints.empty());
    ASSERT_EQ(ks.segments.size(), 1u);
    EXPECT_EQ(ks.segments[0].start, 0);
    EXPECT_EQ(ks.segments[0].end, 400);
}

// The pairs by definition: a local minimum (in (value, position) order) is
// paired with the lowest of the highest points on its way to a lower point
// on the left and on the right.
std::vector<p1d::PairedExtrema> brutePairs(const std::vector<float>& d) {
    const int n = int(d.size());
    auto less = [&](int a, int b) { return d[a] != d[b] ? d[a] < d[b] : a < b; };
    std::vector<p1d::PairedExtrema> out;
    for (int m = 0; m < n; ++m) {
        if ((m > 0 && less(m - 1, m)) || (m + 1 < n && less(m + 1, m))) continue;
        int best = -1;
        for (int dir : {-1, 1}) {
            int hi = -1;
            for (int j = m + dir; j >= 0 && j < n; j += dir) {
                if (less(j, m)) {
                    if (best < 0 || less(hi, best)) best = hi;
                    break;
                }
                if (hi < 0 || less(hi, j)) hi = j;
            }
        }
        if (best >= 0) out.push_back({m, best, d[best] - d[m]});
    }
    std::sort(out.begin(), out.end(), [](const p1d::PairedExtrema& a, const p1d::PairedExtrema& b) {
        return a.Persistence != b.Persistence ? a.Persistence < b.Persistence : a.MinIndex < b.MinIndex;
    });
    return out;
}

TEST(Persistence1D, PairsEqualABruteForceCount) {
    std::mt19937 gen(99);
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 1 + trial * 5;
        std::vector<float> d(n);
        // Half the series with many ties, half with distinct values.
        if (trial % 2) {
            std::uniform_int_distribution<int> u(0, 4);
            for (float& v : d) v = float(u(gen));
        } else {
            std::uniform_real_distribution<float> u(-1, 1);
            for (float& v : d) v = u(gen);
        }
        p1d::Persistence1D p;
        p.RunPersistence(d);
        const auto want = brutePairs(d);
        const auto& got = p.GetPairedExtrema();
        ASSERT_EQ(got.size(), want.size()) << "trial " << trial;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].MinIndex, want[i].MinIndex) << "trial " << trial << " pair " << i;
            EXPECT_EQ(got[i].MaxIndex, want[i].MaxIndex) << "trial " << trial << " pair " << i;
            EXPECT_EQ(got[i].Persistence, want[i].Persistence) << "trial " << trial << " pair " << i;
        }
        // The global minimum: lowest value, leftmost on ties.
        const int g = int(std::min_element(d.begin(), d.end()) - d.begin());
        EXPECT_EQ(p.GetGlobalMinimumIndex(), g);
    }
    p1d::Persistence1D empty;
    empty.RunPersistence({});
    EXPECT_THROW(empty.GetGlobalMinimumIndex(), RuntimeError);
}

}  // namespace
