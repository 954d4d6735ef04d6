/*
 * Phases one shard in steps that trail the caller's by buffer_len, so that reads beyond each edge
 * are seen. execLoci() turns reads and VCF records into tracker events and queues the usable
 * heterozygous records in pending. phaseRegions() cuts that queue into regions joined by reads and
 * clusters each one once its reads are loaded. What later regions may need stays in the tracker,
 * and the rest is trimmed. done() flushes the queue, and takeResult() fits the blocks to the shard
 * and sets the outer ones apart for joining.
 */
#include "algo/phaser/VariantPhaserEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

ERROR_FORMATS("%s: Missing samples in the vcf file. (%s, record %s:%d)\n",
              "%s: failed to read the reference of %s:%u-%u\n");

namespace {

TimerStats* const execLociTimer = TimerStats::lookup("execLoci");
TimerStats* const regionTimer = TimerStats::lookup("execRegionByClustering");

// A VCF filter of "." means that no filter was applied; any other value except PASS rejects the
// record.
bool passingFilter(const char* filter) { return strcmp(filter, ".") == 0 || strcmp(filter, "PASS") == 0; }

}  // namespace

// Keeps a pointer to the stage's param, so the stage must outlive its engines. Without an
// inputCache vcf_ stays null, and execLoci() then queues no records.
VariantPhaser::Engine::Engine(const AlgoContext& ctx, VariantPhaser* stage)
    : Algo::Engine(ctx, stage), param_(&stage->param) {
    if (stage->inputCache) vcf_.reset(new VCFCache(*stage->inputCache));
}

// The fetched reads belong to the read cache and must go back to it, including those of the last
// region.
VariantPhaser::Engine::~Engine() {
    if (context->readCache) {
        context->readCache->giveBack(reads_);
        context->readCache->giveBack(regionReads_);
    }
}

// Resets the state for a new shard and widens its range by buffer_len on both sides, held within
// the contig.
void VariantPhaser::Engine::init() {
    Algo::Engine::init();
    const Shard& shard = context->shard;
    if (vcf_) vcf_->setContig(shard.contig);
    vcfcacheStart = 0;
    blocks.clear();
    blockRegions.clear();
    pending.clear();
    const Locus len = Locus(param_->buffer_len);
    start = shard.start > len ? shard.start - len : 0;
    end = shard.end + len;
    // The first test catches wraparound of the sum. With no contig known, a wrapped end falls back
    // to the shard's own end.
    if (end < shard.end || (context->contig && end > context->contig->length))
        end = context->contig ? context->contig->length : shard.end;
    readVariantTracker.reset(start);
}

// Works on the step shifted back by buffer_len; the last step also covers the tail up to end. With
// a buffer of 10000, a step 1000000-1100000 loads 990000-1090000, and if the shard ends at
// 1100000, also 1090000-1110000.
void VariantPhaser::Engine::exec(Locus begin, Locus stepEnd) {
    const Shard& shard = context->shard;
    const Locus len = Locus(param_->buffer_len);
    const Locus b = begin > len ? begin - len : 0, e = stepEnd > len ? stepEnd - len : 0;
    {
        ScopedTimer timer(execLociTimer);
        if (begin == shard.start && start < b) execLoci(start, b);
        if (b < e) execLoci(b, e);
        if (stepEnd == shard.end && e < end) execLoci(e, end);
    }
    phaseRegions(false);
    PHASER_ASSERT(vcfcacheStart <= readVariantTracker.getStart());
    // Picks the oldest position still needed: the reach of the first queued event, or else the
    // start of the first listed read that extends past e. For e = 1000 and reads 700-900 and
    // 850-1050, the tracker is kept from 850.
    Locus next = e;
    if (!pending.empty()) {
        next = Locus(pending.front().spanStart);
    } else {
        for (const PHASER::ReadSpan& s : readVariantTracker.readSpans) {
            if (Locus(s.end) <= e) continue;
            if (Locus(s.start) <= e) next = Locus(s.start);
            break;
        }
    }
    readVariantTracker.trim(next);
    start = readVariantTracker.getStart();
}

