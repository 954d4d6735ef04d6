/*
 * Groups a cluster's elements by UMI, either by identical text or by also merging UMIs that lie
 * close together. bucketByKey checks and keys the elements, sorts them by hash and leaves one
 * bucket per distinct key in a Scratch. For exact grouping buildOutput turns the buckets straight
 * into clusters; group_by_match first wraps each bucket in an item, merges items and then calls
 * buildMatchOutput. The minimizer path indexes hashed k-mers so that an item is compared only with
 * items sharing one nearby. Large inputs are cut into steps for the pool, whose tasks write to
 * separate slots or take a mutex.
 */
#include "algo/umi/BarcodeEccModelByMatch.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <type_traits>

#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/TagStat.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/SpareLease.h"
#include "readdata/BAMRead.h"

ERROR_FORMATS("Cannot support barcode length more than 64bp: %s tag value %.*s (%d bases) in read %s\n",
              "Invalid environment setting %s=%s: must be %s\n");

namespace {

Logger eccLog("UMI");

// The default applies only when the variable is unset. Text without a leading number parses as 0,
// which the lower bound of 1 given for both switches rejects.
int64_t minimizerSwitch(const char* name, int64_t def, int64_t lo, int64_t hi, const char* range) {
    const char* v = getenv(name);
    if (!v) return def;
    eccLog.info("environment switch %s=%s", name, v);
    char* end = nullptr;
    const long x = strtol(v, &end, 10);
    // A k-mer above 31 bases overflows its 64-bit code, a window below 1
    // has no k-mer.
    if (x < lo || x > hi) throw InvalidArgument(format_error("Invalid environment setting %s=%s: must be %s\n", name, v, range));
    return x;
}

// A 64-bit mixer whose steps are all reversible modulo 2^64 (shift-xors and odd multipliers), so
// two different inputs cannot share a result. For k-mer codes this means that equal hashes imply
// equal codes.
inline uint64_t wangHash(uint64_t x) {
    x = (x << 21) - x - 1;
    x = x ^ (x >> 24);
    x = x * 265;
    x = x ^ (x >> 14);
    x = x * 21;
    x = x ^ (x >> 28);
    x = x + (x << 31);
    return x;
}

// Steps small enough that a cluster of some ten thousand UMIs feeds 8 threads.
constexpr size_t kPackStep = 2048, kMinimizerStep = 2048, kMatchStep = 1000;

// Runs body(begin, end) over [0, n) in tasks of step items when n > step
// and a pool is given, else once on this thread.
template <class F>
void inSteps(thread_coop* pool, size_t n, size_t step, F body) {
    // An empty range also lands here, so body must accept begin == end.
    if (!pool || n <= step) {
        body((size_t)0, n);
        return;
    }
    std::vector<std::future<void>> tasks;
    try {
        for (size_t b = 0; b < n; b += step) {
            // Each begin is a multiple of step: 5000 items in steps of 2048 give [0, 2048), [2048,
            // 4096) and [4096, 5000). sortByHash relies on this to find its row of counters.
            const size_t e = std::min(n, b + step);
            tasks.push_back(thread_coop::submit(pool, [&body, b, e] { body(b, e); }));
        }
    } catch (...) {
        // Queued tasks hold a reference to body on this stack frame, so none may outlive the call,
        // even when a later submit throws.
        for (auto& f : tasks) f.wait();
        throw;
    }
    wait_for_tasks(pool, tasks);
}

// Items by (minimizer hash, position), each key's items largest first: one
// sorted array rather than a node per key, so building it is one sort.
struct IndexEntry {
    uint64_t hash;
    int32_t position;
    GroupItem* item;
    // The item's order (segment key, then count and rank), read once.
    uint64_t seg, countRank;
};
struct MinimizerIndex {
    std::vector<IndexEntry> entries;
    // Orders by key alone; find() needs no more, and the sort in group_by_minimizer breaks ties by
    // item order.
    static bool keyLess(const IndexEntry& a, const IndexEntry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
    }
    // The first entry of the key, or end().
    std::vector<IndexEntry>::const_iterator find(uint64_t hash, int32_t position) const {
        const IndexEntry key{hash, position, nullptr, 0, 0};
        auto it = std::lower_bound(entries.begin(), entries.end(), key, keyLess);
        // lower_bound gives the first entry not below the key, which may belong to a later key,
        // hence the equality test.
        return it != entries.end() && it->hash == hash && it->position == position ? it : entries.end();
    }
};

void minimizer_match_range(const MatchModel& model, const ItemList& items, size_t begin, size_t end,
                           const MinimizerIndex& index, MatchSet& set, std::mutex* mutex) {
    // Parallel parts collect in a set of their own and take the lock once at the end, instead of
    // at each proposal.
    MatchSet local;
    MatchSet& to = mutex ? local : set;
    // Only the last decimal digit of the mode's magnitude matters here: modes 93 and -93 both give
    // r = 3.
    const int32_t r = (model.mode < 0 ? -model.mode : model.mode) % 10;
    const int32_t L = model.dist.levenshtein;
    std::vector<GroupItem*> cand;
    for (size_t i = begin; i < end; ++i) {
        GroupItem* x = items[i];
        const int32_t c = x->count;
        if (r == 0 && c > 1) continue;
        // With r nonzero a target needs at least 2c - 1 elements: a UMI seen 3 times can only join
        // one seen 5 times or more, and one seen once can join another seen once. With r zero only
        // single-element UMIs get this far, and thr is 1.
        const int64_t thr = r ? 2 * (int64_t)c - 1 : c;
        cand.clear();
        for (const Minimizer& mm : x->minimizers)
            for (int32_t e = -L; e <= L; ++e) {
                // Insertions and deletions shift later k-mers, so each minimizer is looked up at
                // every offset from -L to L. Positions below 0 do not exist.
                if (mm.position + e < 0) continue;
                for (auto it = index.find(mm.hash, mm.position + e);
                     it != index.entries.end() && it->hash == mm.hash && it->position == mm.position + e; ++it) {
                    GroupItem* y = it->item;
                    if (y == x) continue;
                    // The key's entries run from the largest item down, so once one orders below x
                    // the later ones do as well. Proposals thus point only from smaller to larger
                    // items, which rules out two items choosing each other.
                    if (y->count < thr || item_less(*y, *x)) break;
                    cand.push_back(y);
                }
            }
        if (cand.empty()) continue;
        // The same item can be found through several minimizers. Sorting brings its copies
        // together for unique() and puts the largest candidates first for the search below.
        std::sort(cand.begin(), cand.end(), [](const GroupItem* a, const GroupItem* b) { return item_less(*b, *a); });
        cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
        GroupItem* best = nullptr;
        int32_t b = INT_MAX;
        for (GroupItem* y : cand) {
            const int32_t d = item_distance(model.dist, *x, *y);
            // The strict comparison leaves a tie with the earlier candidate, which is the larger
            // one.
            if (d < b) {
                best = y;
                b = d;
            }
            // At distance 1 or less the search stops, which spares the remaining distance
            // computations.
            if (d <= 1) break;
        }
        if (best && b <= model.maxDist) to.propose(x, best, b);
    }
    if (mutex) {
        std::lock_guard<std::mutex> lock(*mutex);
        set.merge(local);
    }
}

// A cluster's elements by key: every key once, its elements in input order.
// Built by sorting (hash, position) entries rather than by a hash map, so
// that for a large cluster the tag checks, the keys, the sort and the
// buckets are made on the pool's threads. Kept per thread and handed out one per call, so a
// thread that runs another cluster's grouping while it waits gets its own.
template <class E>
struct Scratch {
    // One element's key and its place in the input. data points into the read's tag or into a
    // string store; len is -1 when there is no tag.
    struct Entry {
        uint64_t hash;
        const char* data;
        int32_t len;
        uint32_t index;
    };
    // spread receives the entries range by range in sortByHash and is then swapped with entries.
    std::vector<Entry> entries, spread;
    std::vector<size_t> counts;
    std::vector<std::pair<BarcodeKey, std::vector<E>>> buckets;
    // Only the first used buckets belong to the current call; later ones are kept for reuse.
    size_t used = 0;
    std::vector<size_t> live, starts;
    std::vector<uint8_t> first;
    // Every bucket's key text, side by side: later steps read keys many
    // times, and the reads' own tags lie all over the heap.
    std::vector<char> keyText;
    SmallStringStore store;
    // Clearing keeps the vectors' capacity for the next cluster. Keys still held in the buckets
    // are stale from here on, since the store's text is gone.
    void reset() {
        for (size_t i = 0; i < used; ++i) buckets[i].second.clear();
        used = 0;
        store.clear();
    }
};

// These overloads let the templates treat a pair and a lone read alike: the first read supplies
// the key, and a lone read has no mate.
const Read* firstOf(const ReadPair& p) { return p.first; }
const Read* firstOf(BAMRead* r) { return r; }
const BAMRead* mateOf(const ReadPair& p) { return p.second; }
const BAMRead* mateOf(BAMRead*) { return nullptr; }

std::vector<ReadPair>& elementsOf(PairedReadCluster& c) { return c.pairs; }
const std::vector<ReadPair>& elementsOf(const PairedReadCluster& c) { return c.pairs; }
std::vector<BAMRead*>& elementsOf(SingleReadCluster& c) { return c.reads; }
const std::vector<BAMRead*>& elementsOf(const SingleReadCluster& c) { return c.reads; }

// What every cluster made from in shares with it.
void shareFrom(const PairedReadCluster& in, PairedReadCluster& c) {
    // Name and UMI text are left out, because each caller sets them per key.
    c.id = in.id;
    c.spanStart = in.spanStart;
    c.spanEnd = in.spanEnd;
}
void shareFrom(const SingleReadCluster& in, SingleReadCluster& c) {
    c.id = in.id;
    c.key = in.key;
}

constexpr size_t kBucketStep = 16384, kOutputStep = 4096;

// Entries by (hash, index): on the pool, spread by the top bits of the hash
// into ranges kept in input order, each range then sorted on its own.
template <class E>
void sortByHash(Scratch<E>& sc, thread_coop* pool) {
    typedef typename Scratch<E>::Entry Entry;
    auto less = [](const Entry& a, const Entry& b) { return a.hash != b.hash ? a.hash < b.hash : a.index < b.index; };
    const size_t m = sc.entries.size();
    // This path and the spreading below give the same order, because index breaks ties between
    // equal hashes.
    if (!pool || m <= kBucketStep) {
        std::sort(sc.entries.begin(), sc.entries.end(), less);
        return;
    }
    constexpr unsigned kBits = 8;
    constexpr size_t P = (size_t)1 << kBits;
    // Rounded up: 40000 entries make 3 steps, and at then holds 3 * 256 counters.
    const size_t steps = (m + kBucketStep - 1) / kBucketStep;
    std::vector<size_t>& at = sc.counts;
    at.assign(steps * P, 0);
    inSteps(pool, m, kBucketStep, [&](size_t b, size_t e) {
        // Each step counts in its own row, so the tasks need no lock.
        size_t* c = at.data() + b / kBucketStep * P;
        for (size_t i = b; i < e; ++i) ++c[sc.entries[i].hash >> (64 - kBits)];
    });
    // at[step][p]: where step's first entry of range p goes; bounds[p]: the
    // range's start.
    std::vector<size_t> bounds(P + 1);
    size_t pos = 0;
    for (size_t p = 0; p < P; ++p) {
        bounds[p] = pos;
        // Steps are the inner loop, so that within a range the entries of earlier steps come
        // first. If two steps hold 5 and 3 entries of range 0, they write from 0 and 5, and range
        // 1 starts at 8.
        for (size_t t = 0; t < steps; ++t) {
            const size_t c = at[t * P + p];
            at[t * P + p] = pos;
            pos += c;
        }
    }
    bounds[P] = pos;
    sc.spread.resize(m);
    inSteps(pool, m, kBucketStep, [&](size_t b, size_t e) {
        size_t* o = at.data() + b / kBucketStep * P;
        // The slots of each step and range are disjoint after the prefix sum, so tasks write side
        // by side without a lock.
        for (size_t i = b; i < e; ++i) sc.spread[o[sc.entries[i].hash >> (64 - kBits)]++] = sc.entries[i];
    });
    // Higher ranges hold larger top bits, so sorting each range by itself leaves the whole array
    // sorted.
    inSteps(pool, P, 16, [&](size_t b, size_t e) {
        for (size_t p = b; p < e; ++p) std::sort(sc.spread.begin() + bounds[p], sc.spread.begin() + bounds[p + 1], less);
    });
    sc.entries.swap(sc.spread);
}

template <class E>
void bucketByKey(const BarcodeECCModelBase& model, const std::vector<E>& elems, Scratch<E>& sc,
                 std::vector<E>& noTag, thread_coop* pool) {
    typedef typename Scratch<E>::Entry Entry;
    const size_t n = elems.size();
    sc.entries.resize(n);
    std::mutex storeMutex;
    std::atomic<bool> untagged{false};
    const bool tasks = pool && n > kBucketStep;
    // A failing check ends its part; the first failure in element order
    // reaches the caller, as without the pool.
    inSteps(pool, n, kBucketStep, [&](size_t b, size_t e) {
        // A part of its own only on the pool: a store costs allocations,
        // and most clusters are one part of a few elements.
        std::unique_ptr<SmallStringStore> priv(tasks ? new SmallStringStore(65536) : nullptr);
        SmallStringStore& to = tasks ? *priv : sc.store;
        bool none = false;
        for (size_t i = b; i < e; ++i) {
            const E& x = elems[i];
            // The cast is sound because firstOf returns a BAMRead as its base type for both
            // element kinds. A malformed tag throws from here.
            const BarcodeKey k = model.elementKey(static_cast<const BAMRead*>(firstOf(x)), mateOf(x), to);
            Entry& en = sc.entries[i];
            en.data = k.data;
            en.len = k.len;
            en.index = (uint32_t)i;
            // Mixed, so that its top bits spread the keys evenly.
            en.hash = k.len < 0 ? 0 : wangHash((uint64_t)BarcodeKeyHash()(k));
            none |= k.len < 0;
        }
        if (none) untagged.store(true, std::memory_order_relaxed);
        // Entries may point into this part's store, so its chunks must pass to sc.store before the
        // part's store is destroyed.
        if (tasks && priv->chunkCount()) {
            std::lock_guard<std::mutex> lock(storeMutex);
            priv->moveChunksTo(sc.store);
        }
    });
    size_t m = n;
    if (untagged.load()) {
        // Untagged entries are squeezed out in place, so both they and the tagged ones keep their
        // input order. This must precede the sort, since their hash of 0 could mix them with real
        // keys.
        m = 0;
        for (size_t i = 0; i < n; ++i) {
            if (sc.entries[i].len < 0)
                noTag.push_back(elems[i]);
            else
                sc.entries[m++] = sc.entries[i];
        }
        sc.entries.resize(m);
    }
    auto sameKey = [](const Entry& a, const Entry& b) {
        // The hash is compared first, so bytes are read only when it agrees.
        return a.hash == b.hash && a.len == b.len && (a.data == b.data || !memcmp(a.data, b.data, (size_t)a.len));
    };
    // By hash and position only: key bytes are read once below, in order,
    // instead of at every comparison.
    sortByHash(sc, pool);
    // starts[k]: the first entry of bucket k. A run of one hash holding
    // several keys (a collision) is put in key order first.
    sc.starts.resize(m + 1);
    // One byte per entry rather than packed bits, so that tasks can set neighbouring flags without
    // touching the same memory.
    std::vector<uint8_t>& first = sc.first;
    first.assign(m, 0);
    std::atomic<bool> collided{false};
    inSteps(pool, m, kBucketStep, [&](size_t b, size_t e) {
        bool c = false;
        for (size_t i = b; i < e; ++i) {
            // At a part's start this looks back at the previous part's last entry, which is
            // harmless because entries are only read here.
            first[i] = i == 0 || sc.entries[i].hash != sc.entries[i - 1].hash;
            if (!first[i] && !sameKey(sc.entries[i], sc.entries[i - 1])) c = true;
        }
        if (c) collided.store(true, std::memory_order_relaxed);
    });
    if (collided.load()) {
        for (size_t i = 0; i < m;) {
            size_t j = i + 1;
            while (j < m && !first[j]) ++j;
            // A run sorted by index may interleave keys, such as K1, K2, K1, and would split K1
            // into two buckets. Sorting by length, then bytes, joins them, and stability keeps
            // input order within a key.
            std::stable_sort(sc.entries.begin() + i, sc.entries.begin() + j, [](const Entry& a, const Entry& b) {
                if (a.len != b.len) return a.len < b.len;
                return memcmp(a.data, b.data, (size_t)a.len) < 0;
            });
            for (size_t k = i + 1; k < j; ++k) first[k] = !sameKey(sc.entries[k], sc.entries[k - 1]);
            i = j;
        }
    }
    size_t nb = 0;
    for (size_t i = 0; i < m; ++i)
        if (first[i]) sc.starts[nb++] = i;
    // The end mark lets the last bucket use starts[k + 1] too: flags 1, 0, 1, 1, 0 give starts 0,
    // 2, 3, 5 and bucket sizes 2, 1, 2.
    sc.starts[nb] = m;
    while (sc.buckets.size() < nb) sc.buckets.emplace_back();
    sc.used = nb;
    // live[k]: where bucket k's text goes (live is free until the output).
    sc.live.resize(nb);
    // Key texts are packed without separators: lengths 4, 4 and 5 start at 0, 4 and 8, with 13
    // bytes in total.
    size_t text = 0;
    for (size_t k = 0; k < nb; ++k) {
        sc.live[k] = text;
        text += (size_t)sc.entries[sc.starts[k]].len;
    }
    // The buffer has to reach its full size before the tasks below take pointers into it, since
    // growing it later would move the text.
    if (sc.keyText.size() < text) sc.keyText.resize(text);
    inSteps(pool, nb, kOutputStep, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) {
            auto& bk = sc.buckets[k];
            const size_t i = sc.starts[k], j = sc.starts[k + 1];
            char* key = sc.keyText.data() + sc.live[k];
            memcpy(key, sc.entries[i].data, (size_t)sc.entries[i].len);
            bk.first = BarcodeKey{key, sc.entries[i].len};
            bk.second.clear();
            bk.second.reserve(j - i);
            // Entries of one key are ordered by index, so the bucket lists its elements in input
            // order.
            for (size_t x = i; x < j; ++x) bk.second.push_back(elems[sc.entries[x].index]);
        }
    });
}

