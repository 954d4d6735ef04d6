// The TNsnv stage as the driver builds it: options, samples, debug loci and
// the tables each stage builds for itself.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/TNsnv.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

// Apart from the file-local names of the other files of a unity batch.
namespace tnsnvtest {

namespace {

// Builds TNsnv stages in process from plain argument lists and checks what the constructor left in
// their fields; nothing here runs a traversal. A test first calls inputsOf, which opens the BAMs
// and fills the shared context, then make, which constructs a stage from that context, or error,
// which reports why construction was refused. The stage also depends on two process-wide states,
// getopt's optind and the dbgloc environment variable, so both have to be right before make is
// called.
const std::string kData = QUANDREL_SHARED_DATA;

// Owns everything the context points to. The BAM handles are raw pointers and the cache is built
// over them, so wherever inputs are replaced the cache goes first, then the handles, then the
// vector is cleared.
class TNsnvTest : public testing::Test {
protected:
    void SetUp() override {
        reference.reset(new FAHandle((kData + "/ref/ref.fa.gz").c_str()));
        ctx.mode = kModeTraversal;
        ctx.tempDir = tmp.path;
    }
    // An ASSERT that fails in DebugLoci returns before that test's own unsetenv, so the variable
    // is cleared here too; otherwise later tests in the process would build stages with debug
    // loci.
    void TearDown() override {
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
        unsetenv("dbgloc");
    }
    // The run's inputs: "T" the tumour, "N" the normal, "" none; ref: with -r.
    void inputsOf(const std::string& which, bool ref = true) {
        // Any letter but T opens the normal. Handles are appended in letter order, and a second
        // call adds to the first, so callers that want a new set must clear inputs themselves.
        for (char c : which)
            inputs.push_back(BAMHandle::create((kData + (c == 'T' ? "/DS1/tumor.bam" : "/DS1/normal.bam")).c_str(),
                                               nullptr, 1));
        // With no inputs an existing cache stays in place, and the context would go on pointing to
        // it; hence the reset in the tests that loop over input sets.
        if (!inputs.empty()) cache.reset(new ReadCache(inputs, modifiers));
        ctx.readCache = cache.get();
        ctx.reference = ref ? reference.get() : nullptr;
        // Only a run with neither reference nor BAM is a non-traversal one, which is what the
        // merge cases need.
        ctx.mode = ref || cache ? kModeTraversal : kModeNonTraversal;
    }
    std::unique_ptr<TNsnv> make(std::vector<std::string> args) {
        args.insert(args.begin(), "TNsnv");
        testutil::ArgVector v(args);
        // getopt keeps its scan position in this global. Without the reset, a second stage made in
        // the same process would start parsing where the first one stopped.
        optind = 1;
        return std::unique_ptr<TNsnv>(new TNsnv(ctx, v.argc(), v.argv()));
    }
    // Gives an empty string when the stage is built without complaint. Exceptions of other types
    // pass through and fail the test.
    std::string error(const std::vector<std::string>& args) {
        try {
            make(args);
        } catch (const InvalidArgument& e) {
            return e.what();
        }
        return "";
    }

