#ifndef ALGO_UMI_UMISWITCHES_H
#define ALGO_UMI_UMISWITCHES_H

// The environment switches of the UMI consensus, read once per process;
// each one that is set is logged once with its value.

#include <cstdint>

struct UmiSwitches {
    bool debugLocalRealign = false;
    int64_t skipGroupIndex = 0;
    bool debugTagMatch = false;
    // The mates of a read-pair group always get separate consensus records.
    bool skipOverlapConsensus = false;
    // Column consensus and indel collection print CIGAR and indel profiles.
    bool debugBibd = false;
    // A padded alignment whose pad cannot be stripped is dumped.
    bool dbgSw = false;
    static const UmiSwitches& get();
};

#endif
