/*
 * Walks a shard in steps and decides at which loci the tumour evidence is strong enough to count
 * as active. init widens the shard, exec turns steps into calcLoci calls that trail them by 100
 * bases, and done flushes the tracker and processes the last regions. Within calcLoci, reads
 * become observations, observations become per-locus statistics, and loci failing a test are
 * flagged; activity and depth then go to the trackers. The per-step arrays are reused members
 * indexed by locus minus step start, and the trackers are fed left to right, so steps must run in
 * ascending order.
 */
#include "algo/onco/TNhaplotyper2Engine.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/AlgoReadCache.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/vcall/DebugLoci.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/Allele.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFCache.h"

ERROR_FORMATS("%s: failed to read the reference at %s:%u-%u");

namespace {

const double kEngineLn10 = 2.302585092994046;
const double kEngineLog10E = 0.4342944819032518;
// Inclusive lower limit: a differing base of quality 7 counts as evidence, one of 6 does not. It
// also keeps quality 0 out of the likelihood sums, where the log odds would be infinite.
const int kMinAltQual = 7;

// The base codes of the haplotype tools: A 0, C 1, G 2, T 3, 'Z' 5, else 4.
struct BaseCodes {
    uint8_t code[256];
    BaseCodes() {
        // The default catches N and lower-case letters, which mismatch() later treats as
        // low-confidence bases.
        memset(code, 4, sizeof code);
        code[uint8_t('A')] = 0;
        code[uint8_t('C')] = 1;
        code[uint8_t('G')] = 2;
        code[uint8_t('T')] = 3;
        code[uint8_t('Z')] = 5;
    }
};
const BaseCodes kBaseCodes;

// Per quality: the error probability and the log odds ln(1 - e) - ln e.
struct QualTerms {
    static const int kSize = 512;
    double eps[kSize], logOdds[kSize];
    QualTerms() {
        for (int q = 0; q < kSize; ++q) set(q, eps[q], logOdds[q]);
    }
    // For q = 30, e is 0.001 and lo about 6.907. At q = 0, e is 1 and lo is minus infinity.
    static void set(int q, double& e, double& lo) {
        e = std::exp(-q * kEngineLn10 / 10);
        lo = std::log1p(-e) - std::log(e);
    }
    // q indexes the tables directly and must not be negative; beyond their end the same formula is
    // evaluated on the spot.
    void get(int q, double& e, double& lo) const {
        if (q < kSize) {
            e = eps[q];
            lo = logOdds[q];
        } else {
            set(q, e, lo);
        }
    }
};
const QualTerms kQualTerms;

Locus lagged(Locus x) { return x > 100 ? x - 100 : 0; }

// v as n zeros, cleared in one sweep: assign() stores element by element,
// a cost paid per step for every per-locus array.
template <typename T>
void zeroed(std::vector<T>& v, size_t n) {
    // T must be a type whose all-zero bytes mean zero, as for plain numbers. An empty vector is
    // skipped because its data() may be null.
    v.resize(n);
    if (n) memset(v.data(), 0, n * sizeof(T));
}

// The walk over a read's aligned, inserted and deleted segments; for a
// fragment shorter than the read only the part the fragment covers (no adaptor).
void startWalk(const Read& read, Read::AlignIter& it) {
    read.initAlignIter(it, read.pos, read.end, Read::SNP | Read::INS | Read::DEL);
    int64_t wb = it.wbeg, we = it.wend;
    read.fragmentClip(wb, we, 100);
    it.wbeg = Locus(wb);
    it.wend = Locus(we);
}

// The number at the start of the first INFO value keyed AF, 0 without one.
double infoAF(const char* info) {
    // The key is tested at the start of an entry, so MAF=0.3 does not match. strtod stops at a
    // comma: AF=0.01,0.2 yields 0.01.
    for (const char* p = info; p && *p;) {
        const char* e = strchr(p, ';');
        const size_t len = e ? size_t(e - p) : strlen(p);
        if (len > 3 && p[0] == 'A' && p[1] == 'F' && p[2] == '=') return strtod(p + 3, nullptr);
        p = e ? e + 1 : nullptr;
    }
    return 0;
}

// The activity tracker of every engine; a shard's walk starts its lookahead
// (at least 100 bases) before the shard.
ActiveRegionTracker makeTracker() { return ActiveRegionTracker(50, 17.0, 1e-5); }
Locus leadOf(const ActiveRegionTracker& tracker) { return std::max<Locus>(tracker.lookahead(), 100); }

}  // namespace

