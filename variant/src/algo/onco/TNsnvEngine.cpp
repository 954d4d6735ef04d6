// The TNsnv engine's traversal step and its two screening stages: base
// counts with the allele-fraction screen, then a first tumour LOD, so that
// pileups are only built where a somatic base is plausible.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/onco/TNsnv.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"

// Carries one traversal step from the fetched reads to the pileups. exec sets up a LocusRecord per
// position, and each screen narrows what the next stage visits. Survivors are held twice: as a
// sorted position list ending in the sentinel curEnd, and as a prefix sum that tells whether a
// range holds an open locus and gives each its pileup index. The order is fixed, since the LOD
// needs the first screen's allele fractions and the pileups need the second screen's ranks. Paired
// mates are merged for the screens but enter the pileups separately.
ERROR_FORMATS("%s: failed to read the reference %s at %u-%u");

namespace {

const int kRefMargin = 350;
const size_t kPileupRoom = 1000;
// Per-position bits for a read pair: the low two say which mate shows one of the four bases there,
// the high two which mate has a deletion there.
enum : uint8_t { kFirstBase = 1, kSecondBase = 2, kFirstDel = 0x40, kSecondDel = 0x80 };

inline uint8_t qualOf(const Read& r, int offset) {
    const uint8_t* q = r.getQuals();
    // A read without qualities yields 255 at every base, so it passes any minimum-quality test and
    // weighs heavily in a mismatch sum.
    return q ? q[offset] : 0xff;
}

// The first index of the sorted list at or after p, searching from cur.
inline size_t advanceTo(const std::vector<uint32_t>& list, size_t cur, uint32_t p) {
    while (cur < list.size() && list[cur] < p) ++cur;
    return cur;
}

}  // namespace

// Narrows the iterator's window so that a short fragment's read is not used beyond the fragment.
// It applies only to paired reads with both mates mapped on opposite strands, and must run after
// initAlignIter and before the first nextAlignIter.
void TNsnv::Engine::clipToFragment(const Read& r, Read::AlignIter& it) {
    if (!(r.flag & 0x1) || (r.flag & 0xc) || !(r.flag & 0x10) == !(r.flag & 0x20)) return;
    const int32_t isize = r.isize;
    if (isize == 0 || isize > 100) return;
    if (!(r.flag & 0x10)) {
        if (int64_t(r.pos) <= int64_t(r.mpos) + isize) {
            // With pos 1000, mpos 1010 and isize 60, the window of a forward read ends at 1060, so
            // a 100-base read loses its last 40 positions. The limit is only ever lowered; the
            // 64-bit arithmetic keeps a negative isize from wrapping.
            const int64_t e = int64_t(r.pos) + std::llabs(int64_t(isize));
            if (e < int64_t(it.wend)) it.wend = Locus(e);
        }
    } else if (int64_t(r.mpos) + 1 < int64_t(r.end)) {
        // A reverse read starts no earlier than its mate: with mpos 1000, a read covering 980 to
        // 1080 is used from 1000 on.
        if (int64_t(r.mpos) > int64_t(it.wbeg)) it.wbeg = Locus(r.mpos);
    }
}

void TNsnv::Engine::getDeletedLoci(const Read& r, std::vector<uint32_t>& out) {
    out.clear();
    Read::AlignIter it;
    // The range is unbounded, so the list can hold positions outside the current step; callers
    // must test against curStart and curEnd before indexing loci.
    r.initAlignIter(it, 0, 0xffffffffu, Read::DEL);
    clipToFragment(r, it);
    while (r.nextAlignIter(it))
        for (Locus p = it.rbeg; p < it.rend; ++p) out.push_back(p);
}

