// --algo QualCal end to end: option and mode errors, the table of D1 checked
// against the format and an independent count over samtools and bcftools,
// determinism over threads, chunks and steps, sharded runs and --merge, and
// bad inputs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/QcalTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace qualcaltest {

namespace {

using testutil::TempDir;
using testutil::readFile;
using testutil::writeFile;

// Runs the driver's QualCal command and judges it from outside, by exit status, stderr and the
// files it leaves. One full run over D1 is made for the suite and its table serves as the
// yardstick: the counting test checks it against other tools, and the thread and shard tests then
// demand the very same bytes. Tests write their own output to a fresh temporary directory, so a
// check that no table was left cannot be misled by another test.
const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = kData + "/ref/ref.fa.gz";
const std::string kD1 = kData + "/D1/D1.bam";
const std::string kKnown = kData + "/D1/known_sites.vcf.gz";
const std::string kNormal = kData + "/DS1/normal.bam";

using testutil::DriverRun;

// Runs in dir, so the bare file names in the arguments, such as out.table, are found or created
// there.
DriverRun driver(const std::string& args, const std::string& dir) { return testutil::runDriver(args, dir); }

using testutil::exists;

// Observations of the "M" row of RecalTable0 for a read group.
long observationsM(const std::string& table, const std::string& rg) {
    // Takes the last field but one by searching back over two tabs; std::stol then stops at the
    // tab behind the number. A row ending in "10000\t1000.00" gives 10000. RecalTable1 rows do not
    // match, since a quality follows the group there. A result of -1 means the group has no such
    // row.
    for (const std::string& l : testutil::lines(table))
        if (l.rfind(rg + "\tM\t", 0) == 0) return std::stol(l.substr(l.rfind('\t', l.rfind('\t') - 1) + 1));
    return -1;
}

// Holds the reference run and its directory for the suite. The result is stored rather than
// asserted during set-up, so tests that use the table first check base_->status.
class QualCalTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("qcal");
        base_ = new DriverRun(testutil::cachedDriverRun(
            "qcal-base", "-t 8 -r " + kRef + " -i " + kD1 + " --algo QualCal -k " + kKnown + " base.table", dir_->path));
    }
    // base_ holds only the outcome of the run; the table itself lies in dir_, so both must live
    // until the last test is done.
    static void TearDownTestSuite() {
        delete base_;
        delete dir_;
    }
    static std::string base() { return readFile(*dir_ / "base.table"); }
    static TempDir* dir_;
    static DriverRun* base_;
};
TempDir* QualCalTest::dir_ = nullptr;
DriverRun* QualCalTest::base_ = nullptr;

TEST_F(QualCalTest, OptionAndModeErrors) {
    TempDir t;
    const std::string io = "-r " + kRef + " -i " + kD1;
    // Each case is a command line that must be turned down, with the end of the line expected on
    // stderr. The first six concern the choice between counting, merging and plotting, and the
    // others mostly missing inputs and bad values.
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--algo QualCal --plot out.csv", "QualCal: no input for plot"},
        {"--algo QualCal --merge out.table", "QualCal: no partial files for merge"},
        {"--algo QualCal --merge --plot out.table p1", "QualCal: --merge and --plot options are mutally exclusive"},
        {"--algo QualCal out.table", "QualCal: --merge or --plot option is expected, or missing input reference and bam files"},
        {io + " --algo QualCal --merge out.table p1", "QualCal: --merge must not have input reference or bam files"},
        {io + " --algo QualCal --plot out.table", "QualCal: --plot must not have input reference or bam files"},
        {"-i " + kD1 + " --algo QualCal out.table", "Error: QualCal: Missing reference"},
        {"-r " + kRef + " --algo QualCal out.table", "Error: QualCal: Missing bam input"},
        {io + " --algo QualCal a.table b.table", "QualCal: extra argument after output"},
        {io + " --algo QualCal", "QualCal: missing output file"},
        {io + " --algo QualCal --bogus out.table", "QualCal: unknown option"},
        {io + " --algo QualCal --cycle_val_max 0 out.table",
         "Error: QualCal: Invalid --cycle_val_max 0, a whole number from 1 to 1000000 expected"},
        {io + " --algo QualCal --cycle_val_max -5 out.table",
         "Error: QualCal: Invalid --cycle_val_max -5, a whole number from 1 to 1000000 expected"},
        {io + " --algo QualCal --read_flag_mask drop=bogus out.table", "read_flag_mask: Invalid value \"drop=bogus\""},
        {"--algo QualCal --plot --before b.table out.csv", "Error: QualCal failed to load table file b.table"},
    };
    for (const Case& c : cases) {
        DriverRun r = driver(c.args, t.path);
        EXPECT_EQ(1, r.status) << c.args << "\n" << r.err;
        // The added newline makes the message reach the end of its line, so extra text after it
        // would fail the case.
        EXPECT_NE(std::string::npos, r.err.find(c.message + "\n")) << c.args << "\n" << r.err;
        // A refused command must not leave an output behind that a later step could take for a
        // finished table.
        EXPECT_FALSE(exists(t / "out.table")) << c.args;
    }
}

