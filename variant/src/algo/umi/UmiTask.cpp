/*
 * Moves tag-sorted records through a reader thread, one or more processing threads and the calling
 * thread. produce() copies records into a TagGroupList and handOver() numbers it and queues it;
 * work() turns the copies into reads, processes the batch and puts it on a heap; consume() takes
 * batches off that heap by serial. The serial counters, the heap and the stop flag are changed
 * under orderMutex_, and two condition variables signal progress in each direction. Any stage may
 * call fail(), which wakes the others, and run() rethrows the stored error once the threads have
 * ended.
 */
#include "algo/umi/UmiTask.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>

#include "algo/umi/UmiParam.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadStream.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: record %s has no %s:Z tag (the input must be sorted by that tag, every record tagged)\n");

namespace {

// The comparison is reversed because the standard heap keeps the largest element in front; this
// way the lowest serial is there.
struct SerialAfter {
    bool operator()(const UmiTask::Batch* a, const UmiTask::Batch* b) const { return a->serial > b->serial; }
};

}  // namespace

void run_pool_jobs(thread_coop* pool, size_t n, const std::function<void(size_t)>& job) {
    std::vector<std::future<void>> futures;
    std::exception_ptr first;
    try {
        // The tasks hold a reference to job, so this function must not return while one may still
        // run. If submitting fails, the tasks already submitted are still waited for.
        for (size_t k = 0; k < n; ++k) futures.push_back(thread_coop::submit(pool, [&job, k] { job(k); }));
    } catch (...) {
        first = std::current_exception();
    }
    // Every job ends before what it works on goes, failed or not.
    for (auto& f : futures) {
        thread_coop::runQueued(pool);
        f.wait();
    }
    for (auto& f : futures) {
        try {
            // get() rethrows what the job threw. The first failure is kept, with a failed
            // submission ahead of any job's, and later ones are dropped.
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

std::unique_ptr<uint8_t[]> RecordBlocks::take() {
    {
        // The lock covers only the free list; a new block is allocated after it is released.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            std::unique_ptr<uint8_t[]> b = std::move(free_.back());
            free_.pop_back();
            return b;
        }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[kBlockBytes]);
}

// Blocks that are not taken stay in the caller's vector, which releaseBlocks() clears right
// afterwards.
void RecordBlocks::give(std::vector<std::unique_ptr<uint8_t[]>>& blocks) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& b : blocks)
        if (b && free_.size() < keep_) free_.push_back(std::move(b));
}

TagGroupList::~TagGroupList() {
    for (TagGroup& g : groups)
        for (BAMRead* r : g.reads) delete r;
    releaseBlocks();
}

void TagGroupList::releaseBlocks() {
    if (recycle_) recycle_->give(blocks_);
    blocks_.clear();
    large_.clear();
    records_.clear();
    records_.shrink_to_fit();
    used_ = 0;
}

// Needs at least one group in the list, as the record goes to the last one.
void TagGroupList::addRecord(const bam1_t* b) {
    // Rounded up to a multiple of 16, so that the next header in the block starts aligned: 301
    // bytes take 304.
    const size_t need = (sizeof(bam1_t) + (size_t)b->data_len + 15) & ~(size_t)15;
    uint8_t* p;
    if (need > RecordBlocks::kBlockBytes) {
        // A record larger than a block gets one of its own, never recycled.
        large_.emplace_back(new uint8_t[need]);
        p = large_.back().get();
    } else {
        // used_ describes the last block only. A record that does not fit starts a new block and
        // the rest of the old one stays unused.
        if (blocks_.empty() || used_ + need > RecordBlocks::kBlockBytes) {
            blocks_.push_back(recycle_ ? recycle_->take()
                                       : std::unique_ptr<uint8_t[]>(new uint8_t[RecordBlocks::kBlockBytes]));
            used_ = 0;
        }
        p = blocks_.back().get() + used_;
        used_ += need;
    }
    bam1_t h = *b;
    // The copy must not point into the reader's buffer. wrapGroups() sets the pointer to the bytes
    // stored behind the header.
    h.data = nullptr;
    h.m_data = h.data_len;
    memcpy(p, &h, sizeof h);
    memcpy(p + sizeof h, b->data, (size_t)b->data_len);
    TagGroup& g = groups.back();
    // Records are added only to the last group, so a group's records are consecutive and a start
    // index with a count describes them.
    if (g.recordCount == 0) g.firstRecord = (uint32_t)records_.size();
    records_.push_back(p);
    ++g.recordCount;
}

