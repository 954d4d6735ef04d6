#include "base/Statistics.h"

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int EXACT_MAX = 9;

double normal_quantile(double p) {
    return boost::math::quantile(boost::math::normal_distribution<double>(), p);
}

// Arrangements of a values among a + b distinct ones by Mann-Whitney U
// (pairs with the A value above), for a, b <= EXACT_MAX: the largest value
// is A's (adding b to U) or B's. Built once; counts up to C(18, 9) = 48620
// are exact in a double.
struct UTable {
    double f[EXACT_MAX + 1][EXACT_MAX + 1][EXACT_MAX * EXACT_MAX + 1] = {};
    UTable() {
        for (int a = 0; a <= EXACT_MAX; ++a)
            for (int b = 0; b <= EXACT_MAX; ++b)
                for (int u = 0; u <= a * b; ++u)
                    f[a][b][u] = a == 0 || b == 0 ? (u == 0) : (u >= b ? f[a - 1][b][u - b] : 0) + f[a][b - 1][u];
    }
};

double choose(int n, int k) {
    double c = 1;
    for (int j = 1; j <= k; ++j) c = c * (n - k + j) / j;
    return c;
}

// Exact path: P(W < observed) + P(W = observed) / 2 over all ways of choosing
// a of the N pooled values, W being A's doubled mid-rank sum. Without ties
// the U table gives it; with ties a dynamic programme over the groups (a
// group of t tied values gives C(t, j) ways of handing j of them to A) that
// keeps only sums up to the observed one, as W only grows.
double exact_rank_sum_z(int a, int b, const std::vector<std::pair<int, int>>& ties, long observed) {
    const int n = a + b;
    bool distinct = true;
    for (const auto& t : ties) distinct &= t.first + t.second <= 1;
    double below = 0, equal = 0;
    if (distinct) {
        static const UTable table;
        const long u2 = observed - long(a) * (a + 1);  // 2U
        const double* f = table.f[a][b];
        for (long u = 0; 2 * u < u2 && u <= long(a) * b; ++u) below += f[u];
        if (u2 % 2 == 0 && u2 / 2 <= long(a) * b) equal = f[u2 / 2];
    } else {
        // Above the mean, count the other tail with the ranks reversed
        // (doubled ranks r and 2(N + 1) - r): half the sums at most.
        const bool mirror = observed > long(a) * (n + 1);
        if (mirror) observed = 2L * a * (n + 1) - observed;
        const long width = observed + 1;
        // dp[k * width + s]: ways to give k values to A with doubled rank sum s.
        // Every count is at most C(18, 9) < 2^24, exact in a float, which
        // doubles the lanes. Reused per thread: annotators call this per site.
        thread_local std::vector<float> dp;
        dp.assign(static_cast<size_t>(a + 1) * width, 0.0f);
        dp[0] = 1.0f;
        int pos = 0;
        for (size_t g = 0; g < ties.size(); ++g) {
            const auto& t = ties[mirror ? ties.size() - 1 - g : g];
            const int size = t.first + t.second;
            if (size == 0) continue;
            const long r2 = 2L * pos + size + 1;
            const long seen = pos + size;
            for (int k = static_cast<int>(std::min<long>(a, seen)); k >= 1; --k) {
                float* row = &dp[static_cast<size_t>(k) * width];
                // k values sum to at least k(k + 1) and at most the top k
                // doubled ranks of the values seen so far.
                const long lo = std::max<long>(r2, long(k) * (k + 1));
                const long hi = std::min<long>(width - 1, long(k) * (2 * seen - k + 1));
                int c = 1;  // C(size, j)
                for (int j = 1; j <= size && j <= k; ++j) {
                    c = c * (size - j + 1) / j;
                    const float cf = float(c);
                    const float* prev = &dp[static_cast<size_t>(k - j) * width];
                    const long shift = j * r2;
                    for (long s = std::max(lo, shift); s <= hi; ++s) row[s] += cf * prev[s - shift];
                }
            }
            pos += size;
        }
        const float* last = &dp[static_cast<size_t>(a) * width];
        for (long s = 0; s < observed; ++s) below += last[s];
        equal = last[observed];
        if (mirror) below = choose(n, a) - below - equal;
    }
    return normal_quantile((below + 0.5 * equal) / choose(n, a));
}

}  // namespace

double rank_sum_z(int32_t mode, int32_t a, int32_t b, const std::vector<std::pair<int, int>>& ties) {
    if (a <= 0 || b <= 0) return NaN;
    long sumA = 0, sumB = 0;
    long rankSum2 = 0;  // twice A's mid-rank sum, an integer
    double tieSum = 0;
    long pos = 0;
    int groups = 0;
    for (const auto& t : ties) {
        if (t.first < 0 || t.second < 0) return NaN;
        const long size = static_cast<long>(t.first) + t.second;
        groups += size > 0;
        rankSum2 += t.first * (2 * pos + size + 1);
        tieSum += static_cast<double>(size) * (static_cast<double>(size) * size - 1);
        sumA += t.first;
        sumB += t.second;
        pos += size;
    }
    if (sumA != a || sumB != b) return NaN;

    if (a <= EXACT_MAX && b <= EXACT_MAX) return exact_rank_sum_z(a, b, ties, rankSum2);

    const double n = static_cast<double>(a) + b;
    const double ab = static_cast<double>(a) * b;
    const double nCube = n * n * n - n;
    // All values tie. Counted structurally too: t^3 is not exact in a double
    // for very large groups.
    if (groups <= 1 || tieSum == nCube) return 0.0;
    // 2U - ab with U = rank sum - a(a + 1)/2.
    const double diff = static_cast<double>(rankSum2) - static_cast<double>(a) * (a + 1) - ab;
    double s;
    if (mode != 0) s = mode > 0 ? 1.0 : -1.0;
    else s = diff > 0 ? 1.0 : (diff < 0 ? -1.0 : 0.0);
    return (diff - s) / std::sqrt(ab * (n + 1) * (1 - tieSum / nCube) / 3);
}

double binomial_density(int k, int n, double p) {
    if (!(p >= 0.0 && p <= 1.0) || n < 0) return NaN;
    if (k < 0 || k > n) return 0.0;
    return boost::math::pdf(boost::math::binomial_distribution<double>(n, p), k);
}

double ContingencyTable::probability(bool log) const {
    if (r1c1 < 0 || r1c2 < 0 || r2c1 < 0 || r2c2 < 0)
        return log ? -std::numeric_limits<double>::infinity() : 0.0;
    const int row1 = r1c1 + r1c2, row2 = r2c1 + r2c2;
    const int col1 = r1c1 + r2c1, col2 = r1c2 + r2c2;
    if (row1 == 0 || row2 == 0 || col1 == 0 || col2 == 0) return log ? 0.0 : 1.0;
    const int n = row1 + row2;
    const double p = static_cast<double>(col1) / n;
    const double d1 = binomial_density(r1c1, row1, p);
    const double d2 = binomial_density(r2c1, row2, p);
    const double d3 = binomial_density(col1, n, p);
    if (log) return std::log(d1) + std::log(d2) - std::log(d3);
    return d1 * d2 / d3;
}
