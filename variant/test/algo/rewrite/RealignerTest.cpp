// The Realigner stage through whole driver runs: its set-up messages, the
// targets it builds on small made-up inputs (read from its debug lines), and
// D1 rewritten with every read once and mates made consistent, checked with
// samtools and picard.

#include "algo/rewrite/Realigner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <sstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/QcalTestUtil.h"
#include "readdata/BamTestUtil.h"

namespace {

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
const std::string kKnown = std::string(QUANDREL_SHARED_DATA) + "/D1/known_sites.vcf.gz";
const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kCheck = qcaltest::scriptsDir() + "/../../rewrite/scripts/check_matefix.py";

using testutil::DriverRun;
using testutil::TempDir;
using testutil::exists;
using testutil::peer;
using testutil::readFile;
using testutil::writeFile;

DriverRun driver(const std::string& args, const std::string& dir) { return testutil::runDriver(args, dir); }

// A peer command run beside the caller's work.
std::future<std::string> later(const std::string& cmd) {
    return std::async(std::launch::async, [cmd] { return peer(cmd); });
}

// The driver's environment switch for the length of a scope.
struct DebugLevel {
    explicit DebugLevel(const char* v) { setenv("dbglevel", v, 1); }
    ~DebugLevel() { unsetenv("dbglevel"); }
};

// Records and header of a BAM without the stage's own @PG line (whose
// command line names the thread count and output).
std::string content(const std::string& bam) {
    return peer("samtools view --no-PG -h " + bam + " | grep -v '^@PG.*ID:quandrel-Realigner'");
}

// Name, flag and NM of every realigned record (OC tag), as we wrote them and
// as samtools calmd computes them from the reference.
void expectCalmdNM(const std::string& bam) {
    const std::string pick = " | awk -F '\\t' '/\\tOC:Z:/ { nm = \"-\"; for (i = 12; i <= NF; i++) "
                             "if ($i ~ /^NM:/) nm = $i; print $1, $2, $4, nm }'";
    std::future<std::string> calmd = later("samtools calmd " + bam + " " + kRef + " 2>/dev/null" + pick);
    const std::string ours = peer("samtools view " + bam + pick);
    EXPECT_NE("", ours);
    EXPECT_EQ(calmd.get(), ours);
}

// Indel recall of bcftools calls on a BAM in D1's confident regions.
double indelRecall(const std::string& bam, const std::string& dir) {
    const std::string vcf = dir + "/calls.vcf.gz";
    peer("bcftools mpileup -f " + kRef + " " + bam + " 2>/dev/null | bcftools call -mv -Oz -o " + vcf + " 2>/dev/null",
         true);
    const std::string d = std::string(QUANDREL_SHARED_DATA);
    const std::string row = peer("python3 " + d + "/vcfcompare.py --truth " + d + "/D1/truth.vcf.gz --query " + vcf +
                                 " --ref " + kRef + " --bed " + d + "/D1/confident.bed | awk '$2 == \"INDEL\" { print $8 }'");
    return std::stod(row);
}

// D1's own indel recall, made once per build tree (shared data only).
double d1IndelRecall() {
    std::string error;
    const std::string dir = testutil::peerCache("realign-d1-indel-recall", [](const std::string& d) {
        std::ostringstream v;
        v.precision(17);
        v << indelRecall(kD1, d);
        writeFile(d + "/recall.txt", v.str());
        return std::string();
    }, &error);
    EXPECT_EQ("", error);
    return std::stod(readFile(dir + "/recall.txt"));
}

// ---------------------------------------------------------------------------
// A made-up reference of two contigs and reads/known sites on it.

class TargetFixture {
public:
    explicit TargetFixture(const TempDir& dir) : dir_(dir) {
        std::mt19937 rng(7);
        for (int c = 0; c < 2; ++c) {
            std::string s(6000, 'A');
            for (char& b : s) b = "ACGT"[rng() % 4];
            seq_.push_back(s);
        }
        std::string fa;
        for (int c = 0; c < 2; ++c) {
            fa += ">c" + std::to_string(c + 1) + "\n";
            for (size_t i = 0; i < seq_[c].size(); i += 60) fa += seq_[c].substr(i, 60) + "\n";
        }
        writeFile(ref(), fa);
        peer("samtools faidx " + ref(), true);
    }
    std::string ref() const { return dir_ / "ref.fa"; }
    // 1-based position on c1.
    std::string refText(int pos, int len) const { return seq_[0].substr(pos - 1, len); }

