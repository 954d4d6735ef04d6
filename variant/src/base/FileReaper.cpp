#include "base/FileReaper.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Enough concurrent removals to keep a device's discard queue busy.
const int kThreads = 4;

struct Reaper {
    std::mutex mutex;
    std::condition_variable work, done;
    std::deque<std::string> queue;
    size_t pending = 0;  // queued or being removed
    int threads = 0;
    pid_t owner = 0;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return !queue.empty(); });
            const std::string path = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            unlink(path.c_str());
            lock.lock();
            if (--pending == 0) done.notify_all();
        }
    }
};

// Never destroyed: its threads may still run while the process ends, and
// the exit handlers that wait for them run after static destructors may have.
Reaper& reaper() {
    static Reaper* r = new Reaper;
    return *r;
}

}  // namespace

void removeFileLater(const std::string& path) {
    Reaper& r = reaper();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.threads > 0 && r.owner != getpid()) {
        lock.unlock();
        unlink(path.c_str());
        return;
    }
    r.queue.push_back(path);
    ++r.pending;
    // One more thread while the queue is longer than the threads at work.
    if (r.threads < kThreads && (int)r.pending > r.threads) {
        try {
            r.owner = getpid();
            std::thread([&r] { r.run(); }).detach();
            ++r.threads;
        } catch (...) {
            if (r.threads == 0) {
                r.queue.pop_back();
                --r.pending;
                lock.unlock();
                unlink(path.c_str());
                return;
            }
        }
    }
    r.work.notify_one();
}

void waitForFileRemovals() {
    Reaper& r = reaper();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.owner != getpid()) return;
    r.done.wait(lock, [&] { return r.pending == 0; });
}
