#ifndef READDATA_OVERCLIPPINGFILTER_H
#define READDATA_OVERCLIPPINGFILTER_H

#include <cstdint>
#include <string>

#include "readdata/ReadFilter.h"

// Drops reads whose aligned part (length less the soft clips) is shorter than
// min_align_len and that are soft-clipped at both ends, or at either end when
// count_both_ends is false.
class OverclippingFilter : public ReadFilter {
public:
    explicit OverclippingFilter(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override;
    bool parse(const char* settings) override;
    ReadTransform* clone(FAHandle* reference) const override { return new OverclippingFilter(*this); }
    static void printHelp(const char* name);

    int32_t minAlignLen = 30;
    bool countBothEnds = true;
};

#endif
