// The read-threading assembler over the D1 region set (300-base window
// around each truth site, clips from D1.bam, k 10 and 25, prune factor 2):
// per-region time and heap on one thread against the pair-HMM scoring of the
// same regions' clips against their candidates (default engine, one
// thread); the region set on 1, 6 and 8 threads; evaluateHaps at
// 128 x 5,000 and 19,000 x 5,000 haplotypes x read sequences. Lines
// "what ours_s peer_s ratio", then '#' lines with the other figures.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "D1RegionSet.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/Allele.h"

#include "bench_heap.h"

namespace {
using namespace benchheap;

const int kPasses = 3;

struct RegionInput {
    const asmtest::D1Region* region;
    std::vector<ReadClip> clips;
};

// One region as the haplotype caller assembles it; the candidates' bases
// (reference first) go to haps when given.
void assemble(const RegionInput& in, std::vector<std::string>* haps)
{
    const asmtest::D1Region& r = *in.region;
    std::vector<int> kmers = {10, 25};
    HCLocalAssembler a;
    a.minBaseQuality = 10;
    a.kmerSizes = &kmers;
    Haplotype ref(r.window.data(), r.window.size(), GenomeLoc(r.contig.c_str(), r.beg, r.end), true);
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(in.clips, ref, {}, nullptr, 10));
    a.pruneFactor = 2;
    AssemblyResultSet result;
    a.runLocalAssembly(list.get(), ref, result);
    if (haps)
        for (const auto& h : result.getHaplotypeList()) haps->emplace_back(h->bases, h->len);
}

// CPU seconds of the calling thread: on a loaded machine the figure that
// wall time hides.
double threadCpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// Wall seconds of the whole set on that many threads; the threads' summed
// CPU seconds go to *cpu.
double assembleAll(const std::vector<RegionInput>& inputs, int threads, double* cpu)
{
    std::atomic<size_t> next{0};
    std::vector<double> cpus((size_t)threads, 0);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t]() {
            const double c0 = threadCpu();
            for (size_t i; (i = next.fetch_add(1)) < inputs.size();) assemble(inputs[i], nullptr);
            cpus[(size_t)t] = threadCpu() - c0;
        });
    for (std::thread& th : pool) th.join();
    const double wall = since(t0);
    *cpu = 0;
    for (double c : cpus) *cpu += c;
    return wall;
}

// Best wall time of kPasses runs of the set, with that run's summed CPU.
double bestOf(const std::vector<RegionInput>& in, int threads, double* cpu)
{
    double best = 1e30;
    for (int p = 0; p < kPasses; ++p) {
        double c;
        const double t = assembleAll(in, threads, &c);
        if (t < best) {
            best = t;
            *cpu = c;
        }
    }
    return best;
}

long peakRssMb()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "VmHWM:", 6)) kb = atol(line + 6);
    fclose(f);
    return kb / 1024;
}

// Haplotypes: a 400-base reference with nSites variant sites, each
// haplotype a distinct set of alternate bases. Read sequences: 100-base
// pieces of randomly chosen haplotypes.
struct EvalInput {
    std::vector<std::string> haps;
    std::vector<std::string> reads;
};

EvalInput makeEvalInput(int nHaps, int nReads, int siteStart, int siteStep, int nSites)
{
    std::mt19937 rng(5);
    EvalInput in;
    std::string ref(400, 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    std::vector<bool> used((size_t)1 << nSites);
    while ((int)in.haps.size() < nHaps) {
        const uint32_t mask = (uint32_t)rng() & ((1u << nSites) - 1);
        if (used[mask]) continue;
        used[mask] = true;
        std::string h = ref;
        for (int s = 0; s < nSites; ++s)
            if (mask >> s & 1) {
                char& c = h[(size_t)(siteStart + s * siteStep)];
                c = c == 'A' ? 'C' : 'A';
            }
        in.haps.push_back(h);
    }
    for (int i = 0; i < nReads; ++i) {
        const std::string& h = in.haps[rng() % in.haps.size()];
        in.reads.push_back(h.substr(rng() % (h.size() - 100), 100));
    }
    return in;
}

void evalHaps(const char* what, const EvalInput& in)
{
    GRAPH::ReadSequenceList list(10, 0);
    for (const std::string& r : in.reads)
        list.addSequence("r", "S", r.c_str(), 0, (int)r.size(), 1, false, 0, (int)r.size());
    std::vector<const char*> haps;
    for (const std::string& h : in.haps) haps.push_back(h.c_str());
    HCLocalAssembler a;
    std::vector<AssemblerBase::HapCoverInfo> rows;
    const long live0 = gLive.load();
    gPeak.store(live0);
    const auto t0 = Clock::now();
    const double c0 = threadCpu();
    a.evaluateHaps(list, haps, rows);
    const double cpu = threadCpu() - c0, t = since(t0);
    const double mb = (double)(gPeak.load() - live0) / 1048576.0;
    printf("%s_vs_limit %.3f %.3f %.2f\n", what, t, 10.0, t / 10.0);
    printf("# %s: %.3f s wall, %.3f s CPU, peak heap %.1f MB (limit 10 s, 200 MB), last row p_cover %d\n", what, t,
           cpu, mb, rows.empty() ? 0 : rows.back().p_cover);
}

}  // namespace

