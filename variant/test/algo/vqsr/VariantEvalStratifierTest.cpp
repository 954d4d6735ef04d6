#include "algo/vqsr/VariantEvalStratifier.h"

#include <gtest/gtest.h>

#include "VariantEvalTestUtil.h"

using namespace vareval;

namespace {

std::vector<size_t> visits(const std::vector<std::vector<bool>>& bits) {
    std::vector<size_t> out;
    forEachStateCombination(bits, [&out](size_t c) { out.push_back(c); });
    return out;
}

} // namespace

TEST(VariantEvalStratifierTest, CombinationsInSlotOrder) {
    // Comparison tracks comp and dbsnp, one evaluation track.
    EXPECT_EQ(visits({{1, 1}, {1}, {1}, {1, 1, 1}}), (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    // (dbsnp, eval, none, novel) is combination 5: slots 40 to 47.
    EXPECT_EQ(visits({{0, 1}, {1}, {1}, {1, 0, 1}}), (std::vector<size_t>{3, 5}));
    EXPECT_EQ(visits({{0, 1}, {1}, {1}, {1, 0, 1}}).back() * 8 + 7, 47u);
    // Mixed radix: the last stratifier varies fastest.
    EXPECT_EQ(visits({{1, 0, 1}, {1, 1}, {1}, {0, 1, 1}}), (std::vector<size_t>{1, 2, 4, 5, 13, 14, 16, 17}));
    // No set bit, or no state at all: nothing.
    EXPECT_TRUE(visits({{}, {1}, {1}, {1, 1, 1}}).empty());
    EXPECT_TRUE(visits({{1}, {0}, {1}, {1, 1, 1}}).empty());
}

TEST(VariantEvalStratifierTest, PairsClassified) {
    vevaltest::Records recs;
    const std::vector<std::string> comps{"comp", "dbsnp"}, evals{"eval"};
    const std::set<int> known{1};
    const CompRod compRod(comps);
    const EvalRod evalRod(evals);
    const JexlExpression jexl;
    const Novelty novelty(known);
    EXPECT_EQ(novelty.states(), (std::vector<std::string>{"all", "known", "novel"}));
    EXPECT_EQ(jexl.states(), std::vector<std::string>{"none"});

    struct Case {
        bool eval, comp;
        int compTrack;
        std::vector<bool> novelty;
    } cases[] = {
        {true, true, 1, {1, 1, 0}},   // both records, known track
        {true, true, 0, {1, 0, 1}},   // both records, track not known
        {true, false, 1, {1, 0, 1}},  // no comparison record
        {false, true, 1, {1, 0, 1}},  // no evaluation record
    };
    for (const Case& c : cases) {
        RecordPair p{c.eval ? recs.site("A", "G", "", "PASS", 0) : RecordView(nullptr, 0),
                     c.comp ? recs.site("A", "G", "", "PASS", c.compTrack) : RecordView(nullptr, c.compTrack)};
        std::vector<bool> bits;
        novelty.classify(p, bits);
        EXPECT_EQ(bits, c.novelty) << c.eval << c.comp << c.compTrack;
        compRod.classify(p, bits);
        EXPECT_EQ(bits, (std::vector<bool>{c.compTrack == 0, c.compTrack == 1}));
        evalRod.classify(p, bits);
        EXPECT_EQ(bits, std::vector<bool>{true});
        jexl.classify(p, bits);
        EXPECT_EQ(bits, std::vector<bool>{true});
    }
}
