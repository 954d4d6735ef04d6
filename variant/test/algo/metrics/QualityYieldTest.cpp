// Quality yield: the counting of reads, bases and qualities, merging and the
// final values, the options, and the stage against picard
// CollectQualityYieldMetrics.

#include "algo/metrics/QualityYield.h"

#include <gtest/gtest.h>

#include "MetricsTestUtil.h"
#include "readdata/Read.h"

namespace {

using metricstest::read;
using readstest::RecSpec;

RecSpec spec(int flag, std::vector<uint8_t> quals) {
    RecSpec s;
    s.flag = flag;
    s.cigar = std::to_string(quals.size()) + "M";
    s.qual = quals;
    return s;
}

std::string row(QualityYieldMetrics& m) {
    m.finalize();
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.at(0).size(), 1u);
    return lines.at(0).at(0);
}

}  // namespace

TEST(QualityYieldMetrics, Counting) {
    const std::vector<uint8_t> q100(100, 30), q151(151, 10), mixed = {19, 20, 29, 30};
    struct Case {
        const char* what;
        bool secondary, supplementary;  // the two options
        std::vector<std::pair<int, std::vector<uint8_t>>> reads;
        // TOTAL_READS PF_READS READ_LENGTH TOTAL_BASES PF_BASES Q20 PF_Q20 Q30
        // PF_Q30 Q20_EQUIVALENT_YIELD PF_Q20_EQUIVALENT_YIELD
        const char* row;
    } cases[] = {
        {"no reads", false, false, {}, "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"},
        {"lengths 100 and 151", false, false, {{0, q100}, {0, q151}},
         "2\t2\t125\t251\t251\t100\t100\t100\t100\t225\t225"},
        {"qualities 19, 20, 29, 30", false, false, {{0, mixed}}, "1\t1\t4\t4\t4\t3\t3\t1\t1\t4\t4"},
        {"QC failed: no PF value", false, false, {{0x200, mixed}}, "1\t0\t4\t4\t0\t3\t0\t1\t0\t4\t0"},
        {"unmapped and duplicate count", false, false, {{0x4, mixed}, {0x400, mixed}},
         "2\t2\t4\t8\t8\t6\t6\t2\t2\t9\t9"},
        // Stored without qualities (all 0xff): bases, but no quality.
        {"no qualities", false, false, {{0, std::vector<uint8_t>(4, 0xff)}, {0x200, std::vector<uint8_t>(4, 0xff)}},
         "2\t1\t4\t8\t4\t0\t0\t0\t0\t0\t0"},
        {"quality 255 among others", false, false, {{0, {30, 255}}}, "1\t1\t2\t2\t2\t2\t2\t2\t2\t14\t14"},
        {"secondary, supplementary skipped", false, false, {{0x100, mixed}, {0x800, mixed}},
         "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"},
        {"secondary counted", true, false, {{0x100, mixed}, {0x800, mixed}}, "1\t1\t4\t4\t4\t3\t3\t1\t1\t4\t4"},
        {"supplementary counted", false, true, {{0x100, mixed}, {0x800 | 0x200, mixed}},
         "1\t0\t4\t4\t0\t3\t0\t1\t0\t4\t0"},
    };
    for (const Case& c : cases) {
        QualityYieldMetricsBuilder builder(c.secondary, c.supplementary);
        QualityYieldMetrics m(&builder.settings);
        for (const auto& r : c.reads) m.handleRead(read(spec(r.first, r.second)).get(), "", 0);
        EXPECT_EQ(row(m), c.row) << c.what;
    }
    // A read without bases counts as a read.
    QualityYieldMetricsBuilder builder(false, false);
    QualityYieldMetrics m(&builder.settings);
    Read none;
    m.handleRead(&none, "", 0);
    EXPECT_EQ(row(m), "1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0");
}

TEST(QualityYieldMetrics, MergeClearAndTable) {
    QualityYieldMetricsBuilder builder(false, false);
    QualityYieldMetrics a(&builder.settings), b(&builder.settings);
    // The quality sums are divided once, after merging: 19 + 19 + 40 gives
    // 3, the two shards apart 0 + 2.
    a.handleRead(read(spec(0, {19})).get(), "", 0);
    b.handleRead(read(spec(0x200, {19, 40})).get(), "", 0);
    a.merge(&b);
    EXPECT_EQ(a.getReadCount(), 2);
    EXPECT_EQ(row(a), "2\t1\t1\t3\t1\t1\t0\t1\t0\t3\t0");
    a.clear();
    EXPECT_EQ(row(a), "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0");
    std::vector<std::string> titles;
    a.getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{"TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\t"
                                               "PF_Q20_BASES\tQ30_BASES\tPF_Q30_BASES\tQ20_EQUIVALENT_YIELD\t"
                                               "PF_Q20_EQUIVALENT_YIELD"});
}

