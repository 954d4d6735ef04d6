// Clustering reads by UMI coordinate: random batches against a brute-force
// grouping with zlib crc32 keys computed here, the edge cases as a table,
// the Hamming strategy and the sequence distances.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/ClusterUmiReads.h"
#include "algo/umi/UmiParam.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace {

// Read length of the built records, clips included, so head plus tail must stay below 20 for a
// mapped record to keep an aligned stretch.
constexpr int kLen = 20;

// owned keeps the records alive while reads holds plain pointers to them, so reads can be shuffled
// freely. The clusters are read through the same kind of pointers, so a Batch has to outlive the
// cluster arrays made from it.
struct Batch {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<BAMRead*> reads;

    // A record whose unclipped 5' end is at five (0-based): forward reads
    // start there less their head clip, reverse reads end there plus their
    // tail clip. An unmapped record sits at pos with no CIGAR.
    BAMRead* add(const std::string& name, int flag, int tid, int five, const std::string& umi = "", int head = 0,
                 int tail = 0, const std::string& seq = "") {
        readstest::RecSpec s;
        s.name = name;
        s.flag = flag;
        s.tid = tid;
        if (flag & 0x4) {
            s.cigar = "";
            s.pos = five;
        } else {
            std::string cig;
            if (head) cig += std::to_string(head) + "S";
            cig += std::to_string(kLen - head - tail) + "M";
            if (tail) cig += std::to_string(tail) + "S";
            s.cigar = cig;
            const int aligned = kLen - head - tail;
            // Places the aligned stretch so that fivePrime gives back five. Reverse with five 399,
            // head 1 and tail 2: aligned is 17, pos is 399 - 2 - 17 + 1 = 381, the last aligned
            // base is 397, and the tail clip brings it to 399 again.
            s.pos = (flag & 0x10) ? five - tail - aligned + 1 : five + head;
        }
        // Only an unmapped record gets a filler sequence here, since it has no CIGAR to derive a
        // length from; a mapped one passes its empty seq on to makeRecord.
        s.seq = seq.empty() && (flag & 0x4) ? std::string(kLen, 'A') : seq;
        readstest::BamPtr b = readstest::makeRecord(s);
        // The length of a Z tag counts the closing NUL, hence the + 1. An empty umi leaves the
        // record without any RX tag, which is not the same as an empty tag.
        if (!umi.empty()) bam1_aux_append(b.get(), "RX", 'Z', (int)umi.size() + 1, umi.c_str());
        owned.emplace_back(new BAMRead(b.get(), nullptr, 0));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }
};

// zlib crc32 over the key bytes, 8 hex digits, least significant nibble
// first.
std::string crcKey(const std::vector<unsigned char>& bytes) {
    const uint32_t c = (uint32_t)crc32(0L, bytes.data(), (uInt)bytes.size());
    std::string s;
    // Shifting by 4 * k takes the lowest nibble first, so a checksum of 0x12345678 reads
    // "87654321". A usual hex print would give the reverse order and match no cluster name.
    for (int k = 0; k < 8; ++k) s += "0123456789abcdef"[(c >> (4 * k)) & 0xf];
    return s;
}

// Writes the bytes by shifting, so the result does not depend on the byte order of the host:
// 0x01020304 becomes 04 03 02 01.
void le32(std::vector<unsigned char>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back((unsigned char)(x >> (8 * i)));
}

// The hashed key is 14 bytes: four zero bytes, both coordinates, the strand bits and the order
// byte. The contigs and mapped bits are not part of it, so clusters on different contigs can carry
// the same name. Coordinates are cut to 32 bits, so -1 becomes ff ff ff ff.
std::string pairKey(int64_t c1, int64_t c2, int strands, int order) {
    std::vector<unsigned char> v(4, 0);
    le32(v, (uint32_t)c1);
    le32(v, (uint32_t)c2);
    v.push_back((unsigned char)strands);
    v.push_back((unsigned char)order);
    return crcKey(v);
}

// The 10-byte counterpart for single reads: one coordinate, then the strand, then a zero where a
// pair has its order byte.
std::string singleKey(uint32_t c, int reverse) {
    std::vector<unsigned char> v(4, 0);
    le32(v, c);
    v.push_back((unsigned char)reverse);
    v.push_back(0);
    return crcKey(v);
}

