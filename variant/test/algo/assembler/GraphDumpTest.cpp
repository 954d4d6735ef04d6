#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>

#include "GraphFixture.h"
#include "TestUtil.h"
#include "algo/assembler/GraphDump.h"

using namespace GRAPH;
using asmtest::KmerGraph;
using asmtest::StringGraph;

namespace {

std::string golden(const std::string& name)
{
    return testutil::readFile(std::string(QUANDREL_TEST_DATA) + "/assembler/" + name);
}

// The k-mer graph of the golden files: ids from 7, a reference edge, a
// pruning multiplicity below the multiplicity, a marked vertex and an edge
// of multiplicity 0.
struct SmallKmerGraph : KmerGraph {
    SmallKmerGraph() : KmerGraph(3)
    {
        ids.nextId = 7;
        add("ACG>CGT:3r CGT>GTT:1 CGT>GTA:2/1 GTA>TAC:0");
        graph[(*this)["GTA"]].labelMark = '+';
    }
};

template <class G>
std::string print(const G& g, int pruneFactor, bool header)
{
    std::ostringstream out;
    g.printGraph(out, pruneFactor, header);
    return out.str();
}

}  // namespace

TEST(GraphDumpTest, DotTextMatchesGoldenFiles)
{
    SmallKmerGraph k;
    std::ostringstream own;
    k.graph.printGraph(own);
    EXPECT_EQ(own.str(), golden("kmer_small.dot"));
    // The builder's writer is the generic one with pruneFactor 0.
    EXPECT_EQ(print(k.graph, 0, true), own.str());
    // Dotted only strictly between 0 and pruneFactor: 1 of 2, not 2 or 0.
    EXPECT_EQ(print(k.graph, 2, true), golden("kmer_small_pf2.dot"));

    StringGraph s(3, "ACGT>A:2r A>C:1 A>G:3r G>T:5");
    s.graph[s["C"]].labelMark = '+';
    EXPECT_EQ(print(s.graph, 3, false), golden("seq_small_noheader.dot"));
    EXPECT_EQ(print(s.graph, 3, true), "digraph assemblyGraphs {\n" + golden("seq_small_noheader.dot") + "}\n");

    KmerGraph empty(3);
    std::ostringstream e;
    empty.graph.printGraph(e);
    EXPECT_EQ(e.str(), "digraph assemblyGraphs {\n}\n");
    EXPECT_EQ(print(empty.graph, 2, false), "");
}

TEST(GraphDumpTest, DumpGoesToFileStderrBothOrNeither)
{
    struct Case {
        bool dumpGraphs;
        int debugFlags;
        bool file, err;
    };
    const Case cases[] = {
        {false, 0, false, false}, {true, 0, true, false},  {false, 4, false, true},
        {true, 4, true, true},    {false, 3, false, false}, {true, 0x27, true, true},
    };
    SmallKmerGraph k;
    const std::string text = print(k.graph, 2, true);
    testutil::TempDir tmp;
    for (const Case& c : cases) {
        const std::string path = tmp / "chr1:1-300-sequenceGraph.3.0.0.raw_readthreading_graph.dot";
        testutil::writeFile(path, std::string(5000, 'x'));  // replaced, not appended to
        GraphDumpSettings settings;
        settings.dumpGraphs = c.dumpGraphs;
        settings.debugFlags = c.debugFlags;
        settings.pruneFactor = 2;
        EXPECT_EQ(settings.active(), c.file || c.err);
        testing::internal::CaptureStderr();
        dumpGraph(settings, k.graph, path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testutil::readFile(path), c.file ? text : std::string(5000, 'x')) << c.dumpGraphs << c.debugFlags;
        EXPECT_EQ(err, c.err ? "C " + path + "\n" + text : "") << c.dumpGraphs << c.debugFlags;
    }
    // A sequence graph takes the same way; a file that cannot be opened is
    // skipped and the assembly goes on.
    StringGraph s(3, "ACGT>A:1r");
    GraphDumpSettings both;
    both.dumpGraphs = true;
    both.debugFlags = 4;
    const std::string missing = tmp / "no/such/dir.dot";
    testing::internal::CaptureStderr();
    dumpGraph(both, s.graph, missing.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "C " + missing + "\n" + print(s.graph, 2, true));
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);
}

TEST(GraphDumpTest, DumpNamesStayInTheWorkingDirectory)
{
    struct Case {
        const char* region;
        const char* name;
    };
    const char* step = "%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot";
    const Case cases[] = {
        // Names without separators or a leading dot are as the callers give them.
        {"chr20:1001-1300", "chr20:1001-1300-sequenceGraph.25.0.0.raw_readthreading_graph.dot"},
        {"chrUn_gl000220.1:1-300", "chrUn_gl000220.1:1-300-sequenceGraph.25.0.0.raw_readthreading_graph.dot"},
        {"HLA-A*01:01:01:01:1-300", "HLA-A*01:01:01:01:1-300-sequenceGraph.25.0.0.raw_readthreading_graph.dot"},
        {"../../etc/cron.d/x:1-3", "___.._etc_cron.d_x:1-3-sequenceGraph.25.0.0.raw_readthreading_graph.dot"},
        {"/abs:1-3", "_abs:1-3-sequenceGraph.25.0.0.raw_readthreading_graph.dot"},
        {".hidden:1-3", "_hidden:1-3-sequenceGraph.25.0.0.raw_readthreading_graph.dot"},
        {"...:1-3", "___:1-3-sequenceGraph.25.0.0.raw_readthreading_graph.dot"},
    };
    for (const Case& c : cases) EXPECT_EQ(dumpFileName(step, c.region, 25), c.name) << c.region;
    // Every step format of the assemblers, the multi-k-mer one with its two
    // extra numbers.
    EXPECT_EQ(dumpFileName("%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", "c/1:1-9", 31, 2, 17),
              "c_1:1-9-sequenceGraph.31.0.0.pruneLowWeightChains_2_17.dot");
    EXPECT_EQ(dumpFileName("%s-sequenceGraph.%d.0.1.initial_seqgraph.dot", "c:1-9", 10),
              "c:1-9-sequenceGraph.10.0.1.initial_seqgraph.dot");
    // A name longer than the buffer is cut, never written past it.
    EXPECT_EQ(dumpFileName(step, std::string(3000, 'c'), 25), std::string(1023, 'c'));
}
