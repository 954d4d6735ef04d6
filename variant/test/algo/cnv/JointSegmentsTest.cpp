#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllelicFixture.h"
#include "algo/cnv/AllelicFraction.h"

using namespace cnv;
using allelic::CopyRatioList;
using allelic::setSites;

namespace {

struct Want {
    const char* contig;
    uint32_t start, end;
    int tb, te, sb, se;
};

void expectRecords(const std::vector<Want>& want, const std::vector<ACNVSegment>& got, const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(want[k].contig, got[k].contig) << what << " record " << k;
        EXPECT_EQ(want[k].start, got[k].start) << what << " record " << k;
        EXPECT_EQ(want[k].end, got[k].end) << what << " record " << k;
        EXPECT_EQ(want[k].tb, got[k].targetBegin) << what << " record " << k;
        EXPECT_EQ(want[k].te, got[k].targetEnd) << what << " record " << k;
        EXPECT_EQ(want[k].sb, got[k].snpBegin) << what << " record " << k;
        EXPECT_EQ(want[k].se, got[k].snpEnd) << what << " record " << k;
    }
}

using TargetSpec = std::tuple<std::string, uint32_t, uint32_t, double>;

// A CNV segmentation over targets cut at target indexes, sites cut at site
// indexes, and the joint records of both.
struct Scenario {
    const char* name;
    std::vector<TargetSpec> targets;
    std::vector<std::pair<int, int>> cnvSegments;
    std::vector<HetSite> sites;
    std::vector<int> snpCuts;
    std::vector<Want> want;
};

}  // namespace

TEST(JointSegments, SweepOfCnvAndSnpBoundaries) {
    const Scenario scenarios[] = {
        // A target-only stretch joins the SNP piece; the rest of the CNV
        // segment folds into it.
        {"site inside a CNV segment",
         {{"chr1", 100, 200, 1}, {"chr1", 300, 500, 1}},
         {{0, 2}},
         {{"chr1", 150, 20, 20}},
         {},
         {{"chr1", 100, 500, 0, 2, 0, 1}}},
        // The end of the first CNV segment becomes the start of the second.
        {"shared boundary",
         {{"chr1", 100, 200, 1}, {"chr1", 200, 300, 1}},
         {{0, 1}, {1, 2}},
         {{"chr1", 150, 20, 20}, {"chr1", 250, 20, 20}},
         {},
         {{"chr1", 100, 200, 0, 1, 0, 1}, {"chr1", 200, 300, 1, 2, 1, 2}}},
        // A CNV segment without sites is a record of its own (its label).
        {"labelled middle kept",
         {{"chr1", 100, 200, 1}, {"chr1", 200, 300, 5}, {"chr1", 300, 400, 1}},
         {{0, 1}, {1, 2}, {2, 3}},
         {{"chr1", 150, 20, 20}, {"chr1", 350, 20, 20}},
         {1},
         {{"chr1", 100, 200, 0, 1, 0, 1}, {"chr1", 200, 300, 1, 2, -1, -1}, {"chr1", 300, 400, 2, 3, 1, 2}}},
        // Two unlabelled target-only middles, both merged into the left: the
        // first at index 1, after which index 1 is examined again.
        {"spurious middles",
         {{"chr1", 100, 200, 1}, {"chr1", 300, 400, 1}, {"chr1", 500, 600, 3}, {"chr1", 700, 800, 3},
          {"chr1", 900, 1000, 6}},
         {{0, 5}},
         {{"chr1", 150, 20, 20}, {"chr1", 550, 20, 20}, {"chr1", 950, 20, 20}},
         {1, 2},
         {{"chr1", 100, 550, 0, 3, 0, 1}, {"chr1", 550, 950, 2, 5, 1, 2}, {"chr1", 950, 1000, 4, 5, 2, 3}}},
        // Contigs are swept apart; chr10 sorts before chr2.
        {"two contigs",
         {{"chr10", 100, 200, 1}, {"chr2", 100, 200, 1}},
         {{0, 1}, {1, 2}},
         {{"chr10", 150, 20, 20}, {"chr2", 150, 20, 20}},
         {1},
         {{"chr10", 100, 200, 0, 1, 0, 1}, {"chr2", 100, 200, 1, 2, 1, 2}}},
        // An SNP segment ends where the second CNV segment starts: that
        // segment stays a record of its own (boundaries at one position sort
        // SNP first).
        {"SNP end at a CNV start",
         {{"chr1", 100, 200, 1}, {"chr1", 250, 300, 1}, {"chr1", 300, 400, 2}, {"chr1", 500, 600, 2}},
         {{0, 2}, {2, 4}},
         {{"chr1", 150, 20, 20}, {"chr1", 299, 20, 20}},
         {},
         {{"chr1", 100, 300, 0, 2, 0, 2}, {"chr1", 300, 600, 2, 4, -1, -1}}},
        // Sites outside every CNV segment make records without targets.
        {"sites beyond the targets",
         {{"chr1", 100, 200, 1}},
         {{0, 1}},
         {{"chr1", 150, 20, 20}, {"chr1", 5000, 20, 20}, {"chr1", 5100, 25, 15}},
         {1},
         {{"chr1", 100, 200, 0, 1, 0, 1}, {"chr1", 5000, 5101, -1, -1, 1, 3}}},
    };
    for (const Scenario& sc : scenarios) {
        CopyRatioList cr(sc.targets);
        for (auto& s : sc.cnvSegments) cr.segment(s.first, s.second);
        AllelicFraction af;
        setSites(af, sc.sites, sc.snpCuts);
        const std::vector<ACNVSegment> got = mergeSnpAndCnvSegments(af, *cr.list);
        expectRecords(sc.want, got, sc.name);
        for (const ACNVSegment& r : got) {
            if (r.numTargets) EXPECT_EQ(cr.list.get(), r.targetList) << sc.name;
            if (r.numSnps) EXPECT_EQ(af.snpSegmentation.get(), r.snpList) << sc.name;
        }
    }
}

