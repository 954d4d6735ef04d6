#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/Algo.h"
#include "algo/MetricOutput.h"
#include "algo/metrics/MetricsTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace collectvcmetricstest {

namespace {

using metricstest::driver;
using metricstest::Rows;
using metricstest::tables;
using testutil::TempDir;
using testutil::exists;
using testutil::readFile;
using testutil::run;
using testutil::writeFile;

const std::string kShared = QUANDREL_SHARED_DATA;
const std::string kSummary = ".variant_calling_summary_metrics";
const std::string kDetail = ".variant_calling_detail_metrics";

// A 30 kb contig "c1" and bgzipped, indexed VCFs over it.
struct Fixture {
    TempDir dir{"qvcm"};
    std::string ref;
    Fixture() {
        std::string bases;
        unsigned x = 7;
        for (int i = 0; i < 30000; i++) {
            x = x * 1103515245u + 12345u;
            bases += "ACGT"[(x >> 16) & 3];
        }
        ref = metricstest::writeReference(dir, bases);
    }
    // samples: the sample names after FORMAT (none: a sites-only file).
    std::string vcf(const std::string& name, const std::vector<std::string>& samples,
                    const std::vector<std::string>& records, int length = 30000) const {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(length) +
                           ">\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
        if (!samples.empty()) text += "\tFORMAT";
        for (const std::string& s : samples) text += "\t" + s;
        text += "\n";
        for (const std::string& r : records) text += r + "\n";
        const std::string path = dir / name;
        writeFile(path, text);
        run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
        return path + ".gz";
    }
    int collect(const std::string& args, std::string* err = nullptr) const {
        return driver("-r " + ref + " " + args, err, dir.path);
    }
};

// The row of a table by its first cell, as column name to value.
std::map<std::string, std::string> row(const Rows& t, size_t i) {
    std::map<std::string, std::string> m;
    if (i + 1 >= t.size()) return m;
    for (size_t c = 0; c < t[0].size() && c < t[i + 1].size(); c++) m[t[0][c]] = t[i + 1][c];
    return m;
}

std::map<std::string, std::string> summaryOf(const std::string& prefix) {
    std::vector<Rows> t = tables(prefix + kSummary);
    return t.empty() ? std::map<std::string, std::string>() : row(t[0], 0);
}

} // namespace

