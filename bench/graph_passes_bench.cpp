// The graph passes of the read-threading assembler over the k-mer graphs of
// the D1 region set (300-base window around each truth site, reads from
// D1.bam), one thread, k = 10 and 25: the cycle test, fixed chain pruning,
// adaptive chain pruning (on a second build of the same graph), removal of
// paths off the reference, conversion to a sequence graph and its trimming
// and cleanup, against building the graph (k-mer caches and threading).
// Times are each region's best of three passes; allocations are the
// operator-new calls of each pass (their stack, pending list and chain
// records; the conversion also makes the new graph).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "D1RegionSet.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqBaseGraphUtil.h"

#include "bench_heap.h"

namespace {
using namespace benchheap;
typedef GRAPH::SeqBaseGraphUtil<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge> KmerUtil;
typedef GRAPH::SeqBaseGraphUtil<GRAPH::SeqStringVertex, GRAPH::SimpleEdge> StringUtil;

double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5))];
}
double sum(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v) s += x;
    return s;
}

enum Step { BUILD, CYCLE, FIXED, ADAPTIVE, REMOVE_PATHS, CONVERT, SEQ_CLEAN, STEPS };
const char* kStepNames[STEPS] = {"build", "cycle", "fixed_prune", "adaptive_prune", "remove_paths", "convert",
                                 "seq_trim_clean"};

// Runs one step, keeping its time (best so far) and its allocations.
template <class F>
void timed(Step s, size_t region, std::vector<std::vector<double>>& best, std::vector<std::vector<double>>& allocs,
           F f)
{
    const long a0 = gAllocs.load();
    const auto t0 = Clock::now();
    f();
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    best[s][region] = std::min(best[s][region], t);
    allocs[s][region] = (double)(gAllocs.load() - a0);
}

}  // namespace

int main()
{
    const asmtest::D1RegionSet set(1, QUANDREL_SHARED_DATA);
    std::vector<GRAPH::ReadSequenceList> lists;
    lists.reserve(set.regions.size());
    for (const auto& r : set.regions) {
        lists.emplace_back(10, 10);
        asmtest::D1RegionSet::fillReadSequenceList(r, lists.back());
    }
    const size_t n = lists.size();
    for (int k : {10, 25}) {
        std::vector<std::vector<double>> best(STEPS, std::vector<double>(n, 1e9)), allocs(STEPS, std::vector<double>(n));
        std::vector<char> built(n, 0);
        for (int pass = 0; pass < 4; ++pass)
            for (size_t i = 0; i < n; ++i) {
                KMerFactory factory;
                IdFactory ids, seqIds;
                std::unique_ptr<GRAPH::SeqKmerGraph> g, g2;
                {
                    GRAPH::ReadSequenceKmerGraphBuilder b(factory, lists[i], k, true, false, false, 1, false);
                    timed(BUILD, i, best, allocs, [&] {
                        b.buildKmerCaches();
                        g.reset(b.buildGraph(ids, 0));
                    });
                    if (!g) continue;
                    g2.reset(b.buildGraph(ids, 0));
                }
                built[i] = 1;
                bool cyclic = false;
                timed(CYCLE, i, best, allocs, [&] { cyclic = g->hasCycle(); });
                timed(FIXED, i, best, allocs, [&] { g->pruneLowWeightChains(2); });
                timed(ADAPTIVE, i, best, allocs, [&] { g2->adaptivePrune(100, 0.001, 1.0, 4.0); });
                timed(REMOVE_PATHS, i, best, allocs, [&] { KmerUtil::removePathsNotConnectedToRef(*g); });
                std::unique_ptr<GRAPH::SeqStringGraph> s;
                timed(CONVERT, i, best, allocs, [&] { s.reset(g->toSequenceGraph(seqIds)); });
                timed(SEQ_CLEAN, i, best, allocs, [&] {
                    s->trimNonRefBeyondRefEnds();
                    StringUtil::removePathsNotConnectedToRef(*s);
                });
                (void)cyclic;
            }
        std::vector<std::vector<double>> t(STEPS), a(STEPS);
        for (size_t i = 0; i < n; ++i)
            if (built[i])
                for (int s = 0; s < STEPS; ++s) {
                    t[s].push_back(best[s][i]);
                    a[s].push_back(allocs[s][i]);
                }
        double passes = 0;
        for (int s = CYCLE; s < STEPS; ++s) passes += sum(t[s]);
        const double build = sum(t[BUILD]);
        printf("graph_passes_vs_build_k%d %.4f %.4f %.3f\n", k, passes, build, passes / build);
        printf("# k=%d graphs %zu of %zu regions; passes/build %.1f%% (target under 20%%)\n", k, t[BUILD].size(), n,
               100 * passes / build);
        for (int s = 0; s < STEPS; ++s)
            printf("# k=%d %-15s per region ms median %.4f p99 %.4f total %.1f; allocations median %.0f max %.0f\n", k,
                   kStepNames[s], quantile(t[s], 0.5) * 1e3, quantile(t[s], 0.99) * 1e3, sum(t[s]) * 1e3,
                   quantile(a[s], 0.5), quantile(a[s], 1.0));
    }
    return 0;
}
