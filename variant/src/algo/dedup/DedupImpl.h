#ifndef ALGO_DEDUP_DEDUPIMPL_H
#define ALGO_DEDUP_DEDUPIMPL_H

// The read-cluster core of duplicate marking: the shared settings, library
// numbering, duplicate scores, five-prime positions, the key records of read
// pairs and read ends with their orderings, and the named clusters cut from
// sorted key records.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/dedup/ClusterArray.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

class BAMRead;
class ReadFileHeader;
class thread_coop;

// [start, end) reference intervals of CIGAR N operations.
typedef std::vector<std::pair<int32_t, int32_t>> RefSkips;

struct SingleReadCluster;
struct PairedReadCluster;
typedef ClusterArray<SingleReadCluster> SingleReadClusterArray;
typedef ClusterArray<PairedReadCluster> PairedReadClusterArray;

struct DedupParams {
    int32_t pair_start_dist_thr = 0;
    int32_t readbehind = 0;
    int32_t readahead = 0;
    int32_t clip = 0;
    int32_t score_info_reduce = 0;
    int32_t nameTieBreak = 0;
    int32_t rna = 0;
    int32_t single_ended = 0;
    int32_t coord_tol = 0;
    int32_t coord_end5_only = 0;

    // Splits every single cluster into its coordinate-tolerance groups; the
    // sub-clusters keep the parent's name and UMI text. No-op at tolerance 0.
    void regroupSingleClusters(SingleReadClusterArray& clusters, thread_coop* pool) const;
};

struct PairInfo {
    int32_t library = 0;
    int32_t mateContig = -1;
    int32_t pos1 = 0;
    int32_t pos2 = 0;
    int32_t score = 0;
    int32_t index = 0;
    RefSkips refSkips;
    Read* first = nullptr;
    Read* second = nullptr;
    const char* umiTag = nullptr;
    uint8_t orientation = 0;
    uint8_t mappedBits = 0;
    uint8_t strandBits = 0;
    uint8_t zero = 0;
    uint8_t notLast = 0;
    uint8_t mateMissing = 0;

    uint32_t orientationWord() const {
        return orientation | (uint32_t)mappedBits << 8 | (uint32_t)strandBits << 16 | (uint32_t)zero << 24;
    }
};

struct SingleInfo {
    int32_t library = 0;
    int32_t pos1 = 0;
    int32_t pos2 = 0;
    int32_t score = 0;
    int32_t index = 0;
    uint8_t orientation = 0;
    uint8_t mappedBits = 0;
    uint8_t strandBits = 0;
    uint8_t mateMapped = 0;
    RefSkips refSkips;
    Read* read = nullptr;
    const char* umiTag = nullptr;
    int32_t group = -1;
    int32_t rep = -1;
    uint8_t isDup = 0;

    uint32_t flagWord() const {
        return orientation | (uint32_t)mappedBits << 8 | (uint32_t)strandBits << 16 | (uint32_t)mateMapped << 24;
    }
};

// The score-info writer's key beside each read.
struct DupInfo {
    int32_t pos5 = 0;
    int32_t mateContig = -1;
    int32_t orientation = 0;
    int32_t index = 0;
};
bool dupInfoLess(const std::pair<Read*, DupInfo>& a, const std::pair<Read*, DupInfo>& b);

// Orderings that put the kept record of each run of equal keys last.
struct PairInfoCmp {
    int32_t byName = 0;
    int32_t umi = 0;
    PairInfoCmp(int32_t byName_ = 0, int32_t umi_ = 0) : byName(byName_), umi(umi_) {}
    bool operator()(const PairInfo& a, const PairInfo& b) const;
};

struct SingleInfoCmp {
    int32_t byName = 0;
    int32_t umi = 0;
    SingleInfoCmp(int32_t byName_ = 0, int32_t umi_ = 0) : byName(byName_), umi(umi_) {}
    bool operator()(const SingleInfo& a, const SingleInfo& b) const;
};

bool samePairKey(const PairInfo& a, const PairInfo& b);
// b is the later record: its group decides whether positions or groups count.
bool sameSingleKey(const SingleInfo& a, const SingleInfo& b);

struct ReadCluster {
    int32_t id = 0;
    std::string name;
    std::string umiText;
    virtual ~ReadCluster() {}

protected:
    void resetBase() {
        id = 0;
        name.clear();
        umiText.clear();
    }
    void swapBase(ReadCluster& o) {
        std::swap(id, o.id);
        name.swap(o.name);
        umiText.swap(o.umiText);
    }
};

// reset() empties a cluster and keeps its room; swap() trades contents.
struct SingleReadCluster : ReadCluster {
    int64_t key = 0;
    std::vector<BAMRead*> reads;
    std::vector<int32_t> scores;
    void reset() {
        resetBase();
        key = 0;
        reads.clear();
        scores.clear();
    }
    void swap(SingleReadCluster& o) {
        swapBase(o);
        std::swap(key, o.key);
        reads.swap(o.reads);
        scores.swap(o.scores);
    }
};

