#ifndef BASE_THREAD_COOP_H
#define BASE_THREAD_COOP_H

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The cooperative task pool. Tasks queue on one of 8 nesting levels; a thread
// that waits for its own tasks lends itself to the pool with help(), running
// tasks of its level or deeper, so nested waits cannot deadlock.
//
// Nesting is thread-local: 0 on pool threads (one deeper while help() runs a
// task) and -1 on other threads (one lower per prioritize()). A pool thread
// queues on its nesting, any other thread on ~nesting (main on 0, a
// prioritised thread on 1), capped at LEVELS - 1. Workers take from the deepest
// non-empty level first.
class thread_coop {
public:
    static constexpr int LEVELS = 8;
    using Task = std::packaged_task<void()>;

    thread_coop();
    // Ends the process when a thread is still joinable: stop() first.
    ~thread_coop();
    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Queues a task on the caller's level and wakes one waiter on the nearest
    // level at or below it. The future rethrows what the task let escape.
    std::future<void> enqueue(Task task);
    // The same with the pool passed in; a null pool (or one without threads)
    // runs the task at once on the caller.
    static std::future<void> enqueue(thread_coop* pool, Task task);

    // Wraps a callable into a task and enqueues it. With a null pool (or one
    // without threads) the callable runs at once on the caller.
    template <class F>
    static std::future<void> submit(thread_coop* pool, F&& f) {
        Task t(std::forward<F>(f));
        if (!pool || pool->threadCount() == 0) {
            std::future<void> fut = t.get_future();
            t();
            return fut;
        }
        return pool->enqueue(std::move(t));
    }

    // Waits for every one of tasks, since they may write into what the
    // caller owns, then rethrows the first failure (failed, if set, first).
    static void waitAll(std::vector<std::future<void>>& tasks, std::exception_ptr failed = nullptr);

    // Queues a task that only an idle thread takes: one outside every task
    // that found nothing queued while it waits (help with a timeout other than
    // 0). For work whose owner does it itself
    // when nobody took it. Refused (false, the task untouched) without
    // threads or when max spare tasks are queued already, so tasks that went
    // stale while every thread was busy stay bounded.
    bool offerSpare(Task& task, std::future<void>& future, size_t max);
    // Spare work of a walker's own: offered only while a thread is idle, at
    // most four per thread queued. While every thread has a shard of its own
    // nobody would take it, and queued it would keep what it holds in memory
    // (a region's reads, and all read after them) until its owner got to it.
    bool offerToIdle(Task& task, std::future<void>& future) {
        return idleThreads() > 0 && offerSpare(task, future, 4 * size_t(threadCount()));
    }
    // Threads waiting for work outside every task, read without the lock:
    // whether spare work offered now would likely be taken.
    int idleThreads() const { return idle_.load(std::memory_order_relaxed); }

    // On a pool thread: timeout 0 runs tasks of its level or deeper until none
    // is left; -1 runs until no worker is active; > 0 waits up to that many
    // milliseconds for work. On any other thread: yields once and returns.
    void help(int timeout);
    // The same with the pool passed in; a null pool only yields.
    static void help(thread_coop* pool, int timeout);
    // On a pool thread: runs at most one queued task of its level or deeper;
    // false when there was none (or not on a thread of this pool). A waiter
    // that checks its own tasks between calls stops helping once they end.
    bool helpOne();
    // On a pool thread: runs the oldest task offered as spare work, as an
    // idle thread would; false when there was none (or not on a thread of
    // this pool). For a waiter that would otherwise block with nothing
    // queued.
    bool helpSpare();
    // helpOne() until f is ready or nothing is left to run (a null pool runs
    // nothing): the waiter goes on as soon as its own task has ended.
    static void helpUntilReady(thread_coop* pool, const std::future<void>& f);
    // Before a blocking wait: on a thread of pool, runs the queued tasks of its
    // level or deeper; on any other thread (or a null pool) does nothing, where
    // help() would yield: on a busy core a yield gives the core away for a
    // whole time slice, once per wait.
    static void runQueued(thread_coop* pool);

    // A thread outside the pool lowers its nesting by one, so that what it
    // queues afterwards goes one level deeper. Throws RuntimeError on a pool
    // thread (and in a task that one runs).
    static void prioritize();

    // The body of every pool thread: sets the thread index and nesting 0, runs
    // body (may be empty), leaves the active count, then help(-1).
    static void worker(thread_coop* pool, std::function<void()> body, int index);

    // The index in the pool that started this thread; -1 for other threads.
    static int thread_index();
    // The thread's current nesting value (see above).
    static int nesting();

