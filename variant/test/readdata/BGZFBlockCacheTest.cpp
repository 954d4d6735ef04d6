// The process-wide cache of inflated BGZF blocks: a block comes back only
// for its file, address, CRC and size, the cache stays within its room, and
// readers that share blocks from several threads read exactly what plain
// readers read, also after the file is written anew. The seam blocks: what
// a region's reader inflates before the region's first record, taken once
// by the reader of the region before, also by readers that inflate ahead on
// a pool, and as far past the region's start as the reader before reads on;
// the seam cache's own buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BamTestUtil.h"
#include "IOTestUtil.h"
#include "readdata/BGZFBlockCache.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/SeekHints.h"
#include "base/thread_coop.h"

namespace {

std::vector<unsigned char> bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> b(n);
    for (auto& c : b) c = (unsigned char)rng();
    return b;
}

// Records of 10 to 3,000 bytes written through one BGZF writer; their
// virtual offsets in offs (one more for the end).
std::vector<std::string> writeRecords(const std::string& path, unsigned seed, std::vector<int64_t>& offs) {
    std::mt19937 rng(seed);
    std::vector<std::string> recs;
    BGZFHandle w(IOHandle::open(path.c_str(), "w"), -1);
    offs.clear();
    for (int i = 0; i < 4000; ++i) {
        std::string r = "s" + std::to_string(seed) + "r" + std::to_string(i) + ":";
        const size_t len = 10 + rng() % 3000;
        while (r.size() + 1 < len) r += "ACGT"[rng() % 4];
        r += "\n";
        offs.push_back(w.seek(0, 1));
        EXPECT_EQ(w.write(r.data(), r.size()), (ssize_t)r.size());
        recs.push_back(r);
    }
    offs.push_back(w.seek(0, 1));
    EXPECT_EQ(w.close(), 0);
    return recs;
}

// Reads the records at the given indexes after a seek to each; the number
// read wrong.
int readAt(const std::string& path, const std::vector<std::string>& recs, const std::vector<int64_t>& offs,
           const std::vector<size_t>& order, bool share) {
    BGZFHandle r(IOHandle::open(path.c_str(), "r"), -1);
    if (share) r.shareBlocks();
    int wrong = 0;
    std::vector<char> buf(4000);
    for (size_t i : order) {
        if (r.seek(offs[i], 0) != offs[i] || r.read(buf.data(), recs[i].size()) != (ssize_t)recs[i].size() ||
            std::string(buf.data(), recs[i].size()) != recs[i])
            ++wrong;
    }
    return wrong;
}

}  // namespace

TEST(BGZFBlockCacheTest, KeptBlocksComeBackOnlyWithTheirCrcAndSize) {
    BGZFBlockCache cache(64 * 4);
    const std::vector<unsigned char> a = bytes(65280, 1), b = bytes(1000, 2);
    auto block = [&](const std::vector<unsigned char>& v) {
        std::shared_ptr<BGZFBlockCache::Block> k = cache.take();
        std::copy(v.begin(), v.end(), k->data);
        return k;
    };
    auto holds = [](const std::shared_ptr<const BGZFBlockCache::Block>& k, const std::vector<unsigned char>& v) {
        return k && std::equal(v.begin(), v.end(), k->data);
    };
    cache.keep(7, 1000, 0xabc, uint32_t(a.size()), block(a));
    cache.keep(7, 90000, 0xdef, uint32_t(b.size()), block(b));
    struct Case {
        uint64_t file;
        int64_t address;
        uint32_t crc, size;
        bool found;
    } cases[] = {
        {7, 1000, 0xabc, uint32_t(a.size()), true},  {7, 90000, 0xdef, uint32_t(b.size()), true},
        {7, 1000, 0xabd, uint32_t(a.size()), false},  // the file's block is another now
        {7, 1000, 0xabc, uint32_t(a.size()) - 1, false},
        {8, 1000, 0xabc, uint32_t(a.size()), false},  // another file
        {7, 1001, 0xabc, uint32_t(a.size()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.file) + ":" + std::to_string(c.address));
        std::shared_ptr<const BGZFBlockCache::Block> k = cache.find(c.file, c.address, c.crc, c.size);
        EXPECT_EQ(k != nullptr, c.found);
        if (c.found) EXPECT_TRUE(holds(k, c.address == 1000 ? a : b));
    }
    EXPECT_EQ(cache.hits(), 2u);
    EXPECT_EQ(cache.misses(), 4u);
    // A block held by a reader stays whole when the cache replaces it.
    std::shared_ptr<const BGZFBlockCache::Block> kept = cache.find(7, 1000, 0xabc, uint32_t(a.size()));
    cache.keep(7, 1000, 0x123, uint32_t(b.size()), block(b));
    EXPECT_TRUE(holds(cache.find(7, 1000, 0x123, uint32_t(b.size())), b));
    EXPECT_FALSE(cache.find(7, 1000, 0xabc, uint32_t(a.size())));
    EXPECT_TRUE(holds(kept, a));
    // Many more blocks than room: the cache holds at most its room, and
    // what it holds is right.
    for (int i = 0; i < 5000; ++i) cache.keep(9, int64_t(i) * 70000, uint32_t(i), uint32_t(b.size()), block(b));
    int held = 0;
    for (int i = 0; i < 5000; ++i)
        if (std::shared_ptr<const BGZFBlockCache::Block> k = cache.find(9, int64_t(i) * 70000, uint32_t(i),
                                                                          uint32_t(b.size()))) {
            ++held;
            EXPECT_TRUE(holds(k, b)) << i;
        }
    EXPECT_GT(held, 0);
    EXPECT_LE(held, 64 * 4);
}

