/*
 * Runs the driver on cached mixture BAMs and judges the result by its text output. Suite setup
 * prepares the mixtures and the peer tools' inputs once and leaves their paths in two static
 * strings; after that the tests only read them. The tests go through assess, which runs the driver
 * in the test's own temporary directory and hands back the table as rows, header first. The base
 * report test goes further: it rewrites the report's sites and the BAM's read groups as bcftools
 * inputs, then compares counts keyed by category and position, leaving out positions touched by
 * short pairs.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"

// --algo ContaminationAssessment on DS1's tumour mixed with reads of a second
// person (make_contamination_mixtures.sh): the estimate follows the mixed-in
// fraction, a contaminant with its own read group stands out, the base
// report agrees with bcftools, and the outputs do not depend on threads or
// shard sizes.

namespace {

using oncotest::rows;

// The mixtures, and made from them by peer tools: pop.vcf.gz with the
// population's frequencies as CEU={REF=1-AF,ALT=AF}, g.vcf.gz from bcftools
// calls on DS1's unmixed normal, and the c = 0.1 mixture merged without -c
// (mix_rg_0.1.bam), where the contaminant keeps a read group of its own.
class ContaminationAssessmentMixtures : public testing::Test {
protected:
    // Both steps report trouble through error, which must be empty before the next step uses the
    // path it follows. The mixtures come first because the second step reads its pop.vcf.gz,
    // ref.fa and person.bam.
    static void SetUpTestSuite() {
        std::string error;
        mix_ = oncotest::contaminationMixtures(&error);
        ASSERT_EQ(error, "");
        const std::string mix = mix_;
        // The builder fills the directory it is given and returns an empty string for success or a
        // message for failure. In the population file it turns AF into a per-allele list: REF A,
        // ALT G and AF 0.2 become CEU={A=0.8,G=0.2}, and the matching INFO header line is inserted
        // just before #CHROM.
        inputs_ = testutil::peerCache(
            "contamination_assessment_inputs_v1",
            [mix](const std::string& dir) {
                // For the mixture with separate read groups, samtools view -s takes seed and kept
                // fraction as one number, here seed 7 plus c*t/((1-c)*p). With t = 900 tumour
                // reads, p = 1000 reads of the person and c = 0.1 that is 7.100000: 100 reads join
                // 900 and make up a tenth. The fraction has to stay below 1, or it would spill
                // into the seed. Flag 0x900 drops secondary and supplementary records, so a read
                // counts once.
                const std::string data = QUANDREL_SHARED_DATA;
                // Three independent parts side by side; a failing one fails
                // the script at its wait.
                const std::string script =
                    "set -euo pipefail; cd " + testutil::shellQuote(dir) + "\n"
                    "(bcftools view -h " + mix + "/pop.vcf.gz | sed '/^#CHROM/i ##INFO=<ID=CEU,Number=1,Type=String,"
                    "Description=\"Allele frequencies\">' > pop.vcf\n"
                    "bcftools query -f '%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL\\t%FILTER\\t%INFO/AF\\n' " + mix +
                    "/pop.vcf.gz | awk 'BEGIN{OFS=\"\\t\"} {$8=\"CEU={\" $4 \"=\" 1-$8 \",\" $5 \"=\" $8 \"}\"; print}'"
                    " >> pop.vcf\n"
                    "bgzip -f pop.vcf && tabix -f -p vcf pop.vcf.gz) & pop=$!\n"
                    "(bcftools mpileup -f " + mix + "/ref.fa " + data + "/DS1/normal.bam 2>/dev/null | "
                    "bcftools call -mv -Oz -o g.vcf.gz 2>/dev/null && tabix -f -p vcf g.vcf.gz) & calls=$!\n"
                    "(nt=$(samtools view -c -F 0x900 " + data + "/DS1/tumor.bam)\n"
                    "np=$(samtools view -c -F 0x900 " + mix + "/person.bam)\n"
                    "s=$(awk -v c=0.1 -v t=\"$nt\" -v p=\"$np\" 'BEGIN { printf \"%.6f\", 7 + c * t / ((1 - c) * p) }')\n"
                    "samtools view -b -s \"$s\" -o sub.bam " + mix + "/person.bam\n"
                    "samtools merge -f -o mix_rg_0.1.bam " + data + "/DS1/tumor.bam sub.bam\n"
                    "samtools index mix_rg_0.1.bam && rm -f sub.bam) & mixed=$!\n"
                    "wait $pop; wait $calls; wait $mixed\n";
                // The script relies on pipefail, so it is run by bash explicitly. Standard error
                // is folded into the captured output to give the failure message some content.
                testutil::writeFile(dir + "/make.sh", script);
                int st = 0;
                const std::string out = testutil::run("bash " + testutil::shellQuote(dir + "/make.sh") + " 2>&1", &st);
                return st == 0 ? std::string() : "assessment inputs failed (bcftools, samtools): " + out;
            },
            &error);
        ASSERT_EQ(error, "");
    }

    // A run on a BAM with the given options; the table's rows.
    std::vector<std::vector<std::string>> assess(const std::string& bam, const std::string& opts,
                                                 const std::string& out, const std::string& driverOpts = "-t 4") {
        // The driver works inside dir.path, so out and file names within opts are given bare and
        // read back through dir. driverOpts lands before the inputs and opts after the algorithm
        // name, because the two sets belong to different parsers.
        const testutil::DriverRun r = testutil::runDriver(
            driverOpts + " -r " + mix_ + "/ref.fa -i " + bam + " --algo ContaminationAssessment --pop_vcf " + inputs_ +
                "/pop.vcf.gz --genotype_vcf " + inputs_ + "/g.vcf.gz " + opts + " " + out,
            dir.path);
        // ASSERT macros need a void function, so a failed run is only recorded here and the rows
        // are still returned. Callers therefore check the row count before they index.
        EXPECT_EQ(r.status, 0) << r.err;
        return rows(testutil::readFile(dir / out));
    }

    // Static because SetUpTestSuite has no fixture object to write to. dir below is a plain
    // member, so it is new for a test and output names may repeat between tests.
    static std::string mix_, inputs_;
    testutil::TempDir dir{"contassessmix"};
};
std::string ContaminationAssessmentMixtures::mix_, ContaminationAssessmentMixtures::inputs_;

TEST_F(ContaminationAssessmentMixtures, EstimateFollowsTheMixedInFraction) {
    int inside = 0;
    // The fractions are kept as text because the same spelling is part of the BAM's file name; the
    // table reports percent, so "0.05" is expected as 5.
    for (const char* c : {"0.01", "0.02", "0.05", "0.1"}) {
        SCOPED_TRACE(std::string("c ") + c);
        const double want = 100 * std::stod(c);
        const auto t = assess(mix_ + "/mix_" + c + ".bam", "", std::string("meta_") + c + ".txt");
        ASSERT_EQ(t.size(), 2u);
        ASSERT_EQ(t[1].size(), 8u);
        EXPECT_EQ(t[1][0], "META");
        const double got = std::stod(t[1][3]), low = std::stod(t[1][5]), high = std::stod(t[1][6]);
        // The allowance is a fifth of the expected value plus half a percentage point: 0.7 around
        // 1 percent, 2.5 around 10 percent. The fixed part keeps the small fractions from being
        // held to an unreasonably narrow band.
        EXPECT_NEAR(got, want, 100 * (0.2 * want / 100 + 0.005));
        EXPECT_LE(low, got);
        EXPECT_GE(high, got);
        EXPECT_NEAR(std::stod(t[1][4]), high - low, 1e-3);
        EXPECT_GT(std::stoi(t[1][7]), 100);
        // Adds one when the reported 95 percent interval holds the true fraction. Such an interval
        // can miss by chance, so the check after the loop lets one of the four mixtures fall
        // outside.
        inside += low <= want && want <= high;
    }
    EXPECT_GE(inside, 3);
    // The control: with nothing mixed in, the estimate must stay below the same half point that
    // the tolerance above grants.
    const auto t = assess(std::string(QUANDREL_SHARED_DATA) + "/DS1/tumor.bam", "", "unmixed.txt");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_LT(std::stod(t[1][3]), 0.5);
}

TEST_F(ContaminationAssessmentMixtures, ContaminantsOwnReadGroupStandsOut) {
    const std::string bam = inputs_ + "/mix_rg_0.1.bam";
    const auto rg = assess(bam, "--type READGROUP", "rg.txt");
    ASSERT_EQ(rg.size(), 3u);
    std::map<std::string, double> level;
    // Levels are looked up by read group name, so the order of the table's rows does not matter.
    // The count check that follows makes sure the tumour's group is present and its branch below
    // really runs.
    for (size_t i = 1; i < rg.size(); ++i) level[rg[i][0]] = std::stod(rg[i][3]);
    ASSERT_EQ(level.count("DS1T.L1"), 1u);
    // A category is judged on its own reads. The contaminant's group consists wholly of another
    // person's reads, so it must come out near 100 percent although it is about a tenth of the
    // BAM.
    for (const auto& l : level) {
        if (l.first == "DS1T.L1")
            EXPECT_LT(l.second, 0.5);
        else
            EXPECT_GT(l.second, 90) << l.first;
    }
    const auto sample = assess(bam, "--type SAMPLE", "sample.txt");
    const auto meta = assess(bam, "", "meta.txt");
    ASSERT_EQ(sample.size(), 2u);
    ASSERT_EQ(meta.size(), 2u);
    EXPECT_EQ(sample[1][0], "DS1_TUMOR");
    // By sample, both read groups fall into the single DS1_TUMOR row, so the same reads are pooled
    // as for META and all columns after the name must be identical.
    EXPECT_EQ(std::vector<std::string>(sample[1].begin() + 1, sample[1].end()),
              std::vector<std::string>(meta[1].begin() + 1, meta[1].end()));
}

// bcftools' A, C, G, T counts (from REF, ALT and AD) per sample at the
// base report's sites; the sample names are the categories.
std::map<std::pair<std::string, std::string>, std::vector<long>> peerCounts(const std::string& cmd) {
    // Expects five tab-separated fields a line: sample, chrom:pos, REF, ALT and AD. Lines with
    // another number of fields are passed over.
    std::map<std::pair<std::string, std::string>, std::vector<long>> out;
    for (const std::string& l : testutil::lines(testutil::peer(cmd))) {
        std::vector<std::string> f;
        std::istringstream in(l);
        std::string x;
        while (std::getline(in, x, '\t')) f.push_back(x);
        if (f.size() != 5) continue;
        // REF goes first and the ALT alleles follow in order, which lines them up with the AD
        // values. REF A, ALT C,<*> and AD 3,7,0 give the counts 3, 7, 0, 0.
        std::vector<std::string> alleles(1, f[2]);
        std::istringstream alts(f[3]);
        while (std::getline(alts, x, ',')) alleles.push_back(x);
        std::vector<long> counts(4, 0);
        std::istringstream ad(f[4]);
        for (size_t i = 0; std::getline(ad, x, ',') && i < alleles.size(); ++i) {
            const size_t b = std::string("ACGT").find(alleles[i]);
            // The length test matters because find matches substrings: "CG" is found at index 1
            // and would be added to C. The test for "." keeps a missing depth away from stol,
            // which would throw.
            if (alleles[i].size() == 1 && b != std::string::npos && x != ".") counts[b] += std::stol(x);
        }
        out[{f[0], f[1]}] = counts;  // (sample, chrom:pos)
    }
    return out;
}

// Positions covered by a read of a pair shorter than 101 bases, where the
// short-fragment rule narrows what a read shows and bcftools counts both.
std::set<std::string> shortPairPositions(const std::string& bam, const std::vector<std::vector<std::string>>& br) {
    // The samtools filter keeps mapped, primary, non-duplicate paired records that passed quality
    // control, and awk those with a known template length of at most 100 either way. A span is
    // half open: a 100-base read at 1000 covers 1000 up to but not including 1100.
    std::set<std::string> out;
    const std::string text =
        testutil::peer("samtools view -F 0xf04 -f 1 " + bam + " | awk '$9 != 0 && $9 <= 100 && $9 >= -100 "
                       "{ print $3 \"\\t\" $4 \"\\t\" $4 + length($10) }'",
                       true);
    std::vector<std::vector<std::string>> spans = rows(text);
    for (size_t i = 1; i < br.size(); ++i)
        for (const auto& s : spans)
            if (s[0] == br[i][1] && std::stol(s[1]) <= std::stol(br[i][2]) && std::stol(br[i][2]) < std::stol(s[2]))
                out.insert(br[i][1] + ":" + br[i][2]);
    return out;
}

TEST_F(ContaminationAssessmentMixtures, BaseReportAgreesWithBcftools) {
    // The two cases use the two kinds of category: one pooled META row per site, and one row per
    // read group.
    struct Case {
        std::string bam, type;
    } cases[] = {{mix_ + "/mix_0.05.bam", "META"}, {inputs_ + "/mix_rg_0.1.bam", "READGROUP"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        assess(c.bam, "--type " + c.type + " --base_report br_" + c.type + ".txt", "t_" + c.type + ".txt");
        const auto br = rows(testutil::readFile(dir / ("br_" + c.type + ".txt")));
        ASSERT_GT(br.size(), 100u);
        std::string sites;
        std::set<std::string> lanes;
        for (size_t i = 1; i < br.size(); ++i) {
            sites += br[i][1] + "\t" + br[i][2] + "\n";
            lanes.insert(br[i][0]);
        }
        testutil::writeFile(dir / "sites.tsv", sites);
        // Every read group its own sample named after the category.
        std::string groups;
        for (const std::string& l : testutil::lines(testutil::peer("samtools view -H " + c.bam + " | grep '^@RG'"))) {
            const size_t id = l.find("ID:");
            // When ID is the last field, find returns npos and substr simply runs to the end of
            // the line. For "@RG", tab, "ID:x", tab, the ID starts at 4 and the tab is at 8, so
            // the length is 8 - 4 - 3 = 1.
            const std::string rgId = l.substr(id + 3, l.find('\t', id) - id - 3);
            groups += rgId + "\t" + (c.type == "META" ? "META" : rgId) + "\n";
        }
        testutil::writeFile(dir / "groups.txt", groups);
        // The options make the counts comparable: -B leaves base qualities as they are in the BAM,
        // -x counts both mates where they overlap, and bases and mappings below quality 20 are
        // dropped. -G applies the sample names written above, so the peer's keys match the
        // report's first column.
        const auto peer = peerCounts("bcftools mpileup -B -x -Q 20 -q 20 -a AD -T " + dir / "sites.tsv" + " -f " + mix_ +
                                     "/ref.fa -G " + dir / "groups.txt" + " " + c.bam +
                                     " 2>/dev/null | bcftools query -f '[%SAMPLE\\t%CHROM:%POS\\t%REF\\t%ALT\\t%AD\\n]'");
        const std::set<std::string> listed = shortPairPositions(c.bam, br);
        int compared = 0;
        for (size_t i = 1; i < br.size(); ++i) {
            const std::string where = br[i][1] + ":" + br[i][2];
            if (listed.count(where)) continue;
            auto it = peer.find({br[i][0], where});
            std::vector<long> ours = {std::stol(br[i][11]), std::stol(br[i][12]), std::stol(br[i][13]),
                                      std::stol(br[i][14])};
            // bcftools printing nothing for a category and site means it saw no usable base there,
            // so the report must show four zeros.
            if (it == peer.end()) {
                EXPECT_EQ(ours, std::vector<long>(4, 0)) << br[i][0] << " " << where;
                continue;
            }
            EXPECT_EQ(ours, it->second) << br[i][0] << " " << where;
            ++compared;
        }
        // Guards against a hollow pass: sites that were skipped or had no peer line do not count
        // as compared. The next check demands fewer than a tenth as many skipped positions as
        // report lines, at most 199 for 2,000 lines.
        EXPECT_GT(compared, 100);
        EXPECT_LT(listed.size() * 10, br.size()) << "short pairs cover too many sites to compare";
        for (const std::string& s : listed) RecordProperty("short_pair_site_" + s, "not compared");
    }
}

TEST_F(ContaminationAssessmentMixtures, OutputsDoNotDependOnThreadsOrShards) {
    const std::string bam = inputs_ + "/mix_rg_0.1.bam";
    std::string tableWant, reportWant;
    // A read filter has every record read, the steps without a site too.
    const char* runs[] = {"-t 2 --read_filter MapQualFilter", "-t 1", "-t 2", "-t 8",
                          "-t 8 --traverse_param 10000/1000", "-t 3 --traverse_param 1000000/1000"};
    for (const char* d : runs) {
        SCOPED_TRACE(d);
        assess(bam, "--type READGROUP --base_report br.txt", "t.txt", d);
        const std::string table = testutil::readFile(dir / "t.txt"), report = testutil::readFile(dir / "br.txt");
        // An empty table would leave tableWant empty and let the next run become the reference, so
        // it stops the test. The first run's two files are the reference, and later runs must
        // match them byte for byte.
        ASSERT_FALSE(table.empty());
        if (tableWant.empty()) {
            tableWant = table;
            reportWant = report;
            continue;
        }
        EXPECT_EQ(table, tableWant);
        EXPECT_EQ(report, reportWant);
    }
}

}  // namespace
