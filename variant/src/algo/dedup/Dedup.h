#ifndef ALGO_DEDUP_DEDUP_H
#define ALGO_DEDUP_DEDUP_H

// --algo Dedup: the second duplicate-marking pass. Reads the score-info
// records LocusCollector wrote window by window, marks (or removes)
// duplicates, fixes mate fields or flags listed read names, writes every read
// once through an embedded ReadWriter stage and reports per-library counters
// and the duplication metrics. "--fun score_info" makes it a LocusCollector.

#include <pthread.h>

#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/Algo.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/Histogram.h"
#include "algo/dedup/MarkDuplicates.h"
#include "algo/dedup/MateInfoByVcf.h"
#include "algo/dedup/TagStat.h"

class BAMRead;
class FAHandle;
class IOHandle;
class LocusCollector;
class ReadCache;
class ReadFilter;
class ReadWriterAlgo;
class StringMdbSet;
class UmiContext;
class UmiRecordPool;
class VCFCache;
class VCFHeader;
struct bam1_t;

enum DedupFunction { kDedupScoreInfo = 0, kDedupMark = 1, kDedupFixmate = 2, kDedupReadName = 3 };

class Dedup : public Algo {
public:
    class Engine;
    class Result;

    Dedup(AlgoContext& context, int argc, char** argv);
    ~Dedup() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void deleteEngine(Algo::Engine* engine) override;
    bool ignoreNoCoor() const override;
    bool shardsAnyOrder() const override { return !umi; }
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;
    // Adds the counter dumps of a sharded run's parts.
    void mergeMetrics(const std::vector<std::string>& parts);

    // The report printed on standard error at the end of a run.
    std::string report() const;
    bool namesMode() const { return outputDupReadName; }

    DedupParams params;
    std::unique_ptr<DedupParams> engineParams;  // what the engines mark with
    int function = kDedupMark;
    int rmdup = 0;
    int fixmate = 0;
    int fixisize = 0;
    int opticalDist = 100;
    int opticalHistogram = 0;
    int debug = 0;
    int cellBarcodeLen = 0;
    int umiLen = 0;
    int maxReadSpan = 0;
    int stepSize = -1;
    bool merging = false;
    bool outputDupReadName = false;
    uint32_t fetchMask = 0;
    uint32_t markMask = 0x20B04;

    std::vector<std::string> writerArgs;
    std::vector<std::string> collectorArgs;
    std::string commandLine;
    std::map<std::string, std::string> umiOptions;
    std::vector<std::string> pass1Only;  // option-table order, each once

    std::unique_ptr<ReadWriterAlgo> writer;
    std::unique_ptr<LocusCollector> collector;
    std::vector<std::unique_ptr<VCFCache>> scoreInfo;
    std::unique_ptr<FAHandle> largeSpanRef;
    std::unique_ptr<ReadCache> largeSpanCache;
    std::vector<std::unique_ptr<ReadFilter>> nameFilters;
    IOHandle* namesOut = nullptr;
    std::unique_ptr<StringMdbSet> namesDb;

    std::vector<int32_t> rgLibrary;
    std::vector<std::string> libraryNames;
    std::map<std::string, int32_t> libraryByName;
    std::vector<LibraryDupStat> stats;
    std::vector<Histogram> hists;
    TagStat barcodeCounts;
    TagStat barcodeSuperlist;
    std::unique_ptr<UmiContext> umi;  // UMI mode only

    std::string metricsPath;
    std::string barcodeCountsPath;
    std::string barcodeSuperlistPath;
    std::string namesPath;
    std::vector<std::string> dupReadNameFiles;
    std::vector<std::string> scoreInfoPaths;
    std::vector<std::string> mergeParts;

private:
    void setUpTraversal(AlgoContext& context);
    void readScoreInfoHeader(AlgoContext& context);
    void closeNames();
    void readRnaOptions(AlgoContext& context, const char* rna);
    void setUpUmi(AlgoContext& context, const VCFHeader& header, const char* umiOptionsLine, bool consensus);
    pthread_mutex_t mutex_;
};

