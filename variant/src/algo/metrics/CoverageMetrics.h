#ifndef ALGO_METRICS_COVERAGEMETRICS_H
#define ALGO_METRICS_COVERAGEMETRICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/CoverageStats.h"
#include "base/TimerStats.h"

class OrderedFileWriter;
class Read;
class RefSeqTable;
struct ReadGroup;

// --algo CoverageMetrics: depth of coverage per locus, counted per read
// group and reported per group of each read-group partition (by sample,
// read group, library, platform, centre or combinations). Engines count a
// shard into a temporary per-locus file and depth histograms; the merger
// appends the files to the output in shard order and sums the histograms.
class CoverageMetrics : public Algo {
public:
    class Engine;
    class Result;

    // Partition bits, in the order names and group keys use them.
    enum { kSample = 1, kReadGroup = 2, kLibrary = 4, kPlatform = 8, kCenter = 16, kFields = 5 };

    // One read group's attribute values as indexes into the attribute-name
    // lists (order of first appearance), -1 where the group lacks one.
    struct ReadGroupKey {
        int32_t field[kFields] = {-1, -1, -1, -1, -1};
    };
    // The groups of one partition, in group order.
    struct Partition {
        int32_t mask = 0;
        std::string name;
        std::vector<std::string> groupNames;
        std::vector<int32_t> groupOf;  // read-group slot -> group ordinal
    };

    // What an interval adds to the interval and gene tables, worked out
    // from its counts alone (by the engine of a shard that is the whole
    // interval), applied by the merger in interval order.
    struct IntervalParts {
        bool set = false;
        // Per partition (left empty where layoutOf names an earlier one):
        std::vector<std::vector<int32_t>> medians;  // largest first
        std::vector<std::string> lines;             // interval-summary line
        std::vector<int32_t> geneSlots;             // gene counters credited
        // Summed before the gene table was there: its engine looks the genes
        // up once it is.
        bool genesPending = false;
        // The engine added the shard to its own run totals and gene sums
        // (they are sums: the merger need not take them in order).
        bool counted = false;
        // The engine added the medians to its own interval ranks.
        bool ranked = false;
    };

    CoverageMetrics(AlgoContext& context, int argc, char** argv);
    ~CoverageMetrics() override;

    // Mode check, then the per-locus output is emptied and its header
    // written (it was opened, not truncated, at construction, so that the
    // driver can refuse an output over an input first).
    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    // Table file name: "<output>.<partition>_<suffix>".
    std::string tableName(const Partition& p, const char* suffix) const;

    // "sample", "readgroup", ..., joined by "_" in bit order.
    static std::string partitionName(int32_t mask);
    // Mask of a partition option value; throws InvalidArgument.
    int32_t parsePartition(const char* value) const;
    // Two keys ordered under a mask: masked fields in table order, signed.
    static int compareKeys(const ReadGroupKey& a, const ReadGroupKey& b, int32_t mask);

    const std::vector<Partition>& getPartitions() const { return partitions; }
    const std::vector<int32_t>& getThresholds() const { return thresholds; }
    const DepthBins& getBins() const { return bins; }
    const CoverageStats& getTotals() const { return totals; }
    const std::string& getOutputPath() const { return outputPath; }

    // Options, read-only once constructed.
    uint32_t readFlagMask = 0x320704;
    int32_t minMapQual = -1, maxMapQual = 2147483647;
    int32_t minBaseQual = -1, maxBaseQual = 127;
    int32_t countType = 0;
    bool omitBaseOutput = false, printBaseCounts = false, omitLocusStat = false, omitIntervalStat = false,
         omitSampleStat = false, includeRefN = false, ignoreDelSites = false, includeDel = false;
    bool overlappingTranscriptCountMultiple = false;

