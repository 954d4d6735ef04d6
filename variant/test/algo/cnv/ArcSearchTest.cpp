#include "algo/cnv/ArcSearch.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "AllocCounter.h"

using namespace cnv;

namespace {

struct Centred {
    std::vector<double> x;
    double tss = 0;
};

Centred centre(std::vector<double> x) {
    double m = 0;
    for (double v : x) m += v;
    m /= x.size();
    Centred c;
    for (double& v : x) {
        v -= m;
        c.tss += v * v;
    }
    c.x = std::move(x);
    return c;
}

// The best value over every arc (i, j] whose length or complement length
// lies in [lo, hi], with the count of arcs reaching it.
struct Exhaustive {
    double best = 0;
    int i = -1, j = -1, ties = 0;
};

Exhaustive exhaustive(const std::vector<double>& x, int lo, int hi) {
    const int n = (int)x.size();
    std::vector<double> S(n);
    double s = 0;
    for (int i = 0; i < n; ++i) S[i] = s += x[i];
    Exhaustive e;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const int L = j - i;
            if (!((L >= lo && L <= hi) || (n - L >= lo && n - L <= hi))) continue;
            const double d = S[j] - S[i];
            const double b = (double)n * d * d / ((double)L * (n - L));
            if (b > e.best) {
                e = {b, i, j, 1};
            } else if (b == e.best && b > 0) {
                ++e.ties;
            }
        }
    return e;
}

double fullStatistic(double b, int n, double tss) { return b + 0.0001 < tss ? b / ((tss - b) / (n - 2)) : b * (n - 2); }
double shortStatistic(double b, int n, double tss) { return b + 0.0001 <= tss ? b / ((tss - b) / (n - 2)) : b * (n - 2); }

// Random noise, a step with noise at a random place, a constant.
std::vector<std::vector<double>> signals(int n, std::mt19937& rng) {
    std::normal_distribution<double> g(0, 1);
    std::vector<double> noise(n), step(n), flat(n, 0.3);
    const int at = 1 + rng() % (n - 1);
    for (int i = 0; i < n; ++i) {
        noise[i] = g(rng);
        step[i] = (i >= at ? 1.5 : 0.0) + 0.3 * g(rng);
    }
    return {noise, step, flat};
}

}  // namespace

// The blocked full search against all arcs of the allowed lengths: the same
// statistic, and the same arc where the best one is unique. n = 49 is the
// largest stretch of one block, n = 50 the first of seven.
TEST(CnvArcSearch, FullSearchEqualsExhaustive) {
    std::mt19937 rng(31);
    ArcSearch search;
    int compared = 0;
    for (int minWidth = 1; minWidth <= 5; ++minWidth)
        for (int n = 4; n <= 400; n += n < 60 ? 1 : 13) {
            if (n < 2 * minWidth) continue;
            const std::vector<std::vector<double>> all = signals(n, rng);
            for (size_t kind = 0; kind < all.size(); ++kind) {
                const Centred c = centre(all[kind]);
                const BestArc arc = search.findBestArc(c.x.data(), n, c.tss, minWidth);
                // The statistic alone, as the permutations take it: the same value.
                EXPECT_EQ(arc.statistic, search.bestArcStatistic(c.x.data(), n, c.tss, minWidth))
                    << "n " << n << " minWidth " << minWidth << " kind " << kind;
                const Exhaustive e = exhaustive(c.x, minWidth, n - minWidth);
                const double want = fullStatistic(e.best, n, c.tss);
                // A constant stretch leaves rounding residues only.
                if (kind == 2) {
                    EXPECT_LT(arc.statistic, 1e-12) << n;
                    continue;
                }
                // The extremes start at 0 where the last partial sum holds a
                // rounding residue: equal to the last bits.
                ASSERT_NEAR(want, arc.statistic, 1e-12 * want) << "n " << n << " minWidth " << minWidth << " kind " << kind;
                if (e.ties == 1) {
                    EXPECT_EQ(e.i, arc.i) << "n " << n << " minWidth " << minWidth << " kind " << kind;
                    EXPECT_EQ(e.j, arc.j) << "n " << n << " minWidth " << minWidth << " kind " << kind;
                }
                const int L = arc.j - arc.i;
                EXPECT_TRUE(L >= minWidth && L <= n - minWidth) << n << " " << L;
                ++compared;
            }
        }
    EXPECT_GT(compared, 500);
}

