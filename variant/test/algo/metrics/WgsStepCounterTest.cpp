// The counting rules of one step of the whole-genome coverage walk, on
// reads built in memory, and the count start at steps and intervals.

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "algo/Algo.h"
#include "algo/metrics/ReadMetricsAlgo.h"
#include "algo/metrics/WgsStepCounter.h"
#include "readdata/Interval.h"

// Apart from the file-local names of the other files of a unity batch.
namespace wgsstepcountertest {

namespace {

using readstest::RecSpec;

// With kLength this puts the step at positions 1000 to 1099. A 40M read at 1010 covers 1010 to
// 1049 and leaves 60 positions at depth 0.
const Locus kStart = 1000;
const int kLength = 100;

// A mapped read of a pair whose mate is mapped.
RecSpec paired(const std::string& name, int pos, const std::string& cigar, int flag = 99) {
    // The mate sits at the read's own position, so two calls with one name and flags 99 and 147
    // give a pair that overlaps fully. Qualities are left at the default, which the cases expect
    // to be 30.
    RecSpec s;
    s.name = name;
    s.flag = flag;
    s.pos = pos;
    s.cigar = cigar;
    s.mtid = 0;
    s.mpos = pos;
    return s;
}

RecSpec withQuals(RecSpec s, std::vector<uint8_t> quals) {
    // Give one quality per read base, soft clips included, in read order.
    s.qual = quals;
    return s;
}

// One count of a record by name: "MAPQ", "DUPE", "UNPAIRED", "BASEQ",
// "OVERLAP", "CAPPED", "TERRITORY", "X<level>", "depth[i]",
// "unfiltered[i]", "bq[i]" (0 past a histogram's end), "bq" (its sum).
double value(const WgsCoverageStats& s, const std::string& key) {
    // stoul stops at the closing bracket, so "depth[17]" gives 17. An index past the end reads as
    // 0, which lets a case ask for a depth or quality the histogram does not reach.
    auto at = [](const std::vector<int64_t>& h, const std::string& k) {
        const size_t i = std::stoul(k.substr(k.find('[') + 1));
        return i < h.size() ? (double)h[i] : 0.0;
    };
    // Despite their PCT_ names, these fields hold raw base counts after one step, and PCT_X holds
    // positions. The cases therefore expect whole numbers such as 40 and not fractions.
    if (key == "MAPQ") return s.PCT_EXC_MAPQ;
    if (key == "DUPE") return s.PCT_EXC_DUPE;
    if (key == "UNPAIRED") return s.PCT_EXC_UNPAIRED;
    if (key == "BASEQ") return s.PCT_EXC_BASEQ;
    if (key == "OVERLAP") return s.PCT_EXC_OVERLAP;
    if (key == "CAPPED") return s.PCT_EXC_CAPPED;
    if (key == "TERRITORY") return (double)s.GENOME_TERRITORY;
    if (key == "bq") {
        double n = 0;
        for (int64_t c : s.baseQualHistogram) n += (double)c;
        return n;
    }
    // The level is looked up by its value, as in "X50", and the index found is shared by kLevels
    // and PCT_X. An unknown level fails the test and returns -1, which no count equals.
    if (key[0] == 'X') {
        const int level = std::stoi(key.substr(1));
        for (int k = 0; k < WgsCoverageStats::kLevelCount; k++)
            if (WgsCoverageStats::kLevels[k] == level) return s.PCT_X[k];
        ADD_FAILURE() << "no level " << key;
        return -1;
    }
    if (key.rfind("depth[", 0) == 0) return at(s.depthHistogram, key);
    if (key.rfind("unfiltered[", 0) == 0) return at(s.unfilteredDepthHistogram, key);
    if (key.rfind("bq[", 0) == 0) return at(s.baseQualHistogram, key);
    ADD_FAILURE() << "no key " << key;
    return -1;
}

// One step's input and the counts expected from it; counts not listed are not checked. The
// defaults are default options, a count start of 0, which leaves out no read for its start, and a
// reference of 100 A's without N.
struct Case {
    const char* what;
    std::vector<RecSpec> reads;
    std::vector<std::pair<std::string, double>> expect;
    std::function<void(WgsMetricsOptions&)> options = nullptr;
    Locus countStart = 0;
    std::string ref = std::string(kLength, 'A');
};

// Options, counter and stats are new for each case, so nothing carries over between cases. The
// list holds bare pointers, so owned must outlive the call to count. The list keeps the order of
// the case's reads, which decides what fits under the cap.
WgsCoverageStats countStep(const Case& c) {
    WgsMetricsOptions o;
    if (c.options) c.options(o);
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    for (const RecSpec& s : c.reads) {
        owned.push_back(metricstest::read(s));
        reads.push_back(owned.back().get());
    }
    WgsCoverageStats stats;
    WgsStepCounter counter(o);
    counter.count(c.ref.data(), kStart, (int)c.ref.size(), reads, c.countStart, stats);
    return stats;
}

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const WgsCoverageStats s = countStep(c);
        // Exact comparison of doubles works here because the values are small whole counts.
        for (const auto& e : c.expect) EXPECT_EQ(value(s, e.first), e.second) << c.what << ": " << e.first;
    }
}

