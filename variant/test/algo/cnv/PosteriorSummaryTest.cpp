/*
 * Checks the summary of a set of posterior samples (a mode, an interval and nine deciles) and the
 * two operations on pairs of summaries, similarity and combination. Small hand-worked tables pin
 * down interval choice, NaN handling, error texts and the pair operations. The last test instead
 * generates random sample sets, writes them to a temporary file and runs a Python script over it.
 * The reply is read back in the order written, so both sides must agree on the layout. That test
 * fails when python3, numpy or scipy is absent.
 */
#include "algo/cnv/PosteriorSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "base/Exception.h"

using namespace cnv;

namespace {

// Serves both as bad input and, in the first table, as the mark for a mode that is not compared.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kReference = std::string(QUANDREL_TEST_DATA) + "/../algo/cnv/posterior_reference.py";

// Value equals sorted index here, so the interval bounds expected below can be read as positions
// in the sorted samples.
std::vector<double> range(int n) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

// The same values in a fixed scrambled order: the summary sorts its own copy.
std::vector<double> scrambled(std::vector<double> v) {
    // The fixed seed repeats the same order on each run, so a failure can be reproduced.
    std::mt19937 g(7);
    std::shuffle(v.begin(), v.end(), g);
    return v;
}

PosteriorSummary summary(double mode, double low, double high) {
    PosteriorSummary s;
    s.values[0] = mode;
    s.values[1] = low;
    s.values[2] = high;
    return s;
}

// Returns the text of a thrown Exception. Without a throw it gives "no error", which contains none
// of the texts searched for, so a missing error fails the check. Exceptions of other types pass
// through.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(PosteriorSummary, IntervalModeAndDecilesOfHandCases) {
    std::vector<double> win1 = range(50), win2 = range(50), ties = range(50);
    // With 50 samples and alpha 0.05 a window runs from sorted index i to i + 47, which leaves
    // three candidates: 0 to 47, 1 to 48 and 2 to 49. The first here spans 47 - (-10) = 57 and the
    // second 48 - 1 = 47, so the interval is 1 to 48.
    win1[0] = -10, win1[49] = 100;  // widths 57, 47, 98: the middle window
    win2[0] = -10, win2[1] = -9;    // widths 57, 57, 47: the last one
    std::vector<double> one = {3.25};
    // Deciles follow rank (n + 1) p with linear interpolation. For 0 to 49 the first has rank 5.1,
    // between the values 4 and 5, giving 4.1. For {1, 3} the fourth has rank 1.2, giving 1 + 0.2 *
    // 2 = 1.4, while ranks below 1 or above 2 take the end values.
    struct Case {
        const char* name;
        std::vector<double> samples;
        double alpha;
        double mode, low, high;  // a NaN mode is not checked
        double deciles[9];
    } cases[] = {
        {"all equal", std::vector<double>(10, 2.5), 0.05, 2.5, 2.5, 2.5, {2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5}},
        {"n 50 middle window", win1, 0.05, kNaN, 1, 48, {}},
        {"n 50 last window", win2, 0.05, kNaN, 2, 49, {}},
        {"equal widths keep the earliest", ties, 0.05, kNaN, 0, 47, {4.1, 9.2, 14.3, 19.4, 24.5, 29.6, 34.7, 39.8, 44.9}},
        {"window of all samples", ties, 1e-17, kNaN, 0, 49, {}},
        {"one sample is its own mode", one, 0.05, 3.25, 3.25, 3.25, {3.25, 3.25, 3.25, 3.25, 3.25, 3.25, 3.25, 3.25, 3.25}},
        {"two samples, one window not narrower", {1, 3}, 0.05, kNaN, 1, 3, {1, 1, 1, 1.4, 2, 2.6, 3, 3, 3}},
    };
    for (const Case& c : cases) {
        const PosteriorSummary s = posteriorSummary(scrambled(c.samples), c.alpha);
        if (!std::isnan(c.mode)) EXPECT_DOUBLE_EQ(c.mode, s.mode()) << c.name;
        EXPECT_EQ(c.low, s.low()) << c.name;
        EXPECT_EQ(c.high, s.high()) << c.name;
        // An empty decile list is filled with zeros, so a zero fifth entry means the deciles are
        // not compared, unless the case has one sample.
        if (c.deciles[4] != 0 || c.samples.size() == 1)
            for (int k = 1; k <= 9; ++k) EXPECT_NEAR(c.deciles[k - 1], s.decile(k), 1e-12) << c.name << " " << k;
    }
}

