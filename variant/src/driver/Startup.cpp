#include "driver/Startup.h"

#include <cstdio>
#include <cstdlib>

#include "algo/Algo.h"
#include "driver/Usage.h"
#include "readdata/CRAMImpl.h"
#include "readdata/filters/ReadFilterRegistry.h"

int envIntSetting(const char* name, int dflt) {
    const char* v = getenv(name);
    return v ? (int)strtol(v, nullptr, 10) : dflt;
}

StartupSettings readStartupSettings() {
    StartupSettings s;
    s.debug_local_realign = getenv("debug_local_realign");
    s.skip_group_index = envIntSetting("skip_group_index", 0);
    s.debug_tag_match = getenv("debug_tag_match");
    s.model_locus_min_depth = getenv("model_locus_min_depth");
    if (const char* tag = getenv("gs_tag")) s.gs_tag = tag;
    s.debug_polish_sc = getenv("debug_polish_sc");
    s.cram_bai_query_merge = envIntSetting("cram_bai_query_merge", 0);
    return s;
}

const StartupSettings& startupSettings() {
    static const StartupSettings settings = readStartupSettings();
    return settings;
}

namespace {

void cramReadOptionsHelp(int, char**) { CRAMImpl::printOptionHelp(false); }

void cramWriteOptionsHelp(int, char**) { CRAMImpl::printOptionHelp(true); }

// Runs before main: settings are fixed before any thread exists, and the
// help topics are in place before the options are parsed.
struct Startup {
    Startup() {
        startupSettings();
        registerHelpTopic("cram_read_options", cramReadOptionsHelp);
        registerHelpTopic("cram_write_options", cramWriteOptionsHelp);
        registerHelpTopic("read_flag_bits", read_flag_bits_help);
        registerHelpTopic("read_filter", read_filter_help);
        registerHelpTopic("algo", printAlgoHelp);
    }
} g_startup;

}  // namespace

// Referenced by the driver's own tests so that the unit is linked from the
// static library.
void linkStartup() {}
