/*
 * Turns a cached raw record into a VariantContext by measuring its NUL-terminated columns and
 * passing them to fill() as spans.
 */
#include "readdata/VcfRecordConvert.h"

#include <cstring>

#include "readdata/VariantContext.h"

bool vcfRecordToVariantContext(const VariantContext*& out, const VCFCache::Event& ev, const VCFHeader& header,
                               VariantContext* work)
{
    out = nullptr;
    if (!ev.line) {
        work->clear();
        return false;
    }
    // CHROM to FORMAT are NUL-terminated; the sample text runs to the line end.
    VariantContext::Span cols[9];
    const char* pos = ev.line + std::strlen(ev.line) + 1;
    const char* starts[9] = {ev.line, pos, ev.id(), ev.ref(), ev.alt(), ev.qual(), ev.filter(), ev.info(),
                             ev.format()};
    int ncols = 2 + ev.ncols;
    // ev.ncols leaves out CHROM and POS. With 7 the record ends at FORMAT (9 columns); with 8 the
    // sum is 10, cut to 9 because the sample text travels in its own span.
    if (ncols > 9) ncols = 9;
    for (int i = 0; i < 9; ++i) cols[i] = VariantContext::Span{starts[i], std::strlen(starts[i])};
    VariantContext::Span samples{ev.samples(), ev.ncols >= 8 ? std::strlen(ev.samples()) : 0};
    if (!work->fill(cols, ncols, samples, header)) return false;
    out = work;
    return true;
}
