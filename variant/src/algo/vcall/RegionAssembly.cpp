/*
 * Turns the read clips of one active region into the trimmed haplotypes that the later steps work
 * on. assembleRegion leads the way: it builds the reference haplotype, adds haplotypes for given
 * alleles, runs the chosen assemblers into one result set and trims that set around the variants.
 * Input and output both travel in the AssemblyTask, whose parameters are only read. Haplotypes of
 * given alleles point into a shared buffer, so GivenHaplotypes has to outlive their use.
 * Histograms and debug output are shared between tasks and are guarded by locks.
 */
#include "algo/vcall/RegionAssembly.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/Trimmer.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/RefConfidence.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/TimerStats.h"

namespace {

const Logger logger("Haplotyper");

const Logger& logOf(const Haplotyper::AssemblyTask& task) {
    return task.param->assemblyLog ? *task.param->assemblyLog : logger;
}

// What one region's assembly prints and to whom.
struct RegionDebug {
    int level = 0;
    FILE* out = nullptr;  // assembly diagnostics; null when they are off
    // Held as long as the struct lives, so that one region's output is not mixed with another's.
    std::unique_lock<std::mutex> lock;
};

// "name:start-end:(alignedStart,alignedEnd):count:bases:r".
void printReadSequence(FILE* out, const GRAPH::ReadSequence& s) {
    fprintf(out, "%s:%d-%d:(%d,%d):%d:", s.name ? s.name : "", s.start, s.stop, s.alignedStart, s.alignedEnd, s.count);
    fwrite(s.bases + s.start, 1, size_t(s.stop - s.start), out);
    fprintf(out, ":%c", s.isRef ? 'r' : '-');
}

// Offset of s's bases in h, or -1.
long findIn(const Haplotype& h, const GRAPH::ReadSequence& s) {
    const size_t n = size_t(s.stop - s.start);
    const void* at = memmem(h.bases, size_t(h.len), s.bases + s.start, n);
    return at ? long(static_cast<const char*>(at) - h.bases) : -1;
}

void recordAssemblyMetrics(const Haplotyper::AssemblyTask& task, const GRAPH::ReadSequenceList& list,
                           const AssemblyResultSet& result) {
    // The last bin, 128, gathers all larger haplotype counts.
    const size_t n = std::min<size_t>(result.getHaplotypeCount(), 128);
    AssemblyHistograms& hist = *task.histograms;
    // Without sequences there is no ratio to record, and the division below would be by zero.
    if (list.size() == 0) {
        std::lock_guard<std::mutex> g(haplotyperHistogramLock());
        ++hist.hist_org_hcnt[n];
        return;
    }
    // The search runs before the lock is taken, so that other tasks wait just for the two
    // increments.
    size_t unmatched = 0;
    for (const GRAPH::ReadSequence& s : list.records()) {
        bool found = false;
        for (const auto& h : result.getHaplotypeList())
            if ((found = findIn(*h, s) >= 0)) break;
        unmatched += !found;
    }
    std::lock_guard<std::mutex> g(haplotyperHistogramLock());
    ++hist.hist_org_hcnt[n];
    // A whole percentage from 0 to 100, rounded down: 3 unmatched of 40 sequences go to bin 7.
    ++hist.hist_unmatched_read_ratio[unmatched * 100 / list.size()];
}

void printLocalAssemblyDiagnostics(FILE* out, const Haplotyper::AssemblyTask& task, AssemblerBase& assembler,
                                   const GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                   const AssemblyResultSet& result) {
    const auto& haps = result.getHaplotypeList();
    logOf(task).info("after local assembler, got %d haplotypes on %s:%d-%d", int(haps.size()), task.padded.contig,
                int(task.padded.start), int(task.padded.end));
    fprintf(out, "read clips matching haps:\n");
    int unmatched = 0;
    for (const GRAPH::ReadSequence& s : list.records()) {
        printReadSequence(out, s);
        bool any = false;
        // Unlike the metrics, which stop at the first match, this lists every haplotype that holds
        // the sequence, with the offset of its first occurrence.
        for (size_t j = 0; j < haps.size(); ++j) {
            const long o = findIn(*haps[j], s);
            if (o < 0) continue;
            fprintf(out, " (%zu,%ld)", j, o);
            any = true;
        }
        fputc('\n', out);
        unmatched += !any;
    }
    fprintf(out, "Total %d unmatched reads\n", unmatched);
    static TimerStats* timer = TimerStats::lookup("assemble_evaluateHaps");
    ScopedTimer t(timer);
    std::vector<const char*> bases;
    for (const auto& h : haps) bases.push_back(h->bases);  // the set keeps them NUL-terminated
    std::vector<AssemblerBase::HapCoverInfo> cover;
    assembler.evaluateHaps(list, bases, cover);
    fprintf(out, "p_cover\tp_distinct\to_distinct\to_cover\n");
    // Each entry names its haplotype by hapIndex, an index into bases and so into haps; its own
    // place in cover is not used for that.
    for (const AssemblerBase::HapCoverInfo& c : cover) {
        fprintf(out, "%d\t%d\t%d\t%d\t", c.p_cover, c.p_distinct, c.o_distinct, c.o_cover);
        haps[size_t(c.hapIndex)]->printEvents(out, ref, true);
        fputc('\n', out);
    }
}

// The multi-k-mer assembler's trace assembly refuses every region; the run
// then goes on with its standard assembly, and the first refusal is logged.
bool runTraceAssembly(const Haplotyper::AssemblyTask& task, MultiKmerAssembler& a, const std::vector<ReadClip>& clips,
                      const GRAPH::ReadSequenceList& list, const Haplotype& ref, AssemblyResultSet& result) {
    const Haplotyper::Param& p = *task.param;
    try {
        return a.runLocalAssemblyByTrace(clips, list, ref, result);
    } catch (const InvalidArgument& e) {
        const char* why = e.what();
        if (strncmp(why, "Error: ", 7) == 0) why += 7;
        // The exchange lets one task alone log the refusal, even when several meet it at the same
        // moment. Exceptions of other types pass through to the caller.
        if (!p.traceRefusalLogged->exchange(true))
            logOf(task).warn("assemble_mode %d: %s; regions are assembled without bit value 16", p.assemble_mode, why);
    }
    return false;
}

// The read-threading assembler, or the multi-k-mer one with bit value 8 of
// the mode, into result.
void assembleLocally(const Haplotyper::AssemblyTask& task, const Haplotype& ref, const GivenHaplotypes& given,
                     const RegionDebug& dbg, AssemblyResultSet& result) {
    static TimerStats* timer = TimerStats::lookup("assemble_region");
    ScopedTimer t(timer);
    const Haplotyper::Param& p = *task.param;
    // Both assemblers get their sequence list for the smallest k-mer size. kmer_sizes must not be
    // empty, since the iterator is dereferenced unchecked.
    const int k = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
    std::unique_ptr<AssemblerBase> assembler;
    std::unique_ptr<GRAPH::ReadSequenceList> list;
    std::vector<ReadClip> thinned;
    MultiKmerAssembler* multiKmer = nullptr;
    if (p.assemble_mode & 8) {
        std::unique_ptr<MultiKmerAssembler> a(new MultiKmerAssembler);
        // The plain pointer keeps the derived type within reach for the trace assembly after
        // ownership has moved to the base class pointer.
        multiKmer = a.get();
        setUpMultiKmerAssembler(task, dbg.level, *a);
        // Down-sampling writes to a separate vector, so task.clips stays complete for the feature
        // graph assembler and the debug output.
        AssemblerBase::downSample(task.clips, thinned, ref.loc, p.expect_dcov_MK,
                                  p.downsampleMatesByMode && (p.assemble_mode & 16));
        if (dbg.out && p.reportDownsample)
            fprintf(dbg.out, "Total reads %d, targetCov %d, after downsample %d\n", int(task.reads.size()),
                    p.expect_dcov_MK, int(thinned.size()));
        list.reset(a->getReadSequenceList(thinned, ref, given.pointers, dbg.out, k));
        assembler = std::move(a);
    } else {
        std::unique_ptr<HCLocalAssembler> a(new HCLocalAssembler);
        // The assembler keeps a pointer to the run's k-mer sizes rather than a copy of them. This
        // branch works on all clips, without down-sampling.
        a->kmerSizes = &p.kmer_sizes;
        a->minBaseQuality = p.assemblerMinBaseQual;
        a->anchorLength = std::max(p.anchorLength, 0);
        list.reset(a->getReadSequenceList(task.clips, ref, given.pointers, dbg.out, k));
        assembler = std::move(a);
    }
    // At low depth a true variant may have a single read behind it, so the prune factor falls to 1
    // below prune_min_depth.
    assembler->pruneFactor = task.depth < p.prune_min_depth ? 1 : p.prune_factor;
    assembler->debugFlags = dbg.level;
    const bool traced = multiKmer && (p.assemble_mode & 16) && p.traceRefusalLogged &&
                        runTraceAssembly(task, *multiKmer, thinned, *list, ref, result);
    // The standard assembly runs unless the trace assembly reported success, so a refused region
    // still gets its haplotypes.
    if (!traced) assembler->runLocalAssembly(list.get(), ref, result);
    if (p.output_assemble_metric) recordAssemblyMetrics(task, *list, result);
    if (dbg.out) printLocalAssemblyDiagnostics(dbg.out, task, *assembler, *list, ref, result);
}

}  // namespace