TEST(QualityYieldStage, Options) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // "" when accepted; the text after "Error: "
    } cases[] = {
        {{"--include_secondary", "true", "--include_supplementary", "false", "/dev/null"}, ""},
        {{"--include_secondary", "True", "/dev/null"}, "QualityYield: set true or false for argument include_secondary"},
        {{"--include_supplementary", "1", "/dev/null"},
         "QualityYield: set true or false for argument include_supplementary"},
        {{"--include_secondary", "/dev/null"}, "QualityYield: set true or false for argument include_secondary"},
        {{"--aligned_reads_only", "true", "/dev/null"}, "QualityYield: unknown option"},
        {{}, "QualityYield: missing output file"},
        {{"a.txt", "b.txt"}, "QualityYield: extra argument after output"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(metricstest::optionError<QualityYield>("QualityYield", c.args),
                  c.message.empty() ? "" : "Error: " + c.message) << c.args.size();

    AlgoContext ctx;
    ctx.commandLine = "driver";
    ctx.reference = reinterpret_cast<FAHandle*>(1);
    ctx.readCache = reinterpret_cast<ReadCache*>(1);
    testutil::ArgVector argv({"QualityYield", "--include_supplementary", "true", "/dev/null"});
    QualityYield stage(ctx, argv.argc(), argv.argv());
    ASSERT_EQ(stage.getFactories().size(), 1u);
    const auto* b = static_cast<const QualityYieldMetricsBuilder*>(stage.getFactories()[0]);
    EXPECT_FALSE(b->settings.includeSecondary);
    EXPECT_TRUE(b->settings.includeSupplementary);
}

TEST(QualityYieldStage, MatchesPicard) {
    std::string error;
    const std::string flagged = metricstest::flaggedD1(&error);
    ASSERT_EQ(error, "");
    const std::string tumour = std::string(QUANDREL_SHARED_DATA) + "/DS1/tumor.bam";
    struct Run {
        std::string input;
        bool secondary, supplementary;
    };
    // D1 and DS1's tumour with both options off and on, the flagged D1
    // (secondary, supplementary, QC-failed reads and reads without
    // qualities) with one at a time.
    const std::vector<Run> runs = {{metricstest::kD1, false, false}, {metricstest::kD1, true, true},
                                   {tumour, false, false},           {tumour, true, true},
                                   {flagged, true, false},           {flagged, false, true}};
    const std::string peer = testutil::peerCache("qy-picard", [&runs](const std::string& d) -> std::string {
        std::vector<std::vector<std::string>> cmds;
        for (size_t i = 0; i < runs.size(); i++)
            cmds.push_back({"CollectQualityYieldMetrics VALIDATION_STRINGENCY=SILENT "
                           "USE_ORIGINAL_QUALITIES=false I=" + runs[i].input + " O=" + d + "/qy" + std::to_string(i) +
                           ".txt INCLUDE_SECONDARY_ALIGNMENTS=" + (runs[i].secondary ? "true" : "false") +
                           " INCLUDE_SUPPLEMENTAL_ALIGNMENTS=" + (runs[i].supplementary ? "true" : "false")});
        return testutil::picardJobs(cmds, (int)cmds.size(), d + "/picard.log");
    }, &error);
    ASSERT_EQ(error, "");
    metricstest::TempDir dir("qypicard");
    for (size_t i = 0; i < runs.size(); i++) {
        const Run& r = runs[i];
        const std::string ours = dir / ("qy" + std::to_string(i) + ".txt");
        std::string err;
        ASSERT_EQ(metricstest::driver("-t 8 -r " + metricstest::kRef + " -i " + r.input +
                                          " --algo QualityYield --include_secondary " +
                                          (r.secondary ? "true" : "false") + " --include_supplementary " +
                                          (r.supplementary ? "true" : "false") + " " + ours,
                                      &err, dir.path),
                  0)
            << err;
        const auto a = metricstest::tables(ours), b = metricstest::tables(peer + "/qy" + std::to_string(i) + ".txt");
        ASSERT_EQ(a.size(), 1u) << r.input;
        ASSERT_GE(b.size(), 1u) << r.input;
        ASSERT_EQ(a[0].size(), 2u) << r.input;
        ASSERT_EQ(a[0][0].size(), 11u);
        for (const std::string& col : a[0][0])
            EXPECT_EQ(metricstest::cell(a[0], 0, col), metricstest::cell(b[0], 0, col))
                << r.input << " " << r.secondary << r.supplementary << " " << col;
    }
    // The flagged input's rows differ with the options.
    EXPECT_NE(metricstest::body(dir / "qy4.txt"), metricstest::body(dir / "qy5.txt"));
}
