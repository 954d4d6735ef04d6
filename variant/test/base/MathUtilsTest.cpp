/*
 * Checks log-space arithmetic, factorials, binomials, quality tables and the digamma function
 * against independently computed values. Functions that round or approximate are held to a
 * tolerance, while table entries are mostly compared bit for bit, which works only if the expected
 * value is computed with the same operations in the same order. Infinities, NaN, empty ranges and
 * out-of-range arguments have their own cases, because callers can see those results.
 */
#include "base/MathUtils.h"

#include "base/Exception.h"
#include "base/MathTableFormulas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

const double INF = std::numeric_limits<double>::infinity();

// The reference leaves log space, so it holds only while 10^a fits a double: -300 still works, but
// at -400 both powers would underflow to 0 and the result would be -INF.
double direct_add(double a, double b) { return std::log10(std::pow(10.0, a) + std::pow(10.0, b)); }

TEST(MathUtilsTest, Log10AddMatchesDirectComputation) {
    // Rounding the gap to 1e-4 costs at most 0.5 * 0.5e-4 in the result.
    const double cases[][2] = {{0, 0},       {-1, -1.5},     {-1.5, -1},        {-300, -300.00004},
                               {2, 2 - 7.9}, {-3, -10.9999}, {-0.2, -0.2 - 4.2}, {5e-5, 0},
                               {100, 99.9},  {-7.99995, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << ", " << c[1]);
        // The rounding bound above is 2.5e-5; 3e-5 leaves a little room for the reference's own
        // error.
        EXPECT_NEAR(log10_add(c[0], c[1]), direct_add(c[0], c[1]), 3e-5);
        // Swapping the arguments must not change even the last bit, hence the exact comparison.
        EXPECT_EQ(log10_add(c[0], c[1]), log10_add(c[1], c[0]));
    }
}

// The tables are generated at build time: every entry must carry the bits
// this platform's libm gives (a stale or mis-printed table fails here).
TEST(MathUtilsTest, GeneratedTablesEqualLibm) {
    // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
    auto same = [](double a, double b) { return memcmp(&a, &b, sizeof a) == 0; };
    for (int i = 0; i < LOG10_ADD_STEPS - 1; ++i) {
        // A gap of i steps reads entry i, added to 0.
        ASSERT_TRUE(same(log10_add(0.0, -i / 10000.0), log10_add_entry(i))) << "log10_add step " << i;
    }
    for (int hi = 0; hi < 255; ++hi)
        for (int lo = 0; lo <= hi; ++lo) {
            const double v = match_to_match_entry(lo, hi);
            // The float table must hold the double entry narrowed once, not a value computed in
            // float.
            const float f = static_cast<float>(v);
            const int idx = match_to_match_index(lo, hi);
            ASSERT_TRUE(same(match_to_match_table[idx], v)) << "match (" << lo << ", " << hi << ")";
            ASSERT_EQ(memcmp(&match_to_match_table_f[idx], &f, sizeof f), 0) << "match_f (" << lo << ", " << hi << ")";
        }
}

TEST(MathUtilsTest, Log10AddEdges) {
    EXPECT_EQ(log10_add(-2, -10), -2);  // gap of exactly 8: the larger alone
    EXPECT_EQ(log10_add(-12.5, -2), -2);
    EXPECT_EQ(log10_add(-INF, -3.25), -3.25);
    EXPECT_EQ(log10_add(-3.25, -INF), -3.25);
    // Subtracting equal infinities gives NaN, so this pair cannot be settled by its gap alone.
    EXPECT_EQ(log10_add(-INF, -INF), -INF);
    EXPECT_EQ(log10_add(INF, 1), INF);
    EXPECT_EQ(log10_add(INF, -INF), INF);
    EXPECT_TRUE(std::isnan(log10_add(NAN, 1)));
    EXPECT_TRUE(std::isnan(log10_add(1, NAN)));
    // NaN must win even where the other argument is -INF and would otherwise simply yield its
    // partner.
    EXPECT_TRUE(std::isnan(log10_add(-INF, NAN)));
}

