#ifndef ALGO_VCALL_HAPREAD_H
#define ALGO_VCALL_HAPREAD_H

// A candidate haplotype presented as an aligned read, so that the haplotype
// BAM shows it beside the reads. It points at the haplotype's bases and
// CIGAR: the haplotype must outlive it.

#include <cstdint>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "readdata/Read.h"

class HapRead : public Read {
public:
    // Contig, mate contig, read group and input index come from tmpl.
    HapRead(const Haplotype& hap, const Read& tmpl);
    HapRead(const HapRead&) = delete;
    HapRead& operator=(const HapRead&) = delete;
    ~HapRead() override {}

    std::vector<uint8_t> ownQuals;
};

#endif
