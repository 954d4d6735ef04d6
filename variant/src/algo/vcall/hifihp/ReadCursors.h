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
    // The segments a repeat walk looks at.
    static const int kWalkMask = Read::SNP | Read::INS | Read::DEL;

    struct Cursor {
        const Read* read;
        Read::AlignIter at;
        Locus pos, end;
        const uint32_t* cigar;
        int ncigar;
    };

    // Adds one to noise[k - ws] at each window base where the rest of c's
    // walk differs from the reference w (mismatch, deletion, insertion
    // before it).
    static void countNoise(const char* w, Locus ws, Locus we, const Cursor& c, std::vector<int32_t>& noise);

    // Walks c's read through the repeat [i, e) of unit u (c.at moves on to
    // i). Returns false when the alignment cannot
    // tell the repeat's length: an insertion in the repeat that is not whole
    // units, a short event off the repeat's start where noise is not low,
    // or a deletion running on past either end. Otherwise delta is the
    // read's length minus the reference's, and [lo, hi) covers the read
    // bases walked.
    static bool measureRepeat(const char* w, Locus ws, Locus i, Locus e, int u, const std::vector<int32_t>& noise,
                              Cursor& c, int64_t& delta, int& lo, int& hi);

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