    testutil::TempDir tmp;
    std::unique_ptr<FAHandle> reference;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    // Holds plain pointers to the reference and cache above, set by inputsOf; it has to be called
    // again once either is replaced.
    AlgoContext ctx;
};

}  // namespace

// The first two cases show that --pon_sample and --tumor_sample write the same field and the later
// one wins: X is overwritten by DS1_TUMOR in either order.
TEST_F(TNsnvTest, OptionValues) {
    inputsOf("TN");
    struct Case {
        std::vector<std::string> args;
        std::function<void(const TNsnv&)> check;
    } cases[] = {
        {{"--normal_sample", "DS1_NORMAL", "--pon_sample", "X", "--tumor_sample", "DS1_TUMOR", "o.vcf"},
         [](const TNsnv& s) { EXPECT_EQ(s.tumorSample, "DS1_TUMOR"); }},
        {{"--normal_sample", "DS1_NORMAL", "--tumor_sample", "X", "--pon_sample", "DS1_TUMOR", "o.vcf"},
         [](const TNsnv& s) { EXPECT_EQ(s.tumorSample, "DS1_TUMOR"); }},
        {{"--normal_sample", "DS1_NORMAL", "--tumor_sample", "DS1_TUMOR", "o.vcf"},
         [](const TNsnv& s) {
             // Single-precision defaults, widened.
             EXPECT_EQ(s.minNormalLod, 2.200000047683716);
             EXPECT_EQ(s.powerAlleleFrac, 0.30000001192092896);
             EXPECT_EQ(TNsnv::kErrorRate, 0.0010000000474974513);
             EXPECT_EQ(s.maxAltMapq, 20);
             EXPECT_EQ(s.readFlagMask, 0x360704u);
             EXPECT_EQ(s.contaminationFloor, double(0.02f));
             // Indices follow the order of the inputs, here tumour then normal.
             EXPECT_EQ(s.tumorSampleIndex, 0);
             EXPECT_EQ(s.normalSampleIndex, 1);
             EXPECT_EQ(s.outputs[TNsnv::kVcf], "o.vcf");
         }},
        {{"--normal_sample", "DS1_NORMAL", "--tumor_sample", "DS1_TUMOR", "--max_alt_mapq", "255",
          "--min_cell_mutation_frac", "0.1", "--min_normal_lod", "1e39", "--min_base_qual", "abc", "--cosmic", "c1",
          "--cosmic", "c2", "--power_out", "p.wig", "-d", "db.vcf", "o.vcf"},
         [](const TNsnv& s) {
             // The top of the accepted range; Refusals has 300 and -1 turned down.
             EXPECT_EQ(s.maxAltMapq, 255);
             // The value passes through single precision, so it equals 0.1f widened and not the
             // double 0.1.
             EXPECT_EQ(s.contaminationFloor, double(0.1f));
             // Beyond the float range (about 3.4e38) yet kept exactly, so this option is read as a
             // double, unlike --min_tumor_lod, which refuses the same text.
             EXPECT_EQ(s.minNormalLod, 1e39);
             EXPECT_EQ(s.minBaseQual, 0) << "text that is no number reads as 0";
             EXPECT_EQ(s.cosmicPaths, (std::vector<std::string>{"c1", "c2"}));
             EXPECT_EQ(s.outputs[TNsnv::kPower], "p.wig");
             EXPECT_EQ(s.dbsnpPath, "db.vcf");
         }},
    };
    for (Case& c : cases) {
        std::unique_ptr<TNsnv> s = make(c.args);
        c.check(*s);
    }
}

TEST_F(TNsnvTest, MergeOptions) {
    inputsOf("", false);
    struct Case {
        std::vector<std::string> args;
        // The last of --merge_txt and --merge_vcf decides, wherever --merge stands; with neither
        // given it is 0.
        int mergeTxt;
    } cases[] = {
        {{"--merge", "out", "p1"}, 0},
        {{"--merge", "--merge_txt", "out", "p1"}, 1},
        {{"--merge", "--merge_txt", "--merge_vcf", "out", "p1", "p2"}, 0},
        {{"--merge_vcf", "--merge_txt", "--merge", "out", "p1"}, 1},
    };
    for (Case& c : cases) {
        std::unique_ptr<TNsnv> s = make(c.args);
        EXPECT_EQ(s->mergeTxt, c.mergeTxt);
        EXPECT_TRUE(s->mergeMode);
    }
}

TEST_F(TNsnvTest, Refusals) {
    struct Case {
        const char* inputs;
        bool ref;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"T", true, {"--tumor_sample", "DS1_TUMOR", "--max_alt_mapq", "300", "o.vcf"},
         "TNsnv: invalid max_alt_mapq 300"},
        {"T", true, {"--tumor_sample", "DS1_TUMOR", "--max_alt_mapq", "-1", "o.vcf"}, "TNsnv: invalid max_alt_mapq -1"},
        {"T", true, {"--tumor_sample", "DS1_TUMOR", "--min_base_qual", "99999999999", "o.vcf"},
         "TNsnv: invalid min_base_qual 99999999999"},
        {"T", true, {"--tumor_sample", "DS1_TUMOR", "--min_tumor_lod", "1e39", "o.vcf"},
         "TNsnv: invalid min_tumor_lod 1e39"},
        {"T", true, {"--tumor_sample", "DS1_TUMOR", "--max_normal_alt_frac", "1e999", "o.vcf"},
         "TNsnv: invalid max_normal_alt_frac 1e999"},
        {"T", true, {"--tumor_sample", "DS1_TUMOR", "--no_such", "o.vcf"}, "TNsnv: unknown option"},
        {"T", true, {"--tumor_sample", "DS1_TUMOR"}, "TNsnv: missing output file"},
        {"T", true, {"--tumor_sample", "DS1_TUMOR", "a.vcf", "b.vcf"}, "TNsnv: extra argument after output"},
        {"T", true, {"--merge", "a.vcf", "b.vcf"}, "TNsnv: --merge must not have input reference or bam files"},
        {"", false, {"--merge", "a.vcf"}, "TNsnv: no partial files for merge"},
        {"T", false, {"--tumor_sample", "DS1_TUMOR", "o.vcf"}, "TNsnv: Missing reference"},
        {"", false, {"--tumor_sample", "DS1_TUMOR", "o.vcf"}, "TNsnv: Missing reference and bam input"},
        {"", true, {"--tumor_sample", "DS1_TUMOR", "o.vcf"}, "TNsnv: Missing bam input"},
        // The tumour check comes before the check for samples not used.
        {"N", true, {"--tumor_sample", "DS1_TUMOR", "o.vcf"},
         "TNsnv: tumor sample SM tag \"DS1_TUMOR\" is not present in the bam file"},
        {"TN", true, {"--detect_pon", "o.vcf"}, "TNsnv: multiple tumor sample id"},
        {"TN", true, {"--tumor_sample", "DS1_TUMOR", "o.vcf"},
         "TNsnv: the input bam file has SM tags that are not being used"},
        {"T", true, {"--tumor_sample", "DS1_TUMOR", "--normal_sample", "DS1_N", "o.vcf"},
         "TNsnv: normal sample SM tag \"DS1_N\" is not present in the bam file"},
    };
    for (Case& c : cases) {
        // Needed before the handles are deleted, and also for the cases without inputs, where
        // inputsOf would otherwise keep the previous cache and its traversal mode.
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
        inputs.clear();
        inputsOf(c.inputs, c.ref);
        const std::string e = error(c.args);
        // A stage that is wrongly accepted yields an empty string, which contains none of the
        // messages, so it fails here as well.
        EXPECT_NE(e.find(c.message), std::string::npos) << e << " / " << testing::PrintToString(c.args);
    }
}