TEST(MathUtilsTest, Log10SumPow10) {
    std::vector<double> v = {-1, -2, -INF, -1.5};
    double direct = std::log10(0.1 + 0.01 + std::pow(10, -1.5));
    EXPECT_NEAR(log10_sum_pow10(v.data(), v.data() + v.size()), direct, 1e-12);
    // Far below double range in linear space, still exact relative to the max.
    std::vector<double> tiny = {-400, -400};
    // 10^-400 underflows to 0 in a double, so the maximum has to be factored out first: -400 +
    // log10(1 + 1), about -399.699.
    EXPECT_NEAR(log10_sum_pow10(tiny.data(), tiny.data() + 2), -400 + std::log10(2.0), 1e-12);
    std::vector<double> none = {-INF, -INF};
    EXPECT_EQ(log10_sum_pow10(none.data(), none.data() + 2), -INF);
    // An empty range is an empty sum, 0, whose log is -INF.
    EXPECT_EQ(log10_sum_pow10(none.data(), none.data()), -INF);
}

TEST(MathUtilsTest, NormalizeLog10Modes) {
    const std::vector<double> in = {-1, -2, -INF, -1.5};
    const double m = -1;
    // With the maximum m factored out, the terms are 1, 0.1 and 0.316, so s = log10(1.416) = 0.151
    // and the log of the total is m + s. The first entry therefore becomes -1 + 1 - 0.151 = -0.151
    // in log form, or 0.706 as a probability.
    const double s = std::log10(1 + 0.1 + std::pow(10, -0.5));
    struct Case {
        bool takeLog, maxOnly;
        std::vector<double> want;
    } cases[] = {
        {false, true, {0, -1, -INF, -0.5}},
        {true, true, {0, -1, -INF, -0.5}},  // maxOnly wins
        {true, false, {-1 - m - s, -2 - m - s, -INF, -1.5 - m - s}},
        {false, false,
         {std::pow(10, -1 - m - s), std::pow(10, -2 - m - s), 0, std::pow(10, -1.5 - m - s)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "takeLog=" << c.takeLog << " maxOnly=" << c.maxOnly);
        // The function overwrites its range, so each case starts from a new copy.
        std::vector<double> v = in;
        normalize_log10(v.data(), v.data() + v.size(), c.takeLog, c.maxOnly);
        for (size_t i = 0; i < v.size(); ++i) {
            // The difference of two equal infinities is NaN, so -INF is compared exactly rather
            // than within a tolerance.
            if (std::isinf(c.want[i])) EXPECT_EQ(v[i], c.want[i]);
            else EXPECT_NEAR(v[i], c.want[i], 1e-12);
        }
    }
    std::vector<double> p = in;
    normalize_log10(p.data(), p.data() + p.size(), false, false);
    EXPECT_NEAR(p[0] + p[1] + p[2] + p[3], 1.0, 1e-12);

    double untouched[2] = {-3, -4};
    // Empty ranges in either mode must return without touching the element the pointers refer to.
    normalize_log10(untouched, untouched, false, false);
    normalize_log10(untouched + 1, untouched + 1, true, true);
    EXPECT_EQ(untouched[0], -3);
    EXPECT_EQ(untouched[1], -4);
}

TEST(MathUtilsTest, Log10IntAndFactorial) {
    EXPECT_EQ(log10_int(0), -INF);
    EXPECT_TRUE(std::isnan(log10_int(-1)));
    EXPECT_EQ(log10_int(1), 0);
    EXPECT_NEAR(log10_int(1000), 3, 1e-15);
    EXPECT_NEAR(log10_int(1000000), 6, 1e-15);  // beyond the table

    EXPECT_EQ(log10_factorial(0), 0);
    EXPECT_EQ(log10_factorial(1), 0);
    EXPECT_NEAR(log10_factorial(5), std::log10(120.0), 1e-14);
    EXPECT_TRUE(std::isnan(log10_factorial(-1)));
    // The sizes cluster around 10000, where the built-in entries end, to catch a jump at that
    // edge.
    for (int n : {20, 170, 5000, 9999, 10000, 10001, 50000, 2000000}) {
        SCOPED_TRACE(n);
        // lgamma(n + 1) is ln(n!), and dividing by ln(10) turns it into log10. The tolerance grows
        // with the size of the result but does not fall below 1e-9.
        EXPECT_NEAR(log10_factorial(n), std::lgamma(n + 1.0) / std::log(10.0), 1e-9 * std::max(1.0, std::lgamma(n + 1.0)));
        // Table and computed values must join without a step.
        EXPECT_NEAR(log10_factorial(n) - log10_factorial(n - 1), std::log10(double(n)), 1e-8);
    }
    // The built-in part of the tables, bit for bit: the running sum in
    // extended precision that a table grown at run time uses too.
    long double sum = 0;
    int wrong = 0;
    for (int i = 1; i < 10000; ++i) {
        // The terms must be added in this order and rounded to double only when compared, or the
        // last bits would differ.
        sum += std::log10(static_cast<long double>(i));
        // The counter moves only on a mismatch, and after five reports the rest are counted
        // silently.
        if ((log10_int(i) != std::log10(double(i)) || log10_factorial(i) != static_cast<double>(sum)) && ++wrong <= 5)
            ADD_FAILURE() << "log10 table entry " << i;
    }
    EXPECT_EQ(0, wrong);
}

TEST(MathUtilsTest, FactorialTable) {
    EXPECT_EQ(factorials[0], 1);
    EXPECT_EQ(factorials[1], 1);
    EXPECT_EQ(factorials[13], 6227020800LL);  // the first past 32 bits
    // 20! is the largest factorial that fits a signed 64-bit integer.
    EXPECT_EQ(factorials[20], 2432902008176640000LL);
    for (int n = 1; n <= 20; ++n) EXPECT_EQ(factorials[n], factorials[n - 1] * n) << n;
}

TEST(MathUtilsTest, BinomialCoefficient) {
    // C(5, 2) = 10, so its log10 is 1.
    EXPECT_NEAR(log10_binomial_coeff(5, 2), 1.0, 1e-14);
    EXPECT_NEAR(log10_binomial_coeff(52, 5), std::log10(2598960.0), 1e-12);
    EXPECT_EQ(log10_binomial_coeff(7, 0), 0);
    EXPECT_EQ(log10_binomial_coeff(7, 7), 0);
    EXPECT_TRUE(std::isnan(log10_binomial_coeff(3, 4)));
    EXPECT_TRUE(std::isnan(log10_binomial_coeff(3, -1)));
}

TEST(MathUtilsTest, BinomialProb) {
    // 10 trials at p = 0.2, 3 successes: 120 * 0.008 * 0.8^7.
    EXPECT_NEAR(log10_binomial_prob(10, 3, std::log10(0.2)), std::log10(120 * 0.008 * std::pow(0.8, 7)), 1e-12);
    EXPECT_NEAR(log10_binomial_prob(4, 4, std::log10(0.5)), 4 * std::log10(0.5), 1e-12);
    EXPECT_EQ(log10_binomial_prob(4, 1, -INF), -INF);  // probability 0 of any success
    // The last term is dropped for 0 < lp <= 1e-18.
    EXPECT_NEAR(log10_binomial_prob(3, 1, 1e-19), std::log10(3.0), 1e-15);

    struct NanCase {
        int n, k;
        double lp;
    } nans[] = {{5, 2, 0.1}, {5, 2, 2e-18}, {5, -1, -1}, {5, 6, -1}, {5, 0, -INF}, {5, 5, 0.0}, {5, 2, NAN}};
    for (const auto& c : nans) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.k << " " << c.lp);
        EXPECT_TRUE(std::isnan(log10_binomial_prob(c.n, c.k, c.lp)));
    }
    // lp = 0 with k < n is log 0.
    EXPECT_EQ(log10_binomial_prob(5, 3, 0.0), -INF);
}