    struct ReadSpec {
        int pos;
        std::string cigar;
        int flag;
        std::string bases = "";  // empty: copied from the reference
        std::string quals = "";  // empty: all 40
        int mapq = 60;
        std::string tags = "";   // extra SAM tags, tab-separated
    };
    // Unpaired reads on c1, bases copied from the reference.
    void writeBam(const std::vector<ReadSpec>& reads, const std::string& path) const {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:6000\n@SQ\tSN:c2\tLN:6000\n"
                          "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\n";
        int n = 0;
        for (const ReadSpec& r : reads) {
            int qlen = 0;
            std::smatch m;
            std::string c = r.cigar;
            while (std::regex_search(c, m, std::regex("(\\d+)([MIDNSHP=X])"))) {
                if (std::string("MIS=X").find(m[2].str()) != std::string::npos) qlen += std::stoi(m[1]);
                c = m.suffix();
            }
            sam += "r" + std::to_string(n++) + "\t" + std::to_string(r.flag) + "\tc1\t" + std::to_string(r.pos) + "\t" +
                   std::to_string(r.mapq) + "\t" + r.cigar + "\t*\t0\t0\t" +
                   (r.bases.empty() ? seq_[0].substr(r.pos - 1, qlen) : r.bases) + "\t" +
                   (r.quals.empty() ? std::string(qlen, 'I') : r.quals) + "\tRG:Z:g1" + (r.tags.empty() ? "" : "\t") +
                   r.tags + "\n";
        }
        ASSERT_TRUE(bamtest::samToBam(sam, path));
    }
    // Known sites on c1: "POS\tREF\tALT" lines.
    void writeVcf(const std::vector<std::string>& sites, const std::string& path) const {
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=6000>\n##contig=<ID=c2,length=6000>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        int n = 0;
        for (const std::string& s : sites) {
            const size_t t = s.find('\t');
            vcf += "c1\t" + s.substr(0, t) + "\tks" + std::to_string(n++) + s.substr(t) + "\t.\t.\t.\n";
        }
        writeFile(path.substr(0, path.size() - 3), vcf);
        peer("bgzip -f " + path.substr(0, path.size() - 3) + " && tabix -f -p vcf " + path, true);
    }

private:
    const TempDir& dir_;
    std::vector<std::string> seq_;
};

} // namespace

// Set-up refusals end the run before any output exists, each with its
// message; the usage text is the stage's own.
TEST(RealignerSetup, MessagesAndRefusals) {
    TempDir t;
    const std::string io = "-r " + kRef + " -i " + kD1;
    writeFile(t / "other.vcf", "##fileformat=VCFv4.2\n##contig=<ID=zzz,length=1000>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nzzz\t10\t.\tAC\tA\t.\t.\t.\n");
    peer("bgzip -f " + (t / "other.vcf") + " && tabix -p vcf " + (t / "other.vcf.gz"), true);
    writeFile(t / "other.bed", "zzz\t0\t100\n");
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {io + " --algo Realigner", "Realigner: missing output file"},
        {io + " --algo Realigner out.bam extra.bam", "Realigner: extra argument after output"},
        {io + " --algo Realigner --bogus out.bam", "Realigner: unknown option"},
        {"-i " + kD1 + " --algo Realigner out.bam", "Error: Realigner: Missing reference"},
        {"-r " + kRef + " --algo Realigner out.bam", "Error: Realigner: Missing bam input"},
        {"--algo Realigner out.bam", "Error: Realigner: Missing reference and bam input"},
        {io + " --algo Realigner -k " + (t / "other.vcf.gz") + " out.bam",
         "Realigner: Contigs in vcf " + (t / "other.vcf.gz") + " are not compatible with reference"},
        {io + " --algo Realigner --interval_list " + (t / "none.bed") + " out.bam",
         "Realigner: Failed to load interval list " + (t / "none.bed")},
        {io + " --algo Realigner --interval_list " + (t / "other.bed") + " out.bam",
         "Realigner: the contigs in target list don't match the reference"},
        {io + " --interval chr20_10M:1500001-1510000 --algo Realigner out.bam", "Realigner: interval is not supported"},
        {io + " --algo Realigner -", "Realigner: Don't support using \"-\" as output file name"},
        {io + " --algo Realigner --max_isize_for_matefix -1 out.bam",
         "Error: Realigner: Invalid --max_isize_for_matefix -1, a whole number of 0 or more expected"},
        {io + " --algo Realigner --max_isize_for_matefix 3k out.bam",
         "Error: Realigner: Invalid --max_isize_for_matefix 3k, a whole number of 0 or more expected"},
        {io + " --algo Realigner --bam_compression 12 out.bam",
         "Error: Realigner: Invalid --bam_compression 12, a whole number 0-9 expected"},
    };
    for (const Case& c : cases) {
        DriverRun r = driver(c.args, t.path);
        EXPECT_NE(0, r.status) << c.args << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message + "\n")) << c.args << "\n" << r.err;
        EXPECT_FALSE(exists(t / "out.bam")) << c.args;
    }

    DriverRun usage = driver("--help algo Realigner", t.path);
    EXPECT_EQ(0, usage.status);
    EXPECT_EQ(usage.err,
              "Usage for Realigner:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "         --algo Realigner [algo_options] output.bam\n\n"
              "Options for Realigner:\n"
              "  -k, --known_sites     VCF file of known indel\n"
              "      --bam_compression BAM compression: 0-9, 0-faster, 9-better (default: 6)\n"
              "      --cram_write_options\n"
              "                        CRAM output options\n"
              "      --interval_list   Interval list to create realign targets\n");

    // The debug switch lets a restricted run through, and says so.
    DebugLevel dbg("0");
    DriverRun r = driver(io + " --interval chr20_10M:1500001-1510000 --algo Realigner out.bam", t.path);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Realigner INFO :dbglevel=0")) << r.err;
}

