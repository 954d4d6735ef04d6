#include <ctime>
#include "base/TimerStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> report_lines(bool reset) {
    std::ostringstream out;
    TimerStats::reportAll(out, reset);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Lines of this test's own counters (the registry is process-wide).
std::vector<std::string> own_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> r;
    for (auto& l : lines)
        if (l.rfind("TimerStatsReport.", 0) == 0) r.push_back(l);
    return r;
}

// Burns this thread's CPU time (not wall time), so a loaded machine cannot
// starve the measurement.
int64_t thread_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}
void burn_cpu(std::chrono::milliseconds d) {
    const int64_t end = thread_cpu_us() + (int64_t)d.count() * 1000;
    volatile double x = 0;
    while (thread_cpu_us() < end)
        for (int i = 0; i < 1000; ++i) x = x + i * 0.5;
}

TEST(TimerStatsTest, ReportFormatOrderAndReset) {
    TimerStats* b = TimerStats::lookup("TimerStatsReport.b");
    TimerStats* a = TimerStats::lookup("TimerStatsReport.a");
    EXPECT_EQ(TimerStats::lookup("TimerStatsReport.a"), a);
    EXPECT_EQ(TimerStats::lookup(nullptr), nullptr);
    a->add(1500000, 250000, 2000000);
    b->add(1, 2, 3);
    b->add(1, 2, 3);
    b->count(3);

    auto lines = report_lines(false);
    const std::regex line_re(R"(^.+: \d+ calls \d+\.\d{3} user \d+\.\d{3} sys -?\d+\.\d{3} real$)");
    for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, line_re)) << l;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("overall: ", 0), 0u) << lines.back();
    EXPECT_EQ(own_lines(lines), (std::vector<std::string>{
                                    "TimerStatsReport.a: 1 calls 1.500 user 0.250 sys 2.000 real",
                                    "TimerStatsReport.b: 5 calls 0.000 user 0.000 sys 0.000 real"}));
    // Without reset the counters stay; with it they start again.
    EXPECT_EQ(own_lines(report_lines(true)), own_lines(lines));
    EXPECT_EQ(own_lines(report_lines(false)),
              (std::vector<std::string>{"TimerStatsReport.a: 0 calls 0.000 user 0.000 sys 0.000 real",
                                        "TimerStatsReport.b: 0 calls 0.000 user 0.000 sys 0.000 real"}));
}

