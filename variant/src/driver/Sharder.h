#ifndef DRIVER_SHARDER_H
#define DRIVER_SHARDER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/Algo.h"

class DataProfile;

class DriverOptions;

// What the scheduler takes from the driver options.
struct SharderOptions {
    int threads = 1;
    uint32_t shardLength = 1000000;      // --traverse_param length
    int groupRefLen = 1;                 // --traverse_group_ref_len
    int groupRefGap = 1;                 // --traverse_group_ref_gap
    int interPolicy = 2;                 // 0 least, 1 most, 2 random
    int intraPolicy = 1;                 // 0 first, 1 last, 2 random
    uint32_t capacity = 1000000;         // --scheduler_capacity (shards)
    uint64_t memoryCapacity = 6442450944ull;  // --scheduler_memory_capacity
    int progressLevel = 1;               // 0 none, 1 percentage lines
    // Once fewer bases are left than a shard per thread, cut shards of half
    // the bases left per thread (four fifths when handed out heaviest
    // first; multiples of step, at least an eighth of
    // shardLength; with a data profile, of the reads' weight left, down to
    // one profile window), so the threads end together; the steps stay
    // those of whole-length shards.
    bool fineTail = false;
    // With fineTail: the shorter shards are pieces of whole-length ones,
    // never across their edges, each carrying their bounds (Shard::outerStart).
    bool pieces = false;
    uint32_t step = 1;                   // --traverse_param step
    // With fineTail: no shard shorter than this is cut (0: an eighth of
    // shardLength); never under the step.
    uint32_t leastLength = 0;
    // With groupRefLen 1, whole intervals go to a worker in runs of
    // neighbours on one contig spanning at most this many bases (0: one at
    // a time). Neighbours share the blocks around them and one reader reads
    // on through the gap between them, where each worker would seek and
    // inflate them again.
    uint32_t neighbourSpan = 0;
    FILE* progressOut = nullptr;         // null: standard error

    static SharderOptions fromDriver(const DriverOptions& options);
};

// Hands shards to the workers: each worker takes a traversal group (a run of
// neighbouring shards) at a time, and one that finds nothing left steals from
// the groups of the others. Every field is guarded by `mutex`.
class ShardScheduler {
public:
    ShardScheduler(const SharderOptions& options);
    virtual ~ShardScheduler();
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // The next shard for a worker; false once none is left anywhere. A
    // negative worker serves the queue whose first shard is oldest.
    virtual bool next(Shard& out, int worker);

protected:
    // Cuts the next shard; false when every shard was cut. Mutex held.
    virtual bool cut(Shard& out) = 0;
    // Replaces the queue with the next traversal group. Mutex held.
    virtual bool fillGroup(std::deque<Shard>& queue);
    // next() with the mutex held.
    bool nextLocked(Shard& out, int worker);

public:
    std::mutex mutex;
    // A worker's queue is taken from the front: a run of neighbours can be
    // a thousand shards long.
    std::vector<std::deque<Shard>> queues;
    unsigned short random[3];
    int workers;
    int groupRefLen;
    int groupRefGap;
    int interPolicy;
    int intraPolicy;
    uint32_t neighbourSpan;
    Shard held;  // contig null: none
    bool heldWhole = false;
    // Set by cut(): the shard it cut is a whole interval.
    bool cutWhole = false;
};

// Cuts the traversal list into shards of at most shardLength bases, numbers
// them in cutting order, and keeps the finished shards in (index, serial)
// order until the merge frontier has passed them. Workers ahead of the
// frontier wait while the queue is over its count or byte capacity.
class Sharder : public ShardScheduler {
public:
    Sharder(const std::vector<Shard>& list, const SharderOptions& options);
    Sharder(const std::vector<Shard>& list, const DriverOptions& options);
    ~Sharder() override;

    // Serves the oldest queued shard first when fewer than two workers run,
    // so that a shard holding the frontier back is not left behind.
    bool next(Shard& out, int worker) override;

    // A worker's finished shard: queues its results (one per stage, null
    // allowed), advances the frontier, prints progress and applies
    // back-pressure. Takes the mutex; may wait.
    void finish(const Shard& shard, const std::vector<Algo::Result*>& results,
                int64_t userMicros, int64_t sysMicros);
    // Up to `most` shards for a worker: the next one, then those that follow
    // it in the worker's own run of neighbours; false once none is left.
    bool next(std::vector<Shard>& out, int worker, size_t most);
    // finish() of a worker's shards taken together (their times summed;
    // the back-pressure wait once, for the last), then next() of up to
    // `most`, under one hold of the mutex: a worker on small intervals
    // would otherwise take it twice for each.
    bool finishAndNext(const std::vector<Shard>& shards, const std::vector<std::vector<Algo::Result*>>& results,
                       int64_t userMicros, int64_t sysMicros, std::vector<Shard>& out, int worker, size_t most);

    // The ready prefix of the queue, in merge order; waits until there is
    // one. False once everything was cut and merged.
    bool takeReady(std::vector<Shard>& shards, std::vector<std::vector<Algo::Result*>>& results);

    // The merger has handed `bytes` of results to the stages.
    void merged(int64_t bytes);
    // merged() when the mutex is free at once; false (nothing done) else.
    bool tryMerged(int64_t bytes);