// Uses a temporary tracker with the same settings as the engines', so the result equals the lead
// that init applies.
Locus TNhaplotyper2::shardLead() const { return leadOf(makeTracker()); }

// Optional inputs leave their pointers null or their vectors empty, and the methods below test for
// that. hmm is a plain pointer into the stage, which must therefore outlive the engine.
TNhaplotyper2::Engine::Engine(const AlgoContext& ctx, TNhaplotyper2* s)
    : VariantCallAlgo::Engine(ctx, s),
      Param(s->param),
      stage(s),
      tracker(makeTracker()),
      hmm(s->pairhmm.get()),
      tumorIndex(s->tumorIndex),
      normalIndex(s->normalIndex),
      bamOutput(s->bam_output) {
    // Most shards call nothing: their records alone would make the file.
    lazyTempFile = true;
    if (s->readCache) readCache.reset(s->readCache->clone(ctx));
    if (s->hapBam) {
        hapBam.reset(new HapBamWriter(*s->hapBam));
        hapBam->setCompression(0);
    }
    siteAlleleBases.reserve(1024);
    // Germline and panel sources are held twice: calcLoci advances the first copies along the
    // steps and leaves the site copies where they are.
    if (s->germline) {
        germline.reset(new VCFCache(*s->germline));
        siteGermline.reset(new VCFCache(*s->germline));
    }
    for (const auto& p : s->pons) {
        pons.emplace_back(new VCFCache(*p));
        sitePons.emplace_back(new VCFCache(*p));
    }
}

TNhaplotyper2::Engine::~Engine() {
    // Pending region jobs go first, before the reads are handed back and the members they may use
    // are destroyed.
    dropPendingRegions();
    if (context->readCache) context->readCache->giveBack(reads_);
}

// Sets up the state of one shard and must run before exec. The walked range is wider than the
// shard on both sides: with a lead of 100, a shard from 10000 to 20000 is walked from 9900 to
// 20700, cut at 0 and at the contig end.
void TNhaplotyper2::Engine::init() {
    VariantCallAlgo::Engine::init();
    const Shard& sh = context->shard;
    bounds = sh.interval;
    const Locus boundsStart = bounds ? bounds->start : sh.start;
    const Locus contigLen = context->contig ? context->contig->length : sh.end;
    const Locus L = leadOf(tracker);
    start = sh.start > L ? sh.start - L : 0;
    // The sum is formed in 64 bits so that a shard end near the top of the Locus range cannot
    // wrap.
    end = Locus(std::min<uint64_t>(contigLen, uint64_t(sh.end) + L + 600));
    // Nothing below the widened start holds activity; the kernel is still
    // cut at the bounds start.
    tracker.reset(std::max(start, boundsStart));
    // Differs from the position given to reset when the interval begins before the widened shard.
    tracker.start = boundsStart;
    lastRegionStart = lastRegionEnd = sh.start;
    stretch_.reset();
    depthTracker.reset(start, resample_read_len);
    if (germline) germline->setContig(sh.contig);
    for (auto& p : pons) p->setContig(sh.contig);
    if (siteGermline) siteGermline->setContig(sh.contig);
    for (auto& p : sitePons) p->setContig(sh.contig);
    // The shard's haplotype BAM is made with its first region: most shards
    // have none.
    tempBamPath.clear();
    callable = 0;
    refLength_ = context->reference->contigLength(sh.contig);
}

// Loci are evaluated 100 bases behind the step, so a step from 11000 to 12000 covers 10900 to
// 11900 and neighbouring steps still abut. The first step adds the part before the shard, the last
// one everything up to end.
void TNhaplotyper2::Engine::exec(Locus stepStart, Locus stepEnd) {
    // A failing step leaves no region job running: the engine may be gone
    // before the error is reported.
    try {
        const Shard& sh = context->shard;
        if (readCache) readCache->advance(start);
        const Locus b = lagged(stepStart), e = lagged(stepEnd);
        // With a lead of exactly 100, start equals b and this extra range is empty.
        if (stepStart == sh.start && start < b) calcLoci(start, b);
        calcLoci(b, e);
        if (stepEnd == sh.end && e < end) calcLoci(e, end);
        processRegions();
    } catch (...) {
        dropPendingRegions();
        throw;
    }
}

