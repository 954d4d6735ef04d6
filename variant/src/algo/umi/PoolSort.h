#ifndef ALGO_UMI_POOLSORT_H
#define ALGO_UMI_POOLSORT_H

// Sorting of one cluster's keys or items on the task pool: parts sort as
// pool tasks, then merge pairwise as pool tasks. The shared large sort starts
// at half a million records; a cluster of a few ten thousand UMIs already
// spends most of its serial time sorting. With a strict total order the
// result is the one std::sort gives.

#include <algorithm>
#include <cstddef>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

#include "algo/dedup/ParallelSort.h"
#include "base/thread_coop.h"

template <class It, class Cmp>
void pool_sort(thread_coop* pool, It first, It last, Cmp cmp, size_t minPart = 8192) {
    typedef typename std::iterator_traits<It>::value_type T;
    const size_t n = (size_t)std::distance(first, last);
    size_t parts = 1;
    if (pool) {
        const size_t want = (size_t)pool->threadCount() + 1;
        while (parts < want && n / (2 * parts) >= minPart) parts *= 2;
    }
    if (parts < 2) {
        std::sort(first, last, cmp);
        return;
    }
    std::vector<size_t> bound(parts + 1);
    for (size_t i = 0; i <= parts; ++i) bound[i] = i * n / parts;
    std::vector<std::future<void>> tasks;
    for (size_t i = 0; i < parts; ++i)
        tasks.push_back(thread_coop::submit(pool, [=] { std::sort(first + bound[i], first + bound[i + 1], cmp); }));
    parallel_sort::waitAll(pool, tasks);
    tasks.clear();
    std::vector<T> buf(n);
    // Runs alternate between the range and the buffer, one round per
    // doubling of the run width.
    bool inBuf = false;
    for (size_t width = 1; width < parts; width *= 2) {
        for (size_t i = 0; i < parts; i += 2 * width) {
            const size_t a = bound[i], m = bound[i + width], e = bound[std::min(parts, i + 2 * width)];
            tasks.push_back(thread_coop::submit(pool, [&, a, m, e] {
                if (inBuf)
                    std::merge(std::make_move_iterator(buf.begin() + a), std::make_move_iterator(buf.begin() + m),
                               std::make_move_iterator(buf.begin() + m), std::make_move_iterator(buf.begin() + e),
                               first + a, cmp);
                else
                    std::merge(std::make_move_iterator(first + a), std::make_move_iterator(first + m),
                               std::make_move_iterator(first + m), std::make_move_iterator(first + e),
                               buf.begin() + a, cmp);
            }));
        }
        parallel_sort::waitAll(pool, tasks);
        tasks.clear();
        inBuf = !inBuf;
    }
    if (inBuf) {
        for (size_t i = 0; i < parts; ++i)
            tasks.push_back(thread_coop::submit(pool, [&, i] {
                std::move(buf.begin() + bound[i], buf.begin() + bound[i + 1], first + bound[i]);
            }));
        parallel_sort::waitAll(pool, tasks);
    }
}

#endif
