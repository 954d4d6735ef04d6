#ifndef ALGO_DEDUP_UMIGROUPUTIL_H
#define ALGO_DEDUP_UMIGROUPUTIL_H

// Helpers shared by duplicate marking and UMI grouping: connected components
// of a link list, and the reference-skip (CIGAR N) intervals of reads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

class Read;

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

bool has_ref_skip(const Read* read);
// [start, end) of each N operation of the read, in CIGAR order (replaces v).
void get_read_ref_skips(const Read* read, std::vector<std::pair<int32_t, int32_t>>& v);
// Both reads' intervals in one vector (a null read adds none).
void get_pair_ref_skips(const Read* a, const Read* b, std::vector<std::pair<int32_t, int32_t>>& v);
// The intervals of a packed CIGAR placed at start (replaces v).
void get_ref_skips(const uint32_t* cigar, int n, int32_t start, std::vector<std::pair<int32_t, int32_t>>& v);
// Appends the read's intervals that v does not hold yet.
void add_read_ref_skips(const Read* read, std::vector<std::pair<int32_t, int32_t>>& v);

#endif
