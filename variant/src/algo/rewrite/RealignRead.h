#ifndef ALGO_REALIGN_REALIGNREAD_H
#define ALGO_REALIGN_REALIGNREAD_H

// A read of a Realigner target under realignment: its aligned part (soft
// clips aside) coded for scoring, its candidate new alignment, and the
// record written for it once the alignment is applied.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Read;
struct bam1_t;

namespace realign {

struct Consensus;

class AlignedRead {
public:
    AlignedRead(Read* read, int clipStart, int clipEnd);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    int alignedLen() const { return alignedLen_; }
    // Base codes (0-3 for A, C, G, T, 4 otherwise) and qualities of the
    // aligned part.
    const uint8_t* codes() const { return codes_.data(); }
    const uint8_t* quals() const { return quals_; }
    const char* bases() const { return bases_; }  // the whole read's
    int32_t position() const;
    // The placement to compare with: newStart, else the read's position.
    int32_t start() const { return newStart != -1 ? newStart : position(); }
    bool duplicate() const;

    // The read's CIGAR without its leading clip elements, up to the first
    // clip element after them.
    void initCigar();
    // The read's own clips around a new core alignment.
    void setCigar(const std::vector<uint32_t>& core);
    // False when there is nothing to apply (no or the same CIGAR) or the
    // move is longer than maxPosMove; fixes newStart otherwise.
    bool finalizeUpdate(int maxPosMove);
    // Edit distance of the new alignment against the window.
    void computeNM(const std::string& window, int leftMostIndex);
    // The output record: new position, CIGAR and MAPQ, OC/OP, NM replaced
    // and MD dropped. With detach the caller owns it.
    bam1_t* getBam(bool detach);

    Read* read;
    int32_t clipStart, clipEnd;
    bam1_t* record = nullptr;
    int32_t NM = 0;
    int32_t newStart = -1;
    std::vector<uint32_t> cigar;
    int32_t mappingQuality;
    int32_t mismatchScore = 0;
    int32_t alignedScore = 0;

private:
    int alignedLen_;
    const char* bases_;
    const uint8_t* quals_;  // from clipStart
    std::vector<uint8_t> codes_;
};

// The mapping quality of a realigned read: 10 more, at most 254; 255 (not
// available) stays.
inline int realignedMappingQuality(int mapq) { return mapq == 255 ? 255 : (mapq + 10 < 254 ? mapq + 10 : 254); }

// Moves the read onto the consensus at posOnConsensus: new start and core
// CIGAR. False when the consensus CIGAR has no leading indel shape.
bool updateRead(const Consensus& cons, int leftMostIndex, AlignedRead& read, int posOnConsensus);

// Whether the new alignments of the reads lower the number of window columns
// that mismatch (quality-weighted).
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& window, int leftMostIndex,
                            FILE* debug);

// "ns=.. mismatchScore=.. alignedScore=.. realignedMappingQual=..\tname\tbases\tquals\tcigar" (debug).
void printAlignedRead(FILE* out, const AlignedRead& r);

} // namespace realign

#endif
