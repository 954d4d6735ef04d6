// The whole-genome coverage record: adding shard records, the derived
// table values, and the het-sensitivity sampler.

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <vector>

#include "algo/metrics/WgsCoverageStats.h"
#include "base/JavaRandom.h"
#include "base/thread_coop.h"

namespace {

// A record whose depth histogram holds the given (depth, count) pairs.
WgsCoverageStats withDepths(const std::vector<std::pair<int, int64_t>>& depths, size_t length = 251) {
    WgsCoverageStats s;
    s.depthHistogram.assign(length, 0);
    for (const auto& d : depths) {
        s.depthHistogram[d.first] += d.second;
        s.GENOME_TERRITORY += d.second;
    }
    return s;
}

TEST(WgsCoverageStats, DepthStatisticsFromTheHistogram) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int64_t>> depths;
        double mean, sd, median, mad;
    } cases[] = {
        // A single count gives the smallest key (depth 0) as median.
        {"one position at depth 7", {{7, 1}}, 7, 0, 0, 0},
        // n = 4: ranks 2 and 3 fall on 20 and 30.
        {"1, 1, 2 at 10, 20, 30", {{10, 1}, {20, 1}, {30, 2}}, 22.5, std::sqrt(275.0 / 3), 25, 5},
        {"odd count", {{3, 1}, {4, 1}, {9, 1}}, 16.0 / 3, std::sqrt(186.0 / 9 / 2), 4, 1},
        {"all at depth 0", {{0, 5}}, 0, 0, 0, 0},
        // Deviations from 1.5: 0.5 twice and 1.5 twice, so the MAD is 1.
        {"even count between keys", {{1, 1}, {2, 1}, {3, 1}, {0, 1}}, 1.5, std::sqrt(5.0 / 3), 1.5, 1},
    };
    for (const Case& c : cases) {
        WgsCoverageStats s = withDepths(c.depths);
        s.finish(10);
        EXPECT_DOUBLE_EQ(s.MEAN_COVERAGE, c.mean) << c.what;
        EXPECT_NEAR(s.SD_COVERAGE, c.sd, 1e-12) << c.what;
        EXPECT_EQ(s.MEDIAN_COVERAGE, c.median) << c.what;
        EXPECT_EQ(s.MAD_COVERAGE, c.mad) << c.what;
    }
}

TEST(WgsCoverageStats, HistogramMedianRule) {
    typedef std::vector<std::pair<double, int64_t>> Bins;
    EXPECT_EQ(histogramMedian(Bins{}), 0);
    EXPECT_EQ(histogramMedian(Bins{{2, 0}, {5, 0}}), 0);
    EXPECT_EQ(histogramMedian(Bins{{2, 0}, {5, 1}}), 2);  // single count: smallest key
    EXPECT_EQ(histogramMedian(Bins{{2, 1}, {5, 1}}), 3.5);
    EXPECT_EQ(histogramMedian(Bins{{0.5, 2}, {1.5, 1}}), 0.5);
    EXPECT_EQ(histogramMedian(Bins{{1, 3}, {4, 3}}), 2.5);
}

