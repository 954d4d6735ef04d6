/*
 * Fills the per-quality likelihood rows once for a given ploidy, so that scoring a base is a
 * lookup and P + 1 additions. Rows are reached through pointers into one buffer, which therefore
 * gets its full size before a pointer is taken.
 */
#include "algo/vcall/RefConfTable.h"

#include <cmath>

#include "base/MathUtils.h"

const double RefConfTable::kIndelRef = -1.3733814532412263e-05;

void RefConfTable::build(int P) {
    ploidy_ = P;
    const size_t w = size_t(P) + 1;
    // 256 quality rows plus the indel row; ploidy 1 adds 256 diploid rows of three values.
    buf_.assign(P >= 2 ? 257 * w : 257 * 2 + 256 * 3, 0.0);
    a_.assign(256, nullptr);
    b_.assign(256, nullptr);
    const double log3 = std::log10(3.0), logP = std::log10(double(P));
    for (int q = 0; q < 256; ++q) {
        double* row = buf_.data() + size_t(q) * w;
        const double e = std::pow(10.0, -q / 10.0);
        row[0] = std::log10(1 - e);
        row[P] = std::log10(e) - log3;
        // The mean over P copies, of which j are non-reference: log10(((P - j)(1 - e) + j * e / 3)
        // / P).
        for (int j = 1; j < P; ++j)
            row[j] = log10_add(std::log10(double(P - j)) + row[0], std::log10(double(j)) + row[P]) - logP;
        a_[size_t(q)] = row;
    }
    double* r = buf_.data() + 256 * w;
    r[0] = kIndelRef;
    r[P] = -4.5;
    for (int j = 1; j < P; ++j) r[j] = log10_add(std::log10(double(P - j)) + r[0], std::log10(double(j)) - 4.5) - logP;
    r_ = r;
    if (P >= 2) {
        b_ = a_;
        return;
    }
    double* b = buf_.data() + 257 * 2;
    for (int q = 0; q < 256; ++q, b += 3) {
        const double e = std::pow(10.0, -q / 10.0);
        b[0] = std::log10(1 - e);
        b[2] = std::log10(e) - log3;
        b[1] = log10_add(b[0], b[2]) - std::log10(2.0);
        b_[size_t(q)] = b;
    }
}
