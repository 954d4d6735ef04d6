// The per-count digamma and lgamma tables are filled block by block on
// first use, by whichever thread asks first.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "algo/onco/SomaticLikelihoodModel.h"
#include "base/MathUtils.h"

namespace somatic_count_tables_test {

typedef SomaticLikelihoodModel M;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every entry, bit for bit, against the formulas, read by eight threads at
// once from different ends of each block so that blocks are filled while
// other threads wait on them, and the last entry of a block comes first.
TEST(SomaticCountTablesTest, EveryCountMatchesTheFormulasFromAnyThread) {
    const int kCounts = 1 << 16, kThreads = 8;
    std::vector<int> bad(kThreads, 0), firstBad(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCounts; ++i) {
                // Thread t walks the counts in a stride order of its own.
                const int k = (t % 2 ? kCounts - 1 - i : i);
                const int n = int((unsigned(k) * (2u * unsigned(t) + 1u) + 1023u * unsigned(t)) % unsigned(kCounts));
                if (n == 0) continue;
                if (!sameBits(M::digammaInt(n), M::digamma(double(n))) ||
                    !sameBits(M::lgammaInt(n), log_gamma(double(n)))) {
                    if (bad[size_t(t)]++ == 0) firstBad[size_t(t)] = n;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[size_t(t)], 0) << "thread " << t << ", first count " << firstBad[size_t(t)];
    // Past the tables the formulas answer directly.
    for (int n : {65536, 65537, 1 << 20}) {
        EXPECT_TRUE(sameBits(M::digammaInt(n), M::digamma(double(n)))) << n;
        EXPECT_TRUE(sameBits(M::lgammaInt(n), log_gamma(double(n)))) << n;
    }
}

}  // namespace somatic_count_tables_test
