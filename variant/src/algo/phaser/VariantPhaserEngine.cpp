#include "algo/phaser/VariantPhaserEngine.h"

#include <cstring>

#include "readdata/VCFCache.h"

VariantPhaser::Engine::Engine(const AlgoContext& ctx, VariantPhaser* stage)
    : Algo::Engine(ctx, stage), param_(&stage->param) {
    if (stage->inputCache) vcf_.reset(new VCFCache(*stage->inputCache));
}

VariantPhaser::Engine::~Engine() = default;

void VariantPhaser::Engine::init() {
    Algo::Engine::init();
    if (vcf_) vcf_->setContig(context->shard.contig);
    blocks.clear();
    blockRegions.clear();
    // No reads are wanted until the walk needs them.
    start = end = context->shard.end;
}

void VariantPhaser::Engine::exec(Locus, Locus) { start = end; }

Algo::Result* VariantPhaser::Engine::done() { return takeResult(); }

VariantPhaser::Result* VariantPhaser::Engine::takeResult() {
    const Shard& shard = context->shard;
    for (const PhaseBlock& pb : blocks) pb.check();
    while (!blocks.empty() && blocks.front().e <= shard.start) {
        blocks.pop_front();
        blockRegions.pop_front();
    }
    while (!blocks.empty() && blocks.back().s >= shard.end) {
        blocks.pop_back();
        blockRegions.pop_back();
    }
    if (!blocks.empty()) {
        if (blocks.front().s < shard.start) blocks.front().s = shard.start;
        if (blocks.back().e > shard.end) blocks.back().e = shard.end;
    }
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        PHASER::clipRegionsBetweenBlocks(blocks[i], blocks[i + 1], blockRegions[i], blockRegions[i + 1]);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) PHASER::fixPhaseBlockExt(blocks[i], blocks[i + 1]);
    std::unique_ptr<Result> r(new Result);
    // Each region list stays in place: the head's and tail's regions are
    // reported with the shard's.
    if (shard.start != 0 && !blocks.empty()) {
        r->headBlock = new PhaseBlock;
        std::swap(*r->headBlock, blocks.front());
        blocks.pop_front();
        PHASER_ASSERT(strcmp(r->headBlock->chr, shard.contig) == 0);
    }
    if (!blocks.empty()) {
        r->tailBlock = new PhaseBlock;
        std::swap(*r->tailBlock, blocks.back());
        blocks.pop_back();
        PHASER_ASSERT(strcmp(r->tailBlock->chr, shard.contig) == 0);
    }
    for (PhaseBlock& pb : blocks) pb.reads.clear();
    for (PHASER::PhaseRegionList& l : blockRegions)
        r->regions.insert(r->regions.end(), l.begin(), l.end());
    r->blocks.swap(blocks);
    blocks.clear();
    blockRegions.clear();
    return r.release();
}
