/*
 * Keeps a directory path in a State shared by all copies of a reference, filled at once for a
 * fixed path or by the first path() call for an on-demand one. Assigning a path attaches a new
 * State, so earlier copies keep the old one.
 */
#include "base/TempDirRef.h"

#include <atomic>
#include <mutex>

struct TempDirRef::State {
    std::atomic<bool> ready{false};
    std::mutex mutex;
    std::string path;
    std::function<std::string()> make;
};

TempDirRef::TempDirRef(std::string path) { *this = std::move(path); }

TempDirRef& TempDirRef::operator=(std::string path) {
    if (path.empty()) {
        state_.reset();
        return *this;
    }
    state_ = std::make_shared<State>();
    state_->path = std::move(path);
    state_->ready.store(true, std::memory_order_release);
    return *this;
}

TempDirRef TempDirRef::onDemand(std::function<std::string()> make) {
    TempDirRef ref;
    ref.state_ = std::make_shared<State>();
    ref.state_->make = std::move(make);
    return ref;
}

const std::string& TempDirRef::path() const {
    static const std::string none;
    if (!state_) return none;
    State& s = *state_;
    if (s.ready.load(std::memory_order_acquire)) return s.path;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked again under the lock, since another thread may have finished make meanwhile. If make
    // throws, ready stays false.
    if (!s.ready.load(std::memory_order_relaxed)) {
        s.path = s.make();
        s.ready.store(true, std::memory_order_release);
    }
    return s.path;
}

bool TempDirRef::empty() const { return !state_ || (made() && state_->path.empty()); }

bool TempDirRef::made() const { return state_ && state_->ready.load(std::memory_order_acquire); }
