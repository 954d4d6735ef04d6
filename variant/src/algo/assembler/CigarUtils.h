#ifndef ALGO_ASSEMBLER_CIGARUTILS_H
#define ALGO_ASSEMBLER_CIGARUTILS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SmithWaterman.h"

// CIGAR arithmetic and the alignment of assembled sequences to the reference
// window of an active region. Everything works on the caller's data and is
// safe to call from many threads at once.

// Keeps the part of the alignment over query positions [start, end); a
// deletion exactly at start or end survives as a leading or trailing D.
void trimCigar(Cigar& cigar, int start, int end);

// Appends op, merging equal codes; a deletion that would open the CIGAR is
// added to refOffset instead.
void appendCigarOp(Cigar& cigar, uint32_t op, int& refOffset);

// The read-to-reference CIGAR (into out, passed empty) of a read aligned to a
// haplotype at readStart; returns the reference offset of the read's first
// aligned base relative to where hapToRef begins.
int composeCigars(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out, int readStart);

class CigarUtils {
public:
    // Moves every indel as far left as the bases allow, one at a time; an
    // indel moves only within the M run directly before it. refIndex and
    // readIndex are where the CIGAR begins; result may be cigar itself.
    static void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, size_t refLen, const char* read,
                                           size_t readLen, int refIndex, int readIndex, Cigar& result,
                                           bool requireRefMatch);
};

// Scores of haplotype alignment: 200, -150, -260, -11.
const SMITHWATERMAN::Parameters& haplotypeAlignParameters();

// The CIGAR of one sequence against the whole window (both padded with ten N
// so that gaps can open and close the alignment); false when the sequence
// cannot be placed without clipping or a late start.
bool alignHaplotypeToRef(const char* ref, size_t refLen, const char* seq, size_t seqLen, Cigar& out);

// One CIGAR per sequence, in input order; empty for a sequence that cannot be
// placed. 16 or more sequences go through one engine with the reference kept
// and the sequences visited in sorted order.
std::vector<Cigar> alignHaplotypesToRef(const char* ref, size_t refLen,
                                        const std::vector<std::pair<const char*, size_t>>& seqs);

#endif