// One output cluster per key that still has elements, in key order; the
// elements move to it.
template <class E, class Cluster, class Array>
void buildOutput(const Cluster& in, Scratch<E>& sc, Array& out, thread_coop* pool) {
    // From here live lists the buckets to output; the text offsets bucketByKey kept in it are no
    // longer needed.
    sc.live.clear();
    for (size_t i = 0; i < sc.used; ++i)
        if (!sc.buckets[i].second.empty()) sc.live.push_back(i);
    const size_t first = out.size();
    // Sizing out beforehand fixes each cluster's address and place, so tasks can fill them in
    // parallel and the order does not depend on timing.
    out.resize(first + sc.live.size());
    inSteps(pool, sc.live.size(), kOutputStep, [&](size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) {
            auto& bk = sc.buckets[sc.live[j]];
            Cluster& c = out[first + j];
            shareFrom(in, c);
            elementsOf(c).swap(bk.second);
            bk.second.clear();
            // The text must be copied, because keyText is overwritten when the Scratch serves
            // another cluster. A key "ACGT" in a cluster named "c7" gives the name "ACGT-c7".
            c.umiText.assign(bk.first.data, (size_t)bk.first.len);
            c.name.assign(c.umiText);
            if (!in.name.empty()) c.name.append(1, '-').append(in.name);
        }
    });
}

