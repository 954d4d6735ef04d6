#include "algo/vqsr/ChunkRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every chunk runs, also after a failing one, and the exception of the
// lowest failing chunk comes out, with or without a pool.
TEST(ChunkRunner, RunsAllAndRethrowsTheFirstInChunkOrder) {
    for (int threads : {0, 1, 3}) {
        thread_coop pool;
        if (threads) pool.start(threads);
        std::vector<std::atomic<int>> ran(20);
        std::string caught;
        try {
            runChunks(threads ? &pool : nullptr, 20, [&](int c) {
                ran[size_t(c)]++;
                if (c == 7 || c == 13) throw std::runtime_error("chunk " + std::to_string(c));
            });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "chunk 7") << threads << " threads";
        // Inline, a failure ends the pass at once; on the pool every chunk
        // has finished before the rethrow.
        for (int c = 0; c < 20; ++c) EXPECT_EQ(ran[size_t(c)], threads == 0 && c > 7 ? 0 : 1) << c;
        if (threads) pool.stop();
    }
}

}  // namespace
