/*
 * Each stage of segmentation is driven on signals whose right answer is known: log2 conversion,
 * noise estimate and smoothing, splitting, merging and calling. Tests of whole runs call prepare
 * before segmentAll and then inspect the segments, while tests of the merge and call steps build
 * their segments by hand and set the fields the step reads. Segments name their targets by
 * half-open index ranges, so most results can be compared as pairs of start and end. Two globals
 * are shared between tests: the debug level, restored by a guard, and the segmentation generator,
 * reseeded where its position matters.
 */
#include "algo/cnv/Segments.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/WorkTeam.h"
#include "base/MTRandom.h"
#include "base/thread_coop.h"

// Apart from the file-local names of the other files of a unity batch.
namespace segmentstest {

using namespace cnv;

namespace {

// Targets of 50 bases every 100 on the named contigs, count per contig.
struct Targets {
    // list points into store, so a copy of this struct would refer to the targets of the first
    // one.
    std::vector<IntervalList::Target> store;
    std::vector<const IntervalList::Target*> list;

    Targets(const std::vector<std::pair<const char*, int>>& contigs) {
        int total = 0;
        for (auto& c : contigs) total += c.second;
        // Room for all targets is reserved up front, and the pointers are taken after the last
        // push_back, so no growth can leave them dangling. A contig with count 0 adds no target.
        store.reserve(total);
        for (auto& c : contigs)
            for (int i = 0; i < c.second; ++i)
                store.push_back({c.first, (Locus)(100 * i), (Locus)(100 * i + 50), '+',
                                 std::string(c.first) + "_" + std::to_string(i)});
        for (auto& t : store) list.push_back(&t);
    }
};

// Sets the global debug level for one scope. The destructor restores it even when a failed ASSERT
// returns early, so later tests do not inherit the output.
struct DebugLevel {
    int saved;
    explicit DebugLevel(int level) : saved(cnvDebugLevel) { cnvDebugLevel = level; }
    ~DebugLevel() { cnvDebugLevel = saved; }
};

// Builds a segment over targets start to end - 1 without adding it to the list. start must be a
// valid index, since the contig is read from that target; the caller keeps the range on one
// contig.
std::unique_ptr<Segment> piece(const Segments& list, int start, int end) {
    auto s = std::make_unique<Segment>(list);
    s->contig = list.targets[start]->contig;
    s->resize(start, end);
    return s;
}

std::vector<std::pair<int, int>> spans(const std::vector<std::unique_ptr<Segment>>& segs) {
    std::vector<std::pair<int, int>> out;
    for (auto& s : segs) out.push_back({s->start, s->end});
    return out;
}

}  // namespace

TEST(CnvSegments, ToLog2) {
    Targets t({{"chr1", 6}});
    const std::vector<double> positive = {1, 2, 4, 0.5, 8, 1};
    Segments all(t.list, positive.data());
    all.toLog2();
    EXPECT_EQ(6, all.count);
    EXPECT_EQ((std::vector<double>{0, 1, 2, -1, 3, 0}), all.signal);

    // Zero, negative and NaN values have no logarithm and are dropped. What remains is 2, 4 and 8,
    // giving 1, 2 and 3.
    const std::vector<double> mixed = {2, 0, 4, -1, NAN, 8};
    Segments some(t.list, mixed.data());
    some.toLog2();
    EXPECT_EQ(3, some.count);
    EXPECT_EQ((std::vector<double>{1, 2, 3}), some.signal);
    // targets shrinks together with signal, so an index still names the same target in both:
    // signal[1] now belongs to chr1_2.
    ASSERT_EQ(3u, some.targets.size());
    EXPECT_EQ("chr1_0", some.targets[0]->name);
    EXPECT_EQ("chr1_2", some.targets[1]->name);
    EXPECT_EQ("chr1_5", some.targets[2]->name);
}

// The trimmed noise estimate against a transcription with scipy's normal
// quantile and the midpoint sum.
TEST(CnvSegments, TrimmedSDMatchesScipy) {
    // 801 values give 800 differences of neighbours. The script takes them over the whole array,
    // including the one across the contig border, and the estimate has to do the same to agree.
    Targets t({{"chr1", 500}, {"chr2", 301}});
    std::mt19937 rng(2);
    std::normal_distribution<double> g(0, 0.4);
    std::vector<double> x(801);
    for (double& v : x) v = g(rng);
    Segments list(t.list, x.data());
    testutil::TempDir dir;
    std::string values;
    char buf[64];
    for (double v : x) {
        // 17 significant digits bring each double back unchanged; fewer would spoil the comparison
        // to 1e-12.
        snprintf(buf, sizeof buf, "%.17g\n", v);
        values += buf;
    }
    testutil::writeFile(dir.path + "/x.txt", values);
    // The script keeps the smallest absolute differences, for trim 0.1 floor(800 * 0.8 + 0.5) =
    // 640 of 800. Half of each square is used because a difference of two independent values has
    // twice their variance. Dividing by s, the variance of a standard normal cut off at -a and a,
    // makes up for the large differences left out.
    testutil::writeFile(dir.path + "/sd.py", R"(import sys, math
import numpy as np
from scipy.stats import norm
x = np.loadtxt(sys.argv[1])
for trim in (0.025, 0.1, 0.3):
    a = norm.ppf(1 - trim)
    s = 0.0
    for k in range(10000):
        m = -a + (2 * k + 1) * a / 10000
        s += math.exp(-m * m / 2) / 2.5066282746310002 * m * m / (1 - 2 * trim) * 2 * a / 10000
    keep = int(math.floor((len(x) - 1) * (1 - 2 * trim) + 0.5))
    d = np.sort(np.abs(np.diff(x)))[:keep]
    v = 0.0
    for e in d:
        v += e * e * 0.5 / keep
    print('%.17g' % math.sqrt(v / s))
)");
    int st = 0;
    const std::string out = testutil::run("/usr/bin/python3 " + dir.path + "/sd.py " + dir.path + "/x.txt 2>&1", &st);
    ASSERT_EQ(0, st) << "python3 with scipy is needed: " << out;
    const std::vector<std::string> want = testutil::lines(out);
    ASSERT_EQ(3u, want.size()) << out;
    const double trims[] = {0.025, 0.1, 0.3};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::stod(want[k]), list.trimmedSD(trims[k]), 1e-12) << trims[k];
    list.trim = 0.1;
    // A negative argument selects the list's own trim, so both calls must agree to the last bit.
    EXPECT_EQ(list.trimmedSD(0.1), list.trimmedSD(-1));
    EXPECT_NEAR(0.4, list.trimmedSD(-1), 0.05);

