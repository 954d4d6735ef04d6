#include "base/thread_coop.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/TimerStats.h"

// libstdc++ counts exception_ptr references in code that ThreadSanitizer does
// not see, so the last owner freeing a task's stored exception looks like a
// race with the thread that read it earlier. Only that path is silenced.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__future_base::_Result<void>::_M_destroy\n";
}

namespace {

// Waits on a future, failing hard instead of hanging the suite on a deadlock.
void wait_or_die(std::future<void>& f, int seconds = 60) {
    if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        fprintf(stderr, "thread_coop test deadlocked\n");
        std::abort();
    }
}

// A gate the test opens to release tasks that block a worker.
struct Gate {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    void open() { p.set_value(); }
    void wait() const { f.wait(); }
};

// A one-thread pool whose worker sits in a task until the gate opens, so
// what the test queues meanwhile stays queued.
struct BusyPool {
    thread_coop pool;
    Gate gate, started;
    std::future<void> blocker;
    BusyPool() {
        pool.start(1);
        blocker = thread_coop::submit(&pool, [this] {
            started.open();
            gate.wait();
        });
        started.wait();
    }
};

// Tree of tasks: every node queues `fan` children, helps, then waits for each.
void run_tree(thread_coop* pool, int depth, int fan, std::atomic<long>& leaves,
              std::atomic<int>& maxNesting) {
    int n = thread_coop::nesting();
    int seen = maxNesting.load();
    while (n > seen && !maxNesting.compare_exchange_weak(seen, n)) {}
    if (depth == 0) {
        leaves.fetch_add(1);
        return;
    }
    std::vector<std::future<void>> futs;
    for (int i = 0; i < fan; ++i)
        futs.push_back(thread_coop::submit(pool, [=, &leaves, &maxNesting] {
            run_tree(pool, depth - 1, fan, leaves, maxNesting);
        }));
    for (auto& f : futs) {
        thread_coop::help(pool, 0);
        wait_or_die(f);
        f.get();
    }
}

struct PoolCase {
    int threads;
    int outer;
    int depth;
    int fan;
};

class ThreadCoopNestedTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ThreadCoopNestedTest, NestedWaitsFinish) {
    const PoolCase c = GetParam();
    testutil::Pool poolGuard(c.threads);  // stopped even when an assertion returns early
    thread_coop& pool = poolGuard.pool;
    ASSERT_EQ(pool.threadCount(), c.threads);
    std::atomic<long> leaves{0};
    std::atomic<int> maxNesting{-1};
    std::vector<std::future<void>> futs;
    for (int i = 0; i < c.outer; ++i)
        futs.push_back(thread_coop::submit(&pool, [&] {
            run_tree(&pool, c.depth, c.fan, leaves, maxNesting);
        }));
    for (auto& f : futs) {
        pool.help(0);  // outside the pool: only yields
        wait_or_die(f);
        f.get();
    }
    pool.stop();
    long expect = c.outer;
    for (int d = 0; d < c.depth; ++d) expect *= c.fan;
    EXPECT_EQ(leaves.load(), expect);
    EXPECT_GE(maxNesting.load(), 1);
    EXPECT_EQ(pool.threadCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadCoopNestedTest,
                         ::testing::Values(PoolCase{1, 4, 4, 3}, PoolCase{2, 8, 4, 3},
                                           PoolCase{8, 16, 4, 3},
                                           // deeper than the 8 levels
                                           PoolCase{1, 1, 12, 2}, PoolCase{2, 2, 11, 2},
                                           PoolCase{8, 3, 11, 2}));

TEST(ThreadCoopTest, OneThreadRunsEveryLevelItself) {
    // With one worker every node runs on it, one level deeper each time, so
    // the recursion goes through all 8 levels and past the cap.
    thread_coop pool;
    pool.start(1);
    std::atomic<long> leaves{0};
    std::atomic<int> maxNesting{-1};
    auto f = thread_coop::submit(&pool, [&] { run_tree(&pool, 10, 1, leaves, maxNesting); });
    wait_or_die(f);
    f.get();
    pool.stop();
    EXPECT_EQ(leaves.load(), 1);
    EXPECT_EQ(maxNesting.load(), 11);
}

TEST(ThreadCoopTest, ExceptionReachesWaiter) {
    thread_coop pool;
    pool.start(2);
    // Thrown directly, and passed up through an outer task that waits.
    auto direct = thread_coop::submit(&pool, [] { throw std::runtime_error("direct"); });
    auto nested = thread_coop::submit(&pool, [&] {
        auto inner = thread_coop::submit(&pool, [] { throw std::runtime_error("inner"); });
        pool.help(0);
        inner.get();
    });
    auto fine = thread_coop::submit(&pool, [] {});
    struct { std::future<void>* f; const char* text; } cases[] = {
        {&direct, "direct"}, {&nested, "inner"}, {&fine, nullptr}};
    for (auto& c : cases) {
        wait_or_die(*c.f);
        if (c.text) {
            try {
                c.f->get();
                ADD_FAILURE() << "no exception for " << c.text;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.text);
            }
        } else {
            EXPECT_NO_THROW(c.f->get());
        }
    }
    pool.stop();
}

