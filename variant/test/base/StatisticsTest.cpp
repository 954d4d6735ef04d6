/*
 * Checks the rank sum z-score, the 2x2 table probability and the binomial density against slower
 * calculations done here by other means. Raw samples go through tie_table to become the input of
 * rank_sum_z, while the same samples go through mid_ranks to reach the expected value. Small
 * groups are compared with brute_exact, which counts subsets, and larger ones with direct_normal,
 * which writes out the tie-corrected formula. Table probabilities are compared with a log-gamma
 * form, and invalid input has its own expected results.
 */
#include "base/Statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

namespace {

using Ties = std::vector<std::pair<int, int>>;

// Tie table of two raw samples, in ascending value order.
Ties tie_table(const std::vector<int>& A, const std::vector<int>& B) {
    // The map sorts by value, and a new key starts at {0, 0}, so a value found in one sample only
    // still gets a zero count for the other.
    std::map<int, std::pair<int, int>> m;
    for (int v : A) m[v].first++;
    for (int v : B) m[v].second++;
    Ties t;
    for (const auto& e : m) t.push_back(e.second);
    return t;
}

// Mid-ranks of the pooled values.
std::vector<double> mid_ranks(const std::vector<int>& pooled) {
    std::vector<double> r(pooled.size());
    for (size_t i = 0; i < pooled.size(); ++i) {
        int below = 0, equal = 0;
        for (int v : pooled) {
            below += v < pooled[i];
            equal += v == pooled[i];
        }
        // Equal values share the mean of the ranks they occupy: in {7, 7, 9} each 7 gets 0 + 3 /
        // 2.0 = 1.5 and the 9 gets 2 + 1 = 3.
        r[i] = below + (equal + 1) / 2.0;
    }
    return r;
}

// Exact z by brute force over every subset of the pooled values.
double brute_exact(const std::vector<int>& A, const std::vector<int>& B) {
    // A goes in first, so the first a ranks are A's and their sum is the observed one.
    std::vector<int> pooled = A;
    pooled.insert(pooled.end(), B.begin(), B.end());
    const std::vector<double> r = mid_ranks(pooled);
    const int n = static_cast<int>(pooled.size()), a = static_cast<int>(A.size());
    double obs = 0;
    for (int i = 0; i < a; ++i) obs += r[i];
    double below = 0, equal = 0, total = 0;
    // Each mask with a bits set is one way to choose group A. The shift needs n below 32; the
    // largest case here has 18 values, which makes 262144 masks.
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        if (__builtin_popcount(mask) != a) continue;
        double s = 0;
        for (int i = 0; i < n; ++i)
            if (mask >> i & 1) s += r[i];
        total += 1;
        // Rank sums equal to the observed one are counted apart, since they enter p with half
        // weight.
        if (s < obs - 1e-9) below += 1;
        else if (s < obs + 1e-9) equal += 1;
    }
    // Inverse normal CDF by bisection on erfc.
    const double p = (below + 0.5 * equal) / total;
    // The observed subset is itself among the equal ones, so p lies strictly between 0 and 1 and
    // the quantile is finite. Each step moves the bound on the side of mid that cannot hold it.
    double lo = -10, hi = 10;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// The z-score from the normal approximation, with tie and continuity corrections. It needs at
// least two distinct values, or the variance under the root is 0.
double direct_normal(int mode, const std::vector<int>& A, const std::vector<int>& B) {
    std::vector<int> pooled = A;
    pooled.insert(pooled.end(), B.begin(), B.end());
    const std::vector<double> r = mid_ranks(pooled);
    const double a = A.size(), b = B.size(), n = a + b;
    double rankSum = 0;
    for (size_t i = 0; i < A.size(); ++i) rankSum += r[i];
    // U counts the pairs in which A's value is the higher, with ties as a half; subtracting
    // a(a+1)/2 removes the ranks A would have on its own.
    const double U = rankSum - a * (a + 1) / 2;
    double T = 0;
    for (const auto& e : tie_table(A, B)) {
        const double t = e.first + e.second;
        T += t * (t * t - 1);
    }
    // Twice the distance of U from its mean ab/2. On this doubled scale the continuity correction
    // of a half is 1, and the variance has a divisor of 3 in place of 12.
    const double diff = 2 * U - a * b;
    // A nonzero mode fixes the direction of the correction; mode 0 moves diff towards zero. For
    // 1..10 against 11..20, diff is -100 and mode 0 gives -99 / sqrt(700), about -3.74.
    const double s = mode ? (mode > 0 ? 1 : -1) : (diff > 0) - (diff < 0);
    return (diff - s) / std::sqrt(a * b * (n + 1) * (1 - T / (n * n * n - n)) / 3);
}

struct Samples {
    std::vector<int> A, B;
};

// No group here has more than 9 values, which keeps the enumeration in brute_exact short.
TEST(StatisticsTest, RankSumExactPathMatchesEnumeration) {
    const Samples cases[] = {
        {{2}, {1}},
        {{1, 2, 3}, {4, 5, 6}},
        {{30, 30, 31, 20}, {30, 25, 25, 31, 40}},
        {{5, 5, 5, 6, 7, 8, 1, 2, 9}, {5, 5, 3, 3, 4, 4, 10, 11, 0}},
        {{7, 7, 7}, {7, 7}},
        {{1, 1, 1, 1, 1, 1, 1, 1, 2}, {1}},
    };
    for (const Samples& c : cases) {
        const Ties t = tie_table(c.A, c.B);
        const double want = brute_exact(c.A, c.B);
        for (int mode : {-1, 0, 1}) {  // the exact path ignores the mode
            SCOPED_TRACE(testing::Message() << "a=" << c.A.size() << " b=" << c.B.size() << " mode=" << mode);
            EXPECT_NEAR(rank_sum_z(mode, c.A.size(), c.B.size(), t), want, 1e-9);
        }
    }
    // Random groups up to 9 each, with ties (few values) and without (the
    // table of U counts).
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const int a = 1 + int(rng() % 9), b = 1 + int(rng() % 9);
        // Odd rounds draw from five values, so ties are common; even rounds draw from 1000 and
        // reject repeats.
        const int range = round % 2 ? 5 : 1000;
        std::vector<int> A, B, seen;
        auto draw = [&] {
            for (;;) {
                int v = int(rng() % range);
                // The list is shared by A and B, so in even rounds no value repeats across the
                // groups either.
                if (range == 5 || std::find(seen.begin(), seen.end(), v) == seen.end()) {
                    seen.push_back(v);
                    return v;
                }
            }
        };
        for (int i = 0; i < a; ++i) A.push_back(draw());
        for (int i = 0; i < b; ++i) B.push_back(draw());
        const double want = brute_exact(A, B), got = rank_sum_z(-1, a, b, tie_table(A, B));
        if (std::isinf(want)) EXPECT_EQ(got, want) << round;
        else EXPECT_NEAR(got, want, 1e-9) << round;
    }
    // One value to pin the quantile: two arrangements, A above: p = 0.75.
    EXPECT_NEAR(rank_sum_z(0, 1, 1, {{0, 1}, {1, 0}}), 0.6744897501960817, 1e-12);
}