    // Read-group slots: one per header read group (by index), then one for
    // reads that carry none, counted under an unknown sample and library.
    int32_t unknownSlot() const { return (int32_t)keys.size() - 1; }

private:
    // The traversal interval that shards point to, copied.
    struct CurrentInterval {
        bool set = false;
        std::string contig;
        Locus start = 0, end = 0;
    };
    // A table file of one partition, open while it is written.
    struct Table {
        std::string path;
        FILE* file = nullptr;
        std::unique_ptr<char[]> buffer;  // the stream's, when larger than stdio's own
        // errno of a failed write by the interval-text thread, reported
        // when the table closes, as a failed write of its own would be.
        int error = 0;
    };

    void setupGroups(const std::vector<const ReadGroup*>& groups);
    void writeOutput(const char* data, size_t length);
    // Per-locus lines of short shards gather here and go out in large
    // writes; flushPending writes them.
    void queueLines(const char* data, size_t length);
    void flushPending();
    // Merged results go back to the engines for their next shards, so that
    // no record is allocated on one thread and freed on another.
    void recycle(Result* r);
    // The merger's recycled results, handed back a group at a time: the
    // lock is the engines' as well, taken by one of them for every shard.
    std::vector<std::unique_ptr<Result>> recycled;
    void returnRecycled();
    Result* takeSpareResult();
    // Starts freeing them on the pool, beside the tables' writing;
    // awaitSpareFrees returns once they are freed.
    void freeSpareResults();
    void awaitSpareFrees();
    std::vector<std::unique_ptr<Result>> freeing;
    std::vector<std::future<void>> freeingParts;
    // Appends a shard's per-locus file to the output.
    void appendFile(const std::string& path);
    // Empty records for every group of every partition.
    void shapeStats(CoverageStats& stats) const;
    void finishInterval(const CurrentInterval& interval, const CoverageStats& stats);
    void summarizeInterval(const char* contig, Locus start, Locus end, const CoverageStats& stats,
                           IntervalParts& out) const;
    // With more than one worker the interval lines are taken from parts.
    void applyInterval(const CoverageStats& stats, IntervalParts& parts);
    // Adds an interval's medians to the ranks of each layout's first
    // partition (to: per partition).
    void addRanks(std::vector<std::vector<DepthHistogram>>& to, const IntervalParts& parts) const;
    // An engine's ranks, as it ends; added to the run's at close.
    void takeEngineRanks(const std::vector<std::vector<DepthHistogram>>& ranks);
    // Writes the interval-summary lines gathered for a layout's first
    // partition to the tables of all partitions of that layout.
    void writeIntervalLines(size_t leader);
    static constexpr size_t kIntervalLineBytes = (size_t)1 << 20;
    // With more than one worker the lines go out on a thread of their own:
    // the merger would otherwise spend a third of its time in the writes.
    // It moves each line from its result to a piece and gives the result a
    // written line's string instead, so that it does not read the text, made
    // on another core. finishIntervalText returns once all are written.
    struct IntervalText {
        std::vector<std::string> lines;
        std::vector<Table*> tables;
    };
    struct GatheredLines {
        std::vector<std::string> lines;
        size_t bytes = 0;
    };
    std::vector<GatheredLines> gatheredLines;  // per partition: its layout's first
    std::vector<std::string> spareLineTexts;   // for the results, as lines are taken
    std::string joinedText;                    // the thread's
    void finishIntervalText();
    void intervalTextLoop();
    std::thread intervalThread;
    std::mutex intervalMutex;
    std::condition_variable intervalReady, intervalRoom;
    std::deque<IntervalText> intervalQueue;
    std::vector<std::vector<std::string>> spareIntervalText;  // written pieces' lines
    bool intervalTextDone = false;
    // Adds an interval's counts to the genes it meets: at once with one
    // worker, else handed in batches to a thread of its own, so that a
    // large gene table does not hold the merger up (one thread owns the
    // gene counters; credits are sums, their order changes nothing).
    void creditGenes(const CoverageStats& stats, const std::vector<int32_t>& slots);
    // Hands the batch being filled over; waits until every credit is added
    // and the thread has ended.
    void finishCredits();
    void creditLoop();
    void openTable(Table& t, const std::string& path);
    void closeTable(Table& t);
    // Header cells of the groups of an interval or gene summary.
    void writeGroupHeader(FILE* f, const Partition& p);
    void writeGroupCells(FILE* f, const CoverageStats::Partition& sp, int64_t loci, bool perGroupValues);
    void appendGroupCells(std::string& out, const CoverageStats::Partition& sp, int64_t loci,
                          bool perGroupValues) const;
    // One group's cells: sum, mean over count values, quartiles, thresholds.
    void appendCells(std::string& out, int64_t sum, int64_t count, const HistogramView& h) const;
    void writeSampleSummary(size_t p);
    void writeStatistics(size_t p);
    void writeCumulativeCoverage(size_t p, bool proportions);
    void writeIntervalStatistics(size_t p);
    // The gene summary's text: started once every credit is in, written
    // (this thread formatting what is left) by writeGeneSummary.
    struct GeneText {
        static constexpr size_t kGenes = 2048;  // a job's run of genes
        size_t runs = 0;
        std::vector<std::string> texts;  // partition * runs + run
        std::vector<size_t> jobs;        // the same, of each layout's first partition
        std::atomic<size_t> nextJob{0};
        std::vector<std::future<void>> tasks;
    };
    std::unique_ptr<GeneText> geneText;
    void startGeneSummary();
    void formatGenes();
    // Returns once no task formats: on a close that fails as well.
    void awaitGeneText();
    void writeGeneSummary();

