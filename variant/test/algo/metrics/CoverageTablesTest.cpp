// CoverageMetrics' summary, statistics, cumulative, interval and gene tables
// on the shared data: recomputed from the per-locus table of the same run,
// interval totals against samtools depth, the switches, gene summaries from
// a hand-made gene table, and failed outputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "CoverageTestUtil.h"
#include "MetricsTestUtil.h"
#include "TestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace coveragetablestest {

namespace {

using coveragetest::splitTabs;
using testutil::exists;
using testutil::TempDir;

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kThree =
    " -i " + metricstest::kD1 + " -i " + kData + "/DS1/normal.bam -i " + kData + "/DS1/tumor.bam";
// The checkout holds the shared data as ../shared/data.
std::string script() {
    const std::string data = QUANDREL_SHARED_DATA, tail = "/../shared/data";
    const std::string root = data.size() > tail.size() && data.compare(data.size() - tail.size(), tail.size(), tail) == 0
                                 ? data.substr(0, data.size() - tail.size())
                                 : ".";
    return root + "/variant/test/algo/metrics/coverage_tables.py";
}
const char* const kSuffixes[] = {"summary",
                                 "statistics",
                                 "cumulative_coverage_counts",
                                 "cumulative_coverage_proportions",
                                 "interval_statistics",
                                 "interval_summary",
                                 "gene_summary"};

// Three intervals; the second is cut into three shards by 10000/1000.
const char* kBed = "chr20_10M\t1600000\t1600500\necoli_MG1655\t2100000\t2130000\necoli_MG1655\t2150000\t2150700\n";

std::string run(const std::string& dir, const std::string& args, std::string* err) {
    const int status = metricstest::driver(args, err, dir);
    return status == 0 ? "" : "exit " + std::to_string(status) + ": " + *err;
}

// Every table of the partitions written by a run, file name -> bytes.
std::map<std::string, std::string> tables(const std::string& out, const std::vector<std::string>& partitions) {
    std::map<std::string, std::string> t;
    for (const std::string& p : partitions)
        for (const char* s : kSuffixes) {
            const std::string path = out + "." + p + "_" + s;
            if (exists(path)) t[p + "_" + s] = testutil::readFile(path);
        }
    t["depth"] = testutil::readFile(out);
    return t;
}

TEST(CoverageTables, RecomputedFromThePerLocusTableAndAnyThreadCount) {
    TempDir dir("covtables");
    testutil::writeFile(dir / "t.bed", kBed);
    const std::string stage = " --interval " + (dir / "t.bed") +
                              " --algo CoverageMetrics --partition sample --partition library --partition readgroup"
                              " --cov_thresh 10 --cov_thresh 20 ";
    std::string err;
    ASSERT_EQ(run(dir.path, "-t 8 --traverse_param 10000/1000 -r " + metricstest::kRef + kThree + stage + (dir / "depth"),
                  &err),
              "");
    int status = 0;
    const std::string report = testutil::run("python3 " + script() + " " + (dir / "depth") + " " + (dir / "t.bed") +
                                                 " 10 20 -- sample readgroup library 2>&1",
                                             &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report, "OK\n");
    const std::vector<std::string> partitions = {"sample", "readgroup", "library"};
    const auto first = tables(dir / "depth", partitions);
    EXPECT_EQ(first.size(), 19u);  // six tables per partition and the per-locus table

    // Three interval lines per partition in traversal order; each interval's
    // total is samtools' over it.
    for (const std::string& p : partitions) {
        const auto lines = testutil::lines(first.at(p + "_interval_summary"));
        ASSERT_EQ(lines.size(), 4u) << p;
        const char* targets[] = {"chr20_10M:1600001-1600500", "ecoli_MG1655:2100001-2130000",
                                 "ecoli_MG1655:2150001-2150700"};
        const char* regions[] = {"chr20_10M:1600001-1600500", "ecoli_MG1655:2100001-2130000",
                                 "ecoli_MG1655:2150001-2150700"};
        for (int i = 0; i < 3; i++) {
            const std::vector<std::string> cells = splitTabs(lines[i + 1]);
            EXPECT_EQ(cells[0], targets[i]);
            const std::string sum = testutil::peer(
                "samtools depth -a -r " + std::string(regions[i]) + " " + metricstest::kD1 + " " + kData +
                "/DS1/normal.bam " + kData + "/DS1/tumor.bam | awk '{ s += $3 + $4 + $5 } END { print s }'");
            EXPECT_EQ(cells[1] + "\n", sum) << p << " " << targets[i];
        }
    }

    const std::string runs[] = {"-t 1", "-t 2", "-t 8", "-t 3 --traverse_param 1000000/1000"};
    for (const std::string& r : runs) {
        TempDir again("covtables");
        ASSERT_EQ(run(again.path, r + " -r " + metricstest::kRef + kThree + stage + (again / "depth"), &err), "");
        const auto other = tables(again / "depth", partitions);
        ASSERT_EQ(other.size(), first.size()) << r;
        for (const auto& t : first) EXPECT_TRUE(other.at(t.first) == t.second) << r << ": " << t.first << " differs";
    }
}

// One refGene line with the given exons.
std::string gene(const std::string& tx, const std::string& contig, const std::vector<std::pair<int, int>>& exons,
                 const std::string& name) {
    std::string starts, ends, frames;
    for (const auto& e : exons) {
        starts += std::to_string(e.first) + ",";
        ends += std::to_string(e.second) + ",";
        frames += "0,";
    }
    const std::string b = std::to_string(exons.front().first), e = std::to_string(exons.back().second);
    return "0\t" + tx + "\t" + contig + "\t+\t" + b + "\t" + e + "\t" + b + "\t" + e + "\t" +
           std::to_string(exons.size()) + "\t" + starts + "\t" + ends + "\t0\t" + name + "\tcmpl\tcmpl\t" + frames +
           "\n";
}

// Gene rows of a gene-summary file by name: the cells after the name.
// Ten-base intervals every 20 bases over 8 kb of the E. coli contig: many
// intervals, so several engines each sum a share of every gene.
std::string tenBaseIntervals() {
    std::string bed;
    for (int s = 2100000; s < 2108000; s += 20) bed += "ecoli_MG1655\t" + std::to_string(s) + "\t" + std::to_string(s + 10) + "\n";
    return bed;
}

std::string geneListArgs(const TempDir& dir, const std::string& bed) {
    return " -r " + metricstest::kRef + " -i " + metricstest::kD1 + " --interval " + bed +
           " --algo CoverageMetrics --gene_list " + (dir / "refGene.txt") + " ";
}

std::map<std::string, std::vector<std::string>> geneRows(const std::string& path) {
    std::map<std::string, std::vector<std::string>> rows;
    const auto lines = testutil::lines(testutil::readFile(path));
    for (size_t i = 1; i < lines.size(); i++) {
        std::vector<std::string> cells = splitTabs(lines[i]);
        rows[cells[0]] = std::vector<std::string>(cells.begin() + 1, cells.end());
    }
    return rows;
}

TEST(CoverageTables, GeneSummaries) {
    TempDir dir("covgenes");
    // GA and GB both meet the first interval; the second lies in GC's
    // intron; GD meets no interval; GE has two transcripts over the third.
    testutil::writeFile(dir / "refGene.txt",
                        "#bin\tname\n" + gene("ta", "ecoli_MG1655", {{2100000, 2100500}, {2100800, 2101000}}, "GA") +
                            gene("tb", "ecoli_MG1655", {{2100400, 2100900}}, "GB") +
                            gene("tc", "ecoli_MG1655", {{2109000, 2109500}, {2111000, 2111500}}, "GC") +
                            gene("td", "chr20_10M", {{2500000, 2500100}}, "GD") +
                            gene("te1", "chr20_10M", {{1600000, 1600300}}, "GE") +
                            gene("te2", "chr20_10M", {{1600050, 1600200}}, "GE"));
    testutil::writeFile(dir / "t.bed",
                        "chr20_10M\t1600000\t1600100\necoli_MG1655\t2100450\t2100460\necoli_MG1655\t2110000\t2110100\n");
    const std::string base = "-t 4 -r " + metricstest::kRef + kThree + " --interval " + (dir / "t.bed") +
                             " --algo CoverageMetrics --gene_list " + (dir / "refGene.txt") +
                             " --partition sample --partition library ";
    std::string err;
    ASSERT_EQ(run(dir.path, base + (dir / "depth"), &err), "");
    ASSERT_EQ(run(dir.path, base + "--overlapping_transcript_count_multiple " + (dir / "each"), &err), "");
    ASSERT_EQ(run(dir.path, base + "--omit_interval_stat " + (dir / "omit"), &err), "");

    // Interval totals by target.
    std::map<std::string, std::vector<std::string>> intervals;
    for (const std::string& line : testutil::lines(testutil::readFile(dir / "depth.sample_interval_summary"))) {
        std::vector<std::string> cells = splitTabs(line);
        intervals[cells[0]] = std::vector<std::string>(cells.begin() + 1, cells.end());
    }
    const std::vector<std::string>& i1 = intervals["chr20_10M:1600001-1600100"];
    const std::vector<std::string>& i2 = intervals["ecoli_MG1655:2100451-2100460"];
    const std::vector<std::string>& i3 = intervals["ecoli_MG1655:2110001-2110100"];
    ASSERT_FALSE(i1.empty());
    ASSERT_FALSE(i2.empty());
    ASSERT_FALSE(i3.empty());
    const auto genes = geneRows(dir / "depth.sample_gene_summary");
    const auto each = geneRows(dir / "each.sample_gene_summary");
    ASSERT_EQ(genes.size(), 6u);  // UNKNOWN and five genes
    EXPECT_EQ(testutil::lines(testutil::readFile(dir / "depth.sample_gene_summary"))[1].substr(0, 8), "UNKNOWN\t");
    // Both genes of the first interval get all of it, cells for cells.
    EXPECT_EQ(genes.at("GA"), i2);
    EXPECT_EQ(genes.at("GB"), i2);
    EXPECT_EQ(genes.at("UNKNOWN"), i3);
    EXPECT_EQ(genes.at("GC")[0], "0");
    EXPECT_EQ(genes.at("GE"), i1);
    // Twice with a count per transcript: depth doubled, mean as before.
    EXPECT_EQ(each.at("GE")[0], std::to_string(2 * atol(i1[0].c_str())));
    EXPECT_EQ(each.at("GE")[1], i1[1]);
    EXPECT_EQ(each.at("GA"), i2);
    const std::vector<std::string> none = {"0",   "0.00", "0", "0.00", "1", "1", "1", "0.0", "0", "0.00",
                                           "1",   "1",    "1", "0.0",  "0", "0.00", "1", "1", "1", "0.0"};
    EXPECT_EQ(genes.at("GD"), none);
    // The library partition's file: gene, depth and mean on every line.
    const auto library = geneRows(dir / "depth.library_gene_summary");
    ASSERT_EQ(library.size(), 6u);
    for (const auto& g : library) {
        EXPECT_EQ(g.second[0], genes.at(g.first)[0]) << g.first;
        EXPECT_EQ(g.second[1], genes.at(g.first)[1]) << g.first;
    }
    // Without interval tables the gene summary is the same.
    EXPECT_FALSE(exists(dir / "omit.sample_interval_summary"));
    EXPECT_FALSE(exists(dir / "omit.sample_interval_statistics"));
    EXPECT_TRUE(exists(dir / "omit.sample_summary"));
    EXPECT_EQ(testutil::readFile(dir / "omit.sample_gene_summary"),
              testutil::readFile(dir / "depth.sample_gene_summary"));

    // The same files whether the merger (one worker, or intervals cut into
    // shards) or the engines (one shard per interval) credit the genes.
    const std::vector<std::string> partitions = {"sample", "library"};
    const auto first = tables(dir / "depth", partitions);
    const std::string runs[] = {"-t 1", "-t 2 --traverse_param 50/10", "-t 8"};
    for (const std::string& r : runs) {
        TempDir again("covgenes");
        const std::string args = r + base.substr(4) + (again / "depth");
        ASSERT_EQ(run(again.path, args, &err), "") << r;
        const auto other = tables(again / "depth", partitions);
        ASSERT_EQ(other.size(), first.size()) << r;
        for (const auto& t : first) EXPECT_TRUE(other.at(t.first) == t.second) << r << ": " << t.first << " differs";
    }
}

// Hundreds of one-shard intervals over two genes, summed up by engines on
// several threads: every interval is credited to its genes, as with one
// thread.
// Partitions whose groups hold the same read groups (sample and library
// here) are summed and formatted once for both, beside one that differs
// (platform: one group of all three): every table of each equals the table
// of a run with that partition alone, with whole and cut intervals.
TEST(CoverageTables, PartitionsSharingGroupsWriteAsAlone) {
    TempDir dir("covlayouts");
    testutil::writeFile(dir / "refGene.txt", gene("ta", "ecoli_MG1655", {{2100000, 2102000}, {2103000, 2104000}}, "GA") +
                                                 gene("tb", "ecoli_MG1655", {{2101500, 2103500}}, "GB") +
                                                 gene("tc", "chr20_10M", {{1600000, 1600400}}, "GC"));
    std::string bed = "chr20_10M\t1600000\t1600500\n";
    for (int s = 2100000; s < 2104000; s += 40) bed += "ecoli_MG1655\t" + std::to_string(s) + "\t" + std::to_string(s + 25) + "\n";
    bed += "ecoli_MG1655\t2105000\t2108000\n";
    testutil::writeFile(dir / "t.bed", bed);
    const std::string args = "-t 3 --traverse_param 1000/100 -r " + metricstest::kRef + kThree + " --interval " +
                             (dir / "t.bed") + " --algo CoverageMetrics --gene_list " + (dir / "refGene.txt");
    std::string err;
    ASSERT_EQ(run(dir.path, args + " --partition sample --partition platform --partition library " + (dir / "all"), &err),
              "");
    for (const std::string p : {"sample", "library", "platform"}) {
        ASSERT_EQ(run(dir.path, args + " --partition " + p + " " + (dir / p), &err), "");
        const std::map<std::string, std::string> alone = tables(dir / p, {p}), together = tables(dir / "all", {p});
        EXPECT_EQ(alone.size(), 8u) << p;
        for (const auto& t : alone)
            if (t.first != "depth") EXPECT_EQ(together.at(t.first), t.second) << t.first;
    }
    // The layouts differ: the platform's one group against three samples.
    EXPECT_NE(splitTabs(testutil::lines(testutil::readFile(dir / "all.platform_interval_summary"))[0]).size(),
              splitTabs(testutil::lines(testutil::readFile(dir / "all.sample_interval_summary"))[0]).size());
}

TEST(CoverageTables, GeneCreditsFromManyEngines) {
    TempDir dir("covcredits");
    testutil::writeFile(dir / "refGene.txt", gene("ta", "ecoli_MG1655", {{2100000, 2106000}}, "GA") +
                                                 gene("tb", "ecoli_MG1655", {{2103000, 2104000}}, "GB"));
    testutil::writeFile(dir / "t.bed", tenBaseIntervals());
    const std::string args = geneListArgs(dir, dir / "t.bed");
    std::string err;
    ASSERT_EQ(run(dir.path, "-t 1" + args + (dir / "one"), &err), "");
    ASSERT_EQ(run(dir.path, "-t 3" + args + (dir / "three"), &err), "");
    EXPECT_EQ(testutil::readFile(dir / "three.sample_gene_summary"), testutil::readFile(dir / "one.sample_gene_summary"));
    // Each gene's total is the sum of its intervals' totals.
    int64_t want[3] = {0, 0, 0};  // UNKNOWN, GA, GB
    const auto lines = testutil::lines(testutil::readFile(dir / "three.sample_interval_summary"));
    ASSERT_EQ(lines.size(), 401u);
    for (size_t i = 1; i < lines.size(); i++) {
        const std::vector<std::string> cells = splitTabs(lines[i]);
        const long start = atol(cells[0].c_str() + cells[0].find(':') + 1) - 1;
        const int64_t total = atol(cells[1].c_str());
        if (start >= 2106000) want[0] += total;
        if (start < 2106000) want[1] += total;
        if (start >= 2103000 && start < 2104000) want[2] += total;
    }
    const auto genes = geneRows(dir / "three.sample_gene_summary");
    EXPECT_GT(want[1], 0);
    EXPECT_EQ(atol(genes.at("UNKNOWN")[0].c_str()), want[0]);
    EXPECT_EQ(atol(genes.at("GA")[0].c_str()), want[1]);
    EXPECT_EQ(atol(genes.at("GB")[0].c_str()), want[2]);

    // With long intervals cut into shards as well, the merger's credits and
    // the engines' sums meet in the same genes.
    std::string mixed = tenBaseIntervals();
    for (int s = 2108000; s < 2112000; s += 2000)
        mixed += "ecoli_MG1655\t" + std::to_string(s) + "\t" + std::to_string(s + 1900) + "\n";
    testutil::writeFile(dir / "mixed.bed", mixed);
    testutil::writeFile(dir / "refGene.txt", gene("ta", "ecoli_MG1655", {{2100000, 2106000}, {2109000, 2109500}}, "GA") +
                                                 gene("tb", "ecoli_MG1655", {{2103000, 2111000}}, "GB"));
    const std::string cut = " --interval " + (dir / "mixed.bed") + args.substr(args.find(" --algo"));
    const std::string common = " -r " + metricstest::kRef + " -i " + metricstest::kD1;
    ASSERT_EQ(run(dir.path, "-t 1" + common + cut + (dir / "mixed1"), &err), "");
    ASSERT_EQ(run(dir.path, "-t 3 --traverse_param 500/100" + common + cut + (dir / "mixed3"), &err), "");
    EXPECT_EQ(testutil::readFile(dir / "mixed3.sample_gene_summary"), testutil::readFile(dir / "mixed1.sample_gene_summary"));
    EXPECT_EQ(testutil::readFile(dir / "mixed3.sample_summary"), testutil::readFile(dir / "mixed1.sample_summary"));
}

TEST(CoverageTables, ManyGenesSummedFromManyEngines) {
    // Forty genes side by side, some meeting no interval, met by the
    // intervals of several engines: each engine's sums reach every gene
    // once, whichever gene it starts its hand-over at.
    TempDir dir("covmanygenes");
    std::string genes;
    for (int g = 0; g < 40; g++) {
        const int s = 2100000 + 250 * g;
        genes += gene("t" + std::to_string(g), "ecoli_MG1655", {{s, s + 200}}, "G" + std::to_string(g));
    }
    testutil::writeFile(dir / "refGene.txt", genes);
    testutil::writeFile(dir / "t.bed", tenBaseIntervals());
    const std::string args = geneListArgs(dir, dir / "t.bed");
    std::string err;
    ASSERT_EQ(run(dir.path, "-t 1" + args + (dir / "one"), &err), "");
    const std::string one = testutil::readFile(dir / "one.sample_gene_summary");
    std::map<std::string, int64_t> want;
    const auto lines = testutil::lines(testutil::readFile(dir / "one.sample_interval_summary"));
    for (size_t i = 1; i < lines.size(); i++) {
        const std::vector<std::string> cells = splitTabs(lines[i]);
        const long start = atol(cells[0].c_str() + cells[0].find(':') + 1) - 1;
        const long g = (start - 2100000) / 250;
        // Intervals fall wholly inside a gene or between two.
        want[g < 40 && (start - 2100000) % 250 < 200 ? "G" + std::to_string(g) : "UNKNOWN"] += atol(cells[1].c_str());
    }
    const auto rows = geneRows(dir / "one.sample_gene_summary");
    ASSERT_EQ(rows.size(), 41u);
    for (const auto& r : rows) EXPECT_EQ(atol(r.second[0].c_str()), want[r.first]) << r.first;
    for (const char* threads : {"-t 3", "-t 8"})
        for (int round = 0; round < 3; round++) {
            const std::string out = dir / ("many" + std::to_string(round));
            ASSERT_EQ(run(dir.path, threads + args + out, &err), "");
            EXPECT_EQ(testutil::readFile(out + ".sample_gene_summary"), one) << threads << " round " << round;
        }

    // Thousands of genes, an interval in each, and one gene over them all:
    // engines hand their sums over in parts as they go, each credit once.
    std::string many = gene("big", "ecoli_MG1655", {{2010000, 2190000}}, "BIG"), manyBed;
    for (int g = 0; g < 6000; g++) {
        const int s = 2010000 + 30 * g;
        many += gene("m" + std::to_string(g), "ecoli_MG1655", {{s, s + 20}}, "M" + std::to_string(g));
        manyBed += "ecoli_MG1655\t" + std::to_string(s + 5) + "\t" + std::to_string(s + 10) + "\n";
    }
    testutil::writeFile(dir / "many.txt", many);
    testutil::writeFile(dir / "many.bed", manyBed);
    const std::string manyArgs = " -r " + metricstest::kRef + " -i " + metricstest::kD1 + " --interval " +
                                 (dir / "many.bed") + " --algo CoverageMetrics --gene_list " + (dir / "many.txt") + " ";
    ASSERT_EQ(run(dir.path, "-t 1" + manyArgs + (dir / "m1"), &err), "");
    const auto manyLines = testutil::lines(testutil::readFile(dir / "m1.sample_interval_summary"));
    ASSERT_EQ(manyLines.size(), 6001u);
    std::map<std::string, std::string> intervalTotal;
    int64_t all = 0;
    for (size_t i = 1; i < manyLines.size(); i++) {
        const std::vector<std::string> cells = splitTabs(manyLines[i]);
        const long start = atol(cells[0].c_str() + cells[0].find(':') + 1) - 1;
        intervalTotal["M" + std::to_string((start - 2010000) / 30)] = cells[1];
        all += atol(cells[1].c_str());
    }
    intervalTotal["BIG"] = std::to_string(all);
    for (const auto& r : geneRows(dir / "m1.sample_gene_summary"))
        if (r.first != "UNKNOWN") EXPECT_EQ(r.second[0], intervalTotal[r.first]) << r.first;
    const std::string m1 = testutil::readFile(dir / "m1.sample_gene_summary");
    for (const char* threads : {"-t 2", "-t 3"}) {
        ASSERT_EQ(run(dir.path, threads + manyArgs + (dir / "mt"), &err), "");
        EXPECT_EQ(geneRows(dir / "mt.sample_gene_summary").at("BIG"), geneRows(dir / "m1.sample_gene_summary").at("BIG"))
            << threads;
        EXPECT_TRUE(testutil::readFile(dir / "mt.sample_gene_summary") == m1) << threads << ": the gene tables differ";
    }

    // The table read from a pipe that stays empty for a second: the walk
    // goes on meanwhile, engines end intervals before the genes are there
    // and the merger credits those. A table that fails to load that late
    // fails the run as at start: status 1, its message, no output left.
    testutil::run("mkfifo " + (dir / "late.txt"));
    testutil::writeFile(dir / "bad.txt", many + "0\tt\tecoli_MG1655\t+\t1\t9\t1\t9\t2\t1\t9,\t0\tG\tcmpl\tcmpl\t0,0,\n");
    const std::string lateArgs = " -r " + metricstest::kRef + " -i " + metricstest::kD1 + " --interval " +
                                 (dir / "many.bed") + " --algo CoverageMetrics --gene_list " + (dir / "late.txt") + " ";
    for (const char* threads : {"-t 1", "-t 3", "-t 8"})
        for (const char* table : {"many.txt", "bad.txt"}) {
            const bool bad = table[0] == 'b';
            const std::string out = dir / (bad ? "late_bad" : "late");
            int status = 0;
            testutil::run("(sleep 1; cat " + (dir / table) + " > " + (dir / "late.txt") + ") & " + metricstest::kDriver +
                              " " + threads + lateArgs + out + " > /dev/null 2> " + (dir / "late.err") +
                              "; s=$?; wait; exit $s",
                          &status);
            const std::string lateErr = testutil::readFile(dir / "late.err");
            if (!bad) {
                EXPECT_EQ(status, 0) << threads << ": " << lateErr;
                EXPECT_TRUE(testutil::readFile(out + ".sample_gene_summary") == m1) << threads << ": the gene tables differ";
                continue;
            }
            EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << threads << ": " << lateErr;
            EXPECT_NE(lateErr.find("CoverageMetrics: failed to load " + (dir / "late.txt")), std::string::npos)
                << threads << ": " << lateErr;
            EXPECT_FALSE(exists(out)) << threads;
            EXPECT_FALSE(exists(out + ".sample_interval_summary")) << threads;
        }
}

TEST(CoverageTables, SwitchesAndRunsWithoutLoci) {
    TempDir dir("covswitch");
    testutil::writeFile(dir / "refGene.txt", gene("t", "ecoli_MG1655", {{2100000, 2100100}}, "G"));
    testutil::writeFile(dir / "t.bed", "ecoli_MG1655\t2100000\t2100300\n");
    testutil::writeFile(dir / "gap.bed", "chr20_34M\t900000\t901000\n");
    const std::string base = "-r " + metricstest::kRef + " -i " + metricstest::kD1 + " --interval ";
    const std::string stage = " --algo CoverageMetrics --gene_list " + (dir / "refGene.txt") + " ";
    std::string err;
    ASSERT_EQ(run(dir.path, base + (dir / "t.bed") + stage + "--omit_sample_stat --omit_locus_stat " + (dir / "a"), &err),
              "");
    ASSERT_EQ(run(dir.path, base + (dir / "gap.bed") + stage + (dir / "gap"), &err), "");
    ASSERT_EQ(run(dir.path, base + (dir / "t.bed") + stage + (dir / "all"), &err), "");
    struct Case {
        std::string out;
        std::vector<std::string> written;
    } cases[] = {
        {dir / "a", {"interval_statistics", "interval_summary", "gene_summary"}},
        {dir / "gap", {"gene_summary"}},
        {dir / "all", {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
                       "interval_statistics", "interval_summary", "gene_summary"}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(exists(c.out)) << c.out;
        for (const char* s : kSuffixes) {
            const bool want = std::find(c.written.begin(), c.written.end(), s) != c.written.end();
            EXPECT_EQ(exists(c.out + ".sample_" + s), want) << c.out << " " << s;
        }
    }
    // One group: its ranks are its depths.
    int status = 0;
    const std::string report = testutil::run(
        "python3 " + script() + " " + (dir / "all") + " " + (dir / "t.bed") + " 15 -- sample 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report, "OK\n");
    // Over the N run: no locus, the gene summary still lists every gene.
    EXPECT_EQ(testutil::readFile(dir / "gap"), "Locus\tTotal_Depth\tsample_Average_Depth\tD1_Depth\n");
    EXPECT_EQ(testutil::lines(testutil::readFile(dir / "gap.sample_gene_summary")),
              (std::vector<std::string>{
                  "Gene\ttotal_coverage\taverage_coverage\tD1_total_cvg\tD1_mean_cvg\tD1_granular_Q1\t"
                  "D1_granular_median\tD1_granular_Q3\tD1_%_above_15",
                  "UNKNOWN\t0\t0.00\t0\t0.00\t1\t1\t1\t0.0", "G\t0\t0.00\t0\t0.00\t1\t1\t1\t0.0"}));
    // Default bins: 500 bounded columns and the open one.
    const std::vector<std::string> header =
        splitTabs(testutil::lines(testutil::readFile(dir / "all.sample_statistics"))[0]);
    ASSERT_EQ(header.size(), 502u);
    EXPECT_EQ(header[1], "from_0_to_1)");
    EXPECT_EQ(header[500], "from_499_to_500)");
    EXPECT_EQ(header[501], "from_500_to_inf");
    EXPECT_EQ(splitTabs(testutil::lines(testutil::readFile(dir / "all.sample_summary"))[0]).back(),
              "%_bases_above_15");
}

TEST(CoverageTables, FailedGeneListsAndOutputs) {
    TempDir dir("covfail");
    const std::string good = gene("t", "ecoli_MG1655", {{2100000, 2100100}}, "G");
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {good + "\n" + good, "expecting at least 16 columns"},
        {"0\tt\tc\t+\t1\t2\t1\t2\t1\t1,\t2,\t0\tG\tCMPL\tcmpl\t0,\n", "Unknown cds stat descr at line"},
        {"0\tt\tc\t+\t1\t9\t1\t9\t2\t1\t9,\t0\tG\tcmpl\tcmpl\t0,0,\n", "does not match exonCount"},
    };
    const std::string base = "-r " + metricstest::kRef + " -i " + metricstest::kD1 +
                             " --interval ecoli_MG1655:2100001-2100300 --algo CoverageMetrics ";
    for (const Case& c : cases) {
        testutil::writeFile(dir / "refGene.txt", c.text);
        std::string err;
        EXPECT_EQ(metricstest::driver(base + "--gene_list " + (dir / "refGene.txt") + " " + (dir / "out"), &err,
                                      dir.path),
                  1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("CoverageMetrics: failed to load " + (dir / "refGene.txt")), std::string::npos) << err;
        EXPECT_FALSE(exists(dir / "out"));
    }
    std::string err;
    EXPECT_EQ(metricstest::driver(base + "--gene_list " + (dir / "none.txt") + " " + (dir / "out"), &err, dir.path), 1);
    EXPECT_NE(err.find("Failed to open RefSeq file " + (dir / "none.txt")), std::string::npos) << err;

    // A table that cannot be created: a directory of its name.
    testutil::run("mkdir -p " + (dir / "out.sample_statistics"));
    EXPECT_NE(metricstest::driver(base + (dir / "out"), &err, dir.path), 0);
    EXPECT_NE(err.find("CoverageMetrics: cannot open file " + (dir / "out.sample_statistics") + ", Is a directory"),
              std::string::npos)
        << err;

    // The tables on a full small tmpfs.
    testutil::run("mkdir -p " + (dir / "small"));
    int st = 0;
    testutil::run("mount -t tmpfs -o size=16k tmpfs " + (dir / "small"), &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    testutil::run("head -c 12000 /dev/zero > " + (dir / "small/filler"));
    const int status = metricstest::driver(
        "-r " + metricstest::kRef + " -i " + metricstest::kD1 +
            " --interval ecoli_MG1655:2100001-2100020 --algo CoverageMetrics --partition sample --partition library "
            "--partition readgroup " +
            (dir / "small/out"),
        &err, dir.path);
    const std::string left = testutil::run("ls " + (dir / "small"));
    testutil::run("umount " + (dir / "small"));
    EXPECT_NE(status, 0) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_EQ(left, "filler\n");
}

TEST(CoverageTables, IntervalSummaryOnAFullDisk) {
    // Megabytes of interval lines, written past the table's header while the
    // walk goes on (by a thread of their own with more than one worker):
    // the failed write is reported as the table closes, at any thread count.
    TempDir dir("covfull");
    std::string bed;
    for (int i = 0; i < 20000; i++)
        bed += "ecoli_MG1655\t" + std::to_string(2100000 + 2 * i) + "\t" + std::to_string(2100001 + 2 * i) + "\n";
    testutil::writeFile(dir / "targets.bed", bed);
    testutil::run("mkdir -p " + (dir / "small"));
    for (const char* threads : {"-t 1", "-t 3"}) {
        int st = 0;
        testutil::run("mount -t tmpfs -o size=256k tmpfs " + (dir / "small"), &st);
        ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
        std::string err;
        const int status = metricstest::driver(std::string(threads) + " -r " + metricstest::kRef + " -i " +
                                                   metricstest::kD1 + " --interval " + (dir / "targets.bed") +
                                                   " --algo CoverageMetrics --omit_base_output --omit_sample_stat "
                                                   "--omit_locus_stat " +
                                                   (dir / "small/out"),
                                               &err, dir.path);
        const std::string left = testutil::run("ls " + (dir / "small"));
        testutil::run("umount " + (dir / "small"));
        EXPECT_NE(status, 0) << threads << ": " << err;
        EXPECT_NE(err.find("Failed to close file " + (dir / "small/out.sample_interval_summary") +
                           ": No space left on device"),
                  std::string::npos)
            << threads << ": " << err;
        EXPECT_EQ(left, "") << threads;
    }
}

}  // namespace

}  // namespace coveragetablestest
