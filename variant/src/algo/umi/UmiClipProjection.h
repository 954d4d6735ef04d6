#ifndef ALGO_UMI_UMICLIPPROJECTION_H
#define ALGO_UMI_UMICLIPPROJECTION_H

// CIGAR measures of clipped read ends, shared across the UMI consensus code.

#include <cstdint>

struct bam1_t;

// Sums of the soft clips at either end (hard clips skipped). headIdx and
// tailIdx, when given, receive the index of the last leading S and of the
// first trailing S (-1 when there is none). True when any base is clipped.
bool get_soft_clips(const uint32_t* cigar, int n, int& head, int& tail, int* headIdx = nullptr,
                    int* tailIdx = nullptr);
bool bam_get_soft_clips(const bam1_t* b, int& head, int& tail, int* headIdx = nullptr, int* tailIdx = nullptr);

// Bases of the M, = and X operations.
int cigar_aligned_len(const uint32_t* cigar, int n);

#endif
