/*
 * Walks a shard's loci, turns the reads into activity values, cuts active stretches into regions,
 * and assembles and calls those. init sets the scan bounds, exec scans step by step through
 * scanLoci, and done flushes the tracker and empties the queue. processRegions pops regions that
 * addRegion makes into tasks with their own reference bases and reads, so a pool thread can
 * assemble one while the scan reuses the engine's buffers. Tasks are completed from the front of
 * pendingTasks on the engine's thread, which keeps output in position order. A task's claimed flag
 * settles whether its pool job or the engine assembles it.
 */
#include "algo/vcall/HaplotyperEngine.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/RegionAssembly.h"
#include "algo/vcall/RegionCaller.h"
#include "base/AsciiCase.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

ERROR_FORMATS("%s: failed to read the reference at %s:%u-%u");

namespace {

// Shifts a step boundary back by the region extension, stopping at 0: 1000 with ext 100 gives 900,
// and 40 gives 0. A negative ext shifts forward instead, summed in 64 bits so that it can't wrap
// before the cap at limit. The backward branch doesn't apply limit, so exec caps the result
// itself.
Locus lagged(Locus x, int ext, Locus limit) {
    if (ext > 0) return x > Locus(ext) ? x - Locus(ext) : 0;
    const uint64_t v = uint64_t(x) + uint64_t(-int64_t(ext));
    return Locus(std::min<uint64_t>(v, limit));
}

bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// The activity tracker of every engine; a shard's walk starts its lookahead
// or the region extension, whichever is longer, before the shard.
ActiveRegionTracker makeTracker() { return ActiveRegionTracker(50, 17, 1e-5); }
// A negative region_extension counts as 0 here, so the lead never falls below the tracker's
// lookahead.
Locus leadOf(const ActiveRegionTracker& tracker, const Haplotyper::Param& param) {
    return std::max<Locus>(tracker.lookahead(), Locus(std::max(param.region_extension, 0)));
}

}  // namespace

// The stage has no tracker of its own, so a temporary one supplies the lookahead. The answer must
// agree with the lead Engine::init computes, because the engine starts scanning that far before
// the shard.
Locus Haplotyper::shardLead() const { return leadOf(makeTracker(), param); }

Haplotyper::Engine::Engine(const AlgoContext& ctx, Haplotyper* s)
    : VariantCallAlgo::Engine(ctx, s),
      hstage(s),
      param(s->param),
      pairhmm(s->pairhmm.get()),
      refConf(&s->refConf),
      tracker(makeTracker()) {
    // These overrides come after makeTracker, so shardLead, which builds a plain tracker, doesn't
    // see them. They may change how activity spreads or is judged, but a setting that altered the
    // lookahead would have to go into makeTracker.
    tracker.centredExtension = param.centredSpread;
    if (param.active_thresh > 0) tracker.threshold = param.active_thresh;
    sampleLikelihoods.resize(samples->size());
    if (s->hapBam) hapBam.reset(new HapBamWriter(*s->hapBam));
}

Haplotyper::Engine::~Engine() {
    // Must come first: a running job holds a pointer to this engine and to its task, so neither
    // may go before the job has ended.
    dropPendingTasks();
    if (context->readCache) context->readCache->giveBack(reads_);
}

// Maps a read to its sample's column in two steps: the read's own sample index, then the
// sampleIndex table. An index outside the table gives -1, and fetchRegion drops reads with a
// negative column.
int Haplotyper::Engine::columnOf(const Read* r) const {
    const int si = r->sampleIndex();
    if (si < 0 || size_t(si) >= sampleIndex->size()) return -1;
    return (*sampleIndex)[size_t(si)];
}

void Haplotyper::Engine::init() {
    VariantCallAlgo::Engine::init();
    const Shard& sh = context->shard;
    const Locus contigLen = context->contig ? context->contig->length : sh.end;
    const Locus intervalStart = sh.interval ? sh.interval->start : sh.start;
    const Locus f = leadOf(tracker, param);
    // With a lead of 100 and max_region_size 300, a shard of 10,000-20,000 is scanned from 9,900
    // to 20,700: the lead on both sides, plus room for two full regions after the end. The start
    // stops at 0 and the end at the contig's length.
    start = sh.start > f ? sh.start - f : 0;
    end = Locus(std::min<uint64_t>(contigLen, uint64_t(sh.end) + f + 2 * uint64_t(param.max_region_size)));
    // Nothing before the scan start holds activity: the tracker's buffer
    // starts there, while the kernel is still cut at the interval start.
    tracker.reset(std::max(start, intervalStart));
    tracker.start = intervalStart;
    // The first gap is measured from the shard's start, not from the scan start, so the loci of
    // the lead are not reported as inactive here.
    lastRegionStart = lastRegionEnd = sh.start;
    depthTracker.reset(start, param.resample_read_len);
    scanned_ = start;
    stretch_.reset();
    if (hapBam) {
        tempBamPath = tempfile(hstage->bam_output, 0);
        hapBam->open(tempBamPath.c_str());
    }
}

