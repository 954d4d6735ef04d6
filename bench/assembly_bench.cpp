// Both local assemblers (read-threading: k 10 and 25; multi-k-mer: smallest
// k 10, germline settings on D1, 128 haplotypes on DS1) over the D1 and DS1
// truth-window region sets. One thread: per-region cost (median, p99,
// total), its split by named step timer, heap peak per region; the total
// against the pair-HMM scoring of the same clips against each assembler's
// candidates (default engine); the sets on 8 threads against 1. Lines
// "what ours_s peer_s ratio", then '#' lines.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/HeapTuning.h"
#include "D1RegionSet.h"
#include "RegionAssembly.h"
#include "algo/vcall/PairHMM.h"
#include "base/TimerStats.h"
#include "readdata/Allele.h"

#include "bench_heap.h"

namespace {
using namespace benchheap;

typedef std::function<std::vector<asmtest::HapText>(const asmtest::D1Region&)> Assemble;

double wallOf(const asmtest::D1RegionSet& set, int threads, const Assemble& f)
{
    std::atomic<size_t> next{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&]() {
            for (size_t i; (i = next.fetch_add(1)) < set.regions.size();) f(set.regions[i]);
        });
    for (std::thread& th : pool) th.join();
    return since(t0);
}

// The set on 1 and 8 threads (the binary built without the counting allocator).
void scaling(const char* name, const asmtest::D1RegionSet& set, const Assemble& f)
{
    double t1 = 1e30, t8 = 1e30;  // best of three, alternating
    for (int pass = 0; pass < 3; ++pass) {
        t1 = std::min(t1, wallOf(set, 1, f));
        t8 = std::min(t8, wallOf(set, 8, f));
    }
    printf("%s_t8_vs_t1 %.3f %.3f %.2f\n", name, t8, t1, t8 / t1);
    printf("# %s parallel efficiency 1 -> 8 threads: %.2f (%u cores visible)\n", name, t1 / (8 * t8),
           std::thread::hardware_concurrency());
}

// One thread: per-region figures and the pair-HMM comparison.
void run(const char* name, const asmtest::D1RegionSet& set, const Assemble& f)
{
#ifdef BENCH_HEAP_NO_HOOKS
    scaling(name, set, f);
    return;
#endif
    const size_t n = set.regions.size();
    std::vector<std::vector<asmtest::HapText>> haps(n);
    Stats times, peaks;
    std::ostringstream discard;
    TimerStats::reportAll(discard, true);
    for (size_t i = 0; i < n; ++i) {
        const long live0 = gLive.load();
        gPeak.store(live0);
        const auto t0 = Clock::now();
        haps[i] = f(set.regions[i]);
        times.add(since(t0));
        peaks.add((double)(gPeak.load() - live0));
    }
    std::ostringstream steps;
    TimerStats::reportAll(steps, true);

    double phmm = 0;
    size_t clips = 0, cands = 0;
    PairHMM hmm(PairHMM::PCR_CONSERVATIVE);
    for (size_t i = 0; i < n; ++i) {
        std::vector<ReadClip> c = asmtest::D1RegionSet::makeReadClips(set.regions[i]);
        std::vector<Allele> alleles;
        for (size_t h = 0; h < haps[i].size(); ++h)
            alleles.emplace_back(haps[i][h].bases.c_str(), (int)haps[i][h].bases.size(), h == 0 ? 1 : 0);
        std::vector<double> m(c.size() * alleles.size());
        const auto t0 = Clock::now();
        PairHMM::computeLikelihoods(&hmm, c, alleles, m.data(), 0, (unsigned)c.size(), 0);
        phmm += since(t0);
        clips += c.size();
        cands += alleles.size();
    }
    const double total = times.total();
    printf("%s_vs_phmm_1thread %.3f %.3f %.2f\n", name, total, phmm, total / phmm);
    printf("# %s: %zu regions, %zu clips, %zu haplotypes; per region median %.3f ms, p99 %.3f ms, total %.3f s; "
           "heap peak per region median %.2f MB, max %.2f MB\n",
           name, n, clips, cands, times.at(0.5) * 1e3, times.at(0.99) * 1e3, total, peaks.at(0.5) / 1048576.0,
           peaks.at(1.0) / 1048576.0);
    std::istringstream in(steps.str());
    for (std::string line; std::getline(in, line);)
        if (line.find("calls") != std::string::npos && line.find(": 0 calls") == std::string::npos &&
            line.find("overall") == std::string::npos)
            printf("#   step %s\n", line.c_str());
}

}  // namespace

int main()
{
    tuneHeapForThreads();  // as the driver's main does
    const asmtest::D1RegionSet d1(1);
    const asmtest::D1RegionSet ds1(1, QUANDREL_SHARED_DATA, "DS1/tumor.bam", "DS1/truth_somatic.vcf.gz", true);
    asmtest::MultiKmerSettings tumour;
    tumour.maxHapCnt = 128;
    tumour.af = 0.05;
    run("readthreading_D1", d1, [](const asmtest::D1Region& r) { return asmtest::assembleReadThreading(r); });
    run("multik_D1", d1, [](const asmtest::D1Region& r) { return asmtest::assembleMultiKmer(r); });
    run("readthreading_DS1", ds1, [](const asmtest::D1Region& r) { return asmtest::assembleReadThreading(r); });
    run("multik_DS1", ds1, [&](const asmtest::D1Region& r) { return asmtest::assembleMultiKmer(r, tumour); });
    return 0;
}
