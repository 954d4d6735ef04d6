// TNhaplotyper2's region pipeline on a pool: a shard's regions assemble and
// score on pool threads while the engine calls them in region order. The
// records equal those of one region at a time at any pool size, and a
// region that fails reaches the engine with its error while no job outlives
// the engine. Engines of both region callers left in the middle of a shard,
// as when another stage fails, end their pool jobs before they go. On the
// ThreadSanitizer list.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/TNhaplotyper2Fixture.h"

#include "algo/onco/TNhaplotyper2.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngine.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadGroup.h"

// Apart from the file-local names of the other files of a unity batch.
namespace tnhaplotyper2regionpooltest {

using tnh2test::PairFixture;

namespace {

const int kLength = 12000;

char otherBase(char b) { return b == 'A' ? 'C' : 'A'; }

// The engine with its records kept as text.
struct Recorder : TNhaplotyper2::Engine {
    using TNhaplotyper2::Engine::Engine;
    std::vector<std::string> written;
    void writeRecord(VariantContext& vc) override {
        std::string line = std::to_string(vc.POS) + " " + std::string(vc.REF.bases, size_t(vc.REF.length));
        for (const Allele& a : vc.ALT) line += " " + std::string(a.bases, size_t(a.length));
        for (const auto& kv : vc.INFO) {
            line += " " + kv.first + "=";
            for (const std::string& v : kv.second) line += v + ",";
        }
        for (const auto& sample : vc.FORMAT)
            for (const auto& kv : sample.second) {
                line += " " + sample.first + ":" + kv.first + "=";
                for (const std::string& v : kv.second) line += v + ",";
            }
        written.push_back(line);
    }
    // Called after every step.
    std::function<void(Recorder&, Locus)> afterStep;
    void exec(Locus a, Locus b) override {
        TNhaplotyper2::Engine::exec(a, b);
        if (afterStep) afterStep(*this, b);
    }
    size_t pending() const { return pendingRegions_.size(); }
};

// A pair-HMM engine whose every read fails.
struct FailingEngine : PairHMM::Engine {
    void setReadPosition(int, int, uint8_t, uint8_t, uint8_t, uint8_t) override {}
    double compute(int, const uint8_t*, int, const uint8_t*, bool) override {
        throw RuntimeError("pair HMM failed");
    }
};

// Runs f once on each of the pool's n threads.
void onEveryThread(thread_coop& pool, int n, const std::function<void()>& f) {
    std::atomic<int> arrived{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < n; ++i)
        done.push_back(thread_coop::submit(&pool, [&] {
            f();
            ++arrived;
            while (arrived.load() < n) std::this_thread::yield();
        }));
    for (auto& d : done) d.get();
}

struct TNhaplotyper2RegionPool : ::testing::Test {
    PairFixture f{kLength};
    std::unique_ptr<FAHandle> ref;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    Interval bounds{"c1", 0, Locus(kLength)};
    Contig contig{"c1", 0, uint32_t(kLength)};

    // Tumour and normal pairs every 3 bases; a somatic SNP every 700 bases
    // in a third of the tumour reads, so the shard cuts many regions.
    void SetUp() override {
        for (int pos = 0, i = 0; pos + 100 < kLength; pos += 3, ++i) {
            std::map<int, char> change;
            const int site = (pos / 700) * 700 + 350;
            if (i % 3 == 0 && i % 2 && site >= pos && site < pos + 100) change[site] = otherBase(f.ref[size_t(site)]);
            f.add("r" + std::to_string(i), i % 2 ? 0x63 : 0x93, pos, "100M", f.seq(pos, 100, change),
                  std::vector<int>(100, 30), i % 2 ? "T" : "N", pos + 40, i % 2 ? 140 : -140);
        }
        const std::string bam = f.bam();
        ref.reset(new FAHandle((f.dir / "ref.fa").c_str()));
        inputs.push_back(BAMHandle::create(bam.c_str(), nullptr, 1));
    }
    void TearDown() override {
        for (BAMHandle* h : inputs) delete h;
    }

