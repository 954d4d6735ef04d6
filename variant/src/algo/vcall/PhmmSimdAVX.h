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

inline __m128i avxByteMatch(__m128i b, uint8_t r) {
    __m128i eq = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8((char)r)), _mm_cmpeq_epi8(b, _mm_set1_epi8('N')));
    if (r == 'N') eq = _mm_set1_epi8(-1);
    return eq;
}

// The lane selects are bitwise: the compiler turns a 256-bit blendv into a
// branch per lane (it reads the blend as a sign test, and AVX has no 256-bit
// integer compare).
template <>
struct AvxOps<float> {
    typedef float T;
    // Blocks per stage of the HR engines' pipelined loops: with the
    // wide lanes two blocks side by side keep the queue busier; with SSE
    // the extra registers cost more than they give.
    static constexpr int pipelineGroup = 2;
    typedef __m256 V;
    static constexpr int L = 8;
    static V load(const T* p) { return _mm256_loadu_ps(p); }
    static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(T x) { return _mm256_set1_ps(x); }
    static constexpr bool spillEdge = true;
    static V broadcastLoad(const T* p) { return _mm256_broadcast_ss(p); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V select(__m128i bytes, uint8_t r, V yes, V no) {
        const __m128i eq = avxByteMatch(bytes, r);
        const __m128i lo = _mm_cvtepi8_epi32(eq), hi = _mm_cvtepi8_epi32(_mm_srli_si128(eq, 4));
        const __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        const __m256 mf = _mm256_castsi256_ps(m);
        return _mm256_or_ps(_mm256_and_ps(mf, yes), _mm256_andnot_ps(mf, no));
    }
    // Lanes moved S places up (towards the last lane) or down, the lanes
    // left empty taken from fill.
    template <int S>
    static V up(V x, V fill) {
        return _mm256_blend_ps(up0<S>(x), fill, (1 << S) - 1);
    }
    template <int S>
    static V down(V x, V fill) {
        return _mm256_blend_ps(down0<S>(x), fill, 0xFF & ~((1 << (8 - S)) - 1));
    }
    // The same with zeros moved in.
    // Two lanes: the half below moved in beside each half by one shuffle
    // within the halves, one operation fewer than a permute and a blend.
    template <int S>
    static V up0(V x) {
        if constexpr (S == 4) {
            return _mm256_permute2f128_ps(x, x, 0x08);
        } else if constexpr (S == 2) {
            return _mm256_shuffle_ps(_mm256_permute2f128_ps(x, x, 0x08), x, 0x4E);
        } else {
            // One lane: the same, then two shuffles within the halves; a
            // blend would share the multipliers' ports, the shuffles don't.
            static_assert(S == 1, "lane moves by 1, 2 or 4");
            const V w = _mm256_permute2f128_ps(x, x, 0x08);
            return _mm256_shuffle_ps(_mm256_shuffle_ps(w, x, 0x0F), x, 0x98);
        }
    }
    template <int S>
    static V down0(V x) {
        if constexpr (S == 4) {
            return _mm256_permute2f128_ps(x, x, 0x81);
        } else if constexpr (S == 2) {
            return _mm256_shuffle_ps(x, _mm256_permute2f128_ps(x, x, 0x81), 0x4E);
        } else {
            static_assert(S == 1, "lane moves by 1, 2 or 4");
            const V w = _mm256_permute2f128_ps(x, x, 0x81);
            return _mm256_shuffle_ps(x, _mm256_shuffle_ps(x, w, 0x0F), 0x89);
        }
    }
    static V broadcastFirst(V x) {
        const V t = _mm256_permute_ps(x, 0x00);
        return _mm256_permute2f128_ps(t, t, 0x00);
    }
    static V broadcastLast(V x) {
        const V t = _mm256_permute_ps(x, 0xFF);
        return _mm256_permute2f128_ps(t, t, 0x11);
    }
    static T first(V x) { return _mm256_cvtss_f32(x); }
    // Lanes lo..hi-1 of a mask for the masked loads and stores, which touch
    // no memory in the other lanes.
    static constexpr bool masked = true;
    static __m256i lanes(int lo, int hi) {
        const V k = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
        const V m = _mm256_and_ps(_mm256_cmp_ps(k, set1((T)lo), _CMP_GE_OQ), _mm256_cmp_ps(k, set1((T)hi), _CMP_LT_OQ));
        return _mm256_castps_si256(m);
    }
    static V maskLoad(const T* p, __m256i m) { return _mm256_maskload_ps(p, m); }
    static void maskStore(T* p, __m256i m, V v) { _mm256_maskstore_ps(p, m, v); }
    // The same by a full load and store that write the other lanes back as
    // they were: masked stores are slow on some processors. Only for memory
    // that is the caller's and that no other thread uses.
    static void blendStore(T* p, __m256i m, V v) {
        const V k = _mm256_castsi256_ps(m);
        store(p, _mm256_or_ps(_mm256_and_ps(k, v), _mm256_andnot_ps(k, load(p))));
    }
};

template <>
struct AvxOps<double> {
    typedef double T;
    static constexpr int pipelineGroup = 2;
    typedef __m256d V;
    static constexpr int L = 4;
    static V load(const T* p) { return _mm256_loadu_pd(p); }
    static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    static V set1(T x) { return _mm256_set1_pd(x); }
    static constexpr bool spillEdge = true;
    static V broadcastLoad(const T* p) { return _mm256_broadcast_sd(p); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V select(__m128i bytes, uint8_t r, V yes, V no) {
        const __m128i eq = avxByteMatch(bytes, r);
        const __m128i lo = _mm_cvtepi8_epi64(eq), hi = _mm_cvtepi8_epi64(_mm_srli_si128(eq, 2));
        const __m256d m = _mm256_castsi256_pd(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1));
        return _mm256_or_pd(_mm256_and_pd(m, yes), _mm256_andnot_pd(m, no));
    }
    template <int S>
    static V up(V x, V fill) {
        return _mm256_blend_pd(up0<S>(x), fill, (1 << S) - 1);
    }
    template <int S>
    static V down(V x, V fill) {
        return _mm256_blend_pd(down0<S>(x), fill, 0xF & ~((1 << (4 - S)) - 1));
    }
    template <int S>
    static V up0(V x) {
        if constexpr (S == 2) {
            return _mm256_permute2f128_pd(x, x, 0x08);
        } else {
            return _mm256_shuffle_pd(_mm256_permute2f128_pd(x, x, 0x08), x, 0x5);
        }
    }
    template <int S>
    static V down0(V x) {
        if constexpr (S == 2) {
            return _mm256_permute2f128_pd(x, x, 0x81);
        } else {
            return _mm256_shuffle_pd(x, _mm256_permute2f128_pd(x, x, 0x81), 0x5);
        }
    }
    static V broadcastFirst(V x) {
        const V t = _mm256_permute_pd(x, 0x0);
        return _mm256_permute2f128_pd(t, t, 0x00);
    }
    static V broadcastLast(V x) {
        const V t = _mm256_permute_pd(x, 0xF);
        return _mm256_permute2f128_pd(t, t, 0x11);
    }
    static T first(V x) { return _mm256_cvtsd_f64(x); }
    // Lanes lo..hi-1 of a mask for the masked loads and stores, which touch
    // no memory in the other lanes.
    static constexpr bool masked = true;
    static __m256i lanes(int lo, int hi) {
        const V k = _mm256_setr_pd(0, 1, 2, 3);
        const V m = _mm256_and_pd(_mm256_cmp_pd(k, set1((T)lo), _CMP_GE_OQ), _mm256_cmp_pd(k, set1((T)hi), _CMP_LT_OQ));
        return _mm256_castpd_si256(m);
    }
    static V maskLoad(const T* p, __m256i m) { return _mm256_maskload_pd(p, m); }
    static void maskStore(T* p, __m256i m, V v) { _mm256_maskstore_pd(p, m, v); }
    static void blendStore(T* p, __m256i m, V v) {
        const V k = _mm256_castsi256_pd(m);
        store(p, _mm256_or_pd(_mm256_and_pd(k, v), _mm256_andnot_pd(k, load(p))));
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
