// TNhaplotyper2's somatic calls on DS1: accuracy against the truth beside the
// peer caller, tumour-only runs with a germline resource, a panel of normals
// from the normal alone, given alleles, identical records whatever the
// threads and shard size, and a germline resource whose AF and ALT lists
// differ.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"
#include "algo/onco/TNhaplotyper2Fixture.h"

using namespace oncotest;
using testutil::DriverRun;
using testutil::TempDir;

namespace {

const std::string kTruth = kData + "/DS1/truth_somatic.vcf.gz";
const std::string kBed = kData + "/DS1/confident.bed";

DriverRun call(const std::string& dir, const std::string& driverArgs, const std::string& stageArgs,
               const std::string& out) {
    return runDriverWith("", driverArgs + " " + kTNh2Pair + kTNh2Stage + " " + stageArgs + " " + out, dir);
}

// vcfcompare's F1 per type (SNP, INDEL, ALL); the false negatives go to fn.
std::map<std::string, double> score(const std::string& vcf, const std::string& fn) {
    const std::string out = testutil::peer("python3 " + kData + "/vcfcompare.py --truth " + kTruth + " --bed " + kBed +
                                           " --ref " + kRef + " --no-gt --pass-only --query " + vcf + " --fn " + fn);
    std::map<std::string, double> f1;
    for (const std::string& l : testutil::lines(out)) {
        const auto f = fields(l);
        if (f.size() >= 9 && f[0] == "query") f1[f[1]] = std::stod(f[8]);
    }
    return f1;
}

// Per truth VAF: truth events and misses of the fn file.
std::map<std::string, std::pair<int, int>> bands(const std::string& dir, const std::string& fn) {
    const std::string truth = testutil::peer("bcftools norm -f " + kRef + " -m -any " + kTruth +
                                             " 2>/dev/null | bcftools query -T " + kBed +
                                             " -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%VAF\\n'");
    std::set<std::string> missed;
    for (const std::string& l : testutil::lines(testutil::readFile(dir + "/" + fn))) {
        const auto f = fields(l);
        if (f.size() >= 4) missed.insert(f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]);
    }
    std::map<std::string, std::pair<int, int>> out;
    for (const std::string& l : testutil::lines(truth)) {
        const auto f = fields(l);
        if (f.size() < 5) continue;
        auto& b = out[f[4]];
        ++b.first;
        b.second += missed.count(f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]) ? 1 : 0;
    }
    return out;
}

std::string records(const std::string& vcf) { return testutil::peer("bcftools view -H " + vcf, true); }

}  // namespace

// Ours with defaults and the peer's best setting, scored alike: ours at
// least the peer's F1 for SNVs, indels and all, and its recall in every
// truth VAF band.
TEST(TNhaplotyper2CallRunTest, AccuracyOnDS1AgainstPeer) {
    TempDir tmp;
    // The peer's calls are made beside ours.
    std::string error;
    std::future<std::string> peer = std::async(std::launch::async, [&error] { return ds1Freebayes(&error); });
    const DriverRun r = call(tmp.path, "-t 8", "", "ours.vcf.gz");
    const std::string peerDir = peer.get();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(error, "");
    const auto ours = score(tmp.path + "/ours.vcf.gz", tmp.path + "/ours.fn");
    const auto theirs = score(peerDir + "/fb.vcf.gz", tmp.path + "/peer.fn");
    printf("type\tours_F1\tpeer_F1\n");
    for (const char* t : {"SNP", "INDEL", "ALL"}) {
        printf("%s\t%.4f\t%.4f\n", t, ours.at(t), theirs.at(t));
        EXPECT_GE(ours.at(t), theirs.at(t)) << t;
    }
    EXPECT_GT(ours.at("ALL"), theirs.at("ALL"));
    const auto ob = bands(tmp.path, "ours.fn"), pb = bands(tmp.path, "peer.fn");
    printf("VAF\ttruth\tours_recall\tpeer_recall\n");
    for (const auto& b : ob) {
        const double n = b.second.first, o = (n - b.second.second) / n, p = (n - pb.at(b.first).second) / n;
        printf("%s\t%d\t%.3f\t%.3f\n", b.first.c_str(), b.second.first, o, p);
        EXPECT_GE(o, p) << "VAF " << b.first;
    }
    printf("our misses:\n%s", testutil::readFile(tmp.path + "/ours.fn").c_str());
    // The records are sound VCF: bcftools reads them and their REF is the reference's.
    testutil::peer("bcftools norm -c e -f " + kRef + " " + tmp.path + "/ours.vcf.gz -Ou > /dev/null", true);
    // Number=A lists carry one value per ALT.
    for (const std::string& l : testutil::lines(testutil::peer(
             "bcftools query -f '%ALT\\t%TLOD\\t%NLOD\\t%NALOD\\t%POPAF\\t[%AF\\t]\\n' " + tmp.path + "/ours.vcf.gz"))) {
        const auto f = fields(l);
        const size_t nAlt = fields(f[0], ',').size();
        for (size_t i = 1; i + 1 < f.size(); ++i) EXPECT_EQ(fields(f[i], ',').size(), nAlt) << l;
    }
    // An index query gives what bcftools -r gives.
    testutil::peer("tabix -p vcf -f " + tmp.path + "/ours.vcf.gz", true);
    EXPECT_EQ(testutil::peer("tabix " + tmp.path + "/ours.vcf.gz chr20_10M:1500000-1700000"),
              testutil::peer("bcftools view -H -r chr20_10M:1500000-1700000 " + tmp.path + "/ours.vcf.gz"));
}

