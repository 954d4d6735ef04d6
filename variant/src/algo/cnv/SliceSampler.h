#ifndef ALGO_CNV_SLICESAMPLER_H
#define ALGO_CNV_SLICESAMPLER_H

#include <functional>
#include <vector>

#include "base/JavaRandom.h"

namespace cnv {

// Univariate slice sampling of the allelic models. Every draw comes from the
// caller's generator in a fixed order (exponential variate, placement, one
// bit per doubling, one double per shrinkage candidate), so a chain repeats
// exactly from the same seed.

// The partial sums of ln2^i / i! that the exponential sampler walks; filled
// once per process (not locked: fill it before sampling from several threads).
void initExponentialTable();
const std::vector<double>& exponentialTable();

// An exponential variate of the given mean; initExponentialTable first.
double sampleExponential(double mean, JavaUtil::Random& rng);

// One slice-sampling update of x within the open interval (lo, hi); logDensity
// is an unnormalised log density, never called at or beyond a bound; w is the
// initial width. The result lies in [lo + 1e-10, hi - 1e-10] (NaN stays NaN).
double sliceSample(JavaUtil::Random& rng, const std::function<double(double)>& logDensity, double lo, double hi,
                   double x, double w);

// A width from the curvature of logDensity at x: the standard deviation of
// its Gaussian approximation, or |x| / 10 where it is not concave.
double estimateSliceWidth(const std::function<double(double)>& logDensity, double x);

}  // namespace cnv

#endif
