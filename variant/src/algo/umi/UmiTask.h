#ifndef ALGO_UMI_UMITASK_H
#define ALGO_UMI_UMITASK_H

// A three-stage pipeline over one stream of reads sorted by UMI tag: a
// reader thread cuts the stream into numbered batches of whole tag groups, a
// processing thread works on each batch, and the caller's thread consumes
// the processed batches strictly in reading order. The reader runs at most
// `window` batches ahead of the consumer, so memory is bounded by the
// in-flight batches.
//
// A failure in any stage stops the other two: the threads are joined, the
// batches still in flight are freed and the first exception reaches the
// caller of run().

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BAMRead;
class ReadStream;
class thread_coop;
struct bam1_t;
struct UMIParam;

// A bounded blocking queue of owned pointers. A null push closes it; a pop
// on a closed, empty queue returns null.
template <class T>
class Queue {
public:
    explicit Queue(uint32_t capacity = 2147483647u) : capacity_(capacity) {}
    ~Queue() {
        for (T* t : items_) delete t;
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Refused (false, item left to the caller) once closed.
    bool push(T* item) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!item) {
            closed_ = true;
            notEmpty_.notify_all();
            notFull_.notify_all();
            return true;
        }
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(item);
        notEmpty_.notify_one();
        return true;
    }
    T* pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return nullptr;
        T* t = items_.front();
        items_.pop_front();
        notFull_.notify_one();
        return t;
    }
    bool closed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<T*> items_;
    uint32_t capacity_;
    bool closed_ = false;
};

// job(0) .. job(n - 1) as tasks of the pool (at once on the caller without
// one), helping while waiting; once every job has ended the first failure in
// job order is rethrown.
void run_pool_jobs(thread_coop* pool, size_t n, const std::function<void(size_t)>& job);

// Consecutive records with one UMI value: the compared part of the value
// and the reads in reading order.
struct TagGroup {
    std::string key;
    std::vector<BAMRead*> reads;
    // Until the list makes them reads: the group's records in the list.
    uint32_t firstRecord = 0, recordCount = 0;
};

// Blocks of record copies that freed lists hand back for the next lists of
// the same reader: no fresh pages and no heap search per block.
class RecordBlocks {
public:
    static constexpr size_t kBlockBytes = (size_t)4 << 20;
    explicit RecordBlocks(size_t keep) : keep_(keep) {}
    std::unique_ptr<uint8_t[]> take();
    // Blocks beyond the number kept are freed.
    void give(std::vector<std::unique_ptr<uint8_t[]>>& blocks);

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
    size_t keep_;
};

// The tag groups of one batch; owns their reads.
class TagGroupList {
public:
    explicit TagGroupList(std::shared_ptr<RecordBlocks> blocks = nullptr) : recycle_(std::move(blocks)) {}
    ~TagGroupList();
    TagGroupList(const TagGroupList&) = delete;
    TagGroupList& operator=(const TagGroupList&) = delete;
    // A copy of the record for the last group; the reader's own record
    // (and its buffer) stays with the reader.
    void addRecord(const bam1_t* b);
    // The records become reads, on the pool's threads when given (parts of
    // whole groups); their copies are freed.
    void wrap(thread_coop* pool = nullptr);
    // The records of groups [first, last) become reads; the copies stay
    // until wrap() or the list's end. Parts of one list may be made at once.
    void wrapGroups(size_t first, size_t last);
    std::vector<TagGroup> groups;
    size_t reads() const;

private:
    void releaseBlocks();
    // Record copies (header, then data) in blocks: no allocation per record.
    std::vector<std::unique_ptr<uint8_t[]>> blocks_, large_;
    std::vector<uint8_t*> records_;
    size_t used_ = 0;
    std::shared_ptr<RecordBlocks> recycle_;
};

class UmiTask {
public:
    struct Batch {
        virtual ~Batch() = default;
        int32_t serial = -1;
        std::unique_ptr<TagGroupList> groups;
    };

    // stream: owned; the reader closes and deletes it when it ends. source
    // names the input in errors. budget: estimated bytes at which a batch
    // ends (at the next group boundary); window: how many batches the
    // reader may run ahead of the consumer (at least 1).
    // pool: the owner's pool, which also makes the reads of each batch; null
    // makes them on the processing thread.
    UmiTask(const UMIParam* param, ReadStream* stream, const std::string& source, int64_t budget, int window,
            thread_coop* pool = nullptr);
    virtual ~UmiTask();
    UmiTask(const UmiTask&) = delete;
    UmiTask& operator=(const UmiTask&) = delete;

    // Runs the three stages to the end; called once. Rethrows the first
    // failure of any stage after every thread has ended.
    void run();

    int32_t lastProduced() const;
    int32_t lastConsumed() const;
    // After run().
    uint64_t recordsRead() const { return records_; }

protected:
    virtual Batch* newBatch() = 0;
    virtual void processBatch(Batch* batch) = 0;
    // Takes the batch over and deletes it.
    virtual void consumeBatch(Batch* batch) = 0;

    // Processing threads; batches may finish out of order, the consumer
    // still takes them in reading order.
    int workers_ = 1;
    // Off: processBatch makes the reads itself (TagGroupList::wrapGroups).
    bool wrapBeforeProcessing_ = true;

private:
    void produce();
    void work();
    void consume();
    // Keeps the first failure and stops every stage.
    void fail(std::exception_ptr e);
    bool stopped();
    // Queues one batch, waiting for room in the window; false when stopped.
    bool handOver(std::unique_ptr<TagGroupList>& groups);
    void endStream();

    const UMIParam* param_;
    ReadStream* stream_;
    thread_coop* pool_;
    std::string source_;
    int64_t budget_;
    int32_t window_;
    int32_t produced_ = -1;
    int32_t consumed_ = -1;
    uint64_t records_ = 0;
    Queue<Batch> input_;
    std::shared_ptr<RecordBlocks> blocks_;
    std::vector<Batch*> heap_;  // min-heap on the serial
    mutable std::mutex orderMutex_;
    std::condition_variable consumedAdvanced_;
    std::condition_variable outputAvailable_;
    bool done_ = false;
    int workersLeft_ = 0;
    std::mutex errorMutex_;
    std::exception_ptr error_;
    // Set under orderMutex_ (waiters test it there); the reader also reads
    // it per record without the lock.
    std::atomic<bool> stop_{false};
};

#endif
