// TNsnv run by the driver on DS1: what a run writes without calls, sharded
// runs joined with --merge, and what refused and failing runs leave behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::DriverRun;
using testutil::TempDir;
using testutil::readFile;

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = kData + "/ref/ref.fa.gz";
const std::string kTumor = kData + "/DS1/tumor.bam";
const std::string kNormal = kData + "/DS1/normal.bam";
const std::string kDbsnp = kData + "/D1/known_sites.vcf.gz";
const std::string kPair = "-r " + kRef + " -i " + kTumor + " -i " + kNormal;
const std::string kSamples = " --algo TNsnv --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL";

std::vector<std::string> headerLines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> v;
    for (const std::string& l : testutil::lines(text))
        if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
}

}  // namespace

TEST(TNsnvRunTest, OutputsOfARun) {
    TempDir dir;
    const DriverRun r = testutil::runDriver("-t 8 " + kPair + kSamples + " --dbsnp " + kDbsnp +
                                                " --call_stats_out cs.txt --power_out pw.wig --tumor_depth_out "
                                                "td.wig out.vcf.gz",
                                            dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("algo_cache_init"), std::string::npos) << r.err;
    const std::string header = testutil::peer("bcftools view -h " + dir / "out.vcf.gz");
    EXPECT_EQ(headerLines(header, "##QuandrelCommandLine.TNsnv=").size(), 1u);
    EXPECT_EQ(headerLines(header, "#CHROM").at(0),
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tDS1_TUMOR\tDS1_NORMAL");
    EXPECT_EQ(testutil::peer("bcftools view -H " + dir / "out.vcf.gz", true), "");
    EXPECT_TRUE(testutil::exists(dir / "out.vcf.gz.tbi"));
    const std::vector<std::string> cs = testutil::lines(readFile(dir / "cs.txt"));
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0], "##quandel TNsnv");
    EXPECT_EQ(readFile(dir / "pw.wig"), "track type=wiggle_0 name=SomaticCoverage\n");
    EXPECT_EQ(readFile(dir / "td.wig"), "track type=wiggle_0 name=SomaticCoverage\n");
}

// Two stages of one run: each writes with its own settings.
TEST(TNsnvRunTest, TwoStagesInOneRun) {
    TempDir dir;
    const DriverRun r = testutil::runDriver(
        "-t 4 " + kPair + kSamples + " --min_base_qual 30 --more_info_in_vcf a.vcf" + kSamples + " b.vcf", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string a = testutil::peer("bcftools view -h " + dir / "a.vcf");
    const std::string b = testutil::peer("bcftools view -h " + dir / "b.vcf");
    EXPECT_EQ(headerLines(a, "##FILTER=").size(), 14u);
    EXPECT_EQ(headerLines(b, "##FILTER=").size(), 2u);
    EXPECT_EQ(headerLines(a, "##INFO=<ID=TLOD").size(), 1u);
    EXPECT_EQ(headerLines(b, "##INFO=<ID=TLOD").size(), 0u);
    EXPECT_NE(headerLines(a, "##QuandrelCommandLine.TNsnv=").at(0).find("--min_base_qual 30 --more_info_in_vcf"),
              std::string::npos);
}

TEST(TNsnvRunTest, ShardedRunsJoined) {
    TempDir dir;
    const std::string stage = kSamples + " --call_stats_out ";
    for (const char* part : {"1", "2"}) {
        const std::string shard = std::string(part) == "1" ? "chr20_10M" : "chr20_34M,ecoli_MG1655";
        const DriverRun r = testutil::runDriver("-t 2 " + kPair + " --shard " + shard + stage + "cs" + part +
                                                    ".txt p" + part + ".vcf.gz",
                                                dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    DriverRun r = testutil::runDriver("--algo TNsnv --merge out.vcf.gz p1.vcf.gz p2.vcf.gz", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The same header once, with the part's own lines.
    EXPECT_EQ(readFile(dir / "out.vcf.gz").empty(), false);
    EXPECT_EQ(testutil::peer("bgzip -dc " + dir / "out.vcf.gz"), testutil::peer("bgzip -dc " + dir / "p1.vcf.gz"));
    EXPECT_EQ(testutil::peer("bcftools view -H " + dir / "out.vcf.gz", true), "");
    EXPECT_TRUE(testutil::exists(dir / "out.vcf.gz.tbi"));
    r = testutil::runDriver("--algo TNsnv --merge --merge_txt cs.txt cs1.txt cs2.txt", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "cs.txt"), readFile(dir / "cs1.txt"));
}

// Refused runs: the message, exit status 1 and no output.
TEST(TNsnvRunTest, RefusedRuns) {
    const struct {
        std::string args, message;
    } cases[] = {
        {kPair + kSamples + " --max_alt_mapq 300 out.vcf", "TNsnv: invalid max_alt_mapq 300"},
        {kPair + kSamples + " --bogus out.vcf", "TNsnv: unknown option"},
        {kPair + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf",
         "TNsnv: the input bam file has SM tags that are not being used"},
        {kPair + " --algo TNsnv --detect_pon out.vcf", "TNsnv: multiple tumor sample id"},
        {"-r " + kRef + " -i " + kNormal + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf",
         "TNsnv: tumor sample SM tag \"DS1_TUMOR\" is not present in the bam file"},
        {"-i " + kTumor + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf", "TNsnv: Missing reference"},
        {"-r " + kRef + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf", "TNsnv: Missing bam input"},
        {kPair + " --algo TNsnv --merge out.vcf p.vcf", "TNsnv: --merge must not have input reference or bam files"},
        {"--algo TNsnv --merge out.vcf", "TNsnv: no partial files for merge"},
        {kPair + kSamples + " out.vcf extra.vcf", "TNsnv: extra argument after output"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const DriverRun r = testutil::runDriver(c.args, dir.path);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(testutil::exists(dir / "out.vcf")) << c.args;
    }
}

// Failing runs: the file at fault named, a non-zero status, and nothing
// left that looks complete.
TEST(TNsnvRunTest, FailingRuns) {
    const struct {
        std::string args, named;
    } cases[] = {
        {kPair + kSamples + " --call_stats_out /dev/full out.vcf.gz", "/dev/full"},
        {kPair + kSamples + " --power_out no/such/dir/p.wig out.vcf.gz", "no/such/dir/p.wig"},
        {kPair + kSamples + " no/such/dir/out.vcf.gz", "no/such/dir/out.vcf.gz"},
        {"--temp_dir no/such/dir " + kPair + kSamples + " out.vcf.gz", "no/such/dir"},
        {"-r missing.fa -i " + kTumor + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf.gz", "missing.fa"},
        {"-r " + kRef + " -i missing.bam --algo TNsnv --tumor_sample DS1_TUMOR out.vcf.gz", "missing.bam"},
        {kPair + kSamples + " --dbsnp missing.vcf.gz out.vcf.gz", "missing.vcf.gz"},
        {"--algo TNsnv --merge out.vcf.gz missing.vcf.gz", "missing.vcf.gz"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const DriverRun r = testutil::runDriver(c.args, dir.path);
        EXPECT_NE(r.status, 0) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz")) << c.args;
        EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz.tbi")) << c.args;
    }
}
