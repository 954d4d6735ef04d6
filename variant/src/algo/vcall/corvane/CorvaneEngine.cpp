/*
 * Gives each engine its own copy of the stage's settings, supplies this caller's region caller,
 * and cleans the read clips of an assembly task in a fixed order.
 */
#include "algo/vcall/corvane/CorvaneEngine.h"

#include "algo/assembler/Haplotype.h"
#include "algo/vcall/corvane/CorvaneReadPrep.h"
#include "algo/vcall/corvane/CorvaneRegion.h"

Corvane::Engine::Engine(const AlgoContext& ctx, Corvane* stage)
    : Haplotyper::Engine(ctx, stage), params(stage->params) {}

std::unique_ptr<RegionCaller> Corvane::Engine::newRegionCaller() {
    return std::unique_ptr<RegionCaller>(new CorvaneRegionCaller(*this));
}

void Corvane::Engine::prepareClips(AssemblyTask& task) {
    const Locus a = task.padded.start, e = task.padded.end;
    makeReadClips(a, e, uint8_t(param.min_base_qual), task.reads, task.clips, param.clipFlags);
    if (params.trim_str_errors > 0)
        clipStrErrors(task.clips, 3, param.assemblerMinBaseQual, task.refBases, a, nullptr);
    // Links come before trimLargeInserts, which leaves linked clips alone. That call gets half of
    // trim_large_insert, rounded up: 51 becomes 26.
    linkMateClips(task.clips, 20, 0, 255);
    if (param.trim_large_insert > 0) trimLargeInserts(task.clips, a, e, (param.trim_large_insert + 1) / 2);
    if (params.anchor_thresh > 0 && params.anchor_length > 0)
        padReadClips(a, e, task.clips, params.anchor_thresh, params.anchor_length);
}
