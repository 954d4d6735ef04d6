#ifndef ALGO_UMI_SUBGROUP_H
#define ALGO_UMI_SUBGROUP_H

// Merging the UMIs of one duplicate cluster that lie within the correction
// distance: singletons absorbed into larger items, or the directional
// g-match (an item goes into one at least about twice its size), over all
// items or, for Hamming distance 1, per run of items that agree on every
// other segment of their packed barcode. Large lists are cut into tasks on
// the pool by work estimates; the groups never depend on the cut.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "algo/umi/GroupItem.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/umi/UmiGraph.h"
#include "base/thread_coop.h"

// Task sizes: the environment's, read once per process at first use.
struct SubgroupSwitches {
    int64_t coopGroupSize = 500;
    int64_t coopStepSize = 50000;
    int64_t bySegStepSize = 1000;
    static const SubgroupSwitches& get();
};

// The matching settings of one grouping call.
struct MatchModel {
    ItemDistanceSettings dist;
    int32_t maxDist = 1;  // D
    int32_t mode = 0;     // |m| % 10 == 0: g-match; else singletons, m < 0: only non-singletons absorb
    const SubgroupSwitches* switches = nullptr;  // null: the environment's
    const SubgroupSwitches& tasks() const { return switches ? *switches : SubgroupSwitches::get(); }
};

typedef std::vector<GroupItem*> ItemList;

// Segment width (bases) for a cluster whose longest barcode has n <= 64
// bases: every other segment of a barcode then fits one 64-bit key.
inline int32_t segment_width(uint64_t n) { return n <= 40 ? 8 : n <= 48 ? 16 : 32; }

// Waits for every task, the caller helping the pool, then rethrows the first
// failure in task order.
void wait_for_tasks(thread_coop* pool, std::vector<std::future<void>>& futures);

// reportLock, when given, guards report against merges made at once by
// concurrent runs (paired items).
void subgroup_coop(const MatchModel& model, ItemList& list, TagMatchList* report, thread_coop* pool, MatchSet& set,
                   std::mutex* reportLock = nullptr);
void absorb_singletons(const MatchModel& model, const ItemList& list, int64_t upper, int64_t lower,
                       int64_t lastSingleton, TagMatchList* report, MatchSet* set, std::mutex* mutex,
                       std::mutex* reportLock = nullptr);
void subgroup_gmatch(const MatchModel& model, const ItemList& list, TagMatchList* report, thread_coop* pool,
                     MatchSet& set);
void gmatch_range(const MatchModel& model, const ItemList& list, size_t begin, size_t end, EdgeList& edges,
                  std::mutex* mutex);

// Segment word and key of every item for the pass at byte offset o with
// segments of B bytes; items whose packed barcode ends before o keep theirs.
template <class T>
void set_segment_keys(std::deque<T>& items, uint64_t o, uint64_t B);

template <class T>
void subgroup_all(const MatchModel& model, std::deque<T>& items, TagMatchList* report, thread_coop* pool) {
    if (items.size() < 2) return;
    ItemList list;
    list.reserve(items.size());
    for (T& it : items) list.push_back(&it);
    rank_items(list, pool);
    MatchSet set;
    subgroup_coop(model, list, report, pool, set);
    set.apply(report, (int32_t)items.size(), pool);
}

// Items [begin, end) of list, in runs of one segment key.
void subgroup_by_seg_range(const MatchModel& model, const ItemList& list, size_t begin, size_t end,
                           TagMatchList* report, thread_coop* pool, MatchSet& passSet, std::mutex* mutex);

// Sorts list into item order by keys built once (items must be ranked).
void sort_ranked_items(ItemList& list, thread_coop* pool);

template <class T>
void subgroup_by_seg(const MatchModel& model, std::deque<T>& items, TagMatchList* report, thread_coop* pool,
                     uint64_t maxLength, int32_t seg) {
    const size_t K = items.size();
    if (K <= 1 || maxLength == 0) return;
    const uint64_t B = (uint64_t)seg / 4;
    const size_t step = (size_t)model.tasks().bySegStepSize;
    // Items stay where they are; the passes sort pointers to them.
    ItemList list;
    list.reserve(K);
    for (T& it : items) list.push_back(&it);
    rank_items(list, pool);
    for (uint64_t r = 0; r <= (maxLength - 1) / (uint64_t)seg; ++r) {
        MatchSet passSet;
        std::mutex passMutex;
        set_segment_keys(items, r * B, B);
        sort_ranked_items(list, pool);
        if (pool && K > step) {
            std::vector<std::future<void>> tasks;
            size_t c = 0, s = 0, runStart = 0;
            auto submit = [&](size_t b, size_t e) {
                tasks.push_back(thread_coop::submit(pool, [&, b, e] {
                    subgroup_by_seg_range(model, list, b, e, report, pool, passSet, &passMutex);
                }));
            };
            try {
                for (size_t k = 1; k < K; ++k) {
                    if (list[k]->seg_key == list[k - 1]->seg_key) continue;
                    if (k - runStart == 1) ++s;
                    runStart = k;
                    if (k - c - s >= step) {
                        submit(c, k);
                        c = k;
                        s = 0;
                    }
                }
                submit(c, K);
            } catch (...) {
                for (auto& f : tasks) f.wait();
                throw;
            }
            wait_for_tasks(pool, tasks);
        } else {
            subgroup_by_seg_range(model, list, 0, K, report, pool, passSet, nullptr);
        }
        passSet.apply(report, (int32_t)K, pool);
    }
}

template <class T>
void set_segment_keys(std::deque<T>& items, uint64_t o, uint64_t B) {
    const unsigned bits = (unsigned)(8 * B);
    auto word = [B](const uint8_t* p) {
        uint64_t w = 0;
        for (uint64_t i = 0; i < B; ++i) w |= (uint64_t)p[i] << (8 * i);
        return w;
    };
    for (T& it : items) {
        if (it.packed_bytes <= o) continue;
        it.seg_word = word(it.packed + o);
        uint64_t key = 0;
        for (uint64_t off = 0; off + B <= it.packed_bytes; off += B) {
            if (off == o) continue;
            key = bits >= 64 ? word(it.packed + off) : (key << bits) | word(it.packed + off);
        }
        it.seg_key = key;
    }
}

#endif
