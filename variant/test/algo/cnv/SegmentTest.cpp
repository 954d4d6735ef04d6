#include "algo/cnv/Segment.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "base/MTRandom.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/Segments.h"

using namespace cnv;

namespace {

// A list over n targets of one contig carrying x as its signal.
struct Fixture {
    std::vector<double> values;
    std::vector<IntervalList::Target> store;
    std::vector<const IntervalList::Target*> targets;
    std::unique_ptr<Segments> list;

    explicit Fixture(const std::vector<double>& x) : values(x) {
        store.reserve(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            store.push_back({"chr1", (Locus)(100 * i), (Locus)(100 * i + 50), '+', "t" + std::to_string(i)});
        for (auto& t : store) targets.push_back(&t);
        list.reset(new Segments(targets, values.data()));
    }
    std::unique_ptr<Segment> whole() {
        auto s = std::make_unique<Segment>(*list);
        s->contig = "chr1";
        s->end = s->numProbes = list->count;
        s->values = list->signal;
        return s;
    }
    std::vector<std::pair<int, int>> segment() {
        std::vector<std::pair<int, int>> out;
        for (auto& s : segmentStretch(whole())) out.push_back({s->start, s->end});
        return out;
    }
};

// Whether the shared generator is where a reseed with -1 leaves it.
bool noDraws() {
    MTRandom fresh(25);
    const double want = fresh.nextDouble();
    return segmentation_random.nextDouble() == want;
}

std::vector<double> noise(int n, double sd, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, sd);
    std::vector<double> x(n);
    for (double& v : x) v = g(rng);
    return x;
}

}  // namespace

// tailProbability and its nu against a transcription with scipy's erfc.
TEST(CnvSegment, TailProbabilityMatchesScipyTranscription) {
    testutil::TempDir dir;
    std::ostringstream ours;
    ours.precision(17);
    const double xs[] = {0.005, 0.01, 0.011, 0.02, 0.05, 0.3, 1, 2.5, 4, 7.5, 12};
    for (double x : xs) ours << "nu " << x << " " << tailNu(x, 1e-6) << "\n";
    for (double b : {0.5, 3.3, 4.1, 6.5})
        for (int n : {201, 1000, 5000})
            for (double delta : {26.0 / n, 0.01})
                ours << "tail " << b << " " << n << " " << delta << " " << tailProbability(b, n, delta, 100, 1e-6) << "\n";
    testutil::writeFile(dir.path + "/ours.txt", ours.str());
    testutil::writeFile(dir.path + "/tail.py", R"(import sys, math
import numpy as np
from scipy import special
def nu(x, tol):
    if x <= 0.01:
        return math.exp(-0.583 * x)
    l = math.log(2) - 2 * math.log(x)
    l0 = l
    d = 0
    k = 2
    def add(l, d, count):
        terms = np.arange(d + 1, d + count + 1, dtype=float)
        return l - np.sum(special.erfc(x * np.sqrt(terms) / (2 * math.sqrt(2))) / terms), d + count
    l, d = add(l, d, k)
    while abs((l - l0) / l) > tol:
        l0 = l
        l, d = add(l, d, k)
        k *= 2
    return math.exp(l)
def G(y):
    return 8 * y / (1 - 4 * y * y) + 2 * math.log((1 + 2 * y) / (1 - 2 * y))
def tail(b, n, delta, ngrid=100, tol=1e-6):
    dincr = (0.5 - delta) / ngrid
    bn = b / math.sqrt(n)
    tl = 0.5 - dincr
    t = 0.5 - 0.5 * dincr
    total = 0.0
    for _ in range(ngrid):
        tl += dincr
        t += dincr
        x = bn / math.sqrt(t * (1 - t))
        total += nu(x, tol) ** 2 * (G(tl + dincr - 0.5) - G(tl - 0.5))
    return 0.19947114 * b ** 3 * math.exp(-b * b / 2) * total
worst = 0.0
for line in open(sys.argv[1]):
    v = line.split()
    if v[0] == 'nu':
        want, got = nu(float(v[1]), 1e-6), float(v[2])
    else:
        want, got = tail(float(v[1]), int(v[2]), float(v[3])), float(v[4])
    worst = max(worst, abs(want - got) / max(abs(want), 1e-300))
print('worst %.3g' % worst)
)");
    int st = 0;
    const std::string out =
        testutil::run("/usr/bin/python3 " + dir.path + "/tail.py " + dir.path + "/ours.txt 2>&1", &st);
    ASSERT_EQ(0, st) << "python3 with scipy is needed: " << out;
    double worst = 1;
    ASSERT_EQ(1, sscanf(out.c_str(), "worst %lf", &worst)) << out;
    EXPECT_LE(worst, 1e-12) << out;
}