TEST(WgsCoverageStats, SharesOfBasesAndOfTheTerritory) {
    WgsCoverageStats s = withDepths({{0, 2}, {10, 3}, {60, 5}});
    s.PCT_EXC_MAPQ = 10;
    s.PCT_EXC_DUPE = 20;
    s.PCT_EXC_UNPAIRED = 30;
    s.PCT_EXC_BASEQ = 40;
    s.PCT_EXC_OVERLAP = 50;
    s.PCT_EXC_CAPPED = 20;
    s.PCT_X[0] = 8;  // positions at depth 1 and more
    s.PCT_X[13] = 0;
    s.finish(0);
    const double total = 30 + 300 + 170;  // 330 bases counted
    EXPECT_DOUBLE_EQ(s.PCT_EXC_MAPQ, 10 / total);
    EXPECT_DOUBLE_EQ(s.PCT_EXC_DUPE, 20 / total);
    EXPECT_DOUBLE_EQ(s.PCT_EXC_UNPAIRED, 30 / total);
    EXPECT_DOUBLE_EQ(s.PCT_EXC_BASEQ, 40 / total);
    EXPECT_DOUBLE_EQ(s.PCT_EXC_OVERLAP, 50 / total);
    EXPECT_DOUBLE_EQ(s.PCT_EXC_CAPPED, 20 / total);
    EXPECT_DOUBLE_EQ(s.PCT_EXC_TOTAL, 170 / total);
    EXPECT_DOUBLE_EQ(s.PCT_X[0], 0.8);
    EXPECT_EQ(s.PCT_X[13], 0);

    // Nothing walked, or nothing counted: every share 0, never a raw count
    // or 0/0.
    WgsCoverageStats none;
    none.PCT_EXC_MAPQ = 150;
    none.PCT_X[2] = 3;
    none.finish(10);
    EXPECT_EQ(none.PCT_EXC_MAPQ, 0);
    EXPECT_EQ(none.PCT_EXC_TOTAL, 0);
    EXPECT_EQ(none.PCT_X[2], 0);
    EXPECT_EQ(none.MEAN_COVERAGE, 0);
    WgsCoverageStats empty = withDepths({{0, 100}});
    empty.finish(10);
    EXPECT_EQ(empty.PCT_EXC_BASEQ, 0);
    EXPECT_EQ(empty.PCT_EXC_TOTAL, 0);
    EXPECT_FALSE(std::isnan(empty.PCT_EXC_TOTAL));
}

TEST(WgsCoverageStats, AddingRecordsOfDifferentHistogramLengths) {
    WgsCoverageStats shortOne, longOne;
    shortOne.GENOME_TERRITORY = 3;
    shortOne.PCT_EXC_DUPE = 4;
    shortOne.PCT_X[5] = 2;
    shortOne.MEAN_COVERAGE = 9;  // derived fields are not added
    for (std::vector<int64_t>* h :
         {&shortOne.baseQualHistogram, &shortOne.unfilteredDepthHistogram, &shortOne.depthHistogram})
        *h = {1, 2, 3};
    longOne.GENOME_TERRITORY = 5;
    longOne.PCT_EXC_DUPE = 1;
    for (std::vector<int64_t>* h :
         {&longOne.baseQualHistogram, &longOne.unfilteredDepthHistogram, &longOne.depthHistogram}) {
        h->assign(251, 0);
        (*h)[1] = 10;
        (*h)[250] = 7;
    }
    for (int order = 0; order < 2; order++) {
        WgsCoverageStats sum = order ? shortOne : longOne;
        sum.add(order ? longOne : shortOne);
        EXPECT_EQ(sum.GENOME_TERRITORY, 8);
        EXPECT_EQ(sum.PCT_EXC_DUPE, 5);
        EXPECT_EQ(sum.PCT_X[5], 2);
        EXPECT_EQ(sum.MEAN_COVERAGE, order ? 9 : 0);
        for (const std::vector<int64_t>* h : {&sum.baseQualHistogram, &sum.unfilteredDepthHistogram,
                                              &sum.depthHistogram}) {
            ASSERT_EQ(h->size(), 251u) << order;
            EXPECT_EQ((*h)[0], 1);
            EXPECT_EQ((*h)[1], 12);
            EXPECT_EQ((*h)[2], 3);
            EXPECT_EQ((*h)[250], 7);
        }
    }
}

// The sampler as written first: one nextDouble for the index, one for the
// coin, up to 600 attempts.
struct PlainSampler {
    std::vector<double> w;
    JavaUtil::Random random{51};
    explicit PlainSampler(std::vector<double> weights) : w(weights) {
        double largest = 0;
        for (double x : w) largest = std::max(largest, x);
        for (double& x : w) x /= largest;
    }
    int draw() {
        for (int a = 0; a < 600; a++) {
            const int i = (int)(random.nextDouble() * (double)w.size());
            if (random.nextDouble() < w[i]) return i;
        }
        return 0;
    }
};

