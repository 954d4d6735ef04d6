#include "driver/Sharder.h"

#include "driver/DataProfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

const char kA[] = "chrA";
const char kB[] = "chrB";
const char kNoCoor[] = "NO_COOR";

struct Span {
    const char* contig;
    Locus start, end;
};

std::vector<Shard> makeList(const std::vector<Span>& spans) {
    std::vector<Shard> list;
    for (size_t i = 0; i < spans.size(); i++) {
        Shard s;
        s.contig = spans[i].contig;
        s.start = spans[i].start;
        s.end = spans[i].end;
        s.index = (int)i;
        list.push_back(s);
    }
    return list;
}

SharderOptions opts(int threads, uint32_t length) {
    SharderOptions o;
    o.threads = threads;
    o.shardLength = length;
    o.progressLevel = 0;
    return o;
}

struct SizedResult : Algo::Result {
    explicit SizedResult(int64_t n) : bytes(n) {}
    int64_t size() const override { return bytes; }
    int64_t bytes;
};

std::string describe(const Shard& s) {
    return std::string(s.contig) + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + "#" +
           std::to_string(s.serial);
}

// A queue capacity in results (count) or in bytes (memory), by name.
struct CapacityCase {
    const char* name;
    uint32_t capacity;
    uint64_t memory;
};

// Every shard the sharder hands out to one worker, in turn.
std::vector<Shard> takeAll(Sharder& sharder) {
    std::vector<Shard> out;
    Shard s;
    while (sharder.next(s, 0)) out.push_back(s);
    return out;
}

// The same, each described.
template <class Describe>
std::vector<std::string> takeAll(Sharder& sharder, Describe describeShard) {
    std::vector<std::string> out;
    for (const Shard& s : takeAll(sharder)) out.push_back(describeShard(s));
    return out;
}

TEST(SharderTest, CutsIntervalsIntoShardsInHandOutOrder) {
    struct Case {
        const char* name;
        std::vector<Span> list;
        uint32_t length;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"two and a half lengths", {{kA, 0, 2500000}}, 1000000,
         {"chrA:0-1000000#0", "chrA:1000000-2000000#1", "chrA:2000000-2500000#2"}},
        {"exactly one length", {{kA, 0, 1000000}}, 1000000, {"chrA:0-1000000#0"}},
        {"one base over", {{kA, 0, 1000001}}, 1000000, {"chrA:0-1000000#0", "chrA:1000000-1000001#1"}},
        {"unplaced reads first", {{kA, 0, 1500}, {kB, 100, 600}, {kNoCoor, 0, 0}}, 1000,
         {"NO_COOR:0-0#0", "chrA:0-1000#1", "chrA:1000-1500#2", "chrB:100-600#3"}},
        {"only unplaced reads", {{kNoCoor, 0, 0}}, 1000, {"NO_COOR:0-0#0"}},
        {"empty list", {}, 1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sharder sharder(makeList(c.list), opts(1, c.length));
        std::vector<std::string> got = takeAll(sharder, describe);
        EXPECT_EQ(got, c.expected);
        Shard s;
        EXPECT_FALSE(sharder.next(s, 0));
    }
}

