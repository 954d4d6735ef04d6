/*
 * Splits the reads of one UMI family into clusters of pairs and of single reads, and supplies the
 * distance functions this needs. Both cluster methods sort the caller's vector in place, let
 * extractMatePairs move mates out of the list, and then group pairs and leftovers separately, with
 * ids running on from pairs to singles. The coordinate version sorts records and compares each
 * with its neighbour; the simple version compares all entries of equal length and joins them by
 * union-find.
 */
#include "algo/umi/ClusterUmiReads.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <numeric>
#include <tuple>

#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiReadEnds.h"
#include "algo/umi/UmiReadUtil.h"
#include "algo/umi/UmiSwitches.h"
#include "base/Crc32.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadClip.h"
#include "readdata/bam1.h"

namespace {

// One mate pair with its ends put in a fixed order, index 0 first. In strands and mapped, bit 1
// belongs to end 0 and bit 2 to end 1.
struct PairCoordInfo {
    int32_t tid[2];
    int64_t coord[2];
    BAMRead* read[2];
    uint8_t strands;
    uint8_t mapped;
    uint8_t order;
};

struct ReadCoordInfo {
    int32_t tid;
    uint32_t coord;
    BAMRead* read;
    uint8_t reverse;
    uint8_t mapped;
};

int32_t contigOf(const Read* r) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    return b && b->bam ? b->bam->core.tid : -1;
}

// Writes the low byte first whatever the machine's byte order, so cluster names agree across
// platforms: 300 becomes 2C 01 00 00.
void putLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

uint8_t orderByte(const UMIParam& p, const BAMRead* first) {
    // Without duplex, pairs whose leading end is read 1 stay apart from those led by read 2. Any
    // other duplex value, negative ones included, goes on to the strand tests.
    if (p.duplex == 0) return (first->flag & BAM_FREAD1) ? 0x40 : 0;
    const int d = get_umi_strand(first, p.umi_tag);
    if (d != 0 && d != 1) return 0;
    // Strand 0 led by read 1 and strand 1 led by read 2 get the same byte, so the two strands of
    // one molecule can share a cluster.
    if (p.duplex_umi_protocol == 0)
        return (d == 0 && (first->flag & BAM_FREAD1)) || (d == 1 && (first->flag & BAM_FREAD2)) ? 1 : 0;
    if (p.duplex_umi_protocol == 1) return (first->flag & BAM_FREAD1) ? 0x40 : 0;
    return 0;
}

bool editClose(const UMIParam& p, const Read* a, const Read* b) {
    // A negative tolerance turns the sequence check off and spares the quadratic edit distance.
    return p.edit_dist_tol < 0 || read_edit_distance(*a, *b) <= p.edit_dist_tol;
}

int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

bool joinsPair(const UMIParam& p, const PairCoordInfo& a, const PairCoordInfo& b) {
    if (a.strands != b.strands || a.tid[0] != b.tid[0] || a.tid[1] != b.tid[1] || a.mapped != b.mapped ||
        a.order != b.order)
        return false;
    // Both ends must lie within the tolerance, since the larger of the two shifts is tested.
    if (std::max(absDiff(a.coord[0], b.coord[0]), absDiff(a.coord[1], b.coord[1])) > p.coord_cmp_tol) return false;
    return editClose(p, a.read[0], b.read[0]) && editClose(p, a.read[1], b.read[1]);
}

bool joinsSingle(const UMIParam& p, const ReadCoordInfo& a, const ReadCoordInfo& b) {
    if (a.reverse != b.reverse || a.tid != b.tid || a.mapped != b.mapped) return false;
    // The coordinates are unsigned, so the smaller is taken from the larger to keep the difference
    // from wrapping.
    const uint32_t d = a.coord > b.coord ? a.coord - b.coord : b.coord - a.coord;
    if ((int64_t)d > (int64_t)p.coord_cmp_tol) return false;
    return editClose(p, a.read, b.read);
}

