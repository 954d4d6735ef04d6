#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/PathTrace.h"
#include "readdata/Read.h"

namespace {

typedef std::vector<size_t> Edges;

// A path graph at k 3 with hand-placed read threads.
struct Trace {
    GRAPH::KmerPathGraph g;
    std::deque<Read> readStore;
    std::deque<std::string> names;
    std::vector<ReadClip> clips;
    std::vector<ReadThread> threads;
    std::vector<std::vector<size_t>> edgeReads;
    std::vector<int> mates;
    std::unique_ptr<PathTrace> t;

    explicit Trace(int vertices)
    {
        g.reset(3);
        for (int i = 0; i < vertices; ++i) g.addVertex(false);
    }
    // An edge of len bases (consecutive edges overlap by k = 3).
    size_t edge(int from, int to, int len)
    {
        std::string seq((size_t)len, 'A');
        return (size_t)g.addPath(from, to, seq, false);
    }
    int read(const std::string& name, bool reverse, Edges e, int edgeOffset = 0, int readStart = 0)
    {
        names.push_back(name);
        readStore.emplace_back();
        readStore.back().name = names.back().c_str();
        readStore.back().flag = reverse ? 0x10 : 0;
        ReadClip c;
        c.read = &readStore.back();
        clips.push_back(c);
        ReadThread rt;
        rt.edges = std::move(e);
        rt.edgeOffset = edgeOffset;
        rt.readStart = readStart;
        threads.push_back(rt);
        mates.push_back(-1);
        return (int)clips.size() - 1;
    }
    void pair(int a, int b)
    {
        mates[(size_t)a] = b;
        mates[(size_t)b] = a;
    }
    PathTrace& start(FILE* log = nullptr)
    {
        edgeReads.assign(g.paths.size(), {});
        for (size_t r = 0; r < threads.size(); ++r)
            for (size_t e : threads[r].edges) edgeReads[e].push_back(r);
        t.reset(new PathTrace(clips, g, threads, edgeReads, mates));
        if (log) {
            t->debug = true;
            t->log = log;
        }
        return *t;
    }
    static Edges paths(const std::deque<TracedPathInfo*>& d, size_t i) { return d.at(i)->path; }
};

// Captures what a run writes to its debug stream.
struct Log {
    testutil::TempDir dir;
    std::string path = dir.file("log.txt");
    FILE* f = fopen(path.c_str(), "w");
    std::string text()
    {
        fclose(f);
        f = nullptr;
        return testutil::readFile(path);
    }
    ~Log()
    {
        if (f) fclose(f);
    }
};

}  // namespace

TEST(PathTraceTest, ExtendByGraphStopsAtACycle)
{
    Trace tr(3);
    tr.edge(0, 1, 10);
    tr.edge(1, 2, 10);
    tr.edge(2, 1, 10);  // back to vertex 1, whose single way out is already on the path
    PathTrace& t = tr.start();
    t.seed(0);
    t.traceAll();
    ASSERT_EQ(t.tracedPaths.size(), 1u);
    EXPECT_EQ(Trace::paths(t.tracedPaths, 0), (Edges{0, 1, 2}));
    EXPECT_EQ(t.tracedPaths[0]->pos, (std::vector<int64_t>{0, 7, 14}));
    EXPECT_EQ(t.tracedPaths[0]->length, 24);
}