// As buildOutput, after merges: an item that received none hands over its
// bucket, the others gather their elements.
template <class E, class Item, class Cluster, class Array>
void buildMatchOutput(const Cluster& in, Scratch<E>& sc, const std::deque<Item>& items, Array& out,
                      thread_coop* pool) {
    sc.live.clear();
    // Item i was made from bucket i, so one index serves both. An item left empty by the merges
    // yields no cluster.
    for (size_t i = 0; i < items.size(); ++i)
        if (!items[i].empty()) sc.live.push_back(i);
    const size_t first = out.size();
    out.resize(first + sc.live.size());
    inSteps(pool, sc.live.size(), kOutputStep, [&](size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) {
            const Item& it = items[sc.live[j]];
            auto& bk = sc.buckets[sc.live[j]];
            Cluster& c = out[first + j];
            shareFrom(in, c);
            // Without merged-in items the bucket is handed over whole, which avoids copying its
            // elements.
            if (!it.firstIn) {
                elementsOf(c).swap(bk.second);
                bk.second.clear();
            } else {
                elementsOf(c).reserve(it.size());
                it.gather(elementsOf(c));
            }
            // A merged cluster carries the UMI of the item that received the others.
            c.umiText.assign(bk.first.data, (size_t)bk.first.len);
            c.name.assign(c.umiText);
            if (!in.name.empty()) c.name.append(1, '-').append(in.name);
        }
    });
}

