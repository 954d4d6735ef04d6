#include "driver/DriverOptions.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "readdata/IntervalList.h"
#include "readdata/filters/ReadFilterRegistry.h"
#include "readdata/ReadGroupModifier.h"

namespace {

// A filter that accepts only "tag=<two letters>" as settings.
class TagTestFilter : public ReadFilter {
public:
    explicit TagTestFilter(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override { return read; }
    bool parse(const char* settings) {
        if (!settings) return true;
        std::string s(settings);
        if (s.size() == 6 && s.compare(0, 4, "tag=") == 0) {
            tag = s.substr(4);
            return true;
        }
        fprintf(stderr, "%s: bad settings %s\n", name.c_str(), settings);
        return false;
    }
    ReadTransform* clone(FAHandle*) const override { return new TagTestFilter(*this); }
    static void printHelp(const char* name) { fprintf(stderr, "help of %s\n", name); }
    std::string tag;
};

TemplateReadFilterBuilder<TagTestFilter> g_tagFilter("TagTestFilter");

struct Outcome {
    int status = -1;  // -1: parse returned
    std::string err;
    std::string out;
    std::unique_ptr<DriverOptions> opts;
};

Outcome parseArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "driver");
    ArgVector av(args);
    Outcome o;
    o.opts.reset(new DriverOptions());
    OptionTable table(driverOptionTable);
    DriverExitGuard guard;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
        o.opts->parse(table, av.argc(), av.argv());
    } catch (const DriverExitCalled& e) {
        o.status = e.status;
    } catch (const std::exception& e) {
        o.status = -2;
        fprintf(stderr, "exception: %s\n", e.what());
    }
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

void release(DriverOptions& o) {
    for (ReadFilter* f : o.readFilters) delete f;
    for (ReadGroupModifier* m : o.readGroupModifiers) delete m;
    delete o.intervals;
    o.readFilters.clear();
    o.readGroupModifiers.clear();
    o.intervals = nullptr;
}

class DriverOptionsTest : public testing::Test {
protected:
    void SetUp() override {
        const char* t = getenv("QUANDREL_TMPDIR");
        if (t) saved.reset(new std::string(t));
        unsetenv("QUANDREL_TMPDIR");
    }
    void TearDown() override {
        if (saved) setenv("QUANDREL_TMPDIR", saved->c_str(), 1);
        else unsetenv("QUANDREL_TMPDIR");
    }
    std::unique_ptr<std::string> saved;
};

