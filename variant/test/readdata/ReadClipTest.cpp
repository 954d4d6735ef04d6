/*
 * Checks how reads become clips, how clips of mates are linked, padded and read back, and how
 * pairs are pulled out of read lists. A clip holds offsets into its read (soff, eoff) beside the
 * matching reference positions (sloc, eloc), both half-open. Tests build reads from a RecSpec,
 * pass raw pointers to them in a list, and run the clip functions on the result. Clips and lists
 * point at reads that the test's local variables own, so those variables must outlive them.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "ReadsTestUtil.h"
#include "readdata/ReadClip.h"

using namespace readstest;

// Flag 1 leaves out soft-clipped bases and trims tails whose quality is below the threshold, 10
// here. Flag 2 also cuts bases that lie outside the fragment. The window cuts whatever is left.
TEST(ReadClipTest, MakeReadClipsFlags) {
    // Reads start at 100 unless pos is set, so 3S7M reaches back to 97 when its soft clip counts.
    // A window starting at 98 then drops one base, giving soff 1. For the reverse read the mate at
    // 104 starts the 6-base fragment, so the four bases from 100 to 103 go and soff is 4.
    struct Case { RecSpec s; uint32_t flags; Locus beg, end; bool made; int soff, eoff; Locus sloc, eloc; } cases[] = {
        {{.cigar = "3S7M"}, 0, 0, 1000, true, 0, 10, 97, 107},
        {{.cigar = "3S7M"}, 1, 0, 1000, true, 3, 10, 100, 107},
        {{.cigar = "3S7M"}, 0, 98, 1000, true, 1, 10, 98, 107},
        {{.cigar = "10M", .qual = {2, 2, 30, 30, 30, 30, 30, 30, 30, 2}}, 1, 0, 1000, true, 2, 9, 102, 109},
        {{.cigar = "10M", .qual = std::vector<uint8_t>(10, 2)}, 1, 0, 1000, false, 0, 0, 0, 0},
        // forward read of a 6-base fragment: the adaptor part stays out with flag 2
        {{.flag = 0x1 | 0x20, .cigar = "10M", .mtid = 0, .mpos = 100, .isize = 6}, 3, 0, 1000, true, 0, 6, 100, 106},
        {{.flag = 0x1 | 0x20, .cigar = "10M", .mtid = 0, .mpos = 100, .isize = 6}, 1, 0, 1000, true, 0, 10, 100, 110},
        {{.flag = 0x1 | 0x10, .cigar = "10M", .mtid = 0, .mpos = 104, .isize = -6}, 3, 0, 1000, true, 4, 10, 104, 110},
        {{.cigar = "10M"}, 1, 200, 300, false, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        auto r = makeRead(c.s);
        std::list<Read*> reads = {r.get()};
        // Starting with three entries shows that the call replaces the vector's content; appending
        // would break the size check below.
        std::vector<ReadClip> clips(3);
        makeReadClips(c.beg, c.end, 10, reads, clips, c.flags);
        ASSERT_EQ(clips.size(), c.made ? 1u : 0u) << c.s.cigar << " flags " << c.flags;
        if (!c.made) continue;
        EXPECT_EQ(clips[0].soff, c.soff) << c.s.cigar << " flags " << c.flags;
        EXPECT_EQ(clips[0].eoff, c.eoff) << c.s.cigar << " flags " << c.flags;
        EXPECT_EQ(clips[0].sloc, c.sloc) << c.s.cigar << " flags " << c.flags;
        EXPECT_EQ(clips[0].eloc, c.eloc) << c.s.cigar << " flags " << c.flags;
    }
}

// Clips are ordered by start position, then strand. The reverse read has the smallest name of the
// three at 100 and is second in the list, yet comes last, so strand outranks both name and input
// order.
TEST(ReadClipTest, SortOrder) {
    auto a = makeRead({.name = "b", .pos = 100});
    auto b = makeRead({.name = "a", .flag = 0x10, .pos = 100});
    auto c = makeRead({.name = "c", .pos = 100});
    auto d = makeRead({.name = "a", .pos = 90});
    std::list<Read*> reads = {a.get(), b.get(), c.get(), d.get()};
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads, clips, 1);
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_EQ(clips[0].read, d.get());
    EXPECT_EQ(clips[1].read, a.get());
    EXPECT_EQ(clips[2].read, c.get());
    EXPECT_EQ(clips[3].read, b.get());  // reverse strand after forward
}

TEST(ReadClipTest, GettersWithPaddingAndCaps) {
    RecSpec s;
    s.cigar = "10M";
    s.seq = "ACGTACGTAC";
    s.qual = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
    BamPtr rec = makeRecord(s);
    std::string bi(10, 'F');
    // The length 11 is the ten characters plus the terminating NUL, which a Z tag's data includes.
    bam1_aux_append(rec.get(), "BI", 'Z', 11, bi.c_str());
    BAMRead r(rec.get(), nullptr, 0);
    ReadClip c;
    c.read = &r;
    c.soff = 3;
    c.eoff = 6;
    c.sloc = 103;
    c.eloc = 106;
    uint8_t buf[32];
    // Without pads or a linked mate the getters return pointers into the read itself and leave buf
    // unused, hence the comparison of addresses and not of values.
    EXPECT_EQ(c.getQuals(buf), r.getQuals() + 3);
    EXPECT_EQ(c.getBases(buf), (const uint8_t*)r.getBases() + 3);
    c.headPad = 2;
    c.tailPad = 1;
    int ps, pe;
    // Pads widen the clip's range in read offsets: 3 - 2 = 1 and 6 + 1 = 7. With pads set, the
    // getters must fill buf, with six entries here.
    c.getPaddedRange(ps, pe);
    EXPECT_EQ(ps, 1);
    EXPECT_EQ(pe, 7);
    // Pad positions read as Z even though the read has bases there; the middle TAC is read offsets
    // 3 to 5.
    EXPECT_EQ(std::string((const char*)c.getBases(buf), 6), "ZZTACZ");
    const uint8_t* q = c.getQuals(buf);
    EXPECT_EQ(std::vector<int>(q, q + 6), (std::vector<int>{127, 127, 33, 34, 35, 127}));
    q = c.getBI(buf);
    EXPECT_EQ(std::vector<int>(q, q + 6), (std::vector<int>{160, 39, 'F', 'F', 'F', 39}));
    // The record has no BD tag, so the clip's own bases get the default 'N', while the pads get
    // the same values as for BI.
    q = c.getBD(buf);
    EXPECT_EQ(std::vector<int>(q, q + 6), (std::vector<int>{160, 39, 'N', 'N', 'N', 39}));
}

// Where mates agree in the overlap, quality 40 is capped to 20; where they differ, it becomes 0.
// Read a meets b at its offset 105 - 100 = 5, and the differing base at 107 is offset 7.
TEST(ReadClipTest, MateLinkCapsOverlap) {
    // Mates overlap on [105, 110); the mate differs at 107.
    auto a = makeRead({.name = "p", .flag = 0x1 | 0x20, .pos = 100, .cigar = "10M", .seq = "AAAAACCCCC",
                       .qual = std::vector<uint8_t>(10, 40), .mtid = 0, .mpos = 105, .isize = 15});
    auto b = makeRead({.name = "p", .flag = 0x1 | 0x10, .pos = 105, .cigar = "10M", .seq = "CCACCGGGGG",
                       .qual = std::vector<uint8_t>(10, 40), .mtid = 0, .mpos = 100, .isize = -15});
    auto lone = makeRead({.name = "q", .flag = 0x1, .pos = 100, .mtid = 0, .mpos = 500});
    std::list<Read*> reads = {a.get(), b.get(), lone.get()};
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads, clips, 1);
    linkMateClips(clips, 20, 0, 30);
    ASSERT_EQ(clips.size(), 3u);
    ReadClip* ca = nullptr;
    for (auto& c : clips) if (c.read == a.get()) ca = &c;
    ASSERT_TRUE(ca && ca->mate);
    EXPECT_EQ(ca->mate->read, b.get());
    EXPECT_EQ(ca->mate->mate, ca);
    EXPECT_EQ(ca->ovlOff, 5);
    EXPECT_EQ(ca->ovlLen, 5);
    uint8_t buf[16];
    const uint8_t* q = ca->getQuals(buf);
    EXPECT_EQ(std::vector<int>(q, q + 10), (std::vector<int>{40, 40, 40, 40, 40, 20, 20, 0, 20, 20}));
    // clipGetQual must give the same capped values one offset at a time as getQuals gives for the
    // whole clip.
    EXPECT_EQ(a->clipGetQual(*ca, 7), 0);
    EXPECT_EQ(a->clipGetQual(*ca, 2), 40);
    for (auto& c : clips) if (c.read == lone.get()) EXPECT_EQ(c.mate, nullptr);

    // The same pair through the reads list, with the mate missing from clips.
    std::vector<ReadClip> only(1), mates;
    ReadClip one;
    ASSERT_TRUE(a->getClip(0, 1000, one));
    only[0] = one;
    // The clip built for b goes into mates, and only[0].mate points into that vector. Growing or
    // clearing mates afterwards would leave the link dangling.
    linkOverlappingMateClips(only, reads, mates, 20, 0, 30);
    ASSERT_EQ(mates.size(), 1u);
    EXPECT_EQ(only[0].mate, &mates[0]);
    EXPECT_EQ(mates[0].read, b.get());

    // Here links are indexes into the clip vector, negative for a read without a mate. They must
    // be mutual, and the one pair counts twice because both of its ends are visited.
    std::vector<ReadClip> wm;
    std::vector<int> mi;
    makeReadClipsWithMates(0, 1000, reads, wm, mi);
    ASSERT_EQ(mi.size(), 3u);
    int pairs = 0;
    for (int i = 0; i < 3; ++i)
        if (mi[i] >= 0) { ++pairs; EXPECT_EQ(mi[mi[i]], i); }
    EXPECT_EQ(pairs, 2);
}

TEST(ReadClipTest, MateLinkPairsOnlyThePrimaryRecords) {
    // A split or second alignment of one mate, placed between the two mates
    // in clip order, must not take the other mate's place.
    for (int extra : {0x800, 0x100}) {
        SCOPED_TRACE(extra);
        auto a = makeRead({.name = "p", .flag = 0x1 | 0x20 | 0x40, .pos = 100, .cigar = "10M", .mtid = 0,
                           .mpos = 108, .isize = 18});
        auto b = makeRead({.name = "p", .flag = 0x1 | 0x10 | 0x80, .pos = 108, .cigar = "10M", .mtid = 0,
                           .mpos = 100, .isize = -18});
        // With 8S6M at 112 the soft start is 112 - 8 = 104. The name and mate fields match those
        // of b, so the extra flag bit is what tells the two apart.
        auto s = makeRead({.name = "p", .flag = 0x1 | 0x10 | 0x80 | extra, .pos = 112, .cigar = "8S6M",
                           .mtid = 0, .mpos = 100, .isize = -18});
        std::list<Read*> reads = {a.get(), s.get(), b.get()};
        std::vector<ReadClip> clips;
        // Flag 0 keeps soft clips, which puts this record at 104 and so between 100 and 108. With
        // flag 1 it would start at 112, after both mates, and the case would not be tested.
        makeReadClips(0, 1000, 0, reads, clips, 0);
        ASSERT_EQ(clips.size(), 3u);
        ASSERT_EQ(clips[1].read, s.get());  // soft start 104: between the mates
        linkMateClips(clips, 20, 0, 255);
        for (const ReadClip& c : clips) {
            if (c.read == s.get()) {
                EXPECT_EQ(c.mate, nullptr);
                EXPECT_EQ(c.ovlLen, 0);
            } else {
                ASSERT_NE(c.mate, nullptr);
                EXPECT_EQ(c.mate->read, c.read == a.get() ? b.get() : a.get());
                // Read a covers [100, 110) and b starts at 108, so two bases overlap. A link to
                // the extra record would give six.
                EXPECT_EQ(c.ovlLen, 2);
            }
        }
    }
}

// The last two arguments are the fewest bases that must be available on a side for it to be
// padded, and the cap on the pad. The read has 20 bases and the window [102, 108) takes offsets 6
// to 12, leaving 6 before and 8 after.
TEST(ReadClipTest, PadClips) {
    auto r = makeRead({.cigar = "4S10M6S"});
    std::list<Read*> reads = {r.get()};
    std::vector<ReadClip> clips;
    makeReadClips(102, 108, 0, reads, clips, 1);
    ASSERT_EQ(clips.size(), 1u);
    padReadClips(102, 108, clips, 3, 5);
    EXPECT_EQ(clips[0].headPad, 5);  // 6 bases available, capped at 5
    EXPECT_EQ(clips[0].tailPad, 5);
    makeReadClips(102, 108, 0, reads, clips, 1);
    // The minimum of 7 is compared with the bases available, before the cap applies: 8 passes and
    // is then cut to 5, while 6 fails and gives no pad at all.
    padReadClips(102, 108, clips, 7, 5);
    EXPECT_EQ(clips[0].headPad, 0);  // only 6 bases before the clip
    EXPECT_EQ(clips[0].tailPad, 5);  // 8 after it
}

// The extractors move reads that form a pair from the first list to the second, mates side by
// side, and leave the rest in their order. The reads themselves stay owned by the test.
TEST(ReadClipTest, PairExtractors) {
    auto r1 = makeRead({.name = "x", .flag = 1, .pos = 100, .mtid = 0, .mpos = 105});
    auto s1 = makeRead({.name = "y", .flag = 1, .pos = 101, .mtid = 0, .mpos = 400});
    auto r2 = makeRead({.name = "x", .flag = 1, .pos = 105, .mtid = 0, .mpos = 100});
    auto t1 = makeRead({.name = "z", .flag = 0, .pos = 106});
    auto s2 = makeRead({.name = "y", .flag = 1 | 0x400, .pos = 400, .mtid = 0, .mpos = 101});
    auto names = [](const std::list<Read*>& l) {
        std::string s;
        for (Read* r : l) s += std::string(r->name) + std::to_string(r->pos) + " ";
        return s;
    };
    {
        std::list<Read*> in = {r1.get(), s1.get(), r2.get(), t1.get(), s2.get()}, out;
        extractOverlappingMates(in, out);
        EXPECT_EQ(names(out), "x100 x105 ");
        EXPECT_EQ(names(in), "y101 z106 y400 ");
    }
    {
        std::list<Read*> in = {r1.get(), s1.get(), r2.get(), t1.get(), s2.get()}, out;
        // The mask excludes y400, which carries 0x400, so y101 finds no partner. With mask 0
        // below, both y reads move although they lie far apart.
        extractMatePairs(in, out, 0x400);
        EXPECT_EQ(names(out), "x100 x105 ");
        in = {r1.get(), s1.get(), r2.get(), t1.get(), s2.get()};
        out.clear();
        extractMatePairs(in, out, 0);
        EXPECT_EQ(names(out), "x100 x105 y101 y400 ");
        EXPECT_EQ(names(in), "z106 ");
    }
    {
        // y101 ends at 111, before y400: no overlap, the later read replaces it.
        auto s3 = makeRead({.name = "y", .flag = 1, .pos = 405, .mtid = 0, .mpos = 400});
        // Pairing here goes by name and overlap, not by mate position: y400 gives 101 as its
        // mate's position but pairs with y405, since [400, 410) reaches past 405.
        std::list<Read*> in = {r1.get(), s1.get(), r2.get(), s2.get(), s3.get()}, out;
        extractOverlappingPairs(in, out);
        EXPECT_EQ(names(out), "x100 x105 y400 y405 ");
        EXPECT_EQ(names(in), "y101 ");
    }
}