// Union-find over the entries of one bucket.
struct Components {
    std::vector<size_t> up;
    explicit Components(size_t n) : up(n) { std::iota(up.begin(), up.end(), (size_t)0); }
    // Each step also points the entry at its grandparent, which shortens the path for later
    // lookups.
    size_t find(size_t i) {
        while (up[i] != i) i = up[i] = up[up[i]];
        return i;
    }
    void join(size_t a, size_t b) {
        a = find(a);
        b = find(b);
        // The smaller index becomes the root, so a group's root is its earliest entry and a map
        // keyed by root lists groups in order of first appearance.
        if (a != b) up[std::max(a, b)] = std::min(a, b);
    }
};

}  // namespace

// Bytes 0 to 3 stay zero and the contig is not part of the key, so clusters at equal coordinates
// on different contigs share a name; the id tells them apart.
std::string pair_cluster_key(int64_t coord1, int64_t coord2, uint8_t strands, uint8_t order) {
    unsigned char bytes[14] = {};
    putLE32(bytes + 4, (uint32_t)coord1);
    putLE32(bytes + 8, (uint32_t)coord2);
    bytes[12] = strands;
    bytes[13] = order;
    return crcHexName(crc32_update(0, bytes, sizeof bytes));
}

// Same layout idea in 10 bytes: coordinate at 4 to 7, strand at 8, the rest zero.
std::string single_cluster_key(uint32_t coord, uint8_t reverse) {
    unsigned char bytes[10] = {};
    putLE32(bytes + 4, coord);
    bytes[8] = reverse;
    return crcHexName(crc32_update(0, bytes, sizeof bytes));
}

