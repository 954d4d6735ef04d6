#include "base/Statistics.h"

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/normal.hpp>

#include <cmath>
#include <limits>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int EXACT_MAX = 9;

double normal_quantile(double p) {
    return boost::math::quantile(boost::math::normal_distribution<double>(), p);
}

// Exact path: the distribution of A's doubled mid-rank sum over all ways of
// choosing a of the N pooled values, built group by group (a group of t tied
// values contributes C(t, j) ways of giving j of them to A). At most
// C(18, 9) = 48620 arrangements, so double counts are exact.
double exact_rank_sum_z(int a, const std::vector<std::pair<int, int>>& ties, long observed) {
    const int n = [&] {
        int s = 0;
        for (const auto& t : ties) s += t.first + t.second;
        return s;
    }();
    const int maxSum = 2 * n * a + 1;
    // dp[k * maxSum + s]: ways to have k values in A with doubled rank sum s.
    // Reused per thread: annotators call this once per site.
    thread_local std::vector<double> dp, next;
    dp.assign(static_cast<size_t>(a + 1) * maxSum, 0.0);
    next.resize(dp.size());
    dp[0] = 1.0;
    int pos = 0;
    for (const auto& t : ties) {
        const int size = t.first + t.second;
        if (size == 0) continue;
        const int r2 = 2 * pos + size + 1;
        std::fill(next.begin(), next.end(), 0.0);
        double choose = 1.0;  // C(size, j)
        for (int j = 0; j <= size && j <= a; ++j) {
            if (j > 0) choose = choose * (size - j + 1) / j;
            const int add = j * r2;
            for (int k = 0; k + j <= a; ++k) {
                const double* from = &dp[static_cast<size_t>(k) * maxSum];
                double* to = &next[static_cast<size_t>(k + j) * maxSum];
                for (int s = 0; s + add < maxSum; ++s)
                    if (from[s] != 0.0) to[s + add] += from[s] * choose;
            }
        }
        dp.swap(next);
        pos += size;
    }
    const double* last = &dp[static_cast<size_t>(a) * maxSum];
    double below = 0, equal = 0, total = 0;
    for (int s = 0; s < maxSum; ++s) {
        total += last[s];
        if (s < observed) below += last[s];
        else if (s == observed) equal += last[s];
    }
    return normal_quantile((below + 0.5 * equal) / total);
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

    if (a <= EXACT_MAX && b <= EXACT_MAX) return exact_rank_sum_z(a, ties, rankSum2);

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
