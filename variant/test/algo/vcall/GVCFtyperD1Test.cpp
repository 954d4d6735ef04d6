// --algo GVCFtyper end to end on gVCFs of our Haplotyper from the shared
// samples: D1 joined alone gives Haplotyper's own calls; D1 with DS1's normal
// and tumour gives a VCF that bcftools and tabix read and check, the D1
// column keeping D1's calls; the emit modes and the split by sample; the
// same records for every thread count and shard size.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CallerD1.h"
#include "GVCFtyperFixture.h"
#include "TestUtil.h"

namespace {

using d1scoring::kBed;
using d1scoring::kData;
using d1scoring::kRef;
using testutil::peer;
using testutil::shellQuote;

const std::string kTyperD1 = kData + "/D1/D1.bam";
const std::string kNormal = kData + "/DS1/normal.bam";
const std::string kTumor = kData + "/DS1/tumor.bam";
const std::string kRegions = "--interval chr20_10M:1500001-1700000 --interval ecoli_MG1655:2000001-2200000";

class GVCFtyperD1 : public d1scoring::DriverSuite<GVCFtyperD1> {
public:
    static constexpr const char* kDirName = "gvcfd1";

protected:
    // Haplotyper's gVCF of a BAM (or its direct calls), made once per driver
    // build; the copy in the suite's directory.
    static std::string haplotyper(const std::string& name, const std::string& bam, bool gvcf,
                                  const std::string& stageArgs = "") {
        const std::string out = name + (gvcf ? ".g.vcf.gz" : ".vcf.gz");
        const testutil::DriverRun r = testutil::cachedDriverRun(
            "gvcftyper-" + name,
            "-t 8 -r " + kRef + " -i " + bam + " --algo Haplotyper " + stageArgs + " " +
                (gvcf ? "--emit_mode gvcf " : "") + out,
            dir->path);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir->file(out);
    }
    static std::string joint(const std::string& out, const std::string& driverArgs, const std::string& stageArgs,
                             const std::vector<std::string>& inputs) {
        std::string args = driverArgs + " -r " + kRef + " --algo GVCFtyper " + stageArgs + " " + dir->file(out);
        for (const std::string& in : inputs) args += " " + in;
        std::string err;
        EXPECT_EQ(driver(args, &err), 0) << args << "\n" << err;
        return dir->file(out);
    }
    // Normalised records: "CHROM POS REF ALT" -> "GT QUAL" of one sample.
    static std::map<std::string, std::pair<std::string, double>> calls(const std::string& vcf,
                                                                       const std::string& sample) {
        std::map<std::string, std::pair<std::string, double>> m;
        const std::string text = peer("bcftools norm -m -any -f " + kRef + " " + vcf + " 2>/dev/null | bcftools view -s " +
                                          sample + " | bcftools query -f '%CHROM %POS %REF %ALT [%GT] %QUAL\\n'",
                                      true);
        for (const std::string& l : testutil::lines(text)) {
            std::istringstream f(l);
            std::string c, p, r, a, gt, q;
            f >> c >> p >> r >> a >> gt >> q;
            m[c + " " + p + " " + r + " " + a] = {gt, q == "." ? NAN : std::stod(q)};
        }
        return m;
    }
};

// One record of a single-sample VCF: QUAL, REF, the ALTs without
// <NON_REF>, INFO and FORMAT as key -> value.
struct Rec {
    std::string ref, qual;
    std::vector<std::string> alts;
    bool nonRef = false;
    std::map<std::string, std::string> info, format;
};
std::map<std::string, Rec> records(const std::string& vcf) {
    std::map<std::string, Rec> m;
    for (const std::string& l : testutil::lines(peer("bcftools view -H " + vcf))) {
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        if (f.size() < 10) continue;
        Rec r;
        r.ref = f[3];
        r.qual = f[5];
        std::istringstream alts(f[4]);
        for (std::string a; std::getline(alts, a, ',');) {
            if (a == "<NON_REF>") r.nonRef = true;
            else r.alts.push_back(a);
        }
        std::istringstream info(f[7]);
        for (std::string kv; std::getline(info, kv, ';');) {
            const size_t eq = kv.find('=');
            r.info[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
        std::istringstream keys(f[8]), values(f[9]);
        for (std::string k, v; std::getline(keys, k, ':');) r.format[k] = std::getline(values, v, ':') ? v : "";
        m[f[0] + ":" + f[1]] = std::move(r);
    }
    return m;
}
// The first n comma-separated values.
std::string prefix(const std::string& list, size_t n) {
    size_t e = 0;
    for (size_t i = 0; i < n && e != std::string::npos; ++i) e = list.find(',', e ? e + 1 : 0);
    return list.substr(0, e);
}

TEST_F(GVCFtyperD1, SingleSampleJoinedAloneGivesHaplotypersCalls) {
    const std::string gvcf = haplotyper("d1", kTyperD1, true), direct = haplotyper("d1", kTyperD1, false);
    const std::string joined = joint("d1.joint.vcf.gz", "-t 4", "", {gvcf});
    const auto ours = calls(joined, "D1"), theirs = calls(direct, "D1"), input = calls(gvcf, "D1");
    ASSERT_GT(ours.size(), 350u);
    std::set<std::string> a, b;
    for (const auto& kv : ours) a.insert(kv.first + " " + kv.second.first);
    for (const auto& kv : theirs) b.insert(kv.first + " " + kv.second.first);
    EXPECT_EQ(a, b);
    // QUAL: the joint genotyper's equals the gVCF record's, and both are
    // within 1 of the direct call's at every site (gvcf mode calls from the
    // same reads and haplotypes as a run without it).
    int differ = 0;
    for (const auto& kv : ours) {
        auto in = input.find(kv.first);
        ASSERT_NE(in, input.end()) << kv.first;
        EXPECT_NEAR(kv.second.second, in->second.second, 1) << kv.first;
        auto d = theirs.find(kv.first);
        ASSERT_NE(d, theirs.end()) << kv.first;
        EXPECT_NEAR(kv.second.second, d->second.second, 1) << kv.first;
        differ += std::fabs(kv.second.second - d->second.second) > 1;
    }
    printf("QUAL more than 1 from the direct call at %d of %zu sites\n", differ, ours.size());
    // vcfcompare: the same figures.
    const d1scoring::Score j = d1scoring::score(joined, "joint"), h = d1scoring::score(direct, "direct");
    printf("%s%s%s", d1scoring::tableHeader(), j.table.c_str(), h.table.c_str());
    for (auto rows : {std::make_pair(j.snp, h.snp), std::make_pair(j.indel, h.indel), std::make_pair(j.all, h.all)}) {
        EXPECT_DOUBLE_EQ(rows.first.precision, rows.second.precision);
        EXPECT_DOUBLE_EQ(rows.first.recall, rows.second.recall);
        EXPECT_DOUBLE_EQ(rows.first.f1, rows.second.f1);
    }
}

// The annotations of a one-sample joint call, finished from the gVCF's raw
// forms (RAW_MQandDP, SB, AS_SB_TABLE, AS_RAW_MQ, the AS_RAW_ rank texts,
// the per-sample rank sums), equal direct annotation key by key wherever
// Haplotyper's gVCF record holds the direct call's evidence. Elsewhere
// gvcf mode saw other reads (its own active regions, alleles kept below the
// emit confidence, realigned reads cut to other windows) and the joint call
// keeps what the gVCF says.
TEST_F(GVCFtyperD1, MergedAnnotationsEqualDirectAnnotation) {
    const std::string keys = "--annotation AS_MQ,AS_FS,AS_SOR,AS_QD,AS_MQRankSum,AS_ReadPosRankSum,AS_BaseQRankSum";
    const std::string gvcf = haplotyper("d1as", kTyperD1, true, keys), direct = haplotyper("d1as", kTyperD1, false, keys);
    const std::string joined = joint("d1as.joint.vcf.gz", "-t 4", "", {gvcf});
    const auto d = records(direct), g = records(gvcf), j = records(joined);
    ASSERT_GT(d.size(), 350u);
    const char* const rankSums[] = {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum"};
    size_t same = 0;
    std::map<std::string, int> present;
    for (const auto& kv : d) {
        const Rec& a = kv.second;
        auto gi = g.find(kv.first), ji = j.find(kv.first);
        ASSERT_NE(gi, g.end()) << kv.first;
        ASSERT_NE(ji, j.end()) << kv.first;
        const Rec &b = gi->second, &o = ji->second;
        ASSERT_TRUE(b.nonRef) << kv.first;
        EXPECT_EQ(o.ref, a.ref) << kv.first;
        EXPECT_EQ(o.alts, a.alts) << kv.first;
        // The joint call keeps the gVCF's per-sample rank sums, and with one
        // ALT its allele-specific ones are the same tests of the histograms.
        for (const char* k : rankSums) {
            auto x = o.info.find(k), y = b.info.find(k);
            EXPECT_EQ(x == o.info.end() ? "<none>" : x->second, y == b.info.end() ? "<none>" : y->second)
                << kv.first << " " << k;
            if (b.alts.size() != 1 || k[0] == 'C') continue;
            auto as = o.info.find(std::string("AS_") + k);
            ASSERT_NE(as, o.info.end()) << kv.first << " AS_" << k;
            EXPECT_EQ(as->second, y == b.info.end() ? "." : y->second) << kv.first << " AS_" << k;
        }
        // Does the gVCF record hold the direct call's evidence?
        const size_t n = a.alts.size() + 1;
        bool evidence = b.ref == a.ref && b.alts == a.alts && b.qual == a.qual;
        for (const char* k : {"GT", "DP"}) evidence = evidence && b.format.at(k) == a.format.at(k);
        evidence = evidence && prefix(b.format.at("AD"), n) == a.format.at("AD") &&
                   prefix(b.format.at("PL"), n * (n + 1) / 2) == a.format.at("PL");
        for (const char* k : rankSums) {
            auto x = a.info.find(k), y = b.info.find(k);
            evidence = evidence && (x == a.info.end()) == (y == b.info.end()) &&
                       (x == a.info.end() || x->second == y->second);
        }
        evidence = evidence && b.info.at("DP") == a.info.at("DP");
        if (!evidence) continue;
        ++same;
        EXPECT_EQ(o.qual, a.qual) << kv.first;
        EXPECT_EQ(o.info, a.info) << kv.first;
        // Phasing is on in gvcf mode only.
        std::map<std::string, std::string> f = o.format;
        f.erase("PGT");
        f.erase("PID");
        EXPECT_EQ(f, a.format) << kv.first;
        for (const auto& i : o.info) ++present[i.first];
    }
    printf("%zu of %zu sites with the direct call's evidence in the gVCF\n", same, d.size());
    EXPECT_GT(same, d.size() * 9 / 10);
    // Every finished key was compared at many sites.
    for (const char* k : {"MQ", "FS", "SOR", "QD", "DP", "AS_MQ", "AS_FS", "AS_SOR", "AS_QD", "AS_MQRankSum",
                          "AS_ReadPosRankSum", "AS_BaseQRankSum", "MQRankSum", "ReadPosRankSum", "BaseQRankSum",
                          "ExcessHet", "MLEAC", "MLEAF", "AC", "AF", "AN"})
        EXPECT_GT(present[k], 150) << k;
}

TEST_F(GVCFtyperD1, JointCallsOfD1AndDS1) {
    const std::vector<std::string> in = {haplotyper("d1", kTyperD1, true), haplotyper("normal", kNormal, true),
                                         haplotyper("tumor", kTumor, true)};
    const std::string dbsnp = kData + "/D1/known_sites.vcf.gz";
    const std::string out = joint("joint.vcf.gz", "-t 8", "--dbsnp " + dbsnp, in);
    EXPECT_EQ(peer("bcftools query -l " + out), "D1\nDS1_NORMAL\nDS1_TUMOR\n");
    int st = 0;
    testutil::run("bcftools view " + out + " > /dev/null", &st);
    EXPECT_EQ(st, 0);
    const std::string norm = testutil::run("bcftools norm -c e -f " + kRef + " " + out + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << norm;
    EXPECT_NE(peer("bcftools view -H -i 'INFO/DB=1' " + out + " | wc -l"), "0\n");
    // The index: tabix and bcftools view -r agree.
    for (const char* region : {"chr20_10M:1500001-1550000", "chr20_10M:1600000-1600500", "ecoli_MG1655:2100000-2200000",
                               "chr20_34M:1-3000000"}) {
        EXPECT_EQ(peer("tabix " + out + " " + region + " | cut -f1-5", true),
                  peer("bcftools view -H -r " + std::string(region) + " " + out + " | cut -f1-5", true))
            << region;
    }
    // At every D1 truth site the D1 column keeps D1's call alone.
    const auto alone = calls(joint("d1.alone.vcf.gz", "-t 4", "", {in[0]}), "D1"), together = calls(out, "D1");
    const std::string truth = peer("bcftools norm -m -any -f " + kRef + " " + kData +
                                   "/D1/truth.vcf.gz 2>/dev/null | bcftools query -f '%CHROM %POS %REF %ALT\\n'");
    int checked = 0;
    for (const std::string& site : testutil::lines(truth)) {
        auto a = alone.find(site);
        if (a == alone.end()) continue;
        auto t = together.find(site);
        ASSERT_NE(t, together.end()) << site;
        EXPECT_EQ(t->second.first, a->second.first) << site;
        ++checked;
    }
    EXPECT_GT(checked, 380);
    // The confident and all modes add the reference sites of the covered
    // positions; every variant-mode record stays.
    const std::string variantSites = peer("bcftools view -H " + out + " -r chr20_10M:1600001-1610000 | cut -f1-5");
    for (const char* mode : {"confident", "all"}) {
        const std::string o = joint(std::string(mode) + ".vcf.gz", "-t 8 --interval chr20_10M:1600001-1610000",
                                    std::string("--emit_mode ") + mode, in);
        const std::string sites = peer("bcftools view -H " + o + " | cut -f1-5");
        EXPECT_GT(testutil::lines(sites).size(), testutil::lines(variantSites).size() + 9000) << mode;
        for (const std::string& l : testutil::lines(variantSites))
            EXPECT_NE(sites.find(l), std::string::npos) << mode << ": " << l;
    }
}

TEST_F(GVCFtyperD1, SplitBySampleWritesSitesAndGroups) {
    const std::vector<std::string> in = {haplotyper("d1", kTyperD1, true), haplotyper("normal", kNormal, true),
                                         haplotyper("tumor", kTumor, true)};
    testutil::writeFile(dir->file("groups.txt"), "germline\tD1\nsomatic\tDS1_NORMAL\tDS1_TUMOR\n");
    const std::string whole = joint("whole.vcf.gz", "-t 4 " + kRegions, "", in);
    const std::string out = joint("split.vcf.gz", "-t 4 " + kRegions, "--split_by_sample " + dir->file("groups.txt"), in);
    EXPECT_EQ(peer("bcftools query -l " + out, true), "");
    EXPECT_EQ(peer("bcftools query -l " + dir->file("split.germline.vcf.gz")), "D1\n");
    EXPECT_EQ(peer("bcftools query -l " + dir->file("split.somatic.vcf.gz")), "DS1_NORMAL\nDS1_TUMOR\n");
    // The sites file holds the sites of the whole output; every group file
    // links to them by RECID, its samples' columns unchanged.
    EXPECT_EQ(peer("bcftools query -f '%CHROM %POS %REF %ALT %QUAL\\n' " + out),
              peer("bcftools query -f '%CHROM %POS %REF %ALT %QUAL\\n' " + whole));
    const std::string links = peer("bcftools query -f '%CHROM %POS %INFO/RECID\\n' " + out);
    EXPECT_GT(testutil::lines(links).size(), 400u);
    for (const char* group : {"germline", "somatic"}) {
        const std::string f = dir->file(std::string("split.") + group + ".vcf.gz");
        EXPECT_EQ(peer("bcftools query -f '%CHROM %POS %INFO/RECID\\n' " + f), links) << group;
        const std::string samples = group[0] == 'g' ? "D1" : "DS1_NORMAL,DS1_TUMOR";
        EXPECT_EQ(peer("bcftools query -f '[%GT:%AD ]\\n' " + f),
                  peer("bcftools query -s " + samples + " -f '[%GT:%AD ]\\n' " + whole))
            << group;
    }
}

TEST_F(GVCFtyperD1, SameRecordsForEveryThreadCountAndShardSize) {
    const std::vector<std::string> in = {haplotyper("d1", kTyperD1, true), haplotyper("normal", kNormal, true),
                                         haplotyper("tumor", kTumor, true)};
    const std::vector<std::string> runs = {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 1000/100",
                                           "-t 8 --traverse_param 10000/1000", "-t 8 --traverse_param 100000/1000",
                                           "-t 8 --traverse_param 1000000/1000"};
    std::string first;
    for (size_t i = 0; i < runs.size(); ++i) {
        const std::string out = joint("det" + std::to_string(i) + ".vcf.gz", runs[i] + " " + kRegions, "", in);
        const std::string text = d1scoring::vcfBody(out);
        if (i == 0) first = text;
        EXPECT_TRUE(text == first) << runs[i];
        std::string last;
        long lastPos = 0;
        std::set<std::string> seen;
        for (const std::string& l : testutil::lines(peer("bcftools query -f '%CHROM %POS %REF %ALT\\n' " + out))) {
            std::istringstream f(l);
            std::string c;
            long p;
            f >> c >> p;
            if (c == last) EXPECT_LE(lastPos, p) << runs[i] << ": " << l;
            last = c;
            lastPos = p;
            EXPECT_TRUE(seen.insert(l).second) << runs[i] << ": repeated " << l;
        }
    }
}

TEST_F(GVCFtyperD1, StreamingGivesTheShardPathsVCF) {
    const std::vector<std::string> in = {haplotyper("d1", kTyperD1, true), haplotyper("normal", kNormal, true),
                                         haplotyper("tumor", kTumor, true)};
    struct Case {
        const char* driverArgs;
        const char* stageArgs;
    } cases[] = {
        {"-t 1", "--io_threads 1"},
        {"-t 2", "--io_threads 2"},
        {"-t 8", "--io_threads 8"},
        {"-t 8 --traverse_param 1000/100", "--io_threads 2 --io_qdepth 1 --io_winsize 1000 --io_minskip 1"},
    };
    // The runs are independent: all at once, then per mode the shard path's
    // VCF against each case's. Then 100 inputs: renamed copies of the three.
    std::vector<std::string> copies;
    for (int i = 0; i < 100; ++i)
        copies.push_back(gvcffix::renamedCopy(in[size_t(i % 3)], dir->file("copy" + std::to_string(i) + ".g.vcf.gz"),
                                              {"C" + std::to_string(i)}));
    auto args = [](const std::string& driverArgs, const std::string& stageArgs,
                   const std::vector<std::string>& inputs) {
        std::string a = driverArgs + " " + kRegions + " -r " + kRef + " --algo GVCFtyper " + stageArgs + " out.vcf.gz";
        for (const std::string& i : inputs) a += " " + i;
        return a;
    };
    std::vector<std::string> runs, labels;
    const char* const modes[] = {"variant", "confident", "all"};
    for (const char* mode : modes) {
        const std::string m = std::string("--emit_mode ") + mode;
        runs.push_back(args("-t 8", m, in));
        labels.push_back(mode);
        for (const Case& c : cases) {
            runs.push_back(args(c.driverArgs, std::string(c.stageArgs) + " " + m, in));
            labels.push_back(std::string(mode) + " " + c.driverArgs + " " + c.stageArgs);
        }
    }
    runs.push_back(args("-t 8", "", copies));
    labels.push_back("100 inputs");
    for (const char* io : {"--io_threads 4", "--io_threads 8 --io_qdepth 1"}) {
        runs.push_back(args("-t 8", io, copies));
        labels.push_back(std::string("100 inputs ") + io);
    }
    const std::vector<testutil::DriverRun> done = testutil::runDrivers(runs, dir->path);
    const size_t perMode = 1 + sizeof cases / sizeof cases[0];
    std::string expected;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(done[i].status, 0) << runs[i] << "\n" << done[i].err;
        const std::string got = d1scoring::vcfBody(dir->file("run" + std::to_string(i) + "/out.vcf.gz"));
        if (i % perMode == 0) {
            expected = got;
            if (i == perMode * 3) EXPECT_GT(testutil::lines(expected).size(), 100u);
        } else {
            EXPECT_TRUE(got == expected) << labels[i];
        }
    }
}

}  // namespace