// Each case has at least 10 values in one group, and here the mode does change the result.
TEST(StatisticsTest, RankSumNormalApproximation) {
    const Samples cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {{3, 3, 3, 4, 4, 9, 1, 1, 7, 7, 7, 2}, {3, 4, 4, 8, 8}},
        {{20, 20, 25, 30, 30, 30}, {20, 22, 25, 25, 30, 31, 31, 31, 40, 40, 41}},
        {{5, 6}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
    };
    for (const Samples& c : cases) {
        const Ties t = tie_table(c.A, c.B);
        for (int mode : {-1, 0, 1}) {
            SCOPED_TRACE(testing::Message() << "a=" << c.A.size() << " b=" << c.B.size() << " mode=" << mode);
            EXPECT_NEAR(rank_sum_z(mode, c.A.size(), c.B.size(), t), direct_normal(mode, c.A, c.B), 1e-12);
        }
    }
    // A entirely below B: strongly negative; swapping the groups flips the sign.
    const Ties low = tie_table(cases[0].A, cases[0].B);
    Ties high;
    // Mode 0 is needed for the sign flip below, as its correction turns with the difference; a
    // fixed mode would move both results the same way.
    for (const auto& e : low) high.push_back({e.second, e.first});
    EXPECT_LT(rank_sum_z(0, 10, 10, low), -3.5);
    EXPECT_NEAR(rank_sum_z(0, 10, 10, high), -rank_sum_z(0, 10, 10, low), 1e-12);
    // Here T = 15 * 224 = 3360 = n^3 - n, so the variance is 0 and direct_normal has no answer;
    // the expected 0 is given outright.
    EXPECT_EQ(rank_sum_z(-1, 12, 3, {{12, 3}}), 0.0);  // everything ties
    // A row without counts must do no harm, and n^3 = 1.25e20 would not fit a 64-bit integer.
    EXPECT_EQ(rank_sum_z(1, 3000000, 2000000, {{0, 0}, {3000000, 2000000}}), 0.0);
    // Large samples stay finite.
    const double big = rank_sum_z(0, 3000000, 2000000, {{1000000, 1500000}, {2000000, 500000}});
    EXPECT_TRUE(std::isfinite(big));
    // A holds more of the higher value: 2U - ab is 2.5e12, which puts z near 913.
    EXPECT_GT(big, 100);
}

