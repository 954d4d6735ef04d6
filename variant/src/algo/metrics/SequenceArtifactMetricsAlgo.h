#ifndef ALGO_METRICS_SEQUENCEARTIFACTMETRICSALGO_H
#define ALGO_METRICS_SEQUENCEARTIFACTMETRICSALGO_H

#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/metrics/ArtifactCounter.h"
#include "algo/metrics/ReadMetricsAlgo.h"
#include "readdata/ReadGroup.h"
#include "readdata/VCFCache.h"

class Read;

// One tally row of a shard: its window (see tallyIndex) and its eight
// counts.
struct ArtifactTallyRow {
    uint32_t key;
    uint32_t counts[8];
};

// --algo SequenceArtifactMetricsAlgo PREFIX: per library, how often each
// reference base is read as each other base, by reference context and
// read orientation, written as six tables PREFIX.<kind>_metrics at close.
// Engines tally the observations of a shard per reference window (the
// centre base with its k neighbours on each side). Small context sizes hand
// over only the windows a shard touched; large ones (a table per engine
// would be hundreds of megabytes, a sorted hand-over a serial merge of
// millions of rows) add each step into the run's one table with atomic
// adds, which commute, so the sums do not depend on the threads. That
// table holds 32-bit counts, half the memory to map in and read back; the
// rare count that passes 2^32 is kept exact by its wraps. The counter
// tables are built from the summed tallies once, at close.
class SequenceArtifactMetricsAlgo : public ReadMetricsAlgo {
public:
    class Engine;
    class Result;

    struct Param {
        std::string dbsnp;
        int32_t minBaseQual = 20;
        int32_t minMapQual = 30;
        int32_t minInsertSize = 60;
        int32_t maxInsertSize = 600;  // 0: no upper bound
        bool includeUnpaired = false;
        bool includeDuplicates = false;
        bool includeNonPfReads = false;
        bool tandemReads = false;
        int32_t contextSize = 1;
    };

    SequenceArtifactMetricsAlgo(AlgoContext& context, int argc, char** argv);
    ~SequenceArtifactMetricsAlgo() override;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    bool ignoreNoCoor() const override { return true; }
    // Tallies are sums: the same wherever shards are cut.
    bool shardCutsFree() const override { return true; }
    void inputFiles(std::vector<std::string>& in) const override;

    const Param& param() const { return param_; }
    const std::string& prefix() const { return prefix_; }
    // Library names in index order; the last may be the one added for
    // reads without a read group.
    const std::vector<std::string>& libraries() const { return libraries_; }
    // The library index of a read's group (null: no read group).
    int32_t libraryOf(const ReadGroup* group) const {
        return group && group->index >= 0 && (size_t)group->index < libraryOfGroup_.size()
                   ? libraryOfGroup_[group->index]
                   : unknownLibrary_;
    }
    // Distinct sample names of the header's read groups joined by ",".
    const std::string& sampleAlias() const { return sampleAlias_; }

    // A library's run-wide tally (windows * 8), made on first use, and the
    // wraps of its counts; large context sizes only.
    uint32_t* sharedTally(uint32_t library);
    TallyCarries& carries(uint32_t library) { return carries_[library]; }

private:
    struct OptionReader;

    void setUpLibraries();
    int32_t addLibrary(const std::string& name);
    // The close's two reverse-row buffers, mapped in by threads the walk
    // leaves idle; settled before the close uses them.
    void offerReverseBuffers();
    void settleReverseBuffers();

    Param param_;
    std::unique_ptr<VCFCache> dbsnp_;
    std::string prefix_;
    std::vector<size_t> outputs_;  // by ArtifactTable
    std::vector<std::string> libraries_;
    std::vector<int32_t> libraryOfGroup_;  // by read-group index
    int32_t unknownLibrary_ = -1;
    bool unknownLibraryAdded_ = false;  // not a library of the header
    std::string sampleAlias_;
    bool hasUnknownSample_ = false;
    // Per library, empty until counted into: merged shard rows (small
    // context sizes) or the table engines add into.
    std::vector<ZeroedArray<uint64_t>> tallies_;
    std::vector<ZeroedArray<uint32_t>> sharedTallies_;
    std::unique_ptr<TallyCarries[]> carries_;
    std::mutex talliesMutex_;
    std::unique_ptr<std::atomic<uint32_t*>[]> shared_;  // sharedTallies_ data, once made
    ZeroedArray<uint32_t> reverseRows_[2];
    struct SparePiece {
        std::shared_ptr<std::atomic<bool>> claimed;
        std::future<void> future;
    };
    std::vector<SparePiece> spare_;
};

// One shard's tallies: per library the tally rows touched, in key order.
class SequenceArtifactMetricsAlgo::Result : public Algo::Result {
public:
    typedef ArtifactTallyRow Entry;
    std::vector<std::vector<Entry>> libraries;
    int64_t size() const override;
};

class SequenceArtifactMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, SequenceArtifactMetricsAlgo* stage);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    // A library's tallies in this engine: the step's by counted position
    // (every base lands in a small array), folded at the end of the step
    // into the shard's rows (small context sizes) or the run's table.
    struct Tally {
        std::vector<uint32_t> step;  // positions * 8
        bool inStep = false;
        ZeroedArray<uint32_t> rows;      // windows * 8, small context sizes
        ZeroedArray<uint8_t> touched;    // per window
        std::vector<uint32_t> touchedKeys;
        uint32_t* shared = nullptr;      // large context sizes
        TallyCarries* carries = nullptr;
    };
    bool passes(const Read* read) const;
    void countRead(const Read* read, Locus from, Locus to);
    // Adds the step's tallies to the shard's and zeroes them.
    void foldStep();
    // Moves the shard's rows into the pending result, in key order.
    void flush();

    SequenceArtifactMetricsAlgo* stage;
    const Param& param;
    ArtifactContexts cx;
    std::vector<Tally> tallies;
    std::vector<uint32_t> stepLibraries;  // with counts in this step
    std::unique_ptr<VCFCache> dbsnp;
    Locus contigLength = 0;
    std::vector<char> reference;
    std::vector<int32_t> windowAt;  // per counted position of the step; -1: not counted
    bool denseRows;
    std::list<Read*> reads;
    std::vector<const VCFCache::Event*> events;
    Result* pending = nullptr;
    uint64_t sinceFlush = 0;  // bound on any uint32 tally since the last flush
};

#endif