    // Destroys the queues: queued tasks' futures see broken promises.
    void clearTaskQueues();

    // Starts n pool threads (active count: 1 for the owner + 1 per thread);
    // each runs worker() with the given body, or loops on help(1000) while
    // running() when body is empty.
    void start(int n, std::function<void()> body = nullptr);
    // Creates n threads (the first makes the others) while the caller goes
    // on setting up; they take no task and the pool counts none of them until
    // start(n) admits them (start with another count ends them and starts
    // its own). Thread creation waits on the address-space lock and for a
    // core: on a loaded machine, milliseconds a thread. Once, before start().
    void prepare(int n);
    // Pool thread i runs on cpus[i] only (before prepare() or start()). On
    // this kind of virtual machine the scheduler left two busy workers on one
    // core for most of a short run while an allowed core idled.
    void pinWorkers(std::vector<int> cpus) { pinned_ = std::move(cpus); }
    // The process's allowed cores when there are exactly n of them (a run
    // given its own cores); else empty. Pinning fewer threads than the
    // allowed cores would stack two runs that share them on the same ones.
    static std::vector<int> oneCoreEach(int n);
    // Ends the threads prepare() made if start() has not admitted them: a
    // run that fails while it sets up exits with no thread of the pool left.
    // Owner's thread only.
    void endPrepared();
    // The owner leaves the active count, the workers finish queued tasks and
    // end; the threads are joined and cleared.
    void stop();
    // Instead of stop() when the process ends without destroying the pool:
    // true when nothing is queued and every worker waits for work, and then
    // they go on waiting (their wait so far counted as idle). False, with
    // nothing changed, while a worker is still busy. Owner's thread only.
    bool park();

    // Set before the threads start, so their first tasks already see it.
    int threadCount() const { return nthreads_.load(std::memory_order_acquire); }
    bool running() const { return running_.load(std::memory_order_acquire); }
    void setRunning(bool r) { running_.store(r, std::memory_order_release); }
    // Microseconds that pool threads spent waiting for work.
    int64_t idleMicros() const { return idle_us_.load(); }

    // The process-wide pool (set by main; may be null in tests).
    static thread_coop* global();
    static void setGlobal(thread_coop* pool);

private:
    struct Level {
        std::deque<Task> tasks;
        std::condition_variable cv;
        int waiters = 0;
        int signals = 0;  // wake-ups sent but not yet taken by a waiter
    };
    int queueLevel() const;
    bool popTask(int minLevel, Task& out);  // called with mutex_ held
    void leave();                            // lower active count
    void wakeAll();
    // Waits on a level's condition variable (mutex_ held through lock);
    // timeout_ms < 0 waits without limit.
    void waitOn(std::unique_lock<std::mutex>& lock, int level, int timeout_ms);

    // Threads made by prepare(): they wait until start() or the destructor
    // decides (under mutex) and end at once unless admitted. Only the
    // owner's thread writes decided. The maker makes the others and then is
    // the last of them itself.
    struct Prepared {
        std::thread maker;
        std::vector<std::thread> threads;  // the others, once made is set
        std::mutex mutex;
        std::condition_variable cv;
        bool made = false;
        bool decided = false;
        bool admit = false;
        bool adopted = false;  // the threads moved to threads_
        std::function<void()> body;
        int count = 0;
    };
    static void preparedWorker(thread_coop* pool, int index);
    static void awaitAdmission(thread_coop* pool, int index);
    static void serve(thread_coop* pool, const std::function<void()>& body, int index);
    // Lets the prepared threads in as workers (those not made yet start
    // serving once made) or ends them once all are made.
    void settlePrepared(bool admit);
    // Once admitted: waits until every prepared thread is made and takes
    // them into threads_.
    void adoptPrepared();

    std::unique_ptr<Prepared> prepared_;
    std::vector<int> pinned_;
    std::mutex mutex_;
    Level levels_[LEVELS];
    std::deque<Task> spare_;
    std::vector<std::thread> threads_;
    std::atomic<int> nthreads_{0};
    std::atomic<int> active_{0};
    std::atomic<bool> running_{false};
    std::atomic<int64_t> idle_us_{0};
    // Tasks on the levels, so that help(0) with none queued skips the mutex
    // (walkers call it after every shard).
    std::atomic<int> queued_{0};
    std::atomic<int> idle_{0};  // waiters on level 0
    int64_t idleSinceSum_us_ = 0;  // when the level-0 waiters began (mutex_)
};

#endif
