/*
 * Compares the allelic fraction model with a Python transcription of it and with simulated data of
 * known parameters. The script is run through reference(), and in the comparison tests the first
 * word of each printed line picks the C++ call to set against it. Values of a formula must agree
 * almost to the last bits, while fitted values get the wider slack of an iterative search. Tests
 * on simulated sites let the script write a file, read it back and load it with setSites before
 * fitting, since the fits work on the sites and segments held by the object.
 */
#include "algo/cnv/AllelicFraction.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllelicFixture.h"
#include "TestUtil.h"

using namespace cnv;
using allelic::addSegment;
using allelic::setSites;

namespace {

const std::string kReference = std::string(QUANDREL_TEST_DATA) + "/../algo/cnv/allelic_reference.py";

// A failed run is only recorded and the test goes on with whatever was printed, so callers that
// parse the output also check how many lines they compared.
std::string reference(const std::string& args) {
    int st = -1;
    std::string out = testutil::run("/usr/bin/python3 " + kReference + " " + args, &st);
    EXPECT_EQ(0, st) << "python3 with numpy and scipy is needed: " << out;
    return out;
}

// The tolerance is relative above magnitude 1 and absolute below it: with rel 1e-12, a reference
// of 500 allows 5e-10 and one of 0.01 allows 1e-12. A NaN reference matches only NaN, and a NaN of
// ours against a number fails because the comparison is false.
bool closeTo(double ours, double ref, double rel) {
    if (std::isnan(ref)) return std::isnan(ours);
    return std::fabs(ours - ref) <= rel * std::max(1.0, std::fabs(ref));
}

// Sites of "segment alt ref" lines, with the segment cuts.
struct SiteFile {
    std::vector<HetSite> sites;
    std::vector<int> cuts;
    std::vector<int> segmentOf;
};

// Lines must be grouped by segment, with the first segment numbered 0. Each change of number
// records the index of the new segment's first site, so segments 0 0 1 1 1 2 give the cuts {2, 5}.
SiteFile readSiteFile(const std::string& path) {
    SiteFile f;
    std::ifstream in(path);
    int s, a, r, previous = 0;
    while (in >> s >> a >> r) {
        if (s != previous) f.cuts.push_back((int)f.sites.size());
        previous = s;
        // The file has alt before ref, but HetSite takes ref first. Positions rise by 10 from
        // 1000, which keeps the sites in order on one contig.
        f.sites.push_back({"chr1", (uint32_t)(1000 + 10 * f.sites.size()), r, a});
        f.segmentOf.push_back(s);
    }
    return f;
}

// Brent's stop: the bracket within twice relativeThreshold |x| + absoluteThreshold.
double brentTolerance(double x) { return 2 * (0.001 * std::fabs(x) + 0.001); }

// Puts the global optimizer settings back when the test ends, also when an ASSERT returns early,
// so that later tests see the same settings.
struct RestoreOptimizer {
    BrentOptimizer saved = allelicFractionOptimizer;
    ~RestoreOptimizer() { allelicFractionOptimizer = saved; }
};

}  // namespace

TEST(AllelicFractionModel, LikelihoodsEqualScipyTranscriptionOverGrid) {
    std::istringstream in(reference("grid"));
    std::string kind, line;
    int checked = 0;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        l >> kind;
        int a, r;
        l >> a >> r;
        if (kind == "site") {
            double lam, f, v;
            l >> lam >> f >> v;
            EXPECT_PRED3(closeTo, siteFractionLogLikelihood(a, r, lam, f), v, 1e-12) << line;
        } else if (kind == "het") {
            double alpha, beta, f, v;
            l >> alpha >> beta >> f >> v;
            EXPECT_PRED3(closeTo, hetSiteLogLikelihood(a, r, alpha, beta, f), v, 1e-12) << line;
        } else if (kind == "mix") {
            double mu, var, pi, f, v;
            l >> mu >> var >> pi >> f >> v;
            // The value must not depend on whether the site constants are cached, so both paths
            // meet the same reference.
            for (bool cached : {true, false}) {
                AllelicFraction af;
                af.cacheSiteConstants = cached;
                setSites(af, {{"chr1", 100, r, a}}, {});
                EXPECT_PRED3(closeTo, af.segmentLogLikelihood(0, mu, var, pi, f), v, 1e-12) << line << cached;
            }
        } else if (kind == "init") {
            double v;
            l >> v;
            AllelicFraction af;
            // No cuts, so all three sites form one segment and give a single starting fraction.
            setSites(af, {{"chr1", 100, r, a}, {"chr1", 200, r + 1, a + 3}, {"chr1", 300, 7, 0}}, {});
            af.initialMinorFractions();
            ASSERT_EQ(1u, af.minorFractions.size());
            EXPECT_PRED3(closeTo, af.minorFractions[0], v, 1e-12) << line;
        } else {
            ADD_FAILURE() << line;
        }
        ++checked;
    }
    // Guards against passing on empty or shortened script output, where the loop would compare
    // little or nothing.
    EXPECT_EQ(780, checked);
}

