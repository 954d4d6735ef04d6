#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/KmerPathGraphFixup.h"

using GRAPH::KmerOccurrence;
using GRAPH::KmerPathGraph;
using GRAPH::KmerThreadingInfo;
using GRAPH::ReadSequence;

namespace {

// A k = 3 path graph made by hand: a reference component ATT -> TCA, and
// around the branching k-mer GGG the in-paths a1 (from CCC, base A in front
// of GGG) and a2 (from TAC, base C) and the out-paths b1 (to AAA, base T
// behind GGG) and b2 (to TTT, base C), each added on request.
struct Prev {
    KmerPathGraph g;
    std::deque<std::string> texts;
    std::deque<ReadSequence> seqs;
    int v = -1;
    int a1 = -1, a2 = -1, b1 = -1, b2 = -1;

    Prev()
    {
        g.reset(3);
        g.ref_source = g.addVertex(true);
        g.ref_sink = g.addVertex(true);
        path(g.ref_source, g.ref_sink, "ATTCA", true);
        v = g.addVertex(false);
    }
    int path(int s, int t, const std::string& seq, bool ref = false)
    {
        std::string copy = seq;
        return g.addPath(s, t, copy, ref);
    }
    // tip: the in-path is 2k bases from a source, the out-path 2k bases to a sink.
    void inA1(bool tip = false) { a1 = path(g.addVertex(false), v, tip ? "CCAGGG" : "CCCAGGG"); }
    void inA2() { a2 = path(g.addVertex(false), v, "TACCGGG"); }
    void outB1(bool tip = false) { b1 = path(v, g.addVertex(false), tip ? "GGGTAA" : "GGGTAAA"); }
    void outB2(bool tip = false) { b2 = path(v, g.addVertex(false), tip ? "GGGCTT" : "GGGCTTT"); }

    KmerThreadingInfo& record(int vertex, bool ref)
    {
        int32_t& r = ref ? g.kmers[vertex].refKmer : g.kmers[vertex].readKmer;
        if (r < 0) r = g.allocThreadingInfo(g.k);
        return g.threadingInfos[r];
    }
    // n read sequences [start, stop) of text, each showing vertex's k-mer at p.
    const ReadSequence* reads(int vertex, const std::string& text, int p, int n = 1, int start = 0, int stop = -1)
    {
        texts.push_back(text);
        for (int i = 0; i < n; ++i) {
            seqs.push_back(ReadSequence{"s", "r", texts.back().c_str(), start, stop < 0 ? (int)text.size() : stop, 0,
                                        (int)text.size(), 1, false});
            record(vertex, false).occurrences.push_back(KmerOccurrence{&seqs.back(), p});
        }
        return &seqs.back();
    }
};

struct Options {
    bool keepIsoKmers = false;
    bool simpleConnect = false;
    bool hasLoop = false;
    MultiKmerAssembler::PruneParam param;
};

// Runs the step with its dump on; returns the dump.
std::string step(Prev& p, KmerPathGraph& next, std::vector<HaplotypeInfo>& extra, const Options& o)
{
    MultiKmerAssembler::PruneParam param = o.param;
    testing::internal::CaptureStderr();
    fixupKmerPathGraph(p.g, next, extra, o.keepIsoKmers, true, o.simpleConnect, param, o.hasLoop);
    return testing::internal::GetCapturedStderr();
}

std::vector<std::string> haplotypes(const KmerPathGraph& g)
{
    std::vector<HaplotypeInfo> out;
    g.collectSourcePaths(out, false);
    std::vector<std::string> s;
    for (const HaplotypeInfo& h : out) s.push_back(h.bases);
    std::sort(s.begin(), s.end());
    return s;
}

// The dumped graph that follows a heading line.
std::string section(const std::string& dump, const std::string& heading)
{
    const size_t at = dump.find(heading);
    if (at == std::string::npos) return "";
    const size_t b = at + heading.size();
    return dump.substr(b, dump.find("}\n", b) + 2 - b);
}

}  // namespace

