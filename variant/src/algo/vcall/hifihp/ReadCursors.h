#ifndef ALGO_VCALL_HIFIHP_READCURSORS_H
#define ALGO_VCALL_HIFIHP_READCURSORS_H

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/Read.h"

class ReadCache;

// Alignment walks of a step's reads, each already moved to the reference
// window's start and carried over from the last step where the read is the
// same, so a long read is not walked from its first element at every step.
class ReadCursors {
public:
    // A read with its walk; pos, end and cigar tell the read apart from a
    // later one that the cache builds at the same address.
    struct Cursor {
        const Read* read;
        Read::AlignIter at;
        Locus pos, end;
        const uint32_t* cigar;
        int ncigar;
    };

    // Forgets every walk (a new shard).
    void clear() { last_.clear(); }
    // Walks of reads (over segments of typeMask) at [ws, we), in read order.
    const std::vector<Cursor>& track(const ReadCache& cache, const std::list<Read*>& reads, Locus ws, Locus we,
                                     int typeMask);

private:
    std::vector<Cursor> cursors_, last_;  // last_ by read address
    uint64_t generation_ = 0;             // of the read cache, for last_
};

#endif
