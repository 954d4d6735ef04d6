/*
 * Medians and percentiles of double arrays, by full sorting or by selection. The const and vector
 * forms copy first, while the others may reorder the caller's array. Both percentile routes
 * interpolate between the same two order statistics, so their position formula and edge cases must
 * stay alike.
 */
#include "algo/cnv/Median.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace cnv {

namespace {

std::vector<double> copyOf(const double* x, int n) {
    // A negative n would otherwise form a range that ends before it begins.
    if (n < 0) throw std::bad_array_new_length();
    return std::vector<double>(x, x + n);
}

double sortedMedian(const double* x, int n) {
    return n % 2 ? x[(n - 1) / 2] : (x[n / 2 - 1] + x[n / 2]) * 0.5;
}

}  // namespace

double sortedPercentile(const double* x, int n, double p) {
    if (p <= 0) return x[0];
    if (p >= 100) return x[n - 1];
    // A 1-based position: for 10, 20, 30, 40 and p = 50 it is 2.5, so the result is 20 + 0.5 * (30
    // - 20) = 25.
    double pos = p * (n + 1) / 100;
    double k = std::floor(pos);
    double d = pos - k;
    if (k < 1) return x[0];
    // Past this test k is at most n - 1, so x[ki] exists.
    if (k >= n) return x[n - 1];
    int ki = (int)k;
    return x[ki - 1] + d * (x[ki] - x[ki - 1]);
}

double selectMedian(double* x, int n) {
    double* mid = x + n / 2;
    std::nth_element(x, mid, x + n);
    if (n % 2) return *mid;
    // The lower middle is the largest value left of the upper one.
    double lower = *std::max_element(x, mid);
    return (lower + *mid) * 0.5;
}

double median(double* x, int n, bool inPlace) {
    if (!inPlace) return median(static_cast<const double*>(x), n);
    std::sort(x, x + n);
    return sortedMedian(x, n);
}

double median(const double* x, int n) {
    std::vector<double> copy = copyOf(x, n);
    return selectMedian(copy.data(), n);
}

double median(const std::vector<double>& v, int n) { return median(v.data(), n); }

double percentile(double* x, int n, bool inPlace, double p) {
    std::vector<double> copy;
    if (!inPlace) {
        copy = copyOf(x, n);
        x = copy.data();
    }
    std::sort(x, x + n);
    return sortedPercentile(x, n, p);
}

double selectPercentile(double* x, int n, double p) {
    // The order statistics the interpolation reads, found without sorting.
    auto at = [&](int k) {
        std::nth_element(x, x + k, x + n);
        return x[k];
    };
    if (p <= 0) return *std::min_element(x, x + n);
    if (p >= 100) return *std::max_element(x, x + n);
    const double pos = p * (n + 1) / 100;
    const double k = std::floor(pos);
    if (k < 1) return *std::min_element(x, x + n);
    if (k >= n) return *std::max_element(x, x + n);
    // k is between 1 and n - 1 here, so the range from ki searched below is not empty.
    const int ki = (int)k;
    const double lower = at(ki - 1);
    // After the selection every value right of ki - 1 is at least lower.
    const double upper = *std::min_element(x + ki, x + n);
    return lower + (pos - k) * (upper - lower);
}

double percentile(const std::vector<double>& v, int n, double p) {
    std::vector<double> copy = copyOf(v.data(), n);
    return percentile(copy.data(), n, true, p);
}

}  // namespace cnv