// Path 0 -> 1 ends at a fork (2 or 3); the mate's thread starts on the
// path's last edge, so the pair's candidate is the mate's rest.
TEST(PathTraceTest, MateOverlappingThePathEndByOneEdge)
{
    Trace tr(5);
    tr.edge(0, 1, 200);
    tr.edge(1, 2, 10);
    tr.edge(2, 3, 10);
    tr.edge(2, 4, 10);
    const int r = tr.read("p", false, {0});
    const int m = tr.read("p", true, {1, 2});
    tr.pair(r, m);
    PathTrace& t = tr.start();
    t.seed(0);
    ASSERT_EQ(t.pendingPaths.size(), 1u);
    EXPECT_EQ(t.pendingPaths[0]->candidatePairs.at(r), 0);
    EXPECT_EQ(t.pendingPaths[0]->matchedReads.count(m), 0u);  // the reverse read is never placed from the path
    EXPECT_EQ(PathTrace::join({0, 1}, {1, 2}, 0), 1);
    EXPECT_EQ(PathTrace::join({0, 1}, {1, 2}, 2), -1);
    EXPECT_EQ(PathTrace::join({0, 1}, {3, 2}, 0), -1);
    t.traceAll();
    ASSERT_EQ(t.tracedPaths.size(), 1u);
    const TracedPathInfo& p = *t.tracedPaths[0];
    EXPECT_EQ(p.path, (Edges{0, 1, 2}));
    EXPECT_TRUE(p.candidatePairs.empty());
    EXPECT_EQ(p.matchedReads.at(r), std::make_pair(0, 1));
    EXPECT_EQ(t.usedReads, (std::set<size_t>{(size_t)r, (size_t)m}));
}

// isize = read start to mate end along the path: 347 with no offsets; the
// read's offsets move it to the boundary values of 350 +- 2 x 150.
TEST(PathTraceTest, InsertSizeWindowIsOpen)
{
    struct Case {
        int isize;
        bool selected;
    } cases[] = {{49, false}, {50, false}, {51, true}, {347, true}, {649, true}, {650, false}, {651, false}};
    for (const Case& c : cases) {
        Trace tr(5);
        tr.edge(0, 1, 200);
        tr.edge(1, 2, 10);
        tr.edge(2, 3, 10);
        tr.edge(2, 4, 10);
        const int shift = c.isize - 347;
        const int r = tr.read("p", false, {0}, shift < 0 ? -shift : 0, 0);
        const int m = tr.read("p", true, {1, 2}, shift > 0 ? shift : 0, 0);
        tr.pair(r, m);
        Log log;
        PathTrace& t = tr.start(log.f);
        t.seed(0);
        t.traceAll();
        const std::string text = log.text();
        EXPECT_NE(text.find(" isize=" + std::to_string(c.isize) + " "), std::string::npos) << text;
        EXPECT_EQ(text.find(c.selected ? " selected " : " skipped due to isize\n") != std::string::npos, true)
            << c.isize << "\n" << text;
        ASSERT_EQ(t.tracedPaths.size(), 1u);
        EXPECT_EQ(Trace::paths(t.tracedPaths, 0), c.selected ? (Edges{0, 1, 2}) : (Edges{0, 1})) << c.isize;
    }
}

// Single reads offer [1], [3] and [1, 2] beyond the fork after edge 0: [1]
// is a prefix of [1, 2], so only [1, 2] stays, in [1]'s place; arriving
// first, [1, 2] makes [1] drop. Each extension becomes a copy; the last one
// is taken next.
TEST(PathTraceTest, PrefixCandidatesKeepTheLongerInTheFirstPlace)
{
    for (bool longFirst : {false, true}) {
        Trace tr(5);
        tr.edge(0, 1, 10);
        tr.edge(1, 2, 10);
        tr.edge(2, 3, 10);
        tr.edge(1, 4, 10);
        if (longFirst) tr.read("b", false, {0, 1, 2});
        tr.read("a", false, {0, 1});
        tr.read("c", false, {0, 3});
        if (!longFirst) tr.read("b", false, {0, 1, 2});
        // Placed alone on the seed, a read's thread must lie on the path:
        // none of these does, so all three stay free for extension.
        PathTrace& t = tr.start();
        t.seed(0);
        TracedPathInfo* seed = t.pendingPaths.front();
        t.pendingPaths.pop_front();
        t.extendByPair(seed);
        ASSERT_EQ(t.pendingPaths.size(), 2u) << longFirst;
        EXPECT_EQ(Trace::paths(t.pendingPaths, 0), (Edges{0, 3})) << longFirst;
        EXPECT_EQ(Trace::paths(t.pendingPaths, 1), (Edges{0, 1, 2})) << longFirst;
        EXPECT_EQ(t.usedReads.size(), 3u);
    }
}

