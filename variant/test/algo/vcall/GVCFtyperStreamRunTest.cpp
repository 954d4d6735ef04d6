// The joint genotyper's streaming path (--io_threads) through the driver on
// the hand-written seam gVCFs: the shard path's VCF for every emit mode,
// thread, I/O and queue setting, interval lists with gaps and --shard parts
// joined; a truncated input or a damaged sample column ends the run without
// output; a core shared with a busy thread does not stall the run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "GVCFtyperFixture.h"
#include "GVCFtyperSeam.h"
#include "TestUtil.h"

namespace {

using namespace gvcfseam;
using testutil::peer;

struct GVCFtyperStreamRunTag {
    static constexpr const char* name = "gvcfstreamrun";
};

class GVCFtyperStreamRun : public SeamSuite<GVCFtyperStreamRunTag> {
protected:
    static testutil::DriverRun run(const std::string& out, const std::string& args, const std::string& inputs) {
        return testutil::runDriver("-r " + kRef + " " + args + " " + out + " " + inputs, dir->path);
    }
    static std::string call(const std::string& name, const std::string& args) {
        const std::string out = dir->file(name);
        const testutil::DriverRun r = run(out, args, fixture->a + " " + fixture->b);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        return gvcffix::body(out);
    }
};


TEST_F(GVCFtyperStreamRun, SameVCFAsTheShardPath) {
    const std::string whole = "--interval " + std::string(kContig) + ":990001-1010000";
    // Targets with gaps inside the deletion, at the seam and between blocks.
    const std::string gaps = "--interval chr20_10M:990001-999998 --interval chr20_10M:1000002-1004999 "
                             "--interval chr20_10M:1005001-1006000 --interval chr20_10M:1008003-1010000";
    struct Case {
        const char* driverArgs;
        const char* stageArgs;
    } cases[] = {
        {"-t 1", "--io_threads 1"},
        {"-t 2", "--io_threads 2"},
        {"-t 8", "--io_threads 8"},
        {"-t 8", "--io_threads 1"},
        {"-t 1", "--io_threads 8"},
        {"-t 8", "--io_threads 2 --io_qdepth 1"},
        {"-t 8", "--io_threads 2 --io_winsize 1000"},
        {"-t 8", "--io_threads 2 --io_minskip 1"},
        {"-t 4 --traverse_param 1000/100", "--io_threads 2"},
        {"-t 4 --traverse_param 1000/100", "--io_threads 2 --io_qdepth 1 --io_winsize 1000 --io_minskip 1"},
        {"-t 4 --traverse_param 100000/1000", "--io_threads 2"},
        // One shard, more threads than shards.
        {"-t 8 --traverse_param 1000000/1000", "--io_threads 4"},
    };
    // Every run at once (they are independent), then the comparisons: per
    // mode and targets the shard path's run, then one per case.
    std::vector<std::string> args, labels;
    for (const char* mode : {"variant", "confident", "all"}) {
        // No interval list: the whole reference, NO_COOR shard included.
        for (const std::string& targets : {whole, gaps, std::string()}) {
            const std::string m = std::string(" --emit_mode ") + mode;
            args.push_back("-t 2 " + targets + " --algo GVCFtyper" + m);
            labels.push_back(std::string(mode) + " " + targets);
            for (const Case& c : cases) {
                args.push_back(std::string(c.driverArgs) + " " + targets + " --algo GVCFtyper " + c.stageArgs + m);
                labels.push_back(std::string(mode) + " " + c.driverArgs + " " + c.stageArgs + " " + targets);
            }
        }
    }
    std::vector<std::string> runs;
    for (const std::string& a : args)
        runs.push_back("-r " + kRef + " " + a + " out.vcf.gz " + fixture->a + " " + fixture->b);
    const std::vector<testutil::DriverRun> done = testutil::runDrivers(runs, dir->path);
    const size_t perTargets = 1 + sizeof cases / sizeof cases[0];
    std::string expected;
    for (size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(done[i].status, 0) << args[i] << "\n" << done[i].err;
        const std::string got = gvcffix::body(dir->file("run" + std::to_string(i) + "/out.vcf.gz"));
        if (i % perTargets == 0) {
            expected = got;
            ASSERT_NE(expected.find("\t1000050\t"), std::string::npos) << labels[i];
        } else {
            EXPECT_TRUE(got == expected) << labels[i];
        }
    }
}

TEST_F(GVCFtyperStreamRun, KeepsPaceOnACoreSharedWithABusyThread) {
    // The run and a spinning thread on one core: a wait that yields instead
    // of blocking loses a time slice per step (2,000 steps here: 6 s, not 0.1 s).
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &mine)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // The driver and the spinner inherit the affinity of this thread.
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    std::atomic<bool> spin{true};
    std::thread busy([&] {
        while (spin.load(std::memory_order_relaxed)) {
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const testutil::DriverRun r =
        run(dir->file("busy.vcf.gz"),
            "-t 2 --traverse_param 1000/100 --interval chr20_10M:900001-1100000 --algo GVCFtyper --io_threads 2",
            fixture->a + " " + fixture->b);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pthread_setaffinity_np(pthread_self(), sizeof mine, &mine);
    spin = false;
    busy.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(seconds, 3);
}

TEST_F(GVCFtyperStreamRun, ShardPartsJoinedGiveTheWholeRun) {
    for (const char* mode : {"variant", "all"}) {
        const std::string m = std::string(" --emit_mode ") + mode;
        const std::string expected =
            call("whole.vcf.gz", "-t 2 --interval chr20_10M:990001-1010000 --algo GVCFtyper" + m);
        // Parts that start mid-contig, one at the seam inside the deletion.
        const std::vector<std::string> parts = {"chr20_10M:990001-1000000", "chr20_10M:1000001-1005000",
                                                "chr20_10M:1005001-1010000"};
        std::string files;
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string out = dir->file("part" + std::to_string(i) + ".vcf.gz");
            const testutil::DriverRun r =
                run(out, "-t 4 --shard " + parts[i] + " --algo GVCFtyper --io_threads 2" + m,
                    fixture->a + " " + fixture->b);
            ASSERT_EQ(r.status, 0) << r.err;
            files += " " + out;
        }
        const std::string joined = dir->file("joined.vcf.gz");
        const testutil::DriverRun r = testutil::runDriver("--algo GVCFtyper --merge " + joined + files, dir->path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(gvcffix::body(joined) == expected) << mode;
    }
}

TEST_F(GVCFtyperStreamRun, FailingReadOrCallEndsTheRunWithoutOutput) {
    // A copy of input B cut in the middle of its compressed data.
    std::string bytes;
    {
        std::ifstream in(fixture->b, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string cut = dir->file("cut.g.vcf.gz");
    testutil::writeFile(cut, bytes.substr(0, bytes.size() * 2 / 3));
    peer("cp " + fixture->b + ".tbi " + cut + ".tbi && echo ok");
    gvcffix::GVCFFile damaged;
    damaged.samples = {"B"};
    damaged.extraHeader = kFormatLines;
    damaged.records = {
        variant(1000050, bases(1000050, 1), "G", "DP=20", "GT:AD:DP:GQ:PL", "0/1:10,10:20:99:400,0,400,430,430,860")};
    const std::string bad = gvcffix::writeGVCF(dir->file("bad.g.vcf.gz"), damaged);
    struct Case {
        std::string input;
        const char* message;
    } cases[] = {{cut, "GVCFtyper"}, {bad, "Inconsistent AD length at chr20_10M:1000050 for sample B"}};
    for (const Case& c : cases) {
        for (const char* threads : {"-t 1", "-t 8"}) {
            const std::string out = dir->file("failed.vcf.gz");
            const auto t0 = std::chrono::steady_clock::now();
            const testutil::DriverRun r =
                run(out, std::string(threads) + " --algo GVCFtyper --io_threads 2", fixture->a + " " + c.input);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_NE(r.status, 0) << c.input << " " << threads;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_LT(seconds, 30) << c.input;
            EXPECT_FALSE(testutil::exists(out + ".tbi")) << c.input << " " << threads;
        }
    }
}

}  // namespace
