/*
 * Merges groups of reads by barcode and computes the distances and orders this needs.
 * pack_barcodes() and rank_items() prepare the items, item_distance() compares two of them, and a
 * MatchSet collects proposed merges, reduces them to one per source in settle() and carries them
 * out in apply(). A merge only links the source into its target's list and updates counts;
 * gather() later walks these links to collect the reads. Item order depends on the counts, so it
 * has to be fixed before the first merge changes them.
 */
#include "algo/umi/GroupItem.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <type_traits>

#include "algo/dedup/TagStat.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiTask.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"

void GroupItem::report(TagMatchList& list, const Read* r, const GroupItem& target, int32_t distance,
                       int32_t outOf) const {
    list.emplace_back();
    TagMatchRecord& rec = list.back();
    rec.read = r;
    rec.distance = distance;
    rec.target_size = target.count;
    if (!UmiSwitches::get().debugTagMatch) return;
    const Read* first = first_read();
    char text[240];
    snprintf(text, sizeof text, "%s tag match %.*s (size %d) --> %.*s (size %d) ed %d out of %d\n",
             first && first->name ? first->name : "", (int)length, barcode ? barcode : "", initial_count,
             (int)target.length, target.barcode ? target.barcode : "", target.initial_count, distance, outOf);
    rec.text = text;
}

template <>
const Read* GroupItemOf<ReadPair>::first_read() const {
    return empty() ? nullptr : reads->front().first;
}

template <>
const Read* GroupItemOf<BAMRead*>::first_read() const {
    return empty() ? nullptr : reads->front();
}

// Links this item under target, which must hold the same element type because the cast is
// unchecked. No reads are copied; the target's count becomes its own reads plus the received ones.
// A source with 2 reads that had received 3, merged into a fresh target with 4 reads, gives
// received 5 and count 9. If either side is empty, nothing happens.
template <class E>
void GroupItemOf<E>::mergeInto(GroupItem& target, int32_t distance, TagMatchList* list, int32_t outOf) {
    GroupItemOf<E>& t = static_cast<GroupItemOf<E>&>(target);
    if (empty() || t.empty()) return;
    // Reported before linking, so the recorded target size excludes this source; a pair gives one
    // record per mate.
    if (list) {
        const E& e = reads->front();
        if constexpr (std::is_same<E, ReadPair>::value) {
            report(*list, e.first, t, distance, outOf);
            report(*list, e.second, t, distance, outOf);
        } else {
            report(*list, e, t, distance, outOf);
        }
    }
    link(t, (int64_t)reads->size() + received);
    t.count = (int32_t)(t.reads->size() + (size_t)t.received);
    count = 0;
}

// Appends this item to t's intrusive list. There is a single nextIn, so an item can sit in one
// target's list only.
void GroupItem::link(GroupItem& t, int64_t moved) {
    t.received += moved;
    if (t.lastIn)
        t.lastIn->nextIn = this;
    else
        t.firstIn = this;
    t.lastIn = this;
    merged = true;
}

template <class E>
void GroupItemOf<E>::gather(std::vector<E>& out) const {
    if (empty()) return;
    // Depth first, received items in merge order: an item merged with all
    // it had received before.
    static thread_local std::vector<const GroupItem*> stack;
    stack.clear();
    stack.push_back(this);
    while (!stack.empty()) {
        const GroupItemOf<E>* x = static_cast<const GroupItemOf<E>*>(stack.back());
        stack.pop_back();
        if (x->reads) out.insert(out.end(), x->reads->begin(), x->reads->end());
        const size_t mark = stack.size();
        for (const GroupItem* c = x->firstIn; c; c = c->nextIn) stack.push_back(c);
        // The stack pops its last element first, so children A, B are turned into B, A for A to be
        // visited first.
        std::reverse(stack.begin() + (std::ptrdiff_t)mark, stack.end());
    }
}

template class GroupItemOf<ReadPair>;
template class GroupItemOf<BAMRead*>;

