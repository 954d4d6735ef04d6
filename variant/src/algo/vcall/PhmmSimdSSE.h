#ifndef ALGO_PHMM_PHMMSIMDSSE_H
#define ALGO_PHMM_PHMMSIMDSSE_H

// Lane operations of the SSE4.1 pair-HMM engines. Include only from sources
// compiled with -msse4.1: everything here has internal linkage so that no
// copy built with these instructions can stand in for a plain one at link
// time.
#include <smmintrin.h>

#include <cstdint>
#include <cstring>

namespace {

template <class T>
struct SseOps;

// The 16 bytes at p (lanes taken from the first L) equal to r or 'N', or
// all when r is 'N'.
inline __m128i sseByteMatch(const uint8_t* p, uint8_t r) {
    const __m128i b = _mm_loadu_si128((const __m128i*)p);
    __m128i eq = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8((char)r)), _mm_cmpeq_epi8(b, _mm_set1_epi8('N')));
    if (r == 'N') eq = _mm_set1_epi8(-1);
    return eq;
}

template <>
struct SseOps<float> {
    typedef float T;
    typedef __m128 V;
    static constexpr int L = 4;
    static V load(const T* p) { return _mm_loadu_ps(p); }
    static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(T x) { return _mm_set1_ps(x); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    // yes where the byte of bytes[k] (16 readable bytes) matches r, else no.
    static V select(const uint8_t* bytes, uint8_t r, V yes, V no) {
        const __m128 m = _mm_castsi128_ps(_mm_cvtepi8_epi32(sseByteMatch(bytes, r)));
        return _mm_blendv_ps(no, yes, m);
    }
};

template <>
struct SseOps<double> {
    typedef double T;
    typedef __m128d V;
    static constexpr int L = 2;
    static V load(const T* p) { return _mm_loadu_pd(p); }
    static void store(T* p, V v) { _mm_storeu_pd(p, v); }
    static V set1(T x) { return _mm_set1_pd(x); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V select(const uint8_t* bytes, uint8_t r, V yes, V no) {
        const __m128d m = _mm_castsi128_pd(_mm_cvtepi8_epi64(sseByteMatch(bytes, r)));
        return _mm_blendv_pd(no, yes, m);
    }
};

// Flush-to-zero for the engine's own work only: the thread's previous
// setting comes back afterwards, so other stages that later run on the same
// pool thread compute as they would anywhere else.
struct SseFlushToZero {
    unsigned saved;
    SseFlushToZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8000u); }
    ~SseFlushToZero() { _mm_setcsr(saved); }
};

}  // namespace

#endif