// Fills, for one read, the reference position of each base (0xffffffff where none is aligned), a
// mark for bases close to an insertion (1) or a deletion (2), and the deleted positions. All three
// outputs are reset first, so the vectors can be reused from read to read.
void TNsnv::Engine::getIndelProximity(const Read& r, std::vector<uint32_t>& refPos, std::vector<uint8_t>& marks,
                                      std::vector<uint32_t>& deletedOut) {
    const size_t len = size_t(std::max(r.len, 0));
    refPos.assign(len, 0xffffffffu);
    marks.assign(len, 0);
    deletedOut.clear();
    Read::AlignIter it;
    r.initAlignIter(it, 0, 0xffffffffu, Read::SNP | Read::DEL);
    clipToFragment(r, it);
    while (r.nextAlignIter(it)) {
        if (it.type == Read::DEL) {
            for (Locus p = it.rbeg; p < it.rend; ++p) deletedOut.push_back(p);
        } else {
            for (int k = it.qbeg; k < it.qend; ++k) refPos[size_t(k)] = it.rbeg + Locus(k - it.qbeg);
        }
    }
    int64_t o = 0;
    for (int c = 0; c < r.ncigar; ++c) {
        const int op = int(r.cigar[c] & 0xf);
        const int64_t l = int64_t(r.cigar[c] >> 4);
        if (op == 1 || op == 2) {
            const uint8_t mark = op == 1 ? 1 : 2;
            // The marked span runs from five bases before the indel's offset to five after it, cut
            // to the read. For 50M2D50M the deletion lies at offset 50, so bases 45 to 55 get mark
            // 2. Where spans overlap, the earlier indel's mark stays.
            const int64_t from = std::max<int64_t>(0, o - 5), to = std::min<int64_t>(int64_t(len), o + 6);
            for (int64_t k = from; k < to; ++k)
                if (!marks[size_t(k)]) marks[size_t(k)] = mark;
        }
        o += l;
    }
}

// Decides whether a read loses the CleanRead flag in the pileups. The cheap tests on length, XT
// tag and clipping come first; the mismatch sum walks the whole alignment, not cut to the
// fragment.
bool TNsnv::Engine::isSuspectRead(const Read& r) const {
    if (r.len == 0) return true;
    if (r.bam) {
        const uint8_t* xt = bam1_aux_get(r.bam, "XT");
        if (xt && *xt == 'A' && bam1_aux2A(xt) == 'M') return true;
    }
    uint64_t clipped = 0, total = 0;
    for (int c = 0; c < r.ncigar; ++c) {
        const uint32_t l = r.cigar[c] >> 4;
        total += l;
        // Operation 4 is a soft clip. The denominator sums the lengths of all CIGAR operations, so
        // deletions and hard clips also lower the fraction.
        if ((r.cigar[c] & 0xf) == 4) clipped += l;
    }
    if (total > 0 && float(clipped) / float(total) >= stage->maxReadClipFrac) return true;
    const char* bases = r.getBases();
    int sum = 0;
    Read::AlignIter it;
    r.initAlignIter(it, refStart, refStart + Locus(refBases.size()), Read::SNP);
    while (r.nextAlignIter(it)) {
        if (it.rbeg - Locus(it.headClip) < refStart) continue;
        for (Locus p = it.rbeg; p < it.rend; ++p) {
            const int q = it.qbeg + int(p - it.rbeg);
            if (bases[q] != refBases[p - refStart]) sum += qualOf(r, q);
        }
    }
    // The limit applies to summed mismatch qualities, not to a number of mismatches: four at
    // quality 30 give 120 and reject the read, three give 90 and do not. Without qualities a
    // single mismatch gives 255 and is enough.
    return sum > 100;
}

bool TNsnv::Engine::debugging() const {
    if (!stage->debugLevel) return false;
    const char* contig = context->shard.contig;
    for (const DebugLocus& d : stage->debugLoci)
        if ((d.contig == "*" || d.contig == contig) && d.start < curEnd && d.end > curStart) return true;
    return false;
}

