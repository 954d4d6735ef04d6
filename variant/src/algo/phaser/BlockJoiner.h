#ifndef ALGO_PHASER_BLOCKJOINER_H
#define ALGO_PHASER_BLOCKJOINER_H

#include <memory>

#include "algo/Algo.h"
#include "algo/phaser/PhaseBlock.h"

namespace PHASER {

class PhasedOutput;

// Joins the block that ends one shard with the block that begins the next
// when their shared reads say with enough confidence how the haplotypes
// line up, and hands everything that nothing later can change to the
// outputs. Runs on the merger thread, shards in order.
class BlockJoiner {
public:
    struct Param {
        double callConf = 30.0;  // phred-scaled confidence needed to join
        int ploidy = 2;
        int bufferLen = 10000;   // BED regions this close to a shard's end wait
    };

    BlockJoiner(const Param& param, PhasedOutput& out) : param_(param), out_(out) {}
    ~BlockJoiner();
    BlockJoiner(const BlockJoiner&) = delete;
    BlockJoiner& operator=(const BlockJoiner&) = delete;

    // Takes r (may be null).
    void merge(const Shard& shard, PhaseResult* r);
    // Joins pb1 into pb0 (true: pb1 is spent); otherwise both only have
    // their extended ranges made disjoint.
    bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, bool diploid, bool keepEarlyReads) const;
    // Writes the pending block, the pending ranges and the BED regions left.
    void close();

    const PhaseBlock* pending() const { return tailBlock_.get(); }
    const PhaseRegionList& bedRegions() const { return bedRegions_; }

private:
    void writePending();
    void writeRanges();
    void printBed(const PhaseRegion& r);

    Param param_;
    PhasedOutput& out_;
    std::unique_ptr<PhaseBlock> tailBlock_;
    PhaseRegionList bedRegions_;
};

}  // namespace PHASER

#endif
