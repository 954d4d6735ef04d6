// The choice of the neighbour a joint segment merges into: allele
// fractions first, then copy ratios, then the distances.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/Median.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("Failed to estimate Alt allele fraction.");

namespace cnv {

namespace {

using Weights = std::pair<double, double>;

Weights shiftRule(double m1, double m2) {
    if (m1 == 0 && m2 == 0) return {0.5, 0.5};
    if (m1 * m2 < 0) return std::fabs(m2) > std::fabs(m1) ? Weights{1, 0} : Weights{0, 1};
    return {std::fabs(m2 / (m1 + m2)), std::fabs(m1 / (m1 + m2))};
}

// Doubles in the order of their values, as unsigned integers (-0 and +0
// kept apart, which the callers fold beforehand where it matters).
uint64_t orderedBits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u >> 63) ? ~u : u | (uint64_t(1) << 63);
}

double orderedDouble(uint64_t k) {
    const uint64_t u = (k >> 63) ? k & ~(uint64_t(1) << 63) : ~k;
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Number of pairs with a[i] - b[j] <= t, both sorted ascending: for rising
// a[i] the qualifying b (a suffix, as the computed difference falls with
// b[j]) start at a non-decreasing index, so one sweep counts them.
uint64_t countAtMost(const std::vector<double>& a, const std::vector<double>& b, double t) {
    uint64_t n = 0;
    size_t j = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        while (j < b.size() && !(a[i] - b[j] <= t)) ++j;
        n += b.size() - j;
    }
    return n;
}

// The k-th smallest (1-based) of all computed differences a[i] - b[j]: the
// smallest double t with at least k differences at or below it.
double kthDifference(const std::vector<double>& a, const std::vector<double>& b, uint64_t k) {
    uint64_t lo = orderedBits(a.front() - b.back()), hi = orderedBits(a.back() - b.front());
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (countAtMost(a, b, orderedDouble(mid)) >= k)
            hi = mid;
        else
            lo = mid + 1;
    }
    return orderedDouble(lo);
}

// Above this many differences the median is found by selection instead of
// holding all of them (two segments of 20,000 sites would need 3 GB).
constexpr uint64_t kMaxHeldDifferences = uint64_t(1) << 22;

}  // namespace

double ksDistance(std::vector<double> a, std::vector<double> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const double n = (double)a.size(), m = (double)b.size();
    double D = 0;
    size_t i = 0, j = 0;
    // At every distinct value, the counts at or below it on both sides.
    while (i < a.size() || j < b.size()) {
        double v;
        if (j == b.size() || (i < a.size() && a[i] <= b[j]))
            v = a[i];
        else
            v = b[j];
        while (i < a.size() && a[i] <= v) ++i;
        while (j < b.size() && b[j] <= v) ++j;
        D = std::max(D, std::fabs(i / n - j / m));
    }
    return D;
}

double medianPairwiseDifference(const std::vector<double>& a, const std::vector<double>& b) {
    const uint64_t total = uint64_t(a.size()) * b.size();
    bool finite = true;
    for (double x : a) finite = finite && std::isfinite(x);
    for (double x : b) finite = finite && std::isfinite(x);
    if (total <= kMaxHeldDifferences || !finite) {
        std::vector<double> d;
        d.reserve(total);
        for (double x : a)
            for (double y : b) d.push_back(x - y);
        return median(d.data(), (int)d.size(), true);
    }
    std::vector<double> sa(a), sb(b);
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    if (total % 2) return kthDifference(sa, sb, total / 2 + 1);
    return (kthDifference(sa, sb, total / 2) + kthDifference(sa, sb, total / 2 + 1)) * 0.5;
}

std::pair<double, int> altAlleleFraction(int ref, int alt) {
    const int n = ref + alt;
    if (n == 0) throw RuntimeError(format_error("Failed to estimate Alt allele fraction."));
    return {double(alt) / n, n};
}

Weights AllelicFraction::alleleNeighbourWeights(const ACNVSegment& L, const ACNVSegment& M,
                                                const ACNVSegment& R) const {
    if (L.numSnps == 0 || M.numSnps == 0 || R.numSnps == 0) return {-1, -1};
    std::vector<double> A[3], B[3];
    const ACNVSegment* segs[3] = {&L, &M, &R};
    for (int k = 0; k < 3; ++k)
        for (int i = segs[k]->snpBegin; i < segs[k]->snpEnd; ++i) {
            A[k].push_back(altAlleleFraction(sites[i].refCount, sites[i].altCount).first);
            B[k].push_back(1 / siteFractionCache[i]);
        }
    if (A[0].size() >= 2 && A[1].size() >= 2 && A[2].size() >= 2) {
        const double D1 = ksDistance(A[0], A[1]), D2 = ksDistance(A[1], A[2]);
        if (std::fabs(D1) < 1e-8 && std::fabs(D2) < 1e-8) return {0.5, 0.5};
        if (std::fabs(D1 - D2) > 0.05 && (D1 < 0.95 || D2 < 0.95)) {
            const double nL = (double)A[0].size(), nM = (double)A[1].size(), nR = (double)A[2].size();
            const double x1 = D1 * std::sqrt(nL * nM / (nL + nM));
            const double x2 = D2 * std::sqrt(nR * nM / (nM + nR));
            return {x2 / (x1 + x2), x1 / (x1 + x2)};
        }
    }
    return shiftRule(medianPairwiseDifference(B[0], B[1]), medianPairwiseDifference(B[1], B[2]));
}

Weights AllelicFraction::copyRatioNeighbourWeights(const ACNVSegment& L, const ACNVSegment& M,
                                                   const ACNVSegment& R) const {
    if (L.numTargets == 0 || M.numTargets == 0 || R.numTargets == 0) return {-1, -1};
    std::vector<double> v[3];
    const ACNVSegment* segs[3] = {&L, &M, &R};
    for (int k = 0; k < 3; ++k) {
        const std::vector<double>& signal = segs[k]->targetList->signal;
        v[k].assign(signal.begin() + segs[k]->targetBegin, signal.begin() + segs[k]->targetEnd);
    }
    return shiftRule(medianPairwiseDifference(v[0], v[1]), medianPairwiseDifference(v[1], v[2]));
}

Weights AllelicFraction::neighbourWeights(const ACNVSegment& L, const ACNVSegment& M, const ACNVSegment& R) const {
    Weights w = alleleNeighbourWeights(L, M, R);
    if (std::max(w.first, w.second) > 0.55) return w;
    w = copyRatioNeighbourWeights(L, M, R);
    if (std::max(w.first, w.second) > 0.55) return w;
    // Signed arithmetic: bounds refreshed from targets may come closer than
    // the records' original cut points.
    const double gapLeft = double(int64_t(M.start) - int64_t(L.end) + 1);
    const double gapRight = double(int64_t(R.start) - int64_t(M.end) + 1);
    return {gapRight / (gapLeft + gapRight), gapLeft / (gapLeft + gapRight)};
}

}  // namespace cnv
