/*
 * Fixes the text form of a GQBlock, one tab-separated #FGQB line, in both directions. Blocks are
 * written and compared with literal text, written and read back through a memory handle, and
 * parsed from handmade lines with signs or errors. Reading has three outcomes: a block with its
 * contig name, true with an empty name when the next line is something else, and false for a
 * damaged #FGQB line.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VcfTestUtil.h"
#include "readdata/GQBlock.h"
#include "readdata/MemoryIOHandle.h"

using namespace vcftest;

namespace {

// The end follows from the number of bases, so start 99 with nine bases gives [99, 108). The depth
// and GQ lists need one value per base, which is not checked here.
GQBlock makeBlock(uint32_t start, const std::string& bases, const std::vector<int32_t>& dps,
                  const std::vector<int32_t>& gqs, const std::vector<int32_t>& pls, int lo, int hi)
{
    GQBlock b;
    b.start = start;
    b.end = start + (uint32_t)bases.size();
    b.bases.assign(bases.begin(), bases.end());
    b.DPs = dps;
    b.GQs = gqs;
    b.minPL = pls;
    b.minGQ = lo;
    b.maxGQ = hi;
    return b;
}

std::string fgqb(const GQBlock& b, const char* contig)
{
    return captured([&](IOHandle* h) { EXPECT_TRUE(b.writeFGQB(h, contig)); });
}

void expectSame(const GQBlock& a, const GQBlock& b)
{
    EXPECT_EQ(a.minGQ, b.minGQ);
    EXPECT_EQ(a.maxGQ, b.maxGQ);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.bases, b.bases);
    EXPECT_EQ(a.DPs, b.DPs);
    EXPECT_EQ(a.GQs, b.GQs);
    EXPECT_EQ(a.minPL, b.minPL);
}

} // namespace

TEST(GQBlockTest, WriteUsesRunLengths)
{
    // The two run notations differ. A number after a base counts the further repeats, so A4 is
    // five A, while 30x5 is five values in all and + separates the runs. Start 99 is written as
    // the 1-based 100.
    GQBlock b = makeBlock(99, "AAAAACG..", {30, 30, 30, 30, 30, 31, -1, -1, 7}, {20, 21, 21, 21, 22, 22, 22, 22, 29},
                          {0, 30, 450}, 20, 30);
    EXPECT_EQ("#FGQB\t9\t20\t30\tchr1\t100\tA4CG.1\t30x5+31+-1x2+7\t20+21x3+22x4+29\t0,30,450\n", fgqb(b, "chr1"));

    GQBlock empty;
    empty.reset(500);
    EXPECT_EQ("#FGQB\t0\t-1\t-1\tchrX\t501\t\t\t\t\n", fgqb(empty, "chrX"));
}

TEST(GQBlockTest, ReadBackWhatWasWritten)
{
    GQBlock empty;
    // The 1-based position of this start no longer fits in 32 bits, yet reading must restore the
    // same start.
    empty.reset(4294967295u);  // "no block" marker at the end of a contig
    std::string longBases;
    std::vector<int32_t> dps, gqs;
    for (int i = 0; i < 100000; ++i) {  // a line far beyond any fixed buffer
        // i * 7 / 3 grows by 2 or 3 at each step, so neighbouring bases differ and run lengths
        // cannot shorten the line.
        longBases += "ACGT"[(i * 7 / 3) % 4];
        dps.push_back(i % 13);
        gqs.push_back((i / 5) % 3);
    }
    const GQBlock blocks[] = {
        makeBlock(0, "A", {5}, {10}, {0, 10, 100}, 10, 20),
        makeBlock(1000, "CCCCCCCCCCCC", std::vector<int32_t>(12, 40), std::vector<int32_t>(12, 99), {0, 99, 990}, 60,
                  100),
        makeBlock(7, longBases, dps, gqs, {0, 3, 30, 5, 40, 60}, 0, 5),
        makeBlock(12, "NN", {0, 0}, {0, 0}, {}, 0, 1),
        empty,
    };
    std::string text;
    for (const GQBlock& b : blocks) text += fgqb(b, "contig_7");
    text += "chr1\t5\t.\tA\tG\t.\t.\t.\n";
    MemoryIOHandle in(text.data(), text.size());
    for (const GQBlock& b : blocks) {
        GQBlock r;
        r.DPs = {1, 2, 3};  // stale contents are replaced
        char name[32];
        ASSERT_TRUE(r.readFGQB(&in, name, sizeof name));
        EXPECT_STREQ("contig_7", name);
        expectSame(b, r);
    }
    // Not an FGQB line: position kept, block reset at its end, name emptied.
    GQBlock r = blocks[1];
    // Seeking by 0 from the current position only reports the offset, to show later that nothing
    // was consumed.
    off_t at = in.seek(0, 1);
    char name[32] = "x";
    ASSERT_TRUE(r.readFGQB(&in, name, sizeof name));
    EXPECT_EQ(at, in.seek(0, 1));
    EXPECT_STREQ("", name);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(1012u, r.start);
    EXPECT_EQ(-1, r.minGQ);
    EXPECT_TRUE(r.bases.empty() && r.DPs.empty() && r.GQs.empty() && r.minPL.empty());
    // At the end of the input as well.
    std::string rest(in.data() + at, in.length() - at);
    MemoryIOHandle tail(rest.data(), 0);
    // True here does not mean that a block was read; a caller has to look at the name or at the
    // block.
    ASSERT_TRUE(r.readFGQB(&tail, name, sizeof name));
}

TEST(GQBlockTest, SignedNumbersAreAccepted)
{
    // A plus sign is both separator and sign: +4+-4 is 4 and then -4. Position 11 becomes start
    // 10, and A1 adds two bases up to end 12.
    const std::string line = "#FGQB\t+2\t+5\t-1\tc\t+11\tA1\t-3x+2\t+4+-4\t+1,-2\n";
    GQBlock b;
    char name[8];
    ASSERT_TRUE(b.parseFGQB(line.data(), line.size(), name, sizeof name));
    EXPECT_EQ(10u, b.start);
    EXPECT_EQ(12u, b.end);
    EXPECT_EQ((std::vector<int32_t>{-3, -3}), b.DPs);
    EXPECT_EQ((std::vector<int32_t>{4, -4}), b.GQs);
    EXPECT_EQ((std::vector<int32_t>{1, -2}), b.minPL);
}

TEST(GQBlockTest, MalformedLinesFail)
{
    // The rows vary a valid line of three bases at position 1, where A2, 5x3 and 5x3 each stand
    // for three entries. In the last row the start is 4294967294, so three bases would end at
    // 4294967297.
    const char* bad[] = {
        "#FGQB\t3\t1\t2\tc\t1\tA2\t5x3\t5x3\t0,1,2",         // no line end
        "#FGQB\t3\t1\t2\tc\t1\tA1\t5x3\t5x3\t0\n",          // too few bases
        "#FGQB\t3\t1\t2\tc\t1\tA3\t5x3\t5x3\t0\n",          // too many bases
        "#FGQB\t3\t1\t2\tc\t1\tA2\t5x2\t5x3\t0\n",          // too few DPs
        "#FGQB\t3\t1\t2\tc\t1\tA2\t5x3\t5x4\t0\n",          // too many GQs
        "#FGQB\t3\t1\t2\tc\t1\tA2\t5x3\t5x3\n",             // GQ list not ended by a tab
        "#FGQB\t3\t1\t2\tc\t1\tA2\t5x3\t5x3\t0,\n",         // dangling comma
        "#FGQB\t3\t1\t2\tc\t1\tA2\t5x3\t5x3\t0 1\n",        // junk in minPL
        "#FGQB\t3\t1\t2\tc\t1\tA2\t5x0+5x3\t5x3\t0\n",      // zero repeat
        "#FGQB\tx\t1\t2\tc\t1\tA2\t5x3\t5x3\t0\n",          // bad length
        "#FGQB\t-1\t1\t2\tc\t1\t\t\t\t\n",                  // negative length
        "#FGQB\t3\t1\t2\tc\t1\t2A\t5x3\t5x3\t0\n",          // run without a base
        "#FGQB\t3\t1\t2\tc\t1\tA2\t5x3+\t5x3\t0\n",         // trailing separator
        "#FGQB\t3\t1\t2\tc\n",                              // truncated
        "#FGQB\t3\t1\t2\tcontig_name_too_long\t1\tA2\t5x3\t5x3\t0\n",
        "#FGQB\t3\t1\t99999999999\tc\t1\tA2\t5x3\t5x3\t0\n",  // out of range
        "#FGQB\t3\t1\t2\tc\t0\tA2\t5x3\t5x3\t0\n",          // position 0 only for empty blocks
        "#FGQB\t3\t1\t2\tc\t4294967295\tA2\t5x3\t5x3\t0\n", // end beyond 32 bits
    };
    for (const char* line : bad) {
        GQBlock b;
        // Room for seven letters and the terminator: "c" fits, while the long contig name must be
        // refused, not cut.
        char name[8];
        EXPECT_FALSE(b.parseFGQB(line, std::strlen(line), name, sizeof name)) << line;
        MemoryIOHandle in(line, std::strlen(line));
        // The same line must fail through a handle too, and not pass as a line of another kind,
        // for which the result is true.
        EXPECT_FALSE(b.readFGQB(&in, name, sizeof name)) << line;
    }
}