// Bad input and an unwritable output: an error naming the file, and nothing
// left that looks like a finished output.
TEST(RealignerSetup, BadInputAndOutput) {
    TempDir t;
    peer("head -c 3000000 " + kD1 + " > " + (t / "cut.bam") + " && cp " + kD1 + ".bai " + (t / "cut.bam.bai"), true);
    struct Case {
        std::string args;
        std::string named;
        std::string output;
    } cases[] = {
        {"-r " + kRef + " -i " + (t / "cut.bam") + " --algo Realigner -k " + kKnown + " out.bam", t / "cut.bam",
         t / "out.bam"},
        {"-r " + kRef + " -i " + kD1 + " --algo Realigner -k " + kKnown + " " + (t / "no/dir/out.bam"),
         t / "no/dir/out.bam", t / "no/dir/out.bam"},
    };
    for (const Case& c : cases) {
        DriverRun r = driver(c.args, t.path);
        EXPECT_NE(0, r.status) << c.args;
        EXPECT_NE(std::string::npos, r.err.find(c.named)) << r.err;
        EXPECT_FALSE(exists(c.output)) << c.args;
        EXPECT_FALSE(exists(c.output + ".bai")) << c.args;
    }
}

// Targets (debug bit 4) and created events (bit 8) of small cases: known
// sites alone or with covering reads, indels in reads, interval lists and
// excluded reads.
TEST(RealignerTargets, FromKnownSitesAndReads) {
    TempDir t;
    TargetFixture fx(t);
    const std::string del5 = fx.refText(2001, 5), base = fx.refText(2001, 1);
    const std::vector<TargetFixture::ReadSpec> cover = {{1951, "100M", 0}, {1961, "100M", 0}, {1971, "100M", 0}};
    const std::string delLine = " indel:t point:f insertion:f farestPos:2005";
    writeFile(t / "c2.bed", "c2\t0\t6000\n");
    writeFile(t / "before.bed", "c1\t0\t1000\n");
    writeFile(t / "around.bed", "c1\t1900\t2100\n");
    struct Case {
        const char* what;
        std::vector<TargetFixture::ReadSpec> reads;
        std::vector<std::string> sites;
        std::string extra;
        std::vector<std::string> targets;
        std::vector<std::string> loci;  // "locus:" lines; not compared when the first is "*"
    } cases[] = {
        {"lone known SNP", {}, {"2001\t" + base + "\tN"}, "", {}, {}},
        {"known deletion, no reads",
         {},
         {"2001\t" + del5 + "\t" + base},
         "",
         {"c1:2001-2005"},
         {"locus:c1:2001-2001" + delLine, "locus:c1:2002-2002" + delLine, "locus:c1:2003-2003" + delLine,
          "locus:c1:2004-2004" + delLine, "locus:c1:2005-2005" + delLine}},
        {"SNPs 9 apart",
         cover,
         {"2001\t" + base + "\tN", "2010\t" + fx.refText(2010, 1) + "\tN"},
         "",
         {"c1:2001-2010"},
         {"locus:c1:2001-2001 indel:f point:t insertion:f farestPos:2070",
          "locus:c1:2010-2010 indel:f point:t insertion:f farestPos:2070"}},
        {"SNPs 10 apart", cover, {"2001\t" + base + "\tN", "2011\t" + fx.refText(2011, 1) + "\tN"}, "", {}, {"*"}},
        {"lone point", cover, {"2001\t" + base + "\tN"}, "", {},
         {"locus:c1:2001-2001 indel:f point:t insertion:f farestPos:2070"}},
        {"500-base span", {}, {"2001\t" + fx.refText(2001, 501) + "\t" + base}, "", {}, {"*"}},
        {"499-base span", {}, {"2001\t" + fx.refText(2001, 500) + "\t" + base}, "", {"c1:2001-2500"}, {"*"}},
        {"insertion in a read",
         {{2001, "50M2I48M", 0}},
         {},
         "",
         {"c1:2050-2051"},
         {"locus:c1:2050-2051 indel:t point:f insertion:t farestPos:2098"}},
        {"insertion at the alignment start", {{2001, "2I98M", 0}, {2001, "5S2I93M", 0}}, {}, "", {}, {}},
        {"known insertion", {}, {"2001\t" + base + "\t" + base + "T"}, "", {"c1:2001-2002"},
         {"locus:c1:2001-2002 indel:t point:f insertion:t farestPos:2001"}},
        {"multi-allelic insertion", {}, {"2001\t" + base + "\t" + base + "T," + base + "TT"}, "", {"c1:2001"},
         {"locus:c1:2001-2001 indel:t point:f insertion:f farestPos:2001"}},
        {"interval list without the contig", cover, {"2001\t" + del5 + "\t" + base},
         "--interval_list " + (t / "c2.bed"), {}, {}},
        {"interval list before the site", cover, {"2001\t" + del5 + "\t" + base},
         "--interval_list " + (t / "before.bed"), {}, {}},
        {"interval list around the site", {}, {"2001\t" + del5 + "\t" + base}, "--interval_list " + (t / "around.bed"),
         {"c1:2001-2005"}, {"*"}},
        {"deletion in a read", {{2001, "50M5D50M", 0}}, {}, "", {"c1:2051-2055"}, {"*"}},
        {"deletion in a duplicate", {{2001, "50M5D50M", 1024}}, {}, "", {}, {}},
        {"deletion in an unmapped-flagged or QC-failed read", {{2001, "50M5D50M", 512}}, {}, "", {}, {}},
    };
    DebugLevel dbg("12");
    const std::regex target("^c[12]:\\d+(-\\d+)?$");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx.writeBam(c.reads, t / "in.bam");
        fx.writeVcf(c.sites, t / "known.vcf.gz");
        DriverRun r = driver("-t 1 -r " + fx.ref() + " -i " + (t / "in.bam") + " --algo Realigner -k " +
                                 (t / "known.vcf.gz") + " " + c.extra + " out.bam",
                             t.path);
        ASSERT_EQ(0, r.status) << r.err;
        std::vector<std::string> targets, loci;
        for (const std::string& l : testutil::lines(r.err)) {
            if (std::regex_match(l, target)) targets.push_back(l);
            if (l.rfind("locus:c", 0) == 0) loci.push_back(l);
        }
        EXPECT_EQ(targets, c.targets);
        if (c.loci.empty() || c.loci[0] != "*") EXPECT_EQ(loci, c.loci);
        // Whatever the targets, every read comes out as it went in.
        EXPECT_EQ(peer("samtools view " + (t / "out.bam") + " | cut -f 1-11", true),
                  peer("samtools view " + (t / "in.bam") + " | cut -f 1-11", true));
    }
}