TEST(MathUtilsTest, ExtendTablesKeepsValues) {
    // Both arguments lie past the 10000 built-in entries, and their values are taken before the
    // tables grow.
    const double before = log10_factorial(12345);
    const double intBefore = log10_int(23456);
    extend_log10_tables(30000);
    extend_log10_tables(5);  // never shrinks
    EXPECT_NEAR(log10_factorial(12345), before, 1e-9);
    EXPECT_NEAR(log10_int(23456), intBefore, 1e-15);
    EXPECT_NEAR(log10_factorial(29999) - log10_factorial(29998), std::log10(29999.0), 1e-8);
    // 29999 and 30000 sit at the requested size, so a missing last entry or a step at the new end
    // would show here.
    EXPECT_NEAR(log10_factorial(30000) - log10_factorial(29999), std::log10(30000.0), 1e-8);
}

TEST(MathUtilsTest, QualityTables) {
    const int qs[] = {0, 1, 10, 20, 30, 45, 93, 127};
    for (int q : qs) {
        SCOPED_TRACE(q);
        EXPECT_DOUBLE_EQ(qual_error_table[q], std::pow(10.0, -q / 10.0));
        // The tolerance is relative, since the entries shrink from 1 to about 2e-13.
        EXPECT_NEAR(qual_error_table_f[q], qual_error_table[q], 1e-6 * qual_error_table[q]);
    }
    EXPECT_EQ(qual_error_table[0], 1.0);
    // The other two names must refer to the same storage, not to copies.
    EXPECT_EQ(&errorProbabilityTable[0], &qual_error_table[0]);
    EXPECT_EQ(&phred_error_table[0], &qual_error_table[0]);
}

