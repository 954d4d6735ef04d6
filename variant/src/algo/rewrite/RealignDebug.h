#ifndef ALGO_REALIGN_REALIGNDEBUG_H
#define ALGO_REALIGN_REALIGNDEBUG_H

// The Realigner's diagnostics switch (environment "dbglevel") and the one-line
// record form its traces print.

#include <cstdint>
#include <cstdio>
#include <string>

struct bam1_t;

namespace realign {

// Bits of the debug mask.
enum {
    kDebugEmit = 1,
    kDebugClean = 2,
    kDebugTargets = 4,
    kDebugEvents = 8,
    kDebugLoci = 16,
    kDebugMateFix = 32,
    kDebugSteps = 64,
    kDebugMemory = 128,
};

// Program-wide; set once by the stage's constructor before any engine runs.
extern int debugMask;

// "name flag tid pos mapq cigar mate mpos isize bases quals" (1-based
// positions, tab-separated) for a record, with the position, mate position
// and insert size given separately (a buffered item's may differ from its
// record's).
void formatRecordLine(std::string& out, const bam1_t* b, int32_t pos, int32_t mpos, int32_t isize);
void printRecordLine(FILE* out, const bam1_t* b, int32_t pos, int32_t mpos, int32_t isize);
void printRecordLine(FILE* out, const bam1_t* b);

} // namespace realign

#endif
