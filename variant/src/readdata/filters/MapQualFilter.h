/*
 * Tests a read's mapping quality against two inclusive bounds, which parse sets and clone carries
 * into the copy.
 */
#ifndef READDATA_MAPQUALFILTER_H
#define READDATA_MAPQUALFILTER_H

#include <cstdint>
#include <string>

#include "readdata/Read.h"
#include "readdata/ReadFilter.h"

// Keeps reads whose mapping quality lies in [min_map_qual, max_map_qual].
class MapQualFilter : public ReadFilter {
public:
    explicit MapQualFilter(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override {
        return read->mapq >= minMapQual && read->mapq <= maxMapQual ? read : nullptr;
    }
    bool parse(const char* settings) override;
    ReadTransform* clone(FAHandle* reference) const override { return new MapQualFilter(*this); }
    static void printHelp(const char* name);

    // The defaults span the full range parse accepts, so a filter without settings keeps qualities
    // from 0 to 255.
    uint32_t minMapQual = 0;
    uint32_t maxMapQual = 255;
};

#endif