// Orders by segment key, then count, then barcode text. Rank stands in for the text when both
// items have one; 0 means unranked. rank_items() uses the same text order, so both routes agree as
// long as the ranks stem from one call.
bool item_less(const GroupItem& a, const GroupItem& b) {
    if (a.seg_key != b.seg_key) return a.seg_key < b.seg_key;
    if (a.count != b.count) return a.count < b.count;
    if (a.rank && b.rank) return a.rank < b.rank;
    const uint64_t n = std::min(a.length, b.length);
    const int c = n ? memcmp(a.barcode, b.barcode, (size_t)n) : 0;
    if (c) return c < 0;
    return a.length < b.length;
}

// Fills composition, has_n and the 2-bit packing of items [begin, end). With a mutex, threads can
// work on separate ranges, and store is touched only under the lock at the end; without one, store
// is written directly.
void pack_barcodes(const std::vector<GroupItem*>& items, size_t begin, size_t end, SmallStringStore& store,
                   std::mutex* mutex, int32_t seg) {
    SmallStringStore priv(65536);
    SmallStringStore& out = mutex ? priv : store;
    std::vector<uint8_t> buf;
    for (size_t i = begin; i < end; ++i) {
        GroupItem& it = *items[i];
        it.composition = BaseComposition();
        countBaseComposition(it.barcode, (int)it.length, it.composition);
        it.has_n = 0;
        // Rounded up to whole segments of seg bases at four bases a byte, so seg has to be a
        // multiple of 4: 12 bases with seg 32 take 8 bytes.
        const uint64_t bytes = (it.length + seg - 1) / seg * (seg / 4);
        buf.assign(bytes, 0);
        for (uint64_t k = 0; k < it.length; ++k) {
            uint8_t code = 0;
            switch (it.barcode[k]) {
                case 'C': code = 1; break;
                case 'G': code = 2; break;
                case 'T': code = 3; break;
                // N shares code 0 with A, so this flag is what keeps item_distance() from
                // comparing such a barcode in packed form.
                case 'N': it.has_n = 1; break;
                default: break;
            }
            // The first base takes the lowest bits: ACGT has codes 0, 1, 2, 3 and packs to 0xE4.
            buf[k / 4] |= (uint8_t)(code << (2 * (k % 4)));
        }
        it.packed = bytes ? (const uint8_t*)out.store((const char*)buf.data(), (int32_t)bytes) : nullptr;
        it.packed_bytes = bytes;
    }
    if (mutex) {
        // The packed pointers already point into priv's storage, so its chunks have to be handed
        // over before priv is destroyed.
        std::lock_guard<std::mutex> lock(*mutex);
        priv.moveChunksTo(store);
    }
}

namespace {

// A base differs when either of its two bits does. The bits are counted by
// hand: without a popcnt target the builtin is a library call. Each 2-bit
// field already holds its count (0 or 1).
inline int32_t baseDiffs(uint64_t x) {
    // A against T gives the XOR value 3, A against C gives 1; both fold to a single 1 in the low
    // bit of the field.
    uint64_t v = (x | (x >> 1)) & 0x5555555555555555ull;
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (int32_t)((v * 0x0101010101010101ull) >> 56);
}

} // namespace

int32_t packed_hamming(const uint8_t* a, const uint8_t* b, uint64_t n) {
    int32_t d = 0;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        d += baseDiffs(x ^ y);
    }
    uint64_t x = 0, y = 0;
    memcpy(&x, a + i, (size_t)(n - i));
    memcpy(&y, b + i, (size_t)(n - i));
    return d + baseDiffs(x ^ y);
}

int32_t item_distance(const ItemDistanceSettings& s, const GroupItem& a, const GroupItem& b) {
    const bool sameLength = a.length == b.length;
    if (s.levenshtein <= 0 && sameLength && !a.has_n && !b.has_n && a.packed_bytes && b.packed_bytes) {
        if (a.seg_key) return baseDiffs(a.seg_word ^ b.seg_word);
        return packed_hamming(a.packed, b.packed, a.packed_bytes);
    }
    // One edit changes the composition by at most 2, as a substitution removes one base and adds
    // another. With a limit of 1, a composition distance of 4 is ruled out; the result 2 then
    // means beyond the limit, not the exact distance.
    if (s.levenshtein > 0 && sameLength && a.composition.distance(b.composition) > 2 * s.levenshtein)
        return s.levenshtein + 1;
    // Duplex keys lose their strand suffix; one without an inner '-' has no
    // halves and is compared whole.
    int dual = s.dual != 0;
    if (dual && (!memchr(a.barcode, '-', (size_t)a.length) || !memchr(b.barcode, '-', (size_t)b.length))) dual = 0;
    return s.calc.distanceDual(a.barcode, (int)a.length, b.barcode, (int)b.length, dual);
}