TEST(CollectVCMetricsTest, RefusesBadSetUpWithoutLeavingFiles) {
    Fixture f;
    const std::string calls = f.vcf("calls.vcf", {"s1"}, {"c1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    const std::string known = f.vcf("known.vcf", {}, {"c1\t100\t.\tA\tC\t.\t.\t."});
    const std::string other = f.vcf("other.vcf", {}, {"c1\t100\t.\tA\tC\t.\t.\t."}, 29999);
    const std::string out = f.dir / "out";
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--algo CollectVCMetrics -v " + calls + " " + out, "CollectVCMetrics: no reference dbSNP file"},
        {"--algo CollectVCMetrics -d " + known + " " + out, "CollectVCMetrics: no vcf file for analysis"},
        {"--algo CollectVCMetrics -v " + calls + " -d " + known + " " + out + " extra",
         "CollectVCMetrics: extra argument after output"},
        {"--algo CollectVCMetrics -v " + calls + " -d " + known, "CollectVCMetrics: missing output file"},
        {"--algo CollectVCMetrics -v " + calls + " -d " + known + " --bogus 1 " + out,
         "CollectVCMetrics: unknown option"},
        {"--algo CollectVCMetrics -v " + other + " -d " + known + " " + out,
         "CollectVCMetrics: Contigs in vcf " + other + " are not compatible with reference"},
        {"--algo CollectVCMetrics --vcf " + calls + " --dbsnp " + other + " " + out,
         "CollectVCMetrics: Contigs in vcf " + other + " are not compatible with reference"},
        {"--shard c1:1-5000 --algo CollectVCMetrics -v " + calls + " -d " + known + " " + out,
         "Algo CollectVCMetrics does not support sharded traversal mode"},
        {"--algo CollectVCMetrics -v " + calls + " -d " + f.dir / "missing.vcf.gz " + out, "missing.vcf.gz"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_NE(f.collect(c.args, &err), 0) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        EXPECT_FALSE(exists(out + kSummary)) << c.args;
        EXPECT_FALSE(exists(out + kDetail)) << c.args;
    }
    std::string err;
    EXPECT_NE(driver("--algo CollectVCMetrics -v " + calls + " -d " + known + " " + out, &err, f.dir.path), 0);
    EXPECT_NE(err.find("CollectVCMetrics: Missing reference"), std::string::npos) << err;
    EXPECT_FALSE(exists(out + kSummary));

    // A file that was there before a refused run is left as it was.
    writeFile(out + kSummary, "old\n");
    EXPECT_NE(f.collect("--algo CollectVCMetrics -v " + calls + " " + out), 0);
    EXPECT_EQ(readFile(out + kSummary), "old\n");
}

TEST(CollectVCMetricsTest, AFailedWriteIsAnErrorAndLeavesNoTable) {
    Fixture f;
    const std::string calls = f.vcf("calls.vcf", {"s1"}, {"c1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    const std::string known = f.vcf("known.vcf", {}, {"c1\t100\t.\tA\tC\t.\t.\t."});
    const std::string out = f.dir / "out";
    // No file may grow: the tables cannot be written (messages go through
    // a pipe, which the limit does not cover).
    const std::string err = run("cd " + f.dir.path + " && (trap '' XFSZ; ulimit -f 0; " + metricstest::kDriver +
                                " -r " + f.ref + " --algo CollectVCMetrics -v " + calls + " -d " + known + " " + out +
                                " 2>&1 > /dev/null; echo \"status=$?\") | cat");
    EXPECT_EQ(err.find("status=0"), std::string::npos) << err;
    EXPECT_NE(err.find("status="), std::string::npos) << err;
    EXPECT_NE(err.find("CollectVCMetrics: Failed to close file " + out + kSummary), std::string::npos) << err;
    EXPECT_FALSE(exists(out + kSummary));
    EXPECT_FALSE(exists(out + kDetail));
}

TEST(CollectVCMetricsTest, SitesOnlyCallSetGivesZerosAndAHeaderOnlyDetailTable) {
    Fixture f;
    const std::string calls = f.vcf("calls.vcf", {}, {"c1\t100\t.\tA\tG\t50\tPASS\t.", "c1\t200\t.\tA\tAT\t50\tPASS\t."});
    const std::string known = f.vcf("known.vcf", {}, {"c1\t100\t.\tA\tC\t.\t.\t."});
    const std::string out = f.dir / "out";
    ASSERT_EQ(f.collect("-t 2 --algo CollectVCMetrics -v " + calls + " -d " + known + " " + out), 0);
    const std::vector<std::string> summary = testutil::lines(readFile(out + kSummary));
    ASSERT_EQ(summary.size(), 4u);
    EXPECT_EQ(summary[0].rfind("#QuandrelCommandLine: ", 0), 0u);
    EXPECT_NE(summary[0].find(" --algo CollectVCMetrics -v " + calls + " -d " + known + " " + out), std::string::npos)
        << summary[0];
    EXPECT_EQ(summary[2], "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0");
    EXPECT_EQ(summary[3], "");
    const std::vector<std::string> detail = testutil::lines(readFile(out + kDetail));
    ASSERT_EQ(detail.size(), 3u);
    EXPECT_EQ(detail[1].rfind("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\tTOTAL_SNPS\t", 0), 0u);
    EXPECT_EQ(detail[2], "");
}

TEST(CollectVCMetricsTest, MatchesDbSnpAtAndOverThePosition) {
    Fixture f;
    // Calls: a SNP where dbSNP has another SNP; deletions with a dbSNP
    // deletion, then a dbSNP SNP, one base before; an insertion with a
    // dbSNP deletion ending just before it; a SNP with only a dbSNP indel.
    const std::string calls = f.vcf("calls.vcf", {"s1"},
                                    {"c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1", "c1\t2001\t.\tACG\tA\t50\tPASS\t.\tGT\t0/1",
                                     "c1\t3001\t.\tACG\tA\t50\tPASS\t.\tGT\t0/1", "c1\t4001\t.\tA\tAT\t50\tPASS\t.\tGT\t1/1",
                                     "c1\t5001\t.\tC\tT\t50\tPASS\t.\tGT\t1/1"});
    const std::string known = f.vcf("known.vcf", {},
                                    {"c1\t1001\t.\tA\tC\t.\t.\t.", "c1\t2000\t.\tTAC\tT\t.\t.\t.", "c1\t3000\t.\tT\tG\t.\t.\t.",
                                     "c1\t3999\t.\tTA\tT\t.\t.\t.", "c1\t5001\t.\tC\tCT\t.\t.\t."});
    const std::string out = f.dir / "out";
    ASSERT_EQ(f.collect("--algo CollectVCMetrics -v " + calls + " -d " + known + " " + out), 0);
    auto s = summaryOf(out);
    EXPECT_EQ(s["TOTAL_SNPS"], "2");
    EXPECT_EQ(s["NUM_IN_DB_SNP"], "1");
    EXPECT_EQ(s["DBSNP_TITV"], "0");       // the known SNP is a transition
    EXPECT_EQ(s["NOVEL_TITV"], "0");       // the novel one a transition too: no transversion
    EXPECT_EQ(s["TOTAL_INDELS"], "3");
    EXPECT_EQ(s["NUM_IN_DB_SNP_INDELS"], "1");
    EXPECT_EQ(s["PCT_DBSNP_INDELS"], "0.333333");
    EXPECT_EQ(s["NOVEL_INS_DEL_RATIO"], "1");  // the insertion and the deletion beside a SNP
    EXPECT_EQ(s["NUM_SINGLETONS"], "3");  // the het calls
    std::vector<Rows> d = tables(out + kDetail);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(row(d[0], 0)["SAMPLE_ALIAS"], "s1");
    EXPECT_EQ(row(d[0], 0)["HET_HOMVAR_RATIO"], "1.5");
}

// Records at step and shard seams and around intervals are counted once,
// whatever the threads and the cutting.
TEST(CollectVCMetricsTest, CountsEachRecordOnceAcrossStepsShardsAndIntervals) {
    Fixture f;
    std::vector<std::string> records;
    // A SNP and a 30-base deletion at every step seam of the first 20 kb,
    // and one deletion reaching into each interval below from its gap.
    for (int p = 990; p < 20000; p += 1000) {
        records.push_back("c1\t" + std::to_string(p) + "\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t1/1");
        records.push_back("c1\t" + std::to_string(p + 5) + "\t.\t" + std::string(30, 'A') + "\tA\t50\tPASS\t.\tGT\t0/1\t0/0");
    }
    records.push_back("c1\t24995\t.\tACGTACGTAC\tA\t50\tPASS\t.\tGT\t0/1\t0/1");
    records.push_back("c1\t26100\t.\tC\tT\t50\tPASS\t.\tGT\t0/1\t0/0");
    std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
        return atoi(a.c_str() + 3) < atoi(b.c_str() + 3);
    });
    const std::string calls = f.vcf("calls.vcf", {"s1", "s2"}, records);
    const std::string known = f.vcf("known.vcf", {}, {"c1\t1990\t.\tA\tC\t.\t.\t.", "c1\t24990\t.\tACGTACGTACGTACG\tA\t.\t.\t."});
    const std::string body = "--algo CollectVCMetrics -v " + calls + " -d " + known + " ";
    std::string first;
    int n = 0;
    for (const char* opts : {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 10000/1000",
                             "-t 3 --traverse_param 1000000/1000", "-t 4 --traverse_param 1500/700"}) {
        const std::string out = f.dir / ("run" + std::to_string(n++));
        ASSERT_EQ(f.collect(std::string(opts) + " " + body + out), 0) << opts;
        const std::string both = metricstest::body(out + kSummary) + metricstest::body(out + kDetail);
        if (first.empty()) {
            first = both;
            auto s = summaryOf(out);
            EXPECT_EQ(s["TOTAL_SNPS"], "21");
            EXPECT_EQ(s["NUM_IN_DB_SNP"], "1");
            EXPECT_EQ(s["TOTAL_INDELS"], "21");
            EXPECT_EQ(s["NUM_IN_DB_SNP_INDELS"], "1");
        }
        EXPECT_EQ(both, first) << opts;
    }
    // Intervals: the deletion at 24995 starts in the gap before 25001-26000
    // and reaches into it; the second interval of the contig also gets the
    // records between the two, once.
    writeFile(f.dir / "i.bed", "c1\t1000\t3000\nc1\t25000\t26000\nc1\t26050\t27000\n");
    std::string intervalRun;
    for (const char* opts : {"-t 1", "-t 8 --traverse_param 1000/100"}) {
        const std::string out = f.dir / ("iv" + std::to_string(n++));
        ASSERT_EQ(f.collect(std::string(opts) + " --interval " + f.dir / "i.bed " + body + out), 0) << opts;
        const std::string both = metricstest::body(out + kSummary) + metricstest::body(out + kDetail);
        if (intervalRun.empty()) {
            intervalRun = both;
            auto s = summaryOf(out);
            // 1990 and 2990 SNPs, the deletions at 995 and 1995 and 2995, 24995, and 26100.
            EXPECT_EQ(s["TOTAL_SNPS"], "3");
            EXPECT_EQ(s["TOTAL_INDELS"], "4");
            EXPECT_EQ(s["NUM_IN_DB_SNP_INDELS"], "1");
        }
        EXPECT_EQ(both, intervalRun) << opts;
    }
}

// The first line: the driver's words and the stage's own, credentials of
// either hidden.
TEST(CollectVCMetricsTest, FirstLineIsTheRedactedCommandLine) {
    AlgoContext ctx;
    ctx.commandLine = "driver -r https://u:secret1@host/ref.fa";
    testutil::ArgVector argv({"CollectVCMetrics", "-v", "https://u:secret2@host/calls.vcf.gz", "", "out"});
    const std::string line = metricCommandLine(ctx, 5, argv.argv());
    EXPECT_EQ(line.rfind("#QuandrelCommandLine: driver -r https://", 0), 0u) << line;
    EXPECT_NE(line.find(" --algo CollectVCMetrics -v https://"), std::string::npos) << line;
    EXPECT_NE(line.find(" '' out"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_NE(line.find("REDACTED"), std::string::npos) << line;
}

}  // namespace collectvcmetricstest
