/*
 * Reads the two mapping-quality bounds from the settings text and refuses them when they cannot
 * form a range.
 */
#include "readdata/filters/MapQualFilter.h"

#include <cstdio>
#include <map>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"

ERROR_FORMATS("%s: min_map_qual %u is larger than max_map_qual %u\n");

bool MapQualFilter::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> items;
    split_to_map(text, ",", "=", items);
    bool ok = true;
    // A bad item does not stop the loop, so one run reports all the rejected options.
    for (const auto& kv : items) {
        if (kv.first == "min_map_qual")
            ok &= readfilter::readUnsigned(name, kv.first, kv.second, 0, 255, minMapQual);
        else if (kv.first == "max_map_qual")
            ok &= readfilter::readUnsigned(name, kv.first, kv.second, 0, 255, maxMapQual);
        else {
            readfilter::unknownOption(name, kv.first);
            ok = false;
        }
    }
    if (!ok) return false;
    // Compared only after the loop, when both bounds are final: min_map_qual=60 with
    // max_map_qual=20 fails, while equal bounds are accepted and keep a single quality.
    if (minMapQual > maxMapQual) {
        fprintf(stderr, "%s: min_map_qual %u is larger than max_map_qual %u\n", name.c_str(),
                minMapQual, maxMapQual);
        return false;
    }
    return true;
}

void MapQualFilter::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,min_map_qual=INT,max_map_qual=INT\n", n);
    fprintf(stderr, "\n");
}
