#ifndef ALGO_VCALL_INDELINFORMATIVE_H
#define ALGO_VCALL_INDELINFORMATIVE_H

// The indel-informativeness test of the haplotype caller's reference
// confidence: a read is informative at a position when its own alignment
// explains the rest of the read better than any alignment shifted by an
// insertion or deletion of 1..K bases.

#include <cstdint>
#include <vector>

// out[k], k < n: the total quality of the mismatches of read[k..] against
// ref[k..] up to the end of the shorter of the two (readLen, refLen); 0
// past that end.
void suffixMismatchQuals(const char* read, const uint8_t* quals, int readLen, const char* ref, int refLen, int n,
                         int32_t* out);

// out (resized to 2n; the first n entries are the result): per position k
// of a run of n, the mismatch total of the read's own alignment from k on,
// or -1 when a shift of 1..K bases on either side does as well, or when
// fewer than K bases of overlap remain.
// Runs the vector engine when the processor has AVX2 and K <= 16, else
// the scalar one; both give the same results.
void countIndelInformative(const char* read, const uint8_t* quals, int readLen, const char* ref, int refLen, int K,
                           int n, std::vector<int32_t>& out);
void countIndelInformativeScalar(const char* read, const uint8_t* quals, int readLen, const char* ref, int refLen,
                                 int K, int n, std::vector<int32_t>& out);
// All 2K + 1 alignments in one pass over the read, one lane each; false
// (out untouched) when the processor lacks AVX2 or K is outside 0..16.
bool countIndelInformativeAVX2(const char* read, const uint8_t* quals, int readLen, const char* ref, int refLen,
                               int K, int n, std::vector<int32_t>& out);

#endif
