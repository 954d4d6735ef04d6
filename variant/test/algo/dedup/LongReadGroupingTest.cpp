// Long-read grouping by coordinate tolerance: the relation, the survivor
// order, the window selection and the cluster digests.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/LongReadGrouping.h"
#include "readdata/ReadGroup.h"
#include "readdata/ReadsTestUtil.h"

namespace {

// Checks long-read duplicate marking on small synthetic alignments. A compact row of position,
// CIGAR, score, flag, barcode and read group becomes a real BAM record, which is then either run
// through the complete marking pass or turned into a coordinate record and grouped directly. The
// table-driven test compares the names of marked reads with an expected string, while the later
// tests look at intermediate results: coordinates, digests, clusters, window selection and debug
// output. Reads are owned by their fixture, so the pointers in lists and duplicate vectors are
// valid only while it lives.
struct R {
    int pos;
    std::string cigar;
    int score;
    int flag = 0;
    const char* cb = nullptr;
    int rg = 0;
};

// Qualities of at least 15 that add up to the score (scores below 15 count 0).
std::vector<uint8_t> qualsFor(int score, int len) {
    std::vector<uint8_t> q(len, 0);
    for (int i = 0; i < len && score >= 15; ++i) {
        int v = std::min(score, 250);
        // A remainder of 1 to 14 could not be stored as a quality that counts, so 15 is held back
        // for the next base. A score of 260 becomes 235 and 25; without this step it would be 250
        // with 10 lost. The sum reaches the score only if the read has enough bases.
        if (score - v > 0 && score - v < 15) v -= 15;
        q[i] = (uint8_t)v;
        score -= v;
    }
    return q;
}

// Builds reads and keeps them alive for a test. Both read groups are created up front because each
// read is given a pointer into that vector, which must not grow afterwards; the rg index of a row
// is therefore 0 or 1.
class GroupingReads {
public:
    GroupingReads() {
        for (int i = 0; i < 2; ++i) groups.emplace_back(i == 0 ? "A" : "B", i);
    }
    Read* add(const R& r, const std::string& name) {
        readstest::RecSpec s;
        s.name = name;
        s.flag = r.flag;
        s.pos = r.pos;
        s.cigar = r.cigar;
        std::vector<uint32_t> cig = readstest::parseCigar(r.cigar);
        s.qual = qualsFor(r.score, cigar_query_len((int)cig.size(), cig.data()));
        readstest::BamPtr b = readstest::makeRecord(s);
        // The length includes the terminating NUL that a Z tag stores. The tag has to be on the
        // record before the BAMRead is built from it; a null cb leaves the read without a barcode.
        if (r.cb) bam1_aux_append(b.get(), "CB", 'Z', (int)strlen(r.cb) + 1, r.cb);
        owned.emplace_back(new BAMRead(b.get(), &groups[r.rg], 0));
        list.push_back(owned.back().get());
        return owned.back().get();
    }
    // Declared before the reads so that it is destroyed after them, since they point to its
    // elements.
    std::vector<ReadGroup> groups;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;
};

// Names of the reads marked, in input order.
std::string marked(const std::vector<R>& in, int tol, bool end5 = false, std::vector<int32_t> libs = {0, 0}) {
    // Walking the input list rather than dups gives a stable order of names, as dups is searched
    // by pointer value and must be sorted that way. The window from 0 to 1000000 covers the start
    // of every table row, so only the grouping rules decide the result.
    GroupingReads reads;
    for (size_t i = 0; i < in.size(); ++i) reads.add(in[i], "r" + std::to_string(i));
    LongReadGrouping g;
    g.coordTol = tol;
    g.coordRange = 10 * tol;
    g.end5Only = end5;
    // Indexed by read group: {0, 1} puts the two groups in different libraries, {0, 0} in the same
    // one.
    g.rgLibrary = libs;
    std::vector<LongReadInfo> records;
    std::vector<Read*> dups;
    g.markDup(0, 0, 1000000, reads.list, records, dups, nullptr);
    std::string out;
    for (Read* r : reads.list)
        if (std::binary_search(dups.begin(), dups.end(), r)) out += std::string(out.empty() ? "" : " ") + r->name;
    return out;
}

} // namespace