void ClusterUmiReadsByCoord::cluster(const ReadFileHeader*, std::vector<BAMRead*>& reads,
                                     PairedReadClusterArray& paired, SingleReadClusterArray& single) const {
    const UMIParam& p = *param_;
    // Read on the first call and then fixed for the process; when set, no cluster gets a span.
    static const bool noSpan = UmiSwitches::get().rev1640;
    paired.clear();
    single.clear();
    std::sort(reads.begin(), reads.end(),
              [](const BAMRead* a, const BAMRead* b) { return bam1_compare(a->bam, b->bam, 2) < 0; });
    std::list<Read*> rest(reads.begin(), reads.end()), pairs;
    extractMatePairs(rest, pairs, 0x900);

    std::vector<PairCoordInfo> infos;
    infos.reserve(pairs.size() / 2);
    // Mates sit next to each other in pairs, so the loop takes two entries at a time and relies on
    // an even count.
    for (auto it = pairs.begin(); it != pairs.end();) {
        BAMRead* a = static_cast<BAMRead*>(*it++);
        BAMRead* b = static_cast<BAMRead*>(*it++);
        const int32_t ta = contigOf(a), tb = contigOf(b);
        const int64_t ca = get_5prime_pos(a, true), cb = get_5prime_pos(b, true);
        // Orders the ends by contig and then 5' position, so a fragment gives the same record
        // whichever mate came first. On a full tie the order from the list stays.
        const bool bFirst = tb < ta || (tb == ta && cb < ca) ||
                            ((a->flag & BAM_FUNMAP) && !(b->flag & BAM_FUNMAP));
        if (bFirst) std::swap(a, b);
        PairCoordInfo info;
        info.tid[0] = contigOf(a);
        info.tid[1] = contigOf(b);
        info.coord[0] = get_5prime_pos(a, true);
        info.coord[1] = get_5prime_pos(b, true);
        info.read[0] = a;
        info.read[1] = b;
        info.strands = (uint8_t)(((a->flag & BAM_FREVERSE) ? 1 : 0) | ((b->flag & BAM_FREVERSE) ? 2 : 0));
        info.mapped = (uint8_t)(((a->flag & BAM_FUNMAP) ? 0 : 1) | ((b->flag & BAM_FUNMAP) ? 0 : 2));
        info.order = orderByte(p, a);
        infos.push_back(info);
    }
    // Records that may join sit together, coordinates ascending within
    // them; names settle ties so the order is the same in every run.
    std::sort(infos.begin(), infos.end(), [](const PairCoordInfo& x, const PairCoordInfo& y) {
        const auto kx = std::make_tuple(x.strands, x.mapped, x.order, x.tid[0], x.tid[1], x.coord[0], x.coord[1]);
        const auto ky = std::make_tuple(y.strands, y.mapped, y.order, y.tid[0], y.tid[1], y.coord[0], y.coord[1]);
        if (kx != ky) return kx < ky;
        return strcmp(x.read[0]->name, y.read[0]->name) < 0;
    });

    int32_t id = 0;
    PairedReadCluster open;
    // The first pair names the cluster; since the records are sorted, that is the one with the
    // lowest leading coordinate.
    auto addPair = [&](const PairCoordInfo& info) {
        if (open.name.empty()) open.name = pair_cluster_key(info.coord[0], info.coord[1], info.strands, info.order);
        // Only pairs on one contig with both ends mapped, the leading end forward and the other
        // reverse, widen the span. INT64_MIN and INT64_MAX mark bounds not yet set. Pairs (100,
        // 300) and (102, 305) give 100 to 306, the end being exclusive.
        if (!noSpan && info.tid[0] == info.tid[1] && info.strands == 2 && info.mapped == 3) {
            open.spanStart = open.spanStart == INT64_MIN ? info.coord[0] : std::min(open.spanStart, info.coord[0]);
            open.spanEnd = open.spanEnd == INT64_MAX ? info.coord[1] + 1 : std::max(open.spanEnd, info.coord[1] + 1);
        }
        open.pairs.emplace_back(info.read[0], info.read[1]);
    };
    for (size_t i = 0; i < infos.size(); ++i) {
        // Only neighbours are compared, so clusters can chain: with a tolerance of 2, leading
        // coordinates 100, 102 and 104 end up together although the outer two are 4 apart.
        if (i > 0 && !joinsPair(p, infos[i - 1], infos[i])) {
            paired.push_back(std::move(open));
            open = PairedReadCluster();
            ++id;
        }
        open.id = id;
        addPair(infos[i]);
    }
    // The loop closes a cluster only when the next one begins, so the last is still open here.
    if (!infos.empty()) paired.push_back(std::move(open));

    std::vector<ReadCoordInfo> singles;
    singles.reserve(rest.size());
    for (Read* r : rest) {
        ReadCoordInfo info;
        info.tid = contigOf(r);
        info.coord = (uint32_t)get_5prime_pos(r, true);
        info.read = static_cast<BAMRead*>(r);
        info.reverse = (r->flag & BAM_FREVERSE) ? 1 : 0;
        info.mapped = (r->flag & BAM_FUNMAP) ? 0 : 1;
        singles.push_back(info);
    }
    std::sort(singles.begin(), singles.end(), [](const ReadCoordInfo& x, const ReadCoordInfo& y) {
        const auto kx = std::make_tuple(x.reverse, x.mapped, x.tid, x.coord);
        const auto ky = std::make_tuple(y.reverse, y.mapped, y.tid, y.coord);
        if (kx != ky) return kx < ky;
        // Ties fall in descending name order here, the reverse of the pairs.
        return strcmp(x.read->name, y.read->name) > 0;
    });
    // Steps past the last pair cluster's id: after pair ids 0 to 2, singles start at 3. Without
    // any pairs they start at 1.
    ++id;
    SingleReadCluster s;
    for (size_t i = 0; i < singles.size(); ++i) {
        if (i > 0 && !joinsSingle(p, singles[i - 1], singles[i])) {
            single.push_back(std::move(s));
            s = SingleReadCluster();
            ++id;
        }
        s.id = id;
        if (s.name.empty()) s.name = single_cluster_key(singles[i].coord, singles[i].reverse);
        s.reads.push_back(singles[i].read);
    }
    if (!singles.empty()) single.push_back(std::move(s));
}

