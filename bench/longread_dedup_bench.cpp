// Long-read grouping for bench/longread_dedup.sh: one window of 100,000
// records on 1,000 distinct start positions grouped at tolerance 4, against
// one LongReadInfoCmp sort of the same records. Prints "what ours_s peer_s
// ratio" (best of 5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "algo/dedup/LongReadGrouping.h"

namespace {

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main() {
    const int n = 100000, positions = 1000;
    std::mt19937 rng(1);
    std::vector<LongReadInfo> base(n);
    for (auto& r : base) {
        // Starts 20 bases apart, so each position's reads group only among
        // themselves; ends jitter within the tolerance.
        r.start = 1000000 + 20 * (int32_t)(rng() % positions);
        r.end = r.start + 15000 + (int32_t)(rng() % 5);
        r.score = (int32_t)(rng() % 600000);
        r.mapped = 1;
    }
    double ours = 1e9, peer = 1e9;
    for (int run = 0; run < 5; ++run) {
        std::vector<LongReadInfo> v = base;
        double t0 = seconds();
        groupLongReads(v, 4, 40, 0, 0, 0, nullptr);
        ours = std::min(ours, seconds() - t0);
        v = base;
        t0 = seconds();
        std::sort(v.begin(), v.end(), LongReadInfoCmp());
        peer = std::min(peer, seconds() - t0);
    }
    printf("group_100k_on_1k_positions %.4f %.4f %.2f\n", ours, peer, ours / peer);
    return 0;
}
