/*
 * Tests 2x2 count tables for association by summing hypergeometric probabilities over the tables
 * that share the observed margins, and scores the same kind of table by a smoothed odds ratio. The
 * test works with log10 factorials, so deep tables do not overflow, and walks away from the
 * observed table in both directions, adding up tables no more probable than it.
 */
#include "algo/annotator/FisherExact.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/MathUtils.h"

double fisherExactTest(int targetSize, const int table[4], bool oneSided) {
    int64_t t[4] = {table[0], table[1], table[2], table[3]};
    for (int64_t& x : t)
        if (x < 0) x = 0;  // a count below zero is no table; read it as empty
    int64_t n = t[0] + t[1] + t[2] + t[3];
    if (n > 2 * (int64_t)targetSize) {
        double f = (double)targetSize / (double)n;
        // The cast cuts fractions off: with a target of 200 and 1000 reads, a cell of 7 becomes 1,
        // so the total can end a little under the target.
        for (int64_t& x : t) x = (int64_t)(x * f);
    }
    // After scaling every cell fits an int; unscaled ones came from ints.
    int c0 = (int)t[0], c1 = (int)t[1], c2 = (int)t[2], c3 = (int)t[3];
    double margins = log10_factorial(c0 + c1) + log10_factorial(c2 + c3) + log10_factorial(c0 + c2) +
                     log10_factorial(c1 + c3) - log10_factorial(c0 + c1 + c2 + c3);
    auto prob = [&](int a, int b, int c, int d) {
        double e = margins - log10_factorial(a) - log10_factorial(b) - log10_factorial(c) -
                   log10_factorial(d);
        return std::exp(2.302585092994046 * e);
    };
    double pObs = prob(c0, c1, c2, c3);
    // Rounding may split tables that are equally probable. For {3,0; 0,3} the mirrored table also
    // has probability 1/20 and must count, giving a two-sided 0.1.
    double accept = pObs + 1e-10 * pObs;

    double sDown = 0, sUp = 0;
    bool downMonotone = true, upMonotone = true;
    for (int a = c0 - 1, b = c1 + 1, c = c2 + 1, d = c3 - 1; a >= 0 && d >= 0; --a, ++b, ++c, --d) {
        double p = prob(a, b, c, d);
        if (p <= accept)
            sDown += p;
        else
            downMonotone = false;
    }
    for (int a = c0 + 1, b = c1 - 1, c = c2 - 1, d = c3 + 1; b >= 0 && c >= 0; ++a, --b, --c, ++d) {
        double p = prob(a, b, c, d);
        if (p <= accept)
            sUp += p;
        else
            upMonotone = false;
    }
    double r;
    if (!oneSided)
        r = sDown + sUp + pObs;
    else if (downMonotone && upMonotone)
        r = std::min(sDown, sUp) + pObs;
    else if (downMonotone)
        r = sDown + pObs;
    else
        r = sUp + pObs;
    return std::min(r, 1.0);
}

double symmetricOddsRatio(const int table[4]) {
    // The added 1 keeps the divisions and the log finite; an empty table gives log(2).
    double a = table[0] + 1.0, b = table[1] + 1.0, c = table[2] + 1.0, d = table[3] + 1.0;
    double r = (a * d) / (b * c) + (b * c) / (a * d);
    double refRatio = std::min(a, b) / std::max(a, b);
    double altRatio = std::min(c, d) / std::max(c, d);
    return std::log(r * refRatio / altRatio);
}
