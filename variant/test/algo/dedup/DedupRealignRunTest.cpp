// Dedup consensus with the read-pair realignment end to end: molecules
// carrying D1 truth indels (1-30 bases) placed near read ends, read pairs
// aligned by bwa mem (which soft-clips many of them), UMI families of 2-8
// pairs with overlapping and non-overlapping mates, merged with a deep
// training fixture so LocusCollector can fit the error models. Every
// consensus record that covers a molecule's indel carries it (the VCF made
// from its CIGAR equals the truth after bcftools norm); without the
// realignment (skip_overlap_consensus) clipped families give other records.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/UmiTrainingFixture.h"

// Apart from the file-local names of the other files of a unity batch.
namespace deduprealignruntest {

namespace {

using testutil::TempDir;

const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
constexpr int kWindow = 1000;  // reference bases each side of an indel in its bwa contig

std::vector<std::string> split(const std::string& l, char sep = '\t') {
    std::vector<std::string> out;
    std::istringstream in(l);
    std::string f;
    while (std::getline(in, f, sep)) out.push_back(f);
    return out;
}

std::string revcomp(const std::string& s) {
    std::string r(s.rbegin(), s.rend());
    for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : 'N';
    return r;
}

struct Truth {
    int pos;  // 1-based VCF position
    std::string ref, alt;
    std::string window;  // reference [pos - 1 - kWindow, pos - 1 + kWindow)
    std::string norm;    // "POS REF ALT" after bcftools norm
};

struct Family {
    int truth;
    int insert;
    bool clippedNearEnd;
    std::string umi;
    bool shown = false;    // some source read's CIGAR has the indel's op and length
    bool clipped = false;  // some source read is soft-clipped
};

struct Fixture {
    std::vector<Truth> truths;
    std::map<std::string, Family> families;  // by read-name prefix "f<k>_<j>_"
    std::string bam;
};

// The normalised "POS REF ALT" lines of a VCF body whose IDs name their
// source, by ID.
std::multimap<std::string, std::string> normalise(const std::string& dir, const std::string& body,
                                                  const std::string& name) {
    std::vector<std::string> rows = testutil::lines(body);
    std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(split(a)[1]) < std::stoi(split(b)[1]);
    });
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=3000000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& r : rows) vcf += r + "\n";
    testutil::writeFile(dir + "/" + name + ".vcf", vcf);
    const std::string out = testutil::peer("bcftools norm -f '" + kRef + "' -c e '" + dir + "/" + name +
                                               ".vcf' 2>/dev/null | grep -v '^#'",
                                           true);
    std::multimap<std::string, std::string> m;
    for (const std::string& l : testutil::lines(out)) {
        const std::vector<std::string> f = split(l);
        if (f.size() >= 5) m.emplace(f[2], f[1] + " " + f[3] + " " + f[4]);
    }
    return m;
}

