#ifndef ALGO_UMI_GROUPITEM_H
#define ALGO_UMI_GROUPITEM_H

// One distinct UMI of the duplicate cluster being grouped, the order items
// are sorted in, their 2-bit packed barcodes and distances, and the set of
// decisions which item's reads go into which.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "algo/umi/BarcodeEccModel.h"
#include "readdata/filters/EditDistance.h"

class thread_coop;

struct Minimizer {
    uint64_t hash;
    int32_t position;
};

class GroupItem {
public:
    virtual ~GroupItem() {}
    virtual const Read* first_read() const = 0;
    virtual bool empty() const = 0;
    // Moves every element into target (an item of the same kind), with its
    // report records. Nothing moves when either side holds no element.
    virtual void mergeInto(GroupItem& target, int32_t distance, TagMatchList* report, int32_t outOf) = 0;

    int32_t count = 0;
    int32_t initial_count = 0;
    const char* barcode = nullptr;
    uint64_t length = 0;
    const uint8_t* packed = nullptr;
    uint64_t packed_bytes = 0;
    uint64_t seg_key = 0;
    uint64_t seg_word = 0;
    int32_t has_n = 0;
    // 1 + the place of the barcode in byte order among the items of one
    // grouping (0: not ranked); compares as the bytes do, but at once.
    uint32_t rank = 0;
    BaseComposition composition;
    std::vector<Minimizer> minimizers;
    // Merges are recorded, the elements stay where they are: a merged item
    // is linked, in merge order, into the list of items its target received,
    // and a group's elements are gathered once, at output.
    bool merged = false;
    int64_t received = 0;  // elements that came through merges
    GroupItem* firstIn = nullptr;
    GroupItem* lastIn = nullptr;
    GroupItem* nextIn = nullptr;

protected:
    void link(GroupItem& target, int64_t moved);
    void report(TagMatchList& list, const Read* r, const GroupItem& target, int32_t distance, int32_t outOf) const;
};

template <class E>
class GroupItemOf : public GroupItem {
public:
    // The item's own elements; those it received are gathered.
    std::vector<E>* reads = nullptr;

    const Read* first_read() const override;
    bool empty() const override { return merged || !reads || reads->empty(); }
    void mergeInto(GroupItem& target, int32_t distance, TagMatchList* report, int32_t outOf) override;
    // Elements held: its own, then what each received item held, in merge order.
    size_t size() const { return empty() ? 0 : reads->size() + (size_t)received; }
    void gather(std::vector<E>& out) const;
};
typedef GroupItemOf<ReadPair> GroupItemPaired;
typedef GroupItemOf<BAMRead*> GroupItemSingle;

// Ascending by segment key, count, barcode bytes, then length.
bool item_less(const GroupItem& a, const GroupItem& b);
struct ItemPtrLess {
    bool operator()(const GroupItem* a, const GroupItem* b) const { return item_less(*a, *b); }
};

// body(begin, end) over [0, n) in parts of 8,192 on the pool, helping while
// waiting (at once on this thread for fewer, or without a pool); the first
// failure in part order is rethrown after every part has ended.
void for_item_parts(thread_coop* pool, size_t n, const std::function<void(size_t, size_t)>& body);

// Sets the rank of every item (equal barcodes share one); the list keeps its
// order.
void rank_items(const std::vector<GroupItem*>& items, thread_coop* pool);

// Packs items [begin, end) two bits a base (A0 C1 G2 T3, first base in the
// lowest bits, anything else as A) over whole segments of seg bases, and
// fills composition and has_n. With a mutex the bytes go to a private store
// that is handed to store under it, so ranges can be packed concurrently.
void pack_barcodes(const std::vector<GroupItem*>& items, size_t begin, size_t end, SmallStringStore& store,
                   std::mutex* mutex, int32_t seg);

// Differing bases of two equal-length packed strings of n bytes.
int32_t packed_hamming(const uint8_t* a, const uint8_t* b, uint64_t n);

// Settings item_distance works with (those of the matching model).
struct ItemDistanceSettings {
    int32_t levenshtein = 0;  // bound L; <= 0 compares equal lengths by Hamming distance
    int32_t dual = 0;
    EditDistanceCalc calc;
};
// Never negative; INT32_MAX when the calculator finds the barcodes not
// comparable.
int32_t item_distance(const ItemDistanceSettings& s, const GroupItem& a, const GroupItem& b);

// Which item's reads go into which. Of two proposals for one source the
// closer target wins, at equal distance the target later in item order, so
// the result does not depend on the order of proposals. Proposals are
// gathered in a flat list and settled once, before they are read.
class MatchSet {
public:
    struct Target {
        GroupItem* item;
        int32_t distance;
    };
    void propose(GroupItem* source, GroupItem* target, int32_t distance) {
        entries_.push_back({source, Target{target, distance}});
        settled_ = false;
    }
    void merge(const MatchSet& other);
    // Merges every source into its target, sources in item order; a target
    // that is a later source moves on with what it received. The order is
    // sorted on the pool's threads when one is given; with parallelFrom or
    // more sources, merges that share no item run there too (same result
    // and report order).
    static constexpr size_t kParallelApply = 4096;
    void apply(TagMatchList* report, int32_t outOf, thread_coop* pool = nullptr,
               size_t parallelFrom = kParallelApply) const;
    void clear() {
        entries_.clear();
        settled_ = true;
    }
    bool empty() const { return entries_.empty(); }
    // Distinct sources.
    size_t size() const;
    // The chosen target of source; throws std::out_of_range when it has none.
    const Target& at(const GroupItem* source) const;

private:
    void settle(thread_coop* pool) const;
    mutable std::vector<std::pair<GroupItem*, Target>> entries_;
    mutable bool settled_ = true;
};

#endif
