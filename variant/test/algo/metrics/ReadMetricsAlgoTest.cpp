// The read-metric framework through whole driver runs: which reads are fed
// (once, across steps, shards and intervals), the output layout, results
// that do not depend on threads or shard sizes, and failures.

#include "algo/metrics/ReadMetricsAlgo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "MetricsTestUtil.h"

namespace {

using metricstest::driver;
using metricstest::TempDir;
using testutil::readFile;

const size_t kLength = 5000;

std::string referenceBases() {
    std::string s;
    uint32_t x = 12345;
    for (size_t i = 0; i < kLength; i++) {
        x = x * 1103515245 + 12345;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}

// A SAM record on c1 whose bases copy the reference and whose qualities
// are all q, so that a quality table shows which reads were fed.
std::string record(const std::string& name, int flag, int pos0, const std::string& cigar, int length, int q,
                   const std::string& ref, const std::string& extra = "") {
    const std::string seq = pos0 >= 0 ? ref.substr(pos0, length) : std::string(length, 'A');
    return name + "\t" + std::to_string(flag) + "\t" + (pos0 >= 0 ? "c1" : "*") + "\t" +
           std::to_string(pos0 + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
           std::string(length, (char)(33 + q)) + extra + "\n";
}

struct Fixture {
    Fixture() : dir("rmalgo") {
        bases = referenceBases();
        ref = metricstest::writeReference(dir, bases);
    }
    // Records named "malformed" lose their unmapped bit: mapped without a
    // CIGAR, which samtools would not write.
    std::string bam(const std::string& records, const std::string& name = "in.bam") {
        EXPECT_TRUE(bamtest::samToBam(metricstest::samHeader(kLength) + records, dir / ("sam-" + name)));
        bamtest::rewriteBam(dir / ("sam-" + name), dir / name, true, -1, [](bam1_t* b) {
            if (!strcmp(bam1_qname(b), "malformed")) b->core.flag &= ~BAM_FUNMAP;
        });
        return dir / name;
    }
    TempDir dir;
    std::string bases, ref;
};

}  // namespace

TEST(ReadMetricsAlgo, EveryReadFedOnce) {
    Fixture f;
    const std::string& r = f.bases;
    std::string sam;
    sam += record("step", 0, 989, "20M", 20, 10, r);            // across the step at 1000
    sam += record("twoIntervals", 0, 1490, "120M", 120, 11, r); // in both intervals
    sam += record("gap", 0, 1550, "100M", 100, 12, r);          // from the gap into the second
    sam += record("gapOnly", 0, 1520, "20M", 20, 15, r);        // in the gap only: never
    sam += record("shard", 0, 3590, "30M", 30, 13, r);          // across the shard end at 3600
    sam += record("step2", 0, 2590, "20M", 20, 14, r);          // across the step at 2600
    sam += record("unmapped", 0x4 | 0x1 | 0x40, 200, "*", 10, 16, r, "");
    sam += record("unmapped", 0x1 | 0x80 | 0x8, 200, "10M", 10, 24, r);
    sam += record("unplaced", 0x4, -1, "*", 10, 17, r);
    sam += record("malformed", 0, 300, "*", 10, 18, r);         // mapped without CIGAR
    sam += record("secondary", 0x100, 400, "10M", 10, 19, r);
    sam += record("qcfail", 0x200, 500, "10M", 10, 21, r);
    sam += record("end", 0, 3990, "20M", 20, 22, r);
    const std::string in = f.bam(sam);
    // Unplaced reads are walked only without an interval list.
    const std::string expected = "10\t20\n11\t120\n12\t100\n13\t30\n14\t20\n16\t10\n22\t20\n24\t10\n";
    std::string first;
    for (const char* params : {"", "--traverse_param 2000/1000 -t 1", "--traverse_param 2000/1000 -t 3",
                               "--traverse_param 100/10 -t 2"}) {
        const std::string out = f.dir / "qd.txt";
        std::string err;
        ASSERT_EQ(driver(std::string(params) + " --interval c1:1-1500,c1:1601-4000 -r " + f.ref + " -i " + in +
                             " --algo QualDistribution " + out,
                         &err, f.dir.path),
                  0)
            << err;
        EXPECT_EQ(metricstest::body(out), "QUALITY\tCOUNT_OF_Q\n" + expected + "\n\n\n") << params;
    }

    // At the first interval of a contig, reads starting before it are fed.
    const std::string out = f.dir / "qd1.txt";
    std::string err;
    ASSERT_EQ(driver("--interval c1:1001-2000 -r " + f.ref + " -i " + in + " --algo QualDistribution " + out, &err,
                     f.dir.path),
              0)
        << err;
    EXPECT_EQ(metricstest::body(out), "QUALITY\tCOUNT_OF_Q\n10\t20\n11\t120\n12\t100\n15\t20\n\n\n\n");

    // The whole contig and the unplaced reads; the malformed read never.
    ASSERT_EQ(driver("-t 2 -r " + f.ref + " -i " + in + " --algo QualDistribution " + out, &err, f.dir.path), 0)
        << err;
    EXPECT_EQ(metricstest::body(out), "QUALITY\tCOUNT_OF_Q\n10\t20\n11\t120\n12\t100\n13\t30\n14\t20\n15\t20\n"
                                      "16\t10\n17\t10\n22\t20\n24\t10\n\n\n\n");
}

TEST(ReadMetricsAlgo, NoReadsAndCommandLine) {
    Fixture f;
    const std::string in = f.bam("");
    const std::string aln = f.dir / "aln.txt", mq = f.dir / "mq.txt", qd = f.dir / "qd.txt";
    std::string err;
    const std::string args = "-r " + f.ref + " -i " + in + " --algo AlignmentStat --adapter_seq '' " + aln +
                             " --algo MeanQualityByCycle " + mq + " --algo QualDistribution " + qd;
    ASSERT_EQ(driver(args, &err, f.dir.path), 0) << err;
    EXPECT_EQ(readFile(aln),
              "#QuandrelCommandLine: " + metricstest::kDriver + " -r " + f.ref + " -i " + in +
                  " --algo AlignmentStat --adapter_seq '' " + aln +
                  "\nCATEGORY\tTOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\t"
                  "PCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\t"
                  "PF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\t"
                  "PF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\t"
                  "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER\n"
                  "UNPAIRED\t0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t"
                  "0.000000\t0.000000\t0\t0.000000\t0\t0.000000\t0.000000\t0.000000\n\n");
    EXPECT_EQ(metricstest::body(mq), "CYCLE\tMEAN_QUALITY\n\n\n\n");
    EXPECT_EQ(metricstest::body(qd), "QUALITY\tCOUNT_OF_Q\n\n\n\n");

    // Credentials in the stage's own arguments are hidden too.
    ASSERT_EQ(driver("-r " + f.ref + " -i " + in + " --algo AlignmentStat --adapter_seq https://me:secret@host/a " +
                         aln,
                     &err, f.dir.path),
              0)
        << err;
    const std::string line = testutil::lines(readFile(aln)).at(0);
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_NE(line.find("--adapter_seq https://REDACTED@host/a "), std::string::npos) << line;
}

TEST(ReadMetricsAlgo, SameTablesWhateverThreadsAndShards) {
    TempDir dir("rmdet");
    std::string first[3];
    const char* runs[] = {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 10000/1000",
                          "-t 8 --traverse_param 1000000/1000"};
    for (const char* params : runs) {
        const std::string a = dir / "a.txt", m = dir / "m.txt", q = dir / "q.txt";
        std::string err;
        ASSERT_EQ(driver(std::string(params) + " -r " + metricstest::kRef + " -i " + metricstest::kD1 +
                             " --algo AlignmentStat " + a + " --algo MeanQualityByCycle " + m +
                             " --algo QualDistribution " + q,
                         &err, dir.path),
                  0)
            << params << "\n" << err;
        const std::string bodies[3] = {metricstest::body(a), metricstest::body(m), metricstest::body(q)};
        for (int i = 0; i < 3; i++) {
            EXPECT_GT(bodies[i].size(), 40u);
            if (first[i].empty())
                first[i] = bodies[i];
            else
                EXPECT_EQ(bodies[i], first[i]) << params << " table " << i;
        }
    }
}

TEST(ReadMetricsAlgo, Failures) {
    Fixture f;
    const std::string in = f.bam(record("r", 0, 100, "10M", 10, 30, f.bases));
    const std::string base = "-r " + f.ref + " -i " + in;
    struct Case {
        std::string args;
        const char* message;
        std::string leftOut;  // a path the failed run must not leave behind
    } cases[] = {
        {"--algo QualDistribution /nonexistent-dir/q.txt", "cannot open file /nonexistent-dir/q.txt", ""},
        {"--algo MeanQualityByCycle --bogus " + f.dir / "m.txt", "MeanQualityByCycle: unknown option", ""},
        {"--algo QualDistribution -x " + f.dir / "q.txt", "QualDistribution: unknown option", ""},
        {"--algo QualDistribution", "QualDistribution: missing output file", ""},
        {"--algo MeanQualityByCycle a b", "MeanQualityByCycle: extra argument after output", ""},
        {"--shard c1:1-5000 --algo QualDistribution " + f.dir / "s.txt",
         "Algo QualDistribution does not support sharded traversal mode", f.dir / "s.txt"},
        {"--algo GCBias " + f.dir / "g.txt", "GCBias: missing option --summary", f.dir / "g.txt"},
        {"--algo QualityYield --include_secondary yes " + f.dir / "y.txt",
         "QualityYield: set true or false for argument include_secondary", f.dir / "y.txt"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_NE(driver(base + " " + c.args, &err, f.dir.path), 0) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        if (!c.leftOut.empty()) EXPECT_NE(access(c.leftOut.c_str(), F_OK), 0) << c.leftOut;
    }
    std::string err;
    EXPECT_NE(driver("-i " + in + " --algo AlignmentStat " + f.dir / "a.txt", &err, f.dir.path), 0);
    EXPECT_NE(err.find("AlignmentStat: Missing reference"), std::string::npos) << err;
    EXPECT_NE(driver("-r " + f.ref + " --algo AlignmentStat " + f.dir / "a.txt", &err, f.dir.path), 0);
    EXPECT_NE(err.find("AlignmentStat: Missing bam input"), std::string::npos) << err;

    // A full disk: the error names the file, the exit status is not 0.
    EXPECT_NE(driver(base + " --algo QualDistribution /dev/full", &err, f.dir.path), 0);
    EXPECT_NE(err.find("QualDistribution: Failed to close file /dev/full"), std::string::npos) << err;

    // An output over an input is refused and the input kept.
    const std::string before = readFile(in);
    EXPECT_NE(driver(base + " --algo QualDistribution " + in, &err, f.dir.path), 0);
    EXPECT_EQ(readFile(in), before);
}

TEST(ReadMetricsAlgo, TruncatedInput) {
    TempDir dir("rmtrunc");
    const std::string cut = dir / "cut.bam";
    testutil::run("cp " + metricstest::kD1 + " " + cut + " && cp " + metricstest::kD1 + ".bai " + cut + ".bai");
    ASSERT_EQ(truncate(cut.c_str(), 3000000), 0);
    const std::string out = dir / "q.txt";
    std::string err;
    EXPECT_NE(driver("-r " + metricstest::kRef + " -i " + cut + " --algo QualDistribution " + out, &err, dir.path),
              0);
    EXPECT_NE(err.find(cut), std::string::npos) << err;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "a cut table was left";
}
