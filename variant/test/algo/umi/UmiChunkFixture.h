#ifndef TEST_ALGO_UMI_UMICHUNKFIXTURE_H
#define TEST_ALGO_UMI_UMICHUNKFIXTURE_H

// Chunk files of UMI-tagged reads sorted by tag, made from the deep training
// fixture: its records renamed to fixed-width names (so byte and natural
// name orders agree), dealt record by record into runs, each run sorted with
// `samtools sort -n -t RX` and the runs joined one after another into one
// chunk file by our BAM writer, with the run offsets.

#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/UmiTrainingFixture.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMImpl.h"
#include "readdata/ChunkFiles.h"
#include "readdata/bam1.h"

namespace umichunk {

struct Chunks {
    std::vector<std::string> runBams;
    MultiChunkFileInfo file;
};

// untagEvery > 0: every untagEvery-th record loses its RX tag.
inline Chunks make(const std::string& dir, const std::string& bam, int nRuns, const std::string& name,
                   int untagEvery = 0) {
    Chunks c;
    const std::string prefix = dir + "/" + name + "_run";
    testutil::peer("samtools view -h '" + bam + "' | awk -F'\\t' -v n=" + std::to_string(nRuns) + " -v p='" + prefix +
                       "' -v u=" + std::to_string(untagEvery) +
                       " '/^@/ { for (i = 0; i < n; i++) print > (p i \".sam\"); next }"
                       " { split($1, a, \"_\"); sub(/^m/, \"\", a[1]); $1 = sprintf(\"m%07d_%s\", a[1], a[2]); k++;"
                       " line = $1; for (i = 2; i <= NF; i++) if (!(u > 0 && k % u == 0 && $i ~ /^RX:Z:/))"
                       " line = line \"\\t\" $i; print line > (p (k % n) \".sam\") }' && echo ok");
    for (int i = 0; i < nRuns; ++i) {
        const std::string run = prefix + std::to_string(i);
        testutil::peer("samtools sort -n -t RX -o '" + run + ".bam' '" + run + ".sam' && echo ok");
        c.runBams.push_back(run + ".bam");
    }
    c.file.first = dir + "/" + name + ".bam";
    std::unique_ptr<BAMHandle> first(BAMHandle::create(c.runBams[0].c_str(), nullptr, 0));
    BAMImpl out(c.file.first.c_str());
    out.open("w1");
    out.setHeader(first->header());
    out.writeHeader();
    out.setHeader(nullptr);
    for (const std::string& r : c.runBams) {
        c.file.second.push_back((uint64_t)out.tell());
        std::unique_ptr<BAMHandle> in(BAMHandle::create(r.c_str(), nullptr, 0));
        bam1_t* b = nullptr;
        while (in->bam_read1(b) > 0) out.write(b);
        if (b) bam1_destroy(b);
    }
    c.file.second.push_back((uint64_t)out.tell());
    out.close();
    return c;
}

// The deep fixture at a small size: one window, about 1,600 records.
inline umitrain::Fixture smallDeep(const std::string& dir, bool duplex, uint32_t seed = 7) {
    umitrain::Options o;
    o.windows = 2;
    o.windowLen = 700;
    o.depth = 300;
    o.duplex = duplex;
    o.seed = seed;
    return umitrain::make(dir, duplex ? "duplex.bam" : "simplex.bam", o);
}

}  // namespace umichunk

#endif
