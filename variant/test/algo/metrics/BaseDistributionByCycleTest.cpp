// Base distribution by cycle: cycles of strands and read ends, the letters
// that count as which base, which reads count, merging, the options, and the
// stage against picard CollectBaseDistributionByCycle.

#include "algo/metrics/BaseDistributionByCycle.h"

#include <gtest/gtest.h>

#include <cmath>

#include "MetricsTestUtil.h"
#include "readdata/Read.h"

namespace {

using metricstest::read;
using readstest::RecSpec;

// Builds a record spec whose CIGAR is a single M run as long as the bases, so "ACGT" gets "4M" and
// an empty sequence gets "0M". Alignment shape therefore plays no part in these tests; only flag
// and bases vary.
RecSpec spec(int flag, const std::string& seq) {
    RecSpec s;
    s.flag = flag;
    s.seq = seq;
    s.cigar = std::to_string(seq.size()) + "M";
    return s;
}

// Returns the text rows of the one table the metric should produce. The size check does not stop
// the test, so at(0) is used to throw on an empty list where plain indexing would be undefined.
std::vector<std::string> rows(const BaseDistributionByCycleMetrics& m) {
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    EXPECT_EQ(lines.size(), 1u);
    return lines.at(0);
}

struct Flags {
    bool aligned = false, pf = false;
};

}  // namespace

TEST(BaseDistributionByCycleMetrics, CyclesAndLetters) {
    struct Case {
        const char* what;
        // In the strand case "ACGT" with flag 0x10 is read as T, G, C, A, so cycle 1 is 100% T;
        // complementing as well would have given A there. In the next case the longest read has 2
        // bases, so the 0x81 read's cycles 1 and 2 print as 3 and 4, while the lone 0x80 T joins
        // the A at cycle 1 for 50% each.
        std::vector<std::pair<int, std::string>> reads;  // flag, bases
        std::vector<std::string> rows;
    } cases[] = {
        {"first bases A, C, G, T",
         {{0, "A"}, {0, "C"}, {0, "G"}, {0, "T"}},
         {"1\t1\t25.000000\t25.000000\t25.000000\t25.000000\t0.000000"}},
        {"reverse strand: walked from the end, not complemented",
         {{0x10, "ACGT"}},
         {"1\t1\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000",
          "1\t2\t0.000000\t0.000000\t100.000000\t0.000000\t0.000000",
          "1\t3\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000",
          "1\t4\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000"}},
        {"second reads follow the longest read; a lone 0x80 is a first read",
         {{0x41, "AA"}, {0x81, "CG"}, {0x80, "T"}},
         {"1\t1\t50.000000\t0.000000\t0.000000\t50.000000\t0.000000",
          "1\t2\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000",
          "2\t3\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000",
          "2\t4\t0.000000\t0.000000\t100.000000\t0.000000\t0.000000"}},
        {"no bases: counted, no rows", {{0, ""}}, {}},
    };
    // Each metric is handed a pointer to this builder's settings, so the builder is declared
    // before the metrics and outlives them. With both options off, neither mapping state nor the
    // quality-check flag drops a read.
    BaseDistributionByCycleMetricsBuilder builder(false, false);
    for (const Case& c : cases) {
        BaseDistributionByCycleMetrics m(&builder.settings);
        for (const auto& r : c.reads) m.handleRead(read(spec(r.first, r.second)).get(), "", 0);
        EXPECT_EQ(rows(m), c.rows) << c.what;
        // The read count is checked apart from the rows because a read without bases adds one to
        // the count and nothing to the table.
        EXPECT_EQ(m.getReadCount(), (int64_t)c.reads.size()) << c.what;
    }

    // Letters as a read that is not a BAM record holds them: lower case
    // counts as upper case, every other byte as N.
    struct Letter {
        char c;
        // Position in the order A, C, G, T, N, the same order as the percentage columns. The zero
        // byte and 0xc1 are listed because 0xc1 is negative where char is signed, and both must
        // still land on 4 rather than outside the range.
        int index;
    } letters[] = {{'A', 0}, {'a', 0}, {'C', 1}, {'c', 1}, {'G', 2}, {'g', 2}, {'T', 3}, {'t', 3}, {'N', 4},
                   {'n', 4}, {'R', 4}, {'y', 4}, {'U', 4}, {'=', 4}, {'.', 4}, {'\0', 4}, {(char)0xc1, 4}};
    for (const Letter& l : letters) EXPECT_EQ(BaseDistributionByCycleMetrics::baseIndex(l.c), l.index) << l.c;
    // A bare Read filled by hand, so the lower-case letters and the x reach the metric as they
    // are. The length is a separate field and has to agree with the six bases.
    Read plain;
    plain.bases = "acgtnx";
    plain.len = 6;
    BaseDistributionByCycleMetrics m(&builder.settings);
    m.handleRead(&plain, "", 0);
    const std::vector<std::string> r = rows(m);
    // Stops the test on a wrong size, since the lines below index up to r[5].
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0], "1\t1\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000");
    EXPECT_EQ(r[3], "1\t4\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000");
    EXPECT_EQ(r[4], "1\t5\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000");
    EXPECT_EQ(r[5], "1\t6\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000");
}

