// CoverageMetrics on small hand-made BAMs: set-up messages, partitions and
// group names, and the counting rules of the per-locus table.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CoverageTestUtil.h"
#include "MetricsTestUtil.h"
#include "TestUtil.h"
#include "algo/metrics/CoverageMetrics.h"
#include "readdata/BamTestUtil.h"

namespace {

using coveragetest::LocusTable;
using coveragetest::readLocusTable;
using testutil::TempDir;
using testutil::exists;

const size_t kLength = 400;
const size_t kNAt = 300;  // 0-based position of the reference's one N

std::string referenceBases() {
    std::string s;
    uint32_t x = 12345;
    for (size_t i = 0; i < kLength; i++) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    s[kNAt] = 'N';
    return s;
}

const std::string& R() {
    static const std::string r = referenceBases();
    return r;
}

// The reference's bases at 1-based pos, len of them.
std::string refAt(int pos, int len) { return R().substr(pos - 1, len); }

// Reference bases with the base at 1-based position at replaced by another.
std::string mutate(std::string seq, int seqStart, int at) {
    char& c = seq[at - seqStart];
    c = c == 'A' ? 'C' : 'A';
    return seq;
}

struct Rec {
    std::string name;
    int flag, pos, mapq;
    std::string cigar;
    int mpos, tlen;
    std::string seq, qual, rg;
};

std::string samLine(const Rec& r) {
    std::string qual = r.qual.empty() ? std::string(r.seq.size(), 'I') : r.qual;
    std::string line = r.name + "\t" + std::to_string(r.flag) + "\tc1\t" + std::to_string(r.pos) + "\t" +
                       std::to_string(r.mapq) + "\t" + r.cigar + "\t" + (r.mpos ? "=" : "*") + "\t" +
                       std::to_string(r.mpos) + "\t" + std::to_string(r.tlen) + "\t" + r.seq + "\t" + qual;
    if (!r.rg.empty()) line += "\tRG:Z:" + r.rg;
    return line + "\n";
}

// A mate pair: a forward at aPos, b reverse at bPos, 60M each.
std::vector<Rec> pair60(int aPos, int bPos, const std::string& aSeq, const std::string& bSeq, int aMapq = 60,
                        int bMapq = 60, const std::string& aQual = "", const std::string& bRg = "g1") {
    const int tlen = bPos + 60 - aPos;
    return {{"p", 99, aPos, aMapq, "60M", bPos, tlen, aSeq, aQual, "g1"},
            {"p", 147, bPos, bMapq, "60M", aPos, -tlen, bSeq, "", bRg}};
}

const char* kGroups = "@RG\tID:g1\tSM:s1\tLB:l1\n@RG\tID:g2\tSM:s2\tLB:l1\n@RG\tID:g3\tSM:s3\tLB:l1\n";

struct StageRun {
    TempDir dir;
    std::string ref;
    std::string err;
    int status = -1;
    LocusTable table;

    StageRun() { ref = metricstest::writeReference(dir, R()); }
    // Writes the BAM from records (header: the contig and the given @RG
    // lines) and runs the stage with args; the table is read from "depth".
    void go(const std::vector<Rec>& recs, const std::string& args, const std::string& groups = kGroups,
            const std::string& driverArgs = "") {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(kLength) + "\n" + groups;
        for (const Rec& r : recs) sam += samLine(r);
        ASSERT_TRUE(bamtest::samToBam(sam, dir / "in.bam"));
        status = metricstest::driver(driverArgs + " -r " + ref + " -i " + (dir / "in.bam") +
                                         " --algo CoverageMetrics " + args + " " + (dir / "depth"),
                                     &err, dir.path);
        table = readLocusTable(dir / "depth");
    }
};

std::string L(int pos) { return "c1:" + std::to_string(pos); }

struct Check {
    int pos;
    const char* column;
    const char* value;
};

struct Case {
    const char* what;
    std::vector<Rec> recs;
    std::string args;
    std::vector<Check> checks;
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        StageRun run;
        run.go(c.recs, c.args);
        ASSERT_EQ(run.status, 0) << c.what << ": " << run.err;
        for (const Check& k : c.checks)
            EXPECT_EQ(run.table.cell(L(k.pos), k.column), k.value) << c.what << " at " << k.pos << " " << k.column;
    }
}

