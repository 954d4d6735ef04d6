/*
 * Walks one shard, writes a record for each locus that has candidates to report, and measures the
 * targets that start in the shard. init sets the windows and empties the stores, exec examines
 * loci a margin behind the range it is given, and done closes the last region and measures the
 * targets still waiting. Regions come from tracker_, are cut to the shard's intervals and then
 * into pieces, and each piece is written before the targets starting in it are looked at. Records
 * and metrics both read cands_, sorted by locus, with the supporting reads in supp_, so candidates
 * are purged after both have run.
 */
#include "algo/genoediting/GeneEditEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "algo/genoediting/GERegionMetric.h"

ERROR_FORMATS("%s: failed to read the reference of %s:%u-%u", "%s: record at %s:%u reaches past the reference window");

namespace {

const unsigned kMinRegion = 50;
const unsigned kMaxRegion = 200;
const unsigned kPieceSize = 200;

// Subtraction that stops at 0, so a pad of 100 at position 30 gives the contig start and not a
// wrapped coordinate.
Locus minus(Locus a, Locus b) { return a > b ? a - b : 0; }

}  // namespace

// The result owns the caller result that done() stores in it.
GeneEditEvaluator::Result::~Result() { delete caller; }

GeneEditEvaluator::Engine::Engine(const AlgoContext& ctx, GeneEditEvaluator* stage)
    : VariantCallAlgo::Engine(ctx, stage),
      ge(stage),
      params(&stage->params),
      targets(&stage->targets),
      tracker_(50, 17.0, 1e-5) {}

GeneEditEvaluator::Engine::~Engine() = default;

// The wider of the read pad and the tracker's lookahead. init widens its windows by this amount
// and exec lags by it, so both must use the same value.
Locus GeneEditEvaluator::Engine::margin() const {
    return std::max<Locus>(Locus(params->fetchPad()), tracker_.lookahead());
}

const std::vector<IntervalList::Target>* GeneEditEvaluator::Engine::contigTargets() const {
    auto it = targets->find(context->shard.contig);
    return it == targets->end() ? nullptr : &it->second;
}

// Maps a read's input index to its sample, or -1 when the index is out of range. Callers keep
// samples 0 and 1, which are used directly as array indexes.
int GeneEditEvaluator::Engine::sampleOf(const Read* r) const {
    const int in = r->sampleIndex();
    return in >= 0 && size_t(in) < sampleIndex->size() ? (*sampleIndex)[size_t(in)] : -1;
}

// Gives the reads of [b, e) that pass the sample and mapping quality tests. When samples is given
// it runs parallel to out, one entry per read. An empty range or a missing cache leaves both
// empty.
void GeneEditEvaluator::Engine::fetchReads(Locus b, Locus e, std::vector<Read*>& out, std::vector<int8_t>* samples) {
    out.clear();
    if (samples) samples->clear();
    ReadCache* cache = context->readCache;
    if (!cache || b >= e) return;
    cache->fetch(b, e, params->read_flag_mask, fetched_);
    for (Read* r : fetched_) {
        const int s = sampleOf(r);
        if (s < 0 || s > 1 || int(r->mapq) < params->min_map_qual) continue;
        out.push_back(r);
        if (samples) samples->push_back(int8_t(s));
    }
    cache->giveBack(fetched_);
}

void GeneEditEvaluator::Engine::init() {
    VariantCallAlgo::Engine::init();
    const Shard& sh = context->shard;
    const Locus contigLen = context->contig ? context->contig->length : sh.end;
    tracker_.reset(sh.interval ? sh.interval->start : sh.start);
    const Locus M = margin();
    start = minus(sh.start, M);
    // A target starting in this shard is measured here alone, so the walk
    // reaches past its end.
    Locus reach = sh.end;
    if (const std::vector<IntervalList::Target>* list = contigTargets())
        for (const IntervalList::Target& t : *list)
            if (t.start >= sh.start && t.start < sh.end) reach = std::max<Locus>(reach, t.end + 1);
    // Added in 64 bits so that a reach near the top of the coordinate range cannot wrap before it
    // is cut to the contig length.
    end = Locus(std::min<uint64_t>(uint64_t(reach) + M, contigLen));
    static TimerStats* refTimer = TimerStats::lookup("fetch_ref");
    ScopedTimer t(refTimer);
    // The reference window is one more margin wider than the walk: with a shard start of 1000 and
    // a margin of 100, start is 900 and refws is 800.
    refws = minus(start, M);
    refwe = Locus(std::min<uint64_t>(uint64_t(end) + M, contigLen));
    refBuf.resize(refwe - refws);
    const int n = refwe > refws ? context->reference->fetch(sh.contig, refws, refwe, refBuf.data()) : 0;
    // A short read counts as a failure, because later code indexes refBuf by position. An empty
    // window passes with n equal to 0.
    if (n != int(refwe - refws))
        throw RuntimeError(format_error("%s: failed to read the reference of %s:%u-%u", algo->name.c_str(), sh.contig,
                                        refws + 1, refwe));
    // Nothing may carry over from the shard before. supp_ and suppBase_ are reset together, since
    // a candidate's supp is an offset counted from suppBase_.
    cands_.clear();
    candHead_ = 0;
    supp_.clear();
    suppBase_ = 0;
    summaries_.clear();
    measuredTargets.clear();
    pending_.clear();
    examinedEnd_ = 0;
}