// Runs body over [0, n) in one call, or in parts of 8192 items on the pool, where body has to cope
// with concurrent calls on separate ranges. With n = 20000 the parts are [0, 8192), [8192, 16384)
// and [16384, 20000).
void for_item_parts(thread_coop* pool, size_t n, const std::function<void(size_t, size_t)>& body) {
    constexpr size_t kPart = 8192;
    if (!pool || pool->threadCount() <= 0 || n <= kPart) {
        body((size_t)0, n);
        return;
    }
    const size_t parts = (n + kPart - 1) / kPart;
    run_pool_jobs(pool, parts, [&body, n](size_t k) { body(k * kPart, std::min(n, (k + 1) * kPart)); });
}

void rank_items(const std::vector<GroupItem*>& items, thread_coop* pool) {
    // The first 8 bytes, most significant first (zero past the end, which
    // no text byte is), decide most comparisons without the item.
    struct Key {
        uint64_t prefix;
        GroupItem* item;
    };
    std::vector<Key> keys(items.size());
    // The items' texts lie all over memory: their keys are read in parts on
    // the pool.
    for_item_parts(pool, items.size(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            GroupItem* it = items[i];
            uint64_t p = 0;
            for (uint64_t k = 0; k < 8; ++k) p = p << 8 | (k < it->length ? (unsigned char)it->barcode[k] : 0);
            keys[i] = Key{p, it};
        }
    });
    auto textLess = [](const GroupItem* a, const GroupItem* b) {
        const uint64_t n = std::min(a->length, b->length);
        const int c = n ? memcmp(a->barcode, b->barcode, (size_t)n) : 0;
        return c ? c < 0 : a->length < b->length;
    };
    auto less = [&](const Key& a, const Key& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return textLess(a.item, b.item);
    };
    parallelSort(pool, keys.begin(), keys.end(), less, parallel_sort::kSmallChunk);
    // Ranks start at 1, since 0 means unranked, and equal texts share one: AC, AC, AG get 1, 1, 2.
    uint32_t r = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i == 0 || less(keys[i - 1], keys[i])) ++r;
        keys[i].item->rank = r;
    }
}

void MatchSet::merge(const MatchSet& other) {
    if (other.entries_.empty()) return;
    entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
    settled_ = false;
}