    // Walks the whole contig as one shard in 500-base steps, as the driver
    // does; the records written.
    // A stage's context over the fixture's reference and the given cache.
    AlgoContext contextOf(ReadCache& cache, thread_coop* pool) const {
        AlgoContext ctx;
        ctx.reference = ref.get();
        ctx.readCache = &cache;
        ctx.mode = kModeTraversal;
        ctx.tempDir = f.dir.path;
        ctx.pool = pool;
        return ctx;
    }

    // The whole contig as the context's shard.
    void enterShard(AlgoContext& ctx) const {
        ctx.shard.contig = "c1";
        ctx.shard.start = 0;
        ctx.shard.end = Locus(kLength);
        ctx.shard.interval = &bounds;
        ctx.contig = &contig;
    }

    std::vector<std::string> walk(thread_coop* pool, std::function<void(Recorder&, Locus)> afterStep = nullptr) {
        ReadCache cache(inputs, modifiers);
        AlgoContext ctx = contextOf(cache, pool);
        testutil::ArgVector args({"TNhaplotyper2", "--tumor_sample", "T", "--normal_sample", "N",
                                  "--trim_itr_errors", "0", f.dir / "out.vcf"});
        TNhaplotyper2 stage(ctx, args.argc(), args.argv());
        stage.init();
        enterShard(ctx);
        std::unique_ptr<Recorder> e(new Recorder(ctx, &stage));
        e->afterStep = afterStep;
        cache.setContig("c1");
        e->init();
        for (Locus s = 0; s < Locus(kLength); s += 500) {
            cache.load(e->start, std::min<Locus>(Locus(kLength), s + 500 + 1200));
            e->exec(s, std::min<Locus>(s + 500, Locus(kLength)));
        }
        std::unique_ptr<Algo::Result> r(e->done());
        return e->written;
    }

    // The stage of either region caller over the fixture.
    std::unique_ptr<Algo> stageOf(const std::string& name, AlgoContext& ctx) const {
        std::unique_ptr<Algo> stage;
        if (name == "Haplotyper") {
            testutil::ArgVector args({"Haplotyper", f.dir / "h.vcf"});
            stage.reset(new Haplotyper(ctx, args.argc(), args.argv()));
        } else {
            testutil::ArgVector args({"TNhaplotyper2", "--tumor_sample", "T", "--normal_sample", "N",
                                      "--trim_itr_errors", "0", f.dir / "t.vcf"});
            stage.reset(new TNhaplotyper2(ctx, args.argc(), args.argv()));
        }
        stage->init();
        return stage;
    }

    // Walks the whole shard with stage's engine and ends it, as the driver
    // does; a throw leaves the engine the way the walker does after a failure.
    void walkWhole(Algo& stage, ReadCache& cache, AlgoContext& ctx) {
        enterShard(ctx);
        Algo::Engine* e = stage.newEngine(ctx);
        cache.setContig("c1");
        try {
            e->init();
            for (Locus s = 0; s < Locus(kLength); s += 500) {
                cache.load(e->start, std::min<Locus>(Locus(kLength), s + 500 + 1200));
                e->exec(s, std::min<Locus>(s + 500, Locus(kLength)));
            }
            std::unique_ptr<Algo::Result> r(e->done());
        } catch (...) {
            e->abandon();
            stage.deleteEngine(e);
            throw;
        }
        stage.deleteEngine(e);
    }

    // Walks the first `steps` steps of the shard with stage's engine, then
    // leaves it the way the walker does after a failure.
    void leaveMidShard(Algo& stage, ReadCache& cache, AlgoContext& ctx, int steps) {
        enterShard(ctx);
        Algo::Engine* e = stage.newEngine(ctx);
        cache.setContig("c1");
        e->init();
        for (Locus s = 0; s < Locus(steps) * 500; s += 500) {
            cache.load(e->start, std::min<Locus>(Locus(kLength), s + 500 + 1200));
            e->exec(s, s + 500);
        }
        e->abandon();
        stage.deleteEngine(e);
    }
};

}  // namespace

TEST_F(TNhaplotyper2RegionPool, EnginesLeftMidShardEndTheirJobsFirst) {
    thread_coop pool;
    pool.start(4);
    for (const char* name : {"TNhaplotyper2", "Haplotyper"}) {
        SCOPED_TRACE(name);
        for (int steps : {3, 7, 12}) {
            ReadCache cache(inputs, modifiers);
            AlgoContext ctx = contextOf(cache, &pool);
            std::unique_ptr<Algo> stage = stageOf(name, ctx);
            leaveMidShard(*stage, cache, ctx, steps);
        }
    }
    pool.stop();
}

TEST_F(TNhaplotyper2RegionPool, PooledRegionsWriteWhatOneRegionAtATimeWrites) {
    const std::vector<std::string> serial = walk(nullptr);
    ASSERT_GE(serial.size(), 10u);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        thread_coop pool;
        pool.start(threads);
        const std::vector<std::string> pooled = walk(&pool);
        pool.stop();
        EXPECT_EQ(pooled, serial);
    }
}

