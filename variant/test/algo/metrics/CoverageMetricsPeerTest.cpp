// CoverageMetrics on the shared data against samtools depth and bedtools
// genomecov, its groups against per-read-group depths, and its output at
// any thread count and shard size.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CoverageTestUtil.h"
#include "MetricsTestUtil.h"
#include "TestUtil.h"

namespace {

using coveragetest::LocusTable;
using coveragetest::readLocusTable;
using coveragetest::splitTabs;
using testutil::TempDir;

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kNormal = kData + "/DS1/normal.bam";
const std::string kTumor = kData + "/DS1/tumor.bam";
const std::string kThree = " -i " + metricstest::kD1 + " -i " + kNormal + " -i " + kTumor;

// Read regions of D1 and DS1, and the start of chr20_34M's N run.
struct Region {
    const char* contig;
    int begin, end;  // 0-based, half-open
};
const Region kRegions[] = {
    {"ecoli_MG1655", 2100000, 2130000}, {"chr20_10M", 1600000, 1630000}, {"chr20_34M", 897000, 897200}};

struct Shared {
    TempDir dir{"covpeer"};
    std::string bed;
    std::map<std::string, char> refBase;  // "contig:pos" -> reference base
    Shared() {
        bed = dir / "regions.bed";
        std::string text;
        for (const Region& r : kRegions) {
            text += std::string(r.contig) + "\t" + std::to_string(r.begin) + "\t" + std::to_string(r.end) + "\n";
            std::string fasta = testutil::peer("samtools faidx " + metricstest::kRef + " " + r.contig + ":" +
                                               std::to_string(r.begin + 1) + "-" + std::to_string(r.end));
            std::string bases;
            for (const std::string& line : testutil::lines(fasta))
                if (!line.empty() && line[0] != '>') bases += line;
            for (size_t i = 0; i < bases.size(); i++)
                refBase[std::string(r.contig) + ":" + std::to_string(r.begin + 1 + i)] = bases[i];
        }
        testutil::writeFile(bed, text);
    }
};
const Shared& shared() {
    static Shared s;
    return s;
}

bool acgt(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// Our table against a peer's per-locus lines "contig pos depth..." over the
// regions: a locus with an A/C/G/T reference has our line, with the peer's
// depths (summed for the total; one column per input for columns), and any
// other locus has none.
void compareWithPeer(const LocusTable& ours, const std::string& peerText, const std::vector<std::string>& columns,
                     const std::string& what, bool includeN = false) {
    ASSERT_TRUE(ours.ok) << what;
    size_t compared = 0, absent = 0, mismatches = 0;
    for (const std::string& line : testutil::lines(peerText)) {
        std::vector<std::string> cells = splitTabs(line);
        ASSERT_GE(cells.size(), 3u) << line;
        const std::string locus = cells[0] + ":" + cells[1];
        auto base = shared().refBase.find(locus);
        if (base == shared().refBase.end()) continue;  // outside the regions
        auto row = ours.rows.find(locus);
        if (!acgt(base->second) && !includeN) {
            EXPECT_TRUE(row == ours.rows.end()) << what << ": a line for " << locus;
            absent++;
            continue;
        }
        if (row == ours.rows.end()) {
            ADD_FAILURE() << what << ": no line for " << locus;
            return;
        }
        long total = 0;
        for (size_t i = 2; i < cells.size(); i++) total += atol(cells[i].c_str());
        bool same = ours.cell(locus, "Total_Depth") == std::to_string(total);
        for (size_t i = 0; i < columns.size() && 2 + i < cells.size(); i++)
            same = same && ours.cell(locus, columns[i]) == cells[2 + i];
        if (!same && ++mismatches <= 5)
            ADD_FAILURE() << what << ": " << locus << " peer " << line << " ours total "
                          << ours.cell(locus, "Total_Depth");
        compared++;
    }
    EXPECT_EQ(mismatches, 0u) << what;
    EXPECT_EQ(compared, ours.rows.size()) << what;
    EXPECT_GT(compared, 60000u) << what;
    EXPECT_GT(includeN ? compared - 60000 : absent, 100u) << what;
}

TEST(CoverageMetricsPeers, TotalAndSampleDepthsEqualSamtoolsDepth) {
    struct Case {
        std::string ours, samtools;
    } cases[] = {
        {"", ""},
        {"--include_ref_N", ""},
        {"--include_del", "-J"},
        {"--min_map_qual 20 --min_base_qual 15", "-Q 20 -q 15"},
        {"--count_type 1", "-s"},
    };
    const Shared& s = shared();
    for (const Case& c : cases) {
        TempDir dir("covpeer");
        std::string err;
        ASSERT_EQ(metricstest::driver("-t 4 -r " + metricstest::kRef + kThree + " --interval " + s.bed +
                                          " --algo CoverageMetrics " + c.ours + " " + (dir / "depth"),
                                      &err, dir.path),
                  0)
            << err;
        const std::string peer = testutil::peer("samtools depth -aa " + c.samtools + " -b " + s.bed + " " +
                                                metricstest::kD1 + " " + kNormal + " " + kTumor);
        compareWithPeer(readLocusTable(dir / "depth"), peer, {"D1_Depth", "DS1_NORMAL_Depth", "DS1_TUMOR_Depth"},
                        "'" + c.ours + "' against samtools depth " + c.samtools,
                        c.ours == "--include_ref_N");
    }
}

// genomecov leaves deletions out, as the default does. Its depths come as
// runs (-bga: zero runs included) spelled out base by base over the regions:
// its per-base listing (-d) would print the whole genome.
TEST(CoverageMetricsPeers, DepthsEqualBedtoolsGenomecov) {
    const Shared& s = shared();
    TempDir dir("covpeer");
    std::string err;
    ASSERT_EQ(metricstest::driver("-r " + metricstest::kRef + " -i " + metricstest::kD1 + " --interval " + s.bed +
                                      " --algo CoverageMetrics " + (dir / "depth"),
                                  &err, dir.path),
              0)
        << err;
    std::string regions;
    for (const Region& r : kRegions)
        regions += std::string(" out(\"") + r.contig + "\", " + std::to_string(r.begin) + ", " + std::to_string(r.end) +
                   ");";
    const std::string peer = testutil::peer(
        "samtools view -u -F 0x704 " + metricstest::kD1 +
        " | bedtools genomecov -ibam stdin -bga | awk -F '\\t' 'BEGIN { OFS = \"\\t\" } "
        "function out(c, b, e,  s, t, p) { if ($1 != c) return; s = $2 > b ? $2 : b; t = $3 < e ? $3 : e; "
        "for (p = s + 1; p <= t; p++) print $1, p, $4 } {" + regions + " }'");
    compareWithPeer(readLocusTable(dir / "depth"), peer, {"D1_Depth"}, "bedtools genomecov -bga");
}

TEST(CoverageMetricsPeers, GroupsOfRelabelledReadGroups) {
    // D1's reads of one region in four read groups by mate and strand:
    // RG1 (X, L1), RG2 (X, L2), RG3 (Y, L1) and RG4 (X, no library).
    TempDir dir("covgroups");
    const std::string region = "ecoli_MG1655:2100001-2130000";
    const char* groups[4][2] = {{"RG1", "\\tSM:X\\tLB:L1"},
                                {"RG2", "\\tSM:X\\tLB:L2"},
                                {"RG3", "\\tSM:Y\\tLB:L1"},
                                {"RG4", "\\tSM:X"}};
    const char* filters[4] = {"-f 0x40 -F 0x10", "-f 0x50", "-f 0x80 -F 0x10", "-f 0x90"};
    std::string parts;
    for (int i = 0; i < 4; i++) {
        const std::string part = dir / (std::string(groups[i][0]) + ".bam");
        testutil::peer("samtools view -b " + std::string(filters[i]) + " " + metricstest::kD1 + " " + region +
                           " | samtools addreplacerg -r '@RG\\tID:" + groups[i][0] + groups[i][1] + "' -o " + part +
                           " - && echo ok");
        parts += " " + part;
    }
    const std::string bam = dir / "labelled.bam";
    testutil::peer("samtools merge -f -o " + bam + parts + " && samtools index " + bam + " && echo ok");
    std::string err;
    ASSERT_EQ(metricstest::driver("-t 4 -r " + metricstest::kRef + " -i " + bam + " --interval " + region +
                                      " --algo CoverageMetrics --partition sample --partition library"
                                      " --partition readgroup --partition sample,library " +
                                      (dir / "depth"),
                                  &err, dir.path),
              0)
        << err;
    const LocusTable ours = readLocusTable(dir / "depth");
    const std::vector<std::vector<std::string>> partitions = {
        {"X_Depth", "Y_Depth"},
        {"X_rg_RG1_Depth", "X_rg_RG2_Depth", "Y_rg_RG3_Depth", "X_rg_RG4_Depth"},
        {"X_lb_null_Depth", "X_lb_L1_Depth", "X_lb_L2_Depth"},
        {"X_lb_null_Depth", "X_lb_L1_Depth", "X_lb_L2_Depth", "Y_lb_L1_Depth"},
    };
    std::vector<std::string> expected = {"Locus", "Total_Depth", "sample_Average_Depth", "readgroup_Average_Depth",
                                         "library_Average_Depth", "sample_library_Average_Depth"};
    for (const auto& p : partitions) expected.insert(expected.end(), p.begin(), p.end());
    ASSERT_EQ(ours.header, expected);
    // Each partition's columns sum to the total.
    size_t bad = 0;
    for (const auto& row : ours.rows) {
        size_t col = 6;
        for (const auto& p : partitions) {
            long sum = 0;
            for (size_t i = 0; i < p.size(); i++) sum += atol(row.second[col++].c_str());
            if (std::to_string(sum) != row.second[1] && ++bad <= 5)
                ADD_FAILURE() << row.first << ": a partition's groups sum to " << sum;
        }
    }
    EXPECT_EQ(bad, 0u);
    // Each read group's column is samtools depth over its reads alone.
    std::string rgs;
    for (int i = 0; i < 4; i++) {
        const std::string one = dir / (std::string("only-") + groups[i][0] + ".bam");
        testutil::peer("samtools view -b -r " + std::string(groups[i][0]) + " -o " + one + " " + bam + " && samtools index " + one + " && echo ok");
        rgs += " " + one;
    }
    const std::string peer = testutil::peer("samtools depth -aa -r " + region + rgs);
    size_t compared = 0;
    bad = 0;
    for (const std::string& line : testutil::lines(peer)) {
        std::vector<std::string> c = splitTabs(line);
        const std::string locus = c[0] + ":" + c[1];
        const std::vector<std::string> want = {c[2], c[3], c[4], c[5]};
        const std::vector<std::string> got = {ours.cell(locus, "X_rg_RG1_Depth"), ours.cell(locus, "X_rg_RG2_Depth"),
                                              ours.cell(locus, "Y_rg_RG3_Depth"), ours.cell(locus, "X_rg_RG4_Depth")};
        if (got != want && ++bad <= 5) ADD_FAILURE() << locus << ": " << line;
        // Sums of read groups: X_lb_L1 holds RG1 and RG3.
        const long l1 = atol(c[2].c_str()) + atol(c[4].c_str());
        if (ours.cell(locus, "X_lb_L1_Depth") != std::to_string(l1) && ++bad <= 5)
            ADD_FAILURE() << locus << ": X_lb_L1 " << ours.cell(locus, "X_lb_L1_Depth");
        compared++;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(compared, 30000u);
}

TEST(CoverageMetricsPeers, SameTableAtAnyThreadCountAndShardSize) {
    const Shared& s = shared();
    TempDir dir("covdet");
    const std::string stage = " --interval " + s.bed +
                              " --algo CoverageMetrics --partition sample --partition sample,library --count_type 2"
                              " --print_base_counts --include_del ";
    const std::string runs[] = {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 10000/1000",
                                "-t 3 --traverse_param 1000000/1000"};
    std::string first;
    for (size_t i = 0; i < sizeof runs / sizeof runs[0]; i++) {
        const std::string out = dir / ("depth" + std::to_string(i));
        std::string err;
        ASSERT_EQ(metricstest::driver(runs[i] + " -r " + metricstest::kRef + kThree + stage + out, &err, dir.path), 0)
            << runs[i] << ": " << err;
        const std::string text = testutil::readFile(out);
        if (i == 0) {
            first = text;
            EXPECT_GT(text.size(), 1000000u);
        } else {
            EXPECT_TRUE(text == first) << runs[i] << " differs from " << runs[0];
        }
    }
}

TEST(CoverageMetricsPeers, FullDiskFailsTheRun) {
    TempDir dir("covfull");
    testutil::run("mkdir -p " + (dir / "small"));
    int st = 0;
    testutil::run("mount -t tmpfs -o size=64k tmpfs " + (dir / "small"), &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    std::string err;
    const int status = metricstest::driver("-t 4 -r " + metricstest::kRef + kThree + " --interval " + shared().bed +
                                               " --algo CoverageMetrics " + (dir / "small/depth"),
                                           &err, dir.path);
    const bool left = testutil::exists(dir / "small/depth");
    testutil::run("umount " + (dir / "small"));
    EXPECT_NE(status, 0) << err;
    EXPECT_NE(err.find("CoverageMetrics: Failed to write to file " + (dir / "small/depth")), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_FALSE(left);
}

}  // namespace