TEST(WgsCoverageStats, SamplerDrawsAsTheRejectionRule) {
    std::vector<double> binned(127, 0.0), spread(60, 0.0), rare(10000, 0.0), flat(7, 1.0);
    // D1's qualities, binned as the sequencer does.
    binned[7] = 34660, binned[11] = 425667, binned[22] = 208987, binned[27] = 254650;
    binned[32] = 617423, binned[37] = 1213100, binned[42] = 9033394;
    for (size_t i = 2; i < spread.size(); i++) spread[i] = (double)((i * 37) % 11 + 1);
    // One quality among many empty ones: draws often run out of attempts.
    rare[9999] = 1;
    for (const std::vector<double>* w : {&binned, &spread, &rare, &flat}) {
        QualitySampler fast(*w);
        PlainSampler plain(*w);
        int zeros = 0;
        const int count = w == &rare ? 20000 : 200000;
        for (int k = 0; k < count; k++) {
            const int a = fast.draw(), b = plain.draw();
            ASSERT_EQ(a, b) << "draw " << k << " of weights " << w->size();
            zeros += a == 0;
        }
        EXPECT_EQ(fast.generator().state(), plain.random.state());
        if (w == &rare) {
            EXPECT_GT(zeros, count * 3 / 4);
        }
    }
}

TEST(WgsCoverageStats, BulkDrawsOnThePoolAsOneByOne) {
    std::vector<double> binned(127, 0.0), rare(3000, 0.0);
    binned[7] = 3, binned[11] = 36, binned[22] = 18, binned[37] = 103, binned[42] = 766;
    rare[2999] = 1;  // most draws run out of attempts
    for (int threads : {0, 1, 3}) {
        thread_coop pool;
        if (threads) pool.start(threads);
        for (const std::vector<double>* w : {&binned, &rare}) {
            const uint64_t count = w == &rare ? 30000 : 300000;  // over several waves of chunks
            QualitySampler bulk(*w), single(*w);
            bulk.draw();  // bulk draws go on from any state
            single.draw();
            std::vector<int> got;
            bulk.drawMany(count, threads ? &pool : nullptr, [&](int i) { got.push_back(i); });
            ASSERT_EQ(got.size(), count);
            size_t bad = 0;
            for (uint64_t k = 0; k < count; k++) bad += got[k] != single.draw();
            EXPECT_EQ(bad, 0u) << threads << " threads, weights " << w->size();
            EXPECT_EQ(bulk.generator().state(), single.generator().state());
        }
        if (threads) pool.stop();
    }
    // The sensitivity itself, with and without a pool.
    std::vector<double> q(127, 0.0), d(251, 0.0);
    q[20] = 0.2, q[30] = 0.3, q[40] = 0.5;
    for (int i = 5; i < 60; i++) d[i] = 1.0 / 55;
    thread_coop pool;
    pool.start(3);
    EXPECT_EQ(theoreticalHetSensitivity(q, d, 3000, 3.0, &pool), theoreticalHetSensitivity(q, d, 3000, 3.0));
    pool.stop();
}

