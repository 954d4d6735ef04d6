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
inline __m128i sseByteMatch(__m128i b, uint8_t r) {
    __m128i eq = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8((char)r)), _mm_cmpeq_epi8(b, _mm_set1_epi8('N')));
    if (r == 'N') eq = _mm_set1_epi8(-1);
    return eq;
}

template <>
struct SseOps<float> {
    typedef float T;
    // Blocks per stage of the HR engines' pipelined loops: with the
    // wide lanes two blocks side by side keep the queue busier; with SSE
    // the extra registers cost more than they give.
    static constexpr int pipelineGroup = 1;
    typedef __m128 V;
    static constexpr int L = 4;
    static V load(const T* p) { return _mm_loadu_ps(p); }
    static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(T x) { return _mm_set1_ps(x); }
    static constexpr bool spillEdge = false;
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    // yes where the byte of bytes[k] (16 readable bytes) matches r, else no.
    static V select(__m128i bytes, uint8_t r, V yes, V no) {
        const __m128 m = _mm_castsi128_ps(_mm_cvtepi8_epi32(sseByteMatch(bytes, r)));
        return _mm_blendv_ps(no, yes, m);
    }
    // Lanes moved S places up (towards the last lane) or down, the lanes
    // left empty taken from fill.
    template <int S>
    static V up(V x, V fill) {
        return _mm_blend_ps(up0<S>(x), fill, (1 << S) - 1);
    }
    template <int S>
    static V down(V x, V fill) {
        return _mm_blend_ps(down0<S>(x), fill, 0xF & ~((1 << (4 - S)) - 1));
    }
    template <int S>
    static V up0(V x) {
        return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(x), 4 * S));
    }
    template <int S>
    static V down0(V x) {
        return _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(x), 4 * S));
    }
    static V broadcastFirst(V x) { return _mm_shuffle_ps(x, x, 0x00); }
    static V broadcastLast(V x) { return _mm_shuffle_ps(x, x, 0xFF); }
    static T first(V x) { return _mm_cvtss_f32(x); }
    static constexpr bool masked = false;
};

template <>
struct SseOps<double> {
    typedef double T;
    static constexpr int pipelineGroup = 1;
    typedef __m128d V;
    static constexpr int L = 2;
    static V load(const T* p) { return _mm_loadu_pd(p); }
    static void store(T* p, V v) { _mm_storeu_pd(p, v); }
    static V set1(T x) { return _mm_set1_pd(x); }
    static constexpr bool spillEdge = false;
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V select(__m128i bytes, uint8_t r, V yes, V no) {
        const __m128d m = _mm_castsi128_pd(_mm_cvtepi8_epi64(sseByteMatch(bytes, r)));
        return _mm_blendv_pd(no, yes, m);
    }
    template <int S>
    static V up(V x, V fill) {
        return _mm_blend_pd(up0<S>(x), fill, 0x1);
    }
    template <int S>
    static V down(V x, V fill) {
        return _mm_blend_pd(down0<S>(x), fill, 0x2);
    }
    template <int S>
    static V up0(V x) {
        return _mm_castsi128_pd(_mm_slli_si128(_mm_castpd_si128(x), 8));
    }
    template <int S>
    static V down0(V x) {
        return _mm_castsi128_pd(_mm_srli_si128(_mm_castpd_si128(x), 8));
    }
    static V broadcastFirst(V x) { return _mm_unpacklo_pd(x, x); }
    static V broadcastLast(V x) { return _mm_unpackhi_pd(x, x); }
    static T first(V x) { return _mm_cvtsd_f64(x); }
    static constexpr bool masked = false;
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
