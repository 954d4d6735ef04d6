/*
 * Moves records from input to output in blocks that are recycled through a free list, so their
 * record buffers are reused. With fewer than two pool threads, run() reads, transforms and writes
 * one block at a time. Otherwise readLoop numbers the blocks, filterLoop or the reader itself
 * transforms them, and writeLoop takes them from a heap in number order. seqMutex_ guards the
 * numbering, the heap and the stop flags while the loops run; freeMutex_ guards the free list, and
 * the filter queue has its own mutex. A failure in any loop goes through fail(), which wakes the
 * others, and run() rethrows it after the tasks have ended.
 */
#include "readdata/BlockStream.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadStream.h"
#include "readdata/ReadWriter.h"

ERROR_FORMATS("Failed to write to %s: %s\n");

namespace {
// Lowest block number on top.
struct LaterBlock {
    // The standard heap functions keep the greatest element in front, so the comparison is
    // reversed to put the smallest id there.
    bool operator()(const BlockStream::Data* a, const BlockStream::Data* b) const { return a->id > b->id; }
};
}  // namespace

// The slots start zeroed, so a slot that was never filled has a null data pointer.
BlockStream::Data::Data()
    : records((bam1_t*)calloc(BLOCK_RECORDS, sizeof(bam1_t))), count(0), highWater(0), size(0),
      sources(BLOCK_RECORDS, 0), filters(nullptr), rawFilters(nullptr) {
    if (!records) throw std::bad_alloc();
}

BlockStream::Data::~Data() {
    release();
}

// Frees buffers up to highWater rather than count: a reused block may now hold fewer records than
// before, yet its later slots still own buffers. The null pointer makes a second call harmless.
void BlockStream::Data::release() {
    if (records) {
        for (int i = 0; i < highWater; ++i) free(records[i].data);
        free(records);
    }
    records = nullptr;
    count = highWater = 0;
    size = 0;
}

BlockStream::BlockStream(const ReadFileHeader* header, ReadStream* input, ReadWriter* output,
                         std::vector<ReadFilter*> filters, std::vector<RawReadFilter*> rawFilters,
                         FAHandle* reference, int64_t blockBudget, unsigned capacity, thread_coop* pool)
    : header_(header), input_(input), output_(output), filters_(std::move(filters)),
      rawFilters_(std::move(rawFilters)), reference_(reference), budget_(blockBudget), lastRead_(-1),
      lastWritten_(-1), capacity_(capacity ? capacity : 1), filterWorkers_(1), total_(0), filterQueue_(nullptr),
      done_(0), pool_(pool), abort_(false), maxInFlight_(0) {}

// After a failed run, blocks can remain in the free list, the heap or the filter queue; each
// belongs to the stream and is deleted here.
BlockStream::~BlockStream() {
    for (Data* d : free_) delete d;
    for (Data* d : heap_) delete d;
    if (filterQueue_) {
        for (Data* d : filterQueue_->blocks) delete d;
        delete filterQueue_;
    }
}

void BlockStream::discard(Data* block) {
    delete block;
}

BlockStream::Data* BlockStream::read_chunk() {
    static TimerStats* timer = TimerStats::lookup("read_chunk");
    ScopedTimer t(timer);
    Data* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(freeMutex_);
        if (!free_.empty()) {
            block = free_.front();
            free_.pop_front();
        }
    }
    // The guard owns the block until it is returned, so an exception from the input deletes it
    // instead of losing it.
    std::unique_ptr<Data> guard(block ? block : new Data);
    block = guard.get();
    int i = 0;
    int64_t size = 0;
    while (i < BLOCK_RECORDS) {
        bam1_t* slot = &block->records[i];
        if (input_->next(slot, block->sources[i]) == 0) break;
        size += slot->data_len + RECORD_OVERHEAD;
        ++i;
        // The test comes after the record is added, so a block may exceed the budget by part of
        // its last record and always takes at least one. With a budget of 1000 and records of 400
        // data bytes, the sizes run 456, 912, 1368 and the block closes with three records.
        if (size >= budget_) break;
    }
    block->highWater = std::max(block->highWater, i);
    if (i == 0) return nullptr;  // the guard discards the block
    block->count = i;
    block->size = size;
    total_ += i;
    return guard.release();
}

