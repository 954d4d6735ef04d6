// The ReadWriter stage: option handling, command-line record, output
// filters, and whole runs of the driver checked with samtools and picard.

#include "algo/ReadWriterAlgo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamTestUtil.h"
#include "readdata/ReadFilterTestUtil.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "algo/StageTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace readwriteralgotest {

namespace {

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

using bamtest::regionCounts;
using testutil::TempDir;
using testutil::run;
using testutil::readFile;

std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

class ReadWriterAlgoTest : public stagetest::StageSetup<ReadWriterAlgo> {
protected:
    ReadWriterAlgoTest() : StageSetup("ReadWriter") {}
};

}  // namespace

TEST(ReadWriterCommandLine, ShardOptionsAreLeftOut) {
    struct Case {
        const char* driver;
        const char* expect;
    } cases[] = {
        {"driver -t 8 -i a.bam", "driver -t 8 -i a.bam --algo ReadWriter --bam_compression 1 out.bam"},
        {"driver --shard 2/4 -i a.bam",
         "driver -i a.bam --algo ReadWriter --bam_compression 1 QUANDREL_SHARDED_BAM_OUTPUT"},
        {"driver -i a.bam --shard=c1:1-100 --shard  c2  -t 2",
         "driver -i a.bam -t 2 --algo ReadWriter --bam_compression 1 QUANDREL_SHARDED_BAM_OUTPUT"},
        {"driver -i a.bam --shard c1", "driver -i a.bam  --algo ReadWriter --bam_compression 1 QUANDREL_SHARDED_BAM_OUTPUT"},
    };
    std::vector<std::string> args{"ReadWriter", "--bam_compression", "1", "out.bam"};
    std::vector<char*> v = argvOf(args);
    for (const Case& c : cases)
        EXPECT_EQ(ReadWriterAlgo::makeCommandLine(c.driver, (int)args.size(), v.data()), c.expect) << c.driver;
}

// A stage's own arguments are stored with their credentials hidden, as the
// driver's part already is.
TEST(ReadWriterCommandLine, StageArgumentsRedacted) {
    std::vector<std::string> args{"Realigner", "-k", "https://user:pw@host/k.vcf.gz?X-Amz-Signature=abc", "out.bam"};
    std::vector<char*> v = argvOf(args);
    EXPECT_EQ(ReadWriterAlgo::makeCommandLine("driver -i a.bam", (int)args.size(), v.data()),
              "driver -i a.bam --algo Realigner -k https://REDACTED@host/k.vcf.gz?X-Amz-Signature=REDACTED out.bam");
}

TEST_F(ReadWriterAlgoTest, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "ReadWriter: missing output file"},
        {{"a.bam", "b.bam"}, "ReadWriter: extra argument after output"},
        {{"--no_such_option", "a.bam"}, "ReadWriter: unknown option"},
        {{"--output_flag_filter", "zz", "a.bam"}, "ReadWriter: invalid output_flag_filter zz"},
        {{"--output_mapq_filter", "min_map_qual=300", "a.bam"},
         "ReadWriter: invalid output_mapq_filter min_map_qual=300"},
    };
    for (const Case& c : cases) EXPECT_EQ(error(c.args), c.message);
    // Only a whole level 0-9 is taken, also through the CRAM option map.
    for (const char* level : {"abc", "12", "-1", "99999999999", "", "5x", " 5", "+5", "1.5"}) {
        const std::string want =
            std::string("Error: ReadWriter: Invalid --bam_compression ") + level + ", a whole number 0-9 expected\n";
        EXPECT_EQ(error({"--bam_compression", level, "a.bam"}), want);
        EXPECT_EQ(error({"--cram_write_options", std::string("bam_compression=") + level, "a.bam"}), want);
    }
    for (const char* level : {"0", "9", "06"}) EXPECT_EQ(error({"--bam_compression", level, "a.bam"}), "") << level;
    ctx.readCache = nullptr;
    EXPECT_NE(error({"a.bam"}).find("ReadWriter: Missing bam input"), std::string::npos);
}

