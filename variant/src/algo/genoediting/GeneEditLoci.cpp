// The examination of one step's loci: reads, substitution and indel
// candidates with per-sample depths, filters and the treated-versus-mock
// test, and the activity handed to the region tracker.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "algo/genoediting/GeneEditEngine.h"
#include "base/Statistics.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

// The hypergeometric probabilities of the tables reached from (a, b; c, d)
// by moving one count at a time towards a = 0 (the other tail swaps the
// columns): those at or below tol are summed; monotone stays true while
// every table is.
double fisherTail(double p0, double tol, int64_t a, int64_t b, int64_t c, int64_t d, bool& monotone) {
    monotone = true;
    double sum = 0, v = p0;
    // Stops when a or d reaches zero, since one more move would make a cell negative.
    while (a > 0 && d > 0) {
        // Ratio of the next table's probability to the present one, which avoids computing
        // factorials again. From (3, 1; 1, 3), with probability 16/70, r is 9/4 and the next table
        // (2, 2; 2, 2) has 36/70.
        const double r = double(a) * double(d) / (double(b + 1) * double(c + 1));
        v *= r;
        --a, ++b, ++c, --d;
        if (v <= tol)
            sum += v;
        else
            monotone = false;
        // Past the mode the ratios only fall: what is left is below v r / (1 - r).
        if (r < 1 && v <= tol && v * r <= (1 - r) * 1e-17 * (p0 + sum)) break;
    }
    return sum;
}

// The part of a read that belongs to its fragment: a pair on opposite
// strands with a short insert reads into the adaptor past its mate.
struct MateLimits {
    // Zero, the default, sets no lower limit.
    Locus start = 0;
    bool hasEnd = false;
    int64_t end = 0;
    explicit MateLimits(const Read* r) {
        const uint16_t f = r->flag;
        // Limits are set only for a paired read whose mate is mapped too, on the opposite strand,
        // with a non-zero insert size. Other reads keep the defaults and are used in full.
        if (!(f & 1) || (f & 0xc) || ((f >> 4) & 1) == ((f >> 5) & 1) || r->isize == 0) return;
        // A reverse read runs back towards its mate, so the fragment begins at the mate's position
        // and bases before it are adaptor. The limit is set only when that position lies before
        // the last aligned base.
        if (f & 0x10) {
            if (r->mpos >= 0 && int64_t(r->mpos) + 1 < int64_t(r->end)) start = Locus(r->mpos);
        } else if (int64_t(r->pos) <= int64_t(r->mpos) + int64_t(r->isize)) {
            hasEnd = true;
            // A forward read is limited at the far end of the fragment: pos 1000 with an insert
            // size of 80 gives 1080, and a longer alignment is cut there.
            end = int64_t(r->pos) + std::llabs(int64_t(r->isize));
        }
    }
};

// Whether the CIGAR has an operation before element i (hard clips do not
// count) and after it (hard clips count).
bool opBefore(const Read* r, int i) {
    for (int k = 0; k < i; ++k)
        if ((r->cigar[k] & 0xf) != BAM_CHARD_CLIP) return true;
    return false;
}

}  // namespace

double geneEditFisherPValue(int x1, int x2, int y1, int y2) {
    const double p0 = ContingencyTable(x1, x2, y1, y2).probability();
    // The small slack lets a table that is equally probable in theory count as such despite
    // rounding in the running product.
    const double tol = p0 * (1 + 1e-10);
    bool mono1 = true, mono2 = true;
    const double s1 = fisherTail(p0, tol, x1, x2, y1, y2, mono1);
    const double s2 = fisherTail(p0, tol, x2, x1, y2, y1, mono2);
    if (mono1 && mono2) return p0 + std::min(s1, s2);
    return p0 + (mono1 ? s1 : s2);
}

