// markDuplicates over a whole BAM, each contig one window, far mates from a
// LocusCollector file of the same input; one thread, no output. Prints the
// seconds of decode plus marking, the number of duplicates and, from a
// counting allocator, the allocations made inside markDuplicates per read.
// Usage: markdup_bench in.bam score.txt.gz

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/dedup/MarkDuplicates.h"
#include "algo/dedup/MateInfoByVcf.h"
#include "readdata/BAMHandle.h"
#include "readdata/GenomeIndex.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroupModifier.h"

static std::atomic<long> g_allocs{0};
void* operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s in.bam score.txt.gz\n", argv[0]);
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<BAMHandle> bam(BAMHandle::create(argv[1], nullptr, 1));
    std::vector<BAMHandle*> inputs{bam.get()};
    std::vector<ReadGroupModifier*> mods;
    ReadCache cache(inputs, mods);
    const ReadFileHeader& header = *cache.getHeader();
    std::vector<int32_t> rgLibrary;
    std::vector<std::string> names;
    std::map<std::string, int32_t> byName;
    buildLibraryIndex(header, rgLibrary, names, byName);
    std::vector<LibraryDupStat> stats(std::max<size_t>(1, names.size()), LibraryDupStat(DS_COUNT, 0));
    std::vector<Histogram> hists(stats.size(), Histogram(1, 1, 1000));
    VCFCache vc(argv[2], GenomeIndex::Param());
    MateInfoByVcf mates;
    DedupParams params;
    params.pair_start_dist_thr = 600;
    params.clip = 1;
    AlgoContext ctx;
    ctx.readCache = &cache;
    size_t dupCount = 0, readCount = 0;
    long markAllocs = 0;
    std::vector<Read*> dups;
    std::list<Read*> reads;
    std::vector<const VCFCache::Event*> events;
    for (const Contig& c : header.getContigs()) {
        cache.setContig(c.name);
        cache.load(0, Interval::kContigEnd);
        cache.fetch(0, Interval::kContigEnd, 0, reads);
        vc.setContig(c.name);
        vc.advance(0, Interval::kContigEnd);
        events.clear();
        vc.fetch(0, Interval::kContigEnd, events);
        mates.load(events, nullptr);
        dups.clear();
        const long before = g_allocs.load();
        markDuplicates(params, ctx, &mates, 0, 0, INT32_MAX, reads, 0x20B04, dups, rgLibrary, stats, 100, hists,
                       nullptr);
        markAllocs += g_allocs.load() - before;
        dupCount += dups.size();
        readCount += reads.size();
        cache.giveBack(reads);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.3f %zu %.5f\n", s, dupCount, readCount ? (double)markAllocs / readCount : 0.0);
    return 0;
}
