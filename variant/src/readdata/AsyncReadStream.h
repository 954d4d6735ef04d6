#ifndef READDATA_ASYNCREADSTREAM_H
#define READDATA_ASYNCREADSTREAM_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "readdata/ReadStream.h"

class thread_coop;

// Reads another stream ahead of its consumer: a pool task fills one buffer
// of records while the consumer drains another. Records keep their source.
// Errors of the inner stream reach the consumer from next() or close().
class AsyncReadStream : public ReadStream {
public:
    // Records of one fill; each slot keeps its data buffer between fills.
    struct BamBuffer {
        enum { CAPACITY = 5120 };
        static constexpr int64_t BUDGET = 20971520;
        BamBuffer();
        virtual ~BamBuffer();
        BamBuffer(const BamBuffer&) = delete;
        BamBuffer& operator=(const BamBuffer&) = delete;
        int capacity;
        int count;
        int index;
        int64_t budget;
        int64_t size;  // sum of data length + 32 over the records filled
        std::vector<bam1_t> records;
        std::vector<int> sources;
    };

    // Starts reading at once (on the pool, or right here without one).
    AsyncReadStream(ReadStream* inner, thread_coop* pool);
    // The stream must have been read to its end or closed.
    ~AsyncReadStream() override;

    void close() override;
    int readHeader() override { return inner_->readHeader(); }
    bam_header_t* header() override { return inner_->header(); }
    int next(bam1_t*& b) override {
        int source;
        return next(b, source);
    }
    int next(bam1_t*& b, int& source) override;

    void prefetch();
    void fetch();

private:
    void wait();

    thread_coop* pool_;
    BamBuffer* current_;
    std::mutex mutex_;
    std::deque<BamBuffer*> data_;
    std::deque<BamBuffer*> free_;
    std::atomic<bool> closing_;  // written under mutex_, read without it per record
    std::future<void> inFlight_;
    ReadStream* inner_;
};

#endif
