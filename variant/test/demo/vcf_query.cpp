// Prints the records of an indexed VCF that overlap each region of a list:
//   vcf_query FILE REGIONS   (REGIONS: "chrom<TAB>beg<TAB>end" lines, 1-based
//                             inclusive, or "chrom:beg-end")
//   vcf_query FILE chrom:beg-end ...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/VCFCache.h"

// Accepts either form of a region and leaves beg and end as written, 1-based; the caller checks
// their range. Returns false unless both numbers parse.
static bool parseRegion(const char* s, std::string& chrom, unsigned long& beg, unsigned long& end) {
    const char* tab = strchr(s, '\t');
    if (tab) {
        chrom.assign(s, tab);
        return sscanf(tab + 1, "%lu\t%lu", &beg, &end) == 2;
    }
    // Splits at the last colon, so a contig name may hold colons itself: "a:b:5-9" gives contig
    // "a:b" and 5 to 9.
    const char* colon = strrchr(s, ':');
    if (!colon) return false;
    chrom.assign(s, colon);
    return sscanf(colon + 1, "%lu-%lu", &beg, &end) == 2;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FILE (REGIONS_FILE | chrom:beg-end ...)\n", argv[0]);
        return 2;
    }
    std::vector<std::string> regions;
    // An argument with a colon is taken as a region without trying to open it. A file that cannot
    // be opened is also treated as a region, and then reported as a bad one.
    FILE* rf = strchr(argv[2], ':') ? nullptr : fopen(argv[2], "r");
    if (rf) {
        char line[4096];
        while (fgets(line, sizeof line, rf)) {
            line[strcspn(line, "\r\n")] = 0;
            if (line[0] && line[0] != '#') regions.push_back(line);
        }
        fclose(rf);
    } else {
        for (int i = 2; i < argc; ++i) regions.push_back(argv[i]);
    }
    try {
        VCFCache cache(argv[1], GenomeIndex::Param());
        std::vector<const VCFCache::Event*> evs;
        std::string out;
        for (const std::string& r : regions) {
            std::string chrom;
            unsigned long beg, end;
            // A beg of 0 must be refused here, as beg - 1 below would wrap round to a huge value.
            if (!parseRegion(r.c_str(), chrom, beg, end) || beg == 0 || end < beg) {
                fprintf(stderr, "bad region %s\n", r.c_str());
                return 2;
            }
            cache.setContig(chrom.c_str());
            // Turns 1-based inclusive into 0-based half-open: 5-9 becomes [4, 9). The same
            // interval goes to advance() and then to fetch().
            cache.advance(Locus(beg - 1), Locus(end));
            evs.clear();
            cache.fetch(Locus(beg - 1), Locus(end), evs);
            for (const VCFCache::Event* e : evs) {
                out.clear();
                // Columns up to FORMAT are NUL-separated; give back the tabs.
                const char* p = e->line;
                // At most 2 + 8 = 10 pieces are joined: the nine columns through FORMAT, then what
                // follows as a single piece.
                for (int c = 0; c < 2 + std::min(e->ncols, 8); ++c) {
                    if (c) out += '\t';
                    out += p;
                    p += strlen(p) + 1;
                }
                out += '\n';
                fwrite(out.data(), 1, out.size(), stdout);
            }
        }
    } catch (const Exception& e) {
        fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
