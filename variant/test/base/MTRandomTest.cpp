#include "base/MTRandom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TestUtil.h"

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

// A million draws against numpy's MT19937 started from the same 624 state
// words (the seeding scramble written out in Python).
TEST(MTRandomTest, MillionDrawsEqualNumpy) {
    testutil::TempDir dir;
    const int n = 1000000;
    for (int seed : {25, 1, -7}) {
        MTRandom r(seed);
        std::vector<double> draws(n);
        for (double& d : draws) d = r.nextDouble();
        const std::string bin = dir.path + "/draws.bin";
        FILE* f = fopen(bin.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(draws.data(), sizeof(double), n, f);
        fclose(f);
        testutil::writeFile(dir.path + "/mt.py", R"(import sys
import numpy as np
seed, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
x = seed & 0xffffffff
key = []
for step in range(675):
    x = (69069 * x + 1) & 0xffffffff
    if step >= 51:
        key.append(x)
g = np.random.MT19937()
g.state = {'bit_generator': 'MT19937', 'state': {'key': np.array(key, dtype=np.uint32), 'pos': 624}}
raw = g.random_raw(n).astype(np.float64) * 2.3283064365386963e-10
raw = np.clip(raw, 1.1641532185403984e-10, 0.9999999998835847)
ours = np.fromfile(path)
bad = np.nonzero(ours != raw)[0]
print('mismatches', len(bad), bad[:5])
)");
        int st = 0;
        const std::string out = testutil::run("/usr/bin/python3 " + dir.path + "/mt.py " + std::to_string(seed) + " " +
                                                  bin + " " + std::to_string(n) + " 2>&1",
                                              &st);
        ASSERT_EQ(0, st) << "python3 with numpy is needed: " << out;
        EXPECT_EQ(0u, out.find("mismatches 0 ")) << seed << ": " << out;
    }
}

}  // namespace

// The integer index draw is the truncated product with nextDouble, draw for
// draw, on both sides of the bound where the product stops being exact.
TEST(MTRandomTest, IndexDrawsEqualScaledDoubles) {
    MTRandom a(7), b(7);
    for (int k : {1, 2, 3, 14, 1000, 65536, (1 << 21) - 1, 1 << 21, 250000000})
        for (int d = 0; d < 20000; ++d) ASSERT_EQ((int)(k * a.nextDouble()), b.nextIndex(k)) << "k " << k << " draw " << d;
}

// A whole shuffle's index draws taken at once equal nextIndex(n), (n - 1), ...
// drawn one by one, across state regenerations and the exact-product bound,
// and leave the stream where the single draws would; so does a shuffle of
// values, which swaps by those draws.
TEST(MTRandomTest, ShuffleIndexesEqualSingleDraws) {
    MTRandom a(11), b(11), c(11);
    for (int n : {1, 2, 623, 624, 625, 1250, 5000, (1 << 21) + 3}) {
        std::vector<int> got(n);
        a.drawShuffleIndexes(n, got.data());
        std::vector<double> want(n), shuffled(n);
        for (int i = 0; i < n; ++i) want[i] = shuffled[i] = i;
        c.shuffle(shuffled.data(), n);
        for (int t = 0; t < n; ++t) {
            const int j = b.nextIndex(n - t);
            ASSERT_EQ(j, got[t]) << "n " << n << " draw " << t;
            std::swap(want[n - 1 - t], want[j]);
        }
        ASSERT_EQ(want, shuffled) << n;
        const uint32_t next = b.nextWord();
        ASSERT_EQ(next, a.nextWord()) << n;
        ASSERT_EQ(next, c.nextWord()) << n;
    }
}

// Two shuffles with their swaps interleaved equal one shuffle after the
// other, from any place in the state (the two drawing from one state or
// across regenerations), and leave the stream where those would. Moving on
// and taking back draws agree with drawing them.
TEST(MTRandomTest, InterleavedShufflesAndRewindsEqualSingleDraws) {
    for (int skip : {0, 5, 300, 623, 624})
        for (int n : {1, 2, 100, 311, 312, 313, 624, 700, 3000}) {
            MTRandom a(13), b(13);
            for (int d = 0; d < skip; ++d) a.nextWord(), b.nextWord();
            std::vector<double> x(n), y(n), u(n), v(n);
            for (int i = 0; i < n; ++i) x[i] = y[i] = u[i] = v[i] = i * 0.5 - 3;
            std::vector<uint32_t> words(2 * (size_t)n);
            a.shuffleTwo(x.data(), y.data(), n, words.data());
            b.shuffle(u.data(), n);
            b.shuffle(v.data(), n);
            ASSERT_EQ(u, x) << "skip " << skip << " n " << n;
            ASSERT_EQ(v, y) << "skip " << skip << " n " << n;
            ASSERT_EQ(b.nextWord(), a.nextWord()) << "skip " << skip << " n " << n;
        }
    for (int skip : {0, 1, 400, 623})
        for (int k : {0, 1, 223, 224, 625, 2000}) {
            MTRandom a(17), b(17);
            for (int d = 0; d < skip; ++d) a.nextWord(), b.nextWord();
            a.discard(k);
            for (int d = 0; d < k; ++d) b.nextWord();
            ASSERT_EQ(b.nextWord(), a.nextWord()) << "skip " << skip << " discard " << k;
        }
    MTRandom a(19);
    a.nextWord();
    const int left = a.drawsLeftInState();
    EXPECT_EQ(623, left);
    std::vector<uint32_t> first;
    for (int d = 0; d < 400; ++d) first.push_back(a.nextWord());
    EXPECT_EQ(left - 400, a.drawsLeftInState());
    a.unread(300);
    for (int d = 100; d < 400; ++d) ASSERT_EQ(first[d], a.nextWord()) << d;
}