// ---------------------------------------------------------------------------
// Target cleaning on made-up reads.

namespace {

// Reads of a genome that lacks c1's 1-based bases 2002-2004 (a known
// deletion), aligned at 1961 without it. Of the bases after the deletion
// that then mismatch, the first has quality q and the others 0, so that
// realigning a read gains exactly q.
class DeletionReads {
public:
    explicit DeletionReads(const TargetFixture& fx) : ref_(fx.refText(1, 6000)) {
        genome_ = ref_.substr(0, 2001) + ref_.substr(2004);
    }
    std::string site() const { return "2001\t" + ref_.substr(2000, 4) + "\t" + ref_.substr(2000, 1); }
    TargetFixture::ReadSpec read(int q, int flag = 0, int mapq = 60, const std::string& tags = "", int clip = 0) const {
        std::string bases = genome_.substr(1960 - clip, 80 + clip), quals(80 + clip, 'I');
        bool first = true;
        for (int k = 41; k < 80; ++k) {
            if (genome_[1960 + k] == ref_[1960 + k]) continue;
            quals[clip + k] = first ? (char)(33 + q) : '!';
            first = false;
        }
        return {1961, (clip ? std::to_string(clip) + "S" : "") + "80M", flag, bases, quals, mapq, tags};
    }
    // The realigned CIGAR: the deletion moved left as far as the bases allow.
    std::string cigar(int clip) const {
        int i = 0;
        while (i < 41 && ref_[2003 - i] == ref_[2000 - i]) ++i;
        return (clip ? std::to_string(clip) + "S" : "") + std::to_string(41 - i) + "M3D" + std::to_string(39 + i) + "M";
    }

private:
    std::string ref_, genome_;
};

std::map<std::string, std::vector<std::string>> recordsByName(const std::string& bam) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& l : testutil::lines(peer("samtools view " + bam, true))) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
        out[f[0]] = f;
    }
    return out;
}

