#include "algo/vcall/GVCFtyperStreamer.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/IOHandle.h"
#include "readdata/IntervalList.h"
#include "readdata/VCFWriter.h"

ERROR_FORMATS("%s: failed to write to output file %s, %s", "%s: internal error: %s");

namespace {

enum : uint8_t { kStarts = 1, kInside = 2, kCovered = 4 };

bool isRefBlock(const VCFCache::Event* e) {
    // A parsed line has zeros past its end: ten bytes are always there.
    const char* a = e->alt();
    return a[0] == '<' && memcmp(a, "<NON_REF>", 10) == 0;
}

// A task read ahead starts this far before the end of the task before it:
// a cut further back (records reaching past that end) reads it again.
const Locus kAheadMargin = 512;

void orFlags(uint8_t* f, Locus n, uint8_t bits) {
    for (Locus k = 0; k < n; ++k) f[k] |= bits;
}

void lowerTo(std::atomic<Locus>& a, Locus v) {
    Locus cur = a.load();
    while (v < cur && !a.compare_exchange_weak(cur, v)) {
    }
}

void raiseTo(std::atomic<Locus>& a, Locus v) {
    Locus cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {
    }
}

// Waits for every job of the list in order, a thread of the pool running
// queued jobs first; the first stored failure is raised once all have ended,
// so no job still touches the task when it is freed. Any other thread blocks
// at once: a yield on a busy core hands it away for a whole time slice, and
// the merger waits here once per step.
void waitAll(thread_coop* pool, std::vector<std::future<void>>& futures) {
    thread_coop::runQueued(pool);
    std::exception_ptr failure;
    for (std::future<void>& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    futures.clear();
    if (failure) std::rethrow_exception(failure);
}

void check(bool ok, const char* what) {
    if (!ok) throw RuntimeError(format_error("%s: internal error: %s", "GVCFtyper", what));
}

}  // namespace

// ---- engines of the driver's workers ----

GVCFtyper::StreamEngine::StreamEngine(const AlgoContext& ctx, GVCFtyper* a)
    : Algo::Engine(ctx, a), streamer(a->streamer.get()) {}

void GVCFtyper::StreamEngine::exec(Locus begin, Locus end) {
    if (steps.empty()) {
        const Shard& s = context->shard;
        const Locus len = end > begin ? end - begin : 1;
        steps.reserve(size_t((s.end - s.start + len - 1) / len) + 1);
        steps.push_back(begin);
    }
    steps.push_back(end);
    start = end;
}

Algo::Result* GVCFtyper::StreamEngine::done() {
    streamer->waitTurn(context->shard);
    StreamResult* r = new StreamResult;
    r->steps.swap(steps);
    return r;
}

// ---- the calling threads' handlers ----

GVCFtyper::StreamHandler::StreamHandler(const AlgoContext& ctx, GVCFtyper* a, Streamer* s)
    : Engine(ctx, a), streamer(s), cursors_(a->inputCaches.size()) {}

void GVCFtyper::StreamHandler::exec(Locus, Locus) { check(false, "a stream handler is never walked"); }

void GVCFtyper::StreamHandler::writeRecord(VariantContext& vc) {
    vc.write(&buffer, *samples);
    output->push_back({std::string(buffer.data(), buffer.length()), vc.END, vc.POS});
    buffer.resize(0);
    buffer.seek(0, SEEK_SET);
}

void GVCFtyper::StreamHandler::callTask(StreamTask& task) {
    static TimerStats* timer = TimerStats::lookup("call");
    ScopedWallTimer t(timer);
    const Locus cs = task.callStart.load(), ce = task.callEnd.load();
    const std::map<std::string, std::vector<Interval>>& targets = streamer->intervals;
    if (!targets.empty()) {
        auto it = targets.find(task.contig);
        if (it == targets.end()) return;
        Locus e = 0;
        auto clear = [&](Locus a, Locus b) {
            for (Locus p = std::max(a, cs); p < std::min(b, ce); ++p) task.flags[p - task.flagBase] = 0;
        };
        for (const Interval& iv : it->second) {
            clear(e, iv.start);
            e = iv.end;
        }
        clear(e, ce);
    }
    for (InputRecord& r : inputStates) r.set(nullptr);
    const size_t n = task.inputEvents.size();
    for (size_t i = 0; i < n; ++i) cursors_[i].reset(&task.inputEvents[i]);
    const bool variantOnly = emitMode == kEmitVariant;
    for (Locus p = cs; p < ce; ++p) {
        const uint8_t f = task.flags[p - task.flagBase];
        if (!f || (variantOnly && !(f & kStarts))) continue;
        bool starts = false, any = false;
        for (size_t i = 0; i < n; ++i) {
            const VCFCache::Event* e = cursors_[i].advance(p);
            inputStates[i].set(e);
            if (!e) continue;
            any = true;
            starts = starts || Locus(e->pos) == p;
        }
        if (!any || (variantOnly && !starts)) continue;
        output = &task.output;
        known_ = task.dbsnpEvents;
        processSite(task.contig, p, inputStates, task.refStart, task.refEnd, &task.ref, known_);
    }
    for (InputRecord& r : inputStates) r.set(nullptr);
    pendingDeletions.clear();
    output = nullptr;
}

// ---- the streamer ----

GVCFtyper::Streamer::Streamer(AlgoContext& ctx, GVCFtyper* a) : context(&ctx), owner(a), loading(new StreamTask) {
    const int threads = ctx.pool ? std::max(1, ctx.pool->threadCount()) : 1;
    if (a->ioQueueDepth < 1) a->ioQueueDepth = threads;
    if (a->ioWindowSize < 1) a->ioWindowSize = 1000000;
    if (a->ioMinSkip < 1) a->ioMinSkip = 2000;
    intervals = a->targets;
    writer = std::move(a->writer);
    dbsnpCache = std::move(a->dbsnp);
    givenCache = std::move(a->givenAlleles);
    for (int i = 0; i < threads; ++i) handlers.emplace_back(new StreamHandler(ctx, a, this));
    callPool.start(threads);
    ioThreadCount = int32_t(std::min<size_t>(size_t(a->ioThreads), std::max<size_t>(1, a->inputCaches.size())));
    ioPool.start(ioThreadCount);
    if (writer) writer->setThreadCoop(&ioPool);
    const size_t n = a->inputCaches.size();
    // More chunks than threads: a thread whose chunk waits for the others
    // reads another one's pieces instead.
    const size_t parts = size_t(ioThreadCount) * 1;
    const size_t chunk = (n + parts - 1) / parts;
    for (size_t first = 0; first < n; first += chunk) {
        chunks_.emplace_back(new FetchChunk);
        chunks_.back()->index = chunks_.size() - 1;
        chunks_.back()->first = first;
        chunks_.back()->last = std::min(n, first + chunk);
    }
    if (dbsnpCache) {
        chunks_.emplace_back(new FetchChunk);
        chunks_.back()->index = chunks_.size() - 1;
        chunks_.back()->dbsnp = true;
    }
}

GVCFtyper::Streamer::~Streamer() {
    abandon();
    // After a failure the writer is released without its index: no output
    // is left looking complete.
    stopPools();
}

void GVCFtyper::Streamer::stopPools() {
    if (stopped_) return;
    stopped_ = true;
    // Jobs still queued after a failure end before the tasks they point to.
    auto drain = [](std::vector<std::future<void>>& fs) {
        for (std::future<void>& f : fs)
            if (f.valid()) f.wait();
        fs.clear();
    };
    drain(drains_);
    drain(loading->futures);
    for (std::unique_ptr<StreamTask>& t : ahead_) drain(t->futures);
    for (std::unique_ptr<StreamTask>& t : tasks) drain(t->futures);
    callPool.setRunning(false);
    callPool.stop();
    handlers.clear();
    if (writer) writer->setThreadCoop(nullptr);
    ioPool.setRunning(false);
    ioPool.stop();
    callPool.clearTaskQueues();
    ioPool.clearTaskQueues();
    tasks.clear();
    spare_.clear();
    ahead_.clear();
    loading.reset(new StreamTask);
    intervals.clear();
}

void GVCFtyper::Streamer::abandon() {
    std::lock_guard<std::mutex> lock(mutex);
    abandoned = true;
    cv.notify_all();
}

void GVCFtyper::Streamer::waitTurn(const Shard& shard) {
    // Serials count the shards in cutting order from 0.
    const int32_t s = shard.serial + 1;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] {
        return abandoned || !(s > nextShard || (s == nextShard && pendingResults >= kMaxPending));
    });
    if (s == nextShard) {
        nextShard = s + 1;
        cv.notify_all();
    }
    ++pendingResults;
}

