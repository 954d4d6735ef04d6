#ifndef BASE_STATISTICS_H
#define BASE_STATISTICS_H

#include <cstdint>
#include <utility>
#include <vector>

// Wilcoxon rank-sum z of group A (size a) against group B (size b). `ties`
// lists the distinct values in ascending order as (count in A, count in B).
// Positive means A ranks higher. NaN when a or b is 0, or when the counts do
// not add up to a and b.
// With a <= 9 and b <= 9 the result is the normal quantile of the exact
// permutation distribution of W = 2 * (A's mid-rank sum) - a(a + 1):
// (arrangements below the observed W + half those equal) / all arrangements;
// mode is unused there. Otherwise it is the normal approximation with tie
// correction, (2U - ab - s) / sqrt(ab (N + 1) (1 - T / (N^3 - N)) / 3), where
// s is the sign of mode, or of 2U - ab when mode is 0; 0 when all values tie.
double rank_sum_z(int32_t mode, int32_t a, int32_t b, const std::vector<std::pair<int, int>>& ties);

// Binomial density P(X = k) for X ~ Binomial(n, p); 0 for k outside 0..n.
double binomial_density(int k, int n, double p);

// A 2 x 2 table of counts: row 1 is (r1c1, r1c2), row 2 is (r2c1, r2c2).
struct ContingencyTable {
    int r1c1 = 0;
    int r1c2 = 0;
    int r2c1 = 0;
    int r2c2 = 0;

    ContingencyTable() = default;
    ContingencyTable(int a, int b, int c, int d) : r1c1(a), r1c2(b), r2c1(c), r2c2(d) {}

    // Hypergeometric probability of the table given its margins, as
    // Binom(r1c1; row 1, p) * Binom(r2c1; row 2, p) / Binom(column 1; total, p)
    // at the pooled column-1 fraction p. With log, the natural log of it.
    // 1 (0 in log form) when a row or column sum is 0.
    double probability(bool log = false) const;
};

#endif