TEST(TimerStatsTest, ScopedTimerCountsOnceEvenOnException) {
    TimerStats* t = TimerStats::lookup("TimerStatsTest.scoped");
    t->reset();
    try {
        ScopedTimer s(t);
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    {
        ScopedTimer s(t);
        s.stop();
        s.stop();
    }  // the destructor adds nothing more
    { ScopedTimer none(nullptr); }
    { ScopedTimer counted(t, true); }
    EXPECT_EQ(t->timedCalls(), 2u);
    EXPECT_EQ(t->countedCalls(), 1u);
    EXPECT_EQ(t->calls(), 3u);
}

TEST(TimerStatsTest, MeasuresThisThreadOnly) {
    TimerStats* busy = TimerStats::lookup("TimerStatsTest.busy");
    TimerStats* idle = TimerStats::lookup("TimerStatsTest.idle");
    busy->reset();
    idle->reset();
    {
        ScopedTimer s(busy);
        burn_cpu(std::chrono::milliseconds(60));
    }
    {
        // Another thread burns CPU while this one sleeps: not ours.
        ScopedTimer s(idle);
        std::thread other([] { burn_cpu(std::chrono::milliseconds(60)); });
        other.join();
    }
    EXPECT_GE(busy->userMicros() + busy->sysMicros(), 30000);
    EXPECT_GE(busy->wallMicros(), 55000);
    EXPECT_LT(idle->userMicros() + idle->sysMicros(), 30000);
    EXPECT_GE(idle->wallMicros(), 55000);
}

TEST(TimerStatsTest, WallTimerAddsCallsAndWallTimeOnly) {
    TimerStats* t = TimerStats::lookup("TimerStatsTest.wall");
    t->reset();
    {
        ScopedWallTimer s(t);
        burn_cpu(std::chrono::milliseconds(40));
    }
    { ScopedWallTimer none(nullptr); }
    EXPECT_EQ(t->timedCalls(), 1u);
    EXPECT_GE(t->wallMicros(), 35000);
    EXPECT_EQ(t->userMicros(), 0);
    EXPECT_EQ(t->sysMicros(), 0);
}

// A thread's own sum goes to the counter once and reads as the calls it
// holds; an empty sum or a null counter adds nothing.
TEST(TimerStatsTest, WallSumAddsItsCallsAtOnce) {
    TimerStats* t = TimerStats::lookup("TimerStatsTest.wallSum");
    t->reset();
    WallSum sum;
    for (int i = 0; i < 3; i++) {
        ScopedWallSum s(sum);
        burn_cpu(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sum.calls, 3u);
    EXPECT_GE(sum.wall_us, 25000);
    EXPECT_EQ(t->calls(), 0u);
    sum.addTo(t);
    sum.addTo(nullptr);
    WallSum().addTo(t);
    EXPECT_EQ(t->calls(), 3u);
    EXPECT_EQ(t->wallMicros(), sum.wall_us);
    EXPECT_EQ(t->userMicros(), 0);
    t->add(5, 6, 7, 0);
    EXPECT_EQ(t->calls(), 3u);
    EXPECT_EQ(t->userMicros(), 0);
}

// Chained phases each count one call and the wall time up to the next
// boundary, so their sums add up to the whole; the last one ends on an
// exception too, and a phase entered twice holds both.
TEST(TimerStatsTest, WallSumChainCountsEachPhaseUpToTheNext) {
    WallSum a, b;
    const auto start = std::chrono::steady_clock::now();
    {
        WallSumChain c(a);
        burn_cpu(std::chrono::milliseconds(20));
        c.next(b);
        burn_cpu(std::chrono::milliseconds(10));
        c.next(a);
        burn_cpu(std::chrono::milliseconds(10));
    }
    const int64_t whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(a.calls, 2u);
    EXPECT_EQ(b.calls, 1u);
    EXPECT_GE(a.wall_us, 25000);
    EXPECT_GE(b.wall_us, 8000);
    EXPECT_LE(a.wall_us + b.wall_us, whole + 1000);
    try {
        WallSumChain c(a);
        c.next(b);
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(a.calls, 3u);
    EXPECT_EQ(b.calls, 2u);
}

// Phases share their boundary readings, so the enclosing counter holds
// exactly their sums; an untimed step counts for the enclosing counter only;
// an exception or a second stop() still counts once.
TEST(TimerStatsTest, ChainedPhasesSumToTheEnclosingCounter) {
    TimerStats* outer = TimerStats::lookup("TimerStatsTest.chain.outer");
    TimerStats* p1 = TimerStats::lookup("TimerStatsTest.chain.p1");
    TimerStats* p2 = TimerStats::lookup("TimerStatsTest.chain.p2");
    auto resetAll = [&] {
        for (TimerStats* t : {outer, p1, p2}) t->reset();
    };
    auto cpu = [](TimerStats* t) { return t->userMicros() + t->sysMicros(); };

    resetAll();
    {
        TimerChain c(outer, p1);
        burn_cpu(std::chrono::milliseconds(30));
        c.next(p2);
        burn_cpu(std::chrono::milliseconds(30));
    }
    EXPECT_GE(cpu(p1), 15000);
    EXPECT_GE(cpu(p2), 15000);
    EXPECT_EQ(outer->userMicros(), p1->userMicros() + p2->userMicros());
    EXPECT_EQ(outer->sysMicros(), p1->sysMicros() + p2->sysMicros());
    EXPECT_EQ(outer->wallMicros(), p1->wallMicros() + p2->wallMicros());

    resetAll();
    {
        TimerChain c(outer, p1);
        c.next(nullptr);
        burn_cpu(std::chrono::milliseconds(30));
        c.stop();
        c.stop();
    }
    EXPECT_GE(cpu(outer), cpu(p1) + 15000);
    EXPECT_GE(outer->wallMicros(), p1->wallMicros() + 25000);

    resetAll();
    try {
        TimerChain c(outer, p1);
        c.next(p2);
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    { TimerChain alone(nullptr, p1); }
    { TimerChain none(nullptr, nullptr); }
    EXPECT_EQ(outer->timedCalls(), 1u);
    EXPECT_EQ(p1->timedCalls(), 2u);
    EXPECT_EQ(p2->timedCalls(), 1u);
}

// Back-to-back scopes share their CPU clock readings (a reading is a
// system call about as long as a short scope): 16000 of them with two
// readings each would take about 32 ms of CPU here.
TEST(TimerStatsTest, CloseReadingsShareTheCpuClocks) {
    TimerStats* t = TimerStats::lookup("TimerStatsTest.close");
    t->reset();
    const int64_t c0 = thread_cpu_us();
    for (int i = 0; i < 16000; ++i) ScopedTimer s(t);
    EXPECT_LT(thread_cpu_us() - c0, 12000);
    EXPECT_EQ(t->timedCalls(), 16000u);
    // A scope after a long one still sees the CPU it burnt.
    TimerStats* busy = TimerStats::lookup("TimerStatsTest.close.busy");
    busy->reset();
    for (int k = 0; k < 3; ++k) {
        ScopedTimer s(busy);
        burn_cpu(std::chrono::milliseconds(20));
    }
    EXPECT_GE(busy->userMicros() + busy->sysMicros(), 30000);
}

// The shared reading is the thread's own: a thread that burnt 60 ms more
// than this one, reading its clocks in a loop beside it, never lends its
// values to ours.
TEST(TimerStatsTest, CloseReadingsStayWithTheirThread) {
    std::atomic<bool> ready{false}, stop{false};
    const int64_t before = thread_cpu_us();
    std::thread other([&] {
        burn_cpu(std::chrono::milliseconds(before / 1000 + 60));
        ready = true;
        TimeSample s;
        while (!stop) s.take();
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t most = 0;
    for (int i = 0; i < 200000; ++i) {
        TimeSample s;
        s.take();
        most = std::max(most, s.user_us + s.sys_us);
    }
    const int64_t own = thread_cpu_us();
    stop = true;
    other.join();
    EXPECT_LE(most, own + 5000) << "own " << own;
}

TEST(TimerStatsTest, ConcurrentAddsAreExact) {
    TimerStats* t = TimerStats::lookup("TimerStatsTest.concurrent");
    t->reset();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([t] {
            for (int k = 0; k < 10000; ++k) {
                t->add(1, 2, 3);
                t->count();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->timedCalls(), 80000u);
    EXPECT_EQ(t->countedCalls(), 80000u);
    EXPECT_EQ(t->userMicros(), 80000);
    EXPECT_EQ(t->sysMicros(), 160000);
    EXPECT_EQ(t->wallMicros(), 240000);
}

TEST(TimerStatsTest, ClocksAndMemory) {
    TimeSample s;
    int64_t w = s.take();
    EXPECT_EQ(w, s.wall_us);
    EXPECT_NEAR(wall_seconds(), w / 1e6, 5.0);
    long before = current_rss_bytes();
    EXPECT_GT(before, 0);
    std::vector<char> block(32 << 20);
    memset(block.data(), 1, block.size());
    long after = current_rss_bytes();
    EXPECT_GE(after - before, 24L << 20);
    // The peak figure is updated lazily by the kernel: only its scale is sure.
    EXPECT_GE(max_rss_bytes(), 24L << 20);
    EXPECT_EQ(block[block.size() / 2], 1);
}

}  // namespace