void GVCFtyper::Streamer::loadToMinEnd() {
    // A guess at the next shard's first step that did not come true.
    dropAhead();
    while (loadStart < minLoadEnd) {
        load(*loading, minLoadEnd);
        if (!loading->contig) break;
        dispatch(*loading);
    }
}

void GVCFtyper::Streamer::flushAll() {
    while (!tasks.empty()) {
        flush(*tasks.front());
        retireFront();
    }
}

std::unique_ptr<GVCFtyper::StreamTask> GVCFtyper::Streamer::takeTask() {
    if (spare_.empty()) return std::unique_ptr<StreamTask>(new StreamTask);
    std::unique_ptr<StreamTask> t = std::move(spare_.back());
    spare_.pop_back();
    t->contig = nullptr;
    t->start = t->end = t->flagBase = t->wanted = 0;
    t->callStart = 0;
    t->callEnd = 0;
    t->refStart = t->refEnd = 0;
    t->ref.clear();
    t->dbsnpEvents.clear();
    for (std::vector<const VCFCache::Event*>& v : t->inputEvents) v.clear();
    t->flags.clear();
    t->output.clear();
    t->futures.clear();
    t->pending = 0;
    t->fetchLeft = 0;
    t->fetchError = nullptr;
    return t;
}

void GVCFtyper::Streamer::retireFront() {
    spare_.push_back(std::move(tasks.front()));
    tasks.pop_front();
}