void TagGroupList::wrap(thread_coop* pool) {
    size_t total = 0;
    for (const TagGroup& g : groups) total += g.recordCount;
    const int threads = pool ? pool->threadCount() : 0;
    if (threads <= 0 || total < 20000) {
        wrapGroups(0, groups.size());
    } else {
        // Aims at two parts per thread: 40000 records on 4 threads give 40000 / 8 + 1 = 5001. A
        // part closes at the first group end that reaches this number, so a large group stays
        // whole.
        const size_t per = total / (2 * (size_t)threads) + 1;
        std::vector<std::pair<size_t, size_t>> parts;
        size_t from = 0, n = 0;
        for (size_t i = 0; i < groups.size(); ++i) {
            n += groups[i].recordCount;
            if (n >= per || i + 1 == groups.size()) {
                parts.emplace_back(from, i + 1);
                from = i + 1;
                n = 0;
            }
        }
        run_pool_jobs(pool, parts.size(), [&](size_t k) { wrapGroups(parts[k].first, parts[k].second); });
    }
    // Must come after all parts have ended, because wrapGroups() reads the record copies freed
    // here.
    releaseBlocks();
}

void TagGroupList::wrapGroups(size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
        TagGroup& g = groups[i];
        g.reads.reserve(g.reads.size() + g.recordCount);
        for (uint32_t k = 0; k < g.recordCount; ++k) {
            uint8_t* p = records_[g.firstRecord + k];
            // The header is copied out so that the data pointer is set on a local, not in the
            // stored bytes.
            bam1_t h;
            memcpy(&h, p, sizeof h);
            h.data = p + sizeof h;
            g.reads.push_back(new BAMRead(&h, nullptr, 0));
        }
        // Keeps reads() from counting these records twice and a repeated call from making them
        // again.
        g.recordCount = 0;
    }
}

size_t TagGroupList::reads() const {
    size_t n = 0;
    for (const TagGroup& g : groups) n += g.reads.size() + g.recordCount;
    return n;
}

// The number of blocks kept is the budget in 4 MiB blocks plus one, at most 64: 100 MiB gives 25 +
// 1 = 26. A negative budget counts as 0.
UmiTask::UmiTask(const UMIParam* param, ReadStream* stream, const std::string& source, int64_t budget, int window,
                 thread_coop* pool)
    : param_(param), stream_(stream), pool_(pool), source_(source), budget_(budget), window_(std::max(1, window)),
      // About one batch of blocks: what the reader takes while the
      // consumer frees the batches before.
      blocks_(std::make_shared<RecordBlocks>(
          (size_t)std::min<int64_t>(64, std::max<int64_t>(budget, 0) / (int64_t)RecordBlocks::kBlockBytes + 1))) {}

// Closes the stream if run() was never called; otherwise the reader has already done so.
UmiTask::~UmiTask() {
    endStream();
    for (Batch* b : heap_) delete b;
}

// The error is stored before stop_ is set, so it is in place when the other stages see the stop.
// Setting the flag under orderMutex_ keeps a waiter from missing the wake-up between its test and
// its sleep, and the null push closes the queue for threads blocked there.
void UmiTask::fail(std::exception_ptr e) {
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        if (!error_) error_ = e;
    }
    {
        std::lock_guard<std::mutex> lock(orderMutex_);
        stop_ = true;
        consumedAdvanced_.notify_all();
        outputAvailable_.notify_all();
    }
    input_.push(nullptr);
}

int32_t UmiTask::lastProduced() const {
    std::lock_guard<std::mutex> lock(orderMutex_);
    return produced_;
}

int32_t UmiTask::lastConsumed() const {
    std::lock_guard<std::mutex> lock(orderMutex_);
    return consumed_;
}

bool UmiTask::stopped() { return stop_.load(std::memory_order_acquire); }

bool UmiTask::handOver(std::unique_ptr<TagGroupList>& groups) {
    std::unique_ptr<Batch> b(newBatch());
    b->groups = std::move(groups);
    {
        std::unique_lock<std::mutex> lock(orderMutex_);
        b->serial = ++produced_;
        // The new batch is already counted here. With a window of 2, serials 0 and 1 pass at once,
        // while serial 2 waits until serial 0 is taken (2 - 0 = 2).
        consumedAdvanced_.wait(lock, [&] { return stop_ || produced_ - consumed_ <= window_; });
        if (stop_) return false;
    }
    // A closed queue refuses the batch, which b then still owns and frees.
    if (!input_.push(b.get())) return false;
    b.release();
    return true;
}

void UmiTask::endStream() {
    ReadStream* s = stream_;
    // Cleared first, so that a second call, from the destructor for instance, does nothing.
    stream_ = nullptr;
    if (!s) return;
    try {
        // A stream left before its end must be closed before it goes.
        s->close();
    } catch (...) {
        // The reader's own failure, if any, is the one reported.
    }
    delete s;
}