// Mates at 101-160 and 141-200: an overlap of 20 bases, b differing from a
// (and the reference) at 150 and 155.
std::vector<Rec> overlapping(int aMapq = 60, int bMapq = 60, const std::string& aQual = "",
                             const std::string& bRg = "g1") {
    return pair60(101, 141, refAt(101, 60), mutate(mutate(refAt(141, 60), 141, 150), 141, 155), aMapq, bMapq, aQual,
                  bRg);
}

TEST(CoverageMetricsCounting, MateOverlaps) {
    // Low qualities over the first mate's part of the overlap.
    const std::string lowTail = std::string(40, 'I') + std::string(20, '#');
    std::vector<Rec> sameStart = pair60(101, 101, refAt(101, 60), mutate(refAt(101, 60), 101, 110));
    runCases({
        {"count_type 0",
         overlapping(),
         "",
         {{100, "Total_Depth", "0"},
          {101, "Total_Depth", "1"},
          {140, "Total_Depth", "1"},
          {141, "Total_Depth", "2"},
          {150, "Total_Depth", "2"},
          {160, "s1_Depth", "2"},
          {161, "Total_Depth", "1"},
          {200, "Total_Depth", "1"},
          {201, "Total_Depth", "0"}}},
        {"count_type 1",
         overlapping(),
         "--count_type 1",
         {{140, "Total_Depth", "1"}, {141, "Total_Depth", "1"}, {150, "Total_Depth", "1"}, {160, "Total_Depth", "1"},
          {161, "Total_Depth", "1"}}},
        {"count_type 2",
         overlapping(),
         "--count_type 2",
         {{141, "Total_Depth", "1"},
          {149, "Total_Depth", "1"},
          {150, "Total_Depth", "0"},
          {155, "Total_Depth", "0"},
          {156, "Total_Depth", "1"},
          {160, "Total_Depth", "1"},
          {170, "Total_Depth", "1"}}},
        {"count_type 2, same start: the first mate alone",
         sameStart,
         "--count_type 2",
         {{101, "Total_Depth", "1"}, {110, "Total_Depth", "1"}, {160, "Total_Depth", "1"}}},
        {"count_type 0, same start", sameStart, "", {{110, "Total_Depth", "2"}}},
        {"count_type 1, first mate's mapping quality out of bounds",
         overlapping(10, 60),
         "--count_type 1 --min_map_qual 20",
         {{120, "Total_Depth", "0"}, {141, "Total_Depth", "0"}, {160, "Total_Depth", "0"}, {161, "Total_Depth", "1"}}},
        {"count_type 2, first mate's mapping quality out of bounds: the second counts where they agree",
         overlapping(10, 60),
         "--count_type 2 --min_map_qual 20",
         {{120, "Total_Depth", "0"}, {145, "Total_Depth", "1"}, {150, "Total_Depth", "0"}, {161, "Total_Depth", "1"}}},
        {"count_type 2, first mate's base quality low: the second mate's group counts",
         overlapping(60, 60, lowTail, "g2"),
         "--count_type 2 --min_base_qual 15",
         {{120, "s1_Depth", "1"},
          {120, "s2_Depth", "0"},
          {145, "s1_Depth", "0"},
          {145, "s2_Depth", "1"},
          {150, "s2_Depth", "0"},
          {170, "s2_Depth", "1"}}},
        {"count_type 0, base quality low", overlapping(60, 60, lowTail), "--min_base_qual 15",
         {{140, "Total_Depth", "1"}, {145, "Total_Depth", "1"}, {170, "Total_Depth", "1"}}},
    });
}

