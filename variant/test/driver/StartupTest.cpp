/*
 * Checks the settings taken from environment variables and the process-wide tables that later
 * stages rely on. The first test reads settings with the variables unset, then with edge-case
 * values, and contrasts that fresh read with the shared copy, which stays fixed. The second looks
 * at global tables and the shared random generator without any set-up call of its own.
 */
#include "driver/Startup.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/GraphDump.h"
#include "base/MTRandom.h"
#include "base/MathUtils.h"
#include "base/RandomPermutations.h"
#include "readdata/Allele.h"

namespace {

TEST(StartupTest, EnvironmentSettings) {
    const char* const names[] = {"debug_local_realign", "skip_group_index", "debug_tag_match", "model_locus_min_depth",
                                 "gs_tag", "debug_polish_sc", "cram_bai_query_merge"};
    // Variables inherited from the caller's shell would otherwise hide the defaults checked below.
    for (const char* n : names) unsetenv(n);
    StartupSettings s = readStartupSettings();
    EXPECT_EQ(s.debug_local_realign, nullptr);
    EXPECT_EQ(s.skip_group_index, 0);
    EXPECT_EQ(s.debug_tag_match, nullptr);
    EXPECT_EQ(s.model_locus_min_depth, nullptr);
    EXPECT_STREQ(s.gs_tag, "XZ");
    EXPECT_EQ(s.cram_bai_query_merge, 0);

    setenv("debug_tag_match", "", 1);
    setenv("gs_tag", "", 1);
    // Leading digits are enough: "12abc" reads as 12, while "yes" has none and reads as 0.
    setenv("skip_group_index", "12abc", 1);
    setenv("cram_bai_query_merge", "yes", 1);
    setenv("model_locus_min_depth", "700", 1);
    s = readStartupSettings();
    EXPECT_NE(s.debug_tag_match, nullptr);  // empty counts as set
    EXPECT_STREQ(s.gs_tag, "");
    EXPECT_EQ(s.skip_group_index, 12);
    EXPECT_EQ(s.cram_bai_query_merge, 0);  // not a number
    EXPECT_STREQ(s.model_locus_min_depth, "700");
    // Read once: later changes do not reach the start-up copy.
    EXPECT_STREQ(startupSettings().gs_tag, startupSettings().gs_tag);
    const StartupSettings& once = startupSettings();
    setenv("gs_tag", "QQ", 1);
    EXPECT_EQ(&startupSettings(), &once);
    EXPECT_STRNE(startupSettings().gs_tag, "QQ");
    for (const char* n : names) unsetenv(n);

    setenv("quandrel_test_int", "abc", 1);
    // The fallback applies only to an unset variable; text that is no number gives 0, not 8192.
    EXPECT_EQ(envIntSetting("quandrel_test_int", 8192), 0);
    unsetenv("quandrel_test_int");
    EXPECT_EQ(envIntSetting("quandrel_test_int", 8192), 8192);
}

// What start-up leaves for the later stages, in place before main.
TEST(StartupTest, ProcessWideTables) {
    EXPECT_EQ(random_permutations[255][0], 169);
    EXPECT_EQ(random_permutations[8][7], 7);
    EXPECT_EQ(factorials[20], 2432902008176640000LL);
    MTRandom fresh(25);
    // Reseeding with -1 gives the same first draw as a new generator seeded with 25.
    segmentation_random.reseed(-1);
    EXPECT_EQ(segmentation_random.nextDouble(), fresh.nextDouble());
    // The comparison used up one draw from the shared generator, so put it back to its starting
    // state.
    segmentation_random.reseed(-1);
    EXPECT_TRUE(segmentation_boundaries.empty());
    EXPECT_TRUE(exponential_variate_table.empty());
    EXPECT_EQ(graph_dump_dir, "");
    EXPECT_EQ(alleleString(SPAN_DEL_ALLELE), "*");
    EXPECT_EQ(EMPTY_ALLELE.length, 0);
    EXPECT_TRUE(EMPTY_STRING_LIST.empty());
}

}  // namespace