void UmiTask::produce() {
    static TimerStats* timer = TimerStats::lookup("sortAndDedupOne::read");
    const std::string& tag = param_->umi_tag;
    const char tagName[2] = {tag.size() > 0 ? tag[0] : '\0', tag.size() > 1 ? tag[1] : '\0'};
    // The last two characters are then left out of the comparison: ACGT/A and ACGT/B both have the
    // key ACGT and share a group if adjacent.
    const bool dropSuffix = param_->duplex >= 1;
    bam1_t* rec = nullptr;
    try {
        ScopedTimer t(timer);
        std::unique_ptr<TagGroupList> batch(new TagGroupList(blocks_));
        int64_t weight = 0;
        TagGroup* current = nullptr;
        size_t currentFull = 0;
        while (!stopped()) {
            if (stream_->next(rec) <= 0) break;
            ++records_;
            const char* value = bam1_aux2Z(bam1_aux_get(rec, tagName));
            if (!value)
                throw RuntimeError(format_error(
                    "%s: record %s has no %s:Z tag (the input must be sorted by that tag, every record tagged)\n",
                    source_.c_str(), bam1_qname(rec), tag.c_str()));
            const size_t full = strlen(value);
            const size_t n = dropSuffix ? (full >= 2 ? full - 2 : 0) : full;
            // Estimated memory of the record: 400 data bytes weigh (400 + 56) * 1.5 = 684.
            const int64_t w = (int64_t)(((double)rec->data_len + 56) * 1.5);
            // Values of another length are another group even when the
            // compared parts agree.
            const bool same = current && full == currentFull && memcmp(current->key.data(), value, n) == 0;
            // The budget is tested only where a new group starts, so a group is never split, and
            // one large group can take a batch well past the budget.
            if (!same && weight >= budget_ && !batch->groups.empty()) {
                if (!handOver(batch)) break;
                batch.reset(new TagGroupList(blocks_));
                // The pointer led into the list just handed over. It is also taken anew after each
                // added group, since a growing vector moves its elements.
                current = nullptr;
                weight = 0;
            }
            weight += w;
            if (!same) {
                batch->groups.emplace_back();
                current = &batch->groups.back();
                current->key.assign(value, n);
                currentFull = full;
            }
            // Making the read is left to the processing thread, off the
            // reader's path.
            batch->addRecord(rec);
        }
        // batch is null here when handOver() failed in the loop, as it takes the list even then.
        if (batch && !batch->groups.empty() && !stopped()) handOver(batch);
    } catch (...) {
        fail(std::current_exception());
    }
    if (rec) bam1_destroy(rec);
    endStream();
    {
        std::lock_guard<std::mutex> lock(orderMutex_);
        // Set after the last handOver(), so whoever sees done_ also sees the final produced_.
        done_ = true;
        outputAvailable_.notify_all();
    }
    // Closes the queue; the processing threads still drain what is in it before pop() returns
    // null.
    input_.push(nullptr);
}

void UmiTask::work() {
    for (;;) {
        std::unique_ptr<Batch> b(input_.pop());
        if (!b) break;
        // After a stop the remaining batches are popped only to be freed.
        if (stopped()) continue;
        try {
            if (wrapBeforeProcessing_) b->groups->wrap(pool_);
            processBatch(b.get());
        } catch (...) {
            fail(std::current_exception());
            continue;
        }
        std::lock_guard<std::mutex> lock(orderMutex_);
        heap_.push_back(b.release());
        std::push_heap(heap_.begin(), heap_.end(), SerialAfter());
        outputAvailable_.notify_all();
    }
    std::lock_guard<std::mutex> lock(orderMutex_);
    // Lets consume() give up when the reader is done and no processing thread is left to deliver a
    // batch.
    --workersLeft_;
    outputAvailable_.notify_all();
}

void UmiTask::consume() {
    for (;;) {
        Batch* b = nullptr;
        {
            std::unique_lock<std::mutex> lock(orderMutex_);
            outputAvailable_.wait(lock, [&] {
                return stop_ || (done_ && consumed_ == produced_) ||
                       (!heap_.empty() && heap_.front()->serial == consumed_ + 1) ||
                       // Every processing thread ended with batches missing:
                       // nothing more can arrive.
                       (done_ && workersLeft_ == 0);
            });
            // Covers the normal end as well as a stop: without the next serial at the front there
            // is nothing more to take.
            if (stop_ || heap_.empty() || heap_.front()->serial != consumed_ + 1) return;
            std::pop_heap(heap_.begin(), heap_.end(), SerialAfter());
            b = heap_.back();
            heap_.pop_back();
            // Advanced before the batch is consumed, so the reader gets its room early; the batch
            // in hand comes on top of the window.
            consumed_ = b->serial;
            consumedAdvanced_.notify_all();
        }
        consumeBatch(b);
    }
}

void UmiTask::run() {
    // Private threads with pool-worker identity: the reader and the
    // processing threads; the caller consumes.
    thread_coop threads;
    const int workers = std::max(1, workers_);
    // Set before the threads start, since each of them counts it down at its end.
    workersLeft_ = workers;
    threads.start(workers + 1, [this, workers] {
        if (thread_coop::thread_index() < workers)
            work();
        else
            produce();
    });
    try {
        consume();
    } catch (...) {
        fail(std::current_exception());
    }
    {
        std::lock_guard<std::mutex> lock(orderMutex_);
        outputAvailable_.notify_all();
    }
    threads.stop();
    // The threads have ended, so the heap needs no lock. The queue is closed by now, so the pop
    // loop below ends on null instead of waiting.
    for (Batch* b : heap_) delete b;
    heap_.clear();
    while (Batch* b = input_.pop()) delete b;
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (error_) std::rethrow_exception(error_);
}
