// The TNsnv engine's somatic test at the positions the screening kept:
// mates reduced to one element, per-sample counts, then each candidate base
// weighed against contamination, the normal genotype, strand, position in
// read, mapping and panel artefacts; the best base goes to the outputs.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "algo/onco/TNsnv.h"

namespace {

typedef PileupElement PE;
// in() asks for all the bits of a mask at once, so each view from here to kT2View is a subset of
// the one before it.
const uint32_t kKeptBase = PE::Kept | PE::Base;
const uint32_t kQualityView = PE::Kept | PE::QualOk | PE::Base;
const uint32_t kFinalView = kQualityView | PE::MapqOk;
const uint32_t kT2View = kFinalView | PE::CleanRead;
// The strand views ask for a strand flag in place of Kept, so their counts need not add up to the
// count of the t2 view.
const uint32_t kT2Forward = PE::Forward | PE::QualOk | PE::MapqOk | PE::CleanRead | PE::Base;
const uint32_t kT2Reverse = PE::Reverse | PE::QualOk | PE::MapqOk | PE::CleanRead | PE::Base;

// Bit i is printed as entry i of kTNsnvReasonNames, so the order is shared with that table:
// kNormalLod is 0x10, bit 4, and entry 4 is normal_lod. A new reason needs both places changed
// together.
enum : uint32_t {
    kFstarTumorLod = 0x1, kNearbyGap = 0x2, kContamination = 0x4, kGermlineRisk = 0x8, kNormalLod = 0x10,
    kAltInNormal = 0x20, kClusteredPosition = 0x40, kStrandArtifact = 0x80, kMapq0 = 0x100, kAltMapq = 0x200,
    kPanel = 0x400, kTriallelic = 0x800
};
// Reasons for ending the test of a base early. A nonzero status makes reportLocus pass the base
// over, so the fields left unfilled by the early return are not reported.
enum { kStatusNoFraction = 2, kStatusLowLod = 4, kStatusNoT2 = 8, kStatusNoHighQualityAlt = 16 };

inline bool in(const PE& e, uint32_t mask) { return (e.flags & mask) == mask; }

// Index of the diploid genotype {a, b} in AA AC CC AG CG GG AT CT GT TT.
inline int genotype(int a, int b) {
    // Ordering the pair makes the index independent of argument order: G and C, given as (2, 1),
    // become (1, 2) and yield 2 * 3 / 2 + 1 = 4, which is CG.
    if (a > b) std::swap(a, b);
    return b * (b + 1) / 2 + a;
}

// log10(10^a + 10^b) as max + log10(1 + 10^(min - max)).
inline double log10Sum(double a, double b) {
    const double m = std::max(a, b);
    // With two equal infinities the difference below would be NaN, so the infinite maximum is
    // returned as it is.
    if (std::isinf(m)) return m;
    return m + std::log10(1 + std::pow(10.0, std::min(a, b) - m));
}

void printLikelihoods(const double gl[10]) {
    for (int g = 0; g < 10; ++g) fprintf(stderr, "%.6f ", gl[g]);
    fputc('\n', stderr);
}

// Accumulates one element, with a trace line when asked.
inline void accumulate(const DiploidLikelihoodModel& model, int ref, int base, const PE& e, double gl[10], bool trace,
                       int& traced) {
    // The model sees base and quality but not mapping quality, which is used here for the trace
    // line alone. The counter in traced advances only while tracing, so it must not steer any
    // result.
    model.accumulate(ref, base, e.qual, gl);
    if (!trace) return;
    fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", PileupTables::indexBase[base & 3],
            int(e.qual), int(e.read->mapq), traced++);
    printLikelihoods(gl);
}

// Quality descending, base ascending, mapping quality descending.
bool pileupOrder(const PE& x, const PE& y) {
    // The order decides results: the contamination step in testAllele keeps the first alternate
    // elements it meets, which are thus the ones of highest quality. Elements equal in all three
    // keys may come out in either order, but they carry the same base and quality and so add the
    // same terms.
    if (x.qual != y.qual) return x.qual > y.qual;
    if (x.base != y.base) return x.base < y.base;
    return x.read->mapq > y.read->mapq;
}

}  // namespace

