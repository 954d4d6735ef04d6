/*
 * Checks how a read's CIGAR maps to reference loci and base offsets: the segment walk over a
 * window, clip sizes, window offsets, status bits and the quality-trimmed clip. The walk tests
 * print segments as text, so one string compares type, both ranges and both neighbours at once.
 * Ranges are half-open, and reads start at locus 100 unless a case sets pos.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReadsTestUtil.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadGroup.h"

using namespace readstest;

namespace {

// The segments left in a walk, one "type:ref:read:prev/next" each.
std::string segments(const Read& r, Read::AlignIter& it) {
    // Uses up the iterator it is given, so a caller that still needs the position passes a copy.
    // OTHER is printed as 99, which keeps its numeric value out of the expected strings.
    std::string s;
    while (r.nextAlignIter(it)) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s%d:%u-%u:%d-%d:%d/%d", s.empty() ? "" : " ",
                 it.type == Read::OTHER ? 99 : it.type, it.rbeg, it.rend, it.qbeg, it.qend,
                 it.prevType == Read::OTHER ? 99 : it.prevType,
                 it.nextType == Read::OTHER ? 99 : it.nextType);
        s += buf;
    }
    return s;
}

std::string walk(const Read& r, Locus beg, Locus end, int mask) {
    Read::AlignIter it;
    r.initAlignIter(it, beg, end, mask);
    return segments(r, it);
}

} // namespace

TEST(ReadTest, AlignIterWindows) {
    const int all = Read::SNP | Read::INS | Read::DEL | Read::SOFTCLIP;
    // The mask picks which segments come back, but the neighbour types ignore it: with INS | DEL
    // the insertion still reports 1/1 for the matches around it. Where the window cuts an element,
    // the neighbour on that side is the element's own type, so 10M through [103,106) gives 1/1. 0
    // means no neighbour, and a hard clip counts as none.
    struct Case { const char* cigar; int pos; Locus beg, end; int mask; const char* expect; } cases[] = {
        {"10M", 100, 0, 1000, all, "1:100-110:0-10:0/0"},
        {"10M", 100, 103, 106, all, "1:103-106:3-6:1/1"},
        {"10M", 100, 200, 300, all, ""},
        {"2S5M1I3M2D4M1H", 100, 0, 1000, all,
         "16:100-100:0-2:0/1 1:100-105:2-7:16/2 2:105-105:7-8:1/1 1:105-108:8-11:2/4 "
         "4:108-110:11-11:1/1 1:110-114:11-15:4/0"},
        {"2S5M1I3M2D4M1H", 100, 106, 109, Read::SNP | Read::DEL,
         "1:106-108:9-11:1/4 4:108-109:11-11:1/4"},
        {"2S5M1I3M2D4M1H", 100, 0, 1000, Read::INS | Read::DEL, "2:105-105:7-8:1/1 4:108-110:11-11:1/1"},
        // an insertion at either window edge belongs to the window
        {"5M2I5M", 0, 5, 10, all, "2:5-5:5-7:1/1 1:5-10:7-12:2/0"},
        {"5M2I5M", 0, 0, 5, all, "1:0-5:0-5:0/2 2:5-5:5-7:1/1"},
        {"3M4N3M", 0, 0, 100, Read::SNP | Read::OTHER, "1:0-3:0-3:0/99 99:3-7:3-3:1/1 1:7-10:3-6:99/0"},
        {"3M4N3M", 0, 4, 8, Read::SNP | Read::OTHER, "99:4-7:3-3:99/1 1:7-8:3-4:99/1"},
        {"1H3S5M", 10, 0, 100, all, "16:10-10:0-3:0/1 1:10-15:3-8:16/0"},
        {"5M3S", 10, 0, 100, all, "1:10-15:0-5:0/16 16:15-15:5-8:1/0"},
        {"3S5M3S", 10, 12, 14, all, "1:12-14:5-7:1/1"},
        {"4M2D4M", 0, 4, 6, Read::DEL, "4:4-6:4-4:1/1"},
    };
    for (auto& c : cases) {
        RecSpec s;
        s.cigar = c.cigar;
        s.pos = c.pos;
        auto r = makeRead(s);
        EXPECT_EQ(walk(*r, c.beg, c.end, c.mask), c.expect) << c.cigar << " [" << c.beg << "," << c.end << ")";
    }
}

TEST(ReadTest, AlignIterNarrowedWindowAndIndex) {
    RecSpec s;
    s.cigar = "5M2D5M";
    auto r = makeRead(s);
    Read::AlignIter it;
    r->initAlignIter(it, 0, 1000, Read::SNP);
    // nextAlignIter() takes the window from the iterator itself, so narrowing it after the init is
    // enough to cut the segments.
    it.wbeg = 103;
    it.wend = 108;
    ASSERT_TRUE(r->nextAlignIter(it));
    EXPECT_EQ(it.rbeg, 103u);
    EXPECT_EQ(it.headClip, 3);
    EXPECT_EQ(it.cidx, 1);
    EXPECT_EQ(it.op, 'M');
    // The deletion at 105-107 is stepped over because the mask holds SNP only. The match at
    // 107-112 is cut at 108, which leaves 4 bases off its tail.
    ASSERT_TRUE(r->nextAlignIter(it));
    EXPECT_EQ(it.rbeg, 107u);
    EXPECT_EQ(it.rend, 108u);
    EXPECT_EQ(it.tailClip, 4);
    EXPECT_EQ(it.cidx, 3);
    EXPECT_FALSE(r->nextAlignIter(it));
}

TEST(ReadTest, AlignIterFromCursorMatchesFreshWalk) {
    // A cursor moved forward window by window must give, for every window,
    // the segments a walk from the first element gives: edge insertions,
    // deletions next to deletions and clips included.
    const int all = Read::SNP | Read::INS | Read::DEL | Read::SOFTCLIP | Read::OTHER;
    const char* cigars[] = {"2H3S5M1I3M2D1D4M2I1H", "4M2I3D2I4M", "1I5M1I", "3M4N3M3S", "10M", "2D3M"};
    for (const char* cigar : cigars) {
        RecSpec s;
        s.cigar = cigar;
        s.pos = 100;
        auto r = makeRead(s);
        for (Locus step = 1; step <= 3; ++step) {
            for (Locus len : {Locus(1), Locus(4)}) {
                Read::AlignIter cur;
                r->initAlignIter(cur, 95, 130, all);
                for (Locus b = 95; b < 125; b += step) {
                    // The cursor is both source and target, so the old position must be read
                    // before the new one is written over it.
                    r->initAlignIter(cur, cur, b, b + len, all);
                    // Walk a copy: cur must stay at this window's start, as the next window may
                    // overlap it.
                    Read::AlignIter it = cur;
                    EXPECT_EQ(segments(*r, it), walk(*r, b, b + len, all))
                        << cigar << " [" << b << "," << b + len << ") step " << step;
                }
            }
        }
        // A cursor already past the window, or just past an insertion at
        // its start, starts over.
        for (auto back : {std::make_pair(112, 100), std::make_pair(105, 104), std::make_pair(101, 100)}) {
            Read::AlignIter cur, it;
            r->initAlignIter(cur, 0, 1000, all);
            r->initAlignIter(cur, cur, back.first, 1000, all);
            r->initAlignIter(it, cur, back.second, 1000, all);
            EXPECT_EQ(segments(*r, it), walk(*r, back.second, 1000, all)) << cigar << " " << back.first;
        }
    }
}

TEST(ReadTest, ClipQueries) {
    // softStart is pos less the leading soft clip, held at 0 where the clip is longer: 200S at 100
    // gives 0. softEnd adds the trailing soft clip to the reference end, so 5M4S gives 105 + 4 =
    // 109. Hard clips move neither.
    struct Case { const char* cigar; int sh, st, hh, ht; Locus softStart, softEnd; } cases[] = {
        {"10M", 0, 0, 0, 0, 100, 110},
        {"3S7M", 3, 0, 0, 0, 97, 107},
        {"2H3S5M4S1H", 3, 4, 2, 1, 97, 109},
        {"5H", 0, 0, 5, 0, 100, 100},
        {"200S10M", 200, 0, 0, 0, 0, 110},
    };
    for (auto& c : cases) {
        RecSpec s;
        s.cigar = c.cigar;
        auto r = makeRead(s);
        int h, t;
        r->getSoftClips(h, t);
        EXPECT_EQ(h, c.sh) << c.cigar;
        EXPECT_EQ(t, c.st) << c.cigar;
        r->getHardClips(h, t);
        EXPECT_EQ(h, c.hh) << c.cigar;
        EXPECT_EQ(t, c.ht) << c.cigar;
        EXPECT_EQ(r->getSoftStart(), c.softStart) << c.cigar;
        EXPECT_EQ(r->getSoftEnd(), c.softEnd) << c.cigar;
    }
    RecSpec s;
    s.cigar = "3S4M2S";
    s.qual = {10, 30, 20, 40, 40, 40, 40, 19, 20};
    auto r = makeRead(s);
    int h, t;
    // The threshold is inclusive: two of the head's 10, 30, 20 reach 20, and one of the tail's 19,
    // 20 does.
    r->countClippedQuals(h, t, 20);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(t, 1);
}

// Offsets are capped at len: for 4M2I6M over [103,110) the CIGAR puts the end at base 12, but with
// 6 bases it becomes 6, while the start stays 3.
TEST(ReadTest, AlignmentOffsetsStayWithinTheBases) {
    // A record may store no bases ("*") under a CIGAR that covers the
    // window; a hand-built read may carry fewer bases than its CIGAR reads.
    struct Case { const char* cigar; int len; Locus beg, end; int soff, eoff; } cases[] = {
        {"10M", 0, 100, 110, 0, 0},
        {"2S10M", 0, 103, 105, 0, 0},
        {"4M2I6M", 6, 100, 110, 0, 6},
        {"4M2I6M", 6, 103, 110, 3, 6},
        {"10M", 10, 100, 110, 0, 10},
    };
    for (auto& c : cases) {
        std::vector<uint32_t> cig = parseCigar(c.cigar);
        Read r;
        // The read only points at these words, so cig has to outlive it.
        r.cigar = cig.data();
        r.ncigar = (int)cig.size();
        r.len = c.len;
        r.pos = 100;
        r.end = 100 + cigar_ref_len(r.ncigar, r.cigar);
        int so = -1, eo = -1;
        ASSERT_TRUE(r.getAlignment(c.beg, c.end, so, eo)) << c.cigar;
        EXPECT_EQ(so, c.soff) << c.cigar << " len " << c.len;
        EXPECT_EQ(eo, c.eoff) << c.cigar << " len " << c.len;
        EXPECT_LE(so, eo) << c.cigar;
    }
}

TEST(ReadTest, AlignmentAndClip) {
    // An insertion at the window's start is left out here, unlike in the segment walk: 5M2I5M from
    // 105 begins at base 7. A window inside a deletion succeeds with equal offsets but gives no
    // clip, as it holds no aligned base. A window partly over a deletion has its clip drawn in to
    // aligned bases, so [106,110) over 5M3D5M becomes [108,110).
    struct Case { const char* cigar; Locus beg, end; bool ok; int soff, eoff; bool clipOk; Locus sloc, eloc; } cases[] = {
        {"2S10M", 0, 1000, true, 2, 12, true, 100, 110},
        {"2S10M", 103, 105, true, 5, 7, true, 103, 105},
        {"5M2I5M", 103, 108, true, 3, 10, true, 103, 108},
        {"5M2I5M", 105, 108, true, 7, 10, true, 105, 108},
        {"5M3D5M", 105, 108, true, 5, 5, false, 0, 0},
        {"5M3D5M", 106, 110, true, 5, 7, true, 108, 110},
        {"5M3D5M", 102, 106, true, 2, 5, true, 102, 105},
        {"10M", 110, 120, false, -1, -1, false, 0, 0},
    };
    for (auto& c : cases) {
        RecSpec s;
        s.cigar = c.cigar;
        auto r = makeRead(s);
        int so = -1, eo = -1;
        EXPECT_EQ(r->getAlignment(c.beg, c.end, so, eo), c.ok) << c.cigar;
        EXPECT_EQ(so, c.soff) << c.cigar << " " << c.beg;
        EXPECT_EQ(eo, c.eoff) << c.cigar << " " << c.beg;
        ReadClip rc;
        EXPECT_EQ(r->getClip(c.beg, c.end, rc), c.clipOk) << c.cigar;
        if (c.clipOk) {
            EXPECT_EQ(rc.sloc, c.sloc) << c.cigar;
            EXPECT_EQ(rc.eloc, c.eloc) << c.cigar;
            EXPECT_EQ(rc.read, r.get());
        }
    }
}

TEST(ReadTest, StatusBitsAndNames) {
    // Only the bits from 0x10000 up are compared. A leading deletion and an insertion right beside
    // a deletion share 0x100000, while 5S, which covers no reference, sets 0x400000.
    struct Case { RecSpec s; uint32_t bits; } cases[] = {
        {{.flag = 1, .tid = 0, .mapq = 255, .mtid = 1, .mpos = 5}, 0x10000 | 0x40000},
        {{.cigar = "5M3N5M", .mapq = 0}, 0x80000 | 0x200000},
        {{.cigar = "2D8M"}, 0x100000},
        {{.cigar = "5M1I1D4M"}, 0x100000},
        {{.cigar = "5S"}, 0x400000},
        {{.flag = 4, .cigar = ""}, 0},
    };
    for (auto& c : cases) {
        auto r = makeRead(c.s);
        EXPECT_EQ(r->extendedFlag() & 0xffff0000u, c.bits) << c.s.cigar;
    }
    // A CIGAR that disagrees with the read length marks the read malformed.
    BamPtr b = makeRecord({});
    // Ten bases take 5 packed bytes and 10 qualities, eight take 4 and 8, hence 3 bytes less
    // below. The CIGAR still reads 10.
    b->core.l_qseq = 8;
    b->data_len -= 3;  // keeps the record layout consistent for the test
    BAMRead bad(b.get(), nullptr, 0);
    EXPECT_TRUE(bad.extendedFlag() & 0x20000);

    std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
    ReadGroup g("g1", 0);
    g.contigs = &contigs;
    g.sampleIndex = 3;
    BamPtr rec = makeRecord({.tid = 1, .mtid = 0, .mpos = 7});
    BAMRead r(rec.get(), &g, 0);
    EXPECT_EQ(r.getContigName(), contigs[1].name);
    EXPECT_EQ(r.getMateContigName(), contigs[0].name);
    EXPECT_EQ(r.sampleIndex(), 3);
    // With two contigs, tid 5 is out of range and the default mtid of -1 names none, so both names
    // must come back null.
    BamPtr rec2 = makeRecord({.tid = 5});
    BAMRead r2(rec2.get(), &g, 0);
    EXPECT_EQ(r2.getContigName(), nullptr);
    EXPECT_EQ(r2.getMateContigName(), nullptr);
    BAMRead r3(rec2.get(), nullptr, 0);
    EXPECT_EQ(r3.getContigName(), nullptr);
    EXPECT_EQ(r3.sampleIndex(), -1);
}

TEST(ReadTest, TrimmedClip) {
    RecSpec s;
    s.cigar = "2S10M";
    s.qual = {40, 40, 5, 20, 30, 30, 30, 30, 30, 30, 20, 10};
    auto r = makeRead(s);
    ReadClip rc;
    // Offsets 2 to 11 sit at loci 100 to 109. Qualities of 20 or less go from both ends (5, 20 and
    // 20, 10), leaving offsets [4,10) and loci [102,108). The -2 widens only the loci, so eloc
    // becomes 110 while eoff stays 10.
    ASSERT_TRUE(r->getTrimmedClip(0, 1000, 105, -2, 20, rc));
    EXPECT_EQ(rc.soff, 4);
    EXPECT_EQ(rc.eoff, 10);
    EXPECT_EQ(rc.sloc, 100u);  // 102 widened by 2
    EXPECT_EQ(rc.eloc, 110u);
    EXPECT_FALSE(r->getTrimmedClip(0, 1000, 105, 0, 50, rc));
}
