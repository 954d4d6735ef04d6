#ifndef ALGO_ASSEMBLER_TRIMMER_H
#define ALGO_ASSEMBLER_TRIMMER_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/GenomeLoc.h"
#include "algo/assembler/Haplotype.h"

// Narrows a region's candidate haplotypes to the padded span of their
// variation. The caller sets every padding; the trimmer is read-only during
// a call and every trimmed haplotype belongs to the caller.
struct Trimmer {
    // Padding around variation with an insertion, deletion or soft clip.
    int32_t indelPadding = 0;
    // Padding around substitutions only.
    int32_t snpPadding = 0;
    // Added to the repeat length of an indel in a tandem repeat (trimByEvents).
    int32_t strPadding = 0;
    // How far the padded span may reach beyond the region.
    int32_t maxRegionExtension = 0;
    // trim: the active region is the unpadded variant span.
    bool activeRegionUnpadded = false;
    // trim with an unpadded active region: the extended region is still the
    // one of the padded span, so that the reads and haplotypes of a call do
    // not depend on the flag above.
    bool extendFromPadded = false;
    // The haplotype region grows until its ends leave indel neighbourhoods.
    bool extendOverIndels = false;
    // The haplotype region widens by the largest deleted length of one haplotype.
    bool padByDeletions = false;

    // Fills the active and extended regions and appends the trimmed, folded
    // haplotypes ordered by length then bases. With no events at all nothing
    // is written. debug, when not null, gets a trace.
    void trim(const GenomeLoc& region, int maxExtension, const Haplotype& ref,
              const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& givenEvents,
              GenomeLoc& activeRegion, GenomeLoc& extendedRegion, std::vector<Haplotype*>& trimmed,
              FILE* debug) const;
    // The same with the padding of each indel grown to cover the tandem
    // repeat it lies in.
    void trimByEvents(const GenomeLoc& region, const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                      const std::vector<Event>& givenEvents, GenomeLoc& activeRegion, GenomeLoc& extendedRegion,
                      std::vector<Haplotype*>& trimmed, FILE* debug) const;

    // Cuts each haplotype to haplotypeRegion; drops those that would start or
    // end in an insertion or deletion, and all but the first of equal ones.
    void trimHaplotypes(const GenomeLoc& haplotypeRegion, const std::vector<Haplotype*>& haplotypes,
                        std::vector<Haplotype*>& trimmed) const;
    // The extended region, grown (as the flags ask) so that its ends do not
    // cut through indels.
    void haplotypeRegion(const GenomeLoc& extendedRegion, GenomeLoc& haplotypeRegion, const Haplotype& ref,
                         const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events) const;
    // The padding of one insertion, deletion or soft clip.
    int eventPadding(const Event& event, const Haplotype& ref) const;

private:
    void computeRegions(const GenomeLoc& region, int maxExtension, const Haplotype& ref,
                        const std::vector<Event>& events, GenomeLoc& activeRegion, GenomeLoc& extendedRegion) const;
    void printTrimmedHaplotypes(FILE* debug, const Haplotype& ref, const GenomeLoc& activeRegion,
                                const GenomeLoc& extendedRegion, const GenomeLoc& haplotypeRegion,
                                const std::vector<Haplotype*>& trimmed) const;
};

// The part of a haplotype's alignment over reference offsets [start, end)
// from where it begins, and the haplotype bases [alnStart, alnEnd) it spans.
// An insertion at start stays as the first operation, one at end is left
// out, and an end inside a deletion leaves a trailing deletion.
void trimHaplotypeCigar(const Cigar& cigar, int start, int end, Cigar& out, int& alnStart, int& alnEnd);

#endif
