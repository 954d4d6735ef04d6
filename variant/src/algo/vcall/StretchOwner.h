#ifndef ALGO_VCALL_STRETCHOWNER_H
#define ALGO_VCALL_STRETCHOWNER_H

// Ownership of active regions at shard seams, shared by the assembly
// callers. An active stretch (a run of regions, each starting where the last
// one ended) belongs to the shard holding its first position, which follows
// it past its own end however long it runs; the next shard sees the same
// stretch start before its own start and leaves it alone. Both decide from
// the same activity values, so every region is processed once and the
// output does not depend on how the genome is sharded.

#include <vector>

#include "algo/Algo.h"
#include "readdata/Interval.h"

class StretchOwner {
public:
    enum Kind { kNone = 0, kOwned = 1, kBefore = 2, kAfter = 3 };

    void reset() { *this = StretchOwner(); }
    // Takes the region [rs, re) just cut and returns whose stretch it
    // continues or starts.
    Kind next(Locus rs, Locus re, const Shard& shard) {
        if (!(popped && rs == lastEnd)) kind = rs < shard.start ? kBefore : rs < shard.end ? kOwned : kAfter;
        popped = true;
        lastEnd = re;
        return kind;
    }
    // The last stretch cut is this shard's own.
    bool owned() const { return popped && kind == kOwned; }

    Kind kind = kNone;
    bool popped = false;  // a region was cut in this shard
    Locus lastEnd = 0;    // end of the last region cut (owned or not)
};

// Cuts region into pieces of at most maxLen inside the target intervals:
// from the shard's interval back over the earlier ones of the same contig
// that end after the region start.
void splitByIntervals(const Shard& shard, const Interval& region, int maxLen, std::vector<Interval>& out);

#endif
