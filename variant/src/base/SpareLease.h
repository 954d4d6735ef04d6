#ifndef BASE_SPARELEASE_H
#define BASE_SPARELEASE_H

#include <memory>
#include <new>
#include <vector>

// Per-thread spares of T, one handed out per call in progress: a thread that
// waits on its own work may run another call meanwhile, which then gets a
// spare of its own. T::reset() empties one, its room kept, when it comes back.
template <class T>
class SpareLease {
public:
    SpareLease() {
        std::vector<std::unique_ptr<T>>& l = spares();
        if (l.empty()) {
            p_.reset(new T);
        } else {
            p_ = std::move(l.back());
            l.pop_back();
        }
    }
    ~SpareLease() {
        p_->reset();
        try {
            spares().push_back(std::move(p_));
        } catch (const std::bad_alloc&) {
        }
    }
    SpareLease(const SpareLease&) = delete;
    SpareLease& operator=(const SpareLease&) = delete;
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }

private:
    static std::vector<std::unique_ptr<T>>& spares() {
        static thread_local std::vector<std::unique_ptr<T>> l;
        return l;
    }
    std::unique_ptr<T> p_;
};

#endif
