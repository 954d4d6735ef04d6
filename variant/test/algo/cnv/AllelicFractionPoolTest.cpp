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

    for (int threads : {2, 4, 8}) {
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