void GeneEditEvaluator::Engine::exec(Locus a, Locus b) {
    const Shard& sh = context->shard;
    const GeneEditParams& p = *params;
    if (p.debug > 2) {
        int count = 0;
        if (context->readCache) {
            count = context->readCache->fetch(0, 0xffffffffu, 0, fetched_);
            context->readCache->giveBack(fetched_);
        }
        fprintf(stderr, "GeneEditEvaluator::Engine::exec start %s:%d-%d start=%d reads %d, peakmem=%d\n", sh.contig,
                int(a), int(b), int(start), count, int(max_rss_bytes() >> 20));
    }
    const Locus M = margin();
    // The examined range trails the given one by M at both ends: 1000-2000 with a margin of 100
    // examines 900-1900, and a next call starting at 2000 goes on from 1900.
    const Locus h = std::max(refws, minus(a, M));
    const Locus g = minus(b, M);
    {
        static TimerStats* lociTimer = TimerStats::lookup("loci");
        ScopedTimer t(lociTimer);
        try {
            execLoci(h, g);
            // No further call will cover the tail at the shard's end, so it is examined now, up to
            // end. The max keeps the second range from starting before the first.
            if (b == sh.end && g < end) execLoci(std::max(g, h), end);
        } catch (const std::exception&) {
            fprintf(stderr, "Got exception when execLoci %s:%d-%d\n", sh.contig, int(a), int(b));
            throw;
        }
    }
    // The order matters: regions and waiting targets need the loci examined above, and the purge
    // comes last because both of them read the candidates it drops.
    execRegion(false);
    measurePending(false);
    purgeCandidates(minus(start, Locus(p.fetchPad())));
    if (p.debug > 9)
        fprintf(stderr, "GeneEditEvaluator::Engine::exec end %s:%d-%d start=%d\n", sh.contig, int(a), int(b),
                int(start));
}

Algo::Result* GeneEditEvaluator::Engine::done() {
    const Shard& sh = context->shard;
    // The flush comes first so that execRegion can pop what the tracker still holds; after it no
    // more loci come, and measurePending(true) takes the waiting targets regardless of
    // examinedEnd_.
    tracker_.flush(sh.interval ? sh.interval->end : sh.end);
    execRegion(true);
    measurePending(true);
    // Held by a unique_ptr so that it is freed if the base class throws; release() then hands
    // ownership to the caller.
    std::unique_ptr<Result> r(new Result);
    r->caller = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    r->summaries.swap(summaries_);
    summaries_.clear();
    return r.release();
}

// Relies on cands_ being sorted by locus. Candidates before p are just stepped over; their memory
// is released by the compaction.
void GeneEditEvaluator::Engine::purgeCandidates(Locus p) {
    while (candHead_ < cands_.size() && cands_[candHead_].locus < p) ++candHead_;
    compactCandidates();
}

void GeneEditEvaluator::Engine::compactCandidates() {
    // Dropping the dead front now and then keeps both stores short without
    // moving them at every step.
    if (candHead_ < 4096 || candHead_ * 2 < cands_.size()) return;
    // supp values are running offsets that survive compaction. With suppBase_ at 1000 and the
    // first live candidate at 1600, 600 entries go and the base becomes 1600, so the remaining
    // offsets need no change. With no live candidate the whole store is dropped. This needs
    // support stored in candidate order.
    const uint64_t keepFrom = candHead_ < cands_.size() ? cands_[candHead_].supp : suppBase_ + supp_.size();
    cands_.erase(cands_.begin(), cands_.begin() + std::ptrdiff_t(candHead_));
    candHead_ = 0;
    supp_.erase(supp_.begin(), supp_.begin() + std::ptrdiff_t(keepFrom - suppBase_));
    suppBase_ = keepFrom;
}

