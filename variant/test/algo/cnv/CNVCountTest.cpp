// Read counting of --algo CNV through the driver: target lists, sample
// columns, the counting rules, and the table against samtools bedcov.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "TestUtil.h"
#include "readdata/BamTestUtil.h"

namespace {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = " -r " + kData + "/ref/ref.fa.gz";

// Data lines of a read-count table (the two '##' lines dropped).
std::vector<std::string> tableLines(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& l : testutil::lines(testutil::readFile(path)))
        if (l.compare(0, 2, "##") != 0) out.push_back(l);
    return out;
}

// The rows' first four columns, tab-joined with "," between rows.
std::string targetsOf(const std::string& path) {
    std::string out;
    std::vector<std::string> ls = tableLines(path);
    for (size_t i = 1; i < ls.size(); ++i) {
        std::istringstream in(ls[i]);
        std::string c, s, e, n;
        in >> c >> s >> e >> n;
        out += (out.empty() ? "" : ",") + c + ":" + s + "-" + e + ":" + n;
    }
    return out;
}

class CNVCount : public ::testing::Test {
protected:
    testutil::DriverRun coverage(const std::string& inputs, const std::string& algoArgs, const std::string& out) {
        return testutil::runDriver(kRef + inputs + " --algo CNV " + algoArgs + " --create_coverage " + out, dir.path);
    }
    testutil::TempDir dir;
};

// 150 targets of 200 bases on chr20_10M and 150 of 300 on ecoli_MG1655,
// where D1 and DS1 have reads.
std::string dataTargets() {
    std::string bed;
    for (int i = 0; i < 150; ++i)
        bed += "chr20_10M\t" + std::to_string(1500000 + i * 1000) + "\t" + std::to_string(1500200 + i * 1000) + "\tt" +
               std::to_string(i) + "\n";
    for (int i = 0; i < 150; ++i)
        bed += "ecoli_MG1655\t" + std::to_string(2000000 + i * 1000) + "\t" + std::to_string(2000300 + i * 1000) +
               "\te" + std::to_string(i) + "\n";
    return bed;
}

// Every row of the table's sample column col against samtools bedcov's read
// count, with its filter flags as given, over the targets the table lists.
void expectBedcov(const std::string& dir, const std::string& table, int col, const std::string& bam,
                  const std::string& flags) {
    std::vector<std::string> ls = tableLines(table);
    std::string listed;
    for (size_t i = 1; i < ls.size(); ++i) {
        std::istringstream row(ls[i]);
        std::string c, s, e, n;
        row >> c >> s >> e >> n;
        listed += c + "\t" + s + "\t" + e + "\t" + n + "\n";
    }
    testutil::writeFile(dir + "/listed.bed", listed);
    std::vector<std::string> peer =
        testutil::lines(testutil::peer("samtools bedcov -c " + flags + " " + dir + "/listed.bed " + bam));
    ASSERT_EQ(ls.size() - 1, peer.size()) << bam;
    size_t nonZero = 0;
    for (size_t i = 0; i < peer.size(); ++i) {
        std::vector<std::string> p, o;
        std::istringstream ps(peer[i]), os(ls[i + 1]);
        for (std::string f; ps >> f;) p.push_back(f);
        for (std::string f; os >> f;) o.push_back(f);
        ASSERT_EQ(6u, p.size());
        ASSERT_GT(o.size(), 4u + col);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(p[k], o[k]) << bam << " row " << i;
        EXPECT_EQ(p[5], o[4 + col]) << bam << " " << p[3] << " " << flags;
        nonZero += p[5] != "0";
    }
    EXPECT_GT(nonZero, 100u) << bam;
}

// Far targets on the second contig so that every list has enough rows.
const char* const kFiller = "ecoli_MG1655\t2000000\t2000100\tf1\necoli_MG1655\t2001000\t2001100\tf2\n"
                            "ecoli_MG1655\t2002000\t2002100\tf3\necoli_MG1655\t2003000\t2003100\tf4\n";

}  // namespace

