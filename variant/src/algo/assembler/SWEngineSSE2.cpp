#include "algo/assembler/SWEngineSSE2.h"

#include "algo/assembler/SWVectorKernel.h"

namespace SMITHWATERMAN {

namespace {
// Lane shifts from whole-register byte shifts.
struct OpsSSE2 {
    // [carry7, x0 .. x6]
    static __m128i shiftIn(__m128i x, __m128i carry)
    {
        return _mm_or_si128(_mm_slli_si128(x, 2), _mm_srli_si128(carry, 14));
    }
    // [-32768 x K, x0 .. x(7-K)]
    template <int K>
    static __m128i shiftMin(__m128i x)
    {
        static_assert(K == 1 || K == 2 || K == 4, "lane shift");
        const __m128i low = K == 1 ? _mm_setr_epi16(-32768, 0, 0, 0, 0, 0, 0, 0)
                            : K == 2 ? _mm_setr_epi16(-32768, -32768, 0, 0, 0, 0, 0, 0)
                                     : _mm_setr_epi16(-32768, -32768, -32768, -32768, 0, 0, 0, 0);
        return _mm_or_si128(_mm_slli_si128(x, 2 * K), low);
    }
    // Lane 0 or lane 7 in every lane.
    static __m128i lane0(__m128i x) { return _mm_shuffle_epi32(_mm_shufflelo_epi16(x, 0), 0); }
    static __m128i lane7(__m128i x) { return _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF); }
};
}  // namespace

SW_VECTOR_TWIN(SWEngineRASSE2, true, OpsSSE2)
SW_VECTOR_TWIN(SWEngineARSSE2, false, OpsSSE2)

}  // namespace SMITHWATERMAN