// seq is the store's size before the push. The store is not emptied between the alignment pass and
// softClips(), so clip supports get higher numbers and sort after alignment supports of the same
// key.
void GeneEditEvaluator::Engine::addSupport(Locus locus, const Variant& key, uint32_t read) {
    stepSupp_.push_back(StepSupport{locus, key, read, uint32_t(stepSupp_.size())});
    if (params->debug > 9) {
        const Read* r = stepReads_[read];
        fprintf(stderr, "Loc %d %s add read support %s/%d\n", int(locus), key.text().c_str(), r->name,
                (r->flag & 0x80) ? 1 : 0);
    }
}

// Collects the reasons for rejection as bits, with 0 meaning that the candidate passes: 1 for
// treated depth, 2 for allele fraction, 4 for alternate count, 8 for a mock fraction in the middle
// range, 16 for too small a difference, 64 for the p-value. Expects alt_cnt not to exceed depth,
// as the table below is made from their differences.
void GeneEditEvaluator::Engine::filterCandidate(CandidateInfo& c) const {
    const GeneEditParams& p = *params;
    // The floor of 1 turns a depth of zero into a fraction of 0 instead of a division by zero.
    const double t = double(c.alt_cnt[0]) / std::max(c.depth[0], 1);
    const double m = double(c.alt_cnt[1]) / std::max(c.depth[1], 1);
    c.pvalue = 0;
    c.filter = 0;
    if (c.depth[0] < p.min_treat_depth) c.filter |= 1;
    // Set only if both samples fall short, so an allele frequent in the mock alone still gets past
    // this bit.
    if (p.min_af > t && p.min_af > m) c.filter |= 2;
    if (std::max(c.alt_cnt[0], c.alt_cnt[1]) < p.min_alt_cnt) c.filter |= 4;
    // Without a mock sample, with too little mock depth, or with a mock fraction of exactly 0 or
    // 1, nothing is compared: pvalue stays 0 and the bits above decide alone.
    const bool compare = samples->size() > 1 && c.depth[1] >= p.min_mock_depth && m != 0 && m != 1;
    if (!compare) return;
    if (m >= 0.15 && m <= 0.85) c.filter |= 8;
    // With the defaults R is 2. A mock fraction of 0.1 asks for a treated fraction of at least
    // max(0.2, 0.101) = 0.2. Above one half the rule is mirrored: 0.9 asks for at most min(0.8,
    // 0.899) = 0.8.
    const double R = 1 + p.min_af_diff_ratio;
    const bool fails = m < 0.5 ? t < std::max(R * m, m + p.min_af_diff_abs)
                               : t > std::min(1 - R * (1 - m), m - p.min_af_diff_abs);
    if (fails) c.filter |= 16;
    c.pvalue = std::min(1.0, geneEditFisherPValue(c.alt_cnt[0], c.alt_cnt[1], c.depth[0] - c.alt_cnt[0],
                                                  c.depth[1] - c.alt_cnt[1]));
    if (c.pvalue > p.max_fisher_pv) c.filter |= 64;
}