// Processes [start, stepEnd) and returns early once no locus is left open. The scratch vectors are
// members reused between steps, so each step must reset what it reads.
void TNsnv::Engine::exec(Locus start, Locus stepEnd) {
    static TimerStats* execTimer = TimerStats::lookup("Engine_exec");
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* fetchRefTimer = TimerStats::lookup("fetch_ref");
    static TimerStats* fetchVcfTimer = TimerStats::lookup("fetch_vcf");
    static TimerStats* overlapTimer = TimerStats::lookup("find_overlaps");
    static TimerStats* stage1Timer = TimerStats::lookup("stage1");
    static TimerStats* stage2Timer = TimerStats::lookup("stage2");
    static TimerStats* stage3Timer = TimerStats::lookup("stage3");
    ScopedTimer total(execTimer);
    curStart = start;
    curEnd = stepEnd;
    fetchStart = start;
    // The shard's last step fetches reads up to the engine's own end, while the loci still stop at
    // stepEnd.
    fetchEnd = stepEnd == context->shard.end ? end : stepEnd;
    // The position moves on before any early return, so a step without reads still advances the
    // engine.
    this->start = stepEnd;
    if (start >= stepEnd || !context->readCache) return;
    const char* contig = context->shard.contig;
    // The reads go back to the cache however the step ends.
    struct GiveBack {
        Engine& e;
        ~GiveBack() {
            // At most one list owns a read: after the splice below fetched is empty, so nothing is
            // handed back twice. Since pileup elements point at the reads, they must not be used
            // after this runs.
            e.context->readCache->giveBack(e.singles);
            e.context->readCache->giveBack(e.pairs);
            e.context->readCache->giveBack(e.fetched);
        }
    } giveBack{*this};
    {
        ScopedTimer t(fetchTimer);
        context->readCache->fetch(fetchStart, fetchEnd, stage->readFlagMask, fetched);
    }
    // With outAllLocus set, a step without reads still goes on, because every position with a
    // usable reference base must be reported.
    if (fetched.empty() && !stage->outAllLocus) return;
    {
        ScopedTimer t(fetchRefTimer);
        // Taking the maximum first keeps the unsigned subtraction from wrapping near the contig
        // start: start 100 gives 0, start 1000 gives 650.
        refStart = std::max<Locus>(start, kRefMargin) - kRefMargin;
        refBases.assign(size_t(stepEnd + kRefMargin - refStart), 'N');
        if (!context->reference || context->reference->fetch(contig, refStart, stepEnd + kRefMargin, refBases.data()) < 0)
            throw RuntimeError(format_error("%s: failed to read the reference %s at %u-%u", stage->name.c_str(), contig,
                                            refStart, stepEnd + kRefMargin));
    }
    fetchKnownSites();
    const size_t n = stepEnd - start;
    loci.assign(n, LocusRecord());
    locusStatus.assign(n, 0);
    stage1Prefix.resize(n + 1);
    stage2Prefix.resize(n + 1);
    // Only the first n entries are cleared here; entry n is written by the matching select
    // function, which must run before the prefix is read up to n.
    std::fill(stage1Prefix.begin(), stage1Prefix.begin() + n, 0);
    std::fill(stage2Prefix.begin(), stage2Prefix.begin() + n, 0);
    stage1Loci.clear();
    // One more than the number of loci, for the curEnd sentinel.
    stage1Loci.reserve(n + 1);
    stage2Loci.clear();
    stage2Loci.reserve(n + 1);
    const PileupTables& tb = stage->tables;
    for (size_t i = 0; i < n; ++i) {
        loci[i].position = start + Locus(i);
        // A position whose reference is not one of the four bases is closed from the outset. Later
        // code relies on this when it indexes four-element arrays with the reference base.
        if (tb.baseIndex[uint8_t(refAt(start + Locus(i)))] > 3) locusStatus[i] |= kBadRef;
    }
    // Must precede markKnownSites, which checks each record's debug level before it prints.
    setDebugLevels();
    {
        ScopedTimer t(fetchVcfTimer);
        markKnownSites();
    }
    {
        ScopedTimer t(overlapTimer);
        // The fetch order is kept for the pileups; the list nodes move.
        fetchOrder.assign(fetched.begin(), fetched.end());
        singles.clear();
        singles.splice(singles.end(), fetched);
        pairs.clear();
        // From here on, two consecutive nodes of pairs are the two mates of one fragment.
        extractOverlappingPairs(singles, pairs);
        if ((stage->debugLevel & 4) && debugging()) dumpReadLists();
    }
    {
        ScopedTimer t(stage1Timer);
        countSingleReads(singles);
        countReadPairs(pairs);
        selectByAlleleFraction();
    }
    stage->lociSeen += n;
    stage->lociStage2 += uint64_t(stage1Prefix[n]);
    if (stage1Prefix[n] == stage1Prefix[0]) return;
    {
        ScopedTimer t(stage2Timer);
        scoreSingleReads(singles);
        scoreReadPairs(pairs);
        selectByInitLod();
    }
    const size_t k = size_t(stage2Prefix[n]);
    stage->lociStage3 += k;
    if (k == size_t(stage2Prefix[0])) return;
    ScopedTimer t(stage3Timer);
    // The outer vectors only grow; a step uses the first k entries, and the others stay empty.
    if (tumorPileups.size() < k) {
        tumorPileups.resize(k);
        normalPileups.resize(k);
    }
    for (size_t i = 0; i < k; ++i) {
        tumorPileups[i].reserve(kPileupRoom);
        normalPileups[i].reserve(kPileupRoom);
    }
    buildPileups(fetchOrder);
    callLoci();
    // Capacity stays bounded across steps: a pileup that grew is trimmed back.
    for (auto* v : {&tumorPileups, &normalPileups}) {
        for (std::vector<PileupElement>& p : *v) {
            // Every pileup must be empty at the end of the step, since buildPileups only appends.
            p.clear();
            if (p.capacity() > kPileupRoom) {
                std::vector<PileupElement>().swap(p);
                p.reserve(kPileupRoom);
            }
        }
    }
}

