#include "readdata/BGZFHandle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <libdeflate.h>
#include <new>
#include <vector>
#include <sys/mman.h>
#include <zlib.h>

#include "base/ByteOrder.h"
#include "base/Logger.h"
#include "base/thread_coop.h"
#include "readdata/BGZFBlockCache.h"
#include "readdata/GzipHandle.h"

const unsigned char BGZFHandle::EOF_BLOCK[28] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43,
                                                 2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

// A decompressor keeps no state between calls, so one per thread serves
// every handle the thread reads: opening a handle allocates none.
libdeflate_decompressor* threadDecompressor() {
    thread_local struct Holder {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ~Holder() {
            if (d) libdeflate_free_decompressor(d);
        }
    } holder;
    return holder.d;
}

// A compressor keeps no state between blocks either, but takes 650 KiB at the
// usual levels, all of it written by every block it compresses. Compressors
// are lent for one block at a time from a process-wide shelf, so the process
// holds as many as blocks were ever compressed at once: threads that compress
// now and then (callers' part files) share one or two instead of each faulting
// in its own.
class CompressorShelf {
public:
    libdeflate_compressor* take(int level) {
        {
            std::lock_guard<std::mutex> g(lock_);
            std::vector<libdeflate_compressor*>& free = free_[level];
            if (!free.empty()) {
                libdeflate_compressor* c = free.back();
                free.pop_back();
                return c;
            }
        }
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        if (c) made_.fetch_add(1, std::memory_order_relaxed);
        return c;
    }
    // Last in, first out: the one lent next is the one still in the caches.
    void give(int level, libdeflate_compressor* c) {
        std::lock_guard<std::mutex> g(lock_);
        free_[level].push_back(c);
    }
    size_t made() const { return made_.load(std::memory_order_relaxed); }

private:
    std::mutex lock_;
    std::vector<libdeflate_compressor*> free_[13];
    std::atomic<size_t> made_{0};
};

// Never destroyed: a thread may still compress while the process exits.
CompressorShelf& compressorShelf() {
    static CompressorShelf* shelf = new CompressorShelf;
    return *shelf;
}

// A compressor for one block, null at level 0 or when none could be made.
class LentCompressor {
public:
    explicit LentCompressor(int level) : level_(level), c_(level > 0 ? compressorShelf().take(level) : nullptr) {}
    ~LentCompressor() {
        if (c_) compressorShelf().give(level_, c_);
    }
    LentCompressor(const LentCompressor&) = delete;
    LentCompressor& operator=(const LentCompressor&) = delete;
    libdeflate_compressor* get() const { return c_; }

private:
    int level_;
    libdeflate_compressor* c_;
};

const size_t HEADER = 18, FOOTER = 8;
// Input grows from one block to this as sequential reading earns bigger
// reads: a worker that reads little of a file holds little of it.
const size_t INPUT_BUFFER = 1 << 17;
const size_t FIRST_READ = 1 << 16;
// Seam buffers a reader takes ahead of the seam blocks it kept: a seam ends
// at some block of a batch, and the buffers past it go back unused.
const int kSeamLead = 8;

int effective_level(int level) { return level < 0 ? BGZFHandle::DEFAULT_LEVEL : level > 12 ? 12 : level; }

// One whole BGZF block for in[0, len) into out (MAX_BLOCK bytes); its size.
// Data that does not shrink enough goes into a stored deflate block.
size_t compress_block(libdeflate_compressor* c, const unsigned char* in, size_t len, unsigned char* out) {
    size_t n = 0;
    if (c && len) n = libdeflate_deflate_compress(c, in, len, out + HEADER, BGZFHandle::MAX_BLOCK - HEADER - FOOTER);
    if (n == 0) {
        if (len + 5 + HEADER + FOOTER > BGZFHandle::MAX_BLOCK) return 0;
        unsigned char* s = out + HEADER;
        s[0] = 1;  // final stored block
        byteorder::put<uint16_t>(s + 1, (unsigned)len);
        byteorder::put<uint16_t>(s + 3, (unsigned)~len & 0xffff);
        if (len) memcpy(s + 5, in, len);
        n = len + 5;
    }
    size_t bsize = n + HEADER + FOOTER;
    memcpy(out, BGZFHandle::EOF_BLOCK, 16);
    byteorder::put<uint16_t>(out + 16, (unsigned)(bsize - 1));
    byteorder::put<uint32_t>(out + HEADER + n, libdeflate_crc32(0, in, len));
    byteorder::put<uint32_t>(out + HEADER + n + 4, (uint32_t)len);
    return bsize;
}

bool valid_block_header(const unsigned char* b) {
    return b[0] == 31 && b[1] == 139 && b[2] == 8 && (b[3] & 4) && b[10] == 6 && b[11] == 0 && b[12] == 'B' &&
           b[13] == 'C' && b[14] == 2 && b[15] == 0;
}

ssize_t read_full(IOHandle* h, unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = h->read(p + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += r;
    }
    return (ssize_t)got;
}

Logger bgzfLog("BGZF");

}  // namespace

struct BGZFHandle::Slot {
    ByteBuffer in, out;
    size_t inLen = 0, outLen = 0;
    uint64_t serial = 0;
    std::future<void> fut;
    std::atomic<bool> done{false};
    // The block's serial << 1, | 1 once taken: its task and a writer that
    // needs the block take it with one exchange, the loser leaves it alone.
    // A task still queued from an earlier use of the slot finds another
    // serial. Shared, as such a task may run after the handle is gone.
    std::shared_ptr<std::atomic<uint64_t>> ticket = std::make_shared<std::atomic<uint64_t>>(1);
    bool take() {
        uint64_t open = serial << 1;
        return ticket->compare_exchange_strong(open, open | 1, std::memory_order_acq_rel);
    }
    void compress(int lv) {
        LentCompressor lent(lv);
        libdeflate_compressor* c = lent.get();
        outLen = lv > 0 && !c ? 0 : compress_block(c, in.data(), inLen, out.data());
        done.store(true, std::memory_order_release);
    }
};

