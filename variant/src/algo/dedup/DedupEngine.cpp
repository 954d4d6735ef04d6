// The per-worker engine of the Dedup stage: windows of steps, the fetch of
// reads, score-info records and far mates of large-span pairs, and the
// three window functions that mark, fix or flag reads and write them once.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "algo/ReadWriterAlgo.h"
#include "algo/dedup/Dedup.h"
#include "algo/dedup/CellBarcodeCounts.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/umi/UmiContext.h"
#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroup.h"
#include "readdata/ReadWriter.h"
#include "readdata/VCFCache.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: Failed to write to %s: %s\n", "%s: score-info file %s: %s", "%s: Cannot open file %s: %s\n", "%s: Cannot write file %s: %s\n");

namespace {

// The difference is taken in 64 bits and floored at 0, so subClamp(100, 500) gives 0 and
// subClamp(1500, 500) gives 1000.
Locus subClamp(Locus a, int64_t b) { return (int64_t)a - b < 0 ? 0 : (Locus)((int64_t)a - b); }
// Saturates at Interval::kContigEnd, the same value step() uses as the open upper bound in a
// contig's last step.
Locus addClamp(Locus a, int64_t b) {
    const int64_t s = (int64_t)a + b;
    return s > (int64_t)Interval::kContigEnd ? Interval::kContigEnd : (Locus)s;
}
// markDuplicates and fixMates get their bounds through this: a larger locus, such as an open
// contig end, becomes INT32_MAX instead of wrapping to a negative number.
int32_t clamp32(Locus a) { return a > (Locus)INT32_MAX ? INT32_MAX : (int32_t)a; }

// The margin past each far mate's start that its fetch covers.
int largeSpanPadding() {
    // The static initialiser runs once, so the variable is read and logged at the first call and
    // later changes to it have no effect. Text that does not start with a number yields 0 through
    // strtol.
    static const int v = [] {
        const char* s = getenv("large_span_intv_padding");
        if (!s) return 200;
        const int p = (int)strtol(s, nullptr, 10);
        // It changes which far mates are found, so say so.
        Logger("Dedup").info("large_span_intv_padding %d", p);
        return p;
    }();
    return v;
}

} // namespace

// With a collector this engine is a shell that forwards to the collector's engine. Writer, score
// info, filters and statistics then stay unset, which is why init, step, exec_no_coor and done
// test collectorEngine before anything else.
Dedup::Engine::Engine(const AlgoContext& ctx, Dedup* s) : Algo::Engine(ctx, s) {
    if (s->collector) {
        collectorEngine = s->collector->newEngine(ctx);
        return;
    }
    if (s->writer) writerEngine = s->writer->newEngine(ctx);
    // Each engine has its own score-info caches and filter clones, because step() moves the caches
    // along this engine's shard.
    for (const auto& v : s->scoreInfo) scoreInfo_.emplace_back(new VCFCache(*v));
    for (const auto& f : s->nameFilters) nameFilters_.emplace_back(f->clone(ctx.reference));
    stats_.assign(s->stats.size(), LibraryDupStat(DS_COUNT, 0));
    hists_.assign(s->stats.size(), Histogram());
    if (s->umi) {
        // The UMI context points into this pool, and writeUmiRecords gives written records back to
        // it, so the two share one stock of records.
        umiSpare_.reset(new UmiRecordPool);
        umi_.reset(new UmiContext(*s->umi, true));
        umi_->records = umiSpare_.get();
    }
}

// The writer task has to end first: it works on umiPending_ and writerEngine, both of which are
// torn down below. The loops then free the records that were never written.
Dedup::Engine::~Engine() {
    stopUmiWriter();
    for (auto& e : umiRecords_) bam1_destroy(e.first);
    for (auto& q : umiPending_)
        for (auto& e : q) bam1_destroy(e.first);
    delete writerEngine;
    delete collectorEngine;
    if (scratch_) bam1_destroy(scratch_);
    // done() clears part_ when it takes the file over, so a file still open here belongs to an
    // unfinished run and is deleted.
    if (part_) {
        fclose(part_);
        unlink(partPath_.c_str());
    }
}

