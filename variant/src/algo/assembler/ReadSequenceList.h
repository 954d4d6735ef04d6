#ifndef ALGO_ASSEMBLER_READSEQUENCELIST_H
#define ALGO_ASSEMBLER_READSEQUENCELIST_H

#include <cstddef>
#include <cstdint>
#include <vector>

class Read;

namespace GRAPH {

// The sample text of the reference and the given haplotypes.
extern const char* const defaultSampleName;

// One sequence to thread: [start, stop) of bases, which the list does not own.
struct ReadSequence {
    // Identity (not text) of this pointer groups sequences by sample.
    const char* sample;
    const char* name;
    const char* bases;
    int32_t start;
    int32_t stop;
    int32_t alignedStart;
    int32_t alignedEnd;
    // Weight of every edge this sequence threads.
    int32_t count;
    bool isRef;
};
static_assert(sizeof(ReadSequence) == 48, "one record per read segment");

// The sequences of one local assembly: the reference, given haplotypes and
// the usable segments of reads, in the order added. Points into storage the
// caller keeps alive for the whole assembly.
class ReadSequenceList {
public:
    int32_t minLength;
    uint8_t minBaseQuality;
    int32_t maxLength = 0;
    int64_t totalBases = 0;
    int32_t count = 0;

    ReadSequenceList(int minLength, uint8_t minBaseQuality) : minLength(minLength), minBaseQuality(minBaseQuality) {}

    void addSequence(const char* name, const char* sample, const char* bases, int start, int stop, int count,
                     bool isRef, int alignedStart, int alignedEnd);
    // One record per maximal run of usable bases (not 'N', quality at least
    // minBaseQuality) of at least minLength in [0, len) of bases.
    void addReadSegments(const Read& read, const char* bases, const uint8_t* quals, int len, int alignedStart,
                         int alignedEnd);
    // The same over read offsets [s, e); the aligned offsets are the read's.
    void addRead(const Read& read, int s, int e, const uint8_t* quals, int alignedStart, int alignedEnd);

    // Fraction of all read bases that lie in read sequences of length at
    // most L (0 for an empty list, 1 beyond the longest).
    double getBaseFraction(unsigned L) const;

    const std::vector<ReadSequence>& records() const { return records_; }
    size_t size() const { return records_.size(); }
    const ReadSequence& operator[](size_t i) const { return records_[i]; }

private:
    mutable std::vector<double> baseFractionTable_;
    std::vector<ReadSequence> records_;
};

}  // namespace GRAPH

#endif