void ClusterUmiReadsSimple::cluster(const ReadFileHeader*, std::vector<BAMRead*>& reads,
                                    PairedReadClusterArray& paired, SingleReadClusterArray& single) const {
    const UMIParam& p = *param_;
    paired.clear();
    single.clear();
    // The name order fixes the entry order inside the buckets, and through it the ids and the
    // order of members.
    std::stable_sort(reads.begin(), reads.end(),
                     [](const BAMRead* a, const BAMRead* b) { return bam_name_less(a->bam, b->bam); });
    std::list<Read*> rest(reads.begin(), reads.end()), pairs;
    extractMatePairs(rest, pairs, 0x900);

    std::map<int32_t, std::vector<std::pair<BAMRead*, BAMRead*>>> pairBuckets;
    for (auto it = pairs.begin(); it != pairs.end();) {
        BAMRead* a = static_cast<BAMRead*>(*it++);
        BAMRead* b = static_cast<BAMRead*>(*it++);
        // Only the first mate's length chooses the bucket, so second mates in one bucket may
        // differ in length.
        pairBuckets[a->len].emplace_back(a, b);
    }
    std::map<int32_t, std::vector<BAMRead*>> singleBuckets;
    for (Read* r : rest) singleBuckets[r->len].push_back(static_cast<BAMRead*>(r));

    int32_t id = 0;
    auto differing = [](const Read* a, const Read* b) {
        // Compares just the common prefix; a difference in length adds nothing to the count.
        return hamming_count(a->getBases(), b->getBases(), std::min(a->len, b->len)).first;
    };
    for (auto& kv : pairBuckets) {
        auto& e = kv.second;
        // Every entry is compared with every later one, so the work grows with the square of the
        // bucket size. The limit covers both mates together: with max_hamming_dist 1, two
        // mismatches in one mate and none in the other still join. Joins are transitive, so two
        // members may differ by more than the limit.
        Components c(e.size());
        for (size_t i = 0; i < e.size(); ++i)
            for (size_t j = i + 1; j < e.size(); ++j)
                if (differing(e[i].first, e[j].first) + differing(e[i].second, e[j].second) <=
                    2 * p.max_hamming_dist)
                    c.join(i, j);
        std::map<size_t, PairedReadCluster> groups;
        for (size_t i = 0; i < e.size(); ++i) groups[c.find(i)].pairs.push_back(e[i]);
        for (auto& g : groups) {
            // Ids ascend with read length, then with each group's earliest entry. Unlike the
            // coordinate version, no name is set here.
            g.second.id = id++;
            paired.push_back(std::move(g.second));
        }
    }
    for (auto& kv : singleBuckets) {
        auto& e = kv.second;
        Components c(e.size());
        for (size_t i = 0; i < e.size(); ++i)
            for (size_t j = i + 1; j < e.size(); ++j)
                if (differing(e[i], e[j]) <= p.max_hamming_dist) c.join(i, j);
        std::map<size_t, SingleReadCluster> groups;
        for (size_t i = 0; i < e.size(); ++i) groups[c.find(i)].reads.push_back(e[i]);
        for (auto& g : groups) {
            g.second.id = id++;
            single.push_back(std::move(g.second));
        }
    }
}

