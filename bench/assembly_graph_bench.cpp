// Assembly graph building on the D1 region set (300-base window around each
// truth site, reads from D1.bam), one thread, k = 10 and 25: per region the
// time of k-mer cache building, threading and dangling recovery (median,
// 99th percentile, total), operator-new allocations and peak heap bytes
// (k-mer blocks included), k-mer steps per second and the share of
// non-reference steps that needed a hash. Times are each region's best of
// three passes.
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
#include "algo/assembler/SeqKmerGraphUtil.h"

#include "bench_heap.h"

namespace {
using namespace benchheap;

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
    // Pass 0 warms the thread's Smith-Waterman engine and the timers; each
    // region keeps its best time of the three passes after it, as the other
    // benches keep the best of their runs (the machine is shared).
    const int kPasses = 4;
    for (int k : {10, 25}) {
        const size_t n = lists.size();
        std::vector<double> bc(n, 1e9), bt(n, 1e9), bd(n, 1e9);
        Stats allocs, peak;
        long steps = 0, nonRef = 0, hashed = 0, refused = 0, blocks = 0, kmers = 0;
        for (int pass = 0; pass < kPasses; ++pass)
            for (size_t i = 0; i < n; ++i) {
                const long a0 = gAllocs.load();
                gPeak.store(gLive.load());
                const long base = gLive.load();
                auto t0 = Clock::now();
                KMerFactory factory;
                IdFactory ids;
                GRAPH::ReadSequenceKmerGraphBuilder b(factory, lists[i], k, true, false, false, 1, false);
                b.buildKmerCaches();
                const double tc = since(t0);
                t0 = Clock::now();
                std::unique_ptr<GRAPH::SeqKmerGraph> g(b.buildGraph(ids, 0));
                const double tt = since(t0);
                double td = 0;
                if (g) {
                    t0 = Clock::now();
                    GRAPH::SeqKmerGraphDanglingChainMerger m(-1, factory, *g);
                    m.recoverDanglingTails(2, 4);
                    m.recoverDanglingHeads(2, 4);
                    td = since(t0);
                }
                if (pass == 0) continue;
                bc[i] = std::min(bc[i], tc);
                bt[i] = std::min(bt[i], tt);
                bd[i] = std::min(bd[i], td);
                if (pass != 1) continue;
                refused += !g;
                allocs.add((double)(gAllocs.load() - a0));
                peak.add((double)(gPeak.load() - base) + (double)factory.blockCount() * KMerFactory::kBlockBytes);
                steps += b.kmerSteps();
                nonRef += b.nonRefSteps();
                hashed += b.nonRefHashed();
                blocks += (long)factory.blockCount();
                kmers += factory.size();
            }
        {
            Stats cache, thread, dangle;
            cache.v = bc;
            thread.v = bt;
            dangle.v = bd;
            const double ct = cache.total() + thread.total();
            const double budget = (double)steps / 5e6;
            printf("kmer_graph_k%d_cache_thread %.4f %.4f %.2f\n", k, ct, budget, ct / budget);
            printf("# k=%d regions %zu refused %ld; per region ms median/p99/total: cache %.3f/%.3f/%.1f "
                   "threading %.3f/%.3f/%.1f dangling %.3f/%.3f/%.1f\n",
                   k, lists.size(), refused, cache.at(0.5) * 1e3, cache.at(0.99) * 1e3, cache.total() * 1e3,
                   thread.at(0.5) * 1e3, thread.at(0.99) * 1e3, thread.total() * 1e3, dangle.at(0.5) * 1e3,
                   dangle.at(0.99) * 1e3, dangle.total() * 1e3);
            printf("# k=%d k-mer steps %ld, %.2f M steps/s (cache + threading); non-reference steps hashed %.2f%%\n",
                   k, steps, (double)steps / ct / 1e6, nonRef ? 100.0 * (double)hashed / (double)nonRef : 0.0);
            printf("# k=%d allocations per region median/p99/max %.0f/%.0f/%.0f; peak heap per region "
                   "median/max %.0f/%.0f KiB; k-mers %ld in %ld blocks of 256\n",
                   k, allocs.at(0.5), allocs.at(0.99), allocs.at(1.0), peak.at(0.5) / 1024, peak.at(1.0) / 1024,
                   kmers, blocks);
        }
    }
    return 0;
}