// Pops regions until the tracker has none ready. The r1 left by that last call is the position
// from which the new low-water mark is worked out.
void GeneEditEvaluator::Engine::execRegion(bool) {
    static TimerStats* regionTimer = TimerStats::lookup("region");
    ScopedTimer t(regionTimer);
    for (;;) {
        unsigned r0 = 0, r1 = 0;
        if (!tracker_.popRegion(r0, r1, kMinRegion, kMaxRegion)) {
            // The low-water mark only moves forward: the read cache drops its
            // whole window when asked to start earlier.
            // Nor past what a waiting target still needs.
            Locus mark = minus(r1, Locus(params->fetchPad()));
            // With r1 at 5000, a pad of 100 and a target waiting at 3000, the mark is 2900 and not
            // 4900, so the target's reads can still be fetched.
            for (const IntervalList::Target& t : pending_) mark = std::min(mark, minus(t.start, Locus(params->fetchPad())));
            start = std::max(start, mark);
            return;
        }
        runPieces(r0, r1);
    }
}

void GeneEditEvaluator::Engine::runPieces(Locus r0, Locus r1) {
    const Shard& sh = context->shard;
    if (!sh.interval) return;
    // sh.interval points into an array at position sh.index, so this is the array's first element.
    // The loop below steps back over earlier intervals of the same contig that still reach past
    // r0, as a region may cover several.
    const Interval* list = sh.interval - sh.index;
    auto onRun = [&](const Interval& iv) { return iv.contig && !strcmp(iv.contig, sh.contig) && iv.end > r0; };
    if (!onRun(*sh.interval)) return;
    int first = sh.index;
    while (first > 0 && onRun(list[first - 1])) --first;
    const GeneEditParams& p = *params;
    const std::vector<IntervalList::Target>* tlist = contigTargets();
    for (int k = first; k <= sh.index; ++k) {
        // Where the interval and the region do not meet, s0 is not below s1 and the loop does not
        // run.
        const Locus s0 = std::max(list[k].start, r0), s1 = std::min(list[k].end, r1);
        for (Locus ps = s0; ps < s1;) {
            // An overlap of 1000-1450 becomes 1000-1200, 1200-1400 and 1400-1450. The sum is taken
            // in 64 bits so it cannot wrap.
            const Locus pe = Locus(std::min<uint64_t>(uint64_t(ps) + kPieceSize, s1));
            IntervalList::Target piece{sh.contig, ps, pe, 0, Interval(sh.contig, ps, pe).toString()};
            ps = pe;
            double t0 = 0;
            if (p.debug > 1) {
                fprintf(stderr, "GeneEditEvaluator::Engine::execRegion %s %s %c start=%d, peakmem=%d\n",
                        piece.name.c_str(), piece.name.c_str(), ' ', int(start), int(max_rss_bytes() >> 20));
                t0 = wall_seconds();
            }
            try {
                execRegion_saveVariants(piece);
            } catch (const std::exception&) {
                fprintf(stderr, "Got exception for region %s\n", piece.name.c_str());
                throw;
            }
            if (p.debug > 1) fprintf(stderr, "GeneEditEvaluator::Engine::execRegion end, elapsed %.1fs\n", wall_seconds() - t0);
            if (!tlist) continue;
            // The break relies on targets sorted by start. Pieces of a region do not overlap, so a
            // target is taken up by the one piece that holds its start.
            for (const IntervalList::Target& tg : *tlist) {
                if (tg.end <= piece.start) continue;
                if (tg.start >= piece.end) break;
                // One owner per target: the shard holding its start.
                if (tg.start < piece.start || tg.start < sh.start || tg.start >= sh.end) continue;
                // A copy, so that the widened end does not change the shared target list.
                IntervalList::Target target = tg;
                target.end += 1;
                // A target reaching past the loci examined so far waits for them.
                if (target.end < examinedEnd_)
                    measureTarget(target);
                else
                    pending_.push_back(target);
            }
        }
    }
}

