#ifndef ALGO_VARCAL_CHUNKRUNNER_H
#define ALGO_VARCAL_CHUNKRUNNER_H

#include <future>
#include <vector>

#include "base/thread_coop.h"

// Runs work(c) for every chunk c: one task per chunk on the pool (inline when
// the pool is null), then helps the pool and waits for the chunks in order,
// and once all have finished rethrows the first exception in chunk order.
// Callers combine the chunks' results afterwards, in chunk order, so nothing
// depends on which thread ran which chunk.
template <class F>
void runChunks(thread_coop* pool, int nChunks, F&& work) {
    if (!pool) {
        for (int c = 0; c < nChunks; ++c) work(c);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(size_t(nChunks > 0 ? nChunks : 0));
    for (int c = 0; c < nChunks; ++c) futures.push_back(thread_coop::submit(pool, [&work, c] { work(c); }));
    for (auto& f : futures) {
        thread_coop::runQueued(pool);
        f.wait();
    }
    for (auto& f : futures) f.get();
}

#endif
