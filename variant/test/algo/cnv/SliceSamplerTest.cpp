/*
 * Random draws are checked in two ways: by their distribution, through scipy's Kolmogorov-Smirnov
 * test, and by the exact number of generator steps they use. Step counts come from replaying a
 * copy of the generator until its state matches, which pins the order and number of draws for a
 * given seed. Tests that call sampleExponential directly first fill the shared table it relies on.
 * The slice sampler is run with recording functions, so the points it evaluates can be checked
 * too.
 */
#include "algo/cnv/SliceSampler.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"

using namespace cnv;

namespace {

// Generator steps (calls of next) between two states of one stream.
int stepsBetween(JavaUtil::Random from, const JavaUtil::Random& to) {
    // from is a copy, so the caller's generator does not move. Equal states give 0, and -1 means
    // that the target was not reached within 100000 steps.
    for (int n = 0; n < 100000; ++n) {
        if (from.state() == to.state()) return n;
        from.next(1);
    }
    return -1;
}

// scipy's one-sample Kolmogorov-Smirnov p-value of the values against dist.
double ksPValue(const std::vector<double>& values, const std::string& dist) {
    // dist is pasted into the script as Python source, so it carries its own quotes and arguments.
    testutil::TempDir dir;
    FILE* f = fopen((dir / "x.txt").c_str(), "w");
    for (double v : values) fprintf(f, "%.17g\n", v);
    fclose(f);
    int st = -1;
    const std::string out = testutil::run("/usr/bin/python3 -c \"import numpy as np; from scipy import stats; "
                                          "x = np.loadtxt('" +
                                              dir / "x.txt" + "'); print(stats.kstest(x, " + dist + ").pvalue)\"",
                                          &st);
    EXPECT_EQ(0, st) << "python3 with scipy is needed: " << out;
    // Empty output becomes NaN, which fails the callers' comparison with 0.001.
    return std::stod(out.empty() ? "nan" : out);
}

double normalLogDensity(double x) { return -0.5 * x * x; }

}  // namespace

TEST(SliceSampler, ExponentialTable) {
    initExponentialTable();
    const std::vector<double>& Q = exponentialTable();
    ASSERT_EQ(16u, Q.size());
    EXPECT_EQ(0.6931471805599453, Q[0]);
    EXPECT_EQ(1.0, Q[15]);
    double sum = 0, fact = 1;
    // Entry i - 1 is the sum of ln2^k / k! for k from 1 to i: 0.6931, then 0.6931 + 0.2402 =
    // 0.9334. The full series is e^ln2 - 1 = 1, which the 16th sum reaches in double precision.
    for (int i = 1; i <= 16; ++i) {
        fact *= i;
        sum += std::pow(0.6931471805599453, i) / fact;
        EXPECT_EQ(sum, Q[i - 1]) << i;
        if (i < 16) EXPECT_LT(Q[i - 1], 1.0);
    }
    // A second call must not append the entries again.
    initExponentialTable();
    EXPECT_EQ(16u, exponentialTable().size());
}

TEST(SliceSampler, GeneratorSeed42) {
    JavaUtil::Random rng(42);
    // The seed is scrambled by xor with 0x5DEECE66D; 42 is 0x2A, and 0x66D ^ 0x2A = 0x647.
    EXPECT_EQ(0x5DEECE647LL, rng.state());
    // java.util.Random(42).nextDouble().
    EXPECT_EQ(0.7275636800328681, rng.nextDouble());
    JavaUtil::Random a(42), b(42);
    initExponentialTable();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(sampleExponential(1.5, a), sampleExponential(1.5, b));
}

TEST(SliceSampler, ExponentialDrawsPassKsTest) {
    initExponentialTable();
    JavaUtil::Random rng(42);
    std::vector<double> x(100000);
    int withoutExtra = 0;
    for (double& v : x) {
        JavaUtil::Random before = rng;
        v = sampleExponential(2.0, rng);
        const int steps = stepsBetween(before, rng);
        // One double for u; the slow branch adds at least two more.
        ASSERT_TRUE(steps == 2 || (steps >= 6 && steps % 2 == 0)) << steps;
        withoutExtra += steps == 2;
        ASSERT_GE(v, 0);
    }
    // The fast branch is taken when the reduced u is at most ln 2.
    EXPECT_NEAR(std::log(2.0), withoutExtra / 1e5, 0.01);
    EXPECT_GT(ksPValue(x, "'expon', args=(0, 2.0)"), 0.001);
}

