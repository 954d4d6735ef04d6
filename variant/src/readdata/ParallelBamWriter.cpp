/*
 * Concatenates compressed bytes into one BAM and shifts index entries to match. open() settles the
 * header and the end-of-file block; add() sends a part on straight from its file or, when held in
 * memory, through packer_, the sink, packed() and emit(); close() drains both paths before ending
 * the file. written_, the compressed length placed so far, is the base of the shifted offsets, so
 * it must be exact when index data is merged. Once open() has started the background writer,
 * output_ belongs to that thread until finish() joins it. A failure sets failed_, after which
 * nothing more is added.
 */
#include "readdata/ParallelBamWriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/FileReaper.h"
#include "base/PartialOutput.h"
#include "base/thread_coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/BGZFHandle.h"
#include "readdata/BamIndex.h"
#include "readdata/BamWriter.h"
#include "readdata/POSIXIOHandle.h"

ERROR_FORMATS("Failed to write to %s: %s\n", "Failed to open file %s, %s\n", "Failed to seek in file %s: %s\n",
              "Failed to read file %s, corrupted/truncated file at offset %ld\n", "Failed to write to file %s, %s\n",
              "Failed to open file %s: %s\n", "Failed to get stat for file %s: %s\n", "Corrupted file %s\n",
              "Failed to close file %s: %s\n", "Failed to create temporary file %s: %s\n");

// ---------------------------------------------------------------------------

AsyncWriteHelper::AsyncWriteHelper(FILE* output, const std::string& path)
    : output_(output), path_(path), finished_(false) {
    // Buffers circulate from free_ to full_ and back, so memory stays at 16 times 256 KiB, or 4
    // MiB, and a reader that gets ahead of the disk blocks in getBuffer(). They start with written
    // equal to length, which getBuffer() reads as "no failed write".
    for (int i = 0; i < BUFFERS; ++i) {
        Buffer* b = new Buffer{(char*)malloc(BUFFER_SIZE), BUFFER_SIZE, 0, 0, 0};
        free_.push(b);
    }
    thread_ = std::thread([this] { run(); });
}

AsyncWriteHelper::~AsyncWriteHelper() {
    if (!finished_) {
        full_.push(nullptr);
        if (thread_.joinable()) thread_.join();
        drain(false);
    }
}

// Runs on the background thread until finish() or the destructor pushes null. It does not throw: a
// short write is recorded in the buffer and travels back through free_ to the thread that can
// report it.
void AsyncWriteHelper::run() {
    while (Buffer* b = full_.pop()) {
        b->written = (int)fwrite(b->data, 1, (size_t)b->length, output_);
        // errno is saved here because it is per thread and could not be read by the thread that
        // later builds the message. EIO fills in when the write fell short without setting errno.
        b->error = b->written != b->length ? (errno ? errno : EIO) : 0;
        // A closed queue drops what is pushed, so a buffer coming back after that has to be freed
        // here or it would leak.
        if (free_.closed()) {
            free(b->data);
            delete b;
        } else {
            free_.push(b);
        }
    }
}

// Blocks while all buffers are queued for writing. A write error shows up only when the failed
// buffer comes round again, so it can be thrown several chunks after the one that failed.
AsyncWriteHelper::Buffer* AsyncWriteHelper::getBuffer() {
    Buffer* b = free_.pop();
    if (b && b->written != b->length) {
        int e = b->error;
        // With the counts made equal and the buffer back in the queue, drain() still frees it but
        // does not report the same error a second time.
        b->written = b->length = 0;
        free_.push(b);
        throw RuntimeError(format_error("Failed to write to file %s, %s\n", path_.c_str(), strerror(e)));
    }
    return b;
}

// Must run after the thread is joined: closing free_ makes later pushes vanish, and pop() returns
// null only once the queue is both closed and empty. The first error found is kept while the rest
// of the buffers are still freed.
void AsyncWriteHelper::drain(bool throwOnError) {
    free_.push(nullptr);
    int err = 0;
    while (Buffer* b = free_.pop()) {
        if (b->written != b->length && !err) err = b->error ? b->error : EIO;
        free(b->data);
        delete b;
    }
    if (err && throwOnError)
        throw RuntimeError(format_error("Failed to write to file %s, %s\n", path_.c_str(), strerror(err)));
}

