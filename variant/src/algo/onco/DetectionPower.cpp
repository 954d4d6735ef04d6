/*
 * Turns read depths into probabilities of passing a LOD threshold. The work has two steps: find
 * the smallest read count whose log10 likelihood ratio reaches the threshold, then sum the
 * binomial tail from that count on. A fraction of the next lower count is added so that power does
 * not jump with depth. The table types run this for depths 0 to maxDepth - 1 in init(), which must
 * come first, and recompute larger depths from the stored parameters.
 */
#include "algo/onco/DetectionPower.h"

#include <algorithm>
#include <cmath>

#include "base/MathUtils.h"

namespace {

// Log10 likelihood of i alternate reads out of n at allele fraction f.
inline double alleleLikelihood(int n, int i, double e, double f) {
    return (n - i) * std::log10(e * f + (1 - e) * (1 - f)) + i * std::log10((1 - e) * f + e * (1 - f));
}

// Binomial probability of i successes out of n; exact at p = 0 and p = 1,
// where the log form has no value.
inline double binomialProb(int n, int i, double lp) {
    if (lp == 0) return i == n ? 1 : 0;
    if (std::isinf(lp) && lp < 0) return i == 0 ? 1 : 0;
    return std::pow(10.0, log10_binomial_prob(n, i, lp));
}

}  // namespace

void minAltCountForLod(int n, int* k, double* fraction, double e, double c, double T) {
    *k = -1;
    // LOD of the previous count, kept for the interpolation below. With prev = 1.5, L = 2.5 and T
    // = 2.25 the fraction is 1 - 0.75 / 1 = 0.25.
    double prev = 0;
    for (int i = 0; i <= n; ++i) {
        // At n = 0 this is 0 / 0, not a number; the test against T then fails and k stays -1,
        // which binomialPower turns into power 0.
        const double f = double(i) / n;
        // The rival explanation is contamination, capped at c. While f is at most c both
        // likelihoods are equal and L is 0, so a positive T needs f above c.
        const double g = f > c ? c : f;
        const double L = alleleLikelihood(n, i, e, f) - alleleLikelihood(n, i, e, g);
        if (L >= T) {
            *k = i;
            *fraction = 1 - (T - prev) / (L - prev);
            return;
        }
        prev = L;
    }
}

double binomialPower(int n, int k, double fraction, double p) {
    if (k < 0 || n < 0) return 0;
    const double lp = std::log10(p);
    double sum = 0;
    for (int i = k; i <= n; ++i) sum += binomialProb(n, i, lp);
    if (k > 0) sum += fraction * binomialProb(n, k - 1, lp);
    return sum;
}

void PowerCalculator::init(int maxDepth, double e, double c, double T, double w) {
    errorRate = e;
    contamination = c;
    lodThreshold = T;
    errorWeight = w;
    minAltCount.assign(std::max(maxDepth, 0), 0);
    fraction.assign(std::max(maxDepth, 0), 0.0);
    for (int n = 0; n < maxDepth; ++n) minAltCountForLod(n, &minAltCount[n], &fraction[n], e, c, T);
}

double PowerCalculator::calcPower(int n, double f) const {
    int k = -1;
    double phi = 0;
    if (n >= 0 && size_t(n) < minAltCount.size()) {
        k = minAltCount[n];
        phi = fraction[n];
    } else {
        minAltCountForLod(n, &k, &phi, errorRate, contamination, lodThreshold);
    }
    // Chance that one read shows the alternate: true alternates read correctly plus reference
    // reads misread. With e = 0.001, f = 0.1 and weight 1 it is 0.0999 + 0.0009 = 0.1008.
    const double p = (1 - errorRate) * f + (1 - f) * errorRate * errorWeight;
    return binomialPower(n, k, phi, p);
}

void TumorPowerTable::init(int maxDepth, double e, double c, double T, double f, double w) {
    errorRate = e;
    contamination = c;
    lodThreshold = T;
    alleleFraction = f;
    // Stored as a flag: a nonzero w adds the whole error term in compute(), whereas
    // PowerCalculator scales that term by w.
    errorWeight = w != 0;
    power.assign(std::max(maxDepth, 0), 0.0);
    for (int n = 0; n < maxDepth; ++n) power[n] = compute(n);
}

double TumorPowerTable::compute(int n) const {
    int k = -1;
    double phi = 0;
    minAltCountForLod(n, &k, &phi, errorRate, contamination, lodThreshold);
    const double f = alleleFraction;
    const double p = (1 - errorRate) * f + (errorWeight ? 1.0 : 0.0) * (1 - f) * errorRate;
    return binomialPower(n, k, phi, p);
}

double TumorPowerTable::getPower(int n) const {
    return n >= 0 && size_t(n) < power.size() ? power[n] : compute(n);
}

double calcNormalPower(uint64_t depth, double e, double T) {
    const int n = int(depth);
    const double h = 0.5 * e + 0.5 * (1 - e);
    const double le = std::log10(e), l1e = std::log10(1 - e), lh = std::log10(h);
    // LOD of i reference reads among n, homozygous reference against a heterozygote. The e terms
    // in h cancel, so each read has probability 0.5 under the heterozygote.
    auto L = [&](int i) { return i * l1e + (n - i) * le - n * lh; };
    int m = -1;
    for (int i = 0; i <= n; ++i)
        if (L(i) >= T) {
            m = i;
            break;
        }
    if (m < 0) return 0;
    double sum = 0;
    // The tail is counted in errors: j reference reads are n - j misread ones, each with
    // probability e.
    for (int j = m; j <= n; ++j) sum += binomialProb(n, n - j, le);
    if (m > 0) {
        const double lo = L(m - 1), hi = L(m);
        sum += (1 - (T - lo) / (hi - lo)) * binomialProb(n, n - m + 1, le);
    }
    return sum;
}

void NormalPowerTable::init(int maxDepth, double e, double T) {
    errorRate = e;
    lodThreshold = T;
    power.assign(std::max(maxDepth, 0), 0.0);
    for (int n = 0; n < maxDepth; ++n) power[n] = calcNormalPower(uint64_t(n), e, T);
}

double NormalPowerTable::getPower(int n) const {
    if (n >= 0 && size_t(n) < power.size()) return power[n];
    return n < 0 ? 0 : calcNormalPower(uint64_t(n), errorRate, lodThreshold);
}

// The MAD is left unscaled. Values 1, 2, 4, 9 have median 3, sorted deviations 1, 1, 2, 6 and so
// MAD 1.5.
void calcMedianAndMad(std::vector<size_t>& values, double* median, double* mad) {
    if (values.empty()) {
        *median = -1;
        *mad = -1;
        return;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size(), mid = n / 2;
    double m;
    if (n % 2)
        m = double(values[mid]);
    else
        m = double(float(values[mid - 1] + values[mid]) * 0.5f);
    std::vector<double> dev(n);
    for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(m - double(values[i]));
    std::sort(dev.begin(), dev.end());
    *median = m;
    *mad = n % 2 ? dev[mid] : (dev[mid - 1] + dev[mid]) / 2;
}
