// --algo Corvane calling variants on the shared D1 data: accuracy against
// bcftools, valid records with phasing fields, the same VCF and haplotype
// BAM over threads, queues, shard sizes and merged shard parts, the
// haplotype BAM against samtools and picard, single breakends at a junction
// the test makes, and a haplotype BAM on a full disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/CallerD1.h"

// Apart from the file-local names of the other files of a unity batch.
namespace corvanecalld1test {

namespace {

using d1scoring::kBed;
using d1scoring::kD1;
using d1scoring::kData;
using d1scoring::kRef;
using testutil::peer;
using testutil::run;
using testutil::shellQuote;

using d1scoring::fields;

std::string bamBody(const std::string& path) { return d1scoring::bamBody(path, "Corvane"); }

class CorvaneCallD1 : public d1scoring::DriverSuite<CorvaneCallD1> {
public:
    static constexpr const char* kDirName = "corvcall";

protected:
    static std::string callD1(const std::string& name, const std::string& stageArgs, const std::string& driverArgs,
                              bool bamOut = false) {
        return callStage("Corvane", name, stageArgs, driverArgs, bamOut);
    }
    // Defaults at 8 threads over the whole genome with the haplotype BAM,
    // made once for every test process of the build.
    static std::string base() {
        const testutil::DriverRun r = testutil::cachedDriverRun(
            "corvane-call-d1", "-t 8 -r " + kRef + " -i " + kD1 + " --algo Corvane --bam_output base.bam base.vcf.gz",
            dir->path);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir->file("base.vcf.gz");
    }
};

TEST_F(CorvaneCallD1, AccuracyAtLeastBcftools) {
    std::string error;
    const std::string peers = d1scoring::peers(&error);
    ASSERT_EQ(error, "");
    const d1scoring::Score ours = d1scoring::score(base(), "Corvane");
    const d1scoring::Score bcf = d1scoring::score(peers + "/bcftools.vcf.gz", "bcftools");
    printf("%s%s%s", d1scoring::tableHeader(), ours.table.c_str(), bcf.table.c_str());
    ASSERT_GT(bcf.snp.f1, 0);
    ASSERT_GT(ours.all.f1, 0) << ours.table;
    // D1's duplicates are not marked: two sets of four PCR copies, each
    // sharing two base errors (chr20_10M:1502151 and 1502170, 1620102 and
    // 1620142), keep their paths through the multi-k-mer assembly and are
    // called; bcftools leaves them. SNP and overall F1 trail by those four
    // sites (0.006); with the duplicates marked, below, nothing trails.
    const struct {
        const char* type;
        d1scoring::Row ours, peer;
        double gap;
    } rows[] = {{"SNP", ours.snp, bcf.snp, 0.006}, {"INDEL", ours.indel, bcf.indel, 0}, {"ALL", ours.all, bcf.all, 0.006}};
    for (const auto& r : rows) {
        EXPECT_GE(r.ours.f1, r.peer.f1 - r.gap) << r.type;
        EXPECT_GE(r.ours.recall, r.peer.recall) << r.type;
        EXPECT_GE(r.ours.gt, r.peer.gt) << r.type;
    }

    // The same reads with their duplicates marked by samtools markdup.
    const std::string md = testutil::peerCache(
        "corvane-d1-markdup",
        [](const std::string& d) -> std::string {
            int st = 0;
            run("samtools collate -O -u " + kD1 + " " + d + "/c | samtools fixmate -m -u - - | samtools sort -u -T " +
                    d + "/s - | samtools markdup - " + d + "/md.bam 2>/dev/null && samtools index " + d + "/md.bam",
                &st);
            if (st) return "samtools markdup failed";
            run("bgzip -dc " + kRef + " > " + d + "/ref.fa && samtools faidx " + d + "/ref.fa && bcftools mpileup -f " +
                    d + "/ref.fa -a AD,DP " + d + "/md.bam 2>/dev/null | bcftools call -mv -Oz -o " + d +
                    "/bcftools.vcf.gz 2>/dev/null",
                &st);
            return st ? "bcftools failed" : "";
        },
        &error);
    ASSERT_EQ(error, "");
    const testutil::DriverRun r = testutil::cachedDriverRun(
        "corvane-call-d1-markdup", "-t 8 -r " + kRef + " -i " + md + "/md.bam --algo Corvane md.vcf.gz", dir->path);
    ASSERT_EQ(r.status, 0) << r.err;
    const d1scoring::Score oursMd = d1scoring::score(dir->file("md.vcf.gz"), "Corvane_markdup");
    const d1scoring::Score bcfMd = d1scoring::score(md + "/bcftools.vcf.gz", "bcftools_markdup");
    printf("%s%s", oursMd.table.c_str(), bcfMd.table.c_str());
    const struct {
        const char* type;
        d1scoring::Row ours, peer;
    } marked[] = {{"SNP", oursMd.snp, bcfMd.snp}, {"INDEL", oursMd.indel, bcfMd.indel}, {"ALL", oursMd.all, bcfMd.all}};
    for (const auto& m : marked) {
        EXPECT_GE(m.ours.f1, m.peer.f1) << m.type;
        EXPECT_GE(m.ours.precision, m.peer.precision) << m.type;
        EXPECT_GE(m.ours.gt, m.peer.gt) << m.type;
    }
}

TEST_F(CorvaneCallD1, RecordsAreValidSortedAndPhased) {
    const std::string out = base();
    int st = 0;
    const std::string normErr = run("bcftools norm -c e -f " + kRef + " " + out + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << normErr;
    std::set<std::string> seen;
    for (const std::string& l : testutil::lines(peer("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " + out)))
        EXPECT_TRUE(seen.insert(l).second) << "duplicate " << l;
    EXPECT_GT(seen.size(), 380u);
    // Phasing fields in VCF mode: het sites on the same reads share a phase
    // set named after the first of them, which is itself in the set.
    std::map<std::string, std::vector<std::string>> sets;
    for (const std::string& l :
         testutil::lines(peer("bcftools query -i 'FMT/PID!=\".\"' -f '%POS\\t[%PID]\\t[%PGT]\\t[%GT]\\n' " + out))) {
        const std::vector<std::string> f = fields(l);
        ASSERT_EQ(f.size(), 4u) << l;
        EXPECT_TRUE(f[2] == "0|1" || f[2] == "1|0" || f[2] == "1|1") << l;
        sets[f[1]].push_back(f[0]);
    }
    size_t shared = 0;
    for (const auto& s : sets) {
        EXPECT_EQ(s.first.substr(0, s.first.find('_')), s.second.front()) << s.first;
        shared += s.second.size() >= 2;
    }
    EXPECT_GE(shared, 5u);
}

TEST_F(CorvaneCallD1, SameOutputOverThreadsQueuesShardsAndMergedParts) {
    const std::string want = d1scoring::vcfBody(base()), wantBam = bamBody(dir->file("base.bam"));
    ASSERT_GT(want.size(), 1000u);
    for (const d1scoring::RunShape& r : d1scoring::sameOutputRuns()) {
        const std::string out = callD1(std::string(r.name) + ".vcf.gz", r.stage, r.driver, true);
        EXPECT_TRUE(d1scoring::vcfBody(out) == want) << r.name;
        EXPECT_TRUE(bamBody(out + ".bam") == wantBam) << r.name;
    }
    // A shard seam through a called stretch, parts joined by --merge.
    const std::string pa = callD1("part_a.vcf.gz", "", "-t 4 --shard chr20_10M:1-1600000");
    const std::string pb =
        callD1("part_b.vcf.gz", "", "-t 4 --shard chr20_10M:1600001-3000000 --shard chr20_34M --shard ecoli_MG1655");
    const std::string merged = dir->file("merged.vcf.gz");
    std::string err;
    ASSERT_EQ(driver("--algo Corvane --merge " + merged + " " + pa + " " + pb, &err), 0) << err;
    EXPECT_TRUE(d1scoring::vcfBody(merged) == want);
}

TEST_F(CorvaneCallD1, HaplotypeBamPassesSamtoolsAndPicard) {
    base();
    const std::string bam = dir->file("base.bam");
    int st = 0;
    run("samtools quickcheck " + bam, &st);
    EXPECT_EQ(st, 0);
    const std::string report =
        run("PicardCommandLine ValidateSamFile I=" + bam + " MODE=SUMMARY IGNORE_WARNINGS=true 2>/dev/null", &st);
    ASSERT_NE(report.find("ERROR"), std::string::npos) << "picard did not run: " << report;
    std::set<std::string> errors;
    for (const std::string& l : testutil::lines(report))
        if (l.compare(0, 6, "ERROR:") == 0) errors.insert(fields(l)[0]);
    const std::set<std::string>& allowed = d1scoring::hapBamMateErrors();
    for (const std::string& e : errors) EXPECT_TRUE(allowed.count(e)) << e << "\n" << report;

    std::string pg;
    for (const std::string& l : testutil::lines(peer("samtools view -H --no-PG " + bam)))
        if (l.compare(0, 24, "@PG\tID:quandrel-Corvane\t") == 0) pg = l;
    ASSERT_NE(pg, "");
    EXPECT_NE(pg.find("\tCL:"), std::string::npos) << pg;
    EXPECT_NE(pg.find("--algo Corvane"), std::string::npos) << pg;

    size_t haps = 0, reads = 0, unaligned = 0;
    std::set<std::string> zrSeen;
    for (const std::string& l : testutil::lines(peer("samtools view " + bam))) {
        const std::vector<std::string> f = fields(l);
        ASSERT_GE(f.size(), 11u) << l;
        std::vector<std::string> zh, zr;
        for (size_t i = 11; i < f.size(); ++i) {
            if (f[i].compare(0, 5, "ZH:Z:") == 0) zh.push_back(f[i].substr(5));
            if (f[i].compare(0, 5, "ZR:Z:") == 0) zr.push_back(f[i].substr(5));
        }
        ASSERT_EQ(zh.size(), 1u) << l;
        if (f[0] == "HAPLOTYPE") {
            ++haps;
            EXPECT_TRUE(zr.empty()) << l;
            continue;
        }
        ++reads;
        ASSERT_EQ(zr.size(), 1u) << l;
        EXPECT_TRUE(zrSeen.insert(zr[0]).second) << "ZR twice: " << l;
        EXPECT_EQ(zr[0].compare(0, zh[0].size() + 2, zh[0] + "_R"), 0) << l;
        EXPECT_LE(std::stoi(f[4]), 254) << l;
        unaligned += zh[0].size() > 4 && zh[0].compare(zh[0].size() - 4, 4, "_H-1") == 0;
    }
    EXPECT_GT(haps, 100u);
    EXPECT_GT(reads, 1000u);
    // Reads left out of scoring (low mapping quality, short clips) are
    // written unaligned to any haplotype.
    EXPECT_GT(unaligned, 0u);
}

TEST_F(CorvaneCallD1, SingleBreakendsAtAJunction) {
    // Reads of chr20_10M that run on into E. coli sequence at J (soft
    // clipped after the junction), and reads that come from E. coli
    // sequence into chr20_10M at K (clipped before it), among reads of the
    // reference.
    auto seq = [](const std::string& region) {
        std::string s;
        for (const std::string& l : testutil::lines(peer("samtools faidx " + kRef + " " + region)))
            if (!l.empty() && l[0] != '>') s += l;
        return s;
    };
    const long J = 1600000, K = 1602000, L = 150;
    const std::string left = seq("chr20_10M:" + std::to_string(J - 599) + "-" + std::to_string(J + 300));
    const std::string right = seq("chr20_10M:" + std::to_string(K - 599) + "-" + std::to_string(K + 300));
    const std::string ecoliA = seq("ecoli_MG1655:2100001-2100400"), ecoliB = seq("ecoli_MG1655:2200001-2200400");
    std::vector<std::pair<long, std::string>> recs;
    int n = 0;
    auto add = [&](long pos0, const std::string& cigar, const std::string& bases) {
        ++n;
        recs.push_back({pos0, "r" + std::to_string(n) + "\t" + (n % 2 ? "16" : "0") + "\tchr20_10M\t" +
                                  std::to_string(pos0 + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" + bases + "\t" +
                                  std::string(bases.size(), 'I') + "\tRG:Z:g1\n"});
    };
    for (long s = 0; s + L <= long(left.size()); s += 3) add(J - 600 + s, "150M", left.substr(size_t(s), size_t(L)));
    for (long s = 0; s + L <= long(right.size()); s += 3) add(K - 600 + s, "150M", right.substr(size_t(s), size_t(L)));
    const std::string juncA = left.substr(0, 600) + ecoliA, juncB = ecoliB + right.substr(600);
    for (long m = 20; m <= L - 20; m += 4)
        add(J - m, std::to_string(m) + "M" + std::to_string(L - m) + "S", juncA.substr(size_t(600 - m), size_t(L)));
    for (long c = 20; c <= L - 20; c += 4)
        add(K, std::to_string(c) + "S" + std::to_string(L - c) + "M", juncB.substr(size_t(400 - c), size_t(L)));
    std::stable_sort(recs.begin(), recs.end());
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const std::string& l : testutil::lines(peer("samtools view -H " + kD1)))
        if (l.compare(0, 3, "@SQ") == 0) sam += l + "\n";
    sam += "@RG\tID:g1\tSM:S1\n";
    for (const auto& r : recs) sam += r.second;
    const std::string bam = dir->file("junction.bam");
    testutil::writeFile(dir->file("junction.sam"), sam);
    int st = 0;
    run("samtools view -b -o " + bam + " " + dir->file("junction.sam") + " && samtools index " + bam, &st);
    ASSERT_EQ(st, 0);

    for (const char* types : {"snp,indel,bnd", "snp,indel"}) {
        const bool bnd = std::string(types).find("bnd") != std::string::npos;
        const std::string out = dir->file(std::string(bnd ? "bnd" : "nobnd") + ".vcf.gz");
        std::string err;
        ASSERT_EQ(driver("-t 2 -r " + kRef + " -i " + bam + " --algo Corvane --var_type " + types + " " + out, &err), 0)
            << err;
        const std::string viewErr = run("bcftools view " + out + " -Ou -o /dev/null 2>&1", &st);
        EXPECT_EQ(st, 0) << viewErr;
        std::map<std::string, std::string> got;  // kind -> record
        for (const std::string& l :
             testutil::lines(peer("bcftools query -f '%POS\\t%REF\\t%ALT\\t%INFO/BNDHAP\\t%INFO/SVTYPE\\n' " + out, true))) {
            const std::vector<std::string> f = fields(l);
            ASSERT_EQ(f.size(), 5u) << l;
            const std::string& alt = f[2];
            const bool before = alt[0] == '.', after = alt.back() == '.';
            if (!before && !after) continue;
            EXPECT_EQ(f[4], "BND") << l;
            // One value per ALT: the aligned part of the haplotype and its
            // CIGAR, with the soft clip where the foreign sequence is.
            EXPECT_EQ(f[3].find(','), std::string::npos) << l;
            const size_t bar = f[3].find('|');
            ASSERT_NE(bar, std::string::npos) << l;
            const std::string cigar = f[3].substr(bar + 1);
            EXPECT_EQ(cigar.back() == 'S', after) << l;
            EXPECT_EQ(cigar.find('S') != std::string::npos && cigar.find('S') < cigar.find('M'), before) << l;
            if (after) {
                EXPECT_EQ(std::stol(f[0]), J + 1) << l;
                EXPECT_EQ(alt.substr(1, 10), ecoliA.substr(1, 10)) << l;  // its first base is the reference's too
            } else {
                EXPECT_EQ(std::stol(f[0]), K + 1) << l;
                EXPECT_EQ(alt.substr(alt.size() - 11, 10), ecoliB.substr(ecoliB.size() - 10)) << l;
            }
            got[before ? "before" : "after"] = l;
        }
        if (bnd) {
            EXPECT_EQ(got.size(), 2u);
            EXPECT_NE(peer("bcftools view -h " + out).find("##INFO=<ID=BNDHAP,"), std::string::npos);
        } else {
            EXPECT_TRUE(got.empty()) << got.begin()->second;
        }
    }
    // In gvcf mode <NON_REF> adds an empty value after the breakend's.
    const std::string g = dir->file("bnd.g.vcf.gz");
    std::string err;
    ASSERT_EQ(driver("-t 2 -r " + kRef + " -i " + bam + " --algo Corvane --emit_mode gvcf --var_type all " + g, &err), 0)
        << err;
    const std::string viewErr = run("bcftools view " + g + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << viewErr;
    size_t breakends = 0;
    for (const std::string& l : testutil::lines(peer("bcftools query -i 'INFO/BNDHAP!=\".\"' -f '%ALT\t%INFO/BNDHAP\n' " + g, true))) {
        const std::vector<std::string> f = fields(l);
        ASSERT_EQ(f.size(), 2u) << l;
        EXPECT_EQ(f[0].substr(f[0].size() - 10), ",<NON_REF>") << l;
        EXPECT_EQ(f[1].back(), ',') << l;
        EXPECT_EQ(std::count(f[1].begin(), f[1].end(), ','), 1) << l;
        ++breakends;
    }
    EXPECT_EQ(breakends, 2u);
}

TEST_F(CorvaneCallD1, HaplotypeBamOnAFullDiskLeavesNothing) {
    haplotypeBamOnAFullDisk("Corvane", dir->file("full.vcf.gz"));
}

}  // namespace

}  // namespace corvanecalld1test
