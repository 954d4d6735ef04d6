/*
 * Tabulates one quality cap per repeat count in init, which must run before capQuals indexes the
 * table.
 */
#include "algo/vcall/IndelQualModel.h"

#include <algorithm>
#include <cassert>
#include <cmath>

void OriginalIndelQualModel::init(double pcrErrorRate) {
    assert(pcrErrorRate > 0);
    qualByRepeatCount.resize(21);
    for (int k = 0; k <= 20; ++k) {
        // At rate 1, count 0 gives 41 - 1 = 40 and count 10 gives 17; from 11 on the floor of 10
        // applies. The value stays a long until then because it can go negative.
        const long v = std::lround(1 + (40 - std::exp(k / (pcrErrorRate * M_PI))));
        qualByRepeatCount[k] = (uint8_t)std::max(10L, v);
    }
}

void OriginalIndelQualModel::capQuals(const uint8_t*, int, int repeatCount, uint8_t& insQual,
                                      uint8_t& delQual) const {
    const uint8_t cap = qualByRepeatCount[std::min(std::max(repeatCount, 0), 20)];
    insQual = std::min(insQual, cap);
    delQual = std::min(delQual, cap);
}
