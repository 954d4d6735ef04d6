#include "algo/cnv/CNV.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../StageTestUtil.h"
#include "TestUtil.h"
#include "algo/cnv/Matrix.h"

namespace {

class CNVSetup : public stagetest::StageSetup<CNV> {
protected:
    CNVSetup() : StageSetup("CNV") {}
    void SetUp() override {
        StageSetup::SetUp();
        // Only the presence of a reference is checked at construction.
        ctx.reference = reinterpret_cast<FAHandle*>(1);
        bed = dir.path + "/t.bed";
        testutil::writeFile(bed, "chr1\t100\t200\tt1\nchr1\t300\t400\tt2\n");
    }
    void TearDown() override {
        cnv::cnvDebugLevel = 0;
        StageSetup::TearDown();
    }
    testutil::TempDir dir;
    std::string bed;
};

}  // namespace

TEST_F(CNVSetup, Refusals) {
    const std::string p = "CNV: ";
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"--kmax", "50", "--target", "B", "--create_pon", "o"}, p + "nmin should be larger than 4 * kmax."},
        {{"--target_min_split", "5", "--target", "B", "--create_pon", "o"},
         p + "Split size is too small to be feasible for CNV."},
        {{"--target_min_split", "-2"}, p + "target_min_split value -2 is not an integer >= -1.\n"},
        {{"--pon", "P", "--target", "B", "o"},
         p + "No need to specify --target when Panel of Normal (PoN) file is specified."},
        {{"--coverage", "C", "--target", "B", "--pon", "P", "o"},
         p + "No need to specify --target when coverage file is specified."},
        {{"--undo_splits", "none"}, p + "undoSplits option can only be 'prune' or 'sdundo'."},
        {{"--undo_splits", ""}, p + "undoSplits option can only be 'prune' or 'sdundo'."},
        {{"--create_pon", "o"}, p + "missing target file."},
        {{"--target", "B", "--create_pon"}, p + "missing output file"},
        {{"--target", "B", "--create_pon", "o", "extra"}, p + "extra argument after output"},
        {{"--target", "B", "o"},
         p + "You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create "
             "Panel of Normals."},
        {{"--create_pon", "--pon", "P", "--coverage", "C", "o"},
         p + "You should not define input Panel of Normals(PoN) file to create PoN."},
        {{"--create_pon", "--create_coverage", "--target", "B", "o"},
         p + "--create_pon and --create_coverage would write the panel and the read-count table to one file; give "
             "one of them."},
        {{"--nperm", "abc"}, p + "Invalid nperm value abc.\n"},
        {{"--alpha", "x"}, p + "Invalid alpha value x.\n"},
        {{"--nperm", "99"}, p + "nperm value 99 is not an integer >= 100.\n"},
        {{"--min_target_per_segment", "6"}, p + "min_target_per_segment value 6 is out of range [2, 5].\n"},
        {{"--min_median_target_percentile", "101"},
         p + "min_median_target_percentile value 101 is out of range [0.000000, 100.000000].\n"},
        {{"--outlier_median_sample_percentile", "51"},
         p + "outlier_median_sample_percentile value 51 is out of range [0.000000, 50.000000].\n"},
        {{"--truncate_percentile", "49.5"}, p + "truncate_percentile value 49.5 is out of range [0.000000, 49.000000].\n"},
        {{"--nmin", "99999999999"}, p + "nmin value 99999999999 is out of range.\n"},
        {{"--outlier_cutoff", "1e999"}, p + "outlier_cutoff value 1e999 is out of range.\n"},
        // Values that would divide by zero or leave tables empty later.
        {{"--kmax", "0"}, p + "kmax value 0 is not an integer >= 1.\n"},
        {{"--alpha", "-0.1"}, p + "alpha value -0.1 is out of range [0.000000, 1.000000].\n"},
        {{"--trim", "0"}, p + "trim value 0 is out of range (0.000000, 0.500000).\n"},
        {{"--trim", "0.5"}, p + "trim value 0.5 is out of range (0.000000, 0.500000).\n"},
        {{"--bogus", "1"}, p + "invalid option"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "B") a = bed;
        EXPECT_EQ("Error: " + c.want, error(args)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
}

TEST_F(CNVSetup, ContextChecks) {
    ctx.reference = nullptr;
    EXPECT_EQ("Error: CNV: missing reference", error({"--target", bed, "--create_pon", "o"}));
    ctx.reference = reinterpret_cast<FAHandle*>(1);
    ctx.readCache = nullptr;
    EXPECT_EQ("Error: CNV: You need to specify either the input BAM file(s) or input target weight file (use "
              "--coverage algo option).",
              error({"--target", bed, "--create_pon", "o"}));
    auto s = make({"--coverage", "C", "--create_coverage", "o"});
    EXPECT_TRUE(s->noReadInput);
    // A target file that cannot be loaded is an error, not an exit.
    ctx.readCache = cache.get();
    EXPECT_EQ("Error: CNV: Failed to load target file " + dir.path + "/none.bed",
              error({"--target", dir.path + "/none.bed", "--create_pon", "o"}));
}

