// Sequence-graph simplification, best paths and haplotype trimming on the D1
// region set (300-base window around each truth site, reads from D1.bam),
// one thread, k = 10 and 25. Per graph: the time of simplification with its
// cycle count and of path enumeration (128 paths); per region: the time of
// trimming the candidates around the site; against the time of building the
// region's k-mer graphs (cache building plus threading) in the same run.
// Times are each region's best of three passes after a warm-up pass.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "D1SeqGraphs.h"
#include "algo/assembler/SeqGraphPaths.h"
#include "algo/assembler/SeqGraphSimplifier.h"
#include "algo/assembler/Trimmer.h"

#include "bench_heap.h"

namespace {
using namespace benchheap;

// Cycles simplifyGraph runs on the graph (the guard's limit included).
int countCycles(GRAPH::SeqStringGraph& g)
{
    GRAPH::zipLinearChains(g);
    // The call that returns false is counted too: true, true, false leaves i at 2 and returns 3.
    int i = 0;
    while (i < 101 && GRAPH::simplificationCycle(g, i, "", false)) ++i;
    return i + 1;
}

}  // namespace

// For each k, builds the read lists once, then sends every region through graph building,
// simplification, path enumeration and trimming in four passes. Times are kept as per-region
// minima, while counts and heap peaks come from a single pass. The summary is printed per k, then
// once over both.
int main()
{
    const asmtest::D1RegionSet set(1, QUANDREL_SHARED_DATA);
    const size_t n = set.regions.size();
    std::vector<GRAPH::ReadSequenceList> lists;
    lists.reserve(n);
    const int kPasses = 4;
    double buildAll = 0, oursAll = 0;
    for (int k : {10, 25}) {
        // The lists depend on k, so they are refilled for each one. This happens before the passes
        // and stays out of the build time.
        lists.clear();
        for (const auto& r : set.regions) {
            lists.emplace_back(k, 10);
            asmtest::D1RegionSet::fillReadSequenceList(r, lists.back());
        }
        // 1e9 seconds marks a region without a measurement; a region whose graph is refused keeps
        // it and is dropped from the totals below.
        std::vector<double> tb(n, 1e9), ts(n, 1e9), te(n, 1e9), tt(n, 1e9);
        Stats cycles, peak, vertsBefore, vertsAfter;
        long refused = 0, stopped = 0, paths = 0;
        // Regions are the inner loop, so the repeats of one region are spread over the run instead
        // of following each other directly.
        for (int pass = 0; pass < kPasses; ++pass)
            for (size_t i = 0; i < n; ++i) {
                auto t0 = Clock::now();
                KMerFactory factory;
                IdFactory kmerIds, ids;
                GRAPH::ReadSequenceKmerGraphBuilder b(factory, lists[i], k, true, false, false, 1, false);
                b.buildKmerCaches();
                std::unique_ptr<GRAPH::SeqKmerGraph> kg(b.buildGraph(kmerIds, 0));
                const double build = since(t0);
                if (!kg) {
                    // Counted in pass 1 alone, otherwise a region refused in each pass would add 4
                    // instead of 1.
                    refused += pass == 1;
                    continue;
                }
                // The conversion to a sequence graph falls between two timed spans and is charged
                // to neither the build nor the simplification.
                std::unique_ptr<GRAPH::SeqStringGraph> g(kg->toSequenceGraph(ids));
                const size_t v0 = g->num_vertices();
                const long base = gLive.load();
                // The peak is reset to the bytes live now, so the later difference is only what
                // simplification adds on top of the graphs and caches already held.
                gPeak.store(base);
                t0 = Clock::now();
                const bool ok = GRAPH::simplifyGraph(false, *g, "", INT_MAX);
                const double simplify = since(t0);
                const double peakBytes = (double)(gPeak.load() - base);
                std::vector<HaplotypeInfo> found;
                t0 = Clock::now();
                GRAPH::enumerateSeqGraphPaths(*g, 128, found, false);
                const double enumerate = since(t0);
                // The haplotype list is prepared before the clock restarts, so the trimming time
                // covers trim() alone.
                asmtest::D1Haplotypes haps;
                asmtest::d1Haplotypes(set.regions[i], found, haps);
                Trimmer trimmer;
                trimmer.indelPadding = 150;
                trimmer.snpPadding = 20;
                trimmer.strPadding = 75;
                trimmer.maxRegionExtension = 25;
                const auto& r = set.regions[i];
                GenomeLoc active, extended;
                std::vector<Haplotype*> trimmed;
                t0 = Clock::now();
                trimmer.trim(GenomeLoc(r.contig.c_str(), (int32_t)r.site - 50, (int32_t)r.site + 50), 100,
                             *haps.ref(), haps.list(), {}, active, extended, trimmed, nullptr);
                // The clock is read before the trimmed haplotypes are deleted; they belong to this
                // loop and must be freed in every pass, the warm-up included, hence before the
                // continue.
                const double trim = since(t0);
                for (Haplotype* h : trimmed) delete h;
                if (pass == 0) continue;
                tb[i] = std::min(tb[i], build);
                ts[i] = std::min(ts[i], simplify);
                te[i] = std::min(te[i], enumerate);
                tt[i] = std::min(tt[i], trim);
                // Passes 2 and 3 only improve the minima. Counts and sizes are taken once per
                // region here, so the sums and percentiles do not see a region three times.
                if (pass != 1) continue;
                stopped += !ok;
                paths += (long)found.size();
                peak.v.push_back(peakBytes);
                vertsBefore.v.push_back((double)v0);
                vertsAfter.v.push_back((double)g->num_vertices());
                // g has already been simplified, so the cycles are counted on a fresh graph made
                // from kg. This runs after the region's timings are taken and does not affect
                // them.
                std::unique_ptr<GRAPH::SeqStringGraph> again(kg->toSequenceGraph(ids));
                cycles.v.push_back(countCycles(*again));
            }
        Stats build, simplify, enumerate, trim;
        for (size_t i = 0; i < n; ++i) {
            // Drops regions still at the 1e9 start value, so the build total covers the same
            // regions as the simplification and enumeration totals it is divided into.
            if (tb[i] > 1e8 || ts[i] > 1e8) continue;
            build.v.push_back(tb[i]);
            simplify.v.push_back(ts[i]);
            enumerate.v.push_back(te[i]);
            trim.v.push_back(tt[i]);
        }
        // Trimming is left out of this sum and of the ratio; it is reported only on its own line
        // below.
        const double ours = simplify.total() + enumerate.total();
        buildAll += build.total();
        oursAll += ours;
        // Seconds for simplification plus enumeration, seconds for building, and their ratio: 0.10
        // means the two steps cost a tenth of the graph build.
        printf("seqgraph_k%d_simplify_enumerate %.4f %.4f %.2f\n", k, ours, build.total(), ours / build.total());
        printf("# k=%d graphs %zu refused %ld guard stops %ld; per graph ms median/p99/max: simplify %.3f/%.3f/%.3f "
               "enumerate %.3f/%.3f/%.3f; k-mer graph build %.3f/%.3f/%.3f\n",
               k, simplify.v.size(), refused, stopped, simplify.at(0.5) * 1e3, simplify.at(0.99) * 1e3,
               simplify.at(1.0) * 1e3, enumerate.at(0.5) * 1e3, enumerate.at(0.99) * 1e3, enumerate.at(1.0) * 1e3,
               build.at(0.5) * 1e3, build.at(0.99) * 1e3, build.at(1.0) * 1e3);
        printf("# k=%d cycles per graph median/p99/max %.0f/%.0f/%.0f; vertices before/after median %.0f/%.0f; "
               "paths %ld\n",
               k, cycles.at(0.5), cycles.at(0.99), cycles.at(1.0), vertsBefore.at(0.5), vertsAfter.at(0.5), paths);
        printf("# k=%d trimming per region us median/p99/max %.1f/%.1f/%.1f\n", k, trim.at(0.5) * 1e6,
               trim.at(0.99) * 1e6, trim.at(1.0) * 1e6);
        printf("# k=%d simplification peak heap per region KiB median/p99/max %.1f/%.1f/%.1f\n", k,
               peak.at(0.5) / 1024, peak.at(0.99) / 1024, peak.at(1.0) / 1024);
    }
    // The ratio of the summed times over both k values, not the mean of the two ratios, so the
    // slower k weighs more.
    printf("seqgraph_simplify_enumerate_all %.4f %.4f %.2f\n", oursAll, buildAll, oursAll / buildAll);
    return 0;
}
