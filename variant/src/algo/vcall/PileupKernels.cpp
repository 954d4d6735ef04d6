/*
 * Instantiates the shared pileup loops with one adder type per instruction set and hands out the
 * resulting tables of function pointers, each built on first use and kept for later calls.
 */
#include "algo/vcall/PileupKernels.h"

#include "algo/vcall/PhmmCpu.h"
#include "algo/vcall/PileupKernelsImpl.h"

PileupKernels pileupKernelsAVX();

namespace {

struct Sse2Add {
    static inline void add(double* acc, const double* v, int n) { addVector(acc, v, n); }
    // With variant 0, clean runs still alternate add10<0> and add10<2>, so add10 takes the
    // argument and ignores it.
    static int variant(const double*) { return 0; }
    template <int>
    static inline void add10(double* acc, const double* v) { addVector(acc, v, 10); }
};

struct ScalarAdd {
    static inline void add(double* acc, const double* v, int n) { addVectorScalar(acc, v, n); }
    static int variant(const double*) { return 0; }
    template <int>
    static inline void add10(double* acc, const double* v) { addVectorScalar(acc, v, 10); }
};

}  // namespace

// Stops at the first code above 3; n = 0 gives true.
bool PileupKernels::onlyBases(const char* ref, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (kBaseCode[(unsigned char)ref[i]] > 3) return false;
    return true;
}

const PileupKernels& PileupKernels::sse2() {
    static const PileupKernels k = pileupKernels<Sse2Add>("sse2");
    return k;
}

const PileupKernels& PileupKernels::scalar() {
    static const PileupKernels k = pileupKernels<ScalarAdd>("scalar");
    return k;
}

const PileupKernels& PileupKernels::avx() {
    // Runs before the static is initialised, so AVX-built code isn't entered even to fill the
    // table.
    PhmmCpu::checkAVX();
    static const PileupKernels k = pileupKernelsAVX();
    return k;
}

const PileupKernels& PileupKernels::get() {
    return PhmmCpu::hasAVX() ? avx() : sse2();
}
