/*
 * Runs Brent's one-dimensional search on functions whose extrema are known and checks the point
 * and value it returns. The first test walks a table of minima and maxima, the second counts
 * evaluations to pin down when the search stops, and the third makes part of the interval NaN.
 */
#include "base/BrentOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(BrentOptimizerTest, FindsKnownExtrema) {
    struct Case {
        const char* name;
        std::function<double(double)> f;
        bool minimize;
        double lo, hi, start, wantX, wantF;
    } cases[] = {
        {"parabola", [](double x) { return (x - 2) * (x - 2) + 1; }, true, 0, 5, 1, 2, 1},
        {"reversed bounds", [](double x) { return (x - 2) * (x - 2) + 1; }, true, 5, 0, 4.5, 2, 1},
        {"maximum keeps sign", [](double x) { return 3 - (x - 1) * (x - 1); }, false, -4, 4, 0, 1, 3},
        {"cosine", [](double x) { return std::cos(x); }, true, 2, 4.5, 2.5, M_PI, -1},
        {"edge of interval", [](double x) { return x; }, true, 1, 3, 2, 1, 1},
        {"log likelihood", [](double p) { return 7 * std::log(p) + 3 * std::log(1 - p); }, false, 1e-6, 1 - 1e-6, 0.5,
         0.7, 7 * std::log(0.7) + 3 * std::log(0.3)},
        {"start outside", [](double x) { return std::fabs(x - 0.25); }, true, 0, 1, 7, 0.25, 0},
    };
    const BrentOptimizer opt(200, 1e-10, 1e-12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = opt.optimize(c.f, c.minimize, c.lo, c.hi, c.start);
        // The bound on the value is the stricter one for the straight-line rows: with f(x) = x, an
        // error of 1e-7 in x passes here but fails the 1e-9 check below.
        EXPECT_NEAR(r.first, c.wantX, 1e-6);
        EXPECT_NEAR(r.second, c.wantF, 1e-9);
        EXPECT_EQ(r.second, c.f(r.first));  // value is f at the returned point
        // One row passes lo = 5 and hi = 0, so the bounds are sorted before the range check.
        EXPECT_GE(r.first, std::min(c.lo, c.hi));
        EXPECT_LE(r.first, std::max(c.lo, c.hi));
    }
}

TEST(BrentOptimizerTest, IterationLimitAndTolerance) {
    int calls = 0;
    auto f = [&](double x) {
        ++calls;
        return (x - 0.3) * (x - 0.3);
    };
    BrentOptimizer none;  // fields set directly, as a shared instance would be
    // With no iterations allowed, the start is still evaluated once and comes back as the answer.
    none.maxIterations = 0;
    none.relativeThreshold = 0.001;
    none.absoluteThreshold = 0.001;
    auto r = none.optimize(f, true, 0, 1, 0.9);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.first, 0.9);

    calls = 0;
    const BrentOptimizer few(5, 1e-12, 1e-12);
    few.optimize(f, true, 0, 1, 0.9);
    EXPECT_EQ(calls, 6);  // the start plus one point per iteration

    // A loose tolerance stops early but still lands within it.
    calls = 0;
    const BrentOptimizer loose(1000, 0.01, 0.01);
    r = loose.optimize(f, true, 0, 1, 0.9);
    EXPECT_LT(calls, 20);
    EXPECT_NEAR(r.first, 0.3, 0.03);
}

TEST(BrentOptimizerTest, NaNNeverWins) {
    // NaN left of 0.5; the true maximum is at 0.8.
    auto f = [](double x) { return x < 0.5 ? std::numeric_limits<double>::quiet_NaN() : -(x - 0.8) * (x - 0.8); };
    const BrentOptimizer opt(100, 1e-8, 1e-10);
    // The start, 0.2, is itself in the NaN part, so the first value seen must lose to any real
    // number found later.
    auto r = opt.optimize(f, false, 0, 1, 0.2);
    EXPECT_NEAR(r.first, 0.8, 1e-5);
    EXPECT_FALSE(std::isnan(r.second));
}

}  // namespace