    std::vector<int32_t> thresholds;
    std::vector<int32_t> masks;  // ascending
    DepthBins bins;
    std::vector<ReadGroupKey> keys;
    std::vector<std::string> attributeNames[kFields];
    std::vector<Partition> partitions;
    // Per partition, the first partition with the same groups (the same
    // read groups in each): their counts are equal, so they are summed and
    // formatted once. leaderOnly: the partition itself where it is that
    // first one, else -1.
    std::vector<int32_t> layoutOf, leaderOnly;
    CoverageStats totals;
    std::string outputPath;
    int outputFd = -1;
    bool outputCreated = false;
    std::string geneList;
    std::unique_ptr<RefSeqTable> geneTable;
    // By gene slot (0: "UNKNOWN"): the name, and once an interval met the
    // gene its sums in one block: loci, depth, then per group of each
    // partition in leaderOnly (in partition and group order) its sum, value count
    // and counts length, and `capacity` counts. One block a gene: a credit
    // reads one place. Blocks are cut from large chunks, freed together: a
    // block a gene from the heap cost the gene summary a free per gene.
    struct GeneCounts {
        int64_t* words = nullptr;
        size_t capacity = 0;
    };
    std::vector<GeneCounts> geneCounts;
    std::mutex geneChunkMutex;
    std::vector<std::unique_ptr<int64_t[]>> geneChunks;
    size_t geneChunkUsed = 0, geneChunkWords = 0;
    // Zeroed room for a block, from the chunks or a block given back (any
    // thread); giveBackGeneWords hands an outgrown block over for reuse.
    int64_t* newGeneWords(size_t words);
    void giveBackGeneWords(int64_t* words, size_t count);
    std::vector<std::vector<int64_t*>> geneFreeBlocks;  // by size in words
    std::vector<std::string> geneNames;
    // Partition p's first group in that order (leaders only), and how many
    // groups a block holds.
    std::vector<size_t> geneGroupBase;
    size_t geneGroups = 0;
    // The block of a gene, with room for need counts per group.
    int64_t* geneBlock(size_t slot, size_t need);
    static int64_t* geneGroup(int64_t* block, size_t capacity, size_t k) { return block + 2 + k * (3 + capacity); }
    static const int64_t* geneGroup(const int64_t* block, size_t capacity, size_t k) {
        return block + 2 + k * (3 + capacity);
    }
    // The table and the counters are filled on geneLoader; genesReady
    // (release) publishes them to the engines, which do not wait.
    std::thread geneLoader;
    std::atomic<bool> genesReady{false}, genesFailed{false};
    std::mutex genesMutex;
    std::condition_variable genesLoadedCv;
    int genesLoaded = 0;  // 1 loaded, -1 failed
    bool genesWaited = false;  // the merger's: it sums an interval itself
    void loadGenes();
    // Returns once the table is loaded; throws LateInputError when it
    // could not be.
    void waitForGenes();
    // Returns once the table is loaded or failed: whether it is loaded.
    bool awaitGenes();
    void findIntervalGenes(const char* contig, Locus start, Locus end, std::vector<int32_t>& slots) const;
    struct GeneCredit {
        CoverageStats stats;
        std::vector<int32_t> slots;
    };
    typedef std::vector<GeneCredit> CreditBatch;  // reused: records keep their buffers
    std::thread creditThread;
    std::mutex creditMutex;
    std::condition_variable creditReady, creditRoom;
    std::deque<CreditBatch> creditQueue;
    std::vector<CreditBatch> spareCredits;
    CreditBatch filling;
    size_t filled = 0;
    bool creditsDone = false;
    // A gene's sums as an engine holds them: a block of GeneCounts' layout
    // at word `at` of the engine's arena, with room for `capacity` counts.
    struct GeneSumBlock {
        size_t at, capacity;
    };
    // Adds an engine's blocks (block k: gene slot slots[k]) to the gene
    // counters of the partitions in leaderOnly, as the credit thread may at
    // the same time: each gene under its stripe's lock.
    void addGeneSums(const int64_t* arena, const std::vector<GeneSumBlock>& blocks, const std::vector<int32_t>& slots);
    // Adds an interval's counts to a gene's, as addGeneSums does.
    void addGeneStats(size_t slot, const CoverageStats& from);
    // The merger's credits with one worker: an interval's group sums and
    // non-zero counts, listed once and added to each gene it meets (a short
    // interval fills a few bins).
    struct SparseHead {
        int64_t sum, n;
        size_t length, adds;  // counts length; entries of sparseAdds
    };
    std::vector<SparseHead> sparseHeads;
    std::vector<std::pair<uint32_t, int64_t>> sparseAdds;  // bin, count
    void creditSparse(const CoverageStats& stats, const std::vector<int32_t>& slots);
    std::mutex& geneLock(int32_t slot) { return geneLocks[(size_t)slot % kGeneLocks]; }
    static constexpr size_t kGeneLocks = 64;
    static constexpr size_t kGeneSumStarts = 16;
    std::atomic<uint32_t> geneSumTurns{0};
    std::unique_ptr<std::mutex[]> geneLocks;
    // What engines summed of whole-interval shards, handed over as each
    // engine ends; added to the totals at close.
    std::mutex engineTotalsMutex;
    CoverageStats engineTotals;
    CoverageStats accumulator;
    CurrentInterval current;
    IntervalParts finishedParts;  // the merger's, reused from interval to interval
    std::vector<Table> intervalSummaries;                 // per partition
    std::vector<std::vector<DepthHistogram>> intervalRanks;  // per partition
    std::vector<std::vector<DepthHistogram>> engineRanks;    // per partition, under engineTotalsMutex
    std::vector<std::string> intervalLines;                  // per partition: its layout's first
    // Line buffers of merged shards, for the engines' next shards: a fresh
    // buffer costs its page faults again.
    std::mutex spareMutex;
    std::vector<std::vector<char>> spareBuffers, spareLines;
    std::vector<char> pending;
    size_t pendingUsed = 0;
    std::unique_ptr<OrderedFileWriter> lineWriter;  // with more than one worker
    std::vector<std::unique_ptr<Result>> spareResults;
    WallSum mergeTime;
};

class CoverageMetrics::Result : public Algo::Result {
public:
    // The shard's per-locus lines: the first `used` bytes of lines, or in
    // the file at path when they outgrew the engine's largest buffer.
    std::string path;
    std::vector<char> lines;
    size_t used = 0;
    CoverageStats stats;
    IntervalParts interval;  // set when the shard is its whole interval
    // Lines and histograms held, for the merger's back-pressure; counted
    // once the result is complete.
    int64_t size() const override { return bytes; }
    void countBytes();
    int64_t bytes = 0;
};

#endif
