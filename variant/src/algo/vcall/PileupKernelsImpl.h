#ifndef ALGO_VCALL_PILEUPKERNELSIMPL_H
#define ALGO_VCALL_PILEUPKERNELSIMPL_H

// The loops of PileupKernels, generic over the vector addition Add. Include
// only from the kernels' own sources; internal linkage keeps each
// instruction set's copy to its object file.
#include <emmintrin.h>

#include <algorithm>

#include "algo/vcall/LikelihoodLookup.h"
#include "algo/vcall/PileupKernels.h"

namespace {

// Adds the vector of read base k when it has a code and its quality counts.
// N is the stride when known at compile time (the diploid 10), else 0; O is
// Add's alignment variant of a diploid row (0 or 2, see AvxAdd).
template <class Add, int N, int O>
inline void pileupBase(double* acc, const double* singles, const char* bases, const uint8_t* quals, int cap, int minQ,
                       size_t stride, int k) {
    const unsigned b = kBaseCode[(unsigned char)bases[k]];
    const int q = std::min(int(quals[k]), cap);
    if (b > 3 || q < minQ) return;
    const double* v = singles + (size_t(q) * 4 + b) * stride;
    if (N == 10) Add::template add10<O>(acc + size_t(k) * 10, v);
    else Add::add(acc + size_t(k) * stride, v, int(stride));
}

// A run over A, C, G, T reference only, rows alternating between the
// variants O and 2 - O (the diploid row is 80 bytes).
template <class Add, int N, int O>
void pileupBases(double* acc, const double* singles, const char* bases, const uint8_t* quals, int cap, int minQ,
                 size_t stride, int len) {
    int k = 0;
    for (; k + 2 <= len; k += 2) {
        pileupBase<Add, N, O>(acc, singles, bases, quals, cap, minQ, stride, k);
        pileupBase<Add, N, 2 - O>(acc, singles, bases, quals, cap, minQ, stride, k + 1);
    }
    if (k < len) pileupBase<Add, N, O>(acc, singles, bases, quals, cap, minQ, stride, k);
}

// The read's fields are copied to locals: the depth and sum stores could
// otherwise alias them and force a reload per base.
template <class Add, int N>
void pileupRun(const PileupKernels::Read& r, size_t i0, int q0, int len) {
    const size_t stride = N ? size_t(N) : size_t(r.stride);
    SiteCounts* const counts = r.counts + i0;
    const char* const ref = r.ref + i0;
    if (r.refClean) {
        // Two positions' depths at a time.
        const __m128i one = _mm_setr_epi32(1, 0, 1, 0);
        int k = 0;
        for (; k + 2 <= len; k += 2) {
            __m128i* p = reinterpret_cast<__m128i*>(counts + k);
            _mm_storeu_si128(p, _mm_add_epi32(_mm_loadu_si128(p), one));
        }
        if (k < len) ++counts[k].depth;
    } else if (r.noQual) {
        for (int k = 0; k < len; ++k) counts[k].depth += kBaseCode[(unsigned char)ref[k]] < 4;
    }
    if (r.noQual) return;
    double* const acc = r.acc + i0 * stride;
    const double* const singles = r.singles;
    const char* const bases = r.bases + q0;
    const uint8_t* const quals = r.quals + q0;
    const int cap = r.cap, minQ = r.minQ;
    if (r.refClean) {
        if (Add::variant(acc) == 2) pileupBases<Add, N, 2>(acc, singles, bases, quals, cap, minQ, stride, len);
        else pileupBases<Add, N, 0>(acc, singles, bases, quals, cap, minQ, stride, len);
        return;
    }
    for (int k = 0; k < len; ++k) {
        if (kBaseCode[(unsigned char)ref[k]] > 3) continue;
        ++counts[k].depth;
        if (N == 10 && Add::variant(acc + size_t(k) * 10) == 2)
            pileupBase<Add, N, 2>(acc, singles, bases, quals, cap, minQ, stride, k);
        else
            pileupBase<Add, N, 0>(acc, singles, bases, quals, cap, minQ, stride, k);
    }
}

template <class Add>
void pileupAddRun(const PileupKernels::Read& r, size_t i0, int q0, int len) {
    if (r.stride == 10) pileupRun<Add, 10>(r, i0, q0, len);
    else pileupRun<Add, 0>(r, i0, q0, len);
}

template <class Add>
void pileupAddRows(double* acc, int stride, const uint32_t* rows, const double* const* vecs, size_t n) {
    if (stride != 10) {
        for (size_t k = 0; k < n; ++k) Add::add(acc + size_t(rows[k]) * size_t(stride), vecs[k], stride);
        return;
    }
    for (size_t k = 0; k < n; ++k) {
        double* a = acc + size_t(rows[k]) * 10;
        if (Add::variant(a) == 2) Add::template add10<2>(a, vecs[k]);
        else Add::template add10<0>(a, vecs[k]);
    }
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
