#ifndef BASE_MATHUTILS_H
#define BASE_MATHUTILS_H

// Log-space numerics and the shared start-up tables. All log values are
// log10; -inf is the log of 0.
//
// The log10_add, match-to-match and the first log10(i) and log10(i!) tables
// are generated at build time; the quality tables are filled by a static
// initialiser of MathUtils.cpp. A static initialiser
// in another unit that needs them must call init_math_tables() first (it is
// idempotent and thread-safe).

#include <cstdint>

void init_math_tables();

// Natural log of |Gamma(x)|. Safe on any thread: plain lgamma also writes the
// process-wide signgam, a race between threads.
double log_gamma(double x);

// log10(n) from a table for small n, computed beyond it; -inf for 0, NaN below 0.
double log10_int(int n);
// log10(n!) from a table, else lgamma(n + 1) / ln 10; NaN for n < 0.
double log10_factorial(int n);
// log10 of n choose k; NaN unless 0 <= k <= n.
double log10_binomial_coeff(int n, int k);
// log10 of the probability of k successes in n trials at success probability
// 10^lp, in plain arithmetic: log10 C(n,k) + k*lp + (n-k)*log10(1 - 10^lp).
// NaN when lp > 1e-18 or k is outside 0..n; the last term is 0 for
// 0 < lp <= 1e-18. The 0 * inf cases (lp = -inf with k = 0, lp = 0 with
// k = n) give NaN, and callers rely on that.
double log10_binomial_prob(int n, int k, double lp);
// Grows the log10(i) and log10(i!) tables to at least n entries; never
// shrinks. Meant for a stage's init, before workers run; tables handed out
// earlier stay valid, so a concurrent reader is never left dangling.
void extend_log10_tables(int n);

// log10(10^a + 10^b): the larger value plus a tabulated correction indexed
// by round(gap * 10000); the larger alone when the gap is 8 or more or a
// value is -inf. NaN in, NaN out.
double log10_add(double a, double b);
// log10 of sum 10^x over [begin, end), relative to the largest value; -inf
// when that is -inf (or the range is empty).
double log10_sum_pow10(const double* begin, const double* end);
// In place over [begin, end), m the largest value, s = log10 sum 10^(x - m):
// maxOnly subtracts m (and wins when both flags are set); takeLog subtracts
// m + s; both false gives the probabilities 10^(x - m - s). An empty range
// is left unchanged.
void normalize_log10(double* begin, double* end, bool takeLog, bool maxOnly);

// Error probability of phred quality q: 10^(-q/10), q = 0..127.
extern const double (&qual_error_table)[128];
extern const float (&qual_error_table_f)[128];
// The same table under the names other components use.
extern const double (&errorProbabilityTable)[128];
extern const double (&phred_error_table)[128];

// Probability of no error over two qualities lo <= hi <= 254, at
// hi * (hi + 1) / 2 + lo: 1 - d with d = 10^(-lo/10) (1 + 10^(-(hi-lo)/10))
// (the second factor dropped beyond a gap of 80), 0 when d >= 1.
constexpr int MATCH_TO_MATCH_SIZE = 32640;
extern const double (&match_to_match_table)[MATCH_TO_MATCH_SIZE];
extern const float (&match_to_match_table_f)[MATCH_TO_MATCH_SIZE];
inline int match_to_match_index(int lo, int hi) { return hi * (hi + 1) / 2 + lo; }

// n! for n = 0..20 (the largest that fits): the multinomial of the UMI
// branch-tree error model.
extern const int64_t (&factorials)[21];

// The digamma function. Throws InvalidArgument (routine name "DPSI") at 0
// and the negative integers.
double DPSI(double x);

#endif