TEST_F(CNVSetup, ModesAndValues) {
    auto pon = make({"--pon", "P", "--target_min_split", "-1", "out"});
    EXPECT_EQ("out.targetWeights", pon->targetWeights);
    EXPECT_EQ(-1, pon->targetMinSplit);
    auto cov = make({"--create_coverage", "--target", bed, "--target_min_split", "10", "out"});
    EXPECT_EQ("out", cov->targetWeights);
    EXPECT_TRUE(cov->targetIntervals != nullptr);
    auto create = make({"--create_pon", "--target", bed, "--undo_splits", "sdundo", "--kmax", "1", "--nmin", "5",
                        "--trim", "0.49", "out.h5"});
    EXPECT_EQ("out.h5.targetWeights", create->targetWeights);
    EXPECT_EQ("sdundo", create->undoSplits);
    EXPECT_EQ(0.49, create->trim);

    // 0x4 stays set whatever the mask; duplicates can be let in.
    struct Mask {
        const char* text;
        uint32_t want;
    } masks[] = {{"pass=all", CNV::kLockedFlagBits}, {"pass=UNMAP+DUP", CNV::kLockedFlagBits}, {"", 0x220604}};
    for (const Mask& m : masks) {
        auto s = make({"--pon", "P", "--read_flag_mask", m.text, "o"});
        EXPECT_EQ(m.want, s->readFlagMask) << m.text;
        EXPECT_TRUE(s->readFlagMask & 0x4);
    }
    std::vector<std::string> outs, ins;
    create->outputFiles(outs);
    create->inputFiles(ins);
    EXPECT_EQ(std::vector<std::string>({"out.h5", "out.h5.targetWeights"}), outs);
    EXPECT_EQ(std::vector<std::string>({bed}), ins);
}

TEST_F(CNVSetup, UsageAndDump) {
    ctx.mode = kModeUsage;
    testing::internal::CaptureStderr();
    make({});
    std::string usage = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, usage.find("Usage for CNV: Two algo modes: \n  1. Create Panel of Normal:\n"));
    EXPECT_NE(std::string::npos, usage.find("--algo CNV [algo_options] --target target.bed \\\n         "
                                            "--pon input_pon.h5 output_vcall\nOptions for CNV:\n"));
    // Only the six options with a help text are listed.
    for (const char* shown : {"--target ", "--target_padding", "--target_min_split", "--create_pon", "--coverage",
                              "--pon "})
        EXPECT_NE(std::string::npos, usage.find(shown)) << shown;
    for (const char* hidden : {"--create_coverage", "--kmax", "--debug", "--read_flag_mask", "--no_qc"})
        EXPECT_EQ(std::string::npos, usage.find(hidden)) << hidden;

    ctx.mode = kModeTraversal;
    ctx.commandLine = "driver -r ref.fa -i https://alice:hunter2@example.org/in.bam";
    testing::internal::CaptureStderr();
    make({"--debug", "1", "--pon", "P", "--min_median_target_percentile", "30", "o"});
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, cnv::cnvDebugLevel);
    EXPECT_NE(std::string::npos, dump.find("target = .\npadding = 250.\nsplit size = 500.\ncreatePON = False.\n"
                                           "pon = P.\nminTargetMedianPercentile = 30.\n"
                                           "max_zero_percentile_by_sample = 2.\nmax_Zero_percentile_by_target = 5.\n"
                                           "outlier_sample_median_percentile = 2.5.\ntruncate_percentile = 0.1.\n"
                                           "numEigenSamples = -1.\noutput file = o.\ntargetWeights = o.targetWeights.\n"));
    EXPECT_EQ(0u, dump.find("cmdline = "));
    EXPECT_EQ(std::string::npos, dump.find("hunter2"));
    EXPECT_NE(std::string::npos, dump.find("REDACTED"));
}

// Through the driver: the help lists the stage; refusals end the run with an
// error and no output.
TEST(CNVDriver, HelpAndRefusals) {
    testutil::TempDir dir;
    const std::string data = QUANDREL_SHARED_DATA;
    const std::string bed = dir.path + "/t.bed";
    testutil::writeFile(bed, "chr20_10M\t100000\t100500\tt1\n");
    const std::string io = " -r " + data + "/ref/ref.fa.gz -i " + data + "/D1/D1.bam";
    const std::string out = dir.path + "/out.h5";

    testutil::DriverRun list = testutil::runDriver("--help algo", dir.path);
    EXPECT_EQ(0, list.status);
    EXPECT_NE(std::string::npos, list.err.find("CNV")) << list.err;
    testutil::DriverRun usage = testutil::runDriver("--help algo CNV", dir.path);
    EXPECT_EQ(0, usage.status);
    EXPECT_EQ(0u, usage.err.find("Usage for CNV: Two algo modes:")) << usage.err;

    struct Case {
        std::string args;
        std::string message;
        bool statusOne;
    } cases[] = {
        {io + " --algo CNV --kmax 50 --target " + bed + " --create_pon " + out, "CNV: nmin should be larger than 4 * kmax.", true},
        {io + " --algo CNV --create_pon " + out, "CNV: missing target file.", true},
        {io + " --algo CNV --target " + dir.path + "/none.bed --create_pon " + out, "CNV: Failed to load target file", true},
        {" -i " + data + "/D1/D1.bam --algo CNV --target " + bed + " --create_pon " + out, "CNV: missing reference", true},
        {io + " --shard chr20_10M:1-100000 --algo CNV --target " + bed + " --create_pon " + out,
         "Algo CNV does not support sharded traversal mode", false},
        {io + " --algo CNV --target " + bed + " --create_pon " + out, "Need more target probes for CNV calling.", false},
    };
    for (const Case& c : cases) {
        testutil::DriverRun r = testutil::runDriver(c.args, dir.path);
        if (c.statusOne)
            EXPECT_EQ(1, r.status) << c.args << "\n" << r.err;
        else
            EXPECT_NE(0, r.status) << c.args << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << "\n" << r.err;
        EXPECT_FALSE(testutil::exists(out)) << c.args;
        EXPECT_FALSE(testutil::exists(out + ".targetWeights")) << c.args;
    }
}
