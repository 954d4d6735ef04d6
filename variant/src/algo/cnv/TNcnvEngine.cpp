/*
 * Counts tumour and normal read bases at target positions, one step of a shard at a time, and
 * turns the counts into heterozygous sites. init looks up the contig's targets; each exec call
 * fetches the reference, marks the positions inside targets, fills one count table per sample and
 * calls the marked positions; done hands over the sites gathered so far. The normal decides: a
 * position is called in the tumour only after the normal has reported it. The target cursor
 * carries over between steps, so the steps of a shard must come in position order.
 */
#include "algo/cnv/TNcnvEngine.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/math/special_functions/beta.hpp>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadGroup.h"

ERROR_FORMATS("%s: failed to read the reference at %s:%u-%u");

namespace {

constexpr std::array<signed char, 256> makeBaseSlots() {
    std::array<signed char, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}

// Totals up to this many reads keep their largest passing major count.
constexpr int kCachedTotals = 1 << 16;

}  // namespace

const std::array<signed char, 256> TNcnv::Engine::kBaseSlot = makeBaseSlots();

// The tail sum is taken as the complement of the regularised incomplete beta function, so no
// binomial terms are added up. For major 8 of total 10 it equals 2 * (1 + 10 + 45) / 1024, about
// 0.109.
double HetSiteTest::pValue(int major, int total) {
    // 2 P(X <= total - major) for X ~ Binomial(total, 1/2).
    return 2 * boost::math::ibetac((double)(total - major + 1), (double)major, 0.5);
}