// The result indexes stats_. Reads without a read group, or with an index outside the table, are
// counted under library 0.
int32_t Dedup::Engine::libraryOf(const Read* r) const {
    const std::vector<int32_t>& lib = stage()->rgLibrary;
    if (!r->rg || r->rg->index < 0 || (size_t)r->rg->index >= lib.size()) return 0;
    return lib[(size_t)r->rg->index];
}

// Prepares the engine for one shard. What was gathered for an earlier shard is reset here, while
// the large-span cache is kept for reuse.
void Dedup::Engine::init() {
    Algo::Engine::init();
    if (collectorEngine) {
        collectorEngine->init();
        // The caller reads the range from this engine, so the collector's range is copied up;
        // step() does the same with start.
        start = collectorEngine->start;
        end = collectorEngine->end;
        return;
    }
    Dedup* s = stage();
    if (writerEngine) writerEngine->init();
    // -1 means that no window is being gathered; step() puts the first step's begin here.
    accumStart_ = -1;
    // The range is widened on both sides, since reads near the shard's edges need their
    // neighbours. With readbehind 1000 and readahead 500, a range of 5000 to 9000 becomes 4000 to
    // 9500.
    start = subClamp(start, s->params.readbehind);
    end = addClamp(end, s->params.readahead);
    if (s->largeSpanCache && !largeSpanCache_) {
        // The reference handle has to exist before the clone, which takes a pointer to it.
        if (s->largeSpanRef) largeSpanRef_.reset(new FAHandle(*s->largeSpanRef));
        largeSpanCache_.reset(s->largeSpanCache->clone(largeSpanRef_.get()));
    }
    farReads_.clear();
    for (LibraryDupStat& st : stats_) std::fill(st.begin(), st.end(), 0);
    for (Histogram& h : hists_) {
        h.bins.clear();
        h.resetLargest();
    }
    const bool noCoor = context->shard.contig && !strcmp(context->shard.contig, "NO_COOR");
    // The NO_COOR shard names no real contig, so there is nothing to position the score-info
    // caches on.
    if (!noCoor)
        for (auto& v : scoreInfo_) v->setContig(context->shard.contig);
    partPath_.clear();
    pendingNames_.clear();
}

// pendingNames_ holds the names already listed whose mate is still to come. For a pair at 100 and
// 900, the read at 100 is listed and left pending; the read at 900 finds the entry, removes it and
// returns. If there is no entry, the later read is listed itself. The set outlives a window
// because the mate may fall into a later one.
void Dedup::Engine::addName(const Read* r) {
    // A pair's name is listed once: at its first read, unless the mate's
    // window lies in another shard.
    const bool mate = (r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP) && r->mtid == r->tid;
    // At equal positions the read flagged BAM_FREAD1 counts as the earlier one, so the two ends do
    // not both wait for each other.
    const bool mateLater = mate && (r->mpos > (int32_t)r->pos || (r->mpos == (int32_t)r->pos && (r->flag & BAM_FREAD1)));
    if (mate && !mateLater) {
        auto it = pendingNames_.find(r->name);
        if (it != pendingNames_.end()) {
            pendingNames_.erase(it);
            return;
        }
    }
    names_.insert(r->name);
    if (mateLater) pendingNames_.insert(r->name);
}

// The background writer uses this engine's members, so it is brought to an end before an exception
// leaves.
void Dedup::Engine::exec(Locus begin, Locus stepEnd) {
    try {
        step(begin, stepEnd);
    } catch (...) {
        stopUmiWriter();
        throw;
    }
}

