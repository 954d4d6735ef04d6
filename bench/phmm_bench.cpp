// Pair-HMM engines for bench/phmm.sh: 150-base reads against 16 sorted
// 400-base haplotypes that differ only in a 20-base middle, once with the
// engines' prefix and suffix reuse (ours) and once with a fresh read set-up
// per haplotype (peer). Lines "what ours_s peer_s ratio" (ours / peer), then
// '#' lines with cells per second per core, allocations in steady state and
// engine memory per thread.
// "d1kernel": every engine on D1 inputs (the reads of D1 truth sites
// against 8, 16 and 32 sorted haplotypes of 300 to 600 bases around them),
// the engines taking turns region by region over PHMM_BENCH_ROUNDS rounds
// (default 9).
// "d1front T": the whole computeLikelihoods per D1 region (every second
// truth site; 300-base window,
// its reads as clips, the window, the truth haplotype and edits up to 16
// haplotypes) on T threads with the engines the environment chooses; with
// T > 1 in PHMM_BENCH_ROUNDS rounds (default 11) of one-thread and T-thread
// passes on the same long-lived threads. Regions go out largest first. A
// one-thread pass runs once alone and once beside T - 1 threads that only
// multiply in registers: this processor clocks a lone busy core higher
// (a register-only loop alone is up to 1.25x as fast as on each of 8 cores),
// so the second one-thread pass runs at the clock the T-thread pass gets.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "D1RegionSet.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngine.h"
#include "algo/vcall/PhmmCpu.h"
#include "base/ThreadScratch.h"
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

