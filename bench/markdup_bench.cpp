// markDuplicates over a whole BAM at one thread, no output, far mates from a
// LocusCollector file of the same input. Prints the seconds of decode plus
// marking, the number of duplicates and, from a counting allocator, the
// allocations made inside markDuplicates per read.
// Mode "contig" (the default) marks each contig as one window. Mode "step"
// streams each contig in 1000-base steps with the Dedup stage's default
// windows (reads 1200 bases behind, 600 ahead), as that stage drives it, so
// the reads of only one window are held; each duplicate is counted in the
// step that writes it. "step=N" joins the steps into windows of N bases, as
// the stage's --step_size N does (N a multiple of 1000).
// Usage: markdup_bench in.bam score.txt.gz [contig|step|step=N]

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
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
    const bool stepped = argc == 4 && !strncmp(argv[3], "step", 4) && (!argv[3][4] || argv[3][4] == '=');
    const long window = stepped && argv[3][4] ? atol(argv[3] + 5) : 1000;
    if (argc < 3 || argc > 4 || (argc == 4 && !stepped && strcmp(argv[3], "contig")) || window < 1000 ||
        window % 1000) {
        fprintf(stderr, "usage: %s in.bam score.txt.gz [contig|step|step=N]\n", argv[0]);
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
    double markSeconds = 0;
    std::vector<Read*> dups;
    std::list<Read*> reads;
    std::vector<const VCFCache::Event*> events;
    auto mark = [&](int32_t countStart, int32_t from, int32_t to) {
        dups.clear();
        const long before = g_allocs.load();
        const auto m0 = std::chrono::steady_clock::now();
        markDuplicates(params, ctx, &mates, countStart, from, to, reads, 0x20B04, dups, rgLibrary, stats, 100, hists,
                       nullptr);
        markSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
        markAllocs += g_allocs.load() - before;
    };
    const Locus step = (Locus)window, behind = 1200, ahead = 600;
    for (const Contig& c : header.getContigs()) {
        cache.setContig(c.name);
        vc.setContig(c.name);
        if (!stepped) {
            cache.load(0, Interval::kContigEnd);
            cache.fetch(0, Interval::kContigEnd, 0, reads);
            vc.advance(0, Interval::kContigEnd);
            events.clear();
            vc.fetch(0, Interval::kContigEnd, events);
            mates.load(events, nullptr);
            mark(0, 0, INT32_MAX);
            dupCount += dups.size();
            readCount += reads.size();
            cache.giveBack(reads);
            continue;
        }
        // The walk of one whole-contig shard: load, fetch, mark, count the
        // reads each step writes.
        const Locus len = (Locus)c.length;
        Locus lo = 0;
        for (Locus s = 0; s < len; s += step) {
            const Locus e = std::min(s + step, len);
            const bool last = e >= len;
            cache.load(lo, last ? Interval::kContigEnd : e);
            lo = e > behind ? e - behind : 0;
            const Locus from = s > behind ? s - behind : 0;
            const Locus to = last ? Interval::kContigEnd : e;
            cache.giveBack(reads);
            cache.fetch(from, to, 0, reads);
            Locus vfrom = from;
            if (!reads.empty()) vfrom = std::min(vfrom, reads.front()->pos);
            vc.advance(vfrom, to);
            events.clear();
            vc.fetch(vfrom, to, events);
            mates.load(events, nullptr);
            const Locus lower = s > ahead ? s - ahead : 0;
            const Locus upper = last ? Interval::kContigEnd : (e > ahead ? e - ahead : 0);
            if (upper <= lower) continue;
            const int32_t lo32 = (int32_t)lower, up32 = upper > (Locus)INT32_MAX ? INT32_MAX : (int32_t)upper;
            mark(lo32, lo32, up32);
            std::sort(dups.begin(), dups.end());
            for (Read* r : reads) {
                const Locus cover = r->end > r->pos ? r->end : r->pos + 1;
                if (r->pos < lower || r->pos >= upper || cover <= lower) continue;
                ++readCount;
                if (std::binary_search(dups.begin(), dups.end(), r)) ++dupCount;
            }
        }
        cache.giveBack(reads);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.3f %zu %.5f %.3f\n", s, dupCount, readCount ? (double)markAllocs / readCount : 0.0, markSeconds);
    return 0;
}
