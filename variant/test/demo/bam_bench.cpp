// Timing driver for bench/bam_read.sh:
//   bam_bench decode FILE.bam           decodes every record, prints the count
//   bam_bench regions FILE.bam REGIONS  one fetch per line "contig:begin-end"
//                                       (1-based, inclusive) or "*", prints
//                                       the summed counts
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/bam1.h"

static int decode(const char* path) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(path, nullptr, 0));
    bam1_t* b = nullptr;
    long long n = 0;
    int r;
    while ((r = h->bam_read1(b)) > 0) ++n;
    bam1_destroy(b);
    if (r < 0) {
        fprintf(stderr, "Failed to read %s: %s\n", path, h->errorText());
        return 1;
    }
    printf("%lld\n", n);
    return 0;
}

// A CRAM input needs its reference; a BAM reads without one.
static int regions(const char* path, const char* list, const char* refPath) {
    std::unique_ptr<FAHandle> ref(refPath ? new FAHandle(refPath) : nullptr);
    std::unique_ptr<BAMHandle> h(BAMHandle::create(path, ref.get(), 1));
    const bam_header_t* hdr = h->header();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    std::ifstream in(list);
    std::string line;
    long long n = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        int tid = -1;
        unsigned long beg = 1, end = 0;
        if (line != "*") {
            size_t colon = line.rfind(':');
            std::string name = line.substr(0, colon);
            for (int i = 0; i < hdr->n_targets; ++i)
                if (name == hdr->target_name[i]) tid = i;
            if (tid < 0) {
                fprintf(stderr, "unknown contig %s\n", name.c_str());
                return 1;
            }
            end = hdr->target_len[tid];
            if (colon != std::string::npos) sscanf(line.c_str() + colon + 1, "%lu-%lu", &beg, &end);
        }
        fs->fetch(tid, (uint32_t)(beg - 1), (uint32_t)end);
        while (fs->next()) ++n;
    }
    printf("%lld\n", n);
    return 0;
}

int main(int argc, char** argv) {
    try {
        if (argc == 3 && !strcmp(argv[1], "decode")) return decode(argv[2]);
        if ((argc == 4 || argc == 5) && !strcmp(argv[1], "regions"))
            return regions(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    } catch (const Exception& e) {
        fprintf(stderr, "%s", e.what());
        return 1;
    }
    fprintf(stderr, "usage: bam_bench decode FILE.bam | regions FILE.bam|FILE.cram REGIONS [REF]\n");
    return 2;
}