// Sorts the proposals by source in item order and keeps the best for each. Although const, it
// rewrites entries_, so the first call after a merge() must not run beside other uses of the set.
void MatchSet::settle(thread_coop* pool) const {
    if (settled_) return;
    typedef std::pair<GroupItem*, Target> E;
    // Of proposals for one source, the closer target, then the later one.
    auto better = [](const Target& a, const Target& b) {
        return a.distance != b.distance ? a.distance < b.distance : item_less(*b.item, *a.item);
    };
    // Ranked items sort by integer keys read once; in item order, since
    // distinct barcodes have distinct ranks, equal keys mean one source.
    struct Key {
        uint64_t seg;
        uint64_t countRank;
        size_t index;
    };
    std::vector<Key> keys(entries_.size());
    std::atomic<bool> unranked{false};
    for_item_parts(pool, entries_.size(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            const GroupItem* x = entries_[i].first;
            if (x->rank == 0) unranked.store(true, std::memory_order_relaxed);
            // Count in the high half and rank in the low half compare as item_less() does after
            // seg_key: count 3 and rank 7 give 0x300000007.
            keys[i] = Key{x->seg_key, (uint64_t)(uint32_t)x->count << 32 | x->rank, i};
        }
    });
    const bool ranked = !unranked.load();
    if (ranked) {
        parallelSort(pool, keys.begin(), keys.end(), [](const Key& a, const Key& b) {
            if (a.seg != b.seg) return a.seg < b.seg;
            return a.countRank != b.countRank ? a.countRank < b.countRank : a.index < b.index;
        }, parallel_sort::kSmallChunk);
        std::vector<E> sorted;
        sorted.reserve(entries_.size());
        for (size_t i = 0; i < keys.size();) {
            // Of proposals at distances 2, 1 and 1, the first loses on distance, and of the other
            // two the one whose target comes later in item order wins.
            const E* best = &entries_[keys[i].index];
            size_t j = i + 1;
            for (; j < keys.size() && keys[j].seg == keys[i].seg && keys[j].countRank == keys[i].countRank; ++j)
                if (better(entries_[keys[j].index].second, best->second)) best = &entries_[keys[j].index];
            sorted.push_back(*best);
            i = j;
        }
        entries_.swap(sorted);
    } else {
        parallelSort(pool, entries_.begin(), entries_.end(), [&](const E& x, const E& y) {
            if (x.first != y.first) return item_less(*x.first, *y.first);
            return better(x.second, y.second);
        }, parallel_sort::kSmallChunk);
        // Entries of one source are sorted best first, and std::unique keeps the first of each
        // run.
        entries_.erase(std::unique(entries_.begin(), entries_.end(),
                                   [](const E& x, const E& y) { return x.first == y.first; }),
                       entries_.end());
    }
    settled_ = true;
}

// Counts sources, not proposals, which is why it settles first.
size_t MatchSet::size() const {
    settle(nullptr);
    return entries_.size();
}

const MatchSet::Target& MatchSet::at(const GroupItem* source) const {
    settle(nullptr);
    for (const auto& e : entries_)
        if (e.first == source) return e.second;
    throw std::out_of_range("MatchSet::at");
}

namespace {

// Entries [0, n) by component: merges linked through a shared item (the
// target of one is the source or the target of another) form one.
// comp[i]: the component's smallest entry index.
void mergeComponents(const std::vector<std::pair<GroupItem*, MatchSet::Target>>& entries,
                     std::vector<uint32_t>& comp, thread_coop* pool) {
    const size_t n = entries.size();
    std::vector<uint32_t> up(n);
    for (size_t i = 0; i < n; ++i) up[i] = (uint32_t)i;
    auto find = [&](uint32_t x) {
        while (up[x] != x) x = up[x] = up[up[x]];
        return x;
    };
    auto join = [&](uint32_t a, uint32_t b) {
        a = find(a);
        b = find(b);
        // The larger root goes under the smaller one, which makes each root the smallest entry
        // index of its component.
        if (a != b) up[std::max(a, b)] = std::min(a, b);
    };
    // (item, entry) for every source and every target, by item: equal items
    // lie side by side.
    typedef std::pair<GroupItem*, uint32_t> Use;
    std::vector<Use> uses(2 * n);
    for_item_parts(pool, n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            uses[2 * i] = {entries[i].first, (uint32_t)i};
            uses[2 * i + 1] = {entries[i].second.item, (uint32_t)i};
        }
    });
    parallelSort(pool, uses.begin(), uses.end(), [](const Use& a, const Use& b) {
        return a.first != b.first ? std::less<GroupItem*>()(a.first, b.first) : a.second < b.second;
    }, parallel_sort::kSmallChunk);
    // Entries that use the same item are neighbours here. With entry 0 merging A into B, entry 1 C
    // into D and entry 2 B into E, item B joins 0 and 2, so comp becomes 0, 1, 0.
    for (size_t k = 1; k < uses.size(); ++k)
        if (uses[k].first == uses[k - 1].first) join(uses[k].second, uses[k - 1].second);
    comp.resize(n);
    for (size_t i = 0; i < n; ++i) comp[i] = find((uint32_t)i);
}

} // namespace

