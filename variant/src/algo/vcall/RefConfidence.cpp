// Reference confidence of the haplotype caller: per-position likelihoods of
// the reference genotype from read clips, capped by the number of reads
// that could have shown a short indel, written as gVCF reference blocks.

#include "algo/vcall/RefConfidence.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>

#include "algo/vcall/HaplotyperEngine.h"
#include "base/AsciiCase.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

ERROR_FORMATS("%s: failed to read the reference at %s:%u-%u");

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips) {
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        fprintf(out, "R%d\t%s\t%u\t", int(i), c.read->name, c.sloc + 1);
        const char* bases = c.read->getBases();
        fwrite(bases + c.soff, 1, size_t(c.eoff - c.soff), out);
        fputc('\t', out);
        int s = 0, e = 0;
        // getQuals fills the buffer from the start of the padded range, so read offset k lies at
        // q[k - s]. The extra byte keeps the buffer non-empty for an empty range.
        c.getPaddedRange(s, e);
        buf.resize(size_t(e - s) + 1);
        const uint8_t* q = c.getQuals(buf.data());
        for (int k = c.soff; k < c.eoff; ++k) fputc(q[k - s] + 33, out);
        fputc('\n', out);
    }
}

// Runs the shared computation on the engine's own buffers. The computation adds to what it finds
// there, so the caller has to reset them first.
void Haplotyper::Engine::calcRefConfidence(Locus a, Locus e, Locus o, Locus r, const char* ref,
                                           const std::vector<ReadClip>& clips, int minQual, int maxIndel) {
    RefConfTarget out;
    out.gl = gl_.data();
    out.stride = stride_;
    out.counts = counts.data();
    out.depth = locusDepth.data();
    out.informative = &informative_;
    out.qualBuf = &qualBuf_;
    out.baseBuf = &baseBuf_;
    calcRefConfidenceInto(out, a, e, o, r, ref, clips, minQual, maxIndel);
}

