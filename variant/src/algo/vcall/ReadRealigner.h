#ifndef ALGO_VCALL_READREALIGNER_H
#define ALGO_VCALL_READREALIGNER_H

// Realignment of a region's reads to their most likely haplotype, expressed
// against the reference, for the haplotype BAM and the annotations of the
// region's sites.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/ReadClip.h"

class Haplotype;
namespace SMITHWATERMAN {
struct Parameters;
}

// Realigns clips [begin, end): clip k, with likelihood row k (haplotypes.size()
// values from k * haplotypes.size()), goes to the first haplotype of the
// row's largest value and gets a new RealignedRead (owned by the caller) as
// its read, the clip rewritten to cover it whole. A clip keeps its read when
// the row starts with a NaN, holds nothing above minus infinity, or the
// read does not align to the haplotype. Indels are left-aligned against
// ref's bases. flags & 16 checks the read length of every CIGAR built.
// Calls on disjoint ranges of the same clips may run at the same time.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype* ref, std::vector<ReadClip>& clips, unsigned begin, unsigned end, int flags);

// Where read (len bases) lies base for base in hap (hapLen bases), for
// alignment with the given scores and free clipped ends: such a placement
// outscores every other (each other one has a mismatch, a gap or a clipped
// base), and of several the aligner ends on the rightmost, all matches. False
// when there is none, or when case or the scores could let the aligner see
// matches that equal bytes do not show; the aligner then decides.
bool exactReadPlacement(const char* hap, int hapLen, const char* read, int len, const SMITHWATERMAN::Parameters& scores,
                        int& offset);

// The mapping quality a realigned read carries in the haplotype BAM, from
// its likelihood row of n values: current for a row excluded before scoring
// (NaN with the sign bit set), 0 for a read the model rejected (NaN with the
// sign bit clear) or without two comparable values, else ten times the gap
// between the best and the second best, rounded and held to 0..254 (255
// means "unavailable"); a single finite value is an infinite gap, 254.
uint8_t realignedMappingQuality(const double* row, size_t n, uint8_t current);

#endif
