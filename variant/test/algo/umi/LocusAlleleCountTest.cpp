// The per-site training tables: training intervals from region texts, depth
// counts and site sampling, the split entries of UMI groups, the strand
// comparison of duplex groups, merging, the memory estimate and the dump.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/LocusAlleleCount.h"
#include "base/Exception.h"
#include "readdata/IntervalList.h"
#include "readdata/bam1.h"

namespace {

using UMI_MODEL::AlleleCount;
using UMI_MODEL::bq_t;
using UMI_MODEL::DuplexBQ;
using UMI_MODEL::LocusAlleleCount;
using UMI_MODEL::LocusDepthCount;
using UMI_MODEL::TidInterval;
using UMI_MODEL::split_index;

// The contigs have indexes 0, 1 and 2. As text chr10 sorts before chr2, so name order differs from
// index order, which the interval test below relies on.
std::vector<Contig> contigs() { return {{"chr1", 0, 1000}, {"chr2", 0, 1000}, {"chr10", 0, 1000}}; }

TEST(TidIntervals, RegionTextsAgainstTheHeader) {
    const std::vector<Contig> c = contigs();
    IntervalList list;
    ASSERT_TRUE(list.add("chr2:1-100,chr10:5-50"));
    const UMI_MODEL::TidIntervals iv = UMI_MODEL::load_tid_intervals("r", list, c);
    ASSERT_EQ(iv->size(), 2u);
    // Contigs come in name order: chr10 before chr2, each with its own index.
    EXPECT_EQ((*iv)[0].tid, 2);
    // Region texts are 1-based with both ends included, while the table is 0-based with the end
    // left out, so 5-50 becomes [4, 50): only the start shifts.
    EXPECT_EQ((*iv)[0].start, 4u);
    EXPECT_EQ((*iv)[0].end, 50u);
    EXPECT_EQ((*iv)[1].tid, 1);
    EXPECT_EQ((*iv)[1].end, 100u);

    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"chrZ:1-100", "Invalid interval chrZ:1-100: chrZ not found in input header"},
        {nullptr, "Empty interval none"},
    };
    for (const Case& k : cases) {
        IntervalList l;
        // The row without text leaves the list empty. Its name "none" must then turn up in the
        // message, since there is no region to quote.
        if (k.text) l.add(k.text);
        try {
            UMI_MODEL::load_tid_intervals(k.text ? k.text : "none", l, c);
            ADD_FAILURE() << "no error for " << (k.text ? k.text : "an empty list");
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
        }
    }
}

// Entry 0 is the catch-all, and a group of n reads has n + 1 entries, one for each number of minor
// reads from 0 to n. Sizes 2 and 3 thus take entries 1 to 3 and 4 to 7, and size 8 ends at 42,
// which makes 43 entries in all.
TEST(LocusAlleleCount, SplitIndexesAndMemory) {
    EXPECT_EQ(split_index(2, 0), 1);
    EXPECT_EQ(split_index(3, 1), 5);
    EXPECT_EQ(split_index(3, 3), 7);
    EXPECT_EQ(split_index(8, 8), 42);
    LocusAlleleCount t(std::vector<TidInterval>{{0, 100, 200}});
    EXPECT_EQ(t.memoryBytes(), 15244);
    t.find(0, 150)->baseSplit.assign(43, {0, 0});
    t.find(0, 150)->indelSplit.assign(43, 0);
    // The estimate must follow split tables assigned after construction. One position of the base
    // and indel tables together adds 12 bytes, so 43 positions add 516.
    EXPECT_EQ(t.memoryBytes(), 15244 + 43 * 12);
}

// A table over [100, 110) of contig 0 whose sites have the given major base.
LocusAlleleCount marked(int major, int majorIndel = 2) {
    LocusAlleleCount t(std::vector<TidInterval>{{0, 100, 110}});
    for (auto& kv : t.intervals())
        for (AlleleCount& a : kv.second) {
            // The major base and indel decide which reads of a group count as minor. The default
            // indel of 2 is the bin of length zero, so a site normally shows no indel.
            a.majorBase = major;
            a.baseSplit.assign(43, {0, 0});
            a.majorIndel = majorIndel;
            a.indelSplit.assign(43, 0);
        }
    return t;
}

