// The AlignmentStat stage through the driver: picard CollectAlignmentSummaryMetrics
// on D1 field by field, and its option and command-line handling.

#include "algo/metrics/AlignmentStat.h"

#include <gtest/gtest.h>

#include "MetricsTestUtil.h"
#include "base/Exception.h"

using metricstest::TempDir;

// Both tools read the same reference and BAM file, and each output file is parsed into a table
// indexed by category and then column. Values are compared as numbers, so a difference in text
// formatting alone does not have to fail the test.
TEST(AlignmentStatStage, MatchesPicardOnD1) {
    TempDir dir("alnstat");
    const std::string ours = dir / "aln.txt", theirs = dir / "picard.txt";
    std::string err;
    ASSERT_EQ(metricstest::driver("-t 4 -r " + metricstest::kRef + " -i " + metricstest::kD1 +
                                      " --algo AlignmentStat " + ours,
                                  &err, dir.path),
              0)
        << err;
    int status = 0;
    testutil::run("PicardCommandLine CollectAlignmentSummaryMetrics R=" + metricstest::kRef + " I=" +
                      metricstest::kD1 + " O=" + theirs + " 2>&1",
                  &status);
    // This must stop the test: without a successful picard run there is no valid table to compare
    // with.
    ASSERT_EQ(status, 0) << "picard CollectAlignmentSummaryMetrics failed";
    metricstest::Table a = metricstest::table(ours), b = metricstest::table(theirs);
    const char* columns[] = {"TOTAL_READS", "PF_READS", "PCT_PF_READS", "PF_NOISE_READS", "PF_READS_ALIGNED",
                             "PCT_PF_READS_ALIGNED", "PF_ALIGNED_BASES", "PF_HQ_ALIGNED_READS",
                             "PF_HQ_ALIGNED_BASES", "PF_HQ_ALIGNED_Q20_BASES", "PF_MISMATCH_RATE",
                             "PF_HQ_ERROR_RATE", "PF_INDEL_RATE", "MEAN_READ_LENGTH", "READS_ALIGNED_IN_PAIRS",
                             "PCT_READS_ALIGNED_IN_PAIRS", "BAD_CYCLES", "STRAND_BALANCE"};
    // Exactly the three paired categories may appear, so an extra UNPAIRED row in our output fails
    // here even though the loop below would not look at it.
    EXPECT_EQ(a.size(), 3u);
    for (const char* category : {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}) {
        // Checked before the lookups below, because indexing the table with an absent category
        // would yield empty values instead of pointing at the absent row.
        ASSERT_TRUE(a.count(category)) << category;
        ASSERT_TRUE(b.count(category)) << category;
        for (const char* column : columns) {
            const std::string& x = a[category][column];
            const std::string& y = b[category][column];
            // A column absent from our output reads as an empty string, so it is reported by name
            // here, whatever the numeric comparison makes of empty text.
            EXPECT_FALSE(x.empty()) << category << " " << column;
            EXPECT_TRUE(metricstest::sameNumber(x, y)) << category << " " << column << ": " << x << " vs " << y;
        }
    }
}

TEST(AlignmentStatStage, ConstructionMessages) {
    struct Case {
        std::vector<std::string> args;
        bool reference, reads;
        const char* message;
    } cases[] = {
        {{"--bogus", "x.txt"}, true, true, "AlignmentStat: invalid option ?"},
        {{}, true, true, "AlignmentStat: missing output file"},
        {{"a.txt", "b.txt"}, true, true, "AlignmentStat: extra argument after output"},
        {{"x.txt"}, false, false, "AlignmentStat: Missing reference and bam input"},
        {{"x.txt"}, false, true, "AlignmentStat: Missing reference"},
        {{"x.txt"}, true, false, "AlignmentStat: Missing bam input"},
        {{"/nonexistent-dir/x.txt"}, true, true, "cannot open file /nonexistent-dir/x.txt, No such file or directory"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh context, so a pointer set for one case cannot carry over to the
        // next.
        AlgoContext ctx;
        ctx.commandLine = "driver";
        // Only presence is checked before the file is opened.
        ctx.reference = c.reference ? reinterpret_cast<FAHandle*>(1) : nullptr;
        ctx.readCache = c.reads ? reinterpret_cast<ReadCache*>(1) : nullptr;
        std::vector<std::string> args = c.args;
        // The stage name takes the place of argv[0], so the arguments of the case start at index
        // 1.
        args.insert(args.begin(), "AlignmentStat");
        testutil::ArgVector argv(args);
        // Stays empty if the constructor does not throw. The search below then finds nothing, so a
        // constructor that wrongly succeeds also fails the case.
        std::string what;
        try {
            AlignmentStat stage(ctx, argv.argc(), argv.argv());
        } catch (const InvalidArgument& e) {
            what = e.what();
        }
        // A substring match: the exception text may carry more around the expected message.
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
}

// In usage mode the constructor prints the help and returns normally, although the test sets
// neither a reference nor reads. The later init and close calls must then do no work on the
// output.
TEST(AlignmentStatStage, UsageOnlyOpensNothing) {
    TempDir dir("alnusage");
    AlgoContext ctx;
    ctx.mode = kModeUsage;
    testutil::ArgVector argv({"AlignmentStat", dir / "out.txt"});
    testing::internal::CaptureStderr();
    AlignmentStat stage(ctx, argv.argc(), argv.argv());
    const std::string usage = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match at index 0 or not at all, so this is a starts-with check.
    EXPECT_EQ(usage.rfind("Usage for AlignmentStat:\n  driver -i input.bam -r reference.fasta", 0), 0u) << usage;
    EXPECT_NE(usage.find("Options for AlignmentStat:\n      --adapter_seq"), std::string::npos) << usage;
    stage.init();
    stage.close();
    // Checked after close, so a file created by the constructor, init or close would be noticed. A
    // nonzero result means that the path cannot be found.
    EXPECT_NE(access((dir / "out.txt").c_str(), F_OK), 0);
}
