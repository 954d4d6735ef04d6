// The phased VCF, the extension VCF and BED lines written from hand-made
// blocks over a small indexed input.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/phaser/PhasedOutput.h"
#include "algo/phaser/PhaserTestUtil.h"
#include "base/Exception.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"

namespace {

using phasertest::block;
using PHASER::PhasedOutput;
using PHASER::PhaseRegion;
using phasertest::Outputs;
using testutil::lines;
using testutil::readFile;

// Records around one block of chr1 at [999, 1090), extended to [999, 1100).
const std::vector<std::string> kRecords = {
    "chr1 500 . A C . PASS . GT 0|1",
    "chr1 995 . ACGTACGTAC A . PASS . GT 0|1",
    "chr1 1000 . A C . PASS DP=3 GT:AD:PS 0/1:5,5:77",
    "chr1 1010 . G T . PASS . GT 1/1",
    "chr1 1020 . GA G . PASS . GT 0/1",
    "chr1 1030 . C T . PASS . GT 0/1",
    "chr1 1040 . T A,G . PASS . GT 1/2",
    "chr1 1050 . T A . PASS . GT 0/1",
    "chr1 1060 . C G . PASS . GT:AD 0|1:9",
    "chr1 1070 . A C . PASS . GT ./.",
    "chr1 1080 . A C . PASS . GT 0/1",
    "chr1 1085 . A C . PASS . GT:AD:DP 0/1",
    "chr1 2000 . A C . PASS . GT:PS 0|1:5",
    "chr2 10 . A C . PASS . GT 1|0",
};

// Block positions are zero-based and so one below the record's POS: 999 matches the record at
// 1000. Allele 0 is the reference and higher numbers index the alternates, one letter each, so
// "AG" with 1 and 2 stands for A on one haplotype and G on the other.
PHASER::PhaseBlock blockOfRecords() {
    PHASER::PhaseBlock pb = block("chr1", 999, 1090,
                                  {{999, 'A', "C", 1, 0},
                                   {1019, 'G', "A", 0, 1},              // an indel in the input
                                   {1029, 'C', "T", 1, 1},              // homozygous in the block
                                   {1039, 'T', "AG", 1, 2},
                                   {1049, 'T', "C", 1, 0},              // other alternate than the input's
                                   {1059, 'C', "G", 1, 0, PHASER::kTagPoor},
                                   {1079, 'A', "C", 1, -1},             // a missing allele
                                   {1084, 'A', "C", 0, 1},
                                   {1089, 'G', "T", 0, 1}});            // not in the input
    // The extension runs ten bases past the block's end at 1090, which lets the test tell the two
    // bounds apart.
    pb.ext_e = 1100;
    return pb;
}

// Writing the block also writes the unphased records before it, here those at 500 and 995, and
// moves the start of the listed region to 1100. The caller then writes what is left, contig by
// contig in input order, so each record comes out once.
TEST(PhasedOutput, BlockAndTheRangesAroundIt) {
    Outputs o;
    o.open(kRecords);
    o.out->unphasedRegions.emplace_back("chr1", 0, 100000);
    PHASER::PhaseBlock pb = blockOfRecords();
    o.out->writeOutPhaseBlock(pb);
    ASSERT_EQ(o.out->unphasedRegions.size(), 1u);
    EXPECT_EQ(o.out->unphasedRegions.front().start, 1100u);
    o.out->writeUnphasedRegion("chr1", 1100, 100000);
    o.out->writeUnphasedRegion("chr2", 0, 50000);
    o.finish();
    // Inside the block, a matched heterozygous record takes the block's alleles and phase set: 0/1
    // with PS 77 becomes 1|0 with PS 1000. Records that don't match keep their alleles but are
    // written with a slash. Outside the block old phasing is removed as well, so 0|1:5 at 2000
    // becomes 0/1 without PS.
    const std::vector<std::string> want = {
        "chr1 500 . A C . PASS . GT 0/1",
        "chr1 995 . ACGTACGTAC A . PASS . GT 0/1",  // once, before the block
        "chr1 1000 . A C . PASS DP=3 GT:AD:PS 1|0:5,5:1000",
        "chr1 1010 . G T . PASS . GT:PS 1|1:1000",  // homozygous call joins the phase set
        "chr1 1020 . GA G . PASS . GT 0/1",
        "chr1 1030 . C T . PASS . GT 0/1",
        "chr1 1040 . T A,G . PASS . GT:PS 1|2:1000",
        "chr1 1050 . T A . PASS . GT 0/1",
        "chr1 1060 . C G . PASS . GT:AD 0/1:9",  // poor: as an unmatched het
        "chr1 1070 . A C . PASS . GT ./.",        // missing alleles stay missing
        "chr1 1080 . A C . PASS . GT 0/1",
        "chr1 1085 . A C . PASS . GT:AD:DP:PS 0|1:.:.:1000",  // dropped trailing values keep PS in place
        "chr1 2000 . A C . PASS . GT 0/1",
        "chr2 10 . A C . PASS . GT 1/0",
    };
    EXPECT_EQ(o.body("out.vcf"), want);
    // These lines come from the block's own variants, not from the input, so the one at 1090
    // appears without an input record and 1020 shows G to A where the input has a deletion. Eight
    // of the nine variants are written; the one tagged poor, at 1060, is left out. The missing
    // allele at 1080 takes the value of the other, giving 1/1.
    const std::vector<std::string> ext = {
        "chr1 1000 . A C . . . GT:PS 1|0:1000", "chr1 1020 . G A . . . GT:PS 0|1:1000",
        "chr1 1030 . C T . . . GT:PS 1/1:1000", "chr1 1040 . T A,G . . . GT:PS 1|2:1000",
        "chr1 1050 . T C . . . GT:PS 1|0:1000", "chr1 1080 . A C . . . GT:PS 1/1:1000",
        "chr1 1085 . A C . . . GT:PS 0|1:1000", "chr1 1090 . G T . . . GT:PS 0|1:1000",
    };
    EXPECT_EQ(o.body("ext.vcf"), ext);
    EXPECT_TRUE(testutil::exists(o.dir / "out.vcf.idx"));
}

// With no variants there is no phase set to give, so even the homozygous call inside the block
// gets no PS, and the phased input calls come out with slashes.
TEST(PhasedOutput, BlockWithoutVariantsWritesItsRangeUnphased) {
    Outputs o;
    o.open({"chr1 1000 . A C . PASS . GT:PS 0|1:3", "chr1 1010 . G T . PASS . GT 1|1"});
    o.out->unphasedRegions.emplace_back("chr1", 0, 100000);
    PHASER::PhaseBlock pb = block("chr1", 999, 1020, {});
    o.out->writeOutPhaseBlock(pb);
    // The start is read back from the region list because writing the block has moved it; the list
    // must not be empty here.
    o.out->writeUnphasedRegion("chr1", o.out->unphasedRegions.front().start, 100000);
    o.finish();
    EXPECT_EQ(o.body("out.vcf"), (std::vector<std::string>{"chr1 1000 . A C . PASS . GT 0/1",
                                                           "chr1 1010 . G T . PASS . GT 1/1"}));
    EXPECT_TRUE(o.body("ext.vcf").empty());
}

// The start 999 counts from zero and gives "1000", the POS of the first record. A block without
// variants has an empty phase set, which the extension writer treats as nothing to write unless
// forced.
TEST(PhasedOutput, PhaseSetIsTheOneBasedBlockStart) {
    EXPECT_EQ(block("chr1", 999, 1000, {{999, 'A', "C", 0, 1}}).phaseSet(), "1000");
    EXPECT_EQ(block("chr1", 999, 1000, {}).phaseSet(), "");
}

// Two different alleles are joined by a bar, equal ones by a slash. A missing allele takes the
// other one's value, and two missing ones become 0/0. Without alternates the reference base is
// repeated as ALT. An empty phase set suppresses the record; with force it is written as plain GT,
// unphased.
TEST(PhasedOutput, ExtensionRecords) {
    struct Case {
        std::string alts;
        int g0, g1;
        std::string ps;
        bool force;
        std::string line;
    } cases[] = {
        {"CT", 1, 2, "1000", false, "chr1 1000 . A C,T . . . GT:PS 1|2:1000"},
        {"CT", 1, 1, "1000", false, "chr1 1000 . A C,T . . . GT:PS 1/1:1000"},
        {"C", -1, -1, "1000", false, "chr1 1000 . A C . . . GT:PS 0/0:1000"},
        {"C", -1, 1, "1000", false, "chr1 1000 . A C . . . GT:PS 1/1:1000"},
        {"", 0, 0, "1000", false, "chr1 1000 . A A . . . GT:PS 0/0:1000"},
        {"CT", 1, 2, "", true, "chr1 1000 . A C,T . . . GT 1/2"},
        {"CT", 1, 2, "", false, ""},
    };
    // Only the directory and the reading back of o are used here; the test opens its own writer on
    // a separate file.
    Outputs o;
    GenomeIndex::Param ip;
    ip.format = "vcf";
    VCFWriter w("VariantPhaser", ip);
    w.open((o.dir / "ext2.vcf").c_str());
    VCFHeader eh;
    eh.addSample("S1");
    w.writeHeader(&eh);
    w.beginContig("chr1");
    std::vector<std::string> want;
    for (const Case& c : cases) {
        PHASER::PhaseBlock pb = block("chr1", 999, 1000, {{999, 'A', c.alts, c.g0, c.g1}});
        PHASER::writeExtRecord(&w, pb.variants[0], c.ps, {c.g0, c.g1}, c.force);
        // An empty expected line means that no record is written, so it adds nothing to the list.
        // All the cases share one position, and the output is compared in the order of the cases.
        if (!c.line.empty()) want.push_back(c.line);
    }
    w.finishContig();
    w.close();
    EXPECT_EQ(o.body("ext2.vcf"), want);
}

// Both bounds are printed one lower than stored, 100 and 201 as 99 and 200. The flags are bits: 1
// selects PHASED over UNPHASED, and the others add names, so 6 (2 + 4) gives
// UNPHASED,LOWCOV,PHASEBIAS and 31 sets all five.
TEST(PhasedOutput, BedLines) {
    struct Case {
        uint8_t flags;
        bool tag;
        std::string line;
    } cases[] = {
        {1, false, "chr1\t99\t200\n"},
        {1, true, "chr1\t99\t200\tPHASED\n"},
        {6, true, "chr1\t99\t200\tUNPHASED,LOWCOV,PHASEBIAS\n"},
        {31, true, "chr1\t99\t200\tPHASED,LOWCOV,PHASEBIAS,POOR,EXT_LOWCOV\n"},
    };
    for (const Case& c : cases) {
        // New outputs for each case leave exactly one line in out.bed to compare.
        Outputs o;
        o.open({}, c.tag);
        PhaseRegion r{"chr1", 100, 201, c.flags};
        EXPECT_EQ(o.out->bedWanted(r), c.tag || c.flags == 1);
        o.out->printBedRegion(r);
        o.finish();
        EXPECT_EQ(readFile(o.dir / "out.bed"), c.line);
    }
}

// The rows have a GT format without a sample value, no format column at all, and a format without
// GT.
TEST(PhasedOutput, BadRecordsNameTheFile) {
    struct Case {
        std::string record, message;
    } cases[] = {
        {"chr1 1000 . A C . PASS . GT", "Missing samples in the vcf file."},
        {"chr1 1000 . A C . PASS .", "Missing samples in the vcf file."},
        {"chr1 1000 . A C . PASS . AD 3,4", "Missing valid GT in the vcf file."},
    };
    for (const Case& c : cases) {
        Outputs o;
        o.open({c.record});
        // Opening stays outside the try block: the bad record is expected to be noticed only when
        // its range is written. The message must carry the reason, the input path and the
        // one-based position.
        try {
            o.out->writeUnphasedRegion("chr1", 0, 100000);
            ADD_FAILURE() << c.record << " was written";
        } catch (const InvalidArgument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            EXPECT_NE(what.find(o.dir / "in.vcf.gz"), std::string::npos) << what;
            EXPECT_NE(what.find("chr1:1000"), std::string::npos) << what;
        }
    }
}

}  // namespace
