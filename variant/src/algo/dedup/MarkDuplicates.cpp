/*
 * Finds duplicate reads in one window of a contig, repairs mate flags and template lengths, counts
 * optical duplicates and feeds read groups to UMI consensus. Reads are reduced to candidates
 * holding their five-prime position and score, joined into pairs by name, and the leftovers are
 * completed from stored mate information or handled as singles. Pairs and singles are then sorted
 * so that equal keys lie side by side, and without UMIs one record of a run of equal pairs is kept
 * while the others are reported. Pairs are settled before singles, because a single may be a
 * duplicate of a kept pair's end. The working lists live in a per-thread scratch that each call
 * must clear before use.
 */
#include "algo/dedup/MarkDuplicates.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <functional>
#include <memory>
#include <string_view>

#include "algo/Algo.h"
#include "algo/dedup/MateInfoByVcf.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/ToleranceGrouping.h"
#include "algo/dedup/UmiGroupUtil.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/SpareLease.h"
#include "base/TimerStats.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/bam1.h"

namespace {

// Tells whether a read counts for this step: it starts in [countStart, stepEnd) and reaches past
// stepStart. With 900, 1000 and 2000, a read over [950, 1050) counts, while [850, 1050) starts too
// early and [950, 1000) ends too soon. Callers may see reads outside the window; they help
// grouping but are not counted.
bool inWindow(const Read* r, int32_t countStart, int32_t stepStart, int32_t stepEnd) {
    return (int64_t)r->pos >= countStart && (int64_t)r->pos < stepEnd && (int64_t)r->end > stepStart;
}

// Falls back to library 0 when the read has no read group or its index lies outside the table, so
// the result can index the statistics as long as they hold at least one entry per library.
int32_t libraryOf(const Read* r, const std::vector<int32_t>& rgLibrary) {
    if (!r->rg || r->rg->index < 0 || (size_t)r->rg->index >= rgLibrary.size()) return 0;
    return rgLibrary[(size_t)r->rg->index];
}

// Both contigs must be known; a read or mate without a contig is not chimeric.
bool chimeric(const Read* r) { return r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid; }

// Header index of a read's mate contig, looked up once per run of one name.
struct MateContigIndex {
    const ReadFileHeader* header;
    int32_t stepContig;
    const char* lastName = nullptr;
    int32_t last = -1;
    int32_t operator()(const Read* r) {
        const char* n = r->getMateContigName();
        if (!n) return -1;
        // A mate on the read's own contig gets the index already found for the step, without a
        // lookup by name.
        if (r->mtid == r->tid) return stepContig;
        // Comparing the pointers first spares the strcmp when reads share one name string. Only
        // the pointer is kept, so the names must outlive this object.
        if (lastName && (n == lastName || !strcmp(n, lastName))) return last;
        lastName = n;
        // Without a header the read's own mtid stands in for the index.
        last = header ? header->getContigIndex(n) : r->mtid;
        return last;
    }
};

struct OpticalPoint {
    const ReadGroup* rg;
    uint16_t tile;
    int32_t x, y;
    // Orders by read group, tile, x, then y. countOpticalDuplicates relies on this: each read
    // group and tile forms one run, with x ascending inside it. std::less is used because a plain
    // < on unrelated pointers has no guaranteed order.
    bool operator<(const OpticalPoint& o) const {
        if (rg != o.rg) return std::less<const ReadGroup*>()(rg, o.rg);
        if (tile != o.tile) return tile < o.tile;
        return x != o.x ? x < o.x : y < o.y;
    }
};

// A window's read with its ordinal (0 for the first read starting at or
// after stepStart).
// The read's library, five-prime position, score, mate contig and flag are
// taken in the same pass that first touches it: a window far larger than the
// cache would otherwise bring every read back from memory for its key.
struct Cand {
    Read* r;
    // Negative for reads that start before stepStart.
    int32_t ord;
    int32_t library = 0;
    int32_t pos5 = 0;
    int32_t score = 0;
    // Header index of the mate's contig, or -1 when the read names none.
    int32_t mate = -1;
    uint16_t flag = 0;
};

using SortKey = DedupSortKey;

// Flipping the sign bit makes unsigned comparison follow signed order: -1 becomes 0x7fffffff, 0
// becomes 0x80000000 and 1 becomes 0x80000001.
inline uint64_t signedOrder(int32_t v) { return (uint32_t)v ^ 0x80000000u; }

// Sorts recs as cmp does, through keys made for recs (at = record index);
// the records are then put in place along the permutation's cycles.
template <typename T, typename Cmp>
void sortByKeys(thread_coop* pool, std::vector<T>& recs, std::vector<SortKey>& keys, const Cmp& cmp) {
    // The packed words decide first, and the records are touched only when all four tie, so the
    // words must never contradict the order of cmp. The records stay where they are during the
    // sort, which keeps each key's index valid.
    parallelSort(pool, keys.begin(), keys.end(), [&recs, &cmp](const SortKey& x, const SortKey& y) {
        if (x.a != y.a) return x.a < y.a;
        if (x.b != y.b) return x.b < y.b;
        if (x.c != y.c) return x.c < y.c;
        if (x.d != y.d) return x.d < y.d;
        return cmp(recs[x.at], recs[y.at]);
    });
    // Each cycle is walked once with a single record held aside. For at = [2, 0, 1] and records A,
    // B, C: A is held, C moves to 0, B moves to 2, and A lands in 1, giving C, A, B. Every visited
    // key is set to its own index, so later rounds skip it.
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].at == i) continue;
        T held = std::move(recs[i]);
        size_t j = i;
        while (keys[j].at != i) {
            const size_t from = keys[j].at;
            recs[j] = std::move(recs[from]);
            keys[j].at = (uint32_t)j;
            j = from;
        }
        recs[j] = std::move(held);
        keys[j].at = (uint32_t)j;
    }
}

