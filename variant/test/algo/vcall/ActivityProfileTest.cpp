// Activity detection of the haplotype caller on small BAMs: which positions
// carry non-reference evidence, what a base adds, and the probability and
// soft-clip spread of active positions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/vcall/HaplotyperFixture.h"

namespace {

using hcfixture::R;

class ActivityProfile : public hcfixture::Fixture {};

char other(char c) { return c == 'A' ? 'C' : 'A'; }

TEST_F(ActivityProfile, DeepReferenceIsNeverActive) {
    std::vector<R> rs(60, R{100});
    load(rs, {"--emit_mode", "gvcf"});
    activity(0, 400);
    EXPECT_EQ(depth(0, 150), 60);
    EXPECT_FALSE(marked(0, 150));
    engine->calcActivity(0, 400, engine->values.data(), engine->counts.data());
    for (Locus p = 0; p < 400; ++p) EXPECT_EQ(engine->values[p], 0.0) << p;
}

TEST_F(ActivityProfile, BasesNextToIndelsAndDeletions) {
    load({R{100, "50M2D50M"}, R{300, "50M2I48M"}});
    const RefConfTable& t = stage->refConf;
    activity(0, 600);
    // Matching bases next to an event count as non-reference.
    for (Locus p : {149u, 152u, 349u, 350u}) EXPECT_TRUE(marked(0, p)) << p;
    for (Locus p : {148u, 153u, 348u, 351u}) EXPECT_FALSE(marked(0, p)) << p;
    // A deletion is a quality-30 non-reference observation.
    EXPECT_TRUE(marked(0, 150));
    EXPECT_EQ(depth(0, 150), 1);
    const double* g = engine->likelihoodsAt(0, 150, 3);
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(g[j], t.rowB(30)[2 - j]) << j;
    // A window cutting the segment before the deletion: its last base is no
    // neighbour of the deletion.
    activity(100, 149);
    EXPECT_FALSE(marked(100, 148));
}

TEST_F(ActivityProfile, QualityFloorsAndDeletionsAtHighFloors) {
    std::map<int, char> sub = {{220, other(ref[220])}};
    const R lowMismatch{200, "100M", sub, '?', 0, -1, 0, {{20, '+'}}};  // Q10 at 220
    load({lowMismatch, R{400, "50M2D50M"}}, {"--min_base_qual", "10"});
    activity(0, 600);
    EXPECT_EQ(depth(0, 220), 1);
    EXPECT_FALSE(marked(0, 220));
    const double* g = engine->likelihoodsAt(0, 220, 3);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(g[j], 0.0);
    load({R{400, "50M2D50M"}}, {"--min_base_qual", "30"});
    activity(0, 600);
    EXPECT_FALSE(marked(0, 450));
    EXPECT_EQ(engine->likelihoodsAt(0, 450, 3)[0], 0.0);
    EXPECT_EQ(depth(0, 450), 1);
}

TEST_F(ActivityProfile, SoftClipSpreadAndProbability) {
    // 8 soft-clipped bases of quality 30, a mismatch at the first aligned base.
    R clipped{200, "8S92M", {{200, other(ref[200])}}};
    load({clipped, clipped}, {"--emit_mode", "gvcf"});
    activity(0, 600);
    EXPECT_TRUE(marked(0, 200));
    EXPECT_DOUBLE_EQ(engine->values[200], 8.0);
    engine->calcActivity(0, 600, engine->values.data(), engine->counts.data());
    EXPECT_GT(engine->values[200], 0.9);
    EXPECT_LT(engine->values[200], 1.0);
    EXPECT_EQ(engine->counts[200], 8);
    EXPECT_FALSE(marked(0, 200));  // cleared
    EXPECT_EQ(engine->values[201], 0.0);
}

TEST_F(ActivityProfile, AdapterWindowOfShortFragments) {
    // A forward read of a pair whose mate is reverse, both mapped.
    const R shortInsert{1000, "100M", {}, '?', 0x1 | 0x20, 1000, 80};
    const R longInsert{1000, "100M", {}, '?', 0x1 | 0x20, 1000, 150};
    load({shortInsert});
    activity(900, 1200);
    EXPECT_EQ(depth(900, 1079), 1);
    EXPECT_EQ(depth(900, 1080), 0);
    load({longInsert});
    activity(900, 1200);
    EXPECT_EQ(depth(900, 1080), 1);
    EXPECT_EQ(depth(900, 1099), 1);
}

TEST_F(ActivityProfile, HaploidStillHasThreeValues) {
    load({R{100, "100M", {{150, other(ref[150])}}}}, {"--ploidy", "1"});
    activity(0, 300);
    const double* g = engine->likelihoodsAt(0, 150, 3);
    const double* row = stage->refConf.rowB(30);
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(g[j], row[2 - j]) << j;
    EXPECT_NE(g[2], 0.0);
}

// The driver cuts shards where a reader starting the stage's lead before
// them seeks to an index window's start: the lead is where an engine starts
// reading, whichever of the tracker's lookahead and the region extension
// reaches further, clamped at the contig's start.
TEST_F(ActivityProfile, ShardLeadIsHowFarBeforeItsShardAnEngineReads) {
    const struct {
        const char* stage;
        std::vector<std::string> args;
    } cases[] = {{"Haplotyper", {}},
                 {"Haplotyper", {"--region_extension", "300"}},
                 {"Haplotyper", {"--region_extension", "-20"}},
                 {"Corvane", {}},
                 {"Corvane", {"--region_extension", "400"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + (c.args.empty() ? "" : " " + c.args[1]));
        stageName = c.stage;
        load({R{100}}, c.args);
        ctx.mode = kModeTraversal;
        ctx.tempDir = dir.path;
        stage->init();
        const Locus lead = stage->shardLead();
        ASSERT_GE(lead, engine->tracker.lookahead());
        if (!c.args.empty()) EXPECT_GE(lead, Locus(std::max(0, std::stoi(c.args[1]))));
        for (Locus start : {Locus(0), lead / 2, lead, lead + 1, Locus(1200)}) {
            SCOPED_TRACE(start);
            ctx.shard.start = start;
            ctx.shard.end = start + 500;
            engine->init();
            EXPECT_EQ(engine->start, start > lead ? start - lead : 0);
        }
    }
}

}  // namespace