// Examines the loci [d, e) in a fixed order: fetch reads, collect supports from alignments, add
// those of soft clips, group them into candidates, filter, then pass activity to the tracker.
// Steps must come in rising order, because new candidates are appended to cands_, which is read as
// sorted by locus.
void GeneEditEvaluator::Engine::execLoci(Locus d, Locus e) {
    if (d >= e) return;
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* snpTimer = TimerStats::lookup("loci_snp_indel");
    static TimerStats* filterTimer = TimerStats::lookup("loci_filter");
    static TimerStats* activeTimer = TimerStats::lookup("loci_active");
    static TimerStats* purgeTimer = TimerStats::lookup("loci_purge");
    const GeneEditParams& p = *params;
    const Locus L = Locus(p.max_indel_len);
    const size_t n = e - d;

    {
        ScopedTimer t(fetchTimer);
        // Reads are wanted from one maximal indel length before the step; the test on d keeps the
        // subtraction from going below zero.
        const Locus sExt = std::max(start, d >= L ? d - L : 0);
        // Up to the region's end: the loci of the right margin need the reads
        // that start past the shard.
        const Locus fetchEnd = std::min<uint64_t>(uint64_t(e) + L, end);
        if (p.debug > 9)
            fprintf(stderr, "GeneEditEvaluator::Engine::execLoci %d-%d ext %d-%d start\n", int(d), int(e), int(sExt),
                    int(fetchEnd));
        fetchReads(sExt, std::max(fetchEnd, sExt), stepReads_, &stepSamples_);
    }

    // Two counters per locus, treated then mock, at (q - d) * 2 + s. Each support added in this
    // step comes with an increment at its own locus, which keeps alt_cnt within depth.
    depth_.assign(2 * n, 0);
    stepSupp_.clear();
    {
        ScopedTimer t(snpTimer);
        const int minQ = p.min_base_qual;
        for (uint32_t i = 0; i < stepReads_.size(); ++i) {
            const Read* r = stepReads_[i];
            // Relies on stepReads_ being in position order: the reads after this one start beyond
            // the step as well.
            if (r->pos >= e) break;
            const int s = stepSamples_[i];
            const char* bases = r->getBases();
            const uint8_t* quals = r->getQuals();
            const MateLimits lim(r);
            const Locus startLimit = lim.start;
            const bool hasEndLimit = lim.hasEnd;
            const int64_t endLimit = lim.end;
            Read::AlignIter it;
            r->initAlignIter(it, d, 0xffffffffu, Read::SNP | Read::INS | Read::DEL);
            // The window is narrowed to the read's own fragment, so adaptor bases add neither
            // depth nor support.
            if (it.wbeg < startLimit) it.wbeg = startLimit;
            if (hasEndLimit && int64_t(it.wend) > endLimit) it.wend = Locus(std::max<int64_t>(endLimit, 0));
            if (it.wbeg >= it.wend) continue;
            while (r->nextAlignIter(it)) {
                if (it.type == Read::SNP) {
                    const Locus j = it.rbeg;
                    if (j >= e) break;
                    const Locus stop = std::min(it.rend, e);
                    for (Locus q = j; q < stop; ++q) {
                        const int off = it.qbeg + int(q - j);
                        // A base of low quality counts for neither depth nor support; a read
                        // without qualities has all its bases counted.
                        if (quals && quals[off] < minQ) continue;
                        ++depth_[(q - d) * 2 + s];
                        const char* ref = &refBuf[q - refws];
                        if (bases[off] != *ref) addSupport(q, Variant{Allele(ref, 1), Allele(bases + off, 1)}, i);
                    }
                    continue;
                }
                // An indel cut by the window's start began before it: its
                // anchor is outside the window.
                if (it.headClip > 0 || it.rbeg == 0) continue;
                // Indels are filed under the base before them, and the step owning that base
                // handles them, so neighbouring steps do not both record one.
                const Locus anchor = it.rbeg - 1;
                if (anchor < d) continue;
                if (anchor >= e) break;
                const char* ref = &refBuf[it.rbeg - refws];
                if (it.type == Read::INS) {
                    ++depth_[(anchor - d) * 2 + s];
                    // The key leaves out the anchor base: an insertion has an empty reference
                    // allele, a deletion an empty alternate one.
                    addSupport(anchor, Variant{Allele(ref, 0), Allele(bases + it.qbeg, it.qend - it.qbeg)}, i);
                } else {
                    const Locus stop = std::min(it.rend, e);
                    // A deletion spans its anchor and the deleted bases: one of 100..102 raises
                    // the depth at 99..102, as far as the step reaches.
                    for (Locus q = anchor; q < stop; ++q) ++depth_[(q - d) * 2 + s];
                    // tailClip puts back the part cut off by the window's end, so the key holds
                    // the full deletion length.
                    const int k = int(it.rend - it.rbeg) + it.tailClip;
                    // With the limit at 100, a deletion of 100 bases keeps its own key and one of
                    // 101 is recorded as NON_REF.
                    if (k <= p.max_indel_len)
                        addSupport(anchor, Variant{Allele(ref, k), Allele(ref, 0)}, i);
                    else
                        addSupport(anchor, Variant{Allele(ref, 1), NON_REF_ALLELE}, i);
                }
            }
        }
    }

    // Comparing seq last leaves no ties, so std::sort gives the same order each time although it
    // is not stable.
    auto bySite = [](const StepSupport& a, const StepSupport& b) {
        if (a.locus != b.locus) return a.locus < b.locus;
        if (a.key < b.key) return true;
        if (b.key < a.key) return false;
        return a.seq < b.seq;
    };
    // softClips() needs equal keys side by side; it appends supports of its own, hence the second
    // sort after it.
    std::sort(stepSupp_.begin(), stepSupp_.end(), bySite);
    {
        static TimerStats* sclTimer = TimerStats::lookup("loci_scl");
        ScopedTimer t(sclTimer);
        softClips(d, e);
    }
    // The step's candidates: supports grouped by locus and key, each keeping
    // the order in which its reads were added.
    std::sort(stepSupp_.begin(), stepSupp_.end(), bySite);
    activity_.assign(n, 0.0);
    const size_t firstNew = cands_.size();
    {
        ScopedTimer t(filterTimer);
        for (size_t i = 0; i < stepSupp_.size();) {
            size_t j = i + 1;
            while (j < stepSupp_.size() && stepSupp_[j].locus == stepSupp_[i].locus &&
                   stepSupp_[j].key == stepSupp_[i].key)
                ++j;
            CandidateInfo c;
            c.locus = stepSupp_[i].locus;
            c.key = stepSupp_[i].key;
            // An absolute index, which stays valid when entries are dropped from the front of
            // supp_ and suppBase_ moves up.
            c.supp = suppBase_ + supp_.size();
            c.nsupp = uint32_t(j - i);
            for (size_t k = i; k < j; ++k) {
                const int s = stepSamples_[stepSupp_[k].read];
                supp_.push_back(Support{stepReads_[stepSupp_[k].read], s});
                ++c.alt_cnt[s];
            }
            const size_t at = (c.locus - d) * 2;
            c.depth[0] = depth_[at];
            c.depth[1] = depth_[at + 1];
            if (p.debug) {
                if (!(c.depth[0] >= c.alt_cnt[0])) {
                    fprintf(stderr, "Assertion failed: vi.depth[0] >= vi.alt_cnt[0]\n");
                    abort();
                }
                if (!(c.depth[1] >= c.alt_cnt[1])) {
                    fprintf(stderr, "Assertion failed: vi.depth[1] >= vi.alt_cnt[1]\n");
                    abort();
                }
            }
            filterCandidate(c);
            cands_.push_back(c);
            i = j;
        }
    }
    {
        ScopedTimer t(activeTimer);
        const bool mock = samples->size() > 1;
        for (size_t i = firstNew; i < cands_.size();) {
            const Locus loc = cands_[i].locus;
            // Starting from 1 means that a locus whose candidates are all filtered gets activity 0
            // when there is a mock sample.
            double m = 1;
            bool any = false;
            for (; i < cands_.size() && cands_[i].locus == loc; ++i) {
                const CandidateInfo& c = cands_[i];
                if (c.filter == 0) {
                    any = true;
                    m = std::min(m, c.pvalue);
                }
                // One write per line: the other shards' threads print too.
                if (p.debug > 1) {
                    if (c.filter)
                        fprintf(stderr, "%d %s depth %d,%d alt_cnt %d,%d pv %f filtered by %d\n", int(loc),
                                c.key.text().c_str(), c.depth[0], c.depth[1], c.alt_cnt[0], c.alt_cnt[1], c.pvalue,
                                c.filter);
                    else
                        fprintf(stderr, "%d %s depth %d,%d alt_cnt %d,%d pv %f update min_pv to %f\n", int(loc),
                                c.key.text().c_str(), c.depth[0], c.depth[1], c.alt_cnt[0], c.alt_cnt[1], c.pvalue,
                                mock ? m : 0.0);
                }
            }
            // With a mock sample the best passing p-value sets the activity, so 0.01 gives 0.99,
            // and a candidate that was not compared (p-value 0) gives 1. Without one, a single
            // passing candidate is enough for 1.
            const double a = mock ? 1 - m : (any ? 1.0 : 0.0);
            activity_[loc - d] = a;
            if (p.debug > 1) fprintf(stderr, "Set active loc %d %f by variant\n", int(loc) + 1, a);
        }
        if (const std::vector<IntervalList::Target>* list = contigTargets()) {
            for (const IntervalList::Target& t : *list) {
                // Targets are sorted by start, so the loop may stop at the first one beyond the
                // step. Ends are not sorted, so earlier ones are skipped singly.
                if (t.end <= d) continue;
                if (t.start >= e) break;
                for (Locus q = std::max(t.start, d); q < std::min(t.end, e); ++q) {
                    // Overwrites the value from the candidates: target loci are active even where
                    // no edit was found.
                    activity_[q - d] = 1;
                    if (p.debug > 1) fprintf(stderr, "Set active loc %d %f by target\n", int(q) + 1, 1.0);
                }
            }
        }
        tracker_.addProbsNoLimit(d, e, activity_.data());
    }
    examinedEnd_ = std::max(examinedEnd_, e);
    {
        ScopedTimer t(purgeTimer);
        stepSupp_.clear();
        stepReads_.clear();
        stepSamples_.clear();
    }
}

