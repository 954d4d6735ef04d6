/*
 * Checks subgroup_all and subgroup_by_seg by comparing their merges with a slow model that works
 * on plain strings. Cluster turns barcodes into library items and reads the resulting groups back,
 * while Reference applies the same rules to text and reports groups in the same form. Items carry
 * their insertion order as id in both, so the two must be filled in the same order for the maps to
 * compare. Within a Cluster the order is add for every barcode, then pack, then the merge under
 * test, then groups. Hand-written cases pin single rules, and random clusters cover the
 * combinations, serially and on a thread pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <random>
#include <string>

#include "TestUtil.h"
#include "algo/dedup/TagStat.h"
#include "algo/umi/SubGroup.h"
#include "algo/umi/UmiTestUtil.h"

namespace {

// A cluster of single-read items: item i's elements are all its own read,
// so the elements items gather tell which items were merged into which.
struct Cluster {
    umitest::Reads reads;
    // The items hold raw pointers into texts and buckets. A deque keeps its elements in place on
    // push_back, whereas a growing vector would move short strings together with their characters
    // and leave barcode dangling.
    std::deque<std::string> texts;
    std::deque<std::vector<BAMRead*>> buckets;
    std::deque<GroupItemSingle> items;
    SmallStringStore store;
    std::map<const BAMRead*, int> idOf;

    void add(const std::string& bc, int count, int flag = 0) {
        BAMRead* r = reads.add("r" + std::to_string(texts.size()), flag, 100, nullptr);
        idOf[r] = (int)texts.size();
        texts.push_back(bc);
        // The bucket holds the same read count times, so its size agrees with the item's count
        // while one read still identifies the item.
        buckets.emplace_back((size_t)count, r);
        items.emplace_back();
        GroupItemSingle& it = items.back();
        it.barcode = texts.back().data();
        it.length = bc.size();
        it.count = it.initial_count = count;
        it.reads = &buckets.back();
    }
    void pack(int seg) {
        std::vector<GroupItem*> p;
        for (auto& it : items) p.push_back(&it);
        pack_barcodes(p, 0, p.size(), store, nullptr, seg);
    }
    // For every original item, the members (ids) it ends up with.
    std::map<int, std::vector<int>> groups() const {
        // An item's reads repeat once per count, so ids are sorted and deduplicated. Keying by the
        // smallest id rather than by the surviving item makes the result independent of which item
        // absorbed which.
        std::map<int, std::vector<int>> g;
        for (const auto& it : items) {
            if (it.empty()) continue;
            std::vector<BAMRead*> b;
            it.gather(b);
            std::vector<int> m;
            for (const BAMRead* r : b) m.push_back(idOf.at(r));
            std::sort(m.begin(), m.end());
            m.erase(std::unique(m.begin(), m.end()), m.end());
            g[m.front()] = m;
        }
        return g;
    }
};

// The rules written out directly on the texts.
struct Reference {
    // An absorbed item stays in the list with count 0 and no members, so indexes remain valid. key
    // is used by bySeg alone and survives from one round to the next.
    struct Item {
        std::string bc, key;
        int count;
        std::vector<int> members;
    };
    std::vector<Item> items;
    int D, L, mode;
    bool dual;

    int dist(int a, int b) const {
        const std::string &x = items[a].bc, &y = items[b].bc;
        const EditDistanceCalc calc{D, L, 1, 0};
        const bool hasN = x.find('N') != std::string::npos || y.find('N') != std::string::npos;
        // Without indels, equally long texts free of N are compared position by position. The
        // other cases go to the calculator, after a composition check when L is positive.
        if (L <= 0 && x.size() == y.size() && !hasN && !x.empty()) {
            int d = 0;
            // Bases are compared as packed: anything but A, C, G, T as A.
            auto code = [](char c) { return c && strchr("CGT", c) ? c : 'A'; };
            for (size_t i = 0; i < x.size(); ++i) d += code(x[i]) != code(y[i]);
            return d;
        }
        // A substitution lowers one base count and raises another, hence the factor 2 on L. The
        // early result is L + 1, which callers compare with D: with L 1 and D 2 it is 2 and still
        // passes.
        if (L > 0 && x.size() == y.size()) {
            BaseComposition cx, cy;
            countBaseComposition(x.data(), (int)x.size(), cx);
            countBaseComposition(y.data(), (int)y.size(), cy);
            if (cx.distance(cy) > 2 * L) return L + 1;
        }
        const bool halves = dual && x.find('-') != std::string::npos && y.find('-') != std::string::npos;
        return calc.distanceDual(x.data(), (int)x.size(), y.data(), (int)y.size(), halves);
    }
    // Ascending order by count, then bytes, then length, so "AC" precedes "ACG" at equal counts.
    // Distinct barcodes never tie, which makes every sort based on it reproducible.
    bool before(int a, int b) const {
        const Item &x = items[a], &y = items[b];
        if (x.count != y.count) return x.count < y.count;
        const int c = memcmp(x.bc.data(), y.bc.data(), std::min(x.bc.size(), y.bc.size()));
        if (c) return c < 0;
        return x.bc.size() < y.bc.size();
    }
    // Keeps one target per source without merging anything yet. A smaller distance wins, and at
    // equal distance the target later in the order wins: at distance 1 a target of count 9
    // replaces one of count 5, but a target of count 50 at distance 2 does not.
    void propose(std::map<int, std::pair<int, int>>& set, int s, int t, int d) const {
        auto it = set.find(s);
        if (it == set.end())
            set[s] = {t, d};
        else if (d < it->second.second || (d == it->second.second && before(it->second.first, t)))
            it->second = {t, d};
    }
    // Collects proposals for one list of candidates, taken by value because it is sorted here.
    // After sorting, scanning from the end meets the largest items first.
    void coop(std::vector<int> idx, std::map<int, std::pair<int, int>>& set) const {
        const int n = (int)idx.size();
        if (n <= 1) return;
        std::sort(idx.begin(), idx.end(), [this](int a, int b) { return before(a, b); });
        if (std::abs(mode) % 10 == 0) {
            std::vector<int> parent(n, -1);
            // A count of 3 needs a parent of at least 2 * 3 - 1 = 5, while a singleton needs only
            // 1 and can join another singleton. Counts ascend, so the scan can stop at the first
            // one that is too small. Parents lie at higher positions, so the links cannot form a
            // cycle.
            for (int i = 0; i < n; ++i)
                for (int k = n - 1; k > i && items[idx[k]].count >= 2 * items[idx[i]].count - 1; --k)
                    if (dist(idx[i], idx[k]) <= D) {
                        parent[i] = k;
                        break;
                    }
            for (int i = 0; i < n; ++i) {
                if (parent[i] < 0 || !items[idx[i]].count) continue;
                int root = parent[i];
                while (parent[root] >= 0) root = parent[root];
                // The proposal carries the distance to the root, which may exceed D. AAAA(1),
                // AAAC(3), AACC(10) with D 1 link step by step, and AAAA is proposed to AACC at
                // distance 2.
                propose(set, idx[i], idx[root], dist(idx[i], idx[root]));
            }
            return;
        }
        // Zero counts sort first, so an item absorbed in an earlier bySeg round ends the search
        // for its whole run here.
        if (items[idx[0]].count != 1) return;
        int j = 0;
        while (j + 1 < n && items[idx[j + 1]].count == 1) ++j;
        // j is the last singleton. A negative mode stops the target scan above j, so singletons
        // cannot absorb; otherwise it goes down to the item just after i. The first target within
        // D is taken even if a smaller one is closer.
        for (int i = j; i >= 0; --i)
            for (int k = n - 1; k >= (mode < 0 ? j + 1 : i + 1); --k) {
                if (!items[idx[k]].count) continue;
                const int d = dist(idx[i], idx[k]);
                if (d <= D) {
                    propose(set, idx[i], idx[k], d);
                    break;
                }
            }
    }
    void apply(const std::map<int, std::pair<int, int>>& set) {
        std::vector<int> src;
        for (const auto& e : set) src.push_back(e.first);
        // The order is settled before any count changes. Sources go lowest first, so content moves
        // up a chain: with AAAA to AAAC and AAAC to AACC, AAAC has count 2 when it is moved and
        // AACC ends with 3. In reverse, AAAC would already be empty and AAAA would stay alone.
        std::sort(src.begin(), src.end(), [this](int a, int b) { return before(a, b); });
        for (int s : src) {
            Item &a = items[s], &b = items[set.at(s).first];
            if (!a.count || !b.count) continue;
            b.count += a.count;
            b.members.insert(b.members.end(), a.members.begin(), a.members.end());
            a.count = 0;
            a.members.clear();
        }
    }
    void all() {
        std::map<int, std::pair<int, int>> set;
        std::vector<int> idx;
        for (size_t i = 0; i < items.size(); ++i) idx.push_back((int)i);
        coop(idx, set);
        apply(set);
    }
    // Runs of equal packed text outside the segment (non-ACGT packs as A,
    // padding to whole segments); a barcode ending before the segment keeps
    // its previous key.
    void bySeg(size_t maxLen, size_t seg) {
        // One round per segment: maxLen 20 with seg 8 gives r 0 to 2. maxLen must be at least 1,
        // since the subtraction is unsigned. Texts that differ in one segment share a key in that
        // segment's round.
        for (size_t r = 0; r <= (maxLen - 1) / seg; ++r) {
            std::map<std::string, std::vector<int>> runs;
            for (size_t i = 0; i < items.size(); ++i) {
                Item& it = items[i];
                // Rounds up to whole segments, so 10 bases with seg 8 become 16. Barcodes of
                // different length can therefore land in the same run.
                const size_t padded = (it.bc.size() + seg - 1) / seg * seg;
                if (padded > r * seg) {
                    std::string code(padded, 'A');
                    for (size_t k = 0; k < it.bc.size(); ++k)
                        code[k] = it.bc[k] && strchr("ACGT", it.bc[k]) ? it.bc[k] : 'A';
                    it.key = code.substr(0, r * seg) + code.substr(std::min(padded, (r + 1) * seg));
                }
                runs[it.key].push_back((int)i);
            }
            // Proposals from all runs of a round are gathered before any is applied, so runs do
            // not see each other's merges, but the next round works with the new counts.
            std::map<int, std::pair<int, int>> set;
            for (const auto& run : runs) coop(run.second, set);
            apply(set);
        }
    }
    std::map<int, std::vector<int>> groups() const {
        std::map<int, std::vector<int>> g;
        for (const Item& it : items) {
            if (it.members.empty()) continue;
            std::vector<int> m = it.members;
            std::sort(m.begin(), m.end());
            g[m.front()] = m;
        }
        return g;
    }
};

// Needs a non-empty string, because the position is taken modulo its size. The new base may equal
// the old one, and a dash can be overwritten, so a dual barcode may lose its separator. Deletion
// spares the last character, which keeps the result usable for another call.
std::string mutate(std::mt19937& rng, std::string s, bool indels) {
    const int what = (int)(rng() % (indels ? 4 : 2));
    const size_t p = rng() % s.size();
    if (what == 0) s[p] = "ACGT"[rng() % 4];
    if (what == 1) s[p] = rng() % 8 ? "ACGT"[rng() % 4] : 'N';
    if (what == 2 && s.size() > 1) s.erase(p, 1);
    if (what == 3) s.insert(p, 1, "ACGT"[rng() % 4]);
    return s;
}

// Distinct barcodes around a few true UMIs; many singletons.
std::vector<std::pair<std::string, int>> randomCluster(std::mt19937& rng, int nItems, int len, bool indels,
                                                       bool dual) {
    // The map drops repeats, keeping the first count drawn, and returns barcodes sorted by text,
    // so ids follow alphabetical order.
    std::map<std::string, int> out;
    std::vector<std::string> truth;
    for (int t = 0; t < 1 + nItems / 20; ++t) {
        std::string s;
        for (int i = 0; i < len; ++i) s += "ACGT"[rng() % 4];
        if (dual) s[len / 2] = '-';
        truth.push_back(s);
    }
    // Short barcodes may not offer enough distinct variants, so attempts are capped and the result
    // can be smaller than nItems.
    for (int guard = 0; (int)out.size() < nItems && guard < nItems * 20; ++guard) {
        std::string s = truth[rng() % truth.size()];
        for (int e = (int)(rng() % 3); e > 0; --e) s = mutate(rng, s, indels);
        const int count = rng() % 2 ? 1 : 1 + (int)(rng() % 50);
        out.emplace(s, count);
    }
    return std::vector<std::pair<std::string, int>>(out.begin(), out.end());
}

} // namespace

TEST(SubGroup, Cases) {
    typedef std::vector<std::pair<std::string, int>> Items;
    typedef std::map<int, std::vector<int>> Groups;
    struct Case {
        const char* what;
        Items items;
        // flag is the SAM flag given to each read; 1 marks it as paired, which selects merging at
        // once instead of through the set.
        int mode, D, flag;
        Groups want;
    } cases[] = {
        {"g-match 3 into 5", {{"AAAA", 3}, {"AAAC", 5}}, 0, 1, 0, {{0, {0, 1}}}},
        {"g-match 3 not into 4", {{"AAAA", 3}, {"AAAC", 4}}, 0, 1, 0, {{0, {0}}, {1, {1}}}},
        {"g-match singletons: the later absorbs", {{"AAAC", 1}, {"AAAA", 1}}, 10, 1, 0, {{0, {0, 1}}}},
        {"g-match chain to the root", {{"AAAA", 1}, {"AAAC", 3}, {"AACC", 10}}, 90, 1, 0, {{0, {0, 1, 2}}}},
        {"singletons into singletons", {{"AAAA", 1}, {"AAAC", 1}, {"AAAG", 1}}, 1, 1, 0, {{0, {0, 1, 2}}}},
        {"only non-singletons absorb", {{"AAAA", 1}, {"AAAC", 1}, {"AAAG", 1}}, -1, 1, 0,
         {{0, {0}}, {1, {1}}, {2, {2}}}},
        {"the largest acceptable, not the closest", {{"AAAA", 1}, {"AAAC", 2}, {"AACC", 9}}, 91, 2, 0,
         {{0, {0, 2}}, {1, {1}}}},
        // Through the set, W travels with X into Y; pairs merge at once and
        // W no longer finds the emptied X.
        {"reads: through the set", {{"AAAA", 1}, {"AAAC", 1}, {"AACC", 1}}, 1, 1, 0, {{0, {0, 1, 2}}}},
        {"pairs: at once", {{"AAAA", 1}, {"AAAC", 1}, {"AACC", 1}}, 1, 1, 1, {{0, {0}}, {1, {1, 2}}}},
    };
    for (const Case& c : cases) {
        Cluster cl;
        for (const auto& it : c.items) cl.add(it.first, it.second, c.flag);
        cl.pack(8);
        MatchModel m;
        m.maxDist = c.D;
        m.mode = c.mode;
        m.dist.calc = EditDistanceCalc{c.D, 0, 1, 0};
        TagMatchList report;
        subgroup_all(m, cl.items, &report, nullptr);
        Groups want = c.want;
        // The group is keyed by its smallest member.
        EXPECT_EQ(cl.groups(), want) << c.what;
    }
    // An emptied lowest item stops singleton absorption for its list.
    Cluster cl;
    // AAAA and AAAG are one base apart and would merge under mode 1. Emptying AAAC by hand, both
    // bucket and count, puts a zero at the front of the sorted list, so they stay separate.
    cl.add("AAAA", 1);
    cl.add("AAAC", 2);
    cl.add("AAAG", 1);
    cl.pack(8);
    cl.buckets[1].clear();
    cl.items[1].count = 0;
    MatchModel m;
    m.mode = 1;
    m.dist.calc = EditDistanceCalc{1, 0, 1, 0};
    subgroup_all(m, cl.items, nullptr, nullptr);
    EXPECT_EQ(cl.groups(), (std::map<int, std::vector<int>>{{0, {0}}, {2, {2}}}));
}

// Random clusters against the rules written out, for every mode, distance,
// Levenshtein bound and duplex setting, serial and with every path cut into
// tasks of one unit.
TEST(SubGroup, RandomClustersFollowTheRules) {
    // The fixed seed makes a failing round repeatable. Adding or reordering draws changes all
    // later clusters.
    std::mt19937 rng(2024);
    testutil::Pool pool(8);
    SubgroupSwitches tiny;
    tiny.coopGroupSize = 1;
    tiny.coopStepSize = 1;
    tiny.bySegStepSize = 1;
    int merged = 0;
#if defined(__SANITIZE_THREAD__)
    const int rounds = 24;  // every mode four times, the large cluster of round 7 among them
#else
    const int rounds = 120;
#endif
    for (int round = 0; round < rounds; ++round) {
        const int modes[] = {0, 1, -1, 10, 90, 91};
        const int mode = modes[round % 6];
        const int D = 1 + (int)(rng() % 2);
        const int L = (int)(rng() % 3);
        const bool dual = rng() % 4 == 0;
        // Segment keys find pairs that differ inside a single segment. Two substitutions may fall
        // into two segments, and an indel shifts everything after it, so this path is exercised
        // with D 1 and no indels.
        const bool seg = L == 0 && D == 1 && rng() % 2;
        const int len = 6 + (int)(rng() % 57);  // at most 64 bases after two insertions
        const int nItems = round == 7 ? 2000 : 1 + (int)(rng() % 300);
        const auto spec = randomCluster(rng, nItems, len, L > 0, dual);
        Reference ref{{}, D, L, mode, dual};
        size_t maxLen = 0;
        for (size_t i = 0; i < spec.size(); ++i) {
            // The id is the position in spec, the same number Cluster::add assigns when it walks
            // spec below.
            ref.items.push_back({spec[i].first, "", spec[i].second, {(int)i}});
            maxLen = std::max(maxLen, spec[i].first.size());
        }
        const int segWidth = segment_width(maxLen);
        if (seg)
            ref.bySeg(maxLen, (size_t)segWidth);
        else
            ref.all();
        const auto want = ref.groups();
        // Each merge removes exactly one group, so this difference is the number of merges and
        // also the expected number of report records.
        merged += (int)(spec.size() - want.size());
        for (int run = 0; run < 2; ++run) {
            // Merging alters the items, so the serial and the pooled run each build a fresh
            // cluster.
            Cluster cl;
            for (const auto& it : spec) cl.add(it.first, it.second);
            cl.pack(segWidth);
            MatchModel m;
            m.maxDist = D;
            m.mode = mode;
            m.dist.levenshtein = L;
            m.dist.dual = dual;
            // The limits are stated twice, in the model and in its calculator, and must agree with
            // the D and L given to Reference.
            m.dist.calc = EditDistanceCalc{D, L, 1, 0};
            if (run) m.switches = &tiny;
            thread_coop* p = run ? &pool.pool : nullptr;
            TagMatchList report;
            if (seg)
                subgroup_by_seg(m, cl.items, &report, p, maxLen, segWidth);
            else
                subgroup_all(m, cl.items, &report, p);
            ASSERT_EQ(cl.groups(), want) << "round " << round << " mode " << mode << " D " << D << " L " << L
                                         << " dual " << dual << " seg " << seg << (run ? " tasks" : " serial");
            EXPECT_EQ(report.size(), spec.size() - want.size()) << "round " << round;
        }
    }
    // The clusters are not trivial: many items get merged.
    EXPECT_GT(merged, 2000 * rounds / 120);
}

// Pairs merge at once inside the segment tasks, several runs at a time
// into one report list: the same groups and reports as on one thread (and
// the report lock is what the ThreadSanitizer run checks).
TEST(SubGroup, PairedMergesInParallelSegmentTasks) {
    std::mt19937 rng(67);
    testutil::Pool pool(8);
    SubgroupSwitches tiny;
    tiny.coopGroupSize = 1;
    tiny.coopStepSize = 1;
    tiny.bySegStepSize = 1;
    size_t reports = 0;
    for (int round = 0; round < 12; ++round) {
        const int mode = round % 2 ? -1 : 1;
        const auto spec = randomCluster(rng, 1500, 12 + (int)(rng() % 20), false, false);
        size_t maxLen = 0;
        for (const auto& it : spec) maxLen = std::max(maxLen, it.first.size());
        const int segWidth = segment_width(maxLen);
        std::map<int, std::vector<int>> groups[2];
        // Tasks may append their reports in varying order, so records are compared as a multiset,
        // which ignores order but keeps duplicates.
        std::multiset<std::pair<int32_t, int32_t>> records[2];
        for (int run = 0; run < 2; ++run) {
            Cluster cl;
            // The paired flag makes merges take effect immediately. Reference models only the
            // deferred form, so the serial run serves as the expectation here.
            for (const auto& it : spec) cl.add(it.first, it.second, 0x1);
            cl.pack(segWidth);
            MatchModel m;
            m.maxDist = 1;
            m.mode = mode;
            m.dist.calc = EditDistanceCalc{1, 0, 1, 0};
            if (run) m.switches = &tiny;
            TagMatchList report;
            subgroup_by_seg(m, cl.items, &report, run ? &pool.pool : nullptr, maxLen, segWidth);
            groups[run] = cl.groups();
            for (const TagMatchRecord& r : report) records[run].insert({r.distance, r.target_size});
        }
        ASSERT_EQ(groups[0], groups[1]) << "round " << round;
        EXPECT_TRUE(records[0] == records[1]) << "round " << round;
        reports += records[0].size();
    }
    // Ensures that the comparisons above were not between nearly empty reports.
    EXPECT_GT(reports, 1000u);
}

TEST(SubGroup, SegmentWidthKeepsKeysInOneWord) {
    // The lengths sit on both sides of each switch. At two bits per base, 40 bases in segments of
    // 8 leave 4 * 8 * 2 = 64 bits outside one segment; 41 bases would leave 80, so the width grows
    // to 16. Likewise 49 bases at width 16 would leave 96, while width 32 leaves 64.
    const std::pair<uint64_t, int32_t> cases[] = {{1, 8}, {40, 8}, {41, 16}, {48, 16}, {49, 32}, {64, 32}};
    for (const auto& c : cases) {
        EXPECT_EQ(segment_width(c.first), c.second) << c.first;
        // All segments but one fit the 64-bit key.
        const uint64_t segs = (c.first + c.second - 1) / c.second;
        EXPECT_LE((segs - 1) * (uint64_t)c.second * 2, 64u) << c.first;
    }
}
