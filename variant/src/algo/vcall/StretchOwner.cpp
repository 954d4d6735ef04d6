/*
 * Cuts a region into bounded pieces that stay inside the target intervals, or inside the region
 * alone when the shard has no interval.
 */
#include "algo/vcall/StretchOwner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

void splitByIntervals(const Shard& shard, const Interval& region, int maxLen, std::vector<Interval>& out) {
    out.clear();
    const Interval* cur = shard.interval;
    auto cut = [&](Locus s, Locus e) {
        // maxLen must be positive for s to advance: 100 to 350 by 100 gives 100-200, 200-300 and
        // 300-350.
        for (; s < e; s = std::min<uint64_t>(uint64_t(s) + uint64_t(maxLen), e))
            out.push_back(Interval(region.contig, s, Locus(std::min<uint64_t>(uint64_t(s) + uint64_t(maxLen), e))));
    };
    if (!cur) {
        cut(region.start, region.end);
        return;
    }
    int back = 0;
    while (back < shard.index) {
        const Interval& iv = cur[-back - 1];
        if (!iv.contig || strcmp(iv.contig, region.contig) != 0 || iv.end <= region.start) break;
        ++back;
    }
    // Farthest back first, so the pieces follow the interval order; an empty overlap adds none.
    for (int k = back; k >= 0; --k) {
        const Interval& iv = cur[-k];
        if (!iv.contig || strcmp(iv.contig, region.contig) != 0) continue;
        cut(std::max(iv.start, region.start), std::min(iv.end, region.end));
    }
}