// Sets make the comparison independent of the order in which clusters are produced; the running
// ids are left out and have to be checked separately.
struct Grouping {
    // Per cluster: the sorted read names (pairs: "name" once), the key text
    // and the span.
    std::set<std::tuple<std::vector<std::string>, std::string, int64_t, int64_t>> paired, single;
};

Grouping ofClusters(const PairedReadClusterArray& pc, const SingleReadClusterArray& sc) {
    Grouping g;
    for (const PairedReadCluster& c : pc) {
        std::vector<std::string> names;
        // Both mates share one name, so the first mate's stands for the whole pair.
        for (const auto& p : c.pairs) names.push_back(p.first->name);
        std::sort(names.begin(), names.end());
        g.paired.insert({names, c.name, c.spanStart, c.spanEnd});
    }
    for (const SingleReadCluster& c : sc) {
        std::vector<std::string> names;
        for (const BAMRead* r : c.reads) names.push_back(r->name);
        std::sort(names.begin(), names.end());
        // The span slots of singles are filled with fixed values, the same ones bruteForce uses,
        // so the spans of single clusters are not compared.
        g.single.insert({names, c.name, INT64_MIN, INT64_MAX});
    }
    return g;
}

// The inverse of Batch::add: it undoes the clips to get back the 5' end. A forward read at pos 102
// with a head clip of 2 gives 100. end is one past the last aligned base, hence the - 1. Signed
// 64-bit leaves room for a clip that reaches before the contig start.
int64_t fivePrime(const BAMRead* r) {
    int head = 0, tail = 0;
    r->getSoftClips(head, tail);
    return (r->flag & 0x10) ? (int64_t)r->end - 1 + tail : (int64_t)r->pos - head;
}

// Union-find over indices: up[i] is a parent, and an element that is its own parent is the root of
// its set. Which member ends up as root depends on the order of joins, so callers must not read a
// meaning into it.
struct Components {
    std::vector<size_t> up;
    explicit Components(size_t n) : up(n) { std::iota(up.begin(), up.end(), (size_t)0); }
    // Points every element on the walked path straight at the root, which keeps later lookups
    // short.
    size_t find(size_t i) { return up[i] == i ? i : up[i] = find(up[i]); }
    void join(size_t a, size_t b) { up[find(a)] = find(b); }
};

