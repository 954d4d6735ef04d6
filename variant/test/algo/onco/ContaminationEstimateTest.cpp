#include "algo/onco/ContaminationEstimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

typedef ContaminationPileupRecord Rec;

Rec rec(const std::string& contig, uint32_t pos, int ref, int alt, int other = 0, double af = 0.1) {
    Rec r;
    r.contig = contig;
    r.position = pos;
    r.ref_count = ref;
    r.alt_count = alt;
    r.other_alt_count = other;
    r.depth = ref + alt + other;
    r.allele_frequency = af;
    return r;
}

TEST(ContaminationDepthFilter, BoundsFromMedianAndMean) {
    struct Case {
        int minDepth;
        std::vector<int> depths;
        std::vector<int> kept;
    };
    const Case cases[] = {
        // median (6 + 30) / 2 = 18, mean 20: lower 9, upper 60
        {0, {4, 6, 30, 40}, {30, 40}},
        // mean 320 / 7, median 20: lower 10, upper about 137.1
        {10, {20, 20, 200, 20, 20, 20, 20}, {20, 20, 20, 20, 20, 20}},
        // nothing above min_depth: the list empties
        {10, {10, 3, 0}, {}},
        // depths at a bound are dropped (both strict): median 30, lower 15
        {10, {15, 30, 31, 30}, {30, 31, 30}},
    };
    for (const Case& c : cases) {
        std::vector<Rec> v;
        for (size_t i = 0; i < c.depths.size(); ++i) {
            // ref, alt and other all add to the depth; the filter sets it
            Rec r = rec("c", uint32_t(i), c.depths[i] / 2, c.depths[i] - c.depths[i] / 2 - c.depths[i] / 4,
                        c.depths[i] / 4);
            r.depth = -1;
            v.push_back(r);
        }
        filterContaminationRecordsByDepth(v, c.minDepth);
        std::vector<int> got;
        for (const Rec& r : v) got.push_back(r.depth);
        EXPECT_EQ(got, c.kept) << "min_depth " << c.minDepth << " first depth " << c.depths[0];
    }
}

TEST(ContaminationSegmentation, HeterozygousSpanMakesTheSegments) {
    // chrA: a hom-REF record, 99 band records with a hom-ALT one among them,
    // then a hom-ALT record; chrB: no band record; chrC: one band record.
    std::vector<Rec> v;
    v.push_back(rec("chrA", 10, 40, 0));
    for (int i = 0; i < 99; ++i) v.push_back(rec("chrA", 100 + 10 * i, 20, 20 + i % 5));
    v.insert(v.begin() + 51, rec("chrA", 595, 0, 40));
    v.push_back(rec("chrA", 5000, 0, 40));
    v.push_back(rec("chrB", 1, 40, 0));
    // 4 of 40 is the band's lower edge exactly: kept
    v.push_back(rec("chrC", 7, 36, 4));
    ContaminationSegmentation s;
    s.segment(v);
    ASSERT_EQ(s.recordSegments.size(), 2u);
    const std::vector<Rec>& a = s.recordSegments[0];
    ASSERT_EQ(a.size(), 100u);
    EXPECT_EQ(a.front().position, 100u);
    EXPECT_EQ(a.back().position, 100u + 10 * 98);
    EXPECT_EQ(a[50].position, 595u);  // inside the span, though not a band record
    ASSERT_EQ(s.recordSegments[1].size(), 1u);
    EXPECT_EQ(s.recordSegments[1][0].contig, "chrC");
}

// Binomial draws of a diploid sample with one minor-allele fraction per
// stretch, mixed with a fraction c of reads from an unrelated person.
struct Simulation {
    std::mt19937 gen;
    explicit Simulation(unsigned seed) : gen(seed) {}

    int genotype(double f) {  // ALT copies by Hardy-Weinberg
        std::bernoulli_distribution b(f);
        return int(b(gen)) + int(b(gen));
    }
    // depth reads; ALT fraction of the host by its genotype and maf.
    Rec site(const std::string& contig, uint32_t pos, double f, int hostAlt, double maf, double c, int depth,
             double err = 0.002) {
        const double host = hostAlt == 0 ? 0 : hostAlt == 2 ? 1 : (std::bernoulli_distribution(0.5)(gen) ? maf : 1 - maf);
        const double cont = genotype(f) / 2.0;
        const double p = (1 - c) * host + c * cont;
        int ref = 0, alt = 0, other = 0;
        std::uniform_real_distribution<double> u(0, 1);
        for (int i = 0; i < depth; ++i) {
            const double x = u(gen);
            if (x < err)
                ++other;
            else if (u(gen) < p)
                ++alt;
            else
                ++ref;
        }
        return rec(contig, pos, ref, alt, other, f);
    }
};

