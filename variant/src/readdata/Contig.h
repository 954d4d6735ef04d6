#ifndef READDATA_CONTIG_H
#define READDATA_CONTIG_H

#include <cstdint>

// A reference position, 0-based.
typedef uint32_t Locus;

// A contig of the reference or of a header.
struct Contig {
    const char* name;
    int32_t start;    // always 0
    uint32_t length;
};

#endif