TEST_F(ReadWriterAlgoTest, OptionsReachTheWriter) {
    auto a = make({"--cram_write_options", "a=1,b=2,a=3", "--bam_compression", "3", "--output_mapq_filter",
                   "min_map_qual=20", "--output_flag_filter", "0x400:0", "x.bam"});
    EXPECT_EQ(a->writerOptions.at("a"), "3");
    EXPECT_EQ(a->writerOptions.at("b"), "2");
    EXPECT_EQ(a->writerOptions.at("bam_compression"), "3");
    EXPECT_EQ(a->outputFilters.size(), 2u);
    EXPECT_EQ(a->outputPath, "x.bam");
    EXPECT_EQ(a->modes, (1 << kModeTraversal) | (1 << kModeShardedTraversal));
}

TEST_F(ReadWriterAlgoTest, OutputFormatAndPath) {
    TempDir tmp;
    ctx.tempDir = tmp.path;
    struct Case {
        std::string format, output;
        const char* error;  // null: a BAM is written
    } cases[] = {
        {"", "out.bam", nullptr},
        {"", "out.CRAM", nullptr},
        {"BAM", "out.cram", nullptr},
        // CRAM chosen by suffix and by word: without a reference, refused
        // when the stage is set up.
        {"", "out.cram", "CramWriter: cram output requires reference"},
        {"CRAM", "out.bam", "CramWriter: cram output requires reference"},
        {"sam", "out.bam", "ReadWriter: Invalid output_format sam"},
        {"", "-", "ReadWriter: Don't support using \"-\" as output file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + " " + c.output);
        std::vector<std::string> args;
        if (!c.format.empty()) args = {"--output_format", c.format};
        const std::string out = c.output == "-" ? c.output : tmp.file(c.output);
        args.push_back(out);
        std::unique_ptr<ReadWriterAlgo> a;
        std::string why;
        try {
            a = make(args);  // "-" passes the option parser
            a->init();
            a->close();
        } catch (const Exception& e) {
            why = e.what();
        }
        if (c.error) {
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
        } else {
            EXPECT_EQ(why, "");
            EXPECT_EQ(a->outputFormat, "bam");
            EXPECT_EQ(run("samtools view -c '" + out + "'"), "0\n");
        }
    }
    // Without the run's directory the parts would have nowhere private to go.
    ctx.tempDir.clear();
    auto a = make({tmp.file("x.bam")});
    EXPECT_THROW(a->init(), InvalidArgument);
    struct stat st;
    EXPECT_NE(stat(tmp.file("x.bam").c_str(), &st), 0);
}

namespace {
class CountingFilter : public ReadFilter {
public:
    CountingFilter(int* calls, bool keep) : ReadFilter("count"), calls_(calls), keep_(keep) {}
    Read* filter(Read* r) override {
        ++*calls_;
        return keep_ ? r : nullptr;
    }
    ReadTransform* clone(FAHandle*) const override { return new CountingFilter(calls_, keep_); }

private:
    int* calls_;
    bool keep_;
};
}  // namespace

TEST_F(ReadWriterAlgoTest, FirstRejectingFilterEndsTheTests) {
    auto a = make({"x.bam"});
    int first = 0, second = 0;
    a->outputFilters.push_back(new CountingFilter(&first, false));
    a->outputFilters.push_back(new CountingFilter(&second, true));
    Read r;
    EXPECT_EQ(a->filterRead(&r), nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

// ---------------------------------------------------------------------------
// Whole runs of the driver.

namespace {

bool haveDriver() {
    struct stat st;
    return stat(kDriver.c_str(), &st) == 0;
}

// Runs the driver in dir, after the shell words in prefix; returns its exit
// status.
int driver(const std::string& args, const std::string& dir, const std::string& prefix = "") {
    int st = 0;
    run("cd '" + dir + "' && " + prefix + " '" + kDriver + "' " + args + " >driver.out 2>driver.err", &st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string records(const std::string& bam, const std::string& extra = "") {
    return run("samtools view " + extra + " '" + bam + "'");
}


// The file after its first BGZF block (the header, whose @PG line holds the
// command line).
std::string afterFirstBlock(const std::string& path) {
    std::string d = run("cat '" + path + "'");
    if (d.size() < 18) return "";
    size_t bsize = ((unsigned char)d[16] | (unsigned char)d[17] << 8) + 1;
    return d.substr(bsize);
}

}  // namespace

TEST(ReadWriterRun, CopiesD1Exactly) {
    ASSERT_TRUE(haveDriver()) << "no driver executable at " << kDriver;
    TempDir tmp;
    std::vector<std::string> bodies;
    for (int t : {8, 2, 1}) {
        const std::string out = "out" + std::to_string(t) + ".bam";
        ASSERT_EQ(driver("-t " + std::to_string(t) + " -r " + kRef + " -i " + kD1 + " --algo ReadWriter " + out,
                         tmp.path),
                  0)
            << run("cat '" + tmp.file("driver.err") + "'");
        bodies.push_back(afterFirstBlock(tmp.file(out)));
    }
    // Thread count changes nothing but the command line in the header.
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_EQ(bodies[0], bodies[2]);
    EXPECT_GT(bodies[0].size(), 100000u);

    const std::string out = tmp.file("out8.bam");
    int st = 0;
    run("samtools quickcheck '" + out + "'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(records(out), records(kD1));
    const std::string copy = tmp.file("copy.bam");
    run("cp '" + out + "' '" + copy + "' && samtools index '" + copy + "'");
    EXPECT_EQ(regionCounts(out, out + ".bai"), regionCounts(copy, copy + ".bai"));
    EXPECT_EQ(run("samtools idxstats '" + out + "'"), run("samtools idxstats '" + kD1 + "'"));

    // The header keeps the input's contigs, read groups and programs, and
    // adds our @PG, chained to the input's last.
    const std::string kept = " | grep -v '^@HD' | cut -f 1-3";
    std::string header = run("samtools view --no-PG -H '" + out + "'" + kept);
    std::string inHeader = run("samtools view --no-PG -H '" + kD1 + "'" + kept);
    ASSERT_EQ(header.compare(0, inHeader.size(), inHeader), 0) << header;
    std::string pg = run("samtools view --no-PG -H '" + out + "' | tail -n 1");
    const std::string idPn = "@PG\tID:quandrel-ReadWriter\tPN:quandrel-ReadWriter\tVN:";
    EXPECT_EQ(pg.compare(0, idPn.size(), idPn), 0) << pg;
    EXPECT_NE(pg.find("\tCL:" + kDriver + " -t 8 -r " + kRef + " -i " + kD1 + " --algo ReadWriter out8.bam"),
              std::string::npos)
        << pg;
    EXPECT_NE(pg.find("\tPP:bwa\n"), std::string::npos) << pg;

    std::string picard = run("PicardCommandLine ValidateSamFile I='" + out + "' MODE=SUMMARY 2>&1");
    EXPECT_NE(picard.find("No errors found"), std::string::npos) << picard;
}

// Filters run on D1 with varied flags (duplicates, QC failures, secondary
// and unpaired reads, which D1 lacks), so that each selection removes
// something; what is written is compared with samtools record by record.
TEST(ReadWriterRun, IntervalsFiltersAndShards) {
    ASSERT_TRUE(haveDriver()) << "no driver executable at " << kDriver;
    TempDir tmp;
    const std::string varied = tmp.file("flags.bam");
    ASSERT_TRUE(bamtest::cachedVariedFlagsBam(varied));
    const size_t total = rftest::samtoolsRecords("", varied).size();
    struct Case {
        std::string args;      // driver and stage options
        std::string samtools;  // the same selection for samtools view
        std::string regions;   // and its regions
    } cases[] = {
        {"--interval chr20_10M:1500001-1600000,ecoli_MG1655:2000001-2100000 --algo ReadWriter", "-M",
         "chr20_10M:1500001-1600000 ecoli_MG1655:2000001-2100000"},
        // Two close intervals of one contig: reads over both are written once.
        {"--interval chr20_10M:1500001-1500100,chr20_10M:1500151-1500300 --algo ReadWriter", "-M",
         "chr20_10M:1500001-1500100 chr20_10M:1500151-1500300"},
        {"--algo ReadWriter --output_flag_filter 0x400:0", "-F 0x400"},
        {"--algo ReadWriter --output_flag_filter 0x904:0", "-F 0x904"},
        {"--algo ReadWriter --output_flag_filter 0x201:0x1", "-f 0x1 -F 0x200"},
        {"--algo ReadWriter --output_mapq_filter min_map_qual=20", "-q 20"},
        {"--algo ReadWriter --output_mapq_filter min_map_qual=20 --output_flag_filter 0x10:0x10", "-q 20 -f 0x10"},
        // Driver read filters act on every read the stage sees, in order.
        {"--read_filter MapQualFilter,min_map_qual=20 --algo ReadWriter", "-q 20"},
        {"--read_filter ReadFlagFilter,0x904:0 --algo ReadWriter", "-F 0x904"},
        {"--read_filter ReadFlagFilter,0x400:0x400 --algo ReadWriter", "-f 0x400"},
        {"--read_filter MapQualFilter,min_map_qual=20 --read_filter ReadFlagFilter,0x10:0x10 --algo ReadWriter",
         "-q 20 -f 0x10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(driver("-t 4 -r " + kRef + " -i " + varied + " " + c.args + " o.bam", tmp.path), 0)
            << run("cat '" + tmp.file("driver.err") + "'");
        const std::vector<std::string> want = rftest::samtoolsRecords(c.samtools, varied, c.regions);
        EXPECT_GT(want.size(), 0u);
        EXPECT_LT(want.size(), total) << "the selection removes nothing";
        rftest::expectSameRecords(rftest::samtoolsRecords("", tmp.file("o.bam")), want);
        int st = 0;
        run("samtools quickcheck '" + tmp.file("o.bam") + "'", &st);
        EXPECT_EQ(st, 0);
    }
    const std::string base = "-t 4 -r " + kRef + " -i " + kD1;

    // Shard runs put together give the whole file; the @PG line names none
    // of the shard options.
    const char* shards[] = {"chr20_10M:1-1500100", "chr20_10M:1500101-3000000,chr20_34M",
                            "ecoli_MG1655,NO_COOR"};
    std::string all;
    for (int i = 0; i < 3; ++i) {
        const std::string out = "s" + std::to_string(i) + ".bam";
        ASSERT_EQ(driver(base + " --shard " + shards[i] + " --algo ReadWriter " + out, tmp.path), 0);
        all += records(tmp.file(out));
        std::string pg = run("samtools view --no-PG -H '" + tmp.file(out) + "' | grep quandrel");
        EXPECT_EQ(pg.find("--shard"), std::string::npos) << pg;
        EXPECT_NE(pg.find("--algo ReadWriter QUANDREL_SHARDED_BAM_OUTPUT"), std::string::npos) << pg;
    }
    EXPECT_EQ(all, records(kD1));
}

TEST(ReadWriterRun, SeveralInputs) {
    ASSERT_TRUE(haveDriver()) << "no driver executable at " << kDriver;
    TempDir tmp;
    run("cd '" + tmp.path + "' && samtools view -b -f 0x40 -o a.bam '" + kD1 + "' && samtools view -b -F 0x40 -o b.bam '" +
        kD1 + "' && samtools index a.bam && samtools index b.bam");
    ASSERT_EQ(driver("-t 8 -i a.bam -i b.bam --algo ReadWriter o.bam", tmp.path), 0)
        << run("cat '" + tmp.file("driver.err") + "'");
    const std::string out = tmp.file("o.bam");
    // Same records; ties between the inputs may come in either order.
    EXPECT_EQ(run("samtools view '" + out + "' | sort"), run("samtools view '" + kD1 + "' | sort"));
    EXPECT_EQ(run("samtools view '" + out + "' | cut -f 3,4"), run("samtools view '" + kD1 + "' | cut -f 3,4"));
    EXPECT_EQ(run("samtools idxstats '" + out + "'"), run("samtools idxstats '" + kD1 + "'"));
}

// A failed run leaves neither its output nor part files: not beside the
// output (for /dev/full that was /dev), not in the run's directory, which
// is made under TMPDIR when there is no --temp_dir. A device is never removed.
TEST(ReadWriterRun, FailedOutputIsAnError) {
    ASSERT_TRUE(haveDriver()) << "no driver executable at " << kDriver;
    TempDir tmp;
    const std::string root = tmp.file("tmp");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    const std::string env = "TMPDIR='" + root + "' QUANDREL_TMPDIR= ";
    const std::string devBefore = run("ls -a /dev | grep '^full_'");
    EXPECT_EQ(driver("-t 4 -i " + kD1 + " --algo ReadWriter /dev/full", tmp.path, env), 255);
    EXPECT_NE(run("cat '" + tmp.file("driver.err") + "'").find("/dev/full"), std::string::npos);
    EXPECT_EQ(run("ls -a /dev | grep '^full_'"), devBefore);
    struct stat dev;
    EXPECT_TRUE(stat("/dev/full", &dev) == 0 && S_ISCHR(dev.st_mode));
    EXPECT_EQ(run("ls -A '" + root + "'"), "");

    // A regular output that fills up (a file size limit, its signal ignored
    // so that writes fail) is removed, and so are the parts.
    EXPECT_EQ(driver("-t 4 -i " + kD1 + " --algo ReadWriter big.bam", tmp.path,
                     "trap '' XFSZ; " + env + "prlimit --fsize=4194304"),
              255);
    EXPECT_NE(readFile(tmp.file("driver.err")).find("big.bam"), std::string::npos) << readFile(tmp.file("driver.err"));
    EXPECT_NE(readFile(tmp.file("driver.err")).find("File too large"), std::string::npos);
    EXPECT_EQ(run("ls -A '" + tmp.path + "' | grep -c big"), "0\n");
    EXPECT_EQ(run("ls -A '" + root + "'"), "");
    // CRAM without a reference is refused up front, before any part is written.
    EXPECT_EQ(driver("-t 4 -i " + kD1 + " --algo ReadWriter o.cram", tmp.path), 1);
    EXPECT_NE(run("cat '" + tmp.file("driver.err") + "'").find("CramWriter: cram output requires reference"),
              std::string::npos);
    struct stat st;
    EXPECT_NE(stat(tmp.file("o.cram").c_str(), &st), 0);
}

// Part files never go beside the output: names taken there (links to a
// user's file) are left alone, and nothing is added.
TEST(ReadWriterRun, PartFilesNeverTouchExistingFiles) {
    ASSERT_TRUE(haveDriver()) << "no driver executable at " << kDriver;
    TempDir tmp;
    run("cd '" + tmp.path + "' && echo precious > victim && for i in 0 1 2 3 4 5 6 7 8 9 10 11 12; do ln -s victim o.bam_$i; done");
    ASSERT_EQ(driver("-t 4 -i " + kD1 + " --algo ReadWriter o.bam", tmp.path), 0)
        << run("cat '" + tmp.file("driver.err") + "'");
    EXPECT_EQ(run("cat '" + tmp.file("victim") + "'"), "precious\n");
    EXPECT_EQ(run("cd '" + tmp.path + "' && ls | grep -c '^o.bam_'"), "13\n");  // the symlinks only
    EXPECT_EQ(run("samtools view -c '" + tmp.file("o.bam") + "'"), "79739\n");
}

// A read filter the driver refuses ends the run with status 1 before any
// output exists.
TEST(ReadWriterRun, BadReadFilterLeavesNoOutput) {
    ASSERT_TRUE(haveDriver()) << "no driver executable at " << kDriver;
    TempDir tmp;
    const char* filters[] = {"MapQualFilter,min_map_qual=999", "MapQualFilter,no_such_key=1",
                             "MapQualFilter,min_map_qual=", "NoSuchFilter", "ReadFlagFilter,0x4:0x8"};
    for (const char* f : filters) {
        SCOPED_TRACE(f);
        EXPECT_EQ(driver("-r " + kRef + " -i " + kD1 + " --read_filter " + f + " --algo ReadWriter o.bam", tmp.path),
                  1);
        EXPECT_NE(readFile(tmp.file("driver.err")), "");
        EXPECT_EQ(run("ls '" + tmp.path + "' | grep -c '^o\\.bam'"), "0\n");
    }
}

namespace {

// A two-contig reference ("c1" 2000 bases, "c2" 1500) in dir, indexed.
void smallReference(const std::string& dir) {
    std::string fa;
    unsigned seed = 7;
    for (const auto& c : {std::make_pair("c1", 2000), std::make_pair("c2", 1500)}) {
        fa += std::string(">") + c.first + "\n";
        for (int i = 0; i < c.second; ++i) {
            seed = seed * 1103515245u + 12345u;
            fa += "ACGT"[(seed >> 16) & 3];
            if (i % 60 == 59 || i + 1 == c.second) fa += "\n";
        }
    }
    testutil::writeFile(dir + "/ref.fa", fa);
    run("samtools faidx '" + dir + "/ref.fa'");
}

// SAM text on that reference: a 40M read every `step` bases of each contig,
// plus the extra lines.
std::string smallSam(int step, const std::string& extra = "") {
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@SQ\tSN:c2\tLN:1500\n";
    int n = 0;
    for (const auto& c : {std::make_pair("c1", 2000), std::make_pair("c2", 1500)})
        for (int pos = 1; pos + 40 <= c.second; pos += step)
            sam += "r" + std::to_string(++n) + "\t0\t" + c.first + "\t" + std::to_string(pos) + "\t60\t40M\t*\t0\t0\t" +
                   std::string(40, 'A') + "\t" + std::string(40, 'I') + "\n";
    return sam + extra;
}

// A reference of many short contigs (one longer one, with enough reads to
// fill several blocks) and a sorted, indexed BAM over it made by samtools:
// 0 to 3 reads per short contig and a few reads without coordinates.
void writeManyContigs(const TempDir& tmp, int contigs) {
    std::string fa, sam = "@HD\tVN:1.6\tSO:unsorted\n";
    std::vector<std::string> seqs;
    uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7fff; };
    for (int i = 1; i <= contigs; ++i) {
        std::string s(i == 7 ? 30000 : 200 + (i * 37) % 500, 'A');
        for (char& c : s) c = "ACGT"[next() & 3];
        fa += ">s" + std::to_string(i) + "\n" + s + "\n";
        sam += "@SQ\tSN:s" + std::to_string(i) + "\tLN:" + std::to_string(s.size()) + "\n";
        seqs.push_back(s);
    }
    const std::string qual(60, 'F');
    int serial = 0;
    for (int i = 1; i <= contigs; ++i) {
        const std::string& s = seqs[i - 1];
        const int reads = i == 7 ? 700 : i % 4;
        for (int k = 0; k < reads; ++k) {
            const size_t pos = next() % (s.size() - 60);
            sam += "r" + std::to_string(++serial) + "\t" + (next() & 1 ? "16" : "0") + "\ts" + std::to_string(i) + "\t" +
                   std::to_string(pos + 1) + "\t60\t60M\t*\t0\t0\t" + s.substr(pos, 60) + "\t" + qual + "\n";
        }
    }
    for (int k = 0; k < 5; ++k)
        sam += "u" + std::to_string(k) + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + seqs[0].substr(k, 60) + "\t" + qual + "\n";
    testutil::writeFile(tmp.file("ref.fa"), fa);
    testutil::writeFile(tmp.file("in.sam"), sam);
    run("cd '" + tmp.path + "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>&1 && samtools index in.bam");
}

}  // namespace

// An output that is one of the run's inputs (by any name) or whose index
// would overwrite an input's index is refused before anything is written.
TEST(ReadWriterRun, OutputOverAnInputIsRefused) {
    TempDir tmp;
    smallReference(tmp.path);
    ASSERT_TRUE(bamtest::samToBam(smallSam(50), tmp.file("x.bam")));
    // y.bam indexed as y.bai, the name an output "y" would give its index.
    run("cd '" + tmp.path + "' && cp x.bam y.bam && samtools index -o y.bai y.bam && ln -s x.bam link.bam && " +
        "ln -s x.bam.bai link.bam.bai");
    const std::string bam = readFile(tmp.file("x.bam")), bai = readFile(tmp.file("x.bam.bai"));
    const std::string yBai = readFile(tmp.file("y.bai")), fai = readFile(tmp.file("ref.fa.fai"));
    ASSERT_FALSE(bam.empty() || bai.empty() || yBai.empty() || fai.empty());
    struct Case {
        std::string input, output, written, clash;  // written: the output file named
    } cases[] = {
        {"x.bam", "x.bam", "x.bam", "x.bam"},
        {"x.bam", "./x.bam", "./x.bam", "x.bam"},
        {"x.bam", "link.bam", "link.bam", "x.bam"},
        {"x.bam", tmp.file("x.bam"), tmp.file("x.bam"), "x.bam"},
        {"link.bam", "x.bam", "x.bam", "link.bam"},
        {"x.bam", "x.bam.bai", "x.bam.bai", "x.bam.bai"},
        {"x.bam", "ref.fa", "ref.fa", "ref.fa"},
        {"x.bam", "ref.fa.fai", "ref.fa.fai", "ref.fa.fai"},
        {"y.bam", "y", "y.bai", "y.bai"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        EXPECT_EQ(driver("-t 2 -r ref.fa -i " + c.input + " --algo ReadWriter " + c.output, tmp.path), 1);
        const std::string err = readFile(tmp.file("driver.err"));
        const std::string said = "ReadWriter: output " + c.written + " is the same file as the input " + c.clash;
        EXPECT_NE(err.find(said), std::string::npos) << err;
        EXPECT_EQ(readFile(tmp.file("x.bam")), bam);
        EXPECT_EQ(readFile(tmp.file("x.bam.bai")), bai);
        EXPECT_EQ(readFile(tmp.file("y.bai")), yBai);
        EXPECT_EQ(readFile(tmp.file("ref.fa.fai")), fai);
        struct stat st;
        EXPECT_NE(stat(tmp.file("y").c_str(), &st), 0);
    }
    // A different file of the same name elsewhere is no clash.
    run("mkdir '" + tmp.file("sub") + "'");
    ASSERT_EQ(driver("-t 2 -r ref.fa -i x.bam --algo ReadWriter sub/x.bam", tmp.path), 0)
        << readFile(tmp.file("driver.err"));
    EXPECT_EQ(records(tmp.file("sub/x.bam")), records(tmp.file("x.bam")));
}

// Reads placed past their contig's end are records samtools keeps: the
// output holds every one, in any cut of the genome.
TEST(ReadWriterRun, ReadsPastTheContigEndAreKept) {
    TempDir tmp;
    smallReference(tmp.path);
    std::string sam;
    for (const auto& at : {std::make_pair("c1", 1995), std::make_pair("c1", 2000), std::make_pair("c1", 2003),
                           std::make_pair("c1", 2600), std::make_pair("c2", 1501), std::make_pair("c2", 9000)})
        sam += std::string("past_") + at.first + "_" + std::to_string(at.second) + "\t0\t" + at.first + "\t" +
               std::to_string(at.second) + "\t60\t40M\t*\t0\t0\t" + std::string(40, 'C') + "\t" +
               std::string(40, 'I') + "\n";
    ASSERT_TRUE(bamtest::samToBam(smallSam(100, sam), tmp.file("in.bam")));
    const std::string want = records(tmp.file("in.bam"));
    ASSERT_NE(want.find("past_c2_9000"), std::string::npos);
    const char* runs[] = {"-t 1", "-t 4 --traverse_param 500/100", "-t 3 --traverse_param 1999/1999"};
    for (const char* r : runs) {
        SCOPED_TRACE(r);
        ASSERT_EQ(driver(std::string(r) + " -r ref.fa -i in.bam --algo ReadWriter out.bam", tmp.path), 0)
            << readFile(tmp.file("driver.err"));
        EXPECT_EQ(records(tmp.file("out.bam")), want);
        EXPECT_EQ(run("samtools idxstats '" + tmp.file("out.bam") + "'"),
                  run("samtools idxstats '" + tmp.file("in.bam") + "'"));
    }
}

// An index built before reads were added on a later contig ends the run
// with status 1 and names the index, instead of leaving those reads out.
TEST(ReadWriterRun, StaleIndexEndsTheRun) {
    TempDir tmp;
    smallReference(tmp.path);
    ASSERT_TRUE(bamtest::samToBam(smallSam(20), tmp.file("in.bam")));
    run("cd '" + tmp.path + "' && samtools view -b -o early.bam in.bam c1 && samtools index early.bam && " +
        "cp early.bam.bai in.bam.bai");
    EXPECT_EQ(driver("-t 2 -r ref.fa -i in.bam --algo ReadWriter out.bam", tmp.path), 1);
    const std::string err = readFile(tmp.file("driver.err"));
    EXPECT_NE(err.find("index in.bam.bai does not match in.bam ("), std::string::npos) << err;
    EXPECT_NE(err.find("); rebuild it with samtools index in.bam"), std::string::npos) << err;
    struct stat st;
    EXPECT_NE(stat(tmp.file("out.bam").c_str(), &st), 0);
}

// Thousands of small contigs: each is a shard of its own, yet the output is
// as compact as samtools makes it (small shards share compressed blocks),
// holds the input's records, has a valid index, and does not depend on the
// thread count.
TEST(ReadWriterRun, ManySmallContigs) {
    ASSERT_TRUE(haveDriver()) << "no driver executable at " << kDriver;
    TempDir tmp;
    writeManyContigs(tmp, 3000);
    const std::string in = tmp.file("in.bam");
    ASSERT_EQ(run("samtools view -c '" + in + "'"), "5202\n");
    std::vector<std::string> bodies;
    for (int t : {1, 4}) {
        const std::string dir = tmp.file("t" + std::to_string(t));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(driver("-t " + std::to_string(t) + " -r " + tmp.file("ref.fa") + " -i " + in +
                             " --algo ReadWriter o.bam",
                         dir),
                  0)
            << readFile(dir + "/driver.err");
        // The same header for both, so that the rest can be compared bytewise.
        run("cd '" + tmp.path + "' && samtools view --no-PG -H t1/o.bam > h.sam && samtools reheader --no-PG h.sam '" +
            dir + "/o.bam' > '" + dir + "/same.bam'");
        bodies.push_back(readFile(dir + "/same.bam"));
    }
    EXPECT_TRUE(bodies[0] == bodies[1]) << "the outputs of 1 and 4 threads differ";

    const std::string out = tmp.file("t4/o.bam");
    int st = 0;
    run("samtools quickcheck '" + out + "'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(records(out), records(in));
    run("samtools view -b -o '" + tmp.file("peer.bam") + "' '" + in + "'");
    const double ours = (double)readFile(out).size(), peer = (double)readFile(tmp.file("peer.bam")).size();
    EXPECT_LE(ours, 1.1 * peer) << "ours " << ours << " bytes, samtools " << peer;

    EXPECT_EQ(run("samtools idxstats '" + out + "'"), run("samtools idxstats '" + in + "'"));
    for (const char* r : {"s1", "s3", "s7", "s7:10000-12000", "s8", "s1500:100-300", "s2999", "s3000", "*"})
        EXPECT_EQ(run("samtools view -X '" + out + "' '" + out + ".bai' '" + r + "'"),
                  run("samtools view '" + in + "' '" + r + "'"))
            << r;
}

}  // namespace readwriteralgotest
