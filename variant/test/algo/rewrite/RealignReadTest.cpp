// Moving reads onto the chosen consensus: new start and CIGAR, the limits on
// applying them, the mismatching-column check and the records written for
// realigned reads (OC, OP, MAPQ, NM, MD).

#include "algo/rewrite/RealignRead.h"

#include <gtest/gtest.h>

#include "algo/rewrite/RealignConsensus.h"
#include "algo/rewrite/RealignTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace realignreadtest {

using namespace realign;
using realigntest::ReadSpec;
using realigntest::cigarOf;
using realigntest::cigarText;
using realigntest::makeRead;

namespace {

const std::string kWindow = "GATTACAGCTTGACCGTAGCATCGGATCAATGCGTTACGA";  // 40 bases at 1000

} // namespace

// updateRead takes b, the offset in the consensus of the read's first unclipped base, and cuts the
// consensus CIGAR to the bases the read covers. The read 10M at b = 15 covers consensus bases 15
// to 24; the deletion follows base 20, so six bases lie before it and four after, giving 6M3D4M.
TEST(RealignUpdate, UpdateRead) {
    Consensus del, ins, leading, bad;
    // Base 20 is the anchor both alleles share, so four reference bases replaced by one delete
    // offsets 21 to 23, and one replaced by six inserts five bases that take consensus offsets 21
    // to 25.
    createConsensus(kWindow, 1000, 1020, 4, kWindow.substr(20, 1), del);  // indel from offset 21, 3 bases
    createConsensus(kWindow, 1000, 1020, 1, kWindow.substr(20, 1) + "TTTTT", ins);  // 5 bases after 21
    ASSERT_EQ("21M3D16M", cigarText(del.cigar));
    ASSERT_EQ("21M5I19M", cigarText(ins.cigar));
    // This insertion has no M before it: it takes consensus offsets 5 to 7, so a read at b = 6 has
    // two inserted bases left and its first aligned base at 1005.
    leading.positionOnReference = 5;
    leading.cigar = cigarOf("3I10M");
    bad.cigar = cigarOf("10M5M");
    struct Case {
        const char* what;
        const Consensus* cons;
        std::string readCigar;
        int b;
        bool ok;
        std::string cigar;  // "*": cleared
        // The start of the first base aligned to the reference, or -1 when the read keeps its own.
        // A read starting inside the insertion at b = 22 has 4I first, so it starts at 1021, the
        // reference base after the insertion.
        int newStart;
    } cases[] = {
        {"ends before the deletion", &del, "10M", 5, true, "*", 1005},
        {"spans the deletion", &del, "10M", 15, true, "6M3D4M", 1015},
        {"starts at the deletion", &del, "10M", 21, true, "*", -1},
        {"starts after the deletion", &del, "10M", 25, true, "*", -1},
        {"soft clips kept", &del, "2S10M1S", 15, true, "2S6M3D4M1S", 1015},
        {"hard clips kept", &del, "3H10M", 15, true, "3H6M3D4M", 1015},
        {"ends at the insertion", &ins, "10M", 11, true, "*", 1011},
        {"ends inside the insertion", &ins, "10M", 14, true, "7M3I", 1014},
        {"ends at the insertion's end", &ins, "10M", 16, true, "5M5I", 1016},
        {"spans the insertion", &ins, "10M", 15, true, "6M4I", 1015},
        {"across the insertion", &ins, "20M", 15, true, "6M5I9M", 1015},
        {"inside the insertion", &ins, "3M", 22, true, "3I", -1},
        {"starts inside the insertion", &ins, "10M", 22, true, "4I6M", 1021},
        {"starts after the insertion", &ins, "10M", 26, true, "*", -1},
        {"leading insertion", &leading, "10M", 6, true, "2I8M", 1005},
        {"no indel shape", &bad, "10M", 3, false, "*", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Soft clips count towards the stored bases and hard clips do not: 13 for 2S10M1S, but 10
        // for 3H10M.
        const int len = cigar_query_len((int)cigarOf(c.readCigar).size(), cigarOf(c.readCigar).data());
        auto r = makeRead({1000 + c.b, c.readCigar, std::string(len, 'A')});
        int head, tail;
        r->getSoftClips(head, tail);
        AlignedRead ar(r.get(), head, tail);
        ar.initCigar();
        EXPECT_EQ(c.ok, updateRead(*c.cons, 1000, ar, c.b));
        // When the consensus is refused only the return value is checked, not what is left in the
        // CIGAR and start.
        if (!c.ok) continue;
        EXPECT_EQ(c.cigar, cigarText(ar.cigar));
        EXPECT_EQ(c.newStart, ar.newStart);
    }
}

// The distance limit is inclusive in both directions. A start of -1 is replaced by the read's own,
// here 1000. An empty CIGAR, which updateRead leaves for reads that do not touch the indel, and an
// unchanged alignment both give false, meaning there is nothing to apply.
TEST(RealignUpdate, FinalizeUpdate) {
    struct Case {
        const char* what;
        std::string cigar;
        int newStart;
        bool ok;
        int after;
    } cases[] = {
        {"moved left by 200", "5M1D5M", 800, true, 800},
        {"moved left by 201", "5M1D5M", 799, false, 799},
        {"moved right by 200", "5M1D5M", 1200, true, 1200},
        {"moved right by 201", "5M1D5M", 1201, false, 1201},
        {"in place", "5M1D5M", -1, true, 1000},
        {"the same CIGAR", "10M", 1000, false, 1000},
        {"no CIGAR", "", 1000, false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead({1000, "10M", "ACGTACGTAC"});
        AlignedRead ar(r.get(), 0, 0);
        ar.cigar = cigarOf(c.cigar);
        ar.newStart = c.newStart;
        EXPECT_EQ(c.ok, ar.finalizeUpdate(200));
        EXPECT_EQ(c.after, ar.newStart);
    }
}

// Ten is added and the sum capped at 254, because 255 means "not available" in SAM; a read that
// already has 255 keeps it.
TEST(RealignUpdate, MappingQuality) {
    const int cases[][2] = {{250, 254}, {244, 254}, {243, 253}, {60, 70}, {0, 10}, {254, 254}, {255, 255}};
    for (const auto& c : cases) EXPECT_EQ(c[1], realignedMappingQuality(c[0])) << c[0];
}

// The written record: new place, CIGAR and MAPQ; the former CIGAR in OC and
// the former position in OP when it moved; NM replaced, never added; MD gone.
TEST(RealignUpdate, RealignedRecord) {
    // The genome deletes window bases 21-23; the read has one mismatch.
    std::string genome = kWindow.substr(0, 21) + kWindow.substr(24);
    // Two clipped bases, ten bases across the deletion (window offsets 15 to 20 and 24 to 27) and
    // one clipped base.
    std::string bases = "TT" + genome.substr(15, 10) + "G";
    // Changes the ninth aligned base, at window offset 26. NM is then 4: three deleted bases and
    // one mismatch, with the clips not counted.
    bases[2 + 8] = bases[2 + 8] == 'A' ? 'C' : 'A';
    struct Case {
        const char* what;
        ReadSpec read;
        int newStart;
        std::string cigar;
        int nmOverride;  // -1: computed
        bool hasNM;
        char nmType;
        int nm;
        bool hasOP;
    } cases[] = {
        {"NM replaced, MD dropped, clips kept", {1015, "2S10M1S", bases, "", 60, 0, 7, true}, -1, "2S6M3D4M1S", -1,
         true, 'C', 4, false},
        {"no NM added", {1015, "2S10M1S", bases}, -1, "2S6M3D4M1S", -1, false, 0, 0, false},
        {"moved: OP holds the former position", {1014, "2S10M1S", bases, "", 60, 0, 1}, 1015, "2S6M3D4M1S", -1, true,
         'C', 4, true},
        {"NM above 255 as a full integer", {1015, "2S10M1S", bases, "", 60, 0, 1}, -1, "2S6M3D4M1S", 300, true, 'i',
         300, false},
        {"NM 255 in one byte", {1015, "2S10M1S", bases, "", 60, 0, 1}, -1, "2S6M3D4M1S", 255, true, 'C', 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead(c.read);
        AlignedRead ar(r.get(), 2, 1);
        ar.cigar = cigarOf(c.cigar);
        ar.newStart = c.newStart;
        // Must come before the record is built: it turns a start of -1 into the read's own
        // position, 1015.
        ASSERT_TRUE(ar.finalizeUpdate(200));
        ar.mappingQuality = realignedMappingQuality(r->mapq);
        ar.computeNM(kWindow, 1000);
        // Set after computeNM so that it is not overwritten; it tests how large values are stored
        // without a read having that many differences.
        if (c.nmOverride >= 0) ar.NM = c.nmOverride;
        bam1_t* b = ar.getBam(true);
        ASSERT_NE(nullptr, b);
        // The record has passed to the caller, which is why the test destroys it below.
        EXPECT_EQ(nullptr, ar.record);
        EXPECT_EQ(1015, b->core.pos);
        EXPECT_EQ(70, b->core.qual);
        EXPECT_EQ(c.cigar, cigarText(std::vector<uint32_t>(bam1_cigar(b), bam1_cigar(b) + b->core.n_cigar)));
        // 6M3D4M spans 13 reference bases; the clips add nothing. The end is exclusive, and the
        // bin must match the new span rather than the old one.
        EXPECT_EQ(1015 + 13, (int)bam1_calc_end(b, bam1_cigar(b)));
        EXPECT_EQ(bam_reg2bin(1015, 1028), b->core.bin);
        std::string got(b->core.l_qseq, 'N');
        nt16_decode(b->core.l_qseq, bam1_seq(b), &got[0]);
        EXPECT_EQ(bases, got);
        EXPECT_EQ(std::string("r"), bam1_qname(b));
        const uint8_t* oc = bam1_aux_get(b, "OC");
        ASSERT_NE(nullptr, oc);
        EXPECT_STREQ("2S10M1S", bam1_aux2Z(oc));
        const uint8_t* op = bam1_aux_get(b, "OP");
        EXPECT_EQ(c.hasOP, op != nullptr);
        // OP is 1-based while core positions are 0-based, so a read formerly at 1014 has OP 1015.
        if (op) EXPECT_EQ(c.read.pos + 1, bam1_aux2i(op));
        EXPECT_EQ(nullptr, bam1_aux_get(b, "MD"));
        const uint8_t* nm = bam1_aux_get(b, "NM");
        EXPECT_EQ(c.hasNM, nm != nullptr);
        if (nm) {
            // The first byte of an aux value is its type: C is one unsigned byte, which holds up
            // to 255, and i is a 32-bit integer.
            EXPECT_EQ(c.nmType, (char)nm[0]);
            EXPECT_EQ(c.nm, bam1_aux2i(nm));
        }
        bam1_destroy(b);
    }
}

// Mismatches are compared by reference column, before and after the moves. The window's only C is
// at 7, so the first read mismatches there until 2M1D6M deletes that column. In the second case
// columns 2 and 7 mismatch before and 3 and 7 after, which is no gain.
TEST(RealignUpdate, ReducesMismatchColumns) {
    const std::string window = "AAAAAAACAAAAAAAAAAAA";
    struct Case {
        const char* what;
        std::vector<ReadSpec> reads;
        // A start of -1 with an empty CIGAR leaves that read where it was.
        std::vector<std::pair<int, std::string>> moves;  // newStart, CIGAR per read
        bool want;
    } cases[] = {
        {"a mismatching column cleaned", {{5, "8M", "AAAAAAAA"}}, {{5, "2M1D6M"}}, true},
        {"a mismatch moved to another column", {{0, "8M", "AACAAAAA"}, {10, "8M", "AAAAAAAA"}},
         {{1, "8M"}, {-1, ""}}, false},
        {"reads with an indel of their own skipped", {{5, "8M", "AAAAAAAA"}, {0, "3M1D5M", "CCCCCCCC"}},
         {{5, "2M1D6M"}, {0, "8M"}}, true},
        {"new mismatches where none were", {{0, "6M", "AAAAAA"}}, {{2, "6M"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<BAMRead>> reads;
        // Each AlignedRead is built on a raw pointer into reads, so reads is declared first and
        // destroyed last.
        std::vector<std::unique_ptr<AlignedRead>> owned;
        std::vector<AlignedRead*> alt;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            reads.push_back(makeRead(c.reads[i]));
            owned.emplace_back(new AlignedRead(reads.back().get(), 0, 0));
            owned.back()->newStart = c.moves[i].first;
            owned.back()->cigar = cigarOf(c.moves[i].second);
            alt.push_back(owned.back().get());
        }
        EXPECT_EQ(c.want, reducesMismatchColumns(alt, window, 0, nullptr));
    }
    // With no mismatching column to begin with the answer is true, as for the read moved from 0 to
    // 2 above, which gains a mismatch at 7; no reads at all is the same case.
    EXPECT_TRUE(reducesMismatchColumns({}, "", 0, nullptr));
}

}  // namespace realignreadtest