TEST(ContaminationSegmentation, FractionStepIsCutOnce) {
    // 300 heterozygous records at fraction 0.5, then 300 at 0.2, depth 100.
    Simulation sim(21);
    std::vector<Rec> v;
    for (int i = 0; i < 600; ++i) v.push_back(sim.site("chr1", 1000 + 100 * i, 0.1, 1, i < 300 ? 0.5 : 0.2, 0, 100, 0));
    ContaminationSegmentation s;
    s.segment(v);
    ASSERT_EQ(s.recordSegments.size(), 2u);
    const int cut = int(s.recordSegments[0].size());
    EXPECT_NEAR(cut, 300, 10);
    EXPECT_EQ(s.recordSegments[0].size() + s.recordSegments[1].size(), 600u);
}

TEST(ContaminationEstimate, SegmentSelectionThresholds) {
    // More than a quarter of the fractions must lie above the threshold; it
    // falls by 0.04 from 0.4, each value counted again at every threshold.
    struct Case {
        std::vector<double> fractions;
        std::vector<int> selected;
    };
    const Case cases[] = {
        {{0.45, 0.45, 0.45, 0.45}, {0, 1, 2, 3}},
        {{0.45, 0.35, 0.3, 0.12}, {0, 1}},
        {{0.12, 0.45, 0.3, 0.35}, {1, 3}},
        {{0.41}, {0}},
        {{0.05, 0.02}, {0}},
        {{0.0, 0.0}, {0, 1}},  // the threshold falls below 0: all
        {{}, {}},
    };
    for (const Case& c : cases) {
        ContaminationEstimate m({});
        m.minorAlleleFractions = c.fractions;
        EXPECT_EQ(m.selectSegments(), c.selected) << "first " << (c.fractions.empty() ? -1 : c.fractions[0]);
    }
}

TEST(ContaminationEstimate, GenotypeTermsAndTheirLimits) {
    std::vector<Rec> v = {rec("c", 1, 30, 10, 2, 0.1), rec("c", 2, 40, 0, 0, 0.1)};
    ContaminationEstimate m(v);
    EXPECT_DOUBLE_EQ(m.errorRate, 1.5 * 2 / 82);
    double t[4];
    m.genotypeLikelihoods(v[0], 0.05, 0.4, t);
    // prior x binomial(40, 10, p), p = 0.95 g + 0.05 f
    const double g[4] = {m.errorRate / 3, 0.4, 0.6, 1 - m.errorRate};
    const double prior[4] = {0.81, 0.09, 0.09, 0.01};
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        const double p = 0.95 * g[i] + 0.05 * 0.1;
        const double want = prior[i] * std::exp(std::lgamma(41) - std::lgamma(11) - std::lgamma(31)) *
                            std::pow(p, 10) * std::pow(1 - p, 30);
        EXPECT_NEAR(t[i], want, want * 1e-9) << i;
        sum += want;
    }
    EXPECT_NEAR(m.genotypePosterior(v[0], 1, 0.05, 0.4), t[1] / sum, 1e-12);
    EXPECT_NEAR(m.segmentLogLikelihood({v[0]}, 0.05, 0.4), std::log(sum), 1e-9);

    // No other-base reads: an error rate of 0, so with c = 0 the hom-REF
    // fraction is 0 exactly; a site without ALT reads is then certain.
    ContaminationEstimate clean({v[1]});
    EXPECT_EQ(clean.errorRate, 0);
    EXPECT_NEAR(clean.genotypePosterior(v[1], 0, 0, 0.5), 0.81 / (0.81 + 0.09 * 2 * std::pow(0.5, 40)), 1e-12);
    EXPECT_TRUE(std::isfinite(clean.segmentLogLikelihood({v[1]}, 0, 0.5)));
}

// The fit sums each segment over its distinct sites: the same value, bit for
// bit, as the sum over every site, also where terms underflow or are -inf.
TEST(ContaminationEstimate, DistinctSiteSumsEqualThePerSiteSums) {
    std::mt19937 rng(3);
    for (int other : {0, 1}) {
        std::vector<Rec> v;
        for (uint32_t i = 0; i < 3000; ++i) {
            const int d = 20 + int(rng() % 3) * 40;  // repeats of depth, counts and frequency
            const int alt = i % 97 == 0 ? 0 : i % 89 == 0 ? d : int(rng() % (d + 1));
            const double af = i % 2 ? 0.1 : 0.01 + 0.001 * (rng() % 150);
            v.push_back(rec(i < 1500 ? "c1" : "c2", 100 * i, d - alt, alt, i % 50 == 0 ? other : 0, af));
        }
        ContaminationEstimate m(v);
        m.fit();
        ASSERT_GE(m.segments().size(), 2u);
        for (size_t s = 0; s < m.segments().size(); ++s)
            for (double c : {0.0, 0.013, 0.2, 0.5})
                for (double f : {0.1, 0.31, 0.5}) {
                    m.minorAlleleFractions[s] = f;
                    EXPECT_EQ(m.totalLogLikelihood(c, {int(s)}), m.segmentLogLikelihood(m.segments()[s], c, f))
                        << other << " " << s << " " << c << " " << f;
                }
    }
}

