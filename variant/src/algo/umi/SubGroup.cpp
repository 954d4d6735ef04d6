/*
 * Finds which items of one duplicate cluster should merge and records the pairs. subgroup_coop
 * sorts the list and picks the g-match or the singleton absorption; apart from paired reads, both
 * only propose pairs to a MatchSet, which the caller applies once the search is over. Long lists
 * are cut into index ranges that run as pool tasks, each filling a local result and joining it to
 * the shared one under a mutex. The list's order must therefore not change while tasks run.
 */
#include "algo/umi/SubGroup.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/Logger.h"
#include "readdata/Read.h"

namespace {

Logger logger("UMI");

// An unset variable keeps def. A set one is read as a decimal number, and text without a leading
// number gives 0, not def.
int64_t switchOr(const char* name, int64_t def) {
    const char* v = getenv(name);
    if (!v) return def;
    logger.info("environment switch %s=%s", name, v);
    return strtol(v, nullptr, 10);
}

// Tasks of one batch; a batch left by an exception is drained first, so no
// task outlives the lists it points into.
struct TaskBatch {
    thread_coop* pool;
    std::vector<std::future<void>> tasks;
    explicit TaskBatch(thread_coop* p) : pool(p) {}
    ~TaskBatch() {
        for (auto& f : tasks)
            if (f.valid()) f.wait();
    }
    template <class F>
    void submit(F&& f) {
        tasks.push_back(thread_coop::submit(pool, std::forward<F>(f)));
    }
    void wait() { wait_for_tasks(pool, tasks); }
};

} // namespace

const SubgroupSwitches& SubgroupSwitches::get() {
    static const SubgroupSwitches s = [] {
        SubgroupSwitches r;
        r.coopGroupSize = switchOr("subgroup_coop_grpsize", r.coopGroupSize);
        r.coopStepSize = switchOr("subgroup_coop_stepsize", r.coopStepSize);
        r.bySegStepSize = switchOr("subgroup_by_seg_stepsize", r.bySegStepSize);
        return r;
    }();
    return s;
}

void wait_for_tasks(thread_coop* pool, std::vector<std::future<void>>& futures) {
    // Every task ends before the first get() can throw, so no task is still using the caller's
    // locals when the exception unwinds them.
    for (auto& f : futures) {
        // A task still queued is run here rather than waited for.
        while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            thread_coop::runQueued(pool);
            f.wait_for(std::chrono::milliseconds(1));
        }
    }
    std::vector<std::future<void>> done;
    done.swap(futures);
    for (auto& f : done) f.get();
}

void subgroup_by_seg_range(const MatchModel& model, const ItemList& list, size_t begin, size_t end,
                           TagMatchList* report, thread_coop* pool, MatchSet& passSet, std::mutex* mutex) {
    MatchSet local;
    ItemList run;
    for (size_t k = begin; k < end; ++k) {
        // Runs are found by comparing neighbours, so list must be sorted by seg_key and [begin,
        // end) must start and end on run boundaries; a run split between two ranges would lose the
        // pairs across the cut.
        if (!run.empty() && list[k]->seg_key != run.front()->seg_key) {
            subgroup_coop(model, run, report, pool, local, mutex);
            run.clear();
        }
        run.push_back(list[k]);
    }
    if (!run.empty()) subgroup_coop(model, run, report, pool, local, mutex);
    std::unique_lock<std::mutex> lock;
    if (mutex) lock = std::unique_lock<std::mutex>(*mutex);
    passSet.merge(local);
}

void sort_ranked_items(ItemList& list, thread_coop* pool) {
    struct Key {
        uint64_t seg;
        uint64_t countRank;
        GroupItem* item;
    };
    std::vector<Key> keys(list.size());
    for_item_parts(pool, list.size(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            GroupItem* it = list[i];
            // Count goes in the high half and rank in the low half, so one comparison orders by
            // count and then by rank: count 3 with rank 7 gives 3 * 2^32 + 7.
            keys[i] = Key{it->seg_key, (uint64_t)(uint32_t)it->count << 32 | it->rank, it};
        }
    });
    parallelSort(pool, keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.seg != b.seg ? a.seg < b.seg : a.countRank < b.countRank;
    }, parallel_sort::kSmallChunk);
    for (size_t i = 0; i < list.size(); ++i) list[i] = keys[i].item;
}

// Tries candidates from the end of the list for each singleton from upper down to lower. With 6
// items, lastSingleton 3 and i = 1, a negative mode tries 5 and 4, other modes 5, 4, 3 and 2.
// Matches go to local when a mutex is given, else to set, and with neither they merge at once.
void absorb_singletons(const MatchModel& model, const ItemList& list, int64_t upper, int64_t lower,
                       int64_t lastSingleton, TagMatchList* report, MatchSet* set, std::mutex* mutex,
                       std::mutex* reportLock) {
    MatchSet local;
    MatchSet* to = mutex ? &local : set;
    const int64_t n = (int64_t)list.size();
    for (int64_t i = upper; i >= lower; --i) {
        GroupItem* h = list[i];
        const int64_t lo = model.mode < 0 ? lastSingleton + 1 : i + 1;
        for (int64_t k = n - 1; k >= lo; --k) {
            GroupItem* v = list[k];
            if (v->empty()) continue;
            const int32_t d = item_distance(model.dist, *h, *v);
            if (d > model.maxDist) continue;
            // The largest acceptable item takes it, not the closest one.
            if (to) {
                to->propose(h, v, d);
            } else if (reportLock) {
                std::lock_guard<std::mutex> lock(*reportLock);
                h->mergeInto(*v, d, report, (int32_t)n);
            } else {
                h->mergeInto(*v, d, report, (int32_t)n);
            }
            break;
        }
    }
    if (mutex) {
        std::lock_guard<std::mutex> lock(*mutex);
        set->merge(local);
    }
}

