// --algo WgsMetricsAlgo on the shared data against picard CollectWgsMetrics
// column by column, and the same file at any thread count and step size.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "TestUtil.h"

namespace {

using testutil::TempDir;

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kTumor = kData + "/DS1/tumor.bam";

// Intervals of the --interval case: two that abut, one inside a covered
// stretch, a piece of chr20 and the start of chr20_34M's N run.
const char* kBed =
    "ecoli_MG1655\t2050000\t2060000\n"
    "ecoli_MG1655\t2060000\t2065000\n"
    "ecoli_MG1655\t2100000\t2100500\n"
    "chr20_10M\t1599000\t1620000\n"
    "chr20_34M\t896900\t897200\n";

struct PeerCase {
    const char* name;
    std::string bam;
    std::string ours;    // stage options
    std::string picard;  // the same settings for picard
    std::string bed;     // "" for the whole genome, else a BED of the intervals
};

// Files made beside picard's tables are named with a leading '@'.
std::string resolve(const std::string& path, const std::string& dir) {
    return !path.empty() && path[0] == '@' ? dir + "/" + path.substr(1) : path;
}

// D1's reads of 100 kb with unpaired reads and reads whose mate is unmapped
// (one read in ten of each), the only ones the data lacks; picard reads
// it leniently, since the mates no longer agree.
std::string makeUnpairedInput(const std::string& d) {
    const std::string sam = testutil::peer("samtools view -h " + metricstest::kD1 + " ecoli_MG1655:2000001-2100000");
    std::string out;
    size_t n = 0;
    for (const std::string& line : testutil::lines(sam)) {
        if (line.empty() || line[0] == '@') {
            out += line + "\n";
            continue;
        }
        std::vector<std::string> f;
        size_t p = 0;
        for (;;) {
            const size_t tab = line.find('\t', p);
            f.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
            if (tab == std::string::npos) break;
            p = tab + 1;
        }
        int flag = atoi(f[1].c_str());
        if (++n % 10 == 0) {
            flag &= ~(0x1 | 0x2 | 0x8 | 0x20 | 0x40 | 0x80);
            f[6] = "*", f[7] = "0", f[8] = "0";
        } else if (n % 10 == 5 && (flag & 0x1)) {
            flag |= 0x8;
        }
        f[1] = std::to_string(flag);
        for (size_t i = 0; i < f.size(); i++) out += f[i] + (i + 1 < f.size() ? "\t" : "\n");
    }
    testutil::writeFile(d + "/unpaired.sam", out);
    testutil::writeFile(d + "/unpaired.bed", "ecoli_MG1655\t2000000\t2100000\n");
    int status = 0;
    testutil::run("samtools view -b -o " + d + "/unpaired.bam " + d + "/unpaired.sam && samtools index " + d +
                      "/unpaired.bam && rm " + d + "/unpaired.sam",
                  &status);
    return status ? "cannot make unpaired.bam" : "";
}

// D1 whole and in pieces, D1 with unpaired reads, the duplicate-marked D1
// and DS1's tumour.
std::vector<PeerCase> peerCases() {
    const std::string d1Bed = kData + "/D1/confident.bed", ds1Bed = kData + "/DS1/confident.bed";
    const metricstest::PicardInputs& in = metricstest::picardInputs();
    EXPECT_EQ(in.error, "");
    return {
        {"d1", metricstest::kD1, "", "", ""},
        {"d1_pieces", metricstest::kD1, "", "", "pieces"},
        {"unpaired", "@unpaired.bam", "", "VALIDATION_STRINGENCY=LENIENT", "@unpaired.bed"},
        {"unpaired_counted", "@unpaired.bam", "--include_unpaired true",
         "COUNT_UNPAIRED=true VALIDATION_STRINGENCY=LENIENT", "@unpaired.bed"},
        {"d1_marked", in.markedD1, "", "", d1Bed},
        {"tumor_cap50", kTumor, "--coverage_cap 50", "COVERAGE_CAP=50", ds1Bed},
        {"tumor_q", kTumor, "--min_map_qual 30 --min_base_qual 25 --sample_size 2000",
         "MINIMUM_MAPPING_QUALITY=30 MINIMUM_BASE_QUALITY=25 SAMPLE_SIZE=2000", ds1Bed},
    };
}

// picard's tables, made once per build tree.
std::string picardDir(const std::vector<PeerCase>& cases) {
    std::string error;
    const std::string dir = testutil::peerCache("wgs-picard-2", [&cases](const std::string& d) -> std::string {
        testutil::writeFile(d + "/pieces.bed", kBed);
        const std::string made = makeUnpairedInput(d);
        if (!made.empty()) return made;
        // Every case at once, in one JVM.
        std::vector<std::vector<std::string>> jobs;
        for (const PeerCase& c : cases) {
            std::vector<std::string> job;
            std::string intervals;
            if (!c.bed.empty()) {
                const std::string bed = c.bed == "pieces" ? d + "/pieces.bed" : resolve(c.bed, d);
                const std::string list = d + "/" + c.name + ".interval_list";
                job.push_back("BedToIntervalList I=" + bed + " O=" + list + " SD=" + kData + "/ref/ref.dict");
                intervals = " INTERVALS=" + list;
            }
            job.push_back("CollectWgsMetrics I=" + resolve(c.bam, d) + " O=" + d + "/" + c.name + ".txt R=" +
                          metricstest::kRef + " INCLUDE_BQ_HISTOGRAM=true " + c.picard + intervals);
            jobs.push_back(job);
        }
        const std::string failed = testutil::picardJobs(jobs, (int)jobs.size(), d + "/picard.log");
        return failed.empty() ? "" : "picard CollectWgsMetrics failed:\n" + failed;
    }, &error);
    EXPECT_EQ(error, "");
    return dir;
}

// Tolerance of a value that we print with 5 significant digits and picard
// with 6 decimals.
double tolerance(double v) {
    const double ours = v == 0 ? 0 : 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(v))) - 4);
    return ours + 0.5e-6 + 1e-12;
}

