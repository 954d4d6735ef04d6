// UMI-tag chunk files and the big-data training.
//
//   make HEADER.bam OUT RECORDS RUNS   families of 1-8 read pairs on contig 0
//       of the header, UMIs ascending, dealt by family into RUNS runs sorted
//       by tag and name; writes OUT.runK.bam per run and OUT.chunk.bam (the
//       runs one after another) with OUT.chunk.offsets (one offset a line)
//   read OUT THREADS      the chunk file through the batch pipeline; prints
//       records, groups, batches and seconds
//   train OUT THREADS     train_big_data_models over the chunk file (debug 1:
//       the "total ac mem" line) and saves OUT.base / OUT.indel; prints seconds

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/BigDataTraining.h"
#include "algo/umi/ClusterUmiReads.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiTagStream.h"
#include "algo/umi/UmiTask.h"
#include "base/HeapTuning.h"
#include "base/TimerStats.h"
#include "TestPool.h"
#include "base/thread_coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMImpl.h"
#include "readdata/bam1.h"

namespace {

// The monotonic clock is not moved by changes to the system time, so only differences between two
// calls mean anything.
double wallNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// kInsert is twice kLen, so the two mates of a pair abut without overlap: with start 1000 they
// cover 1000 to 1149 and 1150 to 1299.
constexpr int kLen = 150, kInsert = 300, kRegion = 1000000;

// Writes f in base 4 with the lowest digit last. A, C, G, T stand in alphabetical order, so text
// order equals numeric order: 6 is 12 in base 4 and gives eighteen A's followed by CG. Twenty
// digits keep values below 2^40 distinct.
std::string umiOf(uint64_t f) {
    std::string s(20, 'A');
    for (int i = 19; i >= 0; --i, f >>= 2) s[(size_t)i] = "ACGT"[f & 3];
    return s;
}

int make(const char* headerBam, const std::string& out, int64_t records, int runs) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(headerBam, nullptr, 0));
    bam_header_t* header = h->header();
    std::vector<std::unique_ptr<BAMImpl>> runOut;
    for (int r = 0; r < runs; ++r) {
        runOut.emplace_back(new BAMImpl((out + ".run" + std::to_string(r) + ".bam").c_str()));
        runOut.back()->open("w1");
        runOut.back()->setHeader(header);
        runOut.back()->writeHeader();
    }
    // The fixed seed makes the same arguments produce the same reads.
    std::mt19937 rng(5);
    // The extra kInsert bases leave room for the last possible pair: start is at most kRegion - 1,
    // and its second mate ends kInsert bases later.
    std::string ref(kRegion + kInsert, 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    std::vector<uint8_t> qual(kLen);
    bam1_t* b = bam1_init();
    int64_t written = 0;
    uint64_t family = 0;
    // BAM packs the length above a four-bit operation code, and M is code 0.
    uint32_t cigar = (uint32_t)kLen << 4;  // 150M
    std::string seq;
    while (written < records) {
        // Ascending values: each run is sorted by tag, then name.
        const std::string umi = umiOf(family);
        // Dealing by remainder keeps all reads of a family in one run and the tags within a run
        // ascending: with 3 runs, run 1 gets families 1, 4, 7 and so on. It needs runs to be at
        // least 1.
        BAMImpl& o = *runOut[family % (uint64_t)runs];
        const int k = 1 + (int)(rng() % 8);
        const int start = (int)(rng() % kRegion);
        // The limit is tested once per pair, so mates are never split and an odd count is rounded
        // up: 5 records become 6.
        for (int c = 0; c < k && written < records; ++c) {
            char name[32];
            // Zero padding makes text order follow the family number, and c stays a single digit
            // (at most 7), so names sort in the order written.
            snprintf(name, sizeof name, "f%010llu_%d", (unsigned long long)family, c);
            for (int mate = 0; mate < 2; ++mate) {
                const int pos = mate ? start + kInsert - kLen : start;
                // Copied afresh for each mate, so substitutions made below do not carry over to
                // the next read.
                seq.assign(ref, (size_t)pos, kLen);
                for (int i = 0; i < kLen; ++i) {
                    qual[(size_t)i] = rng() % 10 ? 37 : 12;
                    // The draw may return the base already there, so about three in four of these
                    // hits change the read.
                    if (rng() % 500 == 0) seq[(size_t)i] = "ACGT"[rng() % 4];
                }
                // 99 is paired, proper, mate reversed, first in pair; 147 is paired, proper,
                // reversed, second in pair.
                const int flag = mate ? 147 : 99;
                bam1_build(b, name, (int)strlen(name), flag, 0, pos, pos + kLen, 60, 1, &cigar, 0,
                           mate ? start : start + kInsert - kLen, mate ? -kInsert : kInsert, kLen, seq.c_str(),
                           qual.data(), 0, nullptr);
                // The length counts the terminating NUL, which a Z tag includes.
                bam1_aux_append(b, "RX", 'Z', (int)umi.size() + 1, umi.c_str());
                o.write(b);
                ++written;
            }
        }
        ++family;
    }
    bam1_destroy(b);
    // The runs are reopened for reading below, so they must be complete on disk first.
    for (auto& o : runOut) o->close();
    // The chunk file: each run's records copied in turn.
    BAMImpl chunk((out + ".chunk.bam").c_str());
    chunk.open("w1");
    chunk.setHeader(header);
    chunk.writeHeader();
    chunk.setHeader(nullptr);
    std::ofstream offsets(out + ".chunk.offsets");
    bam1_t* rec = nullptr;
    for (int r = 0; r < runs; ++r) {
        // Taken before the run is copied, so it marks the run's start. With the final offset after
        // the loop there are runs + 1 entries, and run r lies between entries r and r + 1.
        offsets << chunk.tell() << "\n";
        std::unique_ptr<BAMHandle> in(BAMHandle::create((out + ".run" + std::to_string(r) + ".bam").c_str(), nullptr, 0));
        while (in->bam_read1(rec) > 0) chunk.write(rec);
    }
    offsets << chunk.tell() << "\n";
    // With no runs nothing is read and rec is still null.
    if (rec) bam1_destroy(rec);
    chunk.close();
    fprintf(stderr, "# %lld records, %llu families in %d runs\n", (long long)written, (unsigned long long)family, runs);
    return 0;
}