void GeneEditEvaluator::Engine::measureTarget(const IntervalList::Target& target) {
    const GeneEditParams& p = *params;
    const std::string text = Interval(target.contig, target.start, target.end).toString();
    double t0 = 0;
    if (p.debug > 1) {
        fprintf(stderr, "GeneEditEvaluator::Engine::execRegion %s %s %c start=%d, peakmem=%d\n", text.c_str(),
                target.name.c_str(), 'f', int(start), int(max_rss_bytes() >> 20));
        t0 = wall_seconds();
    }
    try {
        execRegion_calcMetric(target);
    } catch (const std::exception&) {
        fprintf(stderr, "Got exception for region %s\n", text.c_str());
        throw;
    }
    if (p.debug > 1) fprintf(stderr, "GeneEditEvaluator::Engine::execRegion end, elapsed %.1fs\n", wall_seconds() - t0);
}

// Measures the targets whose loci are now examined and moves the others to the front in their old
// order; kept cannot pass i, so no unread entry is overwritten. The test is strict because the
// metric pass also visits candidates at target.end itself.
void GeneEditEvaluator::Engine::measurePending(bool all) {
    size_t kept = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (all || pending_[i].end < examinedEnd_)
            measureTarget(pending_[i]);
        else
            pending_[kept++] = pending_[i];
    }
    pending_.resize(kept);
}

void GeneEditEvaluator::Engine::execRegion_calcMetric(const IntervalList::Target& target) {
    measuredTargets.push_back(target);
    const GeneEditParams& p = *params;
    ReadCache* cache = context->readCache;
    ReadHashSet inRegion[2];
    if (cache) {
        cache->fetch(target.start, target.end, p.read_flag_mask, fetched_);
        // Filtering before the clips are made also ensures that sampleOf gives 0 or 1 when it
        // indexes inRegion below.
        fetched_.remove_if([&](const Read* r) {
            const int s = sampleOf(r);
            return s < 0 || s > 1 || int(r->mapq) < p.min_map_qual;
        });
        makeReadClips(target.start, target.end, uint8_t(p.min_base_qual), fetched_, clips_, uint32_t(p.clip_flags));
        for (const ReadClip& c : clips_) {
            const Read* r = c.read;
            if (r->pos < target.end && r->end > target.start)
                inRegion[sampleOf(r)].push_back(readNameHashValue(r->name));
        }
        // The clips hold pointers to these reads, so they are cleared together with the list's
        // return; from here on just the hashes are used.
        cache->giveBack(fetched_);
        clips_.clear();
    }
    // Mates share a name and so a hash, which makes a read pair count once. The set functions also
    // depend on this sorted, duplicate-free form.
    for (ReadHashSet& s : inRegion) {
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
    }
    const std::string text = Interval(target.contig, target.start, target.end).toString();
    if (p.debug > 1)
        fprintf(stderr, "execRegion_calcMetric %s sample_inregion_rnamehash(%d,%d)\n", text.c_str(),
                int(inRegion[0].size()), int(inRegion[1].size()));
    RegionSummary summary;
    summary.target = target;
    summary.start = target.start;
    summary.end = target.end;
    std::string bases;
    // Positions outside the reference window become N, which keeps index j of the string at
    // target.start + j.
    for (Locus q = target.start; q < target.end; ++q) bases += q >= refws && q < refwe ? refAt(q) : 'N';
    // The context points at target, bases and inRegion, which must outlive the metrics; the
    // metrics are therefore finished and destroyed before this method returns.
    GERegionMetric::Context mc{&target, ge->outPrefix + "_" + target.name, algo->name, bases.c_str(),
                               samples->size() > 1, p.debug, inRegion};
    std::vector<std::unique_ptr<GERegionMetric>> metrics;
    if (!p.omit_target_specfic_metrics) {
        metrics.emplace_back(new GERegionMetric_Mutations(mc));
        metrics.emplace_back(new GERegionMetric_IndelSize(mc));
        metrics.emplace_back(new GERegionMetric_Nucleotide(mc));
    }
    // Built even when the target files are omitted, because it is what fills summary.counts.
    metrics.emplace_back(new GERegionMetric_MutationFreq(mc, summary.counts, p.omit_target_specfic_metrics));
    const Locus W = Locus(p.fetchPad());
    // The search starts a pad before the target, since a deletion anchored there can reach in: at
    // locus 98 three deleted bases span [99, 102) and touch a target starting at 100.
    auto it = std::lower_bound(cands_.begin() + std::ptrdiff_t(candHead_), cands_.end(), minus(target.start, W),
                               [](const CandidateInfo& c, Locus v) { return c.locus < v; });
    ReadHashSet rnamehash[2], edit[2];
    for (; it != cands_.end() && it->locus <= target.end; ++it) {
        CandidateInfo& c = *it;
        const Locus v = c.locus;
        setAdjustedSpan(c);
        if (!(c.adj_start < target.end && c.adj_end > target.start)) continue;
        const bool passing = c.filter == 0;
        // Filter 0 passes. A candidate with bit 8, 16 or 64 goes on as not passing, and one with
        // other bits alone is dropped: 10 (8 + 2) goes on, 2 does not.
        if (!passing && !(c.filter & (8 | 16 | 64))) continue;
        // With a control depth of 40, more than 6 alternate reads set carries and more than 34 set
        // high. Without control reads both stay false, since 0 is not greater than 0.
        const bool carries = c.alt_cnt[1] > 0.15 * c.depth[1];
        const bool high = carries && c.alt_cnt[1] > 0.85 * c.depth[1];
        if (p.debug > 9)
            fprintf(stderr, "V %d-%d %s (%d,%d) filter %d v_flag %d\n", int(v), int(c.adj_end), c.key.text().c_str(),
                    high ? 1 : 0, carries ? 1 : 0, c.filter, passing ? 2 : 0);
        const double aft = double(c.alt_cnt[0]) / std::max(c.depth[0], 1);
        const double afc = double(c.alt_cnt[1]) / std::max(c.depth[1], 1);
        rnamehash[0].clear();
        rnamehash[1].clear();
        const Support* sp = supportOf(c);
        for (uint32_t j = 0; j < c.nsupp; ++j) rnamehash[sp[j].sample].push_back(readNameHashValue(sp[j].read->name));
        for (int s = 0; s < 2; ++s) {
            std::sort(rnamehash[s].begin(), rnamehash[s].end());
            rnamehash[s].erase(std::unique(rnamehash[s].begin(), rnamehash[s].end()), rnamehash[s].end());
            // Normally the reads carrying the allele are the edited ones. When the control mostly
            // has the allele, or the treatment does not have it more often, the reads without it
            // count as edited: with 38 of 40 control reads and 10 of 40 region reads in treatment
            // carrying it, 30 treatment reads are edited. The choice is the same for both samples.
            edit[s] = !high && aft > afc ? rnamehash[s] : hashDifference(inRegion[s], rnamehash[s]);
        }
        for (auto& m : metrics) m->processVariant(v, c.key, c, rnamehash, edit, passing);
    }
    // done() writes the files and fills summary.counts, so it has to run before the summary is
    // moved into summaries_.
    for (auto& m : metrics) {
        m->done();
        m.reset();
    }
    summaries_.push_back(std::move(summary));
}

