/*
 * Does log10 arithmetic largely by table lookup, and falls back on libm or Boost outside the
 * tables' range. The log10(i) and log10(i!) pair sits behind one atomic pointer: log10_int and
 * log10_factorial load it without a lock, while extend_log10_tables swaps in a larger pair under a
 * mutex. The binomial functions build on log10_factorial, so they draw on the grown tables too.
 * The quality tables are filled once, at static initialisation or earlier if init_math_tables is
 * called first, and other units read them through the references defined here.
 */
#include "base/MathUtils.h"

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathTableFormulas.h"

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

ERROR_FORMATS("DPSI: the digamma function is undefined at %g\n");

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double LN10 = 2.302585092994045684;

// g_log10_add, g_match and g_match_f, generated at build time (~200,000
// transcendental calls that every process would otherwise make at start-up).
#include "MathTables.inc"
// log10_add rounds a gap just below 8 up to index 80000, so the table needs that last entry as
// well.
static_assert(sizeof g_log10_add / sizeof g_log10_add[0] == LOG10_ADD_STEPS, "log10_add table size");

alignas(64) double g_qual_error[128];
alignas(64) float g_qual_error_f[128];

// The log10(i) and log10(i!) tables. Readers take one pointer; growing
// publishes a new pair and keeps the old ones alive, so a reader that raced
// with extend_log10_tables still reads valid memory. The first pair is built
// in, so that no start pays for its ~20,000 extended-precision logs.
struct LogTables {
    const double* log10i;
    const double* log10fact;
    int n;
    // Owns the memory behind both pointers of a grown pair; null for the built-in pair, whose
    // arrays are static.
    std::unique_ptr<double[]> storage;
    int size() const { return n; }
};
const LogTables g_built_tables{g_log10_int, g_log10_fact, LOG10_INT_STEPS, nullptr};
std::atomic<const LogTables*> g_tables{&g_built_tables};
std::mutex g_tables_mutex;
// Allocated at the first growth and not deleted, so the published tables outlive static
// destruction.
std::vector<std::unique_ptr<LogTables>>* g_all_tables = nullptr;

std::unique_ptr<LogTables> build_log_tables(int n) {
    auto t = std::make_unique<LogTables>();
    // One block holds both tables: log10(i) in the first n doubles, log10(i!) in the next n.
    t->storage.reset(new double[2 * (size_t)n]);
    log10_int_entries(n, t->storage.get(), t->storage.get() + n);
    t->log10i = t->storage.get();
    t->log10fact = t->storage.get() + n;
    t->n = n;
    return t;
}

void publish_tables(int n) {
    std::lock_guard<std::mutex> lock(g_tables_mutex);
    const LogTables* cur = g_tables.load(std::memory_order_acquire);
    // Checked again under the lock: another thread may have grown the tables since the caller
    // looked, and a smaller pair must not replace a larger one.
    if (cur->size() >= n) return;
    if (!g_all_tables) g_all_tables = new std::vector<std::unique_ptr<LogTables>>;
    auto t = build_log_tables(n);
    // The release store comes after the pair is filled and matches the acquire load in tables(),
    // so a reader that sees the pointer also sees the entries.
    g_tables.store(t.get(), std::memory_order_release);
    g_all_tables->push_back(std::move(t));
}

void fill_qual_tables() {
    for (int q = 0; q < 128; ++q) {
        g_qual_error[q] = std::pow(10.0, -q / 10.0);
        g_qual_error_f[q] = powf(10.0f, -q / 10.0f);
    }
}

void init_qual_tables() {
    static std::once_flag once;
    std::call_once(once, fill_qual_tables);
}

const LogTables& tables() { return *g_tables.load(std::memory_order_acquire); }

struct TableInit {
    TableInit() { init_qual_tables(); }
} g_table_init;

}  // namespace

namespace {

struct FactorialTable {
    int64_t v[21];
    constexpr FactorialTable() : v() {
        v[0] = 1;
        // Stops at 20! = 2432902008176640000; 21! would overflow int64_t.
        for (int i = 1; i < 21; ++i) v[i] = v[i - 1] * i;
    }
};
// Built by the compiler: ready before any initialiser runs.
constexpr FactorialTable kFactorials;

}  // namespace

const int64_t (&factorials)[21] = kFactorials.v;