TEST(JointSegments, MergeSmallSegments) {
    // chr1: 0 targets, 1 target, 5 targets; chr2: 2 targets alone; chr3:
    // 5 targets then 1.
    CopyRatioList cr({{"chr1", 100, 200, 1},
                      {"chr1", 300, 400, 1},
                      {"chr1", 400, 500, 1},
                      {"chr1", 500, 600, 1},
                      {"chr1", 600, 700, 1},
                      {"chr1", 700, 800, 1},
                      {"chr2", 100, 200, 1},
                      {"chr2", 200, 300, 1},
                      {"chr3", 100, 200, 1},
                      {"chr3", 200, 300, 1},
                      {"chr3", 300, 400, 1},
                      {"chr3", 400, 500, 1},
                      {"chr3", 500, 600, 1},
                      {"chr3", 600, 700, 1}});
    auto rec = [&](const char* c, uint32_t s, uint32_t e, int tb, int te) {
        ACNVSegment r;
        r.contig = c;
        r.start = s;
        r.end = e;
        r.targetList = cr.list.get();
        r.targetBegin = tb;
        r.targetEnd = te;
        r.numTargets = tb < 0 ? 0 : te - tb;
        return r;
    };
    AllelicFraction af;
    std::vector<ACNVSegment> segs = {rec("chr1", 50, 90, -1, -1), rec("chr1", 100, 200, 0, 1),
                                     rec("chr1", 300, 800, 1, 6), rec("chr2", 100, 300, 6, 8),
                                     rec("chr3", 100, 600, 8, 13), rec("chr3", 600, 700, 13, 14)};
    const JavaUtil::Random before = mergeTieRandom;
    const std::vector<ACNVSegment> out = mergeSmallSegments(af, segs, 3);
    // The chr1 start merged right, the merged record again; chr2 stays; the
    // last chr3 record merged left.
    expectRecords({{"chr1", 50, 800, 0, 6, -1, -1}, {"chr2", 100, 300, 6, 8, -1, -1}, {"chr3", 100, 700, 8, 14, -1, -1}},
                  out, "small");
    expectRecords({{"chr1", 50, 800, 0, 6, -1, -1}, {"chr2", 100, 300, 6, 8, -1, -1}, {"chr3", 100, 700, 8, 14, -1, -1}},
                  segs, "in place");
    EXPECT_EQ(before.state(), mergeTieRandom.state()) << "no tie, no draw";
}

TEST(JointSegments, TieBetweenNeighboursDrawsOneBit) {
    std::vector<TargetSpec> targets;
    for (uint32_t k = 1; k <= 9; ++k) targets.emplace_back("chr1", 100 * k, 100 * k + 100, 1.0);
    CopyRatioList cr(targets);
    auto rec = [&](uint32_t s, uint32_t e, int tb, int te) {
        ACNVSegment r;
        r.contig = "chr1";
        r.start = s;
        r.end = e;
        r.targetList = cr.list.get();
        r.targetBegin = tb;
        r.targetEnd = te;
        r.numTargets = te - tb;
        return r;
    };
    int lefts = 0;
    for (int skip = 0; skip < 8; ++skip) {
        AllelicFraction af;
        // Equal values and equal gaps: weights (0.5, 0.5).
        std::vector<ACNVSegment> segs = {rec(100, 400, 0, 3), rec(500, 600, 4, 5), rec(700, 1000, 6, 9)};
        EXPECT_EQ(std::make_pair(0.5, 0.5), af.neighbourWeights(segs[0], segs[1], segs[2]));
        mergeTieRandom.setSeed(42);
        for (int k = 0; k < skip; ++k) mergeTieRandom.nextBoolean();
        JavaUtil::Random expect = mergeTieRandom;
        const bool left = expect.nextBoolean();
        lefts += left;
        const std::vector<ACNVSegment> out = mergeSmallSegments(af, segs, 3);
        EXPECT_EQ(expect.state(), mergeTieRandom.state()) << skip;
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(left ? 600u : 400u, out[0].end) << skip;
    }
    EXPECT_GT(lefts, 0);
    EXPECT_LT(lefts, 8);
}