void setUpMultiKmerAssembler(const Haplotyper::AssemblyTask& task, int debugLevel, MultiKmerAssembler& a) {
    const Haplotyper::Param& p = *task.param;
    a.minKmerSize = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
    a.maxHapCnt = p.mk_max_hapcnt;
    a.maxNonPathVertexNum = p.mk_max_nonpath_vertices;
    a.endKmerLimit = p.mk_check_softclip_len;
    a.estimateMode = p.mk_estimate_param;
    a.coalignHap = p.coalign_hap;
    a.realignInnerClips = (task.variantTypes & 8) != 0;
    a.minBaseQuality = p.assemblerMinBaseQual;
    a.anchorLength = std::max(p.anchorLength, 0);
    a.pruneFactor = task.depth < p.prune_min_depth ? 1 : p.prune_factor;
    a.debugFlags = debugLevel;
    // The depth is limited to the down-sampling target, as the assembler sees no more than the
    // thinned reads: depth 500 with a target of 200 counts as 200.
    a.setPruneParam(p.pruneParam, std::min(task.depth, p.expect_dcov_MK), p.mk_max_init_hapcnt);
}

// Works in two passes over the given alleles. The first adds up the bytes needed, the second
// writes each haplotype's bases into its share of one buffer. Both have to skip the same alleles,
// or the shares would run past the end.
void buildGivenHaplotypes(const Haplotyper::AssemblyTask& task, const Haplotype& ref, GivenHaplotypes& out) {
    const Locus S = task.padded.start;
    // The reference bases end the window: a short fetch must not be read past.
    const Locus E = std::min<Locus>(task.padded.end, S + Locus(task.refBases.size()));
    const char* R = task.refBases.data();
    // The allele's reference bases must lie wholly within the window. The sum is taken in 64 bits
    // so that it cannot wrap around.
    auto usable = [&](Locus p, const GivenAllele& g) { return p >= S && uint64_t(p) + g.ref.size() <= E; };
    size_t total = 0;
    for (const auto& entry : task.givenAlleles)
        for (const GivenAllele& g : entry.second)
            if (usable(entry.first, g) && !g.alt.empty()) total += (E - S) + g.alt.size() - g.ref.size();
    if (total) out.buffer.reset(new char[total]);
    char* next = out.buffer.get();
    const GenomeLoc window(task.padded.contig, int32_t(S), int32_t(E));
    for (const auto& entry : task.givenAlleles) {
        const Locus p = entry.first;
        for (const GivenAllele& g : entry.second) {
            if (!usable(p, g)) continue;
            const uint32_t L = uint32_t(g.ref.size()), A = uint32_t(g.alt.size());
            Event ev;
            // The event starts as a deletion against the reference haplotype, which is final for
            // an allele without alternative bases: it gets no haplotype, only an event. For the
            // others type and source are replaced below.
            ev.type = Event::DELETION;
            ev.loc = GenomeLoc(task.padded.contig, int32_t(p), int32_t(p + L));
            ev.source = &ref;
            if (A == 0) {
                out.events.push_back(ev);
                continue;
            }
            const size_t n = (E - S) + A - L;
            char* b = next;
            next += n;
            // The window with the allele put in: left flank, alternative bases, right flank. For a
            // window of 10, an allele at offset 4, L = 2 and A = 1 the copies take 4, 1 and 4
            // bytes, which is n = 10 + 1 - 2 = 9.
            memcpy(b, R, p - S);
            memcpy(b + (p - S), g.alt.data(), A);
            memcpy(b + (p - S) + A, R + (p - S) + L, E - p - L);
            std::unique_ptr<Haplotype> h(new Haplotype(b, n, window, false));
            // The shorter allele's length is matched at the front and the indel follows it. In a
            // window of 300 with the allele at offset 50, L = 1 and A = 4 give 51M 3I 249M, while
            // L = 4 and A = 1 give 51M 3D 246M. Either way the M and D lengths add up to the
            // window.
            if (A == L) {
                h->cigar.add(E - S, CIGAR_M);
            } else if (A > L) {
                h->cigar.add(p - S + L, CIGAR_M);
                h->cigar.add(A - L, CIGAR_I);
                h->cigar.add(E - p - L, CIGAR_M);
            } else {
                h->cigar.add(p - S + A, CIGAR_M);
                h->cigar.add(L - A, CIGAR_D);
                h->cigar.add(E - p - L, CIGAR_M);
            }
            ev.type = A == L ? Event::SUBSTITUTION : A > L ? Event::INSERTION : Event::DELETION;
            ev.source = h.get();
            ev.length = int32_t(A);
            out.events.push_back(ev);
            // The plain pointers in pointers and ev.source stay valid after the move, because it
            // hands over ownership and leaves the haplotype where it is.
            out.pointers.push_back(h.get());
            out.haplotypes.push_back(std::move(h));
        }
    }
}

