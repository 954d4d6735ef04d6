/*
 * Tests the grouping of reads and read pairs by similar UMIs, from the minimizer search up to the
 * finished clusters. The grouping tests build reads with RX tags, put them into one input cluster,
 * run the model's tag check and then the grouping, and compare the output with a fixed table, a
 * brute-force reference or another run. Except for the refusal of long barcodes, grouping runs
 * both serially and on a thread pool, and the two must agree. Random inputs come from fixed seeds,
 * so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>

#include "TestUtil.h"
#include "algo/dedup/TagStat.h"
#include "algo/umi/BarcodeEccModelByMatch.h"
#include "algo/umi/UmiTestUtil.h"
#include "base/Exception.h"

namespace {

std::string randomBases(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// UMI -> cluster size, sorted, untagged reads under "-".
std::vector<std::pair<std::string, size_t>> shape(const SingleReadClusterArray& out) {
    std::vector<std::pair<std::string, size_t>> v;
    for (const auto& c : out) v.emplace_back(c.umiText.empty() ? "-" : c.umiText, c.reads.size());
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST(GroupByMatch, Minimizers) {
    std::vector<Minimizer> mm;
    // A window spans k + w - 1 = 15 + 5 - 1 = 19 bases, so 18 bases hold none and 19 hold one.
    compute_minimizers("ACGTACGTACGTACGTAC", 18, 15, 5, mm);
    EXPECT_TRUE(mm.empty());
    compute_minimizers("ACGTACGTACGTACGTACG", 19, 15, 5, mm);
    EXPECT_EQ(mm.size(), 1u);
    // Every window's smallest hash (the later k-mer on a tie) appears, in
    // order, once per position: checked against the minimizers of each
    // window computed alone.
    std::mt19937 rng(9);
    for (int round = 0; round < 300; ++round) {
        // Strings may be shorter than one window; then the loop over j does not run and an empty
        // result is expected. Since mm is reused across rounds, compute_minimizers must also
        // replace its old contents.
        const int k = 1 + (int)(rng() % 31), w = 1 + (int)(rng() % 8);
        std::string s = randomBases(rng, 1 + (int)(rng() % 64));
        if (rng() % 3 == 0) s[rng() % s.size()] = 'N';
        compute_minimizers(s.data(), s.size(), k, w, mm);
        std::vector<Minimizer> want;
        for (size_t j = 0; j + k + w - 1 <= s.size(); ++j) {
            std::vector<Minimizer> one;
            // A slice of k + w - 1 bases holds one window and so yields one minimizer. Its
            // position is relative to the slice; adding j moves it back to the whole string.
            compute_minimizers(s.data() + j, (uint64_t)(k + w - 1), k, w, one);
            ASSERT_EQ(one.size(), 1u);
            const int32_t pos = one[0].position + (int32_t)j;
            // Neighbouring windows often share their minimizer; it is expected once, not once per
            // window.
            if (want.empty() || want.back().position != pos) want.push_back({one[0].hash, pos});
        }
        ASSERT_EQ(mm.size(), want.size()) << s << " k " << k << " w " << w;
        for (size_t i = 0; i < mm.size(); ++i) {
            EXPECT_EQ(mm[i].hash, want[i].hash);
            EXPECT_EQ(mm[i].position, want[i].position);
        }
    }
}

TEST(GroupByMatch, Clusters) {
    const std::string full28 = "ACGTTGCAACGTTGCAACGTTGCAACGT";
    const std::string b64(64, 'C');
    // Two rules explain the minimizer cases. A barcode that lost a base has another length, so it
    // joins only with lev 1; in Hamming mode unequal lengths do not match. In mode 91 an item
    // moves only to a target with at least twice its count minus one, so 2 reads need 2 * 2 - 1 =
    // 3 and the result is 5; in mode 90 only singletons move, so 9 and 2 stay apart.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> umis;  // "" = untagged
        int D, lev, mode;
        std::vector<std::pair<std::string, size_t>> want;
    } cases[] = {
        {"untagged only", {{"", 3}}, 1, 0, 0, {{"-", 3}}},
        {"one UMI", {{"ACGTACGT", 2}, {"", 1}}, 1, 0, 0, {{"-", 1}, {"ACGTACGT", 2}}},
        {"g-match", {{"ACGTACGT", 3}, {"ACGTACGA", 1}, {"TTTTACGA", 1}}, 1, 0, 0,
         {{"ACGTACGT", 4}, {"TTTTACGA", 1}}},
        {"by segment", {{"ACGTACGTAC", 3}, {"ACGTACGTAA", 1}, {"ACGAACGTAC", 2}}, 1, 0, 10, {{"ACGTACGTAC", 6}}},
        {"all items, distance 2", {{"ACGTACGT", 5}, {"ACGTAAAT", 1}}, 2, 0, 10, {{"ACGTACGT", 6}}},
        {"64 bases", {{b64, 3}, {b64.substr(0, 63) + "A", 1}}, 1, 0, 0, {{b64, 4}}},
        {"minimizer, lost first base", {{full28, 3}, {full28.substr(1), 1}}, 1, 1, 91, {{full28, 4}}},
        {"minimizer, Hamming only", {{full28, 3}, {full28.substr(1), 1}}, 1, 0, 91,
         {{full28, 3}, {full28.substr(1), 1}}},
        {"minimizer, 90 corrects singletons only", {{full28, 9}, {full28.substr(0, 27) + "A", 2}}, 1, 0, 90,
         {{full28, 9}, {full28.substr(0, 27) + "A", 2}}},
        {"minimizer, 91 lets three take two", {{full28, 3}, {full28.substr(0, 27) + "A", 2}}, 1, 0, 91,
         {{full28, 5}}},
    };
    testutil::Pool threads(4);
    for (const Case& c : cases) {
        auto want = c.want;
        std::sort(want.begin(), want.end());
        for (thread_coop* pool : {(thread_coop*)nullptr, &threads.pool}) {
            umitest::Reads r;
            SingleReadCluster in;
            in.id = 4;
            int n = 0;
            for (const auto& u : c.umis)
                for (int i = 0; i < u.second; ++i)
                    in.reads.push_back(r.add("r" + std::to_string(n++), 0, 100, u.first.empty() ? nullptr : u.first.c_str()));
            BarcodeECCModelByMatch m("RX", c.D, c.lev, c.mode);
            m.checkTagValue(r.list, "Dedup");
            SingleReadClusterArray out;
            TagMatchList report;
            m.groupReads(in, out, &report, pool);
            EXPECT_EQ(shape(out), want) << c.what;
            for (const auto& o : out) EXPECT_EQ(o.id, 4);
        }
    }
}

// The minimizer strategy against all pairs: x's candidates are the items
// after it in item order, at or above the count threshold, sharing a
// minimizer hash within +-L positions; the first of the closest, largest
// first, is proposed. Serial and on the pool.
TEST(GroupByMatch, MinimizerCandidatesAgreeWithAllPairs) {
    std::mt19937 rng(67);
    testutil::Pool threads(8);
    int merged = 0;
    for (int round = 0; round < 40; ++round) {
        const int modes[] = {90, 91, -91};
        const int mode = modes[round % 3], D = 1 + (int)(rng() % 2), L = (int)(rng() % 3);
        // The last digit decides which items may move. The sign is removed first because -91 % 10
        // is -1 in C++.
        const int r = (mode < 0 ? -mode : mode) % 10;
        // Barcodes around a few true ones, with substitutions and indels.
        std::map<std::string, int> spec;
        const int len = 20 + (int)(rng() % 21);
        std::vector<std::string> truth;
        for (int t = 0; t < 8; ++t) truth.push_back(randomBases(rng, len));
        const int nItems = round == 5 ? 1500 : 50 + (int)(rng() % 250);
        // Repeated barcodes do not enlarge the map, so guard caps the attempts at 20 per wanted
        // item; a round may end with fewer than nItems.
        for (int guard = 0; (int)spec.size() < nItems && guard < 20 * nItems; ++guard) {
            std::string u = truth[rng() % truth.size()];
            // Zero to two edits. A substitution may draw the base already there, so some copies
            // stay unchanged.
            for (int e = (int)(rng() % 3); e > 0; --e) {
                const size_t at = rng() % u.size();
                const int what = (int)(rng() % 3);
                if (what == 0) u[at] = "ACGT"[rng() % 4];
                if (what == 1 && u.size() > 16) u.erase(at, 1);
                if (what == 2) u.insert(at, 1, "ACGT"[rng() % 4]);
            }
            spec.emplace(u, rng() % 2 ? 1 : 1 + (int)(rng() % 30));
        }
        // Reference items, packed as the model packs them.
        std::deque<std::string> texts;
        // The items point into texts and buckets, and ptrs points into items. A deque keeps its
        // elements in place on push_back, so these pointers survive the loop.
        std::deque<std::vector<BAMRead*>> buckets;
        std::deque<GroupItemSingle> items;
        size_t longest = 0;
        for (const auto& kv : spec) {
            texts.push_back(kv.first);
            buckets.emplace_back((size_t)kv.second, nullptr);
            items.emplace_back();
            GroupItemSingle& it = items.back();
            it.barcode = texts.back().data();
            it.length = kv.first.size();
            it.count = it.initial_count = kv.second;
            it.reads = &buckets.back();
            longest = std::max(longest, kv.first.size());
        }
        std::vector<GroupItem*> ptrs;
        for (auto& it : items) ptrs.push_back(&it);
        SmallStringStore store;
        pack_barcodes(ptrs, 0, ptrs.size(), store, nullptr, segment_width(longest));
        // With 15 and 5 a barcode needs 19 bases to have a minimizer. One of 20 bases that lost
        // two has 18, hence no minimizers, and can be neither moved nor chosen as a target.
        for (GroupItem* it : ptrs) compute_minimizers(it->barcode, it->length, 15, 5, it->minimizers);
        ItemDistanceSettings ds;
        ds.levenshtein = L;
        ds.calc = EditDistanceCalc{D, L, 1, 0};
        MatchSet set;
        for (GroupItem* x : ptrs) {
            // With r = 0 only single-read items move.
            if (r == 0 && x->count > 1) continue;
            // With r = 1 the target needs at least 2 * count - 1 reads: 1 for a singleton, 3 for
            // two reads, 5 for three.
            const int64_t thr = r ? 2 * (int64_t)x->count - 1 : x->count;
            std::vector<GroupItem*> cand;
            for (GroupItem* y : ptrs) {
                // Only items later in item order qualify, so of two items with equal counts just
                // one can propose the other, and merges cannot form a loop.
                if (y == x || y->count < thr || !item_less(*x, *y)) continue;
                bool shared = false;
                // An indel shifts the k-mers behind it by one position, so up to L indels move a
                // shared k-mer by at most L. With L = 0 the positions must be equal.
                for (const Minimizer& a : x->minimizers)
                    for (const Minimizer& b : y->minimizers)
                        shared = shared || (a.hash == b.hash && std::abs(a.position - b.position) <= L);
                if (shared) cand.push_back(y);
            }
            std::sort(cand.begin(), cand.end(), [](const GroupItem* a, const GroupItem* b) { return item_less(*b, *a); });
            GroupItem* best = nullptr;
            int32_t bd = INT32_MAX;
            for (GroupItem* y : cand) {
                const int32_t d = item_distance(ds, *x, *y);
                // Strictly smaller keeps the first of equally close candidates, which is the
                // largest because of the sort.
                if (d < bd) {
                    best = y;
                    bd = d;
                }
                // Barcodes are distinct map keys, so no later candidate can be closer than 1.
                if (d <= 1) break;
            }
            if (best && bd <= D) set.propose(x, best, bd);
        }
        set.apply(nullptr, (int32_t)ptrs.size());
        std::vector<std::pair<std::string, size_t>> want;
        // Items emptied by a merge form no cluster; the others count their own reads plus those
        // they took over.
        for (size_t i = 0; i < items.size(); ++i)
            if (!items[i].empty()) want.emplace_back(texts[i], items[i].size());
        std::sort(want.begin(), want.end());
        merged += (int)(items.size() - want.size());

        for (thread_coop* pool : {(thread_coop*)nullptr, &threads.pool}) {
            umitest::Reads reads;
            SingleReadCluster in;
            int n = 0;
            for (const auto& kv : spec)
                for (int i = 0; i < kv.second; ++i) in.reads.push_back(reads.add("r" + std::to_string(n++), 0, 100, kv.first.c_str()));
            BarcodeECCModelByMatch m("RX", D, L, mode);
            m.checkTagValue(reads.list, "Dedup");
            SingleReadClusterArray out;
            TagMatchList report;
            m.groupReads(in, out, &report, pool);
            ASSERT_EQ(shape(out), want) << "round " << round << " mode " << mode << " D " << D << " L " << L
                                        << (pool ? " pool" : " serial");
        }
    }
    // Makes sure that the rounds really merge items; without merges the comparison would prove
    // little.
    EXPECT_GT(merged, 500);
}

TEST(GroupByMatch, RefusesBarcodesOver64Bases) {
    umitest::Reads r;
    SingleReadCluster in;
    // The Clusters test accepts 64 bases, so 65 is the first length to be refused.
    const std::string b65(65, 'A');
    in.reads.push_back(r.add("short", 0, 100, "ACGT"));
    in.reads.push_back(r.add("long65", 0, 100, b65.c_str()));
    BarcodeECCModelByMatch m("RX", 1, 0, 0);
    m.checkTagValue(r.list, "Dedup");
    SingleReadClusterArray out;
    try {
        m.groupReads(in, out, nullptr, nullptr);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("Cannot support barcode length more than 64bp"), std::string::npos) << msg;
        EXPECT_NE(msg.find("long65"), std::string::npos) << msg;
        EXPECT_NE(msg.find("(65 bases)"), std::string::npos) << msg;
    }
}

// A cluster large enough that its tag checks, keys, sorts and output run as
// pool tasks: the same clusters, with the same pairs in the same order, as
// the serial grouping, for segments (12 bases) and minimizers (30 bases);
// a damaged value deep in the cluster fails naming the first such read.
TEST(GroupByMatch, LargeClusterOnThePoolEqualsSerial) {
    std::mt19937 rng(671);
    testutil::Pool threads(8);
    struct Case {
        int len, mode;
    } cases[] = {{12, 10}, {30, 90}};
    for (const Case& c : cases) {
        SCOPED_TRACE("UMI length " + std::to_string(c.len) + ", mode " + std::to_string(c.mode));
        std::vector<std::string> truth(6000);
        for (std::string& s : truth) s = randomBases(rng, c.len);
        umitest::Reads r;
        PairedReadCluster in;
        in.id = 9;
        in.name = "k";
        in.spanStart = 10;
        in.spanEnd = 900;
        std::set<std::string> distinct;
        for (int i = 0; i < 40000; ++i) {
            std::string u = truth[rng() % truth.size()];
            // Every fifth pair redraws one base. A quarter of the draws return the same base, so
            // about 6,000 of the 8,000 redrawn UMIs really change.
            if (i % 5 == 0) u[rng() % u.size()] = "ACGT"[rng() % 4];
            // Pairs 0, 997, 1994 and so on get no tag at all, which is valid and leads to the
            // untagged cluster; an empty value, used further down, is an error.
            const bool tagged = i % 997 != 0;
            if (tagged) distinct.insert(u);
            const std::string name = "p" + std::to_string(i);
            in.pairs.push_back({r.add(name, 0x43, 100, tagged ? u.c_str() : nullptr),
                                r.add(name, 0x83, 300, tagged ? u.c_str() : nullptr)});
        }
        BarcodeECCModelByMatch m("RX", 1, 0, c.mode);
        m.checkTagValue(r.list, "Dedup");
        auto group = [&](thread_coop* pool) {
            PairedReadClusterArray out;
            TagMatchList report;
            m.groupPairs(in, out, &report, pool);
            std::vector<std::string> v;
            // Each cluster becomes one string of its fields and read names, so comparing the
            // vectors also checks the order of clusters and of pairs. A comma marks a pair that
            // has its mate.
            for (const auto& o : out) {
                std::string s = o.umiText + "|" + o.name + "|" + std::to_string(o.id) + "|" + std::to_string(o.spanStart) +
                                "|" + std::to_string(o.spanEnd) + "|";
                for (const auto& p : o.pairs) s += std::string(p.first->name) + (p.second == nullptr ? "!" : ",");
                v.push_back(s);
            }
            return std::make_pair(v, report.size());
        };
        const auto serial = group(nullptr);
        const auto pooled = group(&threads.pool);
        EXPECT_EQ(pooled.first, serial.first);
        EXPECT_EQ(pooled.second, serial.second);
        size_t pairs = 0;
        // No name or UMI here contains a comma, so the commas count the complete pairs and show
        // that their number is preserved.
        for (const std::string& s : serial.first) pairs += (size_t)std::count(s.begin(), s.end(), ',');
        EXPECT_EQ(pairs, in.pairs.size());
        // About 6,000 true UMIs plus nearly 6,000 altered ones make some 12,000 distinct values.
        // Without merging, the cluster count would exceed the bound of roughly 9,000.
        EXPECT_LT(serial.first.size(), distinct.size() * 3 / 4) << "one-substitution copies join their molecule";
        EXPECT_EQ(serial.first[0].substr(0, 3), "|k|") << "untagged pairs first";

        // Empty values at pairs 30,000 (mate) and 35,000 (first read).
        umitest::Reads bad;
        PairedReadCluster in2 = in;
        // On the pool, the part holding pair 35,000 may be checked before the one holding 30,000.
        // The error must still name the earlier pair, as in the serial run.
        in2.pairs[30000].second = bad.add("p30000", 0x83, 300, "");
        in2.pairs[35000].first = bad.add("p35000", 0x43, 100, "");
        for (thread_coop* pool : {(thread_coop*)nullptr, &threads.pool}) {
            PairedReadClusterArray out;
            try {
                m.groupPairs(in2, out, nullptr, pool);
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find("Invalid RX tag value (empty) in read p30000"), std::string::npos)
                    << e.what();
            }
        }
    }
}