    // One target has no neighbour to differ from; the estimate is then 0 rather than a division by
    // zero.
    Targets one({{"chr1", 1}});
    const double v = 3;
    EXPECT_EQ(0, Segments(one.list, &v).trimmedSD(-1));
}

TEST(CnvSegments, SmoothingRules) {
    Targets t({{"chr1", 200}, {"chr2", 1}});
    std::vector<double> x(201);
    std::mt19937 rng(8);
    std::normal_distribution<double> g(0, 0.1);
    for (double& v : x) v = g(rng);
    x[50] = 3;      // above every neighbour of its window
    x[120] = -3;    // below every one
    x[80] = 0.95;   // an outlier with a close neighbour
    x[81] = 1.0;
    x[200] = 0.2;   // the only target of chr2
    Segments list(t.list, x.data());
    list.prepare(true, false);
    // The expected shifts need the noise of the raw signal, so it is measured on a second list
    // that is never smoothed.
    Segments plain(t.list, x.data());
    const double sd = plain.trimmedSD(0.025);
    ASSERT_GT(sd, 0);
    // This keeps x[80] = 0.95 well clear of the noise around 0, so that its survival is owed to
    // x[81], just 0.05 away.
    ASSERT_LT(4 * sd, 0.9);
    // Median of the raw values from ten targets before i to ten after it, i included. The range is
    // cut at 0 and 199, so it never reaches into chr2. For i = 50 it holds the 21 values 40 to 60,
    // and the middle one is w[10].
    auto windowMedian = [&](int i) {
        std::vector<double> w(x.begin() + std::max(0, i - 10), x.begin() + std::min(199, i + 10) + 1);
        std::sort(w.begin(), w.end());
        return w.size() % 2 ? w[w.size() / 2] : (w[w.size() / 2 - 1] + w[w.size() / 2]) / 2;
    };
    // An outlier is not set to the median itself but two sd from it, on the side where it was.
    EXPECT_DOUBLE_EQ(windowMedian(50) + 2 * sd, list.signal[50]);
    EXPECT_DOUBLE_EQ(windowMedian(120) - 2 * sd, list.signal[120]);
    EXPECT_EQ(x[80], list.signal[80]);
    EXPECT_EQ(x[81], list.signal[81]);
    EXPECT_EQ(x[0], list.signal[0]);
    // A lone target has no neighbours and is its own median, 0.2. The rule still applies and moves
    // it down by two sd.
    EXPECT_DOUBLE_EQ(0.2 - 2 * sd, list.signal[200]);
    // Between its neighbours, far from each: kept.
    std::vector<double> y(41);
    // Two plateaus near 0 and 100 with a single 50 between them. That value is far from all
    // others, yet neither above nor below all of them, which is what smoothing asks for.
    for (int i = 0; i < 41; ++i) y[i] = (i < 20 ? 0 : 100) + g(rng) * 0.1;
    y[20] = 50;
    Targets u({{"chr1", 41}});
    Segments between(u.list, y.data());
    between.prepare(true, false);
    EXPECT_EQ(50, between.signal[20]);
    EXPECT_EQ(y[0], between.signal[0]);
}

