// Walks read inputs or a reference in windows, the way stages consume them,
// for benchmarks against the peer tools.
//   readcache_demo walk WINDOW BAM...   reads per contig through ReadCache
//   readcache_demo fasta WINDOW FASTA   bases per contig through FAHandle
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroupModifier.h"

// Opens every input, then goes through each contig of the cache's header in windows. The read
// count goes to stdout and the timings to stderr, so the two can be captured separately.
static int walk(Locus window, int n, char** paths) {
    // Declared before the cache, so the handles outlive it: locals are destroyed in reverse order,
    // and the list given to the cache holds plain pointers.
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> inputs;
    for (int i = 0; i < n; ++i) {
        owned.emplace_back(BAMHandle::create(paths[i], nullptr, 1));
        inputs.push_back(owned.back().get());
    }
    std::vector<ReadGroupModifier*> mods;
    ReadCache cache(inputs, mods);
    std::list<Read*> reads;
    long long delivered = 0, started = 0;
    // The clock starts once the inputs are open, so only the walk is timed.
    auto t0 = std::chrono::steady_clock::now();
    for (const Contig& c : cache.getHeader()->getContigs()) {
        cache.setContig(c.name);
        for (Locus b = 0; b < c.length; b += window) {
            // Testing the length left means b + window is computed only when it stays within the
            // contig. With length 2500 and window 1000, b = 2000 leaves 500, so e = 2500.
            Locus e = c.length - b < window ? c.length : b + window;
            cache.load(b, e);
            cache.giveBack(reads);  // keeps the list nodes, as a stage should
            delivered += cache.fetch(b, e, 0, reads);
            // A read at 950 that reaches past 1000 is delivered in both 1000-base windows, but is
            // counted only in the first, as 950 < 1000 in the second.
            for (const Read* r : reads)
                if (r->pos >= b) ++started;  // each read counted once, in its first window
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%lld\n", started);
    fprintf(stderr, "%lld reads, %lld deliveries, %.3f s, %.0f reads/s, %lld reads built\n", started, delivered, s,
            s > 0 ? started / s : 0.0, (long long)cache.readsBuilt());
    return 0;
}

static int fasta(Locus window, const char* path) {
    FAHandle fa(path);
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    fa.getContigs(contigs, index);
    // One window-sized buffer serves every fetch; no more than the k bytes reported by fetch() are
    // looked at.
    std::vector<char> buf(window);
    long long bases = 0, acgt = 0;
    for (const Contig& c : contigs)
        for (Locus b = 0; b < c.length; b += window) {
            int k = fa.fetch(c.name, b, b + window, buf.data());
            if (k < 0) return 1;
            bases += k;
            for (int i = 0; i < k; ++i) acgt += buf[i] != 'N';
        }
    printf("%lld %lld\n", bases, acgt);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s walk WINDOW BAM... | fasta WINDOW FASTA\n", argv[0]);
        return 2;
    }
    try {
        Locus window = (Locus)strtoul(argv[2], nullptr, 10);
        // A WINDOW that is not a number also parses as 0, and with a step of 0 the window loops
        // would not advance.
        if (window == 0) window = 1000;
        if (strcmp(argv[1], "walk") == 0) return walk(window, argc - 3, argv + 3);
        if (strcmp(argv[1], "fasta") == 0) return fasta(window, argv[3]);
    } catch (const Exception& e) {
        fprintf(stderr, "%s", e.what());
        return 1;
    }
    // An unknown mode ends here, with the same status as too few arguments.
    return 2;
}