TEST(ContaminationEstimate, NoPassAcceptedReportsTheLastEstimate) {
    // The measuring model has no segments, so the hom-ALT and hom-REF passes
    // find no sites (estimate 0, error 1); the low-fraction passes all use
    // the same sites and none is precise enough to be accepted.
    std::vector<Rec> measured = {rec("c", 1, 9, 1, 0, 0.05), rec("c", 2, 12, 0, 0, 0.1), rec("c", 3, 8, 4, 0, 0.1),
                                 rec("c", 4, 19, 1, 0, 0.2)};
    ContaminationEstimate M(measured);
    ContaminationEstimate G({rec("c", 1, 10, 0)});
    G.computeContamination(M);
    // Fractions below 0.15: 0.1, 0, 0.05; the one at index min(2, 2) of the
    // sorted list is 0.1, so thr = 0.1 and all three are used.
    const double W = 10 * 0.05 + 12 * 0.1 + 20 * 0.2;
    const double est = 2 / W;  // no other-base reads: no expected errors
    double V = 0;
    for (auto dF : {std::make_pair(10.0, 0.05), std::make_pair(12.0, 0.1), std::make_pair(20.0, 0.2)})
        V += (dF.first * (1 - dF.second) * est + 1 - est) * (dF.second * dF.first * est);
    ASSERT_FALSE(est * 0.2 + 0.001 > std::sqrt(V) / W);
    EXPECT_DOUBLE_EQ(G.contamination, est);
    EXPECT_DOUBLE_EQ(G.error, std::sqrt(V) / W);

    // Either side without records changes nothing.
    ContaminationEstimate none({});
    none.contamination = 0.3;
    none.error = 0.7;
    none.computeContamination(M);
    EXPECT_EQ(none.contamination, 0.3);
    EXPECT_EQ(none.error, 0.7);
    G.computeContamination(none);
    EXPECT_DOUBLE_EQ(G.contamination, est);
}

// Sites of one person at population frequencies 0.02 to 0.19 along two
// contigs, the second with a region of allelic imbalance.
std::vector<Rec> simulate(Simulation& sim, const std::vector<int>& hostAlt, const std::vector<double>& af, double c,
                          int depth) {
    std::vector<Rec> v;
    for (size_t i = 0; i < af.size(); ++i) {
        const bool second = i >= af.size() / 2;
        const double maf = second && i < af.size() * 3 / 4 ? 0.3 : 0.5;
        v.push_back(sim.site(second ? "chr2" : "chr1", uint32_t(1000 + 997 * i), af[i], hostAlt[i], maf, c, depth));
    }
    return v;
}

TEST(ContaminationEstimate, RecoversMixedInContamination) {
    Simulation people(5);
    std::uniform_real_distribution<double> u(0.02, 0.19);
    std::vector<double> af(12000);
    std::vector<int> host(af.size());
    for (size_t i = 0; i < af.size(); ++i) {
        af[i] = u(people.gen);
        host[i] = people.genotype(af[i]);
    }
    for (double c : {0.0, 0.01, 0.02, 0.05, 0.1}) {
        Simulation reads(17 + unsigned(c * 1000));
        std::vector<Rec> tumor = simulate(reads, host, af, c, 60);
        std::vector<Rec> normal = simulate(reads, host, af, 0, 30);
        filterContaminationRecordsByDepth(tumor, 10);
        filterContaminationRecordsByDepth(normal, 10);
        const double tolerance = c > 0 ? 0.2 * c + 0.005 : 0.005;
        ContaminationEstimate T(tumor);
        T.fit();
        ContaminationEstimate N(normal);
        N.fit();
        N.computeContamination(T);
        EXPECT_NEAR(N.contamination, c, tolerance) << "tumour-normal, c " << c;
        if (c > 0) {
            EXPECT_GT(N.error, 0);
        }
        T.computeContamination(T);
        EXPECT_NEAR(T.contamination, c, tolerance) << "tumour only, c " << c;
        // the imbalanced region of chr2 is a segment of its own
        bool imbalanced = false;
        for (size_t i = 0; i < T.segments().size(); ++i)
            imbalanced = imbalanced || (T.segments()[i].front().contig == "chr2" &&
                                        std::fabs(T.minorAlleleFractions[i] - 0.3) < 0.05);
        EXPECT_TRUE(imbalanced) << "c " << c;
    }
}

}  // namespace
