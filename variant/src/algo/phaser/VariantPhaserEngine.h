#ifndef ALGO_PHASER_VARIANTPHASERENGINE_H
#define ALGO_PHASER_VARIANTPHASERENGINE_H

#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/ReadVariantTracker.h"
#include "algo/phaser/VariantPhaser.h"
#include "readdata/VCFCache.h"

class Read;

namespace PHASER {

// An accepted input record waiting for its region, with the span of the
// reads that cover it and the number of those that also reach the previous
// pending record.
struct PendingEvent {
    SNPEvent event;
    int32_t spanStart = 0;
    int32_t spanEnd = 0;
    int32_t linkCount = 0;
};

// Sees every walked window of an engine (tests and traces).
class LociObserver {
public:
    virtual ~LociObserver() {}
    // ref holds the window's reference letters; candidates the read
    // candidates of the window in position order.
    virtual void walked(const LociCounts& counts, const char* ref, const std::vector<SNPEvent>& candidates) = 0;
};

}  // namespace PHASER

// The per-worker engine of the phasing stage. It walks each shard with a
// lag of buffer_len behind the steps, collects the phasable events and the
// heterozygous input records, cuts the pending records into regions of
// linked events, phases each region and hands the shard's blocks over, the
// first and last apart, as the shard's result.
class VariantPhaser::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, VariantPhaser* stage);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Counts, candidates and input records of [begin, end).
    void execLoci(Locus begin, Locus end);
    // Cuts and phases regions while the pending records allow; with flush
    // every pending record is phased.
    void phaseRegions(bool flush);
    // Takes the next region off the pending records: false when the reads
    // of its last record are not all walked yet and flush is not set.
    bool cutRegion(int maxSize, int maxVars, int minLink, bool flush, std::vector<PHASER::SNPEvent>& out, int& start,
                   int& end);
    void runRegion(std::vector<PHASER::SNPEvent>& events, int start, int end);
    // Phases the tracker's events in [start, end) into at most one block.
    void execRegionByClustering(std::vector<PHASER::SNPEvent>& phaseEvts, Locus start, Locus end);

    // Finished blocks of the shard with their region lists, in order.
    std::deque<PhaseBlock> blocks;
    std::deque<PHASER::PhaseRegionList> blockRegions;
    std::deque<PHASER::PendingEvent> pending;
    PHASER::ReadVariantTracker readVariantTracker;
    Locus vcfcacheStart = 0;
    PHASER::LociObserver* observer = nullptr;  // not owned

private:
    // The shard result from the blocks: trimmed to the shard, extended
    // ranges made disjoint, the first and last block kept apart with their
    // reads for joining with the neighbouring shards.
    Result* takeResult();
    void addPending(const PHASER::SNPEvent& ev);

    const Param* param_;
    std::unique_ptr<VCFCache> vcf_;
    // scratch of one window, kept for its capacity
    PHASER::LociCounts counts_;
    std::vector<char> ref_;
    std::list<Read*> reads_;
    std::list<Read*> regionReads_;  // reads of the region being phased
    std::vector<const VCFCache::Event*> records_;
    std::vector<PHASER::SNPEvent> candidates_, kept_;
    PHASER::SNPEvent event_;
};

#endif
