#ifndef ALGO_VCALL_PILEUPKERNELSIMPL_H
#define ALGO_VCALL_PILEUPKERNELSIMPL_H

// The loops of PileupKernels, generic over the vector addition Add. Include
// only from the kernels' own sources; internal linkage keeps each
// instruction set's copy to its object file.
#include "algo/vcall/LikelihoodLookup.h"
#include "algo/vcall/PileupKernels.h"

namespace {

template <class Add>
void pileupAddRun(const PileupKernels::Read& r, size_t i0, int q0, int len) {
    const size_t stride = size_t(r.stride);
    for (int k = 0; k < len; ++k) {
        const size_t i = i0 + size_t(k);
        const int q = q0 + k;
        if (kBaseCode[(unsigned char)r.ref[i]] > 3) continue;
        ++r.counts[i].depth;
        const int b = kBaseCode[(unsigned char)r.bases[q]];
        if (b > 3 || r.noQual) continue;
        int qq = r.quals[q];
        if (qq > r.cap) qq = r.cap;
        if (qq >= r.minQ) Add::add(r.acc + i * stride, r.singles + (size_t(qq) * 4 + size_t(b)) * stride, r.stride);
    }
}

template <class Add>
void pileupAddRows(double* acc, int stride, const uint32_t* rows, const double* const* vecs, size_t n) {
    for (size_t k = 0; k < n; ++k) Add::add(acc + size_t(rows[k]) * size_t(stride), vecs[k], stride);
}

template <class Add>
PileupKernels pileupKernels(const char* name) {
    PileupKernels k;
    k.addRun = &pileupAddRun<Add>;
    k.addRows = &pileupAddRows<Add>;
    k.name = name;
    return k;
}

}  // namespace

#endif