// Every two records of equal key within tol of each other linked; each
// connected set one cluster.
Grouping bruteForce(const std::vector<BAMRead*>& reads, const UMIParam& p, bool spans) {
    // Only primary records with the paired flag are candidates for pairs; 0x900 covers the
    // secondary and supplementary bits. Whatever is skipped here turns up among the singles
    // further down.
    std::map<std::string, std::vector<BAMRead*>> byName;
    for (BAMRead* r : reads)
        if ((r->flag & 0x1) && !(r->flag & 0x900)) byName[r->name].push_back(r);
    // key holds what must match exactly, while c1 and c2 may differ by the tolerance. fr marks the
    // pairs that contribute to a span.
    struct PairRec {
        std::tuple<int, int, int, int, int> key;
        int64_t c1, c2;
        std::string name;
        bool fr;
    };
    std::vector<PairRec> prs;
    std::set<const BAMRead*> inPairs;
    for (auto& kv : byName) {
        // A name with one primary record, or with more than two, makes no pair; its records stay
        // out of inPairs and are grouped as singles.
        if (kv.second.size() != 2) continue;
        BAMRead* a = kv.second[0];
        BAMRead* b = kv.second[1];
        // Starts from an order given by the records themselves, because the batch is shuffled.
        // Without it, mates tied on contig and coordinate would be ordered by their place in the
        // input, and the order byte could change with it.
        if (bam1_compare(b->bam, a->bam, 2) < 0) std::swap(a, b);
        inPairs.insert(a);
        inPairs.insert(b);
        const int64_t ca = fivePrime(a), cb = fivePrime(b);
        const int ta = a->bam->core.tid, tb = b->bam->core.tid;
        // The mate on the lower contig, or on the same contig with the lower 5' end, comes first.
        // ca, cb, ta and tb still describe the mates before this swap, which is why the
        // coordinates and contigs are taken afresh from a and b when the record is stored.
        if (tb < ta || (tb == ta && cb < ca) || ((a->flag & 0x4) && !(b->flag & 0x4))) std::swap(a, b);
        // Bit 0 is the first mate and bit 1 the second, so 2 means forward then reverse. In
        // mapped, 3 means that both mates are aligned.
        const int strands = ((a->flag & 0x10) ? 1 : 0) | ((b->flag & 0x10) ? 2 : 0);
        const int mapped = ((a->flag & 0x4) ? 0 : 1) | ((b->flag & 0x4) ? 0 : 2);
        int order = 0;
        if (p.duplex == 0) {
            // Without duplex the byte tells whether read 1 or read 2 comes first, so two templates
            // at the same place but with opposite mate order stay apart.
            order = (a->flag & 0x40) ? 0x40 : 0;
        } else {
            const uint8_t* t = bam1_aux_get(a->bam, "RX");
            const std::string v = t ? std::string((const char*)t + 1) : "";
            // The strand digit is the last character of the tag value; t + 1 skips the type byte.
            // A missing or empty tag gives 'x', which leaves order at 0.
            const char d = v.empty() ? 'x' : v.back();
            // Under protocol 0, digit 0 with read 1 first and digit 1 with read 2 first both give
            // 1, so these two kinds of template meet in one cluster; the opposite combinations
            // give 0. Protocol 1 uses the digit only as a condition and then orders by read
            // number. Other protocols give 0.
            if (d == '0' || d == '1')
                order = p.duplex_umi_protocol == 0
                            ? ((d == '0' && (a->flag & 0x40)) || (d == '1' && (a->flag & 0x80)) ? 1 : 0)
                            : (p.duplex_umi_protocol == 1 ? ((a->flag & 0x40) ? 0x40 : 0) : 0);
        }
        prs.push_back({std::make_tuple(strands, mapped, order, a->bam->core.tid, b->bam->core.tid), fivePrime(a),
                       fivePrime(b), a->name, ta == tb && strands == 2 && mapped == 3});
    }
    Grouping g;
    Components pc(prs.size());
    // Both ends have to lie within the tolerance, since the larger of the two differences counts.
    // Links carry over: at tolerance 2, starts 100, 102 and 104 form one set although the outer
    // two are 4 apart.
    for (size_t i = 0; i < prs.size(); ++i)
        for (size_t j = i + 1; j < prs.size(); ++j)
            if (prs[i].key == prs[j].key &&
                std::max(std::llabs(prs[i].c1 - prs[j].c1), std::llabs(prs[i].c2 - prs[j].c2)) <= p.coord_cmp_tol)
                pc.join(i, j);
    std::map<size_t, std::vector<size_t>> sets;
    for (size_t i = 0; i < prs.size(); ++i) sets[pc.find(i)].push_back(i);
    for (auto& kv : sets) {
        std::vector<std::string> names;
        // The member with the smallest (c1, c2) names the cluster, whichever index became the
        // root.
        size_t first = kv.second[0];
        // The extreme values mean that no span is known, and they stay in place when no pair
        // contributes one.
        int64_t s = INT64_MIN, e = INT64_MAX;
        for (size_t i : kv.second) {
            names.push_back(prs[i].name);
            if (std::make_pair(prs[i].c1, prs[i].c2) < std::make_pair(prs[first].c1, prs[first].c2)) first = i;
            // fr follows from fields that are all in the key, so the pairs of one cluster agree on
            // it and a span is never built from part of a cluster.
            if (spans && prs[i].fr) {
                s = s == INT64_MIN ? prs[i].c1 : std::min(s, prs[i].c1);
                // The end is exclusive, hence the + 1: pairs 100/399 and 103/402 give the span 100
                // to 403.
                e = e == INT64_MAX ? prs[i].c2 + 1 : std::max(e, prs[i].c2 + 1);
            }
        }
        std::sort(names.begin(), names.end());
        g.paired.insert({names, pairKey(prs[first].c1, prs[first].c2, std::get<0>(prs[first].key),
                                        std::get<2>(prs[first].key)),
                         s, e});
    }
    struct One {
        std::tuple<int, int, int> key;
        // Kept unsigned, as it goes into the key. The distance check therefore subtracts the
        // smaller from the larger; a plain difference could wrap around to a huge value.
        uint32_t c;
        std::string name;
    };
    std::vector<One> ones;
    for (BAMRead* r : reads)
        if (!inPairs.count(r))
            ones.push_back({std::make_tuple((r->flag & 0x10) ? 1 : 0, (r->flag & 0x4) ? 0 : 1, r->bam->core.tid),
                            (uint32_t)fivePrime(r), r->name});
    Components sc(ones.size());
    for (size_t i = 0; i < ones.size(); ++i)
        for (size_t j = i + 1; j < ones.size(); ++j)
            if (ones[i].key == ones[j].key &&
                (ones[i].c > ones[j].c ? ones[i].c - ones[j].c : ones[j].c - ones[i].c) <= (uint32_t)p.coord_cmp_tol)
                sc.join(i, j);
    std::map<size_t, std::vector<size_t>> ssets;
    for (size_t i = 0; i < ones.size(); ++i) ssets[sc.find(i)].push_back(i);
    for (auto& kv : ssets) {
        std::vector<std::string> names;
        size_t first = kv.second[0];
        for (size_t i : kv.second) {
            names.push_back(ones[i].name);
            if (ones[i].c < ones[first].c) first = i;
        }
        std::sort(names.begin(), names.end());
        g.single.insert({names, singleKey(ones[first].c, std::get<0>(ones[first].key)), INT64_MIN, INT64_MAX});
    }
    return g;
}

