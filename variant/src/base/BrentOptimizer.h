#ifndef BASE_BRENTOPTIMIZER_H
#define BASE_BRENTOPTIMIZER_H

#include <functional>
#include <utility>

// One-dimensional search by Brent's method (golden-section and parabolic
// steps) on a closed interval. Users either construct it with its settings
// or set the public fields. optimize() keeps no state, so one instance may
// be shared by threads.
struct BrentOptimizer {
    int maxIterations = 100;
    double relativeThreshold = 1e-6;
    double absoluteThreshold = 1e-10;

    BrentOptimizer() = default;
    BrentOptimizer(int maxIterations, double relativeThreshold, double absoluteThreshold)
        : maxIterations(maxIterations), relativeThreshold(relativeThreshold), absoluteThreshold(absoluteThreshold) {}
    virtual ~BrentOptimizer() = default;

    // Minimises f (maximises when minimize is false) on [lo, hi] from start
    // (bounds in either order; a start outside them is clamped). Stops when
    // the bracket lies within twice the tolerance relativeThreshold * |x| +
    // absoluteThreshold of the current point, or after maxIterations new
    // evaluations. Returns the best point evaluated and f there in f's own
    // sign. A NaN value counts as worse than any number.
    std::pair<double, double> optimize(const std::function<double(double)>& f, bool minimize, double lo, double hi,
                                       double start) const;
};

#endif