// Fetches the reads around one window, loads the score info that covers them, adds far mates and
// passes the list to processWindow. The range processed trails the range fetched by readahead, so
// that reads near its upper edge have been seen together with what follows them.
void Dedup::Engine::step(Locus begin, Locus stepEnd) {
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* vcfTimer = TimerStats::lookup("vcfadvance");
    static TimerStats* largeTimer = TimerStats::lookup("fetchLargeSpan");
    static TimerStats* calcTimer = TimerStats::lookup("calc");
    if (collectorEngine) {
        collectorEngine->exec(begin, stepEnd);
        start = collectorEngine->start;
        return;
    }
    Dedup* s = stage();
    const int64_t rb = s->params.readbehind, ra = s->params.readahead;
    const Shard& shard = context->shard;
    const bool lastStep = stepEnd >= shard.end;
    Locus winStart = begin;
    // Short steps are gathered until they span stepSize. With stepSize 5000 and steps of 1000 from
    // 0, the first four calls return here and the fifth handles 0 to 5000. The shard's last step
    // is handled whatever its size. An early return leaves start alone, so it still covers the
    // gathered steps.
    if (s->stepSize > 0) {
        if (accumStart_ < 0) accumStart_ = begin;
        winStart = (Locus)accumStart_;
        if (!lastStep && (int64_t)stepEnd - accumStart_ < s->stepSize) return;
        accumStart_ = -1;
    }
    // The next window fetches from this point, so start may not move beyond it.
    start = subClamp(stepEnd, rb);
    // Reads placed past the contig's end belong to its last step.
    const bool contigEnd = context->contig && stepEnd >= context->contig->length;
    const Locus lo = subClamp(winStart, rb);
    Locus hi = lastStep ? addClamp(stepEnd, ra) : stepEnd;
    if (contigEnd) hi = Interval::kContigEnd;
    // The previous window's reads go back before the list is filled again; pointers to them must
    // not be kept past this line.
    context->readCache->giveBack(reads_);
    {
        ScopedWallTimer t(fetchTimer);
        context->readCache->fetch(lo, hi, s->fetchMask, reads_);
    }
    if (!scoreInfo_.empty()) {
        ScopedWallTimer t(vcfTimer);
        Locus from = lo;
        // The first read may start before lo and reach into the window, so the score info has to
        // begin at that read.
        if (!reads_.empty()) from = std::min(from, reads_.front()->pos);
        events_.clear();
        for (auto& v : scoreInfo_) {
            v->advance(from, hi);
            v->fetch(from, hi, events_);
        }
        try {
            mates_.load(events_, context->pool);
        } catch (const RuntimeError& e) {
            // Say which files the damaged record may come from.
            std::string paths;
            for (const std::string& p : s->scoreInfoPaths) paths += (paths.empty() ? "" : ", ") + p;
            const char* why = e.what();
            // The prefix is cut because the text is placed in the middle of a new message.
            if (!strncmp(why, "Error: ", 7)) why += 7;
            throw RuntimeError(format_error("%s: score-info file %s: %s", s->name.c_str(), paths.c_str(), why));
        }
    }
    if (largeSpanCache_) {
        ScopedWallTimer t(largeTimer);
        fetchLargeSpan(lo, hi, reads_);
    }
    ScopedWallTimer t(calcTimer);
    // Successive ranges meet without a gap. With readbehind 1000 and readahead 500, the step 2000
    // to 3000 inside a shard fetches 1000 to 3000 and processes 1500 to 2500; the next step starts
    // processing at 2500. The last step has no successor, so it runs up to stepEnd itself.
    const Locus lower = std::max(shard.start, subClamp(winStart, ra));
    Locus upper = lastStep ? stepEnd : subClamp(stepEnd, ra);
    if (contigEnd) upper = Interval::kContigEnd;
    writeLower_ = ReadWriterAlgo::writeLowerBound(shard, lower);
    // Nothing in such a window could pass inWriteRange, so the marking is skipped too.
    if (upper <= writeLower_) return;
    processWindow(lower, upper, reads_);
}

void Dedup::Engine::processWindow(Locus begin, Locus end_, std::list<Read*>& reads) {
    switch (stage()->function) {
    case kDedupFixmate:
        fixMateWindow(begin, end_, reads);
        break;
    case kDedupReadName:
        readNameWindow(begin, end_, reads);
        break;
    default:
        markWindow(begin, end_, reads);
    }
}

// The start is tested against writeLower_ rather than begin, so a read starting before begin still
// passes if it reaches past it. With begin at 500, a read whose pos and end are both 500 gets
// cover 501 and passes.
bool Dedup::Engine::inWriteRange(const Read* r, Locus begin, Locus end_) const {
    // A read of no reference length still covers its own base.
    const Locus cover = r->end > r->pos ? r->end : r->pos + 1;
    return r->pos >= writeLower_ && r->pos < end_ && cover > begin;
}

