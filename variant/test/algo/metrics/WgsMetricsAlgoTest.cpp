// --algo WgsMetricsAlgo through the driver on small hand-made BAMs: the
// options and set-up messages, the layout of the file, a table worked out
// by hand, and the failures of the output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "TestUtil.h"
#include "algo/metrics/WgsMetricsAlgo.h"
#include "readdata/BamTestUtil.h"

namespace {

using testutil::TempDir;

// One position out of the 400 is N, and the tests expect a GENOME_TERRITORY of 399. Changing the
// length or adding another N shifts every share taken over 399 and every depth-0 count below.
const size_t kLength = 400;
const size_t kNAt = 300;  // 0-based position of the reference's one N

// 400 pseudo-random bases with an N at 300.
std::string referenceBases() {
    // A linear congruential generator with a fixed start, wrapping in 32 bits; bits 16 and 17 of
    // each state choose the base. Each call gives the same text, which sam() relies on to build
    // reads that match the reference written by Fixture.
    std::string s;
    uint32_t x = 777;
    for (size_t i = 0; i < kLength; i++) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    s[kNAt] = 'N';
    return s;
}

// One temporary directory with a reference and a BAM in it. The directory is declared first, so it
// exists before the constructor writes the reference and outlives both paths. Call write() before
// run(), because run() puts the current bam path on the command line.
struct Fixture {
    TempDir dir{"wgsalgo"};
    std::string ref, bam;
    Fixture() { ref = metricstest::writeReference(dir, referenceBases()); }
    // SAM records (without header) into in.bam.
    std::string write(const std::string& records) {
        bam = dir / "in.bam";
        EXPECT_TRUE(bamtest::samToBam(metricstest::samHeader(kLength) + records, bam));
        return bam;
    }
    // The arguments go after -r and -i, so a case can place driver options such as --shard or
    // --interval ahead of --algo. Returns the driver's status; err may be left null when its
    // messages are not needed.
    int run(const std::string& args, std::string* err = nullptr) {
        return metricstest::driver("-r " + ref + " -i " + bam + " " + args, err, dir.path);
    }
};

// A SAM line of c1 with bases from the reference at 1-based pos.
std::string sam(const std::string& name, int flag, int pos, int mapq, const std::string& cigar, int len,
                char qual = 'I') {
    // pos is 1-based and the string 0-based, hence pos - 1. The read has to end within the 400
    // bases: substr would cut the sequence short while the quality text kept the full len. The
    // cigar must also consume len bases, which is not checked here.
    const std::string r = referenceBases();
    std::string seq = r.substr(pos - 1, len);
    // A read laid over the N carries an A there, so what such a read loses at that position comes
    // from the reference and not from an N in the read.
    for (char& c : seq)
        if (c == 'N') c = 'A';
    // The mate position repeats the read's own and the template length is 0, even for the pair in
    // HandCountedTable. The default quality 'I' is 73 - 33 = 40.
    return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos) + "\t" + std::to_string(mapq) + "\t" +
           cigar + "\t=\t" + std::to_string(pos) + "\t0\t" + seq + "\t" + std::string(len, qual) + "\tRG:Z:g1\n";
}

