/*
 * Checks the arithmetic that maps genome ranges to the numbered bins of an index, and the merging
 * of file chunks found through those bins. Fixed tables pin exact bin numbers for three window
 * sizes and depths, and a seeded random run then checks that single-range lookup and range queries
 * agree with each other. The last test covers chunk lists and the linear window table. The tests
 * share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "readdata/BamIndex.h"
#include "readdata/Binning.h"

namespace {

using binning::Scheme;

TEST(BinningTest, BinsOfTheThreeSchemes) {
    // The arguments are the shift of the smallest window and the number of levels below the root.
    // With 14 and 5 the leaves start at bin (8^5 - 1) / 7 = 4681; a sixth level moves that to
    // 37449.
    const Scheme bai(14, 5), csi6(14, 6), csi12(12, 5);
    struct Case { Scheme s; int64_t beg, end; uint32_t bin; };
    const Case cases[] = {
        {bai, 0, 1, 4681},
        {bai, 16383, 16384, 4681},
        {bai, 16383, 16385, 585},
        {bai, 0, 1 << 17, 585},
        {bai, 0, (1 << 17) + 1, 73},
        {bai, -1, 0, 4680},  // unplaced records of a BAM
        {bai, 5, 5, 4681},   // empty: the one position 5
        {bai, 0, 1 << 29, 0},
        {csi6, 0, 1, 37449},
        {csi6, 1 << 29, (1 << 29) + 1, 37449 + 32768},
        {csi6, 0, 1LL << 32, 0},
        {csi12, 4096, 4097, 4682},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.s.reg2bin(c.beg, c.end), c.bin) << c.s.minShift << "/" << c.s.depth << " " << c.beg << "-" << c.end;
    }
    // One past the first unused number: five levels below the root hold 37449 bins, numbered 0 to
    // 37448, and the meta bin is 37450.
    EXPECT_EQ(bai.metaBin(), 37450u);
    EXPECT_EQ(csi6.metaBin(), 299594u);
    EXPECT_EQ(BamIndex::reg2bin(16383, 16385), 585);

    struct Tree { uint32_t bin; int level; int64_t firstWindow; uint32_t parent; };
    // For bin 587 the offset in its level is 2 and each bin there spans 8 leaf windows, so its
    // first window is 16 and its parent is (587 - 1) / 8 = 73.
    const Tree trees[] = {{4681 + 3, 5, 3, 585}, {585 + 2, 4, 16, 73}, {1, 1, 0, 0}, {8, 1, 7 * 4096, 0}, {0, 0, 0, 0}};
    for (const Tree& t : trees) {
        EXPECT_EQ(bai.level(t.bin), t.level) << t.bin;
        EXPECT_EQ(bai.firstWindow(t.bin), t.firstWindow) << t.bin;
        // The root has no parent, so parent() is not asked for bin 0.
        if (t.bin) {
            EXPECT_EQ(Scheme::parent(t.bin), t.parent) << t.bin;
        }
    }
}

// The bin of a range lies among the bins a query of that range visits on
// the bin's level, its first window is not after the range, and its parent
// sits one level up.
TEST(BinningTest, QueriedBinsHoldTheBinOfEveryRange) {
    std::mt19937 rng(1);
    for (const Scheme& s : {Scheme(14, 5), Scheme(14, 6), Scheme(12, 5)}) {
        uint64_t reach = 1ULL << s.lastShift();
        for (int i = 0; i < 5000; ++i) {
            uint64_t beg = rng() % reach;
            // Every third range may be up to 5 million long to reach the upper levels; the others
            // stay within 300 so that leaf bins are hit too.
            uint64_t len = 1 + (i % 3 == 0 ? rng() % 5000000 : rng() % 300);
            uint64_t end = std::min(beg + len, reach);
            uint32_t bin = s.reg2bin(int64_t(beg), int64_t(end));
            int level = s.level(bin);
            int seen = 0;
            s.reg2bins(beg, end, [&](int l, uint32_t first, uint32_t lo, uint32_t hi) {
                EXPECT_EQ(first, Scheme::levelStart(l));
                EXPECT_LE(lo, hi);
                if (l == level) {
                    EXPECT_TRUE(lo <= bin && bin <= hi) << beg << "-" << end;
                    // Counted so that a query which skips the bin's level, or visits it twice,
                    // fails below.
                    ++seen;
                }
            });
            EXPECT_EQ(seen, 1);
            EXPECT_LE(s.firstWindow(bin), int64_t(beg >> s.minShift));
            if (bin) {
                EXPECT_EQ(s.level(Scheme::parent(bin)), level - 1);
            }
        }
    }
    // The whole reach: every bin of every level.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    Scheme(14, 5).reg2bins(0, 1ULL << 29, [&](int, uint32_t, uint32_t lo, uint32_t hi) { ranges.emplace_back(lo, hi); });
    EXPECT_EQ(ranges, (std::vector<std::pair<uint32_t, uint32_t>>{
                          {0, 0}, {1, 8}, {9, 72}, {73, 584}, {585, 4680}, {4681, 37448}}));
}

TEST(BinningTest, ChunkListsJoinWhatContinues) {
    typedef std::pair<int64_t, int64_t> C;
    struct Case { std::vector<C> have; C add; unsigned shift; std::vector<C> want; };
    const Case cases[] = {
        {{}, {10, 20}, 0, {{10, 20}}},
        {{{10, 20}}, {20, 30}, 0, {{10, 30}}},  // touching
        {{{10, 20}}, {15, 18}, 0, {{10, 20}}},  // inside
        {{{10, 20}}, {21, 30}, 0, {{10, 20}, {21, 30}}},
        {{{0x10000, 0x10010}}, {0x10020, 0x20000}, 16, {{0x10000, 0x20000}}},  // one block
        {{{0x10000, 0x10010}}, {0x20020, 0x20030}, 16, {{0x10000, 0x10010}, {0x20020, 0x20030}}},
    };
    for (const Case& c : cases) {
        std::vector<C> v = c.have;
        // Two chunks join when the new begin, shifted right, is not past the old end shifted the
        // same way: 0x10020 and 0x10010 both give 1 at shift 16, while 0x20020 gives 2.
        binning::appendChunk(v, c.add.first, c.add.second, c.shift);
        EXPECT_EQ(v, c.want) << c.add.first;
    }

    // The .bai chunk type, merged from a given place on; the head is kept.
    std::vector<BaiChunk> b = {{100, 200}, {0x50000, 0x50009}, {1, 3}, {3, 4}, {7, 7}, {0x50004, 0x60000}};
    // The tail is sorted before joining. The empty {7, 7} has to vanish: joined to {1, 4} by the
    // shift rule it would move that end to 7.
    binning::mergeChunks(b, 16, 1);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].begin, 100u);
    EXPECT_EQ(b[1].begin, 1u);
    EXPECT_EQ(b[1].end, 4u);
    EXPECT_EQ(b[2].begin, 0x50000u);
    EXPECT_EQ(b[2].end, 0x60000u);

    // The table starts at window 2, so window 3 reads lin[1] = 20. Windows before the start take
    // the first value and those past the end take the last.
    const std::vector<int64_t> lin = {10, 20, 30};
    for (auto wv : {std::make_pair(0, 10), std::make_pair(2, 10), std::make_pair(3, 20), std::make_pair(9, 30)})
        EXPECT_EQ(binning::linearAt(lin, 2, wv.first), wv.second) << wv.first;
}

}  // namespace