// A group of two or more observations adds one to the counter for its size and one to a split
// entry. That entry is split_index(size, minor reads) if the group holds at most the major base
// and one other, else the catch-all. For A, A, C at an A site this is split_index(3, 1) = 5.
TEST(LocusAlleleCount, GroupsLandInTheirSplitEntries) {
    struct Case {
        int major;
        std::vector<int> bases;
        int entry;  // -1: no group counted
        const char* what;
    } cases[] = {
        {2, {0, 1}, 0, "A and C at a G site: the catch-all"},
        {0, {0, 0, 1}, 5, "A, A, C at an A site: one minor read of three"},
        {0, {1, 1, 1}, 7, "C, C, C at an A site: all three minor"},
        {0, {0, 1, 2}, 0, "three distinct bases"},
        {0, {0, 0}, 1, "two reads agreeing with the site"},
        {0, {0}, -1, "one read: observations only"},
        {0, {0, 4, 0}, 1, "an N is not an observation"},
    };
    for (const Case& c : cases) {
        LocusAlleleCount t = marked(c.major);
        std::vector<std::vector<bq_t>> cols(3);
        for (int b : c.bases) cols[1].push_back(bq_t{(uint8_t)b, 30});
        // The column with reference position -1 is empty, and position 300 lies beyond the table's
        // end of 110, so only the middle column may change a site.
        const int32_t ref[3] = {-1, 105, 300};
        cols[2] = cols[1];  // outside the table: ignored
        t.accumSingle(0, 3, ref, cols.data(), true, 4);
        const AlleleCount& a = *t.find(0, 105);
        int k = 0;
        // Codes 0 to 3 are bases and 4 is N. For A, N, A this leaves k = 2, so the group must be
        // counted as one of size two and not of three.
        for (int b : c.bases) k += b < 4;
        EXPECT_EQ(a.baseObs, k) << c.what;
        // Qualities are summed at double scale: an observation of quality 30 adds 60.
        EXPECT_EQ(a.baseQualTotal, 60 * k) << c.what;
        int groups = 0, counted = 0;
        for (int g = 2; g <= 8; ++g) groups += a.baseGroups(g);
        for (const auto& e : a.baseSplit) counted += e.first;
        EXPECT_EQ(groups, c.entry >= 0 ? 1 : 0) << c.what;
        EXPECT_EQ(counted, c.entry >= 0 ? 1 : 0) << c.what;
        // The guard keeps the -1 of a group that isn't counted from being used as an index.
        if (c.entry >= 0) {
            EXPECT_EQ(a.baseSplit[(size_t)c.entry].first, 1) << c.what;
            EXPECT_EQ(a.baseSplit[(size_t)c.entry].second, 60 * k) << c.what;
        }
        // The other nine sites of the interval must stay untouched, which catches a position
        // mapped to the wrong slot.
        for (int p = 100; p < 110; ++p)
            if (p != 105) EXPECT_EQ(t.find(0, p)->baseObs, 0) << c.what;
    }
}

