/*
 * Builds and caches tables of boundaries for stopping permutation tests early, keyed by nperm,
 * alpha and eta. Row k holds k boundaries, and build searches for the level at which
 * crossingProbability of the row comes close to eta. fillBoundaryRow gets the boundaries from
 * searchBoundary, which bisects on hypergeometricCdf. A build can be started ahead on a thread;
 * the cache has no lock of its own, so both entry points join that thread before they touch it.
 */
#include "algo/cnv/StoppingBoundaries.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/MathUtils.h"

namespace cnv {

namespace {

constexpr double kLn10 = 2.302585092994046;
constexpr double kLn2 = 0.6931471805599453;
// The log of a coefficient that is 0: its term vanishes after exp.
constexpr double kLogZero = -DBL_MAX;

double lnChoose(int n, int r) {
    if (r > n || r < 0 || n < 0) return kLogZero;
    return log10_binomial_coeff(n, r) * kLn10;
}

double lnChoose2(int d) {
    // Boundaries that reached nperm repeat, and C(0, 2) is 0 as C(1, 2) is.
    if (d < 2) return kLogZero;
    return std::log((double)d) + std::log((double)(d - 1)) - kLn2;
}

// Sums disjoint ways to place k marks among N positions, each a product of binomials over C(N, k),
// worked in logs. For N = 10, k = 1 and b[0] = 9 it is C(1, 1) / C(10, 1) = 0.1.
double crossingProbability(int N, int k, const int* b) {
    const double lnTotal = lnChoose(N, k);
    auto term = [&](double lnProduct) { return std::exp(lnProduct - lnTotal); };
    double p = term(lnChoose(N - b[0], k));
    if (k > 1) p += term(std::log((double)b[0]) + lnChoose(N - b[1], k - 1));
    if (k > 2) {
        const double tail = lnChoose(N - b[2], k - 2);
        p += term(lnChoose(b[0], 2) + tail);
        p += term(std::log((double)b[0]) + std::log((double)(b[1] - b[0])) + tail);
    }
    // Each term puts i marks before b[i] and k - i after it; the four differ in how the last marks
    // fall between b[i - 3], b[i - 2] and b[i - 1].
    for (int i = 3; i < k; ++i) {
        const double tail = lnChoose(N - b[i], k - i);
        const int b3 = b[i - 3], b2 = b[i - 2], b1 = b[i - 1];
        p += term(lnChoose(b3, i) + tail);
        p += term(lnChoose(b3, i - 1) + std::log((double)(b1 - b3)) + tail);
        p += term(lnChoose(b3, i - 2) + std::log((double)(b2 - b3)) + std::log((double)(b1 - b2)) + tail);
        p += term(lnChoose(b3, i - 2) + lnChoose2(b2 - b3) + tail);
    }
    return p;
}

// ln j! for j = 0..n.
const std::vector<double>& lnFactorials(int n) {
    static std::vector<double> table;
    if ((int)table.size() <= n) {
        table.resize(n + 1);
        for (int j = 0; j <= n; ++j) table[j] = std::lgamma(j + 1.0);
    }
    return table;
}

using Key = std::tuple<int, double, double>;

std::map<Key, StoppingBoundaries>& tables() {
    static std::map<Key, StoppingBoundaries> all;
    return all;
}

// The one build started ahead, and how it failed, if it did.
std::mutex prebuildMutex;
std::thread prebuild;
std::exception_ptr prebuildError;

void joinPrebuild() {
    std::lock_guard<std::mutex> lock(prebuildMutex);
    // The thread writes prebuildError without the lock, so it has to end before the error is read.
    if (prebuild.joinable()) prebuild.join();
    if (prebuildError) {
        const std::exception_ptr e = prebuildError;
        // Cleared before the throw, so a failure is reported once.
        prebuildError = nullptr;
        std::rethrow_exception(e);
    }
}

// exit() during a traversal must not destroy the tables under the build.
void joinPrebuildAtExit() {
    std::lock_guard<std::mutex> lock(prebuildMutex);
    // A stored error is not rethrown here: an exception leaving an exit handler ends the program.
    if (prebuild.joinable()) prebuild.join();
}

const StoppingBoundaries& build(int nperm, double alpha, double eta);

}  // namespace

// Chance that draws items out of N, k of them marked, hold at most i marked ones. For N = 4, k =
// 2, draws = 2 and i = 0 it is 1 / 6. i must not exceed k or draws, or the factorial index turns
// negative.
double hypergeometricCdf(int i, int k, int draws, int N) {
    const std::vector<double>& lf = lnFactorials(N);
    auto lnChooseF = [&](int n, int r) { return lf[n] - lf[r] - lf[n - r]; };
    const double lnTotal = lnChooseF(N, draws);
    double f = 0;
    for (int x = std::max(0, k + draws - N); x <= i; ++x)
        f += std::exp(lnChooseF(k, x) + lnChooseF(N - k, draws - x) - lnTotal);
    return f;
}

// Finds the smallest number of draws whose probability is at most eta, relying on it to fall as
// draws grow. lo itself is not tested, and hi comes back untested if nothing below it qualifies.
int searchBoundary(int lo, int hi, int k, int nperm, int i, double eta) {
    while (hi - lo >= 2) {
        const int mid = lo + (hi - lo) / 2;
        double f;
        // With nperm = 10, k = 3 and mid = 9 at least 2 marks are drawn, so i = 1 has probability
        // 0.
        if (i < k + mid - nperm) {
            f = 0;
        } else if (i >= std::min(k, mid)) {
            f = 1;
        } else {
            f = std::min(1.0, std::max(0.0, hypergeometricCdf(i, k, mid, nperm)));
        }
        if (f <= eta)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

// Overwrites the row, so it holds the boundaries of the last eta tried.
double fillBoundaryRow(int nperm, int k, int* row, double eta) {
    for (int i = 0; i < k; ++i) row[i] = searchBoundary(i == 0 ? 1 : row[i - 1] + 1, nperm, k, nperm, i, eta);
    return crossingProbability(nperm, k, row);
}

const StoppingBoundaries& buildStoppingBoundaries(int nperm, double alpha, double eta) {
    joinPrebuild();
    return build(nperm, alpha, eta);
}

void prebuildStoppingBoundaries(int nperm, double alpha, double eta) {
    // Assigning to a thread that is still joinable would end the program.
    joinPrebuild();
    // Made before the exit handler is registered, so destroyed after it
    // has run.
    tables();
    lnFactorials(0);
    static const bool handled = atexit(joinPrebuildAtExit) == 0;
    (void)handled;
    std::lock_guard<std::mutex> lock(prebuildMutex);
    prebuild = std::thread([nperm, alpha, eta] {
        try {
            build(nperm, alpha, eta);
        } catch (...) {
            // An exception leaving the thread would also end it, so joinPrebuild throws it later.
            prebuildError = std::current_exception();
        }
    });
}

namespace {

const StoppingBoundaries& build(int nperm, double alpha, double eta) {
    StoppingBoundaries& t = tables()[Key(nperm, alpha, eta)];
    if (!t.entries.empty()) return t;
    const int m = (int)std::floor(nperm * alpha) + 1;
    if (m < 1) return t;
    // Rows lie packed, row k starting at k * (k - 1) / 2; nperm = 10000 and alpha = 0.01 give 101
    // rows.
    t.entries.assign((size_t)m * (m + 1) / 2, 0);
    t.levels.assign(m, eta);
    // For 10000 and 0.05 this is 9500, which a single mark passes with probability 0.05.
    t.entries[0] = nperm - (int)(nperm * eta);
    double h = eta;
    for (int k = 2; k <= m; ++k) {
        int* row = t.entries.data() + (size_t)k * (k - 1) / 2;
        double etahi = 1.1 * h;
        double phi = fillBoundaryRow(nperm, k, row, etahi);
        double etalo = 0.25 * h;
        double plo = fillBoundaryRow(nperm, k, row, etalo);
        double last = etalo;
        while ((etahi - etalo) / etalo > 0.01) {
            // Interpolates linearly between the bracket's ends: with plo = 0.01, phi = 0.06 and
            // eta = 0.05 the next level lies 0.8 of the way up.
            const double eta0 = etalo + (eta - plo) * (etahi - etalo) / (phi - plo);
            const double p = fillBoundaryRow(nperm, k, row, eta0);
            h = last = eta0;
            if (p > eta) {
                etahi = eta0;
                phi = p;
            } else {
                etalo = eta0;
                plo = p;
            }
        }
        t.levels[k - 1] = last;
    }
    return t;
}

}  // namespace

}  // namespace cnv