// mateFix_ maps a read to its corrected flag and insert size. The record's old values are compared
// before they are overwritten, because the error counters count actual changes. Reads without an
// entry are left as they are.
void Dedup::Engine::applyMateFix(Read* r, bam1_t* b) {
    auto it = mateFix_.find(r);
    if (it == mateFix_.end()) return;
    LibraryDupStat& st = stats_[(size_t)libraryOf(r)];
    const uint16_t flag = (uint16_t)it->second.first;
    // The XOR leaves exactly the bits that differ, so a counter goes up when the flag is added as
    // well as when it is removed.
    if ((flag ^ b->core.flag) & BAM_FMUNMAP) ++st[DS_U_ERRORS];
    if ((flag ^ b->core.flag) & BAM_FMREVERSE) ++st[DS_R_ERRORS];
    b->core.flag = flag;
    if (stage()->fixisize && it->second.second != b->core.isize) {
        ++st[DS_ISIZE_ERRORS];
        b->core.isize = it->second.second;
    }
}

// Needs a stage with a writer, as the cast in writeRecord takes writerEngine to be a
// ReadWriterAlgo::Engine.
void Dedup::Engine::writeOrThrow(bam1_t* b) {
    if (writeRecord(b) < 0) {
        ReadWriterAlgo::Engine* e = static_cast<ReadWriterAlgo::Engine*>(writerEngine);
        throw RuntimeError(format_error("%s: Failed to write to %s: %s\n", stage()->name.c_str(),
                                        e->writer->path.c_str(), e->writer->errorText()));
    }
}

int Dedup::Engine::writeRecord(bam1_t* b) { return static_cast<ReadWriterAlgo::Engine*>(writerEngine)->writeRead(b); }

void Dedup::Engine::mergeUmiInto(UmiContext& stageUmi, TagStat& counts) {
    if (umi_) stageUmi.stats += umi_->stats;
    counts.mergeFrom(barcodes_);
}

// Runs the marking for one window. With UMIs the results arrive as finished records in umiRecords_
// and go to writeUmiWindow. Otherwise they arrive as the list dups_, and the loop below goes
// through the reads in list order and drops, flags or names the duplicates.
void Dedup::Engine::markWindow(Locus begin, Locus end_, std::list<Read*>& reads) {
    static TimerStats* writeTimer = TimerStats::lookup("write");
    Dedup* s = stage();
    dups_.clear();
    if (s->fixmate) mateFix_.clear();
    if (umi_) {
        umi_->fixIsize = s->fixisize;
        // The UMI path clears the unmapped (0x4), secondary (0x100) and supplementary (0x800) bits
        // from the mask, which the plain path passes whole.
        markDuplicates(*s->engineParams, *context, scoreInfo_.empty() ? nullptr : &mates_, clamp32(writeLower_),
                       clamp32(begin), clamp32(end_), reads, s->markMask & ~0x904u, dups_, s->rgLibrary, stats_,
                       s->opticalDist, hists_, s->fixmate ? &mateFix_ : nullptr, umi_.get(), &umiRecords_);
        // Here the mate corrections are already reported as notes, so they are counted without
        // applyMateFix. Changes of 5, for example, adds one DS_U_ERRORS and one DS_ISIZE_ERRORS.
        for (const UmiContext::MateFixNote& n : umi_->mateFixNotes) {
            LibraryDupStat& st = stats_[(size_t)libraryOf(n.read)];
            if (n.changes & 1) ++st[DS_U_ERRORS];
            if (n.changes & 2) ++st[DS_R_ERRORS];
            if (n.changes & 4) ++st[DS_ISIZE_ERRORS];
        }
        // Left in place, the notes would be counted again with the next window.
        umi_->mateFixNotes.clear();
        writeUmiWindow(begin, end_);
        return;
    }
    markDuplicates(*s->engineParams, *context, scoreInfo_.empty() ? nullptr : &mates_, clamp32(writeLower_),
                   clamp32(begin), clamp32(end_), reads, s->markMask, dups_, s->rgLibrary, stats_, s->opticalDist,
                   hists_, s->fixmate ? &mateFix_ : nullptr);
    // The order is by pointer value and serves just the binary search below.
    std::sort(dups_.begin(), dups_.end());
    ScopedWallTimer t(writeTimer);
    const bool names = s->namesMode();
    if (!scratch_) scratch_ = bam1_init();
    for (Read* r : reads) {
        if (!inWriteRange(r, begin, end_)) continue;
        const bool dup = std::binary_search(dups_.begin(), dups_.end(), r);
        // In names mode no read is written; the output is the list of duplicate names.
        if (names) {
            if (dup) addName(r);
            continue;
        }
        if (dup && s->rmdup) continue;
        r->toBam(scratch_);
        if (s->fixmate) applyMateFix(r, scratch_);
        // This has to follow applyMateFix, which replaces the whole flag and would lose the bit.
        if (dup) scratch_->core.flag |= BAM_FDUP;
        writeOrThrow(scratch_);
    }
    if (!names || !names_.size()) return;
    // The part file is created with the first names to write, so a worker that finds no duplicates
    // leaves no file behind.
    if (!part_) {
        partPath_ = tempfile(s->namesPath, 0);
        part_ = fopen(partPath_.c_str(), "w");
        if (!part_)
            throw RuntimeError(format_error("%s: Cannot open file %s: %s\n", s->name.c_str(), partPath_.c_str(),
                                            strerror(errno)));
    }
    for (const char* n : names_.set()) fprintf(part_, "%s\n", n);
    names_.clear();
}

