#ifndef ALGO_METRICS_COVERAGEMETRICSENGINE_H
#define ALGO_METRICS_COVERAGEMETRICSENGINE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "algo/metrics/CoverageMetrics.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"
#include "readdata/ReadGroup.h"

namespace coverage_metrics {

// An engine's first per-locus line buffer; larger ones travel with their
// shard's lines and come back for reuse.
constexpr size_t kFirstLineBuffer = 4u << 20;

// Counters of one locus of one read group: the depth, then A C G T N D.
struct DepthCell {
    int32_t c[7];
};

struct SmallNumbers;

}  // namespace coverage_metrics

// Counts a shard's reads into per-locus depths per read group, writes the
// per-locus lines and sums the shard's histograms for the merger.
class CoverageMetrics::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CoverageMetrics* owner);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;
    // Builds the lookup tables engines share, before any engine runs.
    static void prepareTables();

private:
    typedef coverage_metrics::DepthCell DepthCell;
    typedef coverage_metrics::SmallNumbers SmallNumbers;
    bool window(const Read* r, Locus begin, Locus end, Read::AlignIter& it) const;
    bool mapqPasses(const Read* r) const { return r->mapq >= stage->minMapQual && r->mapq <= stage->maxMapQual; }
    bool qualPasses(uint8_t q) const { return qualOk[q]; }
    DepthCell* cellsOf(const Read* r) { return cells[slotOf(r)].data(); }
    int32_t* depthsOf(const Read* r) { return depths[slotOf(r)].data(); }
    int32_t depthAt(size_t slot, size_t i) const { return dense ? depths[slot][i] : cells[slot][i].c[0]; }
    int32_t slotOf(const Read* r) {
        if (r->rg && r->rg->index >= 0 && r->rg->index < stage->unknownSlot()) return r->rg->index;
        unknownSeen = true;
        return stage->unknownSlot();
    }
    void countSegment(const Read* r, const Read::AlignIter& it, Locus from, Locus to);
    void countReads(std::list<Read*>& list, Locus begin, Locus end);
    void countMatePairs(std::list<Read*>& list, Locus begin, Locus end);
    void countMateOverlap(const Read* a, const Read::AlignIter& ia, const Read* b, const Read::AlignIter& ib,
                          Locus from, Locus to);
    void tallyLoci(Locus begin, Locus end);
    // The same for dense depths without base counts, column by column.
    void tallyColumns(Locus begin, Locus end, size_t nslots);
    void writeLocus(Locus x, int64_t total);
    // The line's "contig:position"; the rest from groupCells.
    char* putLocus(char* p, Locus x);
    char* putCells(char* p, int64_t total);
    // Lines of a column-form step.
    // Lines of a column-form step: counted loci at (null: every locus),
    // totals and the group columns in partition order.
    template <typename Total>
    void writeColumnLines(Locus begin, const uint32_t* at, size_t m, const Total* totals, const int32_t* const* cols,
                          size_t ncols);
    // Each partition of one group holds the slot's depth.
    bool oneSlotPerGroup(size_t nslots) const;
    // Rank histograms for every partition, once.
    void shapeRanks();
    std::vector<const int32_t*> columnData;
    void flush();

    CoverageMetrics* stage;
    const uint8_t* slots;
    bool qualOk[256];
    // The passing qualities below 255 as one range, when they form one.
    int32_t qualLow = 0, qualSpan = -1;
    Locus stepBegin = 0;
    std::vector<char> reference;
    Locus refBegin = 0;
    std::vector<std::vector<DepthCell>> cells;           // per read-group slot, per locus of the step
    // Without base counts only depths are kept, densely (a seventh of the
    // memory to clear and count into).
    bool dense = false;
    std::vector<std::vector<int32_t>> depths;            // per read-group slot, per locus of the step
    // Changes of depth from runs of counted bases, per slot, per locus of
    // the step and one past it; added into depths before the tally.
    std::vector<std::vector<int32_t>> changes;
    std::vector<char> changed;  // per slot: a run was counted
    void addChanges();
    std::vector<std::vector<DepthCell>> groupCells;      // per partition, per group, of one locus
    // A partition's average depth as text, by total depth: each text is
    // formatted once; slots of 16 bytes copy without a call.
    struct ShortText {
        char text[15];
        uint8_t length;
    };
    static constexpr int64_t kAverageTexts = 4096;
    std::vector<std::vector<ShortText>> averageTexts;  // per partition, by total depth
    // The text of a total below kAverageTexts, formatted on first use.
    const ShortText& averageText(size_t partition, int64_t total);
    std::vector<const ShortText*> averageTables;
    std::vector<size_t> groupCounts;
    // Where every partition has one group holding the whole depth, a line
    // past its position depends on the total depth alone: kept by total.
    static constexpr int64_t kTails = 1024;
    struct Tail {
        char text[48];
        uint8_t length;
    };
    std::vector<Tail> tails;
    bool tailsApply = false;
    const SmallNumbers* numbers;
    std::vector<int64_t> sorted;
    // Column form of a step: the counted loci (step offsets), their total
    // depths, and per partition and group then per rank their depths.
    std::vector<uint32_t> counted;
    std::vector<int64_t> totals;
    std::vector<char> filled;  // per group of a partition
    std::vector<std::vector<int32_t>> columns;
    std::list<Read*> reads, single, pairs, spare;
    std::string tempPath;
    int fd = -1;
    std::vector<char> buffer;  // per-locus lines not yet written
    size_t used = 0;
    bool writing = false;       // per-locus lines wanted
    // A shard's lines stay in memory, the buffer growing up to kMaxBuffer
    // (a shard of a megabase with a few groups), then go to a file.
    static constexpr size_t kFirstBuffer = coverage_metrics::kFirstLineBuffer;
    static constexpr size_t kMaxBuffer = 64u << 20;
    // Grows the buffer towards need; false when it may not grow enough.
    bool grow(size_t need);
    size_t lineBound = 0;       // longest line the step can write
    size_t contigLength = 0;
    // The last locus written and its 1-based position as text.
    Locus lastLocus = 0;
    char position[24];
    size_t positionLength = 0;
    // The contig's name and ':', padded for fixed-size copies.
    static constexpr size_t kPrefixBytes = 48;
    char prefix[kPrefixBytes];
    bool unknownSeen = false;   // a read without read group in the step
    // Wall times of the step's phases, summed here and added to the run's
    // timers as the engine ends: counters shared by every engine, bumped at
    // every step, bounced between the cores.
    enum { kFetchRef, kFetch, kFindOverlaps, kDoc, kPhases };
    WallSum phases[kPhases];
    CoverageStats stats;
    // Whole-interval shards summed here (see IntervalParts::counted).
    bool summed = false;
    CoverageStats runTotals;
    // Interval ranks of those shards, per partition (CoverageMetrics::addRanks).
    std::vector<std::vector<DepthHistogram>> ranks;
    // Sums of the genes met since the last hand-over, a block per gene in
    // one arena, handed to the stage when the arena is full and then filled
    // again from its start: an engine meets most genes of a large table in a
    // run, and a record of its own per gene costs more in allocating and
    // freeing than the adding. A block has room for the bins its gene's
    // intervals filled (a few dozen of the hundreds a histogram may have):
    // the arena's pages are touched as far as blocks reach, not all of it.
    std::unique_ptr<int64_t[]> geneArena;
    size_t arenaUsed = 0, arenaWords = 0;           // words
    std::vector<int32_t> geneBlock;                 // by gene slot: its block, -1 for none
    std::vector<int32_t> touchedGenes;              // by block: its gene slot
    std::vector<CoverageMetrics::GeneSumBlock> blocks;  // by block: where it is
    static constexpr size_t kGenesHeld = 2048;
    static constexpr size_t kGeneArenaWords = (16u << 20) / sizeof(int64_t);  // or one block of every bin
    // A gene's block with room for need counts per group, made, or moved
    // to the arena's end where it had less; may hand the arena over first.
    int64_t* blockOf(int32_t slot, size_t need, size_t& capacity);
    // An interval's group sums and non-zero counts: one head per group of
    // a block, each followed in the adds by its `adds` non-zero bins.
    struct CreditHead {
        int64_t sum, n, length;
        size_t adds;
    };
    struct CreditAdd {
        uint32_t bin;
        int64_t count;
    };
    std::vector<CreditHead> creditHeads;
    std::vector<CreditAdd> creditAdds;
    // Fills creditHeads and creditAdds from an interval's counts.
    void prepareCredit(const CoverageStats& stats);
    // Adds a prepared interval to each listed gene's block.
    void creditGenes(const std::vector<int32_t>& slots, int64_t loci, int64_t depth, const CreditHead* heads,
                     const CreditAdd* adds);
    // Intervals summed before the gene table was there, kept prepared (their
    // credits in heldHeads and heldAdds, in order) and credited by this
    // engine once it is, rather than by the merger.
    struct HeldInterval {
        const char* contig;
        Locus start, end;
        int64_t loci, depth;
        size_t adds;  // entries of heldAdds
    };
    std::vector<HeldInterval> heldIntervals;
    std::vector<CreditHead> heldHeads;
    std::vector<CreditAdd> heldAdds;
    void creditHeld();
    void handOverGenes();
};

#endif
