/*
 * Runs the copy-ratio chain on small synthetic data and checks its starting values, its kept
 * iterations and its posterior summaries. CopyRatioData turns a list of values into targets and
 * segments over them; a test calls initialize on those segments, usually run with a seeded
 * generator, and then reads the kept vectors or the posterior methods. Initialize comes before any
 * sampling. The test of single outlier-probability draws compares them with a Python script, so it
 * needs python3 with scipy.
 */
#include "algo/cnv/CopyRatioModeller.h"

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "AllelicFixture.h"
#include "TestUtil.h"
#include "base/Exception.h"

using namespace cnv;

namespace {

const std::string kReference = std::string(QUANDREL_TEST_DATA) + "/../algo/cnv/posterior_reference.py";

// Targets of contig c1, 100 bases every kb, with the given values; one
// joint segment per run of `sizes` (0: a segment without targets).
struct CopyRatioData {
    // Holds the target list that the segments point into, so this object has to stay alive while
    // its segments are in use.
    allelic::CopyRatioList targets;
    std::vector<ACNVSegment> segments;

    // Value i becomes the target from 1000 * i to 1000 * i + 100, so index 2 covers 2000 to 2100
    // and neighbours never touch.
    static std::vector<std::tuple<std::string, uint32_t, uint32_t, double>> rows(const std::vector<double>& v) {
        std::vector<std::tuple<std::string, uint32_t, uint32_t, double>> r;
        for (size_t i = 0; i < v.size(); ++i) r.emplace_back("c1", 1000 * i, 1000 * i + 100, v[i]);
        return r;
    }
    CopyRatioData(const std::vector<double>& values, const std::vector<int>& sizes) : targets(rows(values)) {
        int at = 0;
        for (int n : sizes) {
            ACNVSegment s;
            s.contig = "c1";
            s.targetList = targets.list.get();
            // With n at 0 the target fields keep their defaults and the running index does not
            // move: sizes {20, 0, 20} give [0, 20), no range, and [20, 40).
            if (n > 0) {
                s.targetBegin = at;
                s.targetEnd = at + n;
                s.numTargets = n;
            }
            at += n;
            segments.push_back(s);
        }
    }
};

// Each pair is a mean and a count. Equal arguments repeat the same values within one standard
// library, but normal_distribution may give other numbers in another library.
std::vector<double> normalValues(const std::vector<std::pair<double, int>>& runs, double sd, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> noise(0, sd);
    std::vector<double> v;
    for (auto& r : runs)
        for (int i = 0; i < r.second; ++i) v.push_back(r.first + noise(g));
    return v;
}

}  // namespace

// Kept iterations by chain length and burn-in; a segment without targets
// stays NaN and has no bits; no kept iteration fails the summary.
TEST(CopyRatioModeller, KeptIterationsAndEmptySegments) {
    CopyRatioData d(normalValues({{0, 20}, {1, 20}}, 0.1, 1), {20, 0, 20});
    struct Case {
        int samples, burnIn;
        // The counts follow samples - max(burnIn, 1), floored at 0: the first iteration is not
        // kept even without burn-in, so 100/0 and 100/1 both give 99, and 10/20 gives 0 rather
        // than a negative size.
        size_t kept;
    } cases[] = {{100, 50, 50}, {100, 0, 99}, {100, 1, 99}, {100, 99, 1}, {100, 100, 0},
                 {10, 20, 0},   {2, 0, 1},    {1, 0, 0},    {0, 0, 0},    {-5, 0, 0}};
    for (const Case& c : cases) {
        CopyRatioModeller m;
        m.initialize(d.segments);
        JavaUtil::Random rng(42);
        m.run(rng, c.samples, c.burnIn);
        EXPECT_EQ(c.kept, m.keptMeans.size()) << c.samples << "/" << c.burnIn;
        EXPECT_EQ(c.kept, m.keptVariances.size());
        EXPECT_EQ(c.kept, m.keptOutlierProbabilities.size());
        EXPECT_EQ(c.kept, m.keptOutliers.size());
        if (c.kept == 0) {
            try {
                m.segmentMeanPosteriors(0.05);
                ADD_FAILURE() << "no kept iteration summarised";
            } catch (const InvalidArgument& e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find("Cannot get posterior for zero-length dataset."));
            }
            continue;
        }
        for (size_t k = 0; k < c.kept; ++k) {
            EXPECT_TRUE(std::isnan(m.keptMeans[k][1]));
            EXPECT_FALSE(std::isnan(m.keptMeans[k][0]));
            EXPECT_TRUE(m.keptOutliers[k][1].empty());
            EXPECT_EQ(20u, m.keptOutliers[k][2].size());
        }
        const std::vector<PosteriorSummary> s = m.segmentMeanPosteriors(0.05);
        // Stops the test before the indexing below if the empty segment was dropped from the
        // summary instead of keeping its place.
        ASSERT_EQ(3u, s.size());
        EXPECT_TRUE(std::isnan(s[1].mode()) && std::isnan(s[1].low()) && std::isnan(s[1].high()));
        EXPECT_FALSE(std::isnan(s[2].mode()));
    }
}