TEST(ThreadCoopTest, NullPoolRunsInline) {
    const auto self = std::this_thread::get_id();
    std::thread::id ran;
    auto f = thread_coop::submit(nullptr, [&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(ran, self);
    // The exception stays in the future, as with a real pool.
    auto g = thread_coop::enqueue(nullptr, thread_coop::Task([] { throw std::logic_error("x"); }));
    EXPECT_THROW(g.get(), std::logic_error);
    thread_coop::help(nullptr, 0);
    // A pool that never started threads also runs inline.
    thread_coop idle;
    int hits = 0;
    thread_coop::submit(&idle, [&] { ++hits; }).get();
    idle.enqueue(thread_coop::Task([&] { ++hits; })).get();
    EXPECT_EQ(hits, 2);
}

TEST(ThreadCoopTest, ClearTaskQueuesBreaksPromises) {
    BusyPool busy;
    thread_coop& pool = busy.pool;
    std::atomic<int> ran{0};
    std::vector<std::future<void>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(thread_coop::submit(&pool, [&] { ++ran; }));
    pool.clearTaskQueues();
    for (auto& f : queued) {
        try {
            f.get();
            ADD_FAILURE() << "queued task still ran";
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
    busy.gate.open();
    busy.blocker.get();
    pool.stop();
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadCoopTest, OutsideThreadOnlyYields) {
    BusyPool busy;
    thread_coop& pool = busy.pool;
    std::thread::id ranOn;
    auto f = thread_coop::submit(&pool, [&] { ranOn = std::this_thread::get_id(); });
    pool.help(0);
    pool.help(5);
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    busy.gate.open();
    wait_or_die(f);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    busy.blocker.get();
    pool.stop();
}

TEST(ThreadCoopTest, HelpOneRunsOneQueuedTask) {
    // One worker: the children it queues run only where it helps.
    thread_coop pool;
    pool.start(1);
    EXPECT_FALSE(pool.helpOne());  // not a pool thread
    std::vector<int> ranAfter;
    auto outer = thread_coop::submit(&pool, [&] {
        std::atomic<int> ran{0};
        std::vector<std::future<void>> kids;
        for (int i = 0; i < 3; ++i) kids.push_back(thread_coop::submit(&pool, [&] { ++ran; }));
        for (int i = 0; i < 4; ++i) {
            const bool did = pool.helpOne();
            ranAfter.push_back(did ? ran.load() : -1);
        }
        for (auto& k : kids) k.get();
    });
    wait_or_die(outer);
    outer.get();
    pool.stop();
    EXPECT_EQ(ranAfter, (std::vector<int>{1, 2, 3, -1}));
}

TEST(ThreadCoopTest, HelpZeroRunsWhatIsQueuedAndReturnsWhenNothingIs) {
    // One worker: help(0) drains what it queued, round after round (the
    // queue emptied and filled again), and returns at once on an empty one.
    thread_coop pool;
    pool.start(1);
    std::vector<int> ranAfter;
    std::atomic<int> ran{0};
    std::vector<std::future<void>> kids;  // waited for outside: left over, the worker runs them after
    auto outer = thread_coop::submit(&pool, [&] {
        pool.help(0);
        ranAfter.push_back(ran.load());
        for (int round = 1; round <= 3; ++round) {
            for (int i = 0; i < round; ++i) kids.push_back(thread_coop::submit(&pool, [&] { ++ran; }));
            pool.help(0);
            ranAfter.push_back(ran.load());
        }
    });
    wait_or_die(outer);
    outer.get();
    for (auto& k : kids) wait_or_die(k);
    pool.stop();
    EXPECT_EQ(ranAfter, (std::vector<int>{0, 1, 3, 6}));
}

TEST(ThreadCoopTest, RunQueuedRunsTheQueueOnThePoolAndNothingElsewhere) {
    {
        // A pool thread runs every task it queued before it goes on.
        thread_coop pool;
        pool.start(1);
        int ranBefore = -1;
        auto outer = thread_coop::submit(&pool, [&] {
            std::atomic<int> ran{0};
            std::vector<std::future<void>> kids;
            for (int i = 0; i < 3; ++i) kids.push_back(thread_coop::submit(&pool, [&] { ++ran; }));
            thread_coop::runQueued(&pool);
            ranBefore = ran.load();
            for (auto& k : kids) k.get();
        });
        wait_or_die(outer);
        outer.get();
        pool.stop();
        EXPECT_EQ(ranBefore, 3);
    }
    // Any other thread, or no pool, leaves the queue as it is.
    BusyPool busy;
    std::atomic<int> ran{0};
    auto f = thread_coop::submit(&busy.pool, [&] { ++ran; });
    thread_coop::runQueued(&busy.pool);
    thread_coop::runQueued(nullptr);
    EXPECT_EQ(ran.load(), 0);
    busy.gate.open();
    wait_or_die(f);
    EXPECT_EQ(ran.load(), 1);
    busy.blocker.get();
    busy.pool.stop();
}

TEST(ThreadCoopTest, DeeperLevelRunsFirst) {
    // A prioritised outside thread queues one level deeper; a worker takes
    // the deepest non-empty level first.
    BusyPool busy;
    thread_coop& pool = busy.pool;
    std::mutex m;
    std::vector<char> order;
    auto fa = thread_coop::submit(&pool, [&] { std::lock_guard<std::mutex> l(m); order.push_back('A'); });
    std::future<void> fb;
    int nestingAfter = 0;
    std::thread merger([&] {
        thread_coop::prioritize();
        nestingAfter = thread_coop::nesting();
        fb = thread_coop::submit(&pool, [&] { std::lock_guard<std::mutex> l(m); order.push_back('B'); });
    });
    merger.join();
    busy.gate.open();
    wait_or_die(fa);
    wait_or_die(fb);
    busy.blocker.get();
    pool.stop();
    EXPECT_EQ(nestingAfter, -2);
    EXPECT_EQ(order, (std::vector<char>{'B', 'A'}));
}

TEST(ThreadCoopTest, PrioritizeRefusedOnPoolThread) {
    // In a task and in a worker's own body alike; the nesting stays.
    thread_coop pool;
    std::string bodyError;
    int bodyNesting = 1;
    pool.start(1, [&] {
        try {
            thread_coop::prioritize();
        } catch (const RuntimeError& e) {
            bodyError = e.what();
        }
        bodyNesting = thread_coop::nesting();
    });
    int taskNesting = -5;
    auto f = thread_coop::submit(&pool, [&] {
        const int before = thread_coop::nesting();
        try {
            thread_coop::prioritize();
        } catch (...) {
            taskNesting = thread_coop::nesting() - before;
            throw;
        }
    });
    wait_or_die(f);
    EXPECT_THROW(f.get(), RuntimeError);
    pool.stop();
    EXPECT_EQ(bodyError, "Error: thread_coop::prioritize called on pool thread 0\n");
    EXPECT_EQ(bodyNesting, 0);
    EXPECT_EQ(taskNesting, 0);
}

// Three workers note their index and nesting as they start; tasks queued
// just before stop are still run by the workers.
void startThreeAndStopWithQueuedTasks(thread_coop& pool) {
    std::mutex m;
    std::set<int> indices;
    std::vector<int> nestings;
    pool.start(3, [&] {
        std::lock_guard<std::mutex> l(m);
        indices.insert(thread_coop::thread_index());
        nestings.push_back(thread_coop::nesting());
    });
    EXPECT_EQ(pool.threadCount(), 3);
    std::atomic<int> ran{0};
    std::vector<std::future<void>> futs;
    for (int i = 0; i < 50; ++i) futs.push_back(thread_coop::submit(&pool, [&] { ++ran; }));
    pool.stop();
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(indices, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(nestings, (std::vector<int>{0, 0, 0}));
}

TEST(ThreadCoopTest, PrivatePoolStartStop) {
    EXPECT_EQ(thread_coop::thread_index(), -1);
    EXPECT_EQ(thread_coop::nesting(), -1);
    thread_coop pool;
    startThreeAndStopWithQueuedTasks(pool);
    EXPECT_EQ(pool.threadCount(), 0);
    pool.stop();  // a second stop is harmless

    // The default body keeps serving while running and counts idle time.
    pool.start(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::atomic<int> ran{0};
    thread_coop::submit(&pool, [&] { ++ran; }).get();
    pool.stop();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_GT(pool.idleMicros(), 0);
}

TEST(ThreadCoopTest, PreparedThreadsServeOnlyOnceStarted) {
    thread_coop pool;
    pool.prepare(3);
    // Until start the pool has no threads: a task runs on its caller.
    EXPECT_EQ(pool.threadCount(), 0);
    int ranOn = -2;
    thread_coop::submit(&pool, [&] { ranOn = thread_coop::thread_index(); }).get();
    EXPECT_EQ(ranOn, -1);

    startThreeAndStopWithQueuedTasks(pool);

    // Started with another count: the prepared threads end, new ones serve.
    std::mutex m;
    thread_coop other;
    other.prepare(2);
    std::set<int> otherIndices;
    other.start(4, [&] {
        std::lock_guard<std::mutex> l(m);
        otherIndices.insert(thread_coop::thread_index());
    });
    other.stop();
    EXPECT_EQ(otherIndices, (std::set<int>{0, 1, 2, 3}));

    // One thread: the one that makes the others serves alone.
    thread_coop single;
    single.prepare(1);
    std::set<int> singleIndices;
    single.start(1, [&] { singleIndices.insert(thread_coop::thread_index()); });
    std::atomic<int> singleRan{0};
    thread_coop::submit(&single, [&] { ++singleRan; }).get();
    single.stop();
    EXPECT_EQ(singleIndices, (std::set<int>{0}));
    EXPECT_EQ(singleRan.load(), 1);

    // Never started (a run that fails while setting up): destroyed cleanly.
    {
        thread_coop unused;
        unused.prepare(4);
    }

    // A failing run exits without unwinding its pool: endPrepared leaves no
    // thread behind, and the destructor then has nothing to end.
    auto liveThreads = [] {
        int n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    };
    // A thread that has just ended can stay listed for a moment while the
    // kernel releases it: count once the number has held for 20 ms.
    auto settledThreads = [&] {
        int n = liveThreads();
        for (int i = 0, still = 0; i < 2000 && still < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int m = liveThreads();
            still = m == n ? still + 1 : 0;
            n = m;
        }
        return n;
    };
    const int before = settledThreads();
    thread_coop failing;
    failing.prepare(4);
    for (int i = 0; i < 2000 && liveThreads() < before + 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(liveThreads(), before + 4);
    failing.endPrepared();
    EXPECT_EQ(settledThreads(), before);
    failing.endPrepared();
}

// Pinning: each worker, prepared or made at start (the maker of prepared
// threads is the last index), runs on its own core; the cores are offered
// only when the run has exactly as many allowed cores as threads.
TEST(ThreadCoopTest, PinnedWorkersRunOnTheirCoresAndOnlyWhenTheAllowedCoresMatch) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    ASSERT_GE(cpus.size(), 2u) << "the test needs two allowed cores";
    const std::vector<int> two = {cpus[1], cpus[0]};  // not in order: indices map to the list
    std::thread outside([&] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (int c : two) CPU_SET(c, &mask);
        ASSERT_EQ(sched_setaffinity(0, sizeof(mask), &mask), 0);
        EXPECT_EQ(thread_coop::oneCoreEach(2), (std::vector<int>{cpus[0], cpus[1]}));
        for (int n : {0, 1, 3, 8}) EXPECT_TRUE(thread_coop::oneCoreEach(n).empty()) << n;
    });
    outside.join();
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared" : "started");
        thread_coop pool;
        pool.pinWorkers(two);
        if (prepared) pool.prepare(2);
        std::mutex m;
        std::vector<std::pair<int, std::vector<int>>> seen;
        pool.start(2, [&] {
            cpu_set_t mask;
            ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(mask), &mask), 0);
            std::vector<int> allowed;
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &mask)) allowed.push_back(c);
            std::lock_guard<std::mutex> l(m);
            seen.emplace_back(thread_coop::thread_index(), allowed);
        });
        pool.stop();
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], std::make_pair(0, std::vector<int>{two[0]}));
        EXPECT_EQ(seen[1], std::make_pair(1, std::vector<int>{two[1]}));
    }
}