BGZFHandle::BGZFHandle(IOHandle* inner, int level)
    : inner_(inner), level_(level), fault_(0), closed_(false), inStart_(0), inEnd_(0), inOff_(0),
      innerEof_(false), readAhead_(FIRST_READ), startAddr_(0), started_(false), lastEmpty_(false), warnedEof_(false), blkLen_(0), blkPos_(0),
      blkAddr_(0), nextAddr_(0), blkValid_(false), rpool_(nullptr), rdepth_(0), parseDone_(false), parseFault_(0),
      gzip_(nullptr), gzipMemberDone_(false),
      wlen_(0), caddr_(0), serial_(0), pool_(nullptr), cb_(nullptr), cbData_(nullptr), async_(false) {
    if (!inner_) {
        fail(F_MISUSE);
        return;
    }
    mode_ = inner_->isWrite() ? MODE_WRITE : 0;
    off_t pos = inner_->tell();
    if (pos < 0) pos = 0;
    if (isWrite()) {
        wblk_.resize(MAX_BLOCK);
        wout_.resize(MAX_BLOCK);
        caddr_ = pos;
    } else {
        // Input and block buffers come with the first block, sized to it:
        // handles of small files (indexes, small inputs) stay small.
        bdata_ = nullptr;
        inOff_ = blkAddr_ = nextAddr_ = startAddr_ = pos;
    }
}

BGZFHandle::~BGZFHandle() {
    if (!closed_) close();
    stopAsync();
    dropPrefetch();
    if (gzip_) {
        inflateEnd(gzip_);
        delete gzip_;
    }
    delete inner_;
}

void BGZFHandle::fail(int fault) {
    fault_ |= fault;
    if (err_) return;
    if (fault == F_MISUSE)
        err_ = EINVAL;
    else if (fault == F_IO && inner_ && inner_->error())
        err_ = inner_->error();
    else
        err_ = EIO;
}

int BGZFHandle::error() { return fault_ && !err_ ? EIO : err_; }

const char* BGZFHandle::strerror() {
    if (fault_ & F_TRUNC) return "truncated file";
    if (fault_ & F_MISUSE) return "usage error";
    if (fault_ & F_HEADER) return "corrupted or invalid header";
    if (fault_ & F_CRC) return "CRC32 checksum mismatch in a compressed block";
    if (fault_ & F_DATA) return "corrupted compressed data";
    if ((fault_ & F_IO) && inner_ && inner_->error()) return inner_->strerror();
    return IOHandle::strerror();
}

IOHandle* BGZFHandle::dup(const char* path) {
    if (isWrite() || !inner_ || closed_) {
        fail(F_MISUSE);
        return nullptr;
    }
    IOHandle* in = inner_->dup(path);
    if (!in) return nullptr;
    BGZFHandle* b = new BGZFHandle(in, level_);
    b->mode_ |= MODE_DUP;
    return b;
}

IOHandle* BGZFHandle::create(const char* path, const char* mode) {
    if (!inner_ || !mode || !mode[0]) {
        fail(F_MISUSE);
        return nullptr;
    }
    const char m[2] = {mode[0], 0};
    IOHandle* in = inner_->create(path, m);
    if (!in) return nullptr;
    int lv = GzipHandle::level_from_mode(mode);
    BGZFHandle* b = new BGZFHandle(in, lv < 0 ? level_ : lv);
    if (b->error()) {
        errno = b->error();
        delete b;
        return nullptr;
    }
    return b;
}

int64_t BGZFHandle::size() { return inner_ ? inner_->size() : -1; }
int64_t BGZFHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

// ---- reading ----

void BGZFHandle::shareBlocks() {
    // Reading ahead takes seam blocks only.
    if (shareAsked_ || isWrite() || !inner_ || (rpool_ ? !BGZFBlockCache::seams()
                                                       : !BGZFBlockCache::shared() && !BGZFBlockCache::seams()))
        return;
    shareAsked_ = true;
    shareFile_ = inner_->identity();
}

void BGZFHandle::dropInput() {
    dropPrefetch();
    inStart_ = inEnd_ = 0;
    innerEof_ = false;
    readAhead_ = FIRST_READ;
    blkValid_ = false;
    blkLen_ = blkPos_ = 0;
}

void BGZFHandle::expectSize(int64_t bytes) {
    // One byte more: the read comes back short and so ends the file. Not
    // below 16 KiB: smaller reads go through the file handle's own buffer.
    if (bytes >= 0 && !started_ && inEnd_ == 0)
        readAhead_ = std::max<size_t>(1 << 14, std::min<size_t>(FIRST_READ, size_t(bytes) + 1));
}

bool BGZFHandle::ensureInput(size_t need) {
    size_t have = inEnd_ - inStart_;
    if (have >= need) return true;
    if (innerEof_) return false;
    if (inStart_ > 0) {
        memmove(in_.data(), in_.data() + inStart_, have);
        inOff_ += inStart_;
        inEnd_ = have;
        inStart_ = 0;
    }
    while (inEnd_ < need) {
        size_t want = need - inEnd_ > readAhead_ ? need - inEnd_ : readAhead_;
        if (inEnd_ + want > in_.size()) in_.resize(std::max(in_.size(), std::min(INPUT_BUFFER, inEnd_ + want)));
        if (want > in_.size() - inEnd_) want = in_.size() - inEnd_;
        ssize_t r = inner_->read(in_.data() + inEnd_, want);
        if (r < 0) {
            fail(F_IO);
            return false;
        }
        if (r == 0) {
            innerEof_ = true;
            return false;
        }
        inEnd_ += r;
        // Sequential reading earns bigger reads; a seek starts small again.
        if (readAhead_ < INPUT_BUFFER) readAhead_ *= 2;
    }
    return true;
}

