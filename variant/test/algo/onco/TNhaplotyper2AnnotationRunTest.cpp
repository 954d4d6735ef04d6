// TNhaplotyper2's read counts and medians on DS1: the counts of every called
// SNV against bcftools mpileup over the same reads, the agreement of the
// count keys among themselves, one value per allele in every list, and
// records bcftools reads without a word.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"

using namespace oncotest;
using testutil::DriverRun;
using testutil::TempDir;

namespace {

std::vector<int> ints(const std::string& text) {
    std::vector<int> v;
    if (text == "." || text.empty()) return v;
    for (const std::string& f : fields(text, ',')) v.push_back(std::atoi(f.c_str()));
    return v;
}

int sum(const std::vector<int>& v, size_t from = 0) {
    int s = 0;
    for (size_t i = from; i < v.size(); ++i) s += v[i];
    return s;
}

// One sample's count keys of a record.
struct SampleCounts {
    std::vector<int> ad, f1r2, f2r1, sb;
    int dp = -1;
};

struct Call {
    std::string chrom, ref;
    int pos = 0;
    std::vector<std::string> alts;
    int dp = -1;
    std::string asSbTable;
    std::map<std::string, std::string> info;  // the list keys, raw
    SampleCounts normal, tumor;
    bool snv() const { return ref.size() == 1 && alts.size() == 1 && alts[0].size() == 1; }
};

const char* const kListKeys[] = {"MBQ", "MMQ", "MFRL", "MPOS", "TLOD", "NLOD", "NALOD", "POPAF"};

// The stage's calls on the DS1 pair at 8 threads, made once for the suite.
class AnnotationRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        run_ = new DriverRun(testutil::cachedDriverRun("tnh2-annotations-ds1", "-t 8 " + kTNh2Pair + kTNh2Stage +
                                                                                    " calls.vcf.gz",
                                                       dir_->path));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete dir_;
    }
    void SetUp() override { ASSERT_EQ(run_->status, 0) << run_->err; }

    static std::string vcf() { return dir_->path + "/calls.vcf.gz"; }

    // Every record, samples in column order (DS1_NORMAL, DS1_TUMOR).
    static std::vector<Call> calls() {
        EXPECT_EQ(testutil::peer("bcftools query -l " + vcf()), "DS1_NORMAL\nDS1_TUMOR\n");
        std::string fmt = "%CHROM\\t%POS\\t%REF\\t%ALT\\t%INFO/DP\\t%INFO/AS_SB_TABLE";
        for (const char* k : kListKeys) fmt += std::string("\\t%INFO/") + k;
        fmt += "[\\t%AD\\t%DP\\t%F1R2\\t%F2R1\\t%SB]\\n";
        std::vector<Call> out;
        for (const std::string& l : testutil::lines(testutil::peer("bcftools query -f '" + fmt + "' " + vcf()))) {
            const auto f = fields(l);
            const size_t nList = sizeof(kListKeys) / sizeof(kListKeys[0]);
            if (f.size() != 6 + nList + 10) {
                ADD_FAILURE() << "unexpected line: " << l;
                continue;
            }
            Call c;
            c.chrom = f[0];
            c.pos = std::atoi(f[1].c_str());
            c.ref = f[2];
            c.alts = fields(f[3], ',');
            c.dp = f[4] == "." ? -1 : std::atoi(f[4].c_str());
            c.asSbTable = f[5];
            for (size_t k = 0; k < nList; ++k) c.info[kListKeys[k]] = f[6 + k];
            SampleCounts* s[2] = {&c.normal, &c.tumor};
            for (int i = 0; i < 2; ++i) {
                const size_t b = 6 + nList + size_t(i) * 5;
                s[i]->ad = ints(f[b]);
                s[i]->dp = f[b + 1] == "." ? -1 : std::atoi(f[b + 1].c_str());
                s[i]->f1r2 = ints(f[b + 2]);
                s[i]->f2r1 = ints(f[b + 3]);
                s[i]->sb = ints(f[b + 4]);
            }
            out.push_back(c);
        }
        return out;
    }

    static TempDir* dir_;
    static DriverRun* run_;
};
TempDir* AnnotationRun::dir_ = nullptr;
DriverRun* AnnotationRun::run_ = nullptr;

// Per site "chrom:pos" and sample column: the peer's ALT list and one
// comma list of counts per requested key.
typedef std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::vector<std::vector<int>>>>> PeerSites;