TEST(WgsCoverageStats, HetSensitivity) {
    std::vector<double> q(127, 0.0);
    q[20] = 0.2, q[30] = 0.3, q[40] = 0.5;
    std::vector<double> d(251, 0.0);
    for (int i = 20; i < 41; i++) d[i] = 1.0 / 21;

    // Repeatable: the generator's seed is fixed.
    const double a = theoreticalHetSensitivity(q, d, 2000, 3.0);
    EXPECT_EQ(a, theoreticalHetSensitivity(q, d, 2000, 3.0));
    EXPECT_GT(a, 0.9);
    EXPECT_LT(a, 1.0);
    // Depth 0 alone cannot find a het; nothing sampled finds nothing.
    std::vector<double> zero(251, 0.0);
    zero[0] = 1;
    EXPECT_EQ(theoreticalHetSensitivity(q, zero, 100, 3.0), 0);
    EXPECT_EQ(theoreticalHetSensitivity(q, d, 0, 3.0), 0);
    EXPECT_EQ(theoreticalHetSensitivity(q, d, -5, 3.0), 0);
    EXPECT_EQ(theoreticalHetSensitivity(q, {}, 100, 3.0), 0);
    // At depth 2 the threshold is 10 * (2 log10 2 + 3) = 36.02: one alt
    // read of quality 40 clears it, so 3/4 of the hets are found.
    std::vector<double> q40(41, 0.0), d2(3, 0.0);
    q40[40] = 1;
    d2[2] = 1;
    EXPECT_DOUBLE_EQ(theoreticalHetSensitivity(q40, d2, 50, 3.0), 0.25 + 0.5);

    // The record: the unfiltered histograms feed it; an all-zero quality
    // histogram leaves both het values 0 whatever the depths.
    WgsCoverageStats s = withDepths({{30, 100}});
    s.unfilteredDepthHistogram.assign(251, 0);
    s.unfilteredDepthHistogram[30] = 100;
    s.baseQualHistogram.assign(127, 0);
    s.finish(10000);
    EXPECT_EQ(s.HET_SNP_SENSITIVITY, 0);
    EXPECT_EQ(s.HET_SNP_Q, 0);
    s = withDepths({{30, 100}});
    s.unfilteredDepthHistogram = s.depthHistogram;
    s.baseQualHistogram.assign(127, 0);
    s.baseQualHistogram[35] = 1000;
    s.finish(1000);
    EXPECT_GT(s.HET_SNP_SENSITIVITY, 0.99);
    EXPECT_EQ(s.HET_SNP_Q, std::round(-10 * std::log10(1 - s.HET_SNP_SENSITIVITY)));

    // A sensitivity of exactly 1 has an infinite Q; halves round away from 0.
    EXPECT_TRUE(std::isinf(WgsCoverageStats::phredOfSensitivity(1.0)));
    EXPECT_GT(WgsCoverageStats::phredOfSensitivity(1.0), 0);
    EXPECT_EQ(WgsCoverageStats::phredOfSensitivity(0.9), 10);
    EXPECT_EQ(WgsCoverageStats::phredOfSensitivity(1 - std::pow(10.0, -0.2)), 2);
    EXPECT_EQ(WgsCoverageStats::phredOfSensitivity(1 - std::pow(10.0, -0.2500001)), 3);
    EXPECT_EQ(WgsCoverageStats::phredOfSensitivity(0), 0);

    // Every depth at 1000 with quality 40: hardly a het is missed.
    WgsCoverageStats deep;
    deep.GENOME_TERRITORY = 10;
    deep.depthHistogram.assign(1001, 0);
    deep.depthHistogram[1000] = 10;
    deep.unfilteredDepthHistogram = deep.depthHistogram;
    deep.baseQualHistogram.assign(127, 0);
    deep.baseQualHistogram[40] = 10000;
    deep.finish(20);
    EXPECT_NEAR(deep.HET_SNP_SENSITIVITY, 1.0, 1e-12);
    EXPECT_GT(deep.HET_SNP_Q, 100);
}

TEST(WgsCoverageStats, DefaultSamplingSkipsRejectedAttemptsQuickly) {
    // 251 depths x 10,000 draws from D1-like binned qualities.
    std::vector<double> q(127, 0.0), d(251, 0.0);
    q[7] = 0.003, q[11] = 0.036, q[22] = 0.018, q[27] = 0.022, q[32] = 0.052, q[37] = 0.103, q[42] = 0.766;
    for (int i = 10; i < 50; i++) d[i] = 1.0 / 40;
    // The thread's own processor time: the machine may be shared.
    auto cpu = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
    };
    const double t0 = cpu();
    const double s = theoreticalHetSensitivity(q, d, 10000, 3.0);
    const double seconds = cpu() - t0;
    EXPECT_GT(s, 0.9);
    // ~0.85 s alone on the development machine and up to ~1.1 s with every
    // core busy; a draw-by-draw sampler takes ~1.9 s there.
    EXPECT_LT(seconds, 1.5);
}

}  // namespace
