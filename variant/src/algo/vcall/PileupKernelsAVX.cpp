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
        if (n == 10) {
            if (odd) {
                add2(acc, v);
                add4(acc + 2, v + 2);
                add4(acc + 6, v + 6);
            } else {
                add4(acc, v);
                add4(acc + 4, v + 4);
                add2(acc + 8, v + 8);
            }
            return;
        }
        int k = 0;
        if (odd) add2(acc, v), k = 2;
        for (; k + 4 <= n; k += 4) add4(acc + k, v + k);
        if (k < n) add2(acc + k, v + k);
    }
};

}  // namespace

PileupKernels pileupKernelsAVX() { return pileupKernels<AvxAdd>("avx"); }