// Order matters here: depth must be stored before the max_depth test uses it, and reads_ must be
// filled before addPending() counts links.
void VariantPhaser::Engine::execLoci(Locus begin, Locus stop) {
    if (begin >= stop) return;
    const char* contig = context->shard.contig;
    const size_t n = stop - begin;
    ReadCache* cache = context->readCache;
    // Reads of the previous step can go back, because the tracker and the queue hold copied
    // coordinates rather than Read pointers.
    cache->giveBack(reads_);
    cache->fetch(begin, stop, param_->read_flag_mask, reads_);
    ref_.resize(n + 1);
    if (context->reference->fetch(contig, begin, stop, ref_.data()) != int(n))
        throw RuntimeError(format_error("%s: failed to read the reference of %s:%u-%u\n", algo->name.c_str(), contig,
                                        unsigned(begin + 1), unsigned(stop)));
    const char* ref = ref_.data();
    counts_.reset(begin, stop);
    for (const Read* r : reads_) counts_.addRead(r, ref);

    PHASER::ReadVariantTracker& tracker = readVariantTracker;
    const Locus t0 = tracker.getStart();
    PHASER_ASSERT(begin >= t0);
    // depth is indexed from the tracker's start, not from begin: with t0 = 980000 and begin =
    // 990000 the first value lands at index 10000. The vector only grows here.
    if (tracker.depth.size() < size_t(stop - t0)) tracker.depth.resize(stop - t0, 0);
    for (size_t i = 0; i < n; ++i) tracker.depth[begin - t0 + i] = counts_.coverage(i);

    candidates_.clear();
    for (size_t i = 0; i < n; ++i) {
        if (!counts_.candidate(i, ref, event_.ref, event_.alts)) continue;
        event_.chr = contig;
        event_.pos = uint32_t(begin + i);
        event_.flags = 1;
        candidates_.push_back(event_);
    }
    if (observer) observer->walked(counts_, ref, candidates_);

    kept_.clear();
    if (vcf_) {
        const Shard& shard = context->shard;
        vcf_->advance(t0, stop);
        vcfcacheStart = t0;
        records_.clear();
        vcf_->fetch(begin, stop, records_);
        const bool trace = PHASER::debugLevel & 2;
        for (const VCFCache::Event* rec : records_) {
            const Locus pos = Locus(rec->pos);
            // The fetched range includes the padding, but records outside the shard are skipped,
            // so neighbouring shards do not both phase the same variant.
            if (rec->pos < 0 || pos < begin || pos >= stop || pos < shard.start || pos >= shard.end) continue;
            if (trace) fprintf(stderr, "Check variant %d ", rec->pos);
            if (rec->ncols < 8)
                throw InvalidArgument(format_error("%s: Missing samples in the vcf file. (%s, record %s:%d)\n",
                                                   algo->name.c_str(), vcf_->path().c_str(), rec->chrom(), rec->pos + 1));
            if (!event_.setFromVcfEvt(rec)) {
                if (trace) fprintf(stderr, "Skip due to ev assign\n");
                continue;
            }
            if (!passingFilter(rec->filter())) {
                if (trace) fprintf(stderr, "Skip due to filter\n");
                continue;
            }
            if (!isHetGtFromVcfEvt(event_, rec)) {
                if (trace) fprintf(stderr, "Skip due to GT\n");
                continue;
            }
            event_.flags = 0;
            kept_.push_back(event_);
            addPending(event_);
        }
    }

    // Read candidates and input records in one position order; a record
    // takes the place of the candidate at its position.
    const size_t nc = candidates_.size(), nk = kept_.size();
    // flags records where an event came from: 1 reads only, 2 record only, 3 both. Candidates at
    // 100, 200 and 300 with records at 200 and 250 give 100 (1), 200 (3), 250 (2) and 300 (1).
    size_t ic = 0, ik = 0;
    while (ic < nc || ik < nk) {
        PHASER::SNPEvent* ev;
        if (ik < nk && ic < nc && kept_[ik].pos == candidates_[ic].pos) {
            ev = &kept_[ik++];
            ev->flags = 3;
            ++ic;
        } else if (ik < nk && (ic >= nc || kept_[ik].pos < candidates_[ic].pos)) {
            ev = &kept_[ik++];
            ev->flags = 2;
        } else {
            ev = &candidates_[ic++];
        }
        // A max_depth of 0 or less turns the limit off. It applies to the tracker's events only;
        // the record was queued in pending before this point.
        if (param_->max_depth > 0 && ev->pos >= t0 && tracker.depth[ev->pos - t0] > param_->max_depth) continue;
        tracker.events.push_back(*ev);
    }

    // A read is listed only in the step that holds its start, so one crossing several steps is not
    // entered twice.
    for (const Read* r : reads_)
        if (r->pos >= begin && r->pos < stop) tracker.readSpans.push_back({int32_t(r->pos), int32_t(r->end), r->len});
}

