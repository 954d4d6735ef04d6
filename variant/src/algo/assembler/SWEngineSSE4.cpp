// Compiled with -msse4.1 alone (see variant/CMakeLists.txt); nothing here
// may run before engine choice has checked the processor.
#include "algo/assembler/SWEngineSSE4.h"

#include <smmintrin.h>

#include <cstring>

#include "algo/assembler/SWVectorKernel.h"

namespace SMITHWATERMAN {

namespace {
// Lane shifts by byte alignment against the carry or a register of minima.
struct OpsSSE4 {
    // [carry7, x0 .. x6]
    static __m128i shiftIn(__m128i x, __m128i carry) { return _mm_alignr_epi8(x, carry, 14); }
    template <int K>
    static __m128i shiftMin(__m128i x)
    {
        static_assert(K == 1 || K == 2 || K == 4, "lane shift");
        return _mm_alignr_epi8(x, _mm_set1_epi16(-32768), 16 - 2 * K);
    }
    // Lane 0 or lane 7 in every lane.
    static __m128i lane0(__m128i x) { return _mm_shuffle_epi8(x, _mm_set1_epi16(0x0100)); }
    static __m128i lane7(__m128i x) { return _mm_shuffle_epi8(x, _mm_set1_epi16(0x0F0E)); }
};
}  // namespace

SW_VECTOR_TWIN(SWEngineRASSE4, true, OpsSSE4)
SW_VECTOR_TWIN(SWEngineARSSE4, false, OpsSSE4)

// The row of the scalar fill with the gap along the row as a prefix maximum
// over each block of four lanes, the block before entering through its last
// lane. The 32-bit lanes hold every value the scalar row holds, so no lane
// saturates and the results are exact.
void SWEngineARSSE4::fillRow(const int32_t* pr, const int32_t* prevH, const int32_t* prevI, int32_t* H, int32_t* I,
                             uint8_t* tb, int32_t colBoundary)
{
    using namespace detail;
    const int open = keptParams_->w_open, ext = keptParams_->w_extend;
    // The prefix form takes an opening as never better than an extension.
    if (open > ext || ext > 0) {
        SWEngineAR::fillRow(pr, prevH, prevI, H, I, tb, colBoundary);
        return;
    }
    H[0] = colBoundary;
    I[0] = kNeg;
    const int32_t* prevGap = prevI + 1;
    int32_t* gap = I + 1;
    const int R = R_;
    const __m128i vOpen = _mm_set1_epi32(open), vExt = _mm_set1_epi32(ext), vExt2 = _mm_set1_epi32(2 * ext);
    const __m128i ramp = _mm_setr_epi32(0, ext, 2 * ext, 3 * ext);
    const __m128i neg = _mm_set1_epi32(kNeg);
    const __m128i two = _mm_set1_epi32(2), vOpenedBit = _mm_set1_epi32(I_OPENED), hOpenedBit = _mm_set1_epi32(D_OPENED);
    // The last column's H and gap along the row, in every lane.
    __m128i hCarry = _mm_set1_epi32(colBoundary), gCarry = _mm_set1_epi32(colBoundary + open);
    int c = 0;
    for (; c + 4 <= R; c += 4) {
        const __m128i above = _mm_loadu_si128((const __m128i*)(prevH + c + 1));
        const __m128i diag = _mm_loadu_si128((const __m128i*)(prevH + c));
        const __m128i vo = _mm_add_epi32(above, vOpen);
        const __m128i ve = _mm_add_epi32(_mm_loadu_si128((const __m128i*)(prevGap + c)), vExt);
        const __m128i v = _mm_max_epi32(vo, ve);
        const __m128i vOpened = _mm_cmpgt_epi32(vo, ve);
        const __m128i m = _mm_add_epi32(diag, _mm_loadu_si128((const __m128i*)(pr + c)));
        const __m128i x = _mm_max_epi32(m, v);

        __m128i g = _mm_alignr_epi8(_mm_add_epi32(x, vOpen), neg, 12);
        g = _mm_max_epi32(g, _mm_add_epi32(_mm_alignr_epi8(g, neg, 12), vExt));
        g = _mm_max_epi32(g, _mm_add_epi32(_mm_alignr_epi8(g, neg, 8), vExt2));
        const __m128i g0 = _mm_max_epi32(_mm_add_epi32(hCarry, vOpen), _mm_add_epi32(gCarry, vExt));
        g = _mm_max_epi32(g, _mm_add_epi32(g0, ramp));
        const __m128i h = _mm_max_epi32(x, g);

        const __m128i isD = _mm_cmpgt_epi32(g, x);
        const __m128i isI = _mm_andnot_si128(isD, _mm_cmpgt_epi32(v, m));
        __m128i bits = _mm_sub_epi32(_mm_and_si128(isD, two), isI);
        bits = _mm_or_si128(bits, _mm_and_si128(vOpened, vOpenedBit));
        const __m128i gExt = _mm_add_epi32(_mm_alignr_epi8(g, gCarry, 12), vExt);
        bits = _mm_or_si128(bits, _mm_andnot_si128(_mm_cmpeq_epi32(g, gExt), hOpenedBit));
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(bits, bits), bits);
        const int32_t four = _mm_cvtsi128_si32(packed);
        memcpy(tb + c, &four, 4);

        _mm_storeu_si128((__m128i*)(H + c + 1), h);
        _mm_storeu_si128((__m128i*)(gap + c), v);
        hCarry = _mm_shuffle_epi32(h, 0xFF);
        gCarry = _mm_shuffle_epi32(g, 0xFF);
    }
    int hgap = _mm_cvtsi128_si32(gCarry);
    for (; c < R; ++c) {
        uint8_t b = 0;
        const int vOpenS = prevH[c + 1] + open, vExtS = prevGap[c] + ext;
        int v = vExtS;
        if (vOpenS > vExtS) v = vOpenS, b |= I_OPENED;
        const int hOpenS = H[c] + open, hExtS = hgap + ext;
        int hz = hExtS;
        if (hOpenS > hExtS) hz = hOpenS, b |= D_OPENED;
        const int m = prevH[c] + pr[c];
        int h;
        if (hz > m && hz > v)
            h = hz, b |= SRC_D;
        else if (v > m)
            h = v, b |= SRC_I;
        else
            h = m;
        tb[c] = b;
        gap[c] = v;
        hgap = hz;
        H[c + 1] = h;
    }
}

}  // namespace SMITHWATERMAN