const double (&qual_error_table)[128] = g_qual_error;
const float (&qual_error_table_f)[128] = g_qual_error_f;
const double (&errorProbabilityTable)[128] = g_qual_error;
const double (&phred_error_table)[128] = g_qual_error;
const double (&match_to_match_table)[MATCH_TO_MATCH_SIZE] = g_match;
const float (&match_to_match_table_f)[MATCH_TO_MATCH_SIZE] = g_match_f;

void init_math_tables() { init_qual_tables(); }

double log10_int(int n) {
    const LogTables& t = tables();
    if (n >= 0 && n < t.size()) return t.log10i[n];
    if (n < 0) return NaN;
    return std::log10(static_cast<double>(n));
}

double log10_factorial(int n) {
    const LogTables& t = tables();
    if (n >= 0 && n < t.size()) return t.log10fact[n];
    if (n < 0) return NaN;
    return boost::math::lgamma(static_cast<double>(n) + 1.0) / LN10;
}

double log10_binomial_coeff(int n, int k) {
    if (k < 0 || k > n) return NaN;
    // For n = 5, k = 2: log10 120 - log10 2 - log10 6 = 1, the log of 10. The check above keeps
    // all three arguments non-negative.
    return log10_factorial(n) - log10_factorial(k) - log10_factorial(n - k);
}

double log10_binomial_prob(int n, int k, double lp) {
    if (lp > 1e-18 || k < 0 || k > n) return NaN;
    // For a tiny positive lp, 10^lp rounds to 1 and the logarithm would be -inf, hence the 0.
    const double rest = lp > 0 ? 0.0 : (n - k) * std::log10(1.0 - std::pow(10.0, lp));
    return log10_binomial_coeff(n, k) + k * lp + rest;
}

void extend_log10_tables(int n) {
    init_math_tables();
    if (tables().size() >= n) return;
    publish_tables(n);
}

double log10_add(double a, double b) {
    const double hi = a > b ? a : b;
    const double lo = a > b ? b : a;
    const double gap = hi - lo;
    // gap is +inf when lo is -inf, NaN when both are -inf or either is NaN;
    // a + b is then the right answer (-inf, +inf or NaN).
    if (!(gap < 8.0)) return std::isnan(gap) ? a + b : hi;
    // For a = -1, b = -2 the gap 1 gives index 10000, which holds log10(1.1) = 0.0414, so the
    // result is -0.9586 = log10(0.11).
    return hi + g_log10_add[static_cast<int>(gap * 10000.0 + 0.5)];
}

double log10_sum_pow10(const double* begin, const double* end) {
    if (begin == end) return NEG_INF;
    double m = *begin;
    for (const double* p = begin + 1; p != end; ++p)
        if (*p > m) m = *p;
    if (!std::isfinite(m)) return m;  // -inf: all zero; +inf or NaN propagate
    double s = 0;
    // Scaling by the largest value keeps tiny terms from underflowing: two values of -400 would
    // each give 10^-400 = 0, but here they sum to 2 and return -399.699.
    for (const double* p = begin; p != end; ++p) s += std::pow(10.0, *p - m);
    return m + std::log10(s);
}

void normalize_log10(double* begin, double* end, bool takeLog, bool maxOnly) {
    if (begin == end) return;
    double m = *begin;
    for (const double* p = begin + 1; p != end; ++p)
        if (*p > m) m = *p;
    if (maxOnly) {
        for (double* p = begin; p != end; ++p) *p -= m;
        return;
    }
    double s = 0;
    for (const double* p = begin; p != end; ++p) s += std::pow(10.0, *p - m);
    // log10 of the whole sum; subtracting it makes the probabilities add up to 1.
    const double shift = m + std::log10(s);
    if (takeLog) {
        for (double* p = begin; p != end; ++p) *p -= shift;
    } else {
        for (double* p = begin; p != end; ++p) *p = std::pow(10.0, *p - shift);
    }
}

double DPSI(double x) {
    // NaN fails this comparison and is returned below, while -inf equals its own floor and throws.
    if (x <= 0 && x == std::floor(x))
        throw InvalidArgument(format_error("DPSI: the digamma function is undefined at %g\n", x));
    if (std::isnan(x)) return x;
    return boost::math::digamma(x);
}

double log_gamma(double x) {
    // Receives the sign of Gamma(x), which is dropped.
    int sign = 0;
    return lgamma_r(x, &sign);
}