void AsyncWriteHelper::finish() {
    if (finished_) return;
    // Set before anything can throw, so that the destructor does not close the queues and drain
    // them again after a failed finish().
    finished_ = true;
    full_.push(nullptr);
    std::this_thread::yield();
    if (thread_.joinable()) thread_.join();
    drain(true);
}

// ---------------------------------------------------------------------------

// Where packer_ puts each finished block: handed on to the writer, which
// appends it to the output. Writes after detach() are dropped (the packer's
// own end-of-file block when it is destroyed).
class ParallelBamWriter::Sink : public IOHandle {
public:
    explicit Sink(ParallelBamWriter* owner) : owner_(owner) { mode_ = MODE_WRITE; }
    ssize_t write(const void* data, size_t n) override {
        // A false from packed() becomes a write error for the packer; the exception itself waits
        // in packFailure_ for checkPacker() to rethrow.
        if (owner_ && !owner_->packed((const char*)data, n)) return -1;
        return (ssize_t)n;
    }
    ssize_t read(void*, size_t) override { return -1; }
    // Only the "where am I" query is answered, with a constant 0; real positions are kept in
    // written_.
    off_t seek(off_t offset, int whence) override { return whence == 1 && offset == 0 ? 0 : -1; }
    void detach() { owner_ = nullptr; }

private:
    ParallelBamWriter* owner_;
};

ParallelBamWriter::ParallelBamWriter(const std::string& path_, const std::map<std::string, std::string>& options_)
    : ParallelReadWriter(path_, options_), async_(nullptr), output_(nullptr), written_(0), index_(nullptr),
      fileBuilder_(nullptr), failed_(false), sink_(nullptr), heldBlocks_(0), packedBlocks_(0), heldLen_(0) {
    memset(eof_, 0, sizeof(eof_));
}

ParallelBamWriter::~ParallelBamWriter() {
    if (failed_) {
        abandon();
        waitForFileRemovals();  // the parts it was handed, also after a failure
        return;
    }
    try {
        close();
    } catch (Exception&) {
    }
    abandon();
    waitForFileRemovals();
}

// Releases whatever is left, after a failure or after a normal close. The order matters: the
// packer goes first because its destructor still writes to the sink, then the async writer, whose
// destructor joins the thread that uses output_, and only then the stream. stdout is flushed but
// left open.
void ParallelBamWriter::abandon() {
    if (packer_) {
        sink_->detach();
        packer_.reset();
    }
    delete async_;
    async_ = nullptr;
    if (output_) {
        if (output_ == stdout)
            fflush(output_);
        else
            fclose(output_);
        output_ = nullptr;
    }
    delete fileBuilder_;
    fileBuilder_ = nullptr;
    delete index_;
    index_ = nullptr;
}

