#ifndef ALGO_VCALL_CORVANE_CORVANEREADPREP_H
#define ALGO_VCALL_CORVANE_CORVANEREADPREP_H

// Cleaning of a region's read clips before the long-read caller assembles
// them: sequencing errors after long homopolymers are cut off.

#include <vector>

#include "readdata/Contig.h"
#include "readdata/ReadClip.h"

// A stretch of at least this many equal reference bases counts as a
// homopolymer run.
const int kMinStrRun = 10;

// Shortens every clip whose bases after its homopolymer run (in the
// direction of sequencing) show at least minMismatches mismatches of
// quality above minQual: a forward clip ends before the first of them, a
// reverse clip starts at the one nearest the run. A clip is left alone when
// a known variant position lies at its new edge or beyond it. ref holds the
// reference from refStart; known (sorted positions) may be null. Changed
// clips are sorted again (clipLess), mate links following their clips.
void clipStrErrors(std::vector<ReadClip>& clips, int minMismatches, int minQual, const std::vector<char>& ref,
                   Locus refStart, const std::vector<Locus>* known);

// Keeps long insertions, soft clips and deletions at the window [a, e)'s
// edges from dominating the assembly, for clips without a linked mate: a
// soft clip keeps h bases next to the alignment; an insertion longer than
// 2h splits the clip into one ending h bases into it and one starting h
// bases before its end; a clip that stops at a deletion's end (start) near
// the window's edge takes up to h bases across it (a start-edge deletion)
// or jumps a deletion longer than h (an end-edge one). Then sorted again,
// mate links following their clips.
void trimLargeInserts(std::vector<ReadClip>& clips, Locus a, Locus e, int h);

// Sorts clips in the clipLess order and points every mate link at the
// linked clip's new place.
void sortClipsKeepingLinks(std::vector<ReadClip>& clips);

#endif
