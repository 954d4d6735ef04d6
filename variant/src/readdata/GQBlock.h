#ifndef READDATA_GQBLOCK_H
#define READDATA_GQBLOCK_H

#include <cstddef>
#include <cstdint>
#include <vector>

class IOHandle;

// A gVCF reference block being built position by position: a run of
// positions whose genotype quality falls into one band [minGQ, maxGQ).
struct GQBlock {
    int32_t minGQ = -1;          // band lower limit (inclusive); -1 when empty
    int32_t maxGQ = -1;          // band upper limit (exclusive); -1 when empty
    uint32_t start = 0;          // 0-based first position
    uint32_t end = 0;            // exclusive; empty when start >= end
    std::vector<int32_t> minPL;  // per genotype, the smallest PL over the block
    std::vector<int32_t> GQs;    // per position
    std::vector<int32_t> DPs;    // per position
    std::vector<char> bases;     // per position; '.' where unknown

    bool empty() const { return start >= end; }
    // Empties the block at position p, keeping the vectors' storage.
    void reset(uint32_t p);

    // Writes the block as one "#FGQB" line; true when the handle reports no error.
    bool writeFGQB(IOHandle* out, const char* contig) const;
    // Reads one "#FGQB" line into the block and the contig name (at most
    // size - 1 characters). When the next bytes are not "#FGQB\t" the
    // position is restored, the block reset at its end, the name emptied and
    // true returned. False on a malformed line or a read error.
    bool readFGQB(IOHandle* in, char* contig, int size);
    // The same on one line held in memory (without the need of a handle).
    bool parseFGQB(const char* line, size_t len, char* contig, int size);
};

#endif