// Ends the shard after its last step. The caller owns the returned result.
Algo::Result* TNhaplotyper2::Engine::done() {
    const Shard& sh = context->shard;
    try {
        followOwnedStretch();
        // The flush ends at the interval or shard end, not at the widened end; it must come before
        // the final processRegions so that the closing regions are included.
        tracker.flush(bounds ? bounds->end : sh.end);
        processRegions(true);
    } catch (...) {
        dropPendingRegions();
        throw;
    }
    // An empty path means no region created the file, so there is nothing to close.
    if (hapBam && !tempBamPath.empty()) hapBam->close();
    // Moving to the largest position lets the cache pass all reads of the shard.
    if (readCache) readCache->advance(0xffffffffu);
    if (context->readCache) context->readCache->giveBack(reads_);
    std::unique_ptr<Result> r(new Result);
    r->inner.reset(dynamic_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done()));
    r->tempBamPath = tempBamPath;
    r->callable = callable;
    return r.release();
}

int TNhaplotyper2::Engine::debugFlags(Locus b, Locus e) const {
    return callerDebugLoci().levelFor(context->shard.contig, b, e);
}

void TNhaplotyper2::Engine::fetchStepReads(Locus begin, Locus limit) {
    static TimerStats* timer = TimerStats::lookup("fetch");
    ScopedWallTimer t(timer);
    // The previous step's reads are returned before new ones are fetched, so pointers taken from
    // reads_ must not be kept across steps.
    if (context->readCache) context->readCache->giveBack(reads_);
    if (readCache) readCache->fetch(begin, limit, reads_);
}

// Evaluates the loci from begin up to stop, cut at the contig end. The per-locus arrays are filled
// first, then the activity is derived and handed to the trackers, and last the callable loci are
// counted.
void TNhaplotyper2::Engine::calcLoci(Locus begin, Locus stop) {
    if (stop <= begin) return;
    const Shard& sh = context->shard;
    // Most of a genome has no reads: such a step needs neither the
    // reference nor the per-locus arrays, only the trackers moved on.
    Locus fetchedTo = 0;
    if (refLength_ > 0) {
        fetchedTo = std::min(stop, refLength_);
        if (begin >= fetchedTo) return;
        fetchStepReads(begin, fetchedTo);
        // Given alleles rule out the shortcut, because they can make a locus active where there
        // are no reads.
        if (reads_.empty() && !givenAlleles) {
            for (auto& p : pons) p->advance(start, fetchedTo);
            if (germline) germline->advance(start, fetchedTo);
            static TimerStats* timer = TimerStats::lookup("tracker");
            ScopedTimer t(timer, true);
            tracker.addNone(fetchedTo);
            depthTracker.setZero(begin, fetchedTo);
            return;
        }
    }
    int got;
    {
        static TimerStats* timer = TimerStats::lookup("fetch_ref");
        ScopedWallTimer t(timer);
        refBases.resize(stop - begin);
        got = context->reference->fetch(sh.contig, begin, stop, refBases.data());
        if (got < 0)
            throw RuntimeError(format_error("%s: failed to read the reference at %s:%u-%u", algo->name.c_str(),
                                            sh.contig, begin + 1, stop));
    }
    // The reference may return fewer bases than asked for; from here on n and limit describe what
    // was really obtained.
    if (got == 0) return;
    const size_t n = size_t(got);
    const Locus limit = begin + Locus(got);
    refStart = begin;
    // The reads fetched above are reused when the reference covers the same range. Otherwise, or
    // when the contig length was not positive and nothing was fetched yet, they are read for the
    // real range.
    if (fetchedTo != limit) fetchStepReads(begin, limit);
    for (auto& p : pons) p->advance(start, limit);
    if (germline) germline->advance(start, limit);
    tumorStats.resize(n);
    normalStats.resize(n);
    for (size_t i = 0; i < n; ++i) {
        tumorStats[i].reset();
        normalStats[i].reset();
    }
    zeroed(locusFlags, n);
    hasPileupDump_ = false;
    const int stepFlags = debugFlags(begin, limit);
    // The whole step is asked about first, so the lookup per locus is paid just for steps holding
    // a debug locus. If several loci ask for a pileup, the first one is dumped.
    if (stepFlags & 0xc0)
        for (size_t i = 0; i < n; ++i) {
            const int f = debugFlags(begin + Locus(i), begin + Locus(i) + 1);
            if (f & 0x40) locusFlags[i] |= LOCUS_DEBUG_READS;
            if (f & 0x80) {
                locusFlags[i] |= LOCUS_DEBUG_PILEUP;
                if (!hasPileupDump_) {
                    hasPileupDump_ = true;
                    pileupDumpLocus_ = begin + Locus(i);
                }
            }
        }
    zeroed(activity_, n);
    zeroed(limits_, n);
    zeroed(depths_, n);
    if (reads_.empty()) {
        markGivenAlleles(begin, limit);
        static TimerStats* timer = TimerStats::lookup("tracker");
        ScopedTimer t(timer);
        tracker.addProbs(begin, limit, activity_.data(), limits_.data());
        depthTracker.setDepth(begin, limit, depths_.data());
        return;
    }
    if (hasPileupDump_) {
        fputs("S Tumor pileup :\n", stderr);
        for (const Read* r : reads_)
            if (r->sampleIndex() == tumorIndex) dumpPileupForRead(stderr, begin, limit, r, pileupDumpLocus_);
        fputs("S Normal pileup :\n", stderr);
        for (const Read* r : reads_)
            if (r->sampleIndex() != tumorIndex) dumpPileupForRead(stderr, begin, limit, r, pileupDumpLocus_);
    }
    {
        static TimerStats* timer = TimerStats::lookup("calc");
        ScopedTimer t(timer);
        lociCalcSingleRead1(begin, limit, reads_);
        checkActiveLoci(begin);
    }
    // Loci outside the interval, or outside the shard if there is none, keep activity 0 from the
    // zeroing above, though their depth is still recorded.
    const Locus lo = std::max(begin, bounds ? bounds->start : sh.start);
    const Locus hi = std::min(limit, bounds ? bounds->end : sh.end);
    for (size_t i = 0; i < n; ++i) {
        const Locus p = begin + Locus(i);
        if (p >= lo && p < hi) activity_[i] = isActive(i) ? 1.0 : 0.0;
        depths_[i] = tumorStats[i].depth + normalStats[i].depth;
    }
    // Must follow the loop above, which would overwrite the activity set for given alleles.
    markGivenAlleles(begin, limit);
    {
        static TimerStats* timer = TimerStats::lookup("tracker");
        ScopedTimer t(timer);
        tracker.addProbs(begin, limit, activity_.data(), limits_.data());
        depthTracker.setDepth(begin, limit, depths_.data());
    }
    // Counting is limited to the shard proper, since the widened margins belong to neighbouring
    // shards.
    const Locus cs = std::max(begin, sh.start), ce = std::min(limit, sh.end);
    for (Locus p = cs; p < ce; ++p) {
        const size_t i = p - begin;
        if (activity_[i] != 0.0 || depths_[i] >= callable_depth) ++callable;
    }
}

