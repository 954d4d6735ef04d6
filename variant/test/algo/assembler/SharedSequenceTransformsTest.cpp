/*
 * Checks mergeDiamonds, mergeTails, SplitCommonSuffix::split, mergeCommonSuffix and the helper
 * commonPrefixAndSuffix on graphs small enough to follow by hand. Each rewrite case is a table row
 * whose lambda adds vertices and edges to a fresh fixture and then calls one rewrite. The loop
 * behind the table runs the lambda first and then compares the return value, the printed graph and
 * the id counter. Ids start at 0 and follow the order in which vertices are created, so reordering
 * the f.v calls changes the expected text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SeqGraphTestUtil.h"
#include "algo/assembler/SharedSequenceTransforms.h"

using namespace GRAPH;
using asmtest::SeqGraphFixture;

namespace {

// One table row. A refused rewrite must leave the graph as it was built, so those rows spell out
// the whole graph too.
struct TransformCase {
    const char* name;
    // Builds the graph and runs one transform, returning its result.
    std::function<bool(SeqGraphFixture&)> run;
    // The rewrite's return value: true if it altered the graph, false if it refused.
    bool changed;
    // Vertices come first as sequence@id, sorted by sequence, with * on the reference. After the
    // bar come edges as from>to:multiplicity, with r for a reference edge. A vertex without bases
    // prints as a bare @id.
    std::string graph;  // describe() afterwards
    // Can exceed the highest printed id by more than one, because a rewrite may draw ids that end
    // up in no vertex.
    int32_t nextId;     // the id factory afterwards
};

// The tail rows append letters to these ten bases to share exactly 10 or all 12.
const std::string kTen = "ACGTACGTAC";

}  // namespace

// The neighbourhood rewrites on hand-built graphs: the resulting vertices
// and ids, edge multiplicities and reference flags, and the ids taken (a
// diamond pass goes on after a merge and skips the ids of the refused
// diamond it leaves).
TEST(SharedSequenceTransformsTest, RewritesOfSmallGraphs)
{
    const std::vector<TransformCase> cases = {
        {"diamond with shared ends",
         [](SeqGraphFixture& f) {
             // Ids are T 0, ACGTA 1, ACCTA 2, B 3. The shared AC and TA become 4 and 5, the
             // middles G and C become 6 and 7. G keeps 3 in and 7 out, C keeps 5 and 11, and the
             // new edges from T and to B get 1. The inner diamond AC, G, C, TA shares nothing and
             // uses up 8 and 9, hence 10.
             auto top = f.v("T"), a = f.v("ACGTA"), b = f.v("ACCTA"), bot = f.v("B");
             f.e(top, a, 3);
             f.e(top, b, 5);
             f.e(a, bot, 7);
             f.e(b, bot, 11);
             return mergeDiamonds(f.g);
         },
         true, "AC@4 B@3 C@7 G@6 T@0 TA@5 | AC@4>C@7:5 AC@4>G@6:3 C@7>TA@5:11 G@6>TA@5:7 T@0>AC@4:1 TA@5>B@3:1",
         10},
        {"diamond on the reference keeps its marks",
         [](SeqGraphFixture& f) {
             // The path through ACGTA is the reference, so AC, G and TA and the edges along them
             // inherit the mark, while the branch through C stays unmarked.
             auto top = f.v("T"), a = f.v("ACGTA"), b = f.v("ACCTA"), bot = f.v("B");
             f.e(top, a, 3, true);
             f.e(top, b, 5);
             f.e(a, bot, 7, true);
             f.e(b, bot, 11);
             return mergeDiamonds(f.g);
         },
         true,
         "AC@4* B@3* C@7 G@6* T@0* TA@5* | AC@4*>C@7:5 AC@4*>G@6*:3r C@7>TA@5*:11 G@6*>TA@5*:7r T@0*>AC@4*:1r "
         "TA@5*>B@3*:1r",
         10},
        {"diamond without shared bases skips two ids",
         [](SeqGraphFixture& f) {
             auto top = f.v("T"), a = f.v("AC"), b = f.v("GT"), bot = f.v("B");
             f.e(top, a, 1);
             f.e(top, b, 1);
             f.e(a, bot, 1);
             f.e(b, bot, 1);
             return mergeDiamonds(f.g);
         },
         false, "AC@1 B@3 GT@2 T@0 | AC@1>B@3:1 GT@2>B@3:1 T@0>AC@1:1 T@0>GT@2:1", 6},
        {"diamond whose bottom has another in-edge",
         [](SeqGraphFixture& f) {
             // O also leads into B. This refusal comes before an id is drawn: five vertices,
             // counter 5.
             auto top = f.v("T"), a = f.v("ACG"), b = f.v("ACT"), bot = f.v("B"), o = f.v("O");
             f.e(top, a, 1);
             f.e(top, b, 1);
             f.e(a, bot, 1);
             f.e(b, bot, 1);
             f.e(o, bot, 1);
             return mergeDiamonds(f.g);
         },
         false, "ACG@1 ACT@2 B@3 O@4 T@0 | ACG@1>B@3:1 ACT@2>B@3:1 O@4>B@3:1 T@0>ACG@1:1 T@0>ACT@2:1", 5},
        {"diamond middles ACG and ACGT",
         [](SeqGraphFixture& f) {
             // ACG is wholly prefix, so its middle is empty and gets no vertex: the prefix joins B
             // directly with 3 + 4 = 7. ACGT leaves T as its middle. There is no shared suffix,
             // and id 5 appears in no vertex.
             auto top = f.v("T"), a = f.v("ACG"), b = f.v("ACGT"), bot = f.v("B");
             f.e(top, a, 3);
             f.e(a, bot, 4);
             f.e(top, b, 5);
             f.e(b, bot, 6);
             return mergeDiamonds(f.g);
         },
         true, "ACG@4 B@3 T@0 T@6 | ACG@4>B@3:7 ACG@4>T@6:5 T@0>ACG@4:1 T@6>B@3:6", 7},
        {"tails sharing 9 bases",
         [](SeqGraphFixture& f) {
             auto top = f.v("T"), a = f.v("ACGTACGTAC"), b = f.v("ACGTACGTAG");
             f.e(top, a, 2);
             f.e(top, b, 3);
             return mergeTails(f.g, top);
         },
         false, "ACGTACGTAC@1 ACGTACGTAG@2 T@0 | T@0>ACGTACGTAC@1:2 T@0>ACGTACGTAG@2:3", 3},
        {"tails sharing 10 bases",
         [](SeqGraphFixture& f) {
             // The shared suffix is empty, yet vertex 4 stays without bases as the common end of C
             // and G, reached by edges of multiplicity 0. The counts 2 and 3 move to the edges
             // behind the prefix.
             auto top = f.v("T"), a = f.v(kTen + "C"), b = f.v(kTen + "G");
             f.e(top, a, 2);
             f.e(top, b, 3);
             return mergeTails(f.g, top);
         },
         true,
         "@4 ACGTACGTAC@3 C@5 G@6 T@0 | ACGTACGTAC@3>C@5:2 ACGTACGTAC@3>G@6:3 C@5>@4:0 G@6>@4:0 "
         "T@0>ACGTACGTAC@3:1",
         7},
        {"two identical 12-base tails",
         [](SeqGraphFixture& f) {
             // Both tails are all prefix and collapse into vertex 3. The edge from T gets 1, not 2
             // + 3.
             auto top = f.v("T"), a = f.v(kTen + "GT"), b = f.v(kTen + "GT");
             f.e(top, a, 2);
             f.e(top, b, 3);
             return mergeTails(f.g, top);
         },
         true, "ACGTACGTACGT@3 T@0 | T@0>ACGTACGTACGT@3:1", 5},
        {"tail with an out-edge is no tail",
         [](SeqGraphFixture& f) {
             auto top = f.v("T"), a = f.v(kTen + "GT"), b = f.v(kTen + "GT"), c = f.v("C");
             f.e(top, a, 2);
             f.e(top, b, 3);
             f.e(b, c, 1);
             return mergeTails(f.g, top);
         },
         false,
         "ACGTACGTACGT@1 ACGTACGTACGT@2 C@3 T@0 | ACGTACGTACGT@2>C@3:1 T@0>ACGTACGTACGT@1:2 T@0>ACGTACGTACGT@2:3",
         4},
        {"suffix split of ACGTT and GGTT",
         [](SeqGraphFixture& f) {
             // Each predecessor gets its own copy of the suffix GTT: AC 7 with GTT 6, G 9 with GTT
             // 8. The outer edges keep 2, 3, 4 and 5; the new edges between front and suffix get
             // 1.
             auto x = f.v("X"), p1 = f.v("ACGTT"), y = f.v("Y"), p2 = f.v("GGTT"), v = f.v("C");
             f.e(x, p1, 2);
             f.e(y, p2, 3);
             f.e(p1, v, 4);
             f.e(p2, v, 5);
             return SplitCommonSuffix::split(f.g, v);
         },
         true,
         "AC@7 C@4 G@9 GTT@6 GTT@8 X@0 Y@2 | AC@7>GTT@6:1 G@9>GTT@8:1 GTT@6>C@4:4 GTT@8>C@4:5 X@0>AC@7:2 Y@2>G@9:3",
         10},
        {"suffix split refused at the reference source",
         [](SeqGraphFixture& f) {
             // GTT starts the reference path and equals the shared suffix, so a split would leave
             // it no front part. One id is drawn before the refusal: five vertices, counter 6.
             auto p1 = f.v("GTT"), y = f.v("Y"), p2 = f.v("AGTT"), v = f.v("C"), w = f.v("W");
             f.e(p1, v, 1, true);
             f.e(y, p2, 1);
             f.e(p2, v, 1);
             f.e(v, w, 1, true);
             return SplitCommonSuffix::split(f.g, v);
         },
         false, "AGTT@2 C@3* GTT@0* W@4* Y@1 | AGTT@2>C@3*:1 C@3*>W@4*:1r GTT@0*>C@3*:1r Y@1>AGTT@2:1", 6},
        {"suffix split blocked by a two-vertex loop",
         [](SeqGraphFixture& f) {
             auto p1 = f.v("ACT"), p2 = f.v("GCT"), v = f.v("C");
             f.e(p1, v, 1);
             f.e(p2, v, 1);
             f.e(v, p1, 1);
             return SplitCommonSuffix::split(f.g, v);
         },
         false, "ACT@0 C@2 GCT@1 | ACT@0>C@2:1 C@2>ACT@0:1 GCT@1>C@2:1", 3},
        {"suffix split of predecessors that are all suffix",
         [](SeqGraphFixture& f) {
             auto p1 = f.v("GT"), p2 = f.v("GT"), v = f.v("C");
             f.e(p1, v, 1);
             f.e(p2, v, 1);
             return SplitCommonSuffix::split(f.g, v);
         },
         false, "C@2 GT@0 GT@1 | GT@0>C@2:1 GT@1>C@2:1", 4},
        {"suffix merge takes the union of in-edges",
         [](SeqGraphFixture& f) {
             // Both AC vertices are folded with GT into ACGT. R led to both, so its edge sums 3 +
             // 4 = 7; S keeps 2, the out-edge keeps 5, and the edges of 9 vanish inside the merged
             // sequence.
             auto s1 = f.v("S"), s2 = f.v("R"), p1 = f.v("AC"), p2 = f.v("AC"), v = f.v("GT"), t = f.v("T");
             f.e(s1, p1, 2);
             f.e(s2, p1, 3);
             f.e(s2, p2, 4);
             f.e(p1, v, 9);
             f.e(p2, v, 9);
             f.e(v, t, 5);
             return mergeCommonSuffix(f.g, v);
         },
         true, "ACGT@6 R@1 S@0 T@5 | ACGT@6>T@5:5 R@1>ACGT@6:7 S@0>ACGT@6:2", 7},
        {"suffix merge refused when v is its own predecessor",
         [](SeqGraphFixture& f) {
             auto s = f.v("S"), p = f.v("AC"), v = f.v("AC");
             f.e(s, p, 1);
             f.e(p, v, 1);
             f.e(v, v, 1);
             return mergeCommonSuffix(f.g, v);
         },
         false, "AC@1 AC@2 S@0 | AC@1>AC@2:1 AC@2>AC@2:1 S@0>AC@1:1", 3},
        {"suffix merge refused on a loop back into a predecessor",
         [](SeqGraphFixture& f) {
             auto s = f.v("S"), p = f.v("AC"), v = f.v("GT"), t = f.v("T");
             f.e(s, p, 1);
             f.e(p, v, 1);
             f.e(v, p, 1);
             f.e(v, t, 1);
             return mergeCommonSuffix(f.g, v);
         },
         false, "AC@1 GT@2 S@0 T@3 | AC@1>GT@2:1 GT@2>AC@1:1 GT@2>T@3:1 S@0>AC@1:1", 4},
        {"suffix merge needs in-edges on every predecessor",
         [](SeqGraphFixture& f) {
             auto p = f.v("AC"), v = f.v("GT");
             f.e(p, v, 1);
             return mergeCommonSuffix(f.g, v);
         },
         false, "AC@0 GT@1 | AC@0>GT@1:1", 2},
    };
    for (const TransformCase& c : cases) {
        SeqGraphFixture f;
        EXPECT_EQ(c.run(f), c.changed) << c.name;
        EXPECT_EQ(asmtest::describe(f.g), c.graph) << c.name;
        EXPECT_EQ(f.ids.nextId, c.nextId) << c.name;
    }
}

// The prefix has first claim on the bases: AAA, AAAA and AAAAA give prefix AAA and no suffix,
// although AAA ends all three as well.
TEST(SharedSequenceTransformsTest, CommonPrefixAndSuffixNeverOverlap)
{
    struct Case {
        std::vector<std::string> seqs;
        std::string prefix, suffix;
    };
    const std::vector<Case> cases = {
        {{"ACGTA", "ACCTA"}, "AC", "TA"},
        {{"ACG", "ACGT"}, "ACG", ""},
        {{"AAA", "AAAA", "AAAAA"}, "AAA", ""},
        {{"TACG", "GACG"}, "", "ACG"},
        {{"GA", "TC"}, "", ""},
        {{"ACGTTGCA", "ACTTGCA"}, "AC", "TTGCA"},
    };
    for (const Case& c : cases) {
        SeqGraphFixture f;
        std::vector<SeqStringGraph::Vertex> vs;
        for (const std::string& s : c.seqs) vs.push_back(f.v(s));
        // Junk beforehand proves that an empty result is written and not merely left alone.
        std::string p = "x", s = "y";
        commonPrefixAndSuffix(f.g, vs, p, s);
        EXPECT_EQ(p, c.prefix) << c.seqs[0];
        EXPECT_EQ(s, c.suffix) << c.seqs[0];
    }
}