void TNsnv::Engine::fetchKnownSites() {
    static TimerStats* fetchDbTimer = TimerStats::lookup("fetch_db");
    ScopedTimer t(fetchDbTimer);
    dbsnpEvents.clear();
    cosmicEvents.clear();
    ponEvents.clear();
    if (dbsnp) {
        // Each cache is advanced to the step before it is queried, so steps are expected in
        // ascending order.
        dbsnp->advance(curStart, curEnd);
        dbsnp->fetch(curStart, curEnd, dbsnpEvents);
    }
    for (auto& c : cosmic) {
        c->advance(curStart, curEnd);
        c->fetch(curStart, curEnd, cosmicEvents);
    }
    for (auto& c : pon) {
        c->advance(curStart, curEnd);
        c->fetch(curStart, curEnd, ponEvents);
    }
}

void TNsnv::Engine::setDebugLevels() {
    if (!debugging()) return;
    const char* contig = context->shard.contig;
    for (LocusRecord& r : loci) {
        const Locus p = r.position;
        for (const DebugLocus& d : stage->debugLoci) {
            if ((d.contig == "*" || d.contig == contig) && d.start <= p && p < d.end) {
                r.debug = uint32_t(stage->debugLevel);
                fprintf(stderr, "debugLevel=%d at %s:%lu\n", stage->debugLevel, contig, (unsigned long)p);
                // Stopping at the first match prints one line per position even where debug
                // intervals overlap.
                break;
            }
        }
    }
}

// Copies known-site events into the records. Only an event's start position is marked, and where
// several events share one, the last in the list supplies dbsnp_id or pon_event. Both are borrowed
// pointers.
void TNsnv::Engine::markKnownSites() {
    static const char* const kinds[3] = {"dbsnp", "cosmic", "pon"};
    const std::vector<const VCFCache::Event*>* lists[3] = {&dbsnpEvents, &cosmicEvents, &ponEvents};
    for (int k = 0; k < 3; ++k) {
        for (const VCFCache::Event* ev : *lists[k]) {
            // The sign is tested before the cast, because a negative position would become a huge
            // unsigned one.
            if (ev->pos < 0 || Locus(ev->pos) < curStart || Locus(ev->pos) >= curEnd) continue;
            LocusRecord& r = loci[Locus(ev->pos) - curStart];
            // The shift yields 1, 2 and 4, matching kSiteDbsnp, kSiteCosmic and kSitePon, so the
            // order of the lists must follow the enum.
            r.site_flags |= uint8_t(1 << k);
            if (k == 0) r.dbsnp_id = ev->id();
            if (k == 2) r.pon_event = ev;
            if (r.debug & 1) fprintf(stderr, "%s event %s:%d-%d\n", kinds[k], ev->chrom(), ev->pos, ev->end);
        }
    }
}

void TNsnv::Engine::dumpReadLists() {
    const char* contig = context->shard.contig;
    fprintf(stderr, "single reads in %s:%d-%d %lu\n", contig, int(curStart), int(curEnd), (unsigned long)singles.size());
    int i = 0;
    for (const Read* r : singles) {
        fprintf(stderr, "%d\t", i++);
        dumpRead(stderr, r, contig);
    }
    fprintf(stderr, "overlaps reads in %s:%d-%d %lu\n", contig, int(curStart), int(curEnd), (unsigned long)pairs.size());
    i = 0;
    for (const Read* r : pairs) {
        fprintf(stderr, "%d\t", i++);
        dumpRead(stderr, r, contig);
    }
}

// ---- stage 1 ----

void TNsnv::Engine::countBase(LocusRecord& r, bool tumor, char letter, uint8_t qual, uint8_t mapq) const {
    const PileupTables& tb = stage->tables;
    const uint8_t b = tb.baseIndex[uint8_t(letter)];
    // Ambiguous letters and reads with mapping quality 0 add nothing to any depth.
    if (b > 3 || mapq == 0) return;
    if (tumor) {
        r.t_base_count[b] += uint64_t(tb.qualPass[qual]);
        r.t_q20_count += uint64_t(tb.qualIsQ20[qual]);
    } else {
        // The normal needs only a total depth here; counts per base are kept for the tumour alone.
        r.normal_depth += uint64_t(tb.qualPass[qual]);
        r.n_q20_count += uint64_t(tb.qualIsQ20[qual]);
    }
}

