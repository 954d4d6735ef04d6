#ifndef ALGO_VCALL_CORVANE_CORVANEENGINE_H
#define ALGO_VCALL_CORVANE_CORVANEENGINE_H

// The per-worker engine of the long-read caller: the haplotype caller's
// engine (activity, region cuts and ownership, ordered tasks, reference
// confidence, region assembly) with this caller's settings and clip
// cleaning; its regions are called by CorvaneRegion.h.

#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/corvane/Corvane.h"

class Corvane::Engine : public Haplotyper::Engine {
public:
    Engine(const AlgoContext& context, Corvane* stage);

    std::unique_ptr<RegionCaller> newRegionCaller() override;
    // Clips cleaned of homopolymer errors, long inserts and soft clips, and
    // padded at the window's edges, as the options ask.
    void prepareClips(AssemblyTask& task) override;

    Corvane::Params params;
};

#endif