TEST(WgsMetricsAlgo, SetUpMessages) {
    Fixture f;
    f.write(sam("a", 99, 10, 60, "50M", 50));
    const std::string out = f.dir / "out.txt";
    // A status of 1 is compared exactly, while 0 stands for any non-zero exit, used for the
    // sharded case. The message needs only to occur somewhere in the error text.
    struct Case {
        std::string args;
        std::string message;
        int status;
    } cases[] = {
        {"--algo WgsMetricsAlgo --coverage_cap 0 " + out, "WgsMetricsAlgo: coverage_cap should be a positive number", 1},
        {"--algo WgsMetricsAlgo --coverage_cap -3 " + out, "WgsMetricsAlgo: coverage_cap should be a positive number", 1},
        {"--algo WgsMetricsAlgo --include_unpaired yes " + out,
         "WgsMetricsAlgo: set true or false for argument include_unpaired", 1},
        {"--algo WgsMetricsAlgo --base_qual_histogram TRUE " + out,
         "WgsMetricsAlgo: set true or false for argument base_qual_histogram", 1},
        {"--algo WgsMetricsAlgo --bogus 1 " + out, "WgsMetricsAlgo: invalid option?", 1},
        {"--algo WgsMetricsAlgo " + out + " --min_map_qual", "WgsMetricsAlgo: invalid option?", 1},
        {"--algo WgsMetricsAlgo", "WgsMetricsAlgo: missing output file", 1},
        {"--algo WgsMetricsAlgo " + out + " extra", "WgsMetricsAlgo: extra argument after output", 1},
        // Values that would overflow or exhaust memory.
        {"--algo WgsMetricsAlgo --min_map_qual 99999999999 " + out, "WgsMetricsAlgo: min_map_qual value 99999999999 is", 1},
        {"--algo WgsMetricsAlgo --coverage_cap 2147483647 " + out, "WgsMetricsAlgo: coverage_cap value 2147483647 is", 1},
        {"--algo WgsMetricsAlgo --sample_size 2000000000 " + out, "WgsMetricsAlgo: sample_size value 2000000000 is", 1},
        {"--shard c1:1-400 --algo WgsMetricsAlgo " + out,
         "Algo WgsMetricsAlgo does not support sharded traversal mode", 0},
        {"--algo WgsMetricsAlgo " + f.dir / "no-such-dir/out.txt", f.dir / "no-such-dir/out.txt", 1},
    };
    for (const Case& c : cases) {
        std::string err;
        const int status = f.run(c.args, &err);
        if (c.status)
            EXPECT_EQ(status, c.status) << c.args << "\n" << err;
        else
            EXPECT_NE(status, 0) << c.args << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        // No run before this loop creates the file, so finding it here means that a rejected
        // command line still opened its output.
        EXPECT_FALSE(testutil::exists(out)) << c.args;
    }
    std::string err;
    // The driver is called directly here because f.run() supplies both the reference and the BAM.
    EXPECT_EQ(metricstest::driver("-i " + f.bam + " --algo WgsMetricsAlgo " + out, &err, f.dir.path), 1);
    EXPECT_NE(err.find("WgsMetricsAlgo: Missing reference"), std::string::npos) << err;
    EXPECT_EQ(metricstest::driver("-r " + f.ref + " --algo WgsMetricsAlgo " + out, &err, f.dir.path), 1);
    EXPECT_NE(err.find("WgsMetricsAlgo: Missing bam input"), std::string::npos) << err;
    EXPECT_EQ(metricstest::driver("--algo WgsMetricsAlgo " + out, &err, f.dir.path), 1);
    EXPECT_NE(err.find("WgsMetricsAlgo: Missing reference and bam input"), std::string::npos) << err;

    // Numbers are read by their leading digits: "abc" is 0 draws, no
    // sensitivity; "30x" is 30.
    ASSERT_EQ(f.run("--algo WgsMetricsAlgo --sample_size abc --min_map_qual 30x " + out, &err), 0) << err;
    const metricstest::Rows table = metricstest::tables(out).at(0);
    EXPECT_EQ(metricstest::cell(table, 0, "HET_SNP_SENSITIVITY"), "0");
    EXPECT_EQ(metricstest::cell(table, 0, "MEAN_COVERAGE"), "0.12531");  // 50 x 1 over 399
}

TEST(WgsMetricsAlgo, UsageOnly) {
    TempDir dir("wgsusage");
    AlgoContext ctx;
    ctx.mode = kModeUsage;
    testutil::ArgVector argv({"WgsMetricsAlgo", dir / "usage.txt"});
    testing::internal::CaptureStderr();
    {
        // The stage lives in its own block, so its destructor has run before the captured text is
        // read and before the output file is looked for.
        WgsMetricsAlgo stage(ctx, argv.argc(), argv.argv());
        EXPECT_NO_THROW(stage.init());
    }
    const std::string usage = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the very start, so this tests a prefix and leaves
    // the option texts after it free to change.
    EXPECT_EQ(usage.rfind("Usage for WgsMetricsAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo WgsMetricsAlgo \\\n         wgs_metrics.txt\n\nOptions for WgsMetricsAlgo:\n",
                          0),
              0u)
        << usage;
    for (const char* o : {"min_map_qual", "min_base_qual", "coverage_cap", "include_unpaired", "base_qual_histogram",
                          "sample_size"})
        EXPECT_NE(usage.find(o), std::string::npos) << o;
    EXPECT_FALSE(testutil::exists(dir / "usage.txt"));
}

// Names and row both end in a tab, as do the histogram's column names, but the histogram rows do
// not. The comparison is exact, so the last tab here matters.
const char* kHeader =
    "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
    "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
    "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
    "HET_SNP_SENSITIVITY\tHET_SNP_Q\t";

