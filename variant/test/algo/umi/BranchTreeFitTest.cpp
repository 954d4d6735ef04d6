// Fitting the branch-tree rates to per-site tallies: the fallback without
// usable sites, the regression on made-up counts against the arithmetic
// done here, the PCR-cycle bounds on u[1], the factor vector, sizes without
// any off-major group, and the smoothing's failure and cut-off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/BranchTreeFit.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiBranchTreeModel.h"

namespace {

using UMI_MODEL::AlleleCount;
using UMI_MODEL::LocusAlleleCount;
using UMI_MODEL::split_index;

constexpr int64_t G = 200000;  // groups of every size at the one site

// One training site with G groups of every size k; the groups of size k
// with i reads off the major base are G * a[i] * (k - i + 1), each read of
// them at quality 30 (so Y = 1e-3).
LocusAlleleCount siteWith(const double* a) {
    LocusAlleleCount t(std::vector<UMI_MODEL::TidInterval>{{0, 10, 11}});
    AlleleCount& s = *t.find(0, 10);
    s.majorBase = 0;
    s.baseSplit.assign(43, {0, 0});
    s.majorIndel = 2;
    s.indelSplit.assign(43, 0);
    for (int k = 2; k <= 8; ++k) {
        s.baseGroups(k) = (int32_t)G;
        s.indelGroups(k) = (int32_t)G;
        int64_t off = 0;
        for (int i = 1; i <= k && i <= 7; ++i) {
            const int64_t m = (int64_t)std::llround((double)G * a[i] * (k - i + 1));
            s.baseSplit[(size_t)split_index(k, i)] = {(int32_t)m, (int32_t)(60 * k * m)};
            s.indelSplit[(size_t)split_index(k, i)] = (int32_t)m;
            off += m;
        }
        s.baseSplit[(size_t)split_index(k, 0)] = {(int32_t)(G - off), 0};
        s.indelSplit[(size_t)split_index(k, 0)] = (int32_t)(G - off);
    }
    return t;
}

double rate(const double* a, int k, int i) { return (double)std::llround((double)G * a[i] * (k - i + 1)) / G; }

// Slope through the origin over sizes k of step i.
double slope(const double* a, int i, std::vector<int> ks, double extra1) {
    double sxr = 0, sxx = 0;
    for (int k : ks) {
        const double x = k - i + 1;
        const double r = rate(a, k, i) + (i == 1 ? x * (x - 1) * extra1 : 0);
        sxr += x * r;
        sxx += x * x;
    }
    return sxr / sxx;
}

struct Raw {
    double u[8];
};

// u[1..7] before the bounds on u[1]: the points of each step are the first
// three sizes from k = i, the first of them dropped.
Raw rawRates(const double* a) {
    Raw r{};
    const double y = 1e-3;
    r.u[1] = slope(a, 1, {3, 4}, y * y) - y;
    r.u[2] = slope(a, 2, {3, 4}, 0) - y * y / 3;
    for (int i = 3; i <= 7; ++i) {
        std::vector<int> ks;
        for (int k = i + 1; k <= std::min(i + 2, 8); ++k) ks.push_back(k);
        r.u[i] = slope(a, i, ks, 0);
    }
    return r;
}

TEST(BranchTreeFit, FallbackWithoutUsableSites) {
    UMIModelParam p;
    LocusAlleleCount empty;
    UMI_MODEL::UMIBaseErrorModelByBigData base(p);
    ASSERT_TRUE(UMI_MODEL::calc_mu_base(&base, &empty));
    const std::vector<double> expect{1e-4, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9};
    ASSERT_EQ(base.mu.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(base.mu[i], expect[i], expect[i] * 1e-12) << i;
    ASSERT_TRUE(base.model);
    EXPECT_EQ(base.model->muValues(), base.mu);

    UMI_MODEL::UMIIndelErrorModelByBigData indel(p);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(UMI_MODEL::calc_mu_indel(&indel, &empty));
    const std::string err = testing::internal::GetCapturedStderr();
    // The totals line is printed at debug 0 too.
    EXPECT_NE(err.find("total nObs 0 nIndel 0 0.000000 nDel 0 0.000000 nIns 0 0.000000\n"), std::string::npos) << err;
    ASSERT_TRUE(indel.model);
    const std::vector<double>& v = indel.model->params;
    ASSERT_EQ(v.size(), 16u);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], i == 7 || i == 15 ? 0.1 : 0.0) << i;
}

