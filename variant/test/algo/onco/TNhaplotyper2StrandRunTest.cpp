// The strand-artefact keys end to end, through the test stage that selects
// them beside TNhaplotyper2's own (driver_vcall --algo _tnh2_strand): an
// alternate allele on forward reads only, on both strands, a given allele
// without tumour reads, and normal reads that change nothing.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"
#include "algo/onco/TNhaplotyper2Fixture.h"

using oncotest::fields;

namespace {

const int kSite = 1000;

struct StrandRun {
    tnh2test::PairFixture f;
    char alt() const { return f.ref[size_t(kSite)] == 'A' ? 'C' : 'A'; }

    // n reads of 100 bases around the site; the mapping quality replaces
    // the fixture's 60.
    void reads(const std::string& prefix, int n, bool withAlt, bool reverse, const std::string& rg, int mapq = 60) {
        for (int i = 0; i < n; ++i) {
            const int pos = 940 + (i * 7) % 50;
            std::map<int, char> change;
            if (withAlt) change[kSite] = alt();
            f.add(prefix + std::to_string(i), reverse ? 16 : 0, pos, "100M", f.seq(pos, 100, change),
                  std::vector<int>(100, 30), rg);
            std::vector<std::string> cols = fields(f.records.back());
            cols[4] = std::to_string(mapq);
            std::string line;
            for (const std::string& c : cols) line += (line.empty() ? "" : "\t") + c;
            f.records.back() = line;
        }
    }

    // The stage's run; the site's tumour and normal SA values.
    std::vector<std::string> call(const std::string& out, const std::string& extra = "", int site = kSite) {
        f.bam();
        int st = 0;
        const std::string err = testutil::run("cd " + f.dir.path + " && " + std::string(QUANDREL_BUILD_DIR) +
                                                  "/variant/test/driver_vcall -r ref.fa -i in.bam --algo _tnh2_strand "
                                                  "--tumor_sample T --normal_sample N " + extra + " " + out + " 2>&1 >/dev/null",
                                              &st);
        EXPECT_EQ(st, 0) << err;
        EXPECT_EQ(testutil::peer("bcftools view " + f.dir / out + " -Ob 2>&1 >/dev/null", true), "");
        const std::string header = testutil::peer("bcftools view -h " + f.dir / out);
        EXPECT_NE(header.find("##FORMAT=<ID=SA_POST_PROB,Number=3,Type=Float,Description=\"posterior probabilities "
                              "of the presence of strand artifact\">"),
                  std::string::npos);
        EXPECT_NE(header.find("##FORMAT=<ID=SA_MAP_AF,Number=3,Type=Float,Description=\"MAP estimates of allele "
                              "fraction given z\">"),
                  std::string::npos);
        const std::string q = testutil::peer("bcftools query -i 'POS==" + std::to_string(site + 1) +
                                                 "' -f '[%SAMPLE %SA_POST_PROB %SA_MAP_AF %AD\\n]' " + f.dir / out,
                                             true);
        return testutil::lines(q);
    }
};

std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    for (const std::string& x : fields(text, ',')) v.push_back(x == "nan" ? NAN : std::stod(x));
    return v;
}

}  // namespace

// 20 forward tumour reads all alternate, 20 reverse ones none: the forward
// artefact wins and its MAP fraction is 0 (the reverse strand has no
// alternate read); balanced strands: no artefact wins.
TEST(TNhaplotyper2StrandRun, ForwardArtefactAndBalancedStrands) {
    struct Case {
        const char* what;
        int fwdAlt, fwdRef, revAlt, revRef;
        int winner;
    } cases[] = {{"forward strand only", 20, 0, 0, 20, 0}, {"balanced", 10, 10, 10, 10, 2}};
    for (const Case& k : cases) {
        StrandRun r;
        r.reads("ta", k.fwdAlt, true, false, "T");
        r.reads("tr", k.fwdRef, false, false, "T");
        r.reads("ua", k.revAlt, true, true, "T");
        r.reads("ur", k.revRef, false, true, "T");
        r.reads("n", 30, false, false, "N");
        const std::vector<std::string> rows = r.call("out.vcf.gz");
        ASSERT_EQ(rows.size(), 2u) << k.what;
        // Columns in name order: N, then T; the normal gets no value.
        EXPECT_EQ(rows[0], "N . . 30,0") << k.what;
        const auto t = fields(rows[1], ' ');
        ASSERT_EQ(t.size(), 4u) << k.what;
        EXPECT_EQ(t[0], "T");
        const std::vector<double> post = numbers(t[1]), map = numbers(t[2]);
        ASSERT_EQ(post.size(), 3u) << rows[1];
        ASSERT_EQ(map.size(), 3u) << rows[1];
        EXPECT_NEAR(post[0] + post[1] + post[2], 1.0, 0.002) << rows[1];
        EXPECT_GT(post[size_t(k.winner)], 0.5) << k.what << ": " << rows[1];
        if (k.winner == 0) EXPECT_EQ(map[0], 0.0) << rows[1];
        EXPECT_NEAR(map[2], 0.5, 0.001) << rows[1];
    }
}

// A given allele where the tumour has no read: no read counts, so the
// priors stand and the observed fraction is 0/0, not a number. (Reads of
// mapping quality 255 never reach the annotators here: the stage's read
// filter drops reads without a mapping quality.)
TEST(TNhaplotyper2StrandRun, NoTumourReadAtAGivenAllele) {
    StrandRun r;
    r.reads("tr", 30, false, false, "T");
    for (int i = 0; i < 30; ++i) {
        const int pos = 1060 + (i * 3) % 40;
        r.f.add("n" + std::to_string(i), i % 2 ? 16 : 0, pos, "100M", r.f.seq(pos, 100), std::vector<int>(100, 30), "N");
    }
    const int given = 1120;
    const char ref = r.f.ref[size_t(given)], alt = ref == 'A' ? 'C' : 'A';
    testutil::writeFile(r.f.dir / "given.vcf", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n"
                                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t" +
                                                   std::to_string(given + 1) + "\t.\t" + ref + "\t" + alt +
                                                   "\t.\t.\t.\n");
    testutil::peer("bgzip -f " + r.f.dir / "given.vcf" + " && tabix -f " + r.f.dir / "given.vcf.gz", true);
    const std::vector<std::string> rows = r.call("out.vcf.gz", "--given given.vcf.gz", given);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "N . . 30,0");
    EXPECT_EQ(rows[1], "T 0.025,0.025,0.95 0,0,nan 0,0");  // as bcftools prints the numbers
    const std::string line = testutil::peer("zcat " + r.f.dir / "out.vcf.gz" + " | grep -v '^#'");
    EXPECT_NE(line.find("0.025,0.025,0.950"), std::string::npos) << line;
    EXPECT_NE(line.find("0.000,0.000,nan"), std::string::npos) << line;
}

// The normal's reads take no part: all forward or all reverse, the
// tumour's values are the same.
TEST(TNhaplotyper2StrandRun, NormalReadsTakeNoPart) {
    std::string first;
    for (bool reverse : {false, true}) {
        StrandRun r;
        r.reads("ta", 12, true, false, "T");
        r.reads("tr", 8, false, false, "T");
        r.reads("ua", 3, true, true, "T");
        r.reads("ur", 17, false, true, "T");
        r.reads("n", 30, false, reverse, "N");
        const std::vector<std::string> rows = r.call("out.vcf.gz");
        ASSERT_EQ(rows.size(), 2u);
        if (first.empty())
            first = rows[1];
        else
            EXPECT_EQ(rows[1], first);
    }
    EXPECT_NE(first.find("T 0."), std::string::npos) << first;
}
