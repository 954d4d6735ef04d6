#ifndef ALGO_DEDUP_UMIGROUPUTIL_H
#define ALGO_DEDUP_UMIGROUPUTIL_H

// Helpers shared by duplicate marking and UMI grouping: connected components
// of a link list and exact-group representatives (the reference-skip
// intervals of reads are in algo/umi/UmiReadUtil.h).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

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

#endif
