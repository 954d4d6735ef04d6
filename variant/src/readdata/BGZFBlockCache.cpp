#include "readdata/BGZFBlockCache.h"

#include <sys/mman.h>

namespace {

// Few enough that a small cache still has a few ways per shard.
const size_t kShards = 16;
// Store slots beyond the cache's own, for the blocks readers hold while they
// inflate or read them: without them a full cache lends heap buffers again.
const size_t kLentSlots = 64;

std::unique_ptr<BGZFBlockCache> gShared;
std::unique_ptr<BGZFBlockCache> gSeams;

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

}  // namespace

struct BGZFBlockCache::Store {
    unsigned char* base = nullptr;
    size_t bytes = 0;
    std::mutex lock;
    std::vector<uint32_t> free;  // the lowest on top: the pages used before
    explicit Store(size_t blocks) {
        void* p = mmap(nullptr, blocks * sizeof(Block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
#ifdef MADV_NOHUGEPAGE
        madvise(p, blocks * sizeof(Block), MADV_NOHUGEPAGE);
#endif
        base = static_cast<unsigned char*>(p);
        bytes = blocks * sizeof(Block);
        for (size_t i = blocks; i-- > 0;) free.push_back((uint32_t)i);
    }
    ~Store() {
        if (base) munmap(base, bytes);
    }
};

BGZFBlockCache::BGZFBlockCache(size_t blocks, bool ownStore) : shards_(kShards) {
    const size_t per = blocks / kShards > 0 ? blocks / kShards : 1;
    for (Shard& s : shards_) s.entries.resize(per);
    if (ownStore && blocks > 0) store_ = std::make_shared<Store>(per * kShards + kLentSlots);
}

BGZFBlockCache::~BGZFBlockCache() = default;

BGZFBlockCache* BGZFBlockCache::shared() { return gShared.get(); }

void BGZFBlockCache::enable(size_t blocks) {
    // A heap buffer freed by another thread than its maker's waits on that
    // thread's heap lock, which is held for milliseconds while a large
    // allocation there faults in a fresh huge page.
    if (!gShared && blocks > 0) gShared.reset(new BGZFBlockCache(blocks, true));
}

BGZFBlockCache* BGZFBlockCache::seams() { return gSeams.get(); }

void BGZFBlockCache::enableSeams(size_t blocks) {
    if (!gSeams && blocks > 0) gSeams.reset(new BGZFBlockCache(blocks, true));
}

BGZFBlockCache::Shard& BGZFBlockCache::shardOf(uint64_t file, int64_t address) {
    return shards_[mix(file ^ mix(uint64_t(address))) % shards_.size()];
}

std::shared_ptr<const BGZFBlockCache::Block> BGZFBlockCache::find(uint64_t file, int64_t address, uint32_t crc,
                                                                  uint32_t size) {
    return lookup(file, address, crc, size, false);
}

std::shared_ptr<const BGZFBlockCache::Block> BGZFBlockCache::takeOnce(uint64_t file, int64_t address, uint32_t crc,
                                                                      uint32_t size) {
    return lookup(file, address, crc, size, true);
}

std::shared_ptr<const BGZFBlockCache::Block> BGZFBlockCache::lookup(uint64_t file, int64_t address, uint32_t crc,
                                                                    uint32_t size, bool once) {
    Shard& s = shardOf(file, address);
    std::shared_ptr<Block> got;
    {
        std::lock_guard<std::mutex> g(s.lock);
        for (Entry& e : s.entries)
            if (e.address == address && e.file == file) {
                if (e.crc != crc || e.size != size) break;
                hits_.fetch_add(1, std::memory_order_relaxed);
                if (!once) {
                    e.used = true;
                    return e.block;
                }
                // The slot is free for the clock at once.
                got = std::move(e.block);
                e.address = -1;
                e.used = false;
                return got;
            }
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

// Not zeroed: the block is inflated into at once.
std::shared_ptr<BGZFBlockCache::Block> BGZFBlockCache::take() {
    if (Store* st = store_.get()) {
        uint32_t i;
        {
            std::lock_guard<std::mutex> g(st->lock);
            if (st->free.empty() || !st->base) return std::shared_ptr<Block>(new Block);
            i = st->free.back();
            st->free.pop_back();
        }
        std::shared_ptr<Store> keepStore = store_;
        Block* b = reinterpret_cast<Block*>(st->base + (size_t)i * sizeof(Block));
        return std::shared_ptr<Block>(b, [keepStore, i](Block*) {
            std::lock_guard<std::mutex> g(keepStore->lock);
            keepStore->free.push_back(i);
        });
    }
    return std::shared_ptr<Block>(new Block);
}

void BGZFBlockCache::keep(uint64_t file, int64_t address, uint32_t crc, uint32_t size, std::shared_ptr<Block> block) {
    if (!block || size > sizeof(Block::data)) return;
    std::shared_ptr<Block> old;
    {
        Shard& s = shardOf(file, address);
        std::lock_guard<std::mutex> g(s.lock);
        Entry* slot = nullptr;
        for (Entry& e : s.entries)
            if (e.address == address && e.file == file) {
                slot = &e;  // another reader kept it meanwhile, or it changed
                break;
            }
        while (!slot) {
            Entry& e = s.entries[s.hand];
            s.hand = (s.hand + 1) % s.entries.size();
            if (e.used)
                e.used = false;
            else
                slot = &e;
        }
        // The block it held goes when its last reader lets go of it.
        old = std::move(slot->block);
        slot->block = std::move(block);
        slot->file = file;
        slot->address = address;
        slot->crc = crc;
        slot->size = size;
        slot->used = true;
    }
}
