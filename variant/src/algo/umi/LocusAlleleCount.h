#ifndef ALGO_UMI_LOCUSALLELECOUNT_H
#define ALGO_UMI_LOCUSALLELECOUNT_H

// Per-position training statistics of the UMI error models over reference
// intervals given by contig index: depth counts that find deep, clean sites,
// and per-site tallies of how many reads of each UMI group leave the site's
// major base or indel state, which the branch-tree fit reads. A table is
// filled by one thread at a time (its lookup keeps a cursor); tables of one
// run are built over the same intervals and added together.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/ColumnCollector.h"
#include "algo/umi/UmiModel.h"
#include "readdata/Contig.h"

class IntervalList;
class Read;

namespace UMI_MODEL {

struct TidInterval {
    int32_t tid;
    uint32_t start;
    uint32_t end;
};
using TidIntervals = std::shared_ptr<std::vector<TidInterval>>;

// The list's targets as contig-index intervals, contigs in ascending name
// order. Throws InvalidArgument "Empty interval <name>" or "Invalid interval
// <name>: <contig> not found in input header".
TidIntervals load_tid_intervals(const char* name, const IntervalList& list, const std::vector<Contig>& contigs);
// The same from an interval file, padded by pad and merged first.
TidIntervals load_tid_interval_file(const char* path, const std::vector<Contig>& contigs, int pad);

// Split block of group size k (2..8): k + 1 entries from this index; entry 0
// of a split vector takes the groups that fit no block.
inline int split_index(int k, int minor) { return 1 + (k - 2) * (k + 3) / 2 + minor; }
constexpr int kSplitEntries = 43;
// Indel bins: <= -2, -1, 0, +1, >= +2.
inline int indel_bin(int v) { return v <= -2 ? 0 : (v == -1 ? 1 : (v == 0 ? 2 : (v == 1 ? 3 : 4))); }

struct IntervalKey {
    int32_t tid;
    uint32_t start;
    uint32_t end;
    bool operator<(const IntervalKey& o) const {
        if (tid != o.tid) return tid < o.tid;
        if (start != o.start) return start < o.start;
        return end < o.end;
    }
};

template <class T>
class LocusStatWithIterval {
public:
    using Map = std::map<IntervalKey, std::vector<T>>;

    LocusStatWithIterval() = default;
    // Each interval gets end - start new elements; a repeated key keeps one.
    explicit LocusStatWithIterval(const std::vector<TidInterval>& intervals) {
        for (const TidInterval& iv : intervals) {
            auto r = map_.emplace(IntervalKey{iv.tid, iv.start, iv.end}, std::vector<T>());
            if (r.second && iv.end > iv.start) r.first->second.resize(iv.end - iv.start);
        }
        reindex();
    }
    virtual ~LocusStatWithIterval() = default;
    LocusStatWithIterval(const LocusStatWithIterval& o) : map_(o.map_) { reindex(); }
    LocusStatWithIterval& operator=(const LocusStatWithIterval&) = delete;

    // Zeroes every count, keeps intervals and major values.
    virtual void clear() {
        for (auto& kv : map_)
            for (T& t : kv.second) t.reset();
    }

    // The element of (tid, pos), null outside every interval.
    T* find(int32_t tid, int64_t pos) {
        if (tid < 0 || pos < 0) return nullptr;
        if (cursor_ != map_.end() && inside(cursor_, tid, pos))
            return &cursor_->second[(size_t)(pos - cursor_->first.start)];
        auto it = index_.upper_bound({tid, (uint32_t)pos});
        if (it == index_.begin()) return nullptr;
        --it;
        if (!inside(it->second, tid, pos)) return nullptr;
        cursor_ = it->second;
        return &cursor_->second[(size_t)(pos - cursor_->first.start)];
    }

    // Start of the first interval of tid past pos; INT64_MAX when none.
    int64_t nextStart(int32_t tid, int64_t pos) const {
        auto it = index_.upper_bound({tid, (uint32_t)pos});
        return it != index_.end() && it->first.first == tid ? (int64_t)it->first.second : INT64_MAX;
    }