TEST(LocusAlleleCount, DuplexRecordsAndIndelBins) {
    LocusAlleleCount t = marked(0);
    const int32_t ref[1] = {101};
    // Strands showing A and C are no observation; two agreeing A records are.
    std::vector<DuplexBQ> col{{0, 30, 1, 30}, {0, 20, 0, 30}, {0, 30, 0, 30}};
    t.accumDuplex(0, 1, ref, &col, true, 4);
    const AlleleCount& a = *t.find(0, 101);
    EXPECT_EQ(a.baseObs, 2);
    // The two agreeing records give 109.54 + 129.54 = 239.08, so 239 is expected. Rounding each
    // record before adding would give 110 + 130 = 240.
    EXPECT_EQ(a.baseQualTotal, (int)std::nearbyint(2 * (50 + 4.77) + 2 * (60 + 4.77)));
    EXPECT_EQ(a.baseSplit[1].first, 1);
    // Lengths -1 and -1 count once, in the one-base deletion bin.
    std::vector<DuplexBQ> indel{{(uint8_t)-1, 0, (uint8_t)-1, 0}, {0, 0, 2, 0}};
    t.accumDuplex(0, 1, ref, &indel, false, 22);
    // The second record has length 0 on one strand and 2 on the other. Strands that differ are no
    // observation, so only the first record counts.
    EXPECT_EQ(a.indelObs, 1);
    EXPECT_EQ(a.delObs, 1);
    EXPECT_EQ(a.insObs, 0);
    // Single indel observations: every one counts in its bin.
    std::vector<bq_t> singles{{(uint8_t)-3, 0}, {0, 0}, {0, 0}, {2, 0}};
    // A fresh position keeps these counts apart from the duplex ones already stored at 101.
    const int32_t ref2[1] = {102};
    t.accumSingle(0, 1, ref2, &singles, false, 22);
    const AlleleCount& b = *t.find(0, 102);
    EXPECT_EQ(b.indelObs, 4);
    EXPECT_EQ(b.delObs, 1);
    EXPECT_EQ(b.insObs, 1);
    EXPECT_EQ(b.indelGroups(4), 1);
    // Lengths -3 and 2 both differ from the major bin, so the group has two minor reads of four
    // and lands in entry 10. Unlike three distinct bases, two different minor lengths don't send
    // it to the catch-all.
    EXPECT_EQ(b.indelSplit[(size_t)split_index(4, 2)], 1);
}

// The first accumBQ call of a pair stores its strand as pending, and the next call compares
// against it and clears it. Calls therefore have to come in pairs, and a stray one would shift
// every later comparison.
TEST(DuplexCount, StrandsAreComparedColumnByColumn) {
    auto column = [](int base, int n, int qual) { return std::vector<bq_t>(n, bq_t{(uint8_t)base, (uint8_t)qual}); };
    UMI_MODEL::DuplexCount d;
    std::vector<std::vector<bq_t>> s1{column(0, 3, 30), column(1, 2, 30), column(2, 4, 30), column(0, 3, 10)};
    std::vector<std::vector<bq_t>> s2{column(0, 5, 30), column(1, 5, 30), column(3, 20, 30), column(0, 3, 30)};
    d.accumBQ(s1.data(), 4, true);  // not enabled: nothing kept
    EXPECT_TRUE(d.pendingBase.empty());
    d.enabled = 1;
    d.accumBQ(s1.data(), 4, true);
    EXPECT_EQ(d.pendingBase.size(), 4u);
    d.accumBQ(s2.data(), 4, true);
    // Column 1 has two reads, column 3 a score of 30: only 0 and 2 count.
    EXPECT_EQ(d.duplexSites, 2);
    // Column 0 shows A on both strands, while column 2 shows G against T and is the discordant
    // one.
    EXPECT_EQ(d.duplexDiscordant, 1);
    // The histogram takes the read count of both strands of a counted column, so two columns give
    // four entries. Three, four and five reads go to the index one below the count, while 20 reads
    // are held at 17.
    EXPECT_EQ(d.duplexHist[2], 1);   // 3 reads
    EXPECT_EQ(d.duplexHist[3], 1);   // 4 reads
    EXPECT_EQ(d.duplexHist[4], 1);   // 5 reads
    EXPECT_EQ(d.duplexHist[17], 1);  // 20 reads
    EXPECT_TRUE(d.pendingBase.empty());
    // Indels: unanimous and equal on both strands.
    std::vector<std::vector<bq_t>> i1{column(1, 3, 0), column((uint8_t)-1, 3, 0), column(0, 3, 0)};
    std::vector<std::vector<bq_t>> i2{column(1, 4, 0), column((uint8_t)-1, 3, 0), column(0, 2, 0)};
    i2[0].push_back(bq_t{0, 0});  // not unanimous
    d.accumBQ(i1.data(), 3, false);
    d.accumBQ(i2.data(), 3, false);
    EXPECT_EQ(d.duplexIndelAgree, 1);
    EXPECT_EQ(d.nins(), 0);
    // Only column 1 has the same length in all reads of both strands. Its length is -1, so the
    // agreement counts as a deletion.
    EXPECT_EQ(d.ndel(), 1);
    // Windows of another length: the pending strand is dropped uncompared.
    d.accumBQ(s1.data(), 4, true);
    d.accumBQ(s2.data(), 3, true);
    EXPECT_EQ(d.duplexSites, 2);
    EXPECT_TRUE(d.pendingBase.empty());
    int score = 0;
    // Bases 1 and 2 tie at 20. The first one is returned, but with a score of 0 because it has no
    // lead.
    EXPECT_EQ(UMI_MODEL::majorityBase({{1, 20}, {2, 20}, {3, 0}}, score), 1);
    EXPECT_EQ(score, 0);
}