// Finds the next whole block at inStart_: 1 with its size and header length,
// 0 at a clean end, -2 for a gzip member without BGZF field, -1 with *fault.
int BGZFHandle::nextBlock(size_t* bsize, size_t* hlen, int* fault) {
    *fault = 0;
    if (!ensureInput(HEADER)) {
        if (fault_ & F_IO) return *fault = F_IO, -1;
        if (inEnd_ == inStart_) return 0;
        return *fault = F_TRUNC, -1;
    }
    const unsigned char* h = &in_[inStart_];
    if (h[0] != 31 || h[1] != 139 || h[2] != 8) return *fault = F_HEADER, -1;
    size_t size = 0, xlen = 0;
    if (h[3] == 4) {
        xlen = h[10] | h[11] << 8;
        if (!ensureInput(12 + xlen)) return *fault = fault_ & F_IO ? F_IO : F_TRUNC, -1;
        h = &in_[inStart_];
        for (size_t p = 12; p + 4 <= 12 + xlen;) {
            size_t slen = h[p + 2] | h[p + 3] << 8;
            if (h[p] == 'B' && h[p + 1] == 'C' && slen == 2 && p + 6 <= 12 + xlen) {
                size = (size_t)(h[p + 4] | h[p + 5] << 8) + 1;
                break;
            }
            p += 4 + slen;
        }
    }
    if (size == 0) return -2;
    if (size < 12 + xlen + FOOTER) return *fault = F_HEADER, -1;
    if (!ensureInput(size)) return *fault = fault_ & F_IO ? F_IO : F_TRUNC, -1;
    if (byteorder::le32(&in_[inStart_] + size - 4) > MAX_BLOCK) return *fault = F_HEADER, -1;
    *bsize = size;
    *hlen = 12 + xlen;
    return 1;
}

int BGZFHandle::loadBlock() {
    if (gzip_) return inflatePlain();
    // The first block is read here: it decides between BGZF and plain gzip.
    if (rpool_ && started_) return loadPrefetched();
    bdata_ = blk_.data();
    blkValid_ = false;
    blkLen_ = blkPos_ = 0;
    blkAddr_ = nextAddr_ = inOff_ + (int64_t)inStart_;
    size_t bsize = 0, hlen = 0;
    int fault = 0;
    int r = nextBlock(&bsize, &hlen, &fault);
    if (r == 0) {
        atEnd();
        return 0;
    }
    if (r == -2) {
        // Plain gzip is accepted at the start of the stream only.
        if (!started_ && blkAddr_ == startAddr_) return startPlainGzip();
        fault = F_HEADER;
    }
    if (r < 0) {
        fail(fault);
        return -1;
    }
    const unsigned char* h = &in_[inStart_];
    uint32_t crc = byteorder::le32(h + bsize - 8), isize = byteorder::le32(h + bsize - 4);
    BGZFBlockCache* shared = shareFile_ && isize > 0 ? BGZFBlockCache::shared() : nullptr;
    BGZFBlockCache* seams = shareFile_ && isize > 0 ? BGZFBlockCache::seams() : nullptr;
    held_.reset();
    // Seam blocks first: each is kept for the one reader that comes back for
    // it, whichever cache also holds it.
    if (seams && (held_ = seams->takeOnce(shareFile_, blkAddr_, crc, isize))) {
        bdata_ = held_->data;
    } else if (shared && (held_ = shared->find(shareFile_, blkAddr_, crc, isize))) {
        bdata_ = held_->data;
        if (seams && seam_)
            seams->keep(shareFile_, blkAddr_, crc, isize, std::const_pointer_cast<BGZFBlockCache::Block>(held_));
    } else {
        if (!seam_) seams = nullptr;
        std::shared_ptr<BGZFBlockCache::Block> fresh =
            shared ? shared->take() : seams ? seams->take() : nullptr;
        if (!fresh && blk_.size() < isize) {
            size_t room = 256;
            while (room < isize) room <<= 1;
            blk_.resize(std::min<size_t>(room, MAX_BLOCK));
        }
        unsigned char* out = fresh ? fresh->data : blk_.data();
        size_t actual = 0;
        libdeflate_decompressor* dec = threadDecompressor();
        if (!dec) {
            err_ = ENOMEM;
            fail(F_DATA);
            return -1;
        }
        if (libdeflate_deflate_decompress(dec, h + hlen, bsize - hlen - FOOTER, out, isize, &actual) !=
                LIBDEFLATE_SUCCESS ||
            actual != isize) {
            fail(F_DATA);
            return -1;
        }
        if (libdeflate_crc32(0, out, isize) != crc) {
            fail(F_CRC);
            return -1;
        }
        bdata_ = out;
        if (fresh) {
            held_ = fresh;
            if (seams) seams->keep(shareFile_, blkAddr_, crc, isize, fresh);
            if (shared) shared->keep(shareFile_, blkAddr_, crc, isize, std::move(fresh));
        }
    }
    started_ = true;
    lastEmpty_ = isize == 0;
    inStart_ += bsize;
    nextAddr_ = blkAddr_ + (int64_t)bsize;
    blkLen_ = isize;
    blkValid_ = true;
    return 1;
}

// ---- prefetching ----

namespace {

// Read-ahead mappings a thread's finished handles left, for its next ones: a
// walker opens a handle per shard, and mapping, faulting in and unmapping
// fresh buffers each time takes the process's address-space lock, which
// stalls every other thread's page faults. Bounded per thread; a handle
// never holds more than its depth allows, as before.
const size_t KEPT_MAPPINGS = 16u << 20;

struct MappingCache {
    struct Mapping {
        void* p;
        size_t n;
    };
    std::vector<Mapping> kept;
    size_t bytes = 0;
    ~MappingCache();
};

// Trivially destructible, so still readable while (and after) the cache
// goes with its thread: a handle that dies later unmaps its own buffers.
thread_local bool tMappingsGone = false;

MappingCache& threadMappings() {
    thread_local MappingCache cache;
    return cache;
}

MappingCache::~MappingCache() {
    tMappingsGone = true;
    for (const Mapping& m : kept) munmap(m.p, m.n);
}

void* takeMapping(size_t n) {
    if (tMappingsGone) return nullptr;
    MappingCache& c = threadMappings();
    for (size_t i = c.kept.size(); i-- > 0;) {
        if (c.kept[i].n != n) continue;
        void* p = c.kept[i].p;
        c.kept[i] = c.kept.back();
        c.kept.pop_back();
        c.bytes -= n;
        return p;
    }
    return nullptr;
}

bool keepMapping(void* p, size_t n) {
    if (tMappingsGone) return false;
    MappingCache& c = threadMappings();
    if (c.bytes + n > KEPT_MAPPINGS) return false;
    c.kept.push_back({p, n});
    c.bytes += n;
    return true;
}

}  // namespace

