#include "algo/umi/UmiSwitches.h"

#include <cstdlib>

#include "base/Logger.h"

namespace {

const char* switchValue(const char* name) {
    const char* v = getenv(name);
    // A switch changes names, records or what is printed: say so once.
    if (v) Logger("UMI").info("environment switch %s=%s", name, v);
    return v;
}

} // namespace

const UmiSwitches& UmiSwitches::get() {
    static const UmiSwitches s = [] {
        UmiSwitches r;
        r.debugLocalRealign = switchValue("debug_local_realign") != nullptr;
        if (const char* v = switchValue("skip_group_index")) r.skipGroupIndex = strtol(v, nullptr, 10);
        r.debugTagMatch = switchValue("debug_tag_match") != nullptr;
        r.skipOverlapConsensus = switchValue("skip_overlap_consensus") != nullptr;
        r.debugBibd = switchValue("debug_bibd") != nullptr;
        r.dbgSw = switchValue("dbg_sw") != nullptr;
        return r;
    }();
    return s;
}