void TNsnv::Engine::countSingleReads(const std::list<Read*>& reads) {
    for (const Read* rp : reads) {
        const Read& r = *rp;
        getDeletedLoci(r, deleted);
        for (uint32_t p : deleted)
            if (p >= curStart && p < curEnd) loci[p - curStart].site_flags |= kSiteTouched;
        const bool tumor = isTumor(r);
        const char* bases = r.getBases();
        Read::AlignIter it;
        r.initAlignIter(it, curStart, curEnd, Read::SNP);
        clipToFragment(r, it);
        while (r.nextAlignIter(it)) {
            for (Locus p = it.rbeg; p < it.rend; ++p) {
                const int q = it.qbeg + int(p - it.rbeg);
                LocusRecord& rec = loci[p - curStart];
                rec.site_flags |= kSiteTouched;
                countBase(rec, tumor, bases[q], qualOf(r, q), r.mapq);
            }
        }
    }
}

// Stores one mate's letters and qualities in the pair scratch arrays. With open set, only listed
// loci are visited. The caller must first clear pairBits over the pair's span; letters and
// qualities are not cleared, so they are meaningful only where a bit is set.
void TNsnv::Engine::recordMate(const Read& mate, int which, bool markTouched, const std::vector<uint32_t>* open) {
    const uint8_t baseBit = which ? kSecondBase : kFirstBase;
    const char* bases = mate.getBases();
    Read::AlignIter it;
    mate.initAlignIter(it, curStart, curEnd, Read::SNP);
    clipToFragment(mate, it);
    const uint8_t* letters = stage->tables.baseIndex;
    auto record = [&](Locus p) {
        const size_t i = p - curStart;
        const int q = it.qbeg + int(p - it.rbeg);
        if (markTouched) loci[i].site_flags |= kSiteTouched;
        pairLetter[which][i] = uint8_t(bases[q]);
        pairQual[which][i] = qualOf(mate, q);
        // An ambiguous letter leaves the bit unset, so pickMate treats the mate as having no base
        // here.
        if (letters[uint8_t(bases[q])] < 4) pairBits[i] |= baseBit;
    };
    size_t cur = 0;
    while (mate.nextAlignIter(it)) {
        if (open) {
            // The list ends with curEnd, past every segment.
            for (cur = advanceTo(*open, cur, it.rbeg); (*open)[cur] < it.rend; ++cur) record((*open)[cur]);
        } else {
            for (Locus p = it.rbeg; p < it.rend; ++p) record(p);
        }
    }
}

// Chooses the mate that speaks for the fragment at a locus: 1 for the first, 2 for the second, 0
// for neither. mode decides whether a non-reference base survives a conflict between the mates.
int TNsnv::Engine::pickMate(size_t i, bool mode) const {
    const uint8_t bits = pairBits[i];
    const uint8_t R = uint8_t(refAt(curStart + Locus(i)));
    switch (bits & 3) {
    case 3:
        // Agreeing mates count once, with the better quality; a tie goes to the first.
        if (pairLetter[0][i] == pairLetter[1][i]) return pairQual[1][i] > pairQual[0][i] ? 2 : 1;
        if (!mode) return 0;
        // In this mode a disagreement goes to a non-reference letter: with reference A, first A
        // and second G, the second wins; with first G and second A, the first does.
        return pairLetter[1][i] == R ? 1 : 2;
    case 2:
        // A base in the second mate opposite a deletion in the first is kept only in this mode and
        // only if it differs from the reference.
        return !(bits & kFirstDel) || (mode && pairLetter[1][i] != R) ? 2 : 0;
    case 1:
        return bits & kSecondDel ? 0 : 1;
    default:
        return 0;
    }
}

// Counts each pair as one fragment, so that overlapping mates do not raise a depth twice. Both
// mates are taken to belong to the sample of the first, and the base carries the mapping quality
// of the mate picked.
void TNsnv::Engine::countReadPairs(const std::list<Read*>& list) {
    const size_t n = curEnd - curStart;
    pairBits.resize(n);
    for (int m = 0; m < 2; ++m) {
        pairLetter[m].resize(n);
        pairQual[m].resize(n);
    }
    for (auto it = list.begin(); it != list.end();) {
        const Read* mates[2];
        mates[0] = *it++;
        // A last node without a partner is ignored.
        if (it == list.end()) break;
        mates[1] = *it++;
        const Locus lo = std::max(std::min(mates[0]->pos, mates[1]->pos), curStart);
        const Locus hi = std::min(std::max(mates[0]->end, mates[1]->end), curEnd);
        if (lo >= hi) continue;
        // Only the pair's span within the step is cleared, which spares a full pass over the array
        // for every pair.
        std::fill(pairBits.begin() + (lo - curStart), pairBits.begin() + (hi - curStart), 0);
        const bool tumor = isTumor(*mates[0]);
        // For the normal, conflicting bases still give one unit of depth; for the tumour they are
        // dropped unless detectPon is set.
        const bool mode = tumor ? stage->detectPon : true;
        for (int m = 0; m < 2; ++m) {
            getDeletedLoci(*mates[m], deleted);
            for (uint32_t p : deleted) {
                if (p < curStart || p >= curEnd) continue;
                pairBits[p - curStart] |= m ? kSecondDel : kFirstDel;
                loci[p - curStart].site_flags |= kSiteTouched;
            }
            recordMate(*mates[m], m, true, nullptr);
        }
        for (Locus p = lo; p < hi; ++p) {
            const size_t i = p - curStart;
            const int pick = pickMate(i, mode);
            if (pick) countBase(loci[i], tumor, char(pairLetter[pick - 1][i]), pairQual[pick - 1][i], mates[pick - 1]->mapq);
        }
    }
}

