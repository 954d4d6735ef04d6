#ifndef ALGO_PHASER_VARIANTPHASERENGINE_H
#define ALGO_PHASER_VARIANTPHASERENGINE_H

#include <deque>
#include <memory>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/VariantPhaser.h"

class VCFCache;

// The per-worker engine of the phasing stage. It collects the blocks that
// region phasing leaves for one shard and hands them over, the first and
// last apart, as the shard's result. The per-base walk and region phasing
// come as separate components; until then a shard yields no block.
class VariantPhaser::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, VariantPhaser* stage);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Finished blocks of the shard with their region lists, in order.
    std::deque<PhaseBlock> blocks;
    std::deque<PHASER::PhaseRegionList> blockRegions;

private:
    // The shard result from the blocks: trimmed to the shard, extended
    // ranges made disjoint, the first and last block kept apart with their
    // reads for joining with the neighbouring shards.
    Result* takeResult();

    const Param* param_;
    std::unique_ptr<VCFCache> vcf_;
};

#endif
