#ifndef READDATA_REALIGNEDREAD_H
#define READDATA_REALIGNEDREAD_H

// The part of a read that a caller worked on, presented as a read of its
// own; it remembers the haplotype it was realigned through, which
// annotators read back. It points into its source read's data, so the
// source must outlive it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/Read.h"

struct ReadClip;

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
    // The clip's part of its read realigned through haplotype `hap`, starting
    // at reference position pos with the given alignment. A leading deletion
    // moves the start instead of being kept. The clip is rewritten to
    // describe the new read (offsets from 0, its reference span).
    RealignedRead(ReadClip& clip, int pos, const uint32_t* ops, size_t nops, int32_t hap,
                  bool edgeInsertionsToSoftClips);
    // The clip's part of its read with the read's own alignment cut to the
    // clip; soft clips inside the window become aligned bases.
    RealignedRead(ReadClip clip, bool edgeInsertionsToSoftClips);
    RealignedRead(const RealignedRead& o) : Read(o), hapIndex(o.hapIndex), ownCigar_(o.ownCigar_) {
        cigar = ownCigar_.empty() ? nullptr : ownCigar_.data();
    }
    RealignedRead& operator=(const RealignedRead&) = delete;

    // Read::toBam plus the read group's "RG" tag when the read has one.
    void toBam(bam1_t* out) const override;

    int32_t hapIndex = -1;  // -1: cut out of its own alignment only

private:
    void copyFrom(const Read& r);
    void edgeInsertionsToSoftClips();
    void finish(const Read& r, int soff, int eoff);

    std::vector<uint32_t> ownCigar_;
};

#endif
