#ifndef ALGO_VCALL_REGIONASSEMBLY_H
#define ALGO_VCALL_REGIONASSEMBLY_H

// The two region steps of the haplotype caller that its engine hands a task
// to: assembly (on a pool thread or the engine's) and the calling of a
// region that has haplotypes (on the engine's thread, in region order).

#include <memory>
#include <vector>

#include "algo/assembler/AssemblerChoice.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/vcall/Haplotyper.h"

// Which assemblers a region runs: with given alleles the local one alone.
AssemblerChoice chooseAssemblers(int assembleMode, int depth, int resampleDepth, bool hasGiven);

// The task's given alleles as haplotypes over the padded window (all bases
// in one buffer) and the events the trimmer must keep. An entry without
// ALT bases gives only a deletion event on ref; one that does not end
// inside the window is skipped.
struct GivenHaplotypes {
    std::unique_ptr<char[]> buffer;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    std::vector<const Haplotype*> pointers;
    std::vector<Event> events;
};
void buildGivenHaplotypes(const Haplotyper::AssemblyTask& task, const Haplotype& ref, GivenHaplotypes& out);

// The multi-k-mer assembler of a task as the caller's settings ask.
void setUpMultiKmerAssembler(const Haplotyper::AssemblyTask& task, int debugLevel, MultiKmerAssembler& a);

// Assembles the region's reads (and given alleles) into candidate
// haplotypes, trims them to the span of their variation and leaves them in
// task.haplotypes with trimmedRegion and trimmedPadded; sets state 1. A
// region that no assembler handles ends without haplotypes.
void assembleRegion(Haplotyper::AssemblyTask& task);

// Scores the reads against the haplotypes and writes the region's records.
// Reached only for a task with haplotypes.
void callRegion(Haplotyper::Engine& engine, Haplotyper::AssemblyTask& task);

#endif