// Filters a block in place. Dropped records keep their slot and only get source -1, which
// write_chunk skips, so nothing is moved. A block's own filter lists, set by filterLoop, take
// precedence over the stream's.
void BlockStream::transform(Data* block) {
    std::vector<ReadFilter*>& filters = block->filters ? *block->filters : filters_;
    std::vector<RawReadFilter*>& raw = block->rawFilters ? *block->rawFilters : rawFilters_;
    if (filters.empty() && raw.empty()) return;
    for (int i = 0; i < block->count; ++i) {
        bam1_t* rec = &block->records[i];
        int src = block->sources[i];
        bool drop = false;
        for (RawReadFilter* f : raw)
            if (!f->filter(rec, src)) {
                drop = true;
                break;
            }
        // Raw filters run first on the undecoded record; without read filters the cost of building
        // a Read is avoided altogether.
        if (drop || filters.empty()) {
            if (drop) block->sources[i] = -1;
            continue;
        }
        const ReadGroup* rg = header_ ? header_->getReadGroup(rec, src) : nullptr;
        int extra = 0;
        for (ReadFilter* f : filters) extra += f->extraSize(rg, rec);
        Read* read = new BAMRead(rec, rg, extra);
        if (header_) read->contigs = &header_->getContigs();
        for (ReadFilter* f : filters) {
            Read* r = f->filter(read);
            // A filter may return the same read, a replacement or null. In the last two cases the
            // read passed in is deleted here, so a filter must not delete it itself.
            if (r != read) delete read;
            read = r;
            if (!read) break;
        }
        if (!read) {
            block->sources[i] = -1;
            continue;
        }
        read->toBam(rec);
        delete read;
    }
}

// Writes the records that were kept, then hands the block to the free list with its buffers still
// attached, for read_chunk to fill again.
void BlockStream::write_chunk(Data* block) {
    static TimerStats* timer = TimerStats::lookup("write_chunk");
    ScopedTimer t(timer);
    for (int i = 0; i < block->count; ++i) {
        if (block->sources[i] < 0) continue;
        if (i + 1 < block->count) __builtin_prefetch(block->records[i + 1].data);
        if (output_->write(&block->records[i]) < 0)
            throw RuntimeError(
                format_error("Failed to write to %s: %s\n", output_->path.c_str(), output_->errorText()));
    }
    // These may point to vectors local to a filterLoop call, which end with that worker, so a
    // recycled block must not carry them along.
    block->filters = nullptr;
    block->rawFilters = nullptr;
    std::lock_guard<std::mutex> lock(freeMutex_);
    free_.push_back(block);
}

void BlockStream::finishOutput() {
    if (output_->doneBam() < 0)
        throw RuntimeError(format_error("Failed to write to %s: %s\n", output_->path.c_str(), output_->errorText()));
}

// Keeps only the first error. abort_ is set under seqMutex_ so that a thread about to wait cannot
// miss it, and the filter queue is closed as well because its waiters test done, not abort_. The
// two mutexes are taken one after the other, never nested.
void BlockStream::fail(std::exception_ptr e) {
    {
        std::lock_guard<std::mutex> lock(seqMutex_);
        if (!error_) error_ = e;
        abort_ = true;
    }
    space_.notify_all();
    ready_.notify_all();
    if (filterQueue_) {
        std::lock_guard<std::mutex> lock(filterQueue_->mutex);
        filterQueue_->done = true;
        filterQueue_->notEmpty.notify_all();
        filterQueue_->notFull.notify_all();
    }
}

void BlockStream::run() {
    // Serial path: write_chunk returns the block to the free list and the next read_chunk picks it
    // up, so a single block serves the whole copy.
    if (!pool_ || pool_->threadCount() < 2) {
        while (Data* block = read_chunk()) {
            block->id = ++lastRead_;
            transform(block);
            write_chunk(block);
            lastWritten_ = block->id;
            maxInFlight_ = std::max(maxInFlight_, 1u);
        }
        for (Data* d : free_) discard(d);
        free_.clear();
        finishOutput();
        return;
    }
    if (!filters_.empty() || !rawFilters_.empty()) {
        filterQueue_ = new FilterQueue;
        filterQueue_->capacity = capacity_;
        // Half the pool filters when it has more than three threads: 8 threads give 4 workers,
        // while 3 give 1.
        filterWorkers_ = pool_->threadCount() > 3 ? pool_->threadCount() / 2 : 1;
    }
    std::vector<std::future<void>> tasks;
    tasks.push_back(pool_->enqueue(thread_coop::Task([this] { readLoop(); })));
    if (filterQueue_)
        for (int i = 0; i < filterWorkers_; ++i)
            tasks.push_back(pool_->enqueue(thread_coop::Task([this] { filterLoop(); })));
    try {
        writeLoop();
    } catch (...) {
        fail(std::current_exception());
    }
    ready_.notify_all();
    // Every task uses this object, so all of them must have ended before the free list is emptied
    // without a lock and the error is rethrown.
    for (auto& f : tasks) {
        // A task still queued is run here rather than waited for.
        while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            thread_coop::runQueued(pool_);
            f.wait_for(std::chrono::milliseconds(1));
        }
        f.get();
    }
    for (Data* d : free_) discard(d);
    free_.clear();
    if (error_) std::rethrow_exception(error_);
}