// Workers are made off their maker's core and take back all of the maker's
// cores once running, whether prepared or made at start; a pool started at
// once after prepare, before its threads are all made, still runs every one
// (stop and park take them in).
TEST(ThreadCoopTest, WorkersKeepTheMakersCoresAndStartBeforeAllAreMade) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    auto cores = [](const cpu_set_t& mask) {
        std::vector<int> list;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mask)) list.push_back(c);
        return list;
    };
    for (int round = 0; round < 20; ++round)
        for (bool prepared : {false, true}) {
            SCOPED_TRACE(std::string(prepared ? "prepared" : "started") + ", round " + std::to_string(round));
            thread_coop pool;
            if (prepared) pool.prepare(8);
            std::mutex m;
            std::map<int, std::vector<int>> seen;
            pool.start(8, [&] {
                cpu_set_t mask;
                ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(mask), &mask), 0);
                std::lock_guard<std::mutex> l(m);
                seen[thread_coop::thread_index()] = cores(mask);
            });
            if (round & 1) {
                pool.stop();
            } else {
                // Parked once every worker has run its body and waits.
                bool parked = false;
                for (int i = 0; i < 5000 && !parked; ++i) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    parked = pool.park();
                }
                EXPECT_TRUE(parked);
                pool.stop();
            }
            ASSERT_EQ(seen.size(), 8u);
            for (const auto& kv : seen) EXPECT_EQ(kv.second, cores(all)) << "worker " << kv.first;
        }
}

