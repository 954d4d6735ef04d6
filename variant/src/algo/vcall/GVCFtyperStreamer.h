#ifndef ALGO_VCALL_GVCFTYPERSTREAMER_H
#define ALGO_VCALL_GVCFTYPERSTREAMER_H

// The streaming path of the joint genotyper (--io_threads): the driver's
// workers only report their shards' steps; the streamer reads the inputs
// on its I/O threads, calls on its calling threads and writes in genome
// order from the merger thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/vcall/GVCFtyper.h"
#include "base/thread_coop.h"
#include "readdata/Interval.h"
#include "readdata/MallocIOHandle.h"

struct GVCFtyper::StreamTask {
    struct Line {
        std::string text;
        int32_t end;
        int32_t pos;
    };
    const char* contig = nullptr;
    Locus start = 0, end = 0;
    // Records were fetched and marked from here (at most start): a task read
    // ahead before its start was known. flags[0] is this position.
    Locus flagBase = 0;
    Locus wanted = 0;  // the step end asked for (end may be cut at the contig's end)
    std::atomic<Locus> callStart{0}, callEnd{0};
    Locus refStart = 0, refEnd = 0;
    std::vector<char> ref;
    std::vector<VCFCache::Event*> dbsnpEvents;
    std::vector<std::vector<const VCFCache::Event*>> inputEvents;
    std::vector<uint8_t> flags;
    // Each reader chunk marks its own inputs here without atomic stores;
    // the last chunk to finish folds them into flags.
    std::vector<std::vector<uint8_t>> chunkFlags;
    std::vector<Line> output;
    std::vector<std::future<void>> futures;
    std::atomic<int32_t> pending{0};
    // Fetch bookkeeping: pieces still to read, the first failure, and the
    // promise behind the task's fetch future.
    std::atomic<int32_t> fetchLeft{0};
    std::mutex fetchMutex;
    std::exception_ptr fetchError;
    std::promise<void> fetched;
};

class GVCFtyper::StreamEngine : public Algo::Engine {
public:
    StreamEngine(const AlgoContext& context, GVCFtyper* owner);
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    Streamer* streamer;
    std::vector<uint32_t> steps;
};

class GVCFtyper::StreamResult : public Algo::Result {
public:
    std::vector<uint32_t> steps;
};

class GVCFtyper::StreamHandler : public GVCFtyper::Engine {
public:
    StreamHandler(const AlgoContext& context, GVCFtyper* owner, Streamer* streamer);
    void exec(Locus begin, Locus end) override;
    void writeRecord(VariantContext& vc) override;
    void callTask(StreamTask& task);

    Streamer* streamer;
    MallocIOHandle buffer;
    std::vector<StreamTask::Line>* output = nullptr;

private:
    std::vector<InputCursor> cursors_;
    std::vector<VCFCache::Event*> known_;
};

class GVCFtyper::Streamer {
public:
    Streamer(AlgoContext& context, GVCFtyper* owner);
    // Only stops the threads and frees; finish() writes what is pending.
    ~Streamer();

    void submit(const Shard& shard, const std::vector<uint32_t>& steps);
    // Loads, calls and writes everything pending, ends the last contig and
    // gives the writer and the caches back to the stage.
    void finish();
    // Engines finish their shards in shard order, at most kMaxPending
    // results ahead of the merger.
    void waitTurn(const Shard& shard);
    // Releases every worker waiting in waitTurn (the run is failing).
    void abandon();

    void load(StreamTask& task, Locus e);
    // Starts reading the records of the step ending at e into a task of its
    // own while the tasks before it are still read: its start is not known
    // yet, so it reads from a little before the end of the one before it.
    // At most kAheadDepth tasks are read ahead.
    void prefetch(Locus e);
    void dispatch(StreamTask& task);
    void flush(StreamTask& task);
    // Marks input i's records of the task into flags (the task's length
    // from its flagBase).
    void markInput(StreamTask& task, size_t i, uint8_t* flags) const;

    static const int32_t kMaxPending = 6;
    static const size_t kAheadDepth = 4;

    AlgoContext* context;
    GVCFtyper* owner;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFCache> dbsnpCache;
    std::unique_ptr<VCFCache> givenCache;
    std::vector<std::unique_ptr<StreamHandler>> handlers;
    std::map<std::string, std::vector<Interval>> intervals;
    const char* currentContig = nullptr;
    Locus loadStart = 0;
    Locus minLoadEnd = 0;
    std::mutex mutex;
    std::condition_variable cv;
    int32_t nextShard = 1;
    int32_t pendingResults = 0;
    bool abandoned = false;
    std::unique_ptr<StreamTask> loading;
    std::deque<std::unique_ptr<StreamTask>> tasks;
    thread_coop callPool;
    thread_coop ioPool;
    int32_t ioThreadCount = 0;
    int32_t flushes = 0;  // queued tasks written (tests watch the order)

private:
    // Inputs in chunks, one chunk's reads at a time and in load order: a
    // chunk's pieces queue here and one job drains them, so that a later
    // task's reads go on while an earlier one's finish elsewhere.
    struct FetchPiece {
        StreamTask* task;
        Locus window, start;
    };
    struct FetchChunk {
        size_t index = 0;  // in chunks_, and the task's chunkFlags
        size_t first = 0, last = 0;
        bool dbsnp = false;
        std::mutex mutex;
        std::deque<FetchPiece> queue;
        bool busy = false;
    };
    void queueFetch(StreamTask& task, Locus w);
    // Where the caches may drop records: the earliest start that a task not
    // yet called, or still to be read, holds records from.
    Locus window() const;
    void drain(FetchChunk& chunk);
    void readPiece(FetchChunk& chunk, const FetchPiece& piece);
    // One piece of the task read, or taken back unread.
    void endPiece(StreamTask& task);
    // The loading task takes the first task read ahead when it was read for
    // the step ending at e; otherwise every task read ahead is dropped and
    // the result is false.
    bool adoptAhead(Locus e);
    void dropAhead();
    void makeRoom(Locus end);
    void trimQueue();
    std::vector<std::unique_ptr<FetchChunk>> chunks_;
    std::vector<std::future<void>> drains_;
    std::deque<std::unique_ptr<StreamTask>> ahead_;

    // Loads up to minLoadEnd: the tasks a record reaching past the last
    // step still needs.
    void loadToMinEnd();
    void flushAll();
    void releaseRecords();
    void endContig();
    void stopPools();
    // Written tasks are kept and handed out again, so their per-input record
    // lists, flags and output list keep their storage.
    std::unique_ptr<StreamTask> takeTask();
    void retireFront();
    std::vector<std::unique_ptr<StreamTask>> spare_;
    bool stopped_ = false;
};

#endif