template <class Item, class Cluster, class Array>
void group_by_match(const BarcodeECCModelByMatch& model, const Cluster& in, Array& out, TagMatchList* report,
                    thread_coop* pool) {
    typedef typename std::decay<decltype(elementsOf(in)[0])>::type E;
    SpareLease<Scratch<E>> lease;
    Scratch<E>& sc = *lease;
    SmallStringStore& store = sc.store;
    Cluster noTag;
    noTag.name = in.name;
    shareFrom(in, noTag);
    bucketByKey(model, elementsOf(in), sc, elementsOf(noTag), pool);
    // Untagged elements go out as one cluster ahead of the others and take no part in matching.
    if (!elementsOf(noTag).empty()) out.push_back(std::move(noTag));
    // A deque keeps its elements in place while it grows, so the pointers gathered in ptrs stay
    // valid.
    std::deque<Item> items;
    uint64_t longest = 0;
    for (size_t i = 0; i < sc.used; ++i) {
        auto& bk = sc.buckets[i];
        items.emplace_back();
        Item& it = items.back();
        it.count = it.initial_count = (int32_t)bk.second.size();
        it.barcode = bk.first.data;
        it.length = (uint64_t)bk.first.len;
        // The item refers to the bucket instead of copying it, so sc.buckets must not grow until
        // the output is built.
        it.reads = &bk.second;
        if (it.length > 64) {
            const Read* r = bk.second.empty() ? nullptr : firstOf(bk.second.front());
            throw RuntimeError(format_error(
                "Cannot support barcode length more than 64bp: %s tag value %.*s (%d bases) in read %s\n",
                model.tag().c_str(), bk.first.len, bk.first.data, bk.first.len, r && r->name ? r->name : "(unnamed)"));
        }
        longest = std::max(longest, it.length);
    }
    // A single UMI has nothing to merge with and goes straight to the output.
    if (items.size() > 1) {
        const int32_t seg = segment_width(longest);
        std::vector<GroupItem*> ptrs;
        ptrs.reserve(items.size());
        for (Item& it : items) ptrs.push_back(&it);
        std::mutex packMutex;
        // Packing writes to the shared store, so the mutex is passed only when inSteps really
        // splits the work; this condition has to match the one there.
        const bool tasks = pool && items.size() > kPackStep;
        inSteps(pool, ptrs.size(), kPackStep, [&](size_t b, size_t e) {
            pack_barcodes(ptrs, b, e, store, tasks ? &packMutex : nullptr, seg);
        });
            const MatchModel m = model.matchModel();
        // The sign of the mode does not affect the choice of algorithm. Mode 93 takes the
        // minimizers; mode 12 with maxDist 1, no Levenshtein and no dual distance takes the
        // segments; mode 12 with maxDist 2 compares through subgroup_all.
        const int32_t am = m.mode < 0 ? -m.mode : m.mode;
        if (am >= 90 && am <= 99)
            group_by_minimizer(m, items, report, pool);
        else if (m.dist.levenshtein == 0 && !m.dist.dual && m.maxDist == 1 && am >= 10)
            subgroup_by_seg(m, items, report, pool, longest, seg);
        else
            subgroup_all(m, items, report, pool);
    }
    buildMatchOutput(in, sc, items, out, pool);
}
template <class Cluster, class Array>
void group_exact(const BarcodeECCModelBase& model, const Cluster& in, Array& out, thread_coop* pool) {
    typedef typename std::decay<decltype(elementsOf(in)[0])>::type E;
    SpareLease<Scratch<E>> lease;
    if (elementsOf(in).size() == 1) {
        // Most clusters: one element, its own group, made as the buckets
        // below would make it.
        const E& x = elementsOf(in)[0];
        const BarcodeKey k = model.elementKey(static_cast<const BAMRead*>(firstOf(x)), mateOf(x), lease->store);
        out.emplace_back();
        Cluster& c = out.back();
        shareFrom(in, c);
        elementsOf(c).push_back(x);
        // An untagged element keeps the input's name and gets no UMI text, as the noTag cluster
        // does below.
        if (k.len < 0) {
            c.name = in.name;
            return;
        }
        c.umiText.assign(k.data, (size_t)k.len);
        c.name.assign(c.umiText);
        if (!in.name.empty()) c.name.append(1, '-').append(in.name);
        return;
    }
    Cluster noTag;
    shareFrom(in, noTag);
    bucketByKey(model, elementsOf(in), *lease, elementsOf(noTag), pool);
    if (!elementsOf(noTag).empty()) {
        noTag.name = in.name;
        out.push_back(std::move(noTag));
    }
    buildOutput(in, *lease, out, pool);
}
} // namespace

