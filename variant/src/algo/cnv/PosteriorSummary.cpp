/*
 * Reduces a chain of samples to twelve numbers: mode in slot 0, interval bounds in 1 and 2,
 * deciles from 3 on. The mean and variance come first, because they set the kernel bandwidth and
 * decide whether a density search is run at all. A sorted copy then serves both the interval and
 * the deciles, so the caller's samples keep their order. Finished summaries can be compared and
 * merged from their mode and interval alone, with no return to the samples.
 */
#include "algo/cnv/PosteriorSummary.h"

#include <algorithm>
#include <cmath>

#include "algo/cnv/Median.h"
#include "base/BrentOptimizer.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("Cannot get posterior for zero-length dataset.", "Alpha should be within 0 and 1.",
              "Cannot get percentile for zero-length dataset.");

namespace cnv {

namespace {

// Ascending with NaN last: std::sort needs a strict weak order, which plain
// < is not once a chain holds NaN.
std::vector<double> sortedCopy(const double* x, int n) {
    std::vector<double> s(x, x + n);
    std::sort(s.begin(), s.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    return s;
}

// Needs ascending input. The 10th percentile lands in slot 3 and the 90th in slot 11.
void decilesOfSorted(PosteriorSummary& summary, const std::vector<double>& sorted) {
    for (int k = 1; k <= 9; ++k) summary.values[2 + k] = sortedPercentile(sorted.data(), (int)sorted.size(), 10.0 * k);
}

}  // namespace

std::pair<double, double> meanAndVariance(const std::vector<double>& x) {
    const double n = (double)x.size();
    if (x.empty()) return {std::nan(""), std::nan("")};
    double sum = 0;
    for (double v : x) sum += v;
    const double mean = sum / n;
    // In exact arithmetic s1 is zero; what it holds is the rounding error of the mean, which the
    // return line takes out of s2.
    double s1 = 0, s2 = 0;
    for (double v : x) {
        s1 += v - mean;
        s2 += (v - mean) * (v - mean);
    }
    return {mean, (s2 - s1 * s1 / n) / (n - 1)};
}

double kernelDensity(const std::vector<double>& samples, double x, double h) {
    // The kernel's scale is kept as a logarithm and joined to the exponent, so each sample costs a
    // single exp.
    const double logNorm = std::log(h) + 0.9189385332046727;
    double sum = 0;
    for (double s : samples) {
        const double z = (x - s) / h;
        sum += std::exp(-0.5 * z * z - logNorm);
    }
    return sum / (double)samples.size();
}

void fillDeciles(PosteriorSummary& summary, const double* samples, int count) {
    if (count <= 0) throw InvalidArgument(format_error("Cannot get percentile for zero-length dataset."));
    decilesOfSorted(summary, sortedCopy(samples, count));
}

void fillDeciles(PosteriorSummary& summary, const std::vector<double>& samples) {
    fillDeciles(summary, samples.data(), (int)samples.size());
}

PosteriorSummary posteriorSummary(const std::vector<double>& samples, double alpha) {
    const int n = (int)samples.size();
    if (n == 0) throw InvalidArgument(format_error("Cannot get posterior for zero-length dataset."));
    if (!(alpha > 0 && alpha < 1)) throw InvalidArgument(format_error("Alpha should be within 0 and 1."));
    const std::pair<double, double> mv = meanAndVariance(samples);
    const double mean = mv.first;
    const double sd = std::sqrt(mv.second);
    double lo = samples[0], hi = samples[0];
    for (double x : samples) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    PosteriorSummary out;
    // One NaN sample makes the mean NaN, and the mode with it, so the optimizer never sees such
    // data.
    double mode;
    // One sample has no spread (0 / 0): it is its own mode.
    if (std::fabs(sd) < 1e-10 || std::isnan(mean) || n == 1) {
        mode = mean;
    } else {
        // The bandwidth shrinks slowly with the sample count: 32 samples with sd 1 give 1.06 * 0.5
        // = 0.53.
        const double h = 1.06 * sd * std::pow((double)n, -0.2);
        const BrentOptimizer brent(100, 0.01, 0.01 * (hi - lo));
        mode = brent.optimize([&samples, h](double x) { return kernelDensity(samples, x, h); }, false, lo, hi, mean)
                   .first;
    }
    out.values[0] = mode;
    const std::vector<double> sorted = sortedCopy(samples.data(), n);
    if (std::isnan(mode)) {
        out.values[1] = out.values[2] = mode;
    } else {
        // A window spans k + 1 sorted samples. With n = 10 and alpha = 0.25, k is 7 and i runs
        // from 0 to 2. The strict comparison keeps the leftmost of equally narrow windows.
        const int k = (int)std::floor((1 - alpha) * n);
        double low = sorted[0], high = sorted[n - 1], width = high - low;
        for (int i = 0; i + k < n; ++i) {
            if (sorted[i + k] - sorted[i] < width) {
                width = sorted[i + k] - sorted[i];
                low = sorted[i];
                high = sorted[i + k];
            }
        }
        out.values[1] = low;
        out.values[2] = high;
    }
    decilesOfSorted(out, sorted);
    return out;
}

bool isSimilarSummary(double t, const PosteriorSummary& a, const PosteriorSummary& b) {
    if (std::isnan(a.mode()) || std::isnan(b.mode())) return true;
    const double gap = std::fabs(a.mode() - b.mode());
    // One wide interval is enough: with t = 2, widths 0.1 and 0.3 and a gap of 0.5, the second
    // test holds (0.5 < 0.6).
    return (a.high() - a.low()) * t > gap || gap < (b.high() - b.low()) * t;
}

PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b) {
    if (std::isnan(a.mode()) && !std::isnan(b.mode())) return b;
    if (std::isnan(b.mode())) return a;
    const double sa = (a.high() - a.low()) / 2, sb = (b.high() - b.low()) / 2;
    PosteriorSummary out = a;
    double v;
    if (sa == 0 || sb == 0) {
        // A collapsed interval is an exact value: the weighting would give
        // inf * 0 = NaN, a mode that then merges with everything.
        v = 0;
        out.values[0] = sa == 0 && sb == 0 ? (a.mode() + b.mode()) / 2 : sa == 0 ? a.mode() : b.mode();
    } else {
        // Modes 1 and 4 with half widths 1 and 2 give v = 0.8 and a mode of (1 + 1) * 0.8 = 1.6,
        // nearer the narrower side. The new interval is symmetric about it, even when the inputs
        // were skewed.
        v = 1 / (1 / (sa * sa) + 1 / (sb * sb));
        out.values[0] = (a.mode() / (sa * sa) + b.mode() / (sb * sb)) * v;
    }
    out.values[1] = out.mode() - std::sqrt(v);
    out.values[2] = out.mode() + std::sqrt(v);
    return out;
}

}  // namespace cnv