TEST_F(CNVCount, TargetLists) {
    const std::string fill = ",ecoli_MG1655:2000000-2000100:f1,ecoli_MG1655:2001000-2001100:f2,"
                             "ecoli_MG1655:2002000-2002100:f3,ecoli_MG1655:2003000-2003100:f4";
    struct Case {
        std::string bed, args, want;
    } cases[] = {
        {"chr20_10M\t100\t200\ta\nchr20_10M\t200\t300\tb\n", "--target_padding 0", "chr20_10M:100-300:a|b" + fill},
        {"chr20_10M\t100\t200\ta\nchr20_10M\t200\t300\tb\n", "--target_padding 0 --target_min_split -1",
         "chr20_10M:100-200:a,chr20_10M:200-300:b" + fill},
        {"chr20_10M\t100\t200\ta\n", "--target_padding 250 --target_min_split -1",
         "chr20_10M:0-450:a,ecoli_MG1655:1999750-2000350:f1,ecoli_MG1655:2000750-2001350:f2,"
         "ecoli_MG1655:2001750-2002350:f3,ecoli_MG1655:2002750-2003350:f4"},
        {"chr20_10M\t10000\t11100\tx\nchr20_10M\t20000\t21000\ty\nchr20_10M\t30000\t30999\tz\n", "--target_padding 0",
         "chr20_10M:10000-10550:x_0,chr20_10M:10550-11100:x_1,chr20_10M:20000-20500:y_0,chr20_10M:20500-21000:y_1,"
         "chr20_10M:30000-30999:z" + fill},
        {"chr20_10M\t100\t300\ta\nchr20_10M\t200\t400\tb\n", "--target_padding 0 --target_min_split -1",
         "chr20_10M:100-250:a,chr20_10M:250-400:b" + fill},
    };
    for (const Case& c : cases) {
        // The filler first: rows follow the reference's contig order.
        testutil::writeFile(dir.path + "/t.bed", std::string(kFiller) + c.bed);
        testutil::DriverRun r = coverage(" -i " + kData + "/D1/D1.bam", "--target t.bed " + c.args, "c.tsv");
        EXPECT_EQ(0, r.status) << c.bed << r.err;
        EXPECT_EQ(c.want, targetsOf(dir.path + "/c.tsv")) << c.bed << c.args;
        EXPECT_NE(std::string::npos, r.err.find("Target list (total ")) << r.err;
    }
}

