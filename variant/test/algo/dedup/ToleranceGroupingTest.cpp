/*
 * Tests for grouping reads by position within a tolerance, for regrouping single-read clusters by
 * that rule, and for two helpers: connected components over links and reference skips from CIGAR
 * strings. The grouping tests build records in memory, run groupByTolerance on a vector, and read
 * the group and isDup fields it writes back into those records. Expected results come from
 * hand-worked tables, from a serial run compared with a pooled one, or from a separate
 * breadth-first search. The random inputs use fixed seeds, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <queue>
#include <random>
#include <set>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/ToleranceGrouping.h"
#include "algo/dedup/UmiGroupUtil.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/thread_coop.h"
#include "readdata/ReadsTestUtil.h"

namespace {

SingleInfo end2(int start, int end, int score, int orientation = 0, int index = 0) {
    SingleInfo s;
    s.pos1 = start;
    s.pos2 = end;
    s.score = score;
    s.orientation = (uint8_t)orientation;
    s.index = index;
    return s;
}

// The start positions of the records left unmarked.
std::vector<int> survivors(const std::vector<SingleInfo>& v) {
    // Sorted so that a comparison does not depend on the order in which grouping leaves the
    // vector. Equal positions are kept, so two unmarked records at 100 give {100, 100}.
    std::vector<int> out;
    for (const auto& s : v)
        if (!s.isDup) out.push_back(s.pos1);
    std::sort(out.begin(), out.end());
    return out;
}

int groupCount(const std::vector<SingleInfo>& v) {
    std::set<int> g;
    for (const auto& s : v) g.insert(s.group);
    return (int)g.size();
}

} // namespace

// Grouping is transitive: with tolerance 4, starts 100 and 106 are 6 apart, yet they share a group
// because 103 is within 4 of both. Both ends must be near: 100/200 and 102/210 stay apart because
// the ends differ by 10.
TEST(ToleranceGrouping, TransitiveGroupsKeepTheirLastRecord) {
    struct Case {
        const char* what;
        std::vector<SingleInfo> in;
        int tol;
        std::vector<int> kept;
        int groups;
    } cases[] = {
        {"100/103/106 chain, best score last", {end2(100, 200, 10), end2(103, 203, 20), end2(106, 206, 30)}, 4, {106}, 1},
        {"100/103/106 chain, best score first: the last position survives",
         {end2(100, 200, 90), end2(103, 203, 20), end2(106, 206, 30)}, 4, {106}, 1},
        {"exact duplicates in a chain: the last position survives", {end2(100, 200, 90), end2(100, 200, 20), end2(103, 203, 5)}, 4,
         {103}, 1},
        {"two-end mode: ends too far apart", {end2(100, 200, 10), end2(102, 210, 20)}, 4, {100, 102}, 2},
        {"strands never group", {end2(100, 200, 10, 0), end2(100, 200, 20, 1)}, 4, {100, 100}, 2},
        {"beyond the tolerance", {end2(100, 200, 10), end2(105, 205, 20)}, 4, {100, 105}, 2},
        {"tolerance 0: exact only", {end2(100, 200, 10), end2(100, 200, 20), end2(101, 201, 1)}, 0, {100, 101}, 2},
        {"one record: untouched", {end2(100, 200, 10)}, 4, {100}, 1},
    };
    for (auto& c : cases) {
        std::vector<SingleInfo> v = c.in;
        groupByTolerance(v, 0, 0, c.tol, 0, nullptr);
        EXPECT_EQ(survivors(v), c.kept) << c.what;
        // The group number of a lone record is left unchecked, as that case only asks for the
        // record to stay unmarked.
        if (v.size() > 1) {
            EXPECT_EQ(groupCount(v), c.groups) << c.what;
        }
        // The survivor of each group is its last record in sort order.
        std::vector<SingleInfo> sorted = v;
        // The comparator takes the same two zeros as the grouping call, so both use one order. An
        // entry followed by a member of its own group cannot be the last of that group and so must
        // be marked.
        std::sort(sorted.begin(), sorted.end(), SingleInfoCmp(0, 0));
        for (size_t i = 0; i + 1 < sorted.size(); ++i)
            if (sorted[i].group == sorted[i + 1].group) {
                EXPECT_TRUE(sorted[i].isDup) << c.what;
            }
    }
    // The highest score at equal positions wins, whichever order they came in.
    std::vector<SingleInfo> v{end2(100, 200, 20, 0, 1), end2(100, 200, 90, 0, 2)};
    groupByTolerance(v, 0, 0, 4, 0, nullptr);
    for (const auto& s : v) EXPECT_EQ(s.isDup != 0, s.score == 20);
}

TEST(ToleranceGrouping, SameGroupsAtAnyThreadCount) {
    // Large enough for the sorts to run in chunks on the pool (1.4 chunks).
    std::mt19937 rng(5);
    std::vector<SingleInfo> in(size_t(parallel_sort::kChunk * 7 / 5));
    // Keeps the density fixed: 1.4 chunks of records over 0.4 chunks of positions is about 3.5
    // records per position. Ties are therefore common.
    const unsigned span = unsigned(in.size() * 2 / 7);  // as dense at any chunk size
    for (size_t i = 0; i < in.size(); ++i) {
        // The index is unique for each record, so comparing it later also checks that tied records
        // end in the same order with and without the pool.
        in[i] = end2((int)(rng() % span), 0, (int)(rng() % 100), (int)(rng() % 2), (int)i);
        in[i].library = rng() % 2;
    }
    std::vector<SingleInfo> serial = in;
    groupByTolerance(serial, 0, 0, 3, 0, nullptr);
    thread_coop pool;
    pool.start(4);
    std::vector<SingleInfo> par = in;
    groupByTolerance(par, 0, 0, 3, 0, &pool);
    // Stopped before the assertions, because a failing ASSERT returns from the test at once.
    pool.stop();
    ASSERT_EQ(par.size(), serial.size());
    for (size_t i = 0; i < par.size(); ++i) {
        ASSERT_EQ(par[i].index, serial[i].index) << i;
        ASSERT_EQ(par[i].group, serial[i].group) << i;
        ASSERT_EQ(par[i].isDup, serial[i].isDup) << i;
    }
}

TEST(ToleranceGrouping, DebugLineReportsCost) {
    std::vector<SingleInfo> v;
    // With tolerance 4 this gives 4 * 1200 - 10 = 4790 links, as the last four records have fewer
    // successors. All of them form one chain, so only position 1199 survives.
    for (int i = 0; i < 1200; ++i) v.push_back(end2(i, i, 1));  // each links to its next four
    testing::internal::CaptureStderr();
    groupByTolerance(v, 0, 0, 4, 1, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from offset 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(err.rfind("1200 reads 1200 rep ", 0), 0u) << err;
    EXPECT_NE(err.find(" edges 1 comps "), std::string::npos) << err;
    EXPECT_EQ(survivors(v), std::vector<int>{1199});
    // Below 1000 links, or without debug, nothing is printed.
    v.resize(100);
    // Clears what the first call wrote. The 100 records left make 4 * 100 - 10 = 390 links, and
    // the debug argument is still 1, so the silence comes from the link count.
    for (auto& s : v) s.isDup = 0, s.group = -1;
    testing::internal::CaptureStderr();
    groupByTolerance(v, 0, 0, 4, 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ToleranceGrouping, RegroupSingleClusters) {
    using readstest::RecSpec;
    // Owns the reads for the whole test, since the clusters hold plain pointers. Growth of the
    // vector moves the owning pointers, not the reads.
    std::vector<std::unique_ptr<BAMRead>> owned;
    auto read = [&owned](const char* name, int flag, int pos, const char* cigar) {
        RecSpec s;
        s.name = name;
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        owned.push_back(readstest::makeRead(s));
        return owned.back().get();
    };
    SingleReadCluster big;
    big.id = 4;
    big.name = "parent01";
    big.umiText = "ACGT";
    // Unpaired: two-end keys. a/b/c chain within 4 at both ends; d far away.
    big.reads = {read("a", 0, 100, "50M"), read("b", 0, 103, "50M"), read("c", 0, 106, "50M"),
                 read("d", 0, 300, "50M")};
    big.scores = {1, 2, 3, 4};
    SingleReadCluster one;
    one.id = 7;
    one.name = "single07";
    one.reads = {read("e", 0, 500, "50M")};
    one.scores = {9};
    SingleReadCluster empty;
    empty.name = "empty";
    SingleReadCluster strands;
    strands.name = "strands";
    strands.reads = {read("f", 0, 700, "50M"), read("g", BAM_FREVERSE, 700, "50M")};
    strands.scores = {1, 1};

    DedupParams params;
    // The array holds copies, so regrouping it leaves strands intact for the single_ended check
    // further down.
    SingleReadClusterArray arr{big, one, empty, strands};
    // Even the cluster without reads stays at this point; it is dropped only once a tolerance is
    // set.
    params.regroupSingleClusters(arr, nullptr);
    EXPECT_EQ(arr.size(), 4u);  // tolerance 0 leaves the array alone

    params.coord_tol = 4;
    params.regroupSingleClusters(arr, nullptr);
    // big -> {a,b,c}, {d}; one copied; empty gone; strands -> {f}, {g}.
    ASSERT_EQ(arr.size(), 5u);
    std::vector<std::string> names;
    std::vector<size_t> sizes;
    for (const auto& c : arr) {
        names.push_back(c.name);
        sizes.push_back(c.reads.size());
    }
    // Output follows input order, and the pieces of a split cluster stay together under the name
    // of their parent.
    EXPECT_EQ(names, (std::vector<std::string>{"parent01", "parent01", "single07", "strands", "strands"}));
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 1, 1, 1, 1}));
    EXPECT_EQ(arr[0].umiText, "ACGT");
    EXPECT_EQ(arr[1].umiText, "ACGT");
    EXPECT_EQ(arr[2].id, 7);
    EXPECT_EQ(arr[2].scores, std::vector<int32_t>{9});

    // With single_ended (and no coord_end5_only) the strand is ignored.
    params.single_ended = 1;
    SingleReadClusterArray arr2{strands};
    params.regroupSingleClusters(arr2, nullptr);
    ASSERT_EQ(arr2.size(), 1u);
    EXPECT_EQ(arr2[0].reads.size(), 2u);
}

TEST(ToleranceGrouping, ComponentsEqualBreadthFirstSearch) {
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        // There may be no links at all; maxNode then stays -1 and the expected result is empty.
        int nodes = 1 + (int)(rng() % 200);
        int nlinks = (int)(rng() % 300);
        std::deque<std::pair<int32_t, int32_t>> links;
        std::vector<std::vector<int>> adj(nodes);
        for (int i = 0; i < nlinks; ++i) {
            int a = (int)(rng() % nodes), b = (int)(rng() % nodes);
            links.emplace_back(a, b);
            adj[a].push_back(b);
            adj[b].push_back(a);
        }
        // Nodes up to the largest linked one are vertices, linked or not.
        int maxNode = -1;
        for (const auto& l : links) maxNode = std::max(maxNode, std::max(l.first, l.second));
        std::vector<std::vector<int32_t>> want;
        std::vector<bool> seen(nodes, false);
        // Starting from the lowest unseen node orders the components by their smallest member.
        // With each one sorted as well, the result has a single form that can be compared
        // directly.
        for (int s = 0; s <= maxNode; ++s) {
            if (seen[s]) continue;
            std::vector<int32_t> comp;
            std::queue<int> q;
            q.push(s);
            // Marked when queued, not when taken out, so that a node reached over several links
            // enters the queue once.
            seen[s] = true;
            while (!q.empty()) {
                int x = q.front();
                q.pop();
                comp.push_back(x);
                for (int y : adj[x])
                    if (!seen[y]) seen[y] = true, q.push(y);
            }
            std::sort(comp.begin(), comp.end());
            want.push_back(comp);
        }
        std::vector<std::vector<int32_t>> got;
        ASSERT_EQ(umi_connected_components(links, got), (int32_t)want.size()) << "round " << round;
        ASSERT_EQ(got, want) << "round " << round;
        // Link order does not change the numbering.
        std::shuffle(links.begin(), links.end(), rng);
        for (auto& l : links)
            if (rng() % 2) std::swap(l.first, l.second);
        // got still holds the earlier answer, so the call must replace it rather than add to it.
        umi_connected_components(links, got);
        ASSERT_EQ(got, want) << "round " << round << " shuffled";
    }
}

TEST(ToleranceGrouping, ReferenceSkips) {
    using readstest::RecSpec;
    // Each skip is a half-open reference range. In the third case the soft clip uses no reference,
    // so 10M2D5M runs from 1000 to 1017 and 30N ends at 1047; 5M1I5M then adds 10, as the
    // insertion uses none, and 40N covers 1057 to 1097.
    typedef std::vector<std::pair<int32_t, int32_t>> Skips;
    struct Case {
        const char* cigar;
        int pos;
        Skips skips;
    } cases[] = {
        {"50M", 100, {}},
        {"10M100N20M", 100, {{110, 210}}},
        {"5S10M2D5M30N5M1I5M40N5M3S", 1000, {{1017, 1047}, {1057, 1097}}},
    };
    Skips all;
    std::vector<std::unique_ptr<BAMRead>> owned;
    for (const auto& c : cases) {
        RecSpec s;
        s.pos = c.pos;
        s.cigar = c.cigar;
        owned.push_back(readstest::makeRead(s));
        const BAMRead* r = owned.back().get();
        EXPECT_EQ(has_ref_skip(r), !c.skips.empty()) << c.cigar;
        // Starts with a stray entry to show that the getters clear their output, even for a read
        // without skips.
        Skips v{{1, 2}};
        get_read_ref_skips(r, v);
        EXPECT_EQ(v, c.skips) << c.cigar;
        get_ref_skips(r->cigar, r->ncigar, c.pos, v);
        EXPECT_EQ(v, c.skips) << c.cigar;
        add_read_ref_skips(r, all);
        add_read_ref_skips(r, all);  // nothing twice
    }
    EXPECT_EQ(all, (Skips{{110, 210}, {1017, 1047}, {1057, 1097}}));
    Skips pair;
    get_pair_ref_skips(owned[1].get(), owned[2].get(), pair);
    EXPECT_EQ(pair, all);
    // Without a mate only the skips of the first read remain, and those from the previous call are
    // gone.
    get_pair_ref_skips(owned[1].get(), nullptr, pair);
    EXPECT_EQ(pair, (Skips{{110, 210}}));
}