TEST(AllelicFractionModel, BrentFitsLandWithinToleranceOfScipyMaximiser) {
    testutil::TempDir dir;
    reference("simulate 7 " + dir / "sites.txt");
    const SiteFile file = readSiteFile(dir / "sites.txt");
    ASSERT_EQ(1600u, file.sites.size());
    // These values and fracs are repeated in the script's arguments below; both places must change
    // together.
    const double mu = 1.05, var = 0.08, pi = 0.015;
    const std::vector<double> fracs = {0.15, 0.3, 0.4, 0.48};
    AllelicFraction af;
    setSites(af, file.sites, file.cuts);
    af.meanBias = mu;
    af.biasVariance = var;
    af.outlierProbability = pi;
    af.minorFractions = fracs;
    const std::vector<double> at14 = af.estimateSiteFractions(1.4);
    const std::vector<double> minors = af.fitMinorFractions();
    std::istringstream in(reference("fits " + dir / "sites.txt" + " 1.05 0.08 0.015 0.15,0.3,0.4,0.48"));
    std::string kind, line;
    int sitefits = 0, others = 0;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        l >> kind;
        if (kind == "sitefit") {
            int i;
            double lam, x;
            l >> i >> lam >> x;
            // Estimates at bias 1.0 come from the cache that setSites leaves behind, the others
            // from the call at 1.4 above.
            const double ours = lam == 1.0 ? af.siteFractionCache[i] : at14[i];
            EXPECT_NEAR(x, ours, brentTolerance(x)) << line;
            ++sitefits;
            continue;
        }
        double x;
        int s = -1;
        // Only these two kinds carry a segment number before the value.
        if (kind == "minor" || kind == "segll") l >> s;
        l >> x;
        ++others;
        if (kind == "mean")
            EXPECT_NEAR(x, af.fitMeanBias(), brentTolerance(x));
        else if (kind == "variance")
            EXPECT_NEAR(x, af.fitBiasVariance(), brentTolerance(x));
        else if (kind == "outlier")
            EXPECT_NEAR(x, af.fitOutlierProbability(), brentTolerance(x));
        else if (kind == "minor")
            EXPECT_NEAR(x, minors[s], brentTolerance(x)) << s;
        else if (kind == "segll")
            EXPECT_PRED3(closeTo, af.segmentLogLikelihood(s, mu, var, pi, fracs[s]), x, 1e-11) << s;
        else if (kind == "total")
            EXPECT_PRED3(closeTo, af.totalLogLikelihood(mu, var, pi), x, 1e-11);
        else
            ADD_FAILURE() << line;
    }
    EXPECT_EQ(50, sitefits);
    EXPECT_EQ(12, others);
    // The fits leave the object as it was.
    EXPECT_EQ(mu, af.meanBias);
    EXPECT_EQ(fracs, af.minorFractions);
}

TEST(AllelicFractionModel, SiteEstimateStartsFoldedBelowHalf) {
    struct Case {
        int alt, ref;
        double start;
    } cases[] = {{5, 5, 0.5}, {2, 8, 0.2}, {8, 2, 0.2}, {0, 10, 0.0}, {10, 0, 0.0}, {3, 1, 0.25}};
    for (const Case& c : cases) EXPECT_NEAR(c.start, siteFractionStart(c.alt, c.ref), 1e-15) << c.alt << "/" << c.ref;
}

TEST(AllelicFractionModel, InitialMinorFractionsAndEmptySegments) {
    AllelicFraction af;
    // The cut at 1 puts the first site alone in segment 0 and the other two in segment 1.
    setSites(af, {{"chr1", 100, 10, 0}, {"chr1", 200, 30, 30}, {"chr1", 300, 31, 29}}, {1});
    // A segment without sites: start and end -1.
    addSegment(*af.snpSegmentation, -1, -1);
    af.initialMinorFractions();
    ASSERT_EQ(3u, af.minorFractions.size());
    // With 10 ref and 0 alt reads the start is near 1/12, not 0.
    EXPECT_NEAR(1.0 / 12, af.minorFractions[0], 1e-3);
    EXPECT_NEAR(0.5, af.minorFractions[1], 0.02);
    EXPECT_EQ(0.5, af.minorFractions[2]);
    EXPECT_EQ(0.0, af.segmentLogLikelihood(2, 1, 0.1, 0.01, 0.3));
    const double withEmpty = af.totalLogLikelihood(1, 0.1, 0.01);
    // Segments and minorFractions run in parallel, so both lose their last entry. The empty
    // segment added exactly 0, hence the equal totals.
    af.snpSegmentation->segments.pop_back();
    af.minorFractions.pop_back();
    EXPECT_EQ(af.totalLogLikelihood(1, 0.1, 0.01), withEmpty);
}