TEST(ThreadCoopTest, GlobalPointer) {
    EXPECT_EQ(thread_coop::global(), nullptr);
    {
        thread_coop pool;
        thread_coop::setGlobal(&pool);
        EXPECT_EQ(thread_coop::global(), &pool);
    }
    // A pool that goes away takes itself out of the global slot.
    EXPECT_EQ(thread_coop::global(), nullptr);
}

// A pool left to the process's end holds only idle workers, and their wait
// until then counts as idle as a stop would count it.
TEST(ThreadCoopTest, ParkHoldsOnlyAnIdlePoolAndCountsItsWait) {
    thread_coop pool;
    pool.start(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> busy = thread_coop::submit(&pool, [released] { released.wait(); });
    while (pool.idleThreads() != 1) std::this_thread::yield();
    EXPECT_FALSE(pool.park());
    EXPECT_TRUE(pool.running());
    release.set_value();
    busy.get();
    while (pool.idleThreads() != 2) std::this_thread::yield();
    const int64_t before = pool.idleMicros();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(pool.park());
    EXPECT_FALSE(pool.running());
    EXPECT_GE(pool.idleMicros() - before, 2 * 40000);
    // Parked workers still take what a late destructor queues.
    std::atomic<int> ran{0};
    thread_coop::submit(&pool, [&] { ++ran; }).get();
    EXPECT_EQ(ran.load(), 1);
    pool.stop();
}

TEST(ThreadCoopDeathTest, DestroyWithJoinableThreadEndsProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            thread_coop pool;
            pool.start(1);
        },
        "running threads");
}

}  // namespace

