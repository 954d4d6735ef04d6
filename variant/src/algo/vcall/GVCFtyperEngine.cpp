// The joint genotyper's engines: the joint genotyping of a merged site
// (QUAL, called ALTs, spanning deletions under called deletions, reference
// sites of the confident and all modes, the depth check) and the shard walk
// that chooses the positions and each input's record at them.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/vcall/GVCFtyper.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"

ERROR_FORMATS("%s: failed to read the reference at %s:%u-%u");

// The extra 110 bases are asked for past the end of the range, so a window near the contig's end
// comes back short and is cut below. For start 1000 and end 1001 the window is [990, 1111); a
// start below 10 gives a window from 0, as subtracting 10 would go below zero. start itself is
// left as it was.
void fetch_ref(FAHandle* reference, const char* contig, Locus& start, Locus& end, std::vector<char>& bases,
               Locus& refStart, Locus& refEnd) {
    static TimerStats* timer = TimerStats::lookup("fetch_ref");
    ScopedWallTimer t(timer);
    refStart = start < 10 ? 0 : start - 10;
    refEnd = end + 110;
    bases.resize(refEnd - refStart);
    // Stays 0 when there is no reference or the contig is not in it. bases then ends up empty and
    // end is lowered to refStart, which callers detect with an empty window or begin >= end.
    int got = 0;
    if (reference && reference->contigIndex(contig) >= 0) {
        got = reference->fetch(contig, refStart, refEnd, bases.data());
        if (got < 0)
            throw RuntimeError(format_error("%s: failed to read the reference at %s:%u-%u", "GVCFtyper", contig,
                                            refStart + 1, refEnd));
    }
    // A short read means the contig ended. With start 1000, end 1200 and a contig of 1100 bases,
    // 320 bases are asked for and 110 arrive, so refEnd and end both become 1100.
    if (size_t(got) < bases.size()) {
        bases.resize(size_t(got));
        refEnd = refStart + Locus(got);
        if (end > refEnd) end = refEnd;
    }
}

// Only the pointer is kept: the vector must stay alive and unchanged until the walk is over or
// reset is called again.
void InputCursor::reset(const std::vector<const VCFCache::Event*>* records) {
    records_ = records;
    next_ = 0;
    active_.clear();
}

// Records are moved from the list into active_ once their start is reached and are dropped for
// good once their end is passed, so going back to a smaller p would miss records. Skipping
// positions is fine: whatever started in between is picked up by the next call. With records [100,
// 200) and [150, 151), position 120 gives the first, 150 the second and 151 the first again.
const VCFCache::Event* InputCursor::advance(Locus p) {
    const std::vector<const VCFCache::Event*>& r = *records_;
    while (next_ < r.size() && Locus(r[next_]->pos) <= p) active_.push_back(r[next_++]);
    const VCFCache::Event* covering = nullptr;
    size_t kept = 0;
    // One pass both compacts active_ in place, keeping file order, and picks the record. end is
    // exclusive, so a record ending at p no longer covers it.
    for (const VCFCache::Event* e : active_) {
        if (Locus(e->end) <= p) continue;
        active_[kept++] = e;
        // A record starting at p replaces one that merely covers p, but never another that starts
        // at p, so the first of several in file order wins.
        if (Locus(e->pos) == p && (!covering || Locus(covering->pos) != p)) covering = e;
        if (!covering) covering = e;
    }
    active_.resize(kept);
    return covering;
}

// ---- the engine base ----

GVCFtyper::Engine::Engine(const AlgoContext& ctx, GVCFtyper* a)
    : VariantCallAlgo::Engine(ctx, a),
      param(&a->param),
      sampleMap(&a->inputSampleIndex),
      ploidyTable(&a->ploidies),
      owner(a),
      siteMerge(&a->param, &a->inputSampleIndex, &a->samples, a->emitMode),
      sampleData(&a->inputSampleIndex, &a->samples, &a->ploidies, a),
      inputStates(a->inputPaths.size()) {}

GVCFtyper::Engine::~Engine() = default;

