// Built with -mavx alone; nothing here may run before PileupKernels::avx()
// has checked the processor (PileupKernels.cpp).
#include <immintrin.h>

#include <cstdint>

#include "algo/vcall/PileupKernelsImpl.h"

namespace {

inline void add4(double* acc, const double* v) {
    _mm256_store_pd(acc, _mm256_add_pd(_mm256_load_pd(acc), _mm256_loadu_pd(v)));
}
inline void add2(double* acc, const double* v) { _mm_store_pd(acc, _mm_add_pd(_mm_load_pd(acc), _mm_load_pd(v))); }

struct AvxAdd {
    // Four doubles at a time where the row is 32-byte aligned: a row that
    // starts 16 bytes into 32 (every other one of the diploid stride) takes
    // its first two by SSE, so that no access of the row crosses a cache
    // line. n is even; the lookup's vectors keep their own alignment.
    static inline void add(double* acc, const double* v, int n) {
        const bool odd = reinterpret_cast<uintptr_t>(acc) & 16;
        int k = 0;
        if (odd) add2(acc, v), k = 2;
        for (; k + 4 <= n; k += 4) add4(acc + k, v + k);
        if (k < n) add2(acc + k, v + k);
    }
    // A diploid row's variant: 2 when it starts 16 bytes into 32, else 0.
    // Its two aligned fours start at O, its two at 8 - 4 O.
    static int variant(const double* acc) { return int(reinterpret_cast<uintptr_t>(acc) >> 3) & 2; }
    template <int O>
    static inline void add10(double* acc, const double* v) {
        add4(acc + O, v + O);
        add4(acc + O + 4, v + O + 4);
        add2(acc + 8 - 4 * O, v + 8 - 4 * O);
    }
};

}  // namespace

PileupKernels pileupKernelsAVX() { return pileupKernels<AvxAdd>("avx"); }
