#ifndef READDATA_PARALLELBAMWRITER_H
#define READDATA_PARALLELBAMWRITER_H

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "readdata/ReadWriter.h"

class BGZFHandle;
class BamIndex;
class BamIndexData;
class BamIndexHelper;

// A queue between two threads. Pushing null closes it: poppers then drain
// what is left and get null.
template <class T>
class BlockingQueue {
public:
    explicit BlockingQueue(unsigned capacity = 2147483647u) : capacity_(capacity), closed_(false) {}
    void push(T item) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return;
        if (!item) {
            closed_ = true;
            notEmpty_.notify_all();
            return;
        }
        notFull_.wait(lock, [this] { return items_.size() < capacity_ || closed_; });
        items_.push_back(item);
        notEmpty_.notify_one();
    }
    T pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return !items_.empty() || closed_; });
        if (items_.empty()) return T();
        T item = items_.front();
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }
    bool closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    std::deque<T> items_;
    std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    unsigned capacity_;
    bool closed_;
};

// Writes filled buffers to a stream on a background thread, so that the
// next chunk can be read while the previous one is written.
class AsyncWriteHelper {
public:
    struct Buffer {
        char* data;
        int capacity;
        int length;
        int written;
        int error;
    };
    enum { BUFFER_SIZE = 0x40000, BUFFERS = 16 };

    AsyncWriteHelper(FILE* output, const std::string& path);
    // Joins the thread when finish() was not called; errors are dropped.
    ~AsyncWriteHelper();
    AsyncWriteHelper(const AsyncWriteHelper&) = delete;
    AsyncWriteHelper& operator=(const AsyncWriteHelper&) = delete;

    // A free buffer; throws RuntimeError when its last write failed.
    Buffer* getBuffer();
    // Queues a filled buffer for writing.
    void put(Buffer* b) { full_.push(b); }
    // Hands an unused buffer back.
    void giveBack(Buffer* b) { free_.push(b); }
    // Writes what is queued, joins the thread and frees the buffers; throws
    // RuntimeError when any write failed.
    void finish();

private:
    void run();
    void drain(bool throwOnError);

    FILE* output_;
    std::string path_;
    BlockingQueue<Buffer*> free_;
    BlockingQueue<Buffer*> full_;
    std::thread thread_;
    bool finished_;
};

// Builds the final BAM by concatenating compressed bytes: the header, every
// shard part without its end-of-file block, in shard order, then one
// end-of-file block. The .bai is merged from the parts' index data with
// offsets shifted by where each part landed; no record is read back. Parts
// held in memory (small shards) are gathered into shared blocks instead,
// each block closed before the part that would overflow it.
class ParallelBamWriter : public ParallelReadWriter {
public:
    ParallelBamWriter(const std::string& path, const std::map<std::string, std::string>& options);
    // Completes the output unless a step failed; a failed output is left
    // without end-of-file block and without index.
    ~ParallelBamWriter() override;

    void open(bam_header_t* header) override;
    void add(Result* part) override;
    void close() override;

    const std::string& indexPath() const { return indexPath_; }
    int64_t bytesWritten() const { return written_; }

    enum { COPY_CHUNK = 16384 };

private:
    void openImpl(bam_header_t* header);
    void addImpl(Result* part);
    void closeImpl();
    void abandon();
    void addHeld(Result* part, BamIndexData* data);
    void endHeldBlock();
    void drainHeld();
    void checkPacker(bool ok);
    bool packed(const char* block, size_t n);
    void emit(const char* data, size_t n);

    AsyncWriteHelper* async_;
    FILE* output_;
    int64_t written_;
    unsigned char eof_[28];
    BamIndex* index_;
    BamIndexHelper* fileBuilder_;
    std::string indexPath_;
    bool failed_;
    // Held parts are gathered into blocks that packer_ compresses (on the
    // pool when there is one) and hands back in order through its sink; a
    // part's index entries wait until its block has a place in the output.
    class Sink;
    struct HeldPart {
        uint64_t block;  // serial of the block it is in
        size_t at;       // where it starts in that block
        std::unique_ptr<BamIndexData> data;
    };
    std::unique_ptr<BGZFHandle> packer_;
    Sink* sink_;
    std::deque<HeldPart> heldParts_;
    uint64_t heldBlocks_;    // blocks begun
    uint64_t packedBlocks_;  // blocks in the output
    size_t heldLen_;         // bytes in the open block
    std::exception_ptr packFailure_;
};

#endif
