/*
 * Supplies the grouping step of duplicate marking: keys that decide which reads belong together,
 * scores for ranking them, and clusters built from sorted runs of equal keys. buildReadClusters
 * walks pairs and then singles, joins neighbours through samePairKey and sameSingleKey, and lets
 * reclassify_pc turn groups of half pairs into single-read clusters. Both inputs must arrive
 * sorted so that equal keys are adjacent, because only neighbours are compared. Cluster names are
 * CRC values over a fixed byte layout, so changing a field or its order changes the names.
 */
#include "algo/dedup/DedupImpl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/Crc32.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFileHeader.h"

ERROR_FORMATS("Dedup: half pairs at %d and %d miss different ends\n", "%s: invalid %s %s");

namespace {

// Writing the bytes one by one makes the CRC input the same on machines of either byte order.
void putLE32(uint8_t* p, int32_t v) {
    uint32_t u = (uint32_t)v;
    p[0] = (uint8_t)u;
    p[1] = (uint8_t)(u >> 8);
    p[2] = (uint8_t)(u >> 16);
    p[3] = (uint8_t)(u >> 24);
}

// Feeds each skip as eight bytes in list order; an empty list leaves the CRC unchanged.
uint32_t crcSkips(uint32_t crc, const RefSkips& skips) {
    uint8_t b[8];
    for (const auto& s : skips) {
        putLE32(b, s.first);
        putLE32(b + 4, s.second);
        crc = crc32_zlib(crc, b, 8);
    }
    return crc;
}

// Least significant nibble first.
std::string hexName(uint32_t crc) {
    // For example, 0x12345678 becomes "87654321".
    static const char digits[] = "0123456789abcdef";
    std::string s(8, '0');
    for (int k = 0; k < 8; ++k) s[k] = digits[(crc >> (4 * k)) & 0xf];
    return s;
}

// A null read stays null through the cast, which is how a missing end is still seen as missing in
// reclassify_pc.
BAMRead* asBAMRead(Read* r) { return dynamic_cast<BAMRead*>(r); }

} // namespace

// The index comes last and settles ties, so reads with equal keys keep a defined order.
bool dupInfoLess(const std::pair<Read*, DupInfo>& a, const std::pair<Read*, DupInfo>& b) {
    const DupInfo& x = a.second;
    const DupInfo& y = b.second;
    if (x.pos5 != y.pos5) return x.pos5 < y.pos5;
    if (x.orientation != y.orientation) return x.orientation < y.orientation;
    if (x.mateContig != y.mateContig) return x.mateContig < y.mateContig;
    return x.index < y.index;
}

// A pair marked mateMissing equals no other pair, so it ends up in a cluster of its own.
bool samePairKey(const PairInfo& a, const PairInfo& b) {
    return a.library == b.library && a.mateContig == b.mateContig && a.pos1 == b.pos1 && a.pos2 == b.pos2 &&
           a.orientationWord() == b.orientationWord() && !a.mateMissing && !b.mateMissing &&
           a.refSkips == b.refSkips && dedup_detail::sameTag(a.umiTag, b.umiTag);
}

bool sameSingleKey(const SingleInfo& a, const SingleInfo& b) {
    if (a.library != b.library || a.flagWord() != b.flagWord()) return false;
    if (a.refSkips != b.refSkips || !dedup_detail::sameTag(a.umiTag, b.umiTag)) return false;
    // The second read decides how to compare: without a group the positions must agree, with one
    // the group alone counts and positions may differ.
    if (b.group < 0) return a.pos1 == b.pos1 && a.pos2 == b.pos2;
    return a.group == b.group;
}

// Libraries are numbered in order of first appearance, and a null name counts as the empty one.
// Groups with libraries "A", null and "A" give rgLibrary 0, 1, 0.
void buildLibraryIndex(const std::vector<const char*>& groupLibraries, std::vector<int32_t>& rgLibrary,
                       std::vector<std::string>& libraryNames, std::map<std::string, int32_t>& libraryByName) {
    libraryByName.clear();
    rgLibrary.assign(groupLibraries.size(), 0);
    for (size_t i = 0; i < groupLibraries.size(); ++i) {
        std::string name = groupLibraries[i] ? groupLibraries[i] : "";
        auto it = libraryByName.find(name);
        if (it == libraryByName.end()) it = libraryByName.emplace(name, (int32_t)libraryByName.size()).first;
        rgLibrary[i] = it->second;
    }
    libraryNames.assign(libraryByName.size(), std::string());
    for (const auto& kv : libraryByName) libraryNames[kv.second] = kv.first;
}