MultiChunkFileInfo chunkInfo(const std::string& out) {
    MultiChunkFileInfo info(out + ".chunk.bam", {});
    std::ifstream in(out + ".chunk.offsets");
    uint64_t v;
    while (in >> v) info.second.push_back(v);
    return info;
}

class CountTask : public UmiTask {
public:
    using UmiTask::UmiTask;
    // Atomic because processBatch may add to it from several pool threads; batches is a plain
    // counter and relies on consumeBatch calls not overlapping.
    std::atomic<uint64_t> groups{0};
    uint64_t batches = 0;

protected:
    Batch* newBatch() override { return new Batch; }
    void processBatch(Batch* b) override { groups += b->groups->groups.size(); }
    // Ends the life of the batch that newBatch allocated.
    void consumeBatch(Batch* b) override {
        ++batches;
        delete b;
    }
};


int readChunk(const std::string& out, int threads) {
    // Declared before the task that holds a pointer to it, so it is destroyed after the task. With
    // 0 threads the task gets a null pool instead.
    testutil::Pool pool(threads);
    UMIParam p;
    p.umi_tag = "RX";
    p.duplex = 0;
    const double t0 = wallNow();
    thread_coop* tp = threads ? &pool.pool : nullptr;
    CountTask task(&p, open_umi_tag_stream(chunkInfo(out), "RX", tp), out, 268435456, std::max(1, threads), tp);
    task.run();
    printf("read %llu records %llu groups %llu batches %.3f s\n", (unsigned long long)task.recordsRead(),
           (unsigned long long)task.groups.load(), (unsigned long long)task.batches, wallNow() - t0);
    return 0;
}

int train(const std::string& out, int threads) {
    testutil::Pool pool(threads);
    UMIParam p;
    p.umi_tag = "RX";
    p.duplex = 0;
    p.debug = 1;
    p.model.training_intervals =
        std::make_shared<std::vector<std::pair<int32_t, std::pair<int64_t, int64_t>>>>();
    // Training stretches of 2 kb every 20 kb: a tenth of the reads' region.
    for (int64_t s = 0; s < kRegion; s += 20000) p.model.training_intervals->push_back({0, {s, s + 2000}});
    ClusterUmiReadsByCoord strategy(&p);
    std::unique_ptr<UMI_MODEL::UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMI_MODEL::UMIIndelErrorModelByBigData> indel;
    const double t0 = wallNow();
    UMI_MODEL::train_big_data_models(p, strategy, &base, &indel, 3, {chunkInfo(out)}, nullptr,
                                     threads ? &pool.pool : nullptr);
    // Read before saving, so the time covers training but not writing the models.
    const double t = wallNow() - t0;
    if (base) base->save((out + ".base").c_str());
    if (indel) indel->save((out + ".indel").c_str());
    printf("train %d threads %.3f s\n", threads, t);
    // Only the variable's presence counts; a value of 0 also turns the report on.
    if (getenv("UMI_BENCH_TIMERS")) TimerStats::reportAll(std::cerr, false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The heap as the driver sets it for its threads.
    tuneHeapForThreads();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 6) return make(argv[2], argv[3], atoll(argv[4]), atoi(argv[5]));
    if (mode == "read" && argc == 4) return readChunk(argv[2], atoi(argv[3]));
    if (mode == "train" && argc == 4) return train(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: %s make HEADER.bam OUT RECORDS RUNS | read OUT THREADS | train OUT THREADS\n", argv[0]);
    return 2;
}
