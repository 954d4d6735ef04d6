#include "base/MTRandom.h"

#include <algorithm>

#include <immintrin.h>

#include "base/CpuFeatures.h"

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

// Eight words of the recurrence from kk, far the words they are combined
// with, each new word also tempered.
__attribute__((target("avx2"), always_inline)) inline void twistEight(uint32_t* mt,
                                                                      uint32_t* __restrict tempered, int kk,
                                                                      const uint32_t* far) {
    const __m256i upper = _mm256_set1_epi32((int)0x80000000u), lower = _mm256_set1_epi32(0x7fffffff);
    const __m256i one = _mm256_set1_epi32(1), matrix = _mm256_set1_epi32((int)0x9908b0dfu);
    const __m256i u = _mm256_loadu_si256((const __m256i*)(mt + kk));
    const __m256i l = _mm256_loadu_si256((const __m256i*)(mt + kk + 1));
    const __m256i f = _mm256_loadu_si256((const __m256i*)far);
    const __m256i y = _mm256_or_si256(_mm256_and_si256(u, upper), _mm256_and_si256(l, lower));
    const __m256i odd = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_and_si256(y, one), one), matrix);
    const __m256i v = _mm256_xor_si256(_mm256_xor_si256(f, _mm256_srli_epi32(y, 1)), odd);
    _mm256_storeu_si256((__m256i*)(mt + kk), v);
    __m256i t = _mm256_xor_si256(v, _mm256_srli_epi32(v, 11));
    t = _mm256_xor_si256(t, _mm256_and_si256(_mm256_slli_epi32(t, 7), _mm256_set1_epi32((int)0x9d2c5680u)));
    t = _mm256_xor_si256(t, _mm256_and_si256(_mm256_slli_epi32(t, 15), _mm256_set1_epi32((int)0xefc60000u)));
    t = _mm256_xor_si256(t, _mm256_srli_epi32(t, 18));
    _mm256_storeu_si256((__m256i*)(tempered + kk), t);
}

// The same in eight-word vectors, each new word tempered as it is made (one
// pass over the state rather than two); the words that read words made in
// this pass start at 227, whose inputs lie at least 227 words back.
__attribute__((target("avx2"))) void regenerateAvx2(uint32_t* __restrict mt, uint32_t* __restrict tempered) {
    auto twist = [](uint32_t upperWord, uint32_t lowerWord, uint32_t far) {
        const uint32_t y = (upperWord & 0x80000000u) | (lowerWord & 0x7fffffffu);
        return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
    };
    auto temper = [](uint32_t y) {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    };
    int kk = 0;
    for (; kk + 8 <= 227; kk += 8) twistEight(mt, tempered, kk, mt + kk + 397);
    for (; kk < 227; ++kk) tempered[kk] = temper(mt[kk] = twist(mt[kk], mt[kk + 1], mt[kk + 397]));
    for (; kk + 8 <= 623; kk += 8) twistEight(mt, tempered, kk, mt + kk - 227);
    for (; kk < 623; ++kk) tempered[kk] = temper(mt[kk] = twist(mt[kk], mt[kk + 1], mt[kk - 227]));
    tempered[623] = temper(mt[623] = twist(mt[623], mt[0], mt[396]));
}

const bool kMTRandomHasAvx2 = cpuHasAvx2();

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
