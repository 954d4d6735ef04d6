#include "base/thread_coop.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/ErrorFormat.h"
#include "base/HeapTuning.h"
#include "base/Exception.h"

ERROR_FORMATS("thread_coop::prioritize called on pool thread %d\n");

namespace {
thread_local int tl_index = -1;
thread_local int tl_nesting = -1;
thread_local const thread_coop* tl_pool = nullptr;
std::atomic<thread_coop*> g_pool{nullptr};

int64_t sinceEpochMicros(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Runs one task one nesting level deeper, so that what it queues lands on a
// level only it (and deeper helpers) will drain.
void run_task(thread_coop::Task& task) {
    ++tl_nesting;
    task();
    --tl_nesting;
}
}  // namespace

thread_coop::thread_coop() = default;

thread_coop::~thread_coop() {
    endPrepared();
    adoptPrepared();
    for (auto& t : threads_) {
        if (t.joinable()) {
            fprintf(stderr, "thread_coop destroyed with running threads\n");
            fflush(stderr);
            std::abort();
        }
    }
    clearTaskQueues();
    thread_coop* self = this;
    g_pool.compare_exchange_strong(self, nullptr);
}

int thread_coop::queueLevel() const {
    int n = tl_nesting;
    int level = n >= 0 ? n : ~n;
    return level < LEVELS ? level : LEVELS - 1;
}

std::future<void> thread_coop::enqueue(Task task) {
    std::future<void> fut = task.get_future();
    if (threadCount() == 0) {
        // Nobody would ever run it.
        run_task(task);
        return fut;
    }
    int level = queueLevel();
    std::lock_guard<std::mutex> lock(mutex_);
    levels_[level].tasks.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_relaxed);
    for (int l = level; l >= 0; --l) {
        Level& lv = levels_[l];
        if (lv.waiters > lv.signals) {
            ++lv.signals;
            lv.cv.notify_one();
            break;
        }
    }
    return fut;
}

bool thread_coop::offerSpare(Task& task, std::future<void>& future, size_t max) {
    if (threadCount() == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() >= max) return false;
    future = task.get_future();
    spare_.push_back(std::move(task));
    Level& lv = levels_[0];
    if (lv.waiters > lv.signals) {
        ++lv.signals;
        lv.cv.notify_one();
    }
    return true;
}

std::future<void> thread_coop::enqueue(thread_coop* pool, Task task) {
    if (!pool) {
        std::future<void> fut = task.get_future();
        task();
        return fut;
    }
    return pool->enqueue(std::move(task));
}

bool thread_coop::popTask(int minLevel, Task& out) {
    for (int l = LEVELS - 1; l >= minLevel; --l) {
        auto& q = levels_[l].tasks;
        if (!q.empty()) {
            out = std::move(q.front());
            q.pop_front();
            queued_.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

void thread_coop::waitOn(std::unique_lock<std::mutex>& lock, int level, int timeout_ms) {
    Level& lv = levels_[level];
    ++lv.waiters;
    auto t0 = std::chrono::steady_clock::now();
    const int64_t since = sinceEpochMicros(t0);
    if (level == 0) {
        idle_.fetch_add(1, std::memory_order_relaxed);
        idleSinceSum_us_ += since;
    }
    if (timeout_ms < 0)
        lv.cv.wait(lock);
    else
        lv.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms));
    auto t1 = std::chrono::steady_clock::now();
    --lv.waiters;
    if (level == 0) {
        idle_.fetch_sub(1, std::memory_order_relaxed);
        idleSinceSum_us_ -= since;
    }
    // Whichever waiter wakes takes one pending signal; it then looks for work
    // itself, so a task is never left without a woken thread.
    if (lv.signals > 0) --lv.signals;
    idle_us_.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count(),
                       std::memory_order_relaxed);
}

void thread_coop::help(int timeout) {
    if (tl_pool != this || tl_nesting < 0) {
        std::this_thread::yield();
        return;
    }
    if (timeout == 0 && queued_.load(std::memory_order_relaxed) == 0) return;
    int minLevel = tl_nesting < LEVELS ? tl_nesting : LEVELS - 1;
    bool waited = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Task task;
        if (popTask(minLevel, task)) {
            lock.unlock();
            run_task(task);
            task = Task();  // captured state goes before the lock is retaken
            lock.lock();
            continue;
        }
        if (timeout == 0) return;
        // Only a thread outside every task, with nothing queued, is idle.
        if (tl_nesting == 0 && !spare_.empty()) {
            task = std::move(spare_.front());
            spare_.pop_front();
            lock.unlock();
            run_task(task);
            task = Task();
            lock.lock();
            continue;
        }
        if (timeout < 0) {
            if (active_.load(std::memory_order_acquire) <= 0) return;
            waitOn(lock, minLevel, -1);
        } else {
            // stop() clears the flag before it wakes the levels under the
            // mutex, so a waiter that comes later sees it here.
            if (waited || !running()) return;
            waitOn(lock, minLevel, timeout);
            waited = true;
        }
    }
}