// Forces activity 1 over the reference span of each accepted given allele. A record at 100 with a
// three-base reference marks 100, 101 and 102, cut to the step. Unless given_include_all is set,
// the filter must be "." or PASS.
void TNhaplotyper2::Engine::markGivenAlleles(Locus begin, Locus limit) {
    if (!givenAlleles) return;
    givenAlleles->advance(start, limit);
    events_.clear();
    givenAlleles->fetch(begin, limit, events_);
    for (const VCFCache::Event* ev : events_) {
        const char* f = ev->filter();
        if (!given_include_all && strcmp(f, ".") != 0 && strcmp(f, "PASS") != 0) continue;
        const char* ref = ev->ref();
        int len = ev->refLength();
        // A symbolic reference in angle brackets is counted as one base, not by the length of its
        // text.
        if (len > 2 && ref[0] == '<' && ref[len - 1] == '>') len = 1;
        // 64-bit positions keep the span end from wrapping and allow a record to start before the
        // step.
        const int64_t pos = ev->pos, spanEnd = pos + len;
        if (spanEnd < int64_t(begin) || pos >= int64_t(limit)) continue;
        for (int64_t p = std::max<int64_t>(pos, begin); p < std::min<int64_t>(spanEnd, limit); ++p) {
            activity_[size_t(p - begin)] = 1.0;
            limits_[size_t(p - begin)] = 0;
        }
    }
}

// Adds one piece of evidence against the reference. Both samples get sums per locus and code; the
// tumour also keeps single observations, because summarizeLoci weighs them one by one. Code and
// quality share a word: code 2 with quality 35 is stored as 131107, so a quality must fit in 16
// bits.
void TNhaplotyper2::Engine::addObservation(size_t locus, bool tumor, int code, int qual) {
    const size_t k = locus * kCodes + size_t(code);
    if (tumor) {
        tumorQual_[k] += qual;
        ++tumorCount_[k];
        obsValue_.push_back(uint32_t(code) << 16 | uint32_t(qual));
        obsLocus_.push_back(uint32_t(locus));
    } else {
        normalQual_[k] += qual;
        ++normalCount_[k];
    }
}

