// HsMetricAlgo, BaseDistributionByCycle and QualityYield through the driver
// on D1: one pass writes what three runs write, at any thread count and shard
// size; set-up refusals end with status 1; outputs that cannot be written
// fail the run.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "MetricsTestUtil.h"

namespace {

using metricstest::TempDir;

// Twenty targets of 150 bases in each of D1's two regions.
std::string writeTargets(const TempDir& dir) {
    std::string bed;
    for (const char* contig : {"chr20_10M", "ecoli_MG1655"}) {
        // Targets start 9000 bases apart, so none overlap: the last one on chr20_10M is 1510000 +
        // 19 * 9000 = 1681000 to 1681150. BED ends are exclusive, which makes each exactly 150
        // bases, and 2 * 20 * 150 = 6000 is the territory checked below.
        const int base = contig[0] == 'c' ? 1510000 : 2010000;
        for (int i = 0; i < 20; i++)
            bed += std::string(contig) + "\t" + std::to_string(base + i * 9000) + "\t" +
                   std::to_string(base + i * 9000 + 150) + "\n";
    }
    testutil::writeFile(dir / "t.bed", bed);
    return dir / "t.bed";
}

// Each stage's options stand between its --algo and its output path, because the output is the
// last word of a stage. The header check in OnePassEqualsThreeRuns searches for the QualityYield
// words exactly as spelled here, so change both together.
std::string stages(const std::string& targets, const std::string& hs, const std::string& bd, const std::string& qy) {
    return " --algo HsMetricAlgo --targets_list " + targets + " " + hs + " --algo BaseDistributionByCycle " + bd +
           " --algo QualityYield --include_supplementary true " + qy;
}

}  // namespace

TEST(MetricPluginsRun, OnePassEqualsThreeRuns) {
    TempDir dir("plugins");
    const std::string targets = writeTargets(dir);
    const std::string in = " -r " + metricstest::kRef + " -i " + metricstest::kD1;
    const std::string hs = dir / "hs.txt", bd = dir / "bd.txt", qy = dir / "qy.txt";
    std::string err;
    // The three single-stage runs give the expected tables. They use the same inputs and options
    // as stages(), otherwise the later comparison would differ for reasons other than the shared
    // pass.
    ASSERT_EQ(metricstest::driver("-t 8" + in + " --algo HsMetricAlgo --targets_list " + targets + " " + hs, &err,
                                  dir.path),
              0)
        << err;
    ASSERT_EQ(metricstest::driver("-t 8" + in + " --algo BaseDistributionByCycle " + bd, &err, dir.path), 0) << err;
    ASSERT_EQ(metricstest::driver("-t 8" + in + " --algo QualityYield --include_supplementary true " + qy, &err,
                                  dir.path),
              0)
        << err;
    // 301 is the header line plus 300 cycle rows. These fixed numbers keep the test from passing
    // when the single and the combined runs are wrong in the same way, for instance both empty.
    EXPECT_EQ(metricstest::tables(bd).at(0).size(), 301u);
    EXPECT_EQ(metricstest::cell(metricstest::tables(qy).at(0), 0, "TOTAL_READS"), "79739");
    EXPECT_EQ(metricstest::cell(metricstest::tables(hs).at(0), 0, "TARGET_TERRITORY"), "6000");

    // The thread counts and traversal settings change how the work is split and merged, and the
    // results must not depend on that. The first entry is the single-threaded run.
    for (const std::string params : {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 10000/1000",
                                     "-t 8 --traverse_param 1000000/100", "-t 2 --traverse_param 50000/5000"}) {
        // The same three names serve every round, so from the second round on the driver writes
        // over the tables of the round before.
        const std::string hs1 = dir / "hs1.txt", bd1 = dir / "bd1.txt", qy1 = dir / "qy1.txt";
        ASSERT_EQ(metricstest::driver(params + in + stages(targets, hs1, bd1, qy1), &err, dir.path), 0)
            << params << "\n" << err;
        // body() drops the first line, which holds the command line and so differs between runs.
        // All the rest is compared as exact text, with no numeric tolerance.
        EXPECT_EQ(metricstest::body(hs1), metricstest::body(hs)) << params;
        EXPECT_EQ(metricstest::body(bd1), metricstest::body(bd)) << params;
        EXPECT_EQ(metricstest::body(qy1), metricstest::body(qy)) << params;
        // The first line holds the whole run's command line and the stage's
        // own words.
        const std::string first = testutil::lines(testutil::readFile(qy1)).at(0);
        EXPECT_EQ(first.rfind("#QuandrelCommandLine: ", 0), 0u) << first;
        // The inputs in `in` begin with " -r ", so this finds the driver options of this very
        // round, just before the reference.
        EXPECT_NE(first.find(params + " -r "), std::string::npos) << first;
        EXPECT_NE(first.find(" --algo QualityYield --include_supplementary true " + qy1), std::string::npos) << first;
    }
}