// Adds cell barcodes on the calling thread, then queues the window's records for a background task
// so that marking can go on during the write. One task at a time empties umiPending_ from the
// front, which keeps the windows in order. Without a pool of at least two threads the records are
// written at once.
void Dedup::Engine::writeUmiWindow(Locus, Locus) {
    Dedup* s = stage();
    if (BarcodeECCModelBase* model = umi_->barcodeModel())
        if (s->cellBarcodeLen && s->umiLen) {
            try {
                tagCellBarcodes(*model, s->cellBarcodeLen, s->umiLen, umiRecords_,
                                s->barcodeCountsPath.empty() ? nullptr : &barcodes_, s->barcodeSuperlist);
            } catch (...) {
                // The list is cleared after the records are freed, or the destructor would free
                // them a second time.
                for (auto& e : umiRecords_) bam1_destroy(e.first);
                umiRecords_.clear();
                throw;
            }
        }
    thread_coop* pool = context->pool;
    if (!pool || pool->threadCount() < 2) {
        // Alone, the walker would run the task itself anyway.
        writeUmiRecords(umiRecords_);
        return;
    }
    std::unique_lock<std::mutex> lock(umiMutex_);
    // Two windows waiting are enough to keep the writer going; more would
    // only hold memory while it falls behind.
    while (umiWriting_ && umiPending_.size() >= 2) {
        // helpOne may run drainUmiQueue on this very thread, and that locks umiMutex_, so the lock
        // has to be released first.
        lock.unlock();
        // Waiting threads take other pool work if there is some. If not, the wait is limited to 1
        // ms so that work arriving later is picked up.
        if (!pool->helpOne()) {
            lock.lock();
            umiTaken_.wait_for(lock, std::chrono::milliseconds(1));
        } else {
            lock.lock();
        }
    }
    // A failure of the background task surfaces here, on the thread that walks the shard. This
    // window's records can no longer be written and are freed.
    if (umiError_) {
        lock.unlock();
        for (auto& e : umiRecords_) bam1_destroy(e.first);
        umiRecords_.clear();
        std::rethrow_exception(umiError_);
    }
    if (umiRecords_.empty()) return;
    umiPending_.emplace_back();
    // The swap hands the records over without copying. If a drained queue is at hand, umiRecords_
    // takes over its storage and need not grow from nothing.
    umiPending_.back().swap(umiRecords_);
    if (!umiEmpty_.empty()) {
        umiRecords_.swap(umiEmpty_.back());
        umiEmpty_.pop_back();
    }
    // A running task will find the new window, because it clears umiWriting_ under this same lock
    // and only after seeing umiPending_ empty. Starting a second task would break the write order.
    if (umiWriting_) return;
    umiWriting_ = true;
    umiWriter_ = thread_coop::submit(pool, [this] { drainUmiQueue(); });
}