TEST(CoverageMetricsCounting, QualitiesTemplatesDeletionsAndN) {
    std::vector<Rec> mapq0 = pair60(101, 141, refAt(101, 60), refAt(141, 60), 0, 60);
    auto forward150 = [](int tlen) {
        return std::vector<Rec>{{"f", 97, 101, 60, "150M", 101, tlen, refAt(101, 150), "", "g1"}};
    };
    const std::vector<Rec> deletion = {{"d", 0, 101, 60, "30M5D30M", 0, 0, refAt(101, 30) + refAt(136, 30), "", "g1"}};
    const std::vector<Rec> overN = {{"n", 0, 281, 60, "40M", 0, 0, refAt(281, 40), "", "g1"}};
    // A second group's read ending past the N: its depths stay at their loci.
    std::vector<Rec> overNTwoGroups = overN;
    overNTwoGroups.push_back({"m", 0, 291, 60, "20M", 0, 0, refAt(291, 20), "", "g2"});
    // Base i of a read at 101 has quality 18 + i % 15.
    std::string ladder;
    for (int i = 0; i < 60; i++) ladder += (char)(33 + 18 + i % 15);
    const std::vector<Rec> qualityLadder = {{"q", 0, 101, 60, "60M", 0, 0, refAt(101, 60), ladder, "g1"}};
    std::string c120 = std::string(1, R()[119]) + ":1";
    std::string cells120 = "A:0 C:0 G:0 T:0 N:0 ";
    cells120.replace(cells120.find(R()[119]), 3, c120);
    runCases({
        {"mapping quality 0 under min_map_qual 1; its mate still counts",
         mapq0,
         "--min_map_qual 1",
         {{120, "Total_Depth", "0"}, {150, "Total_Depth", "1"}, {190, "Total_Depth", "1"}}},
        {"max_map_qual", mapq0, "--max_map_qual 30", {{120, "Total_Depth", "1"}, {190, "Total_Depth", "0"}}},
        {"template of 60: only its first 60 bases",
         forward150(60),
         "",
         {{101, "Total_Depth", "1"}, {160, "Total_Depth", "1"}, {161, "Total_Depth", "0"}, {250, "Total_Depth", "0"}}},
        {"template of 150: every base", forward150(150), "", {{161, "Total_Depth", "1"}, {250, "Total_Depth", "1"}}},
        {"deletion: D only",
         deletion,
         "--print_base_counts",
         {{130, "Total_Depth", "1"},
          {131, "Total_Depth", "0"},
          {135, "s1_Depth", "0"},
          {136, "Total_Depth", "1"},
          {120, "s1_base_counts", cells120.c_str()}}},
        {"deletion with include_del",
         deletion,
         "--include_del --print_base_counts",
         {{131, "Total_Depth", "1"}, {135, "s1_Depth", "1"}, {133, "s1_base_counts", "A:0 C:0 G:0 T:0 N:0 D:1"}}},
        {"deletion with include_del and ignore_del_sites",
         deletion,
         "--include_del --ignore_del_sites --print_base_counts",
         {{131, "Total_Depth", "0"}, {133, "s1_base_counts", "A:0 C:0 G:0 T:0 N:0 D:0"}, {136, "Total_Depth", "1"}}},
        {"base qualities at both bounds, along a read longer than a vector of them",
         qualityLadder,
         "--min_base_qual 20 --max_base_qual 30",
         {{101, "Total_Depth", "0"},
          {103, "Total_Depth", "1"},
          {113, "Total_Depth", "1"},
          {114, "Total_Depth", "0"},
          {118, "Total_Depth", "1"},
          {129, "Total_Depth", "0"},
          {148, "Total_Depth", "1"},
          {158, "Total_Depth", "1"},
          {159, "Total_Depth", "0"}}},
        {"reference N: no line", overN, "", {{300, "Total_Depth", "1"}, {301, "Total_Depth", "absent"}, {302, "Total_Depth", "1"}}},
        {"reference N with include_ref_N", overN, "--include_ref_N", {{301, "Total_Depth", "1"}, {301, "s1_Depth", "1"}}},
        {"reference N, two groups",
         overNTwoGroups,
         "",
         {{299, "Total_Depth", "2"},
          {301, "Total_Depth", "absent"},
          {310, "s2_Depth", "1"},
          {311, "s2_Depth", "0"},
          {311, "Total_Depth", "1"},
          {311, "s1_Depth", "1"}}},
    });
}

TEST(CoverageMetricsCounting, AveragesAndGroupsOfAPartition) {
    // Ten reads over 120: four of g1, three of g2 and g3.
    std::vector<Rec> recs;
    const char* groups[10] = {"g1", "g1", "g1", "g1", "g2", "g2", "g2", "g3", "g3", "g3"};
    for (int i = 0; i < 10; i++)
        recs.push_back({"r" + std::to_string(i), 0, 101 + i, 60, "30M", 0, 0, refAt(101 + i, 30), "", groups[i]});
    StageRun run;
    run.go(recs, "--partition readgroup --partition sample");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.table.header,
              (std::vector<std::string>{"Locus", "Total_Depth", "sample_Average_Depth", "readgroup_Average_Depth",
                                        "s1_Depth", "s2_Depth", "s3_Depth", "s1_rg_g1_Depth", "s2_rg_g2_Depth",
                                        "s3_rg_g3_Depth"}));
    EXPECT_EQ(run.table.rows[L(120)],
              (std::vector<std::string>{"c1:120", "10", "3.33", "3.33", "4", "3", "3", "4", "3", "3"}));
    EXPECT_EQ(run.table.rows[L(101)], (std::vector<std::string>{"c1:101", "1", "0.33", "0.33", "1", "0", "0", "1", "0", "0"}));
    // Every locus of the contig but the N, in order.
    ASSERT_EQ(run.table.loci.size(), kLength - 1);
    EXPECT_EQ(run.table.loci.front(), "c1:1");
    EXPECT_EQ(run.table.loci.back(), "c1:400");
    // Positions across 9 to 10, 99 to 100 and the N gap.
    std::vector<std::string> want;
    for (size_t pos = 1; pos <= kLength; pos++)
        if (pos != kNAt + 1) want.push_back(L((int)pos));
    EXPECT_EQ(run.table.loci, want);
}