TEST(LocusAlleleCount, MergeAddsCountsAndCopiesMissingIntervals) {
    // By copy, and by absorbing, which must give the same sums and leave
    // the source empty.
    for (const bool moving : {false, true}) {
        SCOPED_TRACE(moving ? "absorb" : "+=");
        auto make = []() {
            LocusAlleleCount a = marked(1);
            const int32_t ref[1] = {103};
            std::vector<bq_t> col{{1, 30}, {1, 30}};
            a.accumSingle(0, 1, ref, &col, true, 4);
            // The duplex counters are set by hand, as accumSingle is given no strand pairs here;
            // merging two such tables must give 6 and 4.
            a.duplexStats.duplexSites = 3;
            a.duplexStats.duplexHist[17] = 2;
            return a;
        };
        auto add = [moving](LocusAlleleCount& to, LocusAlleleCount&& from) {
            if (!moving) {
                to += from;
                return;
            }
            to.absorb(from);
            // An absorbed table loses its intervals as well as its counts, so even a site it held
            // before is no longer found.
            EXPECT_EQ(from.sites(), 0u);
            EXPECT_EQ(from.find(0, 103), nullptr);
            EXPECT_EQ(from.duplexStats.duplexSites, 0);
        };
        LocusAlleleCount total;
        add(total, make());  // into an empty total: copied or moved
        ASSERT_NE(total.find(0, 103), nullptr);
        EXPECT_EQ(total.find(0, 103)->baseGroups(2), 1);
        add(total, make());
        EXPECT_EQ(total.find(0, 103)->baseGroups(2), 2);
        EXPECT_EQ(total.find(0, 103)->baseSplit[1].first, 2);
        // The major base describes the site and isn't a count: merging must keep it at 1, not add
        // it up to 2.
        EXPECT_EQ(total.find(0, 103)->majorBase, 1);
        EXPECT_EQ(total.duplexStats.duplexSites, 6);
        EXPECT_EQ(total.duplexStats.duplexHist[17], 4);
        add(total, LocusAlleleCount(std::vector<TidInterval>{{1, 5, 8}}));
        EXPECT_NE(total.find(1, 6), nullptr);
        // The interval [5, 8) leaves out its end, so 8 isn't found. Its three sites join the ten
        // of the first interval to make 13.
        EXPECT_EQ(total.find(1, 8), nullptr);
        EXPECT_EQ(total.sites(), 13u);
        // Clearing sets the counts to zero but keeps the sites and their major bases, so the same
        // table can be filled again.
        total.clear();
        EXPECT_EQ(total.find(0, 103)->baseGroups(2), 0);
        EXPECT_EQ(total.find(0, 103)->majorBase, 1);
        EXPECT_EQ(total.duplexStats.duplexSites, 0);
    }
}

// The reference span of a contig's sites, from its first interval's start
// to its last one's end; none while strands are compared, which takes every
// column of a group.
TEST(LocusAlleleCount, SiteSpanOfAContig) {
    // The intervals of contig 0 are given out of order, and the empty one at 300 must not stretch
    // the span from 210 to 300.
    LocusAlleleCount t(std::vector<TidInterval>{{0, 200, 210}, {0, 100, 110}, {0, 300, 300}, {2, 50, 60}});
    struct Case {
        int32_t tid;
        bool enabled;
        bool span;
        int64_t lo, hi;
    } cases[] = {
        {0, false, true, 100, 210},  // both runs, the empty one left out
        {2, false, true, 50, 60},
        {1, false, true, 0, 0},  // no site: an empty span
        {0, true, false, -1, -1},
        {2, true, false, -1, -1},
    };
    for (const Case& c : cases) {
        t.duplexStats.enabled = c.enabled ? 1 : 0;
        int64_t lo = -1, hi = -1;
        EXPECT_EQ(t.siteSpan(c.tid, lo, hi), c.span) << c.tid << " " << c.enabled;
        // Without a span the outputs aren't compared, so callers should read lo and hi only after
        // a true result.
        if (!c.span) continue;
        EXPECT_EQ(lo, c.lo) << c.tid;
        EXPECT_EQ(hi, c.hi) << c.tid;
    }
}