void group_by_exact_key(const BarcodeECCModelBase& model, const PairedReadCluster& in, PairedReadClusterArray& out,
                        thread_coop* pool) {
    group_exact(model, in, out, pool);
}

void group_by_exact_key(const BarcodeECCModelBase& model, const SingleReadCluster& in, SingleReadClusterArray& out,
                        thread_coop* pool) {
    group_exact(model, in, out, pool);
}

const MinimizerSwitches& MinimizerSwitches::get() {
    // A function-local static reads the environment once, even when several threads arrive
    // together. If a setting is invalid the exception leaves it uninitialised, and the next call
    // tries again.
    static const MinimizerSwitches s = [] {
        MinimizerSwitches r;
        r.k = (int32_t)minimizerSwitch("umi_ecc_mm_klen", r.k, 1, 31, "1 to 31");
        r.w = (int32_t)minimizerSwitch("umi_ecc_mm_w", r.w, 1, INT_MAX, "at least 1");
        return r;
    }();
    return s;
}

void compute_minimizers(const char* barcode, uint64_t length, int32_t k, int32_t w, std::vector<Minimizer>& out) {
    out.clear();
    const int64_t n = (int64_t)length;
    // One full window needs k + w - 1 bases: with k = 4 and w = 3 a barcode of 5 yields nothing.
    // Such an item neither finds nor is found through the index. The sum is taken in 64 bits
    // because w may be as large as INT_MAX.
    if (k < 1 || w < 1 || n < (int64_t)k + w - 1) return;
    const int64_t nk = n - k + 1;
    // Barcodes have at most 64 bases: no allocation per item.
    uint64_t small[64];
    std::vector<uint64_t> large;
    uint64_t* hashes = small;
    if (nk > 64) {
        large.resize((size_t)nk);
        hashes = large.data();
    }
    // Two bits per base: k = 4 gives the mask 0xff. Shifting a 64-bit value by 64 would be
    // undefined, hence the separate case for large k.
    const uint64_t mask = k >= 32 ? ~0ull : (1ull << (2 * k)) - 1;
    uint64_t v = 0;
    for (int64_t i = 0; i < n; ++i) {
        // A and any letter other than C, G and T, lower case included, code as 0.
        uint64_t code = 0;
        switch (barcode[i]) {
            case 'C': code = 1; break;
            case 'G': code = 2; break;
            case 'T': code = 3; break;
            default: break;
        }
        // The newest base enters at the low end and the mask drops the oldest, so each k-mer costs
        // one step. "ACGT" with k = 4 gives 27.
        v = ((v << 2) | code) & mask;
        // The first k - 1 bases do not complete a k-mer yet.
        if (i >= k - 1) hashes[(size_t)(i - k + 1)] = wangHash(v);
    }
    for (int64_t j = 0; j + w <= nk; ++j) {
        // On equal hashes the rightmost k-mer wins. Hashes 7, 3, 3, 9 with w = 3 give position 2
        // for both windows, and so a single minimizer.
        int64_t best = j;
        for (int64_t t = j + 1; t < j + w; ++t)
            if (hashes[(size_t)t] <= hashes[(size_t)best]) best = t;
        // The chosen position does not move backwards from one window to the next, so comparing
        // with the last one is enough to avoid duplicates.
        if (!out.empty() && out.back().position == (int32_t)best) continue;
        out.push_back({hashes[(size_t)best], (int32_t)best});
    }
}