// Body of the background writer: it takes one window at a time until none is left. The lock covers
// just the exchange of queues, so the walker can add windows during a write.
void Dedup::Engine::drainUmiQueue() {
    PassThroughQueue q;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(umiMutex_);
            // The queue written in the last round goes back for reuse, with at most two kept. In
            // the first round q has no capacity and there is nothing to return.
            if (q.capacity() && umiEmpty_.size() < 2) {
                umiEmpty_.emplace_back();
                umiEmpty_.back().swap(q);
            }
            if (umiPending_.empty()) {
                umiWriting_ = false;
                umiTaken_.notify_all();
                return;
            }
            q.swap(umiPending_.front());
            umiPending_.pop_front();
            umiTaken_.notify_all();
        }
        try {
            writeUmiRecords(q);
        } catch (...) {
            std::lock_guard<std::mutex> g(umiMutex_);
            // The exception is stored for the walker to rethrow. Windows still waiting are freed,
            // and the cleared flag and the wake-up let a walker blocked in writeUmiWindow leave
            // its loop and see the error. The failed window itself was released by the guard in
            // writeUmiRecords.
            umiError_ = std::current_exception();
            for (auto& w : umiPending_)
                for (auto& e : w) bam1_destroy(e.first);
            umiPending_.clear();
            umiWriting_ = false;
            umiTaken_.notify_all();
            return;
        }
    }
}

// May be called repeatedly: the future is reset at the end, and an invalid one means there is no
// task to wait for.
void Dedup::Engine::stopUmiWriter() {
    if (!umiWriter_.valid()) return;
    // Helping: the task may still be queued behind work only this thread
    // would take.
    thread_coop::helpUntilReady(context->pool, umiWriter_);
    umiWriter_.wait();
    umiWriter_ = std::future<void>();
}

// Brings all queued placed records out. exec_no_coor calls it before writing unplaced reads and
// done before closing the writer, so that nothing queued comes after either. Once the task has
// stopped, the members can be used without the lock.
void Dedup::Engine::flushUmiPending() {
    stopUmiWriter();
    if (umiError_) {
        std::exception_ptr e = umiError_;
        umiError_ = nullptr;
        std::rethrow_exception(e);
    }
    while (!umiPending_.empty()) {
        PassThroughQueue q;
        q.swap(umiPending_.front());
        umiPending_.pop_front();
        writeUmiRecords(q);
    }
}


// Sorts one window's records by RecordOrderKey and writes them in that order. The queue is emptied
// whether or not this succeeds.
void Dedup::Engine::writeUmiRecords(PassThroughQueue& q) {
    static TimerStats* writeTimer = TimerStats::lookup("write");
    // Freed on every path, written or not.
    struct Drain {
        PassThroughQueue& q;
        UmiRecordPool* spare;
        ~Drain() {
            if (spare) {
                spare->give(q);
                return;
            }
            for (auto& e : q) bam1_destroy(e.first);
            q.clear();
        }
    } drain{q, umiSpare_.get()};
    if (q.empty()) return;
    ScopedWallTimer t(writeTimer);
    // A member, so that its room is reused. This works because there is one caller at a time: the
    // writer task, or the walker while no task is running.
    std::vector<RecordOrderKey>& keys = pendingKeys_;
    keys.resize(q.size());
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = RecordOrderKey::of(q[i].first);
    parallelSort(context->pool, keys.begin(), keys.end(),
                 [](const RecordOrderKey& x, const RecordOrderKey& y) { return x < y; });
    for (const RecordOrderKey& k : keys) writeOrThrow(k.rec);
}

// Every read in the write range is written here; none is dropped or flagged as a duplicate.
// fixMates fills mateFix_ for the whole window before the first record goes out.
void Dedup::Engine::fixMateWindow(Locus begin, Locus end_, std::list<Read*>& reads) {
    static TimerStats* writeTimer = TimerStats::lookup("write");
    Dedup* s = stage();
    mateFix_.clear();
    fixMates(*s->engineParams, *context, scoreInfo_.empty() ? nullptr : &mates_, clamp32(writeLower_), clamp32(begin),
             clamp32(end_), reads, s->markMask, mateFix_);
    ScopedWallTimer t(writeTimer);
    if (!scratch_) scratch_ = bam1_init();
    for (Read* r : reads) {
        if (!inWriteRange(r, begin, end_)) continue;
        r->toBam(scratch_);
        applyMateFix(r, scratch_);
        writeOrThrow(scratch_);
    }
}

void Dedup::Engine::readNameWindow(Locus begin, Locus end_, std::list<Read*>& reads) {
    static TimerStats* writeTimer = TimerStats::lookup("write");
    ScopedWallTimer t(writeTimer);
    if (!scratch_) scratch_ = bam1_init();
    for (Read* r : reads) {
        if (!inWriteRange(r, begin, end_)) continue;
        bool listed = false;
        // A filter returning false means that the read is listed. Once one filter has matched, the
        // rest are not asked.
        for (auto& f : nameFilters_) listed = listed || !f->filter(r);
        if (listed && stage()->rmdup) continue;
        r->toBam(scratch_);
        if (listed) scratch_->core.flag |= BAM_FDUP;
        writeOrThrow(scratch_);
    }
}