// A segment of one target (a small contig) has no variance of its own: the
// average of the others starts the chain, which stays finite.
TEST(CopyRatioModeller, SingleTargetSegmentsLeaveVarianceFinite) {
    const std::vector<double> v = {0.1, -0.1, 0.2, 0.0, 0.9, 1.0, 1.2, 1.1, 0.5};
    struct Case {
        const char* name;
        std::vector<int> sizes;
        double variance;
    } cases[] = {
        {"a last segment of one target", {4, 4, 1}, 0},
        {"one-target segments in between", {1, 3, 1, 3, 1}, 0},
        {"no segment of two targets", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},
    };
    for (const Case& c : cases) {
        CopyRatioData d(v, c.sizes);
        CopyRatioModeller m;
        m.initialize(d.segments);
        double want = c.variance;
        if (c.sizes.size() == 3) {
            // {0.1, -0.1, 0.2, 0.0}: 0.05 / 3; {0.9, 1.0, 1.2, 1.1}: 0.05 / 3.
            want = 0.05 / 3;
        } else if (c.sizes.size() == 5) {
            // Segments {-0.1, 0.2, 0.0} and {1.0, 1.2, 1.1}.
            std::vector<double> s1 = {-0.1, 0.2, 0.0}, s2 = {1.0, 1.2, 1.1};
            auto var = [](const std::vector<double>& x) {
                double m = 0;
                for (double y : x) m += y;
                m /= x.size();
                double ss = 0;
                for (double y : x) ss += (y - m) * (y - m);
                return ss / (x.size() - 1);
            };
            // The variances 0.0467 / 2 = 0.0233 and 0.02 / 2 = 0.01 average to about 0.0167; the
            // one-target segments add neither a term nor a count to the divisor.
            want = (var(s1) + var(s2)) / 2;
        } else if (c.sizes.size() == 9) {
            // With no segment to take a variance from, the expected start is the sample variance
            // of all nine values around their common mean: squares of about 2.102 over 8, or
            // 0.263.
            double mean = 0;
            for (double y : v) mean += y;
            mean /= v.size();
            double ss = 0;
            for (double y : v) ss += (y - mean) * (y - mean);
            want = ss / (v.size() - 1);
        }
        EXPECT_NEAR(want, m.initialVariance, 1e-15) << c.name;
        EXPECT_TRUE(std::isfinite(m.varianceSliceWidth)) << c.name;
        EXPECT_TRUE(std::isfinite(m.meanSliceWidth)) << c.name;
        JavaUtil::Random rng(42);
        m.run(rng, 60, 10);
        for (const std::vector<double>& means : m.keptMeans)
            for (double x : means) EXPECT_TRUE(std::isfinite(x)) << c.name;
        for (double x : m.keptVariances) EXPECT_TRUE(std::isfinite(x)) << c.name;
        for (const PosteriorSummary& s : m.segmentMeanPosteriors(0.05)) EXPECT_TRUE(std::isfinite(s.mode())) << c.name;
    }
}

