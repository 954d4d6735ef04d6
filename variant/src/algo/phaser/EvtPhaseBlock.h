#ifndef ALGO_PHASER_EVTPHASEBLOCK_H
#define ALGO_PHASER_EVTPHASEBLOCK_H

#include <cstdint>
#include <deque>
#include <ostream>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/ReadEvtThread.h"
#include "algo/phaser/VariantPhaser.h"

namespace PHASER {
class ReadVariantTracker;
}

// The working record of one phased stretch of a region's events while the
// region is phased: two haplotype allele vectors over every region event,
// a flag per event, a phase, weight and flag per read and the per-event
// evidence of the phased reads. Event indexes address the region's event
// queue and read indexes its read threads, both fixed for the block's life.
class EvtPhaseBlock {
public:
    // Event flag bits; an event with any of kEvtUnusable is not phased.
    enum { kEvtPoor = 8, kEvtBias = 16, kEvtLowDepth = 128, kEvtUnusable = 152 };
    // Read flag bits.
    enum { kReadPoor = 1, kReadSettled = 2 };

    int32_t evts = 0, evte = 0;          // own range, as the diploid programme gave it
    int32_t ext_evts = 0, ext_evte = 0;  // limits of the extension
    int32_t hc_evts = 0, hc_evte = 0;    // high-confidence range
    std::vector<int32_t> haps[2];
    std::vector<uint8_t> evt_flags;
    std::vector<int32_t> read_phase;  // 0 unphased, 1 haplotype 0, 2 haplotype 1
    std::vector<uint8_t> read_flags;
    std::vector<double> read_wt;
    std::vector<int32_t> depth[2];
    std::vector<double> tot_wt[2];
    std::vector<double> base_wt[2][5];

    // Grows [evts, evte) within [ext_evts, ext_evte) into the neighbouring
    // events that the reads call heterozygous; haps are the region's two
    // haplotype allele vectors, of which [evts, evte) is taken.
    void extend(const std::deque<PHASER::SNPEvent>& events, const std::vector<PHASER::ReadEvtThread>& reads,
                const std::vector<std::vector<int>>& haps);
    // Rephases the reads over the high-confidence range, recalls every event
    // and trims the range to its first and last usable heterozygous events.
    void update(const std::deque<PHASER::SNPEvent>& events, const std::vector<PHASER::ReadEvtThread>& reads);
    // The finished block as a phase block with its per-base regions.
    void generatePhaseBlock(const VariantPhaser::Param& param, const char* chr,
                            const std::deque<PHASER::SNPEvent>& events, const std::vector<PHASER::ReadEvtThread>& reads,
                            const PHASER::ReadVariantTracker& tracker, VariantPhaser::PhaseBlock& block,
                            std::deque<VariantPhaser::PhaseRegion>& regions) const;
    // Both haplotype values -1 outside [hc_evts, hc_evte).
    void clearOutsideHc();
    void debugPrint(std::ostream& out) const;

    // One read against the haplotypes over the events [from, to): the two
    // mismatch weights. With final set, unusable events are skipped.
    void mismatchWeights(const std::deque<PHASER::SNPEvent>& events, const PHASER::ReadEvtThread& read, size_t from,
                         size_t to, bool final, double& m0, double& m1) const;
    // The phase a read's two mismatch weights give by the extension rule
    // (final false) or the rule of the last pass; poor set for a read that
    // fits neither haplotype (phase 0 then). len is the read's length and
    // nEvents the number of events it covers.
    static int32_t readPhase(double m0, double m1, bool final, int32_t len, size_t nEvents, bool& poor);
    // Phases read r over [from, to) by the extension rule (final false) or
    // the rule of the last pass.
    void phaseRead(const std::deque<PHASER::SNPEvent>& events, const std::vector<PHASER::ReadEvtThread>& reads,
                   size_t r, size_t from, size_t to, bool final);
    // depth, tot_wt and base_wt afresh from the phased reads.
    void tally(size_t nEvents, const std::vector<PHASER::ReadEvtThread>& reads);
    // The event's call from its tallies.
    uint8_t callEvent(const std::deque<PHASER::SNPEvent>& events, size_t j, int& a0, int& a1) const;

    // One end of an extension step over the current tallies: true when the
    // range grew.
    bool extendHead(const std::deque<PHASER::SNPEvent>& events);
    bool extendTail(const std::deque<PHASER::SNPEvent>& events);

private:
    bool usable(size_t j) const { return (evt_flags[j] & kEvtUnusable) == 0; }
    void resetReads(size_t n);
    bool callInWalk(const std::deque<PHASER::SNPEvent>& events, size_t i, bool& het);
};

#endif