// Measures how far the reads over the event reach and how many also cover the previous queued
// event. With the previous event at 500 and this one at 900, a read 450-950 counts as a link,
// while 600-1000 only widens the span. Without reads the span is the single base.
void VariantPhaser::Engine::addPending(const PHASER::SNPEvent& ev) {
    PHASER::PendingEvent pe;
    pe.event = ev;
    const Locus pos = ev.pos;
    const bool hasPrev = !pending.empty();
    const Locus prev = hasPrev ? pending.back().event.pos : 0;
    Locus s = pos, e = pos + 1;
    bool covered = false;
    for (const Read* r : reads_) {
        // Relies on the reads being sorted by start.
        if (r->pos > pos) break;
        if (r->end < pos) continue;
        if (!covered || r->pos < s) s = r->pos;
        if (!covered || r->end > e) e = r->end;
        covered = true;
        if (hasPrev && r->pos <= prev) ++pe.linkCount;
    }
    pe.spanStart = int32_t(s);
    pe.spanEnd = int32_t(e);
    if (PHASER::debugLevel & 2)
        fprintf(stderr, "Add variant %d/%d-%d/%d\n", int(pos), pe.spanStart, pe.spanEnd, pe.linkCount);
    pending.push_back(std::move(pe));
}

// Cuts and phases regions until the queue is empty or its front must wait for more data; flush
// ends the waiting.
void VariantPhaser::Engine::phaseRegions(bool flush) {
    std::vector<PHASER::SNPEvent> events;
    while (!pending.empty()) {
        events.clear();
        int s = 0, e = 0;
        if (!cutRegion(param_->max_region_size, param_->max_region_vars, param_->min_region_link, flush, events, s, e))
            break;
        runRegion(events, s, e);
    }
}

// Takes a run of events from the front of the queue and returns false if it has to wait. The run
// ends before an event with fewer than minLink links, at a size or count limit, or at the end of
// the queue. The first event's own link count is not looked at, since it concerns an event outside
// the run.
bool VariantPhaser::Engine::cutRegion(int maxSize, int maxVars, int minLink, bool flush,
                                      std::vector<PHASER::SNPEvent>& out, int& rstart, int& rend) {
    const size_t n = pending.size();
    if (n == 0) return false;
    const int64_t p0 = pending[0].event.pos, limit = p0 + int64_t(maxSize);
    int64_t last = p0 + 1;
    size_t k = 1, weakest = 1;
    int32_t minCount = 0;
    bool weak = false;
    while (k < n && last < limit && int64_t(k) < int64_t(maxVars)) {
        const int32_t link = pending[k].linkCount;
        if (link < minLink) {
            weak = true;
            break;
        }
        last = int64_t(pending[k].event.pos) + 1;
        // The strict comparison keeps the earliest of equally weak links. weakest is at least 1,
        // so a cut always removes an event and the caller's loop ends.
        if (k == 1 || link < minCount) {
            weakest = k;
            minCount = link;
        }
        ++k;
    }
    size_t take = k;
    // At a limit the run is split before its weakest link, and the remainder stays queued. With
    // maxVars 4 and link counts 5, 2 and 7 for events 1 to 3, the cut falls before event 2, so
    // events 0 and 1 are taken.
    if (!weak && (int64_t(k) == int64_t(maxVars) || last >= limit)) {
        // A run that merely reached the end of the queue waits while its last reads extend past
        // the loaded range, since a later step may add an event linked to it.
        take = weakest;
    } else if (!flush && Locus(pending[k - 1].spanEnd) > readVariantTracker.getEnd()) {
        return false;
    }
    rstart = pending[0].spanStart;
    rend = pending[take - 1].spanEnd;
    for (size_t i = 0; i < take; ++i) out.push_back(std::move(pending[i].event));
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(take));
    return true;
}