std::string tagOf(const std::vector<std::string>& f, const std::string& tag) {
    for (size_t i = 11; i < f.size(); ++i)
        if (f[i].compare(0, 3, tag + ":") == 0) return f[i];
    return "";
}

} // namespace

// Which reads of a target move: a gain of exactly 5.0 is applied and 4.9 is
// not; duplicates move with the others but do not count in the gain. Moved
// reads get MAPQ + 10 (at most 254, 255 kept), their former CIGAR in OC,
// a recomputed NM only where they had one, no MD, and keep their clips.
TEST(RealignerClean, GainMappingQualityAndTags) {
    TempDir t;
    TargetFixture fx(t);
    DeletionReads d(fx);
    fx.writeVcf({d.site()}, t / "known.vcf.gz");
    struct Case {
        const char* what;
        std::vector<TargetFixture::ReadSpec> reads;
        std::vector<int> mapq;  // per read; -1: the record is unchanged
    } cases[] = {
        {"reads matching the reference", {{1961, "80M", 0}, {1971, "80M", 0}}, {-1, -1}},
        {"gain of exactly 5.0", {d.read(50)}, {70}},
        {"gain of 4.9", {d.read(49)}, {-1}},
        {"duplicates only", {d.read(100, 1024)}, {-1}},
        {"mapping qualities, tags, clips and a duplicate",
         {d.read(50, 0, 250, "NM:i:7\tMD:Z:80"), d.read(50, 0, 244), d.read(50, 0, 60, "NM:i:1"), d.read(50, 0, 255),
          d.read(50, 1024, 60), d.read(50, 0, 30, "NM:i:300", 5)},
         {254, 254, 70, 255, 70, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx.writeBam(c.reads, t / "in.bam");
        DriverRun r = driver("-t 2 -r " + fx.ref() + " -i " + (t / "in.bam") + " --algo Realigner -k " +
                                 (t / "known.vcf.gz") + " out.bam",
                             t.path);
        ASSERT_EQ(0, r.status) << r.err;
        auto in = recordsByName(t / "in.bam"), out = recordsByName(t / "out.bam");
        ASSERT_EQ(c.reads.size(), out.size());
        for (size_t i = 0; i < c.reads.size(); ++i) {
            const std::string name = "r" + std::to_string(i);
            SCOPED_TRACE(name);
            const auto& o = out[name];
            const auto& w = in[name];
            if (c.mapq[i] < 0) {
                EXPECT_EQ(w, o);
                continue;
            }
            const int clip = c.reads[i].cigar[0] == '5' ? 5 : 0;
            EXPECT_EQ(w[3], o[3]);
            EXPECT_EQ(std::to_string(c.mapq[i]), o[4]);
            EXPECT_EQ(d.cigar(clip), o[5]);
            EXPECT_EQ("OC:Z:" + w[5], tagOf(o, "OC"));
            EXPECT_EQ("", tagOf(o, "OP"));
            EXPECT_EQ("", tagOf(o, "MD"));
            EXPECT_EQ(tagOf(w, "NM").empty() ? "" : "NM:i:3", tagOf(o, "NM"));
            EXPECT_EQ(w[9], o[9]);
            EXPECT_EQ(w[10], o[10]);
        }
        // samtools computes the NM written above for every moved read.
        int moved = 0;
        for (int q : c.mapq) moved += q >= 0;
        EXPECT_EQ(moved ? std::to_string(moved) + " NM:i:3\n" : "",
                  peer("samtools calmd " + (t / "out.bam") + " " + fx.ref() +
                           " 2>/dev/null | grep OC:Z | grep -o 'NM:i:[0-9]*' | sort | uniq -c | sed 's/^ *//'",
                       true));
    }
}

// A deletion written at two places of a base run gives one consensus; two
// different deletions give two (debug bit 2 lists them).
TEST(RealignerClean, KnownIndelsGivingOneConsensus) {
    TempDir t;
    TargetFixture fx(t);
    const std::string ref = fx.refText(1, 6000);
    int i = 3000;  // 0-based: ref[i] == ref[i + 1], a run of exactly two
    while (!(ref[i] == ref[i + 1] && ref[i - 1] != ref[i] && ref[i + 2] != ref[i])) ++i;
    const std::string p1 = std::to_string(i), p2 = std::to_string(i + 1);
    struct Case {
        const char* what;
        std::vector<std::string> sites;
        int consensuses;
    } cases[] = {
        {"same deletion twice", {p1 + "\t" + ref.substr(i - 1, 2) + "\t" + ref.substr(i - 1, 1),
                                 p2 + "\t" + ref.substr(i, 2) + "\t" + ref.substr(i, 1)}, 1},
        {"two deletions", {p1 + "\t" + ref.substr(i - 1, 2) + "\t" + ref.substr(i - 1, 1),
                           p2 + "\t" + ref.substr(i, 3) + "\t" + ref.substr(i, 1)}, 2},
    };
    fx.writeBam({{i - 40, "100M", 0}, {i - 30, "100M", 0}}, t / "in.bam");
    DebugLevel dbg("2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx.writeVcf(c.sites, t / "known.vcf.gz");
        DriverRun r = driver("-t 1 -r " + fx.ref() + " -i " + (t / "in.bam") + " --algo Realigner -k " +
                                 (t / "known.vcf.gz") + " out.bam",
                             t.path);
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<std::string> l = testutil::lines(r.err);
        auto at = std::find(l.begin(), l.end(), "altConsenses from knownIndels:");
        ASSERT_NE(l.end(), at) << r.err;
        int n = 0;
        for (++at; at != l.end() && at->rfind("Consensus(", 0) == 0; ++at) ++n;
        EXPECT_EQ(c.consensuses, n) << r.err;
    }
}

// A reference that cannot be read at a target ends the run with an error
// naming the contig and leaves no output, rather than writing the reads
// unrealigned.
TEST(RealignerClean, UnreadableReference) {
    TempDir t;
    TargetFixture fx(t);
    DeletionReads d(fx);
    fx.writeVcf({d.site()}, t / "known.vcf.gz");
    fx.writeBam({d.read(50)}, t / "in.bam");
    // The index still describes the whole contig; the bases end at 1,800.
    peer("head -c 1900 " + fx.ref() + " > " + (t / "cut.fa") + " && cp " + fx.ref() + ".fai " + (t / "cut.fa.fai"), true);
    DriverRun r = driver("-t 2 -r " + (t / "cut.fa") + " -i " + (t / "in.bam") + " --algo Realigner -k " +
                             (t / "known.vcf.gz") + " out.bam",
                         t.path);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Error: Realigner: Failed to read the reference c1:1931-2070 for realignment\n"))
        << r.err;
    EXPECT_FALSE(exists(t / "out.bam"));
}

// A target of 20000 reads is written as read; one read fewer is realigned.
TEST(RealignerClean, DeepTargetUnchanged) {
    TempDir t;
    TargetFixture fx(t);
    DeletionReads d(fx);
    fx.writeVcf({d.site()}, t / "known.vcf.gz");
    for (int n : {20000, 19999}) {
        SCOPED_TRACE(n);
        fx.writeBam(std::vector<TargetFixture::ReadSpec>(n, d.read(50)), t / "in.bam");
        DriverRun r = driver("-t 2 -r " + fx.ref() + " -i " + (t / "in.bam") + " --algo Realigner -k " +
                                 (t / "known.vcf.gz") + " out.bam",
                             t.path);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(std::to_string(n) + "\n", peer("samtools view -c " + (t / "out.bam")));
        EXPECT_EQ(std::to_string(n == 20000 ? 0 : n) + "\n", peer("samtools view " + (t / "out.bam") + " | awk '/OC:Z/ { n++ } END { print n + 0 }'"));
    }
}

// ---------------------------------------------------------------------------

class RealignerD1 : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("qrealign");
        base_ = new DriverRun(testutil::cachedDriverRun("realign-d1", kBaseArgs, dir_->path));
    }
    static void TearDownTestSuite() {
        delete base_;
        delete dir_;
    }
    static std::string base() { return *dir_ / "base.bam"; }
    // check_matefix's verdict on the base run with 3000 as the largest
    // insert, made once per driver build for the suite's processes.
    static std::string baseCheck() {
        std::string error;
        const std::string d = testutil::driverCache("realign-d1-check", kBaseArgs + "\n" + readFile(kCheck),
                                                    [](const std::string& c) {
            writeFile(c + "/check.txt", peer("python3 " + kCheck + " " + kD1 + " " + base() + " 3000"));
            return std::string();
        }, &error);
        EXPECT_EQ("", error);
        return readFile(d + "/check.txt");
    }
    static const std::string kBaseArgs;
    static TempDir* dir_;
    static DriverRun* base_;
};
const std::string RealignerD1::kBaseArgs = "-t 8 -r " + kRef + " -i " + kD1 + " --algo Realigner -k " + kKnown + " base.bam";
TempDir* RealignerD1::dir_ = nullptr;
DriverRun* RealignerD1::base_ = nullptr;