TEST_F(QualCalTest, D1TableFollowsTheFormatAndCountsQualifyingBases) {
    ASSERT_EQ(0, base_->status) << base_->err;
    // The warning about missing known sites must stay away when they are given; the run without
    // them further down must print it.
    EXPECT_EQ(std::string::npos, base_->err.find("Missing VCF file of known polymorphic sites"));
    int st = 0;
    const std::string check =
        testutil::run("python3 " + qcaltest::scriptsDir() + "/check_recal_table.py " + (*dir_ / "base.table"), &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ("OK\n", check);
    // Independent count: primary-or-supplementary mapped reads that pass QC
    // and are not duplicates, known sites from bcftools.
    // It reads only the shared data, so it is made once per build tree; the
    // key carries a digest of the counting script.
    TempDir t;
    const std::string script = qcaltest::scriptsDir() + "/count_bases.py";
    uint64_t h = 1469598103934665603ull;
    // Folds each byte into the hash by xor and multiplication, with unsigned arithmetic wrapping
    // at 2^64. Reading bytes as unsigned char keeps values above 127 from being sign-extended. A
    // changed script gives another key, so an old count is not reused for it.
    for (unsigned char c : readFile(script)) h = (h ^ c) * 1099511628211ull;
    std::string error;
    // The callback fills the directory it is given and returns an empty string on success or the
    // reason for failure, which the assertion on error below then shows.
    const std::string made = testutil::peerCache("qcal-count-bases-" + std::to_string(h), [&](const std::string& d) {
        int s = 0;
        // POS0 and END describe a site as a zero-based, half-open range: a single-base site at
        // position 100 is written as 99 to 100.
        testutil::run("bcftools query -f '%CHROM\\t%POS0\\t%END\\n' " + kKnown + " > " + d + "/sites.txt", &s);
        if (s != 0) return std::string("bcftools query failed");
        // The mask 0x704 leaves out unmapped (0x4), secondary (0x100), QC-failed (0x200) and
        // duplicate (0x400) reads. Supplementary reads (0x800) are not in it and stay in the
        // count.
        testutil::run("samtools view -F 0x704 " + kD1 + " | python3 " + script + " " + d + "/sites.txt > " + d +
                          "/count.txt",
                      &s);
        return s != 0 ? std::string("samtools view | count_bases.py failed") : std::string();
    }, &error);
    ASSERT_EQ("", error);
    const std::string count = readFile(made + "/count.txt");
    const long observed = observationsM(base(), "D1.L1");
    EXPECT_EQ(std::stol(count), observed);
    // Insertions and deletions observe the same bases.
    EXPECT_NE(std::string::npos, base().find("D1.L1\tI\t"));
    // Searching for the number between tabs avoids a match inside a longer one.
    EXPECT_NE(std::string::npos, base().find("\t" + std::to_string(observed) + "\t"));

    // Without known sites: the warning, and the masked bases count too.
    DriverRun r = driver("-t 8 -r " + kRef + " -i " + kD1 + " --algo QualCal noknown.table", t.path);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("QualCal: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n"));
    // Strictly greater, since the sites masked in the base run are now counted as well.
    EXPECT_GT(observationsM(readFile(t / "noknown.table"), "D1.L1"), observed);
}