// A read-ahead buffer of fixed room, mapped on its own: only the pages
// written become resident, where a thread heap backed by huge pages would
// take 2 MiB for every batch buffer it lays out.
struct BGZFHandle::BatchBuffer {
    unsigned char* data = nullptr;
    size_t room = 0;
    explicit BatchBuffer(size_t n) {
        void* p = takeMapping(n);
        if (!p) {
            p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_NOHUGEPAGE
            madvise(p, n, MADV_NOHUGEPAGE);
#endif
        }
        data = static_cast<unsigned char*>(p);
        room = n;
    }
    ~BatchBuffer() {
        if (!keepMapping(data, room)) munmap(data, room);
    }
    BatchBuffer(const BatchBuffer&) = delete;
    BatchBuffer& operator=(const BatchBuffer&) = delete;
};

// One block's deflate data into out; 0, F_DATA or F_CRC.
int BGZFHandle::inflateBlock(libdeflate_decompressor* dec, const unsigned char* in, size_t len, unsigned char* out,
                             uint32_t isize, uint32_t crc) {
    size_t actual = 0;
    if (!dec) return F_DATA;
    if (libdeflate_deflate_decompress(dec, in, len, out, isize, &actual) != LIBDEFLATE_SUCCESS || actual != isize)
        return F_DATA;
    return libdeflate_crc32(0, out, isize) != crc ? F_CRC : 0;
}

struct BGZFHandle::ReadJob {
    // Room for maxBlocks whole blocks, inflated and compressed, in one
    // mapping (a batch inflated in place never touches the second half).
    explicit ReadJob(size_t maxBlocks)
        : buf(2 * maxBlocks * MAX_BLOCK), out(buf.data), comp(buf.data + maxBlocks * MAX_BLOCK) {}
    struct Block {
        size_t coff, clen;  // deflate data inside comp
        size_t uoff;        // output inside out
        uint32_t isize, crc;
        int64_t addr, next;
        // A seam block another reader inflated: read from there, not out.
        std::shared_ptr<const BGZFBlockCache::Block> seam;
        // A seam buffer to inflate into instead of out.
        std::shared_ptr<BGZFBlockCache::Block> own;
        unsigned char* dest(unsigned char* out) const { return own ? own->data : out + uoff; }
    };
    BatchBuffer buf;
    unsigned char* out;
    unsigned char* comp;
    size_t compLen = 0;
    std::vector<Block> blocks;
    size_t next = 0;     // next block to hand to the reader
    int fault = 0;       // inflate or CRC failure ...
    size_t faultAt = 0;  // ... at this block
    std::future<void> fut;
    std::atomic<bool> done{false};
    // Spare batches: whoever sets it first inflates; the task holds only the
    // flag, so a batch the reader took back may be reused at once.
    std::shared_ptr<std::atomic<bool>> claimed;
    void run() {
        libdeflate_decompressor* dec = threadDecompressor();
        for (size_t i = 0; i < blocks.size() && !fault; ++i) {
            const Block& b = blocks[i];
            if (b.seam) continue;
            fault = inflateBlock(dec, comp + b.coff, b.clen, b.dest(out), b.isize, b.crc);
            faultAt = i;
        }
        done.store(true, std::memory_order_release);
    }
};

int BGZFHandle::set_prefetch(thread_coop* pool, int depth, bool spare) {
    if (isWrite() || closed_ || !inner_ || gzip_ || !pool || pool->threadCount() == 0) return 0;
    dropPrefetch();
    rpool_ = pool;
    rdepth_ = depth > 0 ? depth : 2 * pool->threadCount();
    // Spare batches are small: a reader beside busy threads inflates them
    // itself, and an idle thread's batch is ready before the reader waits.
    const size_t batch = spare ? 4 : 16;
    if (batch != rbatch_) {
        rfree_.clear();
        rjobs_.clear();
        rbatch_ = batch;
    }
    rspare_ = spare;
    return rdepth_;
}

void BGZFHandle::dropPrefetch() {
    for (ReadJob* j : rq_) {
        // A spare batch nobody took is never run once claimed here.
        if ((!j->claimed || j->claimed->exchange(true)) && j->fut.valid()) j->fut.wait();
        j->claimed.reset();
        for (ReadJob::Block& b : j->blocks) b.own.reset();
        rfree_.push_back(j);
    }
    rq_.clear();
    parseDone_ = false;
    parseFault_ = 0;
}

// Cuts the next batch of blocks out of the input; header and truncation
// faults are kept for the reader to meet after the good blocks. In place, the
// blocks are inflated from the input at once, not copied for a task.
bool BGZFHandle::parseBatch(ReadJob& job, bool inPlace, size_t maxBlocks) {
    libdeflate_decompressor* dec = inPlace ? threadDecompressor() : nullptr;
    BGZFBlockCache* seams = shareFile_ ? BGZFBlockCache::seams() : nullptr;
    job.compLen = 0;
    job.blocks.clear();
    job.next = 0;
    job.fault = 0;
    size_t uoff = 0;
    while (job.blocks.size() < maxBlocks && !parseDone_) {
        int64_t addr = inOff_ + (int64_t)inStart_;
        size_t bsize = 0, hlen = 0;
        int fault = 0, savedFault = fault_, savedErr = err_;
        int r = nextBlock(&bsize, &hlen, &fault);
        if (r <= 0) {
            // Kept for the reader to meet after the good blocks before it.
            parseDone_ = true;
            parseFault_ = r == 0 ? 0 : r == -2 ? F_HEADER : fault;
            fault_ = savedFault;
            err_ = savedErr;
            break;
        }
        const unsigned char* h = &in_[inStart_];
        uint32_t isize = byteorder::le32(h + bsize - 4);
        ReadJob::Block b;
        b.coff = job.compLen;
        b.clen = bsize - hlen - FOOTER;
        b.uoff = uoff;
        b.isize = isize;
        b.crc = byteorder::le32(h + bsize - 8);
        b.addr = addr;
        b.next = addr + (int64_t)bsize;
        if (seams && isize > 0) b.seam = seams->takeOnce(shareFile_, addr, b.crc, isize);
        if (seams && isize > 0 && !b.seam && seam_ && seamAhead_ < seamKept_ + kSeamLead) {
            b.own = seams->take();
            ++seamAhead_;
        }
        if (b.seam) {
            b.clen = 0;
        } else if (!inPlace) {
            memcpy(job.comp + job.compLen, h + hlen, b.clen);
            job.compLen += b.clen;
        } else if (!job.fault) {
            job.fault = inflateBlock(dec, h + hlen, b.clen, b.dest(job.out), isize, b.crc);
            job.faultAt = job.blocks.size();
        }
        job.blocks.push_back(b);
        uoff += isize;
        inStart_ += bsize;
    }
    return !job.blocks.empty();
}