TEST(LocusAlleleCount, DumpLines) {
    // Positions are stored from 0 and printed from 1, so the sites 9 and 10 appear as 10 and 11.
    // The first gets only an indel table and the second only a base table, and a dash stands in
    // for the missing one.
    LocusAlleleCount t(std::vector<TidInterval>{{0, 9, 11}});
    AlleleCount& a = *t.find(0, 9);
    a.indelSplit.assign(43, 0);
    a.indelObs = 4;
    a.indelGroups(2) = 2;
    a.indelSplit[1] = 2;
    AlleleCount& b = *t.find(0, 10);
    b.baseSplit.assign(43, {0, 0});
    b.baseObs = 2;
    // At double scale, 120 over two observations is 60 each, or Phred quality 30, which prints as
    // an error of 0.001. Entries without a group print a fraction of 0 and an error of 1.
    b.baseQualTotal = 120;
    b.baseGroups(2) = 1;
    b.baseSplit[1] = {1, 120};
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    const std::vector<Contig> c = contigs();
    t.print(f, &c);
    t.print(f, nullptr);
    // The buffer and its length are only final once the stream is flushed or closed, so this comes
    // before text is built. The buffer then belongs to the caller and has to be freed.
    fclose(f);
    const std::string text(buf, len);
    free(buf);
    std::string dash2 = " N2 0 A2B0 - - A1B1 - - A0B2 - -";
    std::string rest;
    // No group of size 3 to 8 was stored, so each of their entries prints two dashes in place of
    // numbers, in the base and the indel part alike.
    for (int k = 3; k <= 8; ++k) {
        rest += " N" + std::to_string(k) + " 0";
        for (int j = 0; j <= k; ++j) rest += " A" + std::to_string(k - j) + "B" + std::to_string(j) + " - -";
    }
    const std::string line1 = "chr1:10\t- depth 4  N2 2 A2B0 1.000000 A1B1 0.000000 A0B2 0.000000" + rest + "\n";
    const std::string line2 = "chr1:11\t depth 2 seq_error 0.001000 N2 1 A2B0 1.000000 0.001000 A1B1 0.000000 "
                              "1.000000 A0B2 0.000000 1.000000" + rest + "-\n";
    // Without contigs the index replaces the name. The prefixes chr1:10 and chr1:11 are seven
    // characters long, so the rest of each line can be reused.
    EXPECT_EQ(text, line1 + line2 + "0:10" + line1.substr(7) + "0:11" + line2.substr(7));
}