    double elapsed() const;
    void setTotalReads(uint64_t n) { totalReads = n; }
    // With fineTail, what is left is measured by this profile instead of in
    // bases (borrowed; null: bases). Call before the first shard is cut.
    void setProfile(const DataProfile* p);
    // Cuts every shard now and hands them out heaviest first by the
    // profile's weight of their reads, so that the longest ones do not start
    // last; shards weighing a 32nd of the mean or less (after setProfile(),
    // also whole-length ones no heavier than a shortest shard at the mean
    // density) go before all others,
    // up to 16 neighbours on a contig to one worker, so that the merge
    // follows the walk. Shards of about the same weight (reads alike within
    // a factor of 1.4, and those light ones) go in their cutting order,
    // which keeps a worker's reads near those of its shard before. While the
    // results waiting for the frontier fill half the queue's capacity,
    // the oldest shard goes first instead. With fineTail, after
    // setProfile(): the cuts are made in order, each of four fifths of a
    // thread's share of what is left (not half), the finer ones weighing
    // less and so going later; with a lead noted before, at most a quarter
    // of a thread's share of the whole, each starting where its reader's
    // seek lands just past an index window's start, but for the last ones
    // where a window weighs more than that quarter: those go under a window
    // (a quarter of one at least) wherever they fall. Not with pieces (where
    // a piece starts follows the walk); call before the first shard is taken.
    void orderByWeight(const DataProfile* p);
    // How far before a piece (or a shard cut by weight) its walker starts
    // reading (any thread). Later pieces then start where that lands just
    // past an index window's start: the reader's seek goes to that window's
    // first record, and every record before its own start is inflated and
    // passed over.
    void notePieceLead(uint32_t lead) {
        uint32_t seen = pieceLead.load(std::memory_order_relaxed);
        while (lead > seen && !pieceLead.compare_exchange_weak(seen, lead, std::memory_order_relaxed)) {
        }
    }

protected:
    bool cut(Shard& out) override;
    bool fillGroup(std::deque<Shard>& queue) override;

private:
    uint32_t nextLength(const Shard& interval) const;
    // Bounds of the whole-length shard holding the cutting position.
    int64_t wholeStart(const Shard& interval) const;
    int64_t wholeEnd(const Shard& interval) const;
    // A cut's length moved to the nearest end whose next shard's reader
    // starts just past an index window's start, from least to most bases
    // and no less than least before end (len kept when none fits).
    int64_t alignPiece(int64_t len, int64_t least, int64_t most, int64_t end) const;
    // Whether the profile shows too few reads ahead to cut finer.
    bool sparseAhead(const Shard& interval) const;
    void switchIndex(int newIndex);
    void advanceFrontier();
    // A progress line is decided under the mutex and printed after it: a
    // write (and getrusage over every thread) is no wait for other workers.
    struct ProgressLine {
        int percent;
        const char* contig;
        int start;
        double elapsed, remaining;
        int64_t user, sys;
        int waiting;
        uint64_t seq;
    };
    void progress(const Shard& shard, size_t waiting);
    // Takes the pending lines, lets go of the lock and prints them; a line
    // older than one already printed is dropped.
    void unlockAndPrintProgress(std::unique_lock<std::mutex>& lock);
    // Queues one finished shard and moves the frontier (worker < 0: not
    // known); then the back-pressure wait for the last one queued.
    void queueLocked(const Shard& shard, const std::vector<Algo::Result*>& results, int worker);
    void holdBackLocked(const Shard& shard, std::unique_lock<std::mutex>& lock);
    void takeLocked(std::vector<Shard>& out, int worker, size_t most);

public:
    std::vector<Shard> intervals;
    uint32_t shardLength;
    uint32_t capacity;
    uint32_t capacityHigh;
    uint32_t capacityLow;
    int64_t totalBases = 0;
    int64_t uncutBases = 0;
    int64_t doneBases = 0;
    int64_t queuedBytes = 0;
    uint64_t memoryCapacity;
    int64_t memoryHigh;
    int64_t memoryLow;
    bool fineTail;
    bool pieces;
    uint32_t step;
    uint32_t leastLength;
    const DataProfile* profile = nullptr;
    std::atomic<uint32_t> pieceLead{0};
    double uncutWeight = 0;
    double profileWeight = 0;  // of every interval
    double smallWork = 0;  // the profile's weight of a shortest shard at the mean
    int current = -1;
    int coordCount = 0;
    int count = 0;
    int currentIndex = -1;
    int nextSerial = 0;
    uint32_t position = 0;
    int frontierIndex = -1;
    int frontierSerial = 0;
    std::vector<std::pair<int, int>> serialRanges;
    // orderByWeight(): the shards in cutting order, where each traversal
    // group starts among them (one more than groups), the order groups are
    // handed out in, and the next unhanded group of each order.
    bool weighted = false;
    std::vector<Shard> cutShards;
    std::vector<size_t> groupStart;
    std::vector<int> heavyOrder;
    std::vector<char> handed;
    size_t heavyNext = 0;
    size_t oldestNext = 0;
    using Queue = std::map<Shard, std::vector<Algo::Result*>>;
    Queue queue;
    // Nodes the merger has emptied, for finish() to fill again.
    std::vector<Queue::node_type> spareNodes;
    std::vector<Queue::node_type> takenNodes;  // the merger's, within takeReady
    // Each worker's last queued shard and its entry (contig null: none).
    std::vector<Shard> lastQueued;
    std::vector<Queue::iterator> lastQueuedAt;
    std::condition_variable mergerWake;
    std::condition_variable workerWake;
    // Shards the frontier passed since the merger last took the ready
    // prefix. The merger is woken once per batch of them, at the end and for
    // a worker held back; else it looks again after a few milliseconds.
    int readyUntaken = 0;
    int heldBack = 0;  // workers in the back-pressure wait
    int running;
    int64_t userTime = 0;
    int64_t systemTime = 0;
    double startTime;
    uint64_t totalReads = 0;
    int progressLevel;
    FILE* progressOut;
    std::vector<ProgressLine> pendingProgress;
    uint64_t progressSeq = 0;
    std::mutex progressMutex;  // after the main mutex, never under it
    uint64_t progressPrinted = 0;
};

#endif