// Every per-window list of markDuplicates, kept per thread and reused so a
// warm step allocates nothing per read.
struct Scratch {
    // Set while a lease holds this scratch; a second lease on the same thread then uses its own
    // lists.
    bool busy = false;
    std::vector<Cand> cand, pairs, singles;
    std::vector<uint64_t> slots, spareSlots;
    std::vector<PairInfo> pinfo;
    std::vector<SingleInfo> sinfo;
    std::vector<SortKey> keys;
    std::vector<uint64_t> ends;  // library, five-prime position and strand of kept pair ends
    std::vector<int32_t> optical;
};

// The thread's scratch, or a fresh one when a pool task run while this
// thread waits in a sort re-enters markDuplicates.
class ScratchLease {
public:
    // The lists still hold what the last call left in them, so whoever takes a lease must clear or
    // resize a list before reading it.
    ScratchLease() {
        static thread_local Scratch shared;
        s_ = shared.busy ? &own_ : &shared;
        s_->busy = true;
    }
    ~ScratchLease() { s_->busy = false; }
    Scratch& operator*() { return *s_; }

private:
    Scratch own_;
    Scratch* s_;
};

// Moves the entries of cand that accept() takes and that share a name with
// an earlier unpaired one to out, as (earlier, later) in the order the later
// reads come; the rest stay in cand in their order. The table holds only the
// names still waiting for their mate (a pair leaves it when it closes), so
// over a position-sorted window it stays small and in cache. Each slot packs
// the name's 32-bit hash over the entry's index + 1; 0 is empty.
template <typename Accept>
void pairByName(std::vector<Cand>& cand, std::vector<Cand>& out, std::vector<uint64_t>& slots,
                std::vector<uint64_t>& spare, Accept accept) {
    // A window like the last one starts at the size it grew to.
    size_t cap = 1024;
    while (cap < slots.size() && cap < cand.size() * 2 + 1) cap <<= 1;
    // The capacity is a power of two, so masking a hash gives its slot. An earlier large table is
    // followed only up to about twice the present number of candidates.
    slots.assign(cap, 0);
    size_t mask = cap - 1, open = 0;
    const std::hash<std::string_view> hasher;
    // Reinserts an entry while the table grows. Waiting names are all distinct, so any empty slot
    // will do and no name has to be compared; the hash kept in the upper half saves reading the
    // name again.
    auto place = [&](uint64_t e) {
        size_t h = (size_t)(e >> 32) & mask;
        while (slots[h]) h = (h + 1) & mask;
        slots[h] = e;
    };
    for (size_t i = 0; i < cand.size(); ++i) {
        Read* r = cand[i].r;
        // Reads without a name and those refused by accept() are never entered, so they stay in
        // cand.
        if (!r->name || !accept(r)) continue;
        const std::string_view name(r->name);
        const uint32_t hv = (uint32_t)hasher(name);
        size_t h = hv & mask;
        for (;; h = (h + 1) & mask) {
            const uint64_t e = slots[h];
            if (!e) break;
            const size_t j = (size_t)(uint32_t)e - 1;
            // The hash is compared before the name, so a read is fetched from memory only on a
            // likely match. The entry's read cannot be null here, because closing a pair also
            // takes its slot out of the table.
            if ((uint32_t)(e >> 32) == hv && name == cand[j].r->name) break;
        }
        // The probe stopped either at an empty slot or at the same name, so a filled slot means
        // the mate was found.
        if (slots[h]) {
            const size_t j = (size_t)(uint32_t)slots[h] - 1;
            out.push_back(cand[j]);
            out.push_back(cand[i]);
            // Null marks both entries as taken for the compaction at the end.
            cand[j].r = nullptr;
            cand[i].r = nullptr;
            // Backward-shift deletion keeps every probe run unbroken, so a
            // third read of the name starts anew.
            size_t hole = h;
            for (size_t k = (hole + 1) & mask; slots[k]; k = (k + 1) & mask) {
                const size_t home = (size_t)(slots[k] >> 32) & mask;
                // An entry may fill the hole only if its home slot does not lie after the hole,
                // measured around the ring. With mask 7, hole 6 and an entry at 0: home 6 gives 2
                // >= 2 and it moves, while home 7 gives 1 >= 2 and it stays, since moving it would
                // put it before its home.
                if (((k - home) & mask) >= ((k - hole) & mask)) {
                    slots[hole] = slots[k];
                    hole = k;
                }
            }
            slots[hole] = 0;
            --open;
            continue;
        }
        // h is the empty slot that ended the probe, and index + 1 keeps entry 0 distinct from an
        // empty slot.
        slots[h] = (uint64_t)hv << 32 | (uint64_t)(i + 1);
        // The table is doubled once it is more than half full, so there is always an empty slot to
        // end a probe. After the swap the old table sits in spare, and its entries are placed
        // again under the wider mask.
        if (++open * 2 > cap) {
            spare.assign(cap * 2, 0);
            spare.swap(slots);
            mask = cap * 2 - 1;
            for (size_t k = 0; k < cap; ++k)
                if (spare[k]) place(spare[k]);
            cap *= 2;
        }
    }
    // Closes the gaps left by paired reads without changing the order of the rest.
    size_t w = 0;
    for (size_t i = 0; i < cand.size(); ++i)
        if (cand[i].r) cand[w++] = cand[i];
    cand.resize(w);
}

// Packs strand into bit 0, the position into bits 1 to 32 and the library above them. Library 1,
// position 100 and strand 1 give 2^33 + 201. The keys serve only to test for equality, so a
// negative position sorting after the positive ones does no harm.
uint64_t endKey(int32_t library, int32_t pos, int32_t strand) {
    return (uint64_t)(uint32_t)library << 33 | (uint64_t)(uint32_t)pos << 1 | (uint64_t)(strand & 1);
}