TEST(AllelicFractionModel, SiteFractionCacheReusedOnlyNearItsBias) {
    AllelicFraction af;
    setSites(af, {{"chr1", 100, 8, 2}, {"chr1", 200, 2, 8}, {"chr1", 300, 40, 12}, {"chr1", 400, 8, 2}}, {});
    ASSERT_EQ(4u, af.siteFractionCache.size());
    const std::vector<double> computed = af.siteFractionCache;
    // Marked entries show whether the cache came back.
    af.siteFractionCache.assign(4, 0.123);
    // The cache belongs to bias 1 and serves only a tiny distance around it: 9e-9 away still
    // reuses it, 2e-8 away computes anew.
    struct Case {
        double bias;
        bool fromCache;
    } cases[] = {{1.0, true}, {1 + 5e-9, true}, {1 - 9e-9, true}, {1 + 2e-8, false}, {1.5, false}};
    for (const Case& c : cases) {
        const std::vector<double> est = af.estimateSiteFractions(c.bias);
        if (c.fromCache) {
            EXPECT_EQ(af.siteFractionCache, est) << c.bias;
            continue;
        }
        AllelicFraction plain;
        plain.cacheSiteConstants = false;
        setSites(plain, af.sites, {});
        EXPECT_EQ(plain.estimateSiteFractions(c.bias), est) << c.bias;
        for (double e : est) EXPECT_NE(0.123, e);
    }
    // Sites of equal counts have equal estimates; the two 8/2 sites and the
    // 2/8 site fold to the same fraction.
    EXPECT_EQ(computed[0], computed[3]);
    EXPECT_NEAR(computed[0], computed[1], 1e-12);
    // 2 / (8 + 2) = 0.2, with a tolerance of 2 * (0.0002 + 0.001) = 0.0024.
    EXPECT_NEAR(0.2, computed[0], brentTolerance(0.2));
}

TEST(AllelicFractionModel, EstimateParametersStopsByItsRule) {
    RestoreOptimizer restore;
    testutil::TempDir dir;
    reference("simulate 11 " + dir / "sites.txt");
    const SiteFile file = readSiteFile(dir / "sites.txt");
    struct Case {
        std::vector<HetSite> sites;
        std::vector<int> cuts;
        int iterations;  // 0: by the likelihood trace
    } cases[] = {{{{"chr1", 100, 30, 28}}, {}, 2}, {file.sites, file.cuts, 0}};
    for (const Case& c : cases) {
        AllelicFraction af;
        setSites(af, c.sites, c.cuts);
        const int n = af.estimateParameters();
        ASSERT_EQ((size_t)n, af.fitTrace.size());
        ASSERT_GE(n, 2);
        ASSERT_LE(n, 50);
        if (c.iterations) EXPECT_EQ(c.iterations, n);
        // Every step but the last must have moved the likelihood by at least 0.5, or the loop
        // should have ended sooner. With n = 4 this checks steps 1 and 2, and the next line checks
        // step 3, unless the limit of 50 ended the run.
        for (int i = 1; i + 1 < n; ++i) EXPECT_GE(std::fabs(af.fitTrace[i] - af.fitTrace[i - 1]), 0.5) << i;
        if (n < 50) EXPECT_LT(std::fabs(af.fitTrace[n - 1] - af.fitTrace[n - 2]), 0.5);
        // Exact equality shows that the last trace entry belongs to the final parameters, with no
        // update after it.
        EXPECT_EQ(af.fitTrace.back(), af.totalLogLikelihood(af.meanBias, af.biasVariance, af.outlierProbability));
    }
}

TEST(AllelicFractionModel, RecoversSimulatedParameters) {
    testutil::TempDir dir;
    reference("simulate 7 " + dir / "sites.txt");
    const SiteFile file = readSiteFile(dir / "sites.txt");
    const double fracs[] = {0.12, 0.3, 0.42, 0.5};
    std::vector<double> first;
    for (bool cached : {true, false}) {
        // A new object for each pass, so the second fit cannot start from the first one's result.
        AllelicFraction af;
        af.cacheSiteConstants = cached;
        setSites(af, file.sites, file.cuts);
        af.estimateParameters();
        EXPECT_NEAR(1.1, af.meanBias, 0.05);
        ASSERT_EQ(4u, af.minorFractions.size());
        for (int s = 0; s < 4; ++s) EXPECT_NEAR(fracs[s], af.minorFractions[s], 0.02) << s;
        std::vector<double> got = af.minorFractions;
        // Four fractions and three parameters make seven values, so an empty first can only mean
        // the first pass.
        got.insert(got.end(), {af.meanBias, af.biasVariance, af.outlierProbability});
        // The count-term caches change nothing in the arithmetic.
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(first, got);
    }
}
