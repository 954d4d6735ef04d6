// Timing driver for bench/cram.sh:
//   cram_bench decode FILE.cram REF N     all records on N threads and the
//                                         calling thread, as `samtools view -@N`
//                                         decodes on N threads beside its main
//                                         one (one clone each, taking the next
//                                         container when free), prints the count
//   cram_bench regions FILE.cram REF LIST one fetch per line "contig:b-e" or
//                                         "*", prints the summed counts
//   cram_bench m5 REF                     "name md5" of every contig
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/HeapTuning.h"
#include "readdata/BAMHandle.h"
#include "readdata/CramIndex.h"
#include "readdata/CramRef.h"
#include "readdata/CramRefTable.h"
#include "readdata/FAHandle.h"
#include "readdata/bam1.h"

namespace {

// The file is cut at container starts into stretches of about equal
// container count; each clone reads its stretch from its first slice on, so every slice
// is decoded once.
int decode(const char* path, const char* refPath, int n) {
    FAHandle ref(refPath);
    std::unique_ptr<BAMHandle> h(BAMHandle::create(path, &ref, 1));
    CramIndex* index = dynamic_cast<CramIndex*>(h->index());
    if (!index || !index->isCrai()) return fprintf(stderr, "%s: needs a .crai\n", path), 1;
    // Container offsets and their slice counts, in file order.
    std::map<int64_t, int> slices;
    for (const CramIndexEntry& e : index->entries())
        slices[e.containerOffset] = std::max(slices[e.containerOffset], e.ordinal + 1);
    std::vector<uint64_t> starts;
    for (const auto& kv : slices) starts.push_back((uint64_t)kv.first << 16);
    // One stretch per container, taken by whichever thread is free next:
    // containers differ in cost, a fixed deal leaves threads idle.
    const int k = (int)starts.size();
    std::vector<uint64_t> cut;
    for (int i = 0; i < k; ++i) cut.push_back(starts[starts.size() * (size_t)i / (size_t)k]);
    cut.push_back(~0ULL);
    // The calling thread decodes too (reader n) instead of waiting.
    const int readers = n + 1;
    std::vector<long long> counts((size_t)readers, 0);
    std::vector<std::unique_ptr<BAMHandle>> clones;
    for (int i = 0; i < readers; ++i) clones.emplace_back(h->clone());
    std::vector<std::thread> threads;
    std::atomic<int> nextStretch{0};
    auto work = [&](int i) {
        BAMHandle* c = clones[(size_t)i].get();
        bam1_t* b = nullptr;
        // Counted locally: neighbouring counters share a cache line.
        long long count = 0;
        for (int s; (s = nextStretch.fetch_add(1)) < k;) {
            if (c->seek((int64_t)cut[(size_t)s]) < 0) break;
            // The stretch ends once the next record would come from the
            // next stretch's container: checked before decoding it.
            const int64_t next = (int64_t)(cut[(size_t)s + 1] >> 16);
            // The position only changes between slices: looked up once
            // per slice, not per record.
            int64_t last = -1;
            for (;;) {
                const int64_t t = c->tell();
                if (t != last) {
                    last = t;
                    const int64_t container = t >> 16;
                    if (container >= next) break;
                    auto it = slices.find(container);
                    if (it != slices.end() && (t & 0xffff) >= it->second && std::next(it) != slices.end() &&
                        std::next(it)->first >= next)
                        break;
                }
                if (c->bam_read1(b) <= 0) break;
                ++count;
            }
        }
        counts[(size_t)i] = count;
        bam1_destroy(b);
    };
    for (int i = 0; i < n; ++i) threads.emplace_back(work, i);
    work(n);
    for (std::thread& t : threads) t.join();
    long long total = 0;
    for (long long c : counts) total += c;
    printf("%lld\n", total);
    return 0;
}

int m5(const char* refPath) {
    FAHandle ref(refPath);
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    ref.getContigs(contigs, names);
    std::string header;
    for (const Contig& c : contigs) header += std::string("@SQ\tSN:") + c.name + "\tLN:" + std::to_string(c.length) + "\n";
    CramRefTable table(CramRef::forReference(&ref));
    table.load(CramRefTable::sqTargets(header));
    std::string why;
    if (table.addSqChecksums(header, why) < 0) return fprintf(stderr, "%s\n", why.c_str()), 1;
    fputs(header.c_str(), stdout);
    CramRef::drop(&ref);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The heap set up as the driver sets it.
    tuneHeapForThreads();
    try {
        if (argc == 5 && !strcmp(argv[1], "decode")) return decode(argv[2], argv[3], atoi(argv[4]));
        if (argc == 3 && !strcmp(argv[1], "m5")) return m5(argv[2]);
    } catch (const Exception& e) {
        fprintf(stderr, "%s", e.what());
        return 1;
    }
    fprintf(stderr, "usage: cram_bench decode CRAM REF N | m5 REF\n");
    return 2;
}
