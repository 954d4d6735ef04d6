// The indel-informativeness test, scalar and vector. The scalar engine
// makes 2K + 1 passes over the read, one per alignment; the vector one
// gives every alignment a 32-bit lane (lanes 1..16 shift the read, 17..32
// the reference) and fills them all in one pass from the end of the
// overlap down.
// Only the function marked for AVX2 uses those instructions; it runs after
// the processor check.

#include <immintrin.h>

#include <algorithm>

#include "algo/vcall/IndelInformative.h"
#include "base/CpuFeatures.h"

namespace {

// Lanes of shifts past K never lose: they start this high and gain nothing.
const int32_t kUnused = 0x3fffffff;

__attribute__((target("avx2"))) void informativeAVX2(const char* read, const uint8_t* quals, int readLen,
                                                      const char* ref, int refLen, int K, int n, int32_t* res) {
    const int L = std::min(readLen, refLen);
    alignas(32) int32_t lanes[32];
    for (int i = 0; i < 16; ++i) lanes[i] = lanes[16 + i] = i < K ? 0 : kUnused;
    int32_t own = 0;
    // The last 16 positions, where the 16-byte loads would pass the ends,
    // one lane at a time; a lane stops counting at its own end of overlap.
    const int top = std::max(L - 16, 0);
    for (int k = L - 1; k >= top; --k) {
        if (read[k] != ref[k]) own += quals[k];
        for (int i = 1; i <= K; ++i) {
            if (k + i < readLen && read[k + i] != ref[k]) lanes[i - 1] += quals[k + i];
            if (k + i < refLen && read[k] != ref[k + i]) lanes[15 + i] += quals[k];
        }
        if (k < n) {
            bool best = true;
            for (int i = 0; i < K; ++i) best = best && own < lanes[i] && own < lanes[16 + i];
            res[k] = best ? own : -1;
        }
    }
    __m256i a0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    __m256i a1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 8));
    __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 16));
    __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 24));
    const __m128i live = _mm_cmpgt_epi8(_mm_set1_epi8(char(K)),
                                        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    for (int k = top - 1; k >= 0; --k) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(read + k + 1));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + k + 1));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + k + 1));
        // read[k + i] against ref[k]; read[k] against ref[k + i].
        const __m128i ca = _mm_and_si128(_mm_andnot_si128(_mm_cmpeq_epi8(r, _mm_set1_epi8(ref[k])), q), live);
        const __m128i cb = _mm_and_si128(
            _mm_andnot_si128(_mm_cmpeq_epi8(g, _mm_set1_epi8(read[k])), _mm_set1_epi8(char(quals[k]))), live);
        a0 = _mm256_add_epi32(a0, _mm256_cvtepu8_epi32(ca));
        a1 = _mm256_add_epi32(a1, _mm256_cvtepu8_epi32(_mm_srli_si128(ca, 8)));
        b0 = _mm256_add_epi32(b0, _mm256_cvtepu8_epi32(cb));
        b1 = _mm256_add_epi32(b1, _mm256_cvtepu8_epi32(_mm_srli_si128(cb, 8)));
        if (read[k] != ref[k]) own += quals[k];
        if (k < n) {
            const __m256i v = _mm256_set1_epi32(own);
            const __m256i above = _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(a0, v), _mm256_cmpgt_epi32(a1, v)),
                                                   _mm256_and_si256(_mm256_cmpgt_epi32(b0, v), _mm256_cmpgt_epi32(b1, v)));
            res[k] = _mm256_movemask_epi8(above) == -1 ? own : -1;
        }
    }
}

bool hasAVX2() {
    static const bool has = cpuHasAvx2();
    return has;
}

}  // namespace

void suffixMismatchQuals(const char* read, const uint8_t* quals, int readLen, const char* ref, int refLen, int n,
                         int32_t* out) {
    int L = std::max(std::min(readLen, refLen), 0);
    int32_t sum = 0;
    if (L < n) {
        std::fill(out + L, out + n, 0);
        n = L;
    } else {
        for (int k = n; k < L; ++k)
            if (read[k] != ref[k]) sum += quals[k];
    }
    for (int k = n - 1; k >= 0; --k) {
        if (read[k] != ref[k]) sum += quals[k];
        out[k] = sum;
    }
}

void countIndelInformative(const char* read, const uint8_t* quals, int readLen, const char* ref, int refLen, int K,
                           int n, std::vector<int32_t>& out) {
    if (!countIndelInformativeAVX2(read, quals, readLen, ref, refLen, K, n, out))
        countIndelInformativeScalar(read, quals, readLen, ref, refLen, K, n, out);
}

void countIndelInformativeScalar(const char* read, const uint8_t* quals, int readLen, const char* ref, int refLen,
                                 int K, int n, std::vector<int32_t>& out) {
    out.resize(2 * size_t(n));
    int32_t* res = out.data();
    int32_t* tmp = res + n;
    const int f = std::min(readLen, refLen) - K;
    if (f <= 0) {
        std::fill(res, res + n, -1);
        return;
    }
    if (f < n) {
        std::fill(res + f, res + n, -1);
        n = f;
    }
    suffixMismatchQuals(read, quals, readLen, ref, refLen, n, res);
    for (int i = 1; i <= K; ++i) {
        suffixMismatchQuals(read + i, quals + i, readLen - i, ref, refLen, n, tmp);
        for (int k = 0; k < n; ++k)
            if (res[k] >= 0 && !(res[k] < tmp[k])) res[k] = -1;
        suffixMismatchQuals(read, quals, readLen, ref + i, refLen - i, n, tmp);
        for (int k = 0; k < n; ++k)
            if (res[k] >= 0 && !(res[k] < tmp[k])) res[k] = -1;
    }
}

bool countIndelInformativeAVX2(const char* read, const uint8_t* quals, int readLen, const char* ref, int refLen,
                               int K, int n, std::vector<int32_t>& out) {
    if (K < 0 || K > 16 || !hasAVX2()) return false;
    out.resize(2 * size_t(n));
    int32_t* res = out.data();
    const int f = std::min(readLen, refLen) - K;
    if (f <= 0) {
        std::fill(res, res + n, -1);
        return true;
    }
    if (f < n) {
        std::fill(res + f, res + n, -1);
        n = f;
    }
    informativeAVX2(read, quals, readLen, ref, refLen, K, n, res);
    return true;
}