TEST_F(CNVCount, Refusals) {
    const std::string d1 = " -i " + kData + "/D1/D1.bam";
    const std::string five = "chr20_10M\t100\t200\ta\n" + std::string(kFiller);
    testutil::writeFile(dir.path + "/noname.bed", "chr20_10M\t100\t200\nchr20_10M\t300\t400\n" + std::string(kFiller));
    testutil::writeFile(dir.path + "/twice.bed", "chr20_10M\t100\t200\tf1\n" + std::string(kFiller));
    testutil::writeFile(dir.path + "/four.bed", kFiller);
    testutil::writeFile(dir.path + "/five.bed", five);
    testutil::writeFile(dir.path + "/damaged.tsv", "contig\tstart\tstop\tname\tS\nchr20_10M\t1\t2\ta\tx1\n");
    testutil::writeFile(dir.path + "/split.tsv",
                        "contig\tstart\tstop\tname\tS\nchr20_10M\t1\t2\ta\t1\necoli_MG1655\t1\t2\tb\t1\n"
                        "chr20_10M\t5\t6\tc\t1\necoli_MG1655\t5\t6\td\t1\nchr20_10M\t9\t10\te\t1\n");
    testutil::writeFile(dir.path + "/dupname.tsv",
                        "contig\tstart\tstop\tname\tS\nchr20_10M\t1\t2\ta\t1\nchr20_10M\t5\t6\tb\t1\n"
                        "chr20_10M\t9\t10\tc\t1\necoli_MG1655\t1\t2\td\t1\necoli_MG1655\t5\t6\tb\t1\n");
    // Names are checked some rows ahead of the set: a repeat or an empty
    // name near either end of a long list is still the one reported.
    std::string many, lateEmpty, lastDup;
    for (int i = 0; i <= 40; ++i) {
        const std::string row = "chr20_10M\t" + std::to_string(1000 * i) + "\t" + std::to_string(1000 * i + 100);
        many += row + "\tm" + std::to_string(i == 38 ? 3 : i == 20 ? 1 : i) + "\n";
        lateEmpty += row + (i == 30 ? "" : "\tm" + std::to_string(i == 35 ? 0 : i)) + "\n";
        lastDup += row + "\tm" + std::to_string(i == 40 ? 39 : i) + "\n";
    }
    testutil::writeFile(dir.path + "/many.bed", many);
    testutil::writeFile(dir.path + "/lateempty.bed", lateEmpty);
    testutil::writeFile(dir.path + "/lastdup.bed", lastDup);
    // Over D1's reads, so that shards are merged before the repeat at the
    // end is found.
    std::string readsDup;
    for (int i = 0; i < 300; ++i)
        readsDup += "chr20_10M\t" + std::to_string(1500000 + 4000 * i) + "\t" + std::to_string(1500200 + 4000 * i) +
                    "\td" + std::to_string(i == 299 ? 7 : i) + "\n";
    testutil::writeFile(dir.path + "/readsdup.bed", readsDup);
    const std::string d1t8 = " -t 8 --traverse_param 100000/1000" + d1;
    struct Case {
        std::string inputs, args, out, message;
        int status;  // -1: any non-zero
    } cases[] = {
        {d1, "--target many.bed", "c.tsv", "Target name m1 is not unique.", -1},
        {d1, "--target lateempty.bed", "c.tsv", "Target name cannot be empty in the input bed file. Exiting.", -1},
        {d1, "--target lastdup.bed", "c.tsv", "Target name m39 is not unique.", -1},
        {d1t8, "--target readsdup.bed --target_padding 0", "c.tsv", "Target name d7 is not unique.", -1},
        {d1, "--target none.bed", "c.tsv", "none.bed", 1},
        {d1, "--target noname.bed", "c.tsv", "Target name cannot be empty in the input bed file. Exiting.", -1},
        {d1, "--target twice.bed", "c.tsv", "Target name f1 is not unique.", -1},
        {d1, "--target four.bed", "c.tsv", "Need more target probes for CNV calling.", -1},
        {"", "--coverage missing.tsv", "c.tsv", "missing.tsv", -1},
        {"", "--coverage damaged.tsv", "c.tsv", "damaged.tsv:2", -1},
        {"", "--coverage split.tsv", "c.tsv", "the targets of contig chr20_10M are not consecutive in split.tsv", -1},
        {"", "--coverage dupname.tsv", "c.tsv", "Target name b is not unique.", -1},
        {d1, "--target five.bed", "nodir/c.tsv", "nodir/c.tsv", -1},
    };
    for (const Case& c : cases) {
        testutil::DriverRun r = coverage(c.inputs, c.args, c.out);
        if (c.status == 1)
            EXPECT_EQ(1, r.status) << c.args << "\n" << r.err;
        else
            EXPECT_NE(0, r.status) << c.args << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << "\n" << r.err;
        EXPECT_FALSE(testutil::exists(dir.path + "/" + c.out)) << c.args;
    }
    testutil::DriverRun ok = coverage(d1, "--target five.bed", "c.tsv");
    EXPECT_EQ(0, ok.status) << ok.err;
    // A debug run writes the processed targets at set-up: never for a list
    // that is refused.
    testutil::DriverRun debug = coverage(d1t8, "--target readsdup.bed --target_padding 0 --debug 1", "d.tsv");
    EXPECT_NE(0, debug.status);
    EXPECT_NE(std::string::npos, debug.err.find("Target name d7 is not unique.")) << debug.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/processed.bed"));
    EXPECT_FALSE(testutil::exists(dir.path + "/d.tsv.processed.bed"));
    EXPECT_FALSE(testutil::exists(dir.path + "/d.tsv"));
}