// Tumour only with a germline resource (sites with AF): no normal values,
// POPAF -log10 of the matching AF or 7.3 where nothing matches.
TEST(TNhaplotyper2CallRunTest, TumorOnlyWithGermlineResource) {
    TempDir tmp;
    testutil::peer("bcftools +fill-tags " + kData + "/D1/truth.vcf.gz -- -t AF | bcftools view -G -Oz -o " + tmp.path +
                       "/germ.vcf.gz && tabix -f " + tmp.path + "/germ.vcf.gz",
                   true);
    const DriverRun r = runDriverWith("", "-t 8 -r " + kRef + " -i " + kTumor +
                                              " --algo TNhaplotyper2 --tumor_sample DS1_TUMOR --germline_vcf germ.vcf.gz"
                                              " to.vcf.gz",
                                      tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string vcf = tmp.path + "/to.vcf.gz";
    EXPECT_EQ(testutil::peer("bcftools query -l " + vcf), "DS1_TUMOR\n");
    const std::string body = records(vcf);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find("NLOD="), std::string::npos);
    EXPECT_EQ(body.find("NALOD="), std::string::npos);
    // Every POPAF equals -log10 of the AF of the germline record with the
    // same alleles, else 7.3.
    std::map<std::string, double> germ;
    for (const std::string& l : testutil::lines(testutil::peer("bcftools norm -m -any " + tmp.path +
                                                               "/germ.vcf.gz | bcftools query -f '%POS:%REF:%ALT\\t%AF\\n'"))) {
        const auto f = fields(l);
        germ[f[0]] = std::stod(f[1]);
    }
    int matched = 0, unmatched = 0;
    for (const std::string& l : testutil::lines(testutil::peer("bcftools norm -m -any " + vcf +
                                                               " | bcftools query -f '%POS:%REF:%ALT\\t%POPAF\\n'"))) {
        const auto f = fields(l);
        const double popaf = std::stod(f[1]);
        auto g = germ.find(f[0]);
        if (g != germ.end()) {
            EXPECT_NEAR(popaf, -std::log10(g->second), 0.01) << l;
            ++matched;
        } else {
            EXPECT_NEAR(popaf, 7.3, 1e-9) << l;
            ++unmatched;
        }
    }
    EXPECT_GT(matched, 0);
    EXPECT_GT(unmatched, 0);
    EXPECT_EQ(body.find("POPAF=-0"), std::string::npos);
    printf("tumour-only F1 %.4f\n", score(vcf, tmp.path + "/to.fn").at("ALL"));
}

