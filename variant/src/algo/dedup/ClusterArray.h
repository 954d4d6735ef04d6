#ifndef ALGO_DEDUP_CLUSTERARRAY_H
#define ALGO_DEDUP_CLUSTERARRAY_H

// A list of read clusters that keeps the clusters it drops: clear() and
// shrinking leave them in place, and the next append takes one back emptied
// but with its lists' and names' room, so an array reused from step to step
// stops allocating once warm. An append of a temporary swaps it with the
// emptied cluster; the temporary is left empty.

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

template <class T>
class ClusterArray {
public:
    typedef typename std::vector<T>::iterator iterator;
    typedef typename std::vector<T>::const_iterator const_iterator;
    typedef T value_type;

    ClusterArray() = default;
    ClusterArray(std::initializer_list<T> xs) : store_(xs), n_(xs.size()) {}

    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T& operator[](size_t i) { return store_[i]; }
    const T& operator[](size_t i) const { return store_[i]; }
    T& front() { return store_[0]; }
    const T& front() const { return store_[0]; }
    T& back() { return store_[n_ - 1]; }
    const T& back() const { return store_[n_ - 1]; }
    iterator begin() { return store_.begin(); }
    iterator end() { return store_.begin() + (std::ptrdiff_t)n_; }
    const_iterator begin() const { return store_.begin(); }
    const_iterator end() const { return store_.begin() + (std::ptrdiff_t)n_; }

    void clear() { n_ = 0; }
    T& emplace_back() {
        if (n_ < store_.size()) {
            store_[n_].reset();
        } else {
            store_.emplace_back();
        }
        return store_[n_++];
    }
    void push_back(const T& x) { emplace_back() = x; }
    void push_back(T&& x) { emplace_back().swap(x); }
    void swap(ClusterArray& o) {
        store_.swap(o.store_);
        std::swap(n_, o.n_);
    }
    void resize(size_t m) {
        while (n_ < m) emplace_back();
        n_ = m;
    }

private:
    std::vector<T> store_;
    size_t n_ = 0;
};

#endif
