// Segmentation benches.
//   cnv_segment_bench arc N: the blocked full arc search against the
//     exhaustive search over all arcs on one stretch of N values (same
//     statistic required): "blocked_s X exhaustive_s Y".
//   cnv_segment_bench segment IN.cnr OUT.seg: one sample's values from a
//     table (chromosome start end gene depth log2 weight, one header line)
//     segmented and called with the default options, the segment file
//     written: "seg_s X perm_s Y permutations N allocs_per_permutation Z".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_heap.h"
#include "algo/cnv/ArcSearch.h"
#include "algo/cnv/Segments.h"


using benchheap::Clock;
using benchheap::since;

static int arc(int n) {
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0, 1);
    std::vector<double> x(n);
    // The raised stretch is 39 values long, since both bounds are strict: with N = 300 it covers
    // indexes 101 to 139.
    for (int i = 0; i < n; ++i) x[i] = g(rng) + (i > n / 3 && i < n / 3 + 40 ? 1.5 : 0);
    double m = 0, tss = 0;
    for (double v : x) m += v;
    m /= n;
    for (double& v : x) tss += (v -= m) * v;
    cnv::ArcSearch search;
    // An untimed first call, so that one-time set-up falls outside both the timing and the
    // allocation count of the repeats.
    search.findBestArc(x.data(), n, tss, 2);
    const int reps = 200;
    const long allocs = benchheap::gAllocs.load();
    auto t0 = Clock::now();
    cnv::BestArc best{};
    for (int r = 0; r < reps; ++r) best = search.findBestArc(x.data(), n, tss, 2);
    // This is the mean of 200 calls, whereas the exhaustive time below is that of a single pass.
    const double blocked = since(t0) / reps;
    const long warmAllocs = benchheap::gAllocs.load() - allocs;
    t0 = Clock::now();
    std::vector<double> S(n);
    double s = 0;
    // S[i] includes x[i], so S[j] - S[i] sums x[i+1] to x[j]. That is why arcs are printed as
    // half-open, (i, j].
    for (int i = 0; i < n; ++i) S[i] = s += x[i];
    double top = 0;
    int bi = 0, bj = 0;
    // Both the arc and the rest of the values keep at least 2 members: with n = 6, i = 0 pairs
    // with j = 2 to 4.
    for (int i = 0; i < n; ++i)
        for (int j = i + 2; j <= n - 1 && j - i <= n - 2; ++j) {
            const double d = S[j] - S[i];
            // Computed in double throughout, as the products could overflow int. For n = 10, an
            // arc of 5 values summing to 5 scores 10 * 25 / 25 = 10.
            const double b = (double)n * d * d / ((double)(j - i) * (n - (j - i)));
            // The strict comparison keeps the first of equal arcs, the one with the smallest i and
            // then the smallest j. The check below compares positions too, so this tie rule
            // matters.
            if (b > top) {
                top = b;
                bi = i;
                bj = j;
            }
        }
    // Normally the score is divided by the residual per degree of freedom: n = 12, tss = 30 and
    // top = 10 give 10 / (20 / 10) = 5. When top comes within 0.0001 of tss the residual is almost
    // nothing, and the other branch avoids dividing by it.
    const double stat = top + 0.0001 < tss ? top / ((tss - top) / (n - 2)) : top * (n - 2);
    const double exhaustive = since(t0);
    // The statistics must match exactly, with no tolerance; 17 significant digits in the message
    // are enough to tell any two doubles apart.
    if (stat != best.statistic || bi != best.i || bj != best.j) {
        fprintf(stderr, "searches differ: %.17g (%d, %d] against %.17g (%d, %d]\n", best.statistic, best.i, best.j,
                stat, bi, bj);
        return 1;
    }
    printf("blocked_s %.9f exhaustive_s %.6f warm_allocs %ld\n", blocked, exhaustive, warmAllocs);
    return 0;
}

// The clock starts before the table is read and is last read after the segment file is written, so
// seg_s covers input and output as well as segmentation.
static int segment(const char* in, const char* out) {
    auto t0 = Clock::now();
    std::ifstream f(in);
    std::string line;
    std::getline(f, line);
    std::deque<std::string> contigs;
    std::vector<IntervalList::Target> store;
    std::vector<double> values;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string chrom, gene;
        long start, end;
        double depth, log2;
        s >> chrom >> start >> end >> gene >> depth >> log2;
        // A name is added only when it differs from the previous row's, so rows must be grouped by
        // chromosome; one that came back later would be listed twice. The deque keeps earlier
        // c_str() pointers valid as it grows.
        if (contigs.empty() || contigs.back() != chrom) contigs.push_back(chrom);
        store.push_back({contigs.back().c_str(), (Locus)start, (Locus)end, '+', gene});
        values.push_back(log2);
    }
    // Addresses are taken only once the vector is complete, because its growth would move the
    // targets.
    std::vector<const IntervalList::Target*> targets;
    for (auto& t : store) targets.push_back(&t);
    std::vector<std::string> order(contigs.begin(), contigs.end());
    cnv::Segments list(targets, values.data());
    list.setParameters(2, 10000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    list.prepare(true, false);
    // Held by value: a reference could follow the running totals and make the differences below
    // zero.
    const cnv::PermutationStats before = cnv::permutationStats();
    const long allocs = benchheap::gAllocs.load();
    list.segmentAll();
    // Read straight after segmentation, so calling and file writing do not count towards
    // allocations per permutation.
    const long segAllocs = benchheap::gAllocs.load() - allocs;
    list.callSegments(0.1, 2.0);
    list.writeResultFile(out, "bench", order);
    const cnv::PermutationStats& after = cnv::permutationStats();
    const long perms = after.permutations - before.permutations;
    printf("seg_s %.6f perm_s %.6f permutations %ld allocs_per_permutation %.6f segments %zu\n", since(t0),
           after.seconds - before.seconds, perms, perms ? (double)segAllocs / perms : 0.0, list.segments.size());
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && !strcmp(argv[1], "arc")) return arc(atoi(argv[2]));
    if (argc >= 4 && !strcmp(argv[1], "segment")) return segment(argv[2], argv[3]);
    fprintf(stderr, "usage: cnv_segment_bench arc N | segment IN.cnr OUT.seg\n");
    return 2;
}