// Each read counts once: reads reaching into the first interval from before
// it count there, reads spanning the 50-base gap count with the first
// interval only, and reads starting in the gap count with the second.
TEST_F(QualCalTest, IntervalsCountEveryReadOnce) {
    TempDir t;
    int st = 0;
    DriverRun r = driver("-t 4 -r " + kRef + " -i " + kD1 +
                             " --interval chr20_10M:1600001-1605000,chr20_10M:1605051-1610000 --algo QualCal i.table",
                         t.path);
    ASSERT_EQ(0, r.status) << r.err;
    // A read that overlaps both intervals is listed by both samtools calls, so awk drops from the
    // second list the ones that start before the gap. Its test uses a zero-based start: a read at
    // position 1604990 gives 1604989 and is dropped, one at 1605010 gives 1605009 and stays. The
    // empty sites file matches the driver run, which has no -k.
    const std::string count = testutil::run(
        "(samtools view -F 0x704 " + kD1 + " chr20_10M:1600001-1605000; samtools view -F 0x704 " + kD1 +
            " chr20_10M:1605051-1610000 | awk -F'\\t' '$4 - 1 >= 1605000') | python3 " + qcaltest::scriptsDir() +
            "/count_bases.py /dev/null",
        &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(std::stol(count), observationsM(readFile(t / "i.table"), "D1.L1"));
}

TEST_F(QualCalTest, SameTableForEveryThreadCountChunkAndStep) {
    ASSERT_EQ(0, base_->status) << base_->err;
    TempDir t;
    const std::string io = "-r " + kRef + " -i " + kD1;
    // Each line has two places to fill, first the inputs and then the known sites. Together they
    // vary the thread count, the chunk size, including 7 and 0, and the traversal steps; none of
    // these may influence the counts.
    const char* variants[] = {
        "-t 1 %s --algo QualCal -k %s out.table",
        "-t 2 %s --algo QualCal --chunk_size 7 -k %s out.table",
        "-t 8 %s --algo QualCal --chunk_size 0 -k %s out.table",
        "-t 2 --traverse_param 10000/1000 %s --algo QualCal -k %s out.table",
        "-t 8 --traverse_param 1000000/1000 %s --algo QualCal --chunk_size 1000 -k %s out.table",
    };
    const std::string want = base();
    for (const char* v : variants) {
        char args[2048];
        snprintf(args, sizeof args, v, io.c_str(), kKnown.c_str());
        DriverRun r = driver(args, t.path);
        ASSERT_EQ(0, r.status) << args << "\n" << r.err;
        // Compares inside EXPECT_TRUE so that a difference reports the arguments and not two whole
        // tables.
        EXPECT_TRUE(readFile(t / "out.table") == want) << args;
    }
}

TEST_F(QualCalTest, ShardPartialsMergeToTheWholeRun) {
    ASSERT_EQ(0, base_->status) << base_->err;
    TempDir t;
    // The three shards cover the contigs without overlap and cut two of them in the middle. Reads
    // lying across a cut must be counted by one shard only, or the merged table would differ from
    // the whole run. The second shard also shows a list that spans contigs.
    const char* shards[] = {"chr20_10M:1-1550000", "chr20_10M:1550001-3000000,chr20_34M,ecoli_MG1655:1-2100000",
                            "ecoli_MG1655:2100001-4641652"};
    std::string parts;
    for (int i = 0; i < 3; ++i) {
        const std::string p = "p" + std::to_string(i);
        DriverRun r = driver("-t 4 -r " + kRef + " -i " + kD1 + " --shard " + shards[i] + " --algo QualCal -k " + kKnown +
                           " " + p,
                       t.path);
        ASSERT_EQ(0, r.status) << r.err;
        // Each name gets a leading blank, so the list can be appended directly to the output name
        // in the merge command.
        parts += " " + p;
    }
    DriverRun m = driver("--algo QualCal --merge merged.table" + parts, t.path);
    ASSERT_EQ(0, m.status) << m.err;
    // Byte equality also covers the error sums, so adding partial results must not introduce
    // rounding differences.
    EXPECT_TRUE(readFile(t / "merged.table") == base());

    // A partial of another input set (another read group) is refused by name.
    DriverRun n = driver("-t 4 -r " + kRef + " -i " + kNormal + " --shard chr20_10M --algo QualCal -k " + kKnown + " n0",
                   t.path);
    ASSERT_EQ(0, n.status) << n.err;
    DriverRun bad = driver("--algo QualCal --merge mixed.table p0 n0", t.path);
    EXPECT_EQ(1, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("Partial table n0 does not match p0: key list differs")) << bad.err;
    EXPECT_FALSE(exists(t / "mixed.table"));

    // Missing, cut and differently shaped partials.
    const std::string whole = readFile(t / "p0");
    // Half of a valid partial has a good beginning, so the reader gets past its start and must
    // notice the missing end.
    writeFile(t / "cut", whole.substr(0, whole.size() / 2));
    // A different --cycle_val_max gives a partial with the same read group but other arguments,
    // which leads to another refusal than the differing key list above.
    DriverRun other = driver("-t 4 -r " + kRef + " -i " + kD1 + " --shard chr20_10M --algo QualCal --cycle_val_max 200 m200",
                       t.path);
    ASSERT_EQ(0, other.status) << other.err;
    struct Case {
        const char* files;
        const char* message;
    } cases[] = {
        {"p0 missing", "Failed to open file missing: No such file or directory"},
        {"p0 cut", "File cut terminated unexpectedly"},
        {"p0 m200", "Partial table m200 does not match p0: arguments differs"},
    };
    for (const Case& c : cases) {
        DriverRun r = driver(std::string("--algo QualCal --merge out.table ") + c.files, t.path);
        EXPECT_EQ(1, r.status) << c.files;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        // As with bad options, a failed merge must leave no output file.
        EXPECT_FALSE(exists(t / "out.table"));
    }
}

TEST_F(QualCalTest, ReadGroupsAndFlagMask) {
    TempDir t;
    int st = 0;
    // A slice of D1 with duplicates, unmapped-flagged and QC-failed reads
    // marked, and read groups without PL and with SOLID.
    const std::string region = "chr20_10M:1600000-1620000";
    // Plain awk has no bit operations, so set() tests a bit by division and adds it only when it
    // is missing: flag 99 with 1024 becomes 1123, and a flag that has the bit stays as it is. The
    // else branches add at most one flag per record, so record 35 becomes a duplicate and not a QC
    // failure too.
    testutil::run("samtools view -h " + kD1 + " " + region +
                      " | awk 'function set(f, b) { return int(f / b) % 2 ? f : f + b } BEGIN{OFS=\"\\t\"} /^@/ {print; next} "
                      "{n++; if (n%5==0) $2=set($2,1024); else if (n%7==0) $2=set($2,512); else if (n%11==0) $2=set($2,4); print}' | samtools view -b -o " + (t / "flags.bam") +
                      " - && samtools index " + (t / "flags.bam"),
                  &st);
    ASSERT_EQ(0, st);
    const std::string io = "-r " + kRef + " -i " + (t / "flags.bam");
    // The three runs differ only in --read_flag_mask, so any difference between their counts comes
    // from the flags set above.
    DriverRun a = driver(io + " --algo QualCal a.table", t.path);
    ASSERT_EQ(0, a.status) << a.err;
    DriverRun b = driver(io + " --algo QualCal --read_flag_mask pass=DUP b.table", t.path);
    ASSERT_EQ(0, b.status) << b.err;
    DriverRun c = driver(io + " --algo QualCal --read_flag_mask pass=all c.table", t.path);
    ASSERT_EQ(0, c.status) << c.err;
    const long na = observationsM(readFile(t / "a.table"), "D1.L1");
    const long nb = observationsM(readFile(t / "b.table"), "D1.L1");
    const long nc = observationsM(readFile(t / "c.table"), "D1.L1");
    // Also rules out the -1 of a missing row, which would make the comparisons below meaningless.
    EXPECT_GT(na, 0);
    EXPECT_GT(nb, na);   // duplicates let in
    EXPECT_EQ(nb, nc);   // QC-failed and unmapped-flagged reads never
    // Read groups without platform, or with SOLID: reported, nothing counted.
    for (const char* pl : {"", "SOLID"}) {
        // The first round removes the PL field together with its tab, and the second replaces its
        // value, which gives a group with no platform and one with an unsupported platform.
        const std::string repl = *pl ? std::string("PL:") + pl : std::string("");
        testutil::run("samtools view -h " + kD1 + " " + region + " | sed 's/\\tPL:ILLUMINA/" +
                          (*pl ? "\\t" + repl : std::string()) + "/' | samtools view -b -o " + (t / "pl.bam") +
                          " - && samtools index " + (t / "pl.bam"),
                      &st);
        ASSERT_EQ(0, st);
        DriverRun r = driver("-r " + kRef + " -i " + (t / "pl.bam") + " --algo QualCal pl.table", t.path);
        ASSERT_EQ(0, r.status) << r.err;
        const std::string msg = *pl ? "Warning: Unsupported platform: SOLID, no recalibration will be performed. \n"
                                    : "QualCal: No platform information for read group D1.L1, ignored\n";
        EXPECT_NE(std::string::npos, r.err.find(msg)) << r.err;
        // The header of a six-column section with 0 rows: the table is still written, but the
        // ignored group adds nothing to it.
        EXPECT_NE(std::string::npos, readFile(t / "pl.table").find("#:QUANDREL_QCAL_TABLE:6:0\n")) << pl;
    }
}

TEST_F(QualCalTest, BadInputsLeaveNoTable) {
    TempDir t;
    int st = 0;
    // A BAM cut short.
    const std::string whole = readFile(kD1);
    writeFile(t / "cut.bam", whole.substr(0, whole.size() / 2));
    // The index is copied from the whole file, so the cut BAM still has one and the fault lies in
    // the data alone.
    testutil::run("cp " + kD1 + ".bai " + (t / "cut.bam.bai"), &st);
    DriverRun r = driver("-r " + kRef + " -i " + (t / "cut.bam") + " --algo QualCal out.table", t.path);
    // This case asks for a failure that names the file, not for a particular exit status.
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cut.bam")) << r.err;
    EXPECT_FALSE(exists(t / "out.table"));
    // Known sites on contigs the reference does not have.
    writeFile(t / "other.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chrOther,length=1000>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrOther\t10\t.\tA\tC\t.\t.\t.\n");
    // The sites are compressed and indexed properly, so their contig names are the only thing
    // wrong with them.
    testutil::run("bgzip -f " + (t / "other.vcf") + " && tabix -p vcf " + (t / "other.vcf.gz"), &st);
    ASSERT_EQ(0, st);
    r = driver("-r " + kRef + " -i " + kD1 + " --algo QualCal -k other.vcf.gz out.table", t.path);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("QualCal: Contigs in vcf other.vcf.gz are not compatible with reference")) << r.err;
    EXPECT_FALSE(exists(t / "out.table"));
    // Extra contigs beside the reference's are fine.
    writeFile(t / "extra.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=3000000>\n"
                               "##contig=<ID=chrOther,length=1000>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                               "chr20_10M\t1600010\t.\tA\tC\t.\t.\t.\nchrOther\t10\t.\tA\tC\t.\t.\t.\n");
    testutil::run("bgzip -f " + (t / "extra.vcf") + " && tabix -p vcf " + (t / "extra.vcf.gz"), &st);
    // A short interval keeps the run quick and includes the site at 1600010, so the accepted file
    // has a site where reads are counted.
    r = driver("-r " + kRef + " -i " + kD1 + " --interval chr20_10M:1600000-1610000 --algo QualCal -k extra.vcf.gz "
               "ok.table", t.path);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(exists(t / "ok.table"));
    // An output that cannot be written.
    r = driver("-r " + kRef + " -i " + kD1 + " --interval chr20_10M:1600000-1610000 --algo QualCal /dev/full",
               t.path);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Failed to write to file /dev/full: No space left on device")) << r.err;
}

} // namespace

}  // namespace qualcaltest