int64_t levenshtein_distance(const char* a, const char* b, uint64_t la, uint64_t lb, int transpose) {
    const uint64_t w = lb + 1;
    // d[i * w + j] is the distance between the first i bases of a and the first j of b, so time
    // and memory grow with la * lb; two reads of 150 bases take 151 * 151 = 22801 cells.
    std::vector<int64_t> d((la + 1) * w);
    for (uint64_t i = 0; i <= la; ++i) d[i * w] = (int64_t)i;
    for (uint64_t j = 0; j <= lb; ++j) d[j] = (int64_t)j;
    for (uint64_t i = 1; i <= la; ++i) {
        for (uint64_t j = 1; j <= lb; ++j) {
            const int64_t cost = a[i - 1] != b[j - 1];
            int64_t v = std::min({d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1, d[(i - 1) * w + j - 1] + cost});
            // Counts a swap of two neighbouring bases as one edit, so AC against CA gives 1
            // instead of 2. Only transpose == 1 turns it on.
            if (transpose == 1 && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                v = std::min(v, d[(i - 2) * w + j - 2] + cost);
            d[i * w + j] = v;
        }
    }
    return d[la * w + lb];
}

std::pair<int32_t, int32_t> hamming_count(const char* a, const char* b, int32_t n) {
    int32_t c = 0;
    for (int32_t i = 0; i < n; ++i) c += a[i] != b[i];
    return {c, n};
}

int64_t read_edit_distance(const Read& a, const Read& b) {
    return levenshtein_distance(a.getBases(), b.getBases(), (uint64_t)a.len, (uint64_t)b.len, 0);
}

// Returns the edit distance and fills positions with the ascending 0-based indices in s1 of the
// bases matched along a longest common subsequence. The two are computed side by side but
// independently: ACG against AG gives distance 1 and positions 0 and 2.
int64_t edit_distance_alignment(const char* s1, const char* s2, const uint8_t* q1, const uint8_t* q2, uint64_t len1,
                                uint64_t len2, std::vector<int32_t>& positions) {
    struct Cell {
        uint64_t dist, matches, qual;
    };
    positions.clear();
    const uint64_t w = len2 + 1;
    std::vector<Cell> m((len1 + 1) * w);
    for (uint64_t i = 0; i <= len1; ++i) m[i * w] = {i, 0, 0};
    for (uint64_t j = 0; j <= len2; ++j) m[j] = {j, 0, 0};
    // Qualities count only when both arrays are given; otherwise the sums stay 0 and equal match
    // counts are settled in favour of up.
    const bool quals = q1 && q2;
    for (uint64_t i = 1; i <= len1; ++i) {
        for (uint64_t j = 1; j <= len2; ++j) {
            const Cell& diag = m[(i - 1) * w + j - 1];
            const Cell& up = m[(i - 1) * w + j];
            const Cell& left = m[i * w + j - 1];
            Cell& c = m[i * w + j];
            const char h = s1[i - 1], v = s2[j - 1];
            c.dist = std::min({diag.dist + (h != v ? 1 : 0), left.dist + 1, up.dist + 1});
            // Equal bases always take the diagonal; otherwise the neighbour with more matches
            // wins, then the one with the higher quality sum.
            if (h == v) {
                c.matches = diag.matches + 1;
                c.qual = quals ? diag.qual + q1[i - 1] + q2[j - 1] : 0;
            } else if (left.matches > up.matches || (left.matches == up.matches && left.qual > up.qual)) {
                c.matches = left.matches;
                c.qual = left.qual;
            } else {
                c.matches = up.matches;
                c.qual = up.qual;
            }
        }
    }
    uint64_t i = len1, j = len2;
    while (i >= 1 && j >= 1) {
        if (s1[i - 1] == s2[j - 1]) {
            positions.push_back((int32_t)(i - 1));
            --i;
            --j;
            continue;
        }
        const Cell& up = m[(i - 1) * w + j];
        const Cell& left = m[i * w + j - 1];
        // Must mirror the choice made while filling, ties going up, or the walk would leave the
        // path whose matches were counted.
        if (left.matches < up.matches || (left.matches == up.matches && up.qual >= left.qual))
            --i;
        else
            --j;
    }
    // The walk runs from the ends of the sequences, so the indices were collected in descending
    // order.
    std::reverse(positions.begin(), positions.end());
    return (int64_t)m[len1 * w + len2].dist;
}
