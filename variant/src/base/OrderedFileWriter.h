#ifndef BASE_ORDEREDFILEWRITER_H
#define BASE_ORDEREDFILEWRITER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Appends pieces to an open file in the order they are handed over, on a
// thread of its own, so that whoever hands them over does not wait for the
// system calls. Buffers change hands: short ones are written many to a
// system call straight from where they are (no copy), then given back; a
// file's content is copied and the file removed.
// One thread hands pieces over; a write failure is thrown, as a
// RuntimeError naming `stageName` and `path`, by a later hand-over or by
// finish().
class OrderedFileWriter {
public:
    typedef std::vector<std::vector<char>> Buffers;

    // At most maxQueued bytes wait to be written; a hand-over past them
    // waits for the thread.
    OrderedFileWriter(int fd, std::string path, std::string stageName, size_t maxQueued = (size_t)64 << 20);
    // Ends the thread; what is still queued is dropped (finish() writes it).
    ~OrderedFileWriter();
    OrderedFileWriter(const OrderedFileWriter&) = delete;
    OrderedFileWriter& operator=(const OrderedFileWriter&) = delete;

    // Called on the writing thread with buffers written, to take those it
    // keeps; the rest are freed. Set before the first hand-over.
    void setGiveBack(std::function<void(Buffers&)> f) { giveBack = std::move(f); }

    // Writes the first `used` bytes of buffer, which is taken (left empty).
    void appendBuffer(std::vector<char>& buffer, size_t used);
    // Appends the file at path and removes it.
    void appendFile(const std::string& path);
    // Writes everything handed over; returns once it is written.
    void finish();

private:
    struct Piece {
        size_t buffer = 0;  // index into the batch's buffers; files have none
        size_t used = 0;
        std::string file;
    };
    struct Batch {
        std::vector<Piece> pieces;
        Buffers buffers;
        size_t bytes = 0;
        void clear() {
            pieces.clear();
            buffers.clear();
            bytes = 0;
        }
    };
    void handOver();
    void run();
    void write(Batch& batch);
    int writeFile(const std::string& file);
    void throwIfFailed();

    const int fd;
    const std::string path, stageName;
    const size_t maxQueued;
    std::function<void(Buffers&)> giveBack;
    std::thread thread;
    Batch filling;  // the handing thread's
    std::mutex mutex;
    std::condition_variable ready, room;
    std::deque<Batch> queue;
    std::vector<Batch> spareBatches;
    size_t queuedBytes = 0;
    bool writing = false;  // the thread holds a batch
    bool stopping = false;
    int error = 0;         // errno of the first failed write
};

#endif