// Readers keep a file's blocks in address order; a cache of a few MiB must
// still hold most of the last blocks that fit it, whatever shard each falls in.
TEST(BGZFBlockCacheTest, ASmallCacheHoldsMostOfWhatFitsIt) {
    const size_t room = 64, kept = 40;
    BGZFBlockCache cache(room);
    for (int file = 1; file <= 3; ++file) {
        int64_t address = 1234 * file;
        std::vector<int64_t> addresses;
        for (size_t i = 0; i < kept; ++i) {
            addresses.push_back(address);
            cache.keep(uint64_t(file), address, uint32_t(i), 1000, cache.take());
            address += 18000 + int64_t(i % 7) * 1500;
        }
        size_t held = 0;
        for (size_t i = 0; i < kept; ++i) held += cache.find(uint64_t(file), addresses[i], uint32_t(i), 1000) != nullptr;
        EXPECT_GE(held, kept * 9 / 10) << "file " << file;
    }
}

TEST(BGZFBlockCacheTest, SharingReadersOnThreadsReadWhatPlainReadersRead) {
    BGZFBlockCache::enable(256);
    BGZFBlockCache* cache = BGZFBlockCache::shared();
    ASSERT_NE(cache, nullptr);
    TempDir t;
    const std::string f = t.file("r.gz");
    std::vector<int64_t> offs;
    std::vector<std::string> recs = writeRecords(f, 1, offs);
    // Four workers each take every fourth record, as the shard walk hands
    // out small intervals, twice in a row.
    auto walk = [&](const std::vector<std::string>& want, const std::vector<int64_t>& at) {
        std::vector<int> wrong(4, 0);
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w)
            workers.emplace_back([&, w] {
                std::vector<size_t> order;
                for (size_t i = size_t(w); i < want.size(); i += 4) order.push_back(i);
                wrong[size_t(w)] = readAt(f, want, at, order, true) + readAt(f, want, at, order, true);
            });
        for (auto& th : workers) th.join();
        for (int w = 0; w < 4; ++w) EXPECT_EQ(wrong[size_t(w)], 0) << w;
    };
    const uint64_t hits0 = cache->hits();
    walk(recs, offs);
    EXPECT_GT(cache->hits(), hits0);
    // The file written anew under the same name, blocks at other places:
    // nothing kept from the old one is read as the new one.
    usleep(20000);
    recs = writeRecords(f, 2, offs);
    walk(recs, offs);
    std::vector<size_t> all(recs.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), std::mt19937(3));
    EXPECT_EQ(readAt(f, recs, offs, all, false), 0);
}

namespace {

// Reads of 3,000 bases every 50 on one contig, without qualities: a BAM of
// some 50 blocks, and a seek to 50,000 lands about 76 records before it.
std::string longReadSam(unsigned seed = 5) {
    std::mt19937 rng(seed);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:110000\n";
    for (int p = 1; p <= 100000; p += 50) {
        std::string seq(3000, 'A');
        for (char& c : seq) c = "ACGT"[rng() % 4];
        sam += "r" + std::to_string(p) + "\t0\tc\t" + std::to_string(p) + "\t60\t3000M\t*\t0\t0\t" + seq + "\t*\n";
    }
    return sam;
}

std::vector<std::string> fetchAll(const std::string& bam, uint32_t b, uint32_t e, thread_coop* ahead = nullptr,
                                  uint32_t seamReach = 0) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, 1));
    if (ahead) h->readAhead(ahead, 4);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    fs->seamReach = seamReach;
    fs->fetch(0, b, e);
    std::vector<std::string> out;
    while (bam1_t* r = fs->next()) out.push_back(bamtest::samCore(r, h->header()));
    return out;
}

}  // namespace

