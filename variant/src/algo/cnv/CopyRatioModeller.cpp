/*
 * Fits a normal-plus-outlier model to the copy ratios of a list of segments by Gibbs sampling.
 * initialize copies the values out of the segments and sets the starting state and slice widths,
 * so it must come before run. run then redraws the four parts of the state in a fixed order, each
 * draw reading the newest values of the others from the members, and stores the states after
 * burn-in. The posterior methods summarise those stored states. All draws share one random stream,
 * so their order and number affect the result.
 */
#include "algo/cnv/CopyRatioModeller.h"

#include <cmath>
#include <limits>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/Segments.h"
#include "algo/cnv/SliceSampler.h"
#include "base/MathUtils.h"

namespace cnv {

namespace {

// log10(e), which turns a natural logarithm into a base-10 one.
const double kLog10E = 0.4342944819032518;
const double kTwoPi = 6.283185307179586;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

void CopyRatioModeller::initialize(const std::vector<ACNVSegment>& list) {
    segments = list;
    totalTargets = 0;
    means.clear();
    outliers.clear();
    targetValues.clear();
    minValue = 2147483647.0;
    maxValue = -2147483647.0;
    std::vector<double> variances;
    std::vector<double> all;
    for (const ACNVSegment& s : segments) {
        // A segment without targets still gets an empty entry, so that means, outliers and
        // targetValues keep the same index as segments.
        std::vector<double> x;
        // The list's own copy of the tangent-normalised values.
        if (s.targetBegin >= 0 && s.targetList)
            x.assign(s.targetList->signal.begin() + s.targetBegin, s.targetList->signal.begin() + s.targetEnd);
        for (double v : x) {
            ++totalTargets;
            minValue = std::min(minValue, v);
            maxValue = std::max(maxValue, v);
        }
        const std::pair<double, double> mv = meanAndVariance(x);
        means.push_back(mv.first);
        // A segment of one target has no variance of its own; averaging its
        // NaN in would make the whole chain NaN.
        if (x.size() >= 2) variances.push_back(mv.second);
        all.insert(all.end(), x.begin(), x.end());
        outliers.emplace_back(x.size(), false);
        targetValues.push_back(std::move(x));
    }
    // Stays NaN when there are fewer than two values in all.
    double V = kNaN;
    if (!variances.empty()) {
        double sum = 0;
        for (double v : variances) sum += v;
        V = sum / (double)variances.size();
    } else if (all.size() >= 2) {
        // No segment of two targets: the spread of all values instead.
        V = meanAndVariance(all).second;
    }
    const double N = totalTargets, S = (double)segments.size();
    initialVariance = V;
    // The slice widths follow the expected spread of each quantity. With V = 0.04, N = 200 and S =
    // 10 the variance width is sqrt(0.0004) / 10 = 0.002, and the mean width is sqrt(0.002), about
    // 0.045, the standard error for a segment of average size N / S.
    varianceSliceWidth = std::sqrt(2 * V / N) / 10;
    meanSliceWidth = std::sqrt(V * S / N);
    // The log of a uniform density over the observed range. If all values are equal this is
    // +infinity, a case sampleOutlierIndicators handles.
    outlierLogDensity = -std::log(maxValue - minValue);
    variance = V;
    outlierProbability = 0.05;
    keptMeans.clear();
    keptOutliers.clear();
    keptVariances.clear();
    keptOutlierProbabilities.clear();
}

// Leaves out the constant -0.5 * log(2 pi) per value, as slice sampling needs the log density only
// up to a constant. The halfLog term depends on v and has to stay.
double CopyRatioModeller::varianceLogLikelihood(double v) const {
    const double halfLog = 0.5 * std::log(v);
    double sum = 0;
    for (size_t s = 0; s < targetValues.size(); ++s) {
        const std::vector<double>& x = targetValues[s];
        const std::vector<bool>& out = outliers[s];
        for (size_t j = 0; j < x.size(); ++j) {
            if (out[j]) continue;
            const double d = x[j] - means[s];
            sum += -(d * d) / (2 * v) - halfLog;
        }
    }
    return sum;
}

// The variance is fixed while a mean is drawn, so its log term is constant in m and is dropped.
double CopyRatioModeller::segmentMeanLogLikelihood(double m, int s) const {
    const std::vector<double>& x = targetValues[s];
    const std::vector<bool>& out = outliers[s];
    double sum = 0;
    for (size_t j = 0; j < x.size(); ++j) {
        if (out[j]) continue;
        const double d = x[j] - m;
        sum += -(d * d) / (2 * variance);
    }
    return sum;
}

// The lower bound above zero keeps the logarithm and the division by v finite.
double CopyRatioModeller::sampleVariance(JavaUtil::Random& rng) {
    return sliceSample(
        rng, [this](double v) { return varianceLogLikelihood(v); }, 1e-10, 10, variance, varianceSliceWidth);
}

// Draws from the Beta posterior by inverting its distribution function at one uniform number. The
// prior Beta(5, 95) has mean 0.05, the chain's starting value. With 15 outliers among 200 targets
// the posterior is Beta(20, 280), with mean about 0.067.
double CopyRatioModeller::sampleOutlierProbability(JavaUtil::Random& rng) {
    int k = 0;
    for (const std::vector<bool>& bits : outliers)
        for (bool b : bits) k += b;
    const double a = 5.0 + k;
    const double b = totalTargets + 95.0 - k;
    const double u = rng.nextDouble();
    return boost::math::ibeta_inv(a, b, u);
}

std::vector<double> CopyRatioModeller::sampleSegmentMeans(JavaUtil::Random& rng) {
    std::vector<double> out(segments.size());
    for (size_t s = 0; s < segments.size(); ++s) {
        // Without data there is nothing to draw from, so the mean is NaN and no random number is
        // used.
        if (targetValues[s].empty()) {
            out[s] = kNaN;
            continue;
        }
        const int si = (int)s;
        out[s] = sliceSample(
            rng, [this, si](double m) { return segmentMeanLogLikelihood(m, si); }, minValue, maxValue, means[s],
            meanSliceWidth);
    }
    return out;
}

// Weighs p times the uniform density against 1 - p times the normal density for each value. With p
// = 0.05, a range of 4, v = 0.04 and d = 0.8 these are 0.0125 and about 0.00064, so the outlier
// probability is about 0.95.
std::vector<std::vector<bool>> CopyRatioModeller::sampleOutlierIndicators(JavaUtil::Random& rng) {
    const double p = outlierProbability, v = variance;
    const double lo = (std::log(p) + outlierLogDensity) * kLog10E;
    std::vector<std::vector<bool>> out(outliers.size());
    for (size_t s = 0; s < targetValues.size(); ++s) {
        const std::vector<double>& x = targetValues[s];
        out[s].resize(x.size());
        for (size_t j = 0; j < x.size(); ++j) {
            const double d = x[j] - means[s];
            const double li = (std::log(1 - p) - 0.5 * std::log(kTwoPi * v) - d * d / (2 * v)) * kLog10E;
            // The limits where one side's density vanishes (or, for equal
            // values, the outlier density is infinite).
            double prob;
            if (lo == -kInf)
                prob = 0;
            else if (li == -kInf || lo == kInf)
                prob = 1;
            else {
                double pair[2] = {lo, li};
                normalize_log10(pair, pair + 2, false, false);
                prob = pair[0];
            }
            // Drawn even when prob is 0 or 1, so the number of draws does not depend on the
            // values. As u lies in [0, 1), the strict comparison makes those two cases certain.
            const double u = rng.nextDouble();
            out[s][j] = prob > u;
        }
    }
    return out;
}

// State 0 is the starting point and is never stored. With samples = 200 and burnIn = 100,
// iterations 100 to 199 are kept, 100 states. A second call continues from the current state and
// appends.
void CopyRatioModeller::run(JavaUtil::Random& rng, int samples, int burnIn) {
    if (samples < 2) return;
    for (int i = 1; i < samples; ++i) {
        // Each result is assigned before the next draw, because that draw conditions on it.
        variance = sampleVariance(rng);
        outlierProbability = sampleOutlierProbability(rng);
        means = sampleSegmentMeans(rng);
        outliers = sampleOutlierIndicators(rng);
        if (i >= burnIn) {
            keptVariances.push_back(variance);
            keptOutlierProbabilities.push_back(outlierProbability);
            keptMeans.push_back(means);
            keptOutliers.push_back(outliers);
        }
    }
}

std::vector<PosteriorSummary> CopyRatioModeller::segmentMeanPosteriors(double alpha) const {
    std::vector<PosteriorSummary> out;
    std::vector<double> column(keptMeans.size());
    for (size_t s = 0; s < segments.size(); ++s) {
        // Gathers one segment's mean across all kept states, since keptMeans is ordered by state
        // first.
        for (size_t k = 0; k < keptMeans.size(); ++k) column[k] = keptMeans[k][s];
        out.push_back(posteriorSummary(column, alpha));
    }
    return out;
}

PosteriorSummary CopyRatioModeller::variancePosterior(double alpha) const {
    return posteriorSummary(keptVariances, alpha);
}

PosteriorSummary CopyRatioModeller::outlierProbabilityPosterior(double alpha) const {
    return posteriorSummary(keptOutlierProbabilities, alpha);
}

}  // namespace cnv
