// Read preparation of the long-read caller (clips, homopolymer errors, mate
// links, long inserts and soft clips, anchors: every cleaning on) against
// the assembly of the same region, over every active region of D1's two
// read stretches, one thread. Prints the median and 99th percentile of
// preparation / assembly per region, both totals, and the heap allocations
// of the preparation once warm (per region and per clip); then the same
// regions assembled on 8 threads against 1, and each region's assembly
// with this caller's defaults (mode 8) against the haplotype caller's with
// --assemble_mode 8:
// median, 99th percentile and total of the times, and the heap peak of a
// region's assembly. Built with BENCH_HEAP_NO_HOOKS it prints the times only,
// else the preparation figures and the heap peaks.
// Usage: corvane_prep_bench DATA_DIR
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/RegionAssembly.h"
#include "algo/vcall/corvane/Corvane.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

#include "bench_heap.h"

namespace {

using benchheap::Clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::string data = argc > 1 ? argv[1] : "../shared/data";
    FAHandle fa((data + "/ref/ref.fa.gz").c_str());
    std::vector<BAMHandle*> inputs{BAMHandle::create((data + "/D1/D1.bam").c_str(), nullptr, 1)};
    std::vector<ReadGroupModifier*> modifiers;
    ReadCache cache(inputs, modifiers);
    AlgoContext ctx;
    ctx.reference = &fa;
    ctx.readCache = &cache;
    ctx.commandLine = "driver -i D1.bam";
    std::vector<std::string> args{"Corvane", "--trim_str_errors", "1", "--trim_large_insert", "30",
                                  "--anchor_thresh", "10", "/tmp/corvane_prep_bench.vcf"};
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(&a[0]);
    av.push_back(nullptr);
    std::unique_ptr<Corvane> stage(new Corvane(ctx, int(args.size()), av.data()));
    // This caller with its defaults and the haplotype caller with the same
    // assembler, on the regions of the stage above.
    std::vector<std::string> dfArgs{"Corvane", "/tmp/corvane_prep_bench_df.vcf"};
    std::vector<std::string> hpArgs{"Haplotyper", "--assemble_mode", "8", "/tmp/corvane_prep_bench_hp.vcf"};
    std::vector<char*> dv, hv;
    for (std::string& a : dfArgs) dv.push_back(&a[0]);
    for (std::string& a : hpArgs) hv.push_back(&a[0]);
    dv.push_back(nullptr);
    hv.push_back(nullptr);
    std::unique_ptr<Corvane> dfStage(new Corvane(ctx, int(dfArgs.size()), dv.data()));
    std::unique_ptr<Haplotyper> hpStage(new Haplotyper(ctx, int(hpArgs.size()), hv.data()));
    // Per region: this caller's assembly and the haplotype caller's of the
    // same region, their ratio (best of 3 each), heap peaks above the start.
    benchheap::Stats cvAsm, hpAsm, asmRatio;
    long cvPeak = 0, hpPeak = 0;
    auto timed = [](Haplotyper::Engine& e, Haplotyper::AssemblyTask& task, long& peak) {
        double best = 1e9;
        for (int k = 0; k < 3; ++k) {
            const long live = benchheap::gLive.load();
            benchheap::gPeak.store(live);
            const auto t0 = Clock::now();
            e.assembleTask(task);
            best = std::min(best, seconds(t0, Clock::now()));
            peak = std::max(peak, benchheap::gPeak.load() - live);
        }
        return best;
    };

