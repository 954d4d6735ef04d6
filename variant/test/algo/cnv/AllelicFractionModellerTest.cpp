#include "algo/cnv/AllelicFractionModeller.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllelicFixture.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/SliceSampler.h"
#include "base/Exception.h"

using namespace cnv;

namespace {

// Sites of contig c1 every 100 bases, depth 60, drawn with the minor
// fraction of their run (either allele minor); one joint segment per run,
// a run of 0 sites giving a segment without sites.
struct FractionData {
    AllelicFraction af;
    std::vector<ACNVSegment> segments;

    FractionData(const std::vector<std::pair<double, int>>& runs, unsigned seed) {
        std::mt19937_64 g(seed);
        std::vector<HetSite> sites;
        uint32_t pos = 1000;
        for (auto& r : runs) {
            std::binomial_distribution<int> minor(60, r.first);
            for (int i = 0; i < r.second; ++i, pos += 100) {
                const int m = minor(g);
                const bool altMinor = g() & 1;
                sites.push_back({"c1", pos, altMinor ? 60 - m : m, altMinor ? m : 60 - m});
            }
        }
        allelic::setSites(af, sites, {});
        int at = 0;
        for (auto& r : runs) {
            ACNVSegment s;
            s.contig = "c1";
            s.snpList = af.snpSegmentation.get();
            if (r.second > 0) {
                s.snpBegin = at;
                s.snpEnd = at + r.second;
                s.numSnps = r.second;
            }
            at += r.second;
            segments.push_back(s);
        }
        af.snpSegmentation->rebuildFromJoint(segments);
    }
};

}  // namespace

// A segment without sites keeps NaN in every kept vector and gets a NaN
// summary; kept iterations as for the copy-ratio chain; after the run the
// model's fractions are the last iteration's.
TEST(AllelicFractionModeller, SegmentWithoutSitesAndKeptIterations) {
    FractionData d({{0.3, 30}, {0.5, 0}, {0.5, 30}}, 1);
    struct Case {
        int samples, burnIn;
        size_t kept;
    } cases[] = {{200, 100, 100}, {50, 0, 49}, {10, 20, 0}, {1, 0, 0}};
    for (const Case& c : cases) {
        AllelicFractionModeller m;
        m.initialize(d.segments, &d.af);
        ASSERT_EQ(3u, m.minorFractionWidths.size());
        JavaUtil::Random rng(42);
        m.run(rng, c.samples, c.burnIn);
        ASSERT_EQ(c.kept, m.keptMinorFractions.size()) << c.samples << "/" << c.burnIn;
        EXPECT_EQ(c.kept, m.keptMeanBiases.size());
        EXPECT_EQ(c.kept, m.keptBiasVariances.size());
        EXPECT_EQ(c.kept, m.keptOutlierProbabilities.size());
        if (c.kept == 0) {
            try {
                m.meanBiasPosterior(0.05);
                ADD_FAILURE() << "no kept iteration summarised";
            } catch (const InvalidArgument& e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find("Cannot get posterior for zero-length dataset."));
            }
            continue;
        }
        for (const std::vector<double>& f : m.keptMinorFractions) {
            EXPECT_TRUE(std::isnan(f[1]));
            EXPECT_GT(f[0], 0);
            EXPECT_LT(f[0], 0.5);
        }
        EXPECT_EQ(m.keptMinorFractions.back().size(), d.af.minorFractions.size());
        EXPECT_EQ(m.keptMinorFractions.back()[0], d.af.minorFractions[0]);
        const std::vector<PosteriorSummary> s = m.minorFractionPosteriors(0.05);
        EXPECT_TRUE(std::isnan(s[1].mode()) && std::isnan(s[1].low()) && std::isnan(s[1].high()));
        EXPECT_NEAR(0.3, s[0].mode(), 0.07);
    }
}

// A start of exactly 0 gets width 0 and the chain never leaves the bound
// (the sampler keeps 1e-10 inside it).
TEST(AllelicFractionModeller, StartAtZeroStaysThere) {
    FractionData d({{0.3, 20}, {0.5, 20}}, 2);
    AllelicFractionModeller m;
    m.initialize(d.segments, &d.af);
    m.outlierProbability = 0;
    AllelicFraction* af = &d.af;
    const double mu = m.meanBias, var = m.biasVariance;
    m.outlierProbabilityWidth =
        estimateSliceWidth([af, mu, var](double x) { return af->totalLogLikelihood(mu, var, x); }, 0.0);
    EXPECT_EQ(0, m.outlierProbabilityWidth);
    JavaUtil::Random rng(42);
    m.run(rng, 30, 0);
    for (double p : m.keptOutlierProbabilities) EXPECT_EQ(1e-10, p);
}

// Minor fractions 0.5, 0.2 and 0 (loss of one allele) come back as modes;
// the same seed repeats the chain.
TEST(AllelicFractionModeller, RecoversSimulatedFractions) {
    FractionData d({{0.5, 40}, {0.2, 40}, {0.0, 40}}, 3);
    AllelicFractionModeller m;
    m.initialize(d.segments, &d.af);
    JavaUtil::Random rng(42);
    m.run(rng, 200, 100);
    const std::vector<PosteriorSummary> s = m.minorFractionPosteriors(0.05);
    const double truth[] = {0.5, 0.2, 0.0};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(truth[k], s[k].mode(), 0.05) << k;
    EXPECT_NEAR(1.0, m.meanBiasPosterior(0.05).mode(), 0.15);
    EXPECT_LT(m.outlierProbabilityPosterior(0.05).mode(), 0.05);

    FractionData e({{0.5, 40}, {0.2, 40}, {0.0, 40}}, 3);
    AllelicFractionModeller again;
    again.initialize(e.segments, &e.af);
    JavaUtil::Random rng2(42);
    again.run(rng2, 200, 100);
    EXPECT_EQ(m.keptMinorFractions, again.keptMinorFractions);
    EXPECT_EQ(m.keptMeanBiases, again.keptMeanBiases);
}