// Contigs are segmented in name order (chr10 before chr2) and stored in
// target order; two samples with equal signals get equal segments.
TEST(CnvSegments, ContigOrderAndRepeatedSamples) {
    // Target indices are 0 to 119 for chr2, 120 to 269 for chr10 and 270 for chr1, so the two
    // steps below lie inside chr2 and chr10.
    Targets t({{"chr2", 120}, {"chr10", 150}, {"chr1", 1}});
    std::mt19937 rng(12);
    std::normal_distribution<double> g(0, 0.3);
    std::vector<double> x(271);
    for (double& v : x) v = g(rng);
    for (int i = 40; i < 80; ++i) x[i] -= 1;
    for (int i = 170; i < 200; ++i) x[i] += 0.58;
    // The order of work shows only in the debug messages, which this level turns on.
    DebugLevel debug(1);
    testing::internal::CaptureStderr();
    Segments a(t.list, x.data());
    a.prepare(true, false);
    a.segmentAll();
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t at10 = err.find("Perform segmentation on contig chr10.");
    const size_t at2 = err.find("Perform segmentation on contig chr2.");
    const size_t at1 = err.find("Perform segmentation on contig chr1.");
    ASSERT_NE(std::string::npos, at10);
    ASSERT_NE(std::string::npos, at2);
    // at1 needs no check of its own: npos is the largest size_t, so a missing message fails here.
    EXPECT_LT(at1, at10);
    EXPECT_LT(at10, at2);
    // The loss splits chr2 into three, and chr10 and chr1 add at least one each.
    ASSERT_GE(a.segments.size(), 5u);
    EXPECT_EQ("chr2", a.segments.front()->contig);
    EXPECT_EQ("chr1", a.segments.back()->contig);
    for (size_t k = 1; k < a.segments.size(); ++k) EXPECT_EQ(a.segments[k - 1]->end, a.segments[k]->start);
    for (auto& s : a.segments) {
        double total = 0;
        for (int i = s->start; i < s->end; ++i) total += a.signal[i];
        // The mean is stored as a ratio, two to the power of the average log2 signal: an average
        // of -1 gives 0.5. Exact equality holds only while the values are summed in this same
        // order.
        EXPECT_EQ(std::pow(2.0, total / s->numProbes), s->mean);
    }
    testing::internal::CaptureStderr();
    // The test does not reseed the generator here, so equal spans mean that the draws made for the
    // first list do not change the second.
    Segments b(t.list, x.data());
    b.prepare(true, false);
    b.segmentAll();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(spans(a.segments), spans(b.segments));
}