// Threads: the whole set, best of kPasses wall times (the binary built
// without the counting allocator).
void threadTimings(const std::vector<RegionInput>& inputs)
{
    double c1 = 0;
    const double t1 = bestOf(inputs, 1, &c1);
    for (int threads : {6, 8}) {
        double cn = 0;
        const double tn = bestOf(inputs, threads, &cn);
        printf("assembly_t%d_vs_t1 %.3f %.3f %.2f\n", threads, tn, t1, tn / t1);
        printf("# parallel efficiency 1 -> %d threads: %.2f by wall time (%u cores visible); CPU seconds %.3f on 1 "
               "thread, %.3f summed on %d (work kept per thread: %.2f)\n",
               threads, t1 / (threads * tn), std::thread::hardware_concurrency(), c1, cn, threads, c1 / cn);
    }
}

int main()
{
    const asmtest::D1RegionSet set(1, QUANDREL_SHARED_DATA);
    std::vector<RegionInput> inputs;
    for (const asmtest::D1Region& r : set.regions) {
        RegionInput in{&r, asmtest::D1RegionSet::makeReadClips(r)};
        std::sort(in.clips.begin(), in.clips.end(), clipLess);
        inputs.push_back(std::move(in));
    }
    const size_t n = inputs.size();
#ifdef BENCH_HEAP_NO_HOOKS
    threadTimings(inputs);
    return 0;
#endif

    // One thread: each region's best of kPasses, its heap peak, its candidates.
    std::vector<double> best(n, 1e30), peak(n, 0);
    double cpu = 1e30;
    std::vector<std::vector<std::string>> haps(n);
    for (int p = 0; p < kPasses; ++p) {
        const double c0 = threadCpu();
        for (size_t i = 0; i < n; ++i) {
            const long live0 = gLive.load();
            gPeak.store(live0);
            const auto t0 = Clock::now();
            assemble(inputs[i], p == 0 ? &haps[i] : nullptr);
            best[i] = std::min(best[i], since(t0));
            peak[i] = std::max(peak[i], (double)(gPeak.load() - live0));
        }
        cpu = std::min(cpu, threadCpu() - c0);
    }
    Stats times, peaks;
    size_t candidates = 0, reads = 0;
    for (size_t i = 0; i < n; ++i) {
        times.add(best[i]);
        peaks.add(peak[i]);
        candidates += haps[i].size();
        reads += inputs[i].clips.size();
    }

    // Pair-HMM scoring of the same clips against the same candidates.
    double phmm = 1e30, phmmCpu = 1e30;
    {
        PairHMM hmm(PairHMM::PCR_CONSERVATIVE);
        for (int p = 0; p < kPasses; ++p) {
            double total = 0;
            const double c0 = threadCpu();
            for (size_t i = 0; i < n; ++i) {
                std::vector<Allele> alleles;
                for (size_t h = 0; h < haps[i].size(); ++h)
                    alleles.emplace_back(haps[i][h].c_str(), (int)haps[i][h].size(), h == 0 ? 1 : 0);
                std::vector<double> m(inputs[i].clips.size() * alleles.size());
                const auto t0 = Clock::now();
                PairHMM::computeLikelihoods(&hmm, inputs[i].clips, alleles, m.data(), 0,
                                            (unsigned)inputs[i].clips.size(), 0);
                total += since(t0);
            }
            phmmCpu = std::min(phmmCpu, threadCpu() - c0);
            phmm = std::min(phmm, total);
        }
    }
    const double total = times.total();
    printf("assembly_vs_phmm_1thread %.3f %.3f %.2f\n", total, phmm, total / phmm);
    printf("# CPU time, one thread: assembly %.3f s (with its timing), pair-HMM %.3f s (with building its input)\n",
           cpu, phmmCpu);
    printf("# %zu regions, %zu clips, %zu haplotypes (references included); pair-HMM engine %s\n", n, reads,
           candidates, PairHMM::defaultEngineName());
    printf("# assembly per region: median %.3f ms, p99 %.3f ms, total %.3f s; heap peak per region median %.2f MB, "
           "max %.2f MB\n",
           times.at(0.5) * 1e3, times.at(0.99) * 1e3, total, peaks.at(0.5) / 1048576.0, peaks.at(1.0) / 1048576.0);

    // evaluateHaps: variant sites spread over the haplotypes (reads hold some
    // of them) and packed into 30 bases (most reads lie in every haplotype).
    evalHaps("evaluateHaps_128x5000", makeEvalInput(128, 5000, 20, 24, 15));
    evalHaps("evaluateHaps_19000x5000", makeEvalInput(19000, 5000, 20, 24, 15));
    evalHaps("evaluateHaps_19000x5000_packed", makeEvalInput(19000, 5000, 185, 2, 15));
    printf("# peak resident %ld MB\n", peakRssMb());
    return 0;
}