// Scans a step shifted back by the region extension: with ext 100, the step 10,000-11,000 scans
// 9,900-10,900. The first step also scans what lies between the scan start and that shifted begin,
// and the last one goes on to end, so the shift leaves no loci unscanned.
void Haplotyper::Engine::exec(Locus begin, Locus stepEnd) {
    // A failing step leaves no assembly job running: the engine may be gone
    // before the error is reported.
    try {
        const Shard& sh = context->shard;
        const int ext = param.region_extension;
        const Locus limit = end;
        Locus b = std::min(lagged(begin, ext, limit), limit), e = std::min(lagged(stepEnd, ext, limit), limit);
        if (begin == sh.start && scanned_ < b) scanLoci(scanned_, b);
        // Starting no earlier than scanned_ keeps a locus from being given to the trackers twice.
        scanLoci(std::max(b, scanned_), e);
        if (stepEnd == sh.end && scanned_ < end) scanLoci(scanned_, end);
        processRegions(false);
        // Only after the last step, when processRegions has popped what is decided so far and
        // stretch_ therefore knows whether the shard owns a stretch that is still open.
        if (stepEnd == sh.end) followOwnedStretch();
    } catch (...) {
        dropPendingTasks();
        throw;
    }
}

// Abandons the queued work without leaving a job on it. If exchange returns false, no job had
// started, and the flag now makes a late job return without touching its task. If it returns true,
// a job has the task and must be waited for before the caller and the reads are taken back.
void Haplotyper::Engine::dropPendingTasks() {
    drainPieces();
    for (auto& task : pendingTasks) {
        if (task->hasFuture && task->claimed->exchange(true)) {
            try {
                task->future.get();
            } catch (...) {
                // The run is failing already; its first error is the one reported.
            }
        }
        returnCaller(*task);
        if (context->readCache) context->readCache->giveBack(task->reads);
    }
    pendingTasks.clear();
}

// Hands out an idle caller or makes a new one, so there are as many as were ever in use at once.
// allCallers_ owns them and freeCallers_ only lists the idle ones. Neither list has a lock: they
// are used on the engine's thread, never inside a job.
RegionCaller* Haplotyper::Engine::takeCaller() {
    if (freeCallers_.empty()) {
        allCallers_.push_back(newRegionCaller());
        return allCallers_.back().get();
    }
    RegionCaller* rc = freeCallers_.back();
    freeCallers_.pop_back();
    return rc;
}

// Does nothing harmful for a task that holds no caller, so it may be called at any stage. prepared
// is cleared too, because prepared calling lives in the caller that is given up; callTask would
// otherwise finish on one that never saw the task.
void Haplotyper::Engine::returnCaller(AssemblyTask& task) {
    if (task.caller) freeCallers_.push_back(task.caller);
    task.caller = nullptr;
    task.prepared = false;
}

// Carries on past the planned end while a stretch this shard owns is still active at its last
// known end, since the shard that owns a stretch writes all of it. A round adds two maximal
// regions plus the lookahead, 600 loci and the lookahead by default. The loop ends when activity
// falls to the threshold or the scan reaches the end of the contig or target interval.
void Haplotyper::Engine::followOwnedStretch() {
    const Shard& sh = context->shard;
    Locus limit = context->contig ? context->contig->length : end;
    if (sh.interval) limit = std::min(limit, sh.interval->end);
    ReadCache* cache = context->readCache;
    while (stretch_.owned() && tracker.value(stretch_.lastEnd) > tracker.threshold &&
           scanned_ < limit) {
        const Locus next = Locus(std::min<uint64_t>(
            limit, uint64_t(scanned_) + 2 * uint64_t(param.max_region_size) + tracker.lookahead()));
        // The window keeps its old start and only grows to the right, because regions not yet
        // built still fetch reads from behind the scan.
        if (cache) cache->load(cache->windowStart(), next);
        scanLoci(scanned_, next);
        end = std::max(end, next);
        processRegions(false);
    }
}