// Spare tasks go to idle threads, or to a pool thread that asks for one
// (helpSpare), never to one merely waiting inside a task.
TEST(ThreadCoopTest, SpareTasksGoToIdleThreadsOrThoseAskingAndStayBounded) {
    thread_coop none;
    std::future<void> f0;
    thread_coop::Task t0([] {});
    EXPECT_FALSE(none.offerSpare(t0, f0, 4));
    EXPECT_TRUE(t0.valid());
    EXPECT_FALSE(none.helpSpare());

    thread_coop pool;
    pool.start(1);
    Gate started, gate;
    std::atomic<int> ran{0}, ranWhileInTask{-1}, ranBySpareHelp{-1};
    std::atomic<bool> lastSpareHelp{true};
    std::future<void> blocker = thread_coop::submit(&pool, [&] {
        started.open();
        gate.wait();
        // Inside a task the thread is not idle: waiting for work must not
        // take spare tasks.
        pool.help(0);
        pool.help(5);
        ranWhileInTask = ran.load();
        // Asked for, they run here one at a time, oldest first.
        if (pool.helpSpare() && ran.load() == 1 && pool.helpSpare()) ranBySpareHelp = ran.load();
        lastSpareHelp = pool.helpSpare();
    });
    started.wait();
    thread_coop::Task t1([&] { ++ran; }), t2([&] { ran += 10; }), t3([&] { ++ran; });
    std::future<void> f1, f2, f3;
    // No thread idle: work offered only to idle ones stays with the caller.
    EXPECT_FALSE(pool.offerToIdle(t1, f1));
    EXPECT_TRUE(t1.valid());
    EXPECT_FALSE(f1.valid());
    EXPECT_TRUE(pool.offerSpare(t1, f1, 2));
    EXPECT_TRUE(pool.offerSpare(t2, f2, 2));
    EXPECT_FALSE(pool.offerSpare(t3, f3, 2));  // full: the caller keeps it
    EXPECT_TRUE(t3.valid());
    EXPECT_FALSE(f3.valid());
    EXPECT_FALSE(pool.helpSpare()) << "not a thread of the pool";
    gate.open();
    wait_or_die(blocker);
    EXPECT_EQ(ranWhileInTask.load(), 0);
    EXPECT_EQ(ranBySpareHelp.load(), 11);
    EXPECT_FALSE(lastSpareHelp.load()) << "none left";
    wait_or_die(f1);
    wait_or_die(f2);
    // Back in its wait loop the thread is idle and takes them.
    EXPECT_TRUE(pool.offerSpare(t3, f3, 2));
    wait_or_die(f3);
    EXPECT_EQ(ran.load(), 12);
    thread_coop::Task t4([&] { ++ran; });
    std::future<void> f4;
    const double since = wall_seconds();
    while (pool.idleThreads() == 0 && wall_seconds() - since < 10) std::this_thread::yield();
    EXPECT_TRUE(pool.offerToIdle(t4, f4));
    wait_or_die(f4);
    EXPECT_EQ(ran.load(), 13);
    pool.stop();
}

// A failing task does not end the wait early: the others may still be
// writing into what the caller owns.
TEST(ThreadCoopTest, WaitAllWaitsForEveryTaskThenRethrowsTheFirstFailure) {
    for (int threads : {0, 1, 4}) {
        thread_coop pool;
        if (threads) pool.start(threads);
        std::atomic<int> finished{0};
        std::vector<std::future<void>> tasks;
        tasks.push_back(thread_coop::submit(&pool, [] { throw std::runtime_error("first"); }));
        for (int i = 0; i < 6; ++i)
            tasks.push_back(thread_coop::submit(&pool, [&finished] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
            }));
        tasks.push_back(thread_coop::submit(&pool, [] { throw std::runtime_error("second"); }));
        try {
            thread_coop::waitAll(tasks);
            ADD_FAILURE() << "no failure at " << threads;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "first") << threads;
        }
        EXPECT_EQ(finished.load(), 6) << threads;
        // A failure the caller already holds comes first.
        std::vector<std::future<void>> more;
        more.push_back(thread_coop::submit(&pool, [] { throw std::runtime_error("task"); }));
        try {
            thread_coop::waitAll(more, std::make_exception_ptr(std::logic_error("caller")));
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "caller");
        }
        if (threads) pool.stop();
    }
}