// Being set is what counts: an empty value switches it on as well.
bool rev1640() { return getenv("rev_1640") != nullptr; }

// A random batch: templates whose second 5' end lies a fixed distance from
// the first for each kind of pair (so the tolerance chains run along one
// axis), unmapped mates, mates on another contig, secondary records,
// reads whose mate is missing, and single reads.
void randomBatch(std::mt19937& rng, Batch& b, int duplex) {
    // Gives 0 to n - 1, so n must be positive.
    auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
    auto umi = [&](int first) { return duplex ? std::string("ACGT-") + (char)('0' + first) : std::string("ACGT"); };
    const int templates = 30 + pick(40);
    for (int t = 0; t < templates; ++t) {
        const std::string name = "t" + std::to_string(t);
        // Twelve even starts from 1000 to 1022 for at least 30 templates: many share a start,
        // neighbours link at tolerance 2, and none do at 0 or 1.
        const int x = 1000 + pick(12) * 2;  // dense: chains at tolerance 2
        const int kind = pick(6);
        const int r1 = pick(2) ? 0x40 : 0x80, r2 = r1 == 0x40 ? 0x80 : 0x40;
        const int strand = pick(2);
        const std::string u = umi(pick(2));
        // Clips vary while the 5' end stays put, so templates with different clips must still fall
        // into one cluster.
        const int h = pick(3), tl = pick(3);
        if (kind <= 2) {
            // Forward-reverse (or reverse-forward) on one contig.
            const int fa = strand ? 0x10 : 0, fb = strand ? 0 : 0x10;
            b.add(name, 0x1 | r1 | fa | (fb ? 0x20 : 0), 0, x, u, h, tl);
            b.add(name, 0x1 | r2 | fb | (fa ? 0x20 : 0), 0, x + 299, u, tl, h);
        } else if (kind == 3) {
            // Mate on the next contig.
            b.add(name, 0x1 | r1 | (strand ? 0x10 : 0), 0, x, u, h, tl);
            b.add(name, 0x1 | r2, 1, x + 50, u, h);
        } else if (kind == 4) {
            // Unmapped mate at its mate's start.
            b.add(name, 0x1 | r1 | 0x8, 0, x, u);
            b.add(name, 0x1 | r2 | 0x4, 0, x, u);
        } else {
            // A lone read and, sometimes, a secondary copy of the same name.
            b.add(name, 0x1 | r1 | (strand ? 0x10 : 0), pick(2), x, u, h, tl);
            // The secondary copy never completes a pair, so both records of this name count as
            // single reads.
            if (pick(2)) b.add(name, 0x1 | r2 | 0x100, 0, x + 3, u);
        }
    }
    // The limit is drawn again at each check, so the loop yields between 10 and 19 single reads,
    // and each check also advances the generator.
    for (int s = 0; s < 10 + pick(10); ++s)
        b.add("s" + std::to_string(s), pick(2) ? 0x10 : 0, pick(2), 1000 + pick(10), umi(pick(2)), pick(3), pick(3));
    std::shuffle(b.reads.begin(), b.reads.end(), rng);
}

}  // namespace