void MatchSet::apply(TagMatchList* report, int32_t outOf, thread_coop* pool, size_t parallelFrom) const {
    // Has to come before the merges, because mergeInto() changes the counts that item order is
    // built on.
    settle(pool);
    const size_t n = entries_.size();
    // Separate components have no item in common, so they can merge on different threads without
    // locks.
    if (pool && n >= parallelFrom && n > 1) {
        std::vector<uint32_t> comp;
        mergeComponents(entries_, comp, pool);
        // Entries of each component in item order, components one after
        // another by their first entry.
        std::vector<uint32_t> order(n), start(n + 1, 0);
        // Counting sort by component: comp 0, 1, 0 gives the starts 0, 2, 3, 3 and the order 0, 2,
        // 1.
        for (size_t i = 0; i < n; ++i) ++start[comp[i] + 1];
        for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
        {
            std::vector<uint32_t> put(start.begin(), start.end() - 1);
            for (size_t i = 0; i < n; ++i) order[put[comp[i]]++] = (uint32_t)i;
        }
        // Tasks of whole components; reports kept per entry, then joined in
        // entry order as one thread would have made them.
        const size_t parts = std::min<size_t>(n, 4 * (size_t)(pool->threadCount() + 1));
        std::vector<TagMatchList> partReports(report ? parts : 0);
        std::vector<uint32_t> firstRecord(report ? n + 1 : 0, 0);
        std::vector<std::pair<size_t, size_t>> ranges;
        for (size_t p = 0, b = 0; p < parts && b < n; ++p) {
            // The lower bound b + 1 keeps a part non-empty when a long component has already run
            // past the even split; the loop below then moves the end to a component boundary.
            size_t e = p + 1 == parts ? n : std::max(b + 1, (p + 1) * n / parts);
            while (e < n && comp[order[e]] == comp[order[e - 1]]) ++e;
            ranges.push_back({b, e});
            b = e;
        }
        std::vector<std::future<void>> tasks;
        // recordEntry[p][r] is the entry that record r of part p came from.
        std::vector<std::vector<uint32_t>> recordEntry(report ? ranges.size() : 0);
        try {
            for (size_t p = 0; p < ranges.size(); ++p)
                tasks.push_back(thread_coop::submit(pool, [&, p] {
                    TagMatchList* to = report ? &partReports[p] : nullptr;
                    for (size_t k = ranges[p].first; k < ranges[p].second; ++k) {
                        const auto& e = entries_[order[k]];
                        const size_t before = to ? to->size() : 0;
                        e.first->mergeInto(*e.second.item, e.second.distance, to, outOf);
                        if (to)
                            for (size_t r = before; r < to->size(); ++r) recordEntry[p].push_back(order[k]);
                    }
                }));
        } catch (...) {
            for (auto& f : tasks) f.wait();
            throw;
        }
        for (auto& f : tasks) {
            thread_coop::runQueued(pool);
            f.wait();
        }
        // get() rethrows a task's exception, so it comes only after all tasks have ended and no
        // longer use the locals they refer to.
        for (auto& f : tasks) f.get();
        if (!report) return;
        // Records by entry: counts, then places.
        for (size_t p = 0; p < ranges.size(); ++p)
            for (uint32_t i : recordEntry[p]) ++firstRecord[i + 1];
        // Counts become start places: entries with 2 and 1 records turn 0, 2, 1 into 0, 2, 3, and
        // the last value is the total.
        for (size_t i = 0; i < n; ++i) firstRecord[i + 1] += firstRecord[i];
        const size_t at = report->size();
        report->resize(at + firstRecord[n]);
        for (size_t p = 0; p < ranges.size(); ++p)
            for (size_t r = 0; r < recordEntry[p].size(); ++r)
                (*report)[at + firstRecord[recordEntry[p][r]]++] = std::move(partReports[p][r]);
        return;
    }
    // The items lie all over memory: fetch the ones of later merges ahead.
    for (size_t i = 0; i < n; ++i) {
        if (i + 8 < n) {
            __builtin_prefetch(entries_[i + 8].first);
            __builtin_prefetch(entries_[i + 8].second.item);
        }
        const auto& e = entries_[i];
        // Order matters, because a merge passes on only what the source has received so far: if A
        // goes into B and B into C, A's merge has to come first for C's count to include A.
        e.first->mergeInto(*e.second.item, e.second.distance, report, outOf);
    }
}
