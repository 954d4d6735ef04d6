#ifndef READDATA_READCLIP_H
#define READDATA_READCLIP_H

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/Contig.h"

class Read;

// The part [soff, eoff) of a read, aligned to [sloc, eloc), that a caller
// works on. A linked mate clip caps the qualities of the overlap.
struct ReadClip {
    Read* read = nullptr;
    int32_t soff = 0, eoff = 0;
    Locus sloc = 0, eloc = 0;
    ReadClip* mate = nullptr;
    int32_t ovlOff = 0, ovlLen = 0;  // read offsets of the mate overlap
    uint8_t agreeCap = 20, disagreeCap = 0, indelCap = 255;
    Locus start = 0, end = 0;         // the read's aligned span
    uint8_t headPad = 0, tailPad = 0;

    void getPaddedRange(int& s, int& e) const {
        s = soff - headPad;
        e = eoff + tailPad;
    }
    // Entry k is read offset soff - headPad + k. A pointer into the read when
    // nothing is padded or capped, else buf (padded length) filled.
    const uint8_t* getBases(uint8_t* buf) const;
    const uint8_t* getQuals(uint8_t* buf) const;
    const uint8_t* getBI(uint8_t* buf) const;
    const uint8_t* getBD(uint8_t* buf) const;

private:
    const uint8_t* indelQuals(uint8_t* buf, bool bi) const;
};

int compareReads(const Read* a, const Read* b);
bool clipLess(const ReadClip& a, const ReadClip& b);

void makeReadClips(Locus beg, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& clips, uint32_t flags);
void makeReadClipsWithMates(Locus beg, Locus end, const std::list<Read*>& reads,
                            std::vector<ReadClip>& clips, std::vector<int>& mateIndex);
void padReadClips(Locus start, Locus end, std::vector<ReadClip>& clips, int minExtra, int maxPad);
void linkMateClips(std::vector<ReadClip>& clips, uint8_t agreeCap, uint8_t disagreeCap,
                   uint8_t indelCap);
// mateClips is cleared and receives clips for mates that clips lacks; it must
// not be resized afterwards while the links are in use.
void linkOverlappingMateClips(std::vector<ReadClip>& clips, const std::list<Read*>& reads,
                              std::vector<ReadClip>& mateClips, int agreeCap, int disagreeCap,
                              int indelCap);
// Links a and b over their common reference span; false when they do not overlap.
bool linkClipPair(ReadClip& a, ReadClip& b, int agreeCap, int disagreeCap, int indelCap);

void extractOverlappingMates(std::list<Read*>& in, std::list<Read*>& out);
void extractOverlappingPairs(std::list<Read*>& in, std::list<Read*>& out);
void extractMatePairs(std::list<Read*>& in, std::list<Read*>& out, uint32_t mask);

#endif
