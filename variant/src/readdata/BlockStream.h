#ifndef READDATA_BLOCKSTREAM_H
#define READDATA_BLOCKSTREAM_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <vector>

#include "readdata/bam1.h"

class FAHandle;
class RawReadFilter;
class ReadFileHeader;
class ReadFilter;
class ReadStream;
class ReadWriter;
class thread_coop;

// A numbered block.
struct DataWithId {
    int id = -1;
};

// Copies a ReadStream to a ReadWriter in numbered blocks: a reader task
// fills blocks, optional filter workers filter whole blocks on the pool, and
// the calling thread writes them strictly in number order. Errors of any
// stage stop the copy and are raised from run().
class BlockStream {
public:
    enum { BLOCK_RECORDS = 1048576, RECORD_OVERHEAD = 56 };

    struct Data : DataWithId {
        Data();
        virtual ~Data();
        Data(const Data&) = delete;
        Data& operator=(const Data&) = delete;
        // Frees the slots' data buffers and the slot array.
        virtual void release();
        bam1_t* records;
        int count;
        int highWater;
        int64_t size;
        std::vector<int> sources;  // negative: dropped by a filter
        std::vector<ReadFilter*>* filters;
        std::vector<RawReadFilter*>* rawFilters;
    };

    struct FilterQueue {
        std::deque<Data*> blocks;
        std::mutex mutex;
        std::condition_variable notFull, notEmpty;
        unsigned capacity = 1;
        bool done = false;
    };

    BlockStream(const ReadFileHeader* header, ReadStream* input, ReadWriter* output,
                std::vector<ReadFilter*> filters, std::vector<RawReadFilter*> rawFilters, FAHandle* reference,
                int64_t blockBudget, unsigned capacity, thread_coop* pool);
    virtual ~BlockStream();
    BlockStream(const BlockStream&) = delete;
    BlockStream& operator=(const BlockStream&) = delete;

    // The whole copy; returns once every block is written and the output
    // finished. Throws RuntimeError on read or write errors.
    virtual void run();
    virtual Data* read_chunk();
    virtual void transform(Data* block);
    virtual void write_chunk(Data* block);

    int64_t total() const { return total_; }
    // The most blocks that were read and not yet written at one time.
    unsigned maxInFlight() const { return maxInFlight_; }

private:
    void readLoop();
    void filterLoop();
    void writeLoop();
    void discard(Data* block);
    void fail(std::exception_ptr e);
    void finishOutput();

    const ReadFileHeader* header_;
    ReadStream* input_;
    ReadWriter* output_;
    std::vector<ReadFilter*> filters_;
    std::vector<RawReadFilter*> rawFilters_;
    FAHandle* reference_;
    int64_t budget_;
    int lastRead_;
    int lastWritten_;
    unsigned capacity_;
    int filterWorkers_;
    int64_t total_;
    FilterQueue* filterQueue_;
    std::vector<Data*> heap_;
    std::list<Data*> free_;
    std::mutex seqMutex_;
    std::mutex freeMutex_;
    std::condition_variable space_;
    std::condition_variable ready_;
    int done_;
    thread_coop* pool_;
    bool abort_;
    std::exception_ptr error_;
    unsigned maxInFlight_;
};

#endif