int BGZFHandle::loadPrefetched() {
    blkValid_ = false;
    blkLen_ = blkPos_ = 0;
    for (;;) {
        while ((int)rq_.size() < rdepth_ && !parseDone_) {
            // Copied out for a task only while some thread idles; else one
            // block is inflated in place when the reader needs it, as
            // without read-ahead (none inflated past where it stops).
            const bool inPlace = rspare_ && rpool_->idleThreads() == 0;
            if (inPlace && !rq_.empty()) break;
            ReadJob* j;
            if (rfree_.empty()) {
                rjobs_.emplace_back(new ReadJob(rbatch_));
                j = rjobs_.back().get();
            } else {
                j = rfree_.back();
                rfree_.pop_back();
            }
            if (!parseBatch(*j, inPlace, inPlace ? 1 : rbatch_)) {
                rfree_.push_back(j);
                break;
            }
            j->done.store(inPlace, std::memory_order_relaxed);
            if (inPlace) {
                j->claimed = std::make_shared<std::atomic<bool>>(true);
                j->fut = std::future<void>();
            } else if (rspare_) {
                std::shared_ptr<std::atomic<bool>> claimed = std::make_shared<std::atomic<bool>>(false);
                thread_coop::Task task([j, claimed]() {
                    if (!claimed->exchange(true)) j->run();
                });
                j->claimed = claimed;
                // Refused when the spare queue is full: the reader inflates it.
                if (!rpool_->offerSpare(task, j->fut, (size_t)rdepth_ + 2 * (size_t)rpool_->threadCount()))
                    j->fut = std::future<void>();
            } else {
                j->fut = thread_coop::submit(rpool_, [j]() { j->run(); });
            }
            rq_.push_back(j);
        }
        if (rq_.empty()) {
            if (parseFault_) {
                fail(parseFault_);
                return -1;
            }
            blkAddr_ = nextAddr_ = inOff_ + (int64_t)inStart_;
            atEnd();
            return 0;
        }
        ReadJob* j = rq_.front();
        if (j->claimed) {
            if (!j->claimed->exchange(true)) {
                j->run();
                j->fut = std::future<void>();  // its task, if ever run, does nothing
            } else if (j->fut.valid() && !j->done.load(std::memory_order_acquire)) {
                // Taken by an idle thread and still running: rather than
                // wait, inflate the batches behind it nobody took yet.
                for (size_t k = 1; k < rq_.size() && !j->done.load(std::memory_order_acquire); ++k) {
                    ReadJob* later = rq_[k];
                    if (!later->claimed->exchange(true)) {
                        later->run();
                        later->fut = std::future<void>();
                    }
                }
                j->fut.wait();
            }
        } else {
            if (!j->done.load(std::memory_order_acquire) && thread_coop::thread_index() >= 0) rpool_->help(0);
            j->fut.wait();
        }
        if (j->next < j->blocks.size()) {
            if (j->fault && j->next == j->faultAt) {
                fail(j->fault);
                return -1;
            }
            const ReadJob::Block& b = j->blocks[j->next++];
            bdata_ = b.seam ? b.seam->data : b.dest(j->out);
            if (seam_ && !b.seam && b.isize > 0) {
                ++seamKept_;
                if (b.own)
                    BGZFBlockCache::seams()->keep(shareFile_, b.addr, b.crc, b.isize, b.own);
                else
                    keepSeamBlock(b.addr, b.crc, b.isize);
            }
            blkLen_ = b.isize;
            blkAddr_ = b.addr;
            nextAddr_ = b.next;
            blkValid_ = true;
            lastEmpty_ = b.isize == 0;
            return 1;
        }
        rq_.pop_front();
        j->claimed.reset();
        for (ReadJob::Block& b : j->blocks) {
            b.seam.reset();
            b.own.reset();
        }
        rfree_.push_back(j);
    }
}

void BGZFHandle::keepSeamBlock(int64_t addr, uint32_t crc, uint32_t isize) {
    BGZFBlockCache* seams = shareFile_ ? BGZFBlockCache::seams() : nullptr;
    if (!seams) return;
    // A copy: the batch's buffer is reused once the reader is past it.
    std::shared_ptr<BGZFBlockCache::Block> copy = seams->take();
    memcpy(copy->data, bdata_, isize);
    seams->keep(shareFile_, addr, crc, isize, std::move(copy));
}

// A stream cut exactly between blocks reads like a whole one; only the
// missing end-of-file marker tells. Older writers left it out, so warn.
void BGZFHandle::atEnd() {
    if (started_ && !lastEmpty_ && !warnedEof_) {
        warnedEof_ = true;
        bgzfLog.warn("The input lacks the BGZF end-of-file marker and may be truncated");
    }
}

int BGZFHandle::startPlainGzip() {
    if (blk_.size() < MAX_BLOCK) blk_.resize(MAX_BLOCK);
    bdata_ = blk_.data();
    gzip_ = new z_stream();
    if (inflateInit2(gzip_, 31) != Z_OK) {
        delete gzip_;
        gzip_ = nullptr;
        err_ = ENOMEM;
        fail(F_DATA);
        return -1;
    }
    gzipMemberDone_ = false;
    return inflatePlain();
}