// Scores positions [a, e) into the buffers of out. Position o is index 0 of both the buffers and
// ref, and r is the end of the reference bases. Likelihoods lie by sample column, then position,
// then number of non-reference copies. Scratch space comes from out as well and the method is
// const, so pool threads can run it on separate targets at the same time.
void Haplotyper::Engine::calcRefConfidenceInto(const RefConfTarget& out, Locus a, Locus e, Locus o, Locus r,
                                               const char* ref, const std::vector<ReadClip>& clips, int minQual,
                                               int maxIndel) const {
    const int P = param.ploidy, w = P + 1;
    const double* indelRow = refConf->indelRow();
    int32_t* counts = out.counts;
    int32_t* locusDepth = out.depth;
    std::vector<int32_t>& informative_ = *out.informative;
    std::vector<uint8_t>& qualBuf_ = *out.qualBuf;
    std::vector<uint8_t>& baseBuf_ = *out.baseBuf;
    auto likelihoodsAt = [&out](int s, int i, int width) {
        return out.gl + size_t(s) * out.stride + size_t(i) * size_t(width);
    };
    for (const ReadClip& c : clips) {
        const Read* rd = c.read;
        const int col = columnOf(rd);
        if (col < 0 || c.eoff - c.soff < 10 || rd->mapq < param.min_map_qual ||
            (rd->extendedFlag() & param.refConfExcludeFlags) || c.sloc >= e || c.eloc <= a)
            continue;
        const char* bases = rd->getBases();
        const uint8_t* quals = rd->getQuals();
        int qoff = 0, boff = 0;  // read offsets of quals[0] and bases[0]
        // A clip with a linked mate or padding takes its qualities from the clip, not the read.
        // The filled buffer starts at read offset s instead of 0, which qoff and boff make up for.
        if (c.mate || c.headPad || c.tailPad) {
            int s = 0, t = 0;
            c.getPaddedRange(s, t);
            qualBuf_.resize(size_t(t - s) + 1);
            quals = c.getQuals(qualBuf_.data());
            qoff = s;
            if (c.headPad || c.tailPad) {
                // Padding shows as 'Z', never as a reference base.
                baseBuf_.resize(size_t(t - s) + 1);
                bases = reinterpret_cast<const char*>(c.getBases(baseBuf_.data()));
                boff = s;
            }
        }
        if (!quals) continue;
        const Locus lo = std::max(a, c.sloc), hi = std::min(c.eloc, e);
        if (lo >= hi) continue;
        // Scores n read bases from read offset s against the reference from position p, without a
        // gap between them. before and after tell that an indel adjoins the first or the last base
        // of the run.
        auto run = [&](Locus p, int n, int s, bool before, bool after) {
            if (n <= 0) return;
            const uint8_t* q = quals + (s - qoff);
            countIndelInformative(bases + (s - boff), q, c.eoff - s, ref + (p - o), int(r - p), maxIndel, n,
                                  informative_);
            for (int k = 0; k < n; ++k) {
                const size_t i = p + Locus(k) - o;
                // The base in front of an indel does not count towards the reads that could have
                // shown one. The count is taken before the quality test, so a low-quality base can
                // still raise it, though it adds neither likelihood nor depth.
                if (!(k == n - 1 && after) && informative_[size_t(k)] >= 0) ++counts[i];
                const int Q = q[k];
                if (Q <= minQual) continue;
                // A base beside an indel is scored as non-reference even where it equals the
                // reference, since the read departs from the reference there.
                const bool nonRef =
                    upper_ascii(bases[s - boff + k]) != ref[i] || (k == 0 && before) || (k == n - 1 && after);
                const double* row = refConf->rowA(Q);
                double* g = likelihoodsAt(col, int(i), w);
                // Reading the row backwards swaps the roles of the alleles. With ploidy 2 and
                // quality 30 the row is about {-0.0004, -0.301, -3.477}: a non-reference base adds
                // -3.477 to g[0] and -0.0004 to g[2], a reference base the reverse.
                if (nonRef)
                    for (int j = 0; j < w; ++j) g[j] += row[P - j];
                else
                    for (int j = 0; j < w; ++j) g[j] += row[j];
                ++locusDepth[i];
            }
        };
        // The overlap lies wholly before the aligned part, so read offsets are counted from the
        // clip's start: with sloc 1000 and soff 5, position 1003 is read offset 8.
        if (hi < rd->pos) {
            run(lo, int(hi - lo), int(lo) + c.soff - int(c.sloc), false, false);
            continue;
        }
        // Behind the aligned part offsets are counted from the clip's end, because indels within
        // the read shift those counted from its start: with eloc 2000 and eoff 100, position 1995
        // is read offset 95.
        if (rd->end < lo) {
            run(lo, int(hi - lo), c.eoff - int(c.eloc) + int(lo), false, false);
            continue;
        }
        Read::AlignIter it;
        rd->initAlignIter(it, lo, hi, Read::SNP | Read::DEL | Read::SOFTCLIP);
        while (rd->nextAlignIter(it)) {
            if (it.type == Read::DEL) {
                // A deleted base has no quality of its own and is scored as a non-reference base
                // of quality 30. It is left out where minQual would reject that quality, just as
                // run does with Q <= minQual.
                if (minQual > 29) continue;
                const double* row = refConf->rowA(30);
                for (Locus p = it.rbeg; p < it.rend; ++p) {
                    double* g = likelihoodsAt(col, int(p - o), w);
                    for (int j = 0; j < w; ++j) g[j] += row[P - j];
                    ++locusDepth[p - o];
                }
            } else if (it.type == Read::SNP) {
                // An indel next to the block matters only if the clip reaches it. Where the block
                // begins or ends exactly at the clip's own edge, the indel lies outside the clip
                // and the edge base is scored as usual.
                const bool before = (it.prevType & (Read::INS | Read::DEL)) && !(it.rbeg == c.sloc && it.qbeg == c.soff);
                const bool after = (it.nextType & (Read::INS | Read::DEL)) && !(it.rend == c.eloc && it.qend == c.eoff);
                run(it.rbeg, int(it.rend - it.rbeg), it.qbeg, before, after);
            } else if (it.type == Read::SOFTCLIP) {
                // A soft clip at the read's start is scored up to the first aligned position, with
                // offsets from the clip's start. One at the read's end is scored from its first
                // position on, with offsets from the clip's end.
                if (it.qbeg == 0) {
                    if (lo < it.rbeg) run(lo, int(it.rbeg - lo), int(lo) + c.soff - int(c.sloc), false, false);
                } else if (it.rbeg < hi) {
                    run(it.rbeg, int(hi - it.rbeg), c.eoff - int(c.eloc) + int(it.rbeg), false, false);
                }
            }
        }
    }
    // No more confidence than x reads of the fixed indel error could give.
    const double step = indelRow[0] - indelRow[1];
    // Only the first sample column is capped, and step is what one informative read may add to the
    // gap between the reference genotype and one non-reference copy.
    for (Locus p = a; p < e; ++p) {
        const size_t i = p - o;
        double* L = likelihoodsAt(0, int(i), w);
        if (L[0] == 0) continue;
        double u = 0;
        for (int j = 1; j <= P; ++j) {
            // No genotype may stay above the reference one, so u, the smallest gap to it, is never
            // negative.
            L[j] = std::min(L[0], L[j]);
            u = j == 1 ? L[0] - L[j] : std::min(u, L[0] - L[j]);
        }
        // With ploidy 2 step is about 0.301. At 10 informative reads a gap of 9 exceeds 3.01, and
        // the values become ten times the indel row, about {-0.0001, -3.01, -45}. Without
        // informative reads the genotypes all end up equal. The count stops at 40, which holds the
        // gap to about 12.
        const int x = std::min(counts[i], 40);
        if (u > step * x)
            for (int j = 0; j <= P; ++j) L[j] = indelRow[j] * x;
    }
}

