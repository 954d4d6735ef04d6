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
    // Coordinate clustering records no span for forward-reverse pairs.
    bool rev1640 = false;
    // Overlapping mates form one training datum.
    bool modelCombineOverlap = false;
    // Batch budget of the UMI-sorted reader, in estimated record bytes.
    int64_t umiReadChunkSize = 268435456;
    // Brent iterations of a datum-trained error-model fit.
    int errorModelIter = 50;
    // Identically aligned groups train the indel model as whole datums.
    bool skipDatumDummy = false;
    // A padded alignment whose pad cannot be stripped is dumped.
    bool dbgSw = false;
    static const UmiSwitches& get();
};

#endif