int BGZFHandle::inflatePlain() {
    blkPos_ = blkLen_ = 0;
    blkValid_ = true;
    size_t produced = 0;
    while (produced == 0) {
        if (inEnd_ == inStart_ && !ensureInput(1)) {
            if (fault_ & F_IO) return -1;
            if (!gzipMemberDone_) {
                fail(F_TRUNC);
                return -1;
            }
            return 0;
        }
        if (gzipMemberDone_) {
            inflateReset(gzip_);
            gzipMemberDone_ = false;
        }
        gzip_->next_in = &in_[inStart_];
        gzip_->avail_in = (uInt)(inEnd_ - inStart_);
        gzip_->next_out = blk_.data();
        gzip_->avail_out = MAX_BLOCK;
        int r = inflate(gzip_, Z_NO_FLUSH);
        inStart_ = inEnd_ - gzip_->avail_in;
        produced = MAX_BLOCK - gzip_->avail_out;
        if (r == Z_STREAM_END)
            gzipMemberDone_ = true;
        else if (r != Z_OK && r != Z_BUF_ERROR) {
            fail(F_DATA);
            return -1;
        }
    }
    blkLen_ = produced;
    return 1;
}

ssize_t BGZFHandle::read(void* buf, size_t n) {
    if (isWrite() || closed_ || !inner_) {
        fail(F_MISUSE);
        return -1;
    }
    if (broken()) return -1;
    unsigned char* dst = (unsigned char*)buf;
    size_t got = 0;
    while (got < n) {
        if (blkPos_ >= blkLen_) {
            int r = loadBlock();
            if (r < 0) return -1;
            if (r == 0) break;
            continue;
        }
        size_t k = blkLen_ - blkPos_ < n - got ? blkLen_ - blkPos_ : n - got;
        memcpy(dst + got, bdata_ + blkPos_, k);
        blkPos_ += k;
        got += k;
    }
    return (ssize_t)got;
}

int BGZFHandle::read_until(char* buf, int max, int delim) {
    if (isWrite() || closed_ || !inner_ || max < 0) {
        fail(F_MISUSE);
        return -1;
    }
    int got = 0;
    int r = broken() ? -1 : 1;
    while (got < max && r > 0) {
        if (blkPos_ >= blkLen_) {
            r = loadBlock();
            continue;
        }
        size_t k = blkLen_ - blkPos_ < (size_t)(max - got) ? blkLen_ - blkPos_ : (size_t)(max - got);
        const unsigned char* src = bdata_ + blkPos_;
        const unsigned char* hit = (const unsigned char*)memchr(src, delim, k);
        if (hit) k = hit - src + 1;
        memcpy(buf + got, src, k);
        blkPos_ += k;
        got += (int)k;
        if (hit) break;
    }
    buf[got] = 0;
    return r < 0 ? -1 : got;
}

off_t BGZFHandle::seek(off_t offset, int whence) {
    if (closed_ || !inner_) {
        fail(F_MISUSE);
        return -1;
    }
    if (isWrite()) {
        if (whence == 1 && offset == 0) return writerVirtual();
        fail(F_MISUSE);
        return -1;
    }
    if (whence == 1 && offset == 0 && !gzip_) return (off_t)(blkAddr_ << 16 | (int64_t)blkPos_);
    if (whence != 0 || offset < 0 || (gzip_ && offset != 0)) {
        // Plain gzip has no virtual offsets: only a rewind.
        fail(F_MISUSE);
        return -1;
    }
    if (gzip_) {
        if (inner_->seek(startAddr_, 0) < 0) {
            fail(F_IO);
            return -1;
        }
        inOff_ = startAddr_;
        dropInput();
        inflateReset(gzip_);
        gzipMemberDone_ = false;
        return 0;
    }
    int64_t coff = (int64_t)offset >> 16;
    size_t uoff = (size_t)(offset & 0xffff);
    if (blkValid_ && coff == blkAddr_) {
        if (uoff > blkLen_) {
            fail(F_MISUSE);
            return -1;
        }
        blkPos_ = uoff;
        return offset;
    }
    dropPrefetch();
    if (coff >= inOff_ && coff < inOff_ + (int64_t)inEnd_) {
        inStart_ = (size_t)(coff - inOff_);
    } else {
        if (inner_->seek(coff, 0) < 0) {
            fail(F_IO);
            return -1;
        }
        inOff_ = coff;
        dropInput();
    }
    int r = loadBlock();
    if (r < 0) return -1;
    if (uoff > blkLen_) {
        fail(F_MISUSE);
        return -1;
    }
    blkPos_ = uoff;
    return offset;
}

// ---- writing ----

int BGZFHandle::reserve(size_t n) {
    if (!isWrite()) return 0;
    return wlen_ + n > BLOCK_DATA ? endBlock() : 0;
}