TEST(ClusterUmiReadsByCoord, EqualsBruteForceGroupingWithCrcKeys) {
    std::mt19937 rng(2024);
    int seen = 0;
    for (int round = 0; round < 60; ++round) {
        UMIParam p;
        p.umi_tag = "RX";
        // Duplex is off in the same rounds that have tolerance 0; tolerances 1 and 2 run with
        // duplex on.
        p.duplex = round % 3 == 0 ? 0 : 1;
        // The first match decides: round 9 meets both conditions and gets protocol 1, round 2 gets
        // protocol 2.
        p.duplex_umi_protocol = round % 4 == 1 ? 1 : (round % 7 == 2 ? 2 : 0);
        p.coord_cmp_tol = round % 3;
        SCOPED_TRACE("round " + std::to_string(round));
        Batch b;
        randomBatch(rng, b, p.duplex);
        ClusterUmiReadsByCoord strategy(&p);
        PairedReadClusterArray pc;
        SingleReadClusterArray sc;
        pc.emplace_back();  // cleared first
        strategy.cluster(nullptr, b.reads, pc, sc);
        const Grouping ours = ofClusters(pc, sc), want = bruteForce(b.reads, p, !rev1640());
        EXPECT_TRUE(ours.paired == want.paired) << ours.paired.size() << " vs " << want.paired.size();
        EXPECT_TRUE(ours.single == want.single) << ours.single.size() << " vs " << want.single.size();
        // Running numbers: pairs from 0, singles after them (from 1 without pairs).
        for (size_t i = 0; i < pc.size(); ++i) EXPECT_EQ(pc[i].id, (int)i);
        // With 3 pair clusters the singles start at 3, with none at 1, so 0 is never the id of a
        // single cluster.
        for (size_t i = 0; i < sc.size(); ++i) EXPECT_EQ(sc[i].id, (int)(std::max<size_t>(pc.size(), 1) + i));
        seen += (int)pc.size();
    }
    // Guards against batches that hardly form any pair clusters, where the comparisons above would
    // prove little.
    EXPECT_GT(seen, 200);
}

