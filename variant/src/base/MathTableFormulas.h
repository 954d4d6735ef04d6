#ifndef BASE_MATHTABLEFORMULAS_H
#define BASE_MATHTABLEFORMULAS_H

// The entries of MathUtils' log10_add, match-to-match and log10(i) / log10(i!)
// tables, computed with the platform's libm. The build generates the tables
// with these (see tools/math_tables_gen.cpp), so that no process computes
// them at start-up.

#include <cmath>

// Gap steps of 1e-4 up to 8: round(gap * 10000) <= 80000.
constexpr int LOG10_ADD_STEPS = 80001;

inline double log10_add_entry(int i) { return std::log10(1.0 + std::pow(10.0, -i / 10000.0)); }

// Entry (lo, hi), lo <= hi < 255.
inline double match_to_match_entry(int lo, int hi) {
    const double log10e = std::log10(std::exp(1.0));
    double d = std::pow(10.0, -lo / 10.0);
    if (hi - lo <= 80) d *= 1.0 + std::pow(10.0, -(hi - lo) / 10.0);
    return d >= 1.0 ? 0.0 : std::pow(10.0, log10e * std::log1p(-d));
}

// Entries of the log10(i) and log10(i!) tables built in: grown at run time
// (by the same formula) only for stages that ask for more.
constexpr int LOG10_INT_STEPS = 10000;

// log10(i) and log10(i!) for i < n; log10(0) is -inf.
inline void log10_int_entries(int n, double* log10i, double* log10fact) {
    long double sum = 0;  // extended precision keeps the running sum exact enough
    for (int i = 0; i < n; ++i) {
        log10i[i] = i == 0 ? -HUGE_VAL : std::log10(static_cast<double>(i));
        if (i > 0) sum += std::log10(static_cast<long double>(i));
        log10fact[i] = static_cast<double>(sum);
    }
}

#endif