template <class T>
void group_by_minimizer(const MatchModel& model, std::deque<T>& items, TagMatchList* report, thread_coop* pool) {
    const size_t n = items.size();
    if (n <= 1) return;
    const MinimizerSwitches& sw = MinimizerSwitches::get();
    ItemList list;
    list.reserve(n);
    for (T& it : items) list.push_back(&it);
    // Ranks must be set before the index is built, because they are copied into its entries below.
    rank_items(list, pool);
    inSteps(pool, n, kMinimizerStep, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) compute_minimizers(list[i]->barcode, list[i]->length, sw.k, sw.w, list[i]->minimizers);
    });
    MinimizerIndex index;
    std::vector<size_t> at(n + 1, 0);
    // Prefix sums give each item its own slice: 2, 0 and 3 minimizers yield offsets 0, 2, 2, 5.
    // Tasks can then fill the entries without a lock.
    for (size_t i = 0; i < n; ++i) at[i + 1] = at[i] + list[i]->minimizers.size();
    index.entries.resize(at[n]);
    inSteps(pool, n, kMinimizerStep, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            GroupItem* it = list[i];
            // The count fills the upper 32 bits and the rank the lower ones, so a single
            // comparison orders by count first: count 3 beats count 2 whatever the ranks.
            const uint64_t cr = (uint64_t)(uint32_t)it->count << 32 | it->rank;
            IndexEntry* to = index.entries.data() + at[i];
            for (const Minimizer& mm : it->minimizers) *to++ = IndexEntry{mm.hash, mm.position, it, it->seg_key, cr};
        }
    });
    // Each key's items largest first: ranked items compare as item_less.
    parallelSort(pool, index.entries.begin(), index.entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
        // Keys ascend for the binary search in find(), while the items within a key descend, which
        // the early break in minimizer_match_range depends on.
        if (a.hash != b.hash || a.position != b.position) return MinimizerIndex::keyLess(a, b);
        return a.seg != b.seg ? a.seg > b.seg : a.countRank > b.countRank;
    }, parallel_sort::kSmallChunk);
    MatchSet set;
    std::mutex mutex;
    // As with packing, this repeats the condition of inSteps, so the lock is used only when
    // several tasks run.
    const bool tasks = pool && n > kMatchStep;
    inSteps(pool, n, kMatchStep, [&](size_t b, size_t e) {
        minimizer_match_range(model, list, b, e, index, set, tasks ? &mutex : nullptr);
    });
    // Merges wait until every item has been searched, so the matching sees the original counts and
    // does not depend on the order of the tasks.
    set.apply(report, (int32_t)n, pool);
}

// The template's body is in this source file, so these instantiations provide it to callers
// compiled elsewhere.
template void group_by_minimizer(const MatchModel&, std::deque<GroupItemPaired>&, TagMatchList*, thread_coop*);
template void group_by_minimizer(const MatchModel&, std::deque<GroupItemSingle>&, TagMatchList*, thread_coop*);

void BarcodeECCModelByMatch::groupPairs(const PairedReadCluster& in, PairedReadClusterArray& out,
                                        TagMatchList* report, thread_coop* pool) const {
    // The item type is named explicitly because it cannot be deduced from the arguments; the other
    // template parameters are.
    group_by_match<GroupItemPaired>(*this, in, out, report, pool);
}

void BarcodeECCModelByMatch::groupReads(const SingleReadCluster& in, SingleReadClusterArray& out,
                                        TagMatchList* report, thread_coop* pool) const {
    group_by_match<GroupItemSingle>(*this, in, out, report, pool);
}