// Tile, x and y from the last three colon fields of a name with more than
// three colons after its first character.
bool parseOptical(const char* name, int& tile, int& x, int& y) {
    // From M1:7:FC:1:1101:1000:2000 this reads tile 1101, x 1000 and y 2000. A name with too few
    // colons, or whose last three fields do not begin with numbers, gives false and takes no part
    // in the optical count.
    if (!name || !*name) return false;
    int colons = 0;
    for (const char* p = name + 1; *p; ++p) colons += *p == ':';
    if (colons <= 3) return false;
    // Walks back from the end to the third colon, which the count above guarantees to exist; the
    // tile starts right after it.
    const char* p = name + strlen(name);
    int seen = 0;
    while (p > name) {
        --p;
        if (*p == ':' && ++seen == 3) break;
    }
    return sscanf(p + 1, "%d:%d:%d", &tile, &x, &y) == 3;
}

// Follows the labels to the root, pointing each visited entry at its grandparent so that later
// searches are shorter. A root is an entry labelled with its own index.
int32_t findRoot(std::vector<int32_t>& label, int32_t i) {
    while (label[(size_t)i] != i) {
        label[(size_t)i] = label[(size_t)label[(size_t)i]];
        i = label[(size_t)i];
    }
    return i;
}

// Unclipped extent of a read.
void extent(const Read* r, int64_t& lo, int64_t& hi) {
    int head = 0, tail = 0;
    r->getSoftClips(head, tail);
    // Only widens lo and hi, so the caller starts them at INT64_MAX and INT64_MIN and may add
    // several reads.
    lo = std::min<int64_t>(lo, (int64_t)r->pos - head);
    hi = std::max<int64_t>(hi, (int64_t)r->end + tail);
}

// One UMI step's read clusters, emptied with their room kept for the next.
struct ClusterArrays {
    PairedReadClusterArray pairs;
    SingleReadClusterArray singles;
    void reset() {
        pairs.clear();
        singles.clear();
    }
};

// The runs of equal keys that reach into the step (within the reference
// padding) become clusters for the UMI consensus.
void umiConsensus(UmiContext& umi, const std::vector<PairInfo>& pinfo, const std::vector<SingleInfo>& sinfo,
                  int32_t countStart, int32_t stepStart, int32_t stepEnd, PassThroughQueue* passThrough,
                  thread_coop* pool) {
    static thread_local std::vector<PairInfo> pairs;
    static thread_local std::vector<SingleInfo> singles;
    pairs.clear();
    singles.clear();
    const int64_t pad = umi.refPadding;
    // pinfo must already be sorted, since a run is found by comparing neighbours. A run is taken
    // or left as a whole, judged by the joint extent of its reads, so a group is never cut at the
    // window's edge.
    for (size_t i = 0; i < pinfo.size();) {
        size_t j = i + 1;
        while (j < pinfo.size() && samePairKey(pinfo[j - 1], pinfo[j])) ++j;
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (size_t k = i; k < j; ++k) {
            // Either end may be null when only one read of the pair is at hand.
            if (pinfo[k].first) extent(pinfo[k].first, lo, hi);
            if (pinfo[k].second) extent(pinfo[k].second, lo, hi);
        }
        // With pad 100 and a step of [1000, 2000), a run starting at 2050 is taken because 1950 <
        // 2000, while one starting at 2100 is not.
        if (stepStart < hi + pad && lo - pad < stepEnd) pairs.insert(pairs.end(), pinfo.begin() + i, pinfo.begin() + j);
        i = j;
    }
    for (size_t i = 0; i < sinfo.size();) {
        size_t j = i + 1;
        while (j < sinfo.size() && sameSingleKey(sinfo[j - 1], sinfo[j])) ++j;
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (size_t k = i; k < j; ++k) extent(sinfo[k].read, lo, hi);
        if (stepStart < hi + pad && lo - pad < stepEnd)
            singles.insert(singles.end(), sinfo.begin() + i, sinfo.begin() + j);
        i = j;
    }
    // Kept per thread, one pair of arrays per call in progress: a thread
    // waiting for its step's batches may run another step.
    SpareLease<ClusterArrays> arrays;
    PairedReadClusterArray& pc = arrays->pairs;
    SingleReadClusterArray& sc = arrays->singles;
    buildReadClusters(pairs, singles, pc, sc);
    std::set<Read*> readSet;
    PassThroughQueue local;
    // Negative window bounds are raised to 0 before they become a Locus.
    umi.consensus(pc, sc, (Locus)std::max(countStart, 0), (Locus)std::max(stepStart, 0), (Locus)std::max(stepEnd, 0),
                  readSet, passThrough ? *passThrough : local, pool);
    // Records land in the local queue only when the caller gave none; nobody else would release
    // them.
    for (auto& e : local) bam1_destroy(e.first);
}

} // namespace

// The flag tells whether the mate was looked for. False means the mate lies within
// pair_start_dist_thr on the same contig, so callers treat the read as a single when pairing by
// name did not find it. True with a null pointer means a distant or chimeric mate about which
// nothing is stored.
std::pair<MateInfo*, bool> lookupMateInfo(const DedupParams& params, MateInfoBase* mateInfo, const Read* r) {
    if (!chimeric(r) && std::llabs((long long)r->pos - (long long)r->mpos) < params.pair_start_dist_thr)
        return {nullptr, false};
    MateInfo* m = mateInfo ? mateInfo->lookup(r) : nullptr;
    // The mate's end is worked out on first use and kept in the stored entry; 0 stands for not yet
    // known.
    if (m && m->mateEnd == 0) {
        int64_t len = 0;
        for (uint32_t c : m->cigar) {
            if (c == 0xffffffffu) continue;
            // A BAM CIGAR word holds the operation in its low four bits and the length above them.
            // Only M, D, N, = and X advance on the reference, so 50M2I48M at mpos 1000 ends at
            // 1098.
            const uint32_t op = c & 0xf;
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) len += c >> 4;
        }
        // At least one base is assumed, so an empty CIGAR still gives an end after mpos.
        m->mateEnd = (int32_t)((int64_t)r->mpos + std::max<int64_t>(len, 1));
    }
    return {m, true};
}