TEST(ClusterUmiReadsByCoord, EdgeCases) {
    // An empty umi here means that the record has no RX tag.
    struct Rec {
        const char* name;
        int flag, tid, five;
        const char* umi;
    };
    struct Case {
        const char* what;
        std::vector<Rec> recs;
        int tol, duplex, protocol;
        std::vector<std::string> paired;  // per cluster, names joined by ","
        std::vector<std::string> single;
    } cases[] = {
        {"empty input", {}, 0, 0, 0, {}, {}},
        {"strand bits differ",
         {{"a", 0x41, 0, 100, ""}, {"a", 0x81 | 0x10, 0, 399, ""}, {"b", 0x41, 0, 100, ""}, {"b", 0x81, 0, 399, ""}},
         0, 0, 0, {"a", "b"}, {}},
        {"mapped bits differ",
         {{"a", 0x41, 0, 100, ""}, {"a", 0x81, 0, 100, ""}, {"b", 0x41, 0, 100, ""}, {"b", 0x81 | 0x4, 0, 100, ""}},
         0, 0, 0, {"a", "b"}, {}},
        {"order byte differs (read 1 first or read 2 first)",
         {{"a", 0x41, 0, 100, ""}, {"a", 0x81 | 0x10, 0, 399, ""}, {"b", 0x81, 0, 100, ""}, {"b", 0x41 | 0x10, 0, 399, ""}},
         0, 0, 0, {"a", "b"}, {}},
        {"duplex order byte from the strand digit",
         {{"a", 0x41, 0, 100, "AC-0"}, {"a", 0x81 | 0x10, 0, 399, "AC-0"},
          {"b", 0x81, 0, 100, "AC-1"}, {"b", 0x41 | 0x10, 0, 399, "AC-1"},
          {"c", 0x41, 0, 100, "AC-1"}, {"c", 0x81 | 0x10, 0, 399, "AC-1"}},
         0, 1, 0, {"a,b", "c"}, {}},
        {"duplex protocol 2: no order byte",
         {{"a", 0x41, 0, 100, "AC-0"}, {"a", 0x81 | 0x10, 0, 399, "AC-0"},
          {"c", 0x41, 0, 100, "AC-1"}, {"c", 0x81 | 0x10, 0, 399, "AC-1"}},
         0, 1, 2, {"a,c"}, {}},
        {"chain 100/102/104 at tolerance 2",
         {{"a", 0x41, 0, 100, ""}, {"a", 0x91, 0, 399, ""}, {"b", 0x41, 0, 102, ""}, {"b", 0x91, 0, 401, ""},
          {"c", 0x41, 0, 104, ""}, {"c", 0x91, 0, 403, ""}},
         2, 0, 0, {"a,b,c"}, {}},
        {"the same at tolerance 1",
         {{"a", 0x41, 0, 100, ""}, {"a", 0x91, 0, 399, ""}, {"b", 0x41, 0, 102, ""}, {"b", 0x91, 0, 401, ""},
          {"c", 0x41, 0, 104, ""}, {"c", 0x91, 0, 403, ""}},
         1, 0, 0, {"a", "b", "c"}, {}},
        {"singles chain 100/102/104 at tolerance 2, numbered from 1 without pairs",
         {{"x", 0, 0, 100, ""}, {"y", 0, 0, 102, ""}, {"z", 0, 0, 104, ""}, {"w", 0x10, 0, 102, ""}},
         2, 0, 0, {}, {"x,y,z", "w"}},
        {"a mate missing from the batch, secondary and supplementary records are single",
         {{"a", 0x41, 0, 100, ""}, {"b", 0x41, 0, 100, ""}, {"b", 0x81 | 0x100, 0, 100, ""},
          {"c", 0x41, 0, 100, ""}, {"c", 0x81 | 0x800, 0, 100, ""}},
         0, 0, 0, {}, {"a,b,b,c,c"}},
        {"different contigs",
         {{"x", 0, 0, 100, ""}, {"y", 0, 1, 100, ""}}, 0, 0, 0, {}, {"x", "y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UMIParam p;
        p.umi_tag = "RX";
        p.coord_cmp_tol = c.tol;
        p.duplex = c.duplex;
        p.duplex_umi_protocol = c.protocol;
        Batch b;
        for (const Rec& r : c.recs) b.add(r.name, r.flag, r.tid, r.five, r.umi);
        ClusterUmiReadsByCoord strategy(&p);
        PairedReadClusterArray pc;
        SingleReadClusterArray sc;
        // A leftover cluster that the call has to clear; the empty input case shows that this
        // holds without any reads too.
        sc.emplace_back();
        strategy.cluster(nullptr, b.reads, pc, sc);
        std::vector<std::string> gotP, gotS;
        for (const auto& cl : pc) {
            std::string s;
            // Names within a pair cluster are joined in the order the strategy stores them,
            // without sorting, so "a,b" in the table also fixes that order. For singles the names
            // are sorted first.
            for (const auto& pr : cl.pairs) s += (s.empty() ? "" : ",") + std::string(pr.first->name);
            gotP.push_back(s);
        }
        for (const auto& cl : sc) {
            std::vector<std::string> names;
            for (const BAMRead* r : cl.reads) names.push_back(r->name);
            std::sort(names.begin(), names.end());
            std::string s;
            for (const auto& n : names) s += (s.empty() ? "" : ",") + n;
            gotS.push_back(s);
        }
        std::sort(gotP.begin(), gotP.end());
        std::vector<std::string> wantP = c.paired, wantS = c.single;
        std::sort(wantP.begin(), wantP.end());
        std::sort(gotS.begin(), gotS.end());
        std::sort(wantS.begin(), wantS.end());
        EXPECT_EQ(gotP, wantP);
        EXPECT_EQ(gotS, wantS);
        if (!sc.empty()) EXPECT_EQ(sc[0].id, pc.empty() ? 1 : (int)pc.size());
    }
}

TEST(ClusterUmiReadsByCoord, SpansOfForwardReversePairsUnlessRev1640) {
    UMIParam p;
    p.umi_tag = "RX";
    // Wide enough to join a at 100/399 with b at 103/402, whose ends differ by 3.
    p.coord_cmp_tol = 5;
    p.duplex = 0;
    Batch b;
    // One forward-reverse cluster (two templates), one forward-forward.
    b.add("a", 0x41 | 0x20, 0, 100);
    b.add("a", 0x91, 0, 399);
    b.add("b", 0x41 | 0x20, 0, 103);
    b.add("b", 0x91, 0, 402);
    b.add("c", 0x41, 0, 700);
    b.add("c", 0x81, 0, 999);
    ClusterUmiReadsByCoord strategy(&p);
    PairedReadClusterArray pc;
    SingleReadClusterArray sc;
    strategy.cluster(nullptr, b.reads, pc, sc);
    ASSERT_EQ(pc.size(), 2u);
    // Tells the clusters apart by their pair count, so the test does not depend on which one comes
    // first.
    const PairedReadCluster& fr = pc[0].pairs.size() == 2 ? pc[0] : pc[1];
    const PairedReadCluster& ff = pc[0].pairs.size() == 2 ? pc[1] : pc[0];
    EXPECT_EQ(ff.spanStart, INT64_MIN);
    EXPECT_EQ(ff.spanEnd, INT64_MAX);
    if (rev1640()) {
        EXPECT_EQ(fr.spanStart, INT64_MIN);
        EXPECT_EQ(fr.spanEnd, INT64_MAX);
    } else {
        EXPECT_EQ(fr.spanStart, 100);
        EXPECT_EQ(fr.spanEnd, 403);
    }
    // The name comes from the lower template: 100 and 399, strand bits 2 for forward then reverse,
    // and 0x40 because read 1 is the first mate.
    EXPECT_EQ(fr.name, pairKey(100, 399, 2, 0x40));
}

// The switch is read once per process: the span test again in a process
// that has it set.
TEST(ClusterUmiReadsByCoord, Rev1640InAFreshProcess) {
    if (rev1640()) return;  // already the child
    // The path uses this process's pid because /proc/self would refer to whichever process opens
    // it, not to the test binary. The filter names only the span test, so the child does not start
    // another one.
    const std::string out = testutil::run(
        "rev_1640=1 /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=ClusterUmiReadsByCoord.SpansOfForwardReversePairsUnlessRev1640 2>&1");
    // Asking for one passed test also catches a filter that matches nothing, since such a run
    // succeeds as well.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_NE(out.find("environment switch rev_1640=1"), std::string::npos) << out;
}

TEST(ClusterUmiReadsByCoord, EditDistanceTolerance) {
    const std::string base = "ACGTACGTACGTACGTACGT";
    // Differs from base at three positions, by substitution only, so its edit distance lies just
    // above the limit of 2 and exactly on the limit of 3.
    std::string three = base;
    three[2] = 'T';
    three[9] = 'A';
    three[15] = 'C';
    // At -1 the sequences play no part and equal coordinates suffice; 2 splits both the pairs and
    // the singles; 3 joins them again, so the limit is inclusive.
    for (int tol : {-1, 2, 3}) {
        SCOPED_TRACE("edit_dist_tol " + std::to_string(tol));
        UMIParam p;
        p.edit_dist_tol = tol;
        Batch b;
        b.add("a", 0x41, 0, 100, "", 0, 0, base);
        b.add("a", 0x91, 0, 399, "", 0, 0, base);
        // Only the first mate differs, so a mismatch in one mate is enough to split the pairs.
        b.add("b", 0x41, 0, 100, "", 0, 0, three);
        b.add("b", 0x91, 0, 399, "", 0, 0, base);
        b.add("x", 0, 0, 500, "", 0, 0, base);
        b.add("y", 0, 0, 500, "", 0, 0, three);
        ClusterUmiReadsByCoord strategy(&p);
        PairedReadClusterArray pc;
        SingleReadClusterArray sc;
        strategy.cluster(nullptr, b.reads, pc, sc);
        EXPECT_EQ(pc.size(), tol == 2 ? 2u : 1u);
        EXPECT_EQ(sc.size(), tol == 2 ? 2u : 1u);
    }
}

TEST(ClusterUmiReadsSimple, LinksReadsWithinHammingDistance) {
    const std::string s0 = "AAAAAAAAAAAAAAAAAAAA";
    std::string s1 = s0, s2 = s0, s3 = s0;
    s1[0] = 'C';                                  // 1 from s0
    s2[0] = 'C', s2[1] = 'C';                     // 1 from s1, 2 from s0
    for (int i = 0; i < 6; ++i) s3[10 + i] = 'G';  // 6 from s0
    struct Case {
        int maxDist;
        size_t singles;
    } cases[] = {{0, 4}, {1, 2}, {2, 2}, {6, 1}};
    // At 1, r0, r1 and r2 chain together and r3 stays alone, giving 2 clusters. At 6, r3 joins
    // through r0, although it is 7 from r1 and 8 from r2. The reads start at different positions,
    // which must not matter.
    for (const Case& c : cases) {
        SCOPED_TRACE("max_hamming_dist " + std::to_string(c.maxDist));
        UMIParam p;
        p.max_hamming_dist = c.maxDist;
        Batch b;
        b.add("r0", 0, 0, 100, "", 0, 0, s0);
        b.add("r1", 0, 0, 300, "", 0, 0, s1);
        b.add("r2", 0, 0, 500, "", 0, 0, s2);
        b.add("r3", 0, 0, 700, "", 0, 0, s3);
        // A pair differing by 1 + 1 from another: linked at 2 x max >= 2.
        b.add("p", 0x41, 0, 100, "", 0, 0, s0);
        b.add("p", 0x81, 0, 300, "", 0, 0, s0);
        b.add("q", 0x41, 0, 100, "", 0, 0, s1);
        b.add("q", 0x81, 0, 300, "", 0, 0, s1);
        ClusterUmiReadsSimple strategy(&p);
        PairedReadClusterArray pc;
        SingleReadClusterArray sc;
        strategy.cluster(nullptr, b.reads, pc, sc);
        EXPECT_EQ(sc.size(), c.singles);
        EXPECT_EQ(pc.size(), c.maxDist >= 1 ? 1u : 2u);
        size_t reads = 0;
        // Ids of single and pair clusters go into one set, so a number used in both arrays would
        // show up as a smaller count.
        std::set<int> ids;
        for (const auto& cl : sc) reads += cl.reads.size(), ids.insert(cl.id);
        for (const auto& cl : pc) reads += 2 * cl.pairs.size(), ids.insert(cl.id);
        EXPECT_EQ(reads, 8u) << "every read in exactly one cluster";
        EXPECT_EQ(ids.size(), sc.size() + pc.size());
    }
}

TEST(SequenceDistances, Cases) {
    struct Lev {
        const char *a, *b;
        int transpose;
        // With transpose set, swapping two neighbours costs one step, so "ab" to "ba" is 1;
        // without it, it takes two.
        int64_t d;
    } lev[] = {{"ab", "ba", 1, 1}, {"ab", "ba", 0, 2}, {"", "", 0, 0}, {"", "ACG", 0, 3}, {"kitten", "sitting", 0, 3},
               {"ACGT", "ACGT", 1, 0}, {"ACGT", "CAGT", 1, 1}, {"ACGT", "AGT", 0, 1}};
    for (const Lev& c : lev)
        EXPECT_EQ(levenshtein_distance(c.a, c.b, strlen(c.a), strlen(c.b), c.transpose), c.d)
            << c.a << " " << c.b << " transpose " << c.transpose;
    struct Ham {
        const char *a, *b;
        // Only the first n characters are compared: with n = 3 the difference in the last base is
        // not seen. Zero or negative n counts nothing, and n comes back unchanged in second.
        int n, count;
    } ham[] = {{"ACGT", "ACGA", 4, 1}, {"ACGT", "TGCA", 4, 4}, {"ACGT", "TCGT", 0, 0}, {"ACGT", "TCGT", -2, 0},
               {"ACGT", "ACGA", 3, 0}};
    for (const Ham& c : ham) {
        const auto r = hamming_count(c.a, c.b, c.n);
        EXPECT_EQ(r.first, c.count) << c.a << " " << c.b << " " << c.n;
        EXPECT_EQ(r.second, c.n);
    }
    struct Aln {
        const char *s1, *s2;
        std::vector<uint8_t> q1, q2;
        int64_t d;
        // Indices into s1 of the characters matched in s2: for "ACGT" against "AGT" the C at 1 is
        // left out, giving 0, 2 and 3.
        std::vector<int32_t> positions;
    } aln[] = {
        {"ACGT", "AGT", {}, {}, 1, {0, 2, 3}},
        {"ACGT", "ACGT", {}, {}, 0, {0, 1, 2, 3}},
        {"AAA", "", {}, {}, 3, {}},
        // Two equally long common subsequences: the better qualities win.
        {"AB", "BA", {10, 40}, {40, 10}, 2, {1}},
        {"AB", "BA", {40, 10}, {10, 40}, 2, {0}},
    };
    for (const Aln& c : aln) {
        // Starts with a stale entry, so a call that only appends would fail, most plainly for
        // "AAA" against the empty string, where no position is expected.
        std::vector<int32_t> pos{99};
        // Cases without qualities pass null pointers, which covers the path that has no scores to
        // break ties with.
        const int64_t d = edit_distance_alignment(c.s1, c.s2, c.q1.empty() ? nullptr : c.q1.data(),
                                                  c.q2.empty() ? nullptr : c.q2.data(), strlen(c.s1), strlen(c.s2), pos);
        EXPECT_EQ(d, c.d) << c.s1 << " " << c.s2;
        EXPECT_EQ(pos, c.positions) << c.s1 << " " << c.s2;
    }
}