void thread_coop::helpUntilReady(thread_coop* pool, const std::future<void>& f) {
    while (pool && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready && pool->helpOne()) {
    }
}

bool thread_coop::helpOne() {
    if (tl_pool != this || tl_nesting < 0) return false;
    const int minLevel = tl_nesting < LEVELS ? tl_nesting : LEVELS - 1;
    Task task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!popTask(minLevel, task)) return false;
    }
    run_task(task);
    return true;
}

bool thread_coop::helpSpare() {
    if (tl_pool != this || tl_nesting < 0) return false;
    Task task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return false;
        task = std::move(spare_.front());
        spare_.pop_front();
    }
    run_task(task);
    return true;
}

void thread_coop::runQueued(thread_coop* pool) {
    if (!pool) return;
    while (pool->helpOne()) {
    }
}

void thread_coop::help(thread_coop* pool, int timeout) {
    if (pool)
        pool->help(timeout);
    else
        std::this_thread::yield();
}

void thread_coop::prioritize() {
    // On a pool thread it would push the thread's own tasks out of reach of
    // the level it drains.
    if (tl_nesting >= 0) {
        throw RuntimeError(format_error("thread_coop::prioritize called on pool thread %d\n", tl_index));
    }
    --tl_nesting;
}

namespace {
// The thread's first allocation makes its heap arena (maps under the
// address-space lock): at start, not mid-task beside the other threads' page
// faults.
void makeThreadHeap() {
    void* volatile p = malloc(64);
    adviseHugePagesForThreadHeap(p);
    free(p);
}

// A new thread is queued on its maker's core, and while the maker runs on it
// waits there until the scheduler balances: on this kind of virtual machine
// most of a time slice (3.8 ms, where one placed elsewhere ran after 0.15
// ms). So it is moved off that core before it first runs, and takes back
// the maker's cores once running.
template <class F>
std::thread startAway(F body) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int here = sched_getcpu();
    const bool away = here >= 0 && sched_getaffinity(0, sizeof(allowed), &allowed) == 0 &&
                      CPU_COUNT(&allowed) > 1 && CPU_ISSET(here, &allowed);
    auto moved = std::make_shared<std::atomic<bool>>(false);
    std::thread t([moved, allowed, away, body]() mutable {
        while (!moved->load(std::memory_order_acquire)) std::this_thread::yield();
        if (away) (void)pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
        body();
    });
    if (away) {
        cpu_set_t others = allowed;
        CPU_CLR(here, &others);
        (void)pthread_setaffinity_np(t.native_handle(), sizeof(others), &others);
    }
    moved->store(true, std::memory_order_release);
    return t;
}
}  // namespace

void thread_coop::worker(thread_coop* pool, std::function<void()> body, int index) {
    makeThreadHeap();
    serve(pool, body, index);
}

std::vector<int> thread_coop::oneCoreEach(int n) {
    std::vector<int> cpus;
    cpu_set_t allowed;
    if (n < 2 || sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) != n) return cpus;
    for (int c = 0; c < CPU_SETSIZE && (int)cpus.size() < n; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    return cpus;
}

void thread_coop::serve(thread_coop* pool, const std::function<void()>& body, int index) {
    if (index >= 0 && index < (int)pool->pinned_.size()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(pool->pinned_[index], &one);
        // Advice only: a run that may not pin runs as before.
        (void)pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    }
    tl_index = index;
    tl_nesting = 0;
    tl_pool = pool;
    if (body) body();
    pool->leave();
    pool->help(-1);
}

void thread_coop::preparedWorker(thread_coop* pool, int index) {
    makeThreadHeap();
    awaitAdmission(pool, index);
}

void thread_coop::awaitAdmission(thread_coop* pool, int index) {
    Prepared& p = *pool->prepared_;
    std::function<void()> body;
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        p.cv.wait(lock, [&p] { return p.decided; });
        if (!p.admit) return;
        body = p.body;
    }
    serve(pool, body, index);
}

