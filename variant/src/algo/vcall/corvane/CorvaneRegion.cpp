/*
 * Builds the clips of one assembly region in a fixed order: cut to the padded window, shorten
 * after homopolymer errors, link mates, trim long insertions, pad to anchors; settings decide
 * which optional steps run.
 */
#include "algo/vcall/corvane/CorvaneRegion.h"

#include "algo/assembler/Haplotype.h"
#include "algo/vcall/corvane/CorvaneReadPrep.h"

CorvaneRegionCaller::CorvaneRegionCaller(Corvane::Engine& engine) : RegionCaller(engine), params_(engine.params) {
    eventTypes_ = engine.variantTypes;
}

void CorvaneRegionCaller::cutRegionClips(Haplotyper::AssemblyTask& task) {
    const Haplotyper::Param& prm = engine_.param;
    const Locus a = task.trimmedPadded.start, e = task.trimmedPadded.end;
    makeReadClips(a, e, uint8_t(prm.min_base_qual), task.reads, regionClips_, prm.clipFlags);
    if (params_.trim_str_errors > 1) {
        // Every candidate position is a known variant: a clip is not cut
        // back across one.
        known_.clear();
        for (const auto& kv : sites) known_.push_back(kv.first);
        clipStrErrors(regionClips_, 5, prm.min_base_qual, *ref_, refStart_, &known_);
    }
    // Comes before trimLargeInserts, which treats only clips without a linked mate.
    linkMateClips(regionClips_, 20, 0, 255);
    // Half the setting, rounded up: 5 gives h = 3, and 1 still gives 1, not 0.
    if (prm.trim_large_insert > 0) trimLargeInserts(regionClips_, a, e, (prm.trim_large_insert + 1) / 2);
    if (params_.anchor_thresh > 0 && params_.anchor_length > 0) {
        padReadClips(a, e, regionClips_, params_.anchor_thresh, params_.anchor_length);
        const auto& haps = task.haplotypes;
        for (size_t i = 0; i < haps.size() && i < haplotypeAlleles.size(); ++i) {
            // Value 2 marks a haplotype reaching the window's start, value 4 one reaching its end;
            // other flags stay set.
            if (haps[i]->loc.start <= int64_t(a)) haplotypeAlleles[i].flags |= 2;
            if (haps[i]->loc.stop >= int64_t(e)) haplotypeAlleles[i].flags |= 4;
        }
    }
}
