// Template choice of the pair realignment: the medoid signatures, the
// overlap and quality rules, the 200-candidate bound and the ties.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "algo/umi/UmiTemplateChoice.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadsTestUtil.h"

namespace {

struct Pairs {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<std::pair<BAMRead*, BAMRead*>> pairs;
    BAMRead* read(const std::string& name, int flag, int pos, const std::string& cigar, int qual) {
        readstest::RecSpec s;
        s.name = name;
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        std::vector<uint32_t> c = readstest::parseCigar(cigar);
        s.qual.assign((size_t)cigar_query_len((int)c.size(), c.data()), (uint8_t)qual);
        readstest::BamPtr b = readstest::makeRecord(s);
        owned.emplace_back(new BAMRead(b.get(), nullptr, 0));
        return owned.back().get();
    }
    // A forward first read and a reverse second read.
    void add(int pos1, const std::string& c1, int pos2, const std::string& c2, int qual) {
        const std::string n = "p" + std::to_string(pairs.size());
        pairs.push_back({read(n, 0x41, pos1, c1, qual), read(n, 0x91, pos2, c2, qual)});
    }
};

TEST(UmiTemplateChoice, EmptyListAndEmptySignatures) {
    Pairs g;
    int N = -1, flag = -1;
    auto t = choose_template_pair(g.pairs, N, flag);
    EXPECT_EQ(N, 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(t.first, nullptr);
    EXPECT_EQ(t.second, nullptr);

    std::vector<AlignmentSignature> sigs(3);
    std::vector<int> m;
    EXPECT_EQ(select_medoid_signatures(sigs, m), 1);
    EXPECT_EQ(m, (std::vector<int>{0, 1, 2}));

    // Overlapping pairs whose reads have no CIGAR operations: nothing to
    // realign only when every pair overlaps.
    g.add(100, "100M", 150, "100M", 30);
    g.add(100, "100M", 150, "100M", 30);
    for (auto& o : g.owned) o->ncigar = 0;
    t = choose_template_pair(g.pairs, N, flag);
    EXPECT_EQ(N, 2);
    EXPECT_EQ(flag, 1);
    g.add(100, "100M", 500, "100M", 30);
    g.owned[4]->ncigar = g.owned[5]->ncigar = 0;
    t = choose_template_pair(g.pairs, N, flag);
    EXPECT_EQ(N, 2);
    EXPECT_EQ(flag, 0);
}

TEST(UmiTemplateChoice, MedoidKeyOrdersClipsThenDistanceThenClipLengthThenOps) {
    Pairs g;
    struct Case {
        std::vector<std::string> cigars;  // forward reads at 100
        std::vector<int> medoids;
    } cases[] = {
        // The odd shape out lies farther from the others.
        {{"100M", "100M", "50M2D50M"}, {0, 1}},
        // A forward read clipped at its start loses to any unclipped one.
        {{"5S95M", "5S95M", "100M"}, {2}},
        // Equal distances: the shorter total clip, then fewer operations.
        {{"3S97M", "2S98M"}, {1}},
        {{"50M1I49M", "100M"}, {1}},
        {{"100M", "100M"}, {0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<AlignmentSignature> sigs(c.cigars.size());
        for (size_t i = 0; i < c.cigars.size(); ++i) add_alignment_signature(*g.read("r", 0, 100, c.cigars[i], 30), sigs[i]);
        std::vector<int> m;
        EXPECT_EQ(select_medoid_signatures(sigs, m), 0);
        EXPECT_EQ(m, c.medoids) << c.cigars[0] << " ...";
    }
    // Keys: start + length x 2^32, negated unless I or S; hard clips left out.
    AlignmentSignature s;
    add_alignment_signature(*g.read("r", 0x10, 100, "2H3S10M2I5M4D6M1S", 30), s);
    const int64_t k = int64_t(1) << 32;
    std::vector<int64_t> want{100 + 3 * k, -(100 + 10 * k), 110 + 2 * k, -(110 + 5 * k), -(115 + 4 * k),
                              -(119 + 6 * k), 125 + k};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(s.keys, want);
    EXPECT_EQ(s.fwdHeadClip, 0);
    EXPECT_EQ(s.revTailClip, 1);
    EXPECT_EQ(s.leadClips, 3);
    EXPECT_EQ(s.trailClips, 1);
}

TEST(UmiTemplateChoice, OverlapThenQualityWithTheWalkersRules) {
    // Pair 1 overlaps most but has the lowest qualities: it raises the bar
    // without being chosen, so pair 2 (more overlap and better qualities
    // than pair 0) never gets a look and pair 0 stays.
    Pairs g;
    g.add(1000, "100M", 1050, "100M", 30);
    g.add(1001, "100M", 1021, "100M", 20);
    g.add(1002, "100M", 1042, "100M", 40);
    int N, flag;
    auto t = choose_template_pair(g.pairs, N, flag);
    EXPECT_EQ(N, 3);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(t.first, g.pairs[0].first);
    EXPECT_EQ(t.second, g.pairs[0].second);

    // Ties in quality keep the earlier pair; a pair that does not overlap
    // takes no part.
    Pairs h;
    h.add(1000, "100M", 5000, "100M", 40);
    h.add(1000, "100M", 1050, "100M", 30);
    h.add(1000, "100M", 1050, "100M", 30);
    t = choose_template_pair(h.pairs, N, flag);
    EXPECT_EQ(N, 2);
    EXPECT_EQ(t.first, h.pairs[1].first);

    // Without overlaps each slot picks its read; ties keep the earlier one.
    Pairs n;
    n.add(1000, "100M", 5000, "100M", 30);
    n.add(1000, "100M", 5000, "100M", 30);
    n.add(1000, "100M", 5000, "100M", 35);
    n.pairs[2].first = n.read("x", 0x41, 1000, "100M", 20);
    t = choose_template_pair(n.pairs, N, flag);
    EXPECT_EQ(N, 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(t.first, n.pairs[0].first);
    EXPECT_EQ(t.second, n.pairs[2].second);
}

TEST(UmiTemplateChoice, TheTwoHundredFirstCandidateIsNeverChosen) {
    Pairs g;
    for (int i = 0; i < 200; ++i) g.add(1000, "100M", 1050, "100M", 20);
    g.add(1000, "100M", 1050, "100M", 40);
    int N, flag;
    auto t = choose_template_pair(g.pairs, N, flag);
    EXPECT_EQ(N, 201);
    EXPECT_EQ(t.first, g.pairs[0].first);
    // Up to 200 it is.
    g.pairs.erase(g.pairs.begin());
    t = choose_template_pair(g.pairs, N, flag);
    EXPECT_EQ(t.first, g.pairs[199].first);
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
TEST(UmiTemplateChoice, WarmChoicesAllocateNothingWhateverTheGroupSizes) {
    // Overlapping and non-overlapping groups of different sizes, each shape
    // with indels and clips: once every size has been seen, no choice takes
    // memory, also after a smaller group (the signature list only grows).
    Pairs big, small, apart;
    for (int i = 0; i < 9; ++i)
        big.add(1000 + i, i % 3 ? "40M2D60M" : "5S95M", 1040 + i, i % 2 ? "100M" : "60M1I39M", 30 + i);
    for (int i = 0; i < 3; ++i) small.add(1000, "100M", 1030, "50M3I47M", 25 + i);
    for (int i = 0; i < 6; ++i) apart.add(1000, i % 2 ? "3S97M" : "100M", 5000, "30M5D70M", 30 - i);
    const std::vector<const Pairs*> groups = {&big, &small, &apart};
    int N, flag;
    std::vector<std::pair<BAMRead*, BAMRead*>> chosen;
    for (const Pairs* g : groups) chosen.push_back(choose_template_pair(g->pairs, N, flag));
    const long before = testutil::allocationCount();
    for (int round = 0; round < 10; ++round)
        for (size_t k = 0; k < groups.size(); ++k) {
            const auto t = choose_template_pair(groups[k]->pairs, N, flag);
            EXPECT_EQ(t, chosen[k]) << "group " << k;
        }
    EXPECT_EQ(testutil::allocationCount() - before, 0);
}
#endif

}  // namespace