// Prepares the input for the stretch [a, b): the usable reads of the extended window, the range
// their clips span, and upper-case reference bases from a on. It returns the end of those bases,
// which is also the upper limit for the clips. Cache and reference access happen here, so that the
// computation can run on another thread.
Locus Haplotyper::Engine::gatherInactive(Locus a, Locus b, std::list<Read*>& reads, std::vector<char>& ref,
                                         Locus& clipLo) {
    const Shard& sh = context->shard;
    const Locus contigLen = context->contig ? context->contig->length : b;
    const int ext = std::max(param.region_extension, 0);
    // Positions are unsigned, so the start is held at 0 rather than wrapped around: a = 50 with an
    // extension of 100 gives 0. The end is added up in 64 bits for the same reason.
    const Locus ps = a > Locus(ext) ? a - Locus(ext) : 0;
    const Locus pe = Locus(std::min<uint64_t>(contigLen, uint64_t(b) + Locus(ext)));
    ReadCache* cache = context->readCache;
    // The list may still hold the reads of an earlier stretch, which go back before it is filled
    // again.
    cache->giveBack(reads);
    cache->fetch(ps, pe, param.read_flag_mask, reads);
    // Clips cover whole reads, so that a position's confidence does not
    // depend on where the stretch around it was cut.
    Locus clipHi = pe;
    clipLo = ps;
    for (auto it = reads.begin(); it != reads.end();) {
        const Read* r = *it;
        if (columnOf(r) < 0 || r->mapq < param.min_map_qual) {
            it = reads.erase(it);
            continue;
        }
        clipLo = std::min(clipLo, r->getSoftStart());
        clipHi = std::max(clipHi, r->getSoftEnd());
        r->getBases();  // decoded here, never on the thread that computes
        ++it;
    }
    clipHi = std::min(clipHi, contigLen);
    {
        static TimerStats* timer = TimerStats::lookup("fetch_ref");
        ScopedTimer t(timer);
        // The bases start at a, not at clipLo: position p is ref[p - a], and nothing before a is
        // scored.
        ref.resize(clipHi - a);
        const int n = context->reference->fetch(sh.contig, a, clipHi, ref.data());
        // A short fetch is accepted as long as it covers the stretch itself. The clip range then
        // shrinks to what was read, so that no clip reaches past the reference bases.
        if (n < int(b - a))
            throw RuntimeError(
                format_error("%s: failed to read the reference at %s:%u-%u", algo->name.c_str(), sh.contig, a + 1, clipHi));
        ref.resize(size_t(n));
        clipHi = a + Locus(n);
        for (char& c : ref) c = upper_ascii(c);
    }
    return clipHi;
}