// Feeds the loci from b up to e to the activity and depth trackers. The order matters: reference
// and reads first, then likelihoods, then activity, then the given alleles, which overwrite the
// activity computed from reads.
void Haplotyper::Engine::scanLoci(Locus b, Locus e) {
    if (context->contig) e = std::min(e, context->contig->length);
    if (e <= b) return;
    const Shard& sh = context->shard;
    resetLocusBuffers(int(e - b));
    int n;
    {
        static TimerStats* timer = TimerStats::lookup("fetch_ref");
        ScopedTimer t(timer);
        refWindow.resize(e - b);
        n = context->reference->fetch(sh.contig, b, e, refWindow.data());
        if (n < 0)
            throw RuntimeError(
                format_error("%s: failed to read the reference at %s:%u-%u", algo->name.c_str(), sh.contig, b + 1, e));
    }
    // Set even when the reference returned no bases, so that loops waiting for scanned_ to advance
    // still end.
    scanned_ = e;
    if (n <= 0) return;
    // The reference may return fewer bases than asked for; everything below works on the part up
    // to m that has bases.
    const Locus m = b + Locus(n);
    refWindowStart = b;
    refWindowEnd = m;
    for (int i = 0; i < n; ++i) refWindow[size_t(i)] = upper_ascii(refWindow[size_t(i)]);
    ReadCache* cache = context->readCache;
    {
        static TimerStats* timer = TimerStats::lookup("fetch");
        ScopedTimer t(timer);
        cache->giveBack(reads_);
        cache->fetch(b, m, param.read_flag_mask, reads_);
    }
    if (!reads_.empty()) {
        static TimerStats* timer = TimerStats::lookup("calc");
        ScopedTimer t(timer);
        calcLocusLikelihoods(b, m, refWindow.data(), reads_);
    }
    // Only the shard's own target interval can become active: the tracker
    // belongs to that interval.
    const Locus lo = sh.interval ? sh.interval->start : sh.start, hi = sh.interval ? sh.interval->end : sh.end;
    // The scan overlaps neighbouring loci because of the lead. Their depth is zeroed before
    // calcActivity and the depth tracker see it.
    for (Locus p = b; p < m; ++p)
        if (p < lo || p >= hi) locusDepth[p - b] = 0;
    if (!reads_.empty()) {
        static TimerStats* timer = TimerStats::lookup("active");
        ScopedTimer t(timer);
        calcActivity(b, m, values.data(), counts.data());
    }
    if (givenAlleles) {
        events_.clear();
        // The lower bound is start, not b, because regions behind the scan still fetch these
        // events again in addRegion.
        givenAlleles->advance(start, m);
        givenAlleles->fetch(b, m, events_);
        for (const VCFCache::Event* ev : events_) {
            const Locus p = Locus(ev->pos);
            const char* f = ev->filter();
            if (p < b || p >= m || p < lo || p >= hi) continue;
            if (strcmp(f, ".") != 0 && strcmp(f, "PASS") != 0) continue;
            // A usable given site inside the interval is forced to a high value on the scale
            // active_metric selects, 1.0 for a probability, so that it can become active whatever
            // the reads show. Filtered records, with anything but "." or PASS, have no such
            // effect.
            values[p - b] = param.active_metric == 0 ? 1.0 : param.active_metric == 1 ? 1000.0 : 10.0;
            counts[p - b] = 0;
        }
    }
    {
        static TimerStats* timer = TimerStats::lookup("tracker");
        ScopedTimer t(timer);
        tracker.addProbs(b, m, values.data(), counts.data());
        depthTracker.setDepth(b, m, locusDepth.data());
    }
    cache->giveBack(reads_);
}