// Bisects on the fact that p falls as major rises. hi = total is never tested, so the answer is at
// most total - 1, enough for callers that ask about major < total; 0 means that no count passed.
// With total 10 and a threshold of 0.05 the probes 5, 7 and 8 pass and 9 fails (p about 0.021),
// giving 8.
int HetSiteTest::largestPassing(int total) const {
    int lo = 0, hi = total;  // pValue passes at lo (or lo is 0), fails at hi (or hi is total)
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        if (pValue(mid, total) > pThresh_)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

bool HetSiteTest::passes(int major, int total) {
    // Deeper positions work out p on each call, which keeps the table's size bounded whatever the
    // depth.
    if (total >= kCachedTotals) return pValue(major, total) > pThresh_;
    // Growing to at least double the size keeps slowly rising depths from reallocating each time.
    // New entries are -1 because 0 is a real answer.
    if ((size_t)total >= largest_.size()) largest_.resize(std::max<size_t>(total + 1, 2 * largest_.size()), -1);
    int& m = largest_[total];
    if (m < 0) m = largestPassing(total);
    return major <= m;
}

void TNcnv::Engine::callHetSite(const int* c, char refBase, int minRawReads, HetSiteTest& test, bool isNormal,
                                int& ref, int& alt) {
    ref = alt = 0;
    const int total = c[0] + c[1] + c[2] + c[3];
    // The depth floor counts N letters too, though the reported counts leave them out: 8 called
    // bases and 2 Ns meet a floor of 10 but report only 8.
    if (total + c[kN] < minRawReads) return;
    const int refCount = c[baseSlot(refBase)];
    if (isNormal) {
        const int major = std::max(std::max(c[0], c[1]), std::max(c[2], c[3]));
        // No called base, or only one kind of base, cannot be heterozygous, and both cases lie
        // outside the range passes() accepts.
        if (major == 0 || major == total) return;
        if (!test.passes(major, total)) return;
    }
    // A reference letter other than A, C, G or T takes the N count, which may
    // pass the four bases' total: no alternate count can be given then.
    if (refCount > total) return;
    ref = refCount;
    // alt gathers every called base that differs from the reference, not just the commonest: A 10,
    // C 8, G 1 against reference A gives ref 10 and alt 9.
    alt = total - refCount;
}

TNcnv::Engine::Engine(const AlgoContext& context_, TNcnv* stage)
    : Algo::Engine(context_, stage), stage_(stage), test_(stage->pThresh) {}

TNcnv::Engine::~Engine() {}

void TNcnv::Engine::init() {
    Algo::Engine::init();
    cursor_ = 0;
    const char* contig = context->shard.contig;
    // A shard without a contig, or a contig without targets, leaves targets_ null, and exec then
    // returns before fetching anything.
    targets_ = contig ? stage_->findContigTargets(contig) : nullptr;
    contig_ = targets_ ? contig : "";
}

Algo::Result* TNcnv::Engine::done() {
    if (normalSites_.empty() && tumorSites_.empty()) return nullptr;
    Result* r = new Result;
    // Swapping leaves both member vectors empty, so the next shard does not repeat these sites.
    r->tumorSites.swap(tumorSites_);
    r->normalSites.swap(normalSites_);
    return r;
}

void TNcnv::Engine::exec(Locus beg, Locus end_) {
    static TimerStats* fetchRefTimer = TimerStats::lookup("fetch_ref");
    static TimerStats* locationTimer = TimerStats::lookup("initial_location");
    static TimerStats* intervalTimer = TimerStats::lookup("find_interval");
    // Nothing before this step's end is needed again: the read window may
    // let go of what ends there.
    start = end_;
    if (stage_->noReadInput || !context->readCache || !targets_ || targets_->empty()) return;
    const char* contig = context->shard.contig;
    {
        ScopedTimer t(fetchRefTimer);
        refBuffer_.resize(end_ - beg);
        const int got = context->reference->fetch(contig, beg, end_, refBuffer_.data());
        // Counts against an unread reference would call wrong sites in a
        // run that looks fine.
        if (got < 0)
            throw RuntimeError(format_error("%s: failed to read the reference at %s:%u-%u", stage_->name.c_str(), contig,
                                            (unsigned)beg + 1, (unsigned)end_));
        if (got == 0) return;
        start_ = beg;
        // A fetch may return fewer bases than asked for; from here on the step is only as long as
        // the reference in hand.
        n_ = (Locus)got;
    }
    const Locus stop = start_ + n_;
    bool any = false;
    {
        ScopedTimer t(locationTimer);
        const TargetVector& ts = *targets_;
        while (cursor_ + 1 < ts.size() && ts[cursor_].end <= start_) ++cursor_;
        marked_.assign(n_, 0);
        // Scans with its own index and leaves cursor_ alone, since a target that crosses the end
        // of this step is needed again in the next one.
        for (size_t i = cursor_; i < ts.size() && ts[i].start < stop; ++i) {
            // When targets overlap, a short one can follow a longer one, so a target beyond the
            // cursor may still end before this step.
            if (ts[i].end <= start_) continue;
            const Locus b = std::max(ts[i].start, start_), e = std::min(ts[i].end, stop);
            memset(marked_.data() + (b - start_), 1, e - b);
            any = true;
        }
    }
    if (!any) return;
    context->readCache->giveBack(reads_);  // left over by a step that threw
    context->readCache->fetch(start_, stop, stage_->readFlagMask, reads_);
    tumorCounts_.assign((size_t)n_ * kSlots, 0);
    normalCounts_.assign((size_t)n_ * kSlots, 0);
    {
        ScopedTimer t(intervalTimer);
        const std::vector<int8_t>& side = stage_->readGroupSide;
        const int minMapQual = stage_->minMapQual;
        for (const Read* r : reads_) {
            if (r->len <= 0 || r->pos == r->end || !r->rg) continue;
            // Side 0 belongs to neither sample, 1 is the normal and any other value the tumour. A
            // read group index beyond the table counts as 0, so its reads are skipped.
            const int s = (size_t)r->rg->index < side.size() ? side[r->rg->index] : 0;
            if (s == 0 || r->mapq < minMapQual) continue;
            countBases(*r, s == 1 ? normalCounts_.data() : tumorCounts_.data());
        }
    }
    context->readCache->giveBack(reads_);
    const int minRawReads = stage_->minRawReads;
    for (Locus k = 0; k < n_; ++k) {
        if (!marked_[k]) continue;
        int ref = 0, alt = 0;
        callHetSite(&normalCounts_[(size_t)k * kSlots], refBuffer_[k], minRawReads, test_, true, ref, alt);
        if (ref == 0 && alt == 0) continue;
        // The normal's site is kept even if the tumour then misses the depth floor, so the two
        // lists can differ in length and must be matched by position, not by index.
        normalSites_.push_back(cnv::HetSite{contig_, start_ + k, ref, alt});
        callHetSite(&tumorCounts_[(size_t)k * kSlots], refBuffer_[k], minRawReads, test_, false, ref, alt);
        if (ref != 0 || alt != 0) tumorSites_.push_back(cnv::HetSite{contig_, start_ + k, ref, alt});
    }
}

void TNcnv::Engine::countBases(const Read& r, int* counts) {
    const char* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    const int minBaseQual = stage_->minBaseQual;
    Read::AlignIter it;
    r.initAlignIter(it, start_, start_ + n_, Read::SNP);
    // Within a block, reference positions and read offsets advance together, one base each. The
    // index k has no bounds check of its own: it relies on the iterator keeping blocks inside the
    // step passed to initAlignIter.
    while (r.nextAlignIter(it)) {
        int q = it.qbeg;
        for (Locus p = it.rbeg; p < it.rend; ++p, ++q) {
            const Locus k = p - start_;
            if (!marked_[k]) continue;
            // Qualities as stored; a read without them (all 0xff) passes.
            if (quals && quals[q] < minBaseQual) continue;
            ++counts[(size_t)k * kSlots + kBaseSlot[(unsigned char)bases[q]]];
        }
    }
}
