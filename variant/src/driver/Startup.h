#ifndef DRIVER_STARTUP_H
#define DRIVER_STARTUP_H

// Process-wide settings taken from the environment once, before main, and
// never again. "Presence" settings hold the variable's text or null (an
// empty value counts as set); integers are parsed base 10 (not a number: 0).
// MIN_FILL_SIZE, MIN_SKIP_DIST and disable_bam_max_bin are read by their
// consumers in readdata at the same point of start-up, and the shared tables
// and constants are built by their own units before main: the record tables
// (bam1.h), the allele constants (Allele.h), the factorials (MathUtils.h),
// the permutation rows (RandomPermutations.h), the copy-number generator and
// its vectors (MTRandom.h) and the graph-dump directory (GraphDump.h).
struct StartupSettings {
    const char* debug_local_realign = nullptr;
    int skip_group_index = 0;
    const char* debug_tag_match = nullptr;
    const char* model_locus_min_depth = nullptr;
    const char* gs_tag = "XZ";
    const char* debug_polish_sc = nullptr;
    int cram_bai_query_merge = 0;
};

// The settings as read at start-up.
const StartupSettings& startupSettings();

// Reads the environment now (tests; startupSettings() uses it once).
StartupSettings readStartupSettings();

// Integer setting: base-10 value of the variable, 0 for a text that is not
// a number, dflt when the variable is not set.
int envIntSetting(const char* name, int dflt);

// Referenced from tests so that the start-up unit is linked.
void linkStartup();

#endif