TEST(MetricPluginsRun, SetUpRefusals) {
    TempDir dir("pluginsbad");
    const std::string out = dir / "out.txt";
    const std::string both = " -r " + metricstest::kRef + " -i " + metricstest::kD1;
    struct Case {
        std::string args;
        std::string message;
        // Cases that give only arguments and a message take status 1 from this default. The two
        // --shard cases state 255 themselves.
        int status = 1;  // set-up refusals; a refused mode fails the run later
    } cases[] = {
        {both + " --algo BaseDistributionByCycle --aligned_reads_only yes " + out,
         "BaseDistributionByCycle: set true or false for argument aligned_reads_only"},
        {both + " --algo BaseDistributionByCycle --pf_reads_only 1 " + out,
         "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
        {both + " --algo BaseDistributionByCycle --include_secondary true " + out, "BaseDistributionByCycle: unknown option"},
        {both + " --algo BaseDistributionByCycle", "BaseDistributionByCycle: missing output file"},
        {both + " --algo BaseDistributionByCycle " + out + " more", "BaseDistributionByCycle: extra argument after output"},
        {" -i " + metricstest::kD1 + " --algo BaseDistributionByCycle " + out, "BaseDistributionByCycle: Missing reference"},
        {" -r " + metricstest::kRef + " --algo BaseDistributionByCycle " + out, "BaseDistributionByCycle: Missing bam input"},
        {" --algo BaseDistributionByCycle " + out, "BaseDistributionByCycle: Missing reference and bam input"},
        {both + " --algo BaseDistributionByCycle " + dir / "no/dir/bd.txt",
         "cannot open file " + dir / "no/dir/bd.txt" + ", No such file or directory"},
        {both + " --algo QualityYield --include_secondary yes " + out,
         "QualityYield: set true or false for argument include_secondary"},
        {both + " --algo QualityYield --include_supplementary FALSE " + out,
         "QualityYield: set true or false for argument include_supplementary"},
        {both + " --algo QualityYield --pf_reads_only true " + out, "QualityYield: unknown option"},
        {both + " --algo QualityYield", "QualityYield: missing output file"},
        {both + " --algo QualityYield " + out + " more", "QualityYield: extra argument after output"},
        {" -i " + metricstest::kD1 + " --algo QualityYield " + out, "QualityYield: Missing reference"},
        {" -r " + metricstest::kRef + " --algo QualityYield " + out, "QualityYield: Missing bam input"},
        {" --algo QualityYield " + out, "QualityYield: Missing reference and bam input"},
        {both + " --algo QualityYield " + dir / "no/dir/qy.txt",
         "cannot open file " + dir / "no/dir/qy.txt" + ", No such file or directory"},
        {both + " --shard chr20_10M:1-100000 --algo BaseDistributionByCycle " + out,
         "Algo BaseDistributionByCycle does not support sharded traversal mode", 255},
        {both + " --shard chr20_10M:1-100000 --algo QualityYield " + out,
         "Algo QualityYield does not support sharded traversal mode", 255},
    };
    // Each case is a driver run of its own. The message is searched for anywhere in standard
    // error, so other text around it does no harm.
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(metricstest::driver(c.args, &err, dir.path), c.status) << c.args << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        // A refused run must not leave an output behind, and that includes the sharded cases,
        // which fail after set-up.
        EXPECT_NE(access(out.c_str(), F_OK), 0) << c.args;
        // Removes a file that a failing case did leave, so that it is not held against the cases
        // after it.
        unlink(out.c_str());
    }
}