TEST(LocusDepthCount, CountsAndSampling) {
    LocusDepthCount d(std::vector<TidInterval>{{0, 100, 120}}, 2);
    // The CIGAR 3M2I2M1D2M uses 3 + 2 + 2 + 2 = 9 read bases, the length of the read below. Mode 2
    // makes the table count indel bins too.
    const uint32_t cigar[] = {3u << 4 | BAM_CMATCH, 2u << 4 | BAM_CINS, 2u << 4 | BAM_CMATCH,
                              1u << 4 | BAM_CDEL, 2u << 4 | BAM_CMATCH};
    d.countRead(0, 98, cigar, 5, "ACGTTNAGT", 9);
    // 98, 99 lie outside; A at 98, C at 99, G at 100; the insertion lands on
    // 101, which shows N; A at 102; the deletion at 103; G, T at 104, 105.
    EXPECT_EQ(d.find(0, 100)->baseDepth[2], 1);
    EXPECT_EQ(d.find(0, 101)->indelDepth[4], 1);
    EXPECT_EQ(d.find(0, 101)->depth(), 0);
    EXPECT_EQ(d.find(0, 102)->baseDepth[0], 1);
    EXPECT_EQ(d.find(0, 103)->indelDepth[1], 1);
    EXPECT_EQ(d.find(0, 104)->baseDepth[2], 1);
    EXPECT_EQ(d.find(0, 105)->baseDepth[3], 1);
    EXPECT_EQ(d.find(0, 105)->indelDepth[2], 1);
    // A read without a contig must be ignored, so the depth at 100 stays at 1.
    d.countRead(-1, 100, cigar, 5, "ACGTTNAGT", 9);
    EXPECT_EQ(d.find(0, 100)->depth(), 1);

    // Depth 999 and 1000; a minor fraction of 0.4 at one site.
    LocusDepthCount s(std::vector<TidInterval>{{0, 0, 4}}, 0);
    s.find(0, 0)->baseDepth[0] = 999;
    s.find(0, 1)->baseDepth[1] = 1000;
    s.find(0, 2)->baseDepth[1] = 600;
    s.find(0, 2)->baseDepth[2] = 400;
    s.find(0, 3)->baseDepth[3] = 5000;
    std::vector<bool> keep;
    s.sampleSites(keep, 100, 1000, 1.0);
    EXPECT_EQ(keep, (std::vector<bool>{false, true, true, true}));
    // The limit on the minor fraction drops from 1.0 to 0.3, which now rejects site 2 with 400 of
    // 1000 reads. Site 0 fails both times because 999 is below the minimum depth of 1000.
    s.sampleSites(keep, 100, 1000, 0.3);
    EXPECT_EQ(keep, (std::vector<bool>{false, true, false, true}));
    LocusAlleleCount target(std::vector<TidInterval>{{0, 0, 4}});
    s.mergeSampled(keep, target);
    // A site that wasn't kept stays without a major base and without split tables. Kept sites get
    // both, ready for accumulation.
    EXPECT_EQ(target.find(0, 0)->majorBase, -1);
    EXPECT_TRUE(target.find(0, 0)->baseSplit.empty());
    EXPECT_EQ(target.find(0, 1)->majorBase, 1);
    EXPECT_EQ(target.find(0, 3)->majorBase, 3);
    // No indel depths were counted at this site, so all bins tie at zero and the result is bin 0,
    // not the zero-length bin 2.
    EXPECT_EQ(target.find(0, 3)->majorIndel, 0);
    EXPECT_EQ(target.find(0, 3)->baseSplit.size(), 43u);

    // Thinning to at most maxSites is the same on every run.
    LocusDepthCount many(std::vector<TidInterval>{{0, 0, 5000}}, 0);
    for (int p = 0; p < 5000; ++p) many.find(0, p)->baseDepth[0] = 1000;
    std::vector<bool> k1, k2;
    many.sampleSites(k1, 1000, 1000, 1.0);
    many.sampleSites(k2, 1000, 1000, 1.0);
    EXPECT_EQ(k1, k2);
    int kept = 0;
    for (bool b : k1) kept += b;
    // About 1000 of 5000 sites should stay. If each is kept with a chance of one in five, the
    // standard deviation is about 28, so the margin of 150 is over five of them.
    EXPECT_GT(kept, 850);
    EXPECT_LT(kept, 1150);
}