TEST(BaseDistributionByCycleMetrics, EndsOfDifferentLengths) {
    BaseDistributionByCycleMetricsBuilder builder(false, false);
    BaseDistributionByCycleMetrics m(&builder.settings);
    // Row index is (end - 1) * 150 + cycle - 1 for these two reads: end 1 fills r[0] to r[149],
    // and end 2 starts at r[150] with printed cycle 151. The shorter end is padded to the common
    // length instead of being cut at 100.
    m.handleRead(read(spec(0x41, std::string(100, 'A'))).get(), "", 0);
    m.handleRead(read(spec(0x81, std::string(150, 'C'))).get(), "", 0);
    const std::vector<std::string> r = rows(m);
    // L = 150 for both ends; end 1 has no bases past cycle 100.
    ASSERT_EQ(r.size(), 300u);
    EXPECT_EQ(r[99], "1\t100\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000");
    char nan[128];
    // Gives 0.0 / 0.0, a NaN, whatever finite count is stored, because the count is multiplied by
    // zero. Going through a stored value keeps the division at run time; a NaN may print as "nan"
    // or "-nan", and a constant could carry the other sign than the metric's own division.
    const double z = 0.0 / (m.totals[0][100] * 0.0);
    snprintf(nan, sizeof(nan), "1\t101\t%lf\t%lf\t%lf\t%lf\t%lf", z, z, z, z, z);
    EXPECT_EQ(r[100], nan);
    // Looks for "nan" inside the row, which matches with or without a minus sign.
    EXPECT_NE(r[149].find("nan"), std::string::npos) << r[149];
    EXPECT_EQ(r[150], "2\t151\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000");
    EXPECT_EQ(r[299], "2\t300\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000");

    // Unpaired reads only: no rows of read end 2.
    BaseDistributionByCycleMetrics u(&builder.settings);
    // The forward read gives A, C, G and the reverse one A, T, G, C, A. At cycle 5 just the second
    // read has a base, and it shows as 100%, so the divisor is the number of bases seen at that
    // cycle and not the number of reads.
    u.handleRead(read(spec(0, "ACG")).get(), "", 0);
    u.handleRead(read(spec(0x10, "ACGTA")).get(), "", 0);
    const std::vector<std::string> ur = rows(u);
    ASSERT_EQ(ur.size(), 5u);
    for (const std::string& row : ur) EXPECT_EQ(row.substr(0, 2), "1\t");
    EXPECT_EQ(ur[0], "1\t1\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000");  // A and A
    EXPECT_EQ(ur[4], "1\t5\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000");  // A only
}

TEST(BaseDistributionByCycleMetrics, WhichReadsCount) {
    struct Case {
        // SAM flag bits: 0x4 unmapped, 0x100 secondary, 0x200 failed quality checks, 0x400
        // duplicate, 0x800 supplementary. Secondary and supplementary records are left out even
        // with both options off, and a duplicate counts even with both on. The aligned option acts
        // on 0x4 alone and the pf option on 0x200 alone, as the crossed cases show.
        int flag;
        bool aligned, pf;
        bool counted;
    } cases[] = {
        {0, false, false, true},          {0x4, false, false, true},        {0x4, true, false, false},
        {0x4, false, true, true},         {0x200, false, false, true},      {0x200, false, true, false},
        {0x200, true, false, true},       {0x400, true, true, true},        {0x100, false, false, false},
        {0x800, false, false, false},     {0x1 | 0x80 | 0x4, true, false, false},
    };
    for (const Case& c : cases) {
        // The options live in the builder, so each case needs its own.
        BaseDistributionByCycleMetricsBuilder builder(c.aligned, c.pf);
        BaseDistributionByCycleMetrics m(&builder.settings);
        m.handleRead(read(spec(c.flag, "ACGT")).get(), "", 0);
        EXPECT_EQ(m.getReadCount(), c.counted ? 1 : 0) << c.flag << " " << c.aligned << c.pf;
        // A counted "ACGT" gives four rows, one per cycle; a skipped read must leave no rows at
        // all, not rows of zeros.
        EXPECT_EQ(rows(m).size(), c.counted ? 4u : 0u) << c.flag << " " << c.aligned << c.pf;
    }
}