// prune on two segments whose merge raises the residual by 3, 7 and 15 %.
TEST(CnvSegments, PruneCases) {
    Targets t({{"chr1", 20}});
    struct Case {
        // rise is the relative growth of the residual when the two segments become one; left is
        // the number of segments expected afterwards.
        double rise;
        size_t left;
    } cases[] = {{0.03, 2}, {0.07, 1}, {0.15, 2}};
    for (const Case& c : cases) {
        // rss0 = 20; merging adds 5 * delta^2.
        const double delta = std::sqrt(4 * c.rise);
        std::vector<double> x(20);
        // Alternating -1 and 1 give each half a residual of 10. For a rise of 0.07, delta squared
        // is 0.28, so the merge adds 5 * 0.28 = 1.4 to 20, which is 7 %.
        for (int i = 0; i < 20; ++i) x[i] = (i % 2 ? 1 : -1) + (i >= 10 ? delta : 0);
        Segments list(t.list, x.data());
        std::vector<std::unique_ptr<Segment>> segs;
        segs.push_back(piece(list, 0, 10));
        segs.push_back(piece(list, 10, 20));
        DebugLevel debug(1);
        testing::internal::CaptureStderr();
        list.prune(segs);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(c.left, segs.size()) << c.rise;
        if (c.left == 1) {
            EXPECT_EQ(20, segs[0]->end);
            EXPECT_EQ(20, segs[0]->numProbes);
            // The surviving segment must take over the values of the removed one, not just its
            // end.
            EXPECT_EQ(x, segs[0]->values);
            EXPECT_NE(std::string::npos, err.find("Skip segments 1 - 1.")) << err;
        }
    }
}

TEST(CnvSegments, SdUndoMergesCloseMedians) {
    Targets t({{"chr1", 15}});
    std::vector<double> x(15);
    for (int i = 0; i < 15; ++i) x[i] = i < 5 ? 0 : i < 10 ? 0.05 : 1;
    Segments list(t.list, x.data());
    // Setting the noise by hand fixes the limit at 3 * 0.1 = 0.3. The medians 0 and 0.05 are
    // closer than that and merge; the joined median 0.025 is 0.975 away from 1, so the third
    // segment stays.
    list.trimmedSDValue = 0.1;
    list.undoSD = 3;
    std::vector<std::unique_ptr<Segment>> segs;
    segs.push_back(piece(list, 0, 5));
    segs.push_back(piece(list, 5, 10));
    segs.push_back(piece(list, 10, 15));
    list.sdUndo(segs);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 10}, {10, 15}}), spans(segs));
    // The median is recomputed from all ten values: five zeros and five of 0.05 have the middle
    // pair 0 and 0.05.
    EXPECT_DOUBLE_EQ(0.025, segs[0]->median);
}

TEST(CnvSegments, CallCases) {
    Targets t({{"chr1", 12}});
    // Runs callSegments on a fresh list built from src and returns the calls in segment order.
    // ranges and logMeans run in parallel.
    auto callsOf = [&](const std::vector<double>& src, const std::vector<std::pair<int, int>>& ranges,
                       const std::vector<double>& logMeans, double bound) {
        Segments list(t.list, src.data());
        for (size_t k = 0; k < ranges.size(); ++k) {
            list.segments.push_back(piece(list, ranges[k].first, ranges[k].second));
            // logMeans are log2 values while the segment stores a ratio, hence the power of two.
            list.segments.back()->mean = std::pow(2.0, logMeans[k]);
        }
        list.callSegments(bound, 2.0);
        std::vector<int> calls;
        for (auto& s : list.segments) calls.push_back(s->call);
        return calls;
    };
    // No pool: the threshold is 0.
    const std::vector<double> flat(12, 0.0);
    // With the threshold at 0 the sign of the mean decides: -0.01 is already a loss, and exactly 0
    // stays neutral.
    EXPECT_EQ((std::vector<int>{1, 0, -1}), callsOf(flat, {{0, 4}, {4, 8}, {8, 12}}, {0.3, 0, -0.01}, -5));
    // A pool of one value: threshold 0 as well.
    EXPECT_EQ((std::vector<int>{-1, 1, 1}), callsOf(flat, {{0, 1}, {1, 8}, {8, 12}}, {-0.2, 0.01, 0.5}, 0));
    // With the bound 0.1, a loss of -0.8 joins the pool and is still called
    // -1 when the threshold stays below 0.8.
    std::vector<double> src(12);
    for (int i = 0; i < 12; ++i) src[i] = i < 9 ? (i % 2 ? 0.05 : -0.05) : -0.8;
    // The bound limits the pool from above only, which is how -0.8 gets in. The mean 0.02 stays
    // within the threshold and is called 0.
    EXPECT_EQ((std::vector<int>{0, 0, -1}), callsOf(src, {{0, 5}, {5, 9}, {9, 12}}, {0.0, 0.02, -0.8}, 0.1));
}