Fixture make(const std::string& dir) {
    Fixture fx;
    // Truth indels of 1-30 bases on chr20_10M, 3 kb apart at least.
    int last = -100000;
    for (const std::string& l : testutil::lines(testutil::peer(
             "bcftools view -H -v indels '" + std::string(QUANDREL_SHARED_DATA) + "/D1/truth.vcf.gz' chr20_10M"))) {
        const std::vector<std::string> f = split(l);
        if (f[4].find(',') != std::string::npos) continue;
        const int d = std::abs((int)f[3].size() - (int)f[4].size());
        const int pos = std::stoi(f[1]);
        if (d < 1 || d > 30 || pos - last < 3000 || pos < 5000) continue;
        Truth t{pos, f[3], f[4], "", ""};
        fx.truths.push_back(t);
        last = pos;
        if (fx.truths.size() == 12) break;
    }
    EXPECT_EQ(fx.truths.size(), 12u);
    std::string mini;
    for (size_t k = 0; k < fx.truths.size(); ++k) {
        Truth& t = fx.truths[k];
        const int a = t.pos - kWindow;  // 1-based start of the window
        for (const std::string& l : testutil::lines(testutil::peer("samtools faidx '" + kRef + "' chr20_10M:" +
                                                                   std::to_string(a) + "-" +
                                                                   std::to_string(t.pos - 1 + kWindow))))
            if (!l.empty() && l[0] != '>') t.window += l;
        mini += ">w" + std::to_string(k) + "\n" + t.window + "\n";
    }
    testutil::writeFile(dir + "/mini.fa", mini);
    testutil::peer("bwa index '" + dir + "/mini.fa' 2>&1");
    std::string truthRows;
    for (size_t k = 0; k < fx.truths.size(); ++k) {
        const Truth& t = fx.truths[k];
        truthRows += "chr20_10M\t" + std::to_string(t.pos) + "\tt" + std::to_string(k) + "\t" + t.ref + "\t" + t.alt +
                     "\t.\t.\t.\n";
    }
    const auto tn = normalise(dir, truthRows, "truth");
    for (size_t k = 0; k < fx.truths.size(); ++k) {
        auto it = tn.find("t" + std::to_string(k));
        EXPECT_TRUE(it != tn.end());
        if (it != tn.end()) fx.truths[k].norm = it->second;
    }
    // Families: the indel in the mates' overlap a few bases from one read's
    // end (bwa clips many of those), or in the middle of a read of a pair
    // whose mates do not overlap.
    std::mt19937 rng(73);
    std::string fq1, fq2;
    struct Shape {
        int insert;
        int at;  // molecule offset of the indel's anchor base; negative: from the end
        bool near;
    };
    const Shape shapes[] = {{200, 142, true}, {240, 146, true}, {260, -148, true}, {220, -143, true},
                            {280, 140, true}, {170, 8 + 20, true}, {400, 70, false}};
    for (size_t k = 0; k < fx.truths.size(); ++k) {
        const Truth& t = fx.truths[k];
        // The alt haplotype of the window; the anchor base sits at kWindow.
        const std::string hap = t.window.substr(0, kWindow) + t.alt + t.window.substr(kWindow + t.ref.size());
        int j = 0;
        for (const Shape& s : shapes) {
            const int at = s.at >= 0 ? s.at : s.insert + s.at;
            const int start = kWindow - at;
            const std::string mol = hap.substr((size_t)start, (size_t)s.insert);
            Family fam{(int)k, s.insert, s.near, ""};
            for (int i = 0; i < 8; ++i) fam.umi += "ACGT"[rng() % 4];
            const std::string prefix = "f" + std::to_string(k) + "_" + std::to_string(j++) + "_";
            fx.families[prefix] = fam;
            const int copies = 2 + (int)(rng() % 7);
            const int len = std::min(150, s.insert);
            for (int c = 0; c < copies; ++c) {
                std::string r1 = mol.substr(0, (size_t)len), r2 = revcomp(mol.substr((size_t)(s.insert - len)));
                const std::string name = prefix + std::to_string(c) + "\tRX:Z:" + fam.umi;
                const std::string q(r1.size(), 'F');
                fq1 += "@" + name + "\n" + r1 + "\n+\n" + q + "\n";
                fq2 += "@" + name + "\n" + r2 + "\n+\n" + q + "\n";
            }
        }
    }
    testutil::writeFile(dir + "/r1.fq", fq1);
    testutil::writeFile(dir + "/r2.fq", fq2);
    const std::string sam = testutil::peer("bwa mem -C -v 0 '" + dir + "/mini.fa' '" + dir + "/r1.fq' '" + dir +
                                           "/r2.fq' 2>/dev/null | grep -v '^@'");
    // Back to chr20_10M coordinates with D1's header; secondary and
    // supplementary lines and the tags that carry positions go.
    std::string out = testutil::peer("samtools view -H '" + std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam'");
    for (const std::string& l : testutil::lines(sam)) {
        std::vector<std::string> f = split(l);
        if (f.size() < 11 || (std::stoi(f[1]) & 0x904) || f[2] == "*") continue;
        const int k = std::stoi(f[2].substr(1));
        const int shift = fx.truths[(size_t)k].pos - kWindow - 1;  // the window's first base is at shift + 1
        if (f[6] != "=") continue;
        f[2] = "chr20_10M";
        f[3] = std::to_string(std::stoi(f[3]) + shift);
        f[7] = std::to_string(std::stoi(f[7]) + shift);
        std::string line;
        for (size_t i = 0; i < f.size(); ++i) {
            if (i >= 11 && (f[i].compare(0, 3, "SA:") == 0 || f[i].compare(0, 3, "XA:") == 0)) continue;
            line += (i ? "\t" : "") + f[i];
        }
        out += line + "\tRG:Z:D1.L1\n";
    }
    testutil::writeFile(dir + "/mine.sam", out);
    for (const std::string& l : testutil::lines(out)) {
        if (l[0] == '@') continue;
        const std::vector<std::string> f = split(l);
        auto fam = fx.families.find(f[0].substr(0, f[0].rfind('_') + 1));
        if (fam == fx.families.end()) continue;
        const Truth& t = fx.truths[(size_t)fam->second.truth];
        const int d = (int)t.alt.size() - (int)t.ref.size();
        const std::string op = std::to_string(std::abs(d)) + (d > 0 ? "I" : "D");
        const size_t at = f[5].find(op);
        if (at != std::string::npos && (at == 0 || !isdigit((unsigned char)f[5][at - 1]))) fam->second.shown = true;
        if (f[5].find('S') != std::string::npos) fam->second.clipped = true;
    }
    umitrain::Options o;
    o.windows = 2;
    o.depth = 1500;
    const umitrain::Fixture deep = umitrain::make(dir, "deep.bam", o);
    fx.bam = dir + "/all.bam";
    testutil::peer("samtools sort -o '" + dir + "/mine.bam' '" + dir + "/mine.sam' 2>&1 && samtools merge -f '" +
                       fx.bam + "' '" + deep.bam + "' '" + dir + "/mine.bam' 2>&1 && samtools index '" + fx.bam + "'",
                   true);
    return fx;
}

class RealignRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("dedupreal");
        fx_ = new Fixture(make(dir_->path));
        const testutil::DriverRun r = umitrain::driver(
            "-t 8 -i " + fx_->bam + " --algo LocusCollector --consensus --umi_tag RX score.txt.gz", dir_->path);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete fx_;
        delete dir_;
    }
    static testutil::DriverRun dedup(const std::string& threads, const std::string& out, const std::string& env = "",
                                     const std::string& extra = "") {
        return umitrain::driver(threads + " -r " + kRef + " -i " + fx_->bam + " --algo Dedup --score_info " +
                                    dir_->path + "/score.txt.gz --rmdup " + extra + " " + out,
                                dir_->path, env);
    }
    // Per family prefix, the normalised indels of each consensus record
    // that covers the family's indel site (one entry per record, "" when it
    // carries none there).
    static std::map<std::string, std::vector<std::string>> recordIndels(const std::string& bam,
                                                                        const std::string& tag) {
        std::map<std::string, std::vector<std::string>> byFamily;
        std::string rows;
        std::map<std::string, std::string> idFamily;
        int serial = 0;
        for (const std::string& l :
             testutil::lines(testutil::peer("samtools view '" + dir_->path + "/" + bam + "' chr20_10M", true))) {
            const std::vector<std::string> f = split(l);
            const size_t p = f[0].rfind("-f");
            if (f[0].compare(0, 4, "UMI-") != 0 || p == std::string::npos) continue;
            const std::string rest = f[0].substr(p + 1);
            const std::string prefix = rest.substr(0, rest.find('_', rest.find('_') + 1) + 1);
            auto fam = fx_->families.find(prefix);
            if (fam == fx_->families.end()) continue;
            const Truth& t = fx_->truths[(size_t)fam->second.truth];
            // Unclipped span of the record: its bases cover the site with 5
            // bases each side (a clip there counts as not carrying it).
            const int pos = std::stoi(f[3]);  // 1-based
            int ref = pos, q = 0, lead = 0, trail = 0;
            std::vector<std::string> own;
            std::string num;
            const std::string& seq = f[9];
            for (char c : f[5]) {
                if (isdigit((unsigned char)c)) {
                    num += c;
                    continue;
                }
                const int n = std::stoi(num);
                num.clear();
                const int w = t.pos - kWindow;  // 1-based position of window[0]
                auto base = [&](int onePos) { return t.window[(size_t)(onePos - w)]; };
                if (c == 'M' || c == '=' || c == 'X') {
                    ref += n;
                    q += n;
                } else if (c == 'D') {
                    own.push_back(std::to_string(ref - 1) + "\t" + std::string(1, base(ref - 1)) +
                                  t.window.substr((size_t)(ref - w), (size_t)n) + "\t" + std::string(1, base(ref - 1)));
                    ref += n;
                } else if (c == 'I') {
                    own.push_back(std::to_string(ref - 1) + "\t" + std::string(1, base(ref - 1)) + "\t" +
                                  std::string(1, base(ref - 1)) + seq.substr((size_t)q, (size_t)n));
                    q += n;
                } else if (c == 'S') {
                    (q ? trail : lead) = n;
                    q += n;
                }
            }
            const int siteEnd = t.pos + (int)t.ref.size();
            if (pos - lead > t.pos - 5 || ref + trail < siteEnd + 5) continue;
            const std::string id = tag + std::to_string(serial++);
            idFamily[id] = prefix;
            byFamily[prefix].push_back("");
            for (const std::string& o : own) rows += "chr20_10M\t" + o.substr(0, o.find('\t')) + "\t" + id + "\t" +
                                                     o.substr(o.find('\t') + 1) + "\t.\t.\t.\n";
        }
        const auto norm = normalise(dir_->path, rows, tag);
        std::map<std::string, size_t> next;
        std::map<std::string, std::string> byId;
        for (const auto& kv : norm) byId[kv.first] += (byId[kv.first].empty() ? "" : ";") + kv.second;
        // Rebuild per record in the order ids were given.
        std::map<std::string, std::vector<std::string>> out;
        for (int i = 0; i < serial; ++i) {
            const std::string id = tag + std::to_string(i);
            out[idFamily[id]].push_back(byId.count(id) ? byId[id] : "");
        }
        return out;
    }
    static TempDir* dir_;
    static Fixture* fx_;
};
TempDir* RealignRun::dir_ = nullptr;
Fixture* RealignRun::fx_ = nullptr;

