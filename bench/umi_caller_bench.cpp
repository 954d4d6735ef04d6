// UMI consensus caller over every family of a 2,000x fixture: records with
// error-model qualities and BI/BD at 1 thread (against samtools consensus
// -m simple -a over the same reads, timed by the script) and at 8 threads
// (one task per batch of families); heap calls per family once the
// thread's workspace is warm; likelihood products on the workspace's
// aligned rows against a scalar loop; single-read groups per second.
//
// "write DIR" writes the fixture as DIR/fam.sam and exits; "PEER_S" runs
// the measurements and prints "what ours_s peer_s ratio" lines.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/umi/UmiCaller.h"
#include "bench_heap.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"
#include "umi_fixture.h"

using namespace UMI_MODEL;
using namespace umibench;

namespace {

double wallNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// One family's consensus into a reused list; the records are freed at once.
inline void consensusOf(const UMIConsensusCaller& caller, Family& f, std::deque<bam1_t*>& out, ConsensusCounts& st) {
    caller.callConsensus("UMI-x", UMIConsensusCaller::noWindow(), f.reads, nullptr, out, st, nullptr);
    for (bam1_t* b : out) bam1_destroy(b);
    out.clear();
}

} // namespace

int main(int argc, char** argv) {
    int status;
    if (writeFixtureIfAsked(argc, argv, status)) return status;
    const double peer = argc > 1 ? atof(argv[1]) : 0;
    std::vector<Family> fams = makeFixture(nullptr);

    UMIModelParam mp;
    UMIBaseErrorModel baseModel(mp);
    UMIIndelErrorModel indelModel(mp);
    const double rate = 1e-3, indel[4] = {1e-4, 0.25, 2e-4, 0.2};
    baseModel.setSingleModel(&rate, 1);
    indelModel.setSingleModel(indel, 4);
    UMIParam param;
    param.mode = 2;
    param.min_base_qual = 10;
    param.prepare();
    const UMIConsensusCaller caller(param, &baseModel, &indelModel);

    std::deque<bam1_t*> out;
    ConsensusCounts st;
    for (Family& f : fams) consensusOf(caller, f, out, st);  // warm-up
    double one = 1e9;
    long allocs = 0;
    for (int r = 0; r < 3; ++r) {
        const long a0 = benchheap::gAllocs.load();
        const double t0 = cpuNow();
        for (Family& f : fams) consensusOf(caller, f, out, st);
        one = std::min(one, cpuNow() - t0);
        allocs = benchheap::gAllocs.load() - a0;
    }
    printf("umi_consensus_1thread_vs_samtools_consensus %.3f %.3f %.2f\n", one, peer, peer > 0 ? one / peer : 0);

    // Eight threads, one task per batch of families (wall time against the
    // same loop on one thread).
    auto run = [&](int threads) {
        std::atomic<size_t> next{0};
        const size_t batch = 64;
        const double t0 = wallNow();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                std::deque<bam1_t*> o;
                ConsensusCounts s;
                for (size_t b; (b = next.fetch_add(batch)) < fams.size();)
                    for (size_t i = b; i < std::min(fams.size(), b + batch); ++i) consensusOf(caller, fams[i], o, s);
            });
        for (std::thread& t : pool) t.join();
        return wallNow() - t0;
    };
    double w1 = 1e9, w8 = 1e9;
    for (int r = 0; r < 3; ++r) {
        w1 = std::min(w1, run(1));
        w8 = std::min(w8, run(8));
    }
    printf("umi_consensus_8threads_vs_1thread %.3f %.3f %.2f\n", w8, w1, w1 / w8);
    fprintf(stderr, "# 8 threads: %.2fx the speed of 1 (wall, best of 3)\n", w1 / w8);
    fprintf(stderr, "# warm pass: %ld heap calls over %zu families (%.3f per family)\n", allocs, fams.size(),
            (double)allocs / (double)fams.size());

    // Groups of one read through the translation table.
    std::vector<Family> singles(fams.size());
    for (size_t i = 0; i < fams.size(); ++i) singles[i].reads.push_back(fams[i].reads[0]);
    for (Family& f : singles) consensusOf(caller, f, out, st);
    double ts = 1e9;
    for (int r = 0; r < 3; ++r) {
        const double t0 = cpuNow();
        for (Family& f : singles) consensusOf(caller, f, out, st);
        ts = std::min(ts, cpuNow() - t0);
    }
    printf("umi_single_read_groups_per_s %.3f %.0f %.0f\n", ts, (double)singles.size() / ts,
           (double)singles.size() / ts);

    // Rows of deep columns: the model's products on aligned rows against a
    // scalar loop over the same lookups.
    const auto& bm = dynamic_cast<const SimpleBaseErrorModelWithLookupTable&>(*caller.getBaseModel(fams[0].reads));
    double ours, plain;
    if (!timeRows(bm, UMIConsensusCaller::workspace().likelihoods(4096 * 4), ours, plain)) return 1;
    printf("aligned_rows_vs_scalar %.3f %.3f %.2f\n", ours, plain, ours / plain);
    return 0;
}
