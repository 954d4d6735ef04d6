#ifndef ALGO_PHMM_PHMMSIMDAVX_H
#define ALGO_PHMM_PHMMSIMDAVX_H

// Lane operations of the AVX pair-HMM engines (AVX only: no AVX2, no FMA).
// Include only from sources compiled with -mavx; internal linkage for the
// same reason as the SSE4.1 operations.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

template <class T>
struct AvxOps;

inline __m128i avxByteMatch(const uint8_t* p, uint8_t r) {
    const __m128i b = _mm_loadu_si128((const __m128i*)p);
    __m128i eq = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8((char)r)), _mm_cmpeq_epi8(b, _mm_set1_epi8('N')));
    if (r == 'N') eq = _mm_set1_epi8(-1);
    return eq;
}

template <>
struct AvxOps<float> {
    typedef float T;
    typedef __m256 V;
    static constexpr int L = 8;
    static V load(const T* p) { return _mm256_loadu_ps(p); }
    static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(T x) { return _mm256_set1_ps(x); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V select(const uint8_t* bytes, uint8_t r, V yes, V no) {
        const __m128i eq = avxByteMatch(bytes, r);
        const __m128i lo = _mm_cvtepi8_epi32(eq), hi = _mm_cvtepi8_epi32(_mm_srli_si128(eq, 4));
        const __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        return _mm256_blendv_ps(no, yes, _mm256_castsi256_ps(m));
    }
};

template <>
struct AvxOps<double> {
    typedef double T;
    typedef __m256d V;
    static constexpr int L = 4;
    static V load(const T* p) { return _mm256_loadu_pd(p); }
    static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    static V set1(T x) { return _mm256_set1_pd(x); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V select(const uint8_t* bytes, uint8_t r, V yes, V no) {
        const __m128i eq = avxByteMatch(bytes, r);
        const __m128i lo = _mm_cvtepi8_epi64(eq), hi = _mm_cvtepi8_epi64(_mm_srli_si128(eq, 2));
        const __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        return _mm256_blendv_pd(no, yes, _mm256_castsi256_pd(m));
    }
};

// See SseFlushToZero; compiled here to the VEX forms of the MXCSR access.
struct AvxFlushToZero {
    unsigned saved;
    AvxFlushToZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8000u); }
    ~AvxFlushToZero() { _mm_setcsr(saved); }
};

}  // namespace

#endif
