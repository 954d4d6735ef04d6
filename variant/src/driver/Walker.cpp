#include "driver/Walker.h"

#include <sys/time.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/Algo.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "driver/DriverOptions.h"
#include "driver/Sharder.h"
#include "driver/TempDir.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"

ERROR_FORMATS("No read input or reference file set");

// "%Y-%m-%d %H:%M:%S.mmm" in local time.
static void timestamp(char* buf, size_t len) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    size_t n = strftime(buf, len, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf + n, len - n, ".%03d", (int)(tv.tv_usec / 1000));
}

namespace {
// Batches of input blocks a walker has inflated ahead (each up to 4 blocks,
// so about 1 MiB of records per walker).
constexpr int kReadAheadBatches = 4;

// The worker's own handles, released in the right order however walk() ends.
struct WorkerHandles {
    FAHandle* reference = nullptr;
    ReadCache* cache = nullptr;
    ~WorkerHandles() {
        delete cache;
        if (reference) {
            BAMHandle::releaseReference(reference);
            delete reference;
        }
    }
};
}  // namespace

void Walker::walk() const {
    static TimerStats* advanceTimer = TimerStats::lookup("advance");
    static TimerStats* noCoorTimer = TimerStats::lookup("exec_no_coor");

    if (!options->referenceHandle && !options->readCache)
        throw InvalidArgument(format_error("No read input or reference file set"));
    // Shards of a run of small neighbours go and come back a few at a time,
    // each time under the scheduler's mutex once.
    constexpr size_t kTakeAtOnce = 8;
    std::vector<Shard> batch, nextBatch;
    scheduler->next(batch, worker, kTakeAtOnce);
    // More threads than shards: a walker left without one makes no copies
    // and no engines.
    if (batch.empty()) return;

    WorkerHandles handles;
    if (options->referenceHandle) {
        handles.reference = new FAHandle(*options->referenceHandle);
        if (options->readCache) handles.cache = options->readCache->clone(handles.reference);
    } else {
        handles.cache = options->readCache->clone(nullptr);
    }
    ReadCache* cache = handles.cache;
    if (cache && pool && pool->threadCount() > 1) {
        bool ahead = false;
        for (const Algo* a : algos) ahead = ahead || a->readsAhead();
        if (ahead) cache->readAhead(pool, kReadAheadBatches);
    }

    AlgoContext context;
    context.mode = options->mode;
    context.reference = handles.reference;
    context.readCache = cache;
    context.intervals = options->intervals;
    context.commandLine = options->commandLine;
    context.tempDir = options->runTempDir;
    context.pool = pool;

    const size_t nalgo = algos.size();
    std::vector<Algo::Engine*> engines(nalgo, nullptr);
    struct EngineRelease {
        const std::vector<Algo*>& algos;
        std::vector<Algo::Engine*>& engines;
        ~EngineRelease() {
            for (size_t i = 0; i < algos.size(); i++)
                if (engines[i]) engines[i]->abandon();
            for (size_t i = 0; i < algos.size(); i++)
                if (engines[i]) algos[i]->deleteEngine(engines[i]);
        }
    } release{algos, engines};
    for (size_t i = 0; i < nalgo; i++) engines[i] = algos[i]->newEngine(context);

    // Stages that want the unplaced reads, decided once.
    std::vector<char> wantsNoCoor(nalgo);
    for (size_t i = 0; i < nalgo; i++) wantsNoCoor[i] = !algos[i]->ignoreNoCoor();

    const Locus step = options->traverseStep ? options->traverseStep : 1;
    const bool skipNoCoor = options->skipNoCoor != 0;
    int64_t lastReads = 0;
    const char* lastContig = nullptr;
    std::vector<std::vector<Algo::Result*>> batchResults;
    // One reading of the thread's clocks per batch: the times run from the
    // previous batch's end, so they also hold the hand-over between.
    TimeSample t0;
    t0.take();
    WallSum advance;  // the step reads' wall time, added to the shared timer once
    while (!batch.empty()) {
        batchResults.resize(batch.size());
        for (size_t b = 0; b < batch.size(); b++) {
            const Shard& shard = batch[b];
            std::vector<Algo::Result*>& results = batchResults[b];
            context.shard = shard;
            // A piece: the engines see its whole shard, the loop below walks the piece.
            const bool piece = shard.outerEnd > 0;
            if (piece) {
                context.shard.start = shard.outerStart;
                context.shard.end = shard.outerEnd;
            }
            double received = progressLevel >= 2 ? wall_seconds() : 0;
            char stamp[64] = "";
            // Local time takes the C library's time-zone lock.
            if (progressLevel > 1) timestamp(stamp, sizeof(stamp));
            const bool noCoor = strcmp(shard.contig, "NO_COOR") == 0;
            if (cache) cache->setContig(shard.contig);
            if (shard.contig != lastContig) {
                auto cit = contigIndex->find(shard.contig);
                assert(cit != contigIndex->end());
                if (cit == contigIndex->end()) abort();
                context.contig = &(*contigs)[cit->second];
                lastContig = shard.contig;
            }

            results.assign(nalgo, nullptr);
            if (!noCoor) {
                const Locus outerEnd = context.shard.end;
                Locus lo = outerEnd, hi = outerEnd;
                if (piece) {
                    // The window the engines want at the piece's start: theirs for a
                    // shard starting there (a whole shard's start may be clamped at 0).
                    context.shard.start = shard.start;
                    for (size_t i = 0; i < nalgo; i++) {
                        engines[i]->init();
                        lo = std::min(lo, engines[i]->start);
                    }
                    context.shard.start = shard.outerStart;
                    if (lo > 0 && lo < shard.start) scheduler->notePieceLead(shard.start - lo);
                }
                for (size_t i = 0; i < nalgo; i++) {
                    engines[i]->init();
                    if (!piece) lo = std::min(lo, engines[i]->start);
                    hi = std::max(hi, engines[i]->end);
                }
                if (shard.start < shard.end) {
                    lo = std::max(lo, (Locus)context.contig->start);
                    hi = std::min(hi, context.contig->length);
                    // The worker on the stretch before reads on past this
                    // shard's start as far as these engines read past its
                    // end: the blocks this seek inflates up to there are its.
                    if (cache)
                        cache->setSeamReach(shard.start - std::min(lo, shard.start) +
                                            (hi > outerEnd ? hi - outerEnd : 0));
                    Locus pos = shard.start;
                    do {
                        Locus s = pos;
                        pos = pos + step;
                        if (pos < s) pos = 0xffffffffu;
                        Locus e = std::min(pos, shard.end);
                        {
                            // Entered once per step: the wall clock only.
                            ScopedWallSum timer(advance);
                            // Read ahead as far as the engines widened past the shard.
                            Locus limit = hi - outerEnd + e;
                            // Reads placed past the contig's end (which samtools
                            // keeps) belong to the step with its last base.
                            if (e >= context.contig->length) limit = Interval::kContigEnd;
                            if (lo < limit && cache) cache->load(lo, limit);
                        }
                        lo = hi;
                        for (size_t i = 0; i < nalgo; i++) {
                            engines[i]->exec(s, e);
                            lo = std::min(lo, engines[i]->start);
                        }
                    } while (pos < shard.end);
                }
                for (size_t i = 0; i < nalgo; i++) results[i] = engines[i]->done();
            } else if (!skipNoCoor) {
                for (size_t i = 0; i < nalgo; i++)
                    if (wantsNoCoor[i]) engines[i]->init();
                if (cache) {
                    ScopedTimer timer(noCoorTimer);
                    while (cache->loadNoCoor(100000) > 0) {
                        for (size_t i = 0; i < nalgo; i++)
                            if (wantsNoCoor[i]) engines[i]->exec_no_coor();
                    }
                }
                for (size_t i = 0; i < nalgo; i++)
                    if (wantsNoCoor[i]) results[i] = engines[i]->done();
            }

            int64_t taken = cache ? cache->readsTaken : 0;
            int64_t reads = taken - lastReads;
            lastReads = taken;
            if (progressLevel > 1) {
                double now = wall_seconds();
                int mem = (int)(max_rss_bytes() >> 20);
                if (options->reportReadCounts)
                    fprintf(stderr,
                            "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, %ld reads, mem = %dM, timestamp %s\n",
                            shard.serial, shard.contig, shard.start, shard.end, received - scheduler->startTime,
                            now - received, (long)reads, mem, stamp);
                else
                    fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, mem = %dM, timestamp %s\n",
                            shard.serial, shard.contig, shard.start, shard.end, received - scheduler->startTime,
                            now - received, mem, stamp);
            }
        }
        TimeSample t1;
        t1.take();
        scheduler->finishAndNext(batch, batchResults, t1.user_us - t0.user_us, t1.sys_us - t0.sys_us, nextBatch,
                                 worker, kTakeAtOnce);
        batch.swap(nextBatch);
        if (pool) pool->help(0);
        t0 = t1;
    }
    advance.addTo(advanceTimer);
}

void Walker::run() const {
    try {
        walk();
    } catch (Exception& e) {
        fprintf(stderr, "%s\n", e.what());
        fflush(stderr);
        quickExitOnce(-1);
    }
}