// The reader of the second half keeps the blocks it reads before its first
// record and no others; the reader of the first half takes them at its end
// (reading the same records), and a block taken is gone.
TEST(BGZFBlockCacheTest, SeamBlocksGoOnceToTheRegionBefore) {
    TempDir t;
    const std::string bam = t.file("long.bam");
    ASSERT_TRUE(bamtest::samToBam(longReadSam(), bam));
    ASSERT_EQ(BGZFBlockCache::seams(), nullptr);
    const std::vector<std::string> first = fetchAll(bam, 0, 50000), second = fetchAll(bam, 50000, 100000);
    ASSERT_EQ(first.size(), 1000u);
    ASSERT_EQ(second.size(), 1059u);  // 59 reach it from before
    BGZFBlockCache::enableSeams(256);
    BGZFBlockCache* seams = BGZFBlockCache::seams();
    ASSERT_NE(seams, nullptr);
    EXPECT_EQ(fetchAll(bam, 50000, 100000), second);
    const uint64_t kept = seams->misses();  // what the seek read, then what followed
    uint64_t hits = seams->hits();
    EXPECT_EQ(fetchAll(bam, 0, 50000), first);
    const uint64_t taken = seams->hits() - hits;
    EXPECT_GE(taken, 2u);        // records 46,200 to 50,000
    EXPECT_LE(taken, 6u);        // not the rest of the second half
    EXPECT_LT(taken, kept / 4);
    // The same seek again: nothing is left to take, and what the seek reads
    // now is kept anew for a reader of the first half.
    hits = seams->hits();
    EXPECT_EQ(fetchAll(bam, 50000, 100000), second);
    EXPECT_EQ(seams->hits(), hits);
    EXPECT_EQ(fetchAll(bam, 0, 50000), first);
    EXPECT_EQ(seams->hits() - hits, taken);
    // Workers on eight shards at once, each after its neighbour's seek or
    // before it: every shard reads as a lone reader reads it.
    std::vector<std::vector<std::string>> want(8);
    for (uint32_t k = 0; k < 8; ++k) want[k] = fetchAll(bam, k * 12500, (k + 1) * 12500);
    hits = seams->hits();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<std::string>> got(8);
        std::vector<std::thread> workers;
        for (uint32_t w = 0; w < 4; ++w)
            workers.emplace_back([&, w] {
                const uint32_t a = 2 * w + (round & 1), b = 2 * w + 1 - (round & 1);
                for (uint32_t k : {a, b}) got[k] = fetchAll(bam, k * 12500, (k + 1) * 12500);
            });
        for (std::thread& th : workers) th.join();
        for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(got[k], want[k]) << "round " << round << ", shard " << k;
    }
    EXPECT_GT(seams->hits(), hits);
}

namespace {

struct StartedPool {
    thread_coop pool;
    explicit StartedPool(int threads) { pool.start(threads); }
    ~StartedPool() { pool.stop(); }
};

// How a reader inflates: alone, ahead on idle pool threads, or ahead on a
// pool with no thread free (one block at a time, where it is needed).
enum class Reading { Plain, OnIdleThreads, OnBusyPool };

std::vector<std::string> fetchAs(Reading how, const std::string& bam, uint32_t b, uint32_t e) {
    if (how == Reading::Plain) return fetchAll(bam, b, e);
    StartedPool p(how == Reading::OnIdleThreads ? 3 : 1);
    if (how == Reading::OnIdleThreads) return fetchAll(bam, b, e, &p.pool);
    std::vector<std::string> got;
    thread_coop::submit(&p.pool, [&]() {
        EXPECT_EQ(p.pool.idleThreads(), 0);
        got = fetchAll(bam, b, e, &p.pool);
    }).get();
    return got;
}

}  // namespace