std::vector<std::string> withoutEmpty(std::vector<std::string> v) {
    while (!v.empty() && v.back().empty()) v.pop_back();
    return v;
}

void compareWithPicard(const std::string& ours, const std::string& picard, const std::string& what) {
    const std::vector<metricstest::Rows> o = metricstest::tables(ours), p = metricstest::tables(picard);
    ASSERT_EQ(o.size(), 2u) << what;
    ASSERT_GE(p.size(), 2u) << what;
    ASSERT_EQ(o[0].size(), 2u) << what;
    const std::vector<std::string> columns = withoutEmpty(o[0][0]);
    ASSERT_EQ(columns.size(), 28u) << what;
    for (const std::string& column : columns) {
        const std::string ov = metricstest::cell(o[0], 0, column);
        std::string pv = metricstest::cell(p[0], 0, column);
        ASSERT_FALSE(pv.empty()) << what << ": picard has no " << column;
        if (column == "GENOME_TERRITORY") {
            EXPECT_EQ(ov, pv) << what;
            EXPECT_GT(atol(ov.c_str()), 0) << what;
            continue;
        }
        double expected = atof(pv.c_str());
        // Picard's adapter reads have mapping quality 0: ours count them
        // with the mapping-quality exclusions.
        if (column == "PCT_EXC_MAPQ") expected += atof(metricstest::cell(p[0], 0, "PCT_EXC_ADAPTER").c_str());
        const double tol = column == "PCT_EXC_MAPQ" ? 2 * tolerance(expected) : tolerance(expected);
        EXPECT_NEAR(atof(ov.c_str()), expected, tol) << what << ": " << column << " ours " << ov << " picard " << pv;
    }
    EXPECT_GT(atof(metricstest::cell(o[0], 0, "MEAN_COVERAGE").c_str()), 0) << what;
    EXPECT_GT(atof(metricstest::cell(o[0], 0, "HET_SNP_SENSITIVITY").c_str()), 0) << what;

    // Both histogram columns exactly, line by line. Ours ends at the cap;
    // picard's goes on to quality 126 when the cap is lower, with no
    // position at those depths.
    const metricstest::Rows& oh = o[1];
    const metricstest::Rows& ph = p[1];
    ASSERT_EQ(withoutEmpty(oh[0]), withoutEmpty(ph[0])) << what;
    ASSERT_LE(oh.size(), ph.size()) << what;
    ASSERT_GE(oh.size(), 52u) << what;
    for (size_t i = oh.size(); i < ph.size(); i++) EXPECT_EQ(ph[i].at(1), "0") << what << ": picard line " << i;
    size_t bad = 0;
    for (size_t i = 1; i < oh.size(); i++)
        if (withoutEmpty(oh[i]) != withoutEmpty(ph[i]) && ++bad <= 5)
            ADD_FAILURE() << what << ": histogram line " << i << " ours " << oh[i][0] << " " << oh[i][1] << " "
                          << oh[i][2] << " picard " << ph[i][0] << " " << ph[i][1] << " " << ph[i][2];
    EXPECT_EQ(bad, 0u) << what;
}

TEST(WgsMetricsPeers, ColumnsAndHistogramsEqualPicard) {
    const std::vector<PeerCase> cases = peerCases();
    const std::string peer = picardDir(cases);
    TempDir dir("wgspeer");
    testutil::writeFile(dir / "pieces.bed", kBed);
    for (const PeerCase& c : cases) {
        const std::string out = dir / (std::string(c.name) + ".txt");
        std::string intervals;
        if (!c.bed.empty()) intervals = " --interval " + (c.bed == "pieces" ? dir / "pieces.bed" : resolve(c.bed, peer));
        std::string err;
        ASSERT_EQ(metricstest::driver("-t 4 -r " + metricstest::kRef + " -i " + resolve(c.bam, peer) + intervals +
                                          " --algo WgsMetricsAlgo --base_qual_histogram true " + c.ours + " " + out,
                                      &err, dir.path),
                  0)
            << c.name << "\n" << err;
        compareWithPicard(out, peer + "/" + c.name + ".txt", c.name);
        if (std::string(c.name) == "unpaired") {
            const metricstest::Rows t = metricstest::tables(out).at(0);
            EXPECT_GT(atof(metricstest::cell(t, 0, "PCT_EXC_UNPAIRED").c_str()), 0.05) << t[1][7];
        }
    }
}

TEST(WgsMetricsPeers, SameFileAtAnyThreadCountAndStepSize) {
    TempDir dir("wgsthreads");
    const std::string runs[] = {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 10000/1000",
                                "-t 3 --traverse_param 1000000/1000"};
    std::string first;
    for (const std::string& params : runs) {
        const std::string out = dir / "out.txt";
        std::string err;
        ASSERT_EQ(metricstest::driver(params + " -r " + metricstest::kRef + " -i " + metricstest::kD1 +
                                          " --algo WgsMetricsAlgo --base_qual_histogram true " + out,
                                      &err, dir.path),
                  0)
            << params << "\n" << err;
        const std::string body = metricstest::body(out);
        EXPECT_GT(body.size(), 1000u);
        if (first.empty())
            first = body;
        else
            EXPECT_EQ(body, first) << params;
    }
}

}  // namespace