    struct Stretch {
        const char* contig;
        Locus start, end;
    } stretches[] = {{"chr20_10M", 1500000, 1700000}, {"ecoli_MG1655", 2000000, 2200000}};
    benchheap::Stats ratio, prepTimes, asmTimes;
    double prepTotal = 0, asmTotal = 0;
    long warmAllocations = 0, clips = 0;
    size_t regions = 0;
    std::vector<std::unique_ptr<Haplotyper::Engine>> engines;
    std::vector<Haplotyper::AssemblyTask*> tasks;
    // A stretch's regions assembled again on 1 and on 8 threads (best of
    // 3), while the cache still holds their reads.
    auto wall = [&tasks](int threads) {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            std::atomic<size_t> next{0};
            const auto t0 = Clock::now();
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&]() {
                    for (size_t i; (i = next.fetch_add(1)) < tasks.size();) assembleRegion(*tasks[i]);
                });
            for (std::thread& th : pool) th.join();
            best = std::min(best, seconds(t0, Clock::now()));
        }
        return best;
    };
    double t1 = 0, t8 = 0;
    for (const Stretch& s : stretches) {
        tasks.clear();
        ctx.contig = cache.setContig(s.contig);
        ctx.shard.contig = s.contig;
        ctx.shard.start = s.start;
        ctx.shard.end = s.end;
        std::unique_ptr<Haplotyper::Engine> engine(static_cast<Haplotyper::Engine*>(stage->newEngine(ctx)));
        engine->init();
        cache.load(s.start - 1000, s.end + 1000);
        engine->scanLoci(s.start, s.end);
        engine->tracker.flush(s.end);
        unsigned rs = 0, re = 0;
        std::vector<Interval> pieces;
        while (engine->tracker.popRegion(rs, re, 50, unsigned(engine->param.max_region_size))) {
            splitByIntervals(ctx.shard, Interval(s.contig, rs, re), engine->param.max_region_size, pieces);
            for (const Interval& piece : pieces) engine->addRegion(piece);
        }
        for (auto& task : engine->pendingTasks) {
            if (task->region.start >= task->region.end) continue;
            // The task's clips are made again: the first round warms the
            // thread's buffers, the best of three is timed.
            engine->prepareClips(*task);
            double prep = 1e9;
            for (int k = 0; k < 3; ++k) {
                const long before = benchheap::gAllocs.load();
                const auto t0 = Clock::now();
                engine->prepareClips(*task);
                prep = std::min(prep, seconds(t0, Clock::now()));
                if (k == 2) warmAllocations += benchheap::gAllocs.load() - before;
            }
            clips += long(task->clips.size());
            const auto t0 = Clock::now();
            engine->assembleTask(*task);
            const double assembly = seconds(t0, Clock::now());
            tasks.push_back(task.get());
            prepTotal += prep;
            asmTotal += assembly;
            prepTimes.add(prep);
            asmTimes.add(assembly);
            if (assembly > 0) ratio.add(prep / assembly);
            ++regions;
        }
        t1 += wall(1);
        t8 += wall(8);
        // Both engines scan the stretch too (their depths choose the
        // pruning), then take the regions above.
        std::unique_ptr<Haplotyper::Engine> df(static_cast<Haplotyper::Engine*>(dfStage->newEngine(ctx)));
        std::unique_ptr<Haplotyper::Engine> hp(static_cast<Haplotyper::Engine*>(hpStage->newEngine(ctx)));
        for (Haplotyper::Engine* e : {df.get(), hp.get()}) {
            e->init();
            e->scanLoci(s.start, s.end);
        }
        for (Haplotyper::AssemblyTask* task : tasks) {
            df->addRegion(task->region);
            hp->addRegion(task->region);
            const double c = timed(*df, *df->pendingTasks.back(), cvPeak);
            const double h = timed(*hp, *hp->pendingTasks.back(), hpPeak);
            cvAsm.add(c);
            hpAsm.add(h);
            if (h > 0) asmRatio.add(c / h);
        }
        for (Haplotyper::Engine* e : {df.get(), hp.get()}) {
            for (auto& task : e->pendingTasks) cache.giveBack(task->reads);
            e->pendingTasks.clear();
        }
        df.reset();
        hp.reset();
        for (auto& task : engine->pendingTasks) cache.giveBack(task->reads);
        engine->pendingTasks.clear();
        engines.push_back(std::move(engine));
    }
#ifdef BENCH_HEAP_NO_HOOKS
    printf("assembly_t8_vs_t1 %.3f %.3f %.3f\n", t8, t1, t8 / t1);
    printf("# assembly parallel efficiency 1 -> 8 threads: %.2f\n", t1 / (8 * t8));
    // The ratio columns of the median and 99th-percentile lines are those of
    // the per-region ratios.
    printf("assembly_vs_haplotyper_median_region %.6f %.6f %.3f\n", cvAsm.at(0.5), hpAsm.at(0.5), asmRatio.at(0.5));
    printf("assembly_vs_haplotyper_p99_region %.6f %.6f %.3f\n", cvAsm.at(0.99), hpAsm.at(0.99), asmRatio.at(0.99));
    printf("assembly_vs_haplotyper_total %.3f %.3f %.3f\n", cvAsm.total(), hpAsm.total(),
           cvAsm.total() / hpAsm.total());
#else
    const double median = ratio.at(0.5), p99 = ratio.at(0.99);
    // The ratio column is the median of the per-region ratios.
    printf("read_prep_vs_assembly_median_region %.6f %.6f %.3f\n", prepTimes.at(0.5), asmTimes.at(0.5), median);
    printf("read_prep_vs_assembly_total %.3f %.3f %.3f\n", prepTotal, asmTotal, prepTotal / asmTotal);
    printf("# %zu regions, %ld clips; preparation / assembly per region: median %.3f, p99 %.3f\n", regions, clips,
           median, p99);
    printf("# preparation once warm: %ld heap allocations over %zu regions and %ld clips\n", warmAllocations,
           regions, clips);
    printf("assembly_heap_peak_mb_vs_haplotyper %.3f %.3f %.3f\n", cvPeak / 1048576.0, hpPeak / 1048576.0,
           double(cvPeak) / double(std::max(hpPeak, 1L)));
#endif
    engines.clear();
    for (BAMHandle* h : inputs) delete h;
    return 0;
}