// Given alleles force the local assembler, since it is the one that takes their haplotypes; the
// feature graph assembler is not handed them. Without given alleles the choice follows from mode
// and depth.
AssemblerChoice chooseAssemblers(int assembleMode, int depth, int resampleDepth, bool hasGiven) {
    if (!hasGiven) return planAssemblers(assembleMode, depth, resampleDepth);
    AssemblerChoice c;
    c.multiKmer = (assembleMode & 8) != 0;
    c.local = true;
    return c;
}

void assembleRegion(Haplotyper::AssemblyTask& task) {
    // Set before the test below, so an empty region is marked as well, though it gets no
    // haplotypes.
    task.state = 1;
    if (task.region.end <= task.region.start) return;
    const Haplotyper::Param& p = *task.param;
    const Locus S = task.padded.start, E = task.padded.end;
    const char* contig = task.padded.contig;

    RegionDebug dbg;
    DebugLoci& loci = callerDebugLoci();
    if (loci.match(contig, S, E)) dbg.level = loci.level;
    // The lock is taken only for a region that prints, so the others do not wait for one another.
    if (dbg.level >= 1) {
        dbg.lock = std::unique_lock<std::mutex>(loci.lock);
        fprintf(stderr, "@%s:%u-%u ", task.region.contig, task.region.start + 1, task.region.end);
        fprintf(stderr, "%s:%u-%u\n", contig, S + 1, E);
        if (dbg.level & 2) dumpReadClips(stderr, task.clips);
        if (dbg.level & 4) dbg.out = stderr;
    }

    // The reference haplotype spans the whole padded window, and its CIGAR is a single match of
    // that length.
    Haplotype ref(task.refBases.data(), task.refBases.size(), GenomeLoc(contig, int32_t(S), int32_t(E)), true);
    ref.cigar.add(E - S, CIGAR_M);
    if (dbg.out) {
        fprintf(dbg.out, "extened active region %s:%u-%u\n", contig, S + 1, E);
        fprintf(dbg.out, "refHaplotype : ");
        ref.printEvents(dbg.out, ref, true);
        fputc('\n', dbg.out);
    }

    const bool hasGiven = !task.givenAlleles.empty();
    // Where bit value 16 is the trace modifier it takes no part in the table.
    const int mode = p.traceRefusalLogged ? p.assemble_mode & ~16 : p.assemble_mode;
    const AssemblerChoice choice = chooseAssemblers(mode, task.depth, p.resample_depth, hasGiven);
    if (dbg.out)
        logOf(task).info("%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", contig, int(S), int(E),
                    task.clips.size(), choice.featureGraph ? 't' : 'f', choice.local ? 't' : 'f');

    GivenHaplotypes given;
    if (hasGiven) buildGivenHaplotypes(task, ref, given);

    AssemblyResultSet result;
    if (choice.local) assembleLocally(task, ref, given, dbg, result);
    // The fallback looks at the result of the local assembly and so has to come after it: it runs
    // when that found at most one haplotype. Both assemblers add to the same result set.
    if (choice.featureGraph || (choice.featureGraphFallback && result.getHaplotypeCount() <= 1)) {
        static TimerStats* timer = TimerStats::lookup("fg_assemble");
        ScopedTimer t(timer);
        FeatureGraphAssembler(p.fg, dbg.level).assemble(ref, task.clips, result);
        if (dbg.out)
            logOf(task).info("after fg assembler, got %d haplotypes on %s:%d-%d", int(result.getHaplotypeCount()), contig,
                        int(S), int(E));
    }
    if (dbg.out) result.printHaplotypes(dbg.out, ref);
    // Looks for the longest single insertion or deletion in the haplotypes' CIGARs; one of exactly
    // 100 bases gives no warning.
    if (p.longIndelWarning && dbg.level != 0) {
        uint32_t longest = 0;
        for (const auto& h : result.getHaplotypeList())
            for (size_t i = 0; i < h->cigar.size(); ++i)
                if (cigarCode(h->cigar[i]) == CIGAR_I || cigarCode(h->cigar[i]) == CIGAR_D)
                    longest = std::max(longest, cigarLen(h->cigar[i]));
        if (longest > 100)
            fprintf(stderr, "WARN : detect long indel len = %u at %s:%d-%d\n", longest, contig, int(S) + 1, int(E));
    }

    {
        static TimerStats* timer = TimerStats::lookup("trim_region");
        ScopedTimer t(timer);
        Trimmer trimmer;
        trimmer.indelPadding = 150;
        trimmer.snpPadding = 20;
        trimmer.strPadding = 75;
        // Given alleles may lie far from the region's own variants, so the trimmer may extend the
        // region by 300 instead of 25.
        trimmer.maxRegionExtension = hasGiven ? 300 : 25;
        trimmer.activeRegionUnpadded = task.gvcf != 0;
        // A gVCF's calls are those of a run without it: the same reads and
        // haplotypes around each variant.
        trimmer.extendFromPadded = true;
        trimmer.extendOverIndels = choice.multiKmer;
        trimmer.padByDeletions = p.anchorLength == 0;
        std::vector<Haplotype*> haps;
        for (const auto& h : result.getHaplotypeList()) haps.push_back(h.get());
        // The assembled set's own reference haplotype is preferred; the one built above serves
        // when the set has none.
        const Haplotype& setRef = result.getRefHaplotype() ? *result.getRefHaplotype() : ref;
        const GenomeLoc region(task.region.contig, int32_t(task.region.start), int32_t(task.region.end));
        GenomeLoc active = region, extended(contig, int32_t(S), int32_t(E));
        std::vector<Haplotype*> trimmed;
        std::vector<std::unique_ptr<Haplotype>> owned;
        try {
            // trim returns plain pointers that this function has to free. Reserving the space
            // inside the try block means that moving them into owned below needs no further
            // allocation, so none is lost to an exception.
            trimmer.trim(region, p.region_extension, setRef, haps, given.events, active, extended, trimmed, dbg.out);
            owned.reserve(trimmed.size());
        } catch (...) {
            for (Haplotype* h : trimmed) delete h;
            throw;
        }
        for (Haplotype* h : trimmed) owned.emplace_back(h);
        // The haplotypes the task held before end up in owned and are freed with it.
        task.haplotypes.swap(owned);
        // The trimmed ranges go into fields of their own; task.region and task.padded keep the
        // ranges the assembly started from.
        task.trimmedRegion = Interval(task.region.contig, Locus(active.start), Locus(active.stop));
        task.trimmedPadded = Interval(task.region.contig, Locus(extended.start), Locus(extended.stop));
    }
    if (dbg.level >= 1 && !task.haplotypes.empty())
        fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", task.trimmedRegion.contig, task.trimmedRegion.start + 1,
                task.trimmedRegion.end, task.clips.size(), task.haplotypes.size());
}
