#ifndef ALGO_ASSEMBLER_HAPLOTYPE_H
#define ALGO_ASSEMBLER_HAPLOTYPE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/GenomeLoc.h"

class Haplotype;

// One difference of a haplotype against the reference haplotype. The allele
// text is source->bases[offset, offset + length): for an insertion the anchor
// base and the inserted bases, for a deletion the anchor base only, for a
// soft clip the clipped bases with their neighbouring aligned base.
struct Event {
    enum Type : int32_t { SUBSTITUTION = 0, INSERTION = 1, DELETION = 2, SOFT_CLIP = 3 };
    int32_t type = SUBSTITUTION;
    GenomeLoc loc;
    const Haplotype* source = nullptr;
    int32_t offset = 0;
    int32_t length = 0;

    std::string allele() const;
};

// A candidate haplotype: its bases, its place on the genome (loc.start is
// where the cigar begins) and its alignment to the reference haplotype.
class Haplotype {
public:
    const char* bases = nullptr;
    uint64_t len = 0;
    GenomeLoc loc;
    bool isRef = false;
    // When set the destructor frees bases with free().
    bool ownsBases = false;
    double score = 0;
    Cigar cigar;

    Haplotype() = default;
    Haplotype(const char* b, uint64_t n, const GenomeLoc& l, bool ref = false) : bases(b), len(n), loc(l), isRef(ref) {}
    Haplotype(const Haplotype&) = delete;
    Haplotype& operator=(const Haplotype&) = delete;
    Haplotype(Haplotype&& o) noexcept;
    virtual ~Haplotype();

    // Appends (does not clear) the events of this haplotype against ref.
    // maxMnpDistance > 0 joins substitutions closer than that many matching
    // bases into one. Differences at non-regular bases (N and the like), and
    // indels or clips that touch one, are not events.
    void getEvents(const Haplotype& ref, std::vector<Event>& events, int maxMnpDistance) const;
    // The same without the regular-base tests.
    void getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<Event>& events, int maxMnpDistance) const;

    std::string toString(bool withScore) const;
    // Writes toString and the events against ref, without a newline.
    void printEvents(FILE* out, const Haplotype& ref, bool withScore) const;

private:
    template <bool CHECK>
    void collectEvents(const Haplotype& ref, std::vector<Event>& events, int maxMnpDistance) const;
};

#endif
