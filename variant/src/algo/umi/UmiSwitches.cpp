/*
 * Fills a settings object from environment variables on first use and hands out that same object
 * afterwards, so later changes to the environment have no effect.
 */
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
    // C++ runs this initializer once even when several threads arrive together.
    static const UmiSwitches s = [] {
        UmiSwitches r;
        // Presence alone turns on a switch tested against nullptr: setting it to 0 still enables
        // it.
        r.debugLocalRealign = switchValue("debug_local_realign") != nullptr;
        if (const char* v = switchValue("skip_group_index")) r.skipGroupIndex = strtol(v, nullptr, 10);
        r.debugTagMatch = switchValue("debug_tag_match") != nullptr;
        r.skipOverlapConsensus = switchValue("skip_overlap_consensus") != nullptr;
        r.debugBibd = switchValue("debug_bibd") != nullptr;
        r.rev1640 = switchValue("rev_1640") != nullptr;
        // Here the number counts: 0, or text without a leading number, means off.
        if (const char* v = switchValue("model_combine_overlap")) r.modelCombineOverlap = strtol(v, nullptr, 10) != 0;
        if (const char* v = switchValue("umi_read_chunk_size")) r.umiReadChunkSize = strtoll(v, nullptr, 10);
        if (const char* v = switchValue("error_model_iter")) r.errorModelIter = (int)strtol(v, nullptr, 10);
        r.skipDatumDummy = switchValue("skip_datum_dummy") != nullptr;
        r.dbgSw = switchValue("dbg_sw") != nullptr;
        return r;
    }();
    return s;
}