// Handles the reads without a position. They take no part in marking, but they are counted per
// library and, outside names mode, written.
void Dedup::Engine::exec_no_coor() {
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* writeTimer = TimerStats::lookup("write");
    if (collectorEngine) {
        collectorEngine->exec_no_coor();
        return;
    }
    flushUmiPending();
    Dedup* s = stage();
    context->readCache->giveBack(reads_);
    {
        ScopedWallTimer t(fetchTimer);
        context->readCache->fetchAll(0, reads_);
    }
    ScopedWallTimer t(writeTimer);
    if (!scratch_) scratch_ = bam1_init();
    for (Read* r : reads_) {
        // Listed unplaced reads are flagged like placed ones.
        bool listed = false;
        for (auto& f : nameFilters_) listed = listed || !f->filter(r);
        // Failed quality control goes first: a read with flag 0x204 counts as DS_QCFAIL and not as
        // DS_UNMAPPED.
        ++stats_[(size_t)libraryOf(r)][(r->flag & BAM_FQCFAIL) ? DS_QCFAIL : DS_UNMAPPED];
        if (s->namesMode() || (listed && s->rmdup)) continue;
        r->toBam(scratch_);
        if (listed) scratch_->core.flag |= BAM_FDUP;
        writeOrThrow(scratch_);
    }
    context->readCache->giveBack(reads_);
}

Algo::Result* Dedup::Engine::done() {
    Result* r = new Result;
    // Frees the result if the flush, the writer or the part file throws below.
    std::unique_ptr<Result> guard(r);
    if (collectorEngine) {
        r->collectorResult = collectorEngine->done();
        return guard.release();
    }
    // This must precede writerEngine->done(), since it may still write records.
    flushUmiPending();
    farReads_.clear();
    r->stats = stats_;
    r->hists = hists_;
    if (writerEngine) r->writerResult = writerEngine->done();
    if (part_) {
        FILE* f = part_;
        // Cleared before the close, so that the destructor does not close the file again if this
        // throws.
        part_ = nullptr;
        // ferror remembers a failure of any earlier fprintf, while fclose reports one of the final
        // flush. It has to be asked before the handle is gone.
        const bool bad = ferror(f) != 0;
        if (fclose(f) != 0 || bad)
            throw RuntimeError(format_error("%s: Cannot write file %s: %s\n", stage()->name.c_str(), partPath_.c_str(),
                                            strerror(errno ? errno : EIO)));
        r->partPath = partPath_;
    }
    return guard.release();
}