TEST(KmerPathGraphFixupTest, EdgesBecomeOneOrTwoVertices)
{
    // ATTC (k + 1 bases) then TTCAGG: one vertex, then two joined by the path.
    KmerPathGraph prev;
    prev.reset(3);
    const int r0 = prev.addVertex(true), r1 = prev.addVertex(true), r2 = prev.addVertex(true);
    std::string s0 = "ATTC", s1 = "TTCAGG";
    prev.addPath(r0, r1, s0, true);
    prev.addPath(r1, r2, s1, true);
    prev.ref_source = r0;
    prev.ref_sink = r2;
    KmerPathGraph next;
    std::vector<HaplotypeInfo> extra;
    MultiKmerAssembler::PruneParam param;
    testing::internal::CaptureStderr();
    fixupKmerPathGraph(prev, next, extra, false, true, true, param, false);
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(section(dump, "After kmerpth add path:\n"), "PathGraph_K4_KC3_EC1_RS0_RE2{\n"
                                                          "P0[1(0) TTCAGG 2(0)]R \n"
                                                          "> V0(0)[-1,-1]R >\n"
                                                          "> V1(0)[-1,-1]R > 0\n"
                                                          "0 > V2(0)[-1,-1]R >\n"
                                                          "}\n");
    EXPECT_TRUE(prev.paths[1].seq.empty()) << "the longer sequence moves to the new graph";
    EXPECT_EQ(prev.paths[0].seq, "ATTC");
    // The single in-path forces the link through TTC; merging joins it all.
    EXPECT_NE(dump.find("link vertex 0 to 1 with flag 4\n"), std::string::npos) << dump;
    EXPECT_EQ(next.k, 4);
    EXPECT_EQ(haplotypes(next), std::vector<std::string>{"ATTCAGG"});
    EXPECT_EQ(dump.find("error :"), std::string::npos) << dump;
}

TEST(KmerPathGraphFixupTest, TipsAreShortEdgesAtAnOpenEnd)
{
    Prev p;
    p.inA1(true);      // 2k bases from a source: a tip
    p.inA2();          // 2k + 1 bases: not a tip
    p.outB1(false);
    // 2k bases between two inner vertices: not a tip.
    const int y = p.g.addVertex(false);
    p.path(p.g.paths[p.b1].end_kmer_id, y, "AAACCC");
    p.path(y, p.g.addVertex(false), "CCCGGGT");
    KmerPathGraph next;
    std::vector<HaplotypeInfo> extra;
    const std::string dump = step(p, next, extra, Options());
    EXPECT_NE(dump.find("prevPath 0 is a tip, len=5.\n"), std::string::npos);
    EXPECT_NE(dump.find("prevPath 1 is a tip, len=6.\n"), std::string::npos);
    EXPECT_EQ(dump.find("prevPath 2 is a tip"), std::string::npos);
    EXPECT_EQ(dump.find("prevPath 3 is a tip"), std::string::npos);
    EXPECT_EQ(dump.find("prevPath 4 is a tip"), std::string::npos);
    EXPECT_EQ(dump.find("prevPath 5 is a tip"), std::string::npos);
}

TEST(KmerPathGraphFixupTest, SimpleConnectLinksSingleSidesWithoutReads)
{
    for (bool simple : {true, false}) {
        SCOPED_TRACE(simple);
        Prev p;
        p.inA1();
        p.outB1();
        p.outB2();
        // One read walks a1 -> b1; none walks a1 -> b2.
        p.reads(p.v, "AGGGT", 1);
        KmerPathGraph next;
        std::vector<HaplotypeInfo> extra;
        Options o;
        o.simpleConnect = simple;
        const std::string dump = step(p, next, extra, o);
        if (simple) {
            EXPECT_EQ(haplotypes(next), (std::vector<std::string>{"ATTCA", "CCCAGGGCTTT", "CCCAGGGTAAA"}));
            EXPECT_NE(dump.find("with flag 5\n"), std::string::npos) << dump;  // read and forced
            EXPECT_NE(dump.find("with flag 4\n"), std::string::npos) << dump;
        } else {
            EXPECT_EQ(haplotypes(next), (std::vector<std::string>{"ATTCA", "CCCAGGGTAAA", "GGGCTTT"}));
        }
    }
    // The reference ends are never forced: the sink with one in-path and
    // two out-paths links nothing.
    Prev p;
    p.path(p.g.ref_sink, p.g.addVertex(false), "TCAGG");
    p.path(p.g.ref_sink, p.g.addVertex(false), "TCATT");
    KmerPathGraph next;
    std::vector<HaplotypeInfo> extra;
    Options o;
    o.simpleConnect = true;
    const std::string dump = step(p, next, extra, o);
    EXPECT_EQ(dump.find("link vertex"), std::string::npos) << dump;
}