void buildLibraryIndex(const ReadFileHeader& header, std::vector<int32_t>& rgLibrary,
                       std::vector<std::string>& libraryNames, std::map<std::string, int32_t>& libraryByName) {
    std::vector<const char*> lbs;
    // A null group still adds an entry, so that positions in rgLibrary stay in step with the
    // header's groups.
    for (const ReadGroup* rg : header.getReadGroups()) lbs.push_back(rg ? rg->lb : nullptr);
    buildLibraryIndex(lbs, rgLibrary, libraryNames, libraryByName);
}

// Text that does not start with a number gives 0, and anything after the digits is ignored, so
// "12x" gives 12. Values above max or below INT32_MIN throw.
int64_t dedupDecimalOption(const std::string& stage, const char* option, const char* text, int64_t max) {
    // strtoll sets errno on failure but does not clear it, so an old ERANGE would otherwise look
    // like a new one.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text) return 0;
    if (errno == ERANGE || v > max || v < INT32_MIN)
        throw InvalidArgument(format_error("%s: invalid %s %s", stage.c_str(), option, text));
    return v;
}

// Gives the position of the read's 5' end, extended over soft clips if clip is set. A forward read
// at 100 with 5 clipped bases gives 95; a reverse read with end 200 and 3 clipped at the tail
// gives 202. The result can be negative near the contig's start.
int32_t fivePrimePos(const Read* read, int32_t clip) {
    int head = 0, tail = 0;
    if (clip) read->getSoftClips(head, tail);
    if (read->flag & BAM_FREVERSE) return (int32_t)((int64_t)read->end - 1 + tail);
    return (int32_t)((int64_t)read->pos - head);
}

// Sums the qualities of at least 15, so 30, 14 and 15 score 45. The vector loop and the plain loop
// must apply the same threshold, since the plain one finishes the last bytes.
int32_t dupScoreOfQuals(const uint8_t* q, int32_t len) {
    uint64_t sum = 0;
    int32_t i = 0;
#ifdef __SSE2__
    const __m128i floor = _mm_set1_epi8(15);
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (; i + 16 <= len; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i*)(q + i));
        // SSE2 has no unsigned byte comparison for "at least", so a byte is kept where the maximum
        // of it and 15 is the byte itself.
        __m128i keep = _mm_cmpeq_epi8(_mm_max_epu8(v, floor), v);  // v >= 15
        // The sum against zero adds up each half of the register into a 64-bit lane, so the bytes
        // cannot overflow.
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(v, keep), zero));
    }
    sum = (uint64_t)_mm_cvtsi128_si64(acc) + (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
#endif
    for (; i < len; ++i)
        if (q[i] >= 15) sum += q[i];
    return (int32_t)sum;
}

int32_t readDupScore(const Read* read) {
    const uint8_t* q = read->getQuals();
    int32_t len = read->getLength();
    // A record without qualities stores 0xff: it has nothing to rank by.
    if (!q || len <= 0 || q[0] == 0xff) return 0;
    return dupScoreOfQuals(q, len);
}

// Mate contig and UMI tag do not enter the name, so clusters that differ only there share it; the
// id tells them apart.
std::string clusterName(const PairInfo& info) {
    uint8_t b[14];
    putLE32(b, info.library);
    putLE32(b + 4, info.pos1);
    putLE32(b + 8, info.pos2);
    b[12] = info.orientation;
    b[13] = info.strandBits;
    return hexName(crcSkips(crc32_zlib(0, b, sizeof b), info.refSkips));
}

// Positions are left out here; buildReadClusters stores pos1 in the cluster's key instead.
std::string clusterName(const SingleInfo& info) {
    uint8_t b[6];
    putLE32(b, info.library);
    b[4] = info.orientation;
    b[5] = info.strandBits;
    return hexName(crcSkips(crc32_zlib(0, b, sizeof b), info.refSkips));
}

namespace {

// Takes one side of a mixed group: with keepFirst, the pairs that have a first read, otherwise
// those that lack it. Scores are copied along so that they stay parallel to the reads.
void fillHalfPairs(const PairedReadCluster& pc, SingleReadCluster& sc, const PairInfo& info, bool keepFirst) {
    sc.reads.clear();
    sc.scores.clear();
    sc.name = clusterName(info);
    sc.key = keepFirst ? info.pos1 : info.pos2;
    for (size_t i = 0; i < pc.pairs.size(); ++i) {
        const auto& p = pc.pairs[i];
        if ((p.first != nullptr) != keepFirst) continue;
        sc.reads.push_back(keepFirst ? p.first : p.second);
        sc.scores.push_back(pc.scores[i]);
    }
}

} // namespace

