// Region assembly on pool threads: the haplotypes, trimmed windows and
// histograms of every region of a D1 stretch do not depend on the number of
// threads or on whether the engine assembles them itself (the haplotype
// caller's and the long-read caller's, which cleans its clips first).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "RegionAssemblyD1.h"
#include "base/TimerStats.h"

namespace {

struct Outcome {
    std::string text;
    AssemblyHistograms hist;
};

Outcome run(const std::vector<std::string>& args, int threads, const char* stage = "Haplotyper") {
    d1asm::Harness h(args, stage);
    Outcome o;
    const auto tasks = h.assemble(d1asm::Stretch{"chr20_10M", 1550000, 1580000}, threads, &o.hist);
    for (const auto& t : tasks) o.text += d1asm::taskText(*t);
    return o;
}

bool sameHistograms(const AssemblyHistograms& a, const AssemblyHistograms& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(RegionAssemblyThreads, SameHaplotypesAndHistogramsOnAnyThreadCount) {
    const std::vector<std::string> metric = {"--output_assemble_metric"};
    const Outcome one = run(metric, 1);
    int64_t regions = 0;
    for (int64_t c : one.hist.hist_org_hcnt) regions += c;
    EXPECT_GT(regions, 5);
    EXPECT_NE(one.text.find(" ref\n"), std::string::npos);
    for (int threads : {2, 8}) {
        const Outcome again = run(metric, threads);
        EXPECT_TRUE(again.text == one.text) << threads << " threads";
        EXPECT_TRUE(sameHistograms(again.hist, one.hist)) << threads << " threads";
    }
    std::vector<std::string> sync = metric;
    sync.insert(sync.end(), {"--assemble_qlen", "0"});
    const Outcome inline0 = run(sync, 8);
    EXPECT_TRUE(inline0.text == one.text);
    EXPECT_TRUE(sameHistograms(inline0.hist, one.hist));
    // The multi-k-mer assembler on the same regions, likewise.
    std::vector<std::string> mk = metric;
    mk.insert(mk.end(), {"--assemble_mode", "9"});
    EXPECT_TRUE(run(mk, 1).text == run(mk, 8).text);
    // The feature-graph assembler with soft-clip extension, likewise.
    std::vector<std::string> fg = metric;
    fg.insert(fg.end(), {"--assemble_mode", "2", "--fg_extend_softclip", "1"});
    const Outcome fg1 = run(fg, 1);
    EXPECT_NE(fg1.text.find(" ref\n"), std::string::npos);
    EXPECT_TRUE(run(fg, 8).text == fg1.text);
}

// The long-read caller prepares its clips on the same threads (STR-error
// clipping, large-insert trimming, anchor padding) before assembling.
TEST(RegionAssemblyThreads, CorvaneCleanedClipsGiveTheSameHaplotypesOnAnyThreadCount) {
    const std::vector<std::string> args = {"--output_assemble_metric", "--trim_str_errors", "1",
                                           "--trim_large_insert", "30", "--anchor_thresh", "10"};
    const Outcome one = run(args, 1, "Corvane");
    EXPECT_NE(one.text.find(" ref\n"), std::string::npos);
    for (int threads : {2, 8}) {
        const Outcome again = run(args, threads, "Corvane");
        EXPECT_TRUE(again.text == one.text) << threads << " threads";
        EXPECT_TRUE(sameHistograms(again.hist, one.hist)) << threads << " threads";
    }
    std::vector<std::string> sync = args;
    sync.insert(sync.end(), {"--assemble_qlen", "0"});
    const Outcome inline0 = run(sync, 8, "Corvane");
    EXPECT_TRUE(inline0.text == one.text);
    EXPECT_TRUE(sameHistograms(inline0.hist, one.hist));
}

// While every thread is busy with work of its own nobody would take a
// region's job: none is queued (queued, it would keep its reads and all read
// after them in memory until the engine got to it). Once threads are idle the
// engine offers them the regions it still holds, and the haplotypes stay
// those of one thread.
TEST(RegionAssemblyThreads, RegionsGoToThePoolOnlyWhileAThreadIsIdle) {
    const d1asm::Stretch stretch{"chr20_10M", 1550000, 1580000};
    const Outcome one = run({}, 1);
    const int threads = 3;
    std::atomic<int> busy{0};
    std::atomic<bool> release{false};
    std::vector<std::future<void>> blockers;
    thread_coop* pool = nullptr;
    size_t tasks = 0, queuedWhileBusy = 0, offeredWhenIdle = 0;
    d1asm::Harness h({});
    const auto out = h.assemble(
        stretch, threads, nullptr,
        [&](thread_coop& p) {
            pool = &p;
            for (int i = 0; i < threads; ++i)
                blockers.push_back(p.enqueue(thread_coop::Task([&] {
                    ++busy;
                    while (!release.load()) std::this_thread::yield();
                })));
            while (busy.load() < threads) std::this_thread::yield();
        },
        [&](Haplotyper::Engine& e) {
            tasks = e.pendingTasks.size();
            for (const auto& t : e.pendingTasks) queuedWhileBusy += t->hasFuture;
            release = true;
            for (auto& b : blockers) b.get();
            const double t0 = wall_seconds();
            while (pool->idleThreads() == 0 && wall_seconds() - t0 < 10) std::this_thread::yield();
            e.reofferTasks();
            for (const auto& t : e.pendingTasks) offeredWhenIdle += t->hasFuture;
        });
    std::string text;
    for (const auto& t : out) text += d1asm::taskText(*t);
    EXPECT_GT(tasks, 5u);
    EXPECT_EQ(queuedWhileBusy, 0u);
    EXPECT_GT(offeredWhenIdle, 0u);
    EXPECT_TRUE(text == one.text);
}