// A length of 0 marks an ALT as dropped, here and in the callers. A positive n counts the ALTs
// still called; it is lowered for each "*" that is removed.
int GVCFtyper::Engine::computeSiteQual(const char* contig, Locus pos, double& qual) {
    std::vector<Allele>& alleles = siteMerge.mergedAlleles;
    const Allele& ref = siteMerge.siteRef;
    int n = computeQual(ref, alleles, sampleData.likelihoods, qual, emitMode, callConf, emitConf, genotypeModel,
                        siteMerge.snpLike);
    if (n <= 0) return n;
    bool inside = false;
    // Only positions are compared, so the list must hold deletions of a single contig;
    // ShardEngine::init empties it for each shard. The search stops at the first deletion that
    // contains pos, and ended ones behind it are removed by a later call. A deletion starting at
    // pos itself does not count as covering it.
    for (size_t k = 0; k < pendingDeletions.size();) {
        const Deletion& d = pendingDeletions[k];
        if (d.end <= pos) {
            pendingDeletions.erase(pendingDeletions.begin() + std::ptrdiff_t(k));
            continue;
        }
        if (d.start < pos) {
            inside = true;
            break;
        }
        ++k;
    }
    for (Allele& a : alleles) {
        if (a.length == 0) continue;
        if (isSpanDelAllele(a)) {
            if (!inside) {
                a.length = 0;
                --n;
            }
            continue;
        }
        // Only plain ALTs shorter than REF delete bases.
        if (a.isSymbolic() || isBreakendAllele(a) || a.length >= ref.length) continue;
        // Bases shared at the right end are not deleted, so they are taken off the span. REF ATGG
        // with ALT AG at 100 shares the last G and is noted as [100, 103): 101 and 102 are inside,
        // 103 is not. The limit a.length - 1 keeps the ALT's first base out of the comparison.
        int shared = 0;
        while (shared < a.length - 1 && a.bases[a.length - 1 - shared] == ref.bases[ref.length - 1 - shared])
            ++shared;
        pendingDeletions.push_back({contig, pos, pos + Locus(ref.length - shared)});
    }
    // Reached with 0 when "*" was the only called ALT. The modes that write reference sites get
    // -1, which processSite treats as a site without a called ALT; the others get 0 and write
    // nothing.
    if (n != 0) return n;
    return emitMode == kEmitConfident || emitMode == kEmitAll ? -1 : 0;
}

// Runs one site from merged alleles to output: merge, read each input's samples, decide on QUAL
// and called ALTs, then write FORMAT and INFO. Each return before the output loop comes before any
// INFO is accumulated, so an abandoned site leaves nothing behind for the next one.
void GVCFtyper::Engine::processSite(const char* contig, Locus pos, std::vector<InputRecord>& inputs, Locus refStart,
                                    Locus refEnd, const std::vector<char>* refBases,
                                    const std::vector<VCFCache::Event*>& known, bool deriveOnly) {
    const GVCFtyperSiteMerge::Outcome outcome =
        siteMerge.mergeAlleles(contig, pos, inputs, refStart, refEnd, refBases->data());
    if (outcome == GVCFtyperSiteMerge::kDropped) return;
    const bool nonRefOnly = outcome == GVCFtyperSiteMerge::kNonRefOnly;
    std::vector<Allele>& alleles = siteMerge.mergedAlleles;
    const size_t M = alleles.size();
    if (param->modelInputs && deriveOnly) return;  // model sites note no deletions

    // Clears every sample, including those whose input has no record here; they then take part
    // with no likelihoods and the ploidy of the table.
    sampleData.reset();
    double qual = 0;
    // For model inputs this sum of the samples' contributions is the site's QUAL; otherwise it is
    // handed on to computeSiteQual.
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].event) qual += sampleData.readSampleData(contig, pos, i, inputs[i], M);

    bool called = false;
    bool refOnlyStep = false;
    if (param->modelInputs) {
        int n = 0;
        // An ALT is called when at least one sample's genotype carries it. gtCounts is indexed by
        // merged allele with REF at 0, hence m starts at 1 and alleles[m - 1] is the matching ALT.
        for (size_t m = 1; m <= M; ++m) {
            int64_t total = 0;
            for (const SampleFormat& f : sampleData.formats)
                if (m < f.gtCounts.size()) total += f.gtCounts[m];
            if (total == 0)
                alleles[m - 1].length = 0;
            else
                ++n;
        }
        if (n > 0) {
            called = true;
            refOnlyStep = nonRefOnly;
        } else if (emitMode != kEmitAll) {
            return;
        }
    } else {
        // Must run before the deriveOnly return, since this call is what notes the deletions.
        const int n = computeSiteQual(contig, pos, qual);
        if (deriveOnly) return;
        if (n == 0) return;
        called = n > 0;
        if (nonRefOnly && n > 0) refOnlyStep = true;
        if (nonRefOnly && n < 0) {
            // No sample tells REF from <NON_REF>: such samples take no part.
            bool any = false;
            // Each value is -0.1 times a whole PL, so a single PL of 1 already brings the sum to
            // -0.1. A sum above -0.09 therefore means that all PLs are 0: 0,0,0 is cleared, while
            // 0,1,2 sums to -0.3 and stays.
            for (GenotypeLikelihoods& g : sampleData.likelihoods) {
                if (g.gl.empty()) continue;
                double sum = 0;
                for (double v : g.gl) sum += v;
                if (sum > -0.09)
                    g.gl.clear();
                else
                    any = true;
            }
            if (!any) {
                if (emitMode != kEmitAll) return;
                qual = NAN;
            }
        }
    }
    if (refOnlyStep) {
        // <NON_REF> called: the site is a reference site whose QUAL is the
        // confidence that no sample carries anything else.
        alleles[0].length = 0;
        // Turns the confidence in an ALT into the confidence in its absence: a QUAL of 10 is an
        // error chance of 0.1 and becomes -10*log10(0.9), about 0.46. Adding 0.0 turns the -0.0
        // that a very high QUAL yields into a plain 0.
        qual = -10 * std::log10(1 - std::pow(10, -qual / 10)) + 0.0;
        if (emitMode != kEmitAll) return;
        called = false;
    }

    // A negative trim length ends a called site without output. A reference site goes on instead,
    // with the trim set to one less than the REF length.
    int trim = siteMerge.trimLength();
    if (trim < 0) {
        if (called) return;
        trim = siteMerge.siteRef.length - 1;
    }
    VariantContext& vc = site;
    // For each input the FORMAT values come first, because the depth they add up to stands in for
    // DP when the record's INFO has none.
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].event) continue;
        const int depth = sampleData.writeSampleFormats(vc, i, alleles);
        sampleData.accumulateInfo(i, inputs[i], pos, depth);
    }
    sampleData.outputInfo(vc);
    // Reads the DP that outputInfo has just added, so it cannot move above that call. A called
    // site whose total depth is 0 is not written; site is cleared because the same object serves
    // the next position.
    if (called && emitMode != kEmitAll && !param->modelInputs) {
        int64_t depth = 0;
        auto dp = vc.INFO.find("DP");
        if (dp != vc.INFO.end())
            for (const std::string& v : dp->second) depth += atol(v.c_str());
        if (depth == 0) {
            vc.clear();
            return;
        }
    }
    if (siteMerge.bndHapValue(bndHap_)) vc.addInfo("BNDHAP", "%s", bndHap_.c_str());
    siteMerge.applyTrim(trim);
    // Points into the engine's own storage, which the next processSite call resets, so it is valid
    // only while this site is being written.
    vc.priv = &sampleData.formats;
    outputVariantWithRef(contig, int32_t(pos), siteMerge.siteRef, alleles, sampleData.likelihoods, nullptr, nullptr,
                         nullptr, qual, refStart, refEnd, refBases, known);
}