// A panel from --detect_pon on the normal alone; the pair run with --pon
// flags PON exactly where a panel record starts.
TEST(TNhaplotyper2CallRunTest, PanelOfNormals) {
    TempDir tmp;
    DriverRun r = runDriverWith("", "-t 8 -r " + kRef + " -i " + kNormal + " --algo TNhaplotyper2 --detect_pon pon.vcf.gz",
                                tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(records(tmp.path + "/pon.vcf.gz").empty());
    r = call(tmp.path, "-t 8", "--call_pon_sites --call_germline_sites --pon pon.vcf.gz", "wp.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string flagged = testutil::peer("bcftools query -i 'INFO/PON=1' -f '%POS\\n' " + tmp.path + "/wp.vcf.gz");
    const std::string both = testutil::peer("bcftools isec -c all -n=2 -w1 " + tmp.path + "/wp.vcf.gz " + tmp.path +
                                            "/pon.vcf.gz | bcftools query -f '%POS\\n' | uniq");
    EXPECT_FALSE(flagged.empty());
    EXPECT_EQ(flagged, both);
}

// Every truth event in the confident regions gets a record with --given.
TEST(TNhaplotyper2CallRunTest, GivenTruthAllCalled) {
    TempDir tmp;
    const DriverRun r = call(tmp.path, "-t 8", "--given " + kTruth, "gv.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    score(tmp.path + "/gv.vcf.gz", tmp.path + "/gv.fn");
    EXPECT_EQ(testutil::readFile(tmp.path + "/gv.fn"), "");
}

// The same records at 1, 2 and 8 threads and small or large shards.
TEST(TNhaplotyper2CallRunTest, SameRecordsAcrossThreadsAndShards) {
    TempDir tmp;
    const char* runs[][2] = {{"-t 1", "a"}, {"-t 2 --traverse_param 10000/1000", "b"},
                             {"-t 8 --traverse_param 1000000/1000", "c"}};
    std::string first;
    for (const auto& run : runs) {
        const DriverRun r = call(tmp.path, run[0], "", std::string(run[1]) + ".vcf.gz");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string body = records(tmp.path + "/" + run[1] + ".vcf.gz");
        if (first.empty()) {
            first = body;
            EXPECT_FALSE(first.empty());
        } else {
            EXPECT_EQ(body, first) << run[0];
        }
    }
}

// A germline record whose AF list is shorter than its ALT list at a called
// position ends the run naming the file and position; no output is left.
TEST(TNhaplotyper2CallRunTest, GermlineAFCountMismatch) {
    TempDir tmp;
    testutil::writeFile(tmp.path + "/bad.vcf",
                        "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M>\n"
                        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"x\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                        "chr20_10M\t1503684\t.\tA\tC,T\t.\t.\tAF=0.001\n");
    testutil::peer("bgzip -f " + tmp.path + "/bad.vcf && tabix -f " + tmp.path + "/bad.vcf.gz", true);
    const DriverRun r = call(tmp.path, "-t 4", "--germline_vcf bad.vcf.gz", "out.vcf.gz");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("TNhaplotyper2: for variant at chr20_10M@1503684 in germline vcf bad.vcf.gz, the size of AF "
                         "doesn't match that of ALT"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(testutil::exists(tmp.path + "/out.vcf.gz"));
    EXPECT_FALSE(testutil::exists(tmp.path + "/out.vcf.gz.tbi"));
}

// Two somatic SNVs 6 bases apart on the same tumour reads: one region, ECNT
// 2, and the phaser's PGT and PID (the first call's position and alleles) on
// both, for the tumour and the normal.
TEST(TNhaplotyper2CallRunTest, PhasedSomaticPair) {
    tnh2test::PairFixture f;
    const int a = 1000, b = 1006;
    auto other = [&](int p) { return f.ref[size_t(p)] == 'A' ? 'C' : 'A'; };
    for (int i = 0; i < 40; ++i) {
        const int pos = 940 + (i * 3) % 50;
        std::map<int, char> change;
        if (i % 2 == 0) change = {{a, other(a)}, {b, other(b)}};
        f.add("t" + std::to_string(i), 0, pos, "100M", f.seq(pos, 100, change), std::vector<int>(100, 30), "T");
        f.add("n" + std::to_string(i), 0, pos, "100M", f.seq(pos, 100), std::vector<int>(100, 30), "N");
    }
    f.bam();
    const DriverRun r = f.run("-i in.bam --algo TNhaplotyper2 --tumor_sample T --normal_sample N out.vcf.gz", "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string q = testutil::peer("bcftools query -f '%POS %REF %ALT %ECNT[ %PGT %PID]\\n' " + f.dir / "out.vcf.gz");
    const std::string id = std::to_string(a + 1) + "_" + f.ref[size_t(a)] + "_" + other(a);
    const std::string expected = std::to_string(a + 1) + " " + f.ref[size_t(a)] + " " + other(a) + " 2 0|1 " + id +
                                 " 0|1 " + id + "\n" + std::to_string(b + 1) + " " + f.ref[size_t(b)] + " " + other(b) +
                                 " 2 0|1 " + id + " 0|1 " + id + "\n";
    EXPECT_EQ(q, expected);
    // The calling step's traces (debug bit 0x100) change no record.
    const DriverRun d = f.run("-i in.bam --algo TNhaplotyper2 --tumor_sample T --normal_sample N dbg.vcf.gz",
                              "dbgloc='*#256'");
    ASSERT_EQ(d.status, 0) << d.err;
    for (const std::string& line : {std::string("Events at loc ") + std::to_string(a + 1),
                                    std::string("org read likelihoods per allele"), std::string("Total tumor reads: "),
                                    std::string("Calculated tumor LOD :\t"), std::string("Calculated normal LOD :\t"),
                                    std::string("Calculated normal artifact LOD :\t")})
        EXPECT_NE(d.err.find(line), std::string::npos) << line;
    EXPECT_EQ(records(f.dir / "dbg.vcf.gz"), records(f.dir / "out.vcf.gz"));
}
