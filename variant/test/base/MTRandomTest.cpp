#include "base/MTRandom.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<double> draws(MTRandom& r, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(r.nextDouble());
    return v;
}

TEST(MTRandomTest, KnownStreams) {
    struct Case {
        int seed;
        std::vector<double> first;
    };
    const Case cases[] = {
        {25, {0.4161184262484312, 0.6947636536788195, 0.1488006366416812}},
        {1, {0.2655086631421, 0.37212389963679016}},
    };
    for (const Case& c : cases) {
        MTRandom r(c.seed);
        const std::vector<double> got = draws(r, (int)c.first.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.first[i], 1e-15) << c.seed << " #" << i;
    }
}

TEST(MTRandomTest, ReseedRestartsTheStream) {
    // Past one state regeneration (624 words) and back.
    MTRandom fresh(25);
    const std::vector<double> want = draws(fresh, 1500);
    MTRandom r(25);
    draws(r, 700);
    r.reseed(-1);
    EXPECT_EQ(draws(r, 1500), want);
    r.reseed(1);
    MTRandom one(1);
    EXPECT_EQ(draws(r, 10), draws(one, 10));
    r.reseed(-1);  // the seed last given is now 1
    MTRandom again(1);
    EXPECT_EQ(draws(r, 10), draws(again, 10));
    for (double x : want) {
        EXPECT_GT(x, 0.0);
        EXPECT_LT(x, 1.0);
    }
}

// Built before main: the process-wide generator gives the stream of 25.
TEST(MTRandomTest, ProcessWideState) {
    segmentation_random.reseed(-1);
    EXPECT_NEAR(segmentation_random.nextDouble(), 0.4161184262484312, 1e-15);
    segmentation_random.reseed(-1);
    EXPECT_TRUE(segmentation_boundaries.empty());
    EXPECT_TRUE(exponential_variate_table.empty());
}

}  // namespace