// A reader of the region before that reads on past the seam's start (as a
// walker reads past its shard's end) takes every block the seek inflated up
// to where it stops once the seam reaches that far, and inflates them itself
// when the seam ends at the region's start.
TEST(BGZFBlockCacheTest, SeamBlocksReachAsFarAsTheRegionBeforeReadsOn) {
    TempDir t;
    const std::string bam = t.file("long.bam");
    ASSERT_TRUE(bamtest::samToBam(longReadSam(7), bam));
    SeekHints::disable();
    const std::vector<std::string> second = fetchAll(bam, 50000, 100000), before = fetchAll(bam, 0, 56000);
    BGZFBlockCache::enableSeams(256);
    BGZFBlockCache* seams = BGZFBlockCache::seams();
    ASSERT_NE(seams, nullptr);
    // Takes after a seek to 50,000 with the seam reaching that far.
    auto taken = [&](uint32_t reach, thread_coop* ahead) {
        EXPECT_EQ(fetchAll(bam, 50000, 100000, ahead, reach), second);
        const uint64_t hits = seams->hits();
        EXPECT_EQ(fetchAll(bam, 0, 56000, ahead), before);
        const uint64_t n = seams->hits() - hits;
        // Once: a second reader finds nothing left.
        const uint64_t again = seams->hits();
        EXPECT_EQ(fetchAll(bam, 0, 56000, ahead), before);
        EXPECT_EQ(seams->hits(), again);
        return n;
    };
    StartedPool p(3);
    for (thread_coop* ahead : {(thread_coop*)nullptr, &p.pool}) {
        SCOPED_TRACE(ahead ? "reading ahead" : "plain");
        const uint64_t atStart = taken(0, ahead), reaching = taken(6000, ahead), beyond = taken(30000, ahead);
        // Records 50,000 to 56,000 fill about nine blocks.
        EXPECT_GE(reaching, atStart + 7);
        EXPECT_LE(reaching, atStart + 11);
        // A longer reach keeps more; a plain reader takes only what it reads.
        if (!ahead) EXPECT_EQ(beyond, reaching);
        EXPECT_GE(beyond, reaching);
    }
}

// At a later contig's start the seek keeps the block holding its first
// record, which the reader of the contig before reads on to, and no more
// (the reach past a region's start is for a region within its contig).
TEST(BGZFBlockCacheTest, SeamBlockAtALaterContigsStartGoesToTheContigBefore) {
    TempDir t;
    const std::string bam = t.file("two.bam");
    std::mt19937 rng(11);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:a\tLN:30000\n@SQ\tSN:b\tLN:30000\n";
    for (const char* contig : {"a", "b"})
        for (int p = 1; p <= 20000; p += 50) {
            std::string seq(3000, 'A');
            for (char& c : seq) c = "ACGT"[rng() % 4];
            sam += std::string(contig) + std::to_string(p) + "\t0\t" + contig + "\t" + std::to_string(p) +
                   "\t60\t3000M\t*\t0\t0\t" + seq + "\t*\n";
        }
    ASSERT_TRUE(bamtest::samToBam(sam, bam));
    SeekHints::disable();
    auto fetch = [&](int tid, uint32_t b, uint32_t e, uint32_t reach) {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, 1));
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        fs->seamReach = reach;
        fs->fetch(tid, b, e);
        std::vector<std::string> out;
        while (bam1_t* r = fs->next()) out.push_back(bamtest::samCore(r, h->header()));
        return out;
    };
    // The reader of all of a keeps nothing of its own (it never seeks past a start).
    const std::vector<std::string> wholeA = fetch(0, 0, 30000, 0), startOfB = fetch(1, 0, 5000, 0);
    BGZFBlockCache::enableSeams(256);
    BGZFBlockCache* seams = BGZFBlockCache::seams();
    ASSERT_NE(seams, nullptr);
    EXPECT_EQ(fetch(0, 0, 30000, 0), wholeA);  // takes what the first reader of b kept, if anything
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(fetch(1, 0, 5000, 5000), startOfB);
        uint64_t hits = seams->hits();
        EXPECT_EQ(fetch(0, 0, 30000, 0), wholeA);
        EXPECT_EQ(seams->hits() - hits, 1u);
        hits = seams->hits();
        EXPECT_EQ(fetch(0, 0, 30000, 0), wholeA);
        EXPECT_EQ(seams->hits(), hits);
    }
}