TEST_F(DriverOptionsTest, AcceptedOptions) {
    const std::string job = "/job" + std::to_string(getpid());
    const int nprocs = get_nprocs();
    struct Case {
        std::vector<std::string> args;
        std::function<void(const DriverOptions&)> check;
    };
    const Case cases[] = {
        {{}, [&](const DriverOptions& o) {
             EXPECT_EQ(o.mode, 2);
             EXPECT_EQ(o.threads, 1);
             EXPECT_EQ(o.tempDir, "");
             EXPECT_EQ(o.traverseLength, 1000000u);
             EXPECT_EQ(o.traverseStep, 1000u);
             EXPECT_EQ(o.schedulerMemoryCapacity, 6442450944ULL);
             EXPECT_EQ(o.intraStealPolicy, 1);
             EXPECT_EQ(o.interStealPolicy, 2);
             EXPECT_EQ(o.commandLine, "driver");
         }},
        {{"-r", "ref.fa"}, [&](const DriverOptions& o) {
             EXPECT_EQ(o.mode, 0);
             EXPECT_EQ(o.threads, nprocs);
             EXPECT_EQ(o.reference, "ref.fa");
         }},
        {{"-r", "ref.fa", "--shard", "chr1:1-100", "--shard", "chr2"}, [&](const DriverOptions& o) {
             EXPECT_EQ(o.mode, 1);
             EXPECT_EQ(o.shards.size(), 2u);
         }},
        {{"--passthru", "-i", "a.bam", "-i", "b.bam", "-t", "3"}, [&](const DriverOptions& o) {
             EXPECT_EQ(o.mode, 2);
             EXPECT_EQ(o.threads, 3);
             EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.bam", "b.bam"}));
         }},
        {{"--help", "--passthru"}, [&](const DriverOptions& o) { EXPECT_EQ(o.mode, 2); }},
        {{"--passthru", "-h", "-r", "x"}, [&](const DriverOptions& o) { EXPECT_EQ(o.mode, 31); }},
        {{"--scheduler_memory_capacity", "512M"}, [&](const DriverOptions& o) { EXPECT_EQ(o.schedulerMemoryCapacity, 536870912u); }},
        {{"--scheduler_memory_capacity", "2g"}, [&](const DriverOptions& o) { EXPECT_EQ(o.schedulerMemoryCapacity, 2147483648u); }},
        {{"--scheduler_memory_capacity", "100"}, [&](const DriverOptions& o) { EXPECT_EQ(o.schedulerMemoryCapacity, 100u); }},
        {{"--scheduler_memory_capacity", "3kb"}, [&](const DriverOptions& o) { EXPECT_EQ(o.schedulerMemoryCapacity, 3072u); }},
        {{"--traverse_param", "500000/500"}, [&](const DriverOptions& o) {
             EXPECT_EQ(o.traverseLength, 500000u);
             EXPECT_EQ(o.traverseStep, 500u);
         }},
        {{"--traverse_param", "500000"}, [&](const DriverOptions& o) {
             EXPECT_EQ(o.traverseLength, 500000u);
             EXPECT_EQ(o.traverseStep, 1000u);
         }},
        {{"--traverse_param", "7/7"}, [&](const DriverOptions& o) { EXPECT_EQ(o.traverseStep, 7u); }},
        {{"--intra_traverse_group_steal_policy", "LAST", "--inter_traverse_group_steal_policy", "Least"},
         [&](const DriverOptions& o) {
             EXPECT_EQ(o.intraStealPolicy, 1);
             EXPECT_EQ(o.interStealPolicy, 0);
         }},
        {{"--intra_traverse_group_steal_policy", "first", "--inter_traverse_group_steal_policy", "MOST"},
         [&](const DriverOptions& o) {
             EXPECT_EQ(o.intraStealPolicy, 0);
             EXPECT_EQ(o.interStealPolicy, 1);
         }},
        {{"--traverse_group_ref_len", "0", "--traverse_group_ref_gap", "-4", "--scheduler_capacity", "12"},
         [&](const DriverOptions& o) {
             EXPECT_EQ(o.traverseGroupRefLen, 1);
             EXPECT_EQ(o.traverseGroupRefGap, -4);
             EXPECT_EQ(o.schedulerCapacity, 12);
         }},
        {{"--temp_dir", "/scratch"}, [&](const DriverOptions& o) { EXPECT_EQ(o.tempDir, "/scratch" + job); }},
        {{"--cram_read_options", "decode_md=0,x=1,decode_md=1", "--skip_no_coor"}, [&](const DriverOptions& o) {
             EXPECT_EQ(o.cramReadOptions, (std::map<std::string, std::string>{{"decode_md", "1"}, {"x", "1"}}));
             EXPECT_EQ(o.skipNoCoor, 1);
         }},
        {{"--interval", "chr1:100-200", "--interval", "chr1:205-300", "--interval_padding", "10"},
         [&](const DriverOptions& o) {
             ASSERT_NE(o.intervals, nullptr);
             std::map<std::string, std::vector<Interval>> iv;
             o.intervals->getIntervals(iv);
             ASSERT_EQ(iv["chr1"].size(), 1u);  // padded pieces overlap and merge
             EXPECT_EQ(iv["chr1"][0].start, 89u);
             EXPECT_EQ(iv["chr1"][0].end, 310u);
         }},
        {{"--interval", "chr2:100-200", "--interval_padding", "10"}, [&](const DriverOptions& o) {
             std::map<std::string, std::vector<Interval>> iv;
             o.intervals->getIntervals(iv);
             ASSERT_EQ(iv["chr2"].size(), 1u);
             EXPECT_EQ(iv["chr2"][0].start, 89u);
             EXPECT_EQ(iv["chr2"][0].end, 210u);
         }},
        {{"--read_filter", "TagTestFilter,tag=XY", "--read_filter", "TagTestFilter"}, [&](const DriverOptions& o) {
             ASSERT_EQ(o.readFilters.size(), 2u);
             EXPECT_EQ(static_cast<TagTestFilter*>(o.readFilters[0])->tag, "XY");
             EXPECT_EQ(o.readFilters[0]->name, "TagTestFilter");
         }},
        {{"--replace_rg", "rg1=ID:new", "-i", "a.bam", "-i", "b.bam", "--replace_rg", "rg2=ID:two", "-i", "c.bam"},
         [&](const DriverOptions& o) {
             ASSERT_EQ(o.readGroupModifiers.size(), 2u);
             EXPECT_EQ(o.readGroupModifiers[0]->input(), 0);
             EXPECT_EQ(o.readGroupModifiers[1]->input(), 2);
         }},
        {{"--progress", "0"}, [&](const DriverOptions&) { EXPECT_EQ(progressLevel, 0); }},
        {{"-i", "https://user:secret@host/x.bam?X-Amz-Signature=abc&part=1", "-t", "2"},
         [&](const DriverOptions& o) {
             EXPECT_EQ(o.commandLine, "driver -i https://REDACTED@host/x.bam?X-Amz-Signature=REDACTED&part=1 -t 2");
             EXPECT_EQ(o.inputs[0], "https://user:secret@host/x.bam?X-Amz-Signature=abc&part=1");
         }},
    };
    for (const Case& c : cases) {
        Outcome o = parseArgs(c.args);
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        ASSERT_EQ(o.status, -1) << o.err;
        c.check(*o.opts);
        release(*o.opts);
    }
    progressLevel = 1;
}

