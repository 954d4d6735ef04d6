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

class ReadWriterAlgoTest : public testing::Test {
protected:
    void SetUp() override {
        inputs.push_back(BAMHandle::create(kD1.c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.readCache = cache.get();
        ctx.commandLine = "driver -t 2 -i in.bam";
    }
    void TearDown() override {
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }
    std::unique_ptr<ReadWriterAlgo> make(std::vector<std::string> args) {
        args.insert(args.begin(), "ReadWriter");
        std::vector<char*> v = argvOf(args);
        return std::unique_ptr<ReadWriterAlgo>(new ReadWriterAlgo(ctx, (int)args.size(), v.data()));
    }
    std::string error(std::vector<std::string> args) {
        try {
            make(args);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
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
        {"", "out.cram", "CRAM output is not supported"},
        {"CRAM", "out.bam", "CRAM output is not supported"},
        {"sam", "out.bam", "ReadWriter: Invalid output_format sam"},
        {"", "-", "ReadWriter: Don't support using \"-\" as output file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + " " + c.output);
        std::vector<std::string> args;
        if (!c.format.empty()) args = {"--output_format", c.format};
        const std::string out = c.output == "-" ? c.output : tmp.file(c.output);
        args.push_back(out);
        auto a = make(args);  // "-" passes the option parser
        std::string why;
        try {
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

// Runs the driver; returns its exit status.
int driver(const std::string& args, const std::string& dir) {
    int st = 0;
    run("cd '" + dir + "' && '" + kDriver + "' " + args + " >driver.out 2>driver.err", &st);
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
    ASSERT_TRUE(bamtest::variedFlagsBam(varied));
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

TEST(ReadWriterRun, FailedOutputIsAnError) {
    ASSERT_TRUE(haveDriver()) << "no driver executable at " << kDriver;
    TempDir tmp;
    EXPECT_EQ(driver("-t 4 -i " + kD1 + " --algo ReadWriter /dev/full", tmp.path), 255);
    EXPECT_NE(run("cat '" + tmp.file("driver.err") + "'").find("/dev/full"), std::string::npos);
    // CRAM is refused up front, before any part is written.
    EXPECT_EQ(driver("-t 4 -i " + kD1 + " --algo ReadWriter o.cram", tmp.path), 255);
    EXPECT_NE(run("cat '" + tmp.file("driver.err") + "'").find("CRAM output is not supported"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(tmp.file("o.cram").c_str(), &st), 0);
}

// Part files beside the output (no temporary directory) never reuse a
// name that may already be taken, and none is left behind.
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