void GVCFtyper::Streamer::endContig() {
    if (!currentContig) return;
    if (writer) writer->finishContig();
    currentContig = nullptr;
}

void GVCFtyper::Streamer::submit(const Shard& shard, const std::vector<uint32_t>& steps) {
    try {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (pendingResults-- == kMaxPending) cv.notify_all();
        }
        // Its turn is taken; it has nothing to read.
        if (strcmp(shard.contig, "NO_COOR") == 0) return;
        if (loading->contig) dispatch(*loading);
        check(!loading->contig, "!loading.contig");
        if (!currentContig || strcmp(currentContig, shard.contig) != 0) {
            if (currentContig) {
                loadToMinEnd();
                flushAll();
                endContig();
            }
            dropAhead();
            currentContig = shard.contig;
            loadStart = minLoadEnd = shard.start;
            for (std::unique_ptr<VCFCache>& c : owner->inputCaches) c->setContig(currentContig);
            if (dbsnpCache) dbsnpCache->setContig(currentContig);
            if (writer) writer->beginContig(currentContig);
        }
        if (steps.empty()) return;
        if (minLoadEnd < steps[0]) {
            check(shard.start == steps[0], "shard.start == steps[0]");
            loadToMinEnd();
            if (minLoadEnd + Locus(owner->ioMinSkip) < shard.start) flushAll();
            loadStart = minLoadEnd = shard.start;
        }
        for (size_t k = 1; k < steps.size(); ++k) {
            if (loading->contig) dispatch(*loading);
            check(!loading->contig, "!loading.contig");
            if (steps[k] < minLoadEnd) {
                dropAhead();
                continue;
            }
            const bool adopted = adoptAhead(steps[k]);
            if (!adopted) load(*loading, steps[k]);
            // The next shard most often goes on here in steps of the same
            // length: its first steps are read while the merger waits for it.
            const Locus len = std::max(steps[1] - steps[0], steps.back() - steps[steps.size() - 2]);
            for (size_t j = k + 1; j <= k + kAheadDepth; ++j)
                prefetch(j < steps.size() ? steps[j] : steps.back() + Locus(j - steps.size() + 1) * len);
            // Written only once the readers have their next pieces.
            if (adopted) {
                makeRoom(loading->end);
                trimQueue();
            }
        }
    } catch (...) {
        abandon();
        throw;
    }
}