TEST_F(TNsnvTest, DetectPonTakesTheOnlySample) {
    inputsOf("N");
    std::unique_ptr<TNsnv> s = make({"--detect_pon", "o.vcf"});
    EXPECT_EQ(s->tumorSample, "DS1_NORMAL");
    EXPECT_EQ(s->tumorSampleIndex, 0);
}

TEST_F(TNsnvTest, DebugLoci) {
    inputsOf("T");
    // The variable is read during construction, so it is set before make. The reversed range
    // chr3:9-1 is dropped, which leaves two loci, and #3 sets the level.
    setenv("dbgloc", "chr1:100-200,chr2:5,chr3:9-1,#3", 1);
    std::unique_ptr<TNsnv> s = make({"--tumor_sample", "DS1_TUMOR", "o.vcf"});
    ASSERT_EQ(s->debugLoci.size(), 2u);
    EXPECT_EQ(s->debugLevel, 3);
    EXPECT_EQ(s->debugLoci[0].contig, "chr1");
    // Loci are written 1-based and inclusive but held 0-based and half-open: 100-200 becomes 99 to
    // 200, and the single position 5 becomes 4 to 5.
    EXPECT_EQ(s->debugLoci[0].start, 99u);
    EXPECT_EQ(s->debugLoci[0].end, 200u);
    EXPECT_EQ(s->debugLoci[1].contig, "chr2");
    EXPECT_EQ(s->debugLoci[1].start, 4u);
    EXPECT_EQ(s->debugLoci[1].end, 5u);

    // A bare contig name counts as one locus, and without a # part the level is 1.
    setenv("dbgloc", "chr20_10M", 1);
    s = make({"--tumor_sample", "DS1_TUMOR", "o.vcf"});
    ASSERT_EQ(s->debugLoci.size(), 1u);
    EXPECT_EQ(s->debugLevel, 1);

    unsetenv("dbgloc");
    s = make({"--tumor_sample", "DS1_TUMOR", "o.vcf"});
    EXPECT_TRUE(s->debugLoci.empty());
    EXPECT_EQ(s->debugLevel, 0);
}