TEST(StatisticsTest, RankSumInvalidInput) {
    EXPECT_TRUE(std::isnan(rank_sum_z(0, 0, 3, {{0, 3}})));
    EXPECT_TRUE(std::isnan(rank_sum_z(0, 3, 0, {{3, 0}})));
    EXPECT_TRUE(std::isnan(rank_sum_z(0, 2, 2, {{1, 1}})));        // counts short of the sizes
    EXPECT_TRUE(std::isnan(rank_sum_z(0, 20, 20, {{20, 19}})));    // same on the normal path
    // The counts do add up to 1 and 1, so the negative one has to be noticed by itself.
    EXPECT_TRUE(std::isnan(rank_sum_z(0, 1, 1, {{2, 1}, {-1, 0}})));
}

// Ways to fill both rows divided by ways to fill the first column, taken in logs so that large
// factorials do not overflow. For {3, 1, 1, 3} this is 4 * 4 / 70.
double hypergeometric(int a, int b, int c, int d) {
    auto lc = [](int n, int k) { return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0); };
    return std::exp(lc(a + b, a) + lc(c + d, c) - lc(a + b + c + d, a + c));
}

TEST(StatisticsTest, ContingencyProbability) {
    const ContingencyTable cases[] = {{3, 1, 1, 3}, {10, 0, 0, 10}, {1, 9, 11, 3}, {250, 300, 20, 5}, {0, 5, 7, 2}};
    for (const ContingencyTable& t : cases) {
        SCOPED_TRACE(testing::Message() << t.r1c1 << " " << t.r1c2 << " " << t.r2c1 << " " << t.r2c2);
        const double want = hypergeometric(t.r1c1, t.r1c2, t.r2c1, t.r2c2);
        EXPECT_NEAR(t.probability(), want, 1e-12 * std::max(want, 1e-300) + 1e-300);
        EXPECT_NEAR(t.probability(true), std::log(want), 1e-9);
        // The transposed table has the same probability.
        ContingencyTable tr{t.r1c1, t.r2c1, t.r1c2, t.r2c2};
        EXPECT_NEAR(tr.probability(), t.probability(), 1e-12 * want + 1e-300);
    }
    // All tables with the margins of (3, 2, 1, 4) sum to 1.
    double sum = 0;
    // The row sums 5 and 5 and the column sums 4 and 6 leave one free cell, a, from 0 to 4; the
    // weights 5, 50, 100, 50 and 5 add up to C(10, 4) = 210.
    for (int a = 0; a <= 4; ++a) {
        ContingencyTable t{a, 5 - a, 4 - a, 1 + a};
        if (t.r2c2 >= 0 && t.r1c2 >= 0 && t.r2c1 >= 0) sum += t.probability();
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);

    // With an empty row or column only one table fits the margins, so its probability is exactly 1
    // and the log exactly 0.
    const ContingencyTable zeroMargin[] = {{0, 0, 3, 4}, {3, 4, 0, 0}, {0, 3, 0, 4}, {3, 0, 4, 0}, {0, 0, 0, 0}};
    for (const ContingencyTable& t : zeroMargin) {
        EXPECT_EQ(t.probability(), 1.0);
        EXPECT_EQ(t.probability(true), 0.0);
    }
    EXPECT_EQ(ContingencyTable(-1, 3, 2, 2).probability(), 0.0);
}

TEST(StatisticsTest, BinomialDensity) {
    // 120 is C(10, 3) and 0.008 is 0.2 cubed.
    EXPECT_NEAR(binomial_density(3, 10, 0.2), 120 * 0.008 * std::pow(0.8, 7), 1e-15);
    // At p = 0 or 1 the only possible count has density exactly 1, a case where a plain log form
    // would meet 0 * log 0.
    EXPECT_EQ(binomial_density(0, 5, 0.0), 1.0);
    EXPECT_EQ(binomial_density(5, 5, 1.0), 1.0);
    // A count outside 0..n is merely impossible and gives 0, whereas a p outside 0..1 gives NaN.
    EXPECT_EQ(binomial_density(6, 5, 0.5), 0.0);
    EXPECT_EQ(binomial_density(-1, 5, 0.5), 0.0);
    EXPECT_TRUE(std::isnan(binomial_density(1, 5, 1.5)));
}

}  // namespace