void subgroup_coop(const MatchModel& model, ItemList& list, TagMatchList* report, thread_coop* pool, MatchSet& set,
                   std::mutex* reportLock) {
    const int64_t n = (int64_t)list.size();
    if (n <= 1) return;
    std::sort(list.begin(), list.end(), ItemPtrLess());
    const int32_t m = model.mode < 0 ? -model.mode : model.mode;
    if (m % 10 == 0) {
        subgroup_gmatch(model, list, report, pool, set);
        return;
    }
    // Counts are taken to ascend after the sort; a smallest count other than 1 ends the call with
    // nothing absorbed.
    if (list[0]->count != 1) return;
    int64_t j = 0;
    while (j + 1 < n && list[j + 1]->count == 1) ++j;
    const Read* first = list[0]->first_read();
    if (first && (first->flag & 0x1)) {
        // Pairs merge at once, in order, on this thread.
        absorb_singletons(model, list, j, 0, j, report, nullptr, nullptr, reportLock);
        return;
    }
    const SubgroupSwitches& sw = model.tasks();
    if (pool && n >= sw.coopGroupSize) {
        // Declared before batch so that it is destroyed after it: the batch's destructor may still
        // wait for tasks that lock this mutex.
        std::mutex mutex;
        TaskBatch batch(pool);
        int64_t w = 0, c = j;
        for (int64_t i = j; i >= 0; --i) {
            // Adds the most comparisons singleton i can need. With n = 1000, j = 899 and a
            // negative mode each adds 100, so a step of 50000 closes a task after 500 singletons.
            w += model.mode < 0 ? (n - 1) - j : (n - 1) - i;
            if (w >= sw.coopStepSize || i == 0) {
                batch.submit([&model, &list, &set, &mutex, report, c, i, j] {
                    absorb_singletons(model, list, c, i, j, report, &set, &mutex);
                });
                c = i - 1;
                w = 0;
            }
        }
        batch.wait();
        return;
    }
    absorb_singletons(model, list, j, 0, j, report, &set, nullptr);
}

void gmatch_range(const MatchModel& model, const ItemList& list, size_t begin, size_t end, EdgeList& edges,
                  std::mutex* mutex) {
    EdgeList local;
    const int64_t n = (int64_t)list.size();
    for (size_t i = begin; i < end; ++i) {
        // A count of 3 needs a partner of at least 5, a count of 1 one of at least 1. Counts
        // ascend, so the first partner below t ends the scan.
        const int64_t t = 2 * (int64_t)list[i]->count - 1;
        for (int64_t k = n - 1; k > (int64_t)i; --k) {
            if (list[k]->count < t) break;
            if (item_distance(model.dist, *list[i], *list[k]) <= model.maxDist) {
                local.emplace_back((int32_t)i, (int32_t)k);
                break;
            }
        }
    }
    std::unique_lock<std::mutex> lock;
    if (mutex) lock = std::unique_lock<std::mutex>(*mutex);
    if (edges.empty())
        edges.swap(local);
    else
        edges.insert(edges.end(), local.begin(), local.end());
}

void subgroup_gmatch(const MatchModel& model, const ItemList& list, TagMatchList*, thread_coop* pool,
                     MatchSet& set) {
    EdgeList edges;
    const size_t n = list.size();
    const SubgroupSwitches& sw = model.tasks();
    if (pool && (int64_t)n >= sw.coopGroupSize) {
        std::mutex mutex;
        TaskBatch batch(pool);
        int64_t w = 0;
        size_t c = 0;
        for (size_t i = 0; i < n; ++i) {
            const int64_t t = 2 * (int64_t)list[i]->count - 1;
            for (size_t k = n - 1; k > i && list[k]->count >= t; --k) ++w;
            if (i == n - 1 || w >= sw.coopStepSize) {
                batch.submit([&model, &list, &edges, &mutex, c, i] { gmatch_range(model, list, c, i + 1, edges, &mutex); });
                c = i + 1;
                w = 0;
            }
        }
        batch.wait();
    } else {
        gmatch_range(model, list, 0, n, edges, nullptr);
    }
    if (edges.empty()) return;
    // Tasks append their edges in the order they finish; sorting removes that order, so the trees
    // do not depend on scheduling.
    std::sort(edges.begin(), edges.end());
    std::vector<std::vector<int32_t>> trees;
    directional_trees(edges, trees, true);
    for (const auto& tree : trees) {
        // Each member is proposed to the root itself, not to its neighbour on the edge, so the
        // distance is measured anew and may exceed maxDist for a member joined through a chain.
        GroupItem* root = list[tree[0]];
        for (size_t k = 1; k < tree.size(); ++k) {
            GroupItem* x = list[tree[k]];
            if (x->count != 0) set.propose(x, root, item_distance(model.dist, *x, *root));
        }
    }
}