TEST(CnvSegment, TwoSampleTestShortcuts) {
    Fixture f(std::vector<double>(40, 0.0));
    Segment s(*f.list);
    std::vector<double> x = noise(40, 1, 3);
    segmentation_random.reseed(-1);
    // A one-value side is never a change point, and draws nothing.
    EXPECT_EQ(1, s.tTestPValue(1, 39, x.data()));
    EXPECT_EQ(1, s.tTestPValue(39, 1, x.data()));
    EXPECT_TRUE(noDraws());
    // Clearly apart with ten or more on the smaller side: 0 without draws.
    for (int i = 0; i < 15; ++i) x[i] += 10;
    segmentation_random.reseed(-1);
    EXPECT_EQ(0, s.tTestPValue(15, 25, x.data()));
    EXPECT_TRUE(noDraws());
    // Otherwise a permutation p-value: small for a real difference, large
    // for none.
    s.nperm = 2000;
    EXPECT_LT(s.tTestPValue(5, 35, x.data()), 0.01);
    EXPECT_GT(s.tTestPValue(20, 20, noise(40, 1, 9).data()), 0.01);
}

// The permutation p-value equals the test written out draw by draw (swap,
// add, compare; the copy never restored), and leaves the shared generator
// where that leaves it: smaller side left or right, permutations across
// state regenerations, a single permutation, and values whose sums lose
// most of their digits to rounding (every order of adding gives another
// sum, and only the one written out counts).
TEST(CnvSegment, TwoSampleTestEqualsItsTranscription) {
    struct Case {
        int nLeft, nRight, nperm;
        double shift, spike;
    };
    const Case cases[] = {{5, 35, 500, 0.8, 0},    {30, 9, 700, 0.5, 0},   {700, 40, 60, 0.3, 0}, {3, 4, 1, 0.0, 0},
                          {12, 12, 333, 0.0, 0},   {9, 31, 400, 0.5, 3e15}, {26, 27, 300, 0.0, 1e16}};
    for (const Case& c : cases) {
        const int n = c.nLeft + c.nRight;
        std::vector<double> x = noise(n, 1, 17 + n);
        for (int i = 0; i < c.nLeft; ++i) x[i] += c.shift;
        for (int i = 0; i + 2 < n; i += 5) {
            x[i] += c.spike;
            x[i + 2] -= c.spike;
        }
        Fixture f(std::vector<double>(n, 0.0));
        Segment s(*f.list);
        s.nperm = c.nperm;
        segmentation_random.reseed(-1);
        MTRandom ref(25);
        const double got = s.tTestPValue(c.nLeft, c.nRight, x.data());

        std::vector<double> w = x;
        double sumLeft = 0, sumRight = 0, ss = 0;
        for (int i = 0; i < n; ++i) (i < c.nLeft ? sumLeft : sumRight) += w[i];
        for (double v : w) ss += v * v;
        const double mean = (sumLeft + sumRight) / n;
        ss -= n * mean * mean;
        const bool left = c.nLeft <= c.nRight;
        const int m = left ? c.nLeft : c.nRight;
        const double o = 0.99999 * std::fabs((left ? sumLeft / c.nLeft : sumRight / c.nRight) - mean);
        int rejections = 0;
        for (int p = 0; p < c.nperm; ++p) {
            double total = 0;
            for (int i = n - 1; i >= n - m; --i) {
                std::swap(w[i], w[(int)((i + 1) * ref.nextDouble())]);
                total += w[i];
            }
            if (std::fabs(total / m - mean) >= o) ++rejections;
        }
        EXPECT_EQ((double)rejections / c.nperm, got) << c.nLeft << " " << c.nRight;
        EXPECT_EQ(ref.nextWord(), segmentation_random.nextWord()) << c.nLeft << " " << c.nRight;
    }
    segmentation_random.reseed(-1);
}