// Sums one log-odds term per element that passes the mask, taking f as the alternate fraction.
// Bases that are neither ref nor alt are passed to lodTerm as well, and a view without elements
// gives 0.
double TNsnv::Engine::calcAlleleLod(const std::vector<PileupElement>& pileup, uint32_t mask, int ref, int alt,
                                    bool debug, double f) const {
    double lod = 0;
    for (const PE& e : pileup) {
        if (!in(e, mask)) continue;
        const double t = lodTerm(ref, alt, e.base, e.qual, f);
        lod += t;
        if (debug) fprintf(stderr, "base %c qual %d lod %.6f\n", PileupTables::indexBase[e.base & 3], int(e.qual), t);
    }
    return lod;
}

// Takes the screened positions one by one: resolves mates, counts both samples, sorts the pileups,
// tests the non-reference bases and reports. The pileups are held by reference, so resolving and
// sorting change the engine's own vectors.
void TNsnv::Engine::callLoci() {
    const PileupTables& tb = stage->tables;
    const char* contig = context->shard.contig;
    // The last entry of stage2Loci is not called. Writing the bound as k + 1 also keeps an empty
    // list from wrapping around to a huge size.
    for (size_t k = 0; k + 1 < stage2Loci.size(); ++k) {
        const Locus p = stage2Loci[k];
        const size_t i = p - curStart;
        if (locusStatus[i] != 0) continue;
        const size_t slot = size_t(stage2Prefix[i]);
        std::vector<PE>& T = tumorPileups[slot];
        std::vector<PE>& N = normalPileups[slot];
        const int r = tb.baseIndex[uint8_t(refAt(p))];
        // r indexes the four-entry count arrays and feeds genotype(), so a reference base outside
        // the four is dropped before either is used.
        if (r > 3) continue;
        // Mates have to be resolved before the first count, or a fragment covered by both of its
        // reads could weigh twice. The normal passes true as last argument, the tumour only under
        // detectPon, when both samples are treated alike.
        mateResolver.resolve(T, uint8_t(r), stage->detectPon);
        mateResolver.resolve(N, uint8_t(r), true);
        LocusCall call;
        // Assigns the base-class part alone: the screening's record is carried over while the
        // members LocusCall adds keep their initial state.
        static_cast<LocusRecord&>(call) = loci[i];
        for (int a = 0; a < 4; ++a) {
            AlleleCall& c = call.alleles[a];
            c.status = a == r ? kAlleleRef : 0;
            // The screening's fraction and LOD are starting values. testAllele overwrites them as
            // far as it gets, so a base that stops early may still show them.
            c.tumor_f = loci[i].init_f[a];
            c.init_t_lod = loci[i].init_lod[a];
            c.alt_allele = PileupTables::indexBase[a];
        }
        const bool dbg = call.debug & 1;
        call.t_ins_count = call.t_del_count = 0;
        if (dbg) fprintf(stderr, "c tumor ins reads at %d\n", int(p));
        for (const PE& e : T)
            if (in(e, PE::Kept | PE::NearInsertion)) {
                ++call.t_ins_count;
                if (dbg) dumpRead(stderr, e.read, contig);
            }
        if (dbg) fprintf(stderr, "c tumor del reads at %d\n", int(p));
        // A kept element without a base counts as a deletion, and so does a base flagged next to
        // one. An element meeting both conditions is counted once.
        for (const PE& e : T)
            if (in(e, PE::Kept) && (!(e.flags & PE::Base) || (e.flags & PE::NearDeletion))) {
                ++call.t_del_count;
                if (dbg) dumpRead(stderr, e.read, contig);
            }
        // The dumps come before the sort below, so they show the elements in the order the mate
        // resolver left them.
        if (dbg) {
            static const struct {
                const char* name;
                bool tumor;
                uint32_t mask;
            } views[] = {
                {"org", true, 0}, {"noOverlapPileup", true, PE::Kept}, {"qualityScoreFilteredPileup", true, kQualityView},
                {"qualityScoreFilteredPileup", false, kQualityView}, {"final", true, kFinalView},
                {"final", false, kFinalView}, {"finalPileupPositiveStrand", true, (kFinalView & ~PE::Kept) | PE::Forward},
                {"finalPileupNegativeStrand", true, (kFinalView & ~PE::Kept) | PE::Reverse},
                {"finalPileupPositiveStrand", false, (kFinalView & ~PE::Kept) | PE::Forward},
                {"finalPileupNegativeStrand", false, (kFinalView & ~PE::Kept) | PE::Reverse},
            };
            for (const auto& v : views) {
                fprintf(stderr, "c %s %s pileup at %d\n", v.name, v.tumor ? "tumor" : "normal", int(p));
                dumpPileup(stderr, v.tumor ? T : N, v.mask);
            }
        }
        // Counts of both samples; the per-base working counts stay here.
        uint64_t hqCount[4] = {0, 0, 0, 0}, nCount[4] = {0, 0, 0, 0}, nSum[4] = {0, 0, 0, 0};
        // An element of the quality view adds either to n_mapq0_count or to normal_depth, never to
        // both, because the final view is the quality view plus MapqOk. The per-base counts are
        // taken before that split, so poorly mapped normal reads still count as evidence of the
        // alternate.
        call.normal_depth = call.n_q20_count = 0;
        for (const PE& e : N) {
            if (in(e, kKeptBase)) ++call.n_all_count;
            if (in(e, kQualityView)) {
                ++call.n_bq_count;
                if (!(e.flags & PE::MapqOk)) ++call.n_mapq0_count;
                ++nCount[e.base];
                nSum[e.base] += e.qual;
            }
            if (in(e, kFinalView)) {
                ++call.normal_depth;
                if (e.qual > 19) ++call.n_q20_count;
                if (!(e.flags & PE::CleanRead)) ++call.n_clip_count;
            }
        }
        call.tumor_depth = call.t_q20_count = 0;
        // Same scheme as for the normal, except that the per-base count wants good mapping and a
        // quality of 14 or more. A base with none of these ends its test with
        // kStatusNoHighQualityAlt.
        for (const PE& e : T) {
            if (in(e, kKeptBase)) ++call.t_all_count;
            if (in(e, kQualityView)) {
                ++call.t_bq_count;
                if (!(e.flags & PE::MapqOk)) ++call.t_mapq0_count;
                else if (e.qual > 13) ++hqCount[e.base];
            }
            if (in(e, kFinalView)) {
                ++call.tumor_depth;
                if (e.qual > 19) ++call.t_q20_count;
                if (!(e.flags & PE::CleanRead)) ++call.t_clip_count;
            }
        }
        call.t_read_count = call.tumor_depth;
        call.n_read_count = call.normal_depth;
        call.t_pileup_size = T.size();
        call.n_pileup_size = N.size();
        // Both samples are pooled, as numerator and denominator of the mapq0 fraction in
        // setFailureReasons: 6 of 40 tumour reads and 4 of 60 normal reads give 10 / 100 = 0.1.
        call.total_reads = call.t_bq_count + call.n_bq_count;
        call.map_Q0_reads = call.t_mapq0_count + call.n_mapq0_count;
        // The normal is sorted too, so that its sums never depend on the debug
        // switches.
        std::sort(T.begin(), T.end(), pileupOrder);
        std::sort(N.begin(), N.end(), pileupOrder);
        // All bases are tested before anything is reported, since reportLocus has to compare them
        // to pick the best and to spot a second passing base.
        for (int a = 0; a < 4; ++a)
            if (call.alleles[a].status != kAlleleRef)
                testAllele(call, r, a, T, N, size_t(call.tumor_depth), hqCount, nCount, nSum);
        reportLocus(call);
    }
}