// Each read gets its own name, so the reads of a stack are not taken for overlapping mates and all
// of them add depth.
std::vector<RecSpec> stack(int n, int pos, const std::string& cigar = "1M") {
    std::vector<RecSpec> v;
    for (int i = 0; i < n; i++) v.push_back(paired("r" + std::to_string(i), pos, cigar));
    return v;
}

// Follows single bases into the two depths, the quality histogram and the exclusions. With
// qualities 15, 2 and eight of 30, both low bases count in BASEQ, leaving depth at 8 positions.
// The 15 still enters the unfiltered depth and the histogram while the 2 enters neither, hence 9
// unfiltered positions.
TEST(WgsStepCounter, DepthsAndBaseExclusions) {
    std::vector<uint8_t> q15_2(10, 30);
    q15_2[0] = 15;
    q15_2[1] = 2;
    // The first mate fails at one position, so the second supplies the depth there and no overlap
    // is counted. At the other 9 both pass and one of them is the overlap: BASEQ 1, OVERLAP 9,
    // depth 1 at all 10.
    std::vector<uint8_t> firstLow(10, 30);
    firstLow[0] = 10;
    runCases({
        {"a pair overlapping over 40 positions",
         {paired("p", 1010, "40M", 99), paired("p", 1010, "40M", 147)},
         {{"OVERLAP", 40}, {"depth[1]", 40}, {"depth[0]", 60}, {"unfiltered[2]", 40}, {"bq[30]", 80},
          {"BASEQ", 0}, {"TERRITORY", 100}, {"X1", 40}, {"X5", 0}}},
        {"qualities 15 and 2 under a minimum of 20",
         {withQuals(paired("a", 1010, "10M"), q15_2)},
         {{"bq[15]", 1}, {"bq[2]", 0}, {"bq[30]", 8}, {"unfiltered[1]", 9}, {"BASEQ", 2}, {"depth[1]", 8}}},
        {"a mate failing the quality where the other passes",
         {withQuals(paired("p", 1010, "10M", 99), firstLow), paired("p", 1010, "10M", 147)},
         {{"OVERLAP", 9}, {"BASEQ", 1}, {"depth[1]", 10}, {"unfiltered[2]", 10}}},
        {"a pair and a supplementary alignment of one name",
         {paired("p", 1010, "10M", 99), paired("p", 1010, "10M", 147), paired("p", 1010, "10M", 99 | 0x800)},
         {{"OVERLAP", 20}, {"depth[1]", 10}, {"unfiltered[3]", 10}}},
        {"a read stored without qualities",
         {withQuals(paired("a", 1010, "10M"), std::vector<uint8_t>(10, 0xff))},
         {{"BASEQ", 10}, {"unfiltered[1]", 0}, {"bq", 0}, {"depth[0]", 100}}},
        {"a supplementary alignment counts as any read",
         {paired("s", 1010, "10M", 99 | 0x800)}, {{"depth[1]", 10}, {"bq[30]", 10}}},
        {"deletions, insertions and clips do not cover",
         {paired("a", 1010, "2S3M4D3M2I3M")}, {{"depth[1]", 9}, {"unfiltered[1]", 9}}},
    });
    // A read base N: the base counts in the unfiltered depth only.
    RecSpec n = paired("n", 1010, "10M");
    // These bases have passing qualities, so it is the N that puts 2 in BASEQ. Depth 0 then holds
    // the 90 uncovered positions and these 2.
    n.seq = "NNACGTACGT";
    runCases({{"read bases N", {n}, {{"unfiltered[1]", 10}, {"BASEQ", 2}, {"depth[1]", 8}, {"depth[0]", 92}}}});
}

