/*
 * Solves two equations numerically: the library size that explains the observed share of distinct
 * pairs, by bisection, and the extra sequencing a coverage goal needs, by a step search. The
 * second takes the library size as input, and both rest on the same saturation curve X * (1 -
 * exp(-n / X)), on which further pairs yield ever fewer distinct ones.
 */
#include "algo/metrics/HsEstimates.h"

#include <cmath>

namespace {
// Zero at the library size X = k * c: c / X = 1 - exp(-n / X).
double sizeEquation(double k, double c, double n) { return c / (k * c) - 1 + std::exp(-n / (k * c)); }
}  // namespace

int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs) {
    const double n = (double)pairs, c = (double)uniquePairs;
    if (pairs - uniquePairs <= 0 || pairs <= 0) return 0;
    // The bracket is in multiples of c and M grows until the sign changes. With 100 pairs, 80 of
    // them distinct, the root is near 2.69, so the size is about 215.
    double m = 1, M = 100;
    // With c = 0 every value is not a number: the bracket stays put.
    while (sizeEquation(M, c, n) >= 0) M *= 10;
    for (int i = 0; i < 40; i++) {
        const double r = (m + M) / 2;
        const double u = sizeEquation(r, c, n);
        if (u == 0) break;
        if (u > 0)
            m = r;
        else if (u < 0)
            M = r;
    }
    return (int64_t)(c * (m + M) / 2);
}

double estimateHsPenalty(int64_t librarySize, const HsPenaltyInputs& in, int32_t coverageGoal) {
    if (librarySize <= 0) return 0;
    const double L = (double)librarySize;
    const double meanCoverage =
        in.targetTerritory > 0 ? (double)in.onTargetFromPairBases / in.targetTerritory : 0;
    const double onTargetFraction =
        in.uniqueBasesAligned > 0 ? (double)in.onTargetBases / in.uniqueBasesAligned : 0;
    const double P = (double)in.selectedPairs, U = (double)in.selectedUniquePairs, F = in.fold80BasePenalty;
    const double g = meanCoverage > 0 ? coverageGoal / meanCoverage * F : 0;

    // x is the factor on the pairs and t the growth in distinct pairs it brings. The step halves
    // at each change of direction, so x closes in on t = g.
    double x = g, step = 1;
    bool up = meanCoverage > 0 && g >= 1;
    bool found = false;
    for (int i = 0; i < 10000; i++) {
        const double t = L * (1 - std::exp(-(P * x) / L)) / U;
        if (std::fabs(t - g) <= 0.001 * g) {
            found = true;
            break;
        }
        if ((t > g && up) || (t < g && !up)) {
            step /= 2;
            up = !up;
        }
        x += up ? step : -step;
    }
    // t cannot exceed L / U, so a goal clearly above that ratio uses up the loop and ends here.
    if (!found) return -1;
    const double uniqueFraction = (U * g) / (P * x);
    if (P * x > 0 && uniqueFraction > 0 && onTargetFraction > 0) return (1 / uniqueFraction) * F * (1 / onTargetFraction);
    return -1;
}
