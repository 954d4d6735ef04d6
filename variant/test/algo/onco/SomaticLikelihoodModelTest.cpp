// The somatic allele-fraction model: digamma against scipy, the documented
// cases, convergence on random piles and on piles whose likelihoods all
// underflow.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/onco/SomaticLikelihoodModel.h"

namespace {

typedef SomaticLikelihoodModel M;

std::vector<double> pow10(const std::vector<double>& v) {
    std::vector<double> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = std::pow(10.0, v[i]);
    return out;
}

}  // namespace

// scipy's digamma over (0, 200]: relative 1e-12, or absolute 1e-12 near the
// root at 1.4616 where no sum of terms can keep a relative error.
TEST(SomaticLikelihoodModelTest, DigammaAgainstScipy) {
    std::vector<double> xs;
    for (double x = 1e-7; x < 1e-4; x *= 1.7) xs.push_back(x);
    for (int i = 1; i <= 4000; ++i) xs.push_back(i * 0.05);
    for (double x : {1e-5, 49.0, 48.999999, 1.4616321449683622, 200.0}) xs.push_back(x);
    std::ostringstream script;
    script.precision(17);
    script << "import scipy.special as s\nfor x in [";
    for (size_t i = 0; i < xs.size(); ++i) script << (i ? "," : "") << xs[i];
    script << "]:\n    print(repr(float(s.digamma(x))))\n";
    testutil::TempDir dir;
    testutil::writeFile(dir / "d.py", script.str());
    // The Debian interpreter: python3-scipy is installed for it.
    const std::vector<std::string> out = testutil::lines(testutil::peer("/usr/bin/python3 " + dir / "d.py"));
    ASSERT_EQ(out.size(), xs.size());
    for (size_t i = 0; i < xs.size(); ++i) {
        const double want = std::stod(out[i]), got = M::digamma(xs[i]);
        EXPECT_LE(std::fabs(got - want), 1e-12 * std::max(1.0, std::fabs(want))) << "x=" << xs[i];
    }
    // The three rules at their edges, and the integer tables.
    EXPECT_DOUBLE_EQ(M::digamma(1e-5), -0.5772156649015329 - 1e5 + 1.6449340668482264e-5);
    EXPECT_NEAR(M::digamma(1), -0.5772156649015329, 1e-14);
    for (int n : {1, 2, 49, 50, 1000, 65535, 65536, 100000}) {
        EXPECT_EQ(M::digammaInt(n), M::digamma(n)) << n;
        EXPECT_EQ(M::lgammaInt(n), std::lgamma(double(n))) << n;
    }
}

