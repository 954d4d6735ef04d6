#ifndef ALGO_VCALL_CORVANE_CORVANEREGION_H
#define ALGO_VCALL_CORVANE_CORVANEREGION_H

// Region calling of the long-read caller: the haplotype caller's region
// calling with this caller's variant-type filter, single breakends at the
// haplotypes' soft clips (BNDHAP), and the region's clips cleaned as its
// read preparation cleans them (homopolymer errors away from the region's
// events, long inserts, padded anchors with the haplotypes flagged for
// them).

#include "algo/vcall/RegionCaller.h"
#include "algo/vcall/corvane/CorvaneEngine.h"

class CorvaneRegionCaller : public RegionCaller {
public:
    explicit CorvaneRegionCaller(Corvane::Engine& engine);

protected:
    void cutRegionClips(Haplotyper::AssemblyTask& task) override;

private:
    const Corvane::Params& params_;
    std::vector<Locus> known_;
};

#endif
