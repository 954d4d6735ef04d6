/*
 * Shares each batch of numbered jobs between the calling thread and helper tasks on a thread pool.
 * run publishes the job and its count, makes epoch_ odd to open the batch, takes indices itself,
 * waits until done_ reaches the count and makes epoch_ even again. Helpers draw from the same
 * next_ counter, and inside_ tells run when none of them can still touch the job. The order of
 * these steps is what keeps the hand-over correct.
 */
#include "algo/cnv/WorkTeam.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/thread_coop.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TEAM_PAUSE() _mm_pause()
#else
#define TEAM_PAUSE() std::this_thread::yield()
#endif

namespace cnv {

namespace {

// 200 microseconds of spinning (the gaps between the batches of a sampler
// are shorter), then a millisecond asleep, then the helper leaves.
constexpr auto kSpin = std::chrono::microseconds(200);
constexpr auto kSleep = std::chrono::milliseconds(1);
using Clock = std::chrono::steady_clock;

}  // namespace

WorkTeam::WorkTeam(thread_coop* pool) : pool_(pool), wanted_(pool ? pool->threadCount() - 1 : 0) {}

WorkTeam::~WorkTeam() {
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }
    for (std::future<void>& f : helpers_) f.wait();
}

void WorkTeam::work(const std::function<void(size_t)>& job, size_t count) {
    for (size_t k; (k = next_.fetch_add(1)) < count;) {
        try {
            job(k);
        } catch (...) {
            // A job that throws still counts as done below, or run would wait for ever; only the
            // first error is kept.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
        done_.fetch_add(1, std::memory_order_release);
    }
}

void WorkTeam::helper(unsigned seen) {
    for (;;) {
        bool found = false;
        const Clock::time_point until = Clock::now() + kSpin;
        for (int spin = 1; !found; ++spin) {
            const unsigned e = epoch_.load(std::memory_order_relaxed);
            found = (e & 1) && e != seen;
            if (found || stop_.load(std::memory_order_relaxed) || (spin % 64 == 0 && Clock::now() > until)) break;
            TEAM_PAUSE();
        }
        if (!found) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++sleepers_;
            wake_.wait_for(lock, kSleep, [&] {
                const unsigned e = epoch_.load();
                return stop_.load() || ((e & 1) && e != seen);
            });
            --sleepers_;
            const unsigned e = epoch_.load();
            if (stop_ || !((e & 1) && e != seen)) {
                alive_.fetch_sub(1);
                return;
            }
        }
        if (stop_) {
            alive_.fetch_sub(1);
            return;
        }
        // Enter first, then read epoch_ again: run closes the batch and then waits for inside_ to
        // reach zero, so either this load sees it closed or run sees the helper.
        inside_.fetch_add(1);
        const unsigned e = epoch_.load();
        if ((e & 1) && e != seen) {
            seen = e;
            work(*job_, count_);
        }
        inside_.fetch_sub(1);
    }
}

void WorkTeam::run(size_t count, const std::function<void(size_t)>& job) {
    if (count == 0) return;
    if (wanted_ <= 0 || count == 1) {
        // Inline, the first throw skips the remaining jobs; the shared path finishes them all
        // before rethrowing.
        for (size_t k = 0; k < count; ++k) job(k);
        return;
    }
    // With wanted_ 7, four jobs and one helper alive, min(7, 3) - 1 asks for two more.
    const int missing = std::min<int>(wanted_, (int)count - 1) - alive_.load();
    if (missing > 0) {
        std::vector<std::future<void>> kept;
        for (std::future<void>& f : helpers_)
            if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) kept.push_back(std::move(f));
        helpers_.swap(kept);
        for (int h = 0; h < missing; ++h) {
            alive_.fetch_add(1);
            const unsigned closed = epoch_.load();
            helpers_.push_back(thread_coop::submit(pool_, [this, closed] { helper(closed); }));
        }
    }
    while (inside_.load() != 0) TEAM_PAUSE();
    job_ = &job;
    count_ = count;
    error_ = nullptr;
    next_.store(0);
    done_.store(0);
    epoch_.fetch_add(1);  // open
    {
        // Helpers test the epoch and count themselves as sleepers under mutex_, so each one either
        // saw the odd epoch or is woken here.
        std::lock_guard<std::mutex> lock(mutex_);
        if (sleepers_) wake_.notify_all();
    }
    work(job, count);
    while (done_.load(std::memory_order_acquire) < count) TEAM_PAUSE();
    epoch_.fetch_add(1);  // closed
    while (inside_.load() != 0) TEAM_PAUSE();
    if (error_) std::rethrow_exception(error_);
}

}  // namespace cnv
