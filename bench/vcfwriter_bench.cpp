// Times a sharded VCF write: the clones writing shard temporary files, then
// the merge step appending them to the output. Prints seconds as
// "write_s merge_s direct_s".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "base/TimerStats.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"

// Builds all records in memory first, so that the timings cover writing and not generation. The
// same text is then written twice to the same output path: once directly by one writer, and once
// as shards by a clone whose temporary files the main writer merges. The shards are written one
// after another on this thread, so write_s is their sum, not a parallel time.
int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s out.vcf.gz records shards tmpdir\n", argv[0]);
        return 2;
    }
    std::string out = argv[1], tmpdir = argv[4];
    long n = atol(argv[2]);
    int shards = atoi(argv[3]);
    const uint32_t len = 200000000;
    std::mt19937 rng(1);
    std::string text;
    std::vector<size_t> ends;
    std::vector<uint32_t> pos;
    uint32_t p = 0;
    for (long i = 0; i < n; ++i) {
        // Gaps run from 1 to 400000000 / n, so positions never pass the contig length declared
        // below; n = 1000000 gives gaps of 1 to 400 and an end near 200000000.
        p += 1 + rng() % (2 * len / n);
        char buf[256];
        int k = snprintf(buf, sizeof buf, "chr1\t%u\trs%ld\tA\tG\t%u\tPASS\tDP=%u;AF=0.%03u\tGT:DP\t0/1:%u\n", p + 1, i,
                         rng() % 100, rng() % 80, rng() % 1000, rng() % 60);
        text.append(buf, k);
        // Record i occupies the bytes from ends[i - 1] (0 for the first) up to ends[i].
        ends.push_back(text.size());
        pos.push_back(p);
    }
    VCFHeader h;
    h.addItem("contig", "chr1", "length", "400000000", nullptr);
    h.addStandardFormat("GT");
    h.addStandardFormat("DP");
    h.addSample("S1");
    GenomeIndex::Param prm;
    prm.format = "vcf";

    auto writeRange = [&](VCFWriter& w, long a, long b) {
        size_t off = a ? ends[a - 1] : 0;
        for (long i = a; i < b; ++i) {
            w.output->write(text.data() + off, ends[i] - off);
            // The cache gets the 0-based half-open range of one base, while the text holds the
            // 1-based p + 1.
            w.cache.add(pos[i], pos[i] + 1);
            off = ends[i];
        }
    };

    // Direct write, for reference.
    double t0 = wall_seconds();
    {
        VCFWriter w("bench", prm);
        w.open(out.c_str());
        w.writeHeader(&h);
        w.beginContig("chr1");
        writeRange(w, 0, n);
        VCFWriter::Result r;
        w.endContig(&r);
        w.index->addContigIndex(r.ci);
        // The index has been given this pointer, so r lets go of it before it is destroyed.
        r.ci = nullptr;
        w.close();
    }
    double direct = wall_seconds() - t0;

    VCFWriter w("bench", prm);
    w.open(out.c_str());
    w.writeHeader(&h);
    std::unique_ptr<VCFWriter> c(w.clone());
    std::vector<std::unique_ptr<VCFWriter::Result>> results;
    std::vector<std::string> tmps;
    t0 = wall_seconds();
    for (int s = 0; s < shards; ++s) {
        std::string tmp = tmpdir + "/shard" + std::to_string(s) + ".vcf.gz";
        c->open(tmp.c_str());
        c->beginContig("chr1");
        // Integer division makes the ranges meet without gap or overlap: 10 records in 3 shards
        // become 0..3, 3..6 and 6..10.
        writeRange(*c, n * s / shards, n * (s + 1) / shards);
        results.emplace_back(new VCFWriter::Result);
        c->endContig(results.back().get());
        c->close();
        tmps.push_back(tmp);
    }
    double write = wall_seconds() - t0;
    t0 = wall_seconds();
    for (int s = 0; s < shards; ++s) {
        // Merging in shard order keeps the positions increasing. Each result must go with the
        // temporary file it was produced for, and the file is removed only after its merge.
        w.mergeTempFile(results[s].get(), tmps[s].c_str());
        unlink(tmps[s].c_str());
    }
    w.close();
    double merge = wall_seconds() - t0;
    printf("%.3f %.3f %.3f\n", write, merge, direct);
    return 0;
}
