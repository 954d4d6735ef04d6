// TNhaplotyper2's region driver run by the driver on small fixtures: a long
// active run cut into regions of at most 300 loci and at the bounds end;
// given records by FILTER; and on DS1 the failures of a damaged input and a
// full disk under the haplotype BAM.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"
#include "algo/onco/TNhaplotyper2Fixture.h"

// Apart from the file-local names of the other files of a unity batch.
namespace tnhaplotyper2regionruntest {

using tnh2test::PairFixture;

namespace {

// Each test makes or copies small inputs, runs the driver as a separate process and judges it from
// outside: exit status, standard error, and which files are there afterwards. The first two tests
// pass standard error to regions(), which turns the debug lines into (start, end) pairs; those
// pairs then serve as the expected order and extent of the regions. The third looks for a given
// allele in the haplotype BAM, and the last one checks that failed runs name the file at fault and
// leave no output. Paths in the driver's arguments are mostly relative to the test's own
// directory.
const std::string kTumorOnly = "--algo TNhaplotyper2 --tumor_sample T --trim_itr_errors 0";

// (start, end) of the region lines of debug bit 0, in output order.
std::vector<std::pair<int, int>> regions(const std::string& err) {
    std::vector<std::pair<int, int>> out;
    // Only c1 lines whose last column is exactly 1.00000 match, and other lines are dropped
    // without a word. If the debug format changed, the list would come back empty, which the
    // callers catch by asserting on its size. The size column is matched but not used.
    static const std::regex line("^c1\t(\\d+)\t(\\d+)\tsize=(\\d+)\t1\\.00000$");
    std::smatch g;
    for (const std::string& l : testutil::lines(err))
        if (std::regex_match(l, g, line)) out.emplace_back(std::stoi(g[1]), std::stoi(g[2]));
    return out;
}

}  // namespace

TEST(TNhaplotyper2RegionRunTest, LongActiveRunCutAt300AndAtTheBoundsEnd) {
    PairFixture f(3000);
    f.samples = {"T"};
    std::map<int, char> alts;
    // SNPs stand at 300, 325 and so on up to 975, 28 sites in all. A 100-base read lying wholly
    // within 300 to 999 covers four of them, so the evidence for activity has no gap at which a
    // region could end by itself.
    for (int p = 300; p < 1000; p += 25) alts[p] = f.ref[size_t(p)] == 'A' ? 'C' : 'A';
    // Starts run from 200 to 1000 in steps of 4, which gives a depth of 25 away from the edges.
    // Each read carries every alternate base it covers.
    for (int pos = 200, i = 0; pos + 100 <= 1100; pos += 4, ++i) {
        std::map<int, char> change;
        for (const auto& a : alts)
            if (a.first >= pos && a.first < pos + 100) change.insert(a);
        f.add("t" + std::to_string(i), 0, pos, "100M", f.seq(pos, 100, change), std::vector<int>(100, 30), "T");
    }
    f.bam();
    struct Case {
        const char* interval;
        int boundsEnd;
    };
    // A boundsEnd of -1 stands for a run without an interval. The interval 1-800 is 1-based and
    // inclusive, so its half-open end is also 800 and compares directly with the region's end.
    for (const Case& c : {Case{"", -1}, Case{" --interval c1:1-800", 800}}) {
        SCOPED_TRACE(c.interval);
        const testutil::DriverRun r = f.run(std::string("-i in.bam") + c.interval + " " + kTumorOnly + " out.vcf");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto cut = regions(r.err);
        // With at most 300 loci per region, the stretch of about 700 needs three regions, while
        // the one from about 300 to 800 needs two.
        ASSERT_GE(cut.size(), c.boundsEnd > 0 ? 2u : 3u) << r.err;
        // One stretch: each region starts where the last one ended.
        for (size_t i = 0; i < cut.size(); ++i) {
            EXPECT_LE(cut[i].second - cut[i].first, 300);
            EXPECT_LT(cut[i].first, cut[i].second);
            if (i) EXPECT_EQ(cut[i].first, cut[i - 1].second);
        }
        // Without an interval the exact end is not fixed, so only the total length is checked. The
        // SNPs alone span 675 bases, from 300 to 975, so 700 also requires the regions to reach
        // past the outermost ones.
        if (c.boundsEnd > 0)
            EXPECT_EQ(cut.back().second, c.boundsEnd);
        else
            EXPECT_GE(cut.back().second - cut.front().first, 700);
    }
}

// The bench switch region_costs=<file>: one line per region piece, in the
// region order of debug bit 0, with three non-negative costs; the calls do not
// change; a file that cannot be made fails the run with nothing left.
TEST(TNhaplotyper2RegionRunTest, RegionCostLinesOnePerPiece) {
    PairFixture f(3000);
    f.samples = {"T"};
    for (int pos = 200, i = 0; pos + 100 <= 1100; pos += 4, ++i) {
        std::map<int, char> change;
        // Of the 25 reads covering 600 (starts 504 to 600), the 12 with an odd i carry the SNP, so
        // the site looks heterozygous and gives the two runs a call to compare.
        if (pos <= 600 && pos + 100 > 600 && i % 2) change[600] = f.ref[600] == 'A' ? 'C' : 'A';
        f.add("t" + std::to_string(i), 0, pos, "100M", f.seq(pos, 100, change), std::vector<int>(100, 30), "T");
    }
    f.bam();
    const testutil::DriverRun plain = f.run("-i in.bam " + kTumorOnly + " plain.vcf");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // dbgloc is given along with region_costs because regions() needs the debug lines of this same
    // run to match against the cost file.
    const testutil::DriverRun r = f.run("-i in.bam " + kTumorOnly + " out.vcf", "region_costs=costs.tsv dbgloc='*#1'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("region_costs=costs.tsv"), std::string::npos) << r.err;
    const auto cut = regions(r.err);
    const std::vector<std::string> costs = testutil::lines(testutil::readFile(f.dir / "costs.tsv"));
    ASSERT_FALSE(cut.empty());
    // The sizes must agree before the loop, which pairs the two lists by index.
    ASSERT_EQ(costs.size(), cut.size());
    // The cost columns admit digits and dots only, so a negative cost fails the match and needs no
    // check of its own.
    static const std::regex line("^c1\t(\\d+)\t(\\d+)\t([0-9.]+)\t([0-9.]+)\t([0-9.]+)$");
    double total = 0;
    for (size_t i = 0; i < costs.size(); ++i) {
        std::smatch g;
        ASSERT_TRUE(std::regex_match(costs[i], g, line)) << costs[i];
        EXPECT_EQ(std::stoi(g[1]), cut[i].first) << costs[i];
        EXPECT_EQ(std::stoi(g[2]), cut[i].second) << costs[i];
        total += std::stod(g[3]);
    }
    EXPECT_GT(total, 0) << "the fixture's regions are assembled";
    // Lines starting with ## are left out of the comparison; the #CHROM line stays, so the sample
    // columns are compared along with the records.
    auto body = [&](const std::string& vcf) {
        std::string out;
        for (const std::string& l : testutil::lines(testutil::readFile(f.dir / vcf)))
            if (l.rfind("##", 0) != 0) out += l + "\n";
        return out;
    };
    EXPECT_EQ(body("out.vcf"), body("plain.vcf"));

    const testutil::DriverRun bad = f.run("-i in.bam " + kTumorOnly + " bad.vcf", "region_costs=no/such/dir/c.tsv");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("no/such/dir/c.tsv"), std::string::npos) << bad.err;
    EXPECT_FALSE(testutil::exists(f.dir / "bad.vcf"));
}

TEST(TNhaplotyper2RegionRunTest, GivenRecordsByFilter) {
    PairFixture f(2000);
    f.samples = {"T"};
    f.addPlain("t", 40, 420, 160, 30, "T");
    f.bam();
    // Offset 500 is 0-based; the record below writes it as POS 501.
    const char ref = f.ref[500], alt = ref == 'A' ? 'G' : 'A';
    testutil::writeFile(f.dir / "given.vcf", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n"
                                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                             "c1\t501\t.\t" + std::string(1, ref) + "\t" + std::string(1, alt) +
                                                 "\t.\tLowQual\t.\n");
    // bgzip replaces given.vcf with given.vcf.gz, the name passed to --given, and tabix puts the
    // index beside it.
    testutil::peer("bgzip -f " + f.dir / "given.vcf && tabix -p vcf " + f.dir / "given.vcf.gz", true);
    struct Case {
        const char* options;
        bool spliced;
    };
    for (const Case& c : {Case{"", false}, Case{" --given_include_all 1", true}}) {
        SCOPED_TRACE(c.options);
        const testutil::DriverRun r =
            f.run("-i in.bam " + kTumorOnly + " --given given.vcf.gz --bam_output hap.bam" + c.options + " out.vcf", "");
        ASSERT_EQ(r.status, 0) << r.err;
        bool carried = false;
        for (const std::string& l : testutil::lines(testutil::peer("samtools view " + f.dir / "hap.bam", true))) {
            const std::vector<std::string> x = oncotest::fields(l);
            // The offset computed next holds only when read and reference advance together, so
            // haplotypes with an indel or a clip are skipped.
            if (x[0] != "HAPLOTYPE" || x[5].find_first_not_of("0123456789M") != std::string::npos) continue;
            // With POS 401 the SNP is at index 500 - 400 = 100. A haplotype starting after the SNP
            // gives a negative difference, which becomes a huge size_t and fails the bound check.
            const size_t at = size_t(500 - (std::stoi(x[3]) - 1));
            carried = carried || (at < x[9].size() && x[9][at] == alt);
        }
        EXPECT_EQ(carried, c.spliced);
    }
}

// A BGZF block damaged in the middle of DS1's tumour: the run stops naming
// the file, with no output left. The haplotype BAM on a full disk: the same.
TEST(TNhaplotyper2RegionRunTest, DamagedInputAndFullDisk) {
    using namespace oncotest;
    testutil::TempDir dir;
    testutil::peer("cp " + kTumor + " " + dir / "bad.bam && cp " + kTumor + ".bai " + dir / "bad.bam.bai", true);
    // The 2000 bytes are overwritten with zeros in place, so the file keeps its length and the
    // copied index still points to the old offsets.
    testutil::peer("python3 -c \"f=open('" + dir / "bad.bam" + "','r+b'); f.seek(3000000); f.write(bytes(2000))\"",
                   true);
    const std::string stage = " --algo TNhaplotyper2 --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL";
    int st = 0;
    testutil::run("cd " + dir.path + " && " + std::string(QUANDREL_BUILD_DIR) + "/variant/driver -t 4 -r " + kRef +
                      " -i bad.bam -i " + kNormal + stage + " --bam_output h.bam out.vcf.gz > /dev/null 2> err.txt",
                  &st);
    std::string err = testutil::readFile(dir / "err.txt");
    EXPECT_NE(st, 0);
    EXPECT_NE(err.find("bad.bam"), std::string::npos) << err;
    for (const char* name : {"h.bam", "h.bam.bai", "out.vcf.gz", "out.vcf.gz.tbi"})
        EXPECT_FALSE(testutil::exists(dir / name)) << name;

    const std::string small = dir / "small";
    testutil::run("mkdir -p " + small);
    // Mounting needs the privilege to do so; without it the assertion ends the test here, before
    // anything has to be unmounted.
    testutil::run("mount -t tmpfs -o size=64k tmpfs " + small, &st);
    ASSERT_EQ(st, 0) << "a small tmpfs is needed for this test";
    testutil::run("cd " + dir.path + " && " + std::string(QUANDREL_BUILD_DIR) + "/variant/driver -t 4 -r " + kRef +
                      " -i " + kTumor + " -i " + kNormal + stage + " --bam_output " + small +
                      "/h.bam out2.vcf.gz > /dev/null 2> err.txt",
                  &st);
    // The listing has to come before umount, which discards the contents of a tmpfs. The log is in
    // dir, outside the small disk, so it can still be written when that disk is full.
    const std::string left = testutil::run("ls " + small);
    testutil::run("umount " + small);
    err = testutil::readFile(dir / "err.txt");
    EXPECT_NE(st, 0);
    EXPECT_NE(err.find(small + "/h.bam"), std::string::npos) << err;
    EXPECT_EQ(left, "");
    EXPECT_FALSE(testutil::exists(dir / "out2.vcf.gz"));
}

}  // namespace tnhaplotyper2regionruntest