void GVCFtyper::Streamer::load(StreamTask& task, Locus e) {
    task.contig = currentContig;
    task.start = task.flagBase = loadStart;
    task.end = task.wanted = e;
    task.callStart = e;
    task.callEnd = loadStart;
    fetch_ref(context->reference, currentContig, task.start, task.end, task.ref, task.refStart, task.refEnd);
    if (task.ref.empty() || task.start >= task.end) {
        // Past the contig's end: nothing more to load here.
        task.contig = nullptr;
        loadStart = minLoadEnd = std::max(loadStart, task.end);
        return;
    }
    makeRoom(task.end);
    task.flags.assign(task.end - task.start, 0);
    queueFetch(task, window());
    trimQueue();
}

Locus GVCFtyper::Streamer::window() const {
    // A task whose call has ended reads no record again: only the output
    // lines it made are left to write.
    for (const std::unique_ptr<StreamTask>& t : tasks)
        if (t->pending.load()) return std::min(t->flagBase, loading->flagBase);
    return loading->flagBase;
}

void GVCFtyper::Streamer::makeRoom(Locus end) {
    const Locus window = Locus(owner->ioWindowSize);
    while (!tasks.empty()) {
        StreamTask& old = *tasks.front();
        if (old.pending.load() && old.start + window >= end) break;
        flush(old);
        retireFront();
    }
}

void GVCFtyper::Streamer::trimQueue() {
    while (!tasks.empty()) {
        StreamTask& old = *tasks.front();
        if (old.pending.load() && tasks.size() <= size_t(owner->ioQueueDepth)) break;
        flush(old);
        retireFront();
    }
}

void GVCFtyper::Streamer::prefetch(Locus e) {
    if (!loading->contig || ahead_.size() >= kAheadDepth) return;
    const StreamTask& last = ahead_.empty() ? *loading : *ahead_.back();
    // The one before ended at the contig's end.
    if (e <= last.end || last.end < last.wanted) return;
    std::unique_ptr<StreamTask> t = takeTask();
    t->contig = currentContig;
    const Locus from = ahead_.empty() ? last.start : last.flagBase;
    t->start = t->flagBase = std::max(from, last.end > kAheadMargin ? last.end - kAheadMargin : 0);
    t->end = t->wanted = e;
    // Only the contig's end is wanted here: the window is fetched again
    // from the task's own start when it is taken.
    fetch_ref(context->reference, currentContig, t->start, t->end, t->ref, t->refStart, t->refEnd);
    if (t->ref.empty() || t->start >= t->end) {
        spare_.push_back(std::move(t));
        return;
    }
    t->callStart = t->end;
    t->callEnd = t->start;
    // Tasks hold the records they read from their flagBase on: the caches
    // keep everything from the earliest one not yet called.
    const Locus w = window();
    t->flags.assign(t->end - t->flagBase, 0);
    ahead_.push_back(std::move(t));
    queueFetch(*ahead_.back(), w);
}

bool GVCFtyper::Streamer::adoptAhead(Locus e) {
    if (ahead_.empty()) return false;
    // Records read from flagBase cover every start at or after it: those
    // that end before the real start are skipped by the marks and the calls.
    const StreamTask& a = *ahead_.front();
    if (a.wanted != e || a.contig != currentContig || a.flagBase > loadStart) {
        dropAhead();
        return false;
    }
    std::unique_ptr<StreamTask> t = std::move(ahead_.front());
    ahead_.pop_front();
    loading.swap(t);
    spare_.push_back(std::move(t));
    StreamTask& task = *loading;
    task.start = loadStart;
    Locus end = task.end;
    fetch_ref(context->reference, currentContig, task.start, end, task.ref, task.refStart, task.refEnd);
    raiseTo(task.callEnd, task.start);
    return true;
}

void GVCFtyper::Streamer::dropAhead() {
    if (ahead_.empty()) return;
    // Pieces not yet started are taken back unread.
    for (std::unique_ptr<FetchChunk>& c : chunks_) {
        std::vector<StreamTask*> unread;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            std::deque<FetchPiece>& q = c->queue;
            for (size_t k = 0; k < q.size();) {
                const bool dropped = std::any_of(ahead_.begin(), ahead_.end(),
                                                 [&](const std::unique_ptr<StreamTask>& t) { return t.get() == q[k].task; });
                if (dropped) {
                    unread.push_back(q[k].task);
                    q.erase(q.begin() + std::ptrdiff_t(k));
                } else {
                    ++k;
                }
            }
        }
        for (StreamTask* t : unread) endPiece(*t);
    }
    std::vector<std::future<void>> fs;
    while (!ahead_.empty()) {
        std::unique_ptr<StreamTask> t = std::move(ahead_.front());
        ahead_.pop_front();
        for (std::future<void>& f : t->futures) fs.push_back(std::move(f));
        t->futures.clear();
        spare_.push_back(std::move(t));
    }
    // A failed read ends the run even when its step is not needed.
    waitAll(&ioPool, fs);
}

