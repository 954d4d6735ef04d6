// UMI consensus frame over the families of a deep fixture: column counting,
// consensus operations and CIGAR, then base and indel observations of every
// family, against samtools depth -a over the same reads (the script times
// that); heap calls per family once the per-thread buffers are warm; the
// likelihood-row product of the models against a scalar loop.
//
// "write DIR" writes the fixture as DIR/fam.sam and exits; without
// arguments it rebuilds the same fixture in memory and prints
// "what ours_s peer_s ratio" lines (peer filled in by the script).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiDatum.h"
#include "algo/umi/UmiObservations.h"
#include "bench_heap.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"
#include "umi_fixture.h"

using namespace UMI_MODEL;
using namespace umibench;

namespace {

// Scratch of the frame, reused family after family as the consensus does.
struct Work {
    ReadArray reads;
    SoftClipList clips;
    std::vector<ColumnCount> cols;
    InsertionSupportMap ins;
    InsertionSet chosen;
    std::vector<uint8_t> raw;
    std::vector<uint32_t> cigar;
    std::vector<double> lik, ilik;
    std::vector<int32_t> counts, icounts;
};

long gCollectorAllocs = 0;

void frameAndObserve(const Family& f, Work& w, const RepAwareErrorModel& base, RepAwareErrorModel& indel,
                     bool observe = true) {
    w.reads.assign(f.reads.begin(), f.reads.end());
    w.clips.resize(f.reads.size());
    int64_t start = 1LL << 40, end = 0;
    for (size_t i = 0; i < f.reads.size(); ++i) {
        int h, t;
        f.reads[i]->getSoftClips(h, t);
        w.clips[i] = {h, t};
        start = std::min<int64_t>(start, (int64_t)f.reads[i]->pos - h);
        end = std::max<int64_t>(end, (int64_t)f.reads[i]->end + t);
    }
    w.ins.clear();
    w.chosen.clear();
    w.cigar.clear();
    w.reads.countColumns(w.clips, start, end, w.cols, w.ins);
    call_consensus_ops(w.reads, w.cols, w.ins, start, end, w.raw, w.chosen);
    build_consensus_cigar(w.raw, w.chosen, start, end, w.cigar);
    const int len = cigar_query_len((int)w.cigar.size(), w.cigar.data());
    if (len <= 0 || !observe) return;
    const int dim = indel.dim;
    w.lik.assign((size_t)len * 4, 1.0);
    w.counts.assign((size_t)len * 4, 0);
    w.ilik.assign((size_t)(len + 1) * dim, 1.0);
    w.icounts.assign(w.ilik.size(), 0);
    indel.initContext(0, len, nullptr);
    const long a0 = benchheap::gAllocs.load(std::memory_order_relaxed);
    collect_base_error_data(base, 0, f.reads, nullptr, w.clips, start, end, len, w.raw, w.cigar, w.chosen,
                            w.lik.data(), w.counts.data(), nullptr, false);
    collect_indel_error_data(indel, f.reads, nullptr, w.clips, start, end, len, w.raw, w.cigar, w.chosen,
                             w.ilik.data(), w.icounts.data(), nullptr, nullptr, nullptr, nullptr, nullptr, false);
    gCollectorAllocs += benchheap::gAllocs.load(std::memory_order_relaxed) - a0;
}

} // namespace

int main(int argc, char** argv) {
    int status;
    if (writeFixtureIfAsked(argc, argv, status)) return status;
    const double peer = argc > 1 ? atof(argv[1]) : 0;
    std::vector<Family> fams = makeFixture(nullptr);
    SimpleBaseErrorModelWithLookupTable bm;
    bm.init(0, true, 1e-3);
    IndelErrorModel im;
    const double ir[2] = {1e-4, 0.25}, dr[2] = {1e-4, 0.25};
    im.init(ir, dr, 10, nullptr);
    RepAwareErrorModel base, indel;
    base.defaultModel = &bm;
    base.dim = 4;
    base.initContext(0, 1 << 20, nullptr);
    indel.defaultModel = &im;
    indel.dim = im.dim;
    Work w;
    for (const Family& f : fams) frameAndObserve(f, w, base, indel);  // warm-up
    double best = 1e9;
    long allocs = 0, collectorAllocs = 0;
    for (int r = 0; r < 3; ++r) {
        gCollectorAllocs = 0;
        const long a0 = benchheap::gAllocs.load();
        const double t0 = cpuNow();
        for (const Family& f : fams) frameAndObserve(f, w, base, indel);
        best = std::min(best, cpuNow() - t0);
        allocs = benchheap::gAllocs.load() - a0;
        collectorAllocs = gCollectorAllocs;
    }
    double frameOnly = 1e9;
    for (int r = 0; r < 3; ++r) {
        const double t0 = cpuNow();
        for (const Family& f : fams) frameAndObserve(f, w, base, indel, false);
        frameOnly = std::min(frameOnly, cpuNow() - t0);
    }
    printf("umi_column_consensus_vs_depth %.3f %.3f %.2f\n", frameOnly, peer, peer > 0 ? frameOnly / peer : 0);
    printf("umi_frame_and_observations_vs_depth %.3f %.3f %.2f\n", best, peer, peer > 0 ? best / peer : 0);
    fprintf(stderr, "# warm pass over %zu families: %ld heap calls in the observation collectors; %ld in all "
                    "(the insertion maps of the column consensus)\n",
            fams.size(), collectorAllocs, allocs);
    // Likelihood rows of deep columns against a scalar loop.
    std::vector<double> a(4096 * 4);
    double ours, plain;
    if (!timeRows(bm, a.data(), ours, plain)) return 1;
    printf("likelihood_rows_vs_scalar %.3f %.3f %.2f\n", ours, plain, ours / plain);
    return 0;
}