// Linking needs the finished clips, so it comes second. Results go into the caller's vector, which
// lets pool threads use this method on their own pieces.
void Haplotyper::Engine::makeInactiveClips(Locus clipLo, Locus clipHi, const std::list<Read*>& reads,
                                           std::vector<ReadClip>& clips) const {
    static TimerStats* timer = TimerStats::lookup("clip_region");
    ScopedWallTimer t(timer);
    makeReadClips(clipLo, clipHi, uint8_t(param.min_base_qual), reads, clips, param.clipFlags);
    linkMateClips(clips, 20, 0, 255);
}

// Handles a stretch from start to end on the calling thread, using the engine's buffers; the
// pooled path splits the same steps between dispatchInactive, computePiece and finishInactive.
void Haplotyper::Engine::calcInactive(Locus a, Locus b) {
    if (b <= a) return;
    const Shard& sh = context->shard;
    Locus clipLo = 0;
    const Locus clipHi = gatherInactive(a, b, reads_, refConfBases_, clipLo);
    makeInactiveClips(clipLo, clipHi, reads_, clips_);
    DebugLoci& dbg = callerDebugLoci();
    std::unique_lock<std::mutex> lock(dbg.lock, std::defer_lock);
    const Locus contigLen = context->contig ? context->contig->length : b;
    const int ext = std::max(param.region_extension, 0);
    const Locus ps = a > Locus(ext) ? a - Locus(ext) : 0;
    const Locus pe = Locus(std::min<uint64_t>(contigLen, uint64_t(b) + Locus(ext)));
    if (dbg.level >= 1 && dbg.match(sh.contig, ps, pe)) {
        // The lock is held until the method returns, so the dumps of different stretches do not
        // mix.
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", sh.contig, a + 1, b);
        fprintf(stderr, "%s:%u-%u\n", sh.contig, ps + 1, pe);
        if (dbg.level & 2) dumpReadClips(stderr, clips_);
    }
    {
        static TimerStats* timer = TimerStats::lookup("calc_inactive");
        ScopedWallTimer t(timer);
        // The computation only adds, so counts, depths and likelihoods have to start from zero.
        resetLocusBuffers(int(b - a));
        calcRefConfidence(a, b, a, clipHi, refConfBases_.data(), clips_, 6, 10);
        addRefConfidence(a, b, refConfBases_.data(), locusDepth.data(), likelihoodsAt(0, 0, param.ploidy + 1),
                         param.ploidy);
    }
    // Clips point to the reads and are dropped before the reads go back to the cache.
    clips_.clear();
    context->readCache->giveBack(reads_);
}

// The pool needs a second thread to be of use, and debugging must be off because the pooled path
// prints no clip dumps.
bool Haplotyper::Engine::poolsInactive() const {
    const thread_coop* pool = context->pool;
    // A piece holds its reads until it is written: the read window must not
    // pass them before, which a negative extension would allow.
    return emitMode == kEmitGVCF && param.assemble_qlen != 0 && param.region_extension >= 0 && pool &&
           pool->threadCount() >= 2 && callerDebugLoci().level < 1;
}

// Cuts the gap into pieces, gathers the input of each on this thread and offers the computation to
// the pool. The pieces are appended to out in order and have to go through finishInactive later.
void Haplotyper::Engine::dispatchInactive(const Interval& gap, std::vector<InactivePiece*>& out) {
    splitByIntervals(context->shard, gap, param.max_region_size, pieces_);
    thread_coop* pool = context->pool;
    for (const Interval& iv : pieces_) {
        if (iv.end <= iv.start) continue;
        InactivePiece* pc;
        // allPieces_ owns the pieces while freePieces_ lists those ready for reuse, whose buffers
        // keep their capacity.
        if (freePieces_.empty()) {
            allPieces_.emplace_back(new InactivePiece);
            pc = allPieces_.back().get();
        } else {
            pc = freePieces_.back();
            freePieces_.pop_back();
        }
        out.push_back(pc);
        pc->a = iv.start;
        pc->b = iv.end;
        pc->clipHi = gatherInactive(iv.start, iv.end, pc->reads, pc->ref, pc->clipLo);
        // Offered only to threads left without shards; while all are busy
        // the engine computes its pieces itself.
        std::shared_ptr<std::atomic<bool>> claimed = std::make_shared<std::atomic<bool>>(false);
        // Whoever first sets the flag computes the piece, either this task or finishInactive. The
        // task shares ownership of the flag because it may start after the piece has been finished
        // and reused: it then finds its own flag set and returns without touching pc.
        thread_coop::Task task([this, pc, claimed] {
            if (claimed->exchange(true)) return;
            static TimerStats* timer = TimerStats::lookup("calc_inactive_spare");
            ScopedWallTimer t(timer);
            computePiece(*pc);
        });
        // If the pool declines, the piece gets no flag, which tells finishInactive to compute it.
        if (pool->offerSpare(task, pc->future, 4 * size_t(pool->threadCount())))
            pc->claimed = std::move(claimed);
    }
}

