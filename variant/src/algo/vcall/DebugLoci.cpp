/*
 * Parses an environment variable into intervals and a level, which later overlap queries scan in
 * order.
 */
#include "algo/vcall/DebugLoci.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/StringUtil.h"

DebugLoci& callerDebugLoci() {
    static DebugLoci loci;
    return loci;
}

bool DebugLoci::load() {
    const char* env = getenv("dbgloc");
    if (!env) return false;
    loci.clear();
    texts.clear();
    level = 1;
    std::string value(env);
    // Without '#' the level stays 1; "#2" lists no region, so levelFor gives 2 everywhere.
    size_t hash = value.find('#');
    if (hash != std::string::npos) {
        level = int(strtol(value.c_str() + hash + 1, nullptr, 10));
        value.resize(hash);
    }
    std::vector<std::string> pieces;
    split_string(value.c_str(), ",", pieces);
    for (const std::string& piece : pieces) {
        // The interval points into this heap buffer, whose address stays the same when the
        // unique_ptr moves or texts grows.
        std::unique_ptr<char[]> text(new char[piece.size() + 1]);
        memcpy(text.get(), piece.c_str(), piece.size() + 1);
        Interval iv;
        if (piece.empty() || !iv.parse(text.get())) continue;
        loci.push_back(iv);
        texts.push_back(std::move(text));
    }
    return true;
}

const Interval* DebugLoci::match(const char* contig, Locus b, Locus e) const {
    // Half-open ranges: a locus ending at 200 misses a query starting at 200.
    for (const Interval& iv : loci)
        if ((!strcmp(iv.contig, "*") || !strcmp(iv.contig, contig)) && iv.start < e && b < iv.end) return &iv;
    return nullptr;
}