// ---- the shard engine ----

GVCFtyper::ShardEngine::ShardEngine(const AlgoContext& ctx, GVCFtyper* a)
    : Engine(ctx, a), records_(a->inputCaches.size()), cursors_(a->inputCaches.size()) {
    // Each engine walks its own copies, so their positions do not disturb other engines. The
    // owner's inputCaches must already be filled, as they also fix the sizes of records_ and
    // cursors_.
    for (const std::unique_ptr<VCFCache>& c : a->inputCaches) inputClones.emplace_back(new VCFCache(*c));
}

GVCFtyper::ShardEngine::~ShardEngine() = default;

// Runs once per shard. Deletions of the previous shard may lie on another contig and must go
// before the first site.
void GVCFtyper::ShardEngine::init() {
    VariantCallAlgo::Engine::init();
    for (std::unique_ptr<VCFCache>& c : inputClones) c->setContig(context->shard.contig);
    pendingDeletions.clear();
    shardStart_ = true;
}

void GVCFtyper::ShardEngine::clearInputStates() {
    for (InputRecord& r : inputStates) r.set(nullptr);
}

// With a shard start of 1000, a record at 995 with a REF of 10 bases reaches to 1005, so 995 is
// genotyped again without output. If its deletion is called, it is pending when the walk begins
// and a "*" at 1002 is kept.
void GVCFtyper::ShardEngine::deriveSeamDeletions(Locus shardStart) {
    const Shard& shard = context->shard;
    if (shardStart == 0 || param->modelInputs) return;
    // Sites before the seam whose REF reaches into this shard: in a walk
    // without the seam their called deletions would be pending here. A site
    // in an earlier target counts too: its deletion was called and written.
    seamSites_.clear();
    // This pass only collects positions. The test uses refLength() and not end, so a record that
    // crosses the seam by its end alone is not taken.
    for (size_t i = 0; i < inputClones.size(); ++i) {
        inputClones[i]->advance(shardStart, shardStart + 1);
        records_[i].clear();
        inputClones[i]->fetch(shardStart, shardStart + 1, records_[i]);
        for (const VCFCache::Event* e : records_[i])
            if (Locus(e->pos) < shardStart && Locus(e->pos + e->refLength()) > shardStart &&
                owner->inTargets(shard.contig, Locus(e->pos)))
                seamSites_.push_back(Locus(e->pos));
    }
    if (seamSites_.empty()) return;
    // Several inputs often have a record at the same site. Duplicates would note its deletion
    // twice, and computeSiteQual needs rising positions, because it discards deletions that end at
    // or before the current one.
    std::sort(seamSites_.begin(), seamSites_.end());
    seamSites_.erase(std::unique(seamSites_.begin(), seamSites_.end()), seamSites_.end());
    static const std::vector<VCFCache::Event*> kNone;
    for (Locus p : seamSites_) {
        Locus b = p, e = p + 1;
        fetch_ref(context->reference, shard.contig, b, e, refWindow, refWindowStart, refWindowEnd);
        if (refWindow.empty() || b >= e) continue;
        // All inputs are read at p, not just the one with the long REF, because the joint call
        // depends on every sample there.
        for (size_t i = 0; i < inputClones.size(); ++i) {
            inputClones[i]->advance(p, p + 1);
            records_[i].clear();
            inputClones[i]->fetch(p, p + 1, records_[i]);
            cursors_[i].reset(&records_[i]);
            inputStates[i].set(cursors_[i].advance(p));
        }
        processSite(shard.contig, p, inputStates, refWindowStart, refWindowEnd, &refWindow, kNone, true);
        clearInputStates();
    }
}