struct PairedReadCluster : ReadCluster {
    int64_t spanStart = INT64_MIN;
    int64_t spanEnd = INT64_MAX;
    std::vector<std::pair<BAMRead*, BAMRead*>> pairs;
    std::vector<int32_t> scores;
    void reset() {
        resetBase();
        spanStart = INT64_MIN;
        spanEnd = INT64_MAX;
        pairs.clear();
        scores.clear();
    }
    void swap(PairedReadCluster& o) {
        swapBase(o);
        std::swap(spanStart, o.spanStart);
        std::swap(spanEnd, o.spanEnd);
        pairs.swap(o.pairs);
        scores.swap(o.scores);
    }
};

// Library numbers from the LB of each read group in header order; groups
// without LB share the library with the empty name.
void buildLibraryIndex(const ReadFileHeader& header, std::vector<int32_t>& rgLibrary,
                       std::vector<std::string>& libraryNames, std::map<std::string, int32_t>& libraryByName);
// The same over a plain list of LB texts (null for none), one per read group.
void buildLibraryIndex(const std::vector<const char*>& groupLibraries, std::vector<int32_t>& rgLibrary,
                       std::vector<std::string>& libraryNames, std::map<std::string, int32_t>& libraryByName);

int32_t fivePrimePos(const Read* read, int32_t clip);

// A decimal option value of the duplicate-marking stages, read leniently
// (text without a number is 0, trailing text is ignored); a value outside
// [INT32_MIN, max] would wrap into another setting and throws
// InvalidArgument "<stage>: invalid <option> <text>".
int64_t dedupDecimalOption(const std::string& stage, const char* option, const char* text, int64_t max);
// Sum of the base qualities of at least 15; 0 for a read without qualities.
int32_t readDupScore(const Read* read);
int32_t dupScoreOfQuals(const uint8_t* quals, int32_t len);

std::string clusterName(const PairInfo& info);
std::string clusterName(const SingleInfo& info);
// Digest pieces shared by the cluster names: the CRC over skip pairs and the
// name text of a CRC (eight hex digits, least significant nibble first).
uint32_t crc32RefSkips(uint32_t crc, const RefSkips& skips);
std::string crcHexName(uint32_t crc);

// Finishes one run of equal pair keys. True when the run holds half pairs
// and went into sc (and, when both ends are missing in different records,
// the pairs without their first end into other); false when pc was named.
bool reclassify_pc(PairedReadCluster& pc, SingleReadCluster& sc, const PairInfo& info,
                   SingleReadCluster* other = nullptr);

void buildReadClusters(const std::vector<PairInfo>& pairs, const std::vector<SingleInfo>& singles,
                       PairedReadClusterArray& paired, SingleReadClusterArray& single);