TEST(CnvSegments, MergeNeutralSegments) {
    Targets t({{"chr1", 10}, {"chr2", 4}});
    std::vector<double> x(14);
    for (int i = 0; i < 14; ++i) x[i] = i;
    Segments list(t.list, x.data());
    // Calls of the five chr1 pieces, two targets each; the gain in the middle must keep the
    // neutral pairs on its two sides apart.
    const int calls[] = {0, 0, 1, 0, 0};
    for (int k = 0; k < 5; ++k) {
        list.segments.push_back(piece(list, 2 * k, 2 * k + 2));
        list.segments.back()->call = calls[k];
    }
    // The chr2 pieces get no call here and are expected to merge, so a new segment counts as
    // neutral.
    list.segments.push_back(piece(list, 10, 12));
    list.segments.push_back(piece(list, 12, 14));
    list.mergeNeutralSegments();
    // chr1: 0 0 | + | 0 0 ; the chr1 tail and the two chr2 pieces stay apart.
    ASSERT_EQ((std::vector<std::pair<int, int>>{{0, 4}, {4, 6}, {6, 10}, {10, 14}}), spans(list.segments));
    EXPECT_EQ((std::vector<double>{0, 1, 2, 3}), list.segments[0]->values);
    EXPECT_EQ(4, list.segments[3]->numProbes);
    // Here the contig border alone separates two neutral pieces that adjoin in target order.
    Segments two(t.list, x.data());
    two.segments.push_back(piece(two, 8, 10));
    two.segments.push_back(piece(two, 10, 12));
    two.mergeNeutralSegments();
    EXPECT_EQ(2u, two.segments.size());
}

// Steps of -1 and +0.58 over 5 to 200 targets in noise of sd 0.3 on several
// contigs: every step of 10 targets or more is found. The edges of the -1
// steps lie within one target; those of the +0.58 steps (under two noise
// sd) within four, and most within one.
TEST(CnvSegments, RecoversPlantedSteps) {
    std::mt19937 rng(77);
    std::normal_distribution<double> g(0, 0.3);
    // k picks both length and shift, so lengths at even positions (5, 12, 20, 50, 120) come as -1
    // steps and the others as +0.58. The 20 steps use each length twice.
    const int lengths[] = {5, 10, 12, 15, 20, 30, 50, 80, 120, 200};
    // The counts start at 0 and are filled in as the signal grows; Targets must be built after
    // that, or it would hold no targets.
    std::vector<std::pair<const char*, int>> contigs = {{"chr1", 0}, {"chr2", 0}, {"chr3", 0}, {"chrX", 0}};
    struct Step {
        int from, to;
        double shift;
    };
    std::vector<double> x;
    std::vector<Step> steps;
    int k = 0;
    for (auto& c : contigs) {
        const int first = (int)x.size();
        for (int rep = 0; rep < 5; ++rep) {
            // 40 to 99 targets of noise before each step, and 50 after the last, keep the steps
            // away from each other and from contig ends.
            const int gap = 40 + rng() % 60;
            for (int i = 0; i < gap; ++i) x.push_back(g(rng));
            const int len = lengths[k % 10];
            const double shift = k % 2 ? 0.58 : -1.0;
            ++k;
            steps.push_back({(int)x.size(), (int)x.size() + len, shift});
            for (int i = 0; i < len; ++i) x.push_back(shift + g(rng));
        }
        for (int i = 0; i < 50; ++i) x.push_back(g(rng));
        c.second = (int)x.size() - first;
    }
    Targets t(contigs);
    Segments list(t.list, x.data());
    list.prepare(true, false);
    list.segmentAll();
    // Starts are enough: noise follows every step, so the end of a step is the start of the next
    // segment.
    std::vector<int> edges;
    for (auto& s : list.segments) edges.push_back(s->start);
    auto distance = [&](int at) {
        int best = 1 << 30;
        for (int e : edges) best = std::min(best, std::abs(e - at));
        return best;
    };
    int edgesTested = 0, withinOne = 0;
    for (const Step& s : steps) {
        if (s.to - s.from < 10) continue;
        const int allowed = s.shift < 0 ? 1 : 4;
        for (int at : {s.from, s.to}) {
            const int d = distance(at);
            EXPECT_LE(d, allowed) << "edge " << at << " of a step of " << s.to - s.from << " by " << s.shift;
            ++edgesTested;
            withinOne += d <= 1;
        }
        // The segment covering the step's middle carries its level.
        const int mid = (s.from + s.to) / 2;
        for (auto& seg : list.segments)
            if (seg->start <= mid && mid < seg->end) EXPECT_NEAR(s.shift, std::log2(seg->mean), 0.2) << mid;
    }
    // The two steps of length 5 are skipped, which leaves 18 steps with 36 edges. The check guards
    // against a changed setup that tests too few.
    EXPECT_GE(edgesTested, 28);
    EXPECT_GE(withinOne, edgesTested * 8 / 10);
}