// Returns true if the group went to sc, and possibly other, as single reads, and false if pc stays
// a cluster of complete pairs. In the second case it also sets the name and the span.
bool reclassify_pc(PairedReadCluster& pc, SingleReadCluster& sc, const PairInfo& info, SingleReadCluster* other) {
    size_t noSecond = 0, noFirst = 0;
    for (const auto& p : pc.pairs) {
        if (!p.second) ++noSecond;
        if (!p.first) ++noFirst;
    }
    if (noSecond && noFirst) {
        // Two half pairs mirroring each other at the same two positions: one
        // group per missing side.
        if (!other) throw RuntimeError(format_error("Dedup: half pairs at %d and %d miss different ends\n", info.pos1, info.pos2));
        fillHalfPairs(pc, sc, info, true);
        fillHalfPairs(pc, *other, info, false);
        return true;
    }
    if (noSecond || noFirst) {
        sc.reads.clear();
        sc.scores.clear();
        sc.name = clusterName(info);
        // The key is the position of the end that is present.
        sc.key = noSecond ? info.pos1 : info.pos2;
        for (size_t i = 0; i < pc.pairs.size(); ++i) {
            sc.reads.push_back(noSecond ? pc.pairs[i].first : pc.pairs[i].second);
            sc.scores.push_back(pc.scores[i]);
        }
        return true;
    }
    pc.name = clusterName(info);
    // The span is bounded only if the second read ends past the start of the first in all pairs.
    // Both ends exist here, since half pairs have returned above. With pos1 100 and pos2 350 the
    // span is 100 to 351; otherwise it is left open on both sides.
    bool overlap = info.mateContig == 0 && info.orientation == 2;
    for (size_t i = 0; overlap && i < pc.pairs.size(); ++i)
        overlap = (uint32_t)pc.pairs[i].second->end > (uint32_t)pc.pairs[i].first->pos;
    if (overlap) {
        pc.spanStart = info.pos1;
        pc.spanEnd = (int64_t)info.pos2 + 1;
    } else {
        pc.spanStart = INT64_MIN;
        pc.spanEnd = INT64_MAX;
    }
    return false;
}

// Ids count up from 0 through the pairs and on through the singles, so they are unique across both
// output arrays.
void buildReadClusters(const std::vector<PairInfo>& pairs, const std::vector<SingleInfo>& singles,
                       PairedReadClusterArray& paired, SingleReadClusterArray& single) {
    int32_t id = 0;
    // Kept per thread for their room, and reset, so a call starts as with
    // new ones.
    struct Runs {
        PairedReadCluster pc;
        SingleReadCluster sc, other, c;
    };
    static thread_local Runs runs;
    PairedReadCluster& pc = runs.pc;
    SingleReadCluster& sc = runs.sc;
    SingleReadCluster& other = runs.other;
    SingleReadCluster& c = runs.c;
    pc.reset();
    sc.reset();
    other.reset();
    c.reset();
    for (size_t i = 0; i < pairs.size();) {
        size_t j = i;
        pc.pairs.clear();
        pc.scores.clear();
        do {
            pc.pairs.emplace_back(asBAMRead(pairs[j].first), asBAMRead(pairs[j].second));
            pc.scores.push_back(pairs[j].score);
            ++j;
        } while (j < pairs.size() && samePairKey(pairs[j - 1], pairs[j]));
        // reclassify_pc fills other just for mirrored half pairs, so it must be empty beforehand
        // for the test below to mean anything.
        other.reads.clear();
        other.scores.clear();
        bool toSingle = reclassify_pc(pc, sc, pairs[j - 1], &other);
        // Moved out: every field the next run reads is set afresh.
        if (toSingle) {
            sc.id = id++;
            single.push_back(std::move(sc));
            if (!other.reads.empty()) {
                other.id = id++;
                single.push_back(std::move(other));
            }
        } else {
            pc.id = id++;
            paired.push_back(std::move(pc));
        }
        i = j;
    }
    for (size_t i = 0; i < singles.size();) {
        c.name = clusterName(singles[i]);
        c.key = singles[i].pos1;
        size_t j = i;
        do {
            c.reads.push_back(asBAMRead(singles[j].read));
            c.scores.push_back(singles[j].score);
            ++j;
        } while (j < singles.size() && sameSingleKey(singles[j - 1], singles[j]));
        c.id = id++;
        // The loop above only appends to c, so the next run relies on this move leaving the reads
        // and scores empty.
        single.push_back(std::move(c));
        i = j;
    }
}

uint32_t crc32RefSkips(uint32_t crc, const RefSkips& skips) { return crcSkips(crc, skips); }

std::string crcHexName(uint32_t crc) { return hexName(crc); }