// Counts, within a group of n records with equal keys, those that lie close to another on the same
// tile. The group counts as a whole or not at all, decided by the first record's first read; a
// group whose first record lacks that read gives 0.
int32_t countOpticalDuplicates(const PairInfo* first, size_t n, int32_t countStart, int32_t stepStart,
                               int32_t stepEnd, int32_t opticalDist) {
    if (!first->first || !inWindow(first->first, countStart, stepStart, stepEnd)) return 0;
    static thread_local std::vector<OpticalPoint> pts;
    static thread_local std::vector<int32_t> label;
    pts.clear();
    for (size_t i = 0; i < n; ++i) {
        // Both reads of a pair share the name, so either one gives the coordinates.
        const Read* r = first[i].first ? first[i].first : first[i].second;
        int tile, x, y;
        if (!r || !parseOptical(r->name, tile, x, y)) continue;
        pts.push_back({r->rg, (uint16_t)tile, x, y});
    }
    std::sort(pts.begin(), pts.end());
    int32_t optical = 0;
    for (size_t g = 0; g < pts.size();) {
        size_t e = g + 1;
        while (e < pts.size() && pts[e].rg == pts[g].rg && pts[e].tile == pts[g].tile) ++e;
        const size_t m = e - g;
        const OpticalPoint* p = &pts[g];
        // Labels restart for each tile, with every point as its own root.
        label.resize(m);
        for (size_t i = 0; i < m; ++i) label[i] = (int32_t)i;
        // Points are in ascending x, so the inner loop can stop at the first one too far away.
        // Closeness chains: at distance 100, the points (1000, 500), (1080, 550) and (1170, 560)
        // form one component although the outer two are 170 apart. The smaller index becomes the
        // root.
        for (size_t i = 0; i < m; ++i)
            for (size_t j = i + 1; j < m && (int64_t)p[j].x <= (int64_t)p[i].x + opticalDist; ++j)
                if (std::llabs((long long)p[j].y - p[i].y) <= opticalDist) {
                    int32_t a = findRoot(label, (int32_t)i), b = findRoot(label, (int32_t)j);
                    if (a != b) label[(size_t)std::max(a, b)] = std::min(a, b);
                }
        int32_t components = 0;
        for (size_t i = 0; i < m; ++i) components += findRoot(label, (int32_t)i) == (int32_t)i;
        // One point per component counts as the original, so the three chained points above add 2.
        optical += (int32_t)m - components;
        g = e;
    }
    return optical;
}

// Notes the corrected flag and template length for both reads of a pair. The reads themselves are
// left unchanged; the corrections go into mateFix.
void fixPairMates(MateFixMap& mateFix, Read* a, Read* b, int32_t countStart, int32_t stepStart, int32_t stepEnd) {
    Read* r1 = (b->flag & BAM_FREAD1) ? b : a;
    Read* r2 = r1 == b ? a : b;
    int f1 = r1->flag, f2 = r2->flag;
    // Works on copies of the flags, so the comparison below can tell whether anything changed.
    sync_mate_flags(f1, f2);
    const int32_t t = calc_template_len(r1->tid, f1, r1->pos, r1->end, r2->tid, f2, r2->pos, r2->end);
    // An entry is made only if the flag or length differs and the read belongs to this window. The
    // second read gets the same length with the opposite sign.
    if ((f1 != r1->flag || t != r1->isize) && inWindow(r1, countStart, stepStart, stepEnd)) mateFix[r1] = {f1, t};
    if ((f2 != r2->flag || -t != r2->isize) && inWindow(r2, countStart, stepStart, stepEnd)) mateFix[r2] = {f2, -t};
}

// Does the same for a read whose mate is known only through stored information. Only the read at
// hand is corrected, so the mate's synchronized flag is dropped and the template length uses the
// mate's flag as stored.
void fixMateFromInfo(MateFixMap& mateFix, Read* r, int32_t mateFlag, int32_t mateEnd, int32_t countStart,
                     int32_t stepStart, int32_t stepEnd) {
    if (!inWindow(r, countStart, stepStart, stepEnd)) return;
    int f = r->flag, mf = mateFlag & 0xffff;
    sync_mate_flags(f, mf);
    const int32_t t = calc_template_len(r->tid, f, r->pos, r->end, r->mtid, mateFlag & 0xffff, (uint32_t)r->mpos,
                                        (uint32_t)mateEnd);
    if (f != r->flag || t != r->isize) mateFix[r] = {f, t};
}

// Repairs mate fields without marking duplicates: reads are paired by name first, and the
// leftovers fall back to stored mate information. A read for which neither works gets no entry.
void fixMates(const DedupParams& params, const AlgoContext&, MateInfoBase* mateInfo, int32_t countStart,
              int32_t stepStart, int32_t stepEnd, std::list<Read*>& reads, uint32_t excludeMask, MateFixMap& mateFix) {
    static TimerStats* timer = TimerStats::lookup("fixMate");
    static TimerStats* pairTimer = TimerStats::lookup("find_pairEnds");
    if (reads.empty()) return;
    ScopedWallTimer t(timer);
    ScratchLease lease;
    Scratch& sc = *lease;
    std::vector<Cand>& cand = sc.cand;
    std::vector<Cand>& pairs = sc.pairs;
    cand.clear();
    pairs.clear();
    for (Read* r : reads)
        if (!(r->flag & excludeMask)) cand.push_back({r, 0});
    {
        ScopedWallTimer tp(pairTimer);
        pairByName(cand, pairs, sc.slots, sc.spareSlots, [](const Read* r) { return (r->flag & BAM_FPAIRED) != 0; });
    }
    for (size_t i = 0; i + 1 < pairs.size(); i += 2)
        fixPairMates(mateFix, pairs[i].r, pairs[i + 1].r, countStart, stepStart, stepEnd);
    for (const Cand& c : cand) {
        Read* r = c.r;
        // Tested before the lookup, so no mate is searched for a read that would not be corrected
        // anyway.
        if (!inWindow(r, countStart, stepStart, stepEnd)) continue;
        std::pair<MateInfo*, bool> m = lookupMateInfo(params, mateInfo, r);
        if (m.first) fixMateFromInfo(mateFix, r, m.first->flag, m.first->mateEnd, countStart, stepStart, stepEnd);
    }
}

