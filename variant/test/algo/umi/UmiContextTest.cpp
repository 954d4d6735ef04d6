// The UMI context: option application, set-up refusals, engine copies, the
// reference window and the duplex strand marks of read ends.
#include <gtest/gtest.h>

#include <memory>

#include "TestUtil.h"
#include "algo/Algo.h"
#include "algo/umi/BarcodeEccModelByMatch.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiTestUtil.h"
#include "base/Exception.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFHeader.h"

namespace {

// The two consensus blocks start from different values: the context overrides the simplex block,
// while the duplex block is left as it was built.
TEST(UmiContext, OptionsAndDefaults) {
    UmiContext uc(nullptr);
    EXPECT_EQ(uc.simplex.umi_tag, "");
    EXPECT_EQ(uc.simplex.min_base_qual, 10);
    EXPECT_EQ(uc.simplex.model.err_model_mode, 1);
    EXPECT_EQ(uc.simplex.model.err_model_train_min_base_qual, 25);
    EXPECT_EQ(uc.simplex.local_realign_nonoverlap, 0);
    EXPECT_EQ(uc.duplex.umi_tag, "XR");  // the duplex block keeps the plain defaults
    EXPECT_EQ(uc.duplex.min_base_qual, 0);
    EXPECT_EQ(uc.umi_ecc_dist, 1);

    // An unknown key is ignored. Numbers are read from their leading digits, so "2abc" gives 2 and
    // "x" gives 0, not the default of 1. A Levenshtein distance replaces the plain one by its
    // absolute value: -2 leaves umi_ecc_lev_dist at -2 and sets umi_ecc_dist to 2.
    struct Case {
        std::map<std::string, std::string> options;
        std::string tag;
        int eccDist, levDist, mode, minReads, minBaseQual, polish;
        std::string sizeTag;
    } cases[] = {
        {{{"bogus", "9"}}, "", 1, 0, 0, 1, 10, 1, "XZ"},
        {{{"umi_ecc_lev_dist", "-2"}}, "", 2, -2, 0, 1, 10, 1, "XZ"},
        {{{"umi_min_reads", "x"}}, "", 1, 0, 0, 0, 10, 1, "XZ"},
        {{{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}, {"umi_ecc_mode", "3"}, {"umi_min_base_qual", "20"},
          {"umi_polish_sc", "0"}, {"umi_group_size_tag", "GS"}, {"umi_min_reads", "2abc"}},
         "RX", 0, 0, 3, 2, 20, 0, "GS"},
    };
    for (const Case& c : cases) {
        UmiContext u(nullptr);
        u.setOptions(c.options);
        EXPECT_EQ(u.simplex.umi_tag, c.tag);
        EXPECT_EQ(u.umi_ecc_dist, c.eccDist);
        EXPECT_EQ(u.umi_ecc_lev_dist, c.levDist);
        EXPECT_EQ(u.umi_ecc_mode, c.mode);
        EXPECT_EQ(u.simplex.min_reads, c.minReads);
        EXPECT_EQ(u.simplex.min_base_qual, c.minBaseQual);
        EXPECT_EQ(u.umi_polish_sc, c.polish);
        EXPECT_EQ(u.simplex.group_size_tag, c.sizeTag);
    }
}

// Covers the step from options to barcode model: which type is built, with which settings, and
// which values are turned away before anything is built.
TEST(UmiContext, SetUpBuildsBarcodeModelAndRefusesWhatIsNotBuilt) {
    UmiContext exact(nullptr);
    exact.stageName = "Dedup";
    exact.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
    exact.initConsensus();
    ASSERT_NE(exact.barcodeModel(), nullptr);
    EXPECT_EQ(exact.barcodeModel()->tag(), "RX");
    // -1 means that nobody has decided yet whether the values are duplex; initConsensus must not
    // decide it.
    EXPECT_EQ(exact.barcodeModel()->dual(), -1);
    EXPECT_EQ(exact.simplex.duplex, 0);

    // The missing tag alone turns UMI grouping off, even though the distance keeps its default of
    // 1.
    UmiContext untagged(nullptr);
    untagged.initConsensus();
    EXPECT_EQ(untagged.barcodeModel(), nullptr);

    // A non-zero distance groups by match, with the options' settings.
    struct Match {
        std::map<std::string, std::string> options;
        int rna, dist, lev, mode;
    } matches[] = {
        {{}, 0, 1, 0, 0},
        {{{"umi_ecc_lev_dist", "-1"}}, 0, 1, 1, 0},
        {{{"umi_ecc_dist", "2"}, {"umi_ecc_mode", "-1"}}, 0, 2, 0, -1},
        {{}, 1, 1, 0, 10},
        {{{"umi_ecc_dist", "2"}}, 1, 2, 0, 90},
        {{{"umi_ecc_mode", "91"}}, 1, 1, 0, 91},
    };
    for (const Match& c : matches) {
        UmiContext uc(nullptr);
        uc.stageName = "Dedup";
        auto options = c.options;
        options["umi_tag"] = "RX";
        uc.setOptions(options);
        // Set after setOptions on purpose of order: the RNA mode is chosen in initConsensus, so
        // the flag only has to be there before that call.
        uc.rna = c.rna;
        uc.initConsensus();
        auto* m = dynamic_cast<BarcodeECCModelByMatch*>(uc.barcodeModel());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->tag(), "RX");
        EXPECT_EQ(m->dual(), -1);
        EXPECT_EQ(m->maxDistance(), c.dist);
        EXPECT_EQ(m->levenshtein(), c.lev);
        EXPECT_EQ(m->mode(), c.mode);
    }

