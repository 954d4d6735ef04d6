#ifndef ALGO_DEDUP_UMIGROUPUTIL_H
#define ALGO_DEDUP_UMIGROUPUTIL_H

// Helpers shared by duplicate marking and UMI grouping: connected components
// of a link list and exact-group representatives (the reference-skip
// intervals of reads are in algo/umi/UmiReadUtil.h).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "base/TimerStats.h"

// Components of the graph on nodes 0..max index of the links; a node in no
// link below that is a component of its own. Components are ordered by their
// smallest member and list their members ascending, so the numbering never
// depends on the order of the links. Returns the number of components.
int32_t umi_connected_components(const std::deque<std::pair<int32_t, int32_t>>& links,
                                 std::vector<std::vector<int32_t>>& components);

// Representatives of exact groups in sorted records: the records that are
// not duplicates. Each record's rep becomes the number of the first
// representative at or after it (the group's last, unmarked record).
// Returns the representatives' record indices.
template <class T, class IsDup>
std::vector<int32_t> assign_representatives(std::vector<T>& records, IsDup isDup) {
    std::vector<int32_t> reps;
    for (size_t i = 0; i < records.size(); ++i)
        if (!isDup(records[i])) reps.push_back((int32_t)i);
    size_t k = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        while ((size_t)reps[k] < i) ++k;
        records[i].rep = (int32_t)k;
    }
    return reps;
}

// Numbers the groups of linked representatives: components of two or more
// first, in component order, then each unlinked representative. Every record
// takes its representative's group. With debug and 1,000 links or more, the
// sizes and the time go to stderr.
template <class T>
void number_linked_groups(const std::deque<std::pair<int32_t, int32_t>>& links, size_t repCount,
                          std::vector<T>& records, bool debug) {
    const bool timed = debug && links.size() >= 1000;
    const double t0 = timed ? wall_seconds() : 0;
    std::vector<std::vector<int32_t>> comps;
    umi_connected_components(links, comps);
    std::vector<int32_t> repGroup(repCount, -1);
    int32_t next = 0;
    for (const auto& comp : comps) {
        if (comp.size() < 2) continue;
        for (int32_t r : comp) repGroup[r] = next;
        ++next;
    }
    for (auto& g : repGroup)
        if (g < 0) g = next++;
    for (auto& rec : records) rec.group = repGroup[rec.rep];
    if (timed)
        fprintf(stderr, "%d reads %d rep %d edges %d comps %f sec\n", (int)records.size(), (int)repCount,
                (int)links.size(), (int)next, wall_seconds() - t0);
}

#endif