TEST_F(DriverOptionsTest, TempDirFromEnvironment) {
    const std::string job = "/job" + std::to_string(getpid());
    setenv("QUANDREL_TMPDIR", "/envroot", 1);
    EXPECT_EQ(parseArgs({}).opts->tempDir, "/envroot" + job);
    EXPECT_EQ(parseArgs({"--temp_dir", "/opt"}).opts->tempDir, "/opt" + job);
}

TEST_F(DriverOptionsTest, RejectedOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // expected at the end of standard error
    };
    const Case cases[] = {
        {{"-t", "0"}, "Invalid thread count 0\n"},
        {{"-t", "many"}, "Invalid thread count many\n"},
        {{"-t", "-2"}, "Invalid thread count -2\n"},
        {{"--intra_traverse_group_steal_policy", "least"},
         "Invalid --intra_traverse_group_steal_policy least, first/last/random expected\n"},
        {{"--inter_traverse_group_steal_policy", "last"},
         "Invalid --inter_traverse_group_steal_policy last, least/most/random expected\n"},
        {{"--scheduler_memory_capacity", "10T"}, "Invalid --scheduler_memory_capacity 10T\n"},
        {{"--scheduler_memory_capacity", "-5M"}, "Invalid --scheduler_memory_capacity -5M\n"},
        {{"--scheduler_memory_capacity", "G"}, "Invalid --scheduler_memory_capacity G\n"},
        {{"--traverse_param", "0/0"}, "Invalid --traverse_param 0/0, LENGTH/STEP with 0 < STEP <= LENGTH expected\n"},
        {{"--traverse_param", "100/0"}, "Invalid --traverse_param 100/0, LENGTH/STEP with 0 < STEP <= LENGTH expected\n"},
        {{"--traverse_param", "100/200"}, "Invalid --traverse_param 100/200, LENGTH/STEP with 0 < STEP <= LENGTH expected\n"},
        {{"--traverse_param", "500"}, "Invalid --traverse_param 500, LENGTH/STEP with 0 < STEP <= LENGTH expected\n"},
        {{"--traverse_param", "x/y"}, "Invalid --traverse_param x/y, LENGTH/STEP with 0 < STEP <= LENGTH expected\n"},
        {{"--traverse_param", "-1/1"}, "Invalid --traverse_param -1/1, LENGTH/STEP with 0 < STEP <= LENGTH expected\n"},
        {{"-r", "ref.fa", "stray"}, "driver: extra argument \"stray\"\n"},
        {{"--shard", "chr1:1-10"}, "Non-sharded mode with --shard options\n"},
        {{"-r", "ref.fa", "--passthru", "--shard", "chr1:1-10"}, "Non-sharded mode with --shard options\n"},
        {{"-i", "a.bam", "-i", "-"}, "driver: Don't support \"-\" as input file name\n"},
        {{"--read_filter", "NoSuchFilter,a=1"}, "Unknown ReadFilter NoSuchFilter\nError: Invalid read filter string \"NoSuchFilter,a=1\"\n"},
        {{"--read_filter", "TagTestFilter,tag=TOOLONG"},
         "TagTestFilter: bad settings tag=TOOLONG\nError: Invalid read filter string \"TagTestFilter,tag=TOOLONG\"\n"},
        {{"-q", "/nonexistent/table.txt"}, "Error: Invalid QualCal table \"/nonexistent/table.txt\"\n"},
        {{"--interval", "/nonexistent/targets.bed"},
         "Cannot read interval file /nonexistent/targets.bed: No such file or directory\n"},
        {{"--interval", "targets.interval_list"},
         "Cannot read interval file targets.interval_list: No such file or directory\n"},
        {{"--interval", "./targets"}, "Cannot read interval file ./targets: No such file or directory\n"},
        {{"--interval", ""}, "Invalid --interval \"\"\n"},
        {{"--interval", ",,"}, "Invalid --interval \",,\"\n"},
        {{"--interval", "chr1:200-100"}, "Failed to parse interval string chr1:200-100\n"},
        {{"--no_such_option"}, "Unknown option\n"},
        {{"-r"}, "Unknown option\n"},
    };
    for (const Case& c : cases) {
        Outcome o = parseArgs(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(o.status, 1) << o.err;
        if (c.message == "Unknown option\n") {
            // getopt's own line, ours, then the usage.
            EXPECT_NE(o.err.find("Unknown option\nUsage: driver [options]"), std::string::npos) << o.err;
        } else {
            ASSERT_GE(o.err.size(), c.message.size()) << o.err;
            EXPECT_EQ(o.err.substr(o.err.size() - c.message.size()), c.message);
        }
        release(*o.opts);
    }
}