TEST(BaseDistributionByCycleMetrics, MergeAndClear) {
    BaseDistributionByCycleMetricsBuilder builder(false, false);
    BaseDistributionByCycleMetrics a(&builder.settings), b(&builder.settings), empty(&builder.settings);
    a.handleRead(read(spec(0, "AC")).get(), "", 0);
    b.handleRead(read(spec(0, "GGT")).get(), "", 0);
    b.handleRead(read(spec(0x81, "T")).get(), "", 0);
    // The target has seen 2 cycles and the source 3, so merging has to extend the target. End 2 is
    // numbered after the merged longest read: its first cycle prints as 4, although it would have
    // been 3 after the target's own reads.
    a.merge(&b);
    // Merging a metric that saw no reads must change neither the counts nor the length.
    a.merge(&empty);
    const std::vector<std::string> r = rows(a);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 4),
              (std::vector<std::string>{"1\t1\t50.000000\t0.000000\t50.000000\t0.000000\t0.000000",
                                        "1\t2\t0.000000\t50.000000\t50.000000\t0.000000\t0.000000",
                                        "1\t3\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000",
                                        "2\t4\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000"}));
    // End 2 has bases at its first cycle only.
    EXPECT_EQ(r[4].substr(0, 4), "2\t5\t");
    EXPECT_NE(r[5].find("nan"), std::string::npos) << r[5];
    EXPECT_EQ(a.getReadCount(), 3);
    // After clearing, the metric must look unused: no rows left over from the earlier length and a
    // read count of zero.
    a.clear();
    EXPECT_TRUE(rows(a).empty());
    EXPECT_EQ(a.getReadCount(), 0);
    std::vector<std::string> titles;
    a.getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{"READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N"});
}

