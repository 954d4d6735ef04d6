#ifndef READDATA_REALIGNEDREAD_H
#define READDATA_REALIGNEDREAD_H

// The part of a read that a caller worked on, presented as a read of its
// own; it remembers the haplotype it was realigned through, which
// annotators read back. It points into its source read's data, so the
// source must outlive it.

#include <cstdint>
#include <vector>

#include "readdata/Read.h"

class RealignedRead : public Read {
public:
    // A view of `source` with its own copy of the alignment.
    RealignedRead(const Read& source, int32_t hap) : Read(source), hapIndex(hap) {
        ownCigar_.assign(source.cigar, source.cigar + (source.cigar ? source.ncigar : 0));
        cigar = ownCigar_.empty() ? nullptr : ownCigar_.data();
        bases = source.getBases();
        quals = source.getQuals();
        bam = nullptr;
    }
    RealignedRead(const RealignedRead& o) : Read(o), hapIndex(o.hapIndex), ownCigar_(o.ownCigar_) {
        cigar = ownCigar_.empty() ? nullptr : ownCigar_.data();
    }
    RealignedRead& operator=(const RealignedRead&) = delete;

    int32_t hapIndex = -1;  // -1: cut out of its own alignment only

private:
    std::vector<uint32_t> ownCigar_;
};

#endif