TEST(MetricPluginsRun, OutputsThatCannotBeWritten) {
    TempDir dir("pluginsfull");
    const std::string targets = writeTargets(dir);
    const std::string in = " -r " + metricstest::kRef + " -i " + metricstest::kD1;
    std::string err;
    for (const char* stage : {"BaseDistributionByCycle", "QualityYield"}) {
        // /dev/full opens like any file, but writing to it fails with ENOSPC. Set-up therefore
        // succeeds and the error has to be caught when the buffered text is flushed; the expected
        // message is the one for closing the file.
        EXPECT_NE(metricstest::driver(in + " --algo " + std::string(stage) + " /dev/full", &err, dir.path), 0);
        EXPECT_NE(err.find(std::string(stage) + ": Failed to close file /dev/full: No space left on device"),
                  std::string::npos)
            << err;
    }

    // A small tmpfs that fills up while the tables are written: the run
    // fails, the tables that could not be written are gone, and one written
    // whole before may stay.
    const std::string whole = dir / "hs.txt";
    // The full HsMetricAlgo table, written where there is room, is what a surviving hs.txt is
    // compared with at the end.
    ASSERT_EQ(metricstest::driver("-t 4" + in + " --algo HsMetricAlgo --targets_list " + targets + " " + whole, &err,
                                  dir.path),
              0)
        << err;
    testutil::run("mkdir -p " + (dir / "small"));
    int st = 0;
    // Mounting needs the right privileges. The assertion after it stops the test here, since
    // without the small file system the outputs would simply fit.
    testutil::run("mount -t tmpfs -o size=16k tmpfs " + (dir / "small"), &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    // With 4 KiB pages the 8000 bytes take two of the four pages, which leaves 8 KiB for all three
    // tables.
    testutil::run("head -c 8000 /dev/zero > " + (dir / "small/filler"));
    // The status is only stored here. A fatal assertion before the umount would return from the
    // test and leave the tmpfs mounted.
    const int status = metricstest::driver(
        "-t 4" + in + stages(targets, dir / "small/hs.txt", dir / "small/bd.txt", dir / "small/qy.txt"), &err,
        dir.path);
    // The listing and the surviving table must be read before the umount, because the contents of
    // a tmpfs vanish with it.
    const std::string left = testutil::run("ls " + (dir / "small"));
    const std::string hs = testutil::exists(dir / "small/hs.txt") ? metricstest::body(dir / "small/hs.txt") : "";
    testutil::run("umount " + (dir / "small"));
    EXPECT_NE(status, 0) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    // ls sorts by name, so filler comes before hs.txt. bd.txt and qy.txt may not appear in either
    // listing, not even cut short.
    EXPECT_TRUE(left == "filler\n" || left == "filler\nhs.txt\n") << left;
    // A table that stayed must be complete: a truncated hs.txt would differ from the one written
    // with enough room.
    if (!hs.empty()) EXPECT_EQ(hs, metricstest::body(whole));
}

TEST(MetricPluginsRun, UsageTexts) {
    struct Case {
        const char* stage;
        std::string usage;
        std::vector<std::string> options;
    } cases[] = {
        {"BaseDistributionByCycle",
         "Usage for BaseDistributionByCycle:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
         "         --algo BaseDistributionByCycle bd_metrics.txt\n\nOptions for BaseDistributionByCycle:\n",
         {"--aligned_reads_only", "Calculate the base distribution over aligned reads only", "--pf_reads_only",
          "Calculate the base distribution over PF reads only"}},
        {"QualityYield",
         "Usage for QualityYield:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
         "         --algo QualityYield qy_metrics.txt\n\nOptions for QualityYield:\n",
         {"--include_secondary", "Include bases from secondary alignments in metrics", "--include_supplementary",
          "Include bases from supplementary alignments in metrics"}},
    };
    for (const Case& c : cases) {
        AlgoContext ctx;
        // In usage mode the stage is created only for the text it prints, so the context gets no
        // reference, reads or command line.
        ctx.mode = kModeUsage;
        // The stage's own name goes first, in the place of argv[0], as optionError() also does; no
        // options follow it.
        testutil::ArgVector argv({c.stage});
        // The capture has to start before the stage is created and be collected before the next
        // round, as only one capture of standard error can be active at a time.
        testing::internal::CaptureStderr();
        // at() throws for a name that is not registered, so this also checks that the stage is in
        // the registry. The unique_ptr frees whatever create() returns, null included.
        std::unique_ptr<Algo> stage(algoRegistry().at(c.stage)->create(ctx, argv.argc(), argv.argv()));
        const std::string text = testing::internal::GetCapturedStderr();
        // Only the beginning is compared exactly. Option names and their descriptions are then
        // looked for anywhere in the text, so their order and column layout may change.
        EXPECT_EQ(text.rfind(c.usage, 0), 0u) << text;
        for (const std::string& o : c.options) EXPECT_NE(text.find(o), std::string::npos) << o;
        EXPECT_TRUE(algoRegistry().at(c.stage)->listed());
    }
}
