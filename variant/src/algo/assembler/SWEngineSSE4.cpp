// Compiled with -msse4.1 alone (see variant/CMakeLists.txt); nothing here
// may run before engine choice has checked the processor.
#include "algo/assembler/SWEngineSSE4.h"

#include <smmintrin.h>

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

}  // namespace SMITHWATERMAN