// Runs that cross interval edges, gaps between intervals, adjacent
// intervals and other contigs count each aligned base where a walk base by
// base puts it.
TEST(LocusDepthCount, RandomReadsEqualABaseByBaseWalk) {
    const std::vector<TidInterval> ivs = {{0, 100, 140}, {0, 140, 150}, {0, 170, 230}, {1, 100, 200}};
    std::mt19937 rng(71);
    for (int mode : {0, 2}) {
        LocusDepthCount d(ivs, mode);
        // Expected counts keyed by (tid, pos): 4 bases, then 5 indel bins.
        std::map<std::pair<int, int64_t>, std::array<int, 9>> want;
        // A plain scan over the intervals, so the expected counts don't depend on the table's own
        // lookup.
        auto inside = [&](int tid, int64_t pos) {
            for (const TidInterval& iv : ivs)
                if (iv.tid == tid && pos >= iv.start && pos < iv.end) return true;
            return false;
        };
        const uint32_t ops[] = {BAM_CMATCH, BAM_CEQUAL, BAM_CDIFF, BAM_CINS, BAM_CDEL, BAM_CSOFT_CLIP, BAM_CREF_SKIP};
        for (int r = 0; r < 400; ++r) {
            // Contig 2 has no intervals, and every fiftieth read has its index lowered by one,
            // which can give -1. Neither kind may leave a count.
            const int tid = (int)(rng() % 3) - (r % 50 == 0 ? 1 : 0);
            const int64_t pos = 60 + rng() % 200;
            std::vector<uint32_t> cigar;
            int len = 0;
            for (int k = 1 + rng() % 6; k > 0; --k) {
                const uint32_t op = ops[rng() % 7], n = 1 + rng() % 40;
                cigar.push_back(n << 4 | op);
                if (op != BAM_CDEL && op != BAM_CREF_SKIP) len += (int)n;
            }
            std::string bases;
            // Both N and the lowercase a must add no depth, since only uppercase A, C, G and T
            // count.
            for (int i = 0; i < len; ++i) bases += "ACGTNa"[rng() % 6];
            // Some reads are shorter than their CIGAR says, some have no bases.
            const int given = r % 7 == 0 ? len / 2 : len;
            const char* b = r % 11 == 0 ? nullptr : bases.c_str();
            d.countRead(tid, pos, cigar.data(), (int)cigar.size(), b, given);
            if (tid < 0) continue;
            int64_t a = pos;
            int q = 0;
            for (uint32_t c : cigar) {
                const uint32_t op = c & 0xf;
                const int n = (int)(c >> 4);
                if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                    for (int j = 0; j < n; ++j, ++a, ++q) {
                        // For a zero character strchr would return the terminator of "ACGT", hence
                        // the extra test of *at. Skipping a base still advances a and q through
                        // the loop header, so later bases keep their positions.
                        const char* at = b && q < given ? strchr("ACGT", bases[(size_t)q]) : nullptr;
                        if (!at || !*at || !inside(tid, a)) continue;
                        auto& w = want[{tid, a}];
                        ++w[(size_t)(at - "ACGT")];
                        // A counted base also adds to the zero-length bin, so a position showing N
                        // adds to neither.
                        if (mode & 2) ++w[4 + 2];
                    }
                } else if (op == BAM_CINS || op == BAM_CDEL) {
                    // The indel is booked before a moves: a deletion at its first deleted base, an
                    // insertion at the next reference position. No read bases are needed, so reads
                    // without them still count here.
                    if ((mode & 2) && inside(tid, a)) ++want[{tid, a}][4 + (size_t)UMI_MODEL::indel_bin(op == BAM_CDEL ? -n : n)];
                    if (op == BAM_CDEL) a += n; else q += n;
                } else if (op == BAM_CREF_SKIP) {
                    a += n;
                } else {
                    q += n;
                }
            }
        }
        int checked = 0;
        for (const TidInterval& iv : ivs) {
            for (int64_t p = iv.start; p < iv.end; ++p) {
                const UMI_MODEL::DepthCount* got = d.find(iv.tid, p);
                ASSERT_NE(got, nullptr);
                // Sites no read reached are compared with zeros, so stray counts are caught too.
                // In mode 0 this holds for all the indel bins.
                std::array<int, 9> w{};
                auto it = want.find({iv.tid, p});
                if (it != want.end()) w = it->second;
                for (int k = 0; k < 4; ++k) EXPECT_EQ(got->baseDepth[k], w[(size_t)k]) << mode << " " << iv.tid << ":" << p;
                for (int k = 0; k < 5; ++k) EXPECT_EQ(got->indelDepth[k], w[4 + (size_t)k]) << mode << " " << iv.tid << ":" << p;
                checked += got->depth() > 0;
            }
        }
        // Guards against a comparison of mostly empty tables: more than 150 of the 210 sites must
        // have depth.
        EXPECT_GT(checked, 150);
    }
}

}  // namespace
