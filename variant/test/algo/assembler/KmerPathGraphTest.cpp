/*
 * Exercises the path graph on graphs of two to five vertices made by hand, so that each expected
 * id, sequence and printed line can be worked out on paper. A small builder resets the graph, then
 * adds vertices and the paths between them; a vertex has to exist before a path can name it. The
 * tests then run loop marking, counting, length checks, merging, enumeration or printing on that
 * graph and read its public fields directly. Paths that meet at a vertex overlap there by k bases,
 * which is the base of the length arithmetic throughout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"

using GRAPH::KmerPathGraph;

namespace {

// Vertices and paths by hand; ids in creation order.
struct Builder {
    KmerPathGraph& g;
    // The reset empties vertices and paths, so ids start at 0 for each builder and the
    // expectations can name them literally.
    explicit Builder(KmerPathGraph& graph, int k) : g(graph) { g.reset(k); }
    int vertex(bool ref = false) { return g.addVertex(ref); }
    int path(int s, int e, const std::string& seq, bool ref = false)
    {
        // addPath empties the string it is given, which the check below holds it to, so it gets a
        // copy and the caller's text stays usable.
        std::string copy = seq;
        const int id = g.addPath(s, e, copy, ref);
        EXPECT_TRUE(copy.empty());
        return id;
    }
    // A reference threading record with one occurrence at offset.
    void refOccurrence(int v, const GRAPH::ReadSequence* q, int offset)
    {
        // The vertex stores the record's index. A second call for the same vertex would allocate
        // another record and repoint refKmer, not add an occurrence to the first.
        const int r = g.allocThreadingInfo(g.k);
        g.threadingInfos[r].occurrences.push_back(GRAPH::KmerOccurrence{q, offset});
        g.kmers[v].refKmer = r;
    }
};

// Prints through a temporary file because print writes to a FILE. Complaints about inconsistent
// edge lists go to stderr, which is captured meanwhile; a caller that passes no errors string
// thereby asserts that there were none.
std::string printed(const KmerPathGraph& g, std::string* errors = nullptr)
{
    testing::internal::CaptureStderr();
    std::string text;
    {
        FILE* f = tmpfile();
        g.print(f);
        // Writing left the position at the end, and a stream must be repositioned between writing
        // and reading.
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (errors)
        *errors = err;
    else
        EXPECT_EQ(err, "");
    return text;
}

}  // namespace

// The smallest useful graph: with k = 3, ACGTA runs from ACG at offset 0 to GTA at offset 2, so
// its 5 bases are k plus 2 steps.
TEST(KmerPathGraphTest, SingleReferencePath)
{
    const std::string ref = "ACGTA";
    const GRAPH::ReadSequence q{"s", "ref", ref.c_str(), 0, 5, 0, 5, 1, true};
    KmerPathGraph g;
    Builder b(g, 3);
    const int s = b.vertex(true), e = b.vertex(true);
    b.path(s, e, ref, true);
    b.refOccurrence(s, &q, 0);
    b.refOccurrence(e, &q, 2);
    g.ref_source = s;
    g.ref_sink = e;
    // Has to come after the source, the sink and the occurrence records are set, since offsets and
    // end marks are derived from them.
    g.set_refidx_start_end();
    EXPECT_EQ(g.kmers[e].refIdx(), 2);
    EXPECT_TRUE(g.kmers[s].isRefStart);
    EXPECT_TRUE(g.kmers[e].isRefEnd);

    EXPECT_EQ(g.countPaths(), 1u);
    EXPECT_FALSE(g.markLoops());
    EXPECT_FALSE(g.checkPathLengths(100));
    // Starts with three stale entries; ending with one shows that the results replace the old
    // contents and are not appended.
    std::vector<HaplotypeInfo> out(3);
    g.collectSourcePaths(out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, ref);
    EXPECT_TRUE(out[0].isRef);
    EXPECT_TRUE(out[0].is_start);
    EXPECT_TRUE(out[0].is_end);
    EXPECT_EQ(out[0].score, 0);

    // The header gives k, the vertex and path counts, and the reference source and sink. A path
    // line shows each end as id(reference offset), then flag columns for reference and loop. A
    // vertex line shows incoming paths, id(offset), [refKmer,readKmer], flags, then outgoing
    // paths; here V1 has offset 2 and record 1.
    EXPECT_EQ(printed(g), "PathGraph_K3_KC2_EC1_RS0_RE1{\n"
                          "P0[0(0) ACGTA 1(2)]R \n"
                          "> V0(0)[0,-1]RS > 0\n"
                          "0 > V1(2)[1,-1]RE >\n"
                          "}\n");
}

TEST(KmerPathGraphTest, StartAndEndMarksNeedOneReferenceOccurrence)
{
    const std::string ref = "ACGTACG";
    const GRAPH::ReadSequence q{"s", "ref", ref.c_str(), 0, 7, 0, 7, 1, true};
    KmerPathGraph g;
    Builder b(g, 3);
    const int s = b.vertex(true), e = b.vertex(true), x = b.vertex(false);
    b.path(s, e, "ACGTA", true);
    b.refOccurrence(s, &q, 0);
    // Pushed straight into the existing record, so that the source has two occurrences in one
    // record: ACG stands at 0 and again at 4 in ACGTACG.
    g.threadingInfos[g.kmers[s].refKmer].occurrences.push_back(GRAPH::KmerOccurrence{&q, 4});
    // A non-reference vertex keeps its offset whatever its record says.
    b.refOccurrence(x, &q, 3);
    g.ref_source = s;
    g.ref_sink = e;
    g.set_refidx_start_end();
    EXPECT_FALSE(g.kmers[s].isRefStart);  // the source k-mer occurs twice
    EXPECT_FALSE(g.kmers[e].isRefEnd);    // no record at all
    // Its record says 3, so 0 shows that the record was not consulted.
    EXPECT_EQ(g.kmers[x].refIdx(), 0);
}

TEST(KmerPathGraphTest, DiamondAndBackEdge)
{
    KmerPathGraph g;
    Builder b(g, 3);
    const int u = b.vertex(true), w = b.vertex(true);
    // The two paths share both ends and differ only in the middle base, G against T, which gives
    // two routes from u to w.
    const int p0 = b.path(u, w, "AAAGCCC", true);
    const int p1 = b.path(u, w, "AAATCCC");
    g.ref_source = u;
    g.ref_sink = w;
    EXPECT_EQ(g.countPaths(), 2u);
    EXPECT_FALSE(g.markLoops());
    std::vector<HaplotypeInfo> out;
    g.collectSourcePaths(out, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bases, "AAAGCCC");
    EXPECT_TRUE(out[0].isRef);
    EXPECT_EQ(out[1].bases, "AAATCCC");
    EXPECT_FALSE(out[1].isRef);

    // Leads from the sink back to the source. Only this closing path gets the loop mark, not the
    // two forward paths that are also part of the cycle.
    const int back = b.path(w, u, "CCCAAA");
    EXPECT_TRUE(g.markLoops());
    EXPECT_TRUE(g.paths[back].isLoop);
    EXPECT_FALSE(g.paths[p0].isLoop);
    EXPECT_FALSE(g.paths[p1].isLoop);
    // The cycle is cut where it closes: finite, and the same on every call.
    EXPECT_EQ(g.countPaths(), 2u);
    EXPECT_EQ(g.countPaths(), 2u);
    // Loops are marked afresh each time.
    g.paths[back].not_valid = 1;
    // The flag does not take the path off the vertex's list, so the list is emptied by hand. The
    // path can no longer be reached from w, yet its old loop mark must still be cleared.
    g.kmers[w].outEdges.clear();
    EXPECT_FALSE(g.markLoops());
    EXPECT_FALSE(g.paths[back].isLoop);

    // Source-to-sink enumeration of a cycle reachable from a source has the
    // records the cycle's vertices had so far (none for the closing path).
    KmerPathGraph c;
    Builder cb(c, 3);
    // The only way is s, x, y and back to x, so no vertex lacks an outgoing path. Enumeration
    // therefore yields nothing, while counting, with the cycle cut, still gives 1.
    const int s = cb.vertex(), x = cb.vertex(), y = cb.vertex();
    cb.path(s, x, "GGGAAA");
    cb.path(x, y, "AAACCC");
    cb.path(y, x, "CCCAAA");
    std::vector<HaplotypeInfo> cout;
    c.collectSourcePaths(cout, false);
    EXPECT_TRUE(cout.empty());
    EXPECT_EQ(c.countPaths(), 1u);
    EXPECT_TRUE(c.markLoops());
}

// A path of n bases covers n - k k-mer steps, and the check compares those steps with the distance
// between reference offsets. A difference equal to the tolerance still passes; one more step
// fails.
TEST(KmerPathGraphTest, CheckPathLengthsAgainstTheReference)
{
    const int k = 5;
    // Reference vertices 50 apart; the alternative path spells 50 + delta k-mer steps.
    const struct {
        int delta;
        // With a reference distance of 50, delta 100 gives 150 steps, off by exactly 100, and 101
        // is one too many. Delta -49 leaves k + 1 bases, the shortest path addPath accepts.
        bool differs;
    } cases[] = {{0, false}, {100, false}, {101, true}, {-49, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        KmerPathGraph g;
        Builder b(g, k);
        const int a = b.vertex(true), z = b.vertex(true);
        g.kmers[z].setRefIdx(50);
        g.ref_source = a;
        g.ref_sink = z;
        b.path(a, z, std::string(k + 50, 'A'), true);
        b.path(a, z, std::string(k + 50 + c.delta, 'C'));
        EXPECT_EQ(g.checkPathLengths(100), c.differs);
    }
    // A shorter side than the tolerance allows.
    {
        KmerPathGraph g;
        Builder b(g, k);
        const int a = b.vertex(true), z = b.vertex(true);
        // The path has 49 steps: against 150 it falls short by 101 and is reported, against 149 by
        // 100 and is not.
        g.kmers[z].setRefIdx(150);
        g.ref_source = a;
        b.path(a, z, std::string(k + 49, 'C'));
        EXPECT_TRUE(g.checkPathLengths(100));
        g.kmers[z].setRefIdx(149);
        EXPECT_FALSE(g.checkPathLengths(100));
    }
    // Non-reference vertices take their offset along the walk.
    {
        KmerPathGraph g;
        Builder b(g, k);
        const int a = b.vertex(true), x = b.vertex(false), z = b.vertex(true);
        g.kmers[z].setRefIdx(300);
        // A leftover value that the walk must overwrite, not compare with: the first leg has 120
        // steps, and 120 against -7 would differ by 127 and fail.
        g.kmers[x].setRefIdx(-7);
        g.ref_source = a;
        b.path(a, x, std::string(k + 120, 'G'));
        b.path(x, z, std::string(k + 150, 'G'));
        // The offset reached at z is 120 + 150 = 270, which is 30 away from 300.
        EXPECT_FALSE(g.checkPathLengths(100));
        EXPECT_EQ(g.kmers[x].refIdx(), 120);
        // The second leg is compared against the first leg's end: 150 + 120 vs 300.
        g.kmers[z].setRefIdx(371);
        // Now 270 against 371 differs by 101. The offset of x is worked out afresh, so the 120
        // left by the first call is not added again.
        EXPECT_TRUE(g.checkPathLengths(100));
    }
}

TEST(KmerPathGraphTest, RefIdxKeepsSixteenBits)
{
    GRAPH::KmerPathVertex v;
    // Includes both ends of the signed 16-bit range, where a sign or width mistake would show.
    for (int x : {0, 1, -1, 32767, -32768, 300}) {
        v.setRefIdx(x);
        EXPECT_EQ(v.refIdx(), x);
    }
    // Only the low 16 bits survive: 65541 - 65536 = 5. Nothing reports the loss, so offsets above
    // 32767 do not read back as they were set.
    v.setRefIdx(65536 + 5);
    EXPECT_EQ(v.refIdx(), 5);
}

TEST(KmerPathGraphTest, MergeLinearPathsKeepsTheLowerId)
{
    // u -a-> v -b-> w, u and w the reference ends, with a created first and
    // then with b created first.
    for (bool aFirst : {true, false}) {
        SCOPED_TRACE(aFirst);
        KmerPathGraph g;
        Builder b(g, 3);
        const int u = b.vertex(true), v = b.vertex(), w = b.vertex(true);
        g.ref_source = u;
        g.ref_sink = w;
        int a, bb;
        if (aFirst) {
            a = b.path(u, v, "GGGACGT", true);
            bb = b.path(v, w, "CGTTTAA", false);
        } else {
            bb = b.path(v, w, "CGTTTAA", false);
            a = b.path(u, v, "GGGACGT", true);
        }
        // v has one path in and one out, so it is folded away. The second sequence loses its first
        // k bases, the shared CGT: 7 + 7 - 3 = 11 bases, joined in walking order whichever id is
        // kept.
        g.mergeLinearPaths();
        const int kept = aFirst ? a : bb, gone = aFirst ? bb : a;
        EXPECT_EQ(g.paths[kept].seq, "GGGACGTTTAA");
        EXPECT_EQ(g.paths[kept].start_kmer_id, u);
        EXPECT_EQ(g.paths[kept].end_kmer_id, w);
        EXPECT_FALSE(g.paths[kept].isRef);  // only when both were
        EXPECT_TRUE(g.paths[gone].not_valid);
        EXPECT_TRUE(g.kmers[v].not_valid);
        EXPECT_FALSE(g.kmers[u].not_valid);
        EXPECT_FALSE(g.kmers[w].not_valid);
        // One end always has to be relisted: when b was created first, u listed a and must now
        // list b's id, and in the other case w changes.
        EXPECT_EQ(g.kmers[u].outEdges, std::vector<int32_t>{kept});
        EXPECT_EQ(g.kmers[w].inEdges, std::vector<int32_t>{kept});
        std::string errors;
        const std::string text = printed(g, &errors);
        EXPECT_EQ(errors, "");
        // Removed vertices and paths stay in their arrays but are left out of the printed counts.
        EXPECT_NE(text.find("_KC2_EC1_"), std::string::npos) << text;
    }
}

TEST(KmerPathGraphTest, MergeCollapsesAChainInOnePass)
{
    KmerPathGraph g;
    Builder b(g, 3);
    const int r0 = b.vertex(true), x1 = b.vertex(), x2 = b.vertex(), x3 = b.vertex(), r1 = b.vertex(true);
    g.ref_source = r0;
    g.ref_sink = r1;
    // Created first, so path 0 lies in the middle of the chain and has to grow both backwards and
    // forwards within a single merge call.
    b.path(x2, x3, "CCCAGGG");
    b.path(r0, x1, "TTTAAA", true);
    b.path(x1, x2, "AAAGCCC", true);
    b.path(x3, r1, "GGGTTTT", true);
    g.mergeLinearPaths();
    EXPECT_TRUE(g.kmers[x1].not_valid && g.kmers[x2].not_valid && g.kmers[x3].not_valid);
    EXPECT_FALSE(g.paths[0].not_valid);
    // The four paths overlap three times by k bases: 7 + 6 + 7 + 7 - 9 = 18.
    EXPECT_EQ(g.paths[0].seq, "TTTAAAGCCCAGGGTTTT");
    EXPECT_EQ(g.paths[0].start_kmer_id, r0);
    EXPECT_EQ(g.paths[0].end_kmer_id, r1);
    std::vector<HaplotypeInfo> out;
    g.collectSourcePaths(out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "TTTAAAGCCCAGGGTTTT");
    EXPECT_FALSE(out[0].isRef);
    // Ids are not renumbered after merging, so the sink is still V4. The reference flag is blank
    // because path 0 was not a reference path, although the other three were.
    EXPECT_EQ(printed(g), "PathGraph_K3_KC2_EC1_RS0_RE4{\n"
                          "P0[0(0) TTTAAAGCCCAGGGTTTT 4(0)]  \n"
                          "> V0(0)[-1,-1]R > 0\n"
                          "0 > V4(0)[-1,-1]R >\n"
                          "}\n");
}

TEST(KmerPathGraphTest, MergeLeavesBranchesAlone)
{
    KmerPathGraph g;
    Builder b(g, 3);
    const int s = b.vertex(true), v = b.vertex(), t1 = b.vertex(true), t2 = b.vertex();
    g.ref_source = s;
    g.ref_sink = t1;
    b.path(s, v, "AAACCC", true);
    b.path(v, t1, "CCCGGG", true);
    b.path(v, t2, "CCCTTT");
    // v has one path in but two out, so folding it into either branch would cut off the other. The
    // graph must come through unchanged.
    g.mergeLinearPaths();
    for (const auto& p : g.paths) EXPECT_FALSE(p.not_valid);
    for (const auto& x : g.kmers) EXPECT_FALSE(x.not_valid);
    EXPECT_EQ(g.countPaths(), 2u);
}

TEST(KmerPathGraphTest, PrintFormatAndBrokenLists)
{
    KmerPathGraph g;
    Builder b(g, 3);
    const int s = b.vertex(true), v = b.vertex(), t = b.vertex(true);
    g.ref_source = s;
    g.ref_sink = t;
    b.path(s, v, "AAACCC", true);
    b.path(v, t, "CCCGGG", true);
    // A path from v to itself, which puts its id in both the incoming and the outgoing list of V1.
    const int loop = b.path(v, v, "CCCACCC");
    g.kmers[v].setRefIdx(-3);
    g.kmers[v].readKmer = 7;
    // Needed before printing, as the L flag in the output is the mark set here.
    EXPECT_TRUE(g.markLoops());
    // Made last so that the other ids stay as they are. Being invalid, it gets no line and is not
    // counted: KC3, not KC4.
    const int dead = b.vertex();
    g.kmers[dead].not_valid = 1;
    EXPECT_EQ(printed(g), "PathGraph_K3_KC3_EC3_RS0_RE2{\n"
                          "P0[0(0) AAACCC 1(-3)]R \n"
                          "P1[1(-3) CCCGGG 2(0)]R \n"
                          "P2[1(-3) CCCACCC 1(-3)] L\n"
                          "> V0(0)[-1,-1]R > 0\n"
                          "0 2 > V1(-3)[-1,7] > 1 2\n"
                          "1 > V2(0)[-1,-1]R >\n"
                          "}\n");
    (void)loop;

    // Break it: a removed path still listed, and ends that name other vertices.
    g.paths[1].not_valid = 1;
    // Changes only the paths' own ends. V1 still lists path 0 as incoming and path 2 as outgoing,
    // and print detects that the two sides disagree.
    g.paths[0].end_kmer_id = t;
    g.paths[2].start_kmer_id = s;
    std::string errors;
    const std::string text = printed(g, &errors);
    // Vertices are checked in id order, incoming list before outgoing. The words "in edge" are
    // used for both lists, so path 1 is reported twice: once as outgoing from V1 and once as
    // incoming to V2.
    EXPECT_EQ(errors, "error : in edge 0 of kmer 1 , end kmer id is 2\n"
                      "error : in edge 1 of kmer 1 is not valid\n"
                      "error : in edge 2 of kmer 1 , start kmer id is 0\n"
                      "error : in edge 1 of kmer 2 is not valid\n");
    EXPECT_NE(text.find("_EC2_"), std::string::npos);
}

TEST(KmerPathGraphTest, CollectSourcePathsDebugLines)
{
    KmerPathGraph g;
    Builder b(g, 3);
    const int s = b.vertex(true), t1 = b.vertex(true), t2 = b.vertex();
    // Set by hand, since this test has no occurrence records from which the marks could be
    // derived.
    g.kmers[s].isRefStart = 1;
    g.kmers[t1].isRefEnd = 1;
    b.path(s, t1, "AAACCC", true);
    b.path(s, t2, "AAAGGG");
    testing::internal::CaptureStderr();
    std::vector<HaplotypeInfo> out;
    g.collectSourcePaths(out, true);
    // Records are built from the ends backwards, so both end vertices appear before kmer 0. Their
    // bases are empty because the path leading there already spells the end k-mer. R needs a
    // reference path, S comes from the start vertex and E from the end vertex, hence RSE for one
    // route and plain S for the other.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kmer 1\n"
                                                      "0 bases=,RE,score=0*.00000001\n"
                                                      "kmer 2\n"
                                                      "0 bases=,,score=0*.00000001\n"
                                                      "kmer 0*\n"
                                                      "0 bases=AAACCC,RSE,score=0*.00000001\n"
                                                      "1 bases=AAAGGG,S,score=0*.00000001\n");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].is_start && out[0].is_end && out[0].isRef);
    EXPECT_TRUE(out[1].is_start);
    EXPECT_FALSE(out[1].is_end || out[1].isRef);
}

TEST(KmerPathGraphTest, ResetRecyclesThreadingRecords)
{
    KmerPathGraph g;
    EXPECT_EQ(g.allocThreadingInfo(5), 0);
    EXPECT_EQ(g.allocThreadingInfo(5), 1);
    EXPECT_EQ(g.allocThreadingInfo(5), 2);
    // Leaves something in record 1, so that its reuse after the reset can be seen to clear it.
    g.threadingInfos[1].occurrences.push_back(GRAPH::KmerOccurrence{nullptr, 3});
    g.ref_source = 4;
    g.reset(6);
    EXPECT_EQ(g.k, 6);
    EXPECT_TRUE(g.kmers.empty());
    EXPECT_TRUE(g.paths.empty());
    EXPECT_EQ(g.ref_source, 4);  // left for the builder to set
    // Freed records are handed out again from the highest index down, 2, 1, 0, and only then does
    // the array grow to 3. Occurrences and k are renewed on the way, so nothing from the earlier
    // graph shows through.
    EXPECT_EQ(g.allocThreadingInfo(6), 2);
    EXPECT_EQ(g.allocThreadingInfo(6), 1);
    EXPECT_TRUE(g.threadingInfos[1].occurrences.empty());
    EXPECT_EQ(g.threadingInfos[1].k, 6);
    EXPECT_EQ(g.allocThreadingInfo(6), 0);
    EXPECT_EQ(g.allocThreadingInfo(6), 3);
}

TEST(KmerPathGraphDeathTest, AddPathInvariants)
{
    KmerPathGraph g;
    g.reset(3);
    g.addVertex(false);
    std::string seq = "ACGT";
    EXPECT_EQ(g.addPath(0, 0, seq, false), 0);  // k + 1 bases, a loop on one vertex
    EXPECT_EQ(g.kmers[0].inEdges.size(), 1u);
    EXPECT_EQ(g.kmers[0].outEdges.size(), 1u);
    // Exactly k bases would be a path of zero steps; a path must add at least one base to its
    // start k-mer.
    std::string shortSeq = "ACG";
    // The pattern is matched against the text of the failed assertion, so rewording that
    // expression in addPath breaks this test.
    EXPECT_DEATH(g.addPath(0, 0, shortSeq, false), "\\(int\\)curr\\.seq\\.size\\(\\)>k");
    std::string s2 = "ACGT";
    // Only vertex 0 exists, so id 1 is too high, not negative; the same assertion covers both
    // limits. The call dies in a child process, which leaves s2 intact here for the next check.
    EXPECT_DEATH(g.addPath(1, 0, s2, false), "start_kmer_id >= 0");
    EXPECT_DEATH(g.addPath(0, -1, s2, false), "end_kmer_id >= 0");
}
