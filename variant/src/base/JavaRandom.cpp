#include "base/JavaRandom.h"

#include "base/Exception.h"

#include <cmath>
#include <cstring>

namespace JavaUtil {

namespace {
constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kMask = (1ULL << 48) - 1;

int32_t highWord(double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return int32_t(u >> 32);
}

uint32_t lowWord(double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return uint32_t(u);
}

double withHighWord(double x, int32_t hi) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    u = (uint64_t(uint32_t(hi)) << 32) | (u & 0xffffffffu);
    std::memcpy(&x, &u, 8);
    return x;
}

// The JDK's strict natural logarithm (the classic freely distributable
// libm algorithm: reduction to [sqrt(2)/2, sqrt(2)), then a polynomial in
// s = f/(2+f)). The platform's log is rounded differently in a few percent of
// cases, which would move the Gaussian deviates off the JDK's by an ulp or two.
double strictLog(double x) {
    const double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10,
                 two54 = 1.80143985094819840000e+16, Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                 Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01, Lg5 = 1.818357216161805012e-01,
                 Lg6 = 1.531383769920937332e-01, Lg7 = 1.479819860511658591e-01;
    int32_t hx = highWord(x), k = 0;
    uint32_t lx = lowWord(x);
    if (hx < 0x00100000) {  // zero, negative or subnormal
        if (((hx & 0x7fffffff) | int32_t(lx)) == 0) return -HUGE_VAL;
        if (hx < 0) return std::nan("");
        k -= 54;
        x *= two54;
        hx = highWord(x);
    }
    if (hx >= 0x7ff00000) return x + x;
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    int32_t i = (hx + 0x95f64) & 0x100000;
    x = withHighWord(x, hx | (i ^ 0x3ff00000));
    k += i >> 20;
    double f = x - 1.0, dk;
    if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
        if (f == 0.0) {
            if (k == 0) return 0.0;
            dk = double(k);
            return dk * ln2_hi + dk * ln2_lo;
        }
        double R = f * f * (0.5 - 0.33333333333333333 * f);
        if (k == 0) return f - R;
        dk = double(k);
        return dk * ln2_hi - ((R - dk * ln2_lo) - f);
    }
    double s = f / (2.0 + f);
    dk = double(k);
    double z = s * s;
    i = hx - 0x6147a;
    double w = z * z;
    int32_t j = 0x6b851 - hx;
    double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    i |= j;
    double R = t2 + t1;
    if (i > 0) {
        double hfsq = 0.5 * f * f;
        if (k == 0) return f - (hfsq - s * (hfsq + R));
        return dk * ln2_hi - ((hfsq - (s * (hfsq + R) + dk * ln2_lo)) - f);
    }
    if (k == 0) return f - s * (f - R);
    return dk * ln2_hi - ((s * (f - R) - dk * ln2_lo) - f);
}
}  // namespace

Random::Random(int64_t s) : seed(int64_t((uint64_t(s) ^ kMultiplier) & kMask)) {}

void Random::setSeed(int64_t s) {
    seed = int64_t((uint64_t(s) ^ kMultiplier) & kMask);
    haveNextNextGaussian = false;
    nextNextGaussian = 0;
}

int32_t Random::nextInt(int32_t bound) {
    if (bound < 0) throw InvalidArgument("JavaUtil::Random::nextInt: n >= 0");
    // A power of two (0 included) takes the top bits of one draw.
    if ((bound & -bound) == bound) return int32_t((int64_t(bound) * int64_t(next(31))) >> 31);
    int32_t bits, val;
    do {
        bits = next(31);
        val = bits % bound;
        // Rejects the last, incomplete run of values (the sum wraps negative).
    } while (int32_t(uint32_t(bits) - uint32_t(val) + uint32_t(bound - 1)) < 0);
    return val;
}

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
    double multiplier = std::sqrt(-2 * strictLog(s) / s);
    nextNextGaussian = u2 * multiplier;
    haveNextNextGaussian = true;
    return u1 * multiplier;
}

}  // namespace JavaUtil
