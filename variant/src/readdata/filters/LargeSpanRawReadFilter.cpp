/*
 * Passes a raw record through unchanged or answers null, judging the pair's span from the record's
 * own strand.
 */
#include "readdata/filters/LargeSpanRawReadFilter.h"

bam1_t* LargeSpanRawReadFilter::filter(bam1_t* record, int) {
    const bam1_core_t& c = record->core;
    if (!(c.flag & BAM_FPAIRED) || (c.flag & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)))
        return nullptr;
    // A reverse record with isize -5000 counts as 5000, so both mates of an inward-facing pair get
    // the same verdict.
    const int64_t isize = (c.flag & BAM_FREVERSE) ? -(int64_t)c.isize : (int64_t)c.isize;
    return isize >= threshold ? record : nullptr;
}