// Hand-made reads on chr20_10M, each checking one counting rule.
TEST_F(CNVCount, CountingRules) {
    const std::string a100(100, 'A');
    const std::string sam =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr20_10M\tLN:3000000\n@SQ\tSN:ecoli_MG1655\tLN:4639675\n"
        "@RG\tID:g1\tSM:S1\n"
        // in a (900-1010) and b (1100-1300)
        "r1\t0\tchr20_10M\t1001\t60\t150M\t*\t0\t0\t" + a100 + std::string(50, 'A') + "\t*\tRG:Z:g1\n"
        // ends at c's start, starts at c's end (c: 2000-2100)
        "r2\t0\tchr20_10M\t1901\t60\t100M\t*\t0\t0\t" + a100 + "\t*\tRG:Z:g1\n"
        "r3\t0\tchr20_10M\t2101\t60\t100M\t*\t0\t0\t" + a100 + "\t*\tRG:Z:g1\n"
        // across the step boundary at 5000, in d (4900-5100): once
        "r4\t0\tchr20_10M\t4951\t60\t100M\t*\t0\t0\t" + a100 + "\t*\tRG:Z:g1\n"
        // no stored bases; empty reference span; a duplicate (e: 9000-9100)
        "r5\t0\tchr20_10M\t9001\t60\t100M\t*\t0\t0\t*\t*\tRG:Z:g1\n"
        "r6\t0\tchr20_10M\t9011\t60\t10I\t*\t0\t0\tACGTACGTAC\t*\tRG:Z:g1\n"
        "r7\t1024\tchr20_10M\t9021\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tRG:Z:g1\n"
        "r8\t0\tchr20_10M\t9031\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tRG:Z:g1\n"
        // long: starts 3,000 bases before f (30000-30100) and reaches it
        "r9\t0\tchr20_10M\t27001\t60\t3050M\t*\t0\t0\t" + std::string(3050, 'A') + "\t*\tRG:Z:g1\n";
    ASSERT_TRUE(bamtest::samToBam(sam, dir.path + "/f.bam"));
    testutil::writeFile(dir.path + "/t.bed",
                        "chr20_10M\t900\t1010\ta\nchr20_10M\t1100\t1300\tb\nchr20_10M\t2000\t2100\tc\n"
                        "chr20_10M\t4900\t5100\td\nchr20_10M\t9000\t9100\te\nchr20_10M\t30000\t30100\tf\n");
    const std::string base = "--target t.bed --target_padding 0 --target_min_split -1";
    const std::string in = " -i f.bam";
    struct Case {
        std::string driverArgs, algoArgs, counts;
    } cases[] = {
        {"", "", "1,1,0,1,1,1"},
        {" --traverse_param 10000/1000", "", "1,1,0,1,1,1"},
        {" --traverse_param 1000000/1000", "", "1,1,0,1,1,1"},
        {" -t 8 --traverse_param 1000/100", "", "1,1,0,1,1,1"},
        {"", " --read_flag_mask pass=dup", "1,1,0,1,2,1"},
    };
    for (const Case& c : cases) {
        testutil::DriverRun r = coverage(c.driverArgs + in, base + c.algoArgs, "c.tsv");
        ASSERT_EQ(0, r.status) << r.err;
        std::vector<std::string> ls = tableLines(dir.path + "/c.tsv");
        ASSERT_EQ(7u, ls.size());
        EXPECT_EQ("contig\tstart\tstop\tname\tS1", ls[0]);
        std::string got;
        for (size_t i = 1; i < ls.size(); ++i) got += (i > 1 ? "," : "") + ls[i].substr(ls[i].rfind('\t') + 1);
        EXPECT_EQ(c.counts, got) << c.driverArgs << c.algoArgs;
    }
}

