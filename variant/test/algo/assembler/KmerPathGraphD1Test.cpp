/*
 * Raises each region's path graph from k = 10 one step at a time and checks after every step that
 * the reference window is still spelled. raiseRegion does this for one region and condenses its
 * graphs into a digest, raiseAll spreads the regions over threads, and the test compares the
 * digests of a single-threaded run with those of a repeat and of a four-thread run. Lost
 * references are collected as text and reported once the threads have joined.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "D1RegionSet.h"
#include "KmerPathGraphTestUtil.h"
#include "algo/assembler/KmerPathGraphFixup.h"

using asmtest::D1Region;
using asmtest::D1RegionSet;
using GRAPH::KmerPathGraph;

namespace {

std::string printText(const KmerPathGraph& g)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    g.print(f);
    // buf and len are valid only after a flush or close, so the stream is closed before the string
    // is built; the buffer is then ours to free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// One region raised from k = 10 to the window length minus one: per step a
// hash of the dump (the numbering of vertices and edges). failures gets a
// line per step that lost the reference.
struct RegionRun {
    std::string digest;
    std::vector<std::string> failures;
    int steps = 0;
    bool built = false;
};

RegionRun raiseRegion(const D1Region& r)
{
    RegionRun out;
    GRAPH::ReadSequenceList list(10, 10);
    D1RegionSet::fillReadSequenceList(r, list);
    KMerFactory factory;
    KmerPathGraph graphs[2];
    out.built = asmtest::buildFirstPathGraph(list, 10, 2, factory, graphs[0]);
    if (!out.built) return out;
    MultiKmerAssembler::PruneParam param;
    param.local_prune = true;
    std::vector<HaplotypeInfo> extra;
    const int last = (int)r.window.size() - 1;
    // The two graphs swap roles at each step: graphs[cur] is the source and the other one receives
    // k + 1.
    int cur = 0;
    if (!asmtest::spellsReference(graphs[0], r.window)) out.failures.push_back(r.name() + " k=10");
    // Counter-check with the middle base altered: a spellsReference that accepted everything would
    // fail here.
    std::string changed = r.window;
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'C' : 'A';
    if (asmtest::spellsReference(graphs[0], changed)) out.failures.push_back(r.name() + " spells a changed window");
    for (int k = 10; k < last; ++k) {
        KmerPathGraph& prev = graphs[cur];
        KmerPathGraph& next = graphs[1 - cur];
        const bool loop = prev.markLoops();
        const bool longIndel = prev.checkPathLengths(100);
        // Isolated k-mers are kept in extra once k + 1 reaches a third of the window, from k = 99
        // for 300 bases; a loop or a long indel turns simple connecting off.
        fixupKmerPathGraph(prev, next, extra, (k + 1) * 3 >= (int)r.window.size(), false, !loop && !longIndel, param,
                           loop);
        cur = 1 - cur;
        ++out.steps;
        if (!asmtest::spellsReference(next, r.window)) out.failures.push_back(r.name() + " k=" + std::to_string(k + 1));
        const std::string text = printText(next);
        // std::hash is only guaranteed to repeat within one program run, which is enough because
        // all digests are compared in this process.
        out.digest += std::to_string(std::hash<std::string>()(text)) + " " + std::to_string(next.countPaths()) + "\n";
    }
    for (const HaplotypeInfo& h : extra) out.digest += h.bases + "\n";
    return out;
}

std::vector<RegionRun> raiseAll(const D1RegionSet& set, int threads)
{
    std::vector<RegionRun> runs(set.regions.size());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Thread t takes regions t, t + threads and so on, so no two threads write the same
            // element of runs.
            for (size_t i = (size_t)t; i < set.regions.size(); i += (size_t)threads) runs[i] = raiseRegion(set.regions[i]);
        });
    for (std::thread& th : pool) th.join();
    return runs;
}

}  // namespace

TEST(KmerPathGraphD1Test, RaisingKKeepsTheReferenceAndTheNumbering)
{
    const D1RegionSet set(1);
    testing::internal::CaptureStderr();
    const std::vector<RegionRun> first = raiseAll(set, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("error :"), std::string::npos) << err.substr(0, 2000);

    int built = 0, steps = 0;
    for (const RegionRun& r : first) {
        built += r.built;
        steps += r.steps;
        for (const std::string& f : r.failures) ADD_FAILURE() << "reference lost at " << f;
    }
    EXPECT_GE(built * 10, (int)first.size() * 9) << "most regions branch at k 10";
    printf("%d of %zu regions, %d k steps\n", built, first.size(), steps);

    const std::vector<RegionRun> again = raiseAll(set, 1);
    const std::vector<RegionRun> threaded = raiseAll(set, 4);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].digest, again[i].digest) << set.regions[i].name();
        EXPECT_EQ(first[i].digest, threaded[i].digest) << set.regions[i].name();
    }
}