void GeneEditEvaluator::Engine::execRegion_saveVariants(const IntervalList::Target& piece) {
    const Shard& sh = context->shard;
    const GeneEditParams& p = *params;
    const Locus P = Locus(p.fetchPad());
    fetchReads(minus(piece.start, P), Locus(std::min<uint64_t>(uint64_t(piece.end) + P, 0xffffffffu)), pieceReads_,
               nullptr);
    static TimerStats* saveTimer = TimerStats::lookup("saveVariants");
    ScopedTimer timer(saveTimer);
    // Read -> row of the support matrix, searched by address.
    readNumber_.clear();
    for (uint32_t i = 0; i < pieceReads_.size(); ++i) readNumber_.emplace_back(pieceReads_[i], i);
    // Sorted by address, then row, so a lookup with row 0 lands on the read's own entry if it has
    // one.
    std::sort(readNumber_.begin(), readNumber_.end());
    // Cut to the shard, so loci that a piece holds beyond its borders are not written here.
    const Locus lo = std::max(piece.start, sh.start), hi = std::min(piece.end, sh.end);
    auto it = std::lower_bound(cands_.begin() + std::ptrdiff_t(candHead_), cands_.end(), lo,
                               [](const CandidateInfo& c, Locus v) { return c.locus < v; });
    while (it != cands_.end() && it->locus < hi) {
        const Locus loc = it->locus;
        outCands_.clear();
        // Candidates at one locus share one record, in their stored order. Debug mode also lets
        // filtered ones in.
        for (; it != cands_.end() && it->locus == loc; ++it)
            if (it->filter == 0 || p.debug) outCands_.push_back(&*it);
        if (outCands_.empty()) continue;
        int maxreflen = 1;
        size_t bufSize = 0;
        for (const CandidateInfo* c : outCands_) {
            const int h = c->key.ref.length;
            // A deletion needs the base at the locus as its anchor, so deleting 2 bases takes 3
            // reference bases. An insertion has no reference base and is covered by the starting
            // value of 1.
            maxreflen = std::max(maxreflen, c->key.alt.length == 0 ? h + 1 : h);
        }
        // Checked before R is used, because the alleles below copy up to maxreflen bases from it.
        if (uint64_t(loc) + maxreflen > refwe)
            throw RuntimeError(format_error("%s: record at %s:%u reaches past the reference window",
                                            algo->name.c_str(), sh.contig, loc + 1));
        const char* R = &refBuf[loc - refws];
        for (const CandidateInfo* c : outCands_) bufSize += size_t(c->key.alt.length + maxreflen);
        // Sized in full before the first allele is written: alts_ keeps pointers into this buffer,
        // and a later growth could move it.
        alleleBuf_.resize(bufSize);
        alts_.clear();
        typeAlts_.clear();
        char* w = alleleBuf_.data();
        for (const CandidateInfo* c : outCands_) {
            const Allele& ref = c->key.ref;
            const Allele& alt = c->key.alt;
            const int h = ref.length, f = alt.length;
            char* b = w;
            // NON_REF takes its place among the ALTs but stays out of typeAlts_, so it does not
            // influence the variant type.
            if (c->key.isNonRef()) {
                alts_.push_back(NON_REF_ALLELE);
                continue;
            }
            // All ALTs are spelled against the same REF. With reference ACGT and REF ACG, deleting
            // CG gives A, inserting TT after the A gives ATTCG, and changing A to G gives GCG.
            if (f == 0) {  // deletion
                *w++ = R[0];
                memcpy(w, R + 1 + h, size_t(maxreflen - h - 1));
                w += maxreflen - h - 1;
            } else if (h == 0) {  // insertion
                *w++ = R[0];
                memcpy(w, alt.bases, size_t(f));
                w += f;
                memcpy(w, R + 1, size_t(maxreflen - 1));
                w += maxreflen - 1;
            } else {  // substitution, extended by the bases after its reference
                memcpy(w, alt.bases, size_t(f));
                w += f;
                memcpy(w, R + h, size_t(maxreflen - h));
                w += maxreflen - h;
            }
            alts_.push_back(Allele(b, int(w - b)));
            typeAlts_.push_back(alts_.back());
        }
        const size_t A = alts_.size() + 1;
        // One row per read and A cells per row, all zero at first; the REF cell is left at 0.
        support_.assign(A * pieceReads_.size(), 0.0);
        for (size_t k = 0; k < outCands_.size(); ++k) {
            const CandidateInfo* c = outCands_[k];
            const Support* s = supportOf(*c);
            for (uint32_t j = 0; j < c->nsupp; ++j) {
                const std::pair<const Read*, uint32_t> key(s[j].read, 0);
                auto found = std::lower_bound(readNumber_.begin(), readNumber_.end(), key);
                // Each candidate added exactly one ALT, so candidate k owns column k + 1: with two
                // ALTs, A is 3 and row 4 with k = 1 sets cell 14. A supporting read that was not
                // fetched for this piece has no row and is passed over.
                if (found != readNumber_.end() && found->first == s[j].read) support_[found->second * A + k + 1] = 1.0;
            }
        }
        const Allele refAllele(R, maxreflen);
        // The context is reused from record to record, so the fields are set anew each time. It
        // points at refAllele, which lives for this pass of the loop, so it must not be used after
        // the record is written.
        GEAnnotationContext& c = actx_;
        c.contig = sh.contig;
        c.pos = int32_t(loc);
        c.ref = &refAllele;
        c.alts = &alts_;
        c.qual = NAN;
        c.variantType = Allele::calcVariantType(refAllele, typeAlts_);
        c.refStart = refws;
        c.refEnd = refwe;
        c.refBases = &refBuf;
        c.samples = samples;
        c.sampleOrder = sampleOrder;
        c.sampleIndex = sampleIndex;
        c.header = header;
        c.reads = &pieceReads_;
        c.support = support_.data();
        site.clear();
        c.fillSite(site);
        for (const auto& a : *annotators) a->annotate(site, c);
        // One p-value per candidate, in the order of the ALTs.
        for (const CandidateInfo* cand : outCands_) site.addInfo("PV", "%.3f", cand->pvalue);
        writeRecord(site);
        site.clear();
    }
}
