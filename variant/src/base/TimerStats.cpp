/*
 * Collects call counts and times in named process-wide counters and prints them as a report.
 * TimerStats::lookup hands out counters from a mutex-guarded registry, and the scope and chain
 * timers read clocks at their boundaries and add the differences. WallSum gathers wall time
 * locally, without atomics, until addTo passes it to a counter. The CPU clocks read are those of
 * the calling thread, so a timer has to start and stop on the same thread.
 */
#include "base/TimerStats.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int64_t now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

int64_t tv_us(const struct timeval& tv) { return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec; }

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<TimerStats>> timers;
    int64_t start_us = now_us();
};

// Never destroyed: timers are used from other units' static destructors.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Process start for the overall line's real time.
[[maybe_unused]] const bool g_registry_started = (registry(), true);

void print_line(std::ostream& out, const char* name, uint64_t calls, int64_t user, int64_t sys,
                int64_t wall) {
    char buf[512];
    snprintf(buf, sizeof(buf), "%s: %u calls %.3f user %.3f sys %.3f real", name, (unsigned)calls,
             user / 1e6, sys / 1e6, wall / 1e6);
    out << buf << '\n';
}

}  // namespace

int64_t TimeSample::take() {
    // Reading the thread's CPU clocks is a system call of about a
    // microsecond, as long as many timed scopes, and nested or adjacent
    // scopes read them microseconds apart; a reading that recent is taken
    // again. The kernel advances these clocks at ticks and switches, so the
    // values are nearly always the same.
    thread_local TimeSample last;
    wall_us = now_us();
    // A zero wall time means this thread has no stored reading yet, and the second test refuses
    // reuse after the wall clock was set back.
    if (last.wall_us != 0 && wall_us >= last.wall_us && wall_us - last.wall_us < kReuseUs) {
        user_us = last.user_us;
        sys_us = last.sys_us;
        return wall_us;
    }
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        user_us = tv_us(ru.ru_utime);
        sys_us = tv_us(ru.ru_stime);
        // Stored only after a real reading, so reuse does not extend the window: with a reading at
        // 0 us, a sample at 8 us reuses it and one at 12 us reads again.
        last = *this;
    } else {
        user_us = sys_us = 0;
    }
    return wall_us;
}

TimerStats* TimerStats::lookup(const char* name) {
    if (!name) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The map owns each counter through a unique_ptr, so its address stays fixed as other names
    // are added.
    auto& slot = r.timers[name];
    if (!slot) slot.reset(new TimerStats(name));
    return slot.get();
}

void TimerStats::add(int64_t user_us, int64_t sys_us, int64_t wall_us) {
    user_us_.fetch_add(user_us, std::memory_order_relaxed);
    sys_us_.fetch_add(sys_us, std::memory_order_relaxed);
    wall_us_.fetch_add(wall_us, std::memory_order_relaxed);
    calls_.fetch_add(1, std::memory_order_relaxed);
}

void TimerStats::add(int64_t user_us, int64_t sys_us, int64_t wall_us, uint64_t calls) {
    if (calls == 0) return;
    add(user_us, sys_us, wall_us);
    // The add above already counted one call, so the rest go in as counted-only: 5 calls become 1
    // timed plus 4 counted, and calls() gives 5.
    count(calls - 1);
}

void WallSum::addTo(TimerStats* target) const {
    if (target) target->add(0, 0, wall_us, calls);
}

ScopedWallSum::ScopedWallSum(WallSum& sum) : sum_(sum), start_us_(now_us()) {}

ScopedWallSum::~ScopedWallSum() {
    sum_.wall_us += now_us() - start_us_;
    sum_.calls++;
}

WallSumChain::WallSumChain(WallSum& first) : phase_(&first), start_us_(now_us()) {}

void WallSumChain::next(WallSum& phase) {
    // One reading both ends the old phase and starts the new one, so no time is lost or counted
    // twice between them.
    const int64_t now = now_us();
    phase_->wall_us += now - start_us_;
    phase_->calls++;
    phase_ = &phase;
    start_us_ = now;
}

WallSumChain::~WallSumChain() {
    phase_->wall_us += now_us() - start_us_;
    phase_->calls++;
}

void TimerStats::add(const TimeSample& start, const TimeSample& end) {
    add(end.user_us - start.user_us, end.sys_us - start.sys_us, end.wall_us - start.wall_us);
}

void TimerStats::reset() {
    user_us_.store(0, std::memory_order_relaxed);
    sys_us_.store(0, std::memory_order_relaxed);
    wall_us_.store(0, std::memory_order_relaxed);
    calls_.store(0, std::memory_order_relaxed);
    counted_.store(0, std::memory_order_relaxed);
}

void TimerStats::reportAll(std::ostream& out, bool reset) {
    Registry& r = registry();
    // The lock keeps the map from changing during the walk; counter updates do not take it and may
    // go on meanwhile.
    std::lock_guard<std::mutex> lock(r.mutex);
    uint64_t total = 0;
    for (auto& kv : r.timers) {
        TimerStats& t = *kv.second;
        uint64_t calls = t.calls();
        total += calls;
        print_line(out, kv.first.c_str(), calls, t.userMicros(), t.sysMicros(), t.wallMicros());
        if (reset) t.reset();
    }
    struct rusage ru;
    int64_t user = 0, sys = 0;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        user = tv_us(ru.ru_utime);
        sys = tv_us(ru.ru_stime);
    }
    // These times come from the process itself, not from summing counters, whose scopes can nest
    // and overlap. A reset leaves them running on from the process start.
    print_line(out, "overall", total, user, sys, now_us() - r.start_us);
}

ScopedTimer::ScopedTimer(TimerStats* target, bool countOnly)
    : target_(target), countOnly_(countOnly) {
    if (target_ && !countOnly_) start_.take();
}

void ScopedTimer::stop() {
    if (!target_) return;
    if (countOnly_) {
        target_->count();
    } else {
        TimeSample end;
        end.take();
        target_->add(start_, end);
    }
    // Clearing the target makes a later stop(), including the destructor's, do nothing.
    target_ = nullptr;
}

TimerChain::TimerChain(TimerStats* enclosing, TimerStats* first) : enclosing_(enclosing), phase_(first) {
    start_.take();
    // The first phase and the enclosing counter start from the same reading.
    phaseStart_ = start_;
}

void TimerChain::next(TimerStats* phase) {
    if (!running_) return;
    TimeSample now;
    now.take();
    // A null phase leaves its stretch out of the phase counters, though the enclosing counter
    // still covers it.
    if (phase_) phase_->add(phaseStart_, now);
    phase_ = phase;
    phaseStart_ = now;
}

void TimerChain::stop() {
    if (!running_) return;
    running_ = false;
    TimeSample now;
    now.take();
    if (phase_) phase_->add(phaseStart_, now);
    if (enclosing_) enclosing_->add(start_, now);
}

// Without a target the clock is not read at all.
ScopedWallTimer::ScopedWallTimer(TimerStats* target) : target_(target), start_us_(target ? now_us() : 0) {}

ScopedWallTimer::~ScopedWallTimer() {
    if (target_) target_->add(0, 0, now_us() - start_us_);
}

double wall_seconds() { return now_us() / 1e6; }

long max_rss_bytes() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // Linux reports ru_maxrss in kilobytes.
    return ru.ru_maxrss * 1024L;
}

long current_rss_bytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long size = 0, resident = 0;
    int n = fscanf(f, "%ld %ld", &size, &resident);
    fclose(f);
    if (n != 2) return 0;
    // The second field of statm is the resident size in pages, hence the page size factor.
    return resident * sysconf(_SC_PAGESIZE);
}
