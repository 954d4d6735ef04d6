// The k to k + 1 step of the k-mer path graph over the D1 region set (300-base
// window around each truth site, reads from D1.bam), one thread: from the
// pruned graph at k = 10 every step up to the window length, each timed,
// against rebuilding the k-mer graph at the same k + 1 from the reads with
// the builder (k-mer caches and threading) in the same run. Heap: live
// bytes after the first step and the most after any later step, per region
// (the two path graphs and their threading records are reused).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "D1RegionSet.h"
#include "KmerPathGraphTestUtil.h"
#include "algo/assembler/KmerPathGraphFixup.h"

#include "bench_heap.h"

namespace {
using namespace benchheap;

struct Bucket {
    const char* name;
    int lo, hi;
    double ours = 0, peer = 0;
    long steps = 0;
};

size_t graphSize(const GRAPH::KmerPathGraph& g)
{
    size_t n = 0;
    for (const GRAPH::KmerPath& p : g.paths) n += !p.not_valid;
    return n;
}

// Heap bytes the graph's own records hold: sequences longer than the
// in-object buffer, edge lists, threading occurrences and the deque slots.
long storageBytes(const GRAPH::KmerPathGraph& g)
{
    long n = (long)(g.kmers.size() * sizeof(GRAPH::KmerPathVertex) + g.paths.size() * sizeof(GRAPH::KmerPath) +
                    g.threadingInfos.size() * sizeof(GRAPH::KmerThreadingInfo));
    for (const GRAPH::KmerPath& p : g.paths)
        if (p.seq.capacity() > 15) n += (long)p.seq.capacity() + 1;
    for (const GRAPH::KmerPathVertex& v : g.kmers) n += (long)(v.inEdges.capacity() + v.outEdges.capacity()) * 4;
    for (const GRAPH::KmerThreadingInfo& t : g.threadingInfos)
        n += (long)(t.occurrences.capacity() * sizeof(GRAPH::KmerOccurrence));
    return n;
}

}  // namespace

int main()
{
    const char* stepEnv = getenv("KPG_SITE_STEP");
    const asmtest::D1RegionSet set(stepEnv ? atoi(stepEnv) : 1);
    Bucket buckets[] = {{"paths 1-4", 1, 4}, {"paths 5-16", 5, 16}, {"paths 17-64", 17, 64},
                        {"paths 65+", 65, 1 << 30}};
    double oursTotal = 0, peerTotal = 0;
    long steps = 0;
    int grew = 0, regions = 0;
    long maxGrowth = 0;
    std::vector<std::string> memLines;
    for (const asmtest::D1Region& r : set.regions) {
        GRAPH::ReadSequenceList list(10, 10);
        asmtest::D1RegionSet::fillReadSequenceList(r, list);
        KMerFactory factory;
        GRAPH::KmerPathGraph graphs[2];
        if (!asmtest::buildFirstPathGraph(list, 10, 2, factory, graphs[0])) continue;
        ++regions;
        MultiKmerAssembler::PruneParam param;
        param.local_prune = true;
        std::vector<HaplotypeInfo> extra;
        const int last = (int)r.window.size() - 1;
        int cur = 0;
        // Heap beyond what the two graphs hold: constant when storage is reused.
        long afterFirst = 0, maxLater = 0, graphFirst = 0, graphMax = 0;
        size_t firstPaths = 0, maxPaths = 0;
        for (int k = 10; k < last; ++k) {
            GRAPH::KmerPathGraph& prev = graphs[cur];
            GRAPH::KmerPathGraph& next = graphs[1 - cur];
            const size_t size = graphSize(prev);
            const Clock::time_point t0 = Clock::now();
            const bool loop = prev.markLoops();
            const bool longIndel = prev.checkPathLengths(100);
            fixupKmerPathGraph(prev, next, extra, (k + 1) * 3 >= (int)r.window.size(), false, !loop && !longIndel,
                               param, loop);
            const double ours = since(t0);
            cur = 1 - cur;
            // Kept isolated k-mers are output, not graph storage.
            std::vector<HaplotypeInfo>().swap(extra);
            const long graphBytes = storageBytes(graphs[0]) + storageBytes(graphs[1]);
            const long live = gLive.load() - graphBytes;
            graphMax = std::max(graphMax, graphBytes);
            if (k == 10) {
                afterFirst = live;
                graphFirst = graphBytes;
                firstPaths = size;
            } else {
                maxLater = std::max(maxLater, live);
            }
            maxPaths = std::max(maxPaths, size);

            const Clock::time_point t1 = Clock::now();
            {
                KMerFactory f2;
                GRAPH::ReadSequenceKmerGraphBuilder b(f2, list, k + 1, true, false, true, 1, false);
                b.buildKmerCaches();
                IdFactory ids;
                std::unique_ptr<GRAPH::SeqKmerGraph> g(b.rethreadGraph(ids, 0));
            }
            const double peer = since(t1);
            oursTotal += ours;
            peerTotal += peer;
            ++steps;
            for (Bucket& b : buckets)
                if ((int)size >= b.lo && (int)size <= b.hi) {
                    b.ours += ours;
                    b.peer += peer;
                    ++b.steps;
                }
        }
        // Within a deque block or two of the first step is reuse.
        const bool grows = maxLater - afterFirst > 4096;
        grew += grows;
        maxGrowth = std::max(maxGrowth, maxLater - afterFirst);
        char line[512];
        snprintf(line, sizeof line,
                 "# %s other_heap_step1 %ld other_heap_max_later %ld graphs_step1 %ld graphs_max %ld paths_step1 %zu "
                 "max_paths %zu%s",
                 r.name().c_str(), afterFirst, maxLater, graphFirst, graphMax, firstPaths, maxPaths,
                 grows ? " GROWS" : "");
        memLines.push_back(line);
    }
    printf("kmer_step_vs_rebuild %.3f %.3f %.2f\n", oursTotal, peerTotal, oursTotal / peerTotal);
    printf("# %d regions, %ld k steps; per step: ours %.1f us, rebuild %.1f us\n", regions, steps,
           1e6 * oursTotal / (double)steps, 1e6 * peerTotal / (double)steps);
    printf("# per-step time by the size of the graph stepped from (valid paths):\n");
    for (const Bucket& b : buckets)
        if (b.steps)
            printf("#   %-12s steps %6ld ours %7.1f us rebuild %7.1f us ratio %.2f\n", b.name, b.steps,
                   1e6 * b.ours / (double)b.steps, 1e6 * b.peer / (double)b.steps, b.ours / b.peer);
    printf("# heap per region: live bytes of the program beyond the two graphs' own storage after the first step\n"
           "# and the most after any later step; the graphs' storage after the first step and its largest\n");
    printf("# regions whose heap beyond the graphs grows more than 4096 bytes after the first step: %d of %d "
           "(largest growth %ld bytes)\n",
           grew, regions, maxGrowth);
    for (const std::string& l : memLines) printf("%s\n", l.c_str());
    return 0;
}
