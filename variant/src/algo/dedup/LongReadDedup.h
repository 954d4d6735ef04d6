#ifndef ALGO_DEDUP_LONGREADDEDUP_H
#define ALGO_DEDUP_LONGREADDEDUP_H

// The stage "LongReadDedup": one pass over coordinate-sorted long reads that
// flags (or drops) all but one read of each coordinate-tolerance group and
// writes every read once through an embedded ReadWriter stage.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/dedup/LongReadGrouping.h"
#include "algo/dedup/MarkDuplicates.h"
#include "algo/dedup/TagStat.h"

class ReadWriterAlgo;
class UmiContext;
struct bam1_t;

class LongReadDedup : public Algo {
public:
    class Engine;
    class Result;

    LongReadDedup(AlgoContext& context, int argc, char** argv);
    ~LongReadDedup() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void deleteEngine(Algo::Engine* engine) override;
    bool ignoreNoCoor() const override { return false; }
    void outputFiles(std::vector<std::string>& out) const override;

    std::unique_ptr<ReadWriterAlgo> writer;  // null in a run without traversal
    std::vector<std::string> writerArgs;
    std::string commandLine;  // the @PG text, credentials hidden
    int32_t readbehind = 0;
    int32_t readahead = 0;
    bool rmdup = false;
    bool merging = false;
    int32_t cellBarcodeLen = 0;
    int32_t umiLen = 0;
    std::string cellBarcodeCounts;
    std::string cellBarcodeSuperlist;
    std::unique_ptr<UmiContext> umi;  // with --umi_tag only
    TagStat barcodeCounts;
    TagStat barcodeSuperlist;
    std::mutex mutex;  // engines merging their statistics and counts
    std::vector<std::string> libraryNames;
    LongReadGrouping grouping;
};

class LongReadDedup::Result : public Algo::Result {
public:
    explicit Result(Algo::Result* inner_) : inner(inner_) {}
    ~Result() override { delete inner; }
    int64_t size() const override { return inner ? inner->size() : Algo::Result::size(); }
    Algo::Result* inner;
};

class LongReadDedup::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, LongReadDedup* algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    // Groups [lower, upper) and writes the reads starting in it (from the
    // interval's write bound on at an interval start).
    virtual void processWindow(Locus lower, Locus upper, std::list<Read*>& reads);

private:
    LongReadDedup* stage() const { return static_cast<LongReadDedup*>(algo); }
    void writeRecord(bam1_t* b);
    friend class LongReadDedup;  // merges the UMI statistics and counts

    std::unique_ptr<UmiContext> umi_;
    PassThroughQueue umiRecords_;
    TagStat barcodes_;

    Algo::Engine* writerEngine_;
    std::list<Read*> reads_;
    std::vector<LongReadInfo> records_;
    std::vector<Read*> dups_;
    bam1_t* scratch_;
};

#endif
