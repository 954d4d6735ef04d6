#ifndef ALGO_VCALL_PILEUPKERNELS_H
#define ALGO_VCALL_PILEUPKERNELS_H

// The pileup genotyper's additions of lookup vectors, built once for each
// instruction set in its own translation unit; get() picks the widest one
// the processor runs. Every form adds element by element in the same order,
// so all of them give the same sums.

#include <cstddef>
#include <cstdint>

// Depth and deletion counts of one position of a step; indel discovery
// borrows them for insertion and deletion event totals.
struct SiteCounts {
    int32_t depth;
    int32_t deletions;
};

struct PileupKernels {
    // What one read's aligned stretches add to: the sample's accumulated
    // vectors (stride doubles each, 16-byte aligned), the lookup's single
    // vectors (quality q, base b at (q * 4 + b) * stride), the step's counts
    // and reference bases, and the read's bases and qualities.
    struct Read {
        double* acc;
        const double* singles;
        SiteCounts* counts;
        const char* ref;
        const char* bases;
        const uint8_t* quals;
        int stride, cap, minQ;
        bool noQual;
        // Every reference base of the step is A, C, G or T (onlyBases):
        // runs then pass over no position.
        bool refClean;
    };
    static bool onlyBases(const char* ref, size_t n);
    // Step positions i0, i0 + 1, ... against read offsets q0, q0 + 1, ...,
    // len bases: positions with a reference base other than A, C, G, T are
    // passed over; the others count one depth and, with a base of A, C, G or
    // T and a quality (capped at cap) of at least minQ, add its vector.
    void (*addRun)(const Read& r, size_t i0, int q0, int len);
    // acc + rows[k] * stride += vecs[k], k = 0 .. n-1, in that order.
    void (*addRows)(double* acc, int stride, const uint32_t* rows, const double* const* vecs, size_t n);
    const char* name;

    // The widest form the processor runs ("avx", else "sse2").
    static const PileupKernels& get();
    static const PileupKernels& sse2();
    // Refuses a processor without AVX (RuntimeError).
    static const PileupKernels& avx();
    // One double at a time: the reference the others are checked against.
    static const PileupKernels& scalar();
};

#endif