// Every input record once, equal to its input record but for PG and the
// mate fields that the fix-up recomputes (checked against values computed
// from the mates); flagstat equal; picard finds nothing to report; the
// index answers region queries like samtools' own.
TEST_F(RealignerD1, EveryReadOnceWithConsistentMates) {
    ASSERT_EQ(0, base_->status) << base_->err;
    std::future<std::string> validate = later("PicardCommandLine ValidateSamFile I=" + base() + " MODE=SUMMARY 2>&1");
    std::future<std::string> check = std::async(std::launch::async, baseCheck);
    EXPECT_EQ(peer("samtools flagstat " + base()), peer("samtools flagstat " + kD1));
    TempDir t;
    peer("cp " + base() + " " + (t / "s.bam") + " && samtools index " + (t / "s.bam"), true);
    EXPECT_EQ(bamtest::regionCounts(base(), base() + ".bai"), bamtest::regionCounts(t / "s.bam", t / "s.bam.bai"));
    EXPECT_EQ(check.get().substr(0, 3), "ok ");
    const std::string v = validate.get();
    EXPECT_NE(std::string::npos, v.find("No errors found")) << v;
    // The stored command line is the run's, the stage's arguments included.
    EXPECT_NE(std::string::npos,
              peer("samtools view -H " + base()).find("--algo Realigner -k " + kKnown + " base.bam\tPP:bwa"));
}

