/*
 * Checks parallelSort against std::sort on the same data, and the packed RecordOrderKey against
 * bam1_compare. Input lengths are written as multiples of the chunk size, so each case decides how
 * many chunks are sorted and where a planted value lands. Ties may come out in any order, so
 * results are compared through the comparator. Instrumented comparators and records then show what
 * the order alone cannot: which threads did the work, whether a record was lost or leaked, and how
 * exceptions travel back to the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <string>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/ParallelSort.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace parallel_sort_test {

namespace {

// Ties the threads to a scope. The tests declare it before the data they sort, so it is destroyed
// last, and the threads stop even when a failed assertion returns early.
struct Pool {
    thread_coop pool;
    explicit Pool(int n) { pool.start(n); }
    ~Pool() { pool.stop(); }
};

// Equal keys may land in any order: compare the key sequence, not records.
template <class T, class Cmp>
void expectSameKeys(const std::vector<T>& got, const std::vector<T>& want, Cmp cmp) {
    // The size check returns before the loop can index past the end of want. Like FAIL below, it
    // leaves only this helper, so the calling test carries on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (cmp(got[i], want[i]) || cmp(want[i], got[i])) FAIL() << "records differ at " << i;
}

// Counts comparisons made on pool threads.
struct CountingLess {
    // Sorting algorithms take and copy comparators by value. The shared pointer makes every copy
    // add to one counter, which the test still reads through its own object.
    std::shared_ptr<std::atomic<long>> onPool = std::make_shared<std::atomic<long>>(0);
    bool operator()(int a, int b) const {
        // Relaxed order is enough because only the total matters, and it is read after
        // parallelSort has returned.
        if (thread_coop::thread_index() >= 0) onPool->fetch_add(1, std::memory_order_relaxed);
        return a < b;
    }
};

// A record ordered by key alone; id tells equal-key records apart. Counts the
// live objects so a lost or doubly destroyed record shows.
struct Keyed {
    static std::atomic<long> live;
    int key = 0, id = 0;
    Keyed() { ++live; }
    Keyed(int k, int i) : key(k), id(i) { ++live; }
    // Declaring the copy constructor suppresses the implicit move, so records moved into buffers
    // are also built here and counted. Without it the destructor would count down objects that
    // were never counted up.
    Keyed(const Keyed& o) : key(o.key), id(o.id) { ++live; }
    // Assignment overwrites an existing object and creates none, so the count stays as it is.
    Keyed& operator=(const Keyed&) = default;
    ~Keyed() { --live; }
};
std::atomic<long> Keyed::live{0};

bool byKey(const Keyed& a, const Keyed& b) { return a.key < b.key; }
// Ids are unique within a test vector, so this order has no ties and gives one exact sequence to
// compare.
bool byKeyThenId(const Keyed& a, const Keyed& b) { return a.key < b.key || (a.key == b.key && a.id < b.id); }

// Sizes in chunks: sanitizer builds sort in smaller chunks than 500,000.
constexpr int64_t K = parallel_sort::kChunk;

// Values run from 0 to 1000002 and are never negative, which lets a test plant negative values as
// unique markers.
std::vector<int> randomInts(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> v(n);
    for (auto& x : v) x = (int)(rng() % 1000003);
    return v;
}

} // namespace

TEST(ParallelSort, ChunksFromHalfAMillion) {
    Pool p(2);
    struct Case {
        int64_t n;
        std::vector<int64_t> chunks;
        bool onPool;
    } cases[] = {
        {K - 1, {}, false},
        {K, {K}, true},
        {2 * K + 2 * K / 5, {K, K, 2 * K / 5}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parallel_sort::chunkSizes(&p.pool, c.n), c.chunks) << c.n;
        std::vector<int> v = randomInts((size_t)c.n, (unsigned)c.n);
        std::vector<int> want = v;
        std::sort(want.begin(), want.end());
        CountingLess cmp;
        parallelSort(&p.pool, v.begin(), v.end(), cmp);
        EXPECT_EQ(v, want) << c.n;
        // A length of exactly one chunk must already run on the pool, while one element less must
        // stay entirely on the caller.
        EXPECT_EQ(cmp.onPool->load() > 0, c.onPool) << c.n;
    }
    // Without a pool any size sorts on the caller.
    EXPECT_TRUE(parallel_sort::chunkSizes(nullptr, 10 * K).empty());
    std::vector<int> v = randomInts(size_t(2 * K + 2 * K / 5), 3), want = v;
    std::sort(want.begin(), want.end());
    CountingLess cmp;
    parallelSort(nullptr, v.begin(), v.end(), cmp);
    EXPECT_EQ(v, want);
    EXPECT_EQ(cmp.onPool->load(), 0);
}

TEST(ParallelSort, KeyRecordsSortAsStdSort) {
    Pool p(4);
    std::mt19937 rng(11);
    // With K at 500,000 this is 1,050,000 records, cut into 500,000, 500,000 and 50,000.
    const size_t n = size_t(2 * K + K / 10);  // three chunks, the last one short
    {
        std::vector<SingleInfo> v(n);
        for (size_t i = 0; i < n; ++i) {
            // Small value ranges here and in the blocks below produce many ties on the leading
            // fields, so the comparators have to reach the later ones.
            v[i].library = rng() % 2;
            v[i].orientation = rng() % 2;
            v[i].pos1 = (int32_t)(rng() % 5000) - 100;
            v[i].pos2 = rng() % 3;
            v[i].score = rng() % 50;
            v[i].index = (int32_t)i;
            if (rng() % 100 == 0) v[i].refSkips = {{(int32_t)(rng() % 4), 9}};
        }
        // Both values of the comparator's second argument are tried, each on fresh copies of v, so
        // the second pass does not start from sorted data.
        for (int flags = 0; flags < 2; ++flags) {
            SingleInfoCmp cmp(0, flags);
            std::vector<SingleInfo> a = v, b = v;
            parallelSort(&p.pool, a.begin(), a.end(), cmp);
            std::sort(b.begin(), b.end(), cmp);
            expectSameKeys(a, b, cmp);
        }
    }
    {
        std::vector<PairInfo> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i].library = rng() % 2;
            v[i].mateContig = (int32_t)(rng() % 3) - 1;
            v[i].pos1 = rng() % 5000;
            v[i].pos2 = rng() % 7;
            v[i].orientation = rng() % 4;
            v[i].score = rng() % 50;
            v[i].index = (int32_t)i;
        }
        PairInfoCmp cmp(0, 0);
        std::vector<PairInfo> a = v, b = v;
        parallelSort(&p.pool, a.begin(), a.end(), cmp);
        std::sort(b.begin(), b.end(), cmp);
        expectSameKeys(a, b, cmp);
    }
    {
        std::vector<std::pair<Read*, DupInfo>> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i].second.pos5 = (int32_t)(rng() % 5000) - 10;
            v[i].second.orientation = rng() % 4;
            v[i].second.mateContig = (int32_t)(rng() % 3) - 1;
            v[i].second.index = (int32_t)i + 1;
        }
        auto a = v, b = v;
        parallelSort(&p.pool, a.begin(), a.end(), dupInfoLess);
        std::sort(b.begin(), b.end(), dupInfoLess);
        expectSameKeys(a, b, dupInfoLess);
    }
    {
        // BAM record pointers in a double-ended queue.
        const size_t m = size_t(K + K / 5);
        // Deque iterators are random access but the elements are not contiguous, so this fails if
        // the sort treats the range as one plain array.
        std::deque<bam1_t*> q;
        readstest::RecSpec s;
        for (size_t i = 0; i < m; ++i) {
            s.name = "r" + std::to_string(rng() % 1000);
            s.pos = rng() % 20000;
            s.flag = (rng() % 2) ? BAM_FREVERSE : 0;
            s.cigar = "20M";
            // Ownership passes to the raw pointers in q. The copies a and b share those records,
            // so only the loop over q at the end may free them.
            q.push_back(readstest::makeRecord(s).release());
        }
        auto less = [](const bam1_t* x, const bam1_t* y) { return bam1_compare(x, y, 2) < 0; };
        std::deque<bam1_t*> a = q;
        std::vector<bam1_t*> b(q.begin(), q.end());
        parallelSort(&p.pool, a.begin(), a.end(), less);
        std::sort(b.begin(), b.end(), less);
        expectSameKeys(std::vector<bam1_t*>(a.begin(), a.end()), b, less);
        for (bam1_t* x : q) bam1_destroy(x);
    }
}

// The merge is cut into parts at key values: equal keys spanning chunk and
// part borders must each land once, in key order.
TEST(ParallelSort, EqualKeysAcrossChunksMergeOnce) {
    struct Case {
        int64_t n;
        int keys;  // distinct keys; 1 makes every record equal
        int threads;
        const char* order;
    } cases[] = {
        {3 * K + 2 * K / 5, 5, 3, "random"},  // 4 chunks on 3 threads
        {2 * K + 2 * K / 5, 1, 2, "random"},
        {2 * K + K / 10, 1000, 5, "ascending"},  // 3 chunks, the last one short
        {3 * K + 1, 7, 2, "descending"},
    };
    for (const auto& c : cases) {
        Pool p(c.threads);
        std::mt19937 rng((unsigned)c.n);
        std::vector<Keyed> v;
        v.reserve((size_t)c.n);
        for (int64_t i = 0; i < c.n; ++i) {
            int key = (int)(rng() % (unsigned)c.keys);
            // Spreads the keys evenly in rising order: with n at 1,050,000 and 1000 keys, each key
            // fills 1050 neighbouring records and the last one gets key 999. The product is
            // computed in 64 bits.
            if (c.order[0] == 'a') key = (int)(i * c.keys / c.n);
            if (c.order[0] == 'd') key = (int)((c.n - 1 - i) * c.keys / c.n);
            v.emplace_back(key, (int)i);
        }
        std::vector<Keyed> want = v;
        std::sort(want.begin(), want.end(), byKey);
        parallelSort(&p.pool, v.begin(), v.end(), byKey);
        // Key order must be checked before the sorts below, which would hide a wrong merge. Those
        // sorts then line up the ids, so a record dropped or written twice shows as a mismatch.
        expectSameKeys(v, want, byKey);
        std::sort(v.begin(), v.end(), byKeyThenId);
        std::sort(want.begin(), want.end(), byKeyThenId);
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i].key != want[i].key || v[i].id != want[i].id) {
                ADD_FAILURE() << c.n << " keys " << c.keys << ": records differ at " << i;
                break;
            }
    }
    // Both vectors are gone after each case, so anything other than zero is a record left behind
    // or destroyed twice.
    EXPECT_EQ(Keyed::live.load(), 0);
}

// Two negative keys in different chunks only meet in the merge, where the
// comparison throws: the caller sees the error and no record leaks.
TEST(ParallelSort, MergeExceptionFreesTheRecords) {
    {
        Pool p(3);
        std::vector<Keyed> v;
        std::mt19937 rng(7);
        for (int i = 0; i < 3 * K + K / 5; ++i) v.emplace_back((int)(rng() % 100000), i);
        v[101].key = -1;
        // With K at 500,000 this is index 1,300,001, in the third chunk, while index 101 is in the
        // first. No chunk holds two negative keys, so sorting the chunks cannot throw.
        v[size_t(2 * K + 3 * K / 5 + 1)].key = -2;
        auto cmp = [](const Keyed& a, const Keyed& b) {
            if (a.key < 0 && b.key < 0) throw RuntimeError("merge");
            return a.key < b.key;
        };
        EXPECT_THROW(parallelSort(&p.pool, v.begin(), v.end(), cmp), RuntimeError);
        // After the throw exactly the elements of v may be alive: more would mean leaked
        // temporaries, fewer would mean records destroyed twice.
        EXPECT_EQ(Keyed::live.load(), (long)v.size());
    }
    EXPECT_EQ(Keyed::live.load(), 0);
}

TEST(ParallelSort, ChunkExceptionReachesTheCaller) {
    Pool p(3);
    std::vector<int> v = randomInts(size_t(2 * K + 2 * K / 5), 5);
    // With K at 500,000 the markers sit at 700,000 and 1,100,000. Both chunks fail, in whichever
    // order the threads reach them, yet the reported error must not depend on that timing.
    v[size_t(K + 2 * K / 5)] = -1;  // second chunk
    v[size_t(2 * K + K / 5)] = -2;  // third chunk
    auto cmp = [](int a, int b) {
        // The message carries the negative value, which tells the test whose exception arrived.
        if (a < 0 || b < 0) throw RuntimeError(std::string("chunk ") + std::to_string(a < 0 ? a : b));
        return a < b;
    };
    try {
        parallelSort(&p.pool, v.begin(), v.end(), cmp);
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "chunk -1");  // the first failed chunk in range order
    }
}

TEST(ParallelSort, NestedInAPoolTaskAtOneThread) {
    // The submitted task occupies the only worker, so parallelSort would hang if it merely waited
    // for chunk tasks that no other thread can run.
    Pool p(1);
    std::vector<int> v = randomInts(size_t(2 * K + 2 * K / 5), 9), want = v;
    std::sort(want.begin(), want.end());
    std::future<void> f = thread_coop::submit(&p.pool, [&]() { parallelSort(&p.pool, v.begin(), v.end(), std::less<int>()); });
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "parallelSort inside a pool task did not finish";
        std::abort();  // a deadlocked pool cannot be stopped
    }
    // Rethrows an exception from the task, which would otherwise go unnoticed.
    f.get();
    EXPECT_EQ(v, want);
}

}  // namespace parallel_sort_test

namespace parallel_sort_test {

// The packed key must order every pair of records as bam1_compare does:
// names sharing or shorter than the packed prefix, bytes above 0x7f, the
// strand, unplaced records and negative positions.
TEST(RecordOrderKey, OrdersAsTheRecordCompare) {
    struct Spec {
        const char* name;
        int tid, pos, flag;
    } specs[] = {
        {"read", 0, 100, 0},         {"read", 0, 100, BAM_FREVERSE}, {"reac", 0, 100, BAM_FREVERSE},
        {"re", 0, 100, 0},           {"r", 0, 100, 0},               {"readnam", 0, 100, 0},
        {"readnama", 0, 100, 0},     {"readnamb", 0, 100, 0},        {"readname", 0, 100, BAM_FREAD2},
        {"readname", 0, 100, 0},     {"\xe9t\xe9", 0, 100, 0},       {"zzz", 0, 99, 0},
        {"a", 0, 0, 0},              {"a", 0, -1, 0},                {"a", -1, -1, 4},
        {"b", -1, -1, 4},            {"a", 1, 0, 0},                 {"a", 0, (1 << 29) - 1, 0},
        {"read", 0, 100, 0},  // a full tie
    };
    std::vector<readstest::BamPtr> recs;
    for (const Spec& s : specs) {
        readstest::RecSpec r;
        r.name = s.name;
        r.tid = s.tid;
        r.pos = s.pos;
        r.flag = s.flag;
        recs.push_back(readstest::makeRecord(r));
    }
    // Every ordered pair is tried, each record against itself included. Both directions are
    // checked because a tie, such as the first and last specs, must give false for x < y and for y
    // < x.
    for (size_t i = 0; i < recs.size(); ++i)
        for (size_t j = 0; j < recs.size(); ++j) {
            const RecordOrderKey x = RecordOrderKey::of(recs[i].get()), y = RecordOrderKey::of(recs[j].get());
            const int want = bam1_compare(recs[i].get(), recs[j].get(), 2);
            EXPECT_EQ(x < y, want < 0) << specs[i].name << " against " << specs[j].name;
            EXPECT_EQ(y < x, want > 0) << specs[i].name << " against " << specs[j].name;
        }
}

}  // namespace parallel_sort_test