// Readers that inflate ahead keep and take seam blocks as plain readers do,
// whichever way each of the two reads.
TEST(BGZFBlockCacheTest, SeamBlocksPassBetweenReadersThatReadAhead) {
    TempDir t;
    const std::string bam = t.file("long.bam");
    // Bases of their own: no block another test left in the process's caches
    // is one of this file's.
    ASSERT_TRUE(bamtest::samToBam(longReadSam(6), bam));
    // Seeks by the index alone, as the readers of a walk without intervals.
    SeekHints::disable();
    // The second half first: with seam blocks on already, the first half's
    // reader takes what the second's kept, and none are left.
    const std::vector<std::string> second = fetchAll(bam, 50000, 100000), first = fetchAll(bam, 0, 50000);
    BGZFBlockCache::enableSeams(256);
    BGZFBlockCache* seams = BGZFBlockCache::seams();
    ASSERT_NE(seams, nullptr);
    const Reading all[] = {Reading::Plain, Reading::OnIdleThreads, Reading::OnBusyPool};
    for (Reading keeper : all)
        for (Reading taker : all) {
            SCOPED_TRACE("keeper " + std::to_string((int)keeper) + ", taker " + std::to_string((int)taker));
            EXPECT_EQ(fetchAs(keeper, bam, 50000, 100000), second);
            uint64_t hits = seams->hits();
            EXPECT_EQ(fetchAs(taker, bam, 0, 50000), first);
            const uint64_t taken = seams->hits() - hits;
            EXPECT_GE(taken, 2u);  // records 46,200 to 50,000
            EXPECT_LE(taken, 6u);  // not what the keeper read past its first record
            // Taken once: a second reader of the first half finds nothing.
            hits = seams->hits();
            EXPECT_EQ(fetchAs(taker, bam, 0, 50000), first);
            EXPECT_EQ(seams->hits(), hits);
        }
}

// The buffers a seam cache lends: distinct while held, whole after the
// cache let go of them or is gone, the same ones again once given back, and
// still handed out (from the heap) when all are lent.
TEST(BGZFBlockCacheTest, SeamBuffersComeFromTheCachesOwnStore) {
    std::unique_ptr<BGZFBlockCache> cache(new BGZFBlockCache(64, true));  // one per shard
    std::vector<std::shared_ptr<BGZFBlockCache::Block>> lent;
    for (int i = 0; i < 80; ++i) {
        lent.push_back(cache->take());
        std::fill(lent.back()->data, lent.back()->data + sizeof(BGZFBlockCache::Block::data), (unsigned char)i);
    }
    std::vector<const void*> at;
    for (const auto& b : lent) at.push_back(b.get());
    std::sort(at.begin(), at.end());
    EXPECT_EQ(std::unique(at.begin(), at.end()), at.end());
    // Kept and then replaced: the holders' bytes stay.
    for (int i = 0; i < 80; ++i) cache->keep(1, int64_t(i) * 70000, 1, 100, lent[(size_t)i]);
    for (int i = 0; i < 80; ++i) cache->keep(2, int64_t(i) * 70000, 1, 100, cache->take());
    for (int i = 0; i < 80; ++i) {
        const auto& b = lent[(size_t)i];
        EXPECT_EQ(std::count(b->data, b->data + sizeof(b->data), (unsigned char)i), (long)sizeof(b->data)) << i;
    }
    // The lent ones outlive the cache.
    cache.reset();
    for (int i = 0; i < 80; ++i) {
        const auto& b = lent[(size_t)i];
        EXPECT_EQ(std::count(b->data, b->data + sizeof(b->data), (unsigned char)i), (long)sizeof(b->data)) << i;
    }
    // Given back, a buffer is lent again before the store's untouched ones.
    BGZFBlockCache again(64, true);
    std::shared_ptr<BGZFBlockCache::Block> a = again.take(), b = again.take();
    const void* was = a.get();
    a.reset();
    EXPECT_EQ(again.take().get(), was);
}

TEST(BGZFBlockCacheTest, AFullCacheStillLendsFromItsStoreToReadersHoldingBlocks) {
    BGZFBlockCache cache(64, true);
    for (int i = 0; i < 64; ++i) cache.keep(1, int64_t(i) * 70000, 1, 100, cache.take());
    // Readers inflating and reading hold blocks beyond those kept; none of
    // them may come from a heap, where freeing on another thread waits.
    std::vector<std::shared_ptr<BGZFBlockCache::Block>> held;
    for (int i = 0; i < 48; ++i) held.push_back(cache.take());
    for (int i = 0; i < 16; ++i) cache.keep(2, int64_t(i) * 70000, 1, 100, cache.take());
    std::vector<uintptr_t> at;
    for (int i = 0; i < 64; ++i) {
        auto b = cache.find(i < 16 ? 2 : 1, int64_t(i) * 70000, 1, 100);
        if (b) at.push_back((uintptr_t)b.get());
    }
    for (const auto& b : held) at.push_back((uintptr_t)b.get());
    ASSERT_GE(at.size(), 96u);
    std::sort(at.begin(), at.end());
    EXPECT_EQ(std::unique(at.begin(), at.end()), at.end());
    EXPECT_LT(at.back() - at.front(), 128 * sizeof(BGZFBlockCache::Block));
    EXPECT_EQ((at.back() - at.front()) % sizeof(BGZFBlockCache::Block), 0u);
}