    // Intervals missing here are copied; shared ones add element by element.
    LocusStatWithIterval& operator+=(const LocusStatWithIterval& o) {
        bool added = false;
        for (const auto& kv : o.map_) {
            auto r = map_.emplace(kv.first, std::vector<T>());
            std::vector<T>& dst = r.first->second;
            added |= r.second;
            if (dst.empty()) {
                dst = kv.second;
                continue;
            }
            const std::vector<T>& src = kv.second;
            if (src.size() != dst.size()) assertion_failed("src.size() == dst.size()");
            for (size_t i = 0; i < src.size(); ++i) dst[i] += src[i];
        }
        if (added) reindex();
        return *this;
    }

    // The same sum, taking o's intervals missing here instead of copying
    // them; o is left empty.
    LocusStatWithIterval& absorb(LocusStatWithIterval& o) {
        bool added = false;
        for (auto& kv : o.map_) {
            auto r = map_.emplace(kv.first, std::vector<T>());
            std::vector<T>& dst = r.first->second;
            added |= r.second;
            if (dst.empty()) {
                dst.swap(kv.second);
                continue;
            }
            const std::vector<T>& src = kv.second;
            if (src.size() != dst.size()) assertion_failed("src.size() == dst.size()");
            for (size_t i = 0; i < src.size(); ++i) dst[i] += src[i];
        }
        if (added) reindex();
        o.map_.clear();
        o.reindex();
        return *this;
    }

    const Map& intervals() const { return map_; }
    Map& intervals() { return map_; }
    size_t sites() const {
        size_t n = 0;
        for (const auto& kv : map_) n += kv.second.size();
        return n;
    }

protected:
    [[noreturn]] static void assertion_failed(const char* what);
    using Iter = typename Map::iterator;
    static bool inside(Iter it, int32_t tid, int64_t pos) {
        return it->first.tid == tid && pos >= (int64_t)it->first.start && pos < (int64_t)it->first.end;
    }
    void reindex() {
        index_.clear();
        for (auto it = map_.begin(); it != map_.end(); ++it)
            if (it->first.end > it->first.start) index_.emplace(std::make_pair(it->first.tid, it->first.start), it);
        cursor_ = map_.end();
    }

    Map map_;
    // (tid, start) of every non-empty interval; intervals of one table do
    // not overlap.
    std::map<std::pair<int32_t, uint32_t>, Iter> index_;
    Iter cursor_ = map_.end();
};

// Stops the process naming the failed invariant and this unit.
[[noreturn]] void locus_stat_assertion(const char* what);
template <class T>
void LocusStatWithIterval<T>::assertion_failed(const char* what) {
    locus_stat_assertion(what);
}

struct DepthCount {
    // Fixed: the per-base count indexes the columns without a clamp.
    static constexpr int32_t nBase = 4;
    static constexpr int32_t nIndel = 5;
    int32_t baseDepth[4] = {0, 0, 0, 0};
    int32_t indelDepth[5] = {0, 0, 0, 0, 0};

    int64_t depth() const { return (int64_t)baseDepth[0] + baseDepth[1] + baseDepth[2] + baseDepth[3]; }
    // Index of the first largest count; 0 with fewer than two slots.
    int majorBase() const;
    int majorIndel() const;
    void reset() {
        for (int32_t& v : baseDepth) v = 0;
        for (int32_t& v : indelDepth) v = 0;
    }
    DepthCount& operator+=(const DepthCount& o) {
        for (int i = 0; i < nBase; ++i) baseDepth[i] += o.baseDepth[i];
        for (int i = 0; i < nIndel; ++i) indelDepth[i] += o.indelDepth[i];
        return *this;
    }
};

class LocusAlleleCount;

class LocusDepthCount : public LocusStatWithIterval<DepthCount> {
public:
    // mode bit value 2: indel states are counted too.
    LocusDepthCount(const std::vector<TidInterval>& intervals, int mode)
        : LocusStatWithIterval<DepthCount>(intervals), mode(mode) {}
    // Aligned A, C, G, T per position; with mode bit 2 also the indel bin of
    // each insertion (at the following position), deletion (at its first
    // position) and aligned base (no indel).
    void add(const Read* read);
    void countRead(int32_t tid, int64_t pos, const uint32_t* cigar, int ncigar, const char* bases, int len);

    // One bit per position, intervals in key order: deep enough and with a
    // minor-allele fraction of at most maxMinor; more than maxSites kept are
    // thinned by a fixed-seed draw (same counts, same sites).
    void sampleSites(std::vector<bool>& keep, int64_t maxSites, int minDepth, double maxMinor);
    // Marks the sites of keep in target (same intervals): major values from
    // these counts, zeroed split vectors.
    void mergeSampled(const std::vector<bool>& keep, LocusAlleleCount& target);

