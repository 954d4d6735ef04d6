/*
 * Draws a new value of a variable by slice sampling with doubling and shrinkage. sliceSample picks
 * a height under the density at the current point with sampleExponential, widens a bracket around
 * the point, then shrinks it until a candidate lies above the height. estimateSliceWidth gives a
 * starting width from three evaluations. The exponential draws read the shared table gQ, which
 * sliceSample fills on first use.
 */
#include "algo/cnv/SliceSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cnv {

namespace {

std::vector<double> gQ;

constexpr double kEdge = 1e-10;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// Clamps into [lo + 1e-10, hi - 1e-10]; NaN passes through (std::min and
// std::max would turn it into a bound).
double inside(double lo, double hi, double x) {
    if (std::isnan(x)) return x;
    return std::min(hi - kEdge, std::max(lo + kEdge, x));
}

}  // namespace

void initExponentialTable() {
    if (!gQ.empty()) return;
    const double ln2 = 0.6931471805599453;
    double sum = 0, factorial = 1;
    for (int i = 1; i < 20; ++i) {
        factorial *= i;
        sum += std::pow(ln2, i) / factorial;
        gQ.push_back(sum);
        if (!(sum < 1)) break;
    }
}

const std::vector<double>& exponentialTable() { return gQ; }

double sampleExponential(double mean, JavaUtil::Random& rng) {
    const std::vector<double>& Q = gQ;
    double a = 0;
    double u = rng.nextDouble();
    // Each doubling adds ln 2: 0.2 goes to 0.4 and 0.8 with a = 2 ln 2, and the line after the
    // loop maps 0.8 to 0.6.
    while (u < 0.5) {
        a += Q[0];
        u += u;
    }
    u += u - 1;
    if (u <= Q[0]) return mean * (a + u);
    double umin = rng.nextDouble();
    size_t i = 0;
    do {
        ++i;
        const double u2 = rng.nextDouble();
        umin = std::min(umin, u2);
    } while (u > Q[i] && i + 1 < Q.size());
    return mean * (a + umin * Q[0]);
}

double sliceSample(JavaUtil::Random& rng, const std::function<double(double)>& f, double lo, double hi, double x,
                   double w) {
    if (!f) throw std::bad_function_call();
    initExponentialTable();
    const double x0 = inside(lo, hi, x);
    // Subtracting an exponential variate equals taking the log of a uniform fraction of the
    // density.
    const double y = f(x0) - sampleExponential(1.0, rng);
    double L = x0 - rng.nextDouble() * w;
    double R = L + w;
    double fL = L > lo ? f(L) : kMinusInf;
    double fR = R < hi ? f(R) : kMinusInf;
    // At most 16 doublings, so the bracket stays within 65536 * w.
    for (int k = 0; k < 16 && (y < fL || y < fR); ++k) {
        if (rng.nextBoolean()) {
            L -= R - L;
            fL = L > lo ? f(L) : kMinusInf;
        } else {
            R += R - L;
            fR = R < hi ? f(R) : kMinusInf;
        }
    }
    double x1 = L + rng.nextDouble() * (R - L);
    for (int k = 0; k < 100; ++k) {
        const double F = lo < x1 && x1 < hi ? f(x1) : kMinusInf;
        if (F > y) break;
        // The cut falls on the candidate's side of x0, so x0 stays in the bracket.
        if (x1 < x0)
            L = x1;
        else
            R = x1;
        x1 = L + rng.nextDouble() * (R - L);
    }
    return inside(lo, hi, x1);
}

double estimateSliceWidth(const std::function<double(double)>& f, double x) {
    const double h = std::min(0.5 * std::fabs(x), 1e-6);
    const double fPlus = f(x + h);
    const double fAt = f(x);
    const double fMinus = f(x - h);
    const double d = (fPlus - 2 * fAt + fMinus) / (h * h);
    // A second derivative of -4 gives a width of 0.5.
    if (d < 0) return std::sqrt(-1 / d);
    return std::fabs(x) / 10;
}

}  // namespace cnv
