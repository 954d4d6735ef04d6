/*
 * Checks how a segment's two neighbours are weighted by similarity to it, and the two statistics
 * behind that. The Kolmogorov-Smirnov distance is compared with scipy, and the median of pairwise
 * differences with a full sort. The weight tests then use these helpers to derive expected values
 * and follow the order of evidence: allele fractions first, then copy ratios, then genomic
 * distance. A pair of (0.5, 0.5) from one kind of evidence means undecided and passes the choice
 * on to the next.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllelicFixture.h"
#include "TestUtil.h"
#include "algo/cnv/AllelicFraction.h"
#include "base/Exception.h"

using namespace cnv;
using allelic::CopyRatioList;

namespace {

std::string join(const std::vector<double>& v) {
    std::ostringstream s;
    // The values are pasted into Python source, and 17 digits keep them the same doubles there.
    s.precision(17);
    for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    return s.str();
}

// A record over the sites [sb, se) of af and the targets [tb, te) of cr.
ACNVSegment record(uint32_t start, uint32_t end, int sb, int se, const Segments* cr = nullptr, int tb = -1,
                   int te = -1) {
    ACNVSegment r;
    r.contig = "chr1";
    r.start = start;
    r.end = end;
    r.snpBegin = sb;
    r.snpEnd = se;
    // A negative begin index stands for no sites, or no targets below, and gives a count of 0.
    r.numSnps = sb < 0 ? 0 : se - sb;
    r.targetList = cr;
    r.targetBegin = tb;
    r.targetEnd = te;
    r.numTargets = tb < 0 ? 0 : te - tb;
    return r;
}

// Sites of depth 200 with the given alternate counts, in three groups; the
// site fraction cache from the model.
struct ThreeGroups {
    AllelicFraction af;
    // Group k owns the sites [begin[k], begin[k + 1]); begin[3] is the total number of sites.
    int begin[4];

    ThreeGroups(const std::vector<int>& l, const std::vector<int>& m, const std::vector<int>& r) {
        std::vector<HetSite> sites;
        int k = 0;
        for (const std::vector<int>* g : {&l, &m, &r}) {
            begin[k++] = (int)sites.size();
            // The position depends on the index over all groups, so sites stay in ascending order
            // across group borders.
            for (int a : *g) sites.push_back({"chr1", (uint32_t)(100 + 10 * sites.size()), 200 - a, a});
        }
        begin[3] = (int)sites.size();
        allelic::setSites(af, sites, {});
    }
    // Start is the position of the group's first site and end that of the next group's first site.
    // With ten sites per group, group 1 spans 200 to 300, so neighbouring records touch without a
    // gap.
    ACNVSegment group(int k) const { return record(begin[k] * 10 + 100, begin[k + 1] * 10 + 100, begin[k], begin[k + 1]); }
    // Reciprocals of the cached site fractions, the values whose shifts between groups are
    // compared.
    std::vector<double> B(int k) const {
        std::vector<double> v;
        for (int i = begin[k]; i < begin[k + 1]; ++i) v.push_back(1 / af.siteFractionCache[i]);
        return v;
    }
};

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

// The reference form: all a.size() * b.size() differences sorted, with the two middle ones
// averaged when their number is even. Both lists must hold at least one value.
double bruteMedianDifference(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d;
    for (double x : a)
        for (double y : b) d.push_back(x - y);
    std::sort(d.begin(), d.end());
    const size_t n = d.size();
    return n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) * 0.5;
}

}  // namespace

TEST(NeighbourWeights, KsDistanceEqualsScipyStatistic) {
    std::mt19937 rng(91);
    std::normal_distribution<double> g(0, 1);
    // By hand the distances are 0, 0.5, 0.5 and 1. They cover a tie across lists of unequal
    // length, ties within a list, zeros of both signs and lists that do not overlap.
    std::vector<std::pair<std::vector<double>, std::vector<double>>> cases = {
        {{1}, {1, 1, 1}},
        {{0.5, 0.5, 0.5}, {0.5, 0.25}},
        {{0.0, -0.0, 1}, {0.0, 2}},
        {{3, 1, 2}, {6, 5, 4}},
    };
    for (int n : {2, 5, 17, 60, 300}) {
        std::vector<double> a(n), b(n + 3), ta(n), tb(2 * n);
        for (double& x : a) x = g(rng);
        for (double& x : b) x = g(rng) + 0.3;
        // Allele fractions of shallow sites tie a lot.
        for (double& x : ta) x = std::round(4 * (g(rng) + 2)) / 8;
        for (double& x : tb) x = std::round(4 * (g(rng) + 2.2)) / 8;
        cases.push_back({a, b});
        cases.push_back({ta, tb});
        cases.push_back({ta, ta});
    }
    std::string script = "from scipy import stats\n";
    for (auto& c : cases)
        script += "print(repr(stats.ks_2samp([" + join(c.first) + "], [" + join(c.second) + "]).statistic))\n";
    testutil::TempDir dir;
    testutil::writeFile(dir / "ks.py", script);
    int st = -1;
    std::istringstream out(testutil::run("/usr/bin/python3 " + dir / "ks.py", &st));
    ASSERT_EQ(0, st) << "python3 with scipy is needed";
    for (size_t k = 0; k < cases.size(); ++k) {
        double want;
        ASSERT_TRUE(out >> want) << k;
        // The distance is symmetric, so both argument orders must give the scipy value.
        EXPECT_NEAR(want, ksDistance(cases[k].first, cases[k].second), 1e-15) << k;
        EXPECT_NEAR(want, ksDistance(cases[k].second, cases[k].first), 1e-15) << k;
    }
}

TEST(NeighbourWeights, MedianPairwiseDifferenceBySelectionEqualsFullSort) {
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0, 1);
    // The large cases exceed what is held in memory and go by selection.
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 3}, {40, 41}, {2049, 2049}, {3000, 1500}};
    // 2049 x 2049 gives an odd number of differences, 4198401, and 3000 x 1500 an even one,
    // 4500000, so both the single middle value and the average of two are covered at large size.
    for (auto [n, m] : sizes) {
        for (bool ties : {false, true}) {
            std::vector<double> a(n), b(m);
            for (double& x : a) x = ties ? std::round(3 * g(rng)) / 3 : g(rng);
            for (double& x : b) x = ties ? std::round(3 * g(rng)) / 3 : 0.5 * g(rng);
            EXPECT_EQ(bruteMedianDifference(a, b), medianPairwiseDifference(a, b)) << n << "x" << m << " " << ties;
        }
    }
}

TEST(NeighbourWeights, AlleleDistancesDecide) {
    auto A = [](const ThreeGroups& t, int k) {
        std::vector<double> v;
        for (int i = t.begin[k]; i < t.begin[k + 1]; ++i)
            v.push_back(altAlleleFraction(t.af.sites[i].refCount, t.af.sites[i].altCount).first);
        return v;
    };
    // D1 = 0.9, D2 = 0.2 with 10 sites each: towards the right.
    std::vector<int> l = range(60, 69), r = range(102, 110);
    l.push_back(140);
    r.push_back(140);
    r.push_back(142);
    ThreeGroups t(l, range(100, 110), r);
    ASSERT_NEAR(0.9, ksDistance(A(t, 0), A(t, 1)), 1e-12);
    ASSERT_NEAR(0.2, ksDistance(A(t, 1), A(t, 2)), 1e-12);
    std::pair<double, double> w = t.af.alleleNeighbourWeights(t.group(0), t.group(1), t.group(2));
    // Each side is weighted by the distance of the other side, so the closer neighbour gets more:
    // 0.2 / 1.1 = 0.18 left and 0.9 / 1.1 = 0.82 right.
    EXPECT_NEAR(0.2 / 1.1, w.first, 1e-12);
    EXPECT_NEAR(0.9 / 1.1, w.second, 1e-12);
    EXPECT_EQ(w, t.af.neighbourWeights(t.group(0), t.group(1), t.group(2)));

    // D1 = 0.50, D2 = 0.52 over 50 sites: the shifts of 1 / estimate decide.
    ThreeGroups s(range(25, 75), range(50, 100), range(76, 126));
    ASSERT_NEAR(0.5, ksDistance(A(s, 0), A(s, 1)), 1e-12);
    ASSERT_NEAR(0.52, ksDistance(A(s, 1), A(s, 2)), 1e-12);
    const double m1 = bruteMedianDifference(s.B(0), s.B(1)), m2 = bruteMedianDifference(s.B(1), s.B(2));
    ASSERT_GT(m1 * m2, 0);
    w = s.af.alleleNeighbourWeights(s.group(0), s.group(1), s.group(2));
    EXPECT_DOUBLE_EQ(std::fabs(m2 / (m1 + m2)), w.first);
    EXPECT_DOUBLE_EQ(std::fabs(m1 / (m1 + m2)), w.second);

    // Identical distributions: (0.5, 0.5), left to the later comparisons.
    ThreeGroups same(range(90, 100), range(90, 100), range(90, 100));
    EXPECT_EQ(std::make_pair(0.5, 0.5), same.af.alleleNeighbourWeights(same.group(0), same.group(1), same.group(2)));
    // With no targets the choice reaches the distances; both gaps are 0, which again gives equal
    // weights.
    EXPECT_EQ(std::make_pair(0.5, 0.5), same.af.neighbourWeights(same.group(0), same.group(1), same.group(2)));
    // A middle of one site goes by the shifts alone.
    ThreeGroups one(range(90, 100), {95}, range(90, 100));
    const double o1 = bruteMedianDifference(one.B(0), one.B(1)), o2 = bruteMedianDifference(one.B(1), one.B(2));
    w = one.af.alleleNeighbourWeights(one.group(0), one.group(1), one.group(2));
    // Shifts of opposite sign put the whole weight on the side with the smaller shift; shifts of
    // equal sign share it, each side taking the other's part.
    EXPECT_DOUBLE_EQ(o1 * o2 < 0 ? (std::fabs(o2) > std::fabs(o1) ? 1.0 : 0.0) : std::fabs(o2 / (o1 + o2)), w.first);
}

TEST(NeighbourWeights, FallBackToCopyRatioThenDistance) {
    CopyRatioList cr({{"chr1", 100, 200, 1.2}, {"chr1", 300, 400, 1.0}, {"chr1", 500, 600, 1.05},
                      {"chr1", 700, 800, 1.0}, {"chr1", 900, 1000, 1.3}});
    const Segments* list = cr.list.get();
    AllelicFraction af;
    // The sites lie in the first and third target only. No middle record below has any, so the
    // allele fractions cannot decide.
    allelic::setSites(af, {{"chr1", 150, 20, 20}, {"chr1", 550, 20, 20}}, {});
    struct Case {
        const char* name;
        ACNVSegment L, M, R;
        double wl, wr;
    } cases[] = {
        // Shifts 0.2 and -0.05: opposite signs, |m2| < |m1|: right.
        {"opposite shifts", record(100, 200, 0, 1, list, 0, 1), record(300, 400, -1, -1, list, 1, 2),
         record(500, 600, 1, 2, list, 2, 3), 0, 1},
        // Shifts 0.2 and -0.3: |m2| > |m1|: left.
        {"opposite shifts, left", record(100, 200, -1, -1, list, 0, 1), record(300, 400, -1, -1, list, 1, 2),
         record(900, 1000, -1, -1, list, 4, 5), 1, 0},
        // Shifts -0.05 and -0.25: |m2| / |m1 + m2| to the left.
        {"same sign", record(300, 400, -1, -1, list, 1, 2), record(500, 600, -1, -1, list, 2, 3),
         record(900, 1000, -1, -1, list, 4, 5), 0.25 / 0.3, 0.05 / 0.3},
        // No targets in the middle: the nearer neighbour by distance.
        {"distances 10 and 30", record(100, 200, -1, -1, list, 0, 1), record(210, 300, -1, -1),
         record(330, 400, -1, -1, list, 1, 2), 31.0 / 42, 11.0 / 42},
        // Equal copy ratios: (0.5, 0.5) falls through to the distances.
        {"equal ratios", record(300, 400, -1, -1, list, 1, 2), record(690, 800, -1, -1, list, 3, 4),
         record(810, 900, -1, -1, list, 3, 4), 11.0 / 302, 291.0 / 302},
    };
    for (const Case& c : cases) {
        // The distance cases weight each side by the other side's gap plus one. Gaps of 10 and 30
        // give 31 / 42 left and 11 / 42 right; gaps of 290 and 10 give 11 / 302 and 291 / 302.
        const std::pair<double, double> w = af.neighbourWeights(c.L, c.M, c.R);
        EXPECT_NEAR(c.wl, std::fabs(w.first), 1e-9) << c.name;
        EXPECT_NEAR(c.wr, std::fabs(w.second), 1e-9) << c.name;
    }
}

TEST(NeighbourWeights, SiteWithoutReadsIsRefused) {
    EXPECT_EQ(std::make_pair(0.25, 8), altAlleleFraction(6, 2));
    AllelicFraction af;
    af.sites = {{"chr1", 1, 10, 10}, {"chr1", 2, 10, 10}, {"chr1", 3, 0, 0}, {"chr1", 4, 10, 10}};
    // The cache is filled by hand, so the site without reads, number 2 in the middle record, is
    // first met while weighting.
    af.siteFractionCache = {0.5, 0.5, 0.5, 0.5};
    try {
        af.neighbourWeights(record(0, 2, 0, 1), record(2, 3, 1, 3), record(3, 5, 3, 4));
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to estimate Alt allele fraction."));
    }
    EXPECT_THROW(altAlleleFraction(0, 0), RuntimeError);
}
