/*
 * Checks how a joint segment keeps its coordinates in step with index ranges into a target list
 * and a site list. Ranges are half-open, and -1 for both ends means the segment covers none of
 * that kind. The tests follow a segment through its life: construction finds the covered ranges,
 * merging joins those of two neighbours, refreshing pulls the bounds in to what is covered, and
 * the site list finally rebuilds its own segments from the joint ones.
 */
#include "algo/cnv/ACNVSegment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllelicFixture.h"
#include "base/Exception.h"

using namespace cnv;
using allelic::CopyRatioList;

namespace {

// Builds a record from chosen index ranges without looking anything up. A negative begin gives a
// count of 0, and the list pointers are left for the test to set where coordinates are needed.
ACNVSegment ranges(const char* contig, uint32_t start, uint32_t end, int tb, int te, int sb, int se) {
    ACNVSegment r;
    r.contig = contig;
    r.start = start;
    r.end = end;
    r.length = int(end - start);
    r.targetBegin = tb;
    r.targetEnd = te;
    r.numTargets = tb < 0 ? 0 : te - tb;
    r.snpBegin = sb;
    r.snpEnd = se;
    r.numSnps = sb < 0 ? 0 : se - sb;
    return r;
}

}  // namespace

TEST(ACNVSegment, ConstructionCoversOverlappingTargetsAndSitesInside) {
    CopyRatioList cr({{"chr1", 900, 1100, 1}, {"chr1", 1500, 1600, 1}, {"chr1", 2000, 2100, 1}});
    // Sites are one-base targets.
    CopyRatioList sites({{"chr1", 999, 1000, 0}, {"chr1", 1000, 1001, 0}, {"chr1", 2000, 2001, 0}});
    // Both source segments span their whole list, so any narrowing seen below comes from the
    // constructor's own overlap search.
    const Segment* crSeg = cr.segment(0, 3);
    const Segment* snpSeg = sites.segment(0, 3);
    // For 1000-2000 the target at 900-1100 counts although it starts outside, while the one
    // starting at 2000 does not, as the end is exclusive. Likewise site 999-1000 ends just before
    // the segment and 2000-2001 begins just after it, leaving only site 1.
    struct Case {
        uint32_t start, end;
        bool withCr, withSnp;
        int tb, te, nt, sb, se, ns;
    } cases[] = {
        {1000, 2000, true, true, 0, 2, 2, 1, 2, 1},
        {1000, 2000, false, true, -1, -1, 0, 1, 2, 1},
        {1000, 2000, true, false, 0, 2, 2, -1, -1, 0},
        {1100, 1500, true, true, -1, -1, 0, -1, -1, 0},  // touches both targets, overlaps none
        {999, 2001, true, true, 0, 3, 3, 0, 3, 3},
        {2100, 3000, true, true, -1, -1, 0, -1, -1, 0},
    };
    for (const Case& c : cases) {
        ACNVSegment r("chr1", c.start, c.end, c.withCr ? crSeg : nullptr, c.withSnp ? snpSeg : nullptr);
        const std::string at = std::to_string(c.start) + "-" + std::to_string(c.end);
        EXPECT_EQ(int(c.end - c.start), r.length) << at;
        // The list pointer depends on whether a source segment was given, not on whether anything
        // overlapped: 2100-3000 covers no target yet still points to the list.
        EXPECT_EQ(c.withCr ? cr.list.get() : nullptr, r.targetList) << at;
        EXPECT_EQ(c.withSnp ? sites.list.get() : nullptr, r.snpList) << at;
        EXPECT_EQ(c.tb, r.targetBegin) << at;
        EXPECT_EQ(c.te, r.targetEnd) << at;
        EXPECT_EQ(c.nt, r.numTargets) << at;
        EXPECT_EQ(c.sb, r.snpBegin) << at;
        EXPECT_EQ(c.se, r.snpEnd) << at;
        EXPECT_EQ(c.ns, r.numSnps) << at;
    }
}

TEST(ACNVSegment, MergeJoinsRangesLeftFirst) {
    // A side with no range leaves the other's unchanged; otherwise the result runs from the left
    // begin to the right end. The count comes from the joined range, so 2-6 and 5-9 give 2-9 and 7
    // targets, not 4 + 4 = 8, and the shared target is counted once.
    struct Case {
        ACNVSegment left, right;
        int tb, te, nt, sb, se, ns;
    } cases[] = {
        {ranges("chr1", 0, 10, -1, -1, 3, 4), ranges("chr1", 10, 20, 5, 9, -1, -1), 5, 9, 4, 3, 4, 1},
        {ranges("chr1", 0, 10, 2, 5, -1, -1), ranges("chr1", 10, 20, 5, 9, -1, -1), 2, 9, 7, -1, -1, 0},
        {ranges("chr1", 0, 10, 2, 6, 0, 2), ranges("chr1", 10, 20, 5, 9, 2, 5), 2, 9, 7, 0, 5, 5},  // shared target
        {ranges("chr1", 0, 10, 2, 6, 0, 2), ranges("chr1", 10, 20, -1, -1, -1, -1), 2, 6, 4, 0, 2, 2},
    };
    for (const Case& c : cases) {
        const ACNVSegment m = ACNVSegment::merge(c.left, c.right);
        EXPECT_EQ(0u, m.start);
        EXPECT_EQ(20u, m.end);
        EXPECT_EQ(20, m.length);
        EXPECT_EQ(c.tb, m.targetBegin);
        EXPECT_EQ(c.te, m.targetEnd);
        EXPECT_EQ(c.nt, m.numTargets);
        EXPECT_EQ(c.sb, m.snpBegin);
        EXPECT_EQ(c.se, m.snpEnd);
        EXPECT_EQ(c.ns, m.numSnps);
    }
    CopyRatioList cr({{"chr1", 0, 10, 1}});
    ACNVSegment noList = ranges("chr1", 0, 10, -1, -1, -1, -1), withList = ranges("chr1", 10, 20, 0, 1, -1, -1);
    withList.targetList = cr.list.get();
    // The left record has no target list, so the pointer must come from the right one; otherwise
    // the merged indexes would refer to nothing.
    EXPECT_EQ(cr.list.get(), ACNVSegment::merge(noList, withList).targetList);
    try {
        // The mismatch in contig alone must be refused, since a joined start and end would have no
        // meaning across two of them.
        ACNVSegment::merge(ranges("chr1", 0, 10, 0, 1, -1, -1), ranges("chr2", 0, 10, 0, 1, -1, -1));
        ADD_FAILURE() << "merged two contigs";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Cannot merge two segements on two contigs."));
    }
}

