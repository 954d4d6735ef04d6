// TNsnv calls on DS1 against its truth and peer tools: accuracy beside a
// peer caller, allele depths of every call against bcftools mpileup, dbSNP
// marks against bcftools isec, and COSMIC and panel-of-normals files made
// from the truth.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"
#include "readdata/FAHandle.h"

// Apart from the file-local names of the other files of a unity batch.
namespace tnsnvpeertest {

namespace {

using namespace oncotest;
using testutil::DriverRun;
using testutil::TempDir;
using testutil::readFile;

const std::string kTruth = kData + "/DS1/truth_somatic.vcf.gz";
const std::string kBed = kData + "/DS1/confident.bed";
const std::string kRun = "-t 8 -r " + kRef + " -i " + kTumor + " -i " + kNormal +
                         " --algo TNsnv --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL";

// Peer outputs over DS1, made once per build tree: the plain reference and
// bcftools mpileup of each BAM (the peer caller's calls are ds1Freebayes).
const std::string& peerDir() {
    static std::string dir, error;
    if (dir.empty()) {
        dir = testutil::peerCache("tnsnv-ds1-mpileup", [](const std::string& d) -> std::string {
            const std::string mp = "bcftools mpileup -B -Q 5 -a AD,DP -f ref.fa ";
            const std::string query = " 2>/dev/null | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t[%AD]\\t[%DP]\\n' > ";
            const std::string steps[] = {
                "bgzip -dc " + kRef + " > ref.fa && samtools faidx ref.fa",
                mp + "-q 1 " + kTumor + query + "tumor_q1.txt",
                mp + "-q 1 " + kNormal + query + "normal_q1.txt",
                mp + "-q 0 " + kNormal + query + "normal_q0.txt",
            };
            // The plain reference first; the pileups that read it side by
            // side, each with its own log.
            int status = 0;
            testutil::run("cd " + d + " && (" + steps[0] + ") 2> step0.log", &status);
            if (status) return "failed: " + steps[0] + "\n" + readFile(d + "/step0.log");
            const size_t n = sizeof steps / sizeof steps[0];
            std::string script;
            for (size_t i = 1; i < n; ++i)
                script += "(cd " + d + " && (" + steps[i] + ") 2> step" + std::to_string(i) + ".log; echo $? > step" +
                          std::to_string(i) + ".status) &\n";
            testutil::run(script + "wait");
            for (size_t i = 1; i < n; ++i)
                if (readFile(d + "/step" + std::to_string(i) + ".status") != "0\n")
                    return "failed: " + steps[i] + "\n" + readFile(d + "/step" + std::to_string(i) + ".log");
            return "";
        }, &error);
        EXPECT_EQ(error, "");
    }
    return dir;
}

// Our run on DS1 with D1's known sites, made once per driver build.
DriverRun ourRun(const std::string& dir) {
    return testutil::cachedDriverRun("tnsnv-ds1", kRun + " --dbsnp " + kDbsnp + " --call_stats_out cs.txt out.vcf.gz",
                                     dir);
}

// The SNP row of vcfcompare: precision, recall, F1.
std::vector<double> snpRow(const std::string& query, const std::string& extra = "") {
    const std::string out = testutil::peer("python3 " + kData + "/vcfcompare.py --truth " + kTruth + " --bed " + kBed +
                                           " --ref " + peerDir() + "/ref.fa --no-gt --pass-only --query " + query + extra);
    for (const std::string& l : testutil::lines(out)) {
        const std::vector<std::string> f = fields(l);
        if (f.size() >= 9 && f[1] == "SNP") return {std::atof(f[6].c_str()), std::atof(f[7].c_str()), std::atof(f[8].c_str())};
    }
    ADD_FAILURE() << "no SNP row in\n" << out;
    return {0, 0, 0};
}

}  // namespace

// PASS calls scored against the truth, beside the peer caller on the same
// data, with the recall per band of the truth's allele fraction.
TEST(TNsnvPeerTest, AccuracyOnDs1) {
    TempDir dir;
    const DriverRun r = ourRun(dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> ours = snpRow(dir / "out.vcf.gz", " --fn " + dir / "fn.txt");
    std::string error;
    const std::string fb = ds1Freebayes(&error);
    ASSERT_EQ(error, "");
    const std::vector<double> peer = snpRow(fb + "/fb.vcf.gz");
    std::cout << "SNV precision/recall/F1: ours " << ours[0] << "/" << ours[1] << "/" << ours[2] << ", peer " << peer[0]
              << "/" << peer[1] << "/" << peer[2] << "\n";
    EXPECT_GE(ours[2], peer[2]);
    EXPECT_GE(ours[2], 0.8);
    // Recall per allele-fraction band of the truth's SNVs.
    std::set<std::string> missed;
    for (const std::string& l : testutil::lines(readFile(dir / "fn.txt"))) {
        const std::vector<std::string> f = fields(l);
        if (f.size() >= 2) missed.insert(f[0] + ":" + f[1]);
    }
    std::map<std::string, std::pair<int, int>> bands;  // found, total
    const std::string truth = testutil::peer("bcftools view -v snps -T " + kBed + " " + kTruth +
                                             " | bcftools query -f '%CHROM\\t%POS\\t%INFO/VAF\\n'");
    for (const std::string& l : testutil::lines(truth)) {
        const std::vector<std::string> f = fields(l);
        const double vaf = std::atof(f[2].c_str());
        const char* band = vaf < 0.15 ? "VAF<0.15" : vaf < 0.25 ? "VAF 0.15-0.25" : vaf < 0.35 ? "VAF 0.25-0.35" : "VAF>=0.35";
        auto& b = bands[band];
        ++b.second;
        if (!missed.count(f[0] + ":" + f[1])) ++b.first;
    }
    int total = 0;
    for (const auto& b : bands) {
        std::cout << "recall " << b.first << ": " << b.second.first << "/" << b.second.second << "\n";
        total += b.second.second;
    }
    EXPECT_EQ(total, 48);
    // The high-fraction events are all found.
    EXPECT_EQ(bands["VAF>=0.35"].first, bands["VAF>=0.35"].second);
}

namespace {

// A read of samtools view at one position, with what makes our counts
// differ from the peer's there.
struct SamAt {
    std::string name;
    char base = 0;  // at the position; 0 for none (deletion, skip)
    bool suspect = false;
    bool shortPair = false;  // the position is cut from a short fragment
};

std::vector<SamAt> readsAt(const std::string& bam, const std::string& contig, long pos, FAHandle& ref) {
    std::vector<SamAt> out;
    const std::string sam = testutil::peer("samtools view -F 0x704 " + bam + " " + contig + ":" + std::to_string(pos) + "-" +
                                           std::to_string(pos), true);
    std::vector<char> bases;
    for (const std::string& l : testutil::lines(sam)) {
        const std::vector<std::string> f = fields(l);
        SamAt r;
        r.name = f[0];
        const int flag = std::atoi(f[1].c_str());
        const long start = std::atol(f[3].c_str()) - 1;
        const std::string& cigar = f[5];
        const long tlen = std::atol(f[8].c_str());
        const std::string& seq = f[9];
        const std::string& qual = f[10];
        const long mpos = std::atol(f[7].c_str()) - 1;
        const bool clipped = (flag & 1) && !(flag & 0xc) && !(flag & 0x10) != !(flag & 0x20) && tlen != 0 && tlen <= 100;
        for (size_t k = 11; k < f.size(); ++k)
            if (f[k] == "XT:A:M") r.suspect = true;
        long refPos = start, q = 0, softClipped = 0, total = 0, mismatch = 0;
        bases.assign(size_t(seq.size() * 2 + 1000), 'N');
        ref.fetch(contig.c_str(), Locus(start), Locus(start + long(bases.size())), bases.data());
        for (size_t c = 0; c < cigar.size();) {
            size_t used = 0;
            const long n = std::stol(cigar.substr(c), &used);
            const char op = cigar[c + used];
            c += used + 1;
            total += n;
            if (op == 'S') softClipped += n;
            if (op == 'M' || op == '=' || op == 'X') {
                for (long k = 0; k < n; ++k, ++q, ++refPos) {
                    if (seq[size_t(q)] != bases[size_t(refPos - start)]) mismatch += qual[size_t(q)] - 33;
                    if (refPos == pos - 1) r.base = seq[size_t(q)];
                }
            } else if (op == 'I' || op == 'S') {
                q += n;
            } else if (op == 'D' || op == 'N') {
                refPos += n;
            }
        }
        if (total > 0 && float(softClipped) / float(total) >= 0.3f) r.suspect = true;
        if (mismatch > 100) r.suspect = true;
        // The position lies outside the read's own fragment.
        if (clipped && r.base) {
            if (!(flag & 0x10))
                r.shortPair = start <= mpos + tlen && pos - 1 >= start + std::labs(tlen);
            else
                r.shortPair = mpos + 1 < refPos && pos - 1 < mpos;
        }
        out.push_back(r);
    }
    return out;
}

// mpileup's SNV record per position: contig:pos -> (ALT list, AD, DP).
struct PeerSite {
    std::vector<std::string> alts;
    std::vector<long> ad;
    long dp = 0;
    long count(const std::string& alt) const {
        for (size_t i = 0; i < alts.size(); ++i)
            if (alts[i] == alt) return ad[i + 1];
        return 0;
    }
};

std::map<std::string, PeerSite> readPeerSites(const std::string& path, const std::set<std::string>& keep) {
    std::map<std::string, PeerSite> m;
    for (const std::string& l : testutil::lines(readFile(path))) {
        const std::vector<std::string> f = fields(l);
        const std::string key = f[0] + ":" + f[1];
        // The indel record of a position follows its SNV record.
        if (f[2].size() != 1 || !keep.count(key) || m.count(key)) continue;
        PeerSite s;
        s.alts = fields(f[3], ',');
        for (const std::string& v : fields(f[4], ',')) s.ad.push_back(std::atol(v.c_str()));
        s.dp = std::atol(f[5].c_str());
        m[key] = s;
    }
    return m;
}

}  // namespace

// Tumour AD and normal DP of every call equal bcftools mpileup -q 1, normal
// AD mpileup -q 0, except by the reads we leave out on purpose: suspect
// tumour reads (XT:A:M, clipped, many confident mismatches), overlapping
// mates that disagree (mpileup keeps the better one; we drop both in the
// tumour and keep the non-reference one in the normal) and pairs shorter than
// 101 bases, cut back to their fragment. Every difference must be covered by
// such reads at the position; the positions are listed.
TEST(TNsnvPeerTest, AlleleDepthsAgainstMpileup) {
    TempDir dir;
    const DriverRun r = ourRun(dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> calls = testutil::lines(testutil::peer(
        "bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t[%AD\\t%DP\\t]\\n' " + dir / "out.vcf.gz"));
    ASSERT_GT(calls.size(), 100u);
    std::set<std::string> keys;
    for (const std::string& c : calls) keys.insert(fields(c)[0] + ":" + fields(c)[1]);
    const auto t1 = readPeerSites(peerDir() + "/tumor_q1.txt", keys);
    const auto n1 = readPeerSites(peerDir() + "/normal_q1.txt", keys);
    const auto n0 = readPeerSites(peerDir() + "/normal_q0.txt", keys);
    FAHandle ref(kRef.c_str());
    size_t equal = 0;
    std::string listed;
    for (const std::string& c : calls) {
        const std::vector<std::string> f = fields(c);
        const std::string key = f[0] + ":" + f[1];
        const std::vector<std::string> tad = fields(f[4], ','), nad = fields(f[6], ',');
        const PeerSite none;
        const PeerSite& t = t1.count(key) ? t1.at(key) : none;
        const PeerSite& nq1 = n1.count(key) ? n1.at(key) : none;
        const PeerSite& nq0 = n0.count(key) ? n0.at(key) : none;
        const long dTumor = std::labs(std::atol(tad[0].c_str()) - (t.ad.empty() ? 0 : t.ad[0])) +
                            std::labs(std::atol(tad[1].c_str()) - t.count(f[3]));
        const long dNormal = std::max(std::labs(std::atol(nad[0].c_str()) - (nq0.ad.empty() ? 0 : nq0.ad[0])) +
                                          std::labs(std::atol(nad[1].c_str()) - nq0.count(f[3])),
                                      std::labs(std::atol(f[7].c_str()) - nq1.dp));
        if (dTumor == 0 && dNormal == 0) {
            ++equal;
            continue;
        }
        // Reads that explain a difference at this position.
        const long pos = std::atol(f[1].c_str());
        for (int sample = 0; sample < 2; ++sample) {
            const long d = sample == 0 ? dTumor : dNormal;
            if (d == 0) continue;
            const std::vector<SamAt> reads = readsAt(sample == 0 ? kTumor : kNormal, f[0], pos, ref);
            std::map<std::string, std::vector<char>> byName;
            for (const SamAt& s : reads) byName[s.name].push_back(s.base);
            long suspect = 0, disagree = 0, shortPair = 0;
            for (const SamAt& s : reads) {
                const std::vector<char>& b = byName[s.name];
                if (b.size() == 2 && b[0] != b[1]) ++disagree;
                else if (s.shortPair) ++shortPair;
                else if (s.suspect && sample == 0) ++suspect;
            }
            const long explained = suspect + disagree + shortPair;
            listed += key + (sample == 0 ? " tumour" : " normal") + " differs by " + std::to_string(d) + ": " +
                      std::to_string(suspect) + " suspect, " + std::to_string(disagree) + " disagreeing mates, " +
                      std::to_string(shortPair) + " short pairs\n";
            EXPECT_LE(d, explained) << key << (sample == 0 ? " tumour " : " normal ") << c;
        }
    }
    std::cout << equal << " of " << calls.size() << " calls equal mpileup; the others:\n" << listed;
    EXPECT_GT(equal, calls.size() / 2);
}

// DB is set exactly at the calls that bcftools isec finds among the known
// sites (by position, whatever the alleles).
TEST(TNsnvPeerTest, DbsnpMarksAgainstIsec) {
    TempDir dir;
    const DriverRun r = ourRun(dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string isec = testutil::peer("bcftools isec -c all -n=2 -w1 " + dir / "out.vcf.gz " + kDbsnp +
                                            " | bcftools query -f '%CHROM:%POS\\n'");
    const std::string db = testutil::peer("bcftools query -i 'INFO/DB=1' -f '%CHROM:%POS\\n' " + dir / "out.vcf.gz");
    EXPECT_NE(db, "");
    EXPECT_EQ(db, isec);
}

// COSMIC and panel files from the truth: a truth event in COSMIC is never
// rejected as a germline risk or a panel hit, even when it is also a dbSNP
// site; a panel record elsewhere rejects the call and gives its AC sum.
TEST(TNsnvPeerTest, CosmicAndPanelFromTruth) {
    TempDir dir;
    const DriverRun first = ourRun(dir.path);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=3000000>\n"
                             "##contig=<ID=chr20_34M,length=3000000>\n##contig=<ID=ecoli_MG1655,length=4641652>\n"
                             "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"count\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::vector<std::string> truth = testutil::lines(
        testutil::peer("bcftools view -v snps " + kTruth + " | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n'"));
    std::string cosmic = head, known = head, panel = head;
    std::set<std::string> truthKeys;
    for (const std::string& l : truth) {
        const std::vector<std::string> f = fields(l);
        truthKeys.insert(f[0] + ":" + f[1]);
        const std::string rec = f[0] + "\t" + f[1] + "\t.\t" + f[2] + "\t" + f[3] + "\t.\t.\t";
        cosmic += rec + ".\n";
        known += rec + ".\n";
        panel += rec + "AC=1\n";
    }
    // Panel records at calls that are not truth events.
    std::map<std::string, int> panelOnly;
    for (const std::string& l : testutil::lines(readFile(dir / "cs.txt"))) {
        const std::vector<std::string> f = fields(l);
        if (f.size() < 51 || f[0] == "contig" || truthKeys.count(f[0] + ":" + f[1]) || panelOnly.size() >= 20) continue;
        panelOnly[f[0] + ":" + f[1]] = 2 + int(panelOnly.size() % 3);
    }
    // Records of one file are in order.
    std::map<std::pair<std::string, long>, std::string> extra;
    for (const auto& p : panelOnly) {
        const size_t colon = p.first.find(':');
        extra[{p.first.substr(0, colon), std::atol(p.first.c_str() + colon + 1)}] =
            "\t.\tN\tA\t.\t.\tAC=1," + std::to_string(p.second - 1) + "\n";
    }
    std::string panelSorted = head;
    {
        std::map<std::pair<std::string, long>, std::string> all = extra;
        for (const std::string& l : testutil::lines(panel.substr(head.size()))) {
            const std::vector<std::string> f = fields(l);
            all[{f[0], std::atol(f[1].c_str())}] = "\t.\t" + f[3] + "\t" + f[4] + "\t.\t.\tAC=1\n";
        }
        for (const auto& kv : all) panelSorted += kv.first.first + "\t" + std::to_string(kv.first.second) + kv.second;
    }
    for (const auto& file : {std::make_pair("cosmic", cosmic), std::make_pair("known", known),
                             std::make_pair("panel", panelSorted)}) {
        testutil::writeFile(dir / (std::string(file.first) + ".vcf"), file.second);
        testutil::peer("bgzip -f " + dir / file.first + ".vcf && tabix -p vcf " + dir / file.first + ".vcf.gz", true);
    }
    const DriverRun r = testutil::runDriver(kRun + " --dbsnp known.vcf.gz --cosmic cosmic.vcf.gz --pon panel.vcf.gz "
                                                   "--call_stats_out cs2.txt out2.vcf.gz",
                                            dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t truthSeen = 0, panelSeen = 0;
    for (const std::string& l : testutil::lines(readFile(dir / "cs2.txt"))) {
        const std::vector<std::string> f = fields(l);
        if (f.size() < 51 || f[0] == "contig") continue;
        const std::string key = f[0] + ":" + f[1];
        if (truthKeys.count(key)) {
            ++truthSeen;
            EXPECT_EQ(f[8], "DBSNP+COSMIC") << l;
            EXPECT_EQ(f[49].find("germline_risk"), std::string::npos) << l;
            EXPECT_EQ(f[49].find("seen_in_panel_of_normals"), std::string::npos) << l;
            EXPECT_EQ(f[48], "1") << l;
        } else if (panelOnly.count(key)) {
            ++panelSeen;
            EXPECT_NE(f[49].find("seen_in_panel_of_normals"), std::string::npos) << l;
            EXPECT_EQ(f[48], std::to_string(panelOnly.at(key))) << l;
        } else {
            EXPECT_EQ(f[48], "0") << l;
        }
    }
    EXPECT_GT(truthSeen, 30u);
    EXPECT_EQ(panelSeen, panelOnly.size());
}

}  // namespace tnsnvpeertest
