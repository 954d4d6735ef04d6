#ifndef ALGO_METRICS_WGSSTEPCOUNTER_H
#define ALGO_METRICS_WGSSTEPCOUNTER_H

#include <cstdint>
#include <list>
#include <vector>

#include "algo/metrics/WgsCoverageStats.h"
#include "readdata/Contig.h"

class Read;

struct WgsMetricsOptions {
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    int32_t coverageCap = 250;
    bool includeUnpaired = false;
    bool baseQualHistogram = false;
    int32_t sampleSize = 10000;
};

// Counts one step of the whole-genome walk into a record: why reads and
// bases were left out, and per reference position other than N the
// unfiltered depth and the capped high-quality depth, in which the reads
// of one name (the mates of a pair) count once. The scratch is kept from
// step to step, so a warm counter allocates nothing.
class WgsStepCounter {
public:
    explicit WgsStepCounter(const WgsMetricsOptions& options) : options(options) {}

    // ref holds the reference of [start, start + length); reads are those
    // overlapping it, in position order. The whole-read exclusions count
    // only reads starting at or after countStart, so that a read seen by
    // several steps counts once.
    void count(const char* ref, Locus start, int length, const std::list<Read*>& reads, Locus countStart,
               WgsCoverageStats& stats);

private:
    // Groups the retained reads by name (groupOf: -1 for a read whose name
    // no other retained read bears).
    void groupByName();

    const WgsMetricsOptions& options;
    std::vector<const Read*> retained;
    std::vector<uint32_t> hashes;
    std::vector<int32_t> slots;        // open-addressing table of read indexes
    std::vector<int32_t> groupOf;      // per retained read
    std::vector<int32_t> nextInGroup;  // per retained read, -1 at a group's end
    std::vector<int32_t> groupHead;    // per group
    std::vector<int32_t> groupTail;
    std::vector<int32_t> unfiltered;   // per position of the step
    std::vector<int32_t> highQuality;
    std::vector<int32_t> groupStamp;   // per position: the last group that passed there
};

#endif