TEST(CoverageMetricsCounting, LinesOfOneGroupPerPartition) {
    // Reads of g1 at 101..140 (totals 1 to 30 and back), and one without a
    // read group over 150-179, in the total alone.
    std::vector<Rec> recs;
    for (int i = 0; i < 40; i++)
        recs.push_back({"r" + std::to_string(i), 0, 101 + i, 60, "30M", 0, 0, refAt(101 + i, 30), "", "g1"});
    recs.push_back({"u", 0, 150, 60, "30M", 0, 0, refAt(150, 30), "", ""});
    StageRun run;
    run.go(recs, "--partition sample --partition library", "@RG\tID:g1\tSM:s1\tLB:l1\n");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.table.header, (std::vector<std::string>{"Locus", "Total_Depth", "sample_Average_Depth",
                                                          "library_Average_Depth", "s1_Depth", "s1_lb_l1_Depth"}));
    for (int pos = 95; pos <= 185; pos++) {
        if (pos == (int)kNAt + 1) continue;
        const int g1 = std::max(0, std::min({pos - 100, 30, 170 - pos}));
        const int total = g1 + (pos >= 150 && pos < 180 ? 1 : 0);
        const std::string t = std::to_string(total), g = std::to_string(g1), avg = t + ".00";
        EXPECT_EQ(run.table.rows[L(pos)], (std::vector<std::string>{L(pos), t, avg, avg, g, g})) << pos;
    }
}

// Read groups RG1 (X, L1), RG2 (X, L2), RG3 (Y, L1) and RG4 (X, no LB).
const char* kLabelled = "@RG\tID:RG1\tSM:X\tLB:L1\n@RG\tID:RG2\tSM:X\tLB:L2\n@RG\tID:RG3\tSM:Y\tLB:L1\n"
                        "@RG\tID:RG4\tSM:X\n";

TEST(CoverageMetricsSetup, PartitionsNameAndOrderTheirGroups) {
    std::vector<Rec> recs;
    const char* rgs[4] = {"RG1", "RG2", "RG3", "RG4"};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k <= i; k++)
            recs.push_back({"r" + std::to_string(i) + std::to_string(k), 0, 101, 60, "20M", 0, 0, refAt(101, 20), "", rgs[i]});
    struct Case {
        std::string args;
        std::vector<std::string> columns;  // after Locus and Total_Depth
        std::vector<std::string> at110;
    } cases[] = {
        {"--partition library",
         {"library_Average_Depth", "X_lb_null_Depth", "X_lb_L1_Depth", "X_lb_L2_Depth"},
         {"3.33", "4", "4", "2"}},
        {"--partition sample,library --partition sample --partition sample",
         {"sample_Average_Depth", "sample_library_Average_Depth", "X_Depth", "Y_Depth", "X_lb_null_Depth",
          "X_lb_L1_Depth", "X_lb_L2_Depth", "Y_lb_L1_Depth"},
         {"5.00", "2.50", "7", "3", "4", "1", "2", "3"}},
        {"--partition library,sample", {"sample_library_Average_Depth", "X_lb_null_Depth", "X_lb_L1_Depth",
                                        "X_lb_L2_Depth", "Y_lb_L1_Depth"}, {"2.50", "4", "1", "2", "3"}},
        {"--partition readgroup",
         {"readgroup_Average_Depth", "X_rg_RG1_Depth", "X_rg_RG2_Depth", "Y_rg_RG3_Depth", "X_rg_RG4_Depth"},
         {"2.50", "1", "2", "3", "4"}},
        {"--partition center,platform", {"platform_center_Average_Depth", "X_pl_null_cn_null_Depth"}, {"10.00", "10"}},
        {"--partition sample, --partition sample", {"sample_Average_Depth", "X_Depth", "Y_Depth"}, {"5.00", "7", "3"}},
    };
    for (const Case& c : cases) {
        StageRun run;
        run.go(recs, c.args, kLabelled);
        ASSERT_EQ(run.status, 0) << c.args << ": " << run.err;
        std::vector<std::string> header = {"Locus", "Total_Depth"};
        header.insert(header.end(), c.columns.begin(), c.columns.end());
        EXPECT_EQ(run.table.header, header) << c.args;
        std::vector<std::string> row = {"c1:110", "10"};
        row.insert(row.end(), c.at110.begin(), c.at110.end());
        EXPECT_EQ(run.table.rows[L(110)], row) << c.args;
    }
}

