#include "algo/vcall/PileupKernels.h"

#include "algo/vcall/PhmmCpu.h"
#include "algo/vcall/PileupKernelsImpl.h"

PileupKernels pileupKernelsAVX();

namespace {

struct Sse2Add {
    static inline void add(double* acc, const double* v, int n) { addVector(acc, v, n); }
};

struct ScalarAdd {
    static inline void add(double* acc, const double* v, int n) { addVectorScalar(acc, v, n); }
};

}  // namespace

const PileupKernels& PileupKernels::sse2() {
    static const PileupKernels k = pileupKernels<Sse2Add>("sse2");
    return k;
}

const PileupKernels& PileupKernels::scalar() {
    static const PileupKernels k = pileupKernels<ScalarAdd>("scalar");
    return k;
}

const PileupKernels& PileupKernels::avx() {
    PhmmCpu::checkAVX();
    static const PileupKernels k = pileupKernelsAVX();
    return k;
}

const PileupKernels& PileupKernels::get() {
    return PhmmCpu::hasAVX() ? avx() : sse2();
}