TEST_F(DriverOptionsTest, ReplaceRgWarning) {
    Outcome o = parseArgs({"-i", "a.bam", "--replace_rg", "rg1=ID:late"});
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.err, "Error: Warning: No input BAM is after option --replace_rg rg1=ID:late\n");
    release(*o.opts);
    o = parseArgs({"--replace_rg", "rg1=ID:early", "-i", "a.bam"});
    EXPECT_EQ(o.err, "");
    release(*o.opts);
}

TEST_F(DriverOptionsTest, EndingOptions) {
    Outcome v = parseArgs({"--version", "-t", "0"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string(QUANDREL_VERSION) + "\n");
    Outcome q = parseArgs({"--query_error_format"});
    EXPECT_EQ(q.status, 0);
    EXPECT_NE(q.err.find("Invalid thread count %s"), std::string::npos);
    Outcome h = parseArgs({"--help", "algo"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err.compare(0, 18, "\nAvailable algos:\n"), 0) << h.err;
    Outcome u = parseArgs({"--help", "no_topic", "x"});
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(u.err.compare(0, 24, "Unknown --help no_topic\n"), 0) << u.err;
}

TEST_F(DriverOptionsTest, ReadableIntervalFileIsLoaded) {
    testutil::TempDir dir("drvopt.");
    const std::string bed = dir.file("t.bed");
    testutil::writeFile(bed, "chr1\t10\t20\nchr1\t15\t40\n");
    Outcome o = parseArgs({"--interval", bed});
    ASSERT_EQ(o.status, -1) << o.err;
    std::map<std::string, std::vector<Interval>> iv;
    o.opts->intervals->getIntervals(iv);
    ASSERT_EQ(iv["chr1"].size(), 1u);
    EXPECT_EQ(iv["chr1"][0].start, 10u);
    EXPECT_EQ(iv["chr1"][0].end, 40u);
    release(*o.opts);
}

}  // namespace
