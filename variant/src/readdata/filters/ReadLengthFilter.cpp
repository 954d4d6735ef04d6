/*
 * Turns comma-separated key=value text into the two length bounds, then checks them as a pair.
 * Null text keeps the defaults. The loop goes through every item before a failure is returned, so
 * one bad option does not stop the rest from being read.
 */
#include "readdata/filters/ReadLengthFilter.h"

#include <cstdio>
#include <map>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"

ERROR_FORMATS("%s: min_read_len %u is larger than max_read_len %u\n");

bool ReadLengthFilter::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> items;
    split_to_map(text, ",", "=", items);
    bool ok = true;
    for (const auto& kv : items) {
        if (kv.first == "min_read_len")
            ok &= readfilter::readUnsigned(name, kv.first, kv.second, 0, 4294967295u, minReadLen);
        else if (kv.first == "max_read_len")
            ok &= readfilter::readUnsigned(name, kv.first, kv.second, 0, 4294967295u, maxReadLen);
        else {
            readfilter::unknownOption(name, kv.first);
            ok = false;
        }
    }
    if (!ok) return false;
    // Compared only after the loop because either bound may be given alone. Equal bounds pass and
    // keep one length, while 200 with 100 fails.
    if (minReadLen > maxReadLen) {
        fprintf(stderr, "%s: min_read_len %u is larger than max_read_len %u\n", name.c_str(),
                minReadLen, maxReadLen);
        return false;
    }
    return true;
}

void ReadLengthFilter::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,min_read_len=INT,max_read_len=INT\n", n);
    fprintf(stderr, "\n");
}