// Gathers the alignment keys at L plus the NON_REF key if a clip breakpoint was made there. Both
// searches need sorted input: stepKeys_ by locus, and clipLoci_.
void GeneEditEvaluator::Engine::keysAt(Locus L, std::vector<Variant>& out) const {
    out.clear();
    auto lo = std::lower_bound(stepKeys_.begin(), stepKeys_.end(), L,
                               [](const std::pair<Locus, Variant>& k, Locus v) { return k.first < v; });
    for (; lo != stepKeys_.end() && lo->first == L; ++lo) out.push_back(lo->second);
    if (std::binary_search(clipLoci_.begin(), clipLoci_.end(), L))
        out.push_back(Variant{Allele(&refBuf[L - refws], 1), NON_REF_ALLELE});
    std::sort(out.begin(), out.end());
}

// A clip supports a key at its breakpoint, or, if it leads the read, a deletion ending there;
// failing that, it becomes a NON_REF breakpoint. stepSupp_ must arrive sorted, because repeated
// keys are dropped by comparing with the last one kept.
void GeneEditEvaluator::Engine::softClips(Locus d, Locus e) {
    const GeneEditParams& p = *params;
    // The keys found by the alignments, in (locus, key) order; clip
    // breakpoints join them as they are made.
    stepKeys_.clear();
    for (const StepSupport& x : stepSupp_)
        if (stepKeys_.empty() || stepKeys_.back().first != x.locus || !(stepKeys_.back().second == x.key))
            stepKeys_.emplace_back(x.locus, x.key);
    clipLoci_.clear();
    std::vector<Variant>& keys = keyScratch_;
    const char* refBase = refBuf.data();
    for (uint32_t i = 0; i < stepReads_.size(); ++i) {
        const Read* r = stepReads_[i];
        const int s = stepSamples_[i];
        const MateLimits lim(r);
        const char* bases = r->getBases();
        Read::AlignIter it;
        r->initAlignIter(it, 0, 0xffffffffu, Read::SOFTCLIP);
        while (r->nextAlignIter(it)) {
            const int idx = it.cidx - 1;
            const bool before = opBefore(r, idx), after = idx + 1 < r->ncigar;
            // A read that is nothing but a soft clip has no aligned neighbour and hence no
            // breakpoint.
            if (!before && !after) break;
            // L is the base before the breakpoint, the same anchor as for indels, so clips and
            // indel keys meet at one locus. It is signed: a clip at position 0 gives -1 and is
            // dropped by the next test.
            const int64_t J = it.rbeg, L = J - 1;
            const int n = it.qend - it.qbeg;
            if (L < int64_t(d)) continue;
            if (L >= int64_t(e)) break;
            if (n < p.min_softclip_len) continue;
            const char* c = bases + it.qbeg;
            const Locus loc = Locus(L);
            // A trailing clip on a read reaching its fragment's end, or a leading clip on one
            // starting no later than its fragment, is taken for adaptor and ignored.
            if (before) {
                if (lim.hasEnd && int64_t(r->end) >= lim.end) continue;
            } else if (r->pos <= lim.start) {
                continue;
            }
            bool matched = false;
            keysAt(loc, keys);
            for (const Variant& k : keys) {
                if (before) {
                    // A trailing clip has to match the beginning of the inserted bases: "ACG"
                    // supports an insertion of "ACGTT".
                    if (k.alt.length >= n && !k.isNonRef() && memcmp(k.alt.bases, c, size_t(n)) == 0) {
                        ++depth_[(loc - d) * 2 + s];
                    } else if (k.ref.length > 0 && uint64_t(J) + n + k.ref.length <= refwe) {
                        // Otherwise the clip is compared with the reference after the deleted
                        // bases. With 100..104 deleted, a clip of three bases starting at 100 is
                        // held against 105..107, and a match raises the depth at 99..107. Reading
                        // past the allele works because k.ref.bases points into refBuf, which must
                        // not be reallocated while keys are in use.
                        const char* follow = k.ref.bases + k.ref.length;
                        if (follow + n > refBase + refBuf.size() || memcmp(follow, c, size_t(n)) != 0) continue;
                        const Locus stop = Locus(std::min<int64_t>(int64_t(e), J + n + k.ref.length));
                        for (Locus q = loc; q < stop; ++q) ++depth_[(q - d) * 2 + s];
                    } else {
                        continue;
                    }
                } else {
                    // A leading clip ends at the breakpoint, so it is the end of the insertion
                    // that must match: "GTT" supports "ACGTT".
                    if (k.alt.length < n || k.isNonRef() || memcmp(k.alt.bases + k.alt.length - n, c, size_t(n)) != 0)
                        continue;
                    ++depth_[(loc - d) * 2 + s];
                }
                // The first key that fits takes the clip, so one clip does not support several
                // keys at its breakpoint.
                addSupport(loc, k, i);
                matched = true;
                break;
            }
            if (!matched && !before) {
                // A deletion seen in other reads that ends where this read starts.
                const int64_t from = std::max<int64_t>({0, L - p.max_indel_len, int64_t(d)});
                // Example: 100..104 is deleted, anchored at 99, and the read starts at 105. Its
                // clip of three bases is compared with the reference at 97..99, and a match raises
                // the depth there.
                auto lo = std::lower_bound(stepKeys_.begin(), stepKeys_.end(), Locus(from),
                                           [](const std::pair<Locus, Variant>& k, Locus v) { return k.first < v; });
                for (; lo != stepKeys_.end() && int64_t(lo->first) < L && !matched; ++lo) {
                    const Locus v = lo->first;
                    const Variant& k = lo->second;
                    if (k.alt.length != 0 || int64_t(v) + 1 + k.ref.length != J) continue;
                    // Keeps the compared bases from starting before the loaded reference window.
                    if (int64_t(v) + 1 < int64_t(refws) + n) continue;
                    if (memcmp(&refBuf[v + 1 - refws - Locus(n)], c, size_t(n)) != 0) continue;
                    const Locus q0 = std::max<Locus>(d, v + 1 - Locus(n)), q1 = std::min<Locus>(e, v + 1);
                    for (Locus q = q0; q < q1; ++q) ++depth_[(q - d) * 2 + s];
                    addSupport(v, k, i);
                    matched = true;
                }
            }
            if (!matched) {
                // Inserted in place and only once, as the binary searches need clipLoci_ sorted.
                if (!std::binary_search(clipLoci_.begin(), clipLoci_.end(), loc))
                    clipLoci_.insert(std::upper_bound(clipLoci_.begin(), clipLoci_.end(), loc), loc);
                ++depth_[(loc - d) * 2 + s];
                addSupport(loc, Variant{Allele(&refBuf[loc - refws], 1), NON_REF_ALLELE}, i);
            }
        }
    }
}