TEST(BaseDistributionByCycleStage, Options) {
    struct Case {
        // Values must be exactly "true" or "false" in lower case; "TRUE", "yes" and an empty
        // string are refused. The case with "yes" and no output file expects the complaint about
        // the value, so a bad value is reported ahead of the missing file.
        std::vector<std::string> args;
        std::string message;  // "" when accepted; the text after "Error: "
    } cases[] = {
        {{"--aligned_reads_only", "true", "--pf_reads_only", "false", "/dev/null"}, ""},
        {{"--aligned_reads_only", "yes", "/dev/null"},
         "BaseDistributionByCycle: set true or false for argument aligned_reads_only"},
        {{"--pf_reads_only", "TRUE", "/dev/null"}, "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
        {{"--pf_reads_only", "", "/dev/null"}, "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
        {{"--min_map_qual", "20", "/dev/null"}, "BaseDistributionByCycle: unknown option"},
        {{}, "BaseDistributionByCycle: missing output file"},
        {{"a.txt", "b.txt"}, "BaseDistributionByCycle: extra argument after output"},
        {{"--aligned_reads_only", "yes"}, "BaseDistributionByCycle: set true or false for argument aligned_reads_only"},
        {{"/nonexistent-dir/bd.txt"}, "cannot open file /nonexistent-dir/bd.txt, No such file or directory"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(metricstest::optionError<BaseDistributionByCycle>("BaseDistributionByCycle", c.args),
                  c.message.empty() ? "" : "Error: " + c.message)
            << c.args.size();

    // The options reach the builder.
    AlgoContext ctx;
    ctx.commandLine = "driver";
    // Dummy non-null pointers with nothing behind them. The stage is built here but not run, so
    // its constructor and destructor must not follow them.
    ctx.reference = reinterpret_cast<FAHandle*>(1);
    ctx.readCache = reinterpret_cast<ReadCache*>(1);
    testutil::ArgVector argv({"BaseDistributionByCycle", "--pf_reads_only", "true", "/dev/null"});
    BaseDistributionByCycle stage(ctx, argv.argc(), argv.argv());
    ASSERT_EQ(stage.getFactories().size(), 1u);
    // The cast is unchecked and relies on the stage's one factory being this builder type; the
    // size check above guards the index.
    const auto* b = static_cast<const BaseDistributionByCycleMetricsBuilder*>(stage.getFactories()[0]);
    // This option was not passed, so the line also pins its default to false.
    EXPECT_FALSE(b->settings.alignedReadsOnly);
    EXPECT_TRUE(b->settings.pfReadsOnly);
}

namespace {

// One comparison: an input with the two options.
struct PeerRun {
    std::string input;
    bool aligned, pf;
    // Label for failure messages: the file name plus the options that are on, such as "tumor.bam
    // aligned pf". With no slash in the path, rfind returns npos, adding 1 wraps to 0, and the
    // whole string is kept.
    std::string name() const {
        return input.substr(input.rfind('/') + 1) + (aligned ? " aligned" : "") + (pf ? " pf" : "");
    }
};

// D1 and DS1's tumour with both options off and on, the flagged D1 with
// one at a time; picard's tables made once per build tree.
std::vector<PeerRun> peerRuns(std::string* dir, std::string* error) {
    const std::string flagged = metricstest::flaggedD1(error);
    // Without the flagged input the list cannot be completed, so the caller gets no runs and must
    // look at the error before using the result.
    if (!error->empty()) return {};
    const std::string tumour = std::string(QUANDREL_SHARED_DATA) + "/DS1/tumor.bam";
    // The position in this list is the key between the two sides: run i writes bd<i>.txt for
    // picard, and the test reads that same number for its comparison. Adding or moving an entry
    // changes which table a number stands for.
    const std::vector<PeerRun> runs = {{metricstest::kD1, false, false}, {metricstest::kD1, true, true},
                                       {tumour, false, false},           {tumour, true, true},
                                       {flagged, true, false},           {flagged, false, true}};
    *dir = testutil::peerCache("bd-picard", [&runs](const std::string& d) -> std::string {
        std::vector<std::vector<std::string>> cmds;
        for (size_t i = 0; i < runs.size(); i++)
            cmds.push_back({"CollectBaseDistributionByCycle VALIDATION_STRINGENCY=SILENT I=" +
                           runs[i].input + " O=" + d + "/bd" + std::to_string(i) + ".txt CHART=" + d + "/bd" +
                           std::to_string(i) + ".pdf ALIGNED_READS_ONLY=" + (runs[i].aligned ? "true" : "false") +
                           " PF_READS_ONLY=" + (runs[i].pf ? "true" : "false")});
        return testutil::picardJobs(cmds, (int)cmds.size(), d + "/picard.log");
    }, error);
    return runs;
}

}  // namespace

TEST(BaseDistributionByCycleStage, MatchesPicard) {
    metricstest::TempDir dir("bdpicard");
    std::string peer, error;
    const std::vector<PeerRun> runs = peerRuns(&peer, &error);
    // Has to come before the loop: on an error the list may be empty, and the loop would then pass
    // without comparing anything.
    ASSERT_EQ(error, "");
    for (size_t i = 0; i < runs.size(); i++) {
        const PeerRun& r = runs[i];
        const std::string ours = dir / ("bd" + std::to_string(i) + ".txt");
        std::string err;
        ASSERT_EQ(metricstest::driver("-t 8 -r " + metricstest::kRef + " -i " + r.input +
                                          " --algo BaseDistributionByCycle --aligned_reads_only " +
                                          (r.aligned ? "true" : "false") + " --pf_reads_only " +
                                          (r.pf ? "true" : "false") + " " + ours,
                                      &err, dir.path),
                  0)
            << err;
        const auto a = metricstest::tables(ours), b = metricstest::tables(peer + "/bd" + std::to_string(i) + ".txt");
        ASSERT_EQ(a.size(), 1u) << r.name();
        ASSERT_EQ(b.size(), 1u) << r.name();
        ASSERT_EQ(a[0].size(), b[0].size()) << r.name();
        // Checked against a fixed size as well as against picard, so two equally short tables
        // cannot pass.
        ASSERT_EQ(a[0].size(), 301u) << r.name();  // title and 2 x 150 cycles
        EXPECT_EQ(a[0][0], b[0][0]);
        for (size_t row = 1; row < a[0].size(); row++) {
            ASSERT_EQ(a[0][row].size(), 7u);
            ASSERT_EQ(b[0][row].size(), 7u);
            // End and cycle are compared as text and must match exactly, while the five
            // percentages below go through a numeric comparison.
            EXPECT_EQ(a[0][row][0], b[0][row][0]) << r.name() << " row " << row;
            EXPECT_EQ(a[0][row][1], b[0][row][1]) << r.name() << " row " << row;
            for (int col = 2; col < 7; col++)
                EXPECT_TRUE(metricstest::sameNumber(a[0][row][col], b[0][row][col]))
                    << r.name() << " cycle " << a[0][row][1] << " " << b[0][0][col] << ": " << a[0][row][col]
                    << " vs " << b[0][row][col];
        }
    }
}