// CPU seconds of the calling thread: on a shared machine a wall clock also
// counts the time other processes hold the core.
double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Multiplies in registers only, n x 8 of them: a core's speed without
// memory.
__attribute__((noinline)) double registerLoop(long n) {
    double a[8];
    for (int i = 0; i < 8; ++i) a[i] = 1.0 + i * 1e-9;
    for (long k = 0; k < n; ++k)
        for (double& x : a) {
            x *= 0.9999999999999999;
            asm volatile("" : "+x"(x));
        }
    return a[0] + a[7];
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

// The window with the truth allele, then edits of both (substitutions, or
// insertions and deletions of one to three bases) in the middle third.
std::vector<std::string> d1Haplotypes(std::mt19937& rng, const std::string& window, size_t site,
                                      const asmtest::D1Region& r, int n) {
    std::string withAlt = window;
    if (site + r.refAllele.size() <= withAlt.size()) withAlt.replace(site, r.refAllele.size(), r.altAllele);
    std::vector<std::string> v{window, withAlt};
    while ((int)v.size() < n) {
        std::string s = v.size() % 2 ? withAlt : window;
        const size_t lo = s.size() / 3, span = std::max<size_t>(1, s.size() / 3);
        for (int k = 1 + rng() % 3; k > 0; --k) {
            const size_t at = lo + rng() % span;
            switch (rng() % 3) {
            case 0: s[at] = "ACGT"[rng() % 4]; break;
            case 1: s.insert(at, randomBases(rng, 1 + rng() % 3)); break;
            default: s.erase(at, 1 + rng() % 3); break;
            }
        }
        v.push_back(s);
    }
    return v;
}

int d1Kernel() {
    asmtest::D1RegionSet set(32);
    FAHandle fa((std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz").c_str());
    std::mt19937 rng(23);
    struct Region {
        std::vector<std::string> reads;
        std::vector<std::vector<uint8_t>> quals;
        std::vector<std::string> haps[3];
    };
    std::vector<Region> regions;
    const int counts[3] = {8, 16, 32};
    int maxRead = 0, maxHap = 0;
    for (const asmtest::D1Region& r : set.regions) {
        Region g;
        for (const auto& read : r.reads) {
            if (read->len != kReadLen || g.reads.size() >= 8) continue;
            g.reads.emplace_back(read->getBases(), (size_t)read->len);
            g.quals.emplace_back(read->getQuals(), read->getQuals() + read->len);
        }
        if (g.reads.empty()) continue;
        const Locus half = 150 + rng() % 151;
        std::string window((size_t)(2 * half), 'N');
        if (fa.fetch(r.contig.c_str(), r.site - half, r.site + half, &window[0]) != (int)window.size()) continue;
        for (int c = 0; c < 3; ++c) {
            g.haps[c] = d1Haplotypes(rng, window, (size_t)half, r, counts[c]);
            std::sort(g.haps[c].begin(), g.haps[c].end());
            for (const std::string& h : g.haps[c]) maxHap = std::max(maxHap, (int)h.size());
        }
        maxRead = kReadLen;
        regions.push_back(std::move(g));
    }
    printf("# D1 kernel input: %zu regions, %d-base reads (at most 8 per region), haplotypes up to %d bases\n",
           regions.size(), maxRead, maxHap);
    const char* names[] = {"frh", "drh", "fhr", "dhr", "frhsse", "drhsse", "fhrsse", "dhrsse",
                           "frhavx", "drhavx", "fhravx", "dhravx"};
    std::vector<std::pair<std::string, std::unique_ptr<PairHMM::Engine>>> engines;
    const char* only = getenv("PHMM_BENCH_ENGINES");  // a comma-separated subset
    for (const char* name : names) {
        if (only && ("," + std::string(only) + ",").find("," + std::string(name) + ",") == std::string::npos) continue;
        try {
            engines.emplace_back(name, std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine(name)));
        } catch (const std::exception& x) {
            printf("# %s: %s\n", name, x.what());
        }
    }
    for (auto& e : engines) e.second->initialize(maxRead, maxHap, 0);
    // The co-tenants of a shared machine move every engine's rate by up to
    // 1.7x within seconds; within a round the engines take turns region by
    // region and so see the same conditions, each vector engine's ratio is
    // taken per round against its plain engine, and the median of the rounds
    // is reported.
    const int rounds = getenv("PHMM_BENCH_ROUNDS") ? std::max(1, atoi(getenv("PHMM_BENCH_ROUNDS"))) : 9;
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
        double cells = 0;
        for (const Region& g : regions)
            for (const std::string& h : g.haps[c]) cells += (double)g.reads.size() * kReadLen * h.size();
        std::vector<std::vector<double>> secs(engines.size());
        // The engines take turns per region (a few milliseconds each), in an
        // order reversed every round, so that the co-tenants' load, which
        // changes within a second, falls on all of them alike.
        std::vector<double> acc(engines.size());
        for (int run = 0; run <= rounds; ++run) {
            std::fill(acc.begin(), acc.end(), 0.0);
            for (const Region& g : regions)
                for (size_t q = 0; q < engines.size(); ++q) {
                    const size_t k = run % 2 ? engines.size() - 1 - q : q;
                    PairHMM::Engine& e = *engines[k].second;
                    const double t0 = threadSeconds();
                    for (size_t i = 0; i < g.reads.size(); ++i)
                        for (const std::string& h : g.haps[c]) {
                            // A fresh read set-up per haplotype: every column computed.
                            setup(e, g.quals[i]);
                            const double v = e.compute(kReadLen, (const uint8_t*)g.reads[i].data(), (int)h.size(),
                                                       (const uint8_t*)h.data(), false);
                            sum += v > -1e300 ? v : 0;  // a float engine's underflow gives -inf
                        }
                    acc[k] += threadSeconds() - t0;
                }
            if (run > 0)  // the first round warms every engine
                for (size_t k = 0; k < engines.size(); ++k) secs[k].push_back(acc[k]);
        }
        std::string line = "# D1 " + std::to_string(counts[c]) + " haplotypes, M cells per CPU second (median of " +
                           std::to_string(rounds) + " rounds):";
        for (size_t k = 0; k < engines.size(); ++k)
            line += " " + engines[k].first + " " + std::to_string((int)(cells / median(secs[k]) / 1e6 + 0.5));
        puts(line.c_str());
        // Seconds of each vector engine and of its plain engine (ratio below 1: faster).
        std::string speed = "# D1 " + std::to_string(counts[c]) +
                            " haplotypes, speed-up over the plain engine (median; lowest and highest round):";
        for (size_t v = 0; v < engines.size(); ++v) {
            const std::string& name = engines[v].first;
            if (name.size() == 3) continue;
            for (size_t p = 0; p < engines.size(); ++p)
                if (engines[p].first == name.substr(0, 3)) {
                    std::vector<double> up;
                    for (int r = 0; r < rounds; ++r) up.push_back(secs[p][r] / secs[v][r]);
                    const double x = median(up);
                    printf("d1vec%d_%s %.4f %.4f %.3f\n", counts[c], name.c_str(), median(secs[v]), median(secs[p]),
                           1 / x);
                    char buf[96];
                    snprintf(buf, sizeof buf, " %s %.2fx (%.2f-%.2f)", name.c_str(), x,
                             *std::min_element(up.begin(), up.end()), *std::max_element(up.begin(), up.end()));
                    speed += buf;
                }
        }
        puts(speed.c_str());
    }
    printf("# D1 kernel checksum (finite results) %.6f\n", sum);
    return 0;
}

int d1Front(int threads) {
    asmtest::D1RegionSet set(2);
    std::mt19937 rng(29);
    struct Region {
        std::vector<ReadClip> clips;
        std::vector<std::string> bases;
        std::vector<Allele> haps;
        std::vector<double> m;
    };
    std::vector<Region> regions(set.regions.size());
    size_t cells = 0;
    for (size_t k = 0; k < regions.size(); ++k) {
        const asmtest::D1Region& r = set.regions[k];
        Region& g = regions[k];
        g.clips = asmtest::D1RegionSet::makeReadClips(r);
        g.bases = d1Haplotypes(rng, r.window, (size_t)(r.site - r.beg), r, 16);
        for (size_t h = 0; h < g.bases.size(); ++h)
            g.haps.emplace_back(g.bases[h].c_str(), (int)g.bases[h].size(), h == 0 ? 1 : 0);
        g.m.resize(g.clips.size() * g.haps.size());
        cells += g.m.size();
    }
    // Largest first, so that no thread starts a long region at the end.
    std::vector<size_t> order(regions.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    const auto cost = [&](size_t k) {
        size_t c = 0;
        for (const ReadClip& clip : regions[k].clips) c += (size_t)(clip.eoff - clip.soff);
        size_t h = 0;
        for (const std::string& b : regions[k].bases) h += b.size();
        return c * h;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return cost(x) > cost(y); });
    PairHMM hmm(PairHMM::PCR_CONSERVATIVE);
    const auto one = [&](Region& g) {
        std::fill(g.m.begin(), g.m.end(), 0.0);
        PairHMM::computeLikelihoods(&hmm, g.clips, g.haps, g.m.data(), 0, (unsigned)g.clips.size(), 0);
    };
    // Workers live for the whole run, as a pool's do, so that their engines
    // are set up once (threads made per pass would size and touch new engine
    // storage every time). A pass gives the regions to its first n threads.
    struct Pass {
        int n = 0;
        bool companions = false;  // the other threads multiply in registers meanwhile
        bool calibrate = false;   // every thread runs registerLoop(kCalibration) only
        std::atomic<size_t> next{0};
        std::atomic<bool> done{false};
        std::vector<double> cpu;  // per thread
    } pass;
    std::vector<double> best(regions.size(), 1e30);
    const long kCalibration = 60000000;
    const auto work = [&](int t) {
        const double c0 = threadSeconds();
        if (pass.calibrate) {
            registerLoop(kCalibration);
            pass.cpu[t] = threadSeconds() - c0;
            return;
        }
        for (size_t i; (i = pass.next.fetch_add(1)) < regions.size();) {
            const size_t k = order[i];
            const double r0 = seconds();
            one(regions[k]);
            if (pass.n == 1) best[k] = std::min(best[k], seconds() - r0);
        }
        pass.cpu[t] = threadSeconds() - c0;
    };
    std::mutex mu;
    std::condition_variable cv;
    int generation = 0, running = 0;
    bool quit = false;
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int seen = 0;;) {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return quit || generation != seen; });
                if (quit) return;
                seen = generation;
                const bool mine = t < pass.n, busy = !mine && pass.companions;
                lock.unlock();
                if (mine) work(t);
                while (busy && !pass.done.load(std::memory_order_relaxed)) registerLoop(1 << 14);
                lock.lock();
                if ((mine || busy) && --running == 0) cv.notify_all();
            }
        });
    // One pass on n threads: wall seconds and the threads' CPU seconds.
    struct Timing {
        double wall, cpu;
    };
    const auto runPass = [&](int n, bool companions, bool calibrate) {
        pass.n = n;
        pass.companions = companions;
        pass.calibrate = calibrate;
        pass.next = 0;
        pass.done = false;
        pass.cpu.assign((size_t)threads, 0.0);
        {
            std::lock_guard<std::mutex> lock(mu);
            running = companions ? threads - 1 : n - 1;
            ++generation;
        }
        cv.notify_all();
        // The companions are spinning before the clock starts.
        if (companions) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double t0 = seconds();
        work(0);
        double t1 = seconds();
        pass.done = true;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return running == 0; });
        if (!companions) t1 = seconds();
        double cpu = 0;
        for (double c : pass.cpu) cpu += c;
        return Timing{t1 - t0, cpu};
    };
    // With more than one thread, rounds of the one-thread passes, the
    // T-thread pass and the register loop on one and on T threads, in an order
    // turned every round, so that all see the same co-tenants; efficiencies
    // are taken per round and their medians reported. The first round warms
    // every thread's engines.
    const int rounds = threads == 1 ? 3 : getenv("PHMM_BENCH_ROUNDS") ? std::max(1, atoi(getenv("PHMM_BENCH_ROUNDS"))) : 11;
    std::vector<double> wall1, wallT, cpu1, cpuT, eff, cpuLoaded, effLoaded, clock;
    for (int run = 0; run <= rounds; ++run) {
        Timing p[5];
        if (threads == 1) {
            p[0] = p[1] = runPass(1, false, false);
        } else {
            for (int q = 0; q < 5; ++q) {
                const int k = (q + run) % 5;
                p[k] = runPass(k == 1 || k == 4 ? threads : 1, k == 2, k >= 3);
            }
        }
        if (run == 0) continue;
        const Timing &a = p[0], &b = p[1];
        wall1.push_back(a.wall);
        cpu1.push_back(a.cpu);
        wallT.push_back(b.wall);
        cpuT.push_back(b.cpu);
        eff.push_back(a.wall / (threads * b.wall));
        if (threads == 1) continue;
        // The one thread's time at the clock of T busy cores: its wall time
        // scaled by its CPU seconds beside the register-only threads (a
        // thread clock, so the co-tenants that the busy cores push onto the
        // one thread's core do not count).
        cpuLoaded.push_back(p[2].cpu);
        effLoaded.push_back(a.wall * (p[2].cpu / a.cpu) / (threads * b.wall));
        // Each of T threads did the one thread's loop: 1 is no slowdown. CPU
        // seconds, so that waking the threads does not count.
        clock.push_back(p[3].cpu / (p[4].cpu / threads));
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        quit = true;
    }
    cv.notify_all();
    for (auto& t : pool) t.join();
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double wall = median(wallT);
    if (threads > 1) {
        std::vector<double> cpuRatio;
        for (size_t r = 0; r < cpuT.size(); ++r) cpuRatio.push_back(cpuT[r] / cpu1[r]);
        // CPU seconds over wall seconds times T: below 1, threads waited for a core.
        std::vector<double> busy;
        for (size_t r = 0; r < cpuT.size(); ++r) busy.push_back(cpuT[r] / (threads * wallT[r]));
        printf("# D1 front end, 1 vs %d threads, %d rounds: wall %.3f / %.3f s, efficiency %.2f (%.2f-%.2f); "
               "CPU seconds %d threads / 1 thread %.2f (%.2f-%.2f); CPU / (threads x wall) %.2f\n",
               threads, rounds, median(wall1), wall, median(eff), *std::min_element(eff.begin(), eff.end()),
               *std::max_element(eff.begin(), eff.end()), threads, median(cpuRatio),
               *std::min_element(cpuRatio.begin(), cpuRatio.end()),
               *std::max_element(cpuRatio.begin(), cpuRatio.end()), median(busy));
        const auto range = [](const std::vector<double>& v) {
            char b[32];
            snprintf(b, sizeof b, "%.2f-%.2f", *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
            return std::string(b);
        };
        std::vector<double> cpuRatioLoaded;
        for (size_t r = 0; r < cpuT.size(); ++r) cpuRatioLoaded.push_back(cpuT[r] / cpuLoaded[r]);
        printf("# D1 front end, 1 thread beside %d register-only threads: CPU %.3f s (alone %.3f s); CPU seconds %d "
               "threads / that thread %.2f (%s); efficiency at that clock %.2f (%s); the register loop on each of %d "
               "threads runs %.2f (%s) as fast as alone\n",
               threads - 1, median(cpuLoaded), median(cpu1), threads, median(cpuRatioLoaded),
               range(cpuRatioLoaded).c_str(), median(effLoaded), range(effLoaded).c_str(), threads, median(clock),
               range(clock).c_str());
        printf("d1front_wall1 %.4f\nd1front_efficiency %.4f\nd1front_efficiency_loaded %.4f\n", median(wall1),
               median(eff), median(effLoaded));
    }
    std::vector<double> sorted = best;
    std::sort(sorted.begin(), sorted.end());
    double total = 0;
    for (double t : best) total += t;
    double check = 0;
    for (const Region& g : regions)
        for (double v : g.m) check += v == v ? v : 0;  // NaN: a read the model dropped
    const char* v = getenv("phmm");
    printf("# D1 front end, %zu regions, %zu cells, %d thread(s), engine %s: per region median %.3f ms, p99 %.3f ms, "
           "total %.3f s, wall %.3f s; sum %.6f\n",
           regions.size(), cells, threads, v ? v : PairHMM::defaultEngineName(), sorted[sorted.size() / 2] * 1e3,
           sorted[sorted.size() * 99 / 100] * 1e3, total, wall, check);
    printf("d1front_wall %.4f\n", wall);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "d1kernel") return d1Kernel();
    if (argc > 2 && std::string(argv[1]) == "d1front") return d1Front(atoi(argv[2]));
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
    // A batch's matrices lie in the thread's scratch block, given back when
    // the batch ends.
    ScratchLease block;
    block.reserve(1);
    printf("# engine memory per thread: float engine %zu bytes storage in the thread's scratch block (formula %zu) "
           "+ %zu scratch; double twin %zu bytes (sized at its first rerun)\n",
           block.capacity(), want, e->scratch.size(), d ? d->storage.size() + d->scratch.size() : 0);
    return 0;
}
