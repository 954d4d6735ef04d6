#include "driver/Merger.h"

#include <cstdio>
#include <cstdlib>

#include "algo/Algo.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "driver/Sharder.h"
#include "driver/TempDir.h"

void Merger::run() {
    // The queue's bytes are given back every so many shards, not after each,
    // and then only when the mutex is free: the merger waiting there for
    // the workers is time all of them wait for at the end. The rest goes
    // back, waiting if need be, at the end of the ready prefix.
    constexpr size_t kReturnEvery = 32;
    std::vector<Shard> shards;
    std::vector<std::vector<Algo::Result*>> results;
    while (scheduler->takeReady(shards, results)) {
        int64_t bytes = 0;
        for (size_t k = 0; k < shards.size(); k++) {
            std::vector<Algo::Result*>& r = results[k];
            for (size_t i = 0; i < r.size() && i < algos.size(); i++) {
                if (!r[i]) continue;
                // The stage owns the result once merge is called.
                int64_t size = r[i]->size();
                Algo::Result* result = r[i];
                r[i] = nullptr;
                algos[i]->merge(shards[k], result);
                bytes += size;
            }
            if (k + 1 == shards.size()) {
                scheduler->merged(bytes);
                bytes = 0;
            } else if ((k + 1) % kReturnEvery == 0 && scheduler->tryMerged(bytes)) {
                bytes = 0;
            }
        }
    }
}

void Merger::threadMain() {
    thread_coop::prioritize();
    try {
        run();
    } catch (InvalidArgument& e) {
        // A bad input that a stage could only find once the walk began
        // (one read beside it): the status of an input refused at start.
        fprintf(stderr, "%s\n", e.what());
        fflush(stderr);
        quickExitOnce(1);
    } catch (Exception& e) {
        fprintf(stderr, "%s\n", e.what());
        fflush(stderr);
        quickExitOnce(-1);
    }
}