class Dedup::Result : public Algo::Result {
public:
    ~Result() override;
    // The part file of the shard may be held in memory until merged.
    int64_t size() const override;

    Algo::Result* writerResult = nullptr;
    Algo::Result* collectorResult = nullptr;
    std::vector<LibraryDupStat> stats;
    std::vector<Histogram> hists;
    std::string partPath;
};

class Dedup::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, Dedup* algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    virtual void processWindow(Locus begin, Locus end, std::list<Read*>& reads);

    void markWindow(Locus begin, Locus end, std::list<Read*>& reads);
    // UMI mode: the records of the window's UMI groups and the reads left
    // out of grouping, tagged and queued for the writer task.
    void writeUmiWindow(Locus begin, Locus end);
    // Waits for the writer task, then writes what is still queued; rethrows
    // the task's failure.
    void flushUmiPending();
    void fixMateWindow(Locus begin, Locus end, std::list<Read*>& reads);
    void readNameWindow(Locus begin, Locus end, std::list<Read*>& reads);
    void fetchLargeSpan(Locus lo, Locus hi, std::list<Read*>& reads);
    int writeRecord(bam1_t* b);
    // Adds this engine's consensus statistics and barcode counts to the stage's.
    void mergeUmiInto(UmiContext& stage, TagStat& counts);

    Algo::Engine* writerEngine = nullptr;
    Algo::Engine* collectorEngine = nullptr;

private:
    Dedup* stage() const { return static_cast<Dedup*>(algo); }
    void step(Locus begin, Locus end);
    // Sorts, writes and frees one window's UMI records.
    void writeUmiRecords(PassThroughQueue& q);
    // The writer task: writes the queued windows in turn until none is left.
    void drainUmiQueue();
    // Waits for the writer task without rethrowing: a failing run does not
    // leave the writer to it.
    void stopUmiWriter();
    // Sets the record's fields from the mate-fix map and counts the changes.
    void applyMateFix(Read* r, bam1_t* b);
    void writeOrThrow(bam1_t* b);
    int32_t libraryOf(const Read* r) const;
    // Whether r's position lies in [writeLower_, end) and it reaches past begin.
    bool inWriteRange(const Read* r, Locus begin, Locus end) const;
    // Names mode: notes the name of a duplicate for this window's list.
    void addName(const Read* r);

    MateInfoByVcf mates_;
    std::unique_ptr<UmiRecordPool> umiSpare_;
    std::unique_ptr<UmiContext> umi_;
    PassThroughQueue umiRecords_;
    // Windows of UMI records waiting for the writer task, oldest first: it
    // writes them while the walker reads and groups the next windows. At
    // most one such task runs; the queue and the flags are under umiMutex_.
    std::deque<PassThroughQueue> umiPending_;
    // Written windows' emptied queues, room kept, for the next windows.
    std::vector<PassThroughQueue> umiEmpty_;
    std::mutex umiMutex_;
    std::condition_variable umiTaken_;
    bool umiWriting_ = false;
    std::exception_ptr umiError_;
    std::future<void> umiWriter_;
    std::vector<RecordOrderKey> pendingKeys_;
    TagStat barcodes_;
    std::vector<std::unique_ptr<VCFCache>> scoreInfo_;
    std::vector<std::unique_ptr<ReadFilter>> nameFilters_;
    std::vector<LibraryDupStat> stats_;
    std::vector<Histogram> hists_;
    std::vector<Read*> dups_;
    MateFixMap mateFix_;
    std::list<Read*> reads_;
    std::vector<const VCFCache::Event*> events_;
    int64_t accumStart_ = -1;
    Locus writeLower_ = 0;
    bam1_t* scratch_ = nullptr;

    // Far mates of large-span pairs: one shard's store.
    std::unique_ptr<FAHandle> largeSpanRef_;
    std::unique_ptr<ReadCache> largeSpanCache_;
    std::multimap<std::string, std::unique_ptr<BAMRead>> farReads_;

    CStrHashSet names_;
    std::unordered_set<std::string> pendingNames_;  // first reads listed, mates to come
    std::string partPath_;
    FILE* part_ = nullptr;
};

#endif
