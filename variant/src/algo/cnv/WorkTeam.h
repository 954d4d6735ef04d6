#ifndef ALGO_CNV_WORKTEAM_H
#define ALGO_CNV_WORKTEAM_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

class thread_coop;

namespace cnv {

// Runs many short batches of jobs on the caller and a few pool threads that
// wait for the next batch by spinning briefly, so that a batch of a few
// hundred microseconds still spreads (a pool task per batch would cost about
// as much to wake). Helpers leave the pool after a short idle time and are
// asked for again with the next batch; the caller never depends on them, so
// a busy pool only makes a batch slower. One caller thread at a time.
class WorkTeam {
public:
    explicit WorkTeam(thread_coop* pool);
    ~WorkTeam();
    WorkTeam(const WorkTeam&) = delete;
    WorkTeam& operator=(const WorkTeam&) = delete;

    thread_coop* pool() const { return pool_; }
    // job(k) for every k in [0, count), in any order and on any thread;
    // returns when all are done, rethrowing the first error a job threw.
    void run(size_t count, const std::function<void(size_t)>& job);

private:
    // seen: the (closed) batch number when the helper was asked for.
    void helper(unsigned seen);
    void work(const std::function<void(size_t)>& job, size_t count);

    thread_coop* pool_;
    int wanted_;
    // Odd while a batch is open; the fields below change only while it is
    // even and no helper is inside.
    std::atomic<unsigned> epoch_{0};
    std::atomic<int> inside_{0};
    const std::function<void(size_t)>* job_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> done_{0};
    std::atomic<int> alive_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    int sleepers_ = 0;
    std::exception_ptr error_;
    std::vector<std::future<void>> helpers_;
};

}  // namespace cnv

#endif
