// The Realigner stage through whole driver runs: its set-up messages, the
// targets it builds on small made-up inputs (read from its debug lines), and
// D1 rewritten with every read once and mates made consistent, checked with
// samtools and picard.

#include "algo/rewrite/Realigner.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
            sam += "r" + std::to_string(n++) + "\t" + std::to_string(r.flag) + "\tc1\t" + std::to_string(r.pos) +
                   "\t60\t" + r.cigar + "\t*\t0\t0\t" + seq_[0].substr(r.pos - 1, qlen) + "\t" + std::string(qlen, 'I') +
                   "\tRG:Z:g1\n";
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

class RealignerD1 : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("qrealign");
        base_ = new DriverRun(driver("-t 8 -r " + kRef + " -i " + kD1 + " --algo Realigner -k " + kKnown + " base.bam",
                                     dir_->path));
    }
    static void TearDownTestSuite() {
        delete base_;
        delete dir_;
    }
    static std::string base() { return *dir_ / "base.bam"; }
    static TempDir* dir_;
    static DriverRun* base_;
};
TempDir* RealignerD1::dir_ = nullptr;
DriverRun* RealignerD1::base_ = nullptr;

// Every input record once, equal to its input record but for PG and the
// mate fields that the fix-up recomputes (checked against values computed
// from the mates); flagstat equal; picard finds nothing to report; the
// index answers region queries like samtools' own.
TEST_F(RealignerD1, EveryReadOnceWithConsistentMates) {
    ASSERT_EQ(0, base_->status) << base_->err;
    EXPECT_EQ(peer("python3 " + kCheck + " " + kD1 + " " + base() + " 3000").substr(0, 3), "ok ");
    EXPECT_EQ(peer("samtools flagstat " + base()), peer("samtools flagstat " + kD1));
    const std::string v = peer("PicardCommandLine ValidateSamFile I=" + base() + " MODE=SUMMARY 2>&1");
    EXPECT_NE(std::string::npos, v.find("No errors found")) << v;
    TempDir t;
    peer("cp " + base() + " " + (t / "s.bam") + " && samtools index " + (t / "s.bam"), true);
    EXPECT_EQ(bamtest::regionCounts(base(), base() + ".bai"), bamtest::regionCounts(t / "s.bam", t / "s.bam.bai"));
    // The stored command line is the run's, the stage's arguments included.
    EXPECT_NE(std::string::npos,
              peer("samtools view -H " + base()).find("--algo Realigner -k " + kKnown + " base.bam\tPP:bwa"));
}

// Mate fixing off: nothing but PG changes (reads at one position come in
// output order: strand, then name).
TEST_F(RealignerD1, MateFixingOffCopiesEveryRecord) {
    TempDir t;
    DriverRun r = driver("-t 4 -r " + kRef + " -i " + kD1 + " --algo Realigner -k " + kKnown +
                             " --max_isize_for_matefix 0 off.bam",
                         t.path);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(peer("python3 " + kCheck + " " + kD1 + " " + (t / "off.bam") + " 0"), "ok 79739 fixed=0\n");
    EXPECT_EQ(peer("samtools view " + (t / "off.bam") + " | sort | md5sum"),
              peer("samtools view -x PG " + kD1 + " | sort | md5sum"));
}

// Thread counts, step sizes and --shard pieces give the same records.
TEST_F(RealignerD1, SameOutputWhateverTheSharding) {
    ASSERT_EQ(0, base_->status) << base_->err;
    const std::string want = content(base());
    TempDir t;
    const std::string io = "-r " + kRef + " -i " + kD1;
    const std::string stage = " --algo Realigner -k " + kKnown + " ";
    const char* runs[] = {"-t 1", "-t 2", "-t 8 --traverse_param 100000/1000", "-t 8 --traverse_param 1000000/1000"};
    int n = 0;
    for (const char* opts : runs) {
        SCOPED_TRACE(opts);
        const std::string out = t / ("r" + std::to_string(n++) + ".bam");
        DriverRun r = driver(std::string(opts) + " " + io + stage + out, t.path);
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