TEST(PathTraceTest, ForwardReadWithoutPlacedMateIsMatchedAlone)
{
    Trace tr(2);
    tr.edge(0, 1, 10);
    const int r = tr.read("p", false, {0});
    const int m = tr.read("p", true, {});
    tr.pair(r, m);
    PathTrace& t = tr.start();
    t.seed(0);
    const TracedPathInfo& p = *t.pendingPaths.front();
    EXPECT_EQ(p.matchedReads.at(r), std::make_pair(0, -1));
    EXPECT_TRUE(p.candidatePairs.empty());
    EXPECT_EQ(t.usedReads, (std::set<size_t>{(size_t)r}));
}

// Of a pair whose threads both lie on the path only the forward read is a
// key; a reverse read never starts a single-read extension.
TEST(PathTraceTest, ReverseReadsArePlacedOnlyAsMates)
{
    {
        Trace tr(2);
        tr.edge(0, 1, 10);
        const int r = tr.read("p", true, {0});
        const int f = tr.read("p", false, {0});
        tr.pair(r, f);
        PathTrace& t = tr.start();
        t.seed(0);
        const TracedPathInfo& p = *t.pendingPaths.front();
        EXPECT_EQ(p.matchedReads.size(), 1u);
        EXPECT_EQ(p.matchedReads.at(f), std::make_pair(0, 0));
    }
    for (bool reverse : {true, false}) {
        Trace tr(4);
        tr.edge(0, 1, 10);
        tr.edge(1, 2, 10);
        tr.edge(1, 3, 10);
        tr.read("s", reverse, {0, 1});
        PathTrace& t = tr.start();
        t.seed(0);
        t.traceAll();
        ASSERT_EQ(t.tracedPaths.size(), 1u);
        EXPECT_EQ(Trace::paths(t.tracedPaths, 0), reverse ? (Edges{0}) : (Edges{0, 1}));
        EXPECT_EQ(t.usedReads.size(), reverse ? 0u : 1u);
    }
}

// A read that extended the first seed's path is used up: the second seed,
// which on its own would grow along it, stays a single edge.
TEST(PathTraceTest, UsedReadsServeOnePathOnly)
{
    for (bool firstSeed : {false, true}) {
        Trace tr(5);
        tr.edge(0, 1, 10);
        tr.edge(1, 2, 10);
        tr.edge(2, 3, 10);
        tr.edge(2, 4, 10);
        const int r = tr.read("s", false, {1, 2});
        const int placed = tr.read("t", false, {1});
        PathTrace& t = tr.start();
        if (firstSeed) t.seed(0);
        t.seed(1);
        t.traceAll();
        const TracedPathInfo& last = *t.tracedPaths.back();
        EXPECT_EQ(last.path, firstSeed ? (Edges{1}) : (Edges{1, 2}));
        // Placed when its seed was queued, so never on the first seed's path.
        EXPECT_EQ(last.matchedReads.count(placed), 1u);
        if (firstSeed) {
            EXPECT_EQ(Trace::paths(t.tracedPaths, 0), (Edges{0, 1, 2}));
            EXPECT_EQ(t.tracedPaths[0]->matchedReads.count(placed), 0u);
            // Used by the extension, the read is not placed on that path either.
            EXPECT_EQ(t.tracedPaths[0]->matchedReads.count(r), 0u);
        }
    }
}

// A read placed on one copy is not placed again on its sibling.
TEST(PathTraceTest, CopiesDoNotReuseReads)
{
    Trace tr(6);
    tr.edge(0, 1, 10);
    tr.edge(1, 2, 10);
    tr.edge(1, 3, 10);
    tr.edge(2, 4, 10);
    tr.edge(3, 4, 10);
    tr.edge(4, 5, 10);
    tr.read("x", false, {0, 1});
    tr.read("y", false, {0, 2});
    const int shared = tr.read("z", false, {5});
    PathTrace& t = tr.start();
    t.seed(0);
    t.traceAll();
    ASSERT_EQ(t.tracedPaths.size(), 2u);
    EXPECT_EQ(Trace::paths(t.tracedPaths, 0), (Edges{0, 2, 4, 5}));
    EXPECT_EQ(Trace::paths(t.tracedPaths, 1), (Edges{0, 1, 3, 5}));
    EXPECT_EQ(t.tracedPaths[0]->matchedReads.count(shared), 1u);
    EXPECT_EQ(t.tracedPaths[1]->matchedReads.count(shared), 0u);
}

