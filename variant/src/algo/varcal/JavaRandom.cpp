/*
 * Reproduces the number sequence of java.util.Random: a 48-bit linear congruential state is
 * stepped by next(), and the other draws are assembled from its top bits. Draws share that state,
 * so results match only if callers make the same draws in the same order.
 */
#include "algo/varcal/JavaRandom.h"

#include <cmath>

namespace JavaUtil {

namespace {
constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kMask = (1ULL << 48) - 1;
}  // namespace

Random::Random(int64_t s) : seed(int64_t((uint64_t(s) ^ kMultiplier) & kMask)) {}

int32_t Random::next(int bits) {
    uint64_t s = (uint64_t(seed) * kMultiplier + 0xB) & kMask;
    seed = int64_t(s);
    return int32_t(uint32_t(s >> (48 - bits)));
}

double Random::nextDouble() {
    int64_t hi = next(26);
    int64_t lo = next(27);
    return double((hi << 27) + lo) * 0x1.0p-53;
}

bool Random::nextBoolean() { return next(1) != 0; }

int64_t Random::nextLong() {
    int64_t hi = next(32);
    int64_t lo = next(32);
    // lo is signed, so a negative one borrows from the upper half: hi = 1, lo = -1 gives 2^32 - 1.
    return int64_t(uint64_t(hi) << 32) + lo;
}

double Random::nextGaussian() {
    if (haveNextNextGaussian) {
        haveNextNextGaussian = false;
        return nextNextGaussian;
    }
    double u1, u2, s;
    // s == 0 would make the deviate 0 * inf = NaN: draw that pair again, as
    // the JDK does.
    do {
        u1 = 2 * nextDouble() - 1;
        u2 = 2 * nextDouble() - 1;
        s = u1 * u1 + u2 * u2;
    } while (s >= 1 || s == 0);
    double multiplier = std::sqrt(-2 * std::log(s) / s);
    nextNextGaussian = u2 * multiplier;
    haveNextNextGaussian = true;
    return u1 * multiplier;
}

}  // namespace JavaUtil