TEST(ACNVSegment, RefreshBoundsFromTargetsAndSites) {
    CopyRatioList cr({{"chr1", 1100, 1200, 1}, {"chr1", 1500, 1900, 1}, {"chr1", 2500, 2600, 1}});
    CopyRatioList sites({{"chr1", 1050, 1051, 0}, {"chr1", 1950, 1951, 0}});
    // The new start is the smaller of the first target's and first site's start, the new end the
    // larger of the last ends: targets 1100-1900 with sites 1050-1951 give 1050-1951. Targets 1
    // and 2 reach 2600, but the end stays at 2000 because bounds only ever shrink.
    struct Case {
        int tb, te, sb, se;
        uint32_t start, end;
    } cases[] = {
        {0, 2, 0, 2, 1050, 1951},
        {0, 2, -1, -1, 1100, 1900},
        {-1, -1, 0, 2, 1050, 1951},
        {-1, -1, 1, 2, 1950, 1951},
        {-1, -1, -1, -1, 1000, 2000},  // nothing covered: unchanged
        {1, 3, -1, -1, 1500, 2000},    // clipped to the record
    };
    for (const Case& c : cases) {
        ACNVSegment r = ranges("chr1", 1000, 2000, c.tb, c.te, c.sb, c.se);
        // The indexes turn into coordinates only through these lists, so both are set before the
        // refresh.
        r.targetList = cr.list.get();
        r.snpList = sites.list.get();
        r.refreshBounds();
        EXPECT_EQ(c.start, r.start) << c.tb << c.sb;
        EXPECT_EQ(c.end, r.end) << c.tb << c.sb;
        // Refreshing moves start and end but leaves length at the original 1000, even when the
        // bounds close in to 1950-1951.
        EXPECT_EQ(1000, r.length);
    }
}

TEST(ACNVSegment, RebuildSiteSegmentsFromJointSegments) {
    CopyRatioList sites({{"chr1", 10, 11, 0.1}, {"chr1", 20, 21, 0.2}, {"chr1", 30, 31, 0.3}, {"chr2", 5, 6, 0.4}});
    // Unusual settings on the list make it visible that each rebuilt segment takes them over.
    sites.list->minWidth = 4;
    sites.list->nperm = 77;
    // An earlier segment over all four sites is put in first; the rebuild must replace it, giving
    // 4 segments and not 5.
    sites.segment(0, 4);
    // The first record's target range 0-3 differs from its site range 0-2, so using the wrong pair
    // would show up in the values.
    std::vector<ACNVSegment> joint = {ranges("chr1", 0, 25, 0, 3, 0, 2), ranges("chr1", 25, 40, 3, 4, -1, -1),
                                      ranges("chr1", 40, 50, -1, -1, 2, 3), ranges("chr2", 0, 9, -1, -1, 3, 4)};
    sites.list->rebuildFromJoint(joint);
    ASSERT_EQ(4u, sites.list->segments.size());
    // The joint segment without sites still gets an entry, with -1 bounds and no values, so that
    // index k means the same segment in both lists.
    struct Want {
        const char* contig;
        int start, end;
        std::vector<double> values;
    } want[] = {{"chr1", 0, 2, {0.1, 0.2}}, {"chr1", -1, -1, {}}, {"chr1", 2, 3, {0.3}}, {"chr2", 3, 4, {0.4}}};
    for (int k = 0; k < 4; ++k) {
        const Segment& s = *sites.list->segments[k];
        EXPECT_EQ(want[k].contig, s.contig) << k;
        EXPECT_EQ(want[k].start, s.start) << k;
        EXPECT_EQ(want[k].end, s.end) << k;
        // Holds for the empty entry as well: -1 - -1 = 0 probes.
        EXPECT_EQ(want[k].end - want[k].start, s.numProbes) << k;
        EXPECT_EQ(want[k].values, s.values) << k;
        EXPECT_EQ(-1, s.stat) << k;
        EXPECT_EQ(sites.list.get(), s.owner) << k;
        EXPECT_EQ(4, s.minWidth) << k;
        EXPECT_EQ(77, s.nperm) << k;
    }
}