TEST(CnvArcSearch, ExactZeroAndStepCases) {
    ArcSearch search;
    // All equal after centring: no arc, statistic 0.
    std::vector<double> zeros(30, 0.0);
    BestArc flat = search.findBestArc(zeros.data(), 30, 0, 2);
    EXPECT_EQ(0, flat.statistic);
    EXPECT_EQ(29, flat.i);
    EXPECT_EQ(29, flat.j);
    // One step in the middle: the arc from the step to the end.
    for (int n : {49, 50, 101}) {
        std::vector<double> x(n);
        for (int i = 0; i < n; ++i) x[i] = i >= n / 2 ? 1 : 0;
        const Centred c = centre(x);
        const BestArc a = search.findBestArc(c.x.data(), n, c.tss, 2);
        EXPECT_EQ(n / 2 - 1, a.i) << n;
        EXPECT_EQ(n - 1, a.j) << n;
    }
}

// The restricted search against all arcs (and complements) of length
// minWidth..kmax.
TEST(CnvArcSearch, ShortArcSearchEqualsExhaustive) {
    std::mt19937 rng(5);
    ArcSearch search;
    int compared = 0;
    for (int kmax : {3, 5, 10, 25})
        for (int minWidth = 1; minWidth <= 5; ++minWidth)
            for (int n = 4 * kmax + 1; n <= 400; n += 17) {
                for (const std::vector<double>& x : signals(n, rng)) {
                    const Centred c = centre(x);
                    const double got = search.maxShortArcStatistic(c.x.data(), n, c.tss, minWidth, kmax);
                    if (minWidth > kmax) continue;
                    const Exhaustive e = exhaustive(c.x, minWidth, kmax);
                    const double want = shortStatistic(e.best, n, c.tss);
                    if (c.tss < 1e-20) {
                        EXPECT_LT(got, 1e-12);
                        continue;
                    }
                    EXPECT_NEAR(want, got, 1e-12 * want) << "n " << n << " minWidth " << minWidth << " kmax " << kmax;
                    ++compared;
                }
            }
    EXPECT_GT(compared, 300);
}

// A floor below the best arc leaves both searches' statistics exactly as
// without it; one above lets them stop short, but never at or above the
// statistic the floor stands for.
TEST(CnvArcSearch, FloorKeepsEveryAnswerAtOrAboveIt) {
    std::mt19937 rng(77);
    ArcSearch search;
    int below = 0, above = 0;
    for (int n : {12, 30, 49, 50, 120, 257, 400})
        for (const std::vector<double>& x : signals(n, rng)) {
            const Centred c = centre(x);
            if (c.tss < 1e-9) continue;
            const BestArc full = search.findBestArc(c.x.data(), n, c.tss, 2);
            const double fullB = exhaustive(c.x, 2, n - 2).best;
            const bool hybrid = n >= 4 * 25 + 1;
            const double shortQ = hybrid ? search.maxShortArcStatistic(c.x.data(), n, c.tss, 2, 25) : 0;
            const double shortB = hybrid ? exhaustive(c.x, 2, 25).best : 0;
            for (double f : {0.0, 0.5, 0.999, 1.0, 1.001, 1.5, 3.0}) {
                const double fullFloor = f * fullB;
                const double gotFull = search.findBestArc(c.x.data(), n, c.tss, 2, fullFloor).statistic;
                const double gotValue = search.bestArcStatistic(c.x.data(), n, c.tss, 2, fullFloor);
                if (f <= 1) {
                    EXPECT_EQ(full.statistic, gotFull) << "n " << n << " f " << f;
                    EXPECT_EQ(full.statistic, gotValue) << "n " << n << " f " << f;
                    ++below;
                } else {
                    EXPECT_LE(gotFull, full.statistic) << "n " << n << " f " << f;
                    EXPECT_LT(gotFull, fullStatistic(fullFloor, n, c.tss)) << "n " << n << " f " << f;
                    EXPECT_LT(gotValue, fullStatistic(fullFloor, n, c.tss)) << "n " << n << " f " << f;
                    ++above;
                }
                if (!hybrid) continue;
                const double gotShort = search.maxShortArcStatistic(c.x.data(), n, c.tss, 2, 25, f * shortB);
                if (f <= 1)
                    EXPECT_EQ(shortQ, gotShort) << "n " << n << " f " << f;
                else
                    EXPECT_LT(gotShort, shortStatistic(f * shortB, n, c.tss)) << "n " << n << " f " << f;
            }
        }
    EXPECT_GT(below, 40);
    EXPECT_GT(above, 40);
}