TEST_F(CNVCount, SampleColumns) {
    testutil::writeFile(dir.path + "/t.bed", std::string("chr20_10M\t1500000\t1500200\tt\n") + kFiller);
    // Byte order of the names, not numeric order; one group without SM.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr20_10M\tLN:3000000\n@SQ\tSN:ecoli_MG1655\tLN:4639675\n";
    ASSERT_TRUE(bamtest::samToBam(sam + "@RG\tID:x\tSM:NA2\n@RG\tID:y\tSM:NA10\n@RG\tID:z\tSM:B\n", dir.path + "/s.bam"));
    ASSERT_TRUE(bamtest::samToBam(sam + "@RG\tID:x\tSM:NA2\n@RG\tID:y\tLB:l\n", dir.path + "/nosm.bam"));
    testutil::DriverRun r = coverage(" -i s.bam", "--target t.bed", "c.tsv");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("contig\tstart\tstop\tname\tB\tNA10\tNA2", tableLines(dir.path + "/c.tsv")[0]);
    r = testutil::runDriver(kRef + " -i s.bam --algo CNV --target t.bed --create_pon p.h5", dir.path);
    EXPECT_NE(0, r.status);
    // Three samples pass the panel's count check; without reads they make no panel.
    EXPECT_NE(std::string::npos, r.err.find("CNV: sample B has no reads on the targets")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/p.h5"));
    EXPECT_TRUE(testutil::exists(dir.path + "/p.h5.targetWeights"));
    r = coverage(" -i nosm.bam", "--target t.bed", "n.tsv");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("read group y has no sample name (SM)")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/n.tsv"));

    // No sample at all, and a read of no group among reads of one.
    const std::string read = "\t0\tchr20_10M\t1500051\t60\t10M\t*\t0\t0\tACGTACGTAC\t*";
    ASSERT_TRUE(bamtest::samToBam(sam + "r1" + read + "\n", dir.path + "/norg.bam"));
    ASSERT_TRUE(bamtest::samToBam(sam + "@RG\tID:g\tSM:S\nr1" + read + "\tRG:Z:g\nr2" + read + "\n",
                                  dir.path + "/onenorg.bam"));
    r = coverage(" -i norg.bam", "--target t.bed", "n.tsv");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("CNV: the inputs carry no read group with a sample name (SM).")) << r.err;
    r = coverage(" -i s.bam -i onenorg.bam", "--target t.bed", "n.tsv");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("CNV: read r2 at chr20_10M:1500051 in onenorg.bam has no read group")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/n.tsv"));

    // Calling reads its panel first (the sample count is checked against a
    // real panel in CNVPanelTest).
    ASSERT_EQ(0, coverage(" -i s.bam", "--target t.bed", "c.tsv").status);
    r = testutil::runDriver(kRef + " -i s.bam --algo CNV --coverage c.tsv --pon p.h5 out", dir.path);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("CNV: Failed to open file p.h5: No such file or directory")) << r.err;
}