TEST(WgsStepCounter, CapAndLevels) {
    // The default cap is 250: of 300 bases at one position, 50 are CAPPED, and the unfiltered
    // depth and quality histogram stop at 250 as well.
    std::vector<Case> cases = {
        {"depth 300 under cap 250", stack(300, 1050),
         {{"CAPPED", 50}, {"depth[250]", 1}, {"depth[0]", 99}, {"unfiltered[250]", 1}, {"bq[30]", 250},
          {"X1", 1}, {"X50", 1}, {"X100", 1}}},
        {"cap 50: levels from 60 on stay empty", stack(120, 1050),
         {{"CAPPED", 70}, {"depth[50]", 1}, {"X50", 1}, {"X60", 0}, {"X100", 0}, {"unfiltered[50]", 1}},
         [](WgsMetricsOptions& o) { o.coverageCap = 50; }},
        {"levels reached by depth 17", stack(17, 1050),
         {{"X1", 1}, {"X5", 1}, {"X10", 1}, {"X15", 1}, {"X20", 0}, {"CAPPED", 0}}},
    };
    // Which bases make it under the cap follows the list order.
    std::vector<RecSpec> order = {withQuals(paired("a", 1050, "1M"), {10}), withQuals(paired("b", 1050, "1M"), {20}),
                                  withQuals(paired("c", 1050, "1M"), {30})};
    // The two depths fill separately. With cap 2, qualities 10 and 20 fill the unfiltered depth,
    // so 30 is missing from the quality histogram. The filtered depth drops 10 and takes 20 and
    // 30, which reaches 2 with nothing capped.
    cases.push_back({"the first bases fill the unfiltered cap", order,
                     {{"bq[10]", 1}, {"bq[20]", 1}, {"bq[30]", 0}, {"unfiltered[2]", 1}, {"BASEQ", 1}, {"depth[2]", 1},
                      {"CAPPED", 0}},
                     [](WgsMetricsOptions& o) { o.coverageCap = 2; }});
    runCases(cases);
}

