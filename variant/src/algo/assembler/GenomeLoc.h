#ifndef ALGO_ASSEMBLER_GENOMELOC_H
#define ALGO_ASSEMBLER_GENOMELOC_H

#include <cstdint>
#include <string>

// A stretch of one contig: 0-based start, exclusive stop. The contig name
// points into the caller's reference or header data.
struct GenomeLoc {
    int32_t start = 0;
    int32_t stop = 0;
    const char* contigName = nullptr;

    GenomeLoc() = default;
    GenomeLoc(const char* contig, int32_t s, int32_t e) : start(s), stop(e), contigName(contig) {}

    // "contig:start+1-stop".
    std::string toString() const;
};

#endif