// Turns the tracker's decided stretches into tasks, then completes tasks from the front. The first
// completion loop takes only what needs no waiting; the second waits or works until the queue is
// down to its allowed length, which is 0 when final is set.
void Haplotyper::Engine::processRegions(bool final) {
    const Shard& sh = context->shard;
    unsigned rs = 0, re = 0;
    {
        static TimerStats* timer = TimerStats::lookup("region");
        ScopedTimer t(timer);
        while (tracker.popRegion(rs, re, 50, unsigned(param.max_region_size))) {
            // A stretch running over a shard boundary must be written by one shard only. An owned
            // one becomes regions; one that belongs to the previous shard just moves
            // lastRegionEnd, so no gap is reported over it; any other kind is left alone.
            const StretchOwner::Kind kind = stretch_.next(rs, re, sh);
            if (kind == StretchOwner::kOwned) {
                splitByIntervals(sh, Interval(sh.contig, rs, re), param.max_region_size, pieces_);
                for (const Interval& piece : pieces_) addRegion(piece);
            } else if (kind == StretchOwner::kBefore) {
                // The previous shard writes this stretch; ours starts after it.
                lastRegionEnd = std::max<Locus>(lastRegionEnd, re);
            }
        }
        if (emitMode == kEmitGVCF) {
            // re is read after the popRegion call that returned false, and is taken as the point
            // up to which the tracker has decided. The inactive stretch before it can be reported
            // now. With lastRegionEnd at 10,500 and re at 10,900, the task has the gap
            // 10,500-10,900 and an empty region at 10,900.
            const Locus gapEnd = std::min<Locus>(re, sh.end);
            if (lastRegionEnd < gapEnd) {
                std::unique_ptr<AssemblyTask> task(new AssemblyTask);
                task->gap = Interval(sh.contig, lastRegionEnd, gapEnd);
                task->region = Interval(sh.contig, gapEnd, gapEnd);
                task->gvcf = 1;
                task->param = &param;
                task->histograms = &histograms;
                // Marked as assembled, so calcRegion goes straight to the gap and neither
                // reofferTasks nor assembleWhileWaiting picks the task up.
                task->state = 1;
                lastRegionStart = lastRegionEnd = gapEnd;
                if (poolsInactive()) dispatchInactive(task->gap, task->gapPieces);
                pendingTasks.push_back(std::move(task));
            }
        }
    }
    reofferTasks();
    auto complete = [this](std::unique_ptr<AssemblyTask>& task) {
        calcRegion(task.get());
        const int ext = param.region_extension;
        const Locus done = task->region.start < task->region.end ? task->region.end : task->gap.end;
        // Moved only once a task is complete, and kept one extension behind it, since the next
        // region's padding reaches back that far: a region ending at 10,900 with ext 100 sets
        // start to 10,800.
        start = ext >= 0 ? (done > Locus(ext) ? done - Locus(ext) : 0) : done + Locus(-ext);
        task.reset();
    };
    while (!pendingTasks.empty()) {
        std::unique_ptr<AssemblyTask>& head = pendingTasks.front();
        // An unfinished head stops the loop even if later tasks are ready, because records must
        // come out in region order. A head without a future is not waited for; calcRegion
        // assembles it here if nobody has.
        if (head->hasFuture &&
            head->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            break;
        if (!piecesReady(head->gapPieces)) break;
        // Called for its exception: get rethrows what the job threw.
        if (head->hasFuture) head->future.get();
        std::unique_ptr<AssemblyTask> task(std::move(head));
        pendingTasks.pop_front();
        complete(task);
    }
    thread_coop* pool = context->pool;
    const int workers = pool ? pool->threadCount() : 1;
    // Bounds how many regions hold reads and bases at once. With assemble_qlen at -1 and 8
    // threads, 16 tasks may stay queued before the engine stops scanning to work on them.
    const size_t allowed =
        final ? 0 : size_t(param.assemble_qlen >= 0 ? param.assemble_qlen : 2 * std::max(workers, 1));
    while (pendingTasks.size() > allowed) {
        std::unique_ptr<AssemblyTask> task(std::move(pendingTasks.front()));
        pendingTasks.pop_front();
        if (task->hasFuture) {
            // A region no pool thread has started is assembled here, rather
            // than draining the whole queue (other shards' regions included)
            // before this shard may go on.
            if (!task->claimed->exchange(true)) {
                // Having won the flag, the engine owns the task and the queued job will return at
                // once. The pool may be passed on here, unlike in a job.
                runJob(*task, context->pool);
            } else {
                assembleWhileWaiting(*task);
                task->future.get();  // rethrows what the job threw
            }
        }
        complete(task);
    }
}

void Haplotyper::Engine::assembleWhileWaiting(AssemblyTask& due) {
    // A pool thread is on the task due; the later ones nobody started yet
    // are assembled here meanwhile, rather than idling on its future. They
    // then go without their jobs' futures, which finish empty-handed. Then
    // queued jobs of other shards, one at a time, while due is not ready.
    auto ready = [&due] { return due.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    try {
        for (std::unique_ptr<AssemblyTask>& later : pendingTasks) {
            if (ready()) return;
            // A task with a future is taken only by winning its flag; one without has no rival, so
            // its state alone tells whether it still needs assembling.
            if (later->hasFuture ? later->claimed->exchange(true) : later->state != 0) continue;
            runJob(*later, nullptr);
            // The result is already in the task, so the completion loops must not wait for its
            // job, which may still be queued.
            later->hasFuture = false;
            later->future = std::future<void>();
        }
    } catch (...) {
        // A later region failed while due's job still runs: due (already
        // off the pending list) must outlive it.
        due.future.wait();
        throw;
    }
    thread_coop::helpUntilReady(context->pool, due.future);
}

// Loads a window's reference bases into refWindow and its usable reads into the list, and returns
// the number of bases. Unlike in scanLoci, bases other than A, C, G and T become N. An empty
// window returns 0 and fetches no reads.
int Haplotyper::Engine::fetchRegion(const Interval& window, std::list<Read*>& reads) {
    int n;
    {
        static TimerStats* timer = TimerStats::lookup("fetch_ref");
        ScopedWallTimer t(timer);
        refWindow.resize(window.end - window.start);
        n = window.end > window.start
                ? context->reference->fetch(window.contig, window.start, window.end, refWindow.data())
                : 0;
        if (n < 0)
            throw RuntimeError(format_error("%s: failed to read the reference at %s:%u-%u", algo->name.c_str(),
                                            window.contig, window.start + 1, window.end));
        refWindow.resize(size_t(n));
        if (n > 0) {
            refWindowStart = window.start;
            refWindowEnd = window.start + Locus(n);
            for (char& c : refWindow) {
                c = upper_ascii(c);
                if (!isACGT(c)) c = 'N';
            }
        }
    }
    if (n > 0) {
        static TimerStats* timer = TimerStats::lookup("fetch_region");
        ScopedWallTimer t(timer);
        ReadCache* cache = context->readCache;
        cache->fetch(window.start, window.start + Locus(n), param.read_flag_mask, reads);
        for (auto it = reads.begin(); it != reads.end();) {
            // Reads below min_map_qual, or of a sample without a column, don't take part in
            // assembly: with the default of 20, a quality of 19 is dropped and 20 is kept.
            if (columnOf(*it) < 0 || (*it)->mapq < param.min_map_qual)
                it = reads.erase(it);
            else
                ++it;
        }
    }
    return n;
}

// Builds the task for one active region: its gap, padded window, reads, clips and given alleles.
// Regions must arrive in position order, because the gap is measured from lastRegionEnd and the
// depth tracker is trimmed behind each one.
void Haplotyper::Engine::addRegion(const Interval& region) {
    const Shard& sh = context->shard;
    const Locus contigLen = context->contig ? context->contig->length : region.end;
    std::unique_ptr<AssemblyTask> task(new AssemblyTask);
    // The max makes the gap empty, not inverted, when the region starts before lastRegionEnd.
    task->gap = Interval(region.contig, lastRegionEnd, std::max(lastRegionEnd, region.start));
    task->region = region;
    const int ext = param.region_extension;
    // With ext 100, the region 10,000-10,300 is padded to 9,900-10,400. A negative ext narrows it:
    // -20 gives 10,020-10,280, and a region of 40 loci or fewer is left with no window, which the
    // test before fetchRegion catches.
    if (ext > 0)
        task->padded = Interval(region.contig, region.start > Locus(ext) ? region.start - Locus(ext) : 0,
                                Locus(std::min<uint64_t>(contigLen, uint64_t(region.end) + Locus(ext))));
    else if (ext == 0)
        task->padded = Interval(region.contig, std::min(region.start, contigLen), std::min(region.end, contigLen));
    else
        task->padded = Interval(region.contig, Locus(std::min<uint64_t>(uint64_t(region.start) + Locus(-ext), contigLen)),
                                region.end > Locus(-ext) ? region.end - Locus(-ext) : 0);
    task->gvcf = emitMode == kEmitGVCF;
    task->variantTypes = variantTypes;
    task->param = &param;
    task->histograms = &histograms;
    lastRegionStart = region.start;
    lastRegionEnd = std::max(lastRegionEnd, region.end);
    // Read before trim, which is told that depth up to the region's end is finished with.
    task->depth = depthTracker.minWindowDepth(region.start, region.end);
    depthTracker.trim(region.end);
    if (task->padded.start < task->padded.end) fetchRegion(task->padded, task->reads);
    // The task takes the bases with it, because the next scan overwrites refWindow while a job may
    // still be reading them. calcRegion swaps them back for calling.
    task->refBases.swap(refWindow);
    {
        static TimerStats* timer = TimerStats::lookup("clip_region");
        ScopedWallTimer t(timer);
        prepareClips(*task);
    }
    if (givenAlleles) {
        events_.clear();
        givenAlleles->fetch(region.start, region.end, events_);
        for (const VCFCache::Event* ev : events_) {
            const Locus pos = Locus(ev->pos);
            const char* f = ev->filter();
            if (pos < region.start || pos >= region.end) continue;
            if (strcmp(f, ".") != 0 && strcmp(f, "PASS") != 0) continue;
            // Turns a symbolic allele such as <DEL> into its internal code if it has one.
            // Otherwise the text stays as it is, and as an ALT it then fails the base letter test
            // because of its angle bracket.
            auto decode = [](const char* s, size_t n) {
                if (n >= 3 && s[0] == '<' && s[n - 1] == '>') {
                    const char* code = encodeSymbolicAllele(s, int(n));
                    if (*code) return std::string(code);
                }
                return std::string(s, n);
            };
            std::string ref = decode(ev->ref(), size_t(ev->refLength()));
            if (ref.empty()) continue;
            std::vector<std::string> alts;
            const char* a = ev->alt();
            const char* aend = a + strcspn(a, "\t");
            if (!(aend - a == 1 && *a == '.')) {
                while (a < aend) {
                    const char* c = std::find(a, aend, ',');
                    std::string alt = decode(a, size_t(c - a));
                    bool ok = !alt.empty();
                    for (char ch : alt) {
                        const char u = char(toupper(ch));
                        if (u != 'A' && u != 'C' && u != 'G' && u != 'T' && u != 'N') ok = false;
                    }
                    if (ok) alts.push_back(alt);
                    a = c < aend ? c + 1 : aend;
                }
            }
            // This creates an entry at pos even if the record adds nothing or moves to another
            // position after trimming; the loop that erases empty lists removes it again.
            std::vector<GivenAllele>& list = task->givenAlleles[pos];
            if (alts.empty()) {
                if (pos >= task->padded.end) continue;
                GivenAllele g;
                g.ref = ref.substr(0, 1);
                list.push_back(g);
                continue;
            }
            // Trim the common suffix, then the common prefix, keeping one base.
            size_t suffix = 0;
            // All ALTs must share a base for it to be trimmed. REF ATG with ALT ACG at 100 loses
            // the suffix G, leaving AT and AC, then the prefix A, leaving T and C at 101. Both
            // loops stop while every allele still has a base, so none becomes empty.
            for (;;) {
                bool same = ref.size() - suffix > 1;
                for (const std::string& alt : alts)
                    same = same && alt.size() - suffix > 1 &&
                           toupper(alt[alt.size() - 1 - suffix]) == toupper(ref[ref.size() - 1 - suffix]);
                if (!same) break;
                ++suffix;
            }
            ref.resize(ref.size() - suffix);
            for (std::string& alt : alts) alt.resize(alt.size() - suffix);
            size_t prefix = 0;
            for (;;) {
                bool same = ref.size() - prefix > 1;
                for (const std::string& alt : alts)
                    same = same && alt.size() - prefix > 1 && toupper(alt[prefix]) == toupper(ref[prefix]);
                if (!same) break;
                ++prefix;
            }
            const Locus at = pos + Locus(prefix);
            ref.erase(0, prefix);
            for (std::string& alt : alts) alt.erase(0, prefix);
            // The task holds bases only up to padded.end, so an allele reaching past it is left
            // out. The trimmed position may still lie beyond the region itself.
            if (at + ref.size() > task->padded.end) continue;
            std::vector<Allele> altAlleles;
            for (const std::string& alt : alts) altAlleles.push_back(Allele(alt.data(), int(alt.size())));
            if (!Allele::calcVariantType(Allele(ref.data(), int(ref.size())), altAlleles)) continue;
            std::vector<GivenAllele>& at_list = task->givenAlleles[at];
            for (const std::string& alt : alts) {
                GivenAllele g;
                g.ref = ref;
                g.alt = alt;
                at_list.push_back(g);
            }
        }
        for (auto it = task->givenAlleles.begin(); it != task->givenAlleles.end();)
            it = it->second.empty() ? task->givenAlleles.erase(it) : std::next(it);
        // With given alleles, a region is worth assembling only if one of them is usable. The
        // reads go back here because no task will be queued to return them later.
        if (task->givenAlleles.empty()) {
            context->readCache->giveBack(task->reads);
            return;
        }
    }
    if (task->gvcf && task->gap.start < task->gap.end && poolsInactive())
        dispatchInactive(task->gap, task->gapPieces);
    thread_coop* pool = context->pool;
    // An assemble_qlen of 0 keeps assembly on the engine's thread. A task without a claimed flag
    // is never offered to the pool, which is how reofferTasks tells the two sorts apart.
    if (param.assemble_qlen != 0 && pool && pool->threadCount() >= 2) {
        task->claimed = std::make_shared<std::atomic<bool>>(false);
        // One refused is offered again once threads run out of work
        // (reofferTasks); until then the engine may do it itself.
        offerTask(*task);
    }
    (void)sh;
    pendingTasks.push_back(std::move(task));
}

// Tries to give a task to an idle pool thread; false leaves it unchanged for the engine or a later
// offer. The job keeps a plain pointer to the task, which stays valid because moving the
// unique_ptr into the queue doesn't move the task itself.
bool Haplotyper::Engine::offerTask(AssemblyTask& task) {
    thread_coop* pool = context->pool;
    if (pool->idleThreads() == 0) return false;
    // Reads decode their bases and find their BI/BD tags when first asked;
    // jobs of neighbouring regions share reads, so that happens here, and
    // the jobs only read. A faulty tag fails in the job.
    for (const Read* r : task.reads) {
        r->getBases();
        try {
            r->getBI();
            r->getBD();
        } catch (const std::exception&) {
        }
    }
    task.caller = takeCaller();
    AssemblyTask* t = &task;
    std::shared_ptr<std::atomic<bool>> claimed = task.claimed;
    thread_coop::Task job([this, t, claimed] {
        // No nested jobs: waiting for them, this thread would run whatever
        // else is queued first, other regions included, and the region's
        // owner would wait for all of that.
        if (!claimed->exchange(true)) runJob(*t, nullptr);
    });
    task.hasFuture = pool->offerToIdle(job, task.future);
    // A refused task must not keep a caller, since it may wait in the queue for a long time.
    if (!task.hasFuture) returnCaller(task);
    return task.hasFuture;
}

// Offers again, oldest first, the tasks that found no idle thread before, as those are due
// soonest. The first refusal ends the round, since the later ones would be refused for the same
// reason.
void Haplotyper::Engine::reofferTasks() {
    thread_coop* pool = context->pool;
    if (!pool || pool->idleThreads() == 0) return;
    for (auto& t : pendingTasks) {
        if (!t->claimed || t->hasFuture || t->state != 0) continue;
        if (!offerTask(*t)) break;
    }
}

// Completes one task on the engine's thread: first the inactive gap before the region, then the
// region, which is the order of their positions. It assembles the region itself if nobody has done
// so.
void Haplotyper::Engine::calcRegion(AssemblyTask* task) {
    if (!task->gapPieces.empty()) {
        finishInactive(task->gapPieces);
    } else if (emitMode == kEmitGVCF && task->gap.start < task->gap.end) {
        splitByIntervals(context->shard, task->gap, param.max_region_size, pieces_);
        std::vector<Interval> pieces;
        // Taken out of the engine's scratch list, so that the loop doesn't depend on pieces_
        // staying unchanged during calcInactive.
        pieces.swap(pieces_);
        for (const Interval& piece : pieces) calcInactive(piece.start, piece.end);
    }
    if (task->state == 0) assembleTask(*task);
    assert(task->state == 1 && "task->state == 1");
    task->state = 2;
    if (task->region.start < task->region.end) {
        if (!task->haplotypes.empty()) {
            // Calling and writeRecord look bases up in refWindow, so the task's bases and bounds
            // are put back. This has to wait until assembly is over, which needs them in the task.
            refWindow.swap(task->refBases);
            refWindowStart = task->padded.start;
            refWindowEnd = task->padded.end;
            knownVariants.clear();
            if (dbsnp) {
                static TimerStats* timer = TimerStats::lookup("fetch_db");
                ScopedTimer t(timer);
                std::vector<const VCFCache::Event*> known;
                dbsnp->advance(task->trimmedRegion.start, task->trimmedRegion.end);
                dbsnp->fetch(task->trimmedRegion.start, task->trimmedRegion.end, known);
                for (const VCFCache::Event* e : known) knownVariants.push_back(const_cast<VCFCache::Event*>(e));
            }
            static TimerStats* timer = TimerStats::lookup("calc_region");
            ScopedTimer t(timer);
            callTask(*task);
        } else if (emitMode == kEmitGVCF) {
            // Assembly that yields no haplotypes leaves nothing to call, but a GVCF must still
            // cover these loci, so the region is reported like a gap.
            calcInactive(task->region.start, task->region.end);
        }
    }
    // Only after callTask, which still uses both the prepared caller and the reads.
    returnCaller(*task);
    if (context->readCache) context->readCache->giveBack(task->reads);
}

void Haplotyper::Engine::assembleTask(AssemblyTask& task) { assembleRegion(task); }

// Assembles a task and, if it holds a caller, prepares its calling as well, so that only finish is
// left for the engine's thread. It may run on a pool thread, so it uses the task's own bases and
// never refWindow, which the engine changes meanwhile.
void Haplotyper::Engine::runJob(AssemblyTask& task, thread_coop* pool) {
    assembleTask(task);
    // With debugging output the region is prepared where it is called, so
    // that its lines come in region order.
    if (task.caller && task.region.start < task.region.end && !task.haplotypes.empty() &&
        RegionCaller::debugLevel(task) == 0) {
        task.caller->prepare(task, task.refBases, task.padded.start, pool);
        task.prepared = true;
    }
}

std::unique_ptr<RegionCaller> Haplotyper::Engine::newRegionCaller() {
    return std::unique_ptr<RegionCaller>(new RegionCaller(*this));
}

// Finishes a region in order. A task that never went to the pool has no caller and uses the
// engine's own, made on first need. prepare must run once before finish, so it is skipped only
// when the job has done it.
void Haplotyper::Engine::callTask(AssemblyTask& task) {
    RegionCaller* rc = task.caller;
    if (!rc) {
        if (!regionCaller) regionCaller = newRegionCaller();
        rc = regionCaller.get();
    }
    if (!task.prepared) rc->prepare(task, refWindow, refWindowStart, context->pool);
    rc->finish(task);
}

// Runs while the task is being built, before any job can see it. Linking comes second because it
// works on the finished clip list.
void Haplotyper::Engine::prepareClips(AssemblyTask& task) {
    makeReadClips(task.padded.start, task.padded.end, uint8_t(param.min_base_qual), task.reads, task.clips,
                  param.clipFlags);
    linkMateClips(task.clips, 20, 0, 255);
}

// Writes a record at once or holds it back while bufferRecords is set. A reference block,
// recognised by its first ALT, goes straight out only when nothing is pending; otherwise it queues
// behind the waiting records so that the order is kept.
void Haplotyper::Engine::writeRecord(VariantContext& vc) {
    const bool block = !vc.ALT.empty() && vc.ALT[0] == NON_REF_ALLELE;
    if (!bufferRecords || (pendingRecords.empty() && block)) {
        VariantCallAlgo::Engine::writeRecord(vc);
        return;
    }
    pendingRecords.push_back(vc);
    // A held block gets its reference base now, because refWindow may hold another region by the
    // time it is written. A position outside the window gets N. The change is made to the queued
    // copy, not to the caller's record.
    if (block) {
        VariantContext& copy = pendingRecords.back();
        const Locus p = Locus(copy.POS);
        char base = 'N';
        if (p >= refWindowStart && p < refWindowEnd && p - refWindowStart < refWindow.size())
            base = refWindow[p - refWindowStart];
        std::string alt = alleleString(copy.ALT[0]);
        for (size_t i = 1; i < copy.ALT.size(); ++i) alt += "," + alleleString(copy.ALT[i]);
        copy.setAlleles(&base, 1, alt.data(), alt.size());
    }
}

// Ends the shard: the flush lets the tracker decide its last loci, and processRegions(true) then
// completes every task. Only after that may the base engine and the haplotype BAM be closed, since
// completing tasks still writes to them.
Algo::Result* Haplotyper::Engine::done() {
    const Shard& sh = context->shard;
    try {
        followOwnedStretch();
        tracker.flush(sh.interval ? sh.interval->end : sh.end);
        processRegions(true);
    } catch (...) {
        dropPendingTasks();
        throw;
    }
    std::unique_ptr<Result> r(new Result);
    r->inner.reset(static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done()));
    if (hapBam) {
        hapBam->close();
        r->tempBamPath = tempBamPath;
    }
    r->histograms = histograms;
    histograms.clear();
    // With neither a base result nor a temporary BAM there is nothing to merge, so null is
    // returned. Otherwise the caller takes ownership of the result.
    if (!r->inner && r->tempBamPath.empty()) return nullptr;
    return r.release();
}
