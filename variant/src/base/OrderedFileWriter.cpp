/*
 * Collects pieces into a batch on the caller's thread and writes whole batches on a second one.
 * handOver() moves the batch being filled into the queue, and run() takes batches out in order and
 * passes them to write(). The mutex guards the queue, the byte count, the flags and the error,
 * while the batch being filled belongs to the caller's thread alone and needs no lock. Emptied
 * batches travel back through spareBatches to be filled again.
 */
#include "base/OrderedFileWriter.h"

#include "base/FileDescriptors.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/FileReaper.h"

ERROR_FORMATS("%s: Failed to write to file %s: %s\n");

namespace {

// A batch goes to the thread at this many bytes or pieces: few hand-overs,
// and the first bytes go out early.
const size_t kBatchBytes = 1u << 20;
const size_t kBatchPieces = 512;
// writev refuses more than IOV_MAX pieces in a call, and this also bounds the array on the stack
// in write().
const int kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;

// Writes the pieces whole; returns 0 or the errno of the failure.
int writeAllV(int fd, struct iovec* iov, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        // Taking no progress as a failure keeps the loop from spinning forever.
        if (n == 0) return EIO;
        size_t left = (size_t)n;
        // A short write may end inside a piece. With pieces of 100 and 50 bytes and 120 written,
        // the first is skipped and the second resumes 20 bytes in with 30 left.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = (char*)iov->iov_base + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

}  // namespace

OrderedFileWriter::OrderedFileWriter(int fd, std::string path, std::string stageName, size_t maxQueued)
    : fd(fd), path(std::move(path)), stageName(std::move(stageName)), maxQueued(maxQueued) {}

OrderedFileWriter::~OrderedFileWriter() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock, so the thread cannot test its condition, miss the change and then
        // sleep through the notify. A batch already being written is still completed before the
        // join returns.
        stopping = true;
    }
    ready.notify_one();
    thread.join();
}

void OrderedFileWriter::throwIfFailed() {
    // The caller holds the lock.
    if (error)
        throw RuntimeError(
            format_error("%s: Failed to write to file %s: %s\n", stageName.c_str(), path.c_str(), strerror(error)));
}

void OrderedFileWriter::appendBuffer(std::vector<char>& buffer, size_t used) {
    Piece p;
    p.buffer = filling.buffers.size();
    p.used = std::min(used, buffer.size());
    filling.buffers.emplace_back();
    filling.buffers.back().swap(buffer);
    filling.pieces.push_back(std::move(p));
    filling.bytes += used;
    if (filling.bytes >= kBatchBytes || filling.pieces.size() >= kBatchPieces) handOver();
}

void OrderedFileWriter::appendFile(const std::string& file) {
    Piece p;
    p.file = file;
    filling.pieces.push_back(std::move(p));
    // Handed over at once whatever the batch size. The file adds nothing to the batch's byte
    // count, so its length does not count towards maxQueued.
    handOver();
}

void OrderedFileWriter::handOver() {
    std::unique_lock<std::mutex> lock(mutex);
    throwIfFailed();
    if (filling.pieces.empty()) return;
    // Started by the first batch that holds something, so a writer never given a piece has no
    // thread to join. The new thread blocks on the mutex until the wait below or the unlock
    // releases it.
    if (!thread.joinable()) thread = std::thread([this] { run(); });
    // A batch larger than the bound goes once the queue is empty.
    room.wait(lock, [this] { return error || queue.empty() || queuedBytes < maxQueued; });
    // The wait also ends on a failure, so the error is tested again before queueing.
    throwIfFailed();
    queuedBytes += filling.bytes;
    queue.push_back(std::move(filling));
    filling = Batch();
    if (!spareBatches.empty()) {
        filling = std::move(spareBatches.back());
        spareBatches.pop_back();
    }
    lock.unlock();
    ready.notify_one();
}

void OrderedFileWriter::finish() {
    handOver();
    std::unique_lock<std::mutex> lock(mutex);
    // An empty queue is not enough: the last batch leaves it before its bytes are written, which
    // is what the writing flag covers.
    room.wait(lock, [this] { return error || (queue.empty() && !writing); });
    throwIfFailed();
}

void OrderedFileWriter::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        ready.wait(lock, [this] { return stopping || !queue.empty(); });
        // Stopping unfinished: what is queued is not written.
        if (stopping) return;
        Batch batch = std::move(queue.front());
        queue.pop_front();
        writing = true;
        const bool failed = error != 0;
        lock.unlock();
        // Nothing is written after a failure.
        if (!failed) write(batch);
        // Batches skipped after a failure come through here too, so their buffers still return and
        // the queue keeps draining.
        if (giveBack && !batch.buffers.empty()) giveBack(batch.buffers);
        const size_t bytes = batch.bytes;
        // Done without the lock, since this frees the buffers that giveBack did not keep.
        batch.clear();
        lock.lock();
        writing = false;
        queuedBytes -= bytes;
        spareBatches.push_back(std::move(batch));
        room.notify_all();
    }
}

void OrderedFileWriter::write(Batch& batch) {
    struct iovec iov[kMaxIov];
    int count = 0;
    int err = 0;
    // Runs one step past the last piece to flush what is still gathered.
    for (size_t i = 0; i <= batch.pieces.size() && !err; i++) {
        const bool end = i == batch.pieces.size();
        const bool file = !end && !batch.pieces[i].file.empty();
        // Gathered buffers must go out before a file is copied to the same descriptor, or the
        // output order would change.
        if (count > 0 && (end || file || count == kMaxIov)) {
            err = writeAllV(fd, iov, count);
            count = 0;
        }
        if (end || err) break;
        const Piece& p = batch.pieces[i];
        if (file) {
            err = writeFile(p.file);
        } else if (p.used) {
            iov[count].iov_base = batch.buffers[p.buffer].data();
            iov[count].iov_len = p.used;
            count++;
        }
    }
    if (err) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = err;
    }
}

int OrderedFileWriter::writeFile(const std::string& file) {
    int err = 0;
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        err = errno ? errno : EIO;
    } else {
        err = copy_file_contents(in, fd);
        ::close(in);
    }
    // Freeing the file's blocks takes about as long as copying it.
    removeFileLater(file);
    return err;
}