// Over 500 signals of pure noise, few get any split: below 3 alpha.
TEST(CnvSegments, PureNoiseRarelySplits) {
    std::mt19937 rng(99);
    std::normal_distribution<double> g(0, 0.3);
    int split = 0;
    for (int round = 0; round < 500; ++round) {
        const int n = round % 2 ? 120 : 400;  // brute-force and hybrid tests
        Targets t({{"chr1", n}});
        std::vector<double> x(n);
        for (double& v : x) v = g(rng);
        Segments list(t.list, x.data());
        list.prepare(true, false);
        list.segmentAll();
        split += list.segments.size() > 1;
    }
    // At a level of 0.01, about 5 of the 500 rounds would split by chance; 15 or more fail the
    // test.
    EXPECT_LT(split, 3 * 0.01 * 500) << split;
}

// Permutation tests whose statistics come in batches from helpers give the
// segments of one thread, and leave the generator where one thread does:
// stretches of both test kinds (up to and past nmin values), steps that stop
// their tests early and noise that runs them long.
TEST(CnvSegments, TeamGivesTheSegmentsOfOneThread) {
    std::mt19937 rng(31);
    std::normal_distribution<double> g(0, 0.3);
    std::vector<std::pair<const char*, int>> contigs = {{"chr1", 150}, {"chr2", 900}, {"chr3", 3000}, {"chr4", 60}};
    std::vector<double> x;
    for (auto& c : contigs)
        for (int i = 0; i < c.second; ++i) x.push_back((i / 97) % 3 == 1 ? -0.25 + g(rng) : g(rng));
    Targets t(contigs);
    // With 0 threads the pool is never started and the list gets no team, which gives the
    // reference result. next receives the first word drawn after the segmentation.
    auto run = [&](int threads, uint32_t& next) {
        thread_coop pool;
        if (threads) pool.start(threads);
        std::vector<std::tuple<int, int, double>> out;
        {
            // The inner scope ends the list and the team before the pool is stopped.
            WorkTeam team(&pool);
            Segments list(t.list, x.data());
            list.prepare(true, false);
            if (threads) list.team = &team;
            // Reseeding right before segmentAll gives each run the same starting state.
            segmentation_random.reseed(25);
            list.segmentAll();
            // One more word shows where the generator stands: helpers that used up more or fewer
            // draws would shift it.
            next = segmentation_random.nextWord();
            for (auto& s : list.segments) out.emplace_back(s->start, s->end, s->mean);
        }
        if (threads) pool.stop();
        return out;
    };
    uint32_t alone = 0, shared = 0;
    const auto one = run(0, alone);
    // Several segments are required, so that the comparison below covers more than unsplit
    // contigs.
    EXPECT_GT(one.size(), 8u);
    for (int threads : {2, 6}) {
        // The tuples compare their means with ==, so even a rounding difference between the runs
        // fails.
        EXPECT_EQ(one, run(threads, shared)) << threads;
        EXPECT_EQ(alone, shared) << threads;
    }
}

}  // namespace segmentstest