// Finds mates that lie outside the fetched window and inserts them into reads at their sorted
// place, so that both ends of a wide pair can be seen together. Mates are kept in farReads_ for
// later windows of the shard.
void Dedup::Engine::fetchLargeSpan(Locus lo, Locus hi, std::list<Read*>& reads) {
    static TimerStats* pairTimer = TimerStats::lookup("find_pairEnds");
    Dedup* s = stage();
    if (s->maxReadSpan <= 18800) return;
    // Only the excess over 18800 widens the search. With maxReadSpan 50000, ext is 31200, so mates
    // are looked for up to 31200 before lo and after hi.
    const int64_t ext = s->maxReadSpan - 18800;
    const int64_t wlo = std::max<int64_t>(0, (int64_t)lo - ext), whi = (int64_t)hi + ext;
    // extractMatePairs works on a copy, which leaves the caller's list intact. What remains in
    // alone are the reads whose mate is not in the window.
    std::list<Read*> alone(reads.begin(), reads.end()), paired;
    {
        ScopedWallTimer t(pairTimer);
        extractMatePairs(alone, paired, 0x900);
    }
    // The stored mate of r: same name, primary, the other end of the pair.
    auto stored = [&](const Read* r) -> Read* {
        auto range = farReads_.equal_range(r->name);
        for (auto it = range.first; it != range.second; ++it) {
            Read* m = it->second.get();
            // 0xC0 covers the first-end and second-end bits: 0x40 against 0x80 differs and
            // matches, 0x40 against 0x40 gives 0 and does not.
            if (!(m->flag & 0x900) && ((m->flag ^ r->flag) & 0xC0)) return m;
        }
        return nullptr;
    };
    struct Request {
        int64_t m, mend;
        const Read* r;
    };
    std::vector<Request> requests;
    std::vector<Read*> found;
    MateInfoBase* info = scoreInfo_.empty() ? nullptr : &mates_;
    for (const Read* r : alone) {
        if (!(r->flag & BAM_FPAIRED) || (r->flag & 0x900) || r->mtid != r->tid) continue;
        const int64_t m = r->mpos;
        // A mate starting inside the window needs no separate fetch, and one outside the widened
        // range is too far away to be looked for.
        if ((m >= lo && m < hi) || m < wlo || m >= whi) continue;
        int64_t mend = m + 1;
        const std::pair<MateInfo*, bool> rec = lookupMateInfo(*s->engineParams, info, r);
        if (rec.first) {
            mend = rec.first->mateEnd;
            // The sign is turned for reverse reads, so a reverse read with isize -25000 compares
            // as 25000. Pairs below 20000, or whose mate overlaps the window, are skipped; without
            // a score-info record neither test can be made and the mate is requested.
            const int64_t isize = (r->flag & BAM_FREVERSE) ? -(int64_t)r->isize : (int64_t)r->isize;
            if (isize < 20000 || (m < (int64_t)hi && mend > (int64_t)lo)) continue;
        }
        if (Read* mate = stored(r))
            found.push_back(mate);
        else
            requests.push_back({m, mend, r});
    }
    if (!requests.empty()) {
        // Sorting by mate start lets the loop below join neighbouring requests in one pass.
        std::sort(requests.begin(), requests.end(), [](const Request& a, const Request& b) {
            return a.m != b.m ? a.m < b.m : a.mend < b.mend;
        });
        const int64_t pad = largeSpanPadding();
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (const Request& q : requests) {
            // Requests that start inside the last span extend it. With a padding of 200, mates at
            // 1000, 1100 and 1500 give the spans 1000 to 1300 and 1500 to 1700.
            if (spans.empty() || q.m >= spans.back().second)
                spans.push_back({q.m, q.m + pad});
            else
                spans.back().second = q.m + pad;
        }
        largeSpanCache_->setContig(context->shard.contig);
        std::list<Read*> got;
        for (const auto& sp : spans) {
            const Locus a = (Locus)sp.first, b = addClamp(0, sp.second);
            largeSpanCache_->load(a, b);
            largeSpanCache_->giveBack(got);
            largeSpanCache_->fetch(a, b, 0x900, got);
            for (Read* g : got) {
                bool have = false;
                auto range = farReads_.equal_range(g->name);
                for (auto it = range.first; it != range.second && !have; ++it) {
                    const Read* m = it->second.get();
                    // The same read can turn up in several spans or windows; storing it twice
                    // would only use memory.
                    have = m->pos == g->pos && m->end == g->end && m->flag == g->flag;
                }
                if (have || !g->bam) continue;
                // The fetched reads are on loan from the cache and go back with the next span, so
                // farReads_ keeps its own copy.
                std::unique_ptr<BAMRead> copy(new BAMRead(g->bam, g->rg, 0));
                copy->contigs = g->contigs;
                copy->index = g->index;
                farReads_.emplace(std::string(g->name), std::move(copy));
            }
        }
        largeSpanCache_->giveBack(got);
        // The lookup is repeated now that the spans are loaded. A mate that was not found is left
        // out, and its read stays without a partner.
        for (const Request& q : requests)
            if (Read* mate = stored(q.r)) found.push_back(mate);
    }
    if (found.empty()) return;
    // Several reads may ask for the same mate, so duplicates are removed by address before the
    // list is put into record order.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::stable_sort(found.begin(), found.end(),
                     [](const Read* a, const Read* b) { return bam1_compare(a->bam, b->bam, 2) < 0; });
    // Both lists are in the same order, so one forward pass finds each insertion point and reads
    // stays sorted.
    auto it = reads.begin();
    for (Read* m : found) {
        while (it != reads.end() && (*it)->bam && bam1_compare((*it)->bam, m->bam, 2) < 0) ++it;
        reads.insert(it, m);
    }
}