// Each row runs the whole marking pass on a fresh set of reads. Ends are exclusive, so 4900M at
// 100 ends at 5000. Grouping is transitive: 100, 103 and 106 are linked by steps of 3 although the
// outer two are 6 apart. The larger start survives there even with score 100 against 3000; score
// decides between reads with equal coordinates.
TEST(LongReadGrouping, GroupsAndSurvivors) {
    const int REV = 0x10;
    struct Case {
        const char* what;
        std::vector<R> reads;
        int tol;
        bool end5;
        // Expected names separated by spaces in input order, where r0 is the first read of the
        // row; empty when nothing is marked.
        const char* dups;
    } cases[] = {
        {"equal coordinates: the lower score is the duplicate", {{1000, "4000M", 900}, {1000, "4000M", 1200}}, 4, false, "r0"},
        {"equal coordinates, higher score first", {{1000, "4000M", 1200}, {1000, "4000M", 900}}, 4, false, "r1"},
        {"starts 100/104 at T 4: one group", {{100, "4900M", 900}, {104, "4896M", 900}}, 4, false, "r0"},
        {"starts 100/105 at T 4: two groups", {{100, "4900M", 900}, {105, "4895M", 900}}, 4, false, ""},
        {"100/103/106 chain: the read at 106 survives",
         {{100, "4900M", 3000}, {103, "4897M", 900}, {106, "4894M", 100}}, 4, false, "r0 r1"},
        {"different cell barcodes never group",
         {{1000, "4000M", 900, 0, "AAAC"}, {1000, "4000M", 1200, 0, "AAAG"}}, 4, false, ""},
        {"one read without a barcode never groups", {{1000, "4000M", 900, 0, "AAAC"}, {1000, "4000M", 1200}}, 4, false, ""},
        {"equal barcodes group", {{1000, "4000M", 900, 0, "AAAC"}, {1000, "4000M", 1200, 0, "AAAC"}}, 4, false, "r0"},
        {"a skip [3000,3500) against none", {{2000, "1000M500N1500M", 900}, {2000, "3000M", 1200}}, 4, false, ""},
        {"equal skips group", {{2000, "1000M500N1500M", 900}, {2001, "999M500N1500M", 1200}}, 4, false, "r0"},
        {"T 0: 100/101 stay apart", {{100, "4900M", 900}, {101, "4899M", 900}}, 0, false, ""},
        {"T 0: equal coordinates keep the highest score",
         {{100, "4900M", 2000}, {100, "4900M", 900}, {100, "4900M", 1500}}, 0, false, "r1 r2"},
        {"five-prime only: reverse reads with one unclipped end and different starts",
         {{100, "4900M", 900, REV}, {2000, "3000M", 1200, REV}}, 4, true, "r0"},
        {"five-prime only: the trailing clip of a reverse read counts",
         {{100, "4890M10S", 900, REV}, {2000, "3000M", 1200, REV}}, 4, true, "r0"},
        {"five-prime only: forward reads with one start and different ends",
         {{100, "4900M", 900}, {100, "2000M", 1200}}, 4, true, "r0"},
        {"both ends otherwise: different ends stay apart", {{100, "4900M", 900}, {100, "2000M", 1200}}, 4, false, ""},
        {"a 10-base trailing clip at 5000 against an end at 5010", {{1000, "4000M10S", 900}, {1000, "4010M", 1200}}, 4,
         false, "r0"},
        {"a leading clip moves the start", {{1010, "10S3990M", 1200}, {1000, "4000M", 900}}, 0, false, "r1"},
        {"starts 200 (score 2000) and 202 (score 100): 202 survives", {{200, "4800M", 2000}, {202, "4798M", 100}}, 4,
         false, "r0"},
        {"strands group together", {{1000, "4000M", 900}, {1000, "4000M", 1200, REV}}, 4, false, "r0"},
        {"masked reads stay out",
         {{1000, "4000M", 900, 0x100}, {1000, "4000M", 900, 0x200}, {1000, "4000M", 900, 0x800},
          {1000, "4000M", 900, 0x4}, {1000, "4000M", 1200}},
         4, false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(marked(c.reads, c.tol, c.end5), c.dups) << c.what;
    // Libraries: read groups of different libraries never group.
    std::vector<R> twoLibs{{1000, "4000M", 900, 0, nullptr, 0}, {1000, "4000M", 1200, 0, nullptr, 1}};
    EXPECT_EQ(marked(twoLibs, 4, false, {0, 1}), "");
    // The same two reads do group once their read groups share a library, so the split above comes
    // from the library and not from the read group.
    EXPECT_EQ(marked(twoLibs, 4, false, {0, 0}), "r0");
}

TEST(LongReadGrouping, RecordsAndDigest) {
    GroupingReads reads;
    Read* clipped = reads.add({1010, "10S3990M500N500M7S", 900, 0x10, "AAAC"}, "c");
    LongReadInfo info;
    makeLongReadInfo(clipped, 3, false, info);
    EXPECT_EQ(info.lib, 3);
    EXPECT_EQ(info.start, 1000);
    // Skipped bases and the trailing clip both extend the end: 1010 + 3990 + 500 + 500 + 7 = 6007.
    // The leading clip moves the start back from 1010 to 1000.
    EXPECT_EQ(info.end, 1010 + 3990 + 500 + 500 + 7);
    EXPECT_EQ(info.score, 900);
    EXPECT_EQ(info.mapped, 1);
    ASSERT_EQ(info.skips.size(), 1u);
    // A skip is a half-open reference interval, starting where the first match ends: 1010 + 3990 =
    // 5000.
    EXPECT_EQ(info.skips[0], std::make_pair(5000, 5500));
    ASSERT_NE(info.cellBarcode, nullptr);
    EXPECT_STREQ(info.cellBarcode, "AAAC");
    // In five-prime mode a reverse read is keyed by its unclipped end, which moves into start, and
    // end is set to 0 so that the other side cannot separate reads.
    makeLongReadInfo(clipped, 3, true, info);
    EXPECT_EQ(info.start, 1010 + 3990 + 500 + 500 + 7);
    EXPECT_EQ(info.end, 0);

    LongReadInfo d;
    d.lib = 0;
    d.start = 100;
    d.end = 5000;
    d.mapped = 1;
    // The literal pins the digest for these fields, so a change to the hash or its input shows up
    // here. The check after it proves that skips are part of that input.
    EXPECT_EQ(longReadClusterName(d), "cb6931ba");
    d.skips.emplace_back(3000, 3500);
    EXPECT_NE(longReadClusterName(d), "cb6931ba");
}

TEST(LongReadGrouping, ClustersFollowGroups) {
    GroupingReads reads;
    reads.add({100, "4900M", 900}, "a");
    reads.add({103, "4897M", 800}, "b");
    reads.add({100, "4900M", 700}, "c");
    reads.add({9000, "1000M", 900}, "d");
    std::vector<LongReadInfo> records;
    for (Read* r : reads.list) {
        records.emplace_back();
        makeLongReadInfo(r, 0, false, records.back());
    }
    // Without groups, runs of equal coordinates make the clusters.
    std::vector<LongReadInfo> exact = records;
    // Sorting brings equal coordinates next to each other, as clusters are made from runs. Reads a
    // and c (100 to 5000) form the first, b (103) the second and d the third. The work is done on
    // a copy because records is grouped separately below.
    std::sort(exact.begin(), exact.end(), LongReadInfoCmp(1, 1));
    SingleReadClusterArray clusters;
    buildLongReadClusters(exact, clusters);
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0].reads.size(), 2u);
    EXPECT_EQ(clusters[0].name, longReadClusterName(exact[0]));
    EXPECT_EQ(clusters[0].key, 100);
    EXPECT_EQ(clusters[2].id, 2);
    // With groups the tolerance group is one cluster.
    groupLongReads(records, 4, 40, 1, 1, 0, nullptr);
    clusters.clear();
    buildLongReadClusters(records, clusters);
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].reads.size(), 3u);
    // Scores run parallel to reads, one for each of a, b and c.
    EXPECT_EQ(clusters[0].scores.size(), 3u);
}