TEST(SharderTest, FineTailCutsShorterShardsAsTheBasesRunOut) {
    struct Case {
        const char* name;
        std::vector<Span> list;
        int threads;
        bool fineTail;
        uint32_t step;
        std::vector<std::string> expected;
        uint32_t least = 0;
    };
    // Half a share of 5000 bases over two threads, without the eighth's floor.
    const std::vector<std::string> toTheStep = {
        "chrA:0-1000#0",     "chrA:1000-2000#1",  "chrA:2000-2800#2",  "chrA:2800-3400#3",  "chrA:3400-3800#4",
        "chrA:3800-4100#5",  "chrA:4100-4400#6",  "chrA:4400-4600#7",  "chrA:4600-4700#8",  "chrA:4700-4800#9",
        "chrA:4800-4900#10", "chrA:4900-5000#11"};
    const std::vector<Case> cases = {
        {"half a share per thread, in steps, down to an eighth", {{kA, 0, 5000}}, 2, true, 100,
         {"chrA:0-1000#0", "chrA:1000-2000#1", "chrA:2000-2800#2", "chrA:2800-3400#3", "chrA:3400-3800#4",
          "chrA:3800-4100#5", "chrA:4100-4400#6", "chrA:4400-4600#7", "chrA:4600-4800#8", "chrA:4800-5000#9"}},
        {"bases left counted over every interval, no sliver at an end",
         {{kA, 0, 1500}, {kB, 100, 2100}}, 2, true, 100,
         {"chrA:0-900#0", "chrA:900-1500#1", "chrB:100-600#2", "chrB:600-1000#3", "chrB:1000-1300#4",
          "chrB:1300-1500#5", "chrB:1500-1700#6", "chrB:1700-1900#7", "chrB:1900-2100#8"}},
        {"a length of no whole steps: cuts only at the whole-length shards' steps", {{kA, 100, 5100}}, 2, true, 300,
         {"chrA:100-1100#0", "chrA:1100-2100#1", "chrA:2100-3100#2", "chrA:3100-3700#3", "chrA:3700-4100#4",
          "chrA:4100-4400#5", "chrA:4400-4700#6", "chrA:4700-5100#7"}},
        {"off: whole lengths", {{kA, 0, 2500}}, 2, false, 100, {"chrA:0-1000#0", "chrA:1000-2000#1", "chrA:2000-2500#2"}},
        {"one thread: whole lengths", {{kA, 0, 2500}}, 1, true, 100,
         {"chrA:0-1000#0", "chrA:1000-2000#1", "chrA:2000-2500#2"}},
        {"unplaced reads keep their shard, no sliver of 100 at the end", {{kA, 0, 700}, {kNoCoor, 0, 0}}, 2, true, 100,
         {"NO_COOR:0-0#0", "chrA:0-200#1", "chrA:200-400#2", "chrA:400-700#3"}},
        {"the stages' floor: down to it", {{kA, 0, 5000}}, 2, true, 100, toTheStep, 100},
        {"a floor under the step: the step", {{kA, 0, 5000}}, 2, true, 100, toTheStep, 30},
        {"a floor over an eighth: the eighth", {{kA, 0, 5000}}, 2, true, 100,
         {"chrA:0-1000#0", "chrA:1000-2000#1", "chrA:2000-2800#2", "chrA:2800-3400#3", "chrA:3400-3800#4",
          "chrA:3800-4100#5", "chrA:4100-4400#6", "chrA:4400-4600#7", "chrA:4600-4800#8", "chrA:4800-5000#9"},
         500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharderOptions o = opts(c.threads, 1000);
        o.fineTail = c.fineTail;
        o.step = c.step;
        o.leastLength = c.least;
        Sharder sharder(makeList(c.list), o);
        std::vector<std::string> got = takeAll(sharder, describe);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SharderTest, PiecesStayInsideTheWholeLengthShardsAndKnowThem) {
    auto piece = [](const Shard& s) {
        std::string d = describe(s);
        if (s.outerEnd) d += " of " + std::to_string(s.outerStart) + "-" + std::to_string(s.outerEnd);
        return d;
    };
    struct Case {
        const char* name;
        std::vector<Span> list;
        int threads;
        uint32_t step;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"cut short of a shard's end, never across it, no sliver before it", {{kA, 0, 2500}}, 2, 100,
         {"chrA:0-700#0 of 0-1000", "chrA:700-1000#1 of 0-1000", "chrA:1000-1400#2 of 1000-2000",
          "chrA:1400-1700#3 of 1000-2000", "chrA:1700-2000#4 of 1000-2000", "chrA:2000-2200#5 of 2000-2500",
          "chrA:2200-2500#6 of 2000-2500"}},
        {"a length of no whole steps: steps counted from each shard's start", {{kA, 100, 3100}}, 2, 300,
         {"chrA:100-1100#0 of 100-1100", "chrA:1100-1700#1 of 1100-2100", "chrA:1700-2100#2 of 1100-2100",
          "chrA:2100-2400#3 of 2100-3100", "chrA:2400-2700#4 of 2100-3100", "chrA:2700-3100#5 of 2100-3100"}},
        {"one thread: the whole shards", {{kA, 0, 2500}}, 1, 100,
         {"chrA:0-1000#0 of 0-1000", "chrA:1000-2000#1 of 1000-2000", "chrA:2000-2500#2 of 2000-2500"}},
        {"unplaced reads: no piece", {{kA, 0, 700}, {kNoCoor, 0, 0}}, 2, 100,
         {"NO_COOR:0-0#0", "chrA:0-200#1 of 0-700", "chrA:200-400#2 of 0-700", "chrA:400-700#3 of 0-700"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharderOptions o = opts(c.threads, 1000);
        o.fineTail = o.pieces = true;
        o.step = c.step;
        Sharder sharder(makeList(c.list), o);
        std::vector<std::string> got = takeAll(sharder, piece);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SharderTest, PiecesStartWhereTheirReadersSeekToAWindowStart) {
    // Windows of 128 bases, even weights; a piece's reader starts 200 bases
    // before it. Once that is known, every piece that does not start at a
    // whole shard's edge puts its reader within a step past a window start.
    auto cut = [](uint32_t lead) {
        SharderOptions o = opts(4, 1000);
        o.fineTail = o.pieces = true;
        o.step = 10;
        Sharder sharder(makeList({{kA, 0, 8000}}), o);
        DataProfile profile(7, {{kA, std::vector<uint64_t>(63, 128)}});
        sharder.setProfile(&profile);
        if (lead) sharder.notePieceLead(lead);
        std::vector<Shard> out = takeAll(sharder);
        return out;
    };
    for (uint32_t lead : {0u, 200u}) {
        SCOPED_TRACE(lead);
        const std::vector<Shard> pieces = cut(lead);
        Locus at = 0;
        int inside = 0, aligned = 0;
        for (const Shard& x : pieces) {
            SCOPED_TRACE(describe(x));
            EXPECT_EQ(x.start, at);
            at = x.end;
            EXPECT_EQ(x.outerStart, x.start / 1000 * 1000);
            EXPECT_GE(x.outerEnd, x.end);
            EXPECT_EQ((x.start - x.outerStart) % 10, 0u);
            if (x.start % 1000 == 0) continue;
            ++inside;
            aligned += (x.start - 200) % 128 < 10;
        }
        EXPECT_EQ(at, 8000u);
        EXPECT_GE(inside, 8);
        if (lead)
            EXPECT_EQ(aligned, inside);
        else
            EXPECT_LT(aligned, inside / 2);
    }
}

TEST(SharderTest, PiecesOverAPileOfReadsTakeOneWindowEach) {
    // One whole-length shard, reads piled over windows 20-27 of 128 bases,
    // steps of 100 (no window is a whole number of steps). Each piece over
    // the pile ends at the first window start it can reach: none holds much
    // more than one window's reads, so the pile goes to several walkers.
    std::vector<uint64_t> w(200, 1);
    for (int i = 20; i < 28; i++) w[i] = 1000;
    for (uint32_t lead : {20u, 90u}) {
        SCOPED_TRACE(lead);
        SharderOptions o = opts(8, 100000);
        o.fineTail = o.pieces = true;
        o.step = 100;
        Sharder sharder(makeList({{kA, 0, 25600}}), o);
        DataProfile profile(7, {{kA, w}});
        sharder.setProfile(&profile);
        sharder.notePieceLead(lead);
        Locus at = 0;
        int onPile = 0;
        double most = 0;
        for (const Shard& x : takeAll(sharder)) {
            SCOPED_TRACE(describe(x));
            EXPECT_EQ(x.start, at);
            EXPECT_EQ(x.start % 100, 0u);
            at = x.end;
            const double reads = profile.weight(kA, x.start, x.end);
            most = std::max(most, reads);
            onPile += reads > 400;
        }
        EXPECT_EQ(at, 25600u);
        EXPECT_LE(most, 1.6 * 1000);
        EXPECT_GE(onPile, 6);
    }
}

TEST(SharderTest, FineTailMeasuresWhatIsLeftByTheProfile) {
    // Windows of 128 bases; chrA holds reads over its first 2048 bases only.
    std::vector<uint64_t> front(64, 1);
    for (int w = 0; w < 16; w++) front[w] = 100;
    struct Case {
        const char* name;
        std::vector<Span> list;
        std::unordered_map<std::string, std::vector<uint64_t>> windows;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"even weights cut as the bases do", {{kA, 0, 5000}}, {{kA, std::vector<uint64_t>(64, 128)}},
         {"chrA:0-1000#0", "chrA:1000-2000#1", "chrA:2000-2800#2", "chrA:2800-3400#3", "chrA:3400-3800#4",
          "chrA:3800-4100#5", "chrA:4100-4400#6", "chrA:4400-4600#7", "chrA:4600-4800#8", "chrA:4800-5000#9"}},
        {"the last reads cut finer, the empty stretch after them whole", {{kA, 0, 8000}}, {{kA, front}},
         {"chrA:0-600#0", "chrA:600-1000#1", "chrA:1000-1300#2", "chrA:1300-1600#3", "chrA:1600-1800#4",
          "chrA:1800-2000#5", "chrA:2000-2200#6", "chrA:2200-3200#7", "chrA:3200-4200#8", "chrA:4200-5200#9",
          "chrA:5200-6200#10", "chrA:6200-7200#11", "chrA:7200-8000#12"}},
        {"a contig the profile lacks weighs nothing", {{kA, 0, 2000}, {kB, 0, 3000}}, {{kA, front}},
         {"chrA:0-500#0", "chrA:500-900#1", "chrA:900-1200#2", "chrA:1200-1400#3", "chrA:1400-1600#4",
          "chrA:1600-1800#5", "chrA:1800-2000#6", "chrB:0-1000#7", "chrB:1000-2000#8", "chrB:2000-3000#9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharderOptions o = opts(2, 1000);
        o.fineTail = true;
        o.step = 100;
        Sharder sharder(makeList(c.list), o);
        DataProfile profile(7, c.windows);
        sharder.setProfile(&profile);
        std::vector<std::string> got = takeAll(sharder, describe);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SharderTest, DenseReadsAreCutFinerThanAnEighthDownToOneWindow) {
    // Windows of 16 bases; all but a trace of the reads over chrA's first 160
    // bases. An eighth of a shard (130 bases in steps of 10) would leave most
    // of the work to one or two shards there.
    std::vector<uint64_t> windows(250, 1);
    for (int w = 0; w < 10; w++) windows[w] = 1000;
    SharderOptions o = opts(4, 1000);
    o.fineTail = true;
    o.step = 10;
    Sharder sharder(makeList({{kA, 0, 4000}}), o);
    DataProfile profile(4, {{kA, windows}});
    sharder.setProfile(&profile);
    std::vector<Shard> shards = takeAll(sharder);
    ASSERT_FALSE(shards.empty());
    Locus at = 0;
    int dense = 0;
    for (const Shard& x : shards) {
        SCOPED_TRACE(describe(x));
        EXPECT_EQ(x.start, at);  // one cover, in order
        at = x.end;
        EXPECT_EQ(x.start % 10, 0u);  // the steps stay those of whole shards
        if (x.end <= 160) {
            ++dense;
            EXPECT_GE(x.end - x.start, 20u);  // no finer than a window, in steps
        }
    }
    EXPECT_EQ(at, 4000u);
    EXPECT_GE(dense, 5);
}

TEST(SharderTest, AContigsLastStretchAtTheMeanDensityIsCutLikeTheShardsBeforeIt) {
    // Windows of 16 bases, the same weight all along chrA, whose profile ends
    // with it. Less than an eighth of a shard left weighs less than an eighth
    // of a shard at the mean, yet it is as dense as the rest: it must not go
    // out whole after the fine shards that came before it.
    SharderOptions o = opts(8, 1000);
    o.fineTail = true;
    o.step = 10;
    Sharder sharder(makeList({{kA, 0, 4000}}), o);
    DataProfile profile(4, {{kA, std::vector<uint64_t>(250, 16)}});
    sharder.setProfile(&profile);
    std::vector<Shard> shards = takeAll(sharder);
    ASSERT_GE(shards.size(), 4u);
    Locus at = 0;
    for (const Shard& x : shards) {
        EXPECT_EQ(x.start, at);
        at = x.end;
    }
    EXPECT_EQ(at, 4000u);
    for (size_t i = shards.size() - 3; i < shards.size(); i++) {
        SCOPED_TRACE(describe(shards[i]));
        EXPECT_LE(shards[i].end - shards[i].start, 40u);
    }
}

TEST(SharderTest, FrontierStartsWithTheFirstMergeableShard) {
    Sharder withNoCoor(makeList({{kA, 0, 10}, {kNoCoor, 0, 0}}), opts(1, 1000));
    EXPECT_EQ(withNoCoor.frontierIndex, 0);
    EXPECT_EQ(withNoCoor.frontierSerial, -1);
    Sharder onlyNoCoor(makeList({{kNoCoor, 0, 0}}), opts(1, 1000));
    EXPECT_EQ(onlyNoCoor.frontierIndex, 0);
    EXPECT_EQ(onlyNoCoor.frontierSerial, 0);
    Sharder empty(makeList({}), opts(1, 1000));
    std::vector<Shard> shards;
    std::vector<std::vector<Algo::Result*>> results;
    EXPECT_FALSE(empty.takeReady(shards, results));
}

TEST(SharderTest, GroupsJoinNeighboursWithinTheGapOfTheFirstShard) {
    SharderOptions o = opts(2, 1000000);
    o.groupRefLen = 3000000;
    o.groupRefGap = 1;
    Sharder sharder(makeList({{kA, 0, 5000000}}), o);
    Shard s;
    ASSERT_TRUE(sharder.next(s, 0));
    EXPECT_EQ(s.serial, 0);
    ASSERT_EQ(sharder.queues[0].size(), 1u);
    EXPECT_EQ(sharder.queues[0][0].serial, 1);
    EXPECT_EQ(sharder.held.serial, 2);  // a gap of a whole shard from the first shard's end

    // Shards on two contigs never share a group.
    o.groupRefGap = 100000000;
    o.groupRefLen = 100000000;
    Sharder two(makeList({{kA, 0, 1000}, {kB, 0, 1000}}), o);
    ASSERT_TRUE(two.next(s, 0));
    EXPECT_TRUE(two.queues[0].empty());
    EXPECT_EQ(two.held.contig, kB);
}

TEST(SharderTest, WholeShortIntervalsGoOutInRunsOfNeighbours) {
    struct Case {
        const char* name;
        std::vector<Span> list;
        uint32_t span;
        int groupRefLen;
        // The group worker 0 takes first, then the shard held for the next.
        std::vector<std::string> group;
        std::string held;
    };
    const std::vector<Case> cases = {
        {"neighbours within the span", {{kA, 0, 200}, {kA, 1000, 1200}, {kA, 2000, 2200}, {kA, 3000, 3200}}, 2500, 1,
         {"chrA:0-200#0", "chrA:1000-1200#1", "chrA:2000-2200#2"}, "chrA:3000-3200#3"},
        {"a run ends at the contig", {{kA, 0, 200}, {kA, 1000, 1200}, {kB, 0, 200}}, 100000, 1,
         {"chrA:0-200#0", "chrA:1000-1200#1"}, "chrB:0-200#2"},
        {"pieces of a cut interval stay apart", {{kA, 0, 200}, {kA, 1000, 3500}}, 100000, 1,
         {"chrA:0-200#0"}, "chrA:1000-2000#1"},
        {"a piece of a cut interval starts no run", {{kA, 0, 1500}, {kA, 2000, 2200}}, 100000, 1,
         {"chrA:0-1000#0"}, ""},
        {"unplaced reads alone", {{kA, 0, 200}, {kNoCoor, 0, 0}}, 100000, 1, {"NO_COOR:0-0#0"}, ""},
        // 16400 and 32800 start just past index windows (16384 bases); only the
        // second is past half the span.
        {"past half the span a run ends before an index window's start",
         {{kA, 0, 200}, {kA, 16400, 16600}, {kA, 25000, 25200}, {kA, 32800, 33000}}, 40000, 1,
         {"chrA:0-200#0", "chrA:16400-16600#1", "chrA:25000-25200#2"}, "chrA:32800-33000#3"},
        {"off", {{kA, 0, 200}, {kA, 1000, 1200}}, 0, 1, {"chrA:0-200#0"}, ""},
        {"groups asked for keep their own rule", {{kA, 0, 200}, {kA, 1000, 1200}, {kA, 2000, 2200}}, 100000, 1500,
         {"chrA:0-200#0", "chrA:1000-1200#1"}, "chrA:2000-2200#2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharderOptions o = opts(2, 1000);
        o.neighbourSpan = c.span;
        o.groupRefLen = c.groupRefLen;
        o.groupRefGap = 1000;
        Sharder sharder(makeList(c.list), o);
        Shard s;
        ASSERT_TRUE(sharder.next(s, 0));
        std::vector<std::string> group = {describe(s)};
        for (const Shard& q : sharder.queues[0]) group.push_back(describe(q));
        EXPECT_EQ(group, c.group);
        EXPECT_EQ(sharder.held.contig ? describe(sharder.held) : "", c.held);
        // Every shard is handed out once, in runs or stolen.
        std::vector<int> seen(c.list.size() + 2, 0);
        seen.at(s.serial)++;
        for (int w = 1; sharder.next(s, w % 2); w++) seen.at(s.serial)++;
        seen.resize(sharder.nextSerial);
        EXPECT_EQ(seen, std::vector<int>(sharder.nextSerial, 1));
    }
}

TEST(SharderTest, StealPoliciesPickVictimAndShard) {
    struct Case {
        int inter, intra;
        int expectedSerial;
    };
    // Worker 0 holds serials 1-4 (chrA), worker 1 serials 6-7 (chrB).
    const std::vector<Case> cases = {
        {1, 0, 1},  // most, first
        {1, 1, 4},  // most, last
        {0, 0, 6},  // least, first
        {0, 1, 7},  // least, last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inter) + "/" + std::to_string(c.intra));
        SharderOptions o = opts(3, 1000);
        o.groupRefLen = 1000000;
        o.groupRefGap = 1000000;
        o.interPolicy = c.inter;
        o.intraPolicy = c.intra;
        Sharder sharder(makeList({{kA, 0, 5000}, {kB, 0, 3000}}), o);
        Shard s;
        ASSERT_TRUE(sharder.next(s, 0));
        EXPECT_EQ(s.serial, 0);
        ASSERT_TRUE(sharder.next(s, 1));
        EXPECT_EQ(s.serial, 5);
        ASSERT_TRUE(sharder.next(s, 2));
        EXPECT_EQ(s.serial, c.expectedSerial);
    }
    // Random choices still hand out every shard exactly once.
    SharderOptions o = opts(3, 1000);
    o.groupRefLen = 1000000;
    o.groupRefGap = 1000000;
    o.interPolicy = 2;
    o.intraPolicy = 2;
    Sharder sharder(makeList({{kA, 0, 5000}, {kB, 0, 3000}}), o);
    std::vector<int> seen(8, 0);
    Shard s;
    for (int w = 0; sharder.next(s, w % 3); w++) seen.at(s.serial)++;
    EXPECT_EQ(seen, std::vector<int>(8, 1));
}

TEST(SharderTest, OutOfOrderShardsAreMergedTogetherInOrder) {
    Sharder sharder(makeList({{kA, 0, 3000}}), opts(2, 1000));
    Shard s0, s1, s2;
    ASSERT_TRUE(sharder.next(s0, 0));
    ASSERT_TRUE(sharder.next(s1, 1));
    sharder.finish(s1, {new SizedResult(10)}, 0, 0);
    EXPECT_EQ(sharder.frontierSerial, 0);
    sharder.finish(s0, {new SizedResult(20)}, 0, 0);
    EXPECT_EQ(sharder.frontierSerial, 2);
    EXPECT_EQ(sharder.queuedBytes, 30);

    std::vector<Shard> shards;
    std::vector<std::vector<Algo::Result*>> results;
    ASSERT_TRUE(sharder.takeReady(shards, results));
    ASSERT_EQ(shards.size(), 2u);
    EXPECT_EQ(shards[0].serial, 0);
    EXPECT_EQ(shards[1].serial, 1);
    for (auto& r : results) delete r[0];
    sharder.merged(30);

    ASSERT_TRUE(sharder.next(s2, 0));
    sharder.finish(s2, {nullptr}, 0, 0);
    ASSERT_TRUE(sharder.takeReady(shards, results));
    ASSERT_EQ(shards.size(), 1u);
    EXPECT_EQ(results[0][0], nullptr);
    EXPECT_FALSE(sharder.takeReady(shards, results));
}

TEST(SharderTest, UnplacedShardIsMergedLast) {
    Sharder sharder(makeList({{kA, 0, 2000}, {kNoCoor, 0, 0}}), opts(1, 1000));
    std::vector<Shard> taken;
    Shard s;
    while (sharder.next(s, 0)) {
        taken.push_back(s);
        sharder.finish(s, {nullptr}, 0, 0);
    }
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_STREQ(taken[0].contig, kNoCoor);
    std::vector<Shard> shards;
    std::vector<std::vector<Algo::Result*>> results;
    std::vector<std::string> order;
    while (sharder.takeReady(shards, results))
        for (const Shard& m : shards) order.push_back(describe(m));
    EXPECT_EQ(order, (std::vector<std::string>{"chrA:0-1000#1", "chrA:1000-2000#2", "NO_COOR:0-0#0"}));
}

// A worker ahead of the frontier that pushes the queue over its count or
// byte capacity waits until the merger has drained it to 80 %.
TEST(SharderTest, BackPressureHoldsWorkersAheadOfTheFrontier) {
    for (const CapacityCase& c : {CapacityCase{"count", 2, 1u << 30}, CapacityCase{"bytes", 1000000, 2500}}) {
        SCOPED_TRACE(c.name);
        SharderOptions o = opts(2, 1000);
        o.capacity = c.capacity;
        o.memoryCapacity = c.memory;
        Sharder sharder(makeList({{kA, 0, 10000}}), o);
        Shard first;
        ASSERT_TRUE(sharder.next(first, 0));
        std::atomic<int> finished{0};
        std::thread ahead([&] {
            Shard s;
            for (int i = 0; i < 3 && sharder.next(s, 1); i++) {
                sharder.finish(s, {new SizedResult(1024)}, 0, 0);
                finished++;
            }
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (finished < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(finished.load(), 2);  // the third is queued but waits
        {
            std::lock_guard<std::mutex> lock(sharder.mutex);
            EXPECT_EQ(sharder.queue.size(), 3u);
        }
        // The frontier shard never waits.
        sharder.finish(first, {new SizedResult(1024)}, 0, 0);
        std::vector<Shard> shards;
        std::vector<std::vector<Algo::Result*>> results;
        EXPECT_TRUE(sharder.takeReady(shards, results));  // no ASSERT: `ahead` must be joined
        EXPECT_EQ(shards.size(), 4u);
        for (auto& r : results) delete r[0];
        sharder.merged(4 * 1024);
        ahead.join();
        EXPECT_EQ(finished.load(), 3);
    }
}

// Many workers, a merger thread and small capacities: every shard is merged
// once, in order, whatever the policies. Run under ThreadSanitizer too.
TEST(SharderTest, ConcurrentWorkersAndMergerKeepOrder) {
    struct Case {
        int threads, inter, intra, groupLen;
        uint32_t capacity;
    };
    for (const Case& c : {Case{8, 2, 1, 1, 4}, Case{4, 1, 0, 5000, 2}, Case{3, 0, 2, 3000, 1000}}) {
        SCOPED_TRACE(c.threads);
        SharderOptions o = opts(c.threads, 1000);
        o.interPolicy = c.inter;
        o.intraPolicy = c.intra;
        o.groupRefLen = c.groupLen;
        o.capacity = c.capacity;
        o.memoryCapacity = 8 * 100;
        Sharder sharder(makeList({{kA, 0, 300000}, {kB, 0, 123456}, {kNoCoor, 0, 0}}), o);
        std::vector<std::string> merged;
        std::thread merger([&] {
            std::vector<Shard> shards;
            std::vector<std::vector<Algo::Result*>> results;
            while (sharder.takeReady(shards, results)) {
                for (size_t k = 0; k < shards.size(); k++) {
                    merged.push_back(describe(shards[k]));
                    int64_t bytes = results[k][0]->size();
                    delete results[k][0];
                    sharder.merged(bytes);
                }
            }
        });
        std::vector<std::thread> workers;
        for (int w = 0; w < c.threads; w++)
            workers.emplace_back([&sharder, w] {
                Shard s;
                while (sharder.next(s, w)) sharder.finish(s, {new SizedResult(100)}, 0, 0);
            });
        for (auto& t : workers) t.join();
        merger.join();
        ASSERT_EQ(merged.size(), 300u + 124u + 1u);
        EXPECT_EQ(merged.front(), "chrA:0-1000#1");
        EXPECT_EQ(merged[300], "chrB:0-1000#301");
        EXPECT_EQ(merged.back(), "NO_COOR:0-0#0");
        for (size_t i = 1; i + 1 < merged.size(); i++)
            EXPECT_EQ(merged[i], (i < 300 ? "chrA:" + std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 1000)
                                          : "chrB:" + std::to_string((i - 300) * 1000) + "-" +
                                                std::to_string(std::min<size_t>((i - 299) * 1000, 123456))) +
                                     "#" + std::to_string(i + 1));
        EXPECT_EQ(sharder.queuedBytes, 0);
    }
}

// Workers print progress after they leave the sharder's lock; what reaches
// the file still only goes up, whole lines, to 100%.
TEST(SharderTest, ProgressLinesFromManyWorkersOnlyGoUp) {
    for (bool together : {false, true}) {
        SCOPED_TRACE(together);
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        SharderOptions o = opts(8, 100);
        o.progressLevel = 1;
        o.progressOut = out;
        Sharder sharder(makeList({{kA, 0, 400000}, {kB, 0, 123456}}), o);
        std::thread merger([&] {
            std::vector<Shard> shards;
            std::vector<std::vector<Algo::Result*>> results;
            while (sharder.takeReady(shards, results))
                for (size_t k = 0; k < shards.size(); k++) sharder.merged(0);
        });
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; w++)
            workers.emplace_back([&sharder, w, together] {
                if (!together) {
                    Shard s;
                    while (sharder.next(s, w)) sharder.finish(s, {nullptr}, 0, 0);
                    return;
                }
                std::vector<Shard> shards;
                if (!sharder.next(shards, w, 4)) return;
                std::vector<Shard> next;
                for (;;) {
                    std::vector<std::vector<Algo::Result*>> results(shards.size(), {nullptr});
                    if (!sharder.finishAndNext(shards, results, 0, 0, next, w, 4)) break;
                    shards.swap(next);
                }
            });
        for (auto& t : workers) t.join();
        merger.join();
        rewind(out);
        char line[512];
        int last = -1, lines = 0;
        while (fgets(line, sizeof(line), out)) {
            int percent = -1;
            ASSERT_EQ(sscanf(line, "progress %d%%", &percent), 1) << line;
            ASSERT_NE(strstr(line, ", output queue size "), nullptr) << line;
            EXPECT_GT(percent, last) << line;
            last = percent;
            lines++;
        }
        fclose(out);
        EXPECT_EQ(last, 100);
        EXPECT_GE(lines, 2);
        EXPECT_LE(lines, 20);
    }
}

// Whole small intervals 1000 bases apart: runs of `span` bases are one
// worker's group.
std::vector<Shard> smallIntervals(int n) {
    std::vector<Span> spans;
    for (int i = 0; i < n; i++) spans.push_back({kA, (Locus)(i * 1000), (Locus)(i * 1000 + 200)});
    return makeList(spans);
}

std::string serials(const std::vector<Shard>& shards) {
    std::string text;
    for (const Shard& s : shards) text += (text.empty() ? "" : " ") + std::to_string(s.serial);
    return text;
}

TEST(SharderTest, WorkersTakeTheirRunOfNeighboursAFewAtATime) {
    SharderOptions o = opts(2, 1000);
    o.neighbourSpan = 100000;
    Sharder sharder(smallIntervals(20), o);
    std::vector<Shard> a, b, none;
    ASSERT_TRUE(sharder.next(a, 0, 8));
    EXPECT_EQ(serials(a), "0 1 2 3 4 5 6 7");
    // Worker 1 has no run of its own: one stolen shard, the victim's last.
    ASSERT_TRUE(sharder.next(b, 1, 8));
    EXPECT_EQ(serials(b), "19");
    std::vector<std::vector<Algo::Result*>> results(a.size(), std::vector<Algo::Result*>{nullptr});
    ASSERT_TRUE(sharder.finishAndNext(a, results, 0, 0, a, 0, 8));
    EXPECT_EQ(serials(a), "8 9 10 11 12 13 14 15");
    EXPECT_EQ(sharder.frontierSerial, 8);
    // With one worker running (the other here counted as held back), the
    // oldest queue is served one shard at a time.
    sharder.running = 1;
    ASSERT_TRUE(sharder.next(b, 1, 8));
    EXPECT_EQ(serials(b), "16");
    sharder.running = 2;
    ASSERT_TRUE(sharder.next(b, 1, 3));
    EXPECT_EQ(serials(b), "18");  // stolen: the victim's last, alone
    ASSERT_TRUE(sharder.next(b, 0, 8));
    EXPECT_EQ(serials(b), "17");
    EXPECT_FALSE(sharder.next(b, 1, 8));
    EXPECT_TRUE(b.empty());
}

// Shards finished together are queued in order; the worker waits once, when
// the last of them is ahead of the frontier and the queue is over capacity.
TEST(SharderTest, ShardsFinishedTogetherAreQueuedInOrderAndHeldBackOnce) {
    SharderOptions o = opts(2, 1000);
    o.neighbourSpan = 3500;  // groups of four
    o.capacity = 2;
    Sharder sharder(smallIntervals(12), o);
    std::vector<Shard> first, second;
    ASSERT_TRUE(sharder.next(first, 0, 8));
    ASSERT_TRUE(sharder.next(second, 1, 8));
    ASSERT_EQ(serials(first), "0 1 2 3");
    ASSERT_EQ(serials(second), "4 5 6 7");
    std::atomic<bool> returned{false};
    std::vector<Shard> after;
    std::thread ahead([&] {
        std::vector<std::vector<Algo::Result*>> results;
        for (size_t k = 0; k < second.size(); k++) results.push_back({new SizedResult(100)});
        sharder.finishAndNext(second, results, 0, 0, after, 1, 8);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    {
        std::lock_guard<std::mutex> lock(sharder.mutex);
        EXPECT_EQ(sharder.queue.size(), 4u);
        EXPECT_EQ(sharder.heldBack, 1);
    }
    std::vector<std::vector<Algo::Result*>> results;
    for (size_t k = 0; k < first.size(); k++) results.push_back({new SizedResult(100)});
    std::vector<Shard> next;
    sharder.finishAndNext(first, results, 0, 0, next, 0, 8);  // at the frontier: never waits
    EXPECT_EQ(sharder.frontierSerial, 8);
    // The only worker running serves the oldest queue, one shard at a time.
    EXPECT_EQ(serials(next), "8");
    std::vector<Shard> shards;
    std::vector<std::vector<Algo::Result*>> taken;
    EXPECT_TRUE(sharder.takeReady(shards, taken));
    EXPECT_EQ(serials(shards), "0 1 2 3 4 5 6 7");
    for (auto& r : taken) delete r[0];
    sharder.merged(800);
    ahead.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(serials(after), "11");  // stolen from worker 0's group: one
}

// The merger is not woken for each ready shard, but it still finds a lone
// one soon, long before the run ends.
TEST(SharderTest, MergerFindsAReadyShardWithoutAWakeForIt) {
    Sharder sharder(makeList({{kA, 0, 2000}}), opts(2, 1000));
    Shard s0, s1;
    ASSERT_TRUE(sharder.next(s0, 0));
    ASSERT_TRUE(sharder.next(s1, 1));
    std::promise<std::string> firstTaken;
    std::thread merger([&] {
        std::vector<Shard> shards;
        std::vector<std::vector<Algo::Result*>> results;
        bool first = true;
        while (sharder.takeReady(shards, results)) {
            if (first) firstTaken.set_value(serials(shards));
            first = false;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the merger waits
    sharder.finish(s0, {nullptr}, 0, 0);
    std::future<std::string> taken = firstTaken.get_future();
    const bool soon = taken.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    sharder.finish(s1, {nullptr}, 0, 0);
    merger.join();
    EXPECT_TRUE(soon);
    EXPECT_EQ(taken.get(), soon ? "0" : "0 1");
}

// Many workers on runs of small intervals, each taking and queueing a few
// shards at a time, and a merger: every shard is merged once, in order.
// Run under ThreadSanitizer too.
TEST(SharderTest, WorkersTakingShardsTogetherKeepTheMergeOrder) {
    for (int threads : {8, 3}) {
        SCOPED_TRACE(threads);
        SharderOptions o = opts(threads, 1000);
        o.neighbourSpan = 20000;
        o.capacity = 40;
        Sharder sharder(smallIntervals(3000), o);
        std::vector<int> merged;
        std::thread merger([&] {
            std::vector<Shard> shards;
            std::vector<std::vector<Algo::Result*>> results;
            while (sharder.takeReady(shards, results)) {
                int64_t bytes = 0;
                for (size_t k = 0; k < shards.size(); k++) {
                    merged.push_back(shards[k].serial);
                    bytes += results[k][0]->size();
                    delete results[k][0];
                }
                sharder.merged(bytes);
            }
        });
        std::vector<std::thread> workers;
        for (int w = 0; w < threads; w++)
            workers.emplace_back([&sharder, w] {
                std::vector<Shard> batch;
                std::vector<std::vector<Algo::Result*>> results;
                sharder.next(batch, w, 1 + w % 8);
                while (!batch.empty()) {
                    results.clear();
                    for (size_t k = 0; k < batch.size(); k++) results.push_back({new SizedResult(10)});
                    sharder.finishAndNext(batch, results, 0, 0, batch, w, 1 + w % 8);
                }
            });
        for (auto& t : workers) t.join();
        merger.join();
        std::vector<int> expected(3000);
        for (int i = 0; i < 3000; i++) expected[i] = i;
        EXPECT_EQ(merged, expected);
        EXPECT_EQ(sharder.queuedBytes, 0);
        EXPECT_TRUE(sharder.queue.empty());
    }
}

}  // namespace

namespace {
// A profile of windows of 1024 bases, one weight per window of chrA.
DataProfile profileOf(const std::vector<uint64_t>& weights, const std::vector<uint64_t>& onB = {}) {
    std::unordered_map<std::string, std::vector<uint64_t>> windows{{kA, weights}};
    if (!onB.empty()) windows[kB] = onB;
    return DataProfile(10, windows);
}
}  // namespace

TEST(SharderTest, HeaviestShardsGoOutFirstTheRestInCuttingOrder) {
    struct Case {
        const char* name;
        std::vector<Span> list;
        std::vector<uint64_t> a, b;
        std::vector<int> serials;  // in hand-out order
    };
    const std::vector<Case> cases = {
        {"a heavy shard late, a lighter one before it", {{kA, 0, 8192}}, {20, 20, 20, 50, 20, 20, 20, 400},
         {}, {7, 3, 0, 1, 2, 4, 5, 6}},
        {"within a factor of 1.4 in cutting order", {{kA, 0, 6144}}, {10, 100, 10, 110, 10, 120}, {}, {1, 3, 5, 0, 2, 4}},
        {"twice as heavy goes first", {{kA, 0, 6144}}, {10, 100, 10, 200, 10, 10}, {}, {3, 1, 0, 2, 4, 5}},
        {"unplaced reads stay first", {{kA, 0, 4096}, {kNoCoor, 0, 0}}, {20, 20, 20, 900}, {}, {0, 4, 1, 2, 3}},
        {"across contigs", {{kA, 0, 3072}, {kB, 0, 3072}}, {5, 5, 5}, {5, 600, 5}, {4, 0, 1, 2, 3, 5}},
        {"no reads anywhere", {{kA, 0, 3072}}, {0, 0, 0}, {}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataProfile profile = profileOf(c.a, c.b);
        Sharder sharder(makeList(c.list), opts(2, 1024));
        sharder.orderByWeight(&profile);
        std::vector<int> got;
        Shard s;
        while (sharder.next(s, 0)) got.push_back(s.serial);
        EXPECT_EQ(got, c.serials);
        EXPECT_FALSE(sharder.next(s, 1));
    }
}

// Shards weighing a 32nd of the mean or less go out before the rest, a run
// of neighbours on one contig (at most 16) to one worker at a time: the
// merge then follows the walk, and one seek serves the run.
TEST(SharderTest, LightShardsGoFirstNeighboursTogether) {
    struct Case {
        const char* name;
        std::vector<Span> list;
        std::vector<uint64_t> a, b;
        std::vector<std::vector<int>> batches;  // serials, in hand-out order
    };
    const std::vector<Case> cases = {
        {"runs on either side of a heavy shard", {{kA, 0, 8192}}, {0, 0, 0, 900, 2, 0, 400, 0}, {},
         {{0, 1, 2}, {4, 5}, {7}, {3}, {6}}},
        {"a run stops at the contig's end", {{kA, 0, 3072}, {kB, 0, 3072}}, {0, 0, 0}, {0, 500, 0},
         {{0, 1, 2}, {3}, {5}, {4}}},
        {"at most 16 in a run", {{kA, 0, 21 * 1024}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 900},
         {}, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {16, 17, 18, 19}, {20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataProfile profile = profileOf(c.a, c.b);
        Sharder sharder(makeList(c.list), opts(2, 1024));
        sharder.orderByWeight(&profile);
        std::vector<std::vector<int>> got;
        std::vector<Shard> batch;
        while (sharder.next(batch, 0, 32)) {
            got.emplace_back();
            for (const Shard& s : batch) got.back().push_back(s.serial);
        }
        EXPECT_EQ(got, c.batches);
    }
}

TEST(SharderTest, WeightedShardsAreMergedInCuttingOrder) {
    DataProfile profile = profileOf({10, 10, 300, 10, 200, 10});
    Sharder sharder(makeList({{kA, 0, 6144}}), opts(2, 1024));
    sharder.orderByWeight(&profile);
    std::vector<Shard> taken;
    Shard s;
    while (sharder.next(s, 1)) taken.push_back(s);
    ASSERT_EQ(taken.size(), 6u);
    EXPECT_EQ(taken[0].serial, 2);
    // Finished backwards: nothing is ready before the first shard.
    for (size_t k = taken.size(); k-- > 0;) {
        if (taken[k].serial == 0) continue;
        sharder.finish(taken[k], {new SizedResult(1)}, 0, 0);
    }
    EXPECT_EQ(sharder.frontierSerial, 0);
    for (const Shard& t : taken)
        if (t.serial == 0) sharder.finish(t, {new SizedResult(1)}, 0, 0);
    std::vector<Shard> shards;
    std::vector<std::vector<Algo::Result*>> results;
    ASSERT_TRUE(sharder.takeReady(shards, results));
    std::vector<std::string> merged;
    for (size_t k = 0; k < shards.size(); k++) {
        merged.push_back(describe(shards[k]));
        delete results[k][0];
    }
    EXPECT_EQ(merged, (std::vector<std::string>{"chrA:0-1024#0", "chrA:1024-2048#1", "chrA:2048-3072#2",
                                                "chrA:3072-4096#3", "chrA:4096-5120#4", "chrA:5120-6144#5"}));
    sharder.merged(6);
    EXPECT_FALSE(sharder.takeReady(shards, results));
}

// Results held ahead of the frontier past half the capacity: the oldest
// shard goes next, so the merger can drain them.
TEST(SharderTest, HeldResultsSendTheOldestShardOutNext) {
    for (const CapacityCase& c : {CapacityCase{"count", 3, 1u << 30}, CapacityCase{"bytes", 1000000, 2500}}) {
        SCOPED_TRACE(c.name);
        DataProfile profile = profileOf({20, 20, 20, 20, 20, 900, 400, 100});
        SharderOptions o = opts(3, 1024);
        o.capacity = c.capacity;
        o.memoryCapacity = c.memory;
        Sharder sharder(makeList({{kA, 0, 8192}}), o);
        sharder.orderByWeight(&profile);
        Shard s;
        ASSERT_TRUE(sharder.next(s, 0));
        EXPECT_EQ(s.serial, 5);
        sharder.finish(s, {new SizedResult(1000)}, 0, 0);
        ASSERT_TRUE(sharder.next(s, 0));
        EXPECT_EQ(s.serial, 6);
        sharder.finish(s, {new SizedResult(1000)}, 0, 0);
        std::vector<int> rest;
        while (sharder.next(s, 0)) rest.push_back(s.serial);
        EXPECT_EQ(rest, (std::vector<int>{0, 1, 2, 3, 4, 7}));
    }
}

// Weighted hand-out under many workers, a merger and small capacities:
// every shard merged once, in cutting order. Run under ThreadSanitizer too.
TEST(SharderTest, WeightedShardsUnderConcurrentWorkersKeepTheMergeOrder) {
    std::vector<uint64_t> weights(300);
    for (size_t w = 0; w < weights.size(); w++) weights[w] = (w * 7919) % 1000;
    DataProfile profile = profileOf(weights);
    for (uint32_t capacity : {4u, 1000u}) {
        SCOPED_TRACE(capacity);
        SharderOptions o = opts(6, 1024);
        o.capacity = capacity;
        Sharder sharder(makeList({{kA, 0, 300 * 1024}, {kNoCoor, 0, 0}}), o);
        sharder.orderByWeight(&profile);
        std::vector<int> merged;
        std::thread merger([&] {
            std::vector<Shard> shards;
            std::vector<std::vector<Algo::Result*>> results;
            while (sharder.takeReady(shards, results))
                for (size_t k = 0; k < shards.size(); k++) {
                    merged.push_back(shards[k].serial);
                    delete results[k][0];
                    sharder.merged(1);
                }
        });
        std::vector<std::thread> workers;
        for (int w = 0; w < 6; w++)
            workers.emplace_back([&sharder, w] {
                std::vector<Shard> batch, next;
                std::vector<std::vector<Algo::Result*>> results;
                sharder.next(batch, w, 4);
                while (!batch.empty()) {
                    results.assign(batch.size(), {});
                    for (auto& r : results) r.push_back(new SizedResult(1));
                    sharder.finishAndNext(batch, results, 0, 0, next, w, 4);
                    batch.swap(next);
                }
            });
        for (auto& t : workers) t.join();
        merger.join();
        ASSERT_EQ(merged.size(), 301u);
        for (size_t i = 0; i < 300; i++) EXPECT_EQ(merged[i], (int)i + 1);
        EXPECT_EQ(merged.back(), 0);
    }
}

// With the fine tail the weighted hand-out cuts the shards that cutting in
// order would, and hands the heaviest out first.
TEST(SharderTest, WeightedFineTailCutsInOrderInFewerLargerShares) {
    // Even reads but for a pile over windows 200-209; four threads. Handed
    // out heaviest first, each cut takes four fifths of a thread's share of
    // what is left, not half: fewer shard starts, the last ones as fine.
    std::vector<uint64_t> windows(250, 1);
    for (int w = 200; w < 210; w++) windows[w] = 1000;
    DataProfile profile(4, {{kA, windows}});
    SharderOptions o = opts(4, 1000);
    o.fineTail = true;
    o.step = 10;
    auto cuts = [&](bool weighted) {
        Sharder sharder(makeList({{kA, 0, 4000}}), o);
        sharder.setProfile(&profile);
        if (weighted) sharder.orderByWeight(&profile);
        std::vector<Shard> out = takeAll(sharder);
        return out;
    };
    const std::vector<Shard> plain = cuts(false), weighted = cuts(true);
    ASSERT_GE(weighted.size(), 6u);
    // The whole-length shards over the sparse stretch before the pile go
    // first (see below), then the heaviest.
    size_t k = 0;
    while (k < weighted.size() && weighted[k].end - weighted[k].start >= 1000) k++;
    ASSERT_LT(k, weighted.size());
    const Shard& first = weighted[k];
    for (size_t i = k; i < weighted.size(); i++) {
        const Shard& s = weighted[i];
        EXPECT_GE(profile.weight(kA, first.start, first.end), profile.weight(kA, s.start, s.end)) << describe(s);
    }
    EXPECT_NE(first.serial, 0);
    std::vector<Shard> sorted = weighted;
    std::sort(sorted.begin(), sorted.end(), [](const Shard& x, const Shard& y) { return x.serial < y.serial; });
    // One cover in cutting order, on the steps, each cut the share of what
    // the cuts before it left (the plain cuts: half of it).
    auto shares = [&](const std::vector<Shard>& list, double share) {
        double left = profile.weight(kA, 0, 4000);
        Locus at = 0;
        for (size_t i = 0; i < list.size(); i++) {
            const Shard& s = list[i];
            SCOPED_TRACE(describe(s));
            EXPECT_EQ(s.serial, (int)i);
            EXPECT_EQ(s.start, at);
            EXPECT_EQ(s.start % 10, 0u);
            at = s.end;
            const double w = profile.weight(kA, s.start, s.end);
            const double want = left * share / 4;
            // A cut ends on the first step reaching its share, within the
            // bounds (a shard length, one window, no sliver at the end).
            const bool bounded = s.end - s.start >= 1000 || s.end - s.start <= 20 || s.end == 4000;
            if (!bounded) {
                EXPECT_GE(w, want * 0.999);
                EXPECT_LT(profile.weight(kA, s.start, s.end - 10), want);
            }
            left -= w;
        }
        EXPECT_EQ(at, 4000u);
    };
    shares(plain, 0.5);
    shares(sorted, 0.8);
    EXPECT_LT(weighted.size(), plain.size());
    EXPECT_LE(sorted.back().end - sorted.back().start, plain.back().end - plain.back().start);
}

TEST(SharderTest, WeightedFineTailSendsSparseWholeShardsOutFirst) {
    // Windows of 16 bases, even reads but for a sixteenth of them over
    // 3008-4000 (not near empty, so not light by the mean). The stretch is
    // cut whole (too sparse to cut finer) and weighs less than the finest
    // cuts: handed out after them, it would hold back the merge of every
    // shard behind it until the end.
    std::vector<uint64_t> windows(500, 16);
    for (int w = 188; w < 250; w++) windows[w] = 1;
    DataProfile profile(4, {{kA, windows}});
    SharderOptions o = opts(4, 1000);
    o.fineTail = true;
    o.step = 10;
    Sharder sharder(makeList({{kA, 0, 8000}}), o);
    sharder.setProfile(&profile);
    sharder.orderByWeight(&profile);
    const std::vector<Shard> out = takeAll(sharder);
    ASSERT_GE(out.size(), 8u);
    const Shard& first = out.front();
    SCOPED_TRACE(describe(first));
    EXPECT_GE(first.end - first.start, 1000u);
    EXPECT_GE(first.start, 2000u);
    EXPECT_LE(first.end, 5000u);
    // Lighter than most shards after it, yet first.
    const double gap = profile.weight(kA, first.start, first.end);
    size_t heavier = 0;
    for (const Shard& s : out) heavier += profile.weight(kA, s.start, s.end) > gap;
    EXPECT_GT(heavier, out.size() / 2);
    EXPECT_GT(first.serial, 0);
    // Everything else heaviest first as before: the second is the heaviest.
    for (size_t i = 2; i < out.size(); i++)
        EXPECT_GE(profile.weight(kA, out[1].start, out[1].end), profile.weight(kA, out[i].start, out[i].end))
            << describe(out[i]);
}

TEST(SharderTest, WeightedCutsWithAKnownLeadStartAtWindowsUnderAQuarterShare) {
    // Windows of 128 bases, a pile of even reads over windows 20-59 and a
    // trace elsewhere; eight threads, steps of 10. With the readers' lead
    // known, every cut over the pile starts where a reader that far before
    // it seeks to a window's start, and none weighs much over a quarter of a
    // thread's share of the whole (by bytes, a first cut took four fifths
    // of one, and cost a whole one where its reads were costly).
    std::vector<uint64_t> windows(100, 1);
    for (int w = 20; w < 60; w++) windows[w] = 1000;
    DataProfile profile(7, {{kA, windows}});
    const double total = profile.weight(kA, 0, 12800);
    for (uint32_t lead : {0u, 100u}) {
        SCOPED_TRACE(lead);
        SharderOptions o = opts(8, 4000);
        o.fineTail = true;
        o.step = 10;
        Sharder sharder(makeList({{kA, 0, 12800}}), o);
        sharder.setProfile(&profile);
        if (lead) sharder.notePieceLead(lead);
        sharder.orderByWeight(&profile);
        std::vector<Shard> out = takeAll(sharder);
        std::sort(out.begin(), out.end(), [](const Shard& x, const Shard& y) { return x.serial < y.serial; });
        Locus at = 0;
        int onPile = 0, aligned = 0;
        double most = 0;
        for (const Shard& x : out) {
            SCOPED_TRACE(describe(x));
            EXPECT_EQ(x.start, at);
            EXPECT_EQ(x.start % 10, 0u);
            at = x.end;
            most = std::max(most, profile.weight(kA, x.start, x.end));
            if (x.start <= 20 * 128 || x.start >= 60 * 128) continue;
            ++onPile;
            aligned += (x.start - lead) % 128 < 10;
        }
        EXPECT_EQ(at, 12800u);
        ASSERT_GE(onPile, 8);
        if (lead) {
            EXPECT_EQ(aligned, onPile);
            EXPECT_LE(most, total / 32 + 1000 * (1 + 10.0 / 128));
        } else {
            EXPECT_LT(aligned, onPile / 2);
            EXPECT_GT(most, total / 16);
        }
    }
}

TEST(SharderTest, WeightedCutsWithAKnownLeadEndInPiecesUnderAWindowOnlyWhereAWindowIsOverAQuarterShare) {
    // Windows of 1024 bases (finer than an eighth of a shard), an even pile
    // of reads over windows 20-59 and a trace elsewhere. The cuts over the
    // pile start at windows until four fifths of a share of what is left is
    // under a quarter share of the whole. At 16 threads, where one window
    // weighs more than a quarter share, those after (handed out last) weigh
    // under a window and no less than a quarter of one, wherever they fall:
    // of whole windows, the last round went out in pieces each costing up to
    // twice another. At 4 threads every cut keeps whole windows. The same
    // with shards of over 15 windows, where an eighth of one is a window.
    std::vector<uint64_t> windows(100, 1);
    for (int w = 20; w < 60; w++) windows[w] = 1000;
    DataProfile profile(10, {{kA, windows}});
    const Locus lead = 300;
    for (auto c : std::vector<std::pair<int, uint32_t>>{{16, 4000}, {4, 4000}, {16, 16000}, {4, 16000}}) {
        const int threads = c.first;
        SCOPED_TRACE(testing::Message() << threads << " threads, shards of " << c.second);
        SharderOptions o = opts(threads, c.second);
        o.fineTail = true;
        o.step = 10;
        Sharder sharder(makeList({{kA, 0, 102400}}), o);
        sharder.setProfile(&profile);
        sharder.notePieceLead(lead);
        sharder.orderByWeight(&profile);
        std::vector<Shard> pile;
        for (const Shard& x : takeAll(sharder))
            if (x.start >= 20 * 1024 && x.end <= 60 * 1024) pile.push_back(x);
        ASSERT_GE(pile.size(), 10u);
        size_t firstSmall = pile.size();
        for (size_t i = 0; i < pile.size(); i++) {
            SCOPED_TRACE(describe(pile[i]));
            const double w = profile.weight(kA, pile[i].start, pile[i].end);
            // Whole ones end on a step, a few bases off a window.
            if (w < 950) {
                firstSmall = std::min(firstSmall, i);
                EXPECT_GE(w, 250);
            } else {
                // Every piece under a window is handed out after the whole ones.
                EXPECT_EQ(firstSmall, pile.size());
                if (i > 0) EXPECT_LT((pile[i].start - lead) % 1024, 10u);
            }
        }
        // At least a round of them, for each thread.
        if (threads == 16) EXPECT_LE(firstSmall + 16, pile.size());
        else EXPECT_EQ(firstSmall, pile.size());
    }
}
