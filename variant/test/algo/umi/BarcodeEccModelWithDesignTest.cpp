/*
 * Checks how observed barcodes are corrected to a set of design barcodes. The set is either given
 * outright or picked from counted barcodes, and both ways log the smallest distance between design
 * barcodes as ed_min. Lookups on the filled model then return the design barcode one substitution
 * away, or the text itself when none is that close.
 */
#include <gtest/gtest.h>

#include <string>

#include "algo/umi/BarcodeEccModelWithDesign.h"

// AAAC is one substitution from both AAAA and AACC, so the order of the design list decides. A
// distance of 1 between design barcodes makes the build fail. With no pair of equal length to
// compare, ed_min stays at the largest int32 value.
TEST(BarcodeEccModelWithDesign, DesignMaps) {
    struct Case {
        std::vector<const char*> design;
        bool ok;
        const char* log;
        std::vector<std::pair<const char*, const char*>> lookups;  // text -> corrected
    } cases[] = {
        {{"AAAA", "CCCC"}, true, "ed_min = 4\n", {{"AAAC", "AAAA"}, {"ANAA", "AAAA"}, {"CCCC", "CCCC"}, {"GGGG", "GGGG"}}},
        // A variant of both goes to the earlier design barcode.
        {{"AAAA", "AACC"}, true, "ed_min = 2\n", {{"AAAC", "AAAA"}, {"AACG", "AACC"}, {"ANCC", "AACC"}}},
        {{"AACC", "AAAA"}, true, "ed_min = 2\n", {{"AAAC", "AACC"}}},
        {{"AAAA", "AAAC", "GGGG"}, false, "ed_min = 1\n", {}},
        // Only barcodes of the first one's length are compared.
        {{"AAAA", "AAAAC"}, true, "ed_min = 2147483647\n", {{"AAAT", "AAAA"}}},
    };
    for (const Case& c : cases) {
        BarcodeECCModelWithDesign m("RX");
        testing::internal::CaptureStderr();
        EXPECT_EQ(build_design_map(m, c.design), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        for (const auto& l : c.lookups) EXPECT_STREQ(m.lookup(l.first), l.second) << l.first;
    }
}

// The logged k_min is the zero-based index of the last count below the jump, here 2 with count 3.
// AAAA and CCCC above it become the design, hence ed_min = 4.
TEST(BarcodeEccModelWithDesign, SelectByLargestJump) {
    BarcodeECCModelWithDesign m("RX");
    // Square-root ratios 1.41, 1.22, 5.77, 1.10: the jump is after count 3.
    const std::vector<std::pair<int64_t, const char*>> counted = {
        {1, "AAAC"}, {2, "AACA"}, {3, "ACAA"}, {100, "AAAA"}, {120, "CCCC"}};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(select_design_barcodes(m, counted));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "k_min = 2 cnt = 3\ned_min = 4\n");
    EXPECT_STREQ(m.lookup("ACAA"), "AAAA");
    EXPECT_STREQ(m.lookup("CCCG"), "CCCC");
    // Each half of a duplex value on its own; the suffix stays.
    char buf[64];
    struct Comp {
        const char* in;
        const char* out;
        bool same;
    } comps[] = {
        {"AAAC-CCCA-1", "AAAA-CCCC-1", false},
        {"AAAA-CCCG-0", "AAAA-CCCC-0", false},
        {"GGGG-TTTT-0", "GGGG-TTTT-0", true},
        {"AAAC-1", "AAAA-1", false},
        {"AAAC", "AAAA", false},
    };
    for (const Comp& c : comps) {
        const char* got = m.lookupComposite(c.in, buf);
        EXPECT_STREQ(got, c.out) << c.in;
        // An unchanged value must come back as the input pointer itself, so pointers are compared
        // here, not text.
        EXPECT_EQ(got == c.in, c.same) << c.in;
    }
}