TEST(CoverageMetricsSetup, ReadsWithoutReadGroup) {
    const std::vector<Rec> recs = {{"a", 0, 101, 60, "20M", 0, 0, refAt(101, 20), "", ""},
                                   {"b", 0, 105, 60, "20M", 0, 0, refAt(105, 20), "", ""}};
    // A header without read groups: one unknown group.
    StageRun none;
    none.go(recs, "--partition sample --partition sample,library --partition readgroup", "");
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.table.header,
              (std::vector<std::string>{"Locus", "Total_Depth", "sample_Average_Depth", "readgroup_Average_Depth",
                                        "sample_library_Average_Depth", "unknown_Depth", "unknown_rg_unknown_Depth",
                                        "unknown_lb_unknown_Depth"}));
    EXPECT_EQ(none.table.rows[L(110)],
              (std::vector<std::string>{"c1:110", "2", "2.00", "2.00", "2.00", "2", "2", "2"}));
    // In steps of 50 bases, the steps after the reads' count nothing.
    StageRun stepped;
    stepped.go(recs, "", "", "--traverse_param 200/50");
    ASSERT_EQ(stepped.status, 0) << stepped.err;
    EXPECT_EQ(stepped.table.rows[L(110)], (std::vector<std::string>{"c1:110", "2", "2.00", "2"}));
    EXPECT_EQ(stepped.table.rows[L(160)], (std::vector<std::string>{"c1:160", "0", "0.00", "0"}));
    EXPECT_EQ(stepped.table.rows[L(399)], (std::vector<std::string>{"c1:399", "0", "0.00", "0"}));
    // With read groups in the header, such reads join the group of read
    // groups that lack the partition's attributes (here RG4 has no LB),
    // and the total depth when there is none.
    std::vector<Rec> mixed = recs;
    mixed.push_back({"c", 0, 101, 60, "20M", 0, 0, refAt(101, 20), "", "RG1"});
    StageRun some;
    some.go(mixed, "--partition library --partition sample", kLabelled);
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(some.table.rows[L(110)],
              (std::vector<std::string>{"c1:110", "3", "1.50", "1.00", "1", "0", "2", "1", "0"}));
}