TEST(PosteriorSummary, NaNSamplesAndErrors) {
    // A NaN breaks the ordering that sorting relies on, so one in the middle of good values must
    // turn mode and bounds into NaN just as a set of only NaN does.
    for (const std::vector<double>& v :
         {std::vector<double>(5, kNaN), std::vector<double>{1, 2, kNaN, 4, 5}, std::vector<double>{kNaN}}) {
        const PosteriorSummary s = posteriorSummary(v, 0.05);
        EXPECT_TRUE(std::isnan(s.mode()));
        EXPECT_TRUE(std::isnan(s.low()));
        EXPECT_TRUE(std::isnan(s.high()));
    }
    // Both ends of the alpha range are excluded. NaN needs its own row because it compares false
    // with everything: a check written as alpha <= 0 or alpha >= 1 would let it through.
    struct Case {
        std::vector<double> samples;
        double alpha;
        const char* text;
    } cases[] = {
        {{}, 0.05, "Cannot get posterior for zero-length dataset."},
        {{}, 2, "Cannot get posterior for zero-length dataset."},  // the empty check first
        {{1, 2}, 0, "Alpha should be within 0 and 1."},
        {{1, 2}, 1, "Alpha should be within 0 and 1."},
        {{1, 2}, -0.5, "Alpha should be within 0 and 1."},
        {{1, 2}, kNaN, "Alpha should be within 0 and 1."},
    };
    for (const Case& c : cases) {
        const std::string m = message([&] { posteriorSummary(c.samples, c.alpha); });
        EXPECT_NE(std::string::npos, m.find(c.text)) << c.alpha << ": " << m;
    }
    // Calls the decile step directly, since an empty set given to posteriorSummary ends at that
    // function's own, different message.
    PosteriorSummary s;
    EXPECT_NE(std::string::npos,
              message([&] { fillDeciles(s, std::vector<double>{}); }).find("Cannot get percentile for zero-length dataset."));
}

TEST(PosteriorSummary, SimilarityAndCombination) {
    // Two summaries count as similar when the distance of their modes is strictly less than t
    // times the full width of either interval, or when one is NaN. With t = 2 and the interval -1
    // to 1 the limit is 4, so 3.9 passes and 4.0 does not.
    struct Similar {
        double t;
        PosteriorSummary a, b;
        bool want;
    } similar[] = {
        {2, summary(kNaN, kNaN, kNaN), summary(5, 4, 6), true},
        {2, summary(5, 4, 6), summary(kNaN, kNaN, kNaN), true},
        {2, summary(0, -1, 1), summary(3.9, 3.8, 4.0), true},   // a's widths: 4 > 3.9
        {2, summary(0, -1, 1), summary(4.0, 3.8, 4.2), false},  // 4 is not > 4, 4 is not < 0.8
        {2, summary(0, -0.1, 0.1), summary(3.9, 2, 4), true},   // b's widths: 3.9 < 4
        {0, summary(0, -1, 1), summary(0, -1, 1), false},         // 0 > 0 and 0 < 0 both fail
        {1, summary(0.2, 0.1, 0.3), summary(0.25, 0.2, 0.3), true},
    };
    for (const Similar& c : similar)
        EXPECT_EQ(c.want, isSimilarSummary(c.t, c.a, c.b)) << c.a.mode() << " " << c.b.mode() << " t " << c.t;

    // Modes are weighted by the inverse square of the half widths, and the new half width is the
    // square root of v. Half widths 1 and 1 give v = 0.5, hence 1 / sqrt(2). A collapsed interval
    // would mean dividing by zero, so it wins as it stands, and two collapsed ones give the mean
    // of their modes.
    struct Combine {
        const char* name;
        PosteriorSummary a, b;
        double mode, low, high;
    } combine[] = {
        {"NaN left", summary(kNaN, kNaN, kNaN), summary(2, 1, 3), 2, 1, 3},
        {"NaN right", summary(2, 1, 3), summary(kNaN, kNaN, kNaN), 2, 1, 3},
        {"equal widths", summary(1, 0, 2), summary(3, 2, 4), 2, 2 - 1 / std::sqrt(2.0), 2 + 1 / std::sqrt(2.0)},
        // half widths 1 and 2: v = 1 / (1 + 1/4) = 0.8, mode (0 + 5 / 4) * 0.8 = 1
        {"weights", summary(0, -1, 1), summary(5, 3, 7), 1, 1 - std::sqrt(0.8), 1 + std::sqrt(0.8)},
        {"collapsed left", summary(1, 1, 1), summary(3, 2, 4), 1, 1, 1},
        {"both collapsed", summary(1, 1, 1), summary(3, 3, 3), 2, 2, 2},
    };
    for (const Combine& c : combine) {
        const PosteriorSummary s = combineSummaries(c.a, c.b);
        EXPECT_NEAR(c.mode, s.mode(), 1e-15) << c.name;
        EXPECT_NEAR(c.low, s.low(), 1e-15) << c.name;
        EXPECT_NEAR(c.high, s.high(), 1e-15) << c.name;
    }
    // The differing finite bounds reveal which input came back when both modes are NaN.
    PosteriorSummary both = combineSummaries(summary(kNaN, 1, 2), summary(kNaN, 3, 4));
    EXPECT_TRUE(std::isnan(both.mode()));
    EXPECT_EQ(1, both.low());  // a is kept
}

