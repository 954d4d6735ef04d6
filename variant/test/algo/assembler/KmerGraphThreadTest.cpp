/*
 * Checks that assembling the same regions gives the same text, byte for byte, on repeated runs and
 * on pools of 1, 2 and 8 threads. assembleRegion turns one region into a string of graph dumps and
 * scores; the test keeps one sequential pass as the baseline and compares a second pass and every
 * pool run with it by region index. Factories and read lists are local to each call, so tasks have
 * only the constant region set as common input.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "D1RegionSet.h"
#include "TestUtil.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqKmerGraphUtil.h"

using namespace GRAPH;

namespace {

#if defined(__SANITIZE_THREAD__)
const int kThreadStep = 16;  // the race check needs few regions, and runs slowly
#else
const int kThreadStep = 2;
#endif

// Everything one region's assembly graphs show: the DOT text of the threaded,
// recovered and converted graphs for k = 10 and 25, and chain scores.
std::string assembleRegion(const asmtest::D1Region& region)
{
    std::ostringstream out;
    ReadSequenceList list(10, 10);
    asmtest::D1RegionSet::fillReadSequenceList(region, list);
    IdFactory kmerIds, seqIds;
    for (int k : {10, 25}) {
        KMerFactory factory;
        ReadSequenceKmerGraphBuilder b(factory, list, k, true, false, false, 1, false);
        b.buildKmerCaches();
        std::unique_ptr<SeqKmerGraph> g(b.buildGraph(kmerIds, 0));
        // A refusal leaves its own line, so a graph refused in one run and built in another
        // changes the text.
        out << region.name() << " k=" << k << (g ? "\n" : " refused\n");
        if (!g) continue;
        g->printGraph(out);
        SeqKmerGraphDanglingChainMerger m(-1, factory, *g);
        m.recoverDanglingTails(2, 4);
        m.recoverDanglingHeads(2, 4);
        g->printGraph(out);
        std::unique_ptr<SeqStringGraph> s(g->toSequenceGraph(seqIds));
        s->printGraph(out, 2, true);
        for (auto e : g->edges()) {
            const auto score = chainLog10Score(g->num_edges() % 7, (*g)[e].multiplicity, 0.001);
            char buf[64];
            // 17 significant digits tell any two different doubles apart, so even a last-bit
            // change in a score shows.
            snprintf(buf, sizeof buf, "%.17g %.17g\n", score.first, score.second);
            out << buf;
        }
    }
    return out.str();
}

std::vector<std::string> assembleAll(const asmtest::D1RegionSet& set, int threads)
{
    std::vector<std::string> out(set.regions.size());
    testutil::Pool pool(threads);
    std::vector<std::future<void>> done;
    // out has its full size before the first task starts and each task writes only element i, so
    // no lock is needed.
    for (size_t i = 0; i < set.regions.size(); ++i)
        done.push_back(thread_coop::submit(&pool.pool, [&set, &out, i] { out[i] = assembleRegion(set.regions[i]); }));
    for (auto& f : done) f.get();
    return out;
}

}  // namespace

// Ids, edge order and DOT text are the same on every run and whatever the
// number of threads building different regions at once.
TEST(KmerGraphThreadTest, IdenticalAcrossRunsAndThreadCounts)
{
    const asmtest::D1RegionSet set(kThreadStep);
    std::vector<std::string> once(set.regions.size());
    for (size_t i = 0; i < set.regions.size(); ++i) once[i] = assembleRegion(set.regions[i]);
    size_t graphs = 0;
    for (const std::string& s : once) graphs += s.find("digraph") != std::string::npos;
    // Keeps the comparison from passing on refusals alone: of 200 regions, more than 180 must have
    // a graph for at least one k.
    EXPECT_GT(graphs, set.regions.size() * 9 / 10);
    for (size_t i = 0; i < set.regions.size(); ++i) ASSERT_EQ(assembleRegion(set.regions[i]), once[i]) << i;
    for (int threads : {1, 2, 8}) {
        const std::vector<std::string> got = assembleAll(set, threads);
        for (size_t i = 0; i < set.regions.size(); ++i)
            ASSERT_EQ(got[i], once[i]) << set.regions[i].name() << " on " << threads << " threads";
    }
}
