/*
 * Reads records ahead from an inner stream through two buffers that circulate between a producer
 * and a consumer. fetch() fills the buffers in free_ and queues them in data_; next() hands out
 * their records, returns the used buffer to free_ and starts another fetch when it takes the last
 * queued one. With pool threads the fetch is a task tracked by inFlight_, otherwise it runs
 * inline. mutex_ guards both lists.
 */
#include "readdata/AsyncReadStream.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/thread_coop.h"

AsyncReadStream::BamBuffer::BamBuffer()
    : capacity(CAPACITY), count(0), index(0), budget(BUDGET), size(0), records(CAPACITY), sources(CAPACITY, -1) {
    // Null data pointers let the destructor free slots that were never filled.
    memset(records.data(), 0, sizeof(bam1_t) * records.size());
}

AsyncReadStream::BamBuffer::~BamBuffer() {
    for (bam1_t& r : records) free(r.data);
}

AsyncReadStream::AsyncReadStream(ReadStream* inner, thread_coop* pool)
    : pool_(pool), current_(nullptr), closing_(false), inner_(inner) {
    free_.push_back(new BamBuffer);
    free_.push_back(new BamBuffer);
    // Reading starts here, so inner must be ready beforehand; without pool threads the constructor
    // itself fills the buffers.
    prefetch();
}

AsyncReadStream::~AsyncReadStream() {
    // The task uses this object's members, so it must end before the buffers are deleted.
    if (inFlight_.valid()) {
        try {
            inFlight_.get();
        } catch (...) {
            // Already reported to the consumer, or the consumer is gone.
        }
    }
    for (BamBuffer* b : free_) delete b;
    assert(closing_ || data_.empty());
    for (BamBuffer* b : data_) delete b;
    delete current_;
}

void AsyncReadStream::wait() {
    if (!inFlight_.valid()) return;
    // Leaves inFlight_ invalid before get() can rethrow, so a fetch error is delivered once.
    std::future<void> f = std::move(inFlight_);
    f.get();
}

void AsyncReadStream::prefetch() {
    if (pool_ && pool_->threadCount() > 0) {
        // Keeps at most one fetch reading inner_ at a time.
        wait();
        inFlight_ = pool_->enqueue(thread_coop::Task([this] { fetch(); }));
    } else {
        fetch();
    }
}

void AsyncReadStream::fetch() {
    std::vector<BamBuffer*> local;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the free buffers in one step, so that the slow reading runs without the lock.
        local.assign(free_.begin(), free_.end());
        free_.clear();
    }
    size_t i = 0;
    try {
        for (; i < local.size(); ++i) {
            BamBuffer* buf = local[i];
            buf->count = 0;
            buf->size = 0;
            bool full = false;
            // The budget is checked before each read, so the last record may overshoot it.
            while (buf->size < buf->budget) {
                if (buf->count >= buf->capacity) {
                    full = true;
                    break;
                }
                bam1_t* slot = &buf->records[buf->count];
                if (inner_->next(slot, buf->sources[buf->count]) <= 0) break;
                // Keep a slot's buffer near the size of what it holds.
                const int len = slot->data_len;
                // With len 300 and m_data 4096, cap doubles from 1 to 512 and the block shrinks to
                // that.
                if (slot->m_data > 1023 && slot->m_data > 2 * len) {
                    int cap = 1;
                    while (cap < len) cap <<= 1;
                    uint8_t* p = (uint8_t*)realloc(slot->data, (size_t)cap);
                    // If realloc fails, the old block is still valid and stays in the slot.
                    if (p) {
                        slot->data = p;
                        slot->m_data = cap;
                    }
                }
                ++buf->count;
                buf->size += len + 32;
            }
            if (!full) {
                for (int k = buf->count; k < buf->capacity && buf->records[k].data; ++k) {
                    free(buf->records[k].data);
                    buf->records[k].data = nullptr;
                    buf->records[k].data_len = buf->records[k].m_data = 0;
                }
            }
            // Neither limit stopped the loop, so inner_ had no further record.
            const bool exhausted = buf->count < buf->capacity && buf->size < buf->budget;
            // An empty buffer is not queued, so each one in data_ holds at least one record.
            if (buf->count == 0) {
                delete buf;
            } else {
                std::lock_guard<std::mutex> lock(mutex_);
                data_.push_back(buf);
            }
            // The queue owns the buffer now; the null keeps the clean-up below from deleting it.
            local[i] = nullptr;
            bool closing;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                closing = closing_;
            }
            // The end is not remembered: a later fetch may ask inner_ again, which must then
            // report its end again.
            if (exhausted || closing) {
                ++i;
                break;
            }
        }
    } catch (...) {
        for (BamBuffer* b : local) delete b;
        throw;
    }
    for (; i < local.size(); ++i) delete local[i];
}

int AsyncReadStream::next(bam1_t*& b, int& source) {
    for (;;) {
        if (closing_.load(std::memory_order_relaxed)) return 0;
        if (current_ && current_->index < current_->count) {
            ensure(b);
            bam1_t& slot = current_->records[current_->index];
            source = current_->sources[current_->index];
            // Swaps data blocks instead of copying bytes: the caller gets the record's block and
            // the slot keeps the caller's old one for reuse. That block must therefore be null or
            // come from malloc, as it is later passed to realloc or free.
            uint8_t* data = b->data;
            int32_t m = b->m_data;
            *b = slot;
            slot.data = data;
            slot.m_data = m;
            slot.data_len = 0;
            ++current_->index;
            return 1;
        }
        if (current_) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Returned before the prefetch below, so that the fetch has a buffer to fill.
            free_.push_back(current_);
            current_ = nullptr;
        }
        bool empty;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            empty = data_.empty();
        }
        if (inFlight_.valid() && empty) {
            thread_coop::runQueued(pool_);
            wait();
        }
        BamBuffer* taken;
        bool drained;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Still empty after the wait means the input has ended.
            if (data_.empty() || closing_) return 0;
            taken = data_.front();
            data_.pop_front();
            taken->index = 0;
            drained = data_.empty();
        }
        // Called outside the lock, because an inline fetch() takes mutex_ itself.
        if (drained) prefetch();
        current_ = taken;
    }
}

void AsyncReadStream::close() {
    inner_->close();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes next() return 0 and a running fetch stop after its present buffer.
        closing_ = true;
    }
    wait();
}
