// The long-read caller's region assembly over every active region of the
// shared D1 sample: its clips cleaned as the options ask, the truth alleles
// of those regions appear among the events of the trimmed haplotypes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/RegionAssemblyD1.h"
#include "algo/vcall/corvane/Corvane.h"

namespace {

void expectRecall(int assembleMode, const std::vector<std::string>& args = {}) {
    d1asm::expectRecall(assembleMode, "Corvane", args);
}

TEST(CorvaneAssemblyD1, MultiKmerByDefault) { expectRecall(8); }

TEST(CorvaneAssemblyD1, ReadThreading) { expectRecall(0); }

TEST(CorvaneAssemblyD1, FeatureGraph) { expectRecall(2); }

TEST(CorvaneAssemblyD1, CleanedClips) {
    expectRecall(8, {"--trim_str_errors", "1", "--trim_large_insert", "30", "--anchor_thresh", "10"});
}

TEST(CorvaneAssemblyD1, CleanedClipsKeepTheirShapeAndLinks) {
    d1asm::Harness h({"--trim_str_errors", "1", "--trim_large_insert", "30", "--anchor_thresh", "10"}, "Corvane");
    size_t clips = 0, linked = 0, padded = 0;
    for (const d1asm::Stretch& s : d1asm::kD1Stretches) {
        for (const auto& t : h.assemble(s, 4)) {
            const std::vector<ReadClip>& v = t->clips;
            for (const ReadClip& c : v) {
                ++clips;
                ASSERT_LE(c.sloc, c.eloc) << t->region.toString();
                ASSERT_LE(c.soff, c.eoff) << t->region.toString();
                padded += c.headPad || c.tailPad;
                if (!c.mate) continue;
                ++linked;
                ASSERT_TRUE(c.mate >= v.data() && c.mate < v.data() + v.size()) << t->region.toString();
                EXPECT_EQ(c.mate->mate, &c) << t->region.toString();
                EXPECT_STREQ(c.mate->read->name, c.read->name) << t->region.toString();
            }
        }
    }
    EXPECT_GT(clips, 10000u);
    EXPECT_GT(linked, 1000u);
    EXPECT_GT(padded, 100u);
}

}  // namespace