TEST_F(RealignRun, EveryRecordCarriesTheMoleculesIndel) {
    testutil::DriverRun r = dedup("-t 8", "real.bam", "debug_local_realign=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("(updated"), std::string::npos);
    const std::string v = testutil::peer("PicardCommandLine ValidateSamFile I='" + dir_->path +
                                         "/real.bam' MODE=SUMMARY IGNORE_WARNINGS=true 2>&1 | grep -v "
                                         "'^INFO\\|^WARNING\\|^Dec\\|^\\*\\|^\\[' ; true");
    EXPECT_NE(v.find("No errors found"), std::string::npos) << v;
    const auto got = recordIndels("real.bam", "r");
    size_t records = 0, shown = 0, clipped = 0;
    for (const auto& kv : fx_->families) {
        // A molecule whose indel no read's alignment shows (bwa took the
        // bases as mismatches or clipped them in both mates) gives the
        // realignment nothing to carry over.
        if (!kv.second.shown) continue;
        ++shown;
        clipped += kv.second.clipped;
        auto it = got.find(kv.first);
        ASSERT_TRUE(it != got.end()) << kv.first << ": no record covers the indel";
        const Truth& t = fx_->truths[(size_t)kv.second.truth];
        for (const std::string& g : it->second) {
            EXPECT_EQ(g, t.norm) << kv.first << " insert " << kv.second.insert;
            ++records;
        }
    }
    EXPECT_GE(records, shown);
    EXPECT_GE(shown * 10, fx_->families.size() * 8) << shown << " of " << fx_->families.size();
    EXPECT_GE(clipped, 20u);

    // Without the realignment clipped families come out otherwise.
    r = dedup("-t 8", "plain.bam", "skip_overlap_consensus=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("(updated"), std::string::npos);
    const auto plain = recordIndels("plain.bam", "p");
    size_t differ = 0;
    for (const auto& kv : fx_->families) {
        if (!kv.second.shown) continue;
        auto it = plain.find(kv.first);
        const Truth& t = fx_->truths[(size_t)kv.second.truth];
        bool all = it != plain.end();
        if (all)
            for (const std::string& g : it->second) all = all && g == t.norm;
        differ += !all;
    }
    EXPECT_GE(differ, 5u);
    printf("families %zu, indel shown by a read %zu, clipped %zu, records checked %zu, other without realignment %zu\n",
           fx_->families.size(), shown, clipped, records, differ);
}

TEST_F(RealignRun, SameRecordsAtAnyThreadCountAndStep) {
    ASSERT_EQ(dedup("-t 1", "t1.bam").status, 0);
    const std::string ref = testutil::peer("samtools view '" + dir_->path + "/t1.bam' | md5sum");
    for (const char* run : {"-t 2", "-t 8", "-t 8 --traverse_param 10000/1000"}) {
        const std::string out = std::string("d") + std::to_string(strlen(run)) + ".bam";
        ASSERT_EQ(dedup(run, out).status, 0) << run;
        EXPECT_EQ(testutil::peer("samtools view '" + dir_->path + "/" + out + "' | md5sum"), ref) << run;
    }
    // The debug lines appear only with their switches.
    testutil::DriverRun r = dedup("-t 2", "quiet.bam");
    EXPECT_EQ(r.err.find("(updated"), std::string::npos);
    EXPECT_EQ(r.err.find("dbg_sw:"), std::string::npos);
}

}  // namespace

}  // namespace deduprealignruntest