// Two shuffles of one stretch searched side by side give what each gives
// alone, statistic for statistic, with floors below, at and above the best
// arc, and the lanes' own states do not leak into each other.
TEST(CnvArcSearch, LanesEqualOneAtATime) {
    std::mt19937 rng(91);
    ArcSearch one, laneA, laneB;
    ArcSearch* lanes[ArcSearch::kLanes] = {&laneA, &laneB};
    int compared = 0;
    for (int n : {12, 49, 50, 120, 257, 400, 1500})
        for (const std::vector<double>& x : signals(n, rng)) {
            const Centred c = centre(x);
            std::vector<double> y = c.x;
            std::shuffle(y.begin(), y.end(), rng);
            const double* xs[ArcSearch::kLanes] = {c.x.data(), y.data()};
            const bool hybrid = n >= 4 * 25 + 1;
            const double fullB = exhaustive(c.x, 2, n - 2).best;
            for (double f : {0.0, 0.5, 1.0, 1.5}) {
                double got[ArcSearch::kLanes];
                ArcSearch::bestArcStatistics(lanes, xs, n, c.tss, 2, f * fullB, got);
                for (int l = 0; l < ArcSearch::kLanes; ++l) {
                    EXPECT_EQ(one.bestArcStatistic(xs[l], n, c.tss, 2, f * fullB), got[l])
                        << "n " << n << " f " << f << " lane " << l;
                    ++compared;
                }
                if (!hybrid) continue;
                const double shortB = exhaustive(c.x, 2, 25).best;
                ArcSearch::maxShortArcStatistics(lanes, xs, n, c.tss, 2, 25, f * shortB, got);
                for (int l = 0; l < ArcSearch::kLanes; ++l)
                    EXPECT_EQ(one.maxShortArcStatistic(xs[l], n, c.tss, 2, 25, f * shortB), got[l])
                        << "short n " << n << " f " << f << " lane " << l;
            }
        }
    EXPECT_GT(compared, 150);
}

// At tss = B* + 0.0001 exactly the full search takes B* (n - 2), the
// restricted search still the quotient. With n - 2 = 128, a call with tss 0
// gives B* * 128, from which B* comes back exactly.
TEST(CnvArcSearch, TssRuleAtTheEdge) {
    const int n = 130;
    std::vector<double> x(n, 0.0);
    x[40] = 1;
    x[41] = 1;
    x[90] = -0.5;
    const Centred c = centre(x);
    ArcSearch search;
    const double full = search.findBestArc(c.x.data(), n, 0, 2).statistic / 128;
    EXPECT_EQ(exhaustive(c.x, 2, n - 2).best, full);
    EXPECT_EQ(full * 128, search.findBestArc(c.x.data(), n, full + 0.0001, 2).statistic);
    const double above = full + 0.0002;
    EXPECT_EQ(full / ((above - full) / 128), search.findBestArc(c.x.data(), n, above, 2).statistic);

    const double shortest = search.maxShortArcStatistic(c.x.data(), n, 0, 2, 25) / 128;
    EXPECT_NEAR(exhaustive(c.x, 2, 25).best, shortest, 1e-12 * shortest);
    const double edge = shortest + 0.0001;
    EXPECT_EQ(shortest / ((edge - shortest) / 128), search.maxShortArcStatistic(c.x.data(), n, edge, 2, 25));
    EXPECT_EQ(shortest * 128, search.maxShortArcStatistic(c.x.data(), n, shortest + 0.00005, 2, 25));
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Once warm, searching stretches no longer than before allocates nothing.
TEST(CnvArcSearch, WarmSearchesAllocateNothing) {
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0, 1);
    std::vector<double> x(3000);
    for (double& v : x) v = g(rng);
    const Centred c = centre(x);
    ArcSearch search;
    search.findBestArc(c.x.data(), 3000, c.tss, 2);
    search.maxShortArcStatistic(c.x.data(), 3000, c.tss, 2, 25);
    const long before = testutil::allocationCount();
    double total = 0;
    for (int round = 0; round < 20; ++round) {
        total += search.findBestArc(c.x.data(), 3000 - round, c.tss, 2).statistic;
        total += search.maxShortArcStatistic(c.x.data(), 3000 - round, c.tss, 2, 25);
    }
    EXPECT_EQ(before, testutil::allocationCount());
    EXPECT_GT(total, 0);
}
#endif
