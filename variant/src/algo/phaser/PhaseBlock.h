#ifndef ALGO_PHASER_PHASEBLOCK_H
#define ALGO_PHASER_PHASEBLOCK_H

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/Algo.h"
#include "algo/phaser/ReadEvtThread.h"

namespace PHASER {

// A broken invariant of the phasing code ends the run whatever the build
// type, with the condition as text: a wrong block must never reach the output.
[[noreturn]] void assertFail(const char* expr, const char* func);
#define PHASER_ASSERT(cond) ((cond) ? static_cast<void>(0) : PHASER::assertFail(#cond, __func__))

// A read that supports a block: its span and, per haplotype, its score
// (log10 likelihood of the read given the haplotype).
struct ReadScore {
    int32_t start = 0;
    int32_t end = 0;
    std::vector<double> scores;
};

// Variant tag bits of a block.
enum { kTagPoor = 0x08, kTagBias = 0x10, kTagLowDepth = 0x80 };

// A stretch of one contig whose variants are assigned to haplotypes.
struct PhaseBlock {
    const char* chr = nullptr;  // the shard's contig name, not owned
    int32_t evt_s = 0, evt_e = 0;
    uint32_t s = 0, e = 0;          // phased range [s, e)
    uint32_t rs = 0, re = 0;        // span of the supporting reads
    uint32_t ext_s = 0, ext_e = 0;  // input range the block's output covers
    std::vector<SNPEvent> variants;  // positions strictly increasing
    std::vector<uint8_t> variant_tags;
    std::vector<std::vector<int32_t>> haps;  // per haplotype, one allele per variant
    std::unordered_map<std::string, ReadScore> reads;

    // The range invariants: s < e, rs <= s, re >= e, ext_s <= s, ext_e >= e.
    void check() const;
    // Drops the variants outside [ext_s, ext_e).
    void trimToExt();
    // The PS value: 1-based start, empty without variants.
    std::string phaseSet() const;
};

// Region flag bits (BED words PHASED, LOWCOV, PHASEBIAS, POOR, EXT_LOWCOV).
enum { kRegionPhased = 1, kRegionLowCov = 2, kRegionPhaseBias = 4, kRegionPoor = 8, kRegionExtLowCov = 16 };

// A stretch of a contig with its phasing state; one-based [start, end).
struct PhaseRegion {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    uint8_t flags = 0;
};

typedef std::deque<PhaseRegion> PhaseRegionList;

// The shard result of the phasing stage. The first and last blocks travel
// apart with their reads, since they may continue into the neighbouring
// shards; the middle ones are final.
class PhaseResult : public Algo::Result {
public:
    ~PhaseResult() override;
    PhaseBlock* headBlock = nullptr;  // owned
    PhaseBlock* tailBlock = nullptr;  // owned
    std::deque<PhaseBlock> blocks;
    PhaseRegionList regions;
};

// Makes the extended ranges of two consecutive blocks of one contig
// disjoint and trims both to them.
void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1);
// Cuts the regions before pb1 (regionsBefore) back to where pb1's reads
// begin, and the regions after pb0 (regionsAfter) forward to where pb0's
// reads end.
void clipRegionsBetweenBlocks(const PhaseBlock& pb0, const PhaseBlock& pb1, PhaseRegionList& regionsBefore,
                              PhaseRegionList& regionsAfter);
// Appends r, joining it to the last region when they touch with equal
// flags and dropping what the last region already covers.
void appendPhaseRegion(PhaseRegionList& list, PhaseRegion r);
// Trace print of a block to standard error.
void debugoutPhaseBlock(const PhaseBlock& pb, int level);

}  // namespace PHASER

#endif