void BlockStream::readLoop() {
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(seqMutex_);
                if (abort_) break;
            }
            Data* block = read_chunk();
            if (!block) break;
            {
                std::unique_lock<std::mutex> lock(seqMutex_);
                block->id = lastRead_ + 1;
                // Holds back the reader when it is too far ahead. With capacity 4 and lastWritten_
                // 2, block 6 passes (6 - 2 = 4) but block 7 waits until the writer has taken block
                // 3. lastRead_ moves only after the wait, so a block discarded on abort is never
                // counted as read.
                space_.wait(lock, [this, block] {
                    return abort_ || (int64_t)capacity_ >= (int64_t)block->id - lastWritten_;
                });
                if (abort_) {
                    lock.unlock();
                    discard(block);
                    break;
                }
                lastRead_ = block->id;
                maxInFlight_ = std::max(maxInFlight_, (unsigned)(lastRead_ - lastWritten_));
            }
            if (filterQueue_) {
                std::unique_lock<std::mutex> lock(filterQueue_->mutex);
                filterQueue_->notFull.wait(
                    lock, [this] { return filterQueue_->done || filterQueue_->blocks.size() < filterQueue_->capacity; });
                // Only fail() can have closed the queue while the reader is still running, so the
                // writer leaves through abort_ and does not wait for this block's number.
                if (filterQueue_->done) {
                    lock.unlock();
                    discard(block);
                    break;
                }
                filterQueue_->blocks.push_back(block);
                filterQueue_->notEmpty.notify_one();
            } else {
                transform(block);
                std::lock_guard<std::mutex> lock(seqMutex_);
                heap_.push_back(block);
                std::push_heap(heap_.begin(), heap_.end(), LaterBlock());
                ready_.notify_all();
            }
        }
    } catch (...) {
        fail(std::current_exception());
    }
    {
        std::lock_guard<std::mutex> lock(seqMutex_);
        // Set after the last change to lastRead_, since the writer takes done_ together with
        // lastRead_ == lastWritten_ as the end of the copy.
        done_ = 1;
    }
    ready_.notify_all();
    if (filterQueue_) {
        std::lock_guard<std::mutex> lock(filterQueue_->mutex);
        filterQueue_->done = true;
        filterQueue_->notEmpty.notify_all();
    }
}

void BlockStream::filterLoop() {
    std::vector<ReadFilter*> ownFilters;
    std::vector<RawReadFilter*> ownRaw;
    std::vector<ReadFilter*>* filters = &filters_;
    std::vector<RawReadFilter*>* raw = &rawFilters_;
    try {
        // Several workers each get their own clones, so no filter object is called by two of them
        // at once. A single worker uses the stream's originals, which are not deleted below.
        if (filterWorkers_ > 1) {
            for (ReadFilter* f : filters_) ownFilters.push_back(f->clone(reference_));
            for (RawReadFilter* f : rawFilters_) ownRaw.push_back(f->clone(reference_));
            filters = &ownFilters;
            raw = &ownRaw;
        }
        for (;;) {
            Data* block;
            {
                std::unique_lock<std::mutex> lock(filterQueue_->mutex);
                filterQueue_->notEmpty.wait(lock, [this] { return filterQueue_->done || !filterQueue_->blocks.empty(); });
                // A closed queue is still drained: a worker leaves only when no block is left,
                // otherwise the writer would wait for a number that never comes.
                if (filterQueue_->blocks.empty()) break;
                block = filterQueue_->blocks.front();
                filterQueue_->blocks.pop_front();
                filterQueue_->notFull.notify_one();
            }
            block->filters = filters;
            block->rawFilters = raw;
            transform(block);
            {
                std::lock_guard<std::mutex> lock(seqMutex_);
                heap_.push_back(block);
                std::push_heap(heap_.begin(), heap_.end(), LaterBlock());
            }
            ready_.notify_all();
            pool_->help(0);
        }
    } catch (...) {
        fail(std::current_exception());
    }
    for (ReadFilter* f : ownFilters) delete f;
    for (RawReadFilter* f : ownRaw) delete f;
}

void BlockStream::writeLoop() {
    for (;;) {
        Data* block = nullptr;
        {
            std::unique_lock<std::mutex> lock(seqMutex_);
            for (;;) {
                if (abort_) return;
                // Also true at once for empty input, where both counters are still -1, so the
                // output is finished even without a record.
                if (done_ && lastRead_ == lastWritten_) break;
                // Workers may finish out of order: with lastWritten_ 4 and blocks 6 and 7 in the
                // heap, the writer sleeps until 5 arrives.
                if (!heap_.empty() && heap_.front()->id == lastWritten_ + 1) {
                    std::pop_heap(heap_.begin(), heap_.end(), LaterBlock());
                    block = heap_.back();
                    heap_.pop_back();
                    // Counted when the block is taken, not when its records are out, so the reader
                    // may start on another block during the write.
                    ++lastWritten_;
                    break;
                }
                ready_.wait(lock);
            }
        }
        if (!block) {
            finishOutput();
            return;
        }
        space_.notify_all();
        write_chunk(block);
    }
}