int BGZFHandle::endBlock() {
    if (broken()) return -1;
    if (wlen_ == 0) return 0;
    if (!async_) {
        const int lv = effective_level(level_);
        size_t n = 0;
        {
            LentCompressor lent(lv);
            libdeflate_compressor* c = lent.get();
            if (lv > 0 && !c) err_ = ENOMEM;
            n = lv > 0 && !c ? 0 : compress_block(c, wblk_.data(), wlen_, wout_.data());
        }
        if (!n) {
            fail(F_DATA);
            return -1;
        }
        if (inner_->write(wout_.data(), n) != (ssize_t)n) {
            fail(F_IO);
            return -1;
        }
        caddr_ += (int64_t)n;
        ++serial_;
        wlen_ = 0;
        return 0;
    }
    Slot* s;
    if (free_.empty() && canGrow()) {
        slots_.emplace_back(new Slot());
        free_.push_back(slots_.back().get());
    }
    if (free_.empty()) {
        s = pending_.front();
        pending_.pop_front();
        int r = waitSlot(*s) < 0 ? -1 : writeSlot(*s);
        if (r < 0) {
            free_.push_back(s);
            return -1;
        }
    } else {
        s = free_.back();
        free_.pop_back();
    }
    // Slot memory is taken on first use: a large budget costs only what is in flight.
    if (s->in.empty()) s->in.resize(MAX_BLOCK);
    if (s->out.empty()) s->out.resize(MAX_BLOCK);
    s->in.swap(wblk_);
    s->inLen = wlen_;
    s->outLen = 0;
    s->serial = serial_++;
    s->done.store(false, std::memory_order_relaxed);
    s->ticket->store(s->serial << 1, std::memory_order_relaxed);
    wlen_ = 0;
    const int lv = effective_level(level_);
    const uint64_t serial = s->serial;
    std::shared_ptr<std::atomic<uint64_t>> ticket = s->ticket;
    s->fut = thread_coop::submit(pool_, [s, lv, serial, ticket]() {
        uint64_t open = serial << 1;
        if (ticket->compare_exchange_strong(open, open | 1, std::memory_order_acq_rel)) s->compress(lv);
    });
    pending_.push_back(s);
    return drainReady();
}

// A pool thread whose oldest block is still being compressed goes on filling
// blocks while other threads wait for work: they compress them, and the
// thread that made them gets on with its own work. Bounded, and never while
// every thread is busy: the blocks would only queue longer.
bool BGZFHandle::canGrow() const {
    return pool_ && slots_.size() < growLimit_ && !pending_.empty() && thread_coop::thread_index() >= 0 &&
           !pending_.front()->done.load(std::memory_order_acquire) && pool_->idleThreads() > 0;
}

int BGZFHandle::waitSlot(Slot& s) {
    if (!s.done.load(std::memory_order_acquire)) {
        const int lv = effective_level(level_);
        if (s.take()) {
            // Still queued behind busy threads (or on a thread that never
            // runs tasks, like the merger's): sooner done here than awaited.
            s.compress(lv);
            s.fut = std::future<void>();
        } else {
            // A thread has it: the blocks behind it that nobody took yet are
            // done here meanwhile, then a task at a time is helped.
            for (size_t k = 0; k < pending_.size() && !s.done.load(std::memory_order_acquire); ++k) {
                Slot* later = pending_[k];
                if (!later->done.load(std::memory_order_acquire) && later->take()) {
                    later->compress(lv);
                    later->fut = std::future<void>();
                }
            }
            if (pool_ && !s.done.load(std::memory_order_acquire)) thread_coop::helpUntilReady(pool_, s.fut);
        }
    }
    if (s.fut.valid()) {
        try {
            s.fut.get();
        } catch (...) {
            fail(F_DATA);
            return -1;
        }
    }
    if (s.outLen == 0) {
        fail(F_DATA);
        return -1;
    }
    return 0;
}

int BGZFHandle::writeSlot(Slot& s) {
    if (inner_->write(s.out.data(), s.outLen) != (ssize_t)s.outLen) {
        fail(F_IO);
        return -1;
    }
    if (cb_) cb_(cbData_, s.serial << 16 | s.inLen, (uint64_t)caddr_ << 16 | s.inLen);
    caddr_ += (int64_t)s.outLen;
    return 0;
}

int BGZFHandle::drainReady() {
    while (!pending_.empty() && pending_.front()->done.load(std::memory_order_acquire)) {
        Slot* s = pending_.front();
        pending_.pop_front();
        int r = waitSlot(*s) < 0 ? -1 : writeSlot(*s);
        free_.push_back(s);
        if (r < 0) return -1;
    }
    return 0;
}

int BGZFHandle::drainAll() {
    while (!pending_.empty()) {
        Slot* s = pending_.front();
        pending_.pop_front();
        int r = waitSlot(*s) < 0 ? -1 : writeSlot(*s);
        free_.push_back(s);
        if (r < 0) return -1;
    }
    return broken() ? -1 : 0;
}

int BGZFHandle::sync() {
    if (drainAll() < 0) return -1;
    if (cb_) cb_(cbData_, serial_ << 16 | wlen_, (uint64_t)caddr_ << 16 | wlen_);
    return 0;
}

void BGZFHandle::stopAsync() {
    // A block nobody took is dropped; a task compressing one uses the slot's
    // memory until it ends. Queued tasks of taken blocks touch only tickets.
    for (Slot* s : pending_) {
        if (!s->take() && s->fut.valid()) s->fut.wait();
    }
    pending_.clear();
    free_.clear();
    slots_.clear();
    async_ = false;
    pool_ = nullptr;
    cb_ = nullptr;
    cbData_ = nullptr;
}

int64_t BGZFHandle::writerVirtual() {
    if (async_ && sync() < 0) return -1;
    if (broken()) return -1;
    return caddr_ << 16 | (int64_t)wlen_;
}

int64_t BGZFHandle::tell_virtual() {
    if (isWrite()) return (int64_t)(serial_ << 16 | wlen_);
    return gzip_ ? -1 : blkAddr_ << 16 | (int64_t)blkPos_;
}

size_t BGZFHandle::compressorsMade() { return compressorShelf().made(); }

ssize_t BGZFHandle::write(const void* data, size_t n) {
    if (!isWrite() || closed_ || !inner_) {
        fail(F_MISUSE);
        return -1;
    }
    if (broken()) return -1;
    const unsigned char* p = (const unsigned char*)data;
    size_t left = n;
    while (left) {
        size_t k = BLOCK_DATA - wlen_ < left ? BLOCK_DATA - wlen_ : left;
        memcpy(&wblk_[wlen_], p, k);
        wlen_ += k;
        p += k;
        left -= k;
        if (wlen_ == BLOCK_DATA && endBlock() < 0) return -1;
    }
    if (!pending_.empty() && drainReady() < 0) return -1;
    return (ssize_t)n;
}

int BGZFHandle::flush() {
    if (!isWrite() || closed_) return 0;
    if (endBlock() < 0) return -1;
    if (async_ && sync() < 0) return -1;
    if (inner_->flush() < 0) {
        fail(F_IO);
        return -1;
    }
    return 0;
}