// While every thread is busy with work of its own, nobody would take a
// region's job: the engine does its regions itself as they come and holds
// none back (held, they keep their reads and all read after them in memory).
// Once threads run out of work the engine hands regions to them, and the
// records stay those of one region at a time.
TEST_F(TNhaplotyper2RegionPool, RegionsStayWithTheEngineWhileThreadsAreBusyAndGoToThemWhenIdle) {
    const std::vector<std::string> serial = walk(nullptr);
    const int threads = 3;
    thread_coop pool;
    pool.start(threads);
    std::atomic<bool> release{false};
    std::atomic<int> busy{0};
    std::vector<std::future<void>> blockers;
    for (int i = 0; i < threads; ++i)
        blockers.push_back(thread_coop::submit(&pool, [&] {
            ++busy;
            while (!release.load()) std::this_thread::yield();
        }));
    while (busy.load() < threads) std::this_thread::yield();
    size_t heldWhileBusy = 0, busySteps = 0;
    // Offers counted, not sampled after a step: an offered region can be
    // done and gone by then.
    const TimerStats* offers = TimerStats::lookup("region_offer");
    const TimerStats* reoffers = TimerStats::lookup("region_reoffer");
    auto offered = [&] { return offers->calls() + reoffers->calls(); };
    const uint64_t before = offered();
    uint64_t atRelease = 0;
    const Locus releaseAt = 5000;
    const std::vector<std::string> pooled = walk(&pool, [&](Recorder& e, Locus end) {
        if (!release.load()) {
            heldWhileBusy = std::max(heldWhileBusy, e.pending());
            ++busySteps;
        }
        if (end >= releaseAt && !release.exchange(true)) {
            atRelease = offered();
            for (auto& b : blockers) b.get();
            const double t0 = wall_seconds();
            while (pool.idleThreads() == 0 && wall_seconds() - t0 < 10) std::this_thread::yield();
        }
    });
    pool.stop();
    EXPECT_EQ(pooled, serial);
    EXPECT_GE(busySteps, 8u);
    EXPECT_EQ(heldWhileBusy, 0u);
    EXPECT_EQ(atRelease, before);
    EXPECT_GT(offered(), atRelease);
}

// Both region callers: a region failing while the engine waits on an older
// region's job must not free that region under the job.
TEST_F(TNhaplotyper2RegionPool, FailedRegionReachesTheEngineAndNoJobOutlivesIt) {
    const int threads = 4;
    thread_coop pool;
    pool.start(threads);
    onEveryThread(pool, threads, [] { PairHMM::setThreadEngines(new FailingEngine, nullptr); });
    PairHMM::setThreadEngines(new FailingEngine, nullptr);
    for (const char* name : {"TNhaplotyper2", "Haplotyper"}) {
        SCOPED_TRACE(name);
        ReadCache cache(inputs, modifiers);
        AlgoContext ctx = contextOf(cache, &pool);
        std::unique_ptr<Algo> stage = stageOf(name, ctx);
        try {
            walkWhole(*stage, cache, ctx);
            ADD_FAILURE() << "the failing pair HMM went unnoticed";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("pair HMM failed"), std::string::npos) << e.what();
        }
    }
    onEveryThread(pool, threads, [] { PairHMM::setThreadEngines(nullptr, nullptr); });
    PairHMM::setThreadEngines(nullptr, nullptr);
    pool.stop();
}

}  // namespace tnhaplotyper2regionpooltest