// Three cheap gates on the final view come first (fraction, LOD, high-quality support), then the
// contamination, normal and t2 likelihoods, and last the failure reasons, which read the fields
// filled before them. With outAllLocus the gates are passed over, so the later steps must cope
// with zero counts.
void TNsnv::Engine::testAllele(LocusCall& call, int r, int a, const std::vector<PileupElement>& T,
                               const std::vector<PileupElement>& N, size_t finalCount, const uint64_t hqCount[4],
                               const uint64_t nCount[4], const uint64_t nSum[4]) {
    const TNsnv& s = *stage;
    AlleleCall& A = call.alleles[a];
    const bool all = s.outAllLocus;
    const bool dbg = call.debug & 1, trace = call.debug & 2;
    const int p = int(call.position);
    const char R = PileupTables::indexBase[r], X = PileupTables::indexBase[a];

    // Bases other than the two compared stay out of the fraction: 8 reference, 2 alternate and 1
    // other element give 2 / 10 = 0.2.
    uint64_t nRef = 0, nAlt = 0;
    for (const PE& e : T) {
        if (!in(e, kFinalView)) continue;
        if (e.base == r) ++nRef;
        else if (e.base == a) ++nAlt;
    }
    if (nRef + nAlt == 0 && !all) {
        A.status = kStatusNoFraction;
        return;
    }
    // 0/0 (out_all_locus only) reads as fraction 0.
    A.tumor_f = nRef + nAlt ? double(nAlt) / double(nRef + nAlt) : 0.0;
    if (dbg) fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", R, X, A.tumor_f);
    if (A.tumor_f < s.minTumorAlleleFrac && !all) {
        A.status |= kStatusNoFraction;
        return;
    }
    // This value serves the gate below; the t2 likelihoods later replace it with the score by
    // which reportLocus ranks the bases.
    A.init_t_lod = calcAlleleLod(T, kFinalView, r, a, false, A.tumor_f);
    if (dbg) fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", R, X, A.tumor_f, A.init_t_lod);
    if (A.init_t_lod < s.minInitTumorLod && !all) {
        A.status |= kStatusLowLod;
        return;
    }
    if (hqCount[a] == 0 && !all) {
        A.status = kStatusNoHighQualityAlt;
        return;
    }
    // Positions in the ten likelihoods. For reference A (0) and alternate G (2) they are 0, 3 and
    // 5: AA, AG and GG.
    const int homR = genotype(r, r), het = genotype(r, a), homA = genotype(a, a);

    // Contamination: beyond the share a contaminant could bring, alternate
    // reads read as reference.
    const double c = s.contaminationFloor;
    // In single precision, as the fraction was given: 100 reads at 0.02 keep 2.
    const int keep = int(float(finalCount) * float(c));
    // The shared model serves unless the observed fraction lies below the contamination floor;
    // then one is built at that fraction. The optional lives until the function returns, so the
    // reference bound to it next stays valid.
    std::optional<VarAlleleDiploidModel> fresh;
    if (A.tumor_f < c) fresh.emplace(A.tumor_f, 0.0);
    const DiploidLikelihoodModel& cm = fresh ? static_cast<const DiploidLikelihoodModel&>(*fresh)
                                             : static_cast<const DiploidLikelihoodModel&>(s.diploidContamination);
    double gl[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int seen = 0, traced = 0;
    if (trace) fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", p, X, keep);
    for (const PE& e : T) {
        if (!in(e, kFinalView)) continue;
        int b = e.base;
        // With 100 final elements, a floor of 0.02 and 5 alternates, the 2 of highest quality stay
        // alternate and the other 3 are read as reference. This relies on the sort done in
        // callLoci.
        if (b == a) b = seen++ < keep ? a : r;
        accumulate(cm, r, b, e, gl, trace, traced);
    }
    // Positive when the capped alternates still favour the heterozygote over the homozygous
    // reference; setFailureReasons then raises the tumour threshold by this amount.
    A.contaminant_lod = gl[het] - gl[homR];

    A.n_alt_count = nCount[a];
    A.n_ref_count = nCount[r];
    A.n_alt_sum = nSum[a];
    A.n_ref_sum = nSum[r];
    // Testing the alternate count first avoids 0 / 0 when the normal shows neither base.
    const double nf = A.n_alt_count ? double(A.n_alt_count) / double(A.n_alt_count + A.n_ref_count) : 0.0;
    // The fraction is lifted to the configured minimum, so it can be above zero while n_alt_count
    // is 0.
    A.normal_f = std::max(nf, double(s.minNormalAlleleFrac));

    double ngl[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    traced = 0;
    if (trace) fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", p, X);
    // Uses the quality view, like nCount and nSum, so elements without MapqOk take part in the
    // normal genotype too.
    for (const PE& e : N)
        if (in(e, kQualityView)) accumulate(s.diploidHalf, r, e.base, e, ngl, trace, traced);
    double m = ngl[0];
    A.normal_best_gt = 0;
    for (int g = 0; g < 10; ++g) {
        // Values within 1e-8 of the running maximum count as ties, and the later genotype wins. A
        // normal without usable bases leaves all ten at 0 and so ends at index 9.
        if (ngl[g] >= m - 1e-8) A.normal_best_gt = g;
        if (ngl[g] >= m) m = ngl[g];
    }
    // Reference genotype against the sum of the two that carry the alternate. With no normal
    // evidence this is 0 - log10(2), about -0.301, and not 0.
    A.init_n_lod = ngl[homR] - log10Sum(ngl[het], ngl[homA]);
    if (trace) {
        fprintf(stderr, "c normal likelihood at locus %d alt %c\n", p, X);
        printLikelihoods(ngl);
        fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", ngl[homR], ngl[het], ngl[homA], A.init_n_lod);
    }

    // The t2 view: final elements of clean reads, and each strand.
    double tgl[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint64_t total = 0, cnt[4] = {0, 0, 0, 0}, sum[4] = {0, 0, 0, 0};
    uint64_t fwdTotal = 0, fwd[4] = {0, 0, 0, 0}, revTotal = 0, rev[4] = {0, 0, 0, 0};
    traced = 0;
    if (trace) fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", p, X);
    for (const PE& e : T) {
        if (in(e, kT2View)) {
            accumulate(s.diploidHalf, r, e.base, e, tgl, trace, traced);
            ++total;
            ++cnt[e.base];
            sum[e.base] += e.qual;
        }
        // Tested apart from the t2 view because the strand masks do not ask for Kept: an element
        // can count for its strand without counting in total.
        if (in(e, kT2Forward)) {
            ++fwdTotal;
            ++fwd[e.base];
        }
        if (in(e, kT2Reverse)) {
            ++revTotal;
            ++rev[e.base];
        }
    }
    // The mirror image of the normal score: here the genotypes with the alternate stand on top, so
    // positive values speak for a variant.
    A.init_t_lod = log10Sum(tgl[het], tgl[homA]) - tgl[homR];
    if (trace) fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", p, X, A.init_t_lod);
    if (dbg) {
        fprintf(stderr, "c t2 pileup at %d for alt %c\n", p, X);
        dumpPileup(stderr, T, kT2View);
    }
    // Nothing is left in the t2 view, so the fields below stay unfilled and the status keeps the
    // base out of the report.
    if (total == 0 && !all) {
        A.status |= kStatusNoT2;
        return;
    }
    A.t_dp = total;
    A.t_alt_count = cnt[a];
    A.t_ref_count = cnt[r];
    A.t_alt_sum = sum[a];
    A.t_ref_sum = sum[r];
    auto fraction = [](uint64_t alt, uint64_t ref) { return alt ? double(alt) / double(alt + ref) : 0.0; };
    // From here on tumor_f is the fraction in the t2 view and no longer the one that passed the
    // first gate; the VCF record and the call statistics show this value.
    A.tumor_f = fraction(cnt[a], cnt[r]);
    A.tumor_f_forward = fraction(fwd[a], fwd[r]);
    A.tumor_f_reverse = fraction(rev[a], rev[r]);
    // Each of the three LODs is taken at the fraction seen in its own view, so a strand without
    // alternate bases is judged at fraction 0.
    A.t_lod_fstar = calcAlleleLod(T, kT2View, r, a, false, A.tumor_f);
    A.t_lod_fstar_forward = calcAlleleLod(T, kT2Forward, r, a, false, A.tumor_f_forward);
    A.t_lod_fstar_reverse = calcAlleleLod(T, kT2Reverse, r, a, false, A.tumor_f_reverse);
    // Order is reference forward, reference reverse, alternate forward, alternate reverse, as the
    // strand_bias_counts column prints them.
    A.strand_bias_counts[0] = fwd[r];
    A.strand_bias_counts[1] = rev[r];
    A.strand_bias_counts[2] = fwd[a];
    A.strand_bias_counts[3] = rev[a];
    // The depths are crossed on purpose: an artefact of the forward strand shows as missing
    // support on the reverse strand, so the reverse depth sets the power to notice it.
    // setFailureReasons pairs power and strand LOD in the same way.
    A.power_to_detect_positive_strand_artifact = s.strandPower.calcPower(int(revTotal), A.tumor_f);
    A.power_to_detect_negative_strand_artifact = s.strandPower.calcPower(int(fwdTotal), A.tumor_f);

    // The two lists are engine members reused for each base, so they must be emptied before new
    // offsets are added.
    forwardOffsets.clear();
    reverseOffsets.clear();
    for (const PE& e : T) {
        if (!in(e, kT2View)) continue;
        if (e.base == r) A.t_ref_max_mapq = std::max(A.t_ref_max_mapq, e.read->mapq);
        if (e.base != a) continue;
        A.t_alt_max_mapq = std::max(A.t_alt_max_mapq, e.read->mapq);
        // Distances along the reference to both ends of the alignment, with end one past the last
        // base: a read from 100 to 200 at position 110 gives 10 and 89. The casts to an unsigned
        // type need the position to lie inside the read.
        forwardOffsets.push_back(size_t(call.position - e.read->pos));
        reverseOffsets.push_back(size_t(e.read->end - 1 - call.position));
    }
    // A small median together with a small spread means that the alternate bases sit at about the
    // same distance from a read end, which setFailureReasons takes as clustering.
    calcMedianAndMad(forwardOffsets, &A.tumor_alt_fpir_median, &A.tumor_alt_fpir_mad);
    calcMedianAndMad(reverseOffsets, &A.tumor_alt_rpir_median, &A.tumor_alt_rpir_mad);
    if (dbg) {
        for (const auto& o : {std::make_pair("forwardOffset", &forwardOffsets),
                              std::make_pair("reverseOffset", &reverseOffsets)}) {
            fprintf(stderr, "c %s at locus %d alt %c \n", o.first, p, X);
            for (size_t v : *o.second) fprintf(stderr, "%lu ", (unsigned long)v);
            fputc('\n', stderr);
        }
    }
    // Margins over the thresholds, not raw LODs, go into the VCF quality; a margin of 0 is a call
    // exactly on the threshold.
    A.qual_t_lod = A.t_lod_fstar - s.minTumorLod;
    setFailureReasons(call, A);
    if (s.hasNormal() && !s.detectPon)
        A.qual_n_lod = A.init_n_lod - (call.site_flags & kSiteDbsnp ? s.minDbsnpNormalLod : s.minNormalLod);
    if (dbg) {
        fprintf(stderr, "candidate score = %.6f\n", A.init_t_lod);
        writeCallStats(stderr, call.position, call, A);
    }
}

// The tests are independent and their bits add up, so a base can carry several reasons. Under
// detectPon the tumour LOD alone is judged. The triallelic bit cannot be set here, as it needs all
// bases; reportLocus adds it.
void TNsnv::Engine::setFailureReasons(const LocusCall& call, AlleleCall& A) const {
    const TNsnv& s = *stage;
    uint32_t f = 0;
    if (A.t_lod_fstar < s.minTumorLod) f |= kFstarTumorLod;
    if (!s.detectPon) {
        if (call.t_del_count >= s.maxIndel || call.t_ins_count >= s.maxIndel) f |= kNearbyGap;
        // Support from a possible contaminant raises the bar: with a threshold of 6 and a
        // contaminant_lod of 1.5, t_lod_fstar must exceed 7.5. A negative contaminant_lod counts
        // as 0, and a floor of 0 switches the test off.
        if (s.contaminationFloor > 0 && A.t_lod_fstar <= s.minTumorLod + std::max(A.contaminant_lod, 0.0))
            f |= kContamination;
        // Comparing two flag bits at once means that the stricter dbSNP threshold applies only
        // while the other low bit is clear.
        if (s.hasNormal() && (call.site_flags & 3) == kSiteDbsnp && A.init_n_lod < s.minDbsnpNormalLod)
            f |= kGermlineRisk;
        if (s.hasNormal() && A.init_n_lod < s.minNormalLod) f |= kNormalLod;
        // A high count or a high fraction is not enough; the summed quality of the alternate bases
        // must also exceed its limit, so a few weak bases do not reject a call.
        if ((A.n_alt_count >= uint64_t(s.maxNormalAltCnt) || A.normal_f >= s.maxNormalAltFrac) &&
            A.n_alt_sum > uint64_t(s.maxNormalAltQsum))
            f |= kAltInNormal;
        // The median of an empty list is negative: it never clusters.
        if ((A.tumor_alt_fpir_median >= 0 && A.tumor_alt_fpir_median <= s.minPirMedian &&
             A.tumor_alt_fpir_mad <= s.minPirMad) ||
            (A.tumor_alt_rpir_median >= 0 && A.tumor_alt_rpir_median <= s.minPirMedian &&
             A.tumor_alt_rpir_mad <= s.minPirMad))
            f |= kClusteredPosition;
        // A weak strand LOD counts against the base only where that strand had the depth to show
        // the variant; thin coverage alone does not raise the reason.
        if ((A.power_to_detect_negative_strand_artifact >= s.minStrandBiasPower &&
             A.t_lod_fstar_forward < s.minStrandBiasLod) ||
            (A.power_to_detect_positive_strand_artifact >= s.minStrandBiasPower &&
             A.t_lod_fstar_reverse < s.minStrandBiasLod))
            f |= kStrandArtifact;
        if (call.total_reads > 0 && float(call.map_Q0_reads) / float(call.total_reads) >= s.maxMapq0Frac) f |= kMapq0;
        // The best alternate read decides, so a single one at the limit is enough to pass.
        if (A.t_alt_max_mapq < s.maxAltMapq) f |= kAltMapq;
        if ((call.site_flags & 6) == kSitePon) f |= kPanel;
    }
    A.failure_reasons = f;
}

// Under outAllAllele each base with status 0 gets its own call-statistics line, without ranking or
// the triallelic check. Otherwise at most one base per position goes out, as a VCF record.
void TNsnv::Engine::reportLocus(LocusCall& call) {
    const TNsnv& s = *stage;
    const uint32_t p = call.position;
    if (s.outAllAllele) {
        bool powers = false;
        for (int a = 0; a < 4; ++a) {
            if (call.alleles[a].status != 0) continue;
            // The powers belong to the position and not to the base, so they are computed once,
            // and only when there is a line to write.
            if (!powers) s.fillPowers(call);
            powers = true;
            writeCallStats(files[kCallStats], p, call, call.alleles[a]);
        }
        return;
    }
    int counted = 0, best = -1;
    for (int a = 0; a < 4; ++a) {
        const AlleleCall& A = call.alleles[a];
        if (A.status != 0) continue;
        if (A.t_lod_fstar >= s.minTumorLod) ++counted;
        // Ranking uses the genotype score while the count above uses t_lod_fstar. On equal scores
        // the later base wins.
        if (best < 0 || A.init_t_lod >= call.alleles[best].init_t_lod) best = a;
    }
    // Two bases over the tumour threshold reject the position as a whole, the best base included;
    // with outOnlyPass nothing is then written.
    if (counted > 1)
        for (AlleleCall& A : call.alleles) A.failure_reasons |= kTriallelic;
    if (best < 0) return;
    const AlleleCall& B = call.alleles[best];
    if (B.failure_reasons != 0 && s.outOnlyPass) return;
    s.fillPowers(call);
    const bool dbsnpOnly = (call.site_flags & 3) == kSiteDbsnp;
    // Covered means a tumour depth of at least 14 and, if there is a normal, a normal depth of at
    // least 8, or 19 at a site known from dbSNP only.
    const bool covered = int32_t(call.tumor_depth) > 13 &&
                         (!s.hasNormal() || int32_t(call.normal_depth) > (dbsnpOnly ? 18 : 7));
    // The bit is set or cleared outright, so a value carried over from the screening cannot
    // survive.
    call.site_flags = uint8_t(covered ? call.site_flags | kSiteCovered : call.site_flags & ~kSiteCovered);
    writeVcfRecord(p, call, B);
    if (call.debug & 1) writeCallStats(stderr, p, call, B);
}