TEST(KmerPathGraphFixupTest, LocalPruningOfWeakPairs)
{
    // a1 -> b1 10 reads, a1 -> b2 1 read, a2 -> b2 9 reads: d = 20, af 0.2.
    const struct {
        bool tipA1, localPrune, hasLoop;
        int weak;
        bool kept;
        const char* why;
    } cases[] = {
        {false, true, false, 1, true, "e 4, sd sqrt(3.2), z 1.68"},
        {true, true, false, 1, false, "tip in-path: e 8, sd sqrt(6.4), z 2.77"},
        {true, false, false, 1, true, "no local pruning"},
        {true, true, true, 1, true, "no local pruning with a loop"},
        {true, true, false, 4, true, "a share of af is never pruned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Prev p;
        p.inA1(c.tipA1);
        p.inA2();
        p.outB1();
        p.outB2();
        p.reads(p.v, "AGGGT", 1, c.weak == 4 ? 8 : 10);
        p.reads(p.v, "AGGGC", 1, c.weak);
        p.reads(p.v, "CGGGC", 1, c.weak == 4 ? 8 : 9);
        KmerPathGraph next;
        std::vector<HaplotypeInfo> extra;
        Options o;
        o.param.af = 0.2;
        o.param.localPruneZ = 2.0;
        o.param.local_prune = c.localPrune;
        o.hasLoop = c.hasLoop;
        const std::string dump = step(p, next, extra, o);
        const std::string weakHap = c.tipA1 ? "CCAGGGCTTT" : "CCCAGGGCTTT";
        const std::vector<std::string> h = haplotypes(next);
        EXPECT_EQ(std::count(h.begin(), h.end(), weakHap), c.kept ? 1 : 0);
        EXPECT_EQ(std::count(h.begin(), h.end(), "TACCGGGCTTT"), 1);
        if (c.localPrune && !c.hasLoop && c.weak == 1) {
            EXPECT_NE(dump.find(std::string("PrevKmer 2 in_out_readcnt : 10 1 0 9  After localPrune : 10 ") +
                                (c.kept ? "1" : "0") + " 0 9 \n"),
                      std::string::npos)
                << dump;
        } else if (!c.localPrune || c.hasLoop) {
            EXPECT_EQ(dump.find("localPrune"), std::string::npos);
        }
    }
}

TEST(KmerPathGraphFixupTest, SecondTipColumnCountsBothTips)
{
    // One in-path, out-paths b1 (18 reads) and b2 (2 reads), z threshold 2.5:
    // with both out-paths tips b2 is tested with acc 2 (e 12, z 3.23) and
    // pruned; with only b2 a tip it is tested with acc 1 (e 8, z 2.37) and kept.
    for (bool b1Tip : {true, false}) {
        SCOPED_TRACE(b1Tip);
        Prev p;
        p.inA1();
        p.outB1(b1Tip);
        p.outB2(true);
        p.reads(p.v, "AGGGT", 1, 18);
        p.reads(p.v, "AGGGC", 1, 2);
        KmerPathGraph next;
        std::vector<HaplotypeInfo> extra;
        Options o;
        o.param.local_prune = true;
        o.param.af = 0.2;
        o.param.localPruneZ = 2.5;
        const std::string dump = step(p, next, extra, o);
        const std::vector<std::string> h = haplotypes(next);
        EXPECT_EQ(std::count(h.begin(), h.end(), "CCCAGGGCTT"), b1Tip ? 0 : 1) << dump;
        EXPECT_EQ(std::count(h.begin(), h.end(), b1Tip ? "CCCAGGGTAA" : "CCCAGGGTAAA"), 1) << dump;
    }
}

TEST(KmerPathGraphFixupTest, ReadsEndingAtTheKmerReachOneSideOnly)
{
    Prev p;
    p.inA1();
    p.outB1();
    const ReadSequence* starts = p.reads(p.v, "GGGT", 0);    // starts with GGG
    const ReadSequence* ends = p.reads(p.v, "AGGG", 1);      // ends with GGG
    p.reads(p.v, "AGGGT", 1, 1, 1, 5);                       // window starts at the k-mer
    p.reads(p.v, "AGGGTT", 1, 1, 0, 3);                      // k-mer beyond the window: skipped
    const ReadSequence* both = p.reads(p.v, "CAGGGTA", 2);
    KmerPathGraph next;
    std::vector<HaplotypeInfo> extra;
    const std::string dump = step(p, next, extra, Options());
    // Only the last read walks through: one read link.
    EXPECT_NE(dump.find("link vertex 3 to 4 with flag 1\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("link vertex", dump.find("link vertex") + 1), std::string::npos) << dump;
    // Vertex 3 is a1's last 4-mer, vertex 4 b1's first.
    auto occ = [&](int v) {
        std::vector<std::pair<const ReadSequence*, int>> o;
        EXPECT_GE(next.kmers[v].readKmer, 0);
        if (next.kmers[v].readKmer >= 0)
            for (const KmerOccurrence& x : next.threadingInfos[next.kmers[v].readKmer].occurrences)
                o.emplace_back(x.seq, x.offset);
        return o;
    };
    const auto in = occ(3), out = occ(4);
    const std::vector<std::pair<const ReadSequence*, int>> expectIn{{ends, 0}, {both, 1}};
    EXPECT_EQ(in, expectIn);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], std::make_pair(starts, 0));
    EXPECT_EQ(out[1].second, 1);  // the window that starts at the k-mer
    EXPECT_EQ(out[2], std::make_pair(both, 2));
    EXPECT_EQ(next.threadingInfos[next.kmers[3].readKmer].k, 4);
}

TEST(KmerPathGraphFixupTest, ReferenceThreadMarksItsPair)
{
    // The reference CCCAGGGTAAA walks a1 -> b1; reads walk a1 -> b2 only.
    Prev p;
    p.inA1();
    p.outB1();
    p.outB2();
    const std::string ref = "CCCAGGGTAAA";
    p.texts.push_back(ref);
    p.seqs.push_back(ReadSequence{"ref", "ref", p.texts.back().c_str(), 0, 11, 0, 11, 1, true});
    p.g.kmers[p.v].isRef = 1;
    p.record(p.v, true).occurrences.push_back(KmerOccurrence{&p.seqs.back(), 4});
    p.reads(p.v, "AGGGC", 1, 3);
    KmerPathGraph next;
    std::vector<HaplotypeInfo> extra;
    const std::string dump = step(p, next, extra, Options());
    EXPECT_NE(dump.find("link vertex 3 to 4 with flag 2\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("link vertex 3 to 6 with flag 1\n"), std::string::npos) << dump;
    // The reference records move to the (k + 1)-mers on either side.
    ASSERT_GE(next.kmers[3].refKmer, 0);
    ASSERT_GE(next.kmers[4].refKmer, 0);
    EXPECT_EQ(next.threadingInfos[next.kmers[3].refKmer].occurrences[0].offset, 3);
    EXPECT_EQ(next.threadingInfos[next.kmers[4].refKmer].occurrences[0].offset, 4);
    std::vector<HaplotypeInfo> out;
    next.collectSourcePaths(out, false);
    int refHaps = 0;
    for (const HaplotypeInfo& h : out) {
        if (h.bases == ref) {
            EXPECT_FALSE(h.isRef) << "the first in-path is not a reference path";
            ++refHaps;
        }
    }
    EXPECT_EQ(refHaps, 1);
    for (size_t i = 0; i < next.paths.size(); ++i)
        if (!next.paths[i].not_valid && next.paths[i].seq.find("AGGGT") != std::string::npos) {
            EXPECT_FALSE(next.paths[i].isRef);  // merged with the non-reference a1
        }
}

TEST(KmerPathGraphFixupTest, IsolatedKmersAreRemovedAndKeptOnRequest)
{
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        Prev p;
        const int s = p.g.addVertex(false), t = p.g.addVertex(false);
        p.path(s, t, "ACGT");  // k + 1 bases between a source and a sink
        KmerPathGraph next;
        std::vector<HaplotypeInfo> extra(1);
        extra[0].bases = "before";
        Options o;
        o.keepIsoKmers = keep;
        const std::string dump = step(p, next, extra, o);
        EXPECT_NE(dump.find("remove iso kmer : ACGT\n"), std::string::npos);
        ASSERT_EQ(extra.size(), keep ? 2u : 1u);
        EXPECT_EQ(extra[0].bases, "before");
        if (keep) {
            EXPECT_EQ(extra[1].bases, "ACGT");
            EXPECT_FALSE(extra[1].isRef || extra[1].is_start || extra[1].is_end);
            EXPECT_EQ(extra[1].score, 0);
        }
        // Vertices 0 and 1 are the reference, 2 the isolated 4-mer.
        EXPECT_TRUE(next.kmers[2].not_valid);
        EXPECT_EQ(section(dump, "After kmerpth merge path:\n").find("V2"), std::string::npos);
    }
}
