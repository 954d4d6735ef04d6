// --algo GVCFtyper set-up through the driver: the usage, the input list from
// options, positional arguments and standard input, repeated inputs, option
// checks with their messages, the merge of partial outputs; the statistics
// of a stage built in process.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GVCFtyperFixture.h"
#include "TestUtil.h"
#include "algo/vcall/GVCFtyper.h"
#include "readdata/FAHandle.h"

namespace {

using gvcffix::kRef;
using testutil::peer;
using testutil::shellQuote;

class GVCFtyperStage : public testing::Test {
protected:
    static testutil::TempDir* dir;
    static void SetUpTestSuite() {
        dir = new testutil::TempDir("gvcfstage");
        for (const char* s : {"A", "B", "C", "X", "Y"}) {
            gvcffix::GVCFFile file;
            file.samples = {s};
            gvcffix::writeGVCF(dir->file(std::string(s) + ".g.vcf.gz"), file);
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string f(const std::string& name) { return dir->file(name); }
    // A driver run in the suite's directory with standard input from a file.
    static testutil::DriverRun driver(const std::string& args, const std::string& stdinText = "") {
        testutil::writeFile(f("stdin.txt"), stdinText);
        return testutil::runDriver(args + " < " + shellQuote(f("stdin.txt")), dir->path);
    }
    static std::string samplesOf(const std::string& vcf) { return peer("bcftools query -l " + vcf); }
};

testutil::TempDir* GVCFtyperStage::dir = nullptr;

TEST_F(GVCFtyperStage, UsageListsOnlyTheEightOptions) {
    const testutil::DriverRun r = driver("--help algo GVCFtyper");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("--algo GVCFtyper -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\nOr,\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--algo GVCFtyper [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\nOptions for GVCFtyper:\n"),
              std::string::npos);
    std::vector<std::string> listed;
    for (const std::string& l : testutil::lines(r.err)) {
        const size_t p = l.find("--");
        if (p != std::string::npos && p < 8 && l.compare(0, 2, "  ") == 0)
            listed.push_back(l.substr(p + 2, l.find(' ', p) - p - 2));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"annotation", "dbsnp", "vcf", "call_conf", "emit_conf", "emit_mode",
                                                "genotype_model", "max_alt_alleles"}));
    EXPECT_NE(r.err.find("  -d, --dbsnp"), std::string::npos);
    EXPECT_NE(r.err.find("  -v, --vcf"), std::string::npos);
}

TEST_F(GVCFtyperStage, InputListFromOptionsArgumentsAndStandardInput) {
    // A path longer than 1023 characters arrives whole.
    std::string deep = f("deep");
    for (int i = 0; i < 5; ++i) deep += "/" + std::string(240, char('a' + i));
    testutil::run("mkdir -p " + shellQuote(deep));
    testutil::run("cp " + shellQuote(f("Y.g.vcf.gz")) + " " + shellQuote(deep + "/y.g.vcf.gz") + " && cp " +
                  shellQuote(f("Y.g.vcf.gz.tbi")) + " " + shellQuote(deep + "/y.g.vcf.gz.tbi"));
    ASSERT_GT(deep.size(), 1100u);
    struct Case {
        const char* what;
        std::string args;
        std::string input;
        const char* samples;
    } cases[] = {
        {"-v then positional", "-v A.g.vcf.gz out.vcf.gz B.g.vcf.gz C.g.vcf.gz", "", "A\nB\nC\n"},
        {"-v alone", "-v B.g.vcf.gz out.vcf.gz", "", "B\n"},
        {"CR LF and LF lines", "out.vcf.gz -", "X.g.vcf.gz\r\nY.g.vcf.gz\n", "X\nY\n"},
        {"after -v, blank lines skipped, no last line end", "-v C.g.vcf.gz out.vcf.gz -", "\nX.g.vcf.gz\n\r\n\nA.g.vcf.gz",
         "C\nX\nA\n"},
        {"a long line", "out.vcf.gz -", deep + "/y.g.vcf.gz\n", "Y\n"},
    };
    for (const Case& c : cases) {
        testutil::run("rm -f " + shellQuote(f("out.vcf.gz")));
        const testutil::DriverRun r = driver("-r " + kRef + " --algo GVCFtyper " + c.args, c.input);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(samplesOf(f("out.vcf.gz")), c.samples) << c.what;
    }
    // "-" anywhere but last is a file name: standard input is no list then.
    const testutil::DriverRun r =
        driver("-r " + kRef + " --algo GVCFtyper -v - dash.vcf.gz A.g.vcf.gz", "B.g.vcf.gz\n");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Failed to open vcf file -"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(f("dash.vcf.gz")));
}

