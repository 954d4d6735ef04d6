#ifndef BASE_TIMERSTATS_H
#define BASE_TIMERSTATS_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

// One reading of the calling thread's CPU clocks and the wall clock, in
// microseconds.
struct TimeSample {
    int64_t user_us = 0;
    int64_t sys_us = 0;
    int64_t wall_us = 0;

    // Fills the sample (CPU times zero when they cannot be read); returns the
    // wall time. Within kReuseUs of the thread's last reading of its CPU
    // clocks, the CPU times are that reading's.
    int64_t take();
    static constexpr int64_t kReuseUs = 10;
    static int64_t take(TimeSample& s) { return s.take(); }
};

// A named, process-wide counter of user, system and wall time and of calls.
// Every update is atomic, so any thread may add to any counter.
class TimerStats {
public:
    // The counter of that name, created zeroed on first use. The pointer stays
    // valid for the whole run; call sites keep it in a static.
    static TimerStats* lookup(const char* name);

    // One "%s: %u calls %.3f user %.3f sys %.3f real" line per counter in name
    // order, then the same line for the whole process under "overall" (its
    // calls are the sum). With reset the counters start again from zero.
    static void reportAll(std::ostream& out, bool reset);

    // Adds the time from start to end and one timed call.
    void add(const TimeSample& start, const TimeSample& end);
    void add(int64_t user_us, int64_t sys_us, int64_t wall_us);
    // Times one thread summed over calls calls, added at once and reported
    // as those calls; nothing when calls is 0.
    void add(int64_t user_us, int64_t sys_us, int64_t wall_us, uint64_t calls);
    // A call counted without timing it.
    void count(uint64_t n = 1) { counted_.fetch_add(n, std::memory_order_relaxed); }
    void reset();

    const std::string& name() const { return name_; }
    int64_t userMicros() const { return user_us_.load(std::memory_order_relaxed); }
    int64_t sysMicros() const { return sys_us_.load(std::memory_order_relaxed); }
    int64_t wallMicros() const { return wall_us_.load(std::memory_order_relaxed); }
    uint64_t timedCalls() const { return calls_.load(std::memory_order_relaxed); }
    uint64_t countedCalls() const { return counted_.load(std::memory_order_relaxed); }
    // Timed plus counted-only calls, as reported.
    uint64_t calls() const { return timedCalls() + countedCalls(); }

    explicit TimerStats(const std::string& name) : name_(name) {}
    TimerStats(const TimerStats&) = delete;
    TimerStats& operator=(const TimerStats&) = delete;

private:
    std::string name_;
    std::atomic<int64_t> user_us_{0};
    std::atomic<int64_t> sys_us_{0};
    std::atomic<int64_t> wall_us_{0};
    std::atomic<uint64_t> calls_{0};
    std::atomic<uint64_t> counted_{0};
};

// Times a scope into a counter: stop() (also run by the destructor, so an
// exception still counts) adds the elapsed times and one call, once. A null
// target measures nothing; a count-only timer adds only the call.
class ScopedTimer {
public:
    explicit ScopedTimer(TimerStats* target, bool countOnly = false);
    ~ScopedTimer() { stop(); }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

    void stop();

private:
    TimerStats* target_;
    bool countOnly_;
    TimeSample start_;
};

// Times phases that follow one another, optionally within an enclosing
// counter, with one reading of the clocks at each boundary instead of two
// per counter: the assembler's graph steps are entered hundreds of
// thousands of times, and a reading costs about a microsecond. next() ends
// the running phase and starts another at the same reading; stop() (also
// run by the destructor, so an exception still counts) ends the running
// phase and the enclosing counter, once. Null counters measure nothing.
class TimerChain {
public:
    TimerChain(TimerStats* enclosing, TimerStats* first);
    ~TimerChain() { stop(); }
    TimerChain(const TimerChain&) = delete;
    TimerChain& operator=(const TimerChain&) = delete;

    void next(TimerStats* phase);
    void stop();

private:
    TimerStats* enclosing_;
    TimerStats* phase_;
    bool running_ = true;
    TimeSample start_;
    TimeSample phaseStart_;
};

// Times a scope's wall clock only, for scopes entered per site, region or
// piece: a reading of the thread's CPU clocks costs about a microsecond, a
// tenth of a run whose scopes are that short. Its counter's user and sys
// times stay as they are; a null target measures nothing.
class ScopedWallTimer {
public:
    explicit ScopedWallTimer(TimerStats* target);
    ~ScopedWallTimer();
    ScopedWallTimer(const ScopedWallTimer&) = delete;
    ScopedWallTimer& operator=(const ScopedWallTimer&) = delete;

private:
    TimerStats* target_;
    int64_t start_us_;
};

// Wall time and calls of one thread's scopes, added to a counter once: a
// counter bumped by every thread at every step is a contended cache line.
struct WallSum {
    int64_t wall_us = 0;
    uint64_t calls = 0;
    // A null target takes nothing.
    void addTo(TimerStats* target) const;
};

// Adds a scope's wall time and one call to a WallSum.
class ScopedWallSum {
public:
    explicit ScopedWallSum(WallSum& sum);
    ~ScopedWallSum();
    ScopedWallSum(const ScopedWallSum&) = delete;
    ScopedWallSum& operator=(const ScopedWallSum&) = delete;

private:
    WallSum& sum_;
    int64_t start_us_;
};

// Phases that follow one another added to their WallSums with one reading
// of the clock at each boundary instead of two a phase: next() ends the
// running phase and starts another, the destructor ends the last.
class WallSumChain {
public:
    explicit WallSumChain(WallSum& first);
    ~WallSumChain();
    WallSumChain(const WallSumChain&) = delete;
    WallSumChain& operator=(const WallSumChain&) = delete;

    void next(WallSum& phase);

private:
    WallSum* phase_;
    int64_t start_us_;
};

// Wall-clock time in seconds.
double wall_seconds();
// Peak resident memory of the process in bytes.
long max_rss_bytes();
// Resident memory now, in bytes; 0 when it cannot be read.
long current_rss_bytes();

#endif