// Kernel densities against scipy's gaussian_kde at the same bandwidth,
// deciles against numpy's weibull percentiles (the (n + 1) p rule), and the
// mode at the density's peak, on random, skewed and tied samples.
TEST(PosteriorSummary, AgainstScipyAndNumpy) {
    // Distributions may yield other numbers under another standard library despite the seed. This
    // does no harm, as the reference is computed from the same samples during the run.
    std::mt19937_64 g(2024);
    std::normal_distribution<double> normal(0.3, 0.05);
    std::gamma_distribution<double> gamma(2.0, 0.1);
    std::vector<std::vector<double>> sets;
    for (int n : {5, 10, 49, 50, 51, 100, 150, 199}) {
        std::vector<double> v(n);
        for (double& x : v) x = normal(g);
        sets.push_back(v);
    }
    for (int n : {30, 100}) {
        std::vector<double> v(n);
        for (double& x : v) x = gamma(g);
        sets.push_back(v);
    }
    std::vector<double> tied(60);
    // Rounding to steps of 0.025, half the standard deviation, makes many of the 60 values
    // coincide.
    for (double& x : tied) x = std::round(normal(g) * 40) / 40;
    sets.push_back(tied);

    testutil::TempDir dir;
    std::vector<double> bandwidths;
    std::vector<std::vector<double>> points;
    std::string input;
    char buf[64];
    for (const std::vector<double>& v : sets) {
        const double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
        const double h = (hi - lo) / 7;
        std::vector<double> x;
        // Fifteen points reach a fifth of the range beyond each end, so the tails are compared
        // too.
        for (int i = -2; i <= 12; ++i) x.push_back(lo + (hi - lo) * i / 10);
        bandwidths.push_back(h);
        points.push_back(x);
        // One line per set: bandwidth, points and samples, parted by semicolons. Seventeen
        // significant digits let each double survive the trip through text unchanged.
        snprintf(buf, sizeof buf, "%.17g;", h);
        input += buf;
        for (double p : x) snprintf(buf, sizeof buf, "%.17g ", p), input += buf;
        input += ";";
        for (double s : v) snprintf(buf, sizeof buf, "%.17g ", s), input += buf;
        input += "\n";
    }
    testutil::writeFile(dir.path + "/kde.txt", input);
    int st = -1;
    const std::string out = testutil::run("/usr/bin/python3 " + kReference + " kde " + dir.path + "/kde.txt", &st);
    ASSERT_EQ(0, st) << "python3 with numpy and scipy is needed: " << out;
    const std::vector<std::string> lines = testutil::lines(out);
    // Must stay fatal, because the loop below indexes lines by set number.
    ASSERT_EQ(sets.size(), lines.size()) << out;
    for (size_t k = 0; k < sets.size(); ++k) {
        std::istringstream in(lines[k]);
        for (double x : points[k]) {
            double want;
            in >> want;
            // The tolerance is relative for densities above 1 and absolute below, so tiny tail
            // values are not held to an unreachable relative error.
            EXPECT_NEAR(want, kernelDensity(sets[k], x, bandwidths[k]), 1e-12 * std::max(1.0, want)) << k << " " << x;
        }
        std::string bar;
        in >> bar;
        // Finding the separator here proves that exactly the densities were consumed and that the
        // deciles come next.
        ASSERT_EQ(";", bar);
        const PosteriorSummary s = posteriorSummary(sets[k], 0.05);
        for (int d = 1; d <= 9; ++d) {
            double want;
            in >> want;
            EXPECT_NEAR(want, s.decile(d), 1e-14) << k << " decile " << d;
        }
        // The mode lies at the peak of the Silverman-bandwidth density, to
        // the optimiser's tolerance.
        const std::vector<double>& v = sets[k];
        double mean = 0;
        for (double x : v) mean += x;
        mean /= v.size();
        double ss = 0;
        for (double x : v) ss += (x - mean) * (x - mean);
        const double h = 1.06 * std::sqrt(ss / (v.size() - 1)) * std::pow((double)v.size(), -0.2);
        const double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
        double best = lo, bestDensity = -1;
        // The grid step is 1/4000 of the range, far finer than the 0.03 allowed below, so the grid
        // adds almost nothing to the error. On equal densities the leftmost point is kept.
        for (int i = 0; i <= 4000; ++i) {
            const double x = lo + (hi - lo) * i / 4000;
            const double d = kernelDensity(v, x, h);
            if (d > bestDensity) bestDensity = d, best = x;
        }
        EXPECT_NEAR(best, s.mode(), 0.03 * (hi - lo)) << k;
        EXPECT_GE(s.mode(), lo);
        EXPECT_LE(s.mode(), hi);
    }
}