// The outlier probability is a Beta(5 + k, N + 95 - k) draw by inversion of
// one generator double: against scipy's beta.ppf of the same doubles.
TEST(CopyRatioModeller, OutlierProbabilityDrawsEqualScipyBetaQuantiles) {
    std::vector<double> v(1000, 0.0);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(double(i));
    CopyRatioData d(v, {400, 600});
    CopyRatioData none({}, {});
    struct Case {
        CopyRatioData* data;
        int setBits;
        double a, b;
    } cases[] = {{&d, 0, 5, 1095}, {&d, 30, 35, 1065}, {&none, 0, 5, 95}};
    std::string input;
    std::vector<double> got;
    char buf[128];
    for (const Case& c : cases) {
        CopyRatioModeller m;
        m.initialize(c.data->segments);
        // Alternates between the two segments, so 30 bits put 15 in each. The draw depends on the
        // total, hence 5 + 30 = 35 and 1000 + 95 - 30 = 1065. Data without segments needs a bit
        // count of 0.
        for (int i = 0; i < c.setBits; ++i) m.outliers[i % 2][i] = true;
        JavaUtil::Random rng(42), copy(42);
        for (int k = 0; k < 25; ++k) {
            got.push_back(m.sampleOutlierProbability(rng));
            // Seventeen significant digits carry a double through text unchanged, so the script
            // inverts at the same point as the sampler.
            snprintf(buf, sizeof buf, "%g %g %.17g\n", c.a, c.b, copy.nextDouble());
            input += buf;
        }
        EXPECT_EQ(copy.state(), rng.state());  // one double per draw
    }
    testutil::TempDir dir;
    testutil::writeFile(dir.path + "/beta.txt", input);
    int st = -1;
    const std::string out = testutil::run("/usr/bin/python3 " + kReference + " beta " + dir.path + "/beta.txt", &st);
    ASSERT_EQ(0, st) << "python3 with scipy is needed: " << out;
    const std::vector<std::string> lines = testutil::lines(out);
    ASSERT_EQ(got.size(), lines.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(std::stod(lines[k]), got[k], 1e-12) << k;
}

// Equal values: no range, an infinite outlier density; the chain runs,
// every target is an outlier and the means stay at the value.
TEST(CopyRatioModeller, EqualValues) {
    CopyRatioData d(std::vector<double>(12, 0.25), {6, 6});
    CopyRatioModeller m;
    m.initialize(d.segments);
    EXPECT_EQ(0, m.initialVariance);
    EXPECT_EQ(INFINITY, m.outlierLogDensity);
    JavaUtil::Random rng(42);
    m.run(rng, 20, 5);
    ASSERT_EQ(15u, m.keptMeans.size());
    for (const std::vector<double>& means : m.keptMeans)
        for (double x : means) EXPECT_NEAR(0.25, x, 1e-9);
    for (bool b : m.keptOutliers.back()[0]) EXPECT_TRUE(b);
}

// Simulated segments at log2 ratios -1, 0.585 and 0 with noise 0.1 and three
// far outliers: the modes, the variance and the outlier bits come back; the
// same seed repeats the chain exactly.
TEST(CopyRatioModeller, RecoversSimulatedSegments) {
    std::vector<double> v = normalValues({{-1, 50}, {0.585, 40}, {0, 60}}, 0.1, 3);
    // The outliers sit at offsets 10, 20 and 30 of their segments: 70 is 50 + 20 and 120 is 90 +
    // 30. The same offsets pick the bits counted further down.
    v[10] = 3.0, v[70] = -3.0, v[120] = 2.5;
    CopyRatioData d(v, {50, 40, 60});
    CopyRatioModeller m;
    m.initialize(d.segments);
    JavaUtil::Random rng(42);
    m.run(rng, 200, 100);
    const std::vector<PosteriorSummary> s = m.segmentMeanPosteriors(0.05);
    const double truth[] = {-1, 0.585, 0};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(truth[k], s[k].mode(), 0.05) << k;
        EXPECT_LT(s[k].low(), s[k].mode());
        EXPECT_GT(s[k].high(), s[k].mode());
    }
    // The noise of 0.1 squared is the variance sought. The three outliers, if taken as noise,
    // would add roughly 35 / 150 = 0.23 to it.
    EXPECT_NEAR(0.01, m.variancePosterior(0.05).mode(), 0.004);
    int flagged = 0;
    for (const auto& bits : m.keptOutliers) flagged += bits[0][10] + bits[1][20] + bits[2][30];
    // The chain keeps 100 iterations, so 300 flags are possible; the integer bound is 267, which
    // leaves room for some iterations to miss an outlier.
    EXPECT_GT(flagged, 3 * 99 * 9 / 10);
    EXPECT_LT(m.outlierProbabilityPosterior(0.05).mode(), 0.1);

    CopyRatioModeller again;
    again.initialize(d.segments);
    JavaUtil::Random rng2(42);
    again.run(rng2, 200, 100);
    // Exact equality works here because no segment is empty: a NaN mean would compare unequal to
    // itself even in an identical chain.
    EXPECT_EQ(m.keptMeans, again.keptMeans);
    EXPECT_EQ(m.keptVariances, again.keptVariances);
    EXPECT_EQ(rng.state(), rng2.state());
}
