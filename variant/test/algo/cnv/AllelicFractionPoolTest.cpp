// The allele-fraction likelihoods with their count-pair terms on a pool give
// the same bits as on one thread, and so does a chain that uses them.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "AllelicFixture.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/AllelicFractionModeller.h"
#include "base/thread_coop.h"

using namespace cnv;

TEST(AllelicFractionPool, SameBitsAtAnyThreadCount) {
    // Many distinct count pairs, so that a total evaluation goes to the pool.
    std::mt19937_64 g(5);
    std::uniform_int_distribution<int> depth(20, 400);
    std::vector<HetSite> sites;
    for (int i = 0; i < 20000; ++i) {
        const int n = depth(g);
        std::binomial_distribution<int> alt(n, i < 10000 ? 0.5 : 0.25);
        const int a = alt(g);
        sites.push_back({"c1", uint32_t(1000 + 10 * i), n - a, a});
    }
    AllelicFraction af;
    allelic::setSites(af, sites, {4000, 7000, 10000, 15000});
    std::vector<ACNVSegment> segments;
    for (const auto& s : af.snpSegmentation->segments) {
        ACNVSegment r;
        r.contig = "c1";
        r.snpList = af.snpSegmentation.get();
        r.snpBegin = s->start;
        r.snpEnd = s->end;
        r.numSnps = s->end - s->start;
        segments.push_back(r);
    }
    af.minorFractions = {0.45, 0.4, 0.3, 0.25, 0.2};
    const double total = af.totalLogLikelihood(1.05, 0.02, 0.01);
    std::vector<double> perSegment;
    for (int s = 0; s < 5; ++s) perSegment.push_back(af.segmentLogLikelihood(s, 1.05, 0.02, 0.01, 0.3));
    AllelicFractionModeller one;
    one.initialize(segments, &af);
    JavaUtil::Random rng(42);
    one.run(rng, 8, 2);

#if defined(__SANITIZE_THREAD__)
    const std::vector<int> threadCounts = {2, 8};
#else
    const std::vector<int> threadCounts = {2, 4, 8};
#endif
    for (int threads : threadCounts) {
        thread_coop pool;
        pool.start(threads);
        af.pool = &pool;
        af.minorFractions = {0.45, 0.4, 0.3, 0.25, 0.2};
        EXPECT_EQ(total, af.totalLogLikelihood(1.05, 0.02, 0.01)) << threads;
        for (int s = 0; s < 5; ++s) EXPECT_EQ(perSegment[s], af.segmentLogLikelihood(s, 1.05, 0.02, 0.01, 0.3));
        AllelicFractionModeller m;
        m.initialize(segments, &af);
        JavaUtil::Random r(42);
        m.run(r, 8, 2);
        EXPECT_EQ(one.keptMinorFractions, m.keptMinorFractions) << threads;
        EXPECT_EQ(one.keptMeanBiases, m.keptMeanBiases) << threads;
        af.pool = nullptr;
        pool.stop();
    }
}

// The het branches kept from the last evaluation of a range serve the next
// one only when mu, the variance and f are the same: every evaluation of a
// sequence equals the one a model without kept terms gives, bit for bit.
TEST(AllelicFractionPool, KeptBranchesServeOnlyTheSameBiasAndFraction) {
    // Enough distinct count pairs for a total to go to the pool.
    std::mt19937_64 g(9);
    std::uniform_int_distribution<int> depth(20, 400);
    std::vector<HetSite> sites;
    for (int i = 0; i < 9000; ++i) {
        const int n = depth(g);
        std::binomial_distribution<int> alt(n, i < 4000 ? 0.45 : 0.3);
        const int a = alt(g);
        sites.push_back({"c1", uint32_t(1000 + 10 * i), n - a, a});
    }
    struct Eval {
        double mu, var, pi, f;  // f < 0: the total at the fractions below
    } evals[] = {
        {1.05, 0.02, 0.01, -1}, {1.05, 0.02, 0.03, -1}, {1.05, 0.02, 0.002, -1},  // pi alone moves: kept
        {1.06, 0.02, 0.002, -1}, {1.06, 0.03, 0.002, -1},                           // mu, then the variance
        {1.06, 0.03, 0.002, 0.2}, {1.06, 0.03, 0.05, 0.2}, {1.06, 0.03, 0.05, 0.21},  // segment 1 alone
        {1.06, 0.03, 0.002, -1}, {1.05, 0.02, 0.01, -1},                            // back to earlier points
    };
    for (int threads : {1, 4}) {
        thread_coop pool;
        if (threads > 1) pool.start(threads);
        AllelicFraction kept, plain;
        plain.cacheSiteConstants = false;
        allelic::setSites(kept, sites, {3000, 6000});
        allelic::setSites(plain, sites, {3000, 6000});
        if (threads > 1) kept.pool = &pool;
        kept.minorFractions = plain.minorFractions = {0.45, 0.3, 0.28};
        for (const Eval& e : evals) {
            const double a = e.f < 0 ? kept.totalLogLikelihood(e.mu, e.var, e.pi)
                                     : kept.segmentLogLikelihood(1, e.mu, e.var, e.pi, e.f);
            const double b = e.f < 0 ? plain.totalLogLikelihood(e.mu, e.var, e.pi)
                                     : plain.segmentLogLikelihood(1, e.mu, e.var, e.pi, e.f);
            EXPECT_EQ(b, a) << threads << ": " << e.mu << " " << e.var << " " << e.pi << " " << e.f;
        }
        if (threads > 1) pool.stop();
    }
}