TEST(SomaticLikelihoodModelTest, DocumentedCases) {
    std::vector<double> out;
    // No reads: the prior comes back, no evidence, no odds.
    M::getAlleleFractionsPosterior(0, 3, {}, {1, 1, 1}, out);
    EXPECT_EQ(out, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(M::log10Evidence(0, 3, {}, {}, {1, 1, 1}), 0.0);
    M::log10Odds(0, 3, {}, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0}));
    // Only the REF allele: no odds.
    M::log10Odds(2, 1, {-0.1, -0.2}, out);
    EXPECT_TRUE(out.empty());
    // Reads for REF: both ALTs below 0; reads for ALT 2: that one above 0.
    std::vector<double> refPile, altPile;
    for (int r = 0; r < 20; ++r) {
        refPile.insert(refPile.end(), {-0.01, -3, -3});
        const std::vector<double> row = r < 8 ? std::vector<double>{-3, -3, -0.01} : std::vector<double>{-0.01, -3, -3};
        altPile.insert(altPile.end(), row.begin(), row.end());
    }
    M::log10Odds(20, 3, refPile, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LT(out[0], 0);
    EXPECT_LT(out[1], 0);
    M::log10Odds(20, 3, altPile, out);
    EXPECT_LT(out[0], 0);
    EXPECT_GT(out[1], 5);
    // The posterior counts sum to the reads plus the prior.
    M::getAlleleFractionsPosterior(20, 3, pow10(altPile), {1, 1, 1}, out);
    EXPECT_NEAR(out[0] + out[1] + out[2], 23, 1e-9);
    EXPECT_NEAR(out[2], 9, 0.1);
    // Dirichlet normalisation and weights by hand.
    EXPECT_NEAR(M::log10DirichletNormalization({1, 1}), std::log10(1.0), 1e-15);
    EXPECT_NEAR(M::log10DirichletNormalization({2, 3}), std::log10(24.0 / 2), 1e-14);
    const std::vector<double> w = M::effectiveWeights({1, 1}), lw = M::effectiveLog10Weights({1, 1});
    EXPECT_NEAR(w[0], std::exp(-1.0), 1e-14);
    EXPECT_NEAR(lw[1], -1 / std::log(10.0), 1e-14);
    // Flat counts: each read's row normalised.
    const std::vector<double> flat = M::getFlatEffectiveCounts(2, 2, {0, 0, -1, 0});
    EXPECT_NEAR(flat[0], 0.5 + 1 / 11.0, 1e-12);
    EXPECT_NEAR(flat[1], 0.5 + 10 / 11.0, 1e-12);
    // A share below 1e-8 adds its likelihood term but no entropy term: one
    // read, ALT at -9 against REF at 0 under flat weights.
    const double e = M::log10Evidence(1, 2, {0, -9}, {1, 1e-9}, {1, 1});
    std::vector<double> a;
    M::getAlleleFractionsPosterior(1, 2, {1, 1e-9}, {1, 1}, a);
    const std::vector<double> wa = M::effectiveWeights(a);
    const double f1 = 1e-9 * wa[1] / (wa[0] + 1e-9 * wa[1]), f0 = 1 - f1;
    ASSERT_LT(f1, 1e-8);
    const double want = M::log10DirichletNormalization({1, 1}) - M::log10DirichletNormalization(a) + f1 * -9 -
                        f0 * std::log10(f0);
    EXPECT_NEAR(e, want, 1e-12);
    // The carrier posterior by its formula.
    const double f = 0.01, p = -6;
    const double carrier = std::log10(2 * f * (1 - f) + f * f) + -1 + -2 + std::log10(1 - 1e-6);
    const double others = std::log10(std::pow(10, -2 + 2 * std::log10(1 - f) + p) +
                                      std::pow(10, std::log10(1 - 1e-6) + 2 * std::log10(1 - f)));
    EXPECT_NEAR(M::log10CarrierPosterior(-1, -2, f, p), carrier - std::log10(std::pow(10, carrier) + std::pow(10, others)),
                1e-3);
}

// Random piles reach the fixed point; a pile whose linear likelihoods all
// underflow (no defined shares) ends at once with the prior.
TEST(SomaticLikelihoodModelTest, PilesConverge) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-30, 0);
    std::vector<double> out;
    for (int pile = 0; pile < 200; ++pile) {
        const size_t reads = 1 + rng() % 300, alleles = 2 + rng() % 4;
        std::vector<double> l10(reads * alleles);
        for (double& x : l10) x = u(rng);
        M::log10Odds(reads, alleles, l10, out);
        ASSERT_EQ(out.size(), alleles - 1);
        for (double x : out) EXPECT_TRUE(std::isfinite(x));
        M::getAlleleFractionsPosterior(reads, alleles, pow10(l10), std::vector<double>(alleles, 1.0), out);
        double s = 0;
        for (double x : out) {
            EXPECT_GE(x, 1.0);
            s += x;
        }
        EXPECT_NEAR(s, double(reads + alleles), 1e-6 * double(reads));
    }
    const std::vector<double> under(40 * 3, -400.0);
    M::getAlleleFractionsPosterior(40, 3, pow10(under), {1, 1, 1}, out);
    EXPECT_EQ(out, (std::vector<double>{1, 1, 1}));
    EXPECT_TRUE(std::isfinite(M::log10Evidence(40, 3, under, pow10(under), {1, 1, 1})));
    M::log10Odds(40, 3, under, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0}));
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
TEST(SomaticLikelihoodModelTest, WarmOddsAllocateNothing) {
    std::vector<double> l10(50 * 3, -1.0), out;
    for (size_t i = 0; i < l10.size(); i += 3) l10[i] = -0.1;
    M::log10Odds(50, 3, l10, out);
    const long before = testutil::allocationCount();
    for (int i = 0; i < 10; ++i) M::log10Odds(50, 3, l10, out);
    EXPECT_EQ(testutil::allocationCount() - before, 0);
}
#endif
