#ifndef ALGO_DEDUP_PARALLELSORT_H
#define ALGO_DEDUP_PARALLELSORT_H

// Sorting of large key arrays on the task pool: chunks sort as pool tasks,
// then one heap merge on the calling thread. Same order as std::sort (not
// stable).

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

#include "base/thread_coop.h"

namespace parallel_sort {

constexpr int64_t kThreshold = 500000;
constexpr int64_t kChunk = 500000;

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
    struct Run {
        It cur, end;
    };
    std::vector<Run> runs;
    std::vector<std::future<void>> futures;
    runs.reserve(sizes.size());
    futures.reserve(sizes.size());
    It b = first;
    for (int64_t s : sizes) {
        It e = b;
        std::advance(e, s);
        runs.push_back({b, e});
        futures.push_back(thread_coop::submit(pool, [b, e, cmp]() { std::sort(b, e, cmp); }));
        b = e;
    }
    for (auto& f : futures) {
        thread_coop::help(pool, 0);
        f.wait();
    }
    for (auto& f : futures) f.get();  // the first failed chunk in range order throws

    // Min-heap on each run's first record.
    auto heapCmp = [&cmp](const Run& x, const Run& y) { return cmp(*y.cur, *x.cur); };
    std::make_heap(runs.begin(), runs.end(), heapCmp);
    std::vector<T> out;
    out.reserve((size_t)n);
    while (!runs.empty()) {
        std::pop_heap(runs.begin(), runs.end(), heapCmp);
        Run& r = runs.back();
        out.push_back(std::move(*r.cur));
        if (++r.cur == r.end)
            runs.pop_back();
        else
            std::push_heap(runs.begin(), runs.end(), heapCmp);
    }
    std::move(out.begin(), out.end(), first);
}

#endif