// D1, and DS1's tumour and normal, in one run: every cell is samtools
// bedcov's read count over the listed targets on that sample's BAM; the
// table does not change with threads or step sizes, and reads back intact.
TEST_F(CNVCount, AgainstBedcov) {
    testutil::writeFile(dir.path + "/t.bed", dataTargets());
    const std::map<std::string, std::string> bams = {{"D1", kData + "/D1/D1.bam"},
                                                     {"DS1_NORMAL", kData + "/DS1/normal.bam"},
                                                     {"DS1_TUMOR", kData + "/DS1/tumor.bam"}};
    std::string in;
    for (const auto& kv : bams) in += " -i " + kv.second;
    testutil::DriverRun r = coverage(" -t 1" + in, "--target t.bed", "c1.tsv");
    ASSERT_EQ(0, r.status) << r.err;
    const std::string table = testutil::readFile(dir.path + "/c1.tsv");
    std::vector<std::string> ls = tableLines(dir.path + "/c1.tsv");
    ASSERT_EQ(301u, ls.size());
    ASSERT_EQ("contig\tstart\tstop\tname\tD1\tDS1_NORMAL\tDS1_TUMOR", ls[0]);
    std::string targets;
    for (size_t i = 1; i < ls.size(); ++i) {
        std::istringstream row(ls[i]);
        std::string c, s, e, n;
        row >> c >> s >> e >> n;
        targets += c + "\t" + s + "\t" + e + "\t" + n + "\n";
    }
    int col = 0;
    for (const auto& kv : bams) expectBedcov(dir.path, dir.path + "/c1.tsv", col++, kv.second, "-G UNMAP,QCFAIL,DUP");
    for (const char* opts : {" -t 2", " -t 8", " -t 8 --traverse_param 10000/1000",
                                    " -t 2 --traverse_param 1000000/1000"}) {
        r = coverage(opts + in, "--target t.bed", "cx.tsv");
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(table, testutil::readFile(dir.path + "/cx.tsv")) << opts;
    }
    // Without reads the table is its own input.
    r = coverage("", "--coverage c1.tsv", "c2.tsv");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(table, testutil::readFile(dir.path + "/c2.tsv"));
    // Five table columns after the one counted sample.
    std::string five = "contig\tstart\tstop\tname\tS1\tS2\tS3\tS4\tS5\n";
    std::vector<std::string> targetLines = testutil::lines(targets);
    for (size_t i = 1; i < ls.size(); ++i) {
        const std::string v = ls[i].substr(ls[i].rfind('\t') + 1);
        five += targetLines[i - 1] + "\t" + v + "\t" + v + "\t" + v + "\t" + v + "\t" + v + "\n";
    }
    testutil::writeFile(dir.path + "/five.tsv", five);
    r = coverage(" -i " + kData + "/D1/D1.bam", "--coverage five.tsv", "c6.tsv");
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> six = tableLines(dir.path + "/c6.tsv");
    ASSERT_EQ(301u, six.size());
    EXPECT_EQ("contig\tstart\tstop\tname\tD1\tS1\tS2\tS3\tS4\tS5", six[0]);
    for (size_t i = 1; i < six.size(); ++i) {
        std::istringstream a(six[i]), b(ls[i]);
        std::vector<std::string> x, y;
        for (std::string f; a >> f;) x.push_back(f);
        for (std::string f; b >> f;) y.push_back(f);
        ASSERT_EQ(10u, x.size());
        EXPECT_EQ(y[4], x[4]) << six[i];  // D1 counted again
        EXPECT_EQ(y[6], x[9]) << six[i];  // the table's tumour column
    }
    // A calling run reads its panel first.
    r = testutil::runDriver(kRef + " -i " + kData + "/D1/D1.bam --algo CNV --coverage five.tsv --pon p.h5 out",
                            dir.path);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("CNV: Failed to open file p.h5: No such file or directory")) << r.err;
}

