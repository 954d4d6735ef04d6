/*
 * Checks each step that turns allele counts into a contamination level: parsing text, scoring a
 * site at each grid level, trimming suspicious sites and reading an interval off the summed curve.
 * Plain reference versions, directLikelihood and directLine, repeat the work base by base in
 * doubles, and the tests compare the grouped and fixed-point code with them. Sites builds the
 * input: add appends a site and its base groups, and refs hands out pointers into both vectors, so
 * it must be called after the last add. Bin numbers run against the contamination level, bin 0
 * being the highest, which is why interval ends look swapped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/ContaminationLikelihood.h"
#include "base/Exception.h"

// The arithmetic of the contamination assessment: population frequencies and
// genotypes from VCF texts, site likelihoods on the grid, the trimming and
// the interval, checked against direct computation and scipy.

namespace {

// Error probability by base quality, indexed directly by the quality value: 10^(-q/10), so quality
// 20 gives 0.01 and quality 30 gives 0.001. Entry 0 is 1, meaning the base is certainly wrong. The
// models keep using the table through a raw pointer, so the vector returned here has to outlive
// them.
std::vector<double> errorTable() {
    std::vector<double> e(257);
    e[0] = 1;
    for (int q = 1; q <= 256; ++q) e[q] = std::pow(10.0, -q / 10.0);
    return e;
}

// Rows marked false leave out the remaining fields, which are then zero and not looked at. In the
// accepted rows the more frequent allele becomes the major one whatever its place in the text, and
// at equal frequencies the second allele is taken as major, as the 0.5 and 0.5 row shows.
TEST(ContaminationPopulationAF, InfoTexts) {
    struct Case {
        const char* info;
        bool ok;
        char major, minor;
        double maf;
    } cases[] = {
        {"CEU={A*=0.9,G=0.1}", true, 'A', 'G', 1 - 0.9},
        {"CEU={A=0.2,G=0.8}", true, 'G', 'A', 0.2},
        {"CEU={A=0.5,G=0.5}", true, 'G', 'A', 0.5},
        {"DP=3;YRI={C=0.4,T=0.6};CEU={C=0.7,T=0.3}", true, 'C', 'T', 1 - 0.7},
        // The first match sits inside XCEU and the search resumes past the
        // second one.
        {"XCEU=1;CEU={A=0.2,G=0.8}", false},
        {"AF=0.1", false},
        {"CEU=A=0.2,G=0.8", false},
        {"CEU={A=0.2;G}", false},
        {"CEU={A,G=0.8}", false},
        {"CEU={A=0.2,G=0.8", false},
        // Frequencies outside [0, 1] would make negative probabilities.
        {"CEU={A=1.5,G=0.8}", false},
        {"CEU={A=-0.1,G=0.8}", false},
        {"CEU={A=nan,G=0.8}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        ContaminationLocus locus;
        // A wrong verdict ends the whole test here, because the checks below depend on whether the
        // locus was filled.
        ASSERT_EQ(parsePopulationAF(c.info, "CEU", locus), c.ok);
        if (!c.ok) {
            EXPECT_EQ(locus.majorAllele, 0);  // untouched
            continue;
        }
        EXPECT_EQ(locus.majorAllele, c.major);
        EXPECT_EQ(locus.minorAllele, c.minor);
        EXPECT_DOUBLE_EQ(locus.maf, c.maf);
    }
    // The text is left as it was.
    const std::string info = "CEU={A=0.2,G=0.8}";
    // A fresh locus is parsed from the string's own buffer, so a parser that cut the text in
    // place, for instance by writing terminators into it, would show up in the comparison that
    // follows.
    ContaminationLocus locus;
    parsePopulationAF(info.c_str(), "CEU", locus);
    EXPECT_EQ(info, "CEU={A=0.2,G=0.8}");
}

// The format names fields separated by colons, and each tab-separated sample column holds values
// in the same order. The position of the first GT in the format therefore selects the value in the
// column given by the index. Only the exact text 1/1 counts: a phased 1|1, a triploid 1/1/1 and a
// 2/2 are all refused.
TEST(ContaminationGenotype, HomVarOnlyForExactUnphasedText) {
    struct Case {
        const char* format;
        const char* samples;
        int index;
        bool homVar;
    } cases[] = {
        {"GT", "1/1", 0, true},
        {"GT", "1|1", 0, false},
        {"GT:DP", "1/1:30", 0, true},
        {"DP:GT", "30:1/1", 0, true},
        {"DP", "1/1", 0, false},             // no GT
        {"GT:GT", "0/0:1/1", 0, false},      // the first GT counts
        {"GT", "0/1\t1/1", 1, true},
        {"GT", "1/1\t0/1", 1, false},
        {"GT", "1/1", 1, false},             // too few columns
        {"GT", "1/1\t0/0", -1, true},        // negative index is 0
        {"DP:GT", "30", 0, false},           // too few fields
        {"DP:GT", ":1/1", 0, true},          // empty fields count
        {"GT", "1/1/1", 0, false},
        {"GT", "", 0, false},
        {"GT", "2/2", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.samples + " " + std::to_string(c.index));
        EXPECT_EQ(isHomVarGenotype(c.format, c.samples, c.index), c.homVar);
    }
}

TEST(ContaminationGrid, BinsAndLevels) {
    // The sizes expected here agree with 100 / precision rounded up, plus one: 0.1 gives 1000 + 1,
    // 0.3 gives 334 + 1 and 500 gives 1 + 1. Bin k stands for the fraction 1 - k / size, so levels
    // fall as k rises and the last bin is 1 / size.
    const ContaminationGrid g(0.1);
    ASSERT_EQ(g.size(), 1001);
    EXPECT_DOUBLE_EQ(g.fraction(0), 1.0);
    EXPECT_NEAR(g.fraction(1000), 1.0 / 1001, 1e-15);
    // Multiples of 100/1001, never 0: the last bin prints as 0.100.
    char buf[32];
    snprintf(buf, sizeof buf, "%3.3f", g.percent(1000));
    EXPECT_STREQ(buf, "0.100");
    for (int k : {0, 1, 17, 500, 999, 1000}) EXPECT_NEAR(g.percent(k), (1001 - k) * 100.0 / 1001, 1e-12);
    EXPECT_EQ(ContaminationGrid(1).size(), 101);
    EXPECT_EQ(ContaminationGrid(0.3).size(), 335);
    EXPECT_EQ(ContaminationGrid(500).size(), 2);
    // Besides zero, negative and non-finite values, a precision as fine as 1e-9 is refused; it
    // would ask for about 10^11 bins.
    for (double bad : {0.0, -0.1, std::nan(""), HUGE_VAL, 1e-9})
        EXPECT_FALSE(ContaminationGrid::validPrecision(bad)) << bad;
    for (double good : {0.1, 0.01, 1.0, 500.0}) EXPECT_TRUE(ContaminationGrid::validPrecision(good)) << good;
}

// p = 1 - I_0.5(mismatching + 1, matching + 1) against scipy's betainc.
TEST(ContaminationMismatchProbability, MatchesScipy) {
    // Each pair is mismatching count, then matching count, the same order as the function's
    // arguments.
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {0, 0}, {0, 1}, {1, 0}, {0, 60}, {60, 0}, {3, 40}, {40, 3}, {7, 7}, {250, 260}, {1000, 1200}, {5000, 4000}};
    testutil::TempDir dir("contamp");
    std::ostringstream script;
    script << "from scipy.special import betainc\n";
    // The script gets both counts plus one, as in the formula above, and repr prints enough digits
    // for the double to be read back exactly.
    for (const auto& c : cases) script << "print(repr(1 - betainc(" << c.first + 1 << ", " << c.second + 1 << ", 0.5)))\n";
    testutil::writeFile(dir / "p.py", script.str());
    const std::vector<std::string> want = testutil::lines(testutil::peer("/usr/bin/python3 " + dir / "p.py"));
    // This must come before the loop: if the script fails, want is too short to be indexed by
    // case.
    ASSERT_EQ(want.size(), cases.size()) << "python3-scipy is needed (scripts/install-deps.sh)";
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_NEAR(contaminationMismatchProbability(cases[i].first, cases[i].second), std::stod(want[i]), 1e-12)
            << cases[i].first << " " << cases[i].second;
    // Without any bases the formula is 1 - I_0.5(1, 1) = 0.5, so an empty site is neither clearly
    // good nor bad. With 60 matching and no mismatching bases it is 0.5^61, about 4e-19, and with
    // the counts swapped it is 1 minus that.
    EXPECT_DOUBLE_EQ(contaminationMismatchProbability(0, 0), 0.5);
    EXPECT_LT(contaminationMismatchProbability(0, 60), 1e-15);
    EXPECT_GT(contaminationMismatchProbability(60, 0), 1 - 1e-15);
}

// The Part's per-base sum, written out as plainly as it reads.
std::vector<double> directLikelihood(const std::vector<ContaminationBaseGroup>& groups, double maf,
                                     const ContaminationGrid& g, const std::vector<double>& err) {
    // Starting from zero logs means a site without bases gives a flat curve of zeros, favouring no
    // level.
    std::vector<double> out(size_t(g.size()), 0.0);
    for (const ContaminationBaseGroup& grp : groups)
        for (uint32_t b = 0; b < grp.count; ++b)
            for (int k = 0; k < g.size(); ++k) {
                // f is the contaminating share of the reads. The remaining 1 - f comes from a
                // sample that carries only the minor allele, so it shows a major base only by
                // error, e / 3. With f = 0.1, maf = 0.1 and e = 0.001 a major base has probability
                // 0.1 * 0.89913 + 0.9 * 0.00033, about 0.0902.
                const double f = 1 - double(k) / g.size(), e = err[grp.qual];
                out[size_t(k)] += grp.major ? std::log(f * ((1 - maf) * (1 - e) + maf * e / 3) + (1 - f) * e / 3)
                                            : std::log(f * (maf * (1 - e) + (1 - maf) * e / 3) + (1 - f) * (1 - e));
            }
    return out;
}

TEST(ContaminationSiteModel, GroupedBasesEqualThePerBaseSum) {
    const std::vector<double> err = errorTable();
    const ContaminationGrid g(0.1);
    ContaminationSiteModel model(g, err.data());
    // Each group is a major flag, a quality and a count of identical bases. Equal bases have equal
    // terms, so a group can be scored once and multiplied by its count.
    const std::vector<std::vector<ContaminationBaseGroup>> sites = {
        {{0, 30, 45}},                           // all minor
        {{1, 30, 45}},                           // all major
        {{0, 20, 3}, {0, 37, 20}, {1, 25, 2}},   // mixed qualities
        {{0, 0, 1}, {1, 0, 1}, {1, 60, 4}},      // quality 0 (error 1) and 60
        {},                                      // no base
    };
    // The buffer is reused for every site without being cleared, so logLikelihoods has to
    // overwrite all bins, even for the site without bases, whose values must all be 0.
    std::vector<double> got(size_t(g.size()));
    for (size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE(i);
        model.startSite(0.13);
        model.logLikelihoods(sites[i].data(), sites[i].size(), got.data());
        const std::vector<double> want = directLikelihood(sites[i], 0.13, g, err);
        // The tolerance grows with the size of the sum, since adding many logs one by one rounds
        // differently from multiplying one log by a count.
        for (int k = 0; k < g.size(); ++k) ASSERT_NEAR(got[size_t(k)], want[size_t(k)], 1e-9 * (1 + std::fabs(want[k])));
    }
    // All minor bases favour the lowest level, all major ones the highest.
    model.startSite(0.13);
    model.logLikelihoods(sites[0].data(), 1, got.data());
    EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(), g.size() - 1);
    model.logLikelihoods(sites[1].data(), 1, got.data());
    EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(), 0);
}

TEST(ContaminationInterval, FollowsNaturalExponentWeights) {
    // Eleven bins, L falling by 1 per bin around bin 5. With e-based weights
    // the 95% run needs bins 2..7 (ties extend downwards first); powers of
    // ten would stop at 4..6.
    const ContaminationGrid g(10);
    ASSERT_EQ(g.size(), 11);
    std::vector<double> L(11);
    // The weights e^-|k - 5| add up to about 2.156, of which 95% is 2.048. Bins 3 to 7 hold 2.006,
    // which is not enough; bin 2 adds 0.050 and brings it to 2.056.
    for (int k = 0; k < 11; ++k) L[size_t(k)] = -std::fabs(k - 5.0);
    ContaminationCategoryEstimate e;
    contaminationInterval(L, g, "CA", e, nullptr);
    EXPECT_EQ(e.maxIndex, 5);
    EXPECT_DOUBLE_EQ(e.contamination, g.percent(5));
    // The low end comes from the higher bin number because percent falls with k: bin 7 is 4 / 11,
    // about 36.4%, and bin 2 is 9 / 11, about 81.8%.
    EXPECT_DOUBLE_EQ(e.low, g.percent(7));
    EXPECT_DOUBLE_EQ(e.high, g.percent(2));

    // The maximum alone holding 0.95: one grid step, [c(k), c(k - 1)] and at
    // bin 0 [c(1), c(0)].
    const ContaminationGrid fine(0.1);
    for (int m : {0, 1, 640, 1000}) {
        std::vector<double> sharp(1001);
        // A neighbouring bin weighs only e^-10, about 0.00005 of the peak, so the peak alone
        // passes 0.95. The peaks tried cover both ends of the grid, the bin next to the first, and
        // the interior.
        for (int k = 0; k < 1001; ++k) sharp[size_t(k)] = -10.0 * std::fabs(double(k - m));
        contaminationInterval(sharp, fine, "CA", e, nullptr);
        EXPECT_EQ(e.maxIndex, m);
        EXPECT_DOUBLE_EQ(e.low, fine.percent(m > 0 ? m : 1));
        EXPECT_DOUBLE_EQ(e.high, fine.percent(m > 0 ? m - 1 : 0));
    }
    // Mass that never reaches 0.95 runs out of bins.
    std::vector<double> broken(11, std::nan(""));
    // Comparisons with NaN are false, so the run can never be seen to reach its target; the call
    // must throw rather than loop on or report an interval.
    EXPECT_THROW(contaminationInterval(broken, g, "CA", e, nullptr), RuntimeError);
}

// Test sites with their base groups in one shared vector. A site stores the index of its first
// group, which stays valid as the vector grows, whereas the pointers made by refs do not survive a
// later add.
struct Sites {
    std::vector<ContaminationSite> sites;
    std::vector<ContaminationBaseGroup> groups;
    std::vector<ContaminationSiteRef> refs() const {
        std::vector<ContaminationSiteRef> r;
        for (const ContaminationSite& s : sites) r.push_back({&s, groups.data() + s.groupBegin});
        return r;
    }
    void add(int64_t minor, int64_t major, uint8_t qual = 30, double maf = 0.1) {
        ContaminationSite s;
        s.contig = "chrT";
        s.position = uint32_t(sites.size() * 10);
        s.matching = minor;
        s.mismatching = major;
        s.maf = maf;
        // The major bases are the mismatching ones and go first, so a site made up mostly of major
        // bases gets a p near 1 and sorts to the front for trimming.
        s.p = contaminationMismatchProbability(major, minor);
        s.groupBegin = uint32_t(groups.size());
        // A zero count adds no group, so a site without bases has a group count of 0.
        if (minor) groups.push_back({0, qual, uint32_t(minor)});
        if (major) groups.push_back({1, qual, uint32_t(major)});
        s.groupCount = uint32_t(groups.size() - s.groupBegin);
        sites.push_back(s);
    }
};

TEST(ContaminationTrim, CountFollowsFractionAndThreshold) {
    for (int n : {99, 100, 250, 300}) {
        Sites s;
        for (int i = 0; i < n; ++i) s.add(i < 5 ? 0 : 40, i < 5 ? 40 : 0);  // five sites of p near 1
        std::vector<ContaminationSiteRef> r = s.refs();
        // contaminationTrimCount walks from the front, so the sites must be ordered by falling p.
        std::stable_sort(r.begin(), r.end(), [](const ContaminationSiteRef& a, const ContaminationSiteRef& b) {
            return a.site->p > b.site->p;
        });
        // The limit is the site count times 0.01, rounded down: 99 gives 0, 100 gives 1, 250 gives
        // 2 and 300 gives 3. All are below the five bad sites, so here the fraction and not the
        // threshold decides.
        const size_t want = n == 99 ? 0 : n == 100 ? 1 : n == 250 ? 2 : 3;
        EXPECT_EQ(contaminationTrimCount(r, 0.01, 0.95), want) << n;
        // The first site below the threshold stops the trimming.
        EXPECT_EQ(contaminationTrimCount(r, 0.5, 0.95), 5u) << n;
        // Odd options must not trim anything: a NaN fraction gives no usable limit, and with a
        // fraction of 1e300 the product is far beyond any integer count, while no p can reach a
        // threshold of 2.
        EXPECT_EQ(contaminationTrimCount(r, std::nan(""), 0.95), 0u);
        EXPECT_EQ(contaminationTrimCount(r, 1e300, 2.0), 0u);
    }
}

// The Part's order of work: every site's vector in doubles, summed in
// order after trimming, then the interval.
std::string directLine(const Sites& s, const ContaminationGrid& g, double trimFrac, double trimThresh) {
    const std::vector<double> err = errorTable();
    std::vector<ContaminationSiteRef> r = s.refs();
    std::stable_sort(r.begin(), r.end(),
                     [](const ContaminationSiteRef& a, const ContaminationSiteRef& b) { return a.site->p > b.site->p; });
    size_t t = 0;
    // Both conditions must hold for a site to be trimmed: it is among the first n, and its p is at
    // least trimThresh.
    const size_t n = size_t(std::floor(double(r.size()) * trimFrac));
    while (t < n && r[t].site->p >= trimThresh) ++t;
    std::vector<double> L(size_t(g.size()), 0.0);
    for (size_t i = t; i < r.size(); ++i) {
        std::vector<ContaminationBaseGroup> gr(r[i].groups, r[i].groups + r[i].site->groupCount);
        const std::vector<double> v = directLikelihood(gr, r[i].site->maf, g, err);
        for (int k = 0; k < g.size(); ++k) L[size_t(k)] += v[size_t(k)];
    }
    ContaminationCategoryEstimate e;
    contaminationInterval(L, g, "CA", e, nullptr);
    // The site count is set by hand to the sites left after trimming, matching what the estimate
    // under test reports.
    e.sites = int64_t(r.size() - t);
    return contaminationTableLine("META", "CEU", e);
}

// Units of 2^-32, rounded half to even, on both sides of where the value
// stops fitting in 64 bits.
TEST(ContaminationEstimate, FixedPointRoundsToTheNearestUnitOnEitherSideOf64Bits) {
    // One unit is 2^-32, so 1.0 is 2^32 units and -2.5 is -(2^33 + 2^31). Expected values are
    // built from this wide constant because some shifts go past 64 bits.
    const ContaminationFixed unit = 1;
    struct Case {
        double value;
        ContaminationFixed want;
    } cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {1.0, unit << 32},
        {-2.5, -(unit << 33) - (unit << 31)},
        {std::ldexp(1.0, -33), 0},          // half a unit: to even
        {std::ldexp(3.0, -33), 2},          // one and a half: to even
        {-std::ldexp(3.0, -33), -2},
        {std::ldexp(5.0, -34), 1},          // 1.25 units
        {-std::ldexp(7.0, -34), -2},        // -1.75 units
        {std::ldexp(1.0, -1074), 0},        // the least subnormal
        {std::ldexp(1.0, 30), unit << 62},  // fits in 64 bits
        {-std::ldexp(1.0, 31), -(unit << 63)},
        {std::ldexp(1.0, 31), unit << 63},  // needs 128
        {-std::ldexp(3.0, 40), -(unit << 72) * 3},
        {-123456.789, ContaminationFixed(std::nearbyint(std::ldexp(-123456.789, 32)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_TRUE(contaminationToFixed(c.value) == c.want)
            << (long long)(contaminationToFixed(c.value) >> 32) << " " << (long long)(c.want >> 32);
    }
}

TEST(ContaminationEstimate, FixedSumsWithTrimmedSitesTakenOutMatchDirectSums) {
    const std::vector<double> err = errorTable();
    const ContaminationGrid g(0.1);
    ContaminationSiteModel model(g, err.data());
    std::mt19937 rng(5);
    Sites s;
    for (int i = 0; i < 300; ++i) {
        const int depth = 20 + int(rng() % 60);
        int major = 0;
        for (int b = 0; b < depth; ++b) major += rng() % 1000 < 30;  // about 3% of the bases
        s.add(depth - major, major, uint8_t(20 + rng() % 20), 0.02 + (rng() % 170) / 1000.0);
    }
    // Four such sites stand against a limit of floor(305 * 0.01) = 3, so one stays in the estimate
    // even though its p is near 1.
    for (int i = 0; i < 4; ++i) s.add(2, 50);  // sites that are not hom-var: trimmed
    s.add(0, 0);                              // a category without bases: p 0.5, counted
    std::vector<ContaminationFixed> sums(size_t(g.size()), 0);
    std::vector<double> v(size_t(g.size()));
    for (const ContaminationSite& x : s.sites) {
        model.startSite(x.maf);
        model.logLikelihoods(s.groups.data() + x.groupBegin, x.groupCount, v.data());
        // Each value is rounded to fixed point before it is added. The sums are then exact
        // integers, from which a trimmed site can be subtracted again without leaving a remainder.
        // All 305 sites go in here, including those that will be trimmed.
        for (int k = 0; k < g.size(); ++k) sums[size_t(k)] += contaminationToFixed(v[size_t(k)]);
    }
    ContaminationEstimateOptions opt;
    const ContaminationCategoryEstimate e =
        estimateContaminationCategory("META", s.refs(), sums, g, opt, model, "CA", nullptr);
    ASSERT_TRUE(e.reported) << e.warning;
    EXPECT_EQ(e.trimmed, 3);
    EXPECT_EQ(e.sites, 305 - 3);
    // directLine gets the trimming limits 0.01 and 0.95 explicitly, while the estimate uses the
    // defaults of its options. The two lines agree only if those defaults trim the same sites.
    EXPECT_EQ(contaminationTableLine("META", "CEU", e), directLine(s, g, 0.01, 0.95));
    // About 3% major bases were drawn, and a contaminating read shows the major allele in roughly
    // 0.9 of cases, so a level a little above 3% is expected.
    EXPECT_GT(e.contamination, 2.5);
    EXPECT_LT(e.contamination, 5.0);
    EXPECT_LE(e.low, e.contamination);
    EXPECT_GE(e.high, e.contamination);

    // The sum does not depend on the order the sites were added in.
    std::vector<ContaminationFixed> reversed(size_t(g.size()), 0);
    for (size_t i = s.sites.size(); i-- > 0;) {
        const ContaminationSite& x = s.sites[i];
        model.startSite(x.maf);
        model.logLikelihoods(s.groups.data() + x.groupBegin, x.groupCount, v.data());
        for (int k = 0; k < g.size(); ++k) reversed[size_t(k)] += contaminationToFixed(v[size_t(k)]);
    }
    // Exact equality is right here, since integer addition gives the same result in any order,
    // which a sum of doubles would not.
    EXPECT_TRUE(reversed == sums);
}

TEST(ContaminationEstimate, CategoriesWithoutEnoughBasesWarn) {
    const std::vector<double> err = errorTable();
    const ContaminationGrid g(0.1);
    ContaminationSiteModel model(g, err.data());
    ContaminationEstimateOptions opt;
    ContaminationCategoryEstimate e = estimateContaminationCategory("rg1", {}, {}, g, opt, model, "CA", nullptr);
    EXPECT_FALSE(e.reported);
    EXPECT_EQ(e.warning, "no valid sites for category rg1");
    Sites s;
    // Ten sites of 49 bases make 490. The 100 other bases set on the first site would lift the
    // total above 500 if they were counted.
    for (int i = 0; i < 10; ++i) s.add(45, 4);  // 490 bases, others not counted
    s.sites[0].other = 100;
    e = estimateContaminationCategory("rg2", s.refs(), {}, g, opt, model, "CA", nullptr);
    EXPECT_FALSE(e.reported);
    EXPECT_EQ(e.warning, "cnt of total valid bases (490) is smaller than 500 for category rg2");
    // Ten more bases make exactly 500, which is not smaller than the limit, so the category is
    // reported. The refs are built afresh afterwards because add may have moved the vectors.
    s.add(10, 0);
    e = estimateContaminationCategory("rg2", s.refs(), {}, g, opt, model, "CA", nullptr);
    EXPECT_TRUE(e.reported);
}

}  // namespace
