/*
 * Tests zipLinearChains, simplificationCycle and simplifyGraph on small hand-made graphs and on
 * random acyclic ones. Most expectations are the text from asmtest::describe, which includes
 * vertex ids, so they fix the order in which vertices are created as well as the resulting shape.
 * The random test instead compares the set of spelled sequences before and after. Debug runs are
 * checked through captured standard error, which dumpNames and the dump test cut into named graphs
 * for graphviz to parse. Running the file needs the graphviz program dot on the path.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "D1SeqGraphs.h"
#include "SeqGraphTestUtil.h"
#include "TestUtil.h"
#include "algo/assembler/SeqGraphSimplifier.h"
#include "base/Logger.h"

using namespace GRAPH;
using asmtest::SeqGraphFixture;

namespace {

// top -> {ACGTA, ACCTA} -> bottom.
void buildDiamond(SeqGraphFixture& f)
{
    // Creation order gives the ids T@0, ACGTA@1, ACCTA@2 and B@3. The four multiplicities differ,
    // so each edge can be followed into the expected texts. The two middle sequences share the
    // prefix AC and the suffix TA and differ in G against C.
    auto top = f.v("T"), a = f.v("ACGTA"), b = f.v("ACCTA"), bot = f.v("B");
    f.e(top, a, 3);
    f.e(top, b, 5);
    f.e(a, bot, 7);
    f.e(b, bot, 11);
}

// A random acyclic graph: vertices in topological order over a two-letter
// alphabet (so neighbours share bases), edges only forward, one reference
// path from the first to the last vertex.
void buildRandomDag(SeqGraphFixture& f, std::mt19937& rng)
{
    const int n = 3 + (int)(rng() % 8);
    std::vector<SeqStringGraph::Vertex> vs;
    for (int i = 0; i < n; ++i) {
        std::string s;
        // About one vertex in five gets 10 to 13 bases, the others 1 to 4.
        const int len = rng() % 5 == 0 ? 10 + (int)(rng() % 4) : 1 + (int)(rng() % 4);
        for (int j = 0; j < len; ++j) s += "AC"[rng() % 2];
        // Gives some vertices the same ten-base ending, so that long shared suffixes occur;
        // sequences of one or two bases are left as they are.
        if (rng() % 6 == 0) s = len > 2 ? s.substr(0, 2) + "ACACACACAC" : s;
        vs.push_back(f.v(s));
    }
    for (int i = 0; i + 1 < n; ++i) {
        f.e(vs[i], vs[i + 1], 1 + (int)(rng() % 9), true);
        for (int j = i + 2; j < n; ++j)
            if (rng() % 3 == 0) f.e(vs[i], vs[j], (int)(rng() % 9));
    }
    // Extra sources and sinks hanging off the path.
    for (int x = (int)(rng() % 4); x > 0; --x) {
        // A run of one letter, 1 to 12 long, joined to the path by a single edge. With only one
        // edge it can't close a cycle.
        auto t = f.v(std::string(1 + rng() % 12, "AC"[rng() % 2]));
        if (rng() % 2)
            f.e(vs[rng() % n], t, 1 + (int)(rng() % 5));
        else
            f.e(t, vs[rng() % n], 1 + (int)(rng() % 5));
    }
}

// The names written to standard error by a debug run: lines naming a dump.
std::vector<std::string> dumpNames(const std::string& err)
{
    // Edge lines hold "->" and attribute lines hold "[", so neither is mistaken for a name even if
    // its text contains the marker.
    std::vector<std::string> names;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.find("simplifyGraph.") != std::string::npos && line.find("->") == std::string::npos &&
            line.find('[') == std::string::npos)
            names.push_back(line);
    return names;
}

}  // namespace

TEST(SeqGraphSimplifierTest, ZipLinearChains)
{
    struct Case {
        const char* name;
        std::function<void(SeqGraphFixture&)> build;
        // The expected return value, which tells whether anything was joined.
        bool zipped;
        std::string graph;
    };
    const std::vector<Case> cases = {
        {"one path becomes one vertex",
         [](SeqGraphFixture& f) {
             // The joined vertex is a new one and takes the next free id, 4 after 0 to 3; the
             // multiplicities of the inner edges disappear with them.
             auto a = f.v("A"), b = f.v("CC"), c = f.v("G"), d = f.v("TT");
             f.e(a, b, 2);
             f.e(b, c, 3);
             f.e(c, d, 4);
         },
         true, "ACCGTT@4 |"},
        {"reference mark change stops the chain",
         [](SeqGraphFixture& f) {
             // The reference edge marks C and G. They stay apart too, though both carry the mark:
             // stopping at C does not begin a new chain there.
             auto a = f.v("A"), b = f.v("C"), c = f.v("G"), d = f.v("T");
             f.e(a, b, 1);
             f.e(b, c, 1, true);
             f.e(c, d, 1);
         },
         false, "A@0 C@1* G@2* T@3 | A@0>C@1*:1 C@1*>G@2*:1r G@2*>T@3:1"},
        {"self-loop alone",
         [](SeqGraphFixture& f) {
             // L has two in-edges, one of them its own loop, so X is not joined to it.
             auto x = f.v("X"), l = f.v("L");
             f.e(x, l, 1);
             f.e(l, l, 2);
         },
         false, "L@1 X@0 | L@1>L@1:2 X@0>L@1:1"},
        {"in-edge from a branching vertex starts a chain",
         [](SeqGraphFixture& f) {
             // T has two out-edges and stays. Its edge of 2 now enters XZW, while the 4 and 5
             // inside the chain are gone.
             auto t = f.v("T"), x = f.v("X"), y = f.v("Y"), z = f.v("Z"), w = f.v("W");
             f.e(t, x, 2);
             f.e(t, y, 3);
             f.e(x, z, 4);
             f.e(z, w, 5);
         },
         true, "T@0 XZW@5 Y@2 | T@0>XZW@5:2 T@0>Y@2:3"},
        {"chain into a joining vertex keeps both ends' edges",
         [](SeqGraphFixture& f) {
             // Only A and C are joined. A's in-edges (6 and 1) and C's out-edge (3) move to AC@6,
             // and the 2 between them vanishes. J has a second in-edge from O and remains
             // separate.
             auto a = f.v("A"), b = f.v("C"), j = f.v("J"), o = f.v("O"), s = f.v("S"), t = f.v("T");
             f.e(s, a, 6);
             f.e(o, a, 1);
             f.e(a, b, 2);
             f.e(b, j, 3);
             f.e(o, j, 4);
             f.e(j, t, 9);
             f.e(j, s, 8);
         },
         true, "AC@6 J@2 O@3 S@4 T@5 | AC@6>J@2:3 J@2>S@4:8 J@2>T@5:9 O@3>AC@6:1 O@3>J@2:4 S@4>AC@6:6"},
        {"empty graph", [](SeqGraphFixture&) {}, false, "|"},
    };
    for (const Case& c : cases) {
        SeqGraphFixture f;
        c.build(f);
        EXPECT_EQ(zipLinearChains(f.g), c.zipped) << c.name;
        EXPECT_EQ(asmtest::describe(f.g), c.graph) << c.name;
    }
}

// maxCycles bounds the cycles after the first zipping; without debug a cycle
// stops at its first productive step, with debug it runs them all.
TEST(SeqGraphSimplifierTest, CycleLimitsAndDebugSteps)
{
    struct Case {
        int maxCycles;
        std::string graph;
    };
    // The diamond step pulls out AC and TA and leaves C and G between them. The outer edges 5, 3,
    // 11 and 7 move to the pieces, and the new edges T>AC and TA>B get multiplicity 1.
    const std::string split = "AC@4 B@3 C@7 G@6 T@0 TA@5 | AC@4>C@7:5 AC@4>G@6:3 C@7>TA@5:11 G@6>TA@5:7 T@0>AC@4:1 "
                              "TA@5>B@3:1";
    // The next cycle joins TA with B, while T and AC wait for a later one. The jump from id 7 to
    // 13 is part of the expectation: a change in how many ids a step uses up breaks this text.
    const std::string merged = "AC@4 C@7 G@6 T@0 TAB@13 | AC@4>C@7:5 AC@4>G@6:3 C@7>TAB@13:11 G@6>TAB@13:7 "
                               "T@0>AC@4:1";
    // Limit 0 leaves the diamond whole, since the first zipping finds no chain in it. INT_MAX runs
    // until nothing changes.
    const std::vector<Case> cases = {
        {0, "ACCTA@2 ACGTA@1 B@3 T@0 | ACCTA@2>B@3:11 ACGTA@1>B@3:7 T@0>ACCTA@2:5 T@0>ACGTA@1:3"},
        {1, split},
        {2, merged},
        {INT_MAX, "C@7 G@6 TAB@13 TAC@17 | C@7>TAB@13:11 G@6>TAB@13:7 TAC@17>C@7:5 TAC@17>G@6:3"},
    };
    for (const Case& c : cases) {
        SeqGraphFixture f;
        buildDiamond(f);
        // Running out of maxCycles is no failure: the result is true even when more could be
        // simplified.
        EXPECT_TRUE(simplifyGraph(false, f.g, "", c.maxCycles)) << c.maxCycles;
        EXPECT_EQ(asmtest::describe(f.g), c.graph) << c.maxCycles;
    }
    // One cycle: the diamond step alone without debug, every step with it
    // (the suffix merge and the zipping too).
    for (bool debug : {false, true}) {
        SeqGraphFixture f;
        buildDiamond(f);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(simplificationCycle(f.g, 0, "x_", debug));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), !debug);
        // One debug cycle reaches the same sequences and edges as the unlimited run above, which
        // needs at least three cycles without debug. Only the ids differ: 11 and 12 instead of 13
        // and 17.
        EXPECT_EQ(asmtest::describe(f.g),
                  debug ? "C@7 G@6 TAB@11 TAC@12 | C@7>TAB@11:11 G@6>TAB@11:7 TAC@12>C@7:5 TAC@12>G@6:3" : split);
    }
}

// The five dumps of a debug cycle, named after prefix and cycle, each a
// graph that graphviz reads; an empty graph takes one cycle.
TEST(SeqGraphSimplifierTest, DebugDumpsReadByGraphviz)
{
    // In the order the steps run; the diamond and tail dumps share the number 2.
    const std::vector<std::string> steps = {".1.dot", ".2.diamonds.dot", ".2.tails.dot", ".3.split_suffix.dot",
                                            ".4.merge_suffix.dot"};
    testutil::TempDir tmp;
    for (bool empty : {true, false}) {
        SeqGraphFixture f;
        if (!empty) buildDiamond(f);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(simplifyGraph(true, f.g, "1_", INT_MAX));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::vector<std::string> names = dumpNames(err);
        // The slicing below needs the names, so the test stops here if dumps are missing.
        ASSERT_GE(names.size(), 5u) << err;
        EXPECT_EQ(names.size() % 5, 0u);
        if (empty) {
            EXPECT_EQ(names.size(), 5u);
        }
        // Five names per cycle: index 7 is cycle 1, step 2, so "1_simplifyGraph.1.2.tails.dot".
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(names[i], "1_simplifyGraph." + std::to_string(i / 5) + steps[i % 5]);
        // Each dump: its name line, then one digraph up to the next name.
        size_t at = 0;
        // Each search starts where the previous dump ended. The last dump runs to the end of the
        // captured text, so stray output after it would be handed to dot as well.
        for (size_t i = 0; i < names.size(); ++i) {
            const size_t b = err.find(names[i] + "\n", at) + names[i].size() + 1;
            const size_t e = i + 1 < names.size() ? err.find(names[i + 1] + "\n", b) : err.size();
            const std::string dot = err.substr(b, e - b);
            at = e;
            EXPECT_EQ(dot.compare(0, 8, "digraph "), 0) << names[i];
            const std::string path = tmp.path + "/g.dot";
            testutil::writeFile(path, dot);
            int status = 0;
            // The order of the redirections matters: standard error goes to the captured output
            // first, then standard output is discarded. Swapped, both would be lost and the check
            // for warnings would always pass.
            const std::string out = testutil::run("dot -Tcanon " + path + " 2>&1 >/dev/null", &status);
            EXPECT_EQ(status, 0) << names[i] << out;
            EXPECT_EQ(out, "") << names[i];
        }
    }
}

// On random acyclic graphs simplification keeps exactly the set of
// sequences spelled from sources to sinks, also where the guard stops it.
TEST(SeqGraphSimplifierTest, RandomGraphsKeepTheirSequences)
{
    std::mt19937 rng(26);
    int changed = 0, stopped = 0;
    for (int t = 0; t < 3000; ++t) {
        SeqGraphFixture f;
        buildRandomDag(f, rng);
        // Taken before the call, because simplifyGraph changes the graph in place.
        const std::string before = asmtest::describe(f.g);
        const std::set<std::string> want = asmtest::spelledSequences(f.g);
        // Counts the graphs on which the guard gave up; their sequences are still compared below.
        stopped += !simplifyGraph(false, f.g, "", INT_MAX);
        ASSERT_EQ(asmtest::spelledSequences(f.g), want) << before << "\n" << asmtest::describe(f.g);
        ASSERT_FALSE(asmtest::hasCycle(f.g)) << before;
        changed += asmtest::describe(f.g) != before;
    }
    // At least 40% of the 3000 graphs must really change, or keeping the sequences would prove
    // little, and fewer than 10% may end at the guard.
    EXPECT_GT(changed, 1200);
    EXPECT_LT(stopped, 300) << stopped;
}

// A source that is all suffix is split off and zipped back in every cycle:
// the guard stops after cycle index 100, with the warning and the dump file
// only under debug.
TEST(SeqGraphSimplifierTest, CycleGuard)
{
    auto build = [](SeqGraphFixture& f) {
        auto x = f.v("A"), y = f.v("AAAAAA"), v = f.v("C");
        f.e(x, v, 1);
        f.e(y, v, 2);
    };
    struct Case {
        int maxCycles;
        bool debug;
        bool result;
    };
    // Limit 101 runs the cycles 0 to 100 and ends normally. Limit 102 would allow index 101, where
    // the guard reports false instead. Debug changes the outputs but not the result.
    const std::vector<Case> cases = {
        {100, false, true}, {101, false, true}, {102, false, false}, {INT_MAX, false, false}, {INT_MAX, true, false},
    };
    testutil::TempDir tmp;
    for (const Case& c : cases) {
        SeqGraphFixture f;
        build(f);
        // A prefix per case, with "d" telling the two INT_MAX cases apart, so the check for the
        // dump file can't find one left by another case.
        const std::string prefix = tmp.path + "/p" + std::to_string(c.maxCycles) + (c.debug ? "d_" : "_");
        FILE* log = tmpfile();
        ASSERT_NE(log, nullptr);
        Logger::setOutput(log);
        testing::internal::CaptureStderr();
        const bool result = simplifyGraph(c.debug, f.g, prefix, c.maxCycles);
        const std::string err = testing::internal::GetCapturedStderr();
        // The logger must let go of the file before it is closed below. The rewind is also
        // required by C between writing a stream and reading it.
        Logger::setOutput(nullptr);
        rewind(log);
        std::string logged;
        char buf[4096];
        while (fgets(buf, sizeof buf, log)) logged += buf;
        fclose(log);
        EXPECT_EQ(result, c.result) << c.maxCycles;
        // Holds for each case, whether the run ended by its limit or by the guard.
        EXPECT_EQ(asmtest::spelledSequences(f.g), (std::set<std::string>{"AC", "AAAAAAC"}));
        const bool warned = c.debug && !c.result;
        // Matched to the letter, up to the line end; whatever the logger puts before it on the
        // line is ignored.
        EXPECT_EQ(logged.find(" SeqGraphUtil WARN :Infinite loop detected in simpliciation routines.  Writing "
                              "current graph to debugMeMark.dot\n") != std::string::npos,
                  warned)
            << logged;
        EXPECT_EQ(std::ifstream(prefix + "debugMeMark.dot").good(), warned);
        if (warned) {
            const std::vector<std::string> names = dumpNames(err);
            // Cycles 0 to 100 with five dumps each make 505, so the guard acts before cycle 101
            // dumps anything. The last name confirms that index 100 was completed.
            ASSERT_EQ(names.size(), 101u * 5);
            EXPECT_EQ(names.back(), prefix + "simplifyGraph.100.4.merge_suffix.dot");
            int status = 0;
            EXPECT_EQ(testutil::run("dot -Tcanon " + prefix + "debugMeMark.dot 2>&1 >/dev/null", &status), "");
            EXPECT_EQ(status, 0);
        }
    }
}
