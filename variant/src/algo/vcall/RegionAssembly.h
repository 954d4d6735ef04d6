#ifndef ALGO_VCALL_REGIONASSEMBLY_H
#define ALGO_VCALL_REGIONASSEMBLY_H

// The two region steps of the haplotype caller that its engine hands a task
// to: assembly (on a pool thread or the engine's) and the calling of a
// region that has haplotypes (on the engine's thread, in region order).

#include "algo/vcall/Haplotyper.h"

// Fills task.haplotypes, trimmedRegion and trimmedPadded and sets state 1.
// No assembler is wired in yet: a region gets no haplotypes, which the
// engine treats like an inactive stretch.
void assembleRegion(Haplotyper::AssemblyTask& task);

// Scores the reads against the haplotypes and writes the region's records.
// Reached only for a task with haplotypes.
void callRegion(Haplotyper::Engine& engine, Haplotyper::AssemblyTask& task);

#endif