// The orderings are inlined: they run inside every sort and merge.
namespace dedup_detail {

inline const char* recordName(const PairInfo& p) {
    const Read* r = p.first ? p.first : p.second;
    return r && r->name ? r->name : "";
}

inline const char* readName(const Read* r) { return r && r->name ? r->name : ""; }

// -1, 0, 1 for a before, equal to, after b; intervals compare as unsigned
// and a proper prefix comes first.
inline int compareSkips(const RefSkips& a, const RefSkips& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        uint32_t as = (uint32_t)a[i].first, bs = (uint32_t)b[i].first;
        if (as != bs) return as < bs ? -1 : 1;
        uint32_t ae = (uint32_t)a[i].second, be = (uint32_t)b[i].second;
        if (ae != be) return ae < be ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

// Tags: null first, then the greater text first.
inline int compareTags(const char* a, const char* b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    int c = strcmp(a, b);
    return c > 0 ? -1 : (c < 0 ? 1 : 0);
}

// UMI tags: both absent or the same text.
inline bool sameTag(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

} // namespace dedup_detail

inline bool PairInfoCmp::operator()(const PairInfo& a, const PairInfo& b) const {
    if (a.library != b.library) return a.library < b.library;
    if (a.pos1 != b.pos1) return a.pos1 < b.pos1;
    uint32_t ao = a.orientationWord(), bo = b.orientationWord();
    if (ao != bo) return ao < bo;
    if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
    if (!a.refSkips.empty() || !b.refSkips.empty()) {
        int c = dedup_detail::compareSkips(a.refSkips, b.refSkips);
        if (c) return c < 0;
    }
    if (a.pos2 != b.pos2) return a.pos2 < b.pos2;
    if (int c = dedup_detail::compareTags(a.umiTag, b.umiTag)) return c < 0;
    if (!umi && a.score != b.score) return a.score < b.score;
    if (byName) {
        int c = strcmp(dedup_detail::recordName(a), dedup_detail::recordName(b));
        if (c) return c > 0;
    }
    uint32_t as = a.first ? (uint32_t)a.first->pos : (a.second ? (uint32_t)a.second->mpos : 0);
    uint32_t bs = b.first ? (uint32_t)b.first->pos : (b.second ? (uint32_t)b.second->mpos : 0);
    if (as != bs) return as > bs;
    if (a.index != b.index) return a.index > b.index;
    return strcmp(dedup_detail::recordName(a), dedup_detail::recordName(b)) > 0;
}

inline bool SingleInfoCmp::operator()(const SingleInfo& a, const SingleInfo& b) const {
    if (a.library != b.library) return a.library < b.library;
    uint32_t af = a.flagWord(), bf = b.flagWord();
    if (af != bf) return af < bf;
    if (int c = dedup_detail::compareTags(a.umiTag, b.umiTag)) return c < 0;
    if (!a.refSkips.empty() || !b.refSkips.empty()) {
        int c = dedup_detail::compareSkips(a.refSkips, b.refSkips);
        if (c) return c < 0;
    }
    if (a.group != b.group) return a.group < b.group;
    if (a.pos1 != b.pos1) return a.pos1 < b.pos1;
    if (a.pos2 != b.pos2) return a.pos2 < b.pos2;
    if (!umi && a.score != b.score) return a.score < b.score;
    if (byName) return strcmp(dedup_detail::readName(a.read), dedup_detail::readName(b.read)) > 0;
    return a.index > b.index;
}

// The leading fields of a key record packed so that unsigned comparison of
// (a, b, c, d) orders as PairInfoCmp or SingleInfoCmp does; equal packs fall
// back to the ordering. at is the record's index.
struct DedupSortKey {
    uint64_t a, b, c = 0, d = 0;
    uint32_t at;
};

// Bytes [from, from + n) of a name (n <= 8), big-endian and zero past its
// end, so that unsigned order follows strcmp's.
inline uint64_t nameBytes(const char* name, int from, int n) {
    uint64_t v = 0;
    int k = 0;
    while (k < from && name[k]) ++k;
    const bool ended = k < from;
    for (int i = 0; i < n; ++i) {
        const uint8_t ch = ended ? 0 : (uint8_t)name[k];
        if (ch) ++k;
        v = v << 8 | ch;
        if (!ch) {
            v <<= 8 * (n - 1 - i);
            break;
        }
    }
    return v;
}

// The key of p under PairInfoCmp(byName, umi). Past the mate contig the
// ordering takes skips and tags, the second position, the score (not in UMI
// mode) and the name in descending order: with tail set (p has no skips and
// no tag) those join the pack, and they spare most name compares in a
// family's run of equal starts.
inline DedupSortKey pairSortKey(const PairInfo& p, uint32_t at, int32_t byName, int32_t umi, bool tail) {
    DedupSortKey k;
    k.a = (uint64_t)((uint32_t)p.library ^ 0x80000000u) << 32 | ((uint32_t)p.pos1 ^ 0x80000000u);
    k.b = (uint64_t)p.orientationWord() << 32 | ((uint32_t)p.mateContig ^ 0x80000000u);
    k.at = at;
    if (!tail) return k;
    const uint64_t pos2 = (uint64_t)((uint32_t)p.pos2 ^ 0x80000000u) << 32;
    const char* name = byName ? dedup_detail::recordName(p) : nullptr;
    if (umi && name) {
        k.c = pos2 | (uint32_t)~nameBytes(name, 0, 4);
        k.d = ~nameBytes(name, 4, 8);
    } else if (!umi) {
        k.c = pos2 | ((uint32_t)p.score ^ 0x80000000u);
        k.d = name ? ~nameBytes(name, 0, 8) : 0;
    } else {
        k.c = pos2;
    }
    return k;
}

// A record's place in the output order (bam1_compare at depth 2) packed as
// far as contig, position, strand and the name's first seven bytes, so that
// most comparisons of a window's sort stop at two words.
struct RecordOrderKey {
    uint64_t a, b;
    bam1_t* rec;

    static RecordOrderKey of(bam1_t* r) {
        uint64_t name = 0;
        const char* q = bam1_qname(r);
        for (int k = 0; k < 7 && q[k]; ++k) name |= (uint64_t)(uint8_t)q[k] << (48 - 8 * k);
        return {(uint64_t)(uint32_t)r->core.tid << 32 | ((uint32_t)r->core.pos ^ 0x80000000u),
                (uint64_t)((r->core.flag & BAM_FREVERSE) ? 1 : 0) << 63 | name, r};
    }
    bool operator<(const RecordOrderKey& y) const {
        if (a != y.a) return a < y.a;
        if (b != y.b) return b < y.b;
        return bam1_compare(rec, y.rec, 2) < 0;
    }
};

#endif