void GVCFtyper::Streamer::queueFetch(StreamTask& task, Locus w) {
    task.dbsnpEvents.clear();
    task.inputEvents.resize(owner->inputCaches.size());
    task.chunkFlags.resize(chunks_.size());
    for (std::vector<uint8_t>& f : task.chunkFlags) f.clear();
    task.fetchError = nullptr;
    task.fetched = std::promise<void>();
    task.futures.push_back(task.fetched.get_future());
    if (chunks_.empty()) {
        task.fetched.set_value();
        return;
    }
    task.fetchLeft = int32_t(chunks_.size());
    for (std::unique_ptr<FetchChunk>& c : chunks_) {
        FetchChunk* cp = c.get();
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(cp->mutex);
            cp->queue.push_back({&task, w, task.flagBase});
            if (!cp->busy) start = cp->busy = true;
        }
        if (start) drains_.push_back(thread_coop::submit(&ioPool, [this, cp] { drain(*cp); }));
    }
    if (drains_.size() > 64) {
        // Ended drain jobs leave; the rest are waited for at teardown.
        size_t k = 0;
        for (std::future<void>& f : drains_)
            if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) drains_[k++] = std::move(f);
        drains_.resize(k);
    }
}

void GVCFtyper::Streamer::drain(FetchChunk& chunk) {
    for (;;) {
        FetchPiece piece;
        {
            std::lock_guard<std::mutex> lock(chunk.mutex);
            if (chunk.queue.empty()) {
                chunk.busy = false;
                return;
            }
            piece = chunk.queue.front();
            chunk.queue.pop_front();
        }
        readPiece(chunk, piece);
    }
}

