// Batches on the team: every job once per batch, errors passed back, and a
// pool that can stop once the batches end.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "algo/cnv/WorkTeam.h"
#include "base/thread_coop.h"

using cnv::WorkTeam;

TEST(WorkTeam, EveryJobOncePerBatchAtAnyThreadCount) {
    for (int threads : {0, 1, 2, 8}) {
        thread_coop pool;
        if (threads) pool.start(threads);
        {
            WorkTeam team(threads ? &pool : nullptr);
            std::vector<std::atomic<int>> hits(300);
            // Batch sizes around the helper count, and gaps long enough for
            // helpers to fall asleep or leave between some of them.
            const size_t sizes[] = {1, 2, 7, 8, 9, 300, 0, 3, 64};
            for (int round = 0; round < 40; ++round) {
                const size_t n = sizes[round % 9];
                for (auto& h : hits) h = 0;
                team.run(n, [&](size_t k) { hits[k].fetch_add(1); });
                for (size_t k = 0; k < hits.size(); ++k) ASSERT_EQ(k < n ? 1 : 0, hits[k].load()) << threads << " " << n;
                if (round % 13 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
        if (threads) pool.stop();
    }
}

TEST(WorkTeam, ErrorOfAJobReachesTheCallerAndTheTeamGoesOn) {
    thread_coop pool;
    pool.start(4);
    {
        WorkTeam team(&pool);
        std::atomic<int> ran(0);
        EXPECT_THROW(team.run(100,
                              [&](size_t k) {
                                  ran.fetch_add(1);
                                  if (k == 37) throw std::runtime_error("job 37");
                              }),
                     std::runtime_error);
        // The other jobs of the batch still ran.
        EXPECT_EQ(100, ran.load());
        std::atomic<int> later(0);
        team.run(50, [&](size_t) { later.fetch_add(1); });
        EXPECT_EQ(50, later.load());
    }
    pool.stop();
}

TEST(WorkTeam, IdleHelpersLeaveSoThePoolCanStop) {
    thread_coop pool;
    pool.start(4);
    WorkTeam team(&pool);
    std::atomic<int> n(0);
    team.run(64, [&](size_t) { n.fetch_add(1); });
    EXPECT_EQ(64, n.load());
    // The team is still alive: its helpers must not hold the pool.
    const auto t0 = std::chrono::steady_clock::now();
    pool.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}