// Mate fixing off: no mate field changes; every record that was not
// realigned is its input record but for PG (reads at one position come in
// output order: strand, then name).
TEST_F(RealignerD1, MateFixingOffCopiesEveryRecord) {
    TempDir t;
    DriverRun r = driver("-t 4 -r " + kRef + " -i " + kD1 + " --algo Realigner -k " + kKnown +
                             " --max_isize_for_matefix 0 off.bam",
                         t.path);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string check = peer("python3 " + kCheck + " " + kD1 + " " + (t / "off.bam") + " 0");
    EXPECT_TRUE(std::regex_match(check, std::regex("ok 79739 fixed=0 realigned=[1-9][0-9]*\n"))) << check;
    EXPECT_EQ(peer("samtools view " + (t / "off.bam") + " | grep -v OC:Z: | sort > " + (t / "kept.sam") +
                   " && samtools view -x PG " + kD1 + " | sort | comm -23 " + (t / "kept.sam") + " - | wc -l"),
              "0\n");
}

// Thread counts, step sizes and --shard pieces give the same records.
TEST_F(RealignerD1, SameOutputWhateverTheSharding) {
    ASSERT_EQ(0, base_->status) << base_->err;
    const std::string want = content(base());
    TempDir t;
    const std::string io = "-r " + kRef + " -i " + kD1;
    const std::string stage = " --algo Realigner -k " + kKnown + " ";
    // Chunk size 1 scores every target of two or more consensuses in pool
    // tasks; 10000 scores most serially.
    const std::pair<const char*, const char*> runs[] = {
        {"-t 1", ""},
        {"-t 2", ""},
        {"-t 8 --traverse_param 100000/1000", ""},
        {"-t 8 --traverse_param 1000000/1000", ""},
        {"-t 8", "--chunk_size 1 "},
        {"-t 2", "--chunk_size 1 "},
        {"-t 8", "--chunk_size 10000 "},
    };
    int n = 0;
    for (const auto& opts : runs) {
        SCOPED_TRACE(std::string(opts.first) + " " + opts.second);
        const std::string out = t / ("r" + std::to_string(n++) + ".bam");
        DriverRun r = driver(std::string(opts.first) + " " + io + stage + opts.second + out, t.path);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(content(out) == want);
    }
    std::string joined;
    for (const char* shard : {"chr20_10M:1-1600000", "chr20_10M:1600001-3000000,chr20_34M,ecoli_MG1655:1-2100000",
                              "ecoli_MG1655:2100001-4641652,NO_COOR"}) {
        SCOPED_TRACE(shard);
        const std::string out = t / ("s" + std::to_string(n++) + ".bam");
        DriverRun r = driver("-t 4 " + io + " --shard " + shard + stage + out, t.path);
        ASSERT_EQ(0, r.status) << r.err;
        joined += peer("samtools view " + out, true);
    }
    EXPECT_TRUE(joined == peer("samtools view " + base()));
    // Name and flag multisets equal the input's, unplaced reads included.
    EXPECT_EQ(peer("samtools view " + base() + " | cut -f 1,2 | sort | md5sum"),
              peer("samtools view " + kD1 + " | cut -f 1,2 | sort | md5sum"));
}