void thread_coop::prepare(int n) {
    if (n <= 0 || prepared_ || !threads_.empty()) return;
    prepared_.reset(new Prepared);
    prepared_->count = n;
    Prepared* p = prepared_.get();
    // One thread fewer to make and end than a maker apart.
    p->maker = startAway([this, p, n] {
        std::vector<std::thread> others;
        others.reserve(n - 1);
        for (int i = 0; i < n - 1; ++i) others.push_back(startAway([this, i] { preparedWorker(this, i); }));
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            p->threads = std::move(others);
            p->made = true;
        }
        p->cv.notify_all();
        // Its own heap once the others are made, each making its own.
        makeThreadHeap();
        awaitAdmission(this, n - 1);
    });
}

void thread_coop::endPrepared() {
    if (prepared_ && !prepared_->decided) settlePrepared(false);
}

void thread_coop::settlePrepared(bool admit) {
    Prepared& p = *prepared_;
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        // Admitted, the threads made so far serve at once and the rest as
        // they are made: waiting for all of them held the walk's start.
        if (!admit) p.cv.wait(lock, [&p] { return p.made; });
        p.decided = true;
        p.admit = admit;
    }
    p.cv.notify_all();
    if (!admit) {
        for (std::thread& t : p.threads) t.join();
        p.maker.join();
        p.threads.clear();
    }
}

void thread_coop::adoptPrepared() {
    if (!prepared_ || !prepared_->admit || prepared_->adopted) return;
    Prepared& p = *prepared_;
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        p.cv.wait(lock, [&p] { return p.made; });
    }
    for (std::thread& t : p.threads) threads_.push_back(std::move(t));
    threads_.push_back(std::move(p.maker));
    p.threads.clear();
    p.adopted = true;
}

int thread_coop::thread_index() { return tl_index; }
int thread_coop::nesting() { return tl_nesting; }

void thread_coop::wakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& lv : levels_) lv.cv.notify_all();
}

void thread_coop::leave() {
    if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) wakeAll();
}

void thread_coop::clearTaskQueues() {
    std::deque<Task> dropped[LEVELS], spare;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int l = 0; l < LEVELS; ++l) dropped[l].swap(levels_[l].tasks);
        queued_.store(0, std::memory_order_relaxed);
        spare.swap(spare_);
    }
    // Destroying the tasks outside the lock breaks their promises.
}

void thread_coop::start(int n, std::function<void()> body) {
    if (n <= 0) return;
    adoptPrepared();
    if (threads_.empty()) active_.store(1, std::memory_order_release);
    setRunning(true);
    if (!body) {
        body = [this] {
            while (running()) help(1000);
        };
    }
    int first = (int)threads_.size();
    nthreads_.store(first + n, std::memory_order_release);
    if (prepared_ && !prepared_->decided) {
        if (first == 0 && prepared_->count == n) {
            // The prepared threads, in the same accounting as new ones.
            active_.fetch_add(n, std::memory_order_acq_rel);
            prepared_->body = body;
            settlePrepared(true);
            return;
        }
        settlePrepared(false);
    }
    threads_.reserve(first + n);
    for (int i = 0; i < n; ++i) {
        active_.fetch_add(1, std::memory_order_acq_rel);
        const int index = first + i;
        threads_.push_back(startAway([this, body, index] { worker(this, body, index); }));
    }
}

void thread_coop::stop() {
    setRunning(false);
    adoptPrepared();
    if (threads_.empty()) return;
    leave();
    wakeAll();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    nthreads_.store(0, std::memory_order_release);
}

bool thread_coop::park() {
    adoptPrepared();
    std::lock_guard<std::mutex> lock(mutex_);
    const int waiting = idle_.load(std::memory_order_relaxed);
    if (queued_.load(std::memory_order_relaxed) != 0 || !spare_.empty() || waiting != (int)threads_.size())
        return false;
    setRunning(false);
    const int64_t now = sinceEpochMicros(std::chrono::steady_clock::now());
    idle_us_.fetch_add(waiting * now - idleSinceSum_us_, std::memory_order_relaxed);
    return true;
}

thread_coop* thread_coop::global() { return g_pool.load(std::memory_order_acquire); }
void thread_coop::setGlobal(thread_coop* pool) { g_pool.store(pool, std::memory_order_release); }

void thread_coop::waitAll(std::vector<std::future<void>>& tasks, std::exception_ptr failed) {
    for (std::future<void>& t : tasks) {
        try {
            t.get();
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}
