// Block invariants, trimming to the extended range, disjoint extended
// ranges of neighbours, region clipping and region coalescing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/PhaserTestUtil.h"
#include "base/Exception.h"

namespace {

using PHASER::PhaseBlock;
using PHASER::PhaseRegion;
using PHASER::PhaseRegionList;
using phasertest::block;

// Writes each variant as "pos:allele on haplotype 0/allele on haplotype 1:tag " so that a whole
// block compares as one string; a variant at 10 with alleles 0 and 1 and tag 8 gives "10:0/1:8 ".
// The haplotypes and tags are read by the variant's index, so a trim that shortened variants but
// not the parallel arrays would show up as shifted values.
std::string positions(const PhaseBlock& pb) {
    std::string s;
    for (size_t i = 0; i < pb.variants.size(); ++i)
        s += std::to_string(pb.variants[i].pos) + ":" + std::to_string(pb.haps[0][i]) + "/" +
             std::to_string(pb.haps[1][i]) + ":" + std::to_string(pb.variant_tags[i]) + " ";
    return s;
}

// The list order is part of the text, so the tests check the order of regions along with their
// bounds and flags.
std::string regions(const PhaseRegionList& l) {
    std::string s;
    for (const PhaseRegion& r : l)
        s += std::string(r.contig) + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" +
             std::to_string(r.flags) + " ";
    return s;
}

// The sixth value of a variant is its tag; the one at 20 leaves it out and is expected to read as
// 0. The distinct tags 8 and 16 show whether tags stay with their variants after a trim.
PhaseBlock threeVariants() {
    return block("chr1", 10, 41, {{10, 'A', "C", 0, 1, 8}, {20, 'G', "T", 1, 0}, {40, 'C', "A", 1, 0, 16}});
}

// The first row keeps every rule: rs 5 <= s 10 < e 20 <= re 25, with ext_s 8 <= s and ext_e 22 >=
// e. Each other row breaks just one of the five named conditions, so the message can only be
// matched by the check meant for it.
TEST(PhaseBlock, CheckNamesTheBrokenInvariant) {
    struct Case {
        uint32_t s, e, rs, re, ext_s, ext_e;
        const char* broken;
    } cases[] = {
        {10, 20, 5, 25, 8, 22, nullptr}, {20, 20, 5, 25, 8, 22, "s < e"},    {10, 20, 11, 25, 8, 22, "rs <= s"},
        {10, 20, 5, 19, 8, 22, "re >= e"}, {10, 20, 5, 25, 11, 22, "ext_s <= s"}, {10, 20, 5, 25, 8, 19, "ext_e >= e"},
    };
    for (const Case& c : cases) {
        PhaseBlock pb;
        pb.chr = "chr1";
        pb.s = c.s, pb.e = c.e, pb.rs = c.rs, pb.re = c.re, pb.ext_s = c.ext_s, pb.ext_e = c.ext_e;
        if (!c.broken) {
            EXPECT_NO_THROW(pb.check());
            continue;
        }
        // The catch is written out because the text of the exception matters too: it must contain
        // the broken condition. ADD_FAILURE is reached only when check() returns normally.
        try {
            pb.check();
            ADD_FAILURE() << c.broken << " passed";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.broken), std::string::npos) << e.what();
        }
    }
}

// The kept variants are those in the half-open range from ext_s to ext_e: 40 stays with ext_e 41
// and goes with ext_e 40. The last row has its bounds reversed and still keeps the variant at 40.
TEST(PhaseBlock, TrimToExt) {
    struct Case {
        uint32_t ext_s, ext_e;
        std::string kept;
    } cases[] = {
        {10, 41, "10:0/1:8 20:1/0:0 40:1/0:16 "},  // all inside: unchanged
        {11, 41, "20:1/0:0 40:1/0:16 "},          // the one before ext_s goes
        {0, 40, "10:0/1:8 20:1/0:0 "},            // ext_e is exclusive
        {41, 50, ""},                             // none at or after ext_s
        {20, 21, "20:1/0:0 "},
        // the first kept variant stays whatever ext_e says
        {40, 30, "40:1/0:16 "},
    };
    for (const Case& c : cases) {
        // trimToExt() changes the block in place, so each case starts from a new one.
        PhaseBlock pb = threeVariants();
        pb.ext_s = c.ext_s;
        pb.ext_e = c.ext_e;
        pb.trimToExt();
        EXPECT_EQ(positions(pb), c.kept) << c.ext_s << "-" << c.ext_e;
    }
}

