// The repeat caller end to end: simulated long reads over D1's regions with
// repeat-length variants planted beside D1's truth, the model fitted by
// RepeatModel on a second simulation, calls checked with bcftools and
// scored against bcftools' own long-read calls; then the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LongReadSim.h"
#include "TestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace hifihpcallerlongreadtest {

namespace {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = kData + "/ref/ref.fa.gz";

struct Repeat {
    size_t pos;  // first base, 0-based in the region
    int unit, count;
};

// Repeats of units 1-2 and at least minCount copies, shorter units first.
std::vector<Repeat> repeatsOf(const std::string& s, int minCount)
{
    std::vector<Repeat> out;
    for (size_t g = 1; g < s.size(); ++g) {
        for (int l = 1; l <= 2 && g + size_t(minCount * l) <= s.size(); ++l) {
            int c = 1;
            while (g + size_t((c + 1) * l) <= s.size() && s.compare(g + size_t(c * l), size_t(l), s, g, size_t(l)) == 0)
                ++c;
            if (c < std::max(2, minCount)) continue;
            out.push_back(Repeat{g, l, c});
            g += size_t(l * (c - 1)) - 1;
            break;
        }
    }
    return out;
}

// F1 and genotype concordance of the indel line of vcfcompare.py.
struct Score {
    double f1 = -1, gt = -1;
    int fp = -1;
    std::string line;
};

Score indelScore(const std::string& out)
{
    Score s;
    std::vector<std::string> head;
    for (const std::string& line : testutil::lines(out)) {
        std::istringstream in(line);
        std::vector<std::string> f;
        std::string x;
        while (std::getline(in, x, '\t')) f.push_back(x);
        if (head.empty()) {
            head = f;
            continue;
        }
        if (std::find(f.begin(), f.end(), "INDEL") == f.end()) continue;
        s.line = line;
        for (size_t k = 0; k < f.size() && k < head.size(); ++k) {
            if (head[k] == "F1") s.f1 = atof(f[k].c_str());
            if (head[k] == "FP") s.fp = atoi(f[k].c_str());
            if (head[k].find("GT") != std::string::npos) s.gt = atof(f[k].c_str());
        }
    }
    return s;
}

class CorvaneHPLongReads : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("corvhplong");
        const std::string d = testutil::shellQuote(dir_->path) + "/";
        const std::string truth = kData + "/D1/truth.vcf.gz";
        testutil::peer("samtools faidx " + kRef + " ecoli_MG1655:2000001-2200000 chr20_10M:1500001-1700000 > " + d +
                       "regions.fa && echo ok");
        // Truth positions, to keep the planted variants away from them.
        std::map<std::string, std::set<long>> taken;
        for (const std::string& l : testutil::lines(testutil::peer("bcftools query -f '%CHROM\\t%POS\\n' " + truth))) {
            std::istringstream in(l);
            std::string c;
            long p;
            in >> c >> p;
            taken[c].insert(p);
        }
        // About 200 repeat-length variants: +-1 to 3 units, het and hom.
        std::string records;
        std::string bed;
        int planted = 0;
        for (const auto& region : longreadsim::readFasta(dir_->path + "/regions.fa")) {
            const std::string contig = region.name.substr(0, region.name.find(':'));
            const long start = atol(region.name.c_str() + region.name.find(':') + 1);
            const std::string& s = region.bases;
            size_t last = 0;
            for (const Repeat& r : repeatsOf(s, 4)) {
                // Reads of up to 20 kb thin out towards a region's ends:
                // planted and scored where the depth is whole.
                if (r.pos < 20000 || r.pos + 20000 > s.size()) continue;
                const long anchor = start + long(r.pos) - 1;  // 1-based
                bed += contig + "\t" + std::to_string(anchor - 1) + "\t" +
                       std::to_string(anchor + long(r.unit * r.count)) + "\n";
                if (r.count < 6 || r.pos < last + 700) continue;
                auto near = taken[contig].lower_bound(anchor - 60);
                if (near != taken[contig].end() && *near < anchor + 60 + r.unit * r.count) continue;
                last = r.pos;
                const int k = planted++;
                const int delta = (k % 3 + 1) * (k % 2 ? -1 : 1);
                const std::string unit = s.substr(r.pos, size_t(r.unit));
                std::string more;
                for (int c = 0; c < std::abs(delta); ++c) more += unit;
                const std::string a(1, s[r.pos - 1]);
                const char* gt[] = {"0|1", "1|1", "1|0"};
                records += contig + "\t" + std::to_string(anchor) + "\t.\t" + (delta < 0 ? a + more : a) + "\t" +
                           (delta < 0 ? a : a + more) + "\t.\tPASS\t.\tGT\t" + gt[k % 3] + "\n";
            }
        }
        planted_ = planted;
        testutil::writeFile(dir_->path + "/repeats.bed", bed);
        testutil::writeFile(dir_->path + "/planted.txt", records);
        testutil::peer("(bcftools view -h " + truth + "; bcftools view -H " + truth + "; cat " + d +
                       "planted.txt) | bcftools sort -Oz -o " + d + "truth.vcf.gz 2>&1 && tabix " + d +
                       "truth.vcf.gz && echo ok");
        testutil::peer("sort -k1,1 -k2,2n " + d + "repeats.bed > " + d + "r.bed && mv " + d + "r.bed " + d +
                       "repeats.bed && echo ok");
        std::vector<longreadsim::Haplotype> haps;
        for (int h : {1, 2}) {
            const std::string fa = dir_->path + "/h" + std::to_string(h) + ".fa";
            testutil::peer("bcftools consensus -H " + std::to_string(h) + " -f " + d + "regions.fa " + d +
                           "truth.vcf.gz -o " + testutil::shellQuote(fa) + " 2>&1");
            for (auto& x : longreadsim::readFasta(fa)) {
                x.name = "h" + std::to_string(h) + "_" + x.name.substr(0, x.name.find(':'));
                haps.push_back(x);
            }
        }
        ASSERT_EQ(haps.size(), 4u);
        for (int seed : {62, 63}) {
            longreadsim::Options o;
            o.seed = uint64_t(seed);
            o.repeatRate = [](int l, int c, int delta) {
                const double one = l == 1 ? std::min(0.12, 0.01 * (c - 2)) : std::min(0.08, 0.01 * c);
                return (delta < 0 ? 1.2 : 0.8) * one / (std::abs(delta) == 1 ? 1 : 6);
            };
            const std::string name = seed == 62 ? "long" : "train";
            {
                std::ofstream fq(dir_->path + "/" + name + ".fq");
                longreadsim::simulate(haps, o, fq);
            }
            testutil::peer("set -o pipefail; minimap2 -ax map-hifi -t 4 -R '@RG\\tID:" + name + "\\tSM:D1' " + kRef +
                           " " + d + name + ".fq 2> " + d + "mm.log | samtools sort -o " + d + name +
                           ".bam - && samtools index " + d + name + ".bam && echo ok");
        }
        auto r = testutil::runDriver("-t 8 -r " + kRef + " -i train.bam --algo RepeatModel m.txt", dir_->path);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return dir_->path + "/" + name; }
    static std::string records(const std::string& vcf)
    {
        return testutil::peer("bcftools view -H " + testutil::shellQuote(path(vcf)), true);
    }

    static testutil::TempDir* dir_;
    static int planted_;
};

