#ifndef READDATA_LARGESPANRAWREADFILTER_H
#define READDATA_LARGESPANRAWREADFILTER_H

#include <cstdint>

#include "readdata/ReadFilter.h"

// Keeps the records of pairs whose mates lie far apart: paired, both ends
// mapped, primary, with an insert size (negated on the reverse strand) of at
// least the threshold. The far-mate cache of duplicate marking reads through
// it, so it holds no other record.
class LargeSpanRawReadFilter : public RawReadFilter {
public:
    explicit LargeSpanRawReadFilter(int32_t threshold_) : RawReadFilter("LargeSpanRawReadFilter"), threshold(threshold_) {}
    bam1_t* filter(bam1_t* record, int input) override;
    RawReadFilter* clone(FAHandle*) override { return new LargeSpanRawReadFilter(threshold); }

    int32_t threshold;
};

#endif
