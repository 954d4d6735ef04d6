// Pair-HMM engines for bench/phmm.sh: 150-base reads against 16 sorted
// 400-base haplotypes that differ only in a 20-base middle, once with the
// engines' prefix and suffix reuse (ours) and once with a fresh read set-up
// per haplotype (peer). Lines "what ours_s peer_s ratio" (ours / peer), then
// '#' lines with cells per second per core, allocations in steady state and
// engine memory per thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngine.h"
#include "algo/vcall/PhmmCpu.h"
#include "readdata/Allele.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

static std::atomic<long> gAllocs{0};
void* operator new(size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

const int kReadLen = 150, kHapLen = 400, kHaps = 16;

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string randomBases(std::mt19937& rng, int n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

struct Input {
    std::string ref;
    std::vector<std::string> haps;
    std::vector<std::string> reads;
    std::vector<std::vector<uint8_t>> quals;
};

Input makeInput(int nReads) {
    std::mt19937 rng(17);
    Input in;
    in.ref = randomBases(rng, kHapLen);
    for (int h = 0; h < kHaps; ++h) {
        std::string s = in.ref;
        s.replace(190, 20, randomBases(rng, 20));
        in.haps.push_back(s);
    }
    std::sort(in.haps.begin(), in.haps.end());
    for (int i = 0; i < nReads; ++i) {
        std::string r = in.haps[rng() % kHaps].substr(rng() % (kHapLen - kReadLen), kReadLen);
        r[rng() % kReadLen] = "ACGT"[rng() % 4];
        in.reads.push_back(r);
        std::vector<uint8_t> q(kReadLen);
        for (auto& x : q) x = 20 + rng() % 21;
        in.quals.push_back(q);
    }
    return in;
}

void setup(PairHMM::Engine& e, const std::vector<uint8_t>& q) {
    for (int p = 0; p < kReadLen; ++p) e.setReadPosition(kReadLen, p, q[p], 45, 45, 10);
}

double run(PairHMM::Engine& e, const Input& in, bool reuse, double& checksum) {
    const double t0 = seconds();
    for (size_t i = 0; i < in.reads.size(); ++i) {
        const uint8_t* r = (const uint8_t*)in.reads[i].data();
        if (reuse) setup(e, in.quals[i]);
        for (const std::string& h : in.haps) {
            if (!reuse) setup(e, in.quals[i]);
            checksum += e.compute(kReadLen, r, kHapLen, (const uint8_t*)h.data(), false);
        }
    }
    return seconds() - t0;
}

}  // namespace

int main() {
    const int nReads = getenv("PHMM_BENCH_READS") ? atoi(getenv("PHMM_BENCH_READS")) : 400;
    const Input in = makeInput(nReads);
    const double cells = (double)nReads * kHaps * kReadLen * kHapLen;
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, double>> fresh;  // engine, seconds with every column computed
    for (const char* name : {"frh", "drh", "fhr", "dhr", "frhsse", "drhsse", "fhrsse", "dhrsse", "frhavx",
                             "drhavx", "fhravx", "dhravx"}) {
        std::unique_ptr<PairHMM::Engine> e;
        try {
            e.reset(PairHMM::createEngine(name));
        } catch (const std::exception& x) {
            notes.push_back(std::string("# ") + name + ": " + x.what());
            continue;
        }
        e->initialize(kReadLen, kHapLen, 0);
        double sumReuse = 0, sumFresh = 0, tReuse = 1e30, tFresh = 1e30;
        run(*e, in, true, sumReuse);  // warm
        long allocs = 0;
        for (int k = 0; k < 3; ++k) {
            const long a0 = gAllocs.load();
            tReuse = std::min(tReuse, run(*e, in, true, sumReuse));
            tFresh = std::min(tFresh, run(*e, in, false, sumFresh));
            allocs += gAllocs.load() - a0;
        }
        printf("reuse_%s %.4f %.4f %.2f\n", name, tReuse, tFresh, tReuse / tFresh);
        char buf[256];
        snprintf(buf, sizeof buf,
                 "# %s: %.1f M cells/s/core computed, %.1f M cells/s/core effective with reuse; "
                 "%ld allocations over %d reads x %d haplotypes",
                 name, cells / tFresh / 1e6, cells / tReuse / 1e6, allocs, 6 * nReads, kHaps);
        notes.push_back(buf);
        fresh.emplace_back(name, tFresh);
    }
    // Each vector engine over the plain engine of its precision and orientation.
    for (const auto& v : fresh) {
        if (v.first.size() == 3) continue;
        const std::string plain = v.first.substr(0, 3);
        for (const auto& p : fresh)
            if (p.first == plain) {
                printf("vec_%s %.4f %.4f %.3f\n", v.first.c_str(), v.second, p.second, v.second / p.second);
                char buf[128];
                snprintf(buf, sizeof buf, "# %s: %.2fx the cells per second of %s", v.first.c_str(),
                         p.second / v.second, plain.c_str());
                notes.push_back(buf);
            }
    }
    for (const std::string& s : notes) puts(s.c_str());

    // The front end on the same input: steady state and memory per thread.
    std::vector<Read> reads(nReads);
    std::vector<ReadClip> clips(nReads);
    for (int i = 0; i < nReads; ++i) {
        reads[i].bases = in.reads[i].c_str();
        reads[i].quals = in.quals[i].data();
        reads[i].len = kReadLen;
        reads[i].mapq = 60;
        reads[i].name = "r";
        clips[i].read = &reads[i];
        clips[i].eoff = kReadLen;
    }
    std::vector<Allele> haps;
    for (int h = 0; h < kHaps; ++h) haps.emplace_back(in.haps[h].c_str(), kHapLen, h == 0 ? 1 : 0);
    PairHMM hmm(PairHMM::PCR_CONSERVATIVE);
    std::vector<double> m((size_t)nReads * kHaps);
    PairHMM::computeLikelihoods(&hmm, clips, haps, m.data(), 0, nReads, 0);
    const long a0 = gAllocs.load();
    const double t0 = seconds();
    PairHMM::computeLikelihoods(&hmm, clips, haps, m.data(), 0, nReads, 0);
    const double t = seconds() - t0;
    printf("# front end (%s): %.3f s for %d reads x %d haplotypes, %ld allocations in steady state\n",
           PairHMM::defaultEngineName(), t, nReads, kHaps, gAllocs.load() - a0);
    const PairHMM::Engine* e = PairHMM::threadEngine();
    const PairHMM::Engine* d = PairHMM::threadDoubleEngine();
    const size_t want = phmmStorageBytes(kReadLen, kHapLen, PairHMM::defaultEngineName()[0] == 'f' ? 4 : 8);
    printf("# engine memory per thread: float engine %zu bytes storage (formula %zu) + %zu scratch; "
           "double twin %zu bytes (sized at its first rerun)\n",
           e->storage.size(), want, e->scratch.size(), d ? d->storage.size() + d->scratch.size() : 0);
    return 0;
}