TEST(BranchTreeFit, RatesFromMadeUpCounts) {
    // u[1] / u[2] near 100: u[1] becomes 50 u[2] under the default bounds.
    const double a[8] = {0, 0.02, 2e-4, 6e-5, 1.8e-5, 5.4e-6, 1.6e-6, 4.9e-7};
    LocusAlleleCount t = siteWith(a);
    UMIModelParam p;
    UMI_MODEL::UMIBaseErrorModelByBigData base(p);
    UMI_MODEL::calc_mu_base(&base, &t);
    const Raw r = rawRates(a);
    ASSERT_GT(r.u[1] / r.u[2], 49);
    ASSERT_GE(base.mu.size(), 5u);
    EXPECT_NEAR(base.mu[0], 50 * r.u[2], 1e-12);
    for (int n = 2; n <= 4; ++n) EXPECT_NEAR(base.mu[(size_t)n - 1], r.u[n], 1e-12) << n;
    for (size_t i = 1; i < base.mu.size(); ++i) {
        EXPECT_LT(base.mu[i], base.mu[i - 1]) << i;
        EXPECT_GE(base.mu[i], 1e-20) << i;
    }
    // The indel fit takes the same counts without the quality terms.
    UMI_MODEL::UMIIndelErrorModelByBigData indel(p);
    testing::internal::CaptureStderr();
    UMI_MODEL::calc_mu_indel(&indel, &t);
    testing::internal::GetCapturedStderr();
    ASSERT_GE(indel.mu.size(), 3u);
    EXPECT_NEAR(indel.mu[1], slope(a, 2, {3, 4}, 0), 1e-12);
    EXPECT_NEAR(indel.mu[0], 50 * slope(a, 2, {3, 4}, 0), 1e-12);

    // A factor vector scales u[1].
    UMI_MODEL::UMIBaseErrorModelByBigData scaled(p);
    scaled.factors = {1, 0.5, 0.25};
    UMI_MODEL::calc_mu_base(&scaled, &t);
    ASSERT_EQ(scaled.mu.size(), 3u);
    EXPECT_NEAR(scaled.mu[0], 50 * r.u[2], 1e-12);
    EXPECT_NEAR(scaled.mu[2], 12.5 * r.u[2], 1e-12);
}

TEST(BranchTreeFit, LowRatioUnderOtherCycleBounds) {
    // The bounds are read once per process: the check runs in a fresh copy
    // of this binary that has them set (a fork would inherit bounds already
    // read by earlier tests of this process).
    const char* lb = getenv("pcr_cycle_lb");
    if (!lb) {
        const std::string out = testutil::run("pcr_cycle_lb=2 /proc/" + std::to_string(getpid()) +
                                              "/exe --gtest_filter=BranchTreeFit.LowRatioUnderOtherCycleBounds 2>&1");
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    ASSERT_STREQ(lb, "2");
    const double a[8] = {0, 1.4e-3, 2e-4, 6e-5, 1.8e-5, 5.4e-6, 1.6e-6, 4.9e-7};
    LocusAlleleCount t = siteWith(a);
    UMIModelParam p;
    UMI_MODEL::UMIBaseErrorModelByBigData base(p);
    UMI_MODEL::calc_mu_base(&base, &t);
    const Raw r = rawRates(a);
    const double ratio = r.u[1] / r.u[2];
    EXPECT_TRUE(ratio >= 1 && ratio <= 49) << ratio;
    EXPECT_NEAR(base.mu[0], r.u[1] * (1 + 1 / (ratio + 1)), 1e-12) << "u[1] (1 + 1 / (ratio + 1)) with a ratio near 2";
}

TEST(BranchTreeFit, SizesWithoutOffMajorGroupsGiveFiniteRates) {
    // No group with exactly two off-major reads: the quality of such groups
    // is 0/0 and must not reach u[2] or the fallback.
    const double a[8] = {0, 0.02, 0, 6e-5, 1.8e-5, 5.4e-6, 1.6e-6, 4.9e-7};
    LocusAlleleCount t = siteWith(a);
    UMIModelParam p;
    UMI_MODEL::UMIBaseErrorModelByBigData base(p);
    UMI_MODEL::calc_mu_base(&base, &t);
    ASSERT_FALSE(base.mu.empty());
    for (double v : base.mu) EXPECT_TRUE(std::isfinite(v) && v > 0) << v;
}

TEST(BranchTreeFit, SmoothingCases) {
    std::vector<double> mu;
    // Stops decreasing after u[2]: one rate to fit, no model.
    const double flat[8] = {0, 1e-3, 2e-4, 3e-4, 1e-4, 0, 0, 0};
    EXPECT_FALSE(UMI_MODEL::create_mu_model(flat, mu, 0));
    // A geometric run: raw values up to u[4], the log-linear model beyond,
    // ending where it drops below mu_cutoff.
    const double geo[8] = {0, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8};
    setenv("mu_cutoff", "5e-21", 1);
    ASSERT_TRUE(UMI_MODEL::create_mu_model(geo, mu, 0));
    ASSERT_EQ(mu.size(), 19u);  // 10^(-n - 1): the 20th is below the cut-off
    for (size_t i = 0; i < mu.size(); ++i) EXPECT_NEAR(std::log10(mu[i]), -(double)(i + 2), 1e-9) << i;
    setenv("mu_cutoff", "5e-10", 1);
    ASSERT_TRUE(UMI_MODEL::create_mu_model(geo, mu, 0));
    EXPECT_EQ(mu.size(), 8u);
    unsetenv("mu_cutoff");
}

}  // namespace
