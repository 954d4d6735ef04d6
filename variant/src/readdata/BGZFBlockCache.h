#ifndef READDATA_BGZFBLOCKCACHE_H
#define READDATA_BGZFBLOCKCACHE_H

// Inflated BGZF blocks shared by the readers of a process. Workers that walk
// every eighth small interval of one file each seek back to the index's
// window before their interval and read through blocks that other workers
// have just inflated; taking those from here spares the inflation, which is
// most of the work of such a walk. A block is found by its file and address
// and used only when the CRC and size in its footer, as the reader finds
// them in the file, equal those it was kept with. Readers inflate into the
// cache's own buffers and read from them where they lie, so a block is never
// copied: what the cache costs a reader that finds nothing is a few locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class BGZFBlockCache {
public:
    struct Block {
        unsigned char data[65536];
    };

    // Room for about `blocks` blocks, taken as they fill. With ownStore the
    // buffers of take() come from one mapping of that many blocks and 64
    // more for the blocks readers hold, reused as blocks are let go: only the
    // pages of blocks in use at once become resident, where fresh heap
    // buffers on threads' huge-page heaps took far more.
    explicit BGZFBlockCache(size_t blocks, bool ownStore = false);
    ~BGZFBlockCache();
    BGZFBlockCache(const BGZFBlockCache&) = delete;
    BGZFBlockCache& operator=(const BGZFBlockCache&) = delete;

    // The process's cache, null unless enabled (then for the whole run).
    static BGZFBlockCache* shared();
    // Makes the process's cache; call at start-up, before readers start.
    static void enable(size_t blocks);
    // The process's seam blocks, null unless enabled: those a reader
    // inflated after seeking to a shard, before the shard's first record.
    // The worker on the shard before reads the same blocks at its end, and
    // takes them from here once. Enable before the readers start.
    static BGZFBlockCache* seams();
    static void enableSeams(size_t blocks);

    // The block of file at address when it is held with this CRC and size;
    // null otherwise. The block stays valid while the pointer is held.
    std::shared_ptr<const Block> find(uint64_t file, int64_t address, uint32_t crc, uint32_t size);
    // find() that also lets go of the block: for blocks only one reader
    // comes back for.
    std::shared_ptr<const Block> takeOnce(uint64_t file, int64_t address, uint32_t crc, uint32_t size);
    // A fresh buffer to inflate a block into, for keep().
    std::shared_ptr<Block> take();
    // Holds the inflated block, in place of one not used lately.
    void keep(uint64_t file, int64_t address, uint32_t crc, uint32_t size, std::shared_ptr<Block> block);

    uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
    uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        uint64_t file = 0;
        int64_t address = -1;
        uint32_t crc = 0, size = 0;
        bool used = false;
        std::shared_ptr<Block> block;
    };
    struct Shard {
        std::mutex lock;
        std::vector<Entry> entries;
        size_t hand = 0;  // the clock's next candidate
    };
    Shard& shardOf(uint64_t file, int64_t address);
    std::shared_ptr<const Block> lookup(uint64_t file, int64_t address, uint32_t crc, uint32_t size, bool once);

    struct Store;
    std::vector<Shard> shards_;
    // Shared with the blocks it lends, which may outlive the cache.
    std::shared_ptr<Store> store_;
    std::atomic<uint64_t> hits_{0}, misses_{0};
};

#endif