// Traced for the first row: pb0's extension to 70 passes pb1's start at 60, so it is cut to 60;
// pb1's extension start is then raised from 30 to 60, and its variant at 30 is trimmed away. In
// the second row 45 is short of 60 and stays, and pb1's start rises to 45, which also drops the
// variant at 30.
TEST(PhaseBlock, FixPhaseBlockExt) {
    struct Case {
        const char* chr1;
        uint32_t ext_e0, s1, ext_s1;
        uint32_t want_ext_e0, want_ext_s1;
        std::string kept0, kept1;
    } cases[] = {
        // pb1 starts inside pb0's extension: pb0's ends there, pb1's starts there
        {"chr1", 70, 60, 30, 60, 60, "10:0/1:0 20:1/0:0 ", "60:1/0:0 "},
        // pb1 beyond pb0's extension: pb0 keeps it; pb1's is raised to it
        {"chr1", 45, 60, 30, 45, 45, "10:0/1:0 20:1/0:0 ", "60:1/0:0 "},
        // pb1's extension already after: unchanged
        {"chr1", 45, 60, 50, 45, 50, "10:0/1:0 20:1/0:0 ", "60:1/0:0 "},
        // other contig: nothing changes
        {"chr2", 70, 60, 15, 70, 15, "10:0/1:0 20:1/0:0 ", "30:1/0:0 60:1/0:0 "},
    };
    for (const Case& c : cases) {
        PhaseBlock pb0 = block("chr1", 10, 21, {{10, 'A', "C", 0, 1}, {20, 'G', "T", 1, 0}});
        PhaseBlock pb1 = block(c.chr1, 60, 61, {{30, 'A', "C", 1, 0}, {60, 'A', "C", 1, 0}});
        pb0.ext_e = c.ext_e0;
        pb1.s = c.s1;
        pb1.ext_s = c.ext_s1;
        PHASER::fixPhaseBlockExt(pb0, pb1);
        EXPECT_EQ(pb0.ext_e, c.want_ext_e0) << c.chr1 << " " << c.ext_e0;
        EXPECT_EQ(pb1.ext_s, c.want_ext_s1) << c.chr1 << " " << c.ext_e0;
        EXPECT_EQ(positions(pb0), c.kept0);
        EXPECT_EQ(positions(pb1), c.kept1);
    }
    // Block a ends at 30 but b starts at 20; blocks on one contig must not overlap before their
    // extensions can be separated.
    PhaseBlock a = block("chr1", 10, 30, {{10, 'A', "C", 0, 1}});
    PhaseBlock b = block("chr1", 20, 40, {{20, 'A', "C", 0, 1}});
    EXPECT_THROW(PHASER::fixPhaseBlockExt(a, b), RuntimeError);  // overlapping blocks
}

TEST(PhaseBlock, ClipRegionsBetweenBlocks) {
    PhaseBlock pb0 = block("chr1", 100, 200, {});
    PhaseBlock pb1 = block("chr1", 300, 400, {});
    // The reads of the two blocks overlap from 240 (pb1.rs) to 260 (pb0.re). Regions of the first
    // block must end by 240 and those of the second start no earlier than 260, so the shared
    // stretch belongs to neither.
    pb0.re = 260;
    pb1.rs = 240;
    auto list = [](std::vector<std::pair<uint32_t, uint32_t>> v) {
        PhaseRegionList l;
        for (auto p : v) l.push_back(PhaseRegion{"chr1", p.first, p.second, 1});
        return l;
    };
    // In a, 150-250 is cut to 150-240, while 245-300 and 250-300 start past 240 and are dropped.
    // In b, 230-250 ends before 260 and is dropped, and 250-270 becomes 260-270.
    PhaseRegionList a = list({{100, 150}, {150, 250}, {245, 300}, {250, 300}});
    PhaseRegionList b = list({{230, 250}, {250, 270}, {300, 400}});
    PHASER::clipRegionsBetweenBlocks(pb0, pb1, a, b);
    EXPECT_EQ(regions(a), "chr1:100-150/1 chr1:150-240/1 ");
    EXPECT_EQ(regions(b), "chr1:260-270/1 chr1:300-400/1 ");

    // every region of A starts at or after pb1's reads: A empties
    PhaseRegionList late = list({{240, 250}, {250, 300}});
    PhaseRegionList none;
    PHASER::clipRegionsBetweenBlocks(pb0, pb1, late, none);
    EXPECT_TRUE(late.empty());

    // With rs 0, a comparison of coordinates alone would empty the list; the differing contig must
    // leave it untouched.
    PhaseBlock other = block("chr2", 300, 400, {});
    other.rs = 0;
    PhaseRegionList keep = list({{100, 300}});
    PHASER::clipRegionsBetweenBlocks(pb0, other, keep, none);
    EXPECT_EQ(regions(keep), "chr1:100-300/1 ");
}

// The region 10-20 with flags 1 is appended after each last region. Equal flags merge to the
// larger end, so 5-15 grows to 20 and 5-25 stays. With other flags only the uncovered part is
// added, 15-20 after 5-15, and nothing after 5-25.
TEST(PhaseBlock, AppendPhaseRegion) {
    struct Case {
        PhaseRegion last;
        std::string after;
    } cases[] = {
        {{"chr1", 5, 15, 1}, "chr1:5-20/1 "},
        {{"chr1", 5, 15, 3}, "chr1:5-15/3 chr1:15-20/1 "},
        {{"chr1", 5, 25, 1}, "chr1:5-25/1 "},
        {{"chr1", 5, 25, 3}, "chr1:5-25/3 "},
        {{"chr1", 5, 10, 1}, "chr1:5-20/1 "},  // touching regions of equal flags join
        {{"chr1", 5, 9, 1}, "chr1:5-9/1 chr1:10-20/1 "},
        {{"chr2", 5, 15, 1}, "chr2:5-15/1 chr1:10-20/1 "},
    };
    for (const Case& c : cases) {
        PhaseRegionList l{c.last};
        PHASER::appendPhaseRegion(l, PhaseRegion{"chr1", 10, 20, 1});
        EXPECT_EQ(regions(l), c.after) << regions(PhaseRegionList{c.last});
    }
}

}  // namespace
