// Region queries through the VCF range reader with the tabix index loaded
// whole or lazily: prints the records found (as vcf_query does) and, on
// standard error, "records N maxrss_kb K load_s L".
//   tabix_lazy_bench FILE.vcf.gz REGIONS lazy coarse
// REGIONS: "chrom<TAB>beg<TAB>end" lines, 1-based inclusive, in walk order.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/VCFCache.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s FILE.vcf.gz REGIONS lazy coarse\n", argv[0]);
        return 2;
    }
    struct Region { std::string chrom; unsigned long beg, end; };
    std::vector<Region> regions;
    FILE* rf = fopen(argv[2], "r");
    if (!rf) {
        perror(argv[2]);
        return 2;
    }
    char line[4096], chrom[1024];
    unsigned long b, e;
    while (fgets(line, sizeof line, rf))
        if (sscanf(line, "%1023s %lu %lu", chrom, &b, &e) == 3 && b > 0 && e >= b) regions.push_back({chrom, b, e});
    fclose(rf);
    GenomeIndex::Param param;
    param.lazyLoad = uint8_t(atoi(argv[3]));
    param.coarse = uint8_t(atoi(argv[4]));
    long records = 0;
    double loadTime = 0;
    try {
        double t0 = wall_seconds();
        VCFCache cache(argv[1], param);
        loadTime = wall_seconds() - t0;
        std::vector<const VCFCache::Event*> evs;
        std::string out;
        for (const Region& r : regions) {
            cache.setContig(r.chrom.c_str());
            cache.advance(Locus(r.beg - 1), Locus(r.end));
            evs.clear();
            cache.fetch(Locus(r.beg - 1), Locus(r.end), evs);
            for (const VCFCache::Event* ev : evs) {
                out.clear();
                const char* p = ev->line;
                for (int c = 0; c < 2 + std::min(ev->ncols, 8); ++c) {
                    if (c) out += '\t';
                    out += p;
                    p += strlen(p) + 1;
                }
                out += '\n';
                fwrite(out.data(), 1, out.size(), stdout);
                ++records;
            }
        }
    } catch (const Exception& ex) {
        fputs(ex.what(), stderr);
        return 1;
    }
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    fprintf(stderr, "records %ld maxrss_kb %ld load_s %.3f\n", records, ru.ru_maxrss, loadTime);
    return 0;
}