PeerSites mpileup(const std::string& args, const std::string& bams, const std::string& sites, int nKeys,
                  const std::string& keys) {
    PeerSites out;
    const std::string text = testutil::peer("bcftools mpileup " + args + " -d 100000 -f " + kRef + " -R " + sites + " " +
                                            bams + " 2>/dev/null | bcftools query -f '%CHROM:%POS\\t%ALT" + keys + "\\n'");
    for (const std::string& l : testutil::lines(text)) {
        const auto f = fields(l);
        auto& site = out[f[0]];
        site.first = fields(f[1], ',');
        for (size_t s = 0; s < (f.size() - 2) / size_t(nKeys); ++s) {
            std::vector<std::vector<int>> perKey;
            for (int k = 0; k < nKeys; ++k) perKey.push_back(ints(f[2 + s * size_t(nKeys) + size_t(k)]));
            site.second.push_back(perKey);
        }
    }
    return out;
}

// The peer's counts of REF and our ALT out of its list (0 when it saw none).
std::vector<int> refAlt(const std::vector<std::string>& peerAlts, const std::vector<int>& counts,
                        const std::string& alt) {
    std::vector<int> v{counts.empty() ? 0 : counts[0], 0};
    for (size_t i = 0; i < peerAlts.size(); ++i)
        if (peerAlts[i] == alt && i + 1 < counts.size()) v[1] = counts[i + 1];
    return v;
}

bool within(int ours, int theirs, int slack = 0) {
    return std::abs(ours - theirs) <= std::max(2.0, 0.05 * theirs) + slack;
}

}  // namespace

// Every count key agrees with the others on every call: a sample's AD adds
// up to its DP, F1R2 and F2R1 of an allele stay within its AD, SB adds up
// to AD, AS_SB_TABLE is the SB of the samples with more than 2 such reads,
// and INFO DP is at least the samples' DP.
TEST_F(AnnotationRun, CountsAgreeWithEachOther) {
    const std::vector<Call> all = calls();
    ASSERT_GT(all.size(), 30u);
    for (const Call& c : all) {
        const std::string at = c.chrom + ":" + std::to_string(c.pos);
        const size_t nAllele = c.alts.size() + 1;
        int table[2] = {0, 0}, tableAlt[2] = {0, 0};
        int formatDp = 0;
        for (const SampleCounts* s : {&c.normal, &c.tumor}) {
            ASSERT_EQ(s->ad.size(), nAllele) << at;
            ASSERT_EQ(s->f1r2.size(), nAllele) << at;
            ASSERT_EQ(s->f2r1.size(), nAllele) << at;
            ASSERT_EQ(s->sb.size(), 4u) << at;
            EXPECT_EQ(sum(s->ad), s->dp) << at;
            for (size_t a = 0; a < nAllele; ++a) EXPECT_LE(s->f1r2[a] + s->f2r1[a], s->ad[a]) << at << " allele " << a;
            EXPECT_EQ(s->sb[0] + s->sb[1], s->ad[0]) << at;
            EXPECT_EQ(s->sb[2] + s->sb[3], sum(s->ad, 1)) << at;
            if (sum(s->sb) > 2) {
                table[0] += s->sb[0], table[1] += s->sb[1];
                tableAlt[0] += s->sb[2], tableAlt[1] += s->sb[3];
            }
            formatDp += s->dp;
        }
        const std::vector<std::string> items = fields(c.asSbTable, '|');
        ASSERT_EQ(items.size(), nAllele) << at << " " << c.asSbTable;
        EXPECT_EQ(ints(items[0]), (std::vector<int>{table[0], table[1]})) << at << " " << c.asSbTable;
        std::vector<int> alt{0, 0};
        for (size_t a = 1; a < nAllele; ++a) {
            const std::vector<int> v = ints(items[a]);
            ASSERT_EQ(v.size(), 2u) << at;
            alt[0] += v[0], alt[1] += v[1];
        }
        EXPECT_EQ(alt, (std::vector<int>{tableAlt[0], tableAlt[1]})) << at << " " << c.asSbTable;
        EXPECT_GE(c.dp, formatDp) << at;
    }
}

