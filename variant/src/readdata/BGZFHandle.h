#ifndef READDATA_BGZFHANDLE_H
#define READDATA_BGZFHANDLE_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/DefaultInitAllocator.h"
#include "readdata/BGZFBlockCache.h"
#include "readdata/IOHandle.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;
struct z_stream_s;

// A BGZF stream over an inner handle, which it owns: a series of gzip members
// of at most 64 KiB each, addressed by virtual offsets (compressed block
// address << 16 | offset inside the uncompressed block).
//
// Reading inflates block by block and checks every block's CRC; a stream that
// is plain gzip instead (no BGZF header on the first block) is read
// sequentially, with a rewind to 0 as its only seek. Writing compresses whole
// blocks, either on the calling thread or, after set_async(), as pool tasks
// that are written in block order from the handle's own calls.
class BGZFHandle : public IOHandle {
public:
    enum { MAX_BLOCK = 65536, BLOCK_DATA = 0xff00, DEFAULT_LEVEL = 6, WRITE_BUFFER = 1 << 18 };

    // level -1 = the default level; 0 = stored (uncompressed) blocks.
    BGZFHandle(IOHandle* inner, int level = -1);
    ~BGZFHandle() override;

    IOHandle* dup(const char* path = nullptr) override;
    IOHandle* create(const char* path, const char* mode) override;
    int close() override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* data, size_t n) override;
    off_t seek(off_t offset, int whence) override;
    int read_until(char* buf, int max, int delim) override;
    // Writing: ends the open block (when it holds data), waits for pending
    // blocks and flushes the inner handle.
    int flush() override;
    int copy(IOHandle* source, off_t begin, off_t end, BlockMap& map) override;
    int64_t size() override;
    int64_t mtime() override;
    int set_async(thread_coop* pool, BlockCallback cb, void* data, MemoryCallback mem) override;
    int64_t tell_virtual() override;
    int error() override;
    const char* strerror() override;

    int level() const { return level_; }
    // Writing on a pool: the block slots made so far (set_async's, and those
    // added while other threads were idle).
    size_t slotsMade() const { return slots_.size(); }
    IOHandle* inner() { return inner_; }
    // True once reading found plain gzip rather than BGZF.
    bool isPlainGzip() const { return gzip_ != nullptr; }
    // Ends the open block when n more bytes would not fit in it (writing).
    int reserve(size_t n);
    // Reading: the file is about this long, so the first read asks for no
    // more (and its buffer takes no more).
    void expectSize(int64_t bytes);
    // Reading by seeks: blocks come from and go to the process's shared
    // block cache (when there is one and the file can be named).
    void shareBlocks();
    // While on, the blocks inflated go to the process's seam blocks as
    // well (when there are any and the file can be named).
    void keepSeam(bool on) {
        if (on && !seam_) seamAhead_ = seamKept_ = 0;
        seam_ = on;
    }
    // The file's identity once blocks are shared, else 0.
    uint64_t sharedFile() const { return shareFile_; }
    // Reading: inflates the blocks ahead of the reader as tasks on the pool
    // (batches of blocks, depth batches in flight; 0 = twice the thread
    // count). Errors still surface where the damaged block is reached. Returns
    // the depth, or 0 for writers, plain gzip and pools without threads.
    // With spare, only idle threads take the batches (the pool's spare
    // queue) and the reader inflates itself a batch nobody took: a reader
    // whose pool is busy reads as fast as without, one beside idle threads
    // leaves them the inflating. Spare batches hold 4 blocks (16 otherwise),
    // so the window ahead is depth * 4 blocks.
    int set_prefetch(thread_coop* pool, int depth = 0, bool spare = false);
    // Reading: the unread bytes of the current block where they lie (none at
    // the block's end: the next block is not loaded), and passing over n of
    // them, for readers that skip data without copying it.
    const unsigned char* inBlock(size_t* avail) const {
        *avail = gzip_ || broken() ? 0 : blkLen_ - blkPos_;
        return bdata_ + blkPos_;
    }
    void passInBlock(size_t n) { blkPos_ += n; }

    // The 28-byte end-of-file block.
    static const unsigned char EOF_BLOCK[28];
    // Compressors the process has made: writers borrow one per block, so
    // this is the most blocks ever compressed at the same time.
    static size_t compressorsMade();