// Closes each alternate allele below the minimum fraction, and the whole locus once no alternate
// is left. Coverage is only recorded as a flag and does not decide whether a locus stays open.
void TNsnv::Engine::selectByAlleleFraction() {
    const PileupTables& tb = stage->tables;
    const bool normal = stage->hasNormal();
    const size_t n = loci.size();
    for (size_t i = 0; i < n; ++i) {
        if (locusStatus[i] != 0) continue;
        LocusRecord& r = loci[i];
        r.tumor_depth = r.t_base_count[0] + r.t_base_count[1] + r.t_base_count[2] + r.t_base_count[3];
        // True for a dbSNP site that is not also in COSMIC; such a site needs a normal depth of 19
        // instead of 8 to count as covered.
        const bool dbsnpOnly = (r.site_flags & 3) == kSiteDbsnp;
        const bool tumorCovered = int32_t(r.tumor_depth) > 13;
        const bool normalCovered = int32_t(r.normal_depth) >= (dbsnpOnly ? 19 : 8);
        const bool covered = tumorCovered && (!normal || normalCovered);
        if (covered) r.site_flags |= kSiteCovered;
        if (r.debug > 0)
            fprintf(stderr,
                    "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c isGermline=%c "
                    "noNormal=%c covered=%c\n",
                    (unsigned long)r.tumor_depth, (unsigned long)r.normal_depth, tumorCovered ? 't' : 'f',
                    normalCovered ? 't' : 'f', dbsnpOnly ? 't' : 'f', normal ? 'f' : 't', covered ? 't' : 'f');
        if (r.site_flags & kSiteTouched) writeTrackLine(r);
        r.ref_allele = refAt(r.position);
        const int ref = tb.baseIndex[uint8_t(r.ref_allele)];
        r.allele_status[ref] = kAlleleRef;
        bool open = false;
        for (int a = 0; a < 4; ++a) {
            if (a == ref) continue;
            const int32_t ca = int32_t(r.t_base_count[a]), sum = ca + int32_t(r.t_base_count[ref]);
            // The fraction sets one alternate against the reference and ignores the other two
            // bases: 18 reference and 2 alternate bases give 0.1. With neither present it is 0.
            r.init_f[a] = sum < 1 ? 0.0 : double(ca) / double(sum);
            if (r.init_f[a] < stage->minTumorAlleleFrac && !stage->outAllLocus) r.allele_status[a] = kAlleleLowFraction;
            if (r.allele_status[a] == 0) open = true;
        }
        if (open || stage->outAllLocus)
            stage1Loci.push_back(r.position);
        else
            locusStatus[i] = kClosedByFraction;
    }
    // This sentinel lets the scoring loops walk the list without a bounds check, because no
    // segment reaches past curEnd.
    stage1Loci.push_back(curEnd);
    // The difference of two entries is the number of open loci between them: open, closed, open
    // gives 0, 1, 1, 2.
    for (size_t i = 0; i < n; ++i) stage1Prefix[i + 1] = stage1Prefix[i] + (locusStatus[i] == 0 ? 1 : 0);
}

// ---- stage 2 ----

void TNsnv::Engine::scoreBase(LocusRecord& r, char letter, uint8_t qual, uint8_t mapq) const {
    const PileupTables& tb = stage->tables;
    const int b = tb.baseIndex[uint8_t(letter)];
    if (b > 3 || int(qual) < stage->minBaseQual || mapq == 0) return;
    const int ref = tb.baseIndex[uint8_t(refAt(r.position))];
    if (ref > 3) return;
    for (int a = 0; a < 4; ++a)
        if (r.allele_status[a] == 0) r.init_lod[a] += lodTerm(ref, a, b, qual, r.init_f[a]);
}