    // Values whose arithmetic would wrap are refused, naming the value;
    // text without digits stays 0 like every other UMI option.
    struct Bad {
        const char* key;
        const char* value;
    } bad[] = {{"umi_ecc_dist", "99999999999"}, {"umi_ecc_dist", "1000000001"}, {"umi_ecc_lev_dist", "-2147483648"},
               {"umi_ecc_lev_dist", "1500000000"}, {"umi_ecc_mode", "-2147483648"}, {"umi_ecc_mode", "3000000000"}};
    for (const Bad& b : bad) {
        UmiContext uc(nullptr);
        uc.stageName = "Dedup";
        try {
            // The refusal comes from setOptions itself, before initConsensus could use the value.
            // The message repeats the text as it was given, so it also holds for numbers too large
            // for an int.
            uc.setOptions({{"umi_tag", "RX"}, {b.key, b.value}});
            ADD_FAILURE() << b.key << "=" << b.value;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Error: Dedup: invalid ") + b.key + " " + b.value);
        }
    }
    UmiContext lenient(nullptr);
    lenient.setOptions({{"umi_ecc_dist", "x"}, {"umi_ecc_mode", "1000000001"}, {"umi_ecc_lev_dist", "-1000000000"}});
    EXPECT_EQ(lenient.umi_ecc_mode, 1000000001);
    // "x" was read as 0, and then the absolute value of the Levenshtein distance took its place.
    // One thousand million is the largest distance accepted in this test.
    EXPECT_EQ(lenient.umi_ecc_dist, 1000000000);

    VCFHeader withModel, plain;
    withModel.addLine("consensus_mod_3", "AAAA");
    plain.addLine("umi_options", "umi_tag=RX");
    EXPECT_FALSE(has_consensus_model(withModel));
    EXPECT_FALSE(has_consensus_model(plain));
    VCFHeader first;
    first.addLine("consensus_mod_1", "AAAA");
    EXPECT_TRUE(has_consensus_model(first));
    UmiContext uc(nullptr);
    uc.stageName = "Dedup";
    uc.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
    EXPECT_THROW(uc.loadModels(withModel), InvalidArgument);
    // The same context is used again after the refusal, so a failed load must leave it able to
    // load a plain header. That load also builds the barcode model without a call to
    // initConsensus.
    uc.loadModels(plain);
    EXPECT_NE(uc.barcodeModel(), nullptr);
}

// A copy made for an engine borrows the barcode model and takes over the settings, but counts its
// own statistics. Only the owner prints them and releases the model.
TEST(UmiContext, EngineCopySharesModelAndKeepsOwnState) {
    auto stage = std::make_unique<UmiContext>(nullptr);
    stage->setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}, {"umi_min_reads", "3"}});
    stage->rmdup = 1;
    stage->debug = 1;
    stage->stageName = "Dedup";
    stage->initConsensus();
    BarcodeECCModelBase* model = stage->barcodeModel();
    {
        UmiContext copy(*stage, true);
        EXPECT_FALSE(copy.owner());
        EXPECT_EQ(copy.barcodeModel(), model);
        EXPECT_EQ(copy.simplex.min_reads, 3);
        EXPECT_EQ(copy.rmdup, 1);
        EXPECT_EQ(copy.stageName, "Dedup");
        copy.stats.nobs = 5;
        // Capturing starts inside the block so that it covers the copy's destructor, which runs at
        // the closing brace. With nobs at 5 and the debug flag set on the stage, a copy acting as
        // owner would print here.
        testing::internal::CaptureStderr();
    }
    // The copy printed nothing and left the model alone.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Reads through the model after the copy is gone, which would fail if the copy had deleted it.
    EXPECT_EQ(stage->barcodeModel()->tag(), "RX");
    EXPECT_EQ(stage->stats.nobs, 0);
    stage->stats.nobs = 4;
    testing::internal::CaptureStderr();
    // Destroying the owner prints the line. Its 4 is the stage's own count; the copy's 5 was not
    // added.
    stage.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "consensus stat: nobs 4 nsub 0 sub rate 0\n");
}