// Number=R keys carry a value per allele, Number=A keys one per ALT, and
// bcftools reads and re-encodes the records without a warning.
TEST_F(AnnotationRun, ListLengthsAndCleanRecords) {
    const std::vector<Call> all = calls();
    ASSERT_FALSE(all.empty());
    for (const Call& c : all)
        for (const auto& kv : c.info) {
            const bool perAllele = kv.first == "MBQ" || kv.first == "MMQ" || kv.first == "MFRL";
            EXPECT_EQ(fields(kv.second, ',').size(), c.alts.size() + (perAllele ? 1 : 0))
                << c.chrom << ":" << c.pos << " " << kv.first << "=" << kv.second;
        }
    const std::string header = testutil::peer("bcftools view -h " + vcf());
    for (const char* line :
         {"##INFO=<ID=DP,Number=1,Type=Integer", "##INFO=<ID=AS_SB_TABLE,Number=1,Type=String",
          "##INFO=<ID=MBQ,Number=R,Type=Integer", "##INFO=<ID=MMQ,Number=R,Type=Integer",
          "##INFO=<ID=MFRL,Number=R,Type=Integer", "##INFO=<ID=MPOS,Number=A,Type=Integer",
          "##FORMAT=<ID=AD,Number=R,Type=Integer", "##FORMAT=<ID=DP,Number=1,Type=Integer",
          "##FORMAT=<ID=F1R2,Number=R,Type=Integer", "##FORMAT=<ID=F2R1,Number=R,Type=Integer",
          "##FORMAT=<ID=SB,Number=4,Type=Integer"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    EXPECT_EQ(header.find("SA_POST_PROB"), std::string::npos);
    EXPECT_EQ(header.find("SA_MAP_AF"), std::string::npos);
    EXPECT_EQ(testutil::peer("bcftools view " + vcf() + " -Ob 2>&1 >/dev/null | head -5", true), "");
    EXPECT_EQ(testutil::peer("bcftools view " + vcf() + " -Ob 2>/dev/null | bcftools view 2>&1 >/dev/null | head -5", true),
              "");
}

// At every called SNV without an indel call or truth indel within 10
// bases: tumour and normal AD and the strand counts behind SB against
// mpileup at the stage's mapping-quality floor, and F1R2 / F2R1 against
// mpileup over the reads of each orientation (base quality 20). The
// difference is reads the calling step leaves out: those whose best allele
// wins by no more than 0.2 (unassigned, INFO DP less the samples' DP) and
// those no haplotype explains within the error allowance. At least 95% of
// the counts are within max(2 reads, 5%); every one within that plus the
// site's unassigned reads.
TEST_F(AnnotationRun, CountsMatchMpileup) {
    const std::vector<Call> all = calls();
    std::vector<std::pair<std::string, int>> indels;
    for (const Call& c : all)
        if (!c.snv()) indels.push_back({c.chrom, c.pos});
    for (const std::string& l : testutil::lines(testutil::peer(
             "bcftools query -i 'strlen(REF)!=strlen(ALT)' -f '%CHROM\\t%POS\\n' " + kData + "/DS1/truth_somatic.vcf.gz"))) {
        const auto f = fields(l);
        indels.push_back({f[0], std::atoi(f[1].c_str())});
    }
    std::vector<const Call*> snvs;
    std::string sites;
    for (const Call& c : all) {
        if (!c.snv()) continue;
        bool near = false;
        for (const auto& d : indels) near |= d.first == c.chrom && std::abs(d.second - c.pos) <= 10;
        if (near) continue;
        snvs.push_back(&c);
        sites += c.chrom + "\t" + std::to_string(c.pos) + "\n";
    }
    ASSERT_GE(snvs.size(), 20u);
    const std::string d = dir_->path;
    testutil::writeFile(d + "/sites.tsv", sites);
    const std::string pair = kTumor + " " + kNormal;
    const PeerSites all3 = mpileup("-B -Q 0 -q 20 -a AD,ADF,ADR", pair, d + "/sites.tsv", 3, "[\\t%AD\\t%ADF\\t%ADR]");
    // The reads of each pair orientation: F1R2 when the strand bit differs
    // from the first-of-pair bit.
    const std::string f1r2 = "(flag.reverse && !flag.read1) || (!flag.reverse && flag.read1)";
    for (const char* s : {"tumor", "normal"}) {
        const std::string in = kData + "/DS1/" + s + ".bam", out = d + "/" + s;
        testutil::peer("samtools view -b -e '" + f1r2 + "' -o " + out + "_f1r2.bam " + in + " && samtools index " + out +
                           "_f1r2.bam && samtools view -b -e '!(" + f1r2 + ")' -o " + out + "_f2r1.bam " + in +
                           " && samtools index " + out + "_f2r1.bam",
                       true);
    }
    const PeerSites o1 = mpileup("-B -Q 20 -q 20 -a AD", d + "/tumor_f1r2.bam " + d + "/normal_f1r2.bam",
                                 d + "/sites.tsv", 1, "[\\t%AD]");
    const PeerSites o2 = mpileup("-B -Q 20 -q 20 -a AD", d + "/tumor_f2r1.bam " + d + "/normal_f2r1.bam",
                                 d + "/sites.tsv", 1, "[\\t%AD]");

    printf("site\tsample\tAD ours/peer\tSB ours/peer(ADF,ADR)\tF1R2 ours/peer\tF2R1 ours/peer\tunassigned\n");
    int compared = 0, beyond = 0, worst = 0;
    for (const Call* c : snvs) {
        const std::string key = c->chrom + ":" + std::to_string(c->pos);
        ASSERT_TRUE(all3.count(key) && o1.count(key) && o2.count(key)) << key;
        const auto& p = all3.at(key);
        ASSERT_EQ(p.second.size(), 2u) << key;
        const int unassigned = c->dp - c->normal.dp - c->tumor.dp;
        const SampleCounts* ours[2] = {&c->tumor, &c->normal};  // mpileup columns: tumour, normal
        for (int s = 0; s < 2; ++s) {
            const SampleCounts& o = *ours[s];
            const std::vector<int> ad = refAlt(p.first, p.second[size_t(s)][0], c->alts[0]);
            const std::vector<int> adf = refAlt(p.first, p.second[size_t(s)][1], c->alts[0]);
            const std::vector<int> adr = refAlt(p.first, p.second[size_t(s)][2], c->alts[0]);
            const std::vector<int> pf1 = refAlt(o1.at(key).first, o1.at(key).second.at(size_t(s))[0], c->alts[0]);
            const std::vector<int> pf2 = refAlt(o2.at(key).first, o2.at(key).second.at(size_t(s))[0], c->alts[0]);
            printf("%s\t%s\t%d,%d/%d,%d\t%d,%d,%d,%d/%d,%d,%d,%d\t%d,%d/%d,%d\t%d,%d/%d,%d\t%d\n", key.c_str(),
                   s ? "normal" : "tumour", o.ad[0], o.ad[1], ad[0], ad[1], o.sb[0], o.sb[1], o.sb[2], o.sb[3], adf[0],
                   adr[0], adf[1], adr[1], o.f1r2[0], o.f1r2[1], pf1[0], pf1[1], o.f2r1[0], o.f2r1[1], pf2[0], pf2[1],
                   unassigned);
            const std::pair<int, int> pairs[] = {{o.ad[0], ad[0]},     {o.ad[1], ad[1]},     {o.sb[0], adf[0]},
                                                 {o.sb[1], adr[0]},    {o.sb[2], adf[1]},    {o.sb[3], adr[1]},
                                                 {o.f1r2[0], pf1[0]},  {o.f1r2[1], pf1[1]},  {o.f2r1[0], pf2[0]},
                                                 {o.f2r1[1], pf2[1]}};
            const char* names[] = {"AD REF", "AD ALT", "SB REF+", "SB REF-", "SB ALT+",
                                   "SB ALT-", "F1R2 REF", "F1R2 ALT", "F2R1 REF", "F2R1 ALT"};
            for (size_t k = 0; k < sizeof(pairs) / sizeof(pairs[0]); ++k) {
                EXPECT_TRUE(within(pairs[k].first, pairs[k].second, unassigned))
                    << key << " " << (s ? "normal " : "tumour ") << names[k] << ": ours " << pairs[k].first
                    << ", mpileup " << pairs[k].second << ", unassigned " << unassigned;
                if (!within(pairs[k].first, pairs[k].second)) ++beyond;
                worst = std::max(worst, std::abs(pairs[k].first - pairs[k].second));
                ++compared;
            }
        }
    }
    printf("compared %d counts at %zu SNVs; %d beyond max(2, 5%%); largest difference %d reads\n", compared,
           snvs.size(), beyond, worst);
    EXPECT_LE(beyond * 20, compared);
}
