/*
 * Checks the way from reads to duplicate clusters: libraries are numbered, reads get a score and a
 * five-prime position, key records are ordered, and runs of equal keys become paired or single
 * clusters with names and ids. The central rule of the ordering is that, among records with equal
 * keys, the one to keep sorts last. Key records and clusters hold raw pointers to reads owned by
 * the Reads helper, so that helper has to outlive them within a test. Packed sort keys are a
 * shortcut for the full comparison and are tested against it.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>

#include "TestUtil.h"
#include "algo/dedup/DedupImpl.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadsTestUtil.h"

// Only the address is used: cast to BAMRead*, it gives the array test a non-null pointer to store
// and compare, which the test itself never dereferences.
static int ReusedClustersMarker;

using readstest::RecSpec;
using readstest::makeRead;

namespace {

// Owns the records a test builds. They sit behind unique_ptr, so when the vector grows only the
// pointers move, and what add returned stays valid until the Reads object is destroyed.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;
    BAMRead* add(const std::string& name, int flag, int pos, const std::string& cigar,
                 std::vector<uint8_t> qual = {}, int mpos = -1) {
        RecSpec s;
        s.name = name;
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        s.qual = qual;
        s.mpos = mpos;
        owned.push_back(makeRead(s));
        return owned.back().get();
    }
};

// Library, mate contig and orientation are fixed, so two records built here differ only by
// positions, score, index and reads. Orientation 2 on the same contig is also what the span test
// needs to get a real span; it changes these fields by hand for the other cases.
PairInfo pairKey(int pos1, int pos2, int score, int index, Read* first, Read* second) {
    PairInfo p;
    p.library = 0;
    p.mateContig = 0;
    p.pos1 = pos1;
    p.pos2 = pos2;
    p.score = score;
    p.index = index;
    p.first = first;
    p.second = second;
    p.orientation = 2;
    return p;
}

// The name as the tests expect it: zlib's CRC, least significant nibble first.
std::string expectedName(const std::vector<uint8_t>& bytes) {
    uLong crc = crc32(0L, bytes.data(), (uInt)bytes.size());
    std::string s;
    // The lowest four bits come first, so a CRC of 0x1234abcd reads "dcba4321", the reverse of the
    // usual hex print. Zero nibbles at the top stay as trailing zeros, which keeps the name at
    // eight characters.
    for (int k = 0; k < 8; ++k) s += "0123456789abcdef"[(crc >> (4 * k)) & 0xf];
    return s;
}

void le32(std::vector<uint8_t>& v, int32_t x) {
    // The cast to unsigned makes the shift work on the bit pattern of negative numbers: -2 becomes
    // fe ff ff ff.
    for (int i = 0; i < 4; ++i) v.push_back((uint8_t)((uint32_t)x >> (8 * i)));
}

} // namespace

TEST(DedupKeys, LibraryNumberingFollowsFirstAppearance) {
    // A read group without LB counts as a library with an empty name and takes a number like the
    // others. In the first case libA gets 0, the missing one 1 and libB 2, and later groups reuse
    // these numbers.
    struct Case {
        std::vector<const char*> lbs;
        std::vector<int32_t> rgLib;
        std::vector<std::string> names;
    } cases[] = {
        {{"libA", nullptr, "libB", "libA", nullptr}, {0, 1, 2, 0, 1}, {"libA", "", "libB"}},
        {{nullptr, nullptr}, {0, 0}, {""}},  // LB absent everywhere: one empty library
        {{"z", "a"}, {0, 1}, {"z", "a"}},      // numbers by appearance, not by name
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        // The outputs start with leftovers, more entries than any case has read groups, so a build
        // that appended to them or overwrote only a part would fail.
        std::vector<int32_t> rgLib{7, 7, 7, 7, 7, 7, 7};
        std::vector<std::string> names{"stale"};
        std::map<std::string, int32_t> byName;
        buildLibraryIndex(c.lbs, rgLib, names, byName);
        EXPECT_EQ(rgLib, c.rgLib);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(byName.size(), c.names.size());
    }
}

TEST(DedupKeys, LibrariesOfAMergedHeader) {
    testutil::TempDir dir;
    testutil::writeFile(dir / "a.sam",
                        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n"
                        "@RG\tID:g1\tSM:s1\tLB:libB\n@RG\tID:g2\tSM:s1\n"
                        "@RG\tID:g3\tSM:s2\tLB:libA\n@RG\tID:g4\tSM:s2\tLB:libB\n");
    int st = 0;
    // Needs samtools on the shell's path. The --no-PG option stops it from adding a program line
    // of its own to the header.
    testutil::run("samtools view --no-PG -b -o '" + (dir / "a.bam") + "' '" + (dir / "a.sam") + "' 2>&1", &st);
    ASSERT_EQ(st, 0);
    std::unique_ptr<BAMHandle> bam(BAMHandle::create((dir / "a.bam").c_str(), nullptr, 0));
    ASSERT_TRUE(bam);
    ReadFileHeader header({bam.get()}, nullptr, 0);
    std::vector<int32_t> rgLib;
    std::vector<std::string> names;
    std::map<std::string, int32_t> byName;
    buildLibraryIndex(header, rgLib, names, byName);
    // g1 and g4 share number 0 although their samples differ: the LB text alone decides. g2 has no
    // LB and takes number 1 as the empty library.
    EXPECT_EQ(rgLib, (std::vector<int32_t>{0, 1, 2, 0}));
    EXPECT_EQ(names, (std::vector<std::string>{"libB", "", "libA"}));
}

TEST(DedupKeys, DuplicateScoreCountsQualitiesFromFifteen) {
    struct Case {
        // Qualities below 15 add nothing and the others add their full value: 14, 15, 40, 2 gives
        // 15 + 40 = 55.
        std::vector<uint8_t> q;
        int32_t score;
    } cases[] = {
        {{14, 14, 14, 0, 1}, 0},
        {{14, 15, 40, 2}, 55},
        {std::vector<uint8_t>(150, 14), 0},
        {std::vector<uint8_t>(150, 15), 2250},
        {std::vector<uint8_t>(17, 93), 17 * 93},  // one block of 16 and a tail
    };
    Reads reads;
    for (const auto& c : cases) {
        BAMRead* r = reads.add("r", 0, 10, std::to_string(c.q.size()) + "M", c.q);
        EXPECT_EQ(readDupScore(r), c.score);
    }
    // A record without qualities has nothing to rank by.
    BAMRead* noQual = reads.add("r", 0, 10, "20M", std::vector<uint8_t>(20, 0xff));
    EXPECT_EQ(readDupScore(noQual), 0);

    // The fixed seed makes failures repeatable. Lengths 0 to 199 cover the empty input and every
    // remainder after blocks of 16, each checked against a plain loop.
    std::mt19937 rng(7);
    for (int len = 0; len < 200; ++len) {
        std::vector<uint8_t> q(len);
        for (auto& x : q) x = (uint8_t)(rng() % 94);
        int32_t plain = 0;
        for (uint8_t x : q)
            if (x >= 15) plain += x;
        ASSERT_EQ(dupScoreOfQuals(q.data(), len), plain) << len;
    }
}

TEST(DedupKeys, FivePrimePositions) {
    // Positions are zero-based and name the last base for reverse reads: 1000 + 100 - 1 = 1099,
    // and the trailing 10S moves it to 1109. Only the clip at the five-prime end counts, so a
    // leading 3S on a reverse read changes nothing. A skip (N) uses up reference: 1000 + 50 + 200
    // + 50 - 1 = 1299.
    struct Case {
        int flag, pos;
        const char* cigar;
        int clip;
        int32_t want;
    } cases[] = {
        {0, 3, "5S20M", 1, -2},               // written with its minus sign
        {0, 3, "5S20M", 0, 3},
        {0, 3, "4H5S20M", 1, -2},             // hard clips do not count
        {BAM_FREVERSE, 1000, "100M10S", 1, 1109},
        {BAM_FREVERSE, 1000, "100M10S", 0, 1099},
        {BAM_FREVERSE, 1000, "3S100M10S2H", 1, 1109},
        {BAM_FREVERSE, 1000, "50M200N50M", 0, 1299},
    };
    Reads reads;
    for (const auto& c : cases) {
        BAMRead* r = reads.add("r", c.flag, c.pos, c.cigar);
        EXPECT_EQ(fivePrimePos(r, c.clip), c.want) << c.cigar << " clip " << c.clip;
    }
}

TEST(DedupKeys, PairOrderPutsKeptPairLast) {
    Reads reads;
    // Names and starts are set against each other on purpose: a90 is called "c" and a95 is called
    // "a". In the case for the smallest name, start and index would both favour x, so only the
    // name can put y last.
    BAMRead* a100 = reads.add("b", 0, 100, "10M");
    BAMRead* a90 = reads.add("c", 0, 90, "10M");
    BAMRead* a90n = reads.add("a", 0, 90, "10M");
    BAMRead* a95 = reads.add("a", 0, 95, "10M");
    struct Case {
        const char* what;
        PairInfo x, y;  // y is the one kept
        int byName, umi;
    } cases[] = {
        {"lower score first", pairKey(5, 50, 20, 0, a90, nullptr), pairKey(5, 50, 30, 1, a100, nullptr), 0, 0},
        {"equal scores: leftmost first-end start last", pairKey(5, 50, 20, 0, a100, nullptr),
         pairKey(5, 50, 20, 1, a90, nullptr), 0, 0},
        {"equal starts: smallest index last", pairKey(5, 50, 20, 3, a90, nullptr), pairKey(5, 50, 20, 2, a90, nullptr),
         0, 0},
        {"byName: smallest name last", pairKey(5, 50, 20, 0, a90, nullptr), pairKey(5, 50, 20, 1, a95, nullptr), 1, 0},
        {"byName: score still first", pairKey(5, 50, 30, 0, a90n, nullptr), pairKey(5, 50, 40, 1, a90, nullptr), 1, 0},
        {"umi: score ignored, names decide", pairKey(5, 50, 90, 0, a90, nullptr), pairKey(5, 50, 10, 1, a90n, nullptr),
         1, 1},
        {"missing first: mate position stands in", pairKey(5, 50, 20, 0, nullptr, reads.add("s", 0, 400, "10M", {}, 120)),
         pairKey(5, 50, 20, 0, nullptr, reads.add("t", 0, 400, "10M", {}, 110)), 0, 0},
        {"key before score", pairKey(5, 49, 90, 0, a90, nullptr), pairKey(5, 50, 10, 1, a90, nullptr), 0, 0},
    };
    for (const auto& c : cases) {
        // The two flags change what follows an equal key. By default the score decides, then the
        // start, then the index; byName puts the name right after the score; with umi as well the
        // score drops out.
        PairInfoCmp cmp(c.byName, c.umi);
        EXPECT_TRUE(cmp(c.x, c.y)) << c.what;
        // Both directions are tested because std::sort needs a strict order: if each record were
        // less than the other, its behaviour would be undefined.
        EXPECT_FALSE(cmp(c.y, c.x)) << c.what;
        // Starts in the wrong order, so the sort has to swap the two to bring the kept one to the
        // end.
        std::vector<PairInfo> v{c.y, c.x};
        std::sort(v.begin(), v.end(), cmp);
        EXPECT_EQ(v.back().index, c.y.index) << c.what;
        EXPECT_EQ(v.back().first, c.y.first) << c.what;
    }
}

// Wherever two packed keys differ, the comparison must agree with them:
// names that tie in the packed bytes, end inside them, are prefixes of each
// other or hold bytes past 0x7f; scores and second positions of both signs.
TEST(DedupKeys, PackedPairKeysOrderAsTheComparison) {
    Reads reads;
    const char* names[] = {"m168_1", "m168_10", "m168_2", "m1", "m", "", "abcdefgh1", "abcdefgh0",
                           "abcdefghijkl2", "abcdefghijkl1", "abcd", "abcd\xc3", "\xc3z", "A:1:FC:1:1101:5:7"};
    std::vector<PairInfo> recs;
    int index = 0;
    for (const char* n : names)
        for (int pos2 : {-5, 50})
            for (int score : {-1, 20}) {
                BAMRead* r = reads.add(n, 0, 90, "10M");
                // Each name is entered once as the first read and once as the second, so the keys
                // also meet records that lack either side.
                recs.push_back(pairKey(5, pos2, score, index++, r, nullptr));
                recs.push_back(pairKey(5, pos2, score, index++, nullptr, r));
            }
    for (int byName = 0; byName < 2; ++byName)
        for (int umi = 0; umi < 2; ++umi) {
            PairInfoCmp cmp(byName, umi);
            size_t packedApart = 0;
            for (const PairInfo& x : recs)
                for (const PairInfo& y : recs) {
                    const DedupSortKey kx = pairSortKey(x, 0, byName, umi, true);
                    const DedupSortKey ky = pairSortKey(y, 0, byName, umi, true);
                    const auto tx = std::make_tuple(kx.a, kx.b, kx.c, kx.d);
                    const auto ty = std::make_tuple(ky.a, ky.b, ky.c, ky.d);
                    // Equal packed keys only mean that the packed bytes tie, and the full
                    // comparison then has to decide. Such pairs are skipped here, among them each
                    // record against itself.
                    if (tx == ty) continue;
                    ++packedApart;
                    ASSERT_EQ(tx < ty, cmp(x, y)) << byName << umi << " " << x.index << " " << y.index;
                    // The reverse is checked too. Otherwise a comparison that calls two records
                    // equal while their packed keys differ could slip through.
                    ASSERT_EQ(ty < tx, cmp(y, x)) << byName << umi << " " << x.index << " " << y.index;
                }
            // The pack must do work, not leave every pair to the fallback.
            EXPECT_GE(packedApart, recs.size() * recs.size() / 2) << byName << umi;
        }
    // Without the tail (skips or tags somewhere) only the leading words count.
    const DedupSortKey k = pairSortKey(recs[0], 7, 1, 1, false);
    EXPECT_EQ(0u, k.c);
    EXPECT_EQ(0u, k.d);
    EXPECT_EQ(7u, k.at);
}

TEST(DedupKeys, SingleOrderPutsKeptReadLast) {
    Reads reads;
    BAMRead* ra = reads.add("a", 0, 100, "10M");
    BAMRead* rb = reads.add("b", 0, 100, "10M");
    auto rec = [](int pos1, int score, int index, Read* r) {
        SingleInfo s;
        s.pos1 = pos1;
        s.score = score;
        s.index = index;
        s.read = r;
        return s;
    };
    struct Case {
        const char* what;
        SingleInfo x, y;
        int byName, umi;
    } cases[] = {
        {"lower score first", rec(7, 10, 0, ra), rec(7, 11, 1, rb), 0, 0},
        {"equal scores: smallest index last", rec(7, 10, 4, ra), rec(7, 10, 1, rb), 0, 0},
        {"byName: smallest name last", rec(7, 10, 0, rb), rec(7, 10, 9, ra), 1, 0},
        {"umi: names, not scores", rec(7, 90, 0, rb), rec(7, 10, 9, ra), 1, 1},
        {"position before score", rec(6, 90, 0, ra), rec(7, 10, 9, ra), 0, 0},
    };
    for (const auto& c : cases) {
        SingleInfoCmp cmp(c.byName, c.umi);
        EXPECT_TRUE(cmp(c.x, c.y)) << c.what;
        EXPECT_FALSE(cmp(c.y, c.x)) << c.what;
    }
    SingleInfo a = rec(7, 10, 0, ra), b = rec(7, 10, 0, ra);
    EXPECT_TRUE(sameSingleKey(a, b));
    b.orientation = 1;
    EXPECT_FALSE(sameSingleKey(a, b));
    b = a;
    // Reads that start at the same place but skip different stretches of the reference are not
    // duplicates of each other.
    b.refSkips = {{10, 20}};
    EXPECT_FALSE(sameSingleKey(a, b));
    // With groups, the groups decide, not the positions.
    b = a;
    // Both carry group 3, so positions 7 and 99 still match.
    a.group = b.group = 3;
    b.pos1 = 99;
    EXPECT_TRUE(sameSingleKey(a, b));
}

TEST(DedupClusters, MateMissingNeverSharesAKey) {
    Reads reads;
    BAMRead* r1 = reads.add("r1", 0, 100, "10M");
    BAMRead* r2 = reads.add("r2", 0, 100, "10M");
    PairInfo a = pairKey(100, 300, 10, 0, r1, nullptr), b = pairKey(100, 300, 20, 1, r2, nullptr);
    EXPECT_TRUE(samePairKey(a, b));
    b.mateMissing = 1;
    EXPECT_FALSE(samePairKey(a, b));
    // The key does not even equal itself, so this test cannot be used as an ordinary equality. A
    // run can never grow past one such record.
    EXPECT_FALSE(samePairKey(b, b));
    std::vector<PairInfo> pairs{a, b};
    PairedReadClusterArray pc;
    SingleReadClusterArray sc;
    buildReadClusters(pairs, {}, pc, sc);
    // Both records lack their second read and share position 100, yet they must not join: each
    // becomes a single cluster of its own, with ids counting on.
    ASSERT_EQ(sc.size(), 2u);
    EXPECT_EQ(sc[0].reads, std::vector<BAMRead*>{r1});
    EXPECT_EQ(sc[1].reads, std::vector<BAMRead*>{r2});
    EXPECT_EQ(sc[0].id, 0);
    EXPECT_EQ(sc[1].id, 1);
}

TEST(DedupClusters, HalfPairRunsBecomeSingleClusters) {
    Reads reads;
    BAMRead* f1 = reads.add("f1", 0, 100, "10M");
    BAMRead* f2 = reads.add("f2", 0, 100, "10M");
    BAMRead* s1 = reads.add("s1", BAM_FREVERSE, 300, "10M");
    BAMRead* s2 = reads.add("s2", BAM_FREVERSE, 300, "10M");
    // The records of a run have equal pair keys, but no pair is complete, so single clusters come
    // out. The key is the five-prime position of the side that is present: 100 for firsts, 309 for
    // seconds.
    struct Case {
        const char* what;
        std::vector<PairInfo> run;
        std::vector<int64_t> keys;
        std::vector<std::vector<BAMRead*>> reads;
        std::vector<std::vector<int32_t>> scores;
    } cases[] = {
        {"seconds missing: keyed by pos1",
         {pairKey(100, 309, 10, 0, f1, nullptr), pairKey(100, 309, 20, 1, f2, nullptr)},
         {100},
         {{f1, f2}},
         {{10, 20}}},
        {"firsts missing: keyed by pos2",
         {pairKey(100, 309, 10, 0, nullptr, s1), pairKey(100, 309, 20, 1, nullptr, s2)},
         {309},
         {{s1, s2}},
         {{10, 20}}},
        {"both kinds: split by the missing side",
         {pairKey(100, 309, 10, 0, f1, nullptr), pairKey(100, 309, 20, 1, nullptr, s2),
          pairKey(100, 309, 30, 2, f2, nullptr)},
         {100, 309},
         {{f1, f2}, {s2}},
         {{10, 30}, {20}}},
    };
    for (const auto& c : cases) {
        PairedReadClusterArray pc;
        SingleReadClusterArray sc;
        buildReadClusters(c.run, {}, pc, sc);
        EXPECT_TRUE(pc.empty()) << c.what;
        ASSERT_EQ(sc.size(), c.keys.size()) << c.what;
        for (size_t i = 0; i < sc.size(); ++i) {
            EXPECT_EQ(sc[i].key, c.keys[i]) << c.what;
            EXPECT_EQ(sc[i].reads, c.reads[i]) << c.what;
            EXPECT_EQ(sc[i].scores, c.scores[i]) << c.what;
            // Both groups of a split run carry the same name, because it comes from the shared
            // pair key. Only the id tells them apart.
            EXPECT_EQ(sc[i].name, clusterName(c.run.back())) << c.what;
            EXPECT_EQ(sc[i].id, (int)i) << c.what;
        }
    }
    // Called alone, a run with both kinds has nowhere to put the second group.
    PairedReadCluster p;
    p.pairs = {{f1, nullptr}, {nullptr, s1}};
    p.scores = {1, 2};
    SingleReadCluster s;
    EXPECT_THROW(reclassify_pc(p, s, pairKey(100, 309, 1, 0, f1, nullptr)), RuntimeError);
}

TEST(DedupClusters, FragmentSpan) {
    Reads reads;
    BAMRead* f = reads.add("p", BAM_FPAIRED, 100, "50M");
    BAMRead* r = reads.add("p", BAM_FPAIRED | BAM_FREVERSE, 200, "50M");
    BAMRead* rBefore = reads.add("q", BAM_FPAIRED | BAM_FREVERSE, 40, "50M");  // ends at 90, before 100
    auto run = [](std::vector<PairInfo> v) {
        PairedReadClusterArray pc;
        SingleReadClusterArray sc;
        buildReadClusters(v, {}, pc, sc);
        EXPECT_TRUE(sc.empty());
        EXPECT_EQ(pc.size(), 1u);
        // EXPECT does not stop the test, so an empty result is caught here before pc[0] is
        // touched.
        return pc.empty() ? std::make_pair((int64_t)0, (int64_t)0) : std::make_pair(pc[0].spanStart, pc[0].spanEnd);
    };
    // The widest possible range stands for "no span known". It is also what an emptied cluster
    // holds.
    const auto none = std::make_pair((int64_t)INT64_MIN, (int64_t)INT64_MAX);
    PairInfo good = pairKey(100, 249, 10, 0, f, r);
    // The span is half-open: f starts at 100 and r covers 200 up to 250, so the end is 250 while
    // pos2 names the last base, 249.
    EXPECT_EQ(run({good}), std::make_pair((int64_t)100, (int64_t)250));
    PairInfo apart = pairKey(100, 249, 20, 1, f, rBefore);
    EXPECT_EQ(run({good, apart}), none);  // one pair without overlap is enough
    // A span needs both reads on one contig and in the orientation set by pairKey. Each of the
    // next two cases breaks one of these conditions and leaves the rest as in good.
    PairInfo otherContig = good;
    otherContig.mateContig = 1;
    EXPECT_EQ(run({otherContig}), none);
    PairInfo sameStrand = good;
    sameStrand.orientation = 0;
    EXPECT_EQ(run({sameStrand}), none);
}

TEST(DedupClusters, NamesAreZlibCrcOfTheKey) {
    PairInfo p;
    p.library = 3;
    p.pos1 = -2;
    p.pos2 = 1109;
    p.orientation = 2;
    p.strandBits = 0x40;
    p.mappedBits = 3;  // not part of the name
    // The order and width of the fields are part of the name: library, pos1 and pos2 as four
    // little-endian bytes each, then orientation and strand bits as one byte each, 14 bytes in
    // all. Changing either would rename the clusters.
    std::vector<uint8_t> bytes;
    le32(bytes, 3);
    le32(bytes, -2);
    le32(bytes, 1109);
    bytes.push_back(2);
    bytes.push_back(0x40);
    EXPECT_EQ(clusterName(p), expectedName(bytes));
    p.refSkips = {{500, 700}, {900, 1000}};
    // Each skip adds its start and end after the fixed fields, so two skips bring the input from
    // 14 to 30 bytes.
    for (int v : {500, 700, 900, 1000}) le32(bytes, v);
    EXPECT_EQ(clusterName(p), expectedName(bytes));

    SingleInfo s;
    s.library = 1;
    s.pos1 = 12345;  // positions stay out of a single cluster's name
    s.orientation = 1;
    s.strandBits = 0x10;
    bytes.clear();
    // Only six bytes go in, so single clusters at different positions can share a name when
    // library, orientation and strand bits agree.
    le32(bytes, 1);
    bytes.push_back(1);
    bytes.push_back(0x10);
    EXPECT_EQ(clusterName(s), expectedName(bytes));
}

TEST(DedupClusters, SingleRunsAndSharedIds) {
    Reads reads;
    BAMRead* a = reads.add("a", 0, 100, "10M");
    BAMRead* b = reads.add("b", 0, 100, "10M");
    BAMRead* c = reads.add("c", 0, 200, "10M");
    BAMRead* f = reads.add("f", BAM_FPAIRED, 100, "50M");
    BAMRead* r = reads.add("f", BAM_FPAIRED | BAM_FREVERSE, 200, "50M");
    auto rec = [](int pos1, int score, Read* rd) {
        SingleInfo s;
        s.pos1 = pos1;
        s.score = score;
        s.read = rd;
        return s;
    };
    // The two reads at 100 are neighbours and form one cluster; the read at 200 starts the next.
    std::vector<SingleInfo> singles{rec(100, 5, a), rec(100, 6, b), rec(200, 7, c)};
    std::vector<PairInfo> pairs{pairKey(100, 249, 10, 0, f, r)};
    PairedReadClusterArray pc;
    SingleReadClusterArray sc;
    buildReadClusters(pairs, singles, pc, sc);
    ASSERT_EQ(pc.size(), 1u);
    ASSERT_EQ(sc.size(), 2u);
    // Pairs and singles draw from one row of ids: the pair cluster takes 0 and the single clusters
    // go on with 1 and 2, so an id is unique across both arrays.
    EXPECT_EQ(pc[0].id, 0);
    EXPECT_EQ(pc[0].pairs, (std::vector<std::pair<BAMRead*, BAMRead*>>{{f, r}}));
    EXPECT_EQ(sc[0].id, 1);
    EXPECT_EQ(sc[0].key, 100);
    EXPECT_EQ(sc[0].reads, (std::vector<BAMRead*>{a, b}));
    EXPECT_EQ(sc[0].scores, (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(sc[1].id, 2);
    EXPECT_EQ(sc[1].key, 200);
    // A read that is not backed by a record is kept as null.
    Read plain;
    singles = {rec(300, 1, &plain)};
    sc.clear();
    buildReadClusters({}, singles, pc, sc);
    ASSERT_EQ(sc.size(), 1u);
    // The cluster is still made and the read keeps its slot, so code that walks reads has to
    // expect null entries.
    EXPECT_EQ(sc[0].reads, std::vector<BAMRead*>{nullptr});
}

TEST(DedupKeys, DupInfoOrder) {
    auto e = [](int pos5, int orient, int mate, int index) {
        DupInfo d;
        d.pos5 = pos5;
        d.orientation = orient;
        d.mateContig = mate;
        d.index = index;
        return std::make_pair((Read*)nullptr, d);
    };
    std::vector<std::pair<Read*, DupInfo>> v{e(5, 0, 0, 2), e(-2, 3, 1, 1), e(5, 0, -1, 9), e(5, 1, -1, 3),
                                             e(5, 0, 0, 1)};
    std::sort(v.begin(), v.end(), dupInfoLess);
    std::vector<int> order;
    for (auto& x : v) order.push_back(x.second.index);
    // The order is five-prime position, orientation, mate contig, then index. -2 comes first
    // despite its orientation 3; at position 5 mate contig -1 precedes 0, which puts index 9
    // before 1 and 2, and orientation 1 comes last.
    EXPECT_EQ(order, (std::vector<int>{1, 9, 1, 2, 3}));
}

// A reused array hands back dropped clusters emptied: nothing of the last
// step may reach the next one's groups or names.
TEST(DedupClusterArray, ReusedClustersComeBackEmpty) {
    BAMRead* const r = reinterpret_cast<BAMRead*>(&ReusedClustersMarker);
    PairedReadClusterArray a;
    PairedReadCluster& c = a.emplace_back();
    c.id = 7;
    c.name = "ACGTACGTACGTACGT-0badf00d";
    c.umiText = "ACGTACGTACGTACGT";
    c.spanStart = 10;
    c.spanEnd = 20;
    c.pairs.push_back({r, r});
    c.scores.push_back(3);
    // The argument is an element of the array itself, so push_back has to cope with a source
    // inside its own storage. After this two filled clusters are there to be dropped and reused.
    a.push_back(c);
    a.clear();
    EXPECT_TRUE(a.empty());
    // Brings back one dropped slot through resize; the push_back of temp below takes the other.
    // Both ways of growing have to give clean clusters.
    a.resize(1);
    PairedReadCluster temp;
    temp.name = "x";
    temp.pairs.push_back({r, nullptr});
    a.push_back(std::move(temp));
    ASSERT_EQ(a.size(), 2u);
    // temp is checked as well as a[0]: if the move swaps contents with the reused slot, the old
    // name and reads of that slot would otherwise end up in temp.
    for (const PairedReadCluster* e : {&a[0], &temp}) {
        EXPECT_EQ(e->id, 0);
        EXPECT_TRUE(e->name.empty() && e->umiText.empty() && e->pairs.empty() && e->scores.empty());
        EXPECT_EQ(e->spanStart, INT64_MIN);
        EXPECT_EQ(e->spanEnd, INT64_MAX);
    }
    EXPECT_EQ(a[1].name, "x");
    ASSERT_EQ(a[1].pairs.size(), 1u);
    EXPECT_EQ(a[1].pairs[0].second, nullptr);
    // Iteration ends at the live size; clusters held back for reuse must not show up in it.
    EXPECT_EQ(std::distance(a.begin(), a.end()), 2);

    SingleReadClusterArray s{SingleReadCluster()};
    s[0].key = 5;
    s[0].reads.push_back(r);
    s.clear();
    // Here the slot comes back through emplace_back, and key 5 from the step before must be gone
    // along with the reads.
    const SingleReadCluster& back = s.emplace_back();
    EXPECT_EQ(back.key, 0);
    EXPECT_TRUE(back.reads.empty() && back.name.empty());
}