    int mode = 0;
};

struct AlleleCount {
    // Slot k - 1: groups of size k, slot k + 7: their quality sum (k = 2..8).
    int32_t baseBlock[16] = {};
    int32_t majorBase = -1;
    int32_t baseObs = 0;
    int32_t baseQualTotal = 0;
    std::vector<std::pair<int32_t, int32_t>> baseSplit;  // {count, quality sum}
    int32_t indelBlock[16] = {};  // slot k - 1: groups of size k
    int32_t majorIndel = -1;
    int32_t indelObs = 0;
    int32_t delObs = 0;
    int32_t insObs = 0;
    std::vector<int32_t> indelSplit;

    int32_t& baseGroups(int k) { return baseBlock[k - 1]; }
    int32_t baseGroups(int k) const { return baseBlock[k - 1]; }
    int32_t& baseQualSum(int k) { return baseBlock[k + 7]; }
    int32_t baseQualSum(int k) const { return baseBlock[k + 7]; }
    int32_t& indelGroups(int k) { return indelBlock[k - 1]; }
    int32_t indelGroups(int k) const { return indelBlock[k - 1]; }

    void reset();
    AlleleCount& operator+=(const AlleleCount& o);
};

// The two strands of duplex groups compared: sites compared, those whose
// strand majorities differ, unanimous indel agreements, and a histogram
// ([0] agreeing +1, [1] agreeing -1, [2..17] strand column sizes 3..>=18).
struct DuplexCount {
    int64_t duplexSites = 0;
    int64_t duplexDiscordant = 0;
    int64_t duplexIndelAgree = 0;
    int64_t duplexHist[18] = {};
    int32_t enabled = 0;
    std::vector<std::vector<bq_t>> pendingBase, pendingIndel;

    // The names the duplex model derivation reads them by.
    int64_t nobs() const { return duplexSites; }
    int64_t nsub() const { return duplexDiscordant; }
    int64_t indelObs() const { return duplexIndelAgree; }
    int64_t nins() const { return duplexHist[0]; }
    int64_t ndel() const { return duplexHist[1]; }
    int64_t grpCnt(int i) const { return duplexHist[i + 2]; }

    // One strand's columns: kept when none is pending, else compared with
    // the pending strand, which is then dropped.
    void accumBQ(const std::vector<bq_t>* cols, int ncols, bool isBase);
    // Adds the 21 totals.
    void addTotals(const DuplexCount& o);
    void reset();
};

// The base 0..3 with the most observations of non-zero quality, the lower
// base on ties (0 for none); score: quality of those for, of others against.
int majorityBase(const std::vector<bq_t>& col, int& score);

class LocusAlleleCount : public LocusStatWithIterval<AlleleCount>, public LocusTally {
public:
    LocusAlleleCount() = default;
    explicit LocusAlleleCount(const std::vector<TidInterval>& intervals)
        : LocusStatWithIterval<AlleleCount>(intervals) {}
    // Private copy for a task: same intervals and major values, nothing
    // counted.
    std::unique_ptr<LocusAlleleCount> emptyCopy() const;

    void clear() override;
    // The 21 duplex totals, then the sites.
    LocusAlleleCount& operator+=(const LocusAlleleCount& o);
    // The same sum; o is left empty (its intervals moved here where missing).
    LocusAlleleCount& absorb(LocusAlleleCount& o);

    void accumSingle(int32_t tid, int ncols, const int32_t* refPos, const std::vector<bq_t>* cols, bool isBase,
                     int dim) override;
    void accumDuplex(int32_t tid, int ncols, const int32_t* refPos, const std::vector<DuplexBQ>* cols, bool isBase,
                     int dim) override;
    void accumBQ(const std::vector<bq_t>* cols, int ncols, bool isBase) override {
        duplexStats.accumBQ(cols, ncols, isBase);
    }
    bool siteSpan(int32_t tid, int64_t& lo, int64_t& hi) const override;
    bool accumBaseCounts(int32_t tid, int64_t lo, int width, const SiteBaseCount* counts) override;

    // One line per site to out; contig names from contigs when given.
    void print(FILE* out, const std::vector<Contig>* contigs) const;
    // 44 bytes per interval, 152 per site plus its split vectors.
    int64_t memoryBytes() const;

    DuplexCount duplexStats;
};

}  // namespace UMI_MODEL

#endif