TEST(WgsMetricsAlgo, FileLayout) {
    Fixture f;
    // 60 reads over 1-100 with qualities 40 ('I') and 20 over 201-250 ('5').
    std::string records;
    // Depth is 60 at 100 positions and 3 at 50 positions, which leaves 399 - 150 = 249 at depth 0.
    for (int i = 0; i < 60; i++) records += sam("r" + std::to_string(i), 99, 1, 60, "100M", 100);
    for (int i = 0; i < 3; i++) records += sam("s" + std::to_string(i), 99, 201, 60, "50M", 50, '5');
    f.write(records);
    const std::string out = f.dir / "out.txt";
    std::string err;

    // Defaults: 251 histogram lines, no quality column.
    ASSERT_EQ(f.run("--algo WgsMetricsAlgo --sample_size 100 " + out, &err), 0) << err;
    // One command line, two table lines, a blank line and the histogram names come first, so depth
    // d is at lines[5 + d]. Depths 0 to 250 make 251 rows, 256 lines in all.
    std::vector<std::string> lines = testutil::lines(testutil::readFile(out));
    ASSERT_EQ(lines.size(), 1u + 2 + 1 + 1 + 251);
    EXPECT_EQ(lines[1], kHeader);
    EXPECT_EQ(lines[2].back(), '\t');
    EXPECT_EQ(lines[2].rfind("399\t", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "coverage\thigh_quality_coverage_count\t");
    EXPECT_EQ(lines[5], "0\t249");
    EXPECT_EQ(lines[5 + 3], "3\t50");
    EXPECT_EQ(lines[5 + 60], "60\t100");
    EXPECT_EQ(lines.back(), "250\t0");

    // Cap 40 with the quality column: qualities 0 to 40 only, 41 lines;
    // the quality-40 bases are counted up to the cap of 40 per position.
    ASSERT_EQ(f.run("--algo WgsMetricsAlgo --coverage_cap 40 --base_qual_histogram true --sample_size 100 " + out, &err), 0) << err;
    lines = testutil::lines(testutil::readFile(out));
    ASSERT_EQ(lines.size(), 1u + 2 + 1 + 1 + 41);
    EXPECT_EQ(lines[4], "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t");
    EXPECT_EQ(lines[5], "0\t249\t0");
    // The two counts in a row are unrelated: no position has depth 20, while 3 reads of 50 bases
    // give 150 bases of quality 20.
    EXPECT_EQ(lines[5 + 20], "20\t0\t150");
    EXPECT_EQ(lines[5 + 40], "40\t100\t4000");
    const metricstest::Rows table = metricstest::tables(out).at(0);
    // Each of the 100 deep positions loses 60 - 40 = 20 bases to the cap, and the whole is 60 x
    // 100 + 3 x 50 = 6150.
    EXPECT_EQ(metricstest::cell(table, 0, "PCT_EXC_CAPPED"), "0.3252");   // 2000 of 6150 bases
    EXPECT_EQ(metricstest::cell(table, 0, "PCT_40X"), "0.25063");         // 100 of 399
    // Depths stop at the cap, so with a cap of 40 nothing reaches 50 although 60 reads lie there.
    EXPECT_EQ(metricstest::cell(table, 0, "PCT_50X"), "0");

    // The first line: the driver's words, then the stage's.
    ASSERT_EQ(f.run("--algo WgsMetricsAlgo --coverage_cap 500 " + out, &err), 0) << err;
    lines = testutil::lines(testutil::readFile(out));
    EXPECT_EQ(lines[0], "#QuandrelCommandLine: " + metricstest::kDriver + " -r " + f.ref + " -i " + f.bam +
                            " --algo WgsMetricsAlgo --coverage_cap 500 " + out);
    EXPECT_EQ(lines.size(), 1u + 2 + 1 + 1 + 501);
}

// A table worked out by hand, the same at any step size: reads crossing
// steps and an interval boundary count once.
TEST(WgsMetricsAlgo, HandCountedTable) {
    Fixture f;
    std::string records;
    // This read and the next two overlap each other around 30-59, yet each is charged in full to
    // its own cause and none to PCT_EXC_OVERLAP. They also cross the interval boundary between 57
    // and 58 used below.
    records += sam("m", 99, 5, 10, "60M", 60);                  // MAPQ: 60
    records += sam("d", 99 | 0x400, 20, 60, "40M", 40);         // DUPE: 40
    records += sam("u", 0, 30, 60, "30M", 30);                  // UNPAIRED: 30
    records += sam("p", 99, 101, 60, "50M", 50);                // a pair overlapping over 30
    // The mates cover 101-150 and 121-170: 70 distinct positions, with the 30 shared ones counted
    // once as depth and once as overlap.
    records += sam("p", 147, 121, 60, "50M", 50);
    records += sam("q", 99, 201, 60, "20M", 20, '+');           // quality 10: BASEQ 20
    records += sam("n", 99, 291, 60, "20M", 20);                // over the N at 301: 19 positions
    f.write(records);
    const std::string out = f.dir / "out.txt";
    std::string first;
    for (const char* params : {"", "--traverse_param 100/10", "--traverse_param 50/7 -t 3",
                               "--interval c1:1-57 --interval c1:58-400"}) {
        std::string err;
        ASSERT_EQ(f.run(std::string(params) + " --algo WgsMetricsAlgo --base_qual_histogram true --sample_size 100 " + out, &err), 0)
            << params << "\n" << err;
        // The first line repeats the arguments, which differ between the runs, so only the body is
        // compared. The first run is checked against the hand count and the others against the
        // first.
        const std::string body = metricstest::body(out);
        if (first.empty()) {
            first = body;
            const metricstest::Rows t = metricstest::tables(out).at(0);
            // Depth 1 at 70 + 19 positions (p, n), 2 never (the pair counts
            // once); bases counted 89, excluded 60 + 40 + 30 + 20 + 30.
            const struct {
                const char* column;
                const char* value;
            } expect[] = {
                {"GENOME_TERRITORY", "399"}, {"MEAN_COVERAGE", "0.22306"}, {"MEDIAN_COVERAGE", "0"},
                {"MAD_COVERAGE", "0"},       {"PCT_EXC_MAPQ", "0.22305"},  {"PCT_EXC_DUPE", "0.1487"},
                {"PCT_EXC_UNPAIRED", "0.11152"}, {"PCT_EXC_BASEQ", "0.074349"}, {"PCT_EXC_OVERLAP", "0.11152"},
                {"PCT_EXC_CAPPED", "0"},     {"PCT_EXC_TOTAL", "0.66914"}, {"PCT_1X", "0.22306"},
                {"PCT_5X", "0"},
            };
            for (const auto& e : expect) EXPECT_EQ(metricstest::cell(t, 0, e.column), e.value) << e.column;
            const metricstest::Rows h = metricstest::tables(out).at(1);
            // h[0] holds the column names, so depth d is h[d + 1]. 399 - 89 = 310 positions are
            // uncovered, and the last column is 0 because no base has quality 0, 1 or 2.
            EXPECT_EQ(h[1], (std::vector<std::string>{"0", "310", "0"}));
            EXPECT_EQ(h[2], (std::vector<std::string>{"1", "89", "0"}));
            EXPECT_EQ(h[3], (std::vector<std::string>{"2", "0", "0"}));
        } else {
            EXPECT_EQ(body, first) << params;
        }
    }
}

TEST(WgsMetricsAlgo, OutputFailures) {
    Fixture f;
    f.write(sam("a", 99, 10, 60, "50M", 50));
    std::string err;
    // A device that is always full.
    EXPECT_NE(f.run("--algo WgsMetricsAlgo --sample_size 10 /dev/full", &err), 0);
    EXPECT_NE(err.find("WgsMetricsAlgo: Failed to close file /dev/full"), std::string::npos) << err;
    // Clearing up after a failed write must not delete the device node itself.
    EXPECT_TRUE(testutil::exists("/dev/full"));

    // A small tmpfs that fills up: no file is left that looks complete.
    testutil::run("mkdir -p " + (f.dir / "small"));
    int st = 0;
    // Mounting needs the privilege to do so. The assertion that follows stops the test before the
    // filler and the output would land on the ordinary disk, where nothing would fill up.
    testutil::run("mount -t tmpfs -o size=16k tmpfs " + (f.dir / "small"), &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    // With 4 KiB pages the filler takes three of the four, leaving 4096 bytes. A cap of 2000 gives
    // 2001 histogram rows of at least 4 bytes each, well beyond that.
    testutil::run("head -c 12000 /dev/zero > " + (f.dir / "small/filler"));
    const int status = f.run("--algo WgsMetricsAlgo --coverage_cap 2000 --sample_size 10 " + (f.dir / "small/out.txt"), &err);
    // The listing is taken before the unmount, which discards the contents, and the checks wait
    // until after it so that the temporary directory can be removed. Only the filler in the list
    // means the partial output is gone.
    const std::string left = testutil::run("ls " + (f.dir / "small"));
    testutil::run("umount " + (f.dir / "small"));
    EXPECT_NE(status, 0) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_EQ(left, "filler\n");
}

}  // namespace
