// The joint genotyper's streaming path (--io_threads). In process: how the
// streamer cuts, drops and queues tasks, its I/O thread count and the gate
// that keeps the workers a few shards ahead. The runs through the driver are
// in GVCFtyperStreamRunTest.cpp (this file also runs under ThreadSanitizer,
// whose build has no driver).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GVCFtyperFixture.h"
#include "GVCFtyperSeam.h"
#include "TestUtil.h"
#include "algo/vcall/GVCFtyper.h"
#include "algo/vcall/GVCFtyperStreamer.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"

namespace {

using namespace gvcfseam;
using testutil::peer;

// A stage with its streamer, driven by hand instead of the driver.
class GVCFtyperStreamer : public testing::Test {
protected:
    void SetUp() override {
        reference.reset(new FAHandle(kRef.c_str()));
        pool.start(2);
        ctx.reference = reference.get();
        ctx.pool = &pool;
        ctx.mode = kModeTraversal;
    }
    void TearDown() override {
        stage.reset();
        pool.setRunning(false);
        pool.stop();
    }
    // Input files of records (one sample each), the stage built and
    // initialised with the given options.
    GVCFtyper& make(const std::vector<std::vector<std::string>>& inputs, std::vector<std::string> options) {
        std::vector<std::string> args = {"GVCFtyper"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(tmp.file("out.vcf.gz"));
        for (size_t i = 0; i < inputs.size(); ++i) {
            gvcffix::GVCFFile f;
            f.samples = {"S" + std::to_string(i)};
            f.extraHeader = kFormatLines;
            f.records = inputs[i];
            args.push_back(gvcffix::writeGVCF(tmp.file("in" + std::to_string(i) + ".g.vcf.gz"), f));
        }
        testutil::ArgVector v(args);
        optind = 1;
        stage.reset(new GVCFtyper(ctx, v.argc(), v.argv()));
        stage->init();
        return *stage;
    }
    // Occupies every calling thread until the gate opens.
    static void hold(GVCFtyper::Streamer& s, std::shared_future<void> gate) {
        std::vector<std::promise<void>> started(size_t(s.callPool.threadCount()));
        for (std::promise<void>& p : started)
            thread_coop::submit(&s.callPool, [&p, gate] {
                p.set_value();
                gate.wait();
            });
        for (std::promise<void>& p : started) p.get_future().wait();
    }
    Shard shard(Locus start, Locus end, int serial) {
        Shard s;
        s.contig = kContig;
        s.start = start;
        s.end = end;
        s.serial = serial;
        return s;
    }

    testutil::TempDir tmp{"gvcfstream"};
    std::unique_ptr<FAHandle> reference;
    thread_coop pool;
    AlgoContext ctx;
    std::unique_ptr<GVCFtyper> stage;
};

// One sample: a SNP at 999,500, then a 6-base deletion at 999,998 (1-based;
// 0-based 999,997-1,000,003) in blocks from 990,001 to 1,010,000.
std::vector<std::string> snpAndDeletion() {
    const std::string del = bases(999998, 6);
    const char* het = "0/1:10,10,0:20:99:400,0,400,430,430,860";
    return {block(990001, 999499),
            variant(999500, bases(999500, 1), otherBase(999500), "DP=20", "GT:AD:DP:GQ:PL", het),
            block(999501, 999997),
            variant(999998, del, del.substr(0, 1), "DP=20", "GT:AD:DP:GQ:PL", het),
            block(1000004, 1010000)};
}

// A 700-base deletion at 999,400 (1-based; 0-based 999,399-1,000,100) in
// blocks: a cut far back from a step's end.
std::vector<std::string> longDeletion() {
    const std::string del = bases(999400, 701);
    return {block(990001, 999399),
            variant(999400, del, del.substr(0, 1), "DP=20", "GT:AD:DP:GQ:PL",
                    "0/1:10,10,0:20:99:400,0,400,430,430,860"),
            block(1000101, 1010000)};
}

TEST_F(GVCFtyperStreamer, CutsDropsAndCarriesTasks) {
    enum Records { kBlocks, kSnpAndDeletion, kLongDeletion };
    struct Case {
        const char* what;
        const char* mode;
        Records records;
        std::vector<uint32_t> steps;
        // After the submit: queued tasks' (end, callEnd), the loading task.
        std::vector<std::pair<Locus, Locus>> queued;
        Locus loadingStart, loadingEnd;
    } cases[] = {
        {"variant mode, only blocks: the task is dropped", "variant", kBlocks, {999000, 999500, 1000000}, {},
         999500, 1000000},
        {"a deletion two positions before the end moves the cut to its start; steps ending before it are skipped",
         "variant", kSnpAndDeletion, {999000, 999999, 1000000, 1000002, 1000010}, {{999999, 999997}}, 999997,
         1000010},
        {"a deletion at the task's first position reaching past its end: dropped, the next starts there",
         "variant", kSnpAndDeletion, {999997, 999999, 1000001, 1000010}, {}, 999997, 1000010},
        {"a block past the end in confident mode: the last position moves to the next task, which reaches the "
         "block's end",
         "confident", kBlocks, {999000, 999600, 1000000, 1010000, 1010100}, {{999600, 999599}, {1010000, 1010000}},
         1010000, 1010100},
        // The step after the cut was read ahead from nearer the end than the
        // cut: it is read again from the cut.
        {"a cut 601 bases before the end: the next task starts at the deletion and calls it", "variant",
         kLongDeletion, {999000, 1000000, 1001000, 1002000}, {{1001000, 1000100}}, 1001000, 1002000},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> records = c.records == kSnpAndDeletion ? snpAndDeletion()
                                                 : c.records == kLongDeletion ? longDeletion()
                                                                              : std::vector<std::string>{
                                                                                    block(990001, 1010000)};
        GVCFtyper& g = make({records}, {"--io_threads", "1", "--emit_mode", c.mode, "--io_qdepth", "100"});
        GVCFtyper::Streamer& s = *g.streamer;
        // The calling threads wait, so that queued tasks stay queued.
        std::promise<void> release;
        hold(s, release.get_future().share());
        s.waitTurn(shard(c.steps.front(), c.steps.back(), 0));
        s.submit(shard(c.steps.front(), c.steps.back(), 0), c.steps);
        std::vector<std::pair<Locus, Locus>> queued;
        for (const auto& t : s.tasks) queued.emplace_back(t->end, t->callEnd.load());
        EXPECT_EQ(queued, c.queued) << c.what;
        EXPECT_TRUE(s.loading->contig) << c.what;
        EXPECT_EQ(s.loading->start, c.loadingStart) << c.what;
        EXPECT_EQ(s.loading->end, c.loadingEnd) << c.what;
        release.set_value();
        g.close();
        if (c.records == kLongDeletion) {
            const std::vector<std::string> out = testutil::lines(peer("bcftools view -H " + tmp.file("out.vcf.gz")));
            ASSERT_EQ(out.size(), 1u) << c.what;
            EXPECT_NE(out[0].find("\t999400\t"), std::string::npos) << c.what;
        }
    }
}

TEST_F(GVCFtyperStreamer, OneIOThreadPerInputAtMostAndQueueDepth) {
    const std::vector<std::string> records = snpAndDeletion();
    GVCFtyper& g = make({records, records, records}, {"--io_threads", "8", "--io_qdepth", "1"});
    GVCFtyper::Streamer& s = *g.streamer;
    EXPECT_EQ(s.ioThreadCount, 3);
    EXPECT_EQ(s.ioPool.threadCount(), 3);
    std::vector<uint32_t> steps;
    for (uint32_t p = 999000; p <= 1001000; p += 100) steps.push_back(p);
    s.waitTurn(shard(999000, 1001000, 0));
    s.submit(shard(999000, 1001000, 0), steps);
    EXPECT_LE(s.tasks.size(), 1u);
    g.close();
    EXPECT_EQ(testutil::lines(peer("bcftools view -H " + tmp.file("out.vcf.gz"))).size(), 2u);
}

TEST_F(GVCFtyperStreamer, ShardPastTheMinimumSkipFlushesTheQueue) {
    // A shard that starts more than --io_minskip bases after the last load
    // writes every queued task first; one at exactly that distance does not.
    struct Case {
        Locus gap;
        bool flushed;
    } cases[] = {{2000, false}, {2001, true}};
    for (const Case& c : cases) {
        GVCFtyper& g = make({snpAndDeletion()}, {"--io_threads", "1", "--io_qdepth", "100"});
        GVCFtyper::Streamer& s = *g.streamer;
        std::promise<void> release;
        hold(s, release.get_future().share());
        const std::vector<uint32_t> steps = {999000, 999999, 1000000, 1000002, 1000010};
        s.waitTurn(shard(steps.front(), steps.back(), 0));
        s.submit(shard(steps.front(), steps.back(), 0), steps);
        if (s.loading->contig) s.dispatch(*s.loading);
        ASSERT_FALSE(s.tasks.empty()) << c.gap;
        const size_t queued = s.tasks.size();
        const int32_t flushes = s.flushes;
        const Locus next = s.minLoadEnd + c.gap;
        // Writing the queue waits for its calls: the held threads go on a
        // moment after the submit has begun.
        std::future<void> releaser;
        if (c.flushed)
            releaser = std::async(std::launch::async, [&release] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                release.set_value();
            });
        s.waitTurn(shard(next, next + 100, 1));
        s.submit(shard(next, next + 100, 1), {next, next + 100});
        EXPECT_EQ(s.flushes, c.flushed ? flushes + int32_t(queued) : flushes) << c.gap;
        EXPECT_EQ(s.tasks.empty(), c.flushed) << c.gap;
        if (c.flushed)
            releaser.get();
        else
            release.set_value();
        g.close();
        // The SNP and the deletion are written either way.
        EXPECT_EQ(testutil::lines(peer("bcftools view -H " + tmp.file("out.vcf.gz"))).size(), 2u) << c.gap;
    }
}

TEST_F(GVCFtyperStreamer, SeventhShardWaitsForTheMerger) {
    GVCFtyper& g = make({snpAndDeletion()}, {"--io_threads", "1"});
    GVCFtyper::Streamer& s = *g.streamer;
    // Results of shards 0-5 wait for the merger; shard 7 waits for 6's turn.
    for (int k = 0; k < 6; ++k) s.waitTurn(shard(990000 + Locus(k) * 100, 990100 + Locus(k) * 100, k));
    std::future<void> seventh = std::async(std::launch::async, [&] { s.waitTurn(shard(990600, 990700, 6)); });
    EXPECT_EQ(seventh.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    s.submit(shard(990000, 990100, 0), {});
    EXPECT_EQ(seventh.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int k = 1; k < 7; ++k) s.submit(shard(990000 + Locus(k) * 100, 990100 + Locus(k) * 100, k), {});
    g.close();
}

}  // namespace
