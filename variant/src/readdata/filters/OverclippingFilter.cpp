/*
 * Decides whether enough of a read is aligned once its soft clips are taken off, and reads the two
 * settings that steer the decision. Parsing goes on after a bad setting and may already have
 * changed fields, so a filter whose parse answers false should not be used.
 */
#include "readdata/filters/OverclippingFilter.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "readdata/Read.h"

ERROR_FORMATS("%s: min_align_len need be non-negative\n", "%s: Unknown count_both_ends val %s\n");

Read* OverclippingFilter::filter(Read* read) {
    int head, tail;
    read->getSoftClips(head, tail);
    // With the default of 30, a 100-base read clipped by 40 and 35 has 25 bases left and goes on
    // to the clip tests; with 30 or more left the clips no longer matter.
    if (read->len - head - tail >= minAlignLen) return read;
    if (head > 0 && tail > 0) return nullptr;
    // A read that is short without being clipped is kept, because clipping is judged here and not
    // length.
    if (head == 0 && tail == 0) return read;
    return countBothEnds ? read : nullptr;
}

bool OverclippingFilter::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> items;
    split_to_map(text, ",", "=", items);
    bool ok = true;
    for (const auto& kv : items) {
        if (kv.first == "min_align_len") {
            long v = strtol(kv.second.c_str(), nullptr, 10);
            // A value past the field's range would wrap; keep it at the bound.
            if (v > INT32_MAX) v = INT32_MAX;
            if (v < INT32_MIN) v = INT32_MIN;
            minAlignLen = (int32_t)v;
            if (minAlignLen < 0) {
                fprintf(stderr, "%s: min_align_len need be non-negative\n", name.c_str());
                ok = false;
            }
        } else if (kv.first == "count_both_ends") {
            if (str_to_bool(kv.second.c_str(), countBothEnds) != 0) {
                fprintf(stderr, "%s: Unknown count_both_ends val %s\n", name.c_str(), kv.second.c_str());
                ok = false;
            }
        } else {
            readfilter::unknownOption(name, kv.first);
            ok = false;
        }
    }
    return ok;
}

void OverclippingFilter::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n", n);
    fprintf(stderr, "\n");
}