void TNsnv::Engine::scoreSingleReads(const std::list<Read*>& reads) {
    for (const Read* rp : reads) {
        const Read& r = *rp;
        if (!isTumor(r)) continue;
        const Locus wb = std::max(r.pos, curStart), we = std::min(r.end, curEnd);
        // Equal prefix values mean the read covers no open locus, so its alignment need not be
        // walked.
        if (wb >= we || stage1Prefix[we - curStart] == stage1Prefix[wb - curStart]) continue;
        const char* bases = r.getBases();
        Read::AlignIter it;
        r.initAlignIter(it, curStart, curEnd, Read::SNP);
        clipToFragment(r, it);
        size_t cur = 0;
        while (r.nextAlignIter(it)) {
            // The cursor carries over between segments, which relies on them coming in ascending
            // reference order.
            for (cur = advanceTo(stage1Loci, cur, it.rbeg); stage1Loci[cur] < it.rend; ++cur) {
                const Locus p = stage1Loci[cur];
                const int q = it.qbeg + int(p - it.rbeg);
                scoreBase(loci[p - curStart], bases[q], qualOf(r, q), r.mapq);
            }
        }
    }
}

void TNsnv::Engine::scoreReadPairs(const std::list<Read*>& list) {
    for (auto it = list.begin(); it != list.end();) {
        const Read* mates[2];
        mates[0] = *it++;
        if (it == list.end()) break;
        mates[1] = *it++;
        if (!isTumor(*mates[0])) continue;
        const Locus lo = std::max(std::min(mates[0]->pos, mates[1]->pos), curStart);
        const Locus hi = std::min(std::max(mates[0]->end, mates[1]->end), curEnd);
        if (lo >= hi || stage1Prefix[hi - curStart] == stage1Prefix[lo - curStart]) continue;
        std::fill(pairBits.begin() + (lo - curStart), pairBits.begin() + (hi - curStart), 0);
        for (int m = 0; m < 2; ++m) {
            const Read& r = *mates[m];
            const Locus wb = std::max(r.pos, curStart), we = std::min(r.end, curEnd);
            // A mate that covers no open locus is skipped; its bits stay clear, so the other mate
            // alone decides.
            if (wb >= we || stage1Prefix[we - curStart] == stage1Prefix[wb - curStart]) continue;
            recordMate(r, m, false, &stage1Loci);
            getDeletedLoci(r, deleted);
            for (uint32_t p : deleted)
                if (p >= curStart && p < curEnd) pairBits[p - curStart] |= m ? kSecondDel : kFirstDel;
        }
        for (size_t cur = advanceTo(stage1Loci, 0, lo); stage1Loci[cur] < hi; ++cur) {
            const size_t i = stage1Loci[cur] - curStart;
            if (locusStatus[i] != 0) continue;
            // The tumour uses the same conflict rule as in the first count, so both screens see
            // the same choice of mate.
            const int pick = pickMate(i, stage->detectPon);
            if (pick) scoreBase(loci[i], char(pairLetter[pick - 1][i]), pairQual[pick - 1][i], mates[pick - 1]->mapq);
        }
    }
}

// Closes the alleles whose LOD is below the threshold and ranks the remaining loci. Only survivors
// of the first screen are looked at, so a closed locus is never reopened.
void TNsnv::Engine::selectByInitLod() {
    // Stops one short of the end to leave out the sentinel.
    for (size_t k = 0; k + 1 < stage1Loci.size(); ++k) {
        const size_t i = stage1Loci[k] - curStart;
        if (locusStatus[i] != 0) continue;
        LocusRecord& r = loci[i];
        bool open = false;
        for (int a = 0; a < 4; ++a) {
            if (r.allele_status[a] != 0) continue;
            if (r.init_lod[a] < stage->minInitTumorLod && !stage->outAllLocus)
                r.allele_status[a] = kAlleleLowLod;
            else
                open = true;
        }
        if (open || stage->outAllLocus)
            stage2Loci.push_back(r.position);
        else
            locusStatus[i] = kClosedByLod;
    }
    stage2Loci.push_back(curEnd);
    const size_t n = loci.size();
    // For an open locus the entry at its own index is the number of open loci before it, which
    // serves as its pileup index.
    for (size_t i = 0; i < n; ++i) stage2Prefix[i + 1] = stage2Prefix[i] + (locusStatus[i] == 0 ? 1 : 0);
}

// ---- stage 3: pileups ----