void ParallelBamWriter::open(bam_header_t* header) {
    try {
        openImpl(header);
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void ParallelBamWriter::add(Result* part) {
    // The guards unwind in reverse order, so the removal below reads partPath while the Result
    // that owns the string is still alive. Both are set up before the failed_ test, so parts
    // arriving after a failure are cleaned up too.
    std::unique_ptr<Result> owned(part);
    // A part is ours once handed over: removed whether it could be appended or not.
    struct Remove {
        const std::string& path;
        ~Remove() {
            if (!path.empty()) removeFileLater(path);
        }
    } remove{part->partPath};
    if (failed_) return;
    try {
        addImpl(part);
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void ParallelBamWriter::close() {
    if (failed_) return;
    try {
        closeImpl();
    } catch (...) {
        failed_ = true;
        throw;
    }
    waitForFileRemovals();
}

// Copies n bytes of in to out in small chunks; false on a short read or
// write (which one is told by ferror).
static bool copyBytes(FILE* in, FILE* out, int64_t n) {
    // Short reads are fine as long as bytes keep coming; only a read of zero bytes before n is
    // used up counts as failure.
    char buf[ParallelBamWriter::COPY_CHUNK];
    while (n > 0) {
        size_t want = n < (int64_t)sizeof(buf) ? (size_t)n : sizeof(buf);
        size_t got = fread(buf, 1, want, in);
        if (got == 0) return false;
        if (fwrite(buf, 1, got, out) != got) return false;
        n -= (int64_t)got;
    }
    return true;
}

void ParallelBamWriter::openImpl(bam_header_t* header) {
    // The header is written to a private scratch file made with O_EXCL and
    // unlinked at once: nothing of the user's is opened, followed or removed.
    std::string dir = tempDir;
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Without a temp directory the scratch file goes beside the output: "a/b.bam" gives
    // "a/.b.bam_header_XXXXXX", "b.bam" uses "." and "/b.bam" uses "/".
    if (dir.empty()) dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string pattern = dir + "/." + (base == "-" ? std::string("stdout") : base) + "_header_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        throw RuntimeError(format_error("Failed to create temporary file %s: %s\n", pattern.c_str(), strerror(errno)));
    const std::string headerPath(name.data());
    ::unlink(headerPath.c_str());
    // The BAM handle gets its own descriptor to close, while fd stays open as the only way back to
    // the unlinked file. The two share one file position, so the seeks below are needed before
    // reading.
    int wfd = ::dup(fd);
    if (wfd < 0) {
        int e = errno;
        ::close(fd);
        throw RuntimeError(format_error("Failed to write to %s: %s\n", headerPath.c_str(), strerror(e)));
    }

    auto it = options.find("output_index_file");
    indexPath_ = it != options.end() ? it->second : path + ".bai";

    BAMHandle* handle = nullptr;
    try {
        bam_open_for_write(headerPath, header, 1, level, handle, indexPath_, index_, fileBuilder_, 1,
                           new POSIXIOHandle(wfd, 1));
    } catch (...) {
        delete handle;
        ::close(fd);
        throw;
    }
    std::unique_ptr<BAMHandle> handleGuard(handle);
    if (handle->close() < 0) {
        ::close(fd);
        throw RuntimeError(format_error("Failed to write to %s: %s\n", headerPath.c_str(), handle->errorText()));
    }
    handleGuard.reset();

    FILE* hp = fdopen(fd, "r");
    if (!hp) {
        int e = errno;
        ::close(fd);
        throw InvalidArgument(format_error("Failed to open file %s, %s\n", headerPath.c_str(), strerror(e)));
    }
    std::unique_ptr<FILE, int (*)(FILE*)> hpGuard(hp, fclose);
    // The last 28 bytes are the end-of-file block. Its start is the header's length, so a 428-byte
    // scratch file gives written_ = 400; the block is kept in eof_ for closeImpl() and only the
    // 400 bytes before it are copied.
    if (fseeko(hp, -28, SEEK_END) != 0)
        throw RuntimeError(format_error("Failed to seek in file %s: %s\n", headerPath.c_str(), strerror(errno)));
    written_ = ftello(hp);
    if (fread(eof_, 1, 28, hp) != 28)
        throw RuntimeError(format_error("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                        headerPath.c_str(), (long)ftell(hp)));
    if (fseeko(hp, 0, SEEK_SET) != 0)
        throw RuntimeError(format_error("Failed to seek in file %s: %s\n", headerPath.c_str(), strerror(errno)));

    // The output is opened, and so truncated, only after the header has been built and read back;
    // an earlier failure leaves an existing file as it was.
    if (path == "-") {
        output_ = stdout;
    } else {
        output_ = fopen(path.c_str(), "w");
        if (!output_) throw InvalidArgument(format_error("Failed to open file %s, %s\n", path.c_str(), strerror(errno)));
        registerPartialOutput(path);
    }
    if (!copyBytes(hp, output_, written_)) {
        if (ferror(output_))
            throw InvalidArgument(format_error("Failed to write to file %s, %s\n", path.c_str(), strerror(errno)));
        throw RuntimeError(format_error("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                        headerPath.c_str(), (long)ftell(hp)));
    }
    hpGuard.reset();
    // Started last, since the header copy above writes output_ directly and two threads must not
    // write it at once.
    async_ = new AsyncWriteHelper(output_, path);
}

void ParallelBamWriter::addImpl(Result* part) {
    BamIndexData* data = dynamic_cast<BamIndexData*>(part->data);
    if (data && data->inMemory) {
        addHeld(part, data);
        return;
    }
    // Parts held so far come before this one in the output, and written_ does not include them
    // until they are packed. Both the part order and the offset on the next line depend on this
    // call.
    drainHeld();
    // A BAM virtual offset has the compressed position above the low 16 bits and the place inside
    // the block in them. The part starts on a block boundary, so with written_ = 400 the shift is
    // 400 << 16 = 26214400.
    if (fileBuilder_) mergeIndexData(fileBuilder_, data, (uint64_t)written_ << 16);
    const char* partPath = part->partPath.c_str();
    FILE* in = fopen(partPath, "r");
    if (!in) throw RuntimeError(format_error("Failed to open file %s: %s\n", partPath, strerror(errno)));
    std::unique_ptr<FILE, int (*)(FILE*)> inGuard(in, fclose);
    struct stat st;
    if (fstat(fileno(in), &st) != 0)
        throw RuntimeError(format_error("Failed to get stat for file %s: %s\n", partPath, strerror(errno)));
    if (st.st_size < 28) throw RuntimeError(format_error("Corrupted file %s\n", partPath));
    // The part's own 28-byte end-of-file block is left out; it would otherwise sit in the middle
    // of the output.
    int64_t n = (int64_t)st.st_size - 28;
    written_ += n;
    if (async_) {
        while (n > 0) {
            AsyncWriteHelper::Buffer* b = async_->getBuffer();
            size_t want = n < (int64_t)b->capacity ? (size_t)n : (size_t)b->capacity;
            size_t got = fread(b->data, 1, want, in);
            if (got == 0) {
                // Equal counts mark the buffer as holding no failed write, and giving it back lets
                // drain() free it.
                b->length = b->written = b->error = 0;
                async_->giveBack(b);
                throw RuntimeError(format_error("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                                partPath, (long)ftell(in)));
            }
            b->length = (int)got;
            b->written = 0;
            b->error = 0;
            async_->put(b);
            n -= (int64_t)got;
        }
    } else if (n > 0 && output_) {
        if (!copyBytes(in, output_, n)) {
            if (ferror(output_))
                throw RuntimeError(format_error("Failed to write to file %s, %s\n", path.c_str(), strerror(errno)));
            throw RuntimeError(format_error("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                            partPath, (long)ftell(in)));
        }
    }
    inGuard.reset();
}

void ParallelBamWriter::addHeld(Result* part, BamIndexData* data) {
    const size_t n = data->held.size();
    if (n == 0) return;
    if (!packer_) {
        sink_ = new Sink(this);
        packer_.reset(new BGZFHandle(sink_, level));
        // One pool thread is busy walking: the merger's own thread packs faster.
        if (pool && pool->threadCount() > 1) packer_->set_async(pool, nullptr, nullptr, nullptr);
    }
    // A part never exceeds one block: it starts the next block when it does
    // not fit, so that all its offsets move by one amount.
    if (heldLen_ + n > BGZFHandle::BLOCK_DATA) endHeldBlock();
    // The part is settled (and freed) as soon as its block is out, which
    // may happen inside the write below.
    std::string bytes;
    bytes.swap(data->held);
    part->data = nullptr;
    // Queued before the write, because packed() may be called from inside it and looks here for
    // the parts of its block. Ownership of the index data passes from the Result to this entry.
    heldParts_.push_back(HeldPart{heldBlocks_, heldLen_, std::unique_ptr<BamIndexData>(data)});
    checkPacker(packer_->write(bytes.data(), n) == (ssize_t)n);
    heldLen_ += n;
    if (heldLen_ == BGZFHandle::BLOCK_DATA) {  // the stream ended the full block itself
        // Counted here because endHeldBlock() does nothing at length 0; a missed count would tie
        // later parts to the wrong block.
        ++heldBlocks_;
        heldLen_ = 0;
    }
}

void ParallelBamWriter::endHeldBlock() {
    if (heldLen_ == 0) return;
    // A block that already holds bytes has no room for a full block's worth, so this request makes
    // the packer end it. An empty block is skipped above, as no block would come out to match the
    // serial.
    checkPacker(packer_->reserve(BGZFHandle::BLOCK_DATA) == 0);
    ++heldBlocks_;
    heldLen_ = 0;
}

// Every held part in the output, with its index entries.
void ParallelBamWriter::drainHeld() {
    if (!packer_) return;
    endHeldBlock();
    // Callers use written_ right after this, so the blocks still being compressed must have passed
    // through packed() by then.
    checkPacker(packer_->flush() == 0);
}

void ParallelBamWriter::checkPacker(bool ok) {
    if (ok) return;
    // The error kept by packed() names the real cause, so it takes precedence over the packer's
    // own message.
    if (packFailure_) std::rethrow_exception(packFailure_);
    throw RuntimeError(format_error("Failed to write to %s: %s\n", path.c_str(), packer_->strerror()));
}

// A block from the packer, always whole and in order: its place in the
// output settles the index entries of the parts in it.
bool ParallelBamWriter::packed(const char* block, size_t n) {
    try {
        // Bytes 16 and 17 of a BGZF block hold its total size minus one, low byte first: 0x1b 0x00
        // means 28 bytes. Counting blocks by calls works only if one call brings exactly one
        // block.
        if (n < 18 || (size_t)((unsigned char)block[16] | (unsigned char)block[17] << 8) + 1 != n)
            throw RuntimeError(format_error("Failed to write to %s: %s\n", path.c_str(), "block split in two"));
        const uint64_t at = (uint64_t)written_ << 16;
        while (!heldParts_.empty() && heldParts_.front().block == packedBlocks_) {
            HeldPart& h = heldParts_.front();
            // Parts in one block differ only in the low bits: at written_ = 1000, parts starting
            // at 0 and 300 get 1000 << 16 and (1000 << 16) + 300. written_ moves on only after the
            // loop.
            if (fileBuilder_) mergeIndexData(fileBuilder_, h.data.get(), at + h.at);
            heldParts_.pop_front();
        }
        ++packedBlocks_;
        emit(block, n);
        written_ += (int64_t)n;
        return true;
    } catch (...) {
        // Stored rather than thrown, so that no exception passes through the packer's code.
        packFailure_ = std::current_exception();
        return false;
    }
}

void ParallelBamWriter::emit(const char* data, size_t n) {
    if (async_) {
        while (n > 0) {
            AsyncWriteHelper::Buffer* b = async_->getBuffer();
            size_t k = n < (size_t)b->capacity ? n : (size_t)b->capacity;
            // Copied because the background thread writes it later, when the packer may have
            // reused its block.
            memcpy(b->data, data, k);
            b->length = (int)k;
            b->written = 0;
            b->error = 0;
            async_->put(b);
            data += k;
            n -= k;
        }
    } else if (output_ && n > 0 && fwrite(data, 1, n, output_) != n) {
        throw RuntimeError(format_error("Failed to write to file %s, %s\n", path.c_str(), strerror(errno)));
    }
}

void ParallelBamWriter::closeImpl() {
    drainHeld();
    if (async_) {
        AsyncWriteHelper* a = async_;
        // Cleared before finish() can throw, so that abandon() does not delete the helper a second
        // time. The join also hands output_ back to this thread for the writes below.
        async_ = nullptr;
        std::unique_ptr<AsyncWriteHelper> guard(a);
        a->finish();
    }
    if (output_) {
        // The index ends where the data ends, before the end-of-file block, which written_ leaves
        // out.
        if (fileBuilder_) fileBuilder_->finish((uint64_t)written_ << 16, 0);
        if (fwrite(eof_, 1, 28, output_) != 28)
            throw InvalidArgument(format_error("Failed to write to file %s, %s\n", path.c_str(), strerror(errno)));
        FILE* out = output_;
        // Cleared before closing because a stream must not be closed again even when fclose()
        // fails.
        output_ = nullptr;
        int r = out == stdout ? fflush(out) : fclose(out);
        if (r != 0) throw RuntimeError(format_error("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
    }
    if (fileBuilder_) {
        delete fileBuilder_;
        fileBuilder_ = nullptr;
    }
    if (index_) {
        std::unique_ptr<BamIndex> guard(index_);
        index_ = nullptr;
        // Reached only after the output was closed without error, so a failed output gets no
        // finished index. The partial-output registration is likewise released last, on success
        // alone.
        guard->done();
    }
    releasePartialOutput(path);
}
