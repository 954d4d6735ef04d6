/*
 * Checks that the mapping quality filter keeps reads within inclusive bounds, first on hand-made
 * reads and then on D1 against samtools. Each hand-made read goes through the created filter and
 * its clone, so bounds lost in copying show up. A kept read comes back as the same pointer, a
 * dropped one as nullptr.
 */
#include <gtest/gtest.h>

#include "../ReadFilterTestUtil.h"
#include "../ReadsTestUtil.h"
#include "readdata/filters/MapQualFilter.h"

using rftest::create;

TEST(MapQualFilter, Bounds) {
    struct Case { const char* settings; std::vector<int> kept, dropped; };
    // With bounds 20 and 59, qualities 20 and 59 pass while 19 and 60 do not. A maximum of 0 is a
    // real bound that leaves just quality 0.
    const Case cases[] = {
        {nullptr, {0, 30, 255}, {}},
        {"min_map_qual=20", {20, 60, 255}, {0, 19}},
        {"min_map_qual=20,max_map_qual=59", {20, 59}, {19, 60, 255}},
        {"max_map_qual=0", {0}, {1, 255}},
    };
    for (const Case& c : cases) {
        auto f = create("MapQualFilter", c.settings);
        ASSERT_TRUE(f);
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        for (int q : c.kept) {
            Read r;
            r.mapq = (uint8_t)q;
            EXPECT_EQ(f->filter(&r), &r) << q;
            EXPECT_EQ(clone->filter(&r), &r) << q;
        }
        for (int q : c.dropped) {
            Read r;
            r.mapq = (uint8_t)q;
            EXPECT_EQ(f->filter(&r), nullptr) << q;
            EXPECT_EQ(clone->filter(&r), nullptr) << q;
        }
    }
    // A range error leaves the clamped bound in the field.
    MapQualFilter m("m");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.parse("min_map_qual=300"));
    testing::internal::GetCapturedStderr();
    // The failed parse still moved the field to 255, so its value says nothing about success.
    EXPECT_EQ(m.minMapQual, 255u);
}

TEST(MapQualFilter, MatchesSamtoolsOnD1) {
    struct Case { const char* settings; const char* samtools; };
    const Case cases[] = {
        {"min_map_qual=20", "-q 20"},
        {"min_map_qual=20,max_map_qual=59", "-e 'mapq >= 20 && mapq <= 59'"},
        {"max_map_qual=0", "-e 'mapq == 0'"},
    };
    for (const Case& c : cases) {
        auto f = create("MapQualFilter", c.settings);
        ASSERT_TRUE(f);
        rftest::expectKeepsLikeSamtools(rftest::kD1, {f.get()}, c.samtools, c.settings);
    }
}