void TNsnv::Engine::addPileupElement(std::vector<PileupElement>& pileup, const Read& r, int offset, bool tumor,
                                     bool suspect, uint8_t mark) const {
    const uint8_t q = qualOf(r, offset);
    PileupElement e;
    e.flags = PileupElement::Base | (r.flag & 0x10 ? PileupElement::Reverse : PileupElement::Forward);
    if (tumor) e.flags |= PileupElement::Tumor;
    if (r.mapq != 0) e.flags |= PileupElement::MapqOk;
    if (!suspect) e.flags |= PileupElement::CleanRead;
    if (int(q) >= stage->minBaseQual) e.flags |= PileupElement::QualOk;
    if (tumor && mark == 2) e.flags |= PileupElement::NearDeletion;
    if (tumor && mark == 1) e.flags |= PileupElement::NearInsertion;
    // The Phred scale turned into a probability: quality 30 gives 0.001.
    e.errorProb = std::pow(10.0, -double(q) / 10.0);
    // The element borrows the read, which stays with the engine until the step ends.
    e.read = &r;
    e.base = stage->tables.baseIndex[uint8_t(r.getBases()[offset])];
    e.qual = q;
    pileup.push_back(e);
}

// Appends every fetched read, mates of a pair included, to the pileups of the open loci it covers.
// Fetch order decides the order of elements within a pileup.
void TNsnv::Engine::buildPileups(const std::vector<const Read*>& reads) {
    const uint8_t* letters = stage->tables.baseIndex;
    auto holdsOpen = [&](Locus a, Locus b) {
        // The first test matters for reads lying outside the step, where the clamped range is
        // empty or inverted.
        return a < b && stage2Prefix[b - curStart] != stage2Prefix[a - curStart];
    };
    for (const Read* rp : reads) {
        const Read& r = *rp;
        if (!holdsOpen(std::max(r.pos, curStart), std::min(r.end, curEnd))) continue;
        const bool tumor = isTumor(r);
        const bool suspect = isSuspectRead(r);
        const bool marked = tumor && cigarHasIndel(r.ncigar, r.cigar);
        if (marked) getIndelProximity(r, proxRefPos, proxMarks, proxDeleted);
        std::vector<std::vector<PileupElement>>& piles = tumor ? tumorPileups : normalPileups;
        const char* bases = r.getBases();
        Read::AlignIter it;
        r.initAlignIter(it, curStart, curEnd, Read::SNP | Read::DEL);
        clipToFragment(r, it);
        size_t cur = 0;
        while (r.nextAlignIter(it)) {
            if (!holdsOpen(it.rbeg, it.rend)) continue;
            // The list ends with curEnd, past every segment.
            for (cur = advanceTo(stage2Loci, cur, it.rbeg); stage2Loci[cur] < it.rend; ++cur) {
                const Locus p = stage2Loci[cur];
                std::vector<PileupElement>& pile = piles[size_t(stage2Prefix[p - curStart])];
                if (it.type == Read::DEL) {
                    PileupElement e;
                    // A deletion has neither the Base nor the QualOk flag. Its base index 0 is a
                    // filler, so the Base flag must be tested before base is read as an
                    // observation; quality 60 matches the error probability of 1e-6.
                    e.flags = r.flag & 0x10 ? PileupElement::Reverse : PileupElement::Forward;
                    if (tumor) e.flags |= PileupElement::Tumor;
                    if (r.mapq != 0) e.flags |= PileupElement::MapqOk;
                    if (!suspect) e.flags |= PileupElement::CleanRead;
                    e.errorProb = 1e-6;
                    e.read = &r;
                    e.base = 0;
                    e.qual = 60;
                    pile.push_back(e);
                } else {
                    const int q = it.qbeg + int(p - it.rbeg);
                    // The marks are read only when they were computed for this read; otherwise the
                    // vector still holds those of an earlier one.
                    if (letters[uint8_t(bases[q])] < 4)
                        addPileupElement(pile, r, q, tumor, suspect, marked ? proxMarks[size_t(q)] : 0);
                }
            }
        }
    }
}

void TNsnv::Engine::dumpPileup(FILE* out, const std::vector<PileupElement>& pileup, uint32_t mask) {
    std::vector<std::string> lines;
    char buf[1024];
    for (const PileupElement& e : pileup) {
        // An element must carry all bits of the mask; a mask of 0 lists everything.
        if ((e.flags & mask) != mask) continue;
        snprintf(buf, sizeof buf, "%s %c %d %c\n", e.read->name ? e.read->name : "*",
                 PileupTables::indexBase[e.base & 3], int(e.qual),
                 e.flags & PileupElement::Reverse ? 'N' : 'P');
        lines.emplace_back(buf);
    }
    // Sorting makes the text independent of the order in which the reads were added.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) fputs(l.c_str(), out);
    fprintf(out, "Total cnt = %lu\n", (unsigned long)lines.size());
}