// An excluded read is charged once with its whole aligned length and adds nothing to either depth.
TEST(WgsStepCounter, WholeReadExclusions) {
    RecSpec lowMapq = paired("m", 1010, "30M");
    lowMapq.mapq = 0;
    RecSpec dup = paired("d", 1010, "10M", 99 | 0x400);
    // Fails on both mapping quality and the duplicate flag. Mapping quality is tested first, so
    // its 10 bases go to MAPQ and DUPE stays 0.
    RecSpec both = dup;
    both.mapq = 5;
    // This read and mateUnmapped cover separate positions, so including them gives 20 positions at
    // depth 1 and none at depth 2.
    RecSpec unpaired = paired("u", 1000, "10M", 0);
    RecSpec mateUnmapped = paired("v", 1020, "10M", 0x1 | 0x8 | 0x40);
    // Covers 990 to 1039, so it starts before the step. With a count start of 1000 its exclusion
    // is left out and MAPQ falls from 100 to the 50 of the late read.
    RecSpec early = paired("e", 990, "50M");
    early.mapq = 0;
    // Its 50 aligned bases run past the step's end at 1100 and count in full; the 20 clipped ones
    // do not.
    RecSpec late = paired("l", 1090, "20S50M");
    late.mapq = 0;
    std::string withN = std::string(kLength, 'A');
    // N covers 1020 to 1039. A 30M read at 1010 keeps 10 positions of depth, and a 10M read at
    // 1015 has 5 bases before the N's, hence BASEQ 5.
    for (int i = 20; i < 40; i++) withN[i] = 'N';
    auto unpairedToo = [](WgsMetricsOptions& o) { o.includeUnpaired = true; };
    runCases({
        {"mapping quality", {lowMapq}, {{"MAPQ", 30}, {"depth[0]", 100}, {"unfiltered[0]", 100}}},
        {"duplicate", {dup}, {{"DUPE", 10}, {"depth[0]", 100}}},
        {"low mapping quality and duplicate", {both}, {{"MAPQ", 10}, {"DUPE", 0}}},
        {"unpaired and mate unmapped", {unpaired, mateUnmapped}, {{"UNPAIRED", 20}, {"depth[0]", 100}}},
        {"unpaired and mate unmapped, included", {unpaired, mateUnmapped},
         {{"UNPAIRED", 0}, {"depth[1]", 20}, {"bq[30]", 20}}, unpairedToo},
        // The whole aligned length, also outside the step.
        {"reads over the step's ends", {early, late}, {{"MAPQ", 100}}},
        {"a read before the count start", {early, late}, {{"MAPQ", 50}}, nullptr, 1000},
        {"a retained read before the count start still covers",
         {paired("e", 990, "50M")}, {{"depth[1]", 40}, {"MAPQ", 0}}, nullptr, 1000},
        // 20 N positions: no territory, depth or base exclusion there, but
        // the whole-read exclusion keeps its full length.
        {"an N stretch", {lowMapq, paired("g", 1010, "30M")},
         {{"TERRITORY", 80}, {"MAPQ", 30}, {"depth[1]", 10}, {"depth[0]", 70}, {"unfiltered[1]", 10},
          {"bq[30]", 10}, {"X1", 10}},
         nullptr, 0, withN},
        {"N bases of the reference with a poor read", {withQuals(paired("g", 1015, "10M"), std::vector<uint8_t>(10, 2))},
         {{"BASEQ", 5}}, nullptr, 0, withN},
    });
}

// The count start keeps a read that reaches into several steps from being charged more than once.
// An interval's first step goes back to the end of the previous interval on the contig, or to 0,
// to take in reads that start in the gap. A later step counts from its own begin.
TEST(WgsStepCounter, CountStartAtStepsAndIntervals) {
    Interval intervals[4];
    // Intervals of one contig share one pointer, so they match by address as well as by text.
    const char* c1 = "c1";
    const char* c2 = "c2";
    intervals[0].contig = c1, intervals[0].start = 100, intervals[0].end = 5000;
    intervals[1].contig = c1, intervals[1].start = 8000, intervals[1].end = 9000;
    intervals[2].contig = c2, intervals[2].start = 300, intervals[2].end = 400;
    intervals[3].contig = c2, intervals[3].start = 400, intervals[3].end = 500;
    // Hides the outer Case within this test. The index picks the interval, and begin is where the
    // step starts.
    struct Case {
        const char* what;
        int index;
        Locus begin, expected;
    } cases[] = {
        {"a contig's first interval, first step", 0, 100, 0},
        {"a later step of it", 0, 1100, 1100},
        {"an interval after another on the contig", 1, 8000, 5000},
        {"its later step", 1, 8500, 8500},
        {"the first interval of another contig", 2, 300, 0},
        {"an adjacent interval", 3, 400, 400},
    };
    for (const Case& c : cases) {
        Shard shard;
        shard.contig = intervals[c.index].contig;
        shard.index = c.index;
        // Points into the array, where the intervals stand in contig and position order. For index
        // 1 at 8000 the expected 5000 is the end of the element before it; for index 2 that
        // element is on another contig, so 0 is expected.
        shard.interval = &intervals[c.index];
        shard.start = c.begin;
        EXPECT_EQ(stepMinStart(shard, c.begin), c.expected) << c.what;
    }
    Shard none;  // no interval: the step's start
    EXPECT_EQ(stepMinStart(none, 700), 700u);
}

}  // namespace

}  // namespace wgsstepcountertest