TEST(LongReadGrouping, WindowSelection) {
    // Window [1000, 2000) with range 40 and write bound 900: reads starting
    // in [900, 2040) that reach past 960 take part.
    GroupingReads reads;
    // A braced list evaluates its calls from left to right, so the reads enter the list in order
    // of start. The excluded reads come in pairs with equal coordinates and different scores: if a
    // limit were off by one, a pair would get in and also produce a duplicate.
    std::vector<Read*> v{
        reads.add({899, "5000M", 900}, "before_bound"), reads.add({899, "5000M", 1200}, "before_bound2"),
        reads.add({900, "50M", 900}, "ends_at_950"), reads.add({900, "50M", 1200}, "ends_at_950b"),
        reads.add({1500, "5000M", 900}, "in"), reads.add({2039, "5000M", 1200}, "ahead"),
        reads.add({2040, "5000M", 900}, "past"), reads.add({2040, "5000M", 1200}, "past2")};
    LongReadGrouping g;
    g.coordTol = 4;
    g.coordRange = 40;
    g.rgLibrary = {0, 0};
    std::vector<LongReadInfo> records;
    std::vector<Read*> dups;
    g.markDup(900, 1000, 2000, reads.list, records, dups, nullptr);
    // Only the reads at 1500 and 2039 remain, and they start too far apart to group. The upper
    // limit is exclusive: 2039 is in, 2040 is out.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(dups.empty());
    // An empty list gives nothing.
    std::list<Read*> none;
    // The vectors are reused on purpose: records still holds two entries, so this also checks that
    // old results are cleared.
    g.markDup(900, 1000, 2000, none, records, dups, nullptr);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(dups.empty());
}

TEST(LongReadGrouping, DebugReportsGroupsWiderThanTheRange) {
    // A chain 3 bases a step spans 57 bases: wider than a range of 40.
    std::vector<LongReadInfo> records(20);
    for (int i = 0; i < 20; ++i) {
        records[i].start = 100 + 3 * i;
        records[i].end = 9000 + 3 * i;
        records[i].mapped = 1;
    }
    // Grouping writes its result into the records, so the run without debug output gets its own
    // copy.
    std::vector<LongReadInfo> quiet = records;
    testing::internal::CaptureStderr();
    groupLongReads(quiet, 4, 40, 0, 0, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    groupLongReads(records, 4, 40, 0, 0, 1, nullptr);
    // The reported width is 19 steps of 3 bases, from start 100 to start 157.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "coord_range 40 greater than assumed 57\n");
    // The width is only reported, not enforced: all 20 records stay in one group, which leaves a
    // single survivor.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const LongReadInfo& r) { return !r.dup; }), 1);
}