TEST(PathTraceTest, FirstFinishedSeedLine)
{
    Trace tr(7);
    for (int i = 0; i < 5; ++i) tr.edge(i, i + 1, 10);
    tr.edge(5, 6, 10);  // edge 5 ends at a vertex without way out
    Log log;
    PathTrace& t = tr.start(log.f);
    t.seed(5);
    t.traceAll();
    EXPECT_EQ(log.text(), "extendByPair for path : 5,\nTraced path 1 : 5,\n");
}

// scanFrom stops at the first edge within one read length of the path end.
TEST(PathTraceTest, ScanFromSettlesTheHead)
{
    Trace tr(8);
    for (int i = 0; i < 7; ++i) tr.edge(i, i + 1, 53);  // 50 new bases per edge
    PathTrace& t = tr.start();
    t.seed(0);
    t.traceAll();
    const TracedPathInfo& p = *t.tracedPaths[0];
    EXPECT_EQ(p.length, 353);
    // pos 0, 50, ..., 300: pos + 150 < 353 holds up to pos 200 (index 4).
    EXPECT_EQ(p.scanFrom, 5);
}

// Every debug line of a small run: pairs selected and skipped, single reads
// matched and extending.
TEST(PathTraceTest, DebugLinesMatchGolden)
{
    Trace tr(9);
    tr.edge(0, 1, 200);  // 0
    tr.edge(1, 2, 10);   // 1
    tr.edge(2, 3, 10);   // 2
    tr.edge(2, 4, 10);   // 3
    tr.edge(3, 5, 10);   // 4
    tr.edge(5, 6, 10);   // 5
    tr.edge(5, 7, 10);   // 6
    const int pa = tr.read("pairA", false, {0});
    tr.pair(pa, tr.read("pairA", true, {1, 2}));
    const int pb = tr.read("pairB", false, {0}, 300);
    tr.pair(pb, tr.read("pairB", true, {1, 3}));
    tr.read("single1", false, {0});
    tr.read("single2", false, {2, 4});
    tr.read("single3", false, {4, 5});
    Log log;
    PathTrace& t = tr.start(log.f);
    t.seed(0);
    t.traceAll();
    const std::string got = log.text();
    const std::string want = testutil::readFile(std::string(QUANDREL_TEST_DATA) + "/assembler/path_trace_debug.txt");
    std::vector<std::string> a = testutil::lines(got), b = testutil::lines(want);
    ASSERT_EQ(a.size(), b.size()) << got;
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "line " << i + 1;
}

// Destroying a run with paths still pending and finished frees them all
// (checked under LeakSanitizer).
TEST(PathTraceTest, DestroyingARunFreesItsPaths)
{
    Trace tr(4);
    tr.edge(0, 1, 10);
    tr.edge(1, 2, 10);
    tr.edge(1, 3, 10);
    tr.read("a", false, {0, 1});
    tr.read("b", false, {0, 2});
    PathTrace& t = tr.start();
    t.seed(0);
    t.seed(1);
    TracedPathInfo* first = t.pendingPaths.front();
    t.pendingPaths.pop_front();
    t.extendByPair(first);
    EXPECT_EQ(t.pendingPaths.size(), 3u);
    TracedPathInfo* done = t.pendingPaths.back();
    t.pendingPaths.pop_back();
    t.extendByPair(done);
    EXPECT_EQ(t.tracedPaths.size(), 1u);
    tr.t.reset();
}

TEST(PathTraceDeathTest, BrokenInvariantsStop)
{
    Trace tr(3);
    tr.edge(0, 1, 10);
    tr.edge(1, 2, 10);
    const int r = tr.read("p", false, {1});
    PathTrace& t = tr.start();
    TracedPathInfo info;
    info.path = {0, 1};
    info.pos = {0, 7};
    EXPECT_DEATH(t.getISize(info, tr.threads[(size_t)r], 0, tr.threads[(size_t)r], 1),
                 "pathInfo\\.path\\[rt_idx\\] == rt\\.front\\(\\)");
    EXPECT_DEATH(PathTrace::join({0, 1}, {1}, 0), "0");
}