private:
    enum Fault { F_TRUNC = 1, F_MISUSE = 2, F_HEADER = 4, F_DATA = 8, F_CRC = 16, F_IO = 32 };
    struct Slot;
    struct BatchBuffer;
    struct ReadJob;

    void fail(int fault);
    // A usage error refuses the call that made it, not the stream.
    bool broken() const { return (fault_ & ~F_MISUSE) != 0; }
    // Reading.
    bool ensureInput(size_t need);  // false at end of input or on error
    int nextBlock(size_t* bsize, size_t* hlen, int* fault);
    int loadBlock();                // 1 block loaded, 0 end of file, -1 error
    int loadPrefetched();
    bool parseBatch(ReadJob& job, bool inPlace, size_t maxBlocks);
    // The block at bdata_ into the process's seam blocks.
    void keepSeamBlock(int64_t addr, uint32_t crc, uint32_t isize);
    static int inflateBlock(libdeflate_decompressor* dec, const unsigned char* in, size_t len, unsigned char* out,
                            uint32_t isize, uint32_t crc);
    void dropPrefetch();
    int startPlainGzip();
    int inflatePlain();
    void dropInput();
    void atEnd();
    // Writing.
    int endBlock();
    int writeSlot(Slot& s);
    int waitSlot(Slot& s);
    bool canGrow() const;
    int drainAll();
    int drainReady();
    int sync();
    void stopAsync();
    int64_t writerVirtual();

    // Every byte is written before it is read: no zeroing on resize.
    typedef std::vector<unsigned char, DefaultInitAllocator<unsigned char>> ByteBuffer;

    IOHandle* inner_;
    int level_;
    int fault_;
    bool closed_;

    // Reading state.
    // Filled before read: opening many inputs must not zero (and fault in)
    // read buffers that small files never reach.
    std::vector<unsigned char, DefaultInitAllocator<unsigned char>> in_;
    size_t inStart_, inEnd_;
    int64_t inOff_;  // file offset of in_[0]
    bool innerEof_;
    size_t readAhead_;
    int64_t startAddr_;  // where the stream starts in the inner handle
    bool started_;       // a BGZF block was seen
    bool lastEmpty_;     // the last block read held no data (end-of-file marker)
    bool warnedEof_;
    std::vector<unsigned char, DefaultInitAllocator<unsigned char>> blk_;
    const unsigned char* bdata_;  // the current block's bytes
    size_t blkLen_, blkPos_;
    int64_t blkAddr_, nextAddr_;
    bool blkValid_;
    uint64_t shareFile_ = 0;  // the inner handle's identity once blocks are shared
    bool shareAsked_ = false;
    bool seam_ = false;
    // Blocks read ahead while seam_ is on are inflated into seam buffers, to
    // be lent to the seam blocks rather than copied; a few past those kept,
    // as the seam may end at any block.
    int seamAhead_ = 0;  // seam buffers taken since seam_ went on
    int seamKept_ = 0;   // seam blocks kept since seam_ went on
    std::shared_ptr<const BGZFBlockCache::Block> held_;  // the shared block bdata_ points into
    // Prefetching.
    thread_coop* rpool_;
    int rdepth_;
    bool rspare_ = false;
    size_t rbatch_ = 0;  // blocks per batch
    std::deque<ReadJob*> rq_;
    std::vector<std::unique_ptr<ReadJob>> rjobs_;
    std::vector<ReadJob*> rfree_;
    bool parseDone_;
    int parseFault_;
    z_stream_s* gzip_;
    bool gzipMemberDone_;

    // Writing state.
    ByteBuffer wblk_, wout_;
    size_t wlen_;
    int64_t caddr_;   // compressed address of the next block to write
    uint64_t serial_; // blocks finished
    thread_coop* pool_;
    BlockCallback cb_;
    void* cbData_;
    bool async_;
    std::vector<std::unique_ptr<Slot>> slots_;
    size_t growLimit_ = 0;  // slots set_async made, and more while threads are idle
    std::deque<Slot*> pending_;
    std::vector<Slot*> free_;
    ByteBuffer copyBuf_;
};

#endif
