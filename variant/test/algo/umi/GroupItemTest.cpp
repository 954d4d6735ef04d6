/*
 * Tests the items that grouping works on: how barcodes are packed into bits, how distances between
 * them are found, how items are ordered, and how proposed merges move reads from one to another.
 * The Items fixture owns the texts, buckets and packed bytes that the items only point to, so it
 * must outlive their use. Items are added first, then packed, and only then compared by distance.
 * Merges work without packing: a MatchSet keeps one best target per source, and apply carries out
 * the moves in item order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "algo/dedup/TagStat.h"
#include "algo/umi/GroupItem.h"
#include "TestPool.h"
#include "algo/umi/UmiTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace groupitemtest {

namespace {

// Items over barcodes the test owns, each with n fake elements.
struct Items {
    // Deques do not move their elements on push_back, so the pointers kept in items and ptrs stay
    // valid while more items are added. In a growing vector, short strings would move together
    // with their inline characters.
    std::deque<std::string> texts;
    std::deque<std::vector<BAMRead*>> buckets;
    std::deque<GroupItemSingle> items;
    std::vector<GroupItem*> ptrs;
    SmallStringStore store;

    GroupItemSingle* add(const std::string& bc, int n = 1, uint64_t segKey = 0) {
        texts.push_back(bc);
        // The elements are null pointers, as only their number matters; count is set to the same n
        // because the tests compare the two.
        buckets.emplace_back((size_t)n, nullptr);
        items.emplace_back();
        GroupItemSingle& it = items.back();
        it.barcode = texts.back().data();
        it.length = bc.size();
        it.count = it.initial_count = n;
        it.seg_key = segKey;
        it.reads = &buckets.back();
        ptrs.push_back(&it);
        return &it;
    }
    // Packs the whole list on the calling thread, so no mutex is passed. Call it after the last
    // add, since items added later are not covered.
    void pack(int seg) { pack_barcodes(ptrs, 0, ptrs.size(), store, nullptr, seg); }
    std::vector<BAMRead*> gathered(size_t i) const {
        std::vector<BAMRead*> v;
        items[i].gather(v);
        return v;
    }
};

std::string randomBases(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// lev is both the mode switch and the calculator's bound; 0 means Hamming comparison.
ItemDistanceSettings settings(int maxDist, int lev, int dual) {
    ItemDistanceSettings s;
    s.levenshtein = lev;
    s.dual = dual;
    s.calc = EditDistanceCalc{maxDist, lev, 1, 0};
    return s;
}

} // namespace

TEST(GroupItem, PackedBarcodes) {
    // Two bits per base, A 0, C 1, G 2, T 3, with the first base in the lowest bits: ACGT gives 0
    // + 1 * 4 + 2 * 16 + 3 * 64 = 228 = 0xE4. N and lower-case letters pack as 0, but only N sets
    // hasN. The bytes are zero-padded to a whole number of segments: 9 bases at 8 per segment take
    // two segments, which is 4 bytes.
    struct Case {
        const char* barcode;
        int seg;
        std::vector<uint8_t> bytes;
        int hasN;
    } cases[] = {
        {"ACGTN", 8, {0xE4, 0x00}, 1},
        {"acgt", 8, {0x00, 0x00}, 0},
        {"", 8, {}, 0},
        {"TTTTA", 8, {0xFF, 0x00}, 0},
        {"CCCCCCCCC", 8, {0x55, 0x55, 0x01, 0x00}, 0},
        {"GACGTACGTACGTACGTACGTACGTACGTACGT", 32, {0x92, 0x93, 0x93, 0x93, 0x93, 0x93, 0x93, 0x93, 0x03, 0, 0, 0, 0, 0, 0, 0},
         0},
        {"ANA", 16, {0x00, 0x00, 0x00, 0x00}, 1},
    };
    for (const Case& c : cases) {
        Items t;
        GroupItemSingle* it = t.add(c.barcode);
        t.pack(c.seg);
        SCOPED_TRACE(c.barcode);
        ASSERT_EQ(it->packed_bytes, c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(it->packed, it->packed + it->packed_bytes), c.bytes);
        EXPECT_EQ(it->has_n, c.hasN);
        BaseComposition want;
        countBaseComposition(c.barcode, (int)strlen(c.barcode), want);
        // Packing also fills in the base counts; distance 0 to a fresh count of the text shows
        // that they agree.
        EXPECT_EQ(it->composition.distance(want), 0);
    }
}

// Ranges packed on several threads into private stores, handed over under
// the mutex: every address stays valid once the stores are joined.
TEST(GroupItem, ConcurrentPackingKeepsAddresses) {
    std::mt19937 rng(5);
    Items t;
    for (int i = 0; i < 4000; ++i) t.add(randomBases(rng, 6 + (int)(rng() % 59)));
    std::mutex m;
    std::vector<std::thread> threads;
    // Each thread packs its own 1,000 items, so the items need no lock; the mutex is for the
    // shared store.
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&t, &m, k] { pack_barcodes(t.ptrs, k * 1000, (k + 1) * 1000, t.store, &m, 32); });
    for (auto& th : threads) th.join();
    Items one;
    for (const GroupItem* p : t.ptrs) one.add(std::string(p->barcode, p->length));
    one.pack(32);
    for (size_t i = 0; i < t.ptrs.size(); ++i) {
        // Sizes are compared first, so that memcmp stays within both buffers.
        ASSERT_EQ(t.ptrs[i]->packed_bytes, one.ptrs[i]->packed_bytes);
        ASSERT_EQ(memcmp(t.ptrs[i]->packed, one.ptrs[i]->packed, t.ptrs[i]->packed_bytes), 0) << i;
    }
}

// Packed Hamming distances equal the base-by-base count; Levenshtein mode
// equals the calculator; N and unequal lengths go to the calculator.
TEST(GroupItem, DistancesAgreeWithDirectCount) {
    std::mt19937 rng(7);
    const EditDistanceCalc lev{2, 2, 1, 0};
    for (int round = 0; round < 3000; ++round) {
        const int n = 1 + (int)(rng() % 64);
        std::string a = randomBases(rng, n), b = a;
        // Up to four redrawn positions give distances on both sides of the bound of 2.
        for (int k = (int)(rng() % 5); k > 0; --k) b[rng() % n] = "ACGT"[rng() % 4];
        Items t;
        GroupItem* ia = t.add(a);
        GroupItem* ib = t.add(b);
        // Segment widths 8, 16 and 32: the distance must not depend on the padding.
        t.pack(8 << (rng() % 3));
        ASSERT_EQ(item_distance(settings(2, 0, 0), *ia, *ib), hammingDistance(a.data(), b.data(), n)) << a << " " << b;
        const int32_t d = item_distance(settings(2, 2, 0), *ia, *ib);
        const int32_t want = lev.distance(a.data(), n, b.data(), n);
        // Beyond the bound only "more than L" is known.
        if (want <= 2)
            ASSERT_EQ(d, want) << a << " " << b;
        else
            ASSERT_GT(d, 2) << a << " " << b;
    }
    // In the last case the halves AAC and AC differ by 1, and so do GT and GTT. The expected
    // result is 1, not the sum 2, so a duplex key is judged by its worse half and each half may
    // use the full bound.
    struct Case {
        const char *a, *b;
        int maxDist, lev, dual;
        int32_t want;
    } cases[] = {
        {"ACGT", "ACGTA", 1, 0, 0, INT_MAX},  // Hamming mode, unequal lengths
        {"ACNT", "ACGT", 1, 0, 0, 1},         // N is compared as a letter
        {"AAAA", "CCCC", 1, 1, 0, 2},         // composition bound: L + 1
        {"", "", 1, 0, 0, 0},
        // Duplex keys: halves compared apart, a key without '-' whole.
        {"AC-GT", "AC-GA", 1, 1, 1, 1},
        {"ACGT", "ACGA", 1, 1, 1, 1},
        {"ACNT", "ACGT", 1, 0, 1, 1},
        {"AAC-GT", "AC-GTT", 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        Items t;
        GroupItem* ia = t.add(c.a);
        GroupItem* ib = t.add(c.b);
        t.pack(8);
        EXPECT_EQ(item_distance(settings(c.maxDist, c.lev, c.dual), *ia, *ib), c.want) << c.a << " " << c.b;
    }
}

TEST(GroupItem, ItemOrder) {
    // As a signed char 0xF0 would be negative and sort before T; compared unsigned it comes after
    // it.
    struct Case {
        const char* a;
        int ca;
        uint64_t ka;
        const char* b;
        int cb;
        uint64_t kb;
    } aFirst[] = {
        {"TTTT", 9, 1, "AAAA", 1, 2},  // segment key first
        {"TTTT", 1, 0, "AAAA", 2, 0},  // then count
        {"AAAG", 2, 0, "AAAT", 2, 0},  // then bytes
        {"ACT", 2, 0, "AC\xF0", 2, 0},  // as unsigned chars
        {"AC", 2, 0, "ACA", 2, 0},     // a prefix comes first
    };
    for (const Case& c : aFirst) {
        Items t;
        GroupItem* a = t.add(c.a, c.ca, c.ka);
        GroupItem* b = t.add(c.b, c.cb, c.kb);
        EXPECT_TRUE(item_less(*a, *b)) << c.a << " " << c.b;
        EXPECT_FALSE(item_less(*b, *a)) << c.a << " " << c.b;
    }
    Items t;
    GroupItem* a = t.add("ACGT", 3);
    // Sorting needs a strict order, so an item must not be less than itself.
    EXPECT_FALSE(item_less(*a, *a));
}

TEST(GroupItem, MatchSetKeepsClosestThenLargest) {
    Items t;
    GroupItem* src = t.add("AAAA", 1);
    GroupItem* small = t.add("AAAC", 3);
    GroupItem* large = t.add("AAAG", 5);
    GroupItem* near = t.add("AAAT", 2);
    typedef std::vector<std::tuple<GroupItem*, int>> Proposals;
    // Distance decides first: near wins at distance 1 although it has 2 reads against 5. At equal
    // distance the larger target wins, 5 over 3, whatever the order of the proposals.
    struct Case {
        Proposals proposals;
        GroupItem* target;
        int distance;
    } cases[] = {
        {{{small, 1}, {large, 1}}, large, 1},
        {{{large, 1}, {small, 1}}, large, 1},
        {{{large, 2}, {near, 1}, {small, 2}}, near, 1},
        {{{near, 1}, {large, 2}}, near, 1},
    };
    for (const Case& c : cases) {
        // Proposals with an even index go to halves and those with an odd index to rest, as if two
        // tasks had found them.
        MatchSet one, halves, rest;
        for (size_t k = 0; k < c.proposals.size(); ++k) {
            one.propose(src, std::get<0>(c.proposals[k]), std::get<1>(c.proposals[k]));
            (k % 2 ? rest : halves).propose(src, std::get<0>(c.proposals[k]), std::get<1>(c.proposals[k]));
        }
        // Sets filled per task and merged give the same answer.
        halves.merge(rest);
        for (const MatchSet* s : {&one, &halves}) {
            ASSERT_EQ(s->size(), 1u);
            EXPECT_EQ(s->at(src).item, c.target);
            EXPECT_EQ(s->at(src).distance, c.distance);
        }
    }
}

// a->b and b->c: the order of a and b decides whether a's reads travel on.
TEST(GroupItem, ApplyFollowsItemOrder) {
    struct Case {
        int ca, cb;
        std::vector<int> want;  // counts of a, b, c afterwards
    } cases[] = {
        {1, 2, {0, 0, 13}},  // a first: a -> b, then b (3) -> c
        {4, 2, {4, 0, 12}},  // b first: b -> c, then a into emptied b moves nothing
    };
    for (const Case& c : cases) {
        Items t;
        GroupItem* a = t.add("AAAA", c.ca);
        GroupItem* b = t.add("AAAC", c.cb);
        GroupItem* cc = t.add("AACC", 10);
        MatchSet s;
        s.propose(a, b, 1);
        s.propose(b, cc, 1);
        TagMatchList report;
        s.apply(&report, 3);
        EXPECT_EQ((std::vector<int>{a->count, b->count, cc->count}), c.want);
        // Merges only move reads: the total stays ca + cb + 10, and each count must match the
        // reads held.
        EXPECT_EQ(t.gathered(0).size() + t.gathered(1).size() + t.gathered(2).size(), (size_t)(c.ca + c.cb + 10));
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t.gathered(i).size(), (size_t)t.items[i].count);
        // There is one record per merge that moves reads, not one per read: in the first case b
        // passes on 3 reads, yet the total is 2 records. In the second case the merge into the
        // emptied b adds none.
        EXPECT_EQ(report.size(), c.ca < c.cb ? 2u : 1u);
        EXPECT_EQ(s.size(), 2u);
    }
}

// Merges applied on the pool, component by component, leave every item with
// the reads, counts and report records of the one-thread order, chains and
// emptied targets included.
TEST(GroupItem, ApplyOnThePoolEqualsOneThread) {
    std::mt19937 rng(72);
    testutil::Pool pool(8);
    for (int round = 0; round < 6; ++round) {
        const int n = round == 0 ? 2 : 300 + (int)(rng() % 3000);
        std::vector<std::string> texts;
        std::vector<int> sizes;
        std::set<std::string> seen;
        // Distinct texts give the items an unambiguous order, on which the outcome of the merges
        // depends.
        while ((int)texts.size() < n) {
            const std::string t = randomBases(rng, 8);
            if (!seen.insert(t).second) continue;
            texts.push_back(t);
            sizes.push_back(1 + (int)(rng() % 4));
        }
        // Sources propose one to three targets each: merges form chains,
        // stars and items that are source and target at once.
        std::vector<std::tuple<int, int, int>> proposals;
        for (int i = 0; i < n; ++i) {
            if (rng() % 3 == 0) continue;
            for (int k = 1 + (int)(rng() % 3); k > 0; --k) {
                // Targets are drawn freely, so two items may even name each other; only merges
                // into oneself are excluded.
                const int t = (int)(rng() % (uint32_t)n);
                if (t != i) proposals.emplace_back(i, t, 1 + (int)(rng() % 2));
            }
        }
        std::vector<std::vector<BAMRead*>> reads[2];
        std::vector<std::tuple<BAMRead*, int, int>> records[2];
        // apply moves the reads, so each run builds fresh items: run 0 without a pool, run 1 with
        // it.
        for (int run = 0; run < 2; ++run) {
            Items t;
            // Numbered dummy addresses tell the reads apart. They restart in each run, so equal
            // results compare equal, and they must not be dereferenced.
            uintptr_t fake = 1;
            for (int i = 0; i < n; ++i) {
                GroupItemSingle* it = t.add(texts[(size_t)i], sizes[(size_t)i]);
                for (BAMRead*& r : *it->reads) r = reinterpret_cast<BAMRead*>(fake++ * 16);
            }
            rank_items(t.ptrs, nullptr);
            MatchSet set;
            for (const auto& p : proposals) set.propose(t.ptrs[(size_t)std::get<0>(p)], t.ptrs[(size_t)std::get<1>(p)], std::get<2>(p));
            TagMatchList report;
            set.apply(&report, n, run ? &pool.pool : nullptr, 1);
            for (int i = 0; i < n; ++i) reads[run].push_back(t.gathered((size_t)i));
            for (const TagMatchRecord& r : report)
                records[run].emplace_back(const_cast<BAMRead*>(static_cast<const BAMRead*>(r.read)), r.distance, r.target_size);
        }
        ASSERT_EQ(reads[0], reads[1]) << "round " << round;
        ASSERT_EQ(records[0], records[1]) << "round " << round;
        // Two items may yield no merge at all, so round 0 is exempt; the other rounds must show
        // enough merges to make the equality meaningful.
        if (round) EXPECT_GT(records[0].size(), (size_t)n / 4) << "round " << round;
    }
}

TEST(GroupItem, MergeReports) {
    umitest::Reads r;
    BAMRead* p1 = r.add("p1", 0x41, 100, "AAAA");
    BAMRead* m1 = r.add("p1", 0x81, 200, "AAAA");
    BAMRead* p2 = r.add("p2", 0x41, 100, "AAAC");
    BAMRead* m2 = r.add("p2", 0x81, 200, "AAAC");
    BAMRead* p3 = r.add("p3", 0x41, 100, "AAAC");
    std::vector<ReadPair> va{{p1, m1}}, vb{{p2, m2}, {p3, nullptr}}, none;
    std::string ta = "AAAA", tb = "AAAC";
    GroupItemPaired a, b, e;
    a.barcode = ta.data(), a.length = 4, a.count = a.initial_count = 1, a.reads = &va;
    b.barcode = tb.data(), b.length = 4, b.count = b.initial_count = 2, b.reads = &vb;
    e.barcode = tb.data(), e.length = 4, e.reads = &none;
    TagMatchList report;
    // Merging into an empty target does nothing: no record is written and a keeps its pair.
    a.mergeInto(e, 1, &report, 5);
    EXPECT_TRUE(report.empty());
    EXPECT_EQ(a.count, 1);
    a.mergeInto(b, 1, &report, 5);
    // Both reads of a's pair are recorded, with target size 2: b's size before the merge, not the
    // 3 it has afterwards.
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0].read, p1);
    EXPECT_EQ(report[1].read, m1);
    for (const TagMatchRecord& rec : report) {
        EXPECT_EQ(rec.distance, 1);
        EXPECT_EQ(rec.target_size, 2);
    }
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(b.count, 3);
    std::vector<ReadPair> held;
    b.gather(held);
    // A target lists its own pairs first and those it took over after them.
    EXPECT_EQ(held, (std::vector<ReadPair>{{p2, m2}, {p3, nullptr}, {p1, m1}}));
    EXPECT_EQ(a.first_read(), nullptr);
    EXPECT_EQ(b.first_read(), p2);
    // Without a list nothing is reported, the reads still move.
    std::vector<ReadPair> vc{{p3, nullptr}};
    GroupItemPaired c;
    c.barcode = ta.data(), c.length = 4, c.count = c.initial_count = 1, c.reads = &vc;
    b.mergeInto(c, 1, nullptr, 5);
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(b.count, 0);
    EXPECT_TRUE(b.empty());
    held.clear();
    b.gather(held);
    EXPECT_TRUE(held.empty());
    c.gather(held);
    // c's own pair comes first, then b's two, then the one b had taken from a, so a chain of
    // merges keeps its order. p3 shows up twice because vc lists it too.
    EXPECT_EQ(held, (std::vector<ReadPair>{{p3, nullptr}, {p2, m2}, {p3, nullptr}, {p1, m1}}));
    EXPECT_EQ(report.size(), 2u);
}

}  // namespace groupitemtest