TEST(UmiContext, ReferenceWindow) {
    testutil::TempDir dir("qumi");
    std::string seq;
    // An eight-base pattern makes a window that is off by a few bases differ in its text. A shift
    // by a multiple of eight would look the same, so the start and end are checked as well.
    for (int i = 0; i < 300; ++i) seq += "ACGTTGCA"[i % 8];
    testutil::writeFile(dir / "ref.fa", ">c1\n" + seq + "\n");
    testutil::peer("samtools faidx " + testutil::shellQuote(dir / "ref.fa"), true);
    ASSERT_TRUE(testutil::exists(dir / "ref.fa.fai")) << "samtools faidx is required";
    FAHandle fa((dir / "ref.fa").c_str());
    AlgoContext ctx;
    ctx.reference = &fa;
    Shard shard;
    shard.contig = "c1";
    ctx.shard = shard;

    // The window is the request widened on both sides and cut to the contig: 250 to 290 with
    // padding 20 would be 230 to 310 and ends at 300. For 5 to 50 the start of -15 becomes 0. An
    // empty request is not padded at all.
    struct Case {
        int padding;
        Locus start, end;
        Locus wantStart, wantEnd;
    } cases[] = {
        {20, 5, 50, 0, 70},     // the window stops at the contig start
        {5, 100, 120, 90, 130}, // padding below 10 still pads by 10
        {20, 250, 290, 230, 300},  // and at the contig end
        {20, 40, 40, 0, 0},     // empty request: empty window
    };
    for (const Case& c : cases) {
        UmiContext uc(nullptr);
        uc.refPadding = c.padding;
        // The return value is the padded end, not the end that was asked for.
        EXPECT_EQ(uc.fetchRef(ctx, c.start, c.end), c.wantEnd);
        EXPECT_EQ(uc.refStart(), c.wantStart);
        EXPECT_EQ(uc.refEnd(), c.wantEnd);
        ASSERT_EQ(uc.refBases().size(), (size_t)(c.wantEnd - c.wantStart));
        EXPECT_EQ(std::string(uc.refBases().begin(), uc.refBases().end()),
                  seq.substr(c.wantStart, c.wantEnd - c.wantStart));
    }

    Shard other;
    other.contig = "c9";
    ctx.shard = other;
    UmiContext uc(nullptr);
    uc.stageName = "Dedup";
    try {
        uc.fetchRef(ctx, 10, 20);
        ADD_FAILURE() << "no error for an unknown contig";
    } catch (const RuntimeError& e) {
        // The message shows the padded window: with the default padding, 10 to 20 becomes -10 to
        // 40, and the start is cut to 0. The end stays at 40, as an unknown contig has no length
        // to cut it to.
        EXPECT_NE(std::string(e.what()).find("Dedup: Failed to fetch reference c9:0-40"), std::string::npos)
            << e.what();
    }
}

// The mark in bit 0x01 is set when the first read is read 1 and the UMI ends in -0, or when it is
// read 2 and the UMI ends in -1. With only a second read, the first is taken to be its opposite:
// 0x41 with AC-1 stands for a first read 0x81 and gives 0x01. Old marks are cleared in every case,
// so 0xd1 with AC-2 leaves 0x90.
TEST(UmiContext, DuplexStrandMarks) {
    struct Case {
        const char* umi;
        int firstFlag;   // 0: no first read
        int secondFlag;  // 0: no second read
        int protocol;
        uint8_t bitsIn, bitsOut;
    } cases[] = {
        {"AC-0", 0x41, 0x81, 0, 0x40, 0x01},
        {"AC-0", 0x81, 0x41, 0, 0x40, 0x00},
        {"AC-1", 0x81, 0x41, 0, 0x00, 0x01},
        {"AC-1", 0x41, 0, 0, 0xd0, 0x90},
        {"AC-1", 0, 0x41, 0, 0x00, 0x01},  // only the second read: through it
        {"AC-0", 0, 0x81, 0, 0x40, 0x01},
        {"AC-0", 0, 0x41, 0, 0x00, 0x00},
        {"AC-2", 0x41, 0x81, 0, 0xd1, 0x90},  // only secondary/supplementary bits stay
        {nullptr, 0x41, 0x81, 0, 0x51, 0x10},
        {"AC-0", 0x41, 0x81, 1, 0x40, 0x00},  // another protocol marks nothing
    };
    UmiContext uc(nullptr);
    uc.setOptions({{"umi_tag", "RX"}});
    umitest::Reads reads;
    for (const Case& c : cases) {
        // The context is shared by all cases, so the protocol has to be set again each time.
        uc.simplex.duplex_umi_protocol = c.protocol;
        PairInfo p;
        p.first = c.firstFlag ? reads.add("t", c.firstFlag, 10, c.umi) : nullptr;
        p.second = c.secondFlag ? reads.add("t", c.secondFlag, 50, c.umi) : nullptr;
        p.strandBits = c.bitsIn;
        uc.setDuplexStrand(p);
        EXPECT_EQ(p.strandBits, c.bitsOut) << (c.umi ? c.umi : "-") << " " << c.firstFlag << " " << c.secondFlag;
        // A single read and a pair that holds only its first read go through different overloads
        // and must get the same mark. Cases without a first read have nothing to compare.
        if (c.firstFlag) {
            SingleInfo s;
            s.read = p.first;
            s.strandBits = c.bitsIn;
            uc.setDuplexStrand(s);
            PairInfo alone;
            alone.first = p.first;
            alone.strandBits = c.bitsIn;
            uc.setDuplexStrand(alone);
            EXPECT_EQ(s.strandBits, alone.strandBits);
        }
    }
}

} // namespace