// D1 with every fifth record marked duplicate: skipped by default as by
// samtools bedcov, counted with --read_flag_mask pass=dup as by bedcov -g DUP.
TEST_F(CNVCount, DuplicatesAgainstBedcov) {
    testutil::writeFile(dir.path + "/t.bed", dataTargets());
    const std::string dup = dir.path + "/dup.bam";
    testutil::peer("samtools view -h " + kData + "/D1/D1.bam | awk -F'\\t' -v OFS='\\t' "
                   "'!/^@/ && ++n % 5 == 0 && int($2 / 1024) % 2 == 0 { $2 += 1024 } { print }' | "
                   "samtools view -b -o " + dup + " - && samtools index " + dup + " && samtools view -c -f 1024 " + dup);
    testutil::DriverRun r = coverage(" -i dup.bam", "--target t.bed", "d.tsv");
    ASSERT_EQ(0, r.status) << r.err;
    expectBedcov(dir.path, dir.path + "/d.tsv", 0, dup, "-G UNMAP,QCFAIL,DUP");
    r = coverage(" -i dup.bam", "--target t.bed --read_flag_mask pass=dup", "p.tsv");
    ASSERT_EQ(0, r.status) << r.err;
    // -G adds to bedcov's own filter, which holds DUP: -g takes it out.
    expectBedcov(dir.path, dir.path + "/p.tsv", 0, dup, "-G UNMAP,QCFAIL -g DUP");
    EXPECT_NE(testutil::readFile(dir.path + "/d.tsv"), testutil::readFile(dir.path + "/p.tsv"));
}

// Failures after the traversal began: a BAM cut short, a full disk and a
// device that takes nothing. Each names its file, fails the run and leaves
// no table behind.
TEST_F(CNVCount, FailuresMidRun) {
    testutil::writeFile(dir.path + "/t.bed", dataTargets());
    const std::string cut = dir.path + "/cut.bam";
    testutil::run("cp " + kData + "/D1/D1.bam " + cut + " && cp " + kData + "/D1/D1.bam.bai " + cut + ".bai");
    ASSERT_EQ(0, truncate(cut.c_str(), 3000000));
    testutil::DriverRun r = coverage(" -t 2 -i cut.bam", "--target t.bed", "c.tsv");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cut.bam")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/c.tsv"));

    const std::string small = dir.path + "/small";
    testutil::run("mkdir -p " + small);
    int st = 0;
    testutil::run("mount -t tmpfs -o size=16k tmpfs " + small, &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    testutil::run("head -c 12000 /dev/zero > " + small + "/filler");
    r = coverage(" -i " + kData + "/D1/D1.bam", "--target t.bed", "small/c.tsv");
    const std::string left = testutil::run("ls " + small);
    testutil::run("umount " + small);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("CNV: Failed to close file small/c.tsv: No space left on device")) << r.err;
    EXPECT_EQ("filler\n", left);

    r = coverage(" -i " + kData + "/D1/D1.bam", "--target t.bed", "/dev/full");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("CNV: Failed to close file /dev/full: No space left on device")) << r.err;
    EXPECT_TRUE(testutil::exists("/dev/full"));
}

// A reference cut short under its index ends the run naming the place: its
// targets would otherwise keep zero counts in a table that looks whole.
TEST_F(CNVCount, UnreadableReference) {
    std::string fa = ">c1\n";
    for (int i = 0; i < 100; ++i) fa += std::string(60, "ACGT"[i % 4]) + "\n";
    testutil::writeFile(dir.path + "/ref.fa", fa);
    testutil::peer("samtools faidx " + dir.path + "/ref.fa", true);
    ASSERT_TRUE(bamtest::samToBam("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:6000\n@RG\tID:g\tSM:S\n"
                                  "r1\t0\tc1\t5001\t60\t10M\t*\t0\t0\tAAAAAAAAAA\t*\tRG:Z:g\n",
                                  dir.path + "/in.bam"));
    std::string bed;
    for (int i = 0; i < 5; ++i)
        bed += "c1\t" + std::to_string(1000 * i + 100) + "\t" + std::to_string(1000 * i + 200) + "\tt" + std::to_string(i) + "\n";
    testutil::writeFile(dir.path + "/t.bed", bed);
    testutil::writeFile(dir.path + "/ref.fa", fa.substr(0, fa.size() / 2));
    testutil::DriverRun r = testutil::runDriver(
        "-r ref.fa -i in.bam --algo CNV --target t.bed --target_padding 0 --create_coverage c.tsv", dir.path);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("CNV: failed to read the reference at c1:")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/c.tsv"));
}