// Two stages of one run keep their own quality cut and VCF switch.
TEST_F(TNsnvTest, StagesKeepTheirOwnSettings) {
    inputsOf("T");
    std::unique_ptr<TNsnv> a = make({"--tumor_sample", "DS1_TUMOR", "--min_base_qual", "30", "--more_info_in_vcf", "a.vcf"});
    std::unique_ptr<TNsnv> b = make({"--tumor_sample", "DS1_TUMOR", "b.vcf"});
    // Both stages are alive here. Quality 20 fails the cut of 30 in the first and passes the
    // default in the second, which a table shared between them could not give.
    EXPECT_EQ(a->tables.qualPass[20], 0);
    EXPECT_EQ(b->tables.qualPass[20], 1);
    EXPECT_TRUE(a->outputSettings.moreInfo);
    EXPECT_FALSE(b->outputSettings.moreInfo);
}

TEST_F(TNsnvTest, PowersOfAPosition) {
    for (const char* which : {"T", "TN"}) {
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
        inputs.clear();
        inputsOf(which);
        std::vector<std::string> args = {"--tumor_sample", "DS1_TUMOR", "o.vcf"};
        // With both BAMs open the normal has to be named, or the stage is refused for an unused SM
        // tag.
        if (std::string(which) == "TN") args.insert(args.begin(), {"--normal_sample", "DS1_NORMAL"});
        std::unique_ptr<TNsnv> s = make(args);
        for (uint8_t flags : {0, 1, 2, 3}) {
            LocusCall c;
            c.tumor_depth = 40;
            c.normal_depth = 12;
            c.site_flags = flags;
            s->fillPowers(c);
            EXPECT_EQ(c.tumor_power, s->tumorPower.getPower(40));
            EXPECT_EQ(c.normal_power_nsp, s->normalPower.getPower(12));
            EXPECT_EQ(c.normal_power_wsp, s->dbsnpNormalPower.getPower(12));
            // Just the value 1 selects the dbsnp power; 0, 2 and 3 all take the other one, so
            // testing the low bit alone would be wrong for 3.
            EXPECT_EQ(c.normal_power, flags == 1 ? c.normal_power_wsp : c.normal_power_nsp);
            // Keeps the check above meaningful: if the two powers were equal at depth 12, a wrong
            // choice would go unseen.
            EXPECT_NE(c.normal_power_wsp, c.normal_power_nsp);
            // Without a normal the normal powers are still filled in, but the combined power is
            // the tumour's alone.
            if (s->hasNormal())
                EXPECT_EQ(c.power, c.tumor_power * c.normal_power);
            else
                EXPECT_EQ(c.power, c.tumor_power);
            // trackPower has to agree with the power fillPowers stored, for each flag value and
            // with or without a normal.
            EXPECT_EQ(s->trackPower(c), c.power);
        }
    }
}

}  // namespace tnsnvtest
