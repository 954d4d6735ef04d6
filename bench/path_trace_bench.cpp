// Path tracing growth steps and threading-record reuse of the multi-k-mer
// assembler's path graph. A synthetic chain of n edges, each vertex forking
// to a dead end so that every step needs read evidence, with a forward
// read every second edge that runs two edges on and a pair every fifth edge:
// the time per extendByPair step at 10,000 edges against 1,000 (target
// ratio at most 2). Then a path graph rebuilt per k-mer size: operator-new
// calls of the record lists after the first k (target 0).
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/PathTrace.h"
#include "readdata/Read.h"

#include "bench_heap.h"

namespace {
using namespace benchheap;

struct Chain {
    GRAPH::KmerPathGraph g;
    std::deque<Read> store;
    std::vector<ReadClip> clips;
    std::vector<ReadThread> threads;
    std::vector<std::vector<size_t>> edgeReads;
    std::vector<int> mates;
    std::vector<size_t> main;

    explicit Chain(int n)
    {
        const int k = 31;
        g.reset(k);
        for (int i = 0; i <= n; ++i) g.addVertex(false);
        const int dead = g.addVertex(false);
        for (int i = 0; i < n; ++i) {
            std::string s(81, 'A'), d(40, 'C');
            main.push_back((size_t)g.addPath(i, i + 1, s, false));
            g.addPath(i, dead, d, false);
        }
        auto read = [&](std::vector<size_t> e, bool reverse) {
            store.emplace_back();
            store.back().name = "r";
            store.back().flag = reverse ? 0x10 : 0;
            ReadClip c;
            c.read = &store.back();
            clips.push_back(c);
            ReadThread t;
            t.edges = std::move(e);
            threads.push_back(t);
            mates.push_back(-1);
            return (int)clips.size() - 1;
        };
        for (int i = 0; i + 2 < n; i += 2) read({main[i], main[i + 1], main[i + 2]}, false);
        for (int i = 0; i + 3 < n; i += 5) {
            const int f = read({main[i]}, false), m = read({main[i + 3]}, true);
            mates[f] = m;
            mates[m] = f;
        }
        edgeReads.assign(g.paths.size(), {});
        for (size_t r = 0; r < threads.size(); ++r)
            for (size_t e : threads[r].edges) edgeReads[e].push_back(r);
    }
};

// CPU seconds of the calling thread: the machine is shared, and preemption
// would swamp steps of a few microseconds.
double threadCpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// CPU seconds per growth step of one seed traced to the chain's end, best
// of 7 passes.
double perStep(int n, size_t* steps)
{
    Chain c(n);
    double best = 1e30;
    for (int pass = 0; pass < 7; ++pass) {
        PathTrace t(c.clips, c.g, c.threads, c.edgeReads, c.mates);
        t.seed(c.main[0]);
        size_t k = 0;
        const double t0 = threadCpu();
        while (!t.pendingPaths.empty()) {
            TracedPathInfo* info = t.pendingPaths.front();
            t.pendingPaths.pop_front();
            t.extendByPair(info);
            ++k;
        }
        const double s = (threadCpu() - t0) / (double)k;
        if (s < best) best = s;
        *steps = k;
        if (t.tracedPaths.size() != 1 || t.tracedPaths[0]->path.size() < (size_t)n - 2) {
            fprintf(stderr, "unexpected trace of %d edges\n", n);
            exit(1);
        }
    }
    return best;
}

}  // namespace

int main()
{
    size_t s1 = 0, s10 = 0;
    const double small = perStep(1000, &s1), large = perStep(10000, &s10);
    printf("extendByPair_step_10000_vs_1000 %.9f %.9f %.2f\n", large, small, large / small);
    printf("# steps %zu and %zu; %.3f and %.3f us per step\n", s1, s10, small * 1e6, large * 1e6);

    // A graph of 2,000 vertices rebuilt for 20 k-mer sizes, 3 occurrences
    // per record.
    GRAPH::KmerPathGraph g;
    const GRAPH::ReadSequence* seq = nullptr;
    long firstK = 0, later = 0;
    for (int k = 10; k < 30; ++k) {
        const long before = gAllocs.load();
        g.reset(k);
        for (int i = 0; i < 4000; ++i) {
            const int id = g.allocThreadingInfo(k);
            for (int j = 0; j < 3; ++j) g.threadingInfos[(size_t)id].occurrences.push_back({seq, j});
        }
        (k == 10 ? firstK : later) += gAllocs.load() - before;
    }
    printf("# threading records: %ld operator-new calls at the first k, %ld over the 19 later ones\n", firstK, later);
    printf("threading_record_allocs_after_first_k %ld 0 %s\n", later, later == 0 ? "0" : "inf");
    return later == 0 ? 0 : 1;
}