// Realigned reads of D1: NM as samtools computes it (OC, OP, MAPQ, moves and
// mates are checked by EveryReadOnceWithConsistentMates), and bcftools finds
// at least as many true indels in the output as in the input.
TEST_F(RealignerD1, RealignedReadsAgreeWithPeers) {
    ASSERT_EQ(0, base_->status) << base_->err;
    std::future<std::string> check = std::async(std::launch::async, baseCheck);
    std::future<double> input = std::async(std::launch::async, d1IndelRecall);
    TempDir t;
    std::future<double> output = std::async(std::launch::async, [&t] { return indelRecall(base(), t.path); });
    expectCalmdNM(base());
    const std::string c = check.get();
    EXPECT_TRUE(std::regex_match(c, std::regex("ok 79739 fixed=[0-9]+ realigned=[1-9][0-9]*\n"))) << c;
    const double in = input.get();
    EXPECT_GE(output.get(), in);
}

// DS1's tumour with D1's known sites, checked as D1 is.
TEST(RealignerDS1, TumourAgreesWithPeers) {
    const std::string tumour = std::string(QUANDREL_SHARED_DATA) + "/DS1/tumor.bam";
    TempDir t;
    std::future<std::string> count = later("samtools view -c " + tumour), flags = later("samtools flagstat " + tumour);
    DriverRun r = driver("-t 8 -r " + kRef + " -i " + tumour + " --algo Realigner -k " + kKnown + " out.bam", t.path);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string out = t / "out.bam";
    std::future<std::string> check = later("python3 " + kCheck + " " + tumour + " " + out + " 3000");
    std::future<std::string> validate = later("PicardCommandLine ValidateSamFile I=" + out + " MODE=SUMMARY 2>&1");
    expectCalmdNM(out);
    EXPECT_EQ(peer("samtools view -c " + out), count.get());
    EXPECT_EQ(peer("samtools flagstat " + out), flags.get());
    const std::string c = check.get();
    EXPECT_TRUE(std::regex_match(c, std::regex("ok [0-9]+ fixed=[0-9]+ realigned=[1-9][0-9]*\n"))) << c;
    const std::string v = validate.get();
    EXPECT_NE(std::string::npos, v.find("No errors found")) << v;
}