testutil::TempDir* CorvaneHPLongReads::dir_ = nullptr;
int CorvaneHPLongReads::planted_ = 0;

TEST_F(CorvaneHPLongReads, CallsPlantedRepeatVariants)
{
    ASSERT_GE(planted_, 180);
    // The indel prior of bcftools call (-P 1.1e-3), and calls down to QUAL
    // 10 as its -v output holds low-quality calls too.
    const std::string call = "-r " + kRef +
                             " -i long.bam --algo CorvaneHP --repeat_model m.txt --indel_heterozygosity 0.0011"
                             " --call_conf 10 --emit_conf 10 --repeat_stat ";
    auto r = testutil::runDriver("-t 8 " + call + "rs.txt out.vcf.gz", dir_->path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = testutil::shellQuote(dir_->path) + "/";

    // Valid for bcftools: no warning, REF matches the reference.
    int st = 0;
    const std::string warn = testutil::run("bcftools view " + d + "out.vcf.gz 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(warn, "");
    testutil::peer("bcftools norm -c e -f " + kRef + " " + d + "out.vcf.gz -Ou -o /dev/null 2>&1 && echo ok");
    const std::string body = records("out.vcf.gz");
    ASSERT_GT(testutil::lines(body).size(), 100u);

    // Field by field: every record is a length change of a repeat at its
    // anchor, REF the reference, PL and GT consistent.
    int checked = 0;
    const std::vector<std::string> queried = testutil::lines(testutil::peer(
        "bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t[%GT\\t%PL\\t%AD\\t%DP]\\n' " + d + "out.vcf.gz"));
    // The reference under every REF from one samtools run.
    std::string spans;
    for (const std::string& line : queried) {
        std::istringstream in(line);
        std::string chrom, ref;
        long pos;
        in >> chrom >> pos >> ref;
        spans += chrom + ":" + std::to_string(pos) + "-" + std::to_string(pos + long(ref.size()) - 1) + "\n";
    }
    testutil::writeFile(path("spans.txt"), spans);
    std::map<std::string, std::string> bases;
    {
        std::string at;
        for (const std::string& l : testutil::lines(testutil::peer("samtools faidx " + kRef + " -r " + d + "spans.txt")))
            if (!l.empty() && l[0] == '>')
                at = l.substr(1);
            else
                bases[at] += l;
    }
    for (const std::string& line : queried) {
        std::istringstream in(line);
        std::string chrom, ref, alt, gt, pl, ad, dp;
        long pos;
        in >> chrom >> pos >> ref >> alt >> gt >> pl >> ad >> dp;
        const std::string seq =
            bases[chrom + ":" + std::to_string(pos) + "-" + std::to_string(pos + long(ref.size()) - 1)];
        EXPECT_EQ(seq.substr(0, ref.size()), ref) << line;
        std::istringstream alts(alt);
        std::string a;
        while (std::getline(alts, a, ',')) {
            EXPECT_TRUE(a.size() == 1 || ref.size() == 1) << line;
            EXPECT_EQ(a[0], ref[0]) << line;
        }
        // The genotype with PL 0 is the one written.
        std::vector<int> pls;
        std::istringstream p(pl);
        std::string x;
        while (std::getline(p, x, ',')) pls.push_back(atoi(x.c_str()));
        const size_t best = size_t(std::min_element(pls.begin(), pls.end()) - pls.begin());
        const int g1 = gt[0] - '0', g2 = gt[2] - '0';
        EXPECT_EQ(size_t(g2 * (g2 + 1) / 2 + g1), best) << line;
        EXPECT_EQ(pls[best], 0) << line;
        EXPECT_GT(atoi(dp.c_str()), 0) << line;
        ++checked;
    }
    EXPECT_GT(checked, 100);

    // The statistics file: one line per supported site, lengths ascending.
    const std::string stat = testutil::readFile(path("rs.txt"));
    ASSERT_FALSE(stat.empty());
    for (const std::string& line : testutil::lines(stat)) {
        std::istringstream in(line);
        std::string chrom, unit;
        long pos;
        int S;
        in >> chrom >> pos >> unit >> S;
        ASSERT_TRUE(unit == "A" || unit == "C" || unit == "G" || unit == "T" || unit.size() == 2) << line;
        int prev = -1;
        std::string item;
        while (in >> item) {
            const int L = atoi(item.c_str());
            EXPECT_GT(L, prev) << line;
            prev = L;
        }
    }

    // Scored over the regions' repeats against bcftools on the same reads.
    testutil::peer("bcftools mpileup -X pacbio-ccs -f " + kRef + " " + d + "long.bam 2>/dev/null | bcftools call -mv -Oz -o " +
                   d + "peer.vcf.gz && tabix " + d + "peer.vcf.gz && echo ok");
    const std::string compare = "python3 " + kData + "/vcfcompare.py --truth " + d + "truth.vcf.gz --ref " + kRef +
                                " --bed " + d + "repeats.bed --header --query ";
    const Score ours = indelScore(testutil::peer(compare + d + "out.vcf.gz"));
    const Score peer = indelScore(testutil::peer(compare + d + "peer.vcf.gz"));
    std::cout << "CorvaneHP  indel " << ours.line << "\nbcftools   indel " << peer.line << std::endl;
    ASSERT_GE(ours.f1, 0);
    ASSERT_GE(peer.f1, 0);
    // Sites where more than a tenth of the spanning reads are not clean
    // (alignment choices around hom deletions) fail the read-support test
    // by design, and a few truth indels are no length changes: F1 stays a
    // little below bcftools', with no false call.
    EXPECT_GE(ours.f1, peer.f1 - 0.03);
    EXPECT_GT(ours.f1, 0.95);
    EXPECT_GT(ours.gt, 0.97);
    EXPECT_EQ(ours.fp, 0) << ours.line;

    // The same records and statistics for any thread count and step.
    for (const char* t : {"-t 1", "-t 2", "-t 3 --traverse_param 10000/1000", "-t 8 --traverse_param 1000000/1000"}) {
        auto again = testutil::runDriver(std::string(t) + " " + call + "rs2.txt o2.vcf.gz", dir_->path);
        ASSERT_EQ(again.status, 0) << t << again.err;
        EXPECT_EQ(records("o2.vcf.gz"), body) << t;
        EXPECT_EQ(testutil::readFile(path("rs2.txt")), stat) << t;
    }
    // Shards joined with --merge equal one run.
    std::string parts;
    const char* shards[] = {"chr20_10M", "chr20_34M", "ecoli_MG1655:1-2100000", "ecoli_MG1655:2100001-4639675"};
    for (int k = 0; k < 4; ++k) {
        const std::string part = "part" + std::to_string(k) + ".vcf.gz";
        auto s = testutil::runDriver("-t 4 --shard " + std::string(shards[k]) + " " + call + "rsp.txt " + part,
                                     dir_->path);
        ASSERT_EQ(s.status, 0) << s.err;
        parts += " " + part;
    }
    auto m = testutil::runDriver("--algo CorvaneHP --merge merged.vcf.gz" + parts, dir_->path);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(records("merged.vcf.gz"), body);

    // A packed model gives the records of its text.
    testutil::writeFile(path("p.json"), "{\"algo_name\": \"CorvaneHP\"}");
    auto pack = testutil::runDriver("--algo CorvaneHP --model_param p.json --repeat_model m.txt hp.model", dir_->path);
    ASSERT_EQ(pack.status, 0) << pack.err;
    auto packed =
        testutil::runDriver("-t 8 -r " + kRef +
                                " -i long.bam --algo CorvaneHP --model hp.model --indel_heterozygosity 0.0011"
                                " --call_conf 10 --emit_conf 10 o3.vcf.gz",
                            dir_->path);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(records("o3.vcf.gz"), body);
    // Without --repeat_stat no statistics.
    EXPECT_FALSE(testutil::exists(path("o3.vcf.gz.stat")));

    // A known site at a repeat's anchor removes it; one at its first base
    // does not.
    const std::string first = testutil::lines(body)[0];
    std::istringstream in(first);
    std::string chrom;
    long pos;
    in >> chrom >> pos;
    const std::string region = chrom + ":" + std::to_string(pos - 2000) + "-" + std::to_string(pos + 2000);
    for (long at : {pos, pos + 1}) {
        testutil::peer("(bcftools view -h " + d + "out.vcf.gz | grep -v '^#CHROM'; echo '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO';"
                       " printf '" + chrom + "\\t" + std::to_string(at) + "\\t.\\tA\\tC\\t.\\t.\\t.\\n') | bgzip > " + d +
                       "known.vcf.gz && tabix -f " + d + "known.vcf.gz && echo ok");
        auto k = testutil::runDriver("-t 2 -r " + kRef + " -i long.bam --interval " + region +
                                         " --algo CorvaneHP --repeat_model m.txt --indel_heterozygosity 0.0011"
                                         " --call_conf 10 --emit_conf 10 --known_sites known.vcf.gz o4.vcf.gz",
                                     dir_->path);
        ASSERT_EQ(k.status, 0) << k.err;
        const std::string got = records("o4.vcf.gz");
        const bool has = got.find(chrom + "\t" + std::to_string(pos) + "\t") != std::string::npos;
        EXPECT_EQ(has, at != pos) << at << "\n" << got;
    }
}

TEST(CorvaneHPRefusals, ErrorsNameTheFileAndLeaveNoOutput)
{
    testutil::TempDir dir("corvhpbad");
    const std::string d = testutil::shellQuote(dir.path) + "/";
    const std::string bam = kData + "/D1/D1.bam";
    testutil::writeFile(dir / "m.txt", "A\t5\t10\t10\t4:13,5:0.5,6:10\n");
    testutil::writeFile(dir / "empty.txt", "");
    testutil::peer("printf '##fileformat=VCFv4.2\\n##contig=<ID=chrX,length=1000>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\t"
                   "FILTER\\tINFO\\nchrX\\t10\\t.\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " + d + "other.vcf.gz && tabix " + d +
                   "other.vcf.gz && echo ok");
    testutil::peer("head -c 3000000 " + bam + " > " + d + "cut.bam && cp " + bam + ".bai " + d +
                   "cut.bam.bai && echo ok");
    const std::string in = "-t 4 -r " + kRef + " -i " + bam + " --interval chr20_10M:1500001-1600000 ";
    const struct {
        std::string args;
        std::string message;  // part of standard error
    } cases[] = {
        {in + "--algo CorvaneHP --repeat_model m.txt --known_sites other.vcf.gz out.vcf.gz",
         "contigs in vcf other.vcf.gz are not compatible with the reference"},
        {in + "--algo CorvaneHP --repeat_model none.txt out.vcf.gz", "failed to open model file none.txt"},
        {in + "--algo CorvaneHP --repeat_model empty.txt out.vcf.gz", "CorvaneHP: missing model data"},
        {in + "--algo CorvaneHP --repeat_model m.txt --repeat_stat /dev/full out.vcf.gz", "/dev/full"},
        {"-t 4 -r " + kRef + " -i cut.bam --algo CorvaneHP --repeat_model m.txt --repeat_stat rs.txt out.vcf.gz",
         "cut.bam"},
    };
    for (const auto& c : cases) {
        auto r = testutil::runDriver(c.args, dir.path);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz")) << c.args;
        EXPECT_FALSE(testutil::exists(dir / "rs.txt")) << c.args;
    }
}

}  // namespace

}  // namespace hifihpcallerlongreadtest