int BGZFHandle::set_async(thread_coop* pool, BlockCallback cb, void* data, MemoryCallback mem) {
    if (!isWrite() || closed_ || !inner_) return 0;
    if (async_) {
        if (sync() < 0) return -1;
        stopAsync();
    }
    int threads = pool ? pool->threadCount() : 0;
    int n = threads > 0 ? threads : 1;
    int64_t budget = 0;  // blocks
    if (mem) {
        budget = mem(data, 0) / MAX_BLOCK;
        if (budget > threads && budget <= 1024LL * threads) n = (int)budget;
    }
    slots_.reserve(n);
    // A memory budget bounds the extra slots too.
    growLimit_ = threads > 0 ? (size_t)n * 4 : (size_t)n;
    if (budget > 0) growLimit_ = std::max<size_t>((size_t)n, std::min<size_t>(growLimit_, (size_t)budget));
    // Blocks come back a few at a time: written in fewer, larger writes.
    if (threads > 0) inner_->setbuf(WRITE_BUFFER);
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<Slot> s(new Slot());
        free_.push_back(s.get());
        slots_.push_back(std::move(s));
    }
    pool_ = pool;
    cb_ = cb;
    cbData_ = data;
    async_ = true;
    return n;
}

int BGZFHandle::close() {
    if (closed_) return 0;
    int r = 0;
    if (isWrite() && inner_) {
        if (endBlock() < 0) r = -1;
        if (r == 0 && async_ && sync() < 0) r = -1;
        stopAsync();
        if (r == 0 && !broken()) {
            if (inner_->write(EOF_BLOCK, sizeof(EOF_BLOCK)) != (ssize_t)sizeof(EOF_BLOCK)) {
                fail(F_IO);
                r = -1;
            } else {
                caddr_ += sizeof(EOF_BLOCK);
            }
        } else {
            r = -1;
        }
    }
    closed_ = true;
    if (inner_ && inner_->close() < 0) {
        if (!fault_) fail(F_IO);
        r = -1;
    }
    return r;
}

// ---- range copy ----

int BGZFHandle::copy(IOHandle* source, off_t begin, off_t end, BlockMap& map) {
    map.clear();
    BGZFHandle* src = dynamic_cast<BGZFHandle*>(source);
    if (!src) {
        err_ = EINVAL;
        return -1;
    }
    if (!isWrite() || closed_ || !inner_) {
        fail(F_MISUSE);
        return -3;
    }
    if (src->isWrite() || src->gzip_) {
        src->fail(F_MISUSE);
        return -2;
    }
    if (end <= begin) return 0;
    int64_t bAddr = (int64_t)begin >> 16, eAddr = (int64_t)end >> 16;
    size_t bOff = (size_t)(begin & 0xffff), eOff = (size_t)(end & 0xffff);
    if (copyBuf_.size() < MAX_BLOCK) copyBuf_.resize(MAX_BLOCK);
    char* buf = reinterpret_cast<char*>(copyBuf_.data());

    int64_t whole = bAddr;
    if (bOff != 0 || bAddr == eAddr) {
        // Partial first block: its bytes go through this stream again.
        if (src->seek(begin, 0) < 0) return -2;
        size_t n = bAddr == eAddr ? eOff - bOff : src->blkLen_ - bOff;
        if (reserve(n) < 0) return -3;
        int64_t dst = writerVirtual();
        if (dst < 0) return -3;
        map[begin] = dst;
        if (n && src->read(buf, n) != (ssize_t)n) return -2;
        if (n && write(buf, n) != (ssize_t)n) return -3;
        if (bAddr == eAddr) return 0;
        whole = src->nextAddr_;
    }
    if (whole < eAddr) {
        // Whole blocks are appended as they are, each after a header check.
        if (endBlock() < 0 || drainAll() < 0) return -3;
        map[whole << 16] = caddr_ << 16;
        IOHandle* sin = src->inner_;
        src->dropInput();
        src->inOff_ = whole;
        if (sin->seek(whole, 0) < 0) {
            src->fail(F_IO);
            return -2;
        }
        unsigned char* b = (unsigned char*)buf;
        int64_t addr = whole;
        while (addr < eAddr) {
            ssize_t r = read_full(sin, b, HEADER);
            if (r != (ssize_t)HEADER) {
                src->fail(r < 0 ? F_IO : F_TRUNC);
                return -2;
            }
            size_t bsize = (size_t)byteorder::le16(b + 16) + 1;
            if (!valid_block_header(b) || bsize < HEADER + FOOTER + 2) {
                src->fail(F_HEADER);
                return -2;
            }
            r = read_full(sin, b + HEADER, bsize - HEADER);
            if (r != (ssize_t)(bsize - HEADER)) {
                src->fail(r < 0 ? F_IO : F_TRUNC);
                return -2;
            }
            uint32_t isize = byteorder::le32(b + bsize - 4);
            if (isize > MAX_BLOCK) {
                src->fail(F_HEADER);
                return -2;
            }
            if (inner_->write(b, bsize) != (ssize_t)bsize) {
                fail(F_IO);
                return -3;
            }
            if (cb_) cb_(cbData_, serial_ << 16 | isize, (uint64_t)caddr_ << 16 | isize);
            ++serial_;
            caddr_ += (int64_t)bsize;
            addr += (int64_t)bsize;
        }
        src->inOff_ = addr;
        if (addr != eAddr) {
            src->fail(F_HEADER);
            return -2;
        }
    }
    if (eOff > 0) {
        // Partial last block.
        if (src->seek((off_t)(eAddr << 16), 0) < 0) return -2;
        if (eOff > src->blkLen_) {
            src->fail(F_MISUSE);
            return -2;
        }
        if (reserve(eOff) < 0) return -3;
        int64_t dst = writerVirtual();
        if (dst < 0) return -3;
        map[eAddr << 16] = dst;
        if (src->read(buf, eOff) != (ssize_t)eOff) return -2;
        if (write(buf, eOff) != (ssize_t)eOff) return -3;
    }
    return 0;
}