TEST(MathUtilsTest, MatchToMatchTable) {
    // The expected value is 1 - d, floored at 0, where d = 10^(-lo/10) + 10^(-hi/10). For (30, 30)
    // d is 0.001 + 0.001, giving 0.998.
    struct Case {
        int lo, hi;
        double want;
    } cases[] = {
        {0, 0, 0.0},                       // d = 2
        {0, 254, 0.0},                     // d = 1
        {3, 3, 0.0},                       // d = 2 * 10^-0.3 > 1
        {4, 4, 1 - 2 * std::pow(10, -0.4)},
        {30, 30, 0.998},
        {20, 40, 1 - 0.01 * 1.01},
        {20, 100, 1 - 0.01 * (1 + 1e-8)},  // gap 80 keeps the second factor
        {20, 101, 0.99},                   // gap 81 drops it
        {254, 254, 1 - 2 * std::pow(10, -25.4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << "," << c.hi);
        const int i = match_to_match_index(c.lo, c.hi);
        EXPECT_NEAR(match_to_match_table[i], c.want, 1e-15);
        EXPECT_FLOAT_EQ(match_to_match_table_f[i], static_cast<float>(match_to_match_table[i]));
    }
    // The highest pair must land in the last slot, which ties the index formula to the declared
    // size.
    EXPECT_EQ(match_to_match_index(254, 254), MATCH_TO_MATCH_SIZE - 1);
}

// The start-up tables are filled in parts on several threads: every entry,
// whichever part wrote it, equals its formula bit for bit.
TEST(MathUtilsTest, StartUpTablesEqualTheirFormulasEverywhere) {
    int wrong = 0;
    // 80000 steps of 1e-4 cover the gaps below 8, the point from which the larger argument is
    // returned alone.
    for (int i = 0; i < 80000; ++i) {
        const double want = std::log10(1.0 + std::pow(10.0, -i / 10000.0));
        if (log10_add(0.0, -(i / 10000.0)) != want && ++wrong <= 5) ADD_FAILURE() << "log10_add gap step " << i;
    }
    const double log10e = std::log10(std::exp(1.0));
    for (int hi = 0; hi <= 254; ++hi) {
        for (int lo = 0; lo <= hi; ++lo) {
            double d = std::pow(10.0, -lo / 10.0);
            if (hi - lo <= 80) d *= 1.0 + std::pow(10.0, -(hi - lo) / 10.0);
            // Mathematically this is 1 - d, but the detour through log1p rounds differently, so
            // the expectation has to take it too. Without the floor, a d above 1, such as 2 for
            // (0, 0), would give NaN.
            const double want = d >= 1.0 ? 0.0 : std::pow(10.0, log10e * std::log1p(-d));
            const int k = match_to_match_index(lo, hi);
            if ((match_to_match_table[k] != want || match_to_match_table_f[k] != static_cast<float>(want)) &&
                ++wrong <= 5)
                ADD_FAILURE() << "match_to_match " << lo << "," << hi;
        }
    }
    for (int q = 0; q < 128; ++q)
        if (qual_error_table[q] != std::pow(10.0, -q / 10.0) && ++wrong <= 5) ADD_FAILURE() << "quality " << q;
    EXPECT_EQ(0, wrong);
}

TEST(MathUtilsTest, Digamma) {
    const double gamma = 0.57721566490153286;
    EXPECT_NEAR(DPSI(1), -gamma, 1e-15);
    EXPECT_NEAR(DPSI(0.5), -gamma - 2 * std::log(2.0), 1e-14);
    // For a whole number n the value is 1 + 1/2 + ... + 1/(n - 1) - gamma, so 4 uses three terms.
    EXPECT_NEAR(DPSI(4), 1 + 0.5 + 1.0 / 3 - gamma, 1e-14);
    EXPECT_NEAR(DPSI(-0.5), 0.03648997397857652, 1e-14);
    // For large x the function approaches ln(x) - 1/(2x), and 1/(2x) is 0.5e-6 here.
    EXPECT_NEAR(DPSI(1e6), std::log(1e6) - 0.5e-6, 1e-12);
    // Zero and the negative integers are poles and throw, while other negative arguments have a
    // value and NaN passes through.
    EXPECT_THROW(DPSI(0), InvalidArgument);
    EXPECT_THROW(DPSI(-3), InvalidArgument);
    EXPECT_TRUE(std::isnan(DPSI(NAN)));
}

}  // namespace
