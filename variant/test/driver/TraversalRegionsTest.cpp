/*
 * Checks how buildRegionList turns a contig table, an optional interval list and an optional shard
 * map into the regions of a traversal. shardMap parses the shard text, the call fills intervals
 * and regions and returns a base count, and describe flattens the regions into one string to
 * compare. The texts count from 1 with the end included, the regions from 0 with the end excluded,
 * so c1:11-20 becomes c1:10-20. Regions point into the intervals vector, so it must not grow or go
 * away while they are in use.
 */
#include "driver/TraversalRegions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/IntervalList.h"

namespace {

const std::vector<Contig> kContigs = {
    {"c1", 0, 5000000}, {"c2", 0, 3000000}, {"c3", 0, 1000}, {"NO_COOR", 0, 0}};

// A null text gives an empty map, which stands for a run without --shard. The parse is checked
// with EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a
// function that returns one.
std::map<std::string, std::vector<Interval>> shardMap(const char* text) {
    std::map<std::string, std::vector<Interval>> m;
    if (text) {
        std::string copy(text);
        EXPECT_TRUE(parseIntervalStrings(&copy[0], m));
    }
    return m;
}

// The number after @ is the region's index, its interval's place in intervals and not the region's
// place in this list.
std::string describe(const std::vector<Shard>& regions) {
    std::string s;
    for (const Shard& r : regions) {
        if (!s.empty()) s += " ";
        s += std::string(r.contig) + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) + "@" +
             std::to_string(r.index);
    }
    return s;
}

TEST(TraversalRegionsTest, RegionListFromIntervalsAndShards) {
    struct Case {
        const char* name;
        const char* intervals;  // null: every contig whole
        const char* shards;     // null: no --shard
        std::string regions;
        // Sum of the region lengths after clipping; NO_COOR adds 0. For c3:501-5000 and c1:11-20
        // that is 500 + 10 = 510, since c3 ends at 1000.
        uint64_t bases;
        // Intervals are counted before the shards cut them: without a list it stays 4, one per
        // contig, even when a shard leaves a single region.
        size_t intervalCount;
    };
    const std::vector<Case> cases = {
        {"whole genome", nullptr, nullptr,
         "c1:0-5000000@0 c2:0-3000000@1 c3:0-1000@2 NO_COOR:0-0@3", 8001000, 4},
        {"interval past the contig end is clipped", "c3:501-5000,c1:11-20", nullptr, "c1:10-20@0 c3:500-1000@1",
         510, 2},
        {"unplaced reads named in the list", "c2:1-100,NO_COOR", nullptr, "c2:0-100@0 NO_COOR:0-0@1", 100, 2},
        {"shards across a contig boundary", nullptr, "c1:4000001-5000000,c2:1-1000000",
         "c1:4000000-5000000@0 c2:0-1000000@1", 2000000, 4},
        {"shard with the unplaced reads", nullptr, "c3,NO_COOR", "c3:0-1000@2 NO_COOR:0-0@3", 1000, 4},
        {"touching shard regions join", nullptr, "c1:1-100,c1:101-200", "c1:0-200@0", 200, 4},
        {"interval outside the shard keeps the others' indexes", "c1:1-100,c1:1001-2000,c1:5001-6000",
         "c1:901-5500", "c1:1000-2000@1 c1:5000-5500@2", 1500, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntervalList list;
        if (c.intervals) {
            ASSERT_TRUE(list.add(c.intervals));
            list.merge();
        }
        std::vector<Interval> intervals;
        std::vector<Shard> regions;
        uint64_t bases =
            buildRegionList(kContigs, c.intervals ? &list : nullptr, shardMap(c.shards), intervals, regions);
        EXPECT_EQ(describe(regions), c.regions);
        EXPECT_EQ(bases, c.bases);
        EXPECT_EQ(intervals.size(), c.intervalCount);
        for (const Shard& r : regions) {
            // Ties the index to the pointer: an interval dropped by the shard leaves a gap in the
            // indexes rather than renumbering the rest.
            EXPECT_EQ(r.interval, &intervals[r.index]);
            EXPECT_EQ(r.contig, r.interval->contig);
            EXPECT_EQ(r.serial, 0);
        }
    }
}

TEST(TraversalRegionsTest, ContigPointersComeFromTheTable) {
    IntervalList list;
    ASSERT_TRUE(list.add("c2:1-10,c2:101-110"));
    std::vector<Interval> intervals;
    std::vector<Shard> regions;
    buildRegionList(kContigs, &list, shardMap(nullptr), intervals, regions);
    ASSERT_EQ(intervals.size(), 2u);
    // Two char pointers are compared by address here, so an equal name stored elsewhere, such as
    // in the list, would not pass.
    EXPECT_EQ(intervals[0].contig, kContigs[1].name);
    EXPECT_EQ(intervals[1].contig, kContigs[1].name);
}

TEST(TraversalRegionsTest, UnknownListContigIsReportedAndSkipped) {
    IntervalList list;
    ASSERT_TRUE(list.add("c1:1-10,zz:1-10"));
    std::vector<Interval> intervals;
    std::vector<Shard> regions;
    testing::internal::CaptureStderr();
    buildRegionList(kContigs, &list, shardMap(nullptr), intervals, regions);
    std::string err = testing::internal::GetCapturedStderr();
    // The whole of stderr is compared, so a second message for the same contig would fail the test
    // too.
    EXPECT_EQ(err, "Unknown contig zz, ignored\n");
    EXPECT_EQ(describe(regions), "c1:0-10@0");
}

TEST(TraversalRegionsTest, DiscontinuousShardsAreRefused) {
    struct Case {
        const char* shards;
        const char* message;
    };
    // Regions on two contigs are continuous only if the first runs to its contig's end and the
    // second starts the next contig at 0. Here c1:1-1000 stops short of 5000000, c3:11-20 starts
    // at 10, and c1,c3 leaves out c2. A bare contig name appears in the message with the end
    // 4294967295, not clipped to the contig.
    const std::vector<Case> cases = {
        {"c1:1-1000000,c1:2000001-3000000", "Discontinuity between shard c1:1-1000000 and c1:2000001-3000000\n"},
        {"c1:1-1000,c2:1-1000", "Discontinuity between shard c1:1-1000 and c2:1-1000\n"},
        {"c2:2000001-3000000,c3:11-20", "Discontinuity between shard c2:2000001-3000000 and c3:11-20\n"},
        {"c1,c3", "Discontinuity between shard c1:1-4294967295 and c3:1-4294967295\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shards);
        std::vector<Interval> intervals;
        std::vector<Shard> regions;
        try {
            buildRegionList(kContigs, nullptr, shardMap(c.shards), intervals, regions);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