TEST(SliceSampler, SliceStepsKeepNormalDistribution) {
    JavaUtil::Random rng(42);
    // From exact normal draws one step each: the results are again normal.
    std::vector<double> oneStep(100000);
    for (double& v : oneStep) {
        // Starting from exact draws, one correct step leaves the distribution unchanged, so no
        // burn-in is needed.
        const double start = rng.nextGaussian();
        v = sliceSample(rng, normalLogDensity, -20, 20, start, 1.0);
    }
    EXPECT_GT(ksPValue(oneStep, "'norm'"), 0.001);
    // A chain of 10^5 steps, every tenth value kept.
    std::vector<double> chain;
    double x = 3.0;
    for (int i = 0; i < 100000; ++i) {
        // Log density of a normal with mean 1 and sd 2. The width 0.5 is well below the sd, so the
        // interval often has to grow.
        x = sliceSample(rng, [](double t) { return -0.5 * (t - 1) * (t - 1) / 4; }, -50, 50, x, 0.5);
        // Neighbours in a chain are correlated, while the test assumes independent values;
        // thinning leaves 10000 of them.
        if (i % 10 == 9) chain.push_back(x);
    }
    EXPECT_GT(ksPValue(chain, "'norm', args=(1, 2)"), 0.001);
}

TEST(SliceSampler, EdgeCasesAndDrawOrder) {
    initExponentialTable();
    struct Case {
        const char* name;
        double lo, hi, x, w;
        double expect;  // NaN: NaN expected; inf: only inside the bounds
        int doublings;  // nextBoolean draws; -1 unknown
        int candidates;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double any = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"width 0 stays", -5, 5, 0.7, 0.0, 0.7, 16, 1},
        {"start above the bound", 0, 1, 5.0, 0.0, 1 - 1e-10, 16, 1},
        {"start below the bound", 0, 1, -3.0, 0.0, 1e-10, 16, 1},
        {"NaN stays NaN", -5, 5, nan, 1.0, nan, 0, 101},
        {"ordinary step", -5, 5, 0.3, 1.0, any, -1, -1},
    };
    for (const Case& c : cases) {
        JavaUtil::Random rng(42);
        JavaUtil::Random expCopy = rng;
        // Measures the exponential draw on a copy from the same state. This works because
        // sliceSample makes that draw first.
        sampleExponential(1.0, expCopy);
        const int expSteps = stepsBetween(rng, expCopy);
        std::vector<double> calls;
        auto f = [&](double t) {
            calls.push_back(t);
            return normalLogDensity(t);
        };
        JavaUtil::Random before = rng;
        const double got = sliceSample(rng, f, c.lo, c.hi, c.x, c.w);
        for (double t : calls)
            if (!std::isnan(t)) EXPECT_TRUE(c.lo < t && t < c.hi) << c.name << " called at " << t;
        if (std::isnan(c.expect)) {
            EXPECT_TRUE(std::isnan(got)) << c.name;
        } else {
            EXPECT_GE(got, c.lo + 1e-10) << c.name;
            EXPECT_LE(got, c.hi - 1e-10) << c.name;
            if (!std::isinf(c.expect)) EXPECT_EQ(c.expect, got) << c.name;
        }
        // After the exponential draw come two steps for one double, one step per doubling and two
        // per candidate. Width 0 gives 2 + 16 + 2 = 20 steps, NaN 2 + 0 + 202 = 204.
        if (c.doublings >= 0)
            EXPECT_EQ(expSteps + 2 + c.doublings + 2 * c.candidates, stepsBetween(before, rng)) << c.name;
        // f first at the clamped start.
        ASSERT_FALSE(calls.empty());
        // A start outside the bounds is moved 1e-10 inside before the first evaluation: 5.0 with
        // the bound 1 becomes 1 - 1e-10.
        if (!std::isnan(c.x)) EXPECT_EQ(std::min(c.hi - 1e-10, std::max(c.lo + 1e-10, c.x)), calls[0]) << c.name;
    }
    JavaUtil::Random rng(1);
    EXPECT_THROW(sliceSample(rng, std::function<double(double)>(), 0, 1, 0.5, 1), std::bad_function_call);
}

TEST(SliceSampler, SliceWidthFromCurvature) {
    std::vector<double> at;
    auto normal = [&](double t) {
        at.push_back(t);
        return -0.5 * (t - 1) * (t - 1) / 0.25;
    };
    // The second derivative is -1 / 0.25 = -4, and the width is the root of 1 / 4.
    EXPECT_NEAR(0.5, estimateSliceWidth(normal, 2.0), 1e-3);
    // Three evaluations, above x, at x and below it, give the second difference.
    ASSERT_EQ(3u, at.size());
    EXPECT_GT(at[0], 2.0);
    EXPECT_EQ(2.0, at[1]);
    EXPECT_LT(at[2], 2.0);
    struct Case {
        double x;
        std::function<double(double)> f;
        double width;
    } cases[] = {
        {0.0, normalLogDensity, 0.0},                        // h = 0: 0/0 is not negative
        {4.0, [](double t) { return t * t; }, 0.4},          // convex: |x| / 10
        {1e-9, normalLogDensity, std::sqrt(1.0)},            // h = x / 2
    };
    // The tolerance grows with the width because the curvature is a numerical estimate.
    for (const Case& c : cases) EXPECT_NEAR(c.width, estimateSliceWidth(c.f, c.x), 1e-3 * (1 + c.width)) << c.x;
}
