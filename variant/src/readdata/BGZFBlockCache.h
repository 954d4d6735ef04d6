#ifndef READDATA_BGZFBLOCKCACHE_H
#define READDATA_BGZFBLOCKCACHE_H

// Inflated BGZF blocks shared by the readers of a process. Workers that walk
// every eighth small interval of one file each seek back to the index's
// window before their interval and read through blocks that other workers
// have just inflated; taking those from here spares the inflation, which is
// most of the work of such a walk. A block is found by its file and address
// and used only when the CRC and size in its footer, as the reader finds
// them in the file, equal those it was kept with.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class BGZFBlockCache {
public:
    // Room for about `blocks` blocks of up to 64 KiB, taken as they fill.
    explicit BGZFBlockCache(size_t blocks);
    BGZFBlockCache(const BGZFBlockCache&) = delete;
    BGZFBlockCache& operator=(const BGZFBlockCache&) = delete;

    // The process's cache, null unless enabled (then for the whole run).
    static BGZFBlockCache* shared();
    // Makes the process's cache; call at start-up, before readers start.
    static void enable(size_t blocks);

    // Copies the block of file at address into out (room for size bytes)
    // when it is held with this CRC and size; true then.
    bool find(uint64_t file, int64_t address, uint32_t crc, uint32_t size, unsigned char* out);
    // Keeps a copy of an inflated block, in place of one not used lately.
    void keep(uint64_t file, int64_t address, uint32_t crc, const unsigned char* data, uint32_t size);

    uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
    uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        uint64_t file = 0;
        int64_t address = -1;
        uint32_t crc = 0, size = 0;
        bool used = false;
        std::unique_ptr<unsigned char[]> data;
    };
    struct Shard {
        std::mutex lock;
        std::vector<Entry> entries;
        size_t hand = 0;  // the clock's next candidate
    };
    Shard& shardOf(uint64_t file, int64_t address);

    std::vector<Shard> shards_;
    std::atomic<uint64_t> hits_{0}, misses_{0};
};

#endif