// Collects into a list through the overload below and merges it into the set, so reads already in
// the set stay and repeats collapse.
void markDuplicates(const DedupParams& params, const AlgoContext& context, MateInfoBase* mateInfo, int32_t countStart,
                    int32_t stepStart, int32_t stepEnd, std::list<Read*>& reads, uint32_t excludeMask,
                    std::set<Read*>& dups, const std::vector<int32_t>& rgLibrary, std::vector<LibraryDupStat>& stats,
                    int32_t opticalDist, std::vector<Histogram>& opticalHist, MateFixMap* mateFix, UmiContext* umi,
                    PassThroughQueue* passThrough) {
    std::vector<Read*> found;
    markDuplicates(params, context, mateInfo, countStart, stepStart, stepEnd, reads, excludeMask, found, rgLibrary,
                   stats, opticalDist, opticalHist, mateFix, umi, passThrough);
    dups.insert(found.begin(), found.end());
}

// Appends the duplicates to dups and adds to stats, which must have an entry for every library
// index. In UMI mode dups ends up as it came in and the consensus output carries the result.
void markDuplicates(const DedupParams& params, const AlgoContext& context, MateInfoBase* mateInfo, int32_t countStart,
                    int32_t stepStart, int32_t stepEnd, std::list<Read*>& reads, uint32_t excludeMask,
                    std::vector<Read*>& dups, const std::vector<int32_t>& rgLibrary,
                    std::vector<LibraryDupStat>& stats, int32_t opticalDist, std::vector<Histogram>& opticalHist,
                    MateFixMap* mateFix, UmiContext* umi, PassThroughQueue* passThrough) {
    static TimerStats* timer = TimerStats::lookup("markDup");
    static TimerStats* pairTimer = TimerStats::lookup("find_pairEnds");
    static TimerStats* umiTimer = TimerStats::lookup("umi_model_consensus");
    if (reads.empty()) return;
    ScopedWallTimer timed(timer);
    BarcodeECCModelBase* barcode = umi ? umi->barcodeModel() : nullptr;
    ScratchLease lease;
    Scratch& sc = *lease;
    const ReadFileHeader* header = context.readCache ? context.readCache->getHeader() : nullptr;
    thread_coop* pool = context.pool;
    const Read* head = reads.front();
    const char* contigName = head->getContigName();
    // The first read's contig is taken as the contig of the whole window.
    const int32_t stepContig = header && contigName ? header->getContigIndex(contigName) : head->tid;
    // 0x900 covers secondary and supplementary reads, 0x8 an unmapped mate. So in plain mode a
    // read with an unmapped mate is not paired by name, whereas UMI, mate fixing and RNA modes
    // pair it but keep secondary and supplementary reads out.
    const uint32_t pairExclude = (umi || mateFix || params.rna) ? 0x900 : 0x8;
    const bool clip = params.clip != 0;
    // Entries the caller already had lie before this index and are neither counted nor dropped.
    const size_t firstDup = dups.size();

    // Position in the list of the first read at or after stepStart. With three earlier reads the
    // ordinals run -3, -2, -1, 0; if no read reaches stepStart, all are negative.
    int32_t zeroAt = -1;
    {
        int32_t k = 0;
        for (const Read* r : reads) {
            if ((int64_t)r->pos >= stepStart) {
                zeroAt = k;
                break;
            }
            ++k;
        }
        if (zeroAt < 0) zeroAt = k;
    }

    if (umi) {
        umi->mateFix = mateFix;
        umi->mateFixNotes.clear();
    }
    // In UMI mode only the records made here are written: a read that mate
    // fixing leaves out of grouping goes out as it is, its mate fields fixed.
    auto passOn = [&](Read* r, bool counted) {
        if (!umi || !passThrough) return;
        // Reads passed with counted set follow the window rule; the others are judged by their
        // start alone, whatever their end.
        if (counted ? !inWindow(r, countStart, stepStart, stepEnd)
                    : ((int64_t)r->pos < std::max(countStart, 0) || (int64_t)r->pos >= stepEnd))
            return;
        bam1_t* b = umi->newRecord();
        passThrough->emplace_back(b, r->rg);
        // The record must be filled before the mate fix is applied to it. Any correction for r
        // therefore has to be in mateFix before passOn is called.
        r->toBam(b);
        if (mateFix) umi->applyMateFix(r, b, umi->mateFixNotes);
    };
    std::vector<Cand>& cand = sc.cand;
    std::vector<Cand>& pairs = sc.pairs;
    cand.clear();
    pairs.clear();
    MateContigIndex mateIndex{header, stepContig};
    // Polishing needs the reference under the reads, soft clips included:
    // their extent is taken in the pass that reads the clips for the keys.
    const bool refRange = umi && umi->umi_polish_sc;
    int64_t refLo = INT64_MAX, refHi = 0;
    int32_t k = 0;
    for (Read* r : reads) {
        const int32_t ord = k++ - zeroAt;
        const int32_t library = libraryOf(r, rgLibrary);
        int head = 0, tail = 0;
        if (refRange) {
            r->getSoftClips(head, tail);
            refLo = std::min<int64_t>(refLo, std::max<int64_t>(0, (int64_t)r->pos - head));
            refHi = std::max<int64_t>(refHi, (int64_t)r->end + tail);
        }
        // Statistics are taken before the exclusion test, so excluded reads are counted as well.
        // The classes below are exclusive and the first match wins, while chimeric reads are
        // counted in addition.
        if (inWindow(r, countStart, stepStart, stepEnd)) {
            LibraryDupStat& s = stats[(size_t)library];
            ++s[DS_READS];
            if (chimeric(r)) ++s[DS_CHIMERIC_PAIRED];
            if (r->flag & 0x200)
                ++s[DS_QCFAIL];
            else if (r->flag & 0x900)
                ++s[DS_SECONDARY_SUPPLEMENTARY];
            else if (r->flag & BAM_FUNMAP)
                ++s[DS_UNMAPPED];
            else if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP))
                ++s[DS_PAIRED];
            else
                ++s[DS_UNPAIRED];
        }
        if (r->extendedFlag() & excludeMask) {
            // Left out of grouping, written unchanged by the step that owns
            // its position (the consensus output owns every other read).
            passOn(r, true);
            continue;
        }
        // The clips are already known when the polishing range was taken.
        if (clip && !refRange) r->getSoftClips(head, tail);
        // Without clipping the aligned ends are the key, even if the clips were read for the
        // polishing range.
        if (!clip) head = tail = 0;
        // The five-prime end is the left end of a forward read and the last base of a reverse one.
        // For [100, 200) with 5 and 3 clipped bases this is 95 forward and 202 reverse.
        const int32_t pos5 = (r->flag & BAM_FREVERSE) ? (int32_t)((int64_t)r->end - 1 + tail)
                                                      : (int32_t)((int64_t)r->pos - head);
        cand.push_back({r, ord, library, pos5, readDupScore(r), mateIndex(r), r->flag});
    }
    // The range stays empty when no read extended it, and then nothing is fetched.
    if (refRange && refLo < refHi)
        umi->fetchRef(context, (Locus)refLo, (Locus)std::min<int64_t>(refHi, Interval::kContigEnd));
    // The first check of a run decides whether the UMIs are duplex.
    if (barcode) barcode->checkTagValue(reads, "Dedup");
    const bool duplexUmi = barcode && barcode->dual() == 1;
    // In single-ended mode nothing is paired by name, so every candidate goes on to the loop over
    // leftovers.
    if (!params.single_ended) {
        ScopedWallTimer tp(pairTimer);
        pairByName(cand, pairs, sc.slots, sc.spareSlots, [pairExclude](const Read* r) {
            return (r->flag & BAM_FPAIRED) && !(r->extendedFlag() & pairExclude);
        });
    }

    std::vector<PairInfo>& pinfo = sc.pinfo;
    pinfo.clear();
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        Read* a = pairs[i].r;
        Read* b = pairs[i + 1].r;
        if (mateFix) {
            // Done before any read is passed on below, so the written record can take up the
            // correction.
            fixPairMates(*mateFix, a, b, countStart, stepStart, stepEnd);
            const bool ma = !(a->flag & BAM_FUNMAP), mb = !(b->flag & BAM_FUNMAP);
            // With mate fixing, a pair without a mapped read is only written out and joins no
            // group.
            if (!ma && !mb) {
                passOn(a, false);
                passOn(b, false);
                continue;
            }
            if (ma != mb) {
                // The mapped read of a half-mapped pair returns to the leftovers, while its
                // unmapped mate is passed on.
                cand.push_back(ma ? pairs[i] : pairs[i + 1]);
                passOn(ma ? b : a, false);
                continue;
            }
        }
        pinfo.emplace_back();
        PairInfo& p = pinfo.back();
        p.library = pairs[i].library;
        const int32_t pa = pairs[i].pos5, pb = pairs[i + 1].pos5;
        // The lower five-prime position comes first, and on a tie the earlier read does. In UMI
        // mode an unmapped earlier read always goes second.
        const bool aFirst = !(pb < pa || (umi && (a->flag & BAM_FUNMAP)));
        Read* f = aFirst ? a : b;
        Read* s = aFirst ? b : a;
        const Cand& cf = aFirst ? pairs[i] : pairs[i + 1];
        const Cand& cs = aFirst ? pairs[i + 1] : pairs[i];
        p.pos1 = aFirst ? pa : pb;
        p.pos2 = aFirst ? pb : pa;
        p.first = f;
        p.second = s;
        p.mateContig = cf.mate;
        p.score = pairs[i].score + pairs[i + 1].score;
        // Bit 0 is the strand of the first end and bit 1 that of the second, so forward then
        // reverse gives 2.
        p.orientation = (uint8_t)(((cf.flag & BAM_FREVERSE) ? 1 : 0) | ((cs.flag & BAM_FREVERSE) ? 2 : 0));
        p.index = aFirst ? pairs[i].ord : pairs[i + 1].ord;
        if (params.rna) get_pair_ref_skips(a, b, p.refSkips);
        if (umi) {
            p.mappedBits = (uint8_t)((!(f->flag & BAM_FUNMAP) ? 1 : 0) | (!(s->flag & BAM_FUNMAP) ? 2 : 0));
            p.strandBits = (uint8_t)(f->flag & BAM_FREAD1);
            if (duplexUmi) umi->setDuplexStrand(p);
        }
    }

    std::vector<Cand>& singles = sc.singles;
    singles.clear();
    // Sorts the leftovers into singles and into pair records that hold only one read, with the
    // other end filled in from stored information where there is any.
    for (const Cand& c : cand) {
        Read* r = c.r;
        if (!(r->flag & BAM_FPAIRED) || ((r->flag & BAM_FMUNMAP) && !mateFix)) {
            singles.push_back(c);
            continue;
        }
        const bool mapped = !(r->flag & BAM_FUNMAP);
        // Secondary and supplementary reads never pair by name in UMI mode.
        const bool aside = umi && (r->flag & 0x900);
        if (aside && mateFix) {
            if (mapped)
                singles.push_back(c);
            else
                passOn(r, false);
            continue;
        }
        // A read set aside skips the lookup but is treated as one whose mate was sought, so it
        // becomes a pair record below.
        std::pair<MateInfo*, bool> m = aside ? std::pair<MateInfo*, bool>(nullptr, true)
                                             : lookupMateInfo(params, mateInfo, r);
        // The mate should have been near but was not paired by name, so the read stands alone.
        if (!m.second) {
            singles.push_back(c);
            continue;
        }
        if (mateFix) {
            // With mate fixing, a read whose mate is unknown does not become a half pair: it is a
            // single if mapped and is passed on otherwise.
            if (!m.first) {
                if (mapped)
                    singles.push_back(c);
                else
                    passOn(r, false);
                continue;
            }
            fixMateFromInfo(*mateFix, r, m.first->flag, m.first->mateEnd, countStart, stepStart, stepEnd);
            if (!mapped) {
                passOn(r, false);
                continue;
            }
            // The mate turned out to be unmapped, so only this read has a position to group by.
            if (m.first->flag & BAM_FUNMAP) {
                singles.push_back(c);
                continue;
            }
        }
        pinfo.emplace_back();
        PairInfo& p = pinfo.back();
        p.library = c.library;
        p.pos1 = c.pos5;
        p.orientation = (uint8_t)(((r->flag & BAM_FREVERSE) ? 1 : 0) | ((r->flag & BAM_FMREVERSE) ? 2 : 0));
        p.score = c.score;
        p.index = c.ord;
        p.mateContig = c.mate;
        const int32_t mateTid = p.mateContig;
        p.first = r;
        if (m.first) {
            MateInfo* mi = m.first;
            if (clip)
                p.pos2 = mi->pos5;
            else
                p.pos2 = (r->flag & BAM_FMREVERSE) ? mi->mateEnd - 1 : r->mpos;
            // The mate's score is added so that a half-known pair compares on equal terms with a
            // complete one.
            p.score += mi->score;
            if (params.rna) {
                get_ref_skips(mi->cigar.data(), (int)mi->cigar.size(), r->mpos, p.refSkips);
                add_read_ref_skips(r, p.refSkips);
            }
            // The end on the earlier contig or position goes first, so the pair gets the same key
            // whichever end is at hand. A forward read at 500 with a reverse mate at 200 has
            // orientation 2; after the swap it is 200, 500 with orientation 1, and the read sits
            // in second.
            if (mateTid < stepContig || (mateTid == stepContig && p.pos2 < p.pos1)) {
                std::swap(p.pos1, p.pos2);
                p.orientation = (uint8_t)(((p.orientation & 1) << 1) | ((p.orientation >> 1) & 1));
                p.index = mi->serial;
                p.first = nullptr;
                p.second = r;
            }
        } else if (aside) {
            // The mate's start is used as it stands, and the ends are not put in order.
            p.pos2 = r->mpos;
            if (params.rna) add_read_ref_skips(r, p.refSkips);
        } else {
            p.pos2 = 0;
            // The second position is unknown and left at 0, so only the contigs can decide which
            // end goes first.
            p.mateMissing = 1;
            if (params.rna) add_read_ref_skips(r, p.refSkips);
            if (mateTid < stepContig) {
                std::swap(p.pos1, p.pos2);
                p.orientation = (uint8_t)(((p.orientation & 1) << 1) | ((p.orientation >> 1) & 1));
                p.index = 0;
                p.first = nullptr;
                p.second = r;
            }
        }
        if (umi) {
            // The first end's first-of-pair bit; for a missing first end,
            // the opposite of r's own.
            const uint8_t r1 = (uint8_t)(r->flag & BAM_FREAD1);
            p.strandBits = p.first ? r1 : (uint8_t)(r1 ? 0 : BAM_FREAD1);
            if (aside) {
                p.mappedBits = 3;
                // Shifting the flag by four moves secondary (0x100) to 0x10 and supplementary
                // (0x800) to 0x80, clear of the first-of-pair bit 0x40. A secondary first read
                // gives 0x50.
                p.strandBits = (uint8_t)(p.strandBits + ((r->flag >> 4) & 0x90));
            } else if (m.first) {
                p.mappedBits = 3;
            }
            if (duplexUmi) umi->setDuplexStrand(p);
        }
    }

    // From here on 0 means the step's own contig and a negative value an earlier one. It must
    // follow the loops above, which compare header indices.
    for (PairInfo& p : pinfo) p.mateContig -= stepContig;
    const int32_t byName = params.nameTieBreak || umi ? 1 : 0;
    PairInfoCmp pcmp(byName, umi ? 1 : 0);
    const size_t np = pinfo.size();
    sc.keys.resize(np);
    // The tail of the pack holds only if no record has skips or a tag
    // (none here unless RNA).
    bool tail = !params.rna;
    for (size_t i = 0; i < np && tail; ++i) tail = pinfo[i].refSkips.empty() && !pinfo[i].umiTag;
    for (size_t i = 0; i < np; ++i) sc.keys[i] = pairSortKey(pinfo[i], (uint32_t)i, byName, umi ? 1 : 0, tail);
    sortByKeys(pool, pinfo, sc.keys, pcmp);
    // After the sort equal keys are neighbours, so the last record of each run is the one without
    // this mark and is kept. The order pcmp gives within a run thus picks the survivor.
    for (size_t i = 0; i + 1 < np; ++i) pinfo[i].notLast = samePairKey(pinfo[i], pinfo[i + 1]) ? 1 : 0;

    // Kept pair ends serve only the singles whose mate is not mapped.
    bool needEnds = false;
    if (!umi)
        for (const Cand& c : singles)
            if (!c.r->getMateContigName() || (c.r->flag & BAM_FMUNMAP)) {
                needEnds = true;
                break;
            }
    std::vector<uint64_t>& ends = sc.ends;
    ends.clear();
    std::vector<int32_t>& optical = sc.optical;
    optical.assign(stats.size(), 0);
    size_t runStart = 0;
    for (size_t i = 0; i < np; ++i) {
        const PairInfo& p = pinfo[i];
        if (p.notLast) {
            if (p.first) dups.push_back(p.first);
            if (p.second) dups.push_back(p.second);
            continue;
        }
        // Reached only at the kept record, which closes the run begun at runStart.
        const size_t n = i + 1 - runStart;
        if (opticalDist >= 1 && n >= 2) {
            const int32_t o = countOpticalDuplicates(&pinfo[runStart], n, countStart, stepStart, stepEnd, opticalDist);
            const size_t lib = (size_t)pinfo[runStart].library;
            optical[lib] += o;
            if (o > 0 && lib < opticalHist.size()) opticalHist[lib].add(o);
        }
        // An end is noted only if its read is at hand; the strand is taken from that end's
        // orientation bit.
        if (needEnds && p.first) ends.push_back(endKey(p.library, p.pos1, p.orientation & 1));
        if (needEnds && p.second) ends.push_back(endKey(p.library, p.pos2, (p.orientation >> 1) & 1));
        runStart = i + 1;
    }
    for (size_t l = 0; l < stats.size(); ++l) stats[l][DS_OPTICAL_DUP] += optical[l];
    // The binary search over the singles below needs this order.
    std::sort(ends.begin(), ends.end());

    std::vector<SingleInfo>& sinfo = sc.sinfo;
    sinfo.clear();
    // In this mode unpaired reads are matched on both unclipped ends instead of the five-prime end
    // alone.
    const bool twoEndMode = params.coord_tol != 0 && !params.coord_end5_only;
    for (const Cand& c : singles) {
        Read* r = c.r;
        SingleInfo s;
        s.library = c.library;
        if (twoEndMode && !(r->flag & BAM_FPAIRED)) {
            int head = 0, tail = 0;
            // The candidate holds only its five-prime position, so the clips are read again for
            // both ends.
            r->getSoftClips(head, tail);
            s.pos1 = (int32_t)((int64_t)r->pos - head);
            s.pos2 = (int32_t)((int64_t)r->end + tail);
        } else {
            s.pos1 = c.pos5;
            s.pos2 = 0;
        }
        // Single-ended mode lets both strands fall into one group unless only the five-prime end
        // is compared.
        s.orientation = (params.single_ended && !params.coord_end5_only) ? 0 : ((r->flag & BAM_FREVERSE) ? 1 : 0);
        s.group = -1;
        const bool mateMapped = r->getMateContigName() && !(r->flag & BAM_FMUNMAP);
        // A read without a mapped mate that starts where a kept pair's end starts, with the same
        // library and strand, is a duplicate at once and joins no group of singles. In UMI mode
        // ends is empty, so none is dropped here.
        if (!mateMapped && std::binary_search(ends.begin(), ends.end(), endKey(s.library, s.pos1, s.orientation))) {
            dups.push_back(r);
            continue;
        }
        s.index = c.ord;
        s.mateMapped = mateMapped ? 1 : 0;
        s.score = c.score;
        s.read = r;
        if (params.rna) add_read_ref_skips(r, s.refSkips);
        if (umi) {
            s.mappedBits = (r->flag & BAM_FUNMAP) ? 0 : 1;
            s.strandBits = (uint8_t)((r->flag & BAM_FREAD1) + ((r->flag & 0x900) ? (r->flag >> 4) & 0x90 : 0));
            if (duplexUmi) umi->setDuplexStrand(s);
        }
        sinfo.push_back(std::move(s));
    }
    // Only a positive tolerance groups by nearness; a negative one still uses both ends above but
    // matches them exactly.
    if (params.coord_tol > 0) {
        groupByTolerance(sinfo, byName, umi ? 1 : 0, params.coord_tol, umi ? umi->debug : 0, pool);
    } else {
        SingleInfoCmp scmp(byName, umi ? 1 : 0);
        // Tags and reference skips order before the positions: only
        // without them do the positions join the pack.
        const bool positions = !umi && !params.rna;
        sc.keys.resize(sinfo.size());
        for (size_t i = 0; i < sinfo.size(); ++i) {
            const SingleInfo& e = sinfo[i];
            SortKey& key = sc.keys[i];
            key.a = signedOrder(e.library) << 32 | e.flagWord();
            key.b = positions ? signedOrder(e.pos1) << 32 | signedOrder(e.pos2) : 0;
            // Unused words stay equal, so ties fall through to scmp.
            key.c = key.d = 0;
            key.at = (uint32_t)i;
        }
        sortByKeys(pool, sinfo, sc.keys, scmp);
        // A read is marked if the next one has the same key, which leaves the last of each run. A
        // read whose mate is mapped is never marked here, though it can cause the one before it to
        // be marked.
        for (size_t i = 0; i + 1 < sinfo.size(); ++i)
            if (!sinfo[i].mateMapped && sameSingleKey(sinfo[i], sinfo[i + 1])) sinfo[i].isDup = 1;
    }
    if (umi) {
        // The grouping above served the optical counts only: the UMI groups
        // decide what is a duplicate.
        dups.resize(firstDup);
        ScopedWallTimer tu(umiTimer);
        umiConsensus(*umi, pinfo, sinfo, countStart, stepStart, stepEnd, passThrough, pool);
        return;
    }
    for (const SingleInfo& s : sinfo)
        if (s.isDup) dups.push_back(s.read);

    // Reads outside the window stay in dups but are not counted, as with the read totals above.
    // Starting at firstDup leaves out what the caller had already collected.
    for (size_t i = firstDup; i < dups.size(); ++i) {
        const Read* r = dups[i];
        if (!inWindow(r, countStart, stepStart, stepEnd)) continue;
        LibraryDupStat& s = stats[(size_t)libraryOf(r, rgLibrary)];
        ++s[DS_DUPED];
        if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP))
            ++s[DS_DUPED_PAIRED];
        else
            ++s[DS_DUPED_UNPAIRED];
        if (chimeric(r)) ++s[DS_DUPED_CHIMERIC_PAIRED];
    }
}
