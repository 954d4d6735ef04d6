// Timings of the duplicate-marking core for bench/dedup_core.sh. Each line is
// "what ours_s peer_s ratio", the peer being the plain way on the same input.
// Threads: DEDUP_BENCH_THREADS (default 8).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/ToleranceGrouping.h"
#include "base/thread_coop.h"

namespace {

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The ratio is peer over ours, so above 1 means ours is faster: 0.5 s against 2 s prints 4.00.
void report(const char* what, double ours, double peer) { printf("%s %.4f %.4f %.2f\n", what, ours, peer, peer / ours); }

int threadsFromEnv() {
    const char* t = getenv("DEDUP_BENCH_THREADS");
    return t ? atoi(t) : 8;
}

// The plain loop the blocked score is measured against.
__attribute__((noinline, optimize("no-tree-vectorize"))) int32_t plainScore(const uint8_t* q, int32_t len) {
    // Qualities below 15 add nothing: 10, 15 and 30 score 45. The attributes above keep this loop
    // scalar and out of line, so that it stays a plain baseline.
    int32_t s = 0;
    for (int32_t i = 0; i < len; ++i)
        if (q[i] >= 15) s += q[i];
    return s;
}

} // namespace

static void benchSort() {
    const size_t n = 5000000;
    std::mt19937 rng(1);
    std::vector<PairInfo> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i].library = rng() % 2;
        v[i].mateContig = 0;
        // Five million draws over three million starts make many records share pos1, so the
        // comparator often meets ties on it.
        v[i].pos1 = rng() % 3000000;
        v[i].pos2 = v[i].pos1 + rng() % 500;
        v[i].orientation = rng() % 4;
        v[i].score = rng() % 6000;
        v[i].index = (int32_t)i;
    }
    PairInfoCmp cmp;
    // Each sort works on a copy of v. The copy is renewed before the second sort, which would
    // otherwise be handed sorted data.
    std::vector<PairInfo> a = v;
    double t0 = seconds();
    std::sort(a.begin(), a.end(), cmp);
    double serial = seconds() - t0;
    thread_coop pool;
    // The pool is started before the clock, so creating threads is not charged to the sort.
    pool.start(threadsFromEnv());
    a = v;
    t0 = seconds();
    parallelSort(&pool, a.begin(), a.end(), cmp);
    double par = seconds() - t0;
    pool.stop();
    report("parallelSort_PairInfo_5M", par, serial);
}

static void benchScore() {
    const int reads = 200000, len = 150;
    std::mt19937 rng(2);
    std::vector<uint8_t> q((size_t)reads * len);
    // Qualities run from 2 to 41, so 13 of the 40 possible values fall below the cut-off of 15 and
    // both outcomes are common.
    for (auto& x : q) x = (uint8_t)(2 + rng() % 40);
    long s1 = 0, s2 = 0;
    double best1 = 1e9, best2 = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        // Both sums restart each round, so the final check compares one full pass of each scorer.
        // Using the sums also stops the compiler from dropping the loops. Each scorer keeps its
        // best time of five.
        s1 = s2 = 0;
        double t0 = seconds();
        for (int r = 0; r < reads; ++r) s1 += dupScoreOfQuals(&q[(size_t)r * len], len);
        best1 = std::min(best1, seconds() - t0);
        t0 = seconds();
        for (int r = 0; r < reads; ++r) s2 += plainScore(&q[(size_t)r * len], len);
        best2 = std::min(best2, seconds() - t0);
    }
    if (s1 != s2) {
        fprintf(stderr, "readDupScore: sums differ: %ld %ld\n", s1, s2);
        exit(1);
    }
    report("readDupScore_150bp", best1, best2);
}

// The peer here is not another grouping but one parallel sort of the same records on the same
// pool, so the ratio shows how grouping compares with a single sort.
static void benchGrouping() {
    const size_t n = 1000000;
    std::mt19937 rng(3);
    std::vector<SingleInfo> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Only 1000 distinct positions, 0 to 9990 in steps of 10, so about 1000 records share each
        // one.
        v[i].pos1 = (int32_t)(rng() % 1000) * 10;
        v[i].score = rng() % 6000;
        v[i].index = (int32_t)i;
    }
    thread_coop pool;
    pool.start(threadsFromEnv());
    std::vector<SingleInfo> a = v;
    double t0 = seconds();
    parallelSort(&pool, a.begin(), a.end(), SingleInfoCmp());
    double sortOnce = seconds() - t0;
    // Grouping must start from the unsorted records too, not from the output of the sort just
    // timed.
    a = v;
    t0 = seconds();
    groupByTolerance(a, 0, 0, 4, 0, &pool);
    double group = seconds() - t0;
    pool.stop();
    report("groupByTolerance_1M_on_1000_positions", group, sortOnce);
}

int main() {
    benchSort();
    // A mismatch between the scorers exits the process here, so the grouping line is then not
    // printed.
    benchScore();
    benchGrouping();
    return 0;
}