// The cases of the change-point test, each on the brute-force path unless
// said otherwise.
TEST(CnvSegment, StretchCases) {
    // Fewer than 2 * minWidth values: whole and unexamined.
    {
        Fixture f({0, 10, 0});
        segmentation_random.reseed(-1);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 3}}), f.segment());
        EXPECT_TRUE(noDraws());
    }
    // A constant stretch: statistic 0, whole, no draws.
    {
        Fixture f(std::vector<double>(300, 0.7));
        segmentation_random.reseed(-1);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 300}}), f.segment());
        EXPECT_TRUE(noDraws());
    }
    // r = 0: without an exceedance the test stops as significant after
    // entry 0 of the table: nperm - trunc(nperm * eta) permutations.
    {
        std::vector<double> x(30);
        for (int i = 0; i < 30; ++i) x[i] = (i >= 22 ? 1 : 0) + (i % 2 ? 0.05 : -0.05);
        Fixture f(x);
        f.list->setParameters(2, 100, 25, 200, "", 0.005, 0.05, 0.025, 0.05, 3);
        const int level = cnvDebugLevel;
        cnvDebugLevel = 2;
        testing::internal::CaptureStderr();
        const std::vector<std::pair<int, int>> got = f.segment();
        const std::string err = testing::internal::GetCapturedStderr();
        cnvDebugLevel = level;
        EXPECT_EQ(0u, err.find("Performing segmentation on segment from 0 to 30 (30 probes).\n"
                               "seg bdry reached 95 with np = 94 in Brute-force mode.\n"))
            << err;
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(30, got.back().second);
        EXPECT_EQ(22, got.back().first);
    }
    // r = 0 and noise: the first exceedance ends the test.
    {
        Fixture f(noise(30, 1, 4));
        f.list->setParameters(2, 100, 25, 200, "", 0.005, 0.05, 0.025, 0.05, 3);
        const long before = permutationStats().permutations;
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 30}}), f.segment());
        EXPECT_LT(permutationStats().permutations - before, 95);
    }
    // A significant arc whose two change points each leave a one-value side:
    // both two-sample tests give 1 and the stretch stays whole.
    {
        std::vector<double> x(1001, 0.0);
        x[0] = x[1000] = 4;
        Fixture f(x);
        const int level = cnvDebugLevel;
        cnvDebugLevel = 2;
        testing::internal::CaptureStderr();
        const std::vector<std::pair<int, int>> got = f.segment();
        const std::string err = testing::internal::GetCapturedStderr();
        cnvDebugLevel = level;
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1001}}), got);
        EXPECT_NE(std::string::npos, err.find("seg bdry reached")) << err;
        EXPECT_EQ(std::string::npos, err.find("Identified new segment")) << err;
    }
}

TEST(CnvSegment, ReseededRunsAreIdentical) {
    std::vector<double> x = noise(600, 0.3, 21);
    for (int i = 100; i < 130; ++i) x[i] -= 1;
    for (int i = 300; i < 312; ++i) x[i] += 0.58;
    for (int i = 450; i < 600; ++i) x[i] += 0.58;
    Fixture f(x);
    segmentation_random.reseed(-1);
    const auto first = f.segment();
    const double next = segmentation_random.nextDouble();
    segmentation_random.reseed(-1);
    EXPECT_EQ(first, f.segment());
    EXPECT_EQ(next, segmentation_random.nextDouble());
    EXPECT_GE(first.size(), 5u);
}
