#include "algo/umi/UmiClipProjection.h"

#include <cstring>

#include "readdata/bam1.h"

namespace {

// CIGAR words of a record need not be 4-byte aligned.
inline uint32_t word(const uint32_t* cigar, int i) {
    uint32_t w;
    memcpy(&w, cigar + i, sizeof w);
    return w;
}

} // namespace

bool get_soft_clips(const uint32_t* cigar, int n, int& head, int& tail, int* headIdx, int* tailIdx) {
    head = tail = 0;
    int hi = -1, ti = -1;
    int i = 0;
    for (; i < n; ++i) {
        uint32_t w = word(cigar, i);
        int op = w & 0xf;
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        head += (int)(w >> 4);
        hi = i;
    }
    // The trailing walk stops at the leading run so that an all-clip CIGAR
    // is not counted twice.
    for (int j = n - 1; j >= i; --j) {
        uint32_t w = word(cigar, j);
        int op = w & 0xf;
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        tail += (int)(w >> 4);
        ti = j;
    }
    if (headIdx) *headIdx = hi;
    if (tailIdx) *tailIdx = ti;
    return head + tail != 0;
}

bool bam_get_soft_clips(const bam1_t* b, int& head, int& tail, int* headIdx, int* tailIdx) {
    return get_soft_clips(bam1_cigar(b), b->core.n_cigar, head, tail, headIdx, tailIdx);
}

int cigar_aligned_len(const uint32_t* cigar, int n) {
    int len = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t w = word(cigar, i);
        int op = w & 0xf;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) len += (int)(w >> 4);
    }
    return len;
}