// Collects depth and differing bases from the reads' segments. Bases equal to the reference are
// not stored and show up in the depth alone. Soft-clipped bases add no depth but influence the
// aligned base next to them.
void TNhaplotyper2::Engine::lociCalcSingleRead1(Locus begin, Locus stop, const std::list<Read*>& reads) {
    const size_t n = stop - begin;
    zeroed(tumorQual_, n * kCodes);
    zeroed(tumorCount_, n * kCodes);
    zeroed(normalQual_, n * kCodes);
    zeroed(normalCount_, n * kCodes);
    // One entry more than loci, for reads that reach the end of the step. Covering loci 3 to 5
    // adds 1 at index 3 and subtracts 1 at index 6; the running sum later turns this into depth.
    zeroed(tumorDepthDelta_, n + 1);
    zeroed(normalDepthDelta_, n + 1);
    obsValue_.clear();
    obsLocus_.clear();
    const int boost = dont_boost_quals ? 0 : 5;
    const char* ref = refBases.data();
    for (const Read* read : reads) {
        const bool tumor = read->sampleIndex() == tumorIndex;
        int32_t* depthDelta = tumor ? tumorDepthDelta_.data() : normalDepthDelta_.data();
        // Every locus of [a, b) is covered once more.
        auto cover = [&](Locus a, Locus b) {
            if (a >= b) return;
            ++depthDelta[a - begin];
            --depthDelta[b - begin];
        };
        const char* bases = read->getBases();
        const uint8_t* q = read->getQuals();
        Read::AlignIter it;
        startWalk(*read, it);
        const bool mateMapped = (read->flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED;
        // The mate's span is estimated with this read's own length.
        const int64_t mateStart = read->mpos, mateEnd = int64_t(read->mpos) + read->len;
        while (read->nextAlignIter(it)) {
            if (it.rend <= begin) continue;
            // A segment starting exactly at stop is still looked at: an indel there is charged to
            // the base before it, the last locus of this step. The i > 0 tests below are the
            // counterpart, as an indel at begin was charged in the step before.
            if (it.rbeg > stop) break;
            const int64_t i = int64_t(it.rbeg) - int64_t(begin);
            if (it.type == Read::DEL) {
                const int L = int(it.rend - it.rbeg);
                // Longer indels weigh more, up to a cap: one base gives 30, five give 70, eleven
                // or more give 127.
                const int qd = std::min(10 * L + 20, 127);
                if (i > 0 && it.prevType == Read::SNP) addObservation(size_t(i - 1), tumor, kIndelCode, qd);
                const Locus lo = std::max(it.rbeg, begin), hi = std::min(it.rend, stop);
                cover(lo, hi);
                // Deleted loci count as covered and as evidence, in addition to the base before
                // the deletion.
                for (Locus p = lo; p < hi; ++p) addObservation(p - begin, tumor, kIndelCode, qd);
                continue;
            }
            if (it.type == Read::INS) {
                const int L = it.qend - it.qbeg;
                // An insertion occupies no reference locus, so it adds no depth and is charged to
                // the preceding base alone.
                if (i > 0 && it.prevType == Read::SNP)
                    addObservation(size_t(i - 1), tumor, kIndelCode, std::min(10 * L + 20, 127));
                continue;
            }
            assert(it.type == Read::SNP && "a.type == Read::SNP");
            // A base that differs from the reference, past the quality test.
            auto mismatch = [&](Locus p, size_t li, int o, char base) {
                const int code = kBaseCodes.code[uint8_t(base)];
                int qual;
                // Unknown bases are capped at 20 and not boosted. Where the mate may cover the
                // same locus the cap applies before the boost: with a boost of 5, quality 37
                // becomes 25 there and 42 elsewhere.
                if (code == 4)
                    qual = std::min<int>(q[o], 20);
                else if (mateMapped && int64_t(p) >= mateStart && int64_t(p) < mateEnd)
                    qual = std::min<int>(q[o], 20) + boost;
                else
                    qual = q[o] + boost;
                addObservation(li, tumor, code, qual);
            };
            // The first and last base of the operation also see its neighbours.
            auto edge = [&](Locus p) {
                const size_t li = p - begin;
                const int o = it.qbeg + int(p - it.rbeg);
                const bool last = p + 1 == it.rend, first = p == it.rbeg;
                // The neighbouring indel already supplies the observation for this locus; going on
                // could count the read twice.
                if (last && (it.nextType == Read::INS || it.nextType == Read::DEL)) return;
                // Next to a soft clip the base counts as indel evidence even if it matches the
                // reference, provided it and the adjoining clipped base both reach kMinAltQual.
                // Otherwise it is judged like an ordinary base.
                if (last && it.nextType == Read::SOFTCLIP && q[o] >= kMinAltQual && q[o + 1] >= kMinAltQual) {
                    addObservation(li, tumor, kIndelCode, 30);
                    return;
                }
                const char base = bases[o];
                if (first && it.prevType == Read::SOFTCLIP) {
                    if (q[o] < kMinAltQual) return;
                    if (q[o - 1] >= kMinAltQual) {
                        addObservation(li, tumor, kIndelCode, 30);
                        return;
                    }
                } else if (q[o] < kMinAltQual) {
                    return;
                }
                if (base != ref[li]) mismatch(p, li, o, base);
            };
            const Locus hi = std::min(it.rend, stop);
            Locus p = std::max(it.rbeg, begin);
            cover(p, hi);
            // Applies when the segment's first base lies in this step. A one-base segment is both
            // first and last and is finished by this single call.
            if (p < hi && p == it.rbeg) edge(p++);
            // The last base is held back for edge() below; if the segment runs on past the step,
            // there is none here and the whole rest is inner.
            const Locus inner = hi == it.rend && hi > p ? hi - 1 : hi;
            // Inside the operation only a base unlike the reference counts:
            // eight bases at a time are compared, most are equal.
            if (p < inner) {
                const char* rb = ref + (p - begin);
                const char* qb = bases + it.qbeg + int(p - it.rbeg);
                const size_t len = inner - p;
                size_t k = 0;
                auto one = [&](size_t j) {
                    if (qb[j] == rb[j]) return;
                    const int o = it.qbeg + int(p + Locus(j) - it.rbeg);
                    if (q[o] >= kMinAltQual) mismatch(p + Locus(j), size_t(p - begin) + j, o, qb[j]);
                };
                for (; k + 8 <= len; k += 8) {
                    uint64_t x, y;
                    // Copying into integers avoids unaligned access, and byte order does not
                    // matter as the words are compared for equality alone.
                    memcpy(&x, qb + k, 8);
                    memcpy(&y, rb + k, 8);
                    if (x == y) continue;
                    for (size_t j = k; j < k + 8; ++j) one(j);
                }
                for (; k < len; ++k) one(k);
                p = inner;
            }
            for (; p < hi; ++p) edge(p);
        }
    }
    int32_t tumorDepth = 0, normalDepth = 0;
    for (size_t i = 0; i < n; ++i) {
        tumorDepth += tumorDepthDelta_[i];
        normalDepth += normalDepthDelta_[i];
        tumorStats[i].depth = tumorDepth;
        normalStats[i].depth = normalDepth;
    }
    summarizeLoci(n);
}

// Reduces the observations to one candidate allele per locus and sums up its evidence. It adds to
// the statistics, so it relies on the reset that calcLoci makes beforehand.
void TNhaplotyper2::Engine::summarizeLoci(size_t n) {
    // The tumour observations by locus, each locus's in read order.
    zeroed(obsStart_, n + 1);
    // A counting sort. For loci 2, 0, 2 with n = 3 the counts become 0, 1, 1, 3 after summing,
    // which are the starts. Placing moves each start to its end, giving 1, 1, 3, 3, and the shift
    // by one restores 0, 1, 1, 3.
    for (uint32_t l : obsLocus_) ++obsStart_[l + 1];
    for (size_t i = 0; i < n; ++i) obsStart_[i + 1] += obsStart_[i];
    obsSorted_.resize(obsValue_.size());
    for (size_t k = 0; k < obsValue_.size(); ++k) obsSorted_[obsStart_[obsLocus_[k]]++] = obsValue_[k];
    for (size_t i = n; i > 0; --i) obsStart_[i] = obsStart_[i - 1];
    obsStart_[0] = 0;
    for (size_t i = 0; i < n; ++i) {
        LocusStats& t = tumorStats[i];
        const int32_t* tq = &tumorQual_[i * kCodes];
        int best = 0;
        // The allele with the highest quality sum wins, not the most frequent one; ties go to the
        // lower code. Without observations the result is code 0 with count 0, and the likelihood
        // part is skipped.
        for (int c = 1; c < kCodes; ++c)
            if (tq[c] > tq[best]) best = c;
        t.altAllele = best;
        t.altCount = tumorCount_[i * kCodes + size_t(best)];
        if (t.altCount && t.depth) {
            // The other reads plus one; the lower limit of 1 keeps the argument of the gamma
            // functions positive if altCount exceeds the depth.
            const int a = std::max(t.depth - t.altCount + 1, 1);
            const double ratio =
                std::exp(SomaticLikelihoodModel::digammaInt(a) - SomaticLikelihoodModel::digammaInt(t.altCount + 1));
            // With depth 10 and altCount 2, a is 9 and this is the logarithm of B(3, 9) = 1/495,
            // about -6.205.
            t.logBeta = SomaticLikelihoodModel::lgammaInt(t.altCount + 1) + SomaticLikelihoodModel::lgammaInt(a) -
                        SomaticLikelihoodModel::lgammaInt(a + t.altCount + 1);
            for (uint32_t k = obsStart_[i]; k < obsStart_[i + 1]; ++k) {
                const uint32_t ob = obsSorted_[k];
                if (int(ob >> 16) != best) continue;
                const int Q = int(ob & 0xffff);
                double eps, lo;
                kQualTerms.get(Q, eps, lo);
                // z is the weight given to the observation being a real alternative base rather
                // than an error. It nears 1 as eps goes to 0 and falls as ratio grows, that is,
                // with more reads not supporting the allele.
                const double z = (1 - eps) / (1 - (1 - ratio) * eps);
                const double v = z * (1 - z);
                // A rational approximation of the binary entropy of z that needs no logarithm: 0
                // at z = 0 or 1, and 0.6875 at z = 0.5, close to ln 2.
                t.entropy += v * (11 + 33 * v) / (2 + 20 * v);
                t.qualSum += Q;
                t.logOdds += z * lo;
            }
        }
        LocusStats& nm = normalStats[i];
        const int32_t* nq = &normalQual_[i * kCodes];
        best = 0;
        for (int c = 1; c < kCodes; ++c)
            if (nq[c] > nq[best]) best = c;
        nm.altAllele = best;
        // The normal sample needs no likelihood; its best allele, count and quality sum are what
        // checkActiveLoci compares.
        nm.qualSum = nq[best];
        nm.altCount = normalCount_[i * kCodes + size_t(best)];
    }
}

// The three parts are natural logarithms, converted here to base 10: a sum of 6.908 becomes 3.0.
// The debug output multiplies by ln 10 to print the natural value again.
double TNhaplotyper2::Engine::tumorLod(size_t i) const {
    const LocusStats& t = tumorStats[i];
    return (t.entropy + t.logBeta + t.logOdds) * kEngineLog10E;
}

// Uses events_ as scratch space, so the caller's earlier content is lost. af is meaningful when
// the result is true; otherwise it may hold the frequency of a record that stayed within the
// limit.
bool TNhaplotyper2::Engine::germlineSite(Locus p, double& af) {
    events_.clear();
    germline->fetch(p, p + 1, events_);
    for (const VCFCache::Event* ev : events_) {
        // A fetched record counts if its span really contains p.
        if (!(int64_t(ev->pos) <= int64_t(p) && int64_t(p) < int64_t(ev->end))) continue;
        af = infoAF(ev->info());
        if (af > max_germline_af) return true;
    }
    return false;
}

namespace {

// A step's debug lines, written to stderr at once when it ends: a write per
// line, for every locus, was most of a debug run's time.
struct StepLines {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = nullptr;
    explicit StepLines(bool on) {
        if (on) out = open_memstream(&text, &size);
    }
    ~StepLines() {
        if (out) {
            // Closing the stream makes text and size final, so it must precede the write. The
            // buffer belongs to the caller of open_memstream and is freed here; if the stream was
            // not opened, free gets a null pointer.
            fclose(out);
            fwrite(text, 1, size, stderr);
        }
        free(text);
    }
};

}  // namespace

// Sets one flag at a locus for the first test it fails and skips the rest, so later flags say
// nothing about such a locus. A locus that passes all the tests gets no flag here. The order is
// coverage, tumour LOD, normal or germline evidence, then the panels.
void TNhaplotyper2::Engine::checkActiveLoci(Locus begin) {
    const bool verbose = callerDebugLoci().level & 1;
    StepLines lines(verbose);
    FILE* dbg = lines.out ? lines.out : stderr;
    const size_t n = tumorStats.size();
    for (size_t i = 0; i < n; ++i) {
        const int p1 = int(begin + Locus(i) + 1);
        const LocusStats& t = tumorStats[i];
        uint32_t& flags = locusFlags[i];
        if (t.depth == 0) {
            flags |= LOCUS_NO_COVERAGE;
            continue;
        }
        const double lod = tumorLod(i);
        if (verbose)
            fprintf(dbg, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", p1,
                    t.altCount, t.depth - t.altCount, t.qualSum, lod * kEngineLn10);
        if (lod < double(min_init_tumor_lod)) {
            flags |= LOCUS_LOW_TUMOR_LOD;
            if (verbose)
                fprintf(dbg, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", p1, lod * kEngineLn10,
                        double(min_init_tumor_lod) * kEngineLn10);
            continue;
        }
        if (!call_germline_sites) {
            // With a normal sample the germline source is not consulted; it serves as the
            // substitute when there is none.
            if (normalIndex >= 0) {
                const LocusStats& nm = normalStats[i];
                if (verbose) fprintf(dbg, "At locus %d normalAltCount=%d normalQualSum=%d\n", p1, nm.altCount, nm.qualSum);
                // The normal must show the same allele in more than 30% of its depth and with a
                // quality sum above 100. At depth 20 that takes at least 7 observations. A normal
                // without reads does not rule out the locus.
                if (nm.altAllele == t.altAllele && nm.altCount > 0.3 * nm.depth && nm.qualSum > 100) {
                    flags |= LOCUS_NORMAL_EVIDENCE;
                    if (verbose)
                        fprintf(dbg, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                                p1, nm.altCount, 0.3 * nm.depth, nm.qualSum, 100);
                    continue;
                }
            } else if (germline) {
                double af = 0;
                if (germlineSite(begin + Locus(i), af)) {
                    flags |= LOCUS_GERMLINE;
                    if (verbose)
                        fprintf(dbg, "Locus %d is not active due to germline af %.6f > %.6f \n", p1, af,
                                max_germline_af);
                    continue;
                }
            }
        }
        if (!call_pon_sites) {
            bool inPon = false;
            for (auto& pon : pons) {
                events_.clear();
                // One record from one panel is enough, whatever its allele.
                pon->fetch(begin + Locus(i), begin + Locus(i) + 1, events_);
                if (!events_.empty()) {
                    inPon = true;
                    break;
                }
            }
            if (inPon) {
                flags |= LOCUS_PON;
                if (verbose) fprintf(dbg, "Locus %d is not active due to pon\n", p1);
                continue;
            }
        }
        if (verbose) fprintf(dbg, "Locus %d is active\n", p1);
    }
}

// Prints at most one line per segment touching the locus: N for evidence against the reference, R
// for agreement. The segment rules follow lociCalcSingleRead1, but low qualities are printed too.
void TNhaplotyper2::Engine::dumpPileupForRead(FILE* out, Locus begin, Locus stop, const Read* read,
                                              Locus locus) const {
    (void)stop;
    const char* bases = read->getBases();
    const uint8_t* q = read->getQuals();
    Read::AlignIter it;
    startWalk(*read, it);
    auto line = [&](char base, int qual, char kind) {
        fprintf(out, "%s %d %c %d %c\n", read->name, int(read->mapq), base, qual, kind);
    };
    while (read->nextAlignIter(it)) {
        // Segments starting at locus + 1 are still needed, since an indel there is reported with
        // the base before it.
        if (it.rbeg > locus + 1) break;
        if (it.type != Read::SNP) {
            if (it.rbeg == locus + 1 && it.prevType == Read::SNP && it.qbeg > 0)
                line(bases[it.qbeg - 1], q[it.qbeg - 1], 'N');
            else if (it.type == Read::DEL && it.rbeg <= locus && locus < it.rend)
                line('D', 16, 'N');
            continue;
        }
        if (locus < it.rbeg || locus >= it.rend) continue;
        const int o = it.qbeg + int(locus - it.rbeg);
        const bool last = locus + 1 == it.rend, first = locus == it.rbeg;
        // The indel that follows prints this base, so a line here would list the read twice.
        if (last && (it.nextType == Read::INS || it.nextType == Read::DEL)) continue;
        // A locus outside the loaded reference is not compared and does not count as different.
        const bool differs = locus >= begin && locus - begin < refBases.size() && bases[o] != refBases[locus - begin];
        const bool clipEdge = (last && it.nextType == Read::SOFTCLIP) || (first && it.prevType == Read::SOFTCLIP);
        line(bases[o], q[o], clipEdge || differs ? 'N' : 'R');
    }
}

// Marks the clips long enough to be scored; a length equal to min_clip_length passes. likelihoods
// must hold one row of alleles.size() values per clip, and a short clip is marked in the first
// value of its row.
void TNhaplotyper2::Engine::filterShortClips(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                             std::vector<uint32_t>& clipStatus, double* likelihoods) {
    const size_t width = alleles.size();
    // New entries start at 0 while flags already present are kept, as the loop just adds a bit.
    clipStatus.resize(clips.size(), 0);
    for (size_t i = 0; i < clips.size(); ++i) {
        if (clips[i].eoff - clips[i].soff >= min_clip_length)
            clipStatus[i] |= CLIP_PASS_BASE_FILTER;
        else
            likelihoods[i * width] = -NAN;  // not scored
    }
}
