// Recalibration mixtures at scale: one VB-EM iteration over N datums of 6
// annotations with 8 components, and a whole training plus scoring run, with
// the allocations of the warm E-step and scoring passes counted and the peak
// resident size reported. Usage:
//   varcal_mixture_bench iter N threads
//   varcal_mixture_bench full N threads
// threads 0 runs every pass on the calling thread (no pool).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "algo/vqsr/GaussianMixtureModel.h"
#include "base/JavaRandom.h"
#include "base/thread_coop.h"

// Measures time, allocations and memory of Gaussian mixture training on synthetic data. Replacing
// the global allocation functions lets one atomic counter see allocations from the pool's threads
// as well as from main, and the difference between two readings gives the cost of the pass in
// between. main builds the datums from a fixed seed, hands the models pointers to them, and runs
// either one warmed iteration or the train, score and culprit sequence. Both modes end in a hash
// of the numeric results, so runs with different thread counts can be compared for bit-identical
// output.
static std::atomic<long> g_allocs{0};
// The default array form forwards here, so new[] is counted too. A zero-byte request asks malloc
// for 1 byte, because malloc(0) may return null and would then be reported as bad_alloc.
void* operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { free(p); }
// The sized form has to be replaced as well, since the memory comes from malloc and must go back
// through free.
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const int kDims = 6;

std::vector<Datum> makeData(size_t N, bool withMissing) {
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> z(0, 1);
    std::vector<Datum> data(N);
    for (size_t i = 0; i < N; ++i) {
        int c = int(i % 8);
        Datum& d = data[i];
        d.x.resize(kDims);
        d.isNull.assign(kDims, false);
        // The eight cluster centres lie on a line: c = 0 gives 1.4 in even and -2.1 in odd
        // dimensions, c = 7 gives -1.4 and 2.1. Noise of standard deviation 0.5 makes neighbours
        // overlap.
        for (int j = 0; j < kDims; ++j) d.x[size_t(j)] = (c - 3.5) * (j % 2 ? 0.6 : -0.4) + z(rng) * 0.5;
        d.prior = -0.2;
        // Datums 3, 13, 23 and so on lose annotation 2. Its value was already drawn above, so the
        // random sequence is the same with or without missing values.
        if (withMissing && i % 10 == 3) {
            d.isNull[2] = true;
            d.x[2] = 0;
        }
    }
    return data;
}

// User plus system time summed over the process's threads, so it can exceed the wall time when a
// pool runs.
double cpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

long peakMb() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in kilobytes. It is a high-water mark that never falls, which is why
    // main reads it once before any model exists.
    return u.ru_maxrss / 1024;
}

uint64_t fnv(uint64_t h, const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    return h;
}

// Hashes raw bytes, 8 per element, so even a difference in the last bit of one value changes the
// result.
uint64_t modelHash(uint64_t h, const GaussianMixtureModel& m) {
    for (const auto* g : m.gaussians) {
        h = fnv(h, g->mu.data(), g->mu.size() * 8);
        h = fnv(h, g->sigma.data(), size_t(g->sigma.size1() * g->sigma.size2()) * 8);
    }
    return fnv(h, m.mixtureWeightLog10.data(), m.mixtureWeightLog10.size() * 8);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s iter|full N threads\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    size_t N = size_t(atol(argv[2]));
    int threads = atoi(argv[3]);
    thread_coop pool;
    if (threads > 0) pool.start(threads);
    thread_coop* P = threads > 0 ? &pool : nullptr;

    std::vector<Datum> store = makeData(N, mode == "full");
    std::vector<Datum*> data;
    data.reserve(N);
    // These pointers refer into store, which must not be resized from here on.
    for (Datum& d : store) data.push_back(&d);
    const long dataMb = peakMb();  // the datums themselves, before any model

    VarCalParam p;
    JavaUtil::Random rng(42);
    if (mode == "iter") {
        GaussianMixtureModel m(8, kDims, p, &rng);
        m.pool = P;
        m.initRandomModel(data, 3);
        m.EStep(data);  // warm: responsibilities and slots allocated
        m.MStep(data);
        m.updateMixtureWeights();
        double t0 = now(), c0 = cpuSeconds();
        long a0 = g_allocs.load();
        // Only this E-step is counted for allocations; the time also covers the M-step and the
        // weight update.
        m.EStep(data);
        long eAllocs = g_allocs.load() - a0;
        m.MStep(data);
        m.updateMixtureWeights();
        double t1 = now(), c1 = cpuSeconds();
        printf("iteration_s %.3f cpu_s %.3f estep_allocs %ld datums %zu data_mb %ld peak_mb %ld hash %016llx\n",
               t1 - t0, c1 - c0, eAllocs, N, dataMb, peakMb(),
               (unsigned long long)modelHash(1469598103934665603ULL, m));
    } else {
        p.kmeans_iter = 5;
        p.max_iter = 5;
        p.prob_tol = 0;
        double t0 = now(), c0 = cpuSeconds();
        GaussianMixtureModel good(8, kDims, p, &rng);
        good.pool = P;
        good.train(data);
        // Takes the first tenth in input order, not by score: N = 1000 gives 100 pointers to
        // datums shared with the first model.
        std::vector<Datum*> worst(data.begin(), data.begin() + long(N / 10));
        GaussianMixtureModel bad(2, kDims, p, &rng);
        bad.pool = P;
        bad.train(worst);
        good.evaluateData(data, false);
        bad.evaluateData(data, true);
        findCulprit(data, &good, &bad);
        double t1 = now(), c1 = cpuSeconds();
        // A warm scoring pass: allocations per datum.
        long a0 = g_allocs.load();
        // This pass runs after t1 and so is not part of full_s, but the hash below reads the
        // datums as it leaves them.
        good.evaluateData(data, false);
        long sAllocs = g_allocs.load() - a0;
        uint64_t h = modelHash(modelHash(1469598103934665603ULL, good), bad);
        for (const Datum* d : data) {
            h = fnv(h, &d->lod, 8);
            h = fnv(h, &d->culprit, 4);
        }
        printf("full_s %.3f cpu_s %.3f score_allocs %ld datums %zu data_mb %ld peak_mb %ld hash %016llx ok %d\n",
               t1 - t0, c1 - c0, sAllocs, N, dataMb, peakMb(), (unsigned long long)h, int(good.ok && bad.ok));
    }
    if (threads > 0) pool.stop();
    return 0;
}
