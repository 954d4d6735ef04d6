#ifndef ALGO_DEDUP_PARALLELSORT_H
#define ALGO_DEDUP_PARALLELSORT_H

// Sorting of large key arrays on the task pool: chunks sort as pool tasks,
// then one heap merge on the calling thread. Same order as std::sort (not
// stable).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <cstdint>
#include <exception>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

#include "base/thread_coop.h"

namespace parallel_sort {

// Raw storage for the merge output, on huge pages where the system offers
// them. First touches of a fresh buffer of hundreds of megabytes cost more
// than the merge itself, so the sort has the pool touch it while the chunks
// sort.
class MergeBuffer {
public:
    explicit MergeBuffer(size_t bytes) {
        const size_t huge = (size_t)2 << 20;
        bytes_ = (bytes + huge - 1) / huge * huge;
        mem_ = std::aligned_alloc(huge, bytes_);
        if (!mem_) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(mem_, bytes_, MADV_HUGEPAGE);
#endif
    }
    ~MergeBuffer() { std::free(mem_); }
    MergeBuffer(const MergeBuffer&) = delete;
    MergeBuffer& operator=(const MergeBuffer&) = delete;
    void* data() const { return mem_; }
    size_t size() const { return bytes_; }

private:
    void* mem_ = nullptr;
    size_t bytes_ = 0;
};

constexpr int64_t kThreshold = 500000;
constexpr int64_t kChunk = 500000;
constexpr size_t kTouchSlice = (size_t)32 << 20;

// The chunk sizes of a sort of n records; empty when it runs serially.
inline std::vector<int64_t> chunkSizes(const thread_coop* pool, int64_t n) {
    std::vector<int64_t> sizes;
    if (!pool || n < kThreshold) return sizes;
    for (int64_t b = 0; b < n; b += kChunk) sizes.push_back(std::min(kChunk, n - b));
    return sizes;
}

} // namespace parallel_sort

template <class It, class Cmp>
void parallelSort(thread_coop* pool, It first, It last, Cmp cmp) {
    typedef typename std::iterator_traits<It>::value_type T;
    int64_t n = (int64_t)std::distance(first, last);
    std::vector<int64_t> sizes = parallel_sort::chunkSizes(pool, n);
    if (sizes.empty()) {
        std::sort(first, last, cmp);
        return;
    }
    parallel_sort::MergeBuffer buffer(sizeof(T) * (size_t)n);
    struct Run {
        It cur, end;
    };
    std::vector<Run> runs;
    std::vector<std::future<void>> futures;
    runs.reserve(sizes.size());
    It b = first;
    for (int64_t s : sizes) {
        It e = b;
        std::advance(e, s);
        runs.push_back({b, e});
        futures.push_back(thread_coop::submit(pool, [b, e, cmp]() { std::sort(b, e, cmp); }));
        b = e;
    }
    for (size_t off = 0; off < buffer.size(); off += parallel_sort::kTouchSlice) {
        char* p = static_cast<char*>(buffer.data()) + off;
        size_t len = std::min(parallel_sort::kTouchSlice, buffer.size() - off);
        futures.push_back(thread_coop::submit(pool, [p, len]() { memset(p, 0, len); }));
    }
    for (auto& f : futures) {
        thread_coop::help(pool, 0);
        f.wait();
    }
    for (auto& f : futures) f.get();  // chunks come first: the first failed one in range order throws

    // Min-heap on each run's first record. The top run gives its first
    // record and sinks to its place again: one sift per record.
    auto later = [&cmp](const Run& x, const Run& y) { return cmp(*y.cur, *x.cur); };
    std::make_heap(runs.begin(), runs.end(), later);
    T* out = static_cast<T*>(buffer.data());
    T* put = out;
    try {
        size_t k = runs.size();
        while (k) {
            Run& top = runs[0];
            new (put++) T(std::move(*top.cur));
            if (++top.cur == top.end) {
                if (--k == 0) break;
                runs[0] = runs[k];
            }
            size_t i = 0;
            for (;;) {
                size_t c = 2 * i + 1;
                if (c >= k) break;
                // The child with the smaller first record moves up.
                if (c + 1 < k && later(runs[c], runs[c + 1])) ++c;
                if (!later(runs[i], runs[c])) break;
                std::swap(runs[i], runs[c]);
                i = c;
            }
        }
    } catch (...) {
        for (T* p = out; p != put; ++p) p->~T();
        throw;
    }
    for (T* p = out; p != put; ++p) {
        *first = std::move(*p);
        ++first;
        p->~T();
    }
}

#endif
