/*
 * Drops reads outside a closed length range: filter hands back the same read or null, and a clone
 * is a plain copy that carries the parsed bounds.
 */
#ifndef READDATA_READLENGTHFILTER_H
#define READDATA_READLENGTHFILTER_H

#include <cstdint>
#include <string>

#include "readdata/Read.h"
#include "readdata/ReadFilter.h"

// Keeps reads whose length lies in [min_read_len, max_read_len].
class ReadLengthFilter : public ReadFilter {
public:
    explicit ReadLengthFilter(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override {
        return (uint32_t)read->len >= minReadLen && (uint32_t)read->len <= maxReadLen ? read : nullptr;
    }
    bool parse(const char* settings) override;
    ReadTransform* clone(FAHandle* reference) const override { return new ReadLengthFilter(*this); }
    static void printHelp(const char* name);

    // Both defaults together span 0 to 4294967295, so a filter without settings keeps every read.
    uint32_t minReadLen = 0;
    uint32_t maxReadLen = 4294967295u;
};

#endif