void GVCFtyper::Streamer::readPiece(FetchChunk& chunk, const FetchPiece& piece) {
    StreamTask* tp = piece.task;
    try {
        if (chunk.dbsnp) {
            static TimerStats* timer = TimerStats::lookup("fetch_db");
            ScopedWallTimer t(timer);
            VCFCache* db = dbsnpCache.get();
            db->advance(piece.window, tp->end);
            std::vector<const VCFCache::Event*> found;
            db->fetch(piece.start, tp->end, found);
            for (const VCFCache::Event* e : found) tp->dbsnpEvents.push_back(const_cast<VCFCache::Event*>(e));
        } else {
            static TimerStats* timer = TimerStats::lookup("fetch_vc");
            ScopedWallTimer tm(timer);
            std::vector<uint8_t>& flags = tp->chunkFlags[chunk.index];
            flags.assign(size_t(tp->end - tp->flagBase), 0);
            for (size_t i = chunk.first; i < chunk.last; ++i) {
                VCFCache& c = *owner->inputCaches[i];
                c.advance(piece.window, tp->end);
                tp->inputEvents[i].clear();
                c.fetch(piece.start, tp->end, tp->inputEvents[i]);
                markInput(*tp, i, flags.data());
            }
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(tp->fetchMutex);
        if (!tp->fetchError) tp->fetchError = std::current_exception();
    }
    endPiece(*tp);
}

void GVCFtyper::Streamer::endPiece(StreamTask& task) {
    // The last piece ends the task's fetch; the task may be reused at once.
    if (task.fetchLeft.fetch_sub(1) != 1) return;
    const size_t n = task.flags.size();
    uint8_t* to = task.flags.data();
    for (const std::vector<uint8_t>& f : task.chunkFlags) {
        if (f.size() != n) continue;  // no marks (dbsnp, or a piece taken back)
        const uint8_t* from = f.data();
        for (size_t k = 0; k < n; ++k) to[k] |= from[k];
    }
    if (task.fetchError)
        task.fetched.set_exception(task.fetchError);
    else
        task.fetched.set_value();
}

void GVCFtyper::Streamer::markInput(StreamTask& task, size_t i, uint8_t* flags) const {
    // Marks from flagBase, not start: a task read ahead learns its start
    // later, and its flags from the start on come out the same.
    const Locus base = task.flagBase;
    Locus f = task.end, g = base;
    const bool variantOnly = owner->emitMode == kEmitVariant;
    for (const VCFCache::Event* e : task.inputEvents[i]) {
        const Locus s = Locus(e->pos), end = Locus(e->end);
        if (end <= base) continue;
        if (s >= task.end) break;
        if (isRefBlock(e) || s < base) {
            if (variantOnly) continue;
            const Locus a = std::max(s, base), b = std::min(end, task.end);
            if (a < b) orFlags(flags + (a - base), b - a, kCovered);
        } else {
            flags[s - base] |= kStarts;
            const Locus b = std::min(end, task.end);
            if (s + 1 < b) orFlags(flags + (s + 1 - base), b - s - 1, kInside);
        }
        f = std::min(f, s);
        g = std::max(g, end);
    }
    lowerTo(task.callStart, f);
    raiseTo(task.callEnd, g);
}

void GVCFtyper::Streamer::dispatch(StreamTask& task) {
    waitAll(&ioPool, task.futures);
    loadStart = minLoadEnd = task.end;
    if (task.callStart < task.start) task.callStart = task.start;
    if (task.end == task.refEnd && task.callEnd > task.end) task.callEnd = task.end;
    if (task.callEnd > task.end) {
        minLoadEnd = task.callEnd;
        Locus p = task.end - 1;
        while (p > task.start && (task.flags[p - task.flagBase] & kInside)) --p;
        loadStart = task.callEnd = p;
    }
    if (task.callStart < task.callEnd) {
        std::unique_ptr<StreamTask> queued = std::move(loading);
        loading = takeTask();
        StreamTask* tp = queued.get();
        tp->pending = 1;
        tasks.push_back(std::move(queued));
        tp->futures.push_back(thread_coop::submit(&callPool, [this, tp] {
            struct Done {
                StreamTask* t;
                ~Done() { t->pending = 0; }
            } done{tp};
            const int k = thread_coop::thread_index();
            handlers[size_t(k < 0 ? 0 : k)]->callTask(*tp);
        }));
    } else {
        // The lists keep their storage for the task's next use.
        for (std::vector<const VCFCache::Event*>& v : task.inputEvents) v.clear();
        task.dbsnpEvents.clear();
        task.contig = nullptr;
    }
}

void GVCFtyper::Streamer::flush(StreamTask& task) {
    waitAll(&callPool, task.futures);
    ++flushes;
    if (!writer) return;
    IOHandle* out = writer->output;
    for (const StreamTask::Line& line : task.output) {
        out->write(line.text.data(), line.text.size());
        if (out->error())
            throw RuntimeError(format_error("%s: failed to write to output file %s, %s", owner->name.c_str(),
                                            writer->path.c_str(), out->strerror()));
        writer->cache.add(uint32_t(line.pos), uint32_t(line.end));
    }
    task.output.clear();
}

void GVCFtyper::Streamer::releaseRecords() {
    // Each chunk's records go back to the heap of the thread that read them,
    // chunks side by side, instead of one at a time from the merger.
    dropAhead();
    std::vector<std::future<void>> fs;
    for (std::unique_ptr<FetchChunk>& c : chunks_) {
        FetchChunk* cp = c.get();
        fs.push_back(thread_coop::submit(&ioPool, [this, cp] {
            std::lock_guard<std::mutex> lock(cp->mutex);
            if (cp->dbsnp) return;
            for (size_t i = cp->first; i < cp->last; ++i) owner->inputCaches[i]->release();
        }));
    }
    waitAll(&ioPool, fs);
}

void GVCFtyper::Streamer::finish() {
    try {
        if (currentContig) {
            if (loading->contig) dispatch(*loading);
            check(!loading->contig, "!loading.contig");
            loadToMinEnd();
            flushAll();
            endContig();
        }
        releaseRecords();
    } catch (...) {
        abandon();
        throw;
    }
    stopPools();
    owner->writer = std::move(writer);
    owner->dbsnp = std::move(dbsnpCache);
    owner->givenAlleles = std::move(givenCache);
}