TEST_F(GVCFtyperStage, RepeatedInputWarnsOnceAndStaysTwoInputs) {
    testutil::DriverRun r =
        driver("-r " + kRef + " --algo GVCFtyper --uniquify_samples -v A.g.vcf.gz -v B.g.vcf.gz out2.vcf.gz A.g.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string warning = "Warning: GVCFtyper: input file A.g.vcf.gz specified more than once\n";
    ASSERT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, r.err.find(warning) + 1), std::string::npos);
    EXPECT_EQ(samplesOf(f("out2.vcf.gz")), "A\nB\nA:2\n");
    // Credentials of a URL never reach the warning.
    const std::string url = "http://user:secret@127.0.0.1:9/x.g.vcf.gz";
    r = driver("-r " + kRef + " --algo GVCFtyper -v " + url + " -v " + url + " out3.vcf.gz");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Warning: GVCFtyper: input file http://REDACTED@127.0.0.1:9/x.g.vcf.gz specified more than once"),
              std::string::npos)
        << r.err;
    for (const std::string& l : testutil::lines(r.err))
        if (l.find("GVCFtyper") != std::string::npos) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(GVCFtyperStage, RefusedOptionsExitOneAndLeaveNoOutput) {
    testutil::writeFile(f("groups.txt"), "g1\tA\n");
    testutil::writeFile(f("p1.vcf.gz"), "");
    const std::string ref = "-r " + kRef + " ";
    struct Case {
        std::string args;
        const char* message;
    } cases[] = {
        {ref + "--algo GVCFtyper --max_alt_alleles -1 -v A.g.vcf.gz out.vcf.gz", "GVCFtyper: invalid max_alt_alleles -1"},
        {ref + "--algo GVCFtyper --max_alt_alleles abc -v A.g.vcf.gz out.vcf.gz", "GVCFtyper: invalid max_alt_alleles abc"},
        {ref + "--algo GVCFtyper --call_conf 3x -v A.g.vcf.gz out.vcf.gz", "GVCFtyper: invalid call_conf 3x"},
        {ref + "--algo GVCFtyper --io_threads two -v A.g.vcf.gz out.vcf.gz", "GVCFtyper: invalid io_threads two"},
        {ref + "--algo GVCFtyper --emit_mode gvcf -v A.g.vcf.gz out.vcf.gz", "GVCFtyper: unknown emit mode gvcf"},
        {ref + "--algo GVCFtyper --genotype_model exact -v A.g.vcf.gz out.vcf.gz",
         "GVCFtyper: unknown genotype model exact"},
        {ref + "--algo GVCFtyper --no_such_option -v A.g.vcf.gz out.vcf.gz", "GVCFtyper: unknown option"},
        {ref + "--algo GVCFtyper --max_alt_alleles", "GVCFtyper: unknown option"},
        {ref + "--algo GVCFtyper -v A.g.vcf.gz", "GVCFtyper: missing output file"},
        {ref + "--algo GVCFtyper out.vcf.gz", "GVCFtyper: missing input vcf files"},
        {ref + "--algo GVCFtyper out.vcf.gz -", "GVCFtyper: missing input vcf files"},
        {ref + "--algo GVCFtyper --io_threads 4 --split_by_sample groups.txt -v A.g.vcf.gz out.vcf.gz",
         "GVCFtyper: option --split_by_sample and --io_threads are mutually exclusive"},
        {"--algo GVCFtyper -v A.g.vcf.gz out.vcf.gz", "GVCFtyper: Missing reference"},
        {"--algo GVCFtyper --merge out.vcf.gz", "GVCFtyper: no partial files for merge"},
        {ref + "--algo GVCFtyper --merge out.vcf.gz p1.vcf.gz",
         "GVCFtyper: --merge must not have input reference or bam files"},
    };
    for (const Case& c : cases) {
        testutil::run("rm -f " + shellQuote(f("out.vcf.gz")));
        const testutil::DriverRun r = driver(c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(testutil::exists(f("out.vcf.gz"))) << c.args;
    }
    // The accepted neighbours of the refused values.
    for (const char* args : {"--max_alt_alleles 0", "--emit_mode ALL", "--emit_mode Confident", "--io_threads 0",
                             "--io_threads -3", "--split_by_sample groups.txt", "--call_conf 10.5"}) {
        testutil::run("rm -f " + shellQuote(f("out.vcf.gz")));
        const testutil::DriverRun r = driver(ref + "--algo GVCFtyper " + args + " -v A.g.vcf.gz out.vcf.gz");
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        EXPECT_TRUE(testutil::exists(f("out.vcf.gz"))) << args;
    }
}

TEST_F(GVCFtyperStage, MergeOfPartialOutputsEqualsADirectRun) {
    const std::string in = "-v A.g.vcf.gz -v B.g.vcf.gz";
    ASSERT_EQ(driver("-t 2 -r " + kRef + " --algo GVCFtyper " + in + " direct.vcf.gz").status, 0);
    ASSERT_EQ(driver("-t 2 -r " + kRef + " --shard chr20_10M --algo GVCFtyper " + in + " p1.vcf.gz").status, 0);
    ASSERT_EQ(driver("-t 2 -r " + kRef + " --shard chr20_34M --shard ecoli_MG1655 --algo GVCFtyper " + in +
                     " p2.vcf.gz")
                  .status,
              0);
    for (const char* extra : {"", "--io_threads 2 "}) {
        testutil::run("rm -f " + shellQuote(f("merged.vcf.gz")));
        const testutil::DriverRun r =
            driver(std::string("-t 2 --algo GVCFtyper ") + extra + "--merge merged.vcf.gz p1.vcf.gz p2.vcf.gz");
        ASSERT_EQ(r.status, 0) << extra << r.err;
        EXPECT_EQ(gvcffix::body(f("merged.vcf.gz")), gvcffix::body(f("direct.vcf.gz"))) << extra;
        EXPECT_NE(peer("tabix -l " + f("merged.vcf.gz") + " ; echo done"), "");
    }
}

TEST_F(GVCFtyperStage, StatisticsListEveryInputSize) {
    FAHandle reference(kRef.c_str());
    AlgoContext ctx;
    ctx.reference = &reference;
    ctx.commandLine = "driver -r ref";
    testutil::ArgVector args({"GVCFtyper", "-v", f("A.g.vcf.gz"), "out.vcf.gz", f("none.g.vcf.gz"), f("B.g.vcf.gz")});
    optind = 1;
    GVCFtyper stage(ctx, args.argc(), args.argv());
    Algo::Stats stats;
    stage.getStats(stats);
    const std::vector<std::string>& sizes = stats["input file size"];
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], std::to_string(testutil::readFile(f("A.g.vcf.gz")).size()));
    EXPECT_EQ(sizes[1], "-1");
    EXPECT_EQ(sizes[2], std::to_string(testutil::readFile(f("B.g.vcf.gz")).size()));
}

}  // namespace