void VariantPhaser::Engine::runRegion(std::vector<PHASER::SNPEvent>& events, int rstart, int rend) {
    if (PHASER::debugLevel != 0 && !events.empty())
        fprintf(stderr, "Region %s:%d-%d (%d-%d), buffer(%d-%d), VcfEvts %d, peakmem=%d\n", context->shard.contig,
                int(events.front().pos), int(events.back().pos) + 1, rstart, rend, int(readVariantTracker.getStart()),
                int(readVariantTracker.getEnd()), int(events.size()), int(max_rss_bytes() >> 20));
    ScopedTimer timer(regionTimer);
    execRegionByClustering(events, Locus(rstart), Locus(rend));
}

// No more data will come, so the regions held back are phased now.
Algo::Result* VariantPhaser::Engine::done() {
    phaseRegions(true);
    return takeResult();
}

// blocks and blockRegions run in parallel, one region list per block, so both are popped together
// while blocks outside the half-open shard range are dropped.
VariantPhaser::Result* VariantPhaser::Engine::takeResult() {
    const Shard& shard = context->shard;
    for (const PhaseBlock& pb : blocks) pb.check();
    while (!blocks.empty() && blocks.front().e <= shard.start) {
        blocks.pop_front();
        blockRegions.pop_front();
    }
    while (!blocks.empty() && blocks.back().s >= shard.end) {
        blocks.pop_back();
        blockRegions.pop_back();
    }
    if (!blocks.empty()) {
        if (blocks.front().s < shard.start) blocks.front().s = shard.start;
        if (blocks.back().e > shard.end) blocks.back().e = shard.end;
    }
    // Neighbours are settled while all blocks still sit in one list, before the head and tail are
    // taken out.
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        PHASER::clipRegionsBetweenBlocks(blocks[i], blocks[i + 1], blockRegions[i], blockRegions[i + 1]);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) PHASER::fixPhaseBlockExt(blocks[i], blocks[i + 1]);
    std::unique_ptr<Result> r(new Result);
    // Each region list stays in place: the head's and tail's regions are
    // reported with the shard's.
    if (shard.start != 0 && !blocks.empty()) {
        // In a shard that does not start at 0, the first block may continue one from the shard
        // before. A lone block there becomes the head and leaves no tail; in a shard starting at 0
        // it becomes the tail.
        r->headBlock = new PhaseBlock;
        std::swap(*r->headBlock, blocks.front());
        blocks.pop_front();
        PHASER_ASSERT(strcmp(r->headBlock->chr, shard.contig) == 0);
    }
    if (!blocks.empty()) {
        r->tailBlock = new PhaseBlock;
        std::swap(*r->tailBlock, blocks.back());
        blocks.pop_back();
        PHASER_ASSERT(strcmp(r->tailBlock->chr, shard.contig) == 0);
    }
    // Joining across shards compares shared reads, so only the head and tail keep theirs; the
    // inner blocks drop them to save memory.
    for (PhaseBlock& pb : blocks) pb.reads.clear();
    for (PHASER::PhaseRegionList& l : blockRegions)
        r->regions.insert(r->regions.end(), l.begin(), l.end());
    r->blocks.swap(blocks);
    blocks.clear();
    blockRegions.clear();
    return r.release();
}