void GVCFtyper::ShardEngine::exec(Locus begin, Locus end) {
    // Taken before fetch_ref can lower end and before the early return, so start moves past the
    // whole step in either case.
    start = end;
    // Only the first step of a shard has a seam; later steps inherit pendingDeletions from the
    // step before. This has to come before the fetches below, as it overwrites refWindow, records_
    // and the cursors.
    if (shardStart_) {
        shardStart_ = false;
        deriveSeamDeletions(begin);
    }
    const char* contig = context->shard.contig;
    fetch_ref(context->reference, contig, begin, end, refWindow, refWindowStart, refWindowEnd);
    if (refWindow.empty() || begin >= end) return;
    fetchKnownVariants(begin, end);
    // Outside the variant mode, positions inside a record are visited too, not only those where a
    // record starts.
    const bool everyCovered = emitMode != kEmitVariant;
    flags_.assign(end - begin, 0);
    {
        static TimerStats* timer = TimerStats::lookup("fetch_vc");
        ScopedWallTimer t(timer);
        for (size_t i = 0; i < inputClones.size(); ++i) {
            inputClones[i]->advance(begin, end);
            records_[i].clear();
            inputClones[i]->fetch(begin, end, records_[i]);
            for (const VCFCache::Event* e : records_[i]) {
                const Locus s = Locus(e->pos);
                if (s >= begin && s < end) flags_[s - begin] |= 1;
                if (!everyCovered) continue;
                // Clips the record to the step. For the step [1000, 1100) a record [990, 1010)
                // marks 1000 to 1009 as covered, but never as a start, because its own position
                // belongs to an earlier step or shard.
                const Locus a = std::max(s, begin), b = std::min(Locus(e->end), end);
                for (Locus p = a; p < b; ++p) flags_[p - begin] |= 2;
            }
        }
    }
    static TimerStats* timer = TimerStats::lookup("call");
    ScopedWallTimer t(timer);
    clearInputStates();
    for (size_t i = 0; i < inputClones.size(); ++i) cursors_[i].reset(&records_[i]);
    // Unmarked positions are skipped without moving the cursors, which catch up at the next marked
    // one.
    for (Locus p = begin; p < end; ++p) {
        if (!flags_[p - begin]) continue;
        for (size_t i = 0; i < inputClones.size(); ++i) inputStates[i].set(cursors_[i].advance(p));
        processSite(contig, p, inputStates, refWindowStart, refWindowEnd, &refWindow, knownVariants);
    }
    clearInputStates();
}

Algo::Result* GVCFtyper::ShardEngine::done() {
    // Positions past the shard belong to the next shard, which derives the
    // deletions called here again.
    pendingDeletions.clear();
    // No reference blocks: the span of the last site must not reach the
    // writer as a block, which would drop the next shard's records inside it.
    block.reset(context->shard.end);
    return VariantCallAlgo::Engine::done();
}
