#include "base/MTRandom.h"

#include <algorithm>

MTRandom segmentation_random(25);
std::vector<int> segmentation_boundaries;
std::vector<double> exponential_variate_table;

MTRandom::MTRandom(int s) : seed(s) { fill(); }

void MTRandom::reseed(int s) {
    if (s != -1) seed = s;
    fill();
}

void MTRandom::fill() {
    uint32_t x = (uint32_t)seed;
    // The first 51 steps only stir the seed.
    for (int i = 0; i < 51; ++i) x = 69069u * x + 1u;
    for (int i = 0; i < 624; ++i) {
        x = 69069u * x + 1u;
        mt[i] = x;
    }
    mti = 624;
}

namespace {

// The MT19937 recurrence over the whole state, then the tempering of every
// word; inlined into one build for the baseline vector unit and one for
// AVX2, which the compiler vectorises twice as wide.
__attribute__((always_inline)) inline void regenerateState(uint32_t* __restrict mt, uint32_t* __restrict tempered) {
    // The odd-bit term as a mask rather than a table lookup, so that the
    // loops vectorise; the values are the same.
    auto twist = [](uint32_t upper, uint32_t lower, uint32_t far) {
        const uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
        return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
    };
    // 224 of the first 227 in a loop of whole vectors.
    int kk = 0;
    for (; kk < 224; ++kk) mt[kk] = twist(mt[kk], mt[kk + 1], mt[kk + 397]);
    for (; kk < 624 - 397; ++kk) mt[kk] = twist(mt[kk], mt[kk + 1], mt[kk + 397]);
    for (; kk < 623; ++kk) mt[kk] = twist(mt[kk], mt[kk + 1], mt[kk - 227]);
    mt[623] = twist(mt[623], mt[0], mt[396]);
    for (int i = 0; i < 624; ++i) {
        uint32_t y = mt[i];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        tempered[i] = y;
    }
}

void regenerateBaseline(uint32_t* __restrict mt, uint32_t* __restrict tempered) { regenerateState(mt, tempered); }

__attribute__((target("avx2"))) void regenerateAvx2(uint32_t* __restrict mt, uint32_t* __restrict tempered) {
    regenerateState(mt, tempered);
}

// Read in a static constructor, which may run before the library's own
// CPU probe.
const bool kMTRandomHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

void MTRandom::regenerate() {
    if (kMTRandomHasAvx2)
        regenerateAvx2(mt, tempered);
    else
        regenerateBaseline(mt, tempered);
    mti = 0;
}

void MTRandom::discard(int k) {
    while (k > 0) {
        if (mti == 624) regenerate();
        const int m = std::min(624 - mti, k);
        mti += m;
        k -= m;
    }
}

void MTRandom::shuffleTwo(double* a, double* b, int n, uint32_t* words) {
    if (n >= (1 << 21)) {
        shuffle(a, n);
        shuffle(b, n);
        return;
    }
    const uint32_t* wa = words;
    if (mti != 624 && 624 - mti >= 2 * n) {
        wa = tempered + mti;
        mti += 2 * n;
    } else {
        for (int t = 0; t < 2 * n;) {
            if (mti == 624) regenerate();
            const int m = std::min(624 - mti, 2 * n - t);
            std::copy(tempered + mti, tempered + mti + m, words + t);
            mti += m;
            t += m;
        }
    }
    const uint32_t* wb = wa + n;
    for (int u = 0; u < n; ++u) {
        const uint32_t k = (uint32_t)(n - u);
        const int i = n - 1 - u;
        const int ja = (int)(((uint64_t)k * wa[u]) >> 32);
        const int jb = (int)(((uint64_t)k * wb[u]) >> 32);
        const double va = a[ja];
        a[ja] = a[i];
        a[i] = va;
        const double vb = b[jb];
        b[jb] = b[i];
        b[i] = vb;
    }
}

void MTRandom::drawShuffleIndexes(int n, int* out) {
    int t = 0;
    for (; t < n && n - t >= (1 << 21); ++t) out[t] = nextIndex(n - t);
    while (t < n) {
        if (mti == 624) regenerate();
        const int m = std::min(624 - mti, n - t);
        const uint32_t* words = tempered + mti;
        const uint32_t k0 = (uint32_t)(n - t);
        int* o = out + t;
        for (int u = 0; u < m; ++u) o[u] = (int)(((uint64_t)(k0 - (uint32_t)u) * words[u]) >> 32);
        mti += m;
        t += m;
    }
}