TEST(CoverageMetricsSetup, RefusedSetUps) {
    StageRun run;
    const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:400\n" + std::string(kGroups) +
                            samLine({"a", 0, 101, 60, "20M", 0, 0, refAt(101, 20), "", "g1"});
    ASSERT_TRUE(bamtest::samToBam(sam, run.dir / "in.bam"));
    const std::string in = " -i " + (run.dir / "in.bam"), ref = " -r " + run.ref;
    const std::string out = run.dir / "out.txt";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {ref + in + " --algo CoverageMetrics --partition readgroup,sample " + out,
         "CoverageMetrics: unsupported partition readgroup,sample, readgroup cannot combine with the others"},
        {ref + in + " --algo CoverageMetrics --partition sample,foo " + out,
         "CoverageMetrics: unknown partition sample,foo"},
        {ref + in + " --algo CoverageMetrics --partition , " + out, "CoverageMetrics: unknown partition ,"},
        {ref + in + " --algo CoverageMetrics --histogram_scale Log " + out,
         "CoverageMetrics: unknown histogram_scale Log"},
        {ref + in + " --algo CoverageMetrics --histogram_high 0 " + out,
         "CoverageMetrics: histogram_high 0 must be greater than histogram_low 1"},
        {ref + in + " --algo CoverageMetrics --histogram_scale linear --histogram_low -3 " + out,
         "CoverageMetrics: histogram_low -3 must not be negative"},
        {ref + in + " --algo CoverageMetrics --histogram_bin_count 0 " + out,
         "CoverageMetrics: histogram_bin_count 0 must be at least 1"},
        {ref + in + " --algo CoverageMetrics --histogram_high 50 --histogram_bin_count 100 " + out,
         "CoverageMetrics: histogram_bin_count 100 gives bins past histogram_high 50"},
        {ref + in + " --algo CoverageMetrics --no_such_option " + out, "CoverageMetrics: unknown option"},
        {ref + in + " --algo CoverageMetrics --read_flag_mask nonsense " + out, "Invalid value"},
        {ref + in + " --algo CoverageMetrics", "CoverageMetrics: missing output file"},
        {ref + in + " --algo CoverageMetrics " + out + " " + out + "2", "CoverageMetrics: extra argument after output"},
        {in + " --algo CoverageMetrics " + out, "CoverageMetrics: Missing reference"},
        {ref + " --algo CoverageMetrics " + out, "CoverageMetrics: Missing bam input"},
        {ref + in + " --algo CoverageMetrics " + (run.dir / "no/such/dir/out.txt"),
         "CoverageMetrics: cannot open file " + (run.dir / "no/such/dir/out.txt")},
        {ref + in + " --shard c1:1-400 --algo CoverageMetrics " + out,
         "Algo CoverageMetrics does not support sharded traversal mode"},
    };
    for (const Case& c : cases) {
        std::string err;
        // Set-up refusals exit 1; the mode check is the framework's, with its own status.
        const int status = metricstest::driver(c.args, &err, run.dir.path);
        if (c.args.find("--shard") == std::string::npos)
            EXPECT_EQ(status, 1) << c.args << "\n" << err;
        else
            EXPECT_NE(status, 0) << c.args << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        EXPECT_FALSE(exists(out)) << c.args;
        EXPECT_FALSE(exists(out + "2")) << c.args;
    }
    // Without reference and reads.
    std::string err;
    EXPECT_EQ(metricstest::driver("--algo CoverageMetrics " + out, &err, run.dir.path), 1);
    EXPECT_NE(err.find("CoverageMetrics: Missing reference and bam input"), std::string::npos) << err;
    // Options read by their leading number, as the option table documents.
    EXPECT_EQ(metricstest::driver(ref + in + " --algo CoverageMetrics --count_type 1x --min_base_qual 2O " + out, &err,
                                  run.dir.path),
              0)
        << err;
}

TEST(CoverageMetricsSetup, OutputsUsageAndFailedWrites) {
    const std::vector<Rec> recs = {{"a", 0, 101, 60, "20M", 0, 0, refAt(101, 20), "", "g1"}};
    StageRun omit;
    omit.go(recs, "--omit_base_output");
    ASSERT_EQ(omit.status, 0) << omit.err;
    ASSERT_TRUE(exists(omit.dir / "depth"));
    EXPECT_EQ(testutil::readFile(omit.dir / "depth"), "");

    // Usage-only mode: the usage and every listed option, nothing opened.
    AlgoContext ctx;
    ctx.mode = kModeUsage;
    testutil::ArgVector argv({"CoverageMetrics", omit.dir / "usage.txt"});
    testing::internal::CaptureStderr();
    {
        CoverageMetrics stage(ctx, argv.argc(), argv.argv());
        EXPECT_NO_THROW(stage.init());
    }
    const std::string usage = testing::internal::GetCapturedStderr();
    EXPECT_EQ(usage.rfind("Usage for CoverageMetrics:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo CoverageMetrics [algo_options] depth\n\nOptions for CoverageMetrics:\n",
                          0),
              0u)
        << usage;
    EXPECT_NE(usage.find("sample, platform, library, center (default: sample)"), std::string::npos) << usage;
    EXPECT_EQ(usage.find("read_flag_mask"), std::string::npos) << usage;
    EXPECT_FALSE(exists(omit.dir / "usage.txt"));
    std::string err;

    // A device that is always full: the write fails, the run fails.
    StageRun full;
    full.go(recs, "");
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_NE(metricstest::driver("-r " + full.ref + " -i " + (full.dir / "in.bam") + " --algo CoverageMetrics /dev/full",
                                  &err, full.dir.path),
              0);
    EXPECT_NE(err.find("CoverageMetrics: Failed to write to file /dev/full"), std::string::npos) << err;
}

}  // namespace
