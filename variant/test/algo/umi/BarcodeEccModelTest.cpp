// Exact UMI grouping of duplicate clusters: the duplex check, bucketing,
// output clusters, refused tag values and the barcode superlist.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <zlib.h>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/dedup/TagStat.h"
#include "algo/umi/BarcodeEccModel.h"
#include "algo/umi/UmiTestUtil.h"
#include "base/Exception.h"

namespace {

// "umi:key:read names" per output cluster, sorted.
template <class Arr>
std::vector<std::string> describe(const Arr& out);

// Each string ends with the cluster's id and spanStart, so an output cluster that loses either one
// fails the comparison. A "+" after a name marks a pair whose second read is present, as in
// "AAC:AAC-k1:p0+,p2+,5:100". Sorting hides the order of the output clusters, so a test that cares
// about order has to look at the array itself.
template <>
std::vector<std::string> describe(const PairedReadClusterArray& out) {
    std::vector<std::string> v;
    for (const PairedReadCluster& c : out) {
        std::string s = c.umiText + ":" + c.name + ":";
        for (const auto& p : c.pairs) s += std::string(p.first->name) + (p.second ? "+" : "") + ",";
        s += std::to_string(c.id) + ":" + std::to_string(c.spanStart);
        v.push_back(s);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// Same layout as for pairs, without "+" and with key in the place of spanStart.
// ExactGroupsOfPairsAndReads relies on this to derive its strings for reads from those for pairs.
template <>
std::vector<std::string> describe(const SingleReadClusterArray& out) {
    std::vector<std::string> v;
    for (const SingleReadCluster& c : out) {
        std::string s = c.umiText + ":" + c.name + ":";
        for (const BAMRead* r : c.reads) s += std::string(r->name) + ",";
        s += std::to_string(c.id) + ":" + std::to_string(c.key);
        v.push_back(s);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// The first tagged read decides the state: "ACGT-1" followed by "ACGT" gives 1, while "ACGT-"
// counts as a plain value and gives 0 even with "ACGT-1" behind it. Untagged reads are skipped,
// and a batch without a tagged read leaves the state at -1. An empty tag is refused, unlike an
// absent one.
TEST(BarcodeEccModel, DuplexStateFromFirstTaggedRead) {
    struct Case {
        std::vector<const char*> umis;  // null: untagged read
        int32_t dual;                   // -2: refused
    } cases[] = {
        {{nullptr, "ACGT"}, 0},
        {{"ACGT-1", "ACGT"}, 1},
        {{"ACGT-0"}, 1},
        {{"ACGT-2"}, 1},
        {{"A-1"}, 1},
        {{"ACGT-3"}, -2},
        {{"-1"}, -2},
        {{"ACGT-", "ACGT-1"}, 0},
        {{nullptr, nullptr}, -1},
        {{}, -1},
        {{""}, -2},
    };
    for (const Case& c : cases) {
        umitest::Reads reads;
        for (size_t i = 0; i < c.umis.size(); ++i) reads.add("r" + std::to_string(i), 0, 10, c.umis[i]);
        BarcodeECCModelBase m("RX");
        // The -2 is a marker of this table only and is never compared with dual().
        if (c.dual == -2) {
            try {
                m.checkTagValue(reads.list, "Dedup");
                // Reached only when checkTagValue accepts the value. Each refused case has a
                // non-null first UMI, so it can be printed.
                ADD_FAILURE() << c.umis[0];
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find("Dedup: Invalid RX tag value"), std::string::npos);
                EXPECT_NE(std::string(e.what()).find("in read r0"), std::string::npos) << e.what();
            }
            continue;
        }
        m.checkTagValue(reads.list, "Dedup");
        // The empty test must come first, as umis[0] does not exist for the case without reads.
        EXPECT_EQ(m.dual(), c.dual) << (c.umis.empty() || !c.umis[0] ? "-" : c.umis[0]);
    }
    // Once decided, later batches do not change it.
    umitest::Reads a, b;
    // The second batch alone would give 1, so a final 0 shows that the first decision was kept.
    a.add("x", 0, 1, "AAAA");
    b.add("y", 0, 1, "AAAA-1");
    BarcodeECCModelBase m("RX");
    m.checkTagValue(a.list, "Dedup");
    m.checkTagValue(b.list, "Dedup");
    EXPECT_EQ(m.dual(), 0);
}

// Grouping is by exact text, so AAC and AACG stay apart. With dual 1 the strand suffix is left out
// of the group's UMI, which puts ACGT-0 and ACGT-1 together. An output name is the UMI, a dash and
// the cluster key, or the UMI alone when the key is empty; untagged reads form a cluster with an
// empty UMI that keeps the plain key.
TEST(BarcodeEccModel, ExactGroupsOfPairsAndReads) {
    struct Case {
        const char* name;
        int32_t dual;
        std::vector<const char*> umis;
        std::string clusterKey;
        std::vector<std::string> pairsOut;
    } cases[] = {
        {"plain", 0, {"AAC", "GGT", "AAC", nullptr, "AACG"}, "k1",
         {":k1:p3+,5:100", "AAC:AAC-k1:p0+,p2+,5:100", "AACG:AACG-k1:p4+,5:100", "GGT:GGT-k1:p1+,5:100"}},
        {"duplex strands share a group", 1, {"ACGT-0", "ACGT-1", "ACGA-1"}, "k2",
         {"ACGA:ACGA-k2:p2+,5:100", "ACGT:ACGT-k2:p0+,p1+,5:100"}},
        {"no cluster key", 0, {"TT", "TT"}, "", {"TT:TT:p0+,p1+,5:100"}},
        {"no tag at all", 0, {nullptr, nullptr}, "k3", {":k3:p0+,p1+,5:100"}},
    };
    for (const Case& c : cases) {
        umitest::Reads reads;
        PairedReadCluster pc;
        SingleReadCluster sc;
        // The id 5 and position 100 are set on the input only, and must reappear in every output
        // cluster.
        pc.id = sc.id = 5;
        pc.name = sc.name = c.clusterKey;
        pc.spanStart = 100;
        sc.key = 100;
        for (size_t i = 0; i < c.umis.size(); ++i) {
            const std::string n = "p" + std::to_string(i);
            BAMRead* a = reads.add(n, 0x41, 100, c.umis[i]);
            BAMRead* b = reads.add(n, 0x81, 300, c.umis[i]);
            pc.pairs.push_back({a, b});
            // Only the first mate goes into the single cluster, so each name is listed once there,
            // as in the pair output.
            sc.reads.push_back(a);
        }
        // The state is given here, so no checkTagValue call is needed before grouping.
        BarcodeECCModelBase m("RX", c.dual);
        PairedReadClusterArray pout;
        m.groupPairs(pc, pout, nullptr, nullptr);
        EXPECT_EQ(describe(pout), c.pairsOut) << c.name;
        // The no-tag cluster comes first.
        if (!pout.empty() && c.pairsOut[0][0] == ':') EXPECT_TRUE(pout[0].umiText.empty()) << c.name;
        SingleReadClusterArray sout;
        m.groupReads(sc, sout, nullptr, nullptr);
        std::vector<std::string> want = c.pairsOut;
        for (std::string& w : want) {
            // The search restarts after each erase until no "+" is left, turning "p0+,p2+," into
            // "p0,p2,".
            size_t at;
            while ((at = w.find("+")) != std::string::npos) w.erase(at, 1);
        }
        EXPECT_EQ(describe(sout), want) << c.name;
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Once warm, grouping a cluster allocates only what its output holds: each
// group's list of pairs and the output array's blocks (no map node, key copy
// or scratch array per UMI).
TEST(BarcodeEccModel, WarmExactGroupingAllocatesOnlyTheOutput) {
    // A fixed seed gives the same UMIs on each run. The size checks below need all 600 to be
    // distinct.
    std::mt19937 rng(66);
    umitest::Reads reads;
    PairedReadCluster pc;
    pc.name = "k";
    std::vector<std::string> umis(600);
    for (std::string& u : umis)
        for (int i = 0; i < 12; ++i) u += "ACGT"[rng() % 4];
    for (int i = 0; i < 3000; ++i) {
        // A UMI comes back every 600 pairs, so each group collects 3000 / 600 = 5 pairs that are
        // not adjacent in the input.
        const std::string n = "p" + std::to_string(i), &u = umis[(size_t)i % umis.size()];
        pc.pairs.push_back({reads.add(n, 0x41, 100, u.c_str()), reads.add(n, 0x81, 300, u.c_str())});
    }
    BarcodeECCModelBase m("RX", 0);
    PairedReadClusterArray out;
    // This call is the warm-up and is left out of the count.
    m.groupPairs(pc, out, nullptr, nullptr);
    ASSERT_EQ(out.size(), umis.size());
    for (int round = 0; round < 3; ++round) {
        out.clear();
        const long before = testutil::allocationCount();
        m.groupPairs(pc, out, nullptr, nullptr);
        // For 600 groups the limit is 600 + 200 + 16 = 816, so one further allocation per group
        // would exceed it.
        const long made = testutil::allocationCount() - before;
        ASSERT_EQ(out.size(), umis.size());
        // One list per group, a deque block per three groups, a few more.
        EXPECT_LE(made, (long)(out.size() + out.size() / 3 + 16)) << "round " << round;
    }
}
#endif

// The bad value sits on the second read, so checking the first read alone would miss it. With dual
// -1, a plain "AC" after "ACGT-1" is refused too.
TEST(BarcodeEccModel, RefusesBadValuesOfAnyRead) {
    struct Case {
        int32_t dual;
        const char* umi;
        char type;
        const char* shown;
    } cases[] = {
        {0, "7", 'i', "(type i)"},  {0, "", 'Z', "(empty)"},       {1, "A", 'Z', "A"},
        {1, "ACGT-3", 'Z', "ACGT-3"}, {1, "ACGT", 'Z', "ACGT"},   {1, "--1", 'Z', "--1"},
        {-1, "AC", 'Z', "AC"},       {1, "", 'Z', "(empty)"},
    };
    for (const Case& c : cases) {
        umitest::Reads reads;
        SingleReadCluster sc;
        // This value fits the state under test, so the error has to name the other read.
        sc.reads.push_back(reads.add("good", 0, 10, c.dual == 0 ? "ACGT" : "ACGT-1"));
        sc.reads.push_back(reads.add("bad", 0, 10, c.umi, "10M", c.type));
        PairedReadCluster pc;
        pc.pairs.push_back({sc.reads[0], sc.reads[0]});
        pc.pairs.push_back({sc.reads[1], sc.reads[1]});
        BarcodeECCModelBase m("RX", c.dual);
        // The stage name Dedup is expected in the text although the grouping calls pass none.
        const std::string want = std::string("Dedup: Invalid RX tag value ") + c.shown + " in read bad";
        SingleReadClusterArray sout;
        PairedReadClusterArray pout;
        try {
            m.groupReads(sc, sout, nullptr, nullptr);
            ADD_FAILURE() << c.umi;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
        EXPECT_THROW(m.groupPairs(pc, pout, nullptr, nullptr), RuntimeError);
    }
}

// Repeated barcodes are counted, the "#" line is skipped and CRLF endings are accepted, in gzip or
// plain text. One line of the wrong length refuses the list, while an empty list loads with no
// entries.
TEST(BarcodeEccModel, Superlist) {
    testutil::TempDir dir("qumi");
    auto gz = [&](const std::string& name, const std::string& text) {
        gzFile f = gzopen((dir / name).c_str(), "wb");
        // The file is complete only after gzclose, which has to run before the path is handed out.
        gzwrite(f, text.data(), (unsigned)text.size());
        gzclose(f);
        return dir / name;
    };
    const std::string good = "#list\nAAAC\nCCCA\nAAAC\nGGGT\n";
    struct Case {
        std::string path;
        bool ok;
        std::map<std::string, int64_t> counts;
    } cases[] = {
        {gz("a.gz", good), true, {{"AAAC", 2}, {"CCCA", 1}, {"GGGT", 1}}},
        {(testutil::writeFile(dir / "plain.txt", "AAAC\r\nTTTT"), dir / "plain.txt"), true, {{"AAAC", 1}, {"TTTT", 1}}},
        {gz("short.gz", "AAAC\nCCC\nGGGT\n"), false, {}},
        {dir / "missing.gz", false, {}},
        {gz("empty.gz", ""), true, {}},
    };
    // A list cut inside its compressed data is refused, not read in part.
    {
        std::string many;
        for (int i = 0; i < 20000; ++i) many += "ACGT\n";
        const std::string whole = testutil::readFile(gz("whole.gz", many));
        testutil::writeFile(dir / "cut.gz", whole.substr(0, whole.size() / 2));
        TagStat set;
        EXPECT_FALSE(load_barcode_superlist((dir / "cut.gz").c_str(), set, 4));
    }
    for (const Case& c : cases) {
        TagStat set;
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_barcode_superlist(c.path.c_str(), set, 4), c.ok) << c.path;
        const std::string err = testing::internal::GetCapturedStderr();
        // The capture has to be ended before this skip, since gtest allows only one stderr capture
        // at a time.
        if (!c.ok) continue;
        std::map<std::string, int64_t> got;
        for (const auto& kv : set.entries()) got[kv.first] = kv.second;
        EXPECT_EQ(got, c.counts) << c.path;
        // The logged number includes repeats: 4 for the first list, which has 3 distinct barcodes.
        int64_t total = 0;
        for (const auto& kv : c.counts) total += kv.second;
        EXPECT_NE(err.find(std::to_string(total) + " barcodes in superlist " + c.path), std::string::npos) << err;
    }
}

} // namespace