// Touches nothing but pc and read-only engine state, so different pieces can be computed at once.
void Haplotyper::Engine::computePiece(InactivePiece& pc) const {
    makeInactiveClips(pc.clipLo, pc.clipHi, pc.reads, pc.clips);
    static TimerStats* timer = TimerStats::lookup("calc_inactive");
    ScopedWallTimer t(timer);
    const size_t n = pc.b - pc.a, w = size_t(param.ploidy) + 1, ns = std::max<size_t>(samples->size(), 1);
    // One block per sample: 2 samples, 300 positions and ploidy 2 take 1800 values with a stride
    // of 900. At least one sample column is laid out even without samples.
    pc.gl.assign(ns * n * w, 0.0);
    pc.counts.assign(n, 0);
    pc.depth.assign(n, 0);
    RefConfTarget out;
    out.gl = pc.gl.data();
    out.stride = n * w;
    out.counts = pc.counts.data();
    out.depth = pc.depth.data();
    out.informative = &pc.informative;
    out.qualBuf = &pc.qualBuf;
    out.baseBuf = &pc.baseBuf;
    calcRefConfidenceInto(out, pc.a, pc.b, pc.a, pc.clipHi, pc.ref.data(), pc.clips, 6, 10);
}

// Asks without waiting whether finishInactive could go ahead. A piece without a flag does not hold
// it back, as there is no task to wait for; an empty list is ready.
bool Haplotyper::Engine::piecesReady(const std::vector<InactivePiece*>& pieces) {
    for (const InactivePiece* pc : pieces)
        if (pc->claimed && pc->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
}

// Writes the pieces in the order of the list, whatever order they were computed in.
void Haplotyper::Engine::finishInactive(std::vector<InactivePiece*>& pieces) {
    ReadCache* cache = context->readCache;
    for (size_t k = 0; k < pieces.size(); ++k) {
        InactivePiece* pc = pieces[k];
        // A set flag means that a pool thread has the piece and its result is waited for.
        // Otherwise setting it here takes the piece from the queued task, and it is computed on
        // the spot.
        if (!pc->claimed || !pc->claimed->exchange(true))
            computePiece(*pc);
        else
            pc->future.get();  // rethrows what the job threw
        {
            static TimerStats* timer = TimerStats::lookup("calc_inactive");
            ScopedWallTimer t(timer);
            addRefConfidence(pc->a, pc->b, pc->ref.data(), pc->depth.data(), pc->gl.data(), param.ploidy);
        }
        pc->clips.clear();
        cache->giveBack(pc->reads);
        pc->claimed.reset();
        pc->future = std::future<void>();
        freePieces_.push_back(pc);
    }
    pieces.clear();
}

// Brings every piece to rest without writing it. Setting the flag stops tasks that have not begun;
// those already running are waited for, since they still use the piece's reads. wait() leaves an
// exception of the task unthrown, and valid() covers a future already used up by get().
void Haplotyper::Engine::drainPieces() {
    for (std::unique_ptr<InactivePiece>& pc : allPieces_) {
        if (pc->claimed && pc->claimed->exchange(true) && pc->future.valid()) pc->future.wait();
        pc->claimed.reset();
        pc->future = std::future<void>();
        pc->clips.clear();
        if (context->readCache) context->readCache->giveBack(pc->reads);
    }
}
