/*
 * Searches an interval for the lowest value of a function by shrinking a bracket [a, b] around the
 * current point x. Each round tries a parabola through x and two earlier points, w and v, and
 * falls back to a golden-section cut when that step is refused. Maximising runs the same search on
 * negated values, while the raw value is carried along for the result.
 */
#include "base/BrentOptimizer.h"

#include <cmath>
#include <limits>

namespace {
constexpr double GOLDEN = 0.3819659948;  // (3 - sqrt(5)) / 2
}

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& f, bool minimize, double lo,
                                                   double hi, double start) const {
    double a = lo < hi ? lo : hi;
    double b = lo < hi ? hi : lo;
    double x = start < a ? a : (start > b ? b : start);
    if (std::isnan(start)) x = 0.5 * (a + b);

    // Internally always minimise; NaN is mapped to +inf so that it never wins
    // a comparison and never steers the bracket.
    auto eval = [&](double at, double& raw) {
        raw = f(at);
        const double v = minimize ? raw : -raw;
        return std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
    };

    double rawX;
    double fx = eval(x, rawX);
    double v = x, w = x, fv = fx, fw = fx;
    double d = 0, e = 0;
    double bestX = x, bestRaw = rawX, bestF = fx;

    for (int iter = 0; iter < maxIterations; ++iter) {
        const double m = 0.5 * (a + b);
        const double tol1 = relativeThreshold * std::fabs(x) + absoluteThreshold;
        const double tol2 = 2 * tol1;
        if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) break;

        bool golden = true;
        if (std::fabs(e) > tol1) {
            // Parabola through x, w and v.
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0) p = -p;
            else q = -q;
            r = e;
            e = d;
            // q is not negative here, so the bounds are compared without dividing; q == 0, or a
            // NaN born of infinite values, fails the test and leaves the golden step. The last
            // condition wants a move under half the step before last, which forces parabolic steps
            // to shrink.
            if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
                d = p / q;
                const double u = x + d;
                // Never evaluate too close to the bracket ends.
                if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
                golden = false;
            }
        }
        if (golden) {
            // Cuts into the larger part: on [0, 10] with x = 2, e is 8 and the next point is about
            // 5.06.
            e = x < m ? b - x : a - x;
            d = GOLDEN * e;
        }
        const double u = std::fabs(d) < tol1 ? (d >= 0 ? x + tol1 : x - tol1) : x + d;

        double rawU;
        const double fu = eval(u, rawU);
        // Strict, so among equal values the first point evaluated is returned, although x itself
        // moves on a tie.
        if (fu < bestF) {
            bestF = fu;
            bestX = u;
            bestRaw = rawU;
        }
        if (fu <= fx) {
            if (u < x) b = x;
            else a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x) a = u;
            else b = u;
            if (fu <= fw || w == x) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    return {bestX, bestRaw};
}
