/*
 * Gathers per-site allele statistics over a set of target intervals in two passes. In the first,
 * raw read depth is counted per site, sites with enough depth and a clear major base are chosen,
 * and their major base and indel bin are handed to the second table. In the second, the
 * observations of one UMI family at a site are tallied by family size and by how many differ from
 * that major allele. Both passes look sites up through find, which leaves cursor_ on the interval
 * it hit, and the loops use that to walk on without further lookups. Tables filled separately are
 * summed with += or absorb, then printed as rates.
 */
#include "algo/umi/LocusAlleleCount.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "algo/umi/UmiBranchTreeModel.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IntervalList.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

ERROR_FORMATS("Empty interval %s\n", "Invalid interval %s: %s not found in input header\n", "Failed to load file %s\n",
              "variant/src/algo/umi/UmiBranchTreeModel: assertion %s failed\n");

namespace UMI_MODEL {

void locus_stat_assertion(const char* what) {
    throw RuntimeError(format_error("variant/src/algo/umi/UmiBranchTreeModel: assertion %s failed\n", what));
}

// The name serves the error messages only. Contigs are matched by name and given their index in
// contigs as tid; if a name occurs twice there, the later index wins. The result follows the
// sorted contig names, not the tid order.
TidIntervals load_tid_intervals(const char* name, const IntervalList& list, const std::vector<Contig>& contigs) {
    TidIntervals out = std::make_shared<std::vector<TidInterval>>();
    std::map<std::string, int32_t> byName;
    for (size_t i = 0; i < contigs.size(); ++i) byName[contigs[i].name] = (int32_t)i;
    std::map<std::string, std::vector<Interval>> targets;
    list.getIntervals(targets);
    if (targets.empty()) throw InvalidArgument(format_error("Empty interval %s\n", name));
    for (const auto& kv : targets) {
        auto it = byName.find(kv.first);
        if (it == byName.end())
            throw InvalidArgument(
                format_error("Invalid interval %s: %s not found in input header\n", name, kv.first.c_str()));
        for (const Interval& iv : kv.second) out->push_back(TidInterval{it->second, iv.start, iv.end});
    }
    return out;
}

TidIntervals load_tid_interval_file(const char* path, const std::vector<Contig>& contigs, int pad) {
    IntervalList list;
    if (!list.load(path)) throw RuntimeError(format_error("Failed to load file %s\n", path));
    // Padding has to come before merging, since widened neighbours can start to overlap.
    if (pad) list.pad(pad);
    list.merge();
    return load_tid_intervals(path, list, contigs);
}

// ---- depth counts ----

namespace {

template <size_t N>
int firstLargest(const int32_t (&v)[N], int n) {
    // With one value or none in use, index 0 is the answer whatever it holds.
    if (n <= 1) return 0;
    int best = 0;
    // The strict comparison below gives ties to the lowest index: {3, 5, 5, 1} yields 1, and a
    // site with no depth yields 0, never a negative index.
    for (int i = 1; i < n && i < (int)N; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

} // namespace

int DepthCount::majorBase() const { return firstLargest(baseDepth, nBase); }
int DepthCount::majorIndel() const { return firstLargest(indelDepth, nIndel); }

void LocusDepthCount::add(const Read* r) {
    // Without a contig or a cigar there is no reference position to count at.
    if (!r || r->tid < 0 || !r->cigar) return;
    countRead(r->tid, (int64_t)r->pos, r->cigar, r->ncigar, r->getBases(), r->len);
}

namespace {

// A, C, G, T as 0..3; every other letter 4 (not counted).
struct BaseCodes {
    // One entry for each byte value, so an index cast to uint8_t needs no range check. Lower-case
    // letters and N get 4 as well.
    uint8_t v[256];
    BaseCodes() {
        for (int i = 0; i < 256; ++i) v[i] = 4;
        v[(uint8_t)'A'] = 0;
        v[(uint8_t)'C'] = 1;
        v[(uint8_t)'G'] = 2;
        v[(uint8_t)'T'] = 3;
    }
};
const BaseCodes kBaseCodes;

} // namespace

void LocusDepthCount::countRead(int32_t tid, int64_t pos, const uint32_t* cigar, int ncigar, const char* bases,
                                int len) {
    if (tid < 0) return;
    const bool indels = (mode & 2) != 0;
    // a is the reference position and q the index into the read's bases; each operation has to
    // advance exactly the ones it consumes, or every later base lands on a wrong site.
    int64_t a = pos;
    int q = 0;
    for (int i = 0; i < ncigar; ++i) {
        // A cigar word holds the operation in its low 4 bits and the length above them: 800 is 50
        // * 16 + 0, a match of 50.
        const int op = (int)(cigar[i] & 0xf);
        const int n = (int)(cigar[i] >> 4);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF: {
            // A run is counted interval piece by interval piece: one lookup
            // per piece, not per base.
            const int64_t runEnd = a + n;
            // Stops at len when the cigar claims more bases than the read has. With null bases the
            // end equals the start, so nothing is read but a and q still advance.
            const int bEnd = bases ? std::min(len, q + n) : q;
            while (a < runEnd) {
                DepthCount* d = find(tid, a);
                if (!d) {
                    // Nothing is counted up to the next interval.
                    const int64_t to = std::min(runEnd, std::max(a + 1, a < 0 ? 0 : nextStart(tid, a)));
                    // The step is at least one position, so the loop ends even if nextStart gives
                    // nothing further on, and it never passes the end of the run. A negative a
                    // jumps to 0 at most before nextStart is asked. q moves by the same amount to
                    // stay in step.
                    q += (int)(to - a);
                    a = to;
                    continue;
                }
                // d points into the records of one interval and must not run past them. For a run
                // over [100, 150) and an interval ending at 120, this piece covers 20 bases and
                // the next lookup is made at 120.
                const int64_t stop = std::min<int64_t>(runEnd, (int64_t)cursor_->first.end);
                const int64_t k = stop - a;
                const int qs = q;
                const int qe = (int)std::min<int64_t>(bEnd, (int64_t)qs + k);
                // The mode tested once a piece, not once a base.
                if (indels) {
                    for (int j = qs; j < qe; ++j, ++d) {
                        const int code = kBaseCodes.v[(uint8_t)bases[j]];
                        if (code > 3) continue;
                        ++d->baseDepth[code];
                        // Bin 2 is the one for no indel, so an aligned A, C, G or T also counts as
                        // an observation without one.
                        ++d->indelDepth[2];
                    }
                } else {
                    for (int j = qs; j < qe; ++j, ++d) {
                        const int code = kBaseCodes.v[(uint8_t)bases[j]];
                        if (code <= 3) ++d->baseDepth[code];
                    }
                }
                a = stop;
                q += (int)k;
            }
            break;
        }
        case BAM_CINS:
        case BAM_CDEL:
            if (indels) {
                // An indel counts once, whatever its length, at the position reached so far: the
                // first deleted base, or the base that follows an insertion. Deletions are passed
                // as negative lengths.
                if (DepthCount* d = find(tid, a)) ++d->indelDepth[indel_bin(op == BAM_CDEL ? -n : n)];
            }
            if (op == BAM_CDEL)
                a += n;
            else
                q += n;
            break;
        case BAM_CREF_SKIP:
            a += n;
            break;
        case BAM_CSOFT_CLIP:
            q += n;
            break;
        // Hard clips and padding consume neither reference nor read bases.
        default:
            break;
        }
    }
}

void LocusDepthCount::sampleSites(std::vector<bool>& keep, int64_t maxSites, int minDepth, double maxMinor) {
    // keep is a flat list in the order of map_, then of position within the interval. mergeSampled
    // counts through its target in the same way, so both tables must cover the same intervals.
    keep.assign(sites(), true);
    size_t i = 0;
    int64_t kept = 0;
    for (const auto& kv : map_) {
        for (const DepthCount& d : kv.second) {
            bool on = false;
            const int64_t depth = d.depth();
            if (depth >= minDepth) {
                int32_t top = 0;
                for (int b = 0; b < d.nBase; ++b) top = std::max(top, d.baseDepth[b]);
                // Share of the depth not explained by the most frequent base: with a depth of 100
                // and a top count of 90 it is 0.1, which drops the site when maxMinor is 0.05. A
                // share equal to maxMinor keeps it.
                const double minor = depth ? 1.0 - (double)top / (double)depth : 0.0;
                on = !(minor > maxMinor);
            }
            keep[i++] = on;
            kept += on;
        }
    }
    if (kept > maxSites) {
        // The fixed seed makes the same input choose the same sites on every run.
        unsigned short state[3] = {(unsigned short)(2490577678u & 0xffff), (unsigned short)(2490577678u >> 16), 1};
        // Each kept site is drawn on its own with this chance, so the number left is close to
        // maxSites but not exactly that: 400 kept and a maximum of 100 give 0.25 a site.
        const double frac = (double)maxSites / (double)kept;
        int64_t left = 0;
        for (size_t j = 0; j < keep.size(); ++j) {
            if (!keep[j]) continue;
            if (erand48(state) < frac)
                ++left;
            else
                keep[j] = false;
        }
        fprintf(stderr, "umi training total major sites %ld down sampled to %ld\n", (long)kept, (long)left);
        kept = left;
    }
    fprintf(stderr, "%ld sites, %ld skipped\n", (long)keep.size(), (long)(keep.size() - (size_t)kept));
}

void LocusDepthCount::mergeSampled(const std::vector<bool>& keep, LocusAlleleCount& target) {
    size_t i = 0;
    for (auto& kv : target.intervals()) {
        // Adds an empty list when this table lacks the interval, which is why reindex is called at
        // the end.
        std::vector<DepthCount>& src = map_[kv.first];
        for (size_t p = 0; p < kv.second.size(); ++p, ++i) {
            // i counts sites left out too, or the flags would shift. A site left out keeps what it
            // had; without split tables it still counts depth and groups, but no splits.
            if (i >= keep.size() || !keep[i]) continue;
            AlleleCount& a = kv.second[p];
            // A site missing here is treated as one with no reads.
            const DepthCount d = p < src.size() ? src[p] : DepthCount();
            a.majorBase = d.majorBase();
            // Giving the tables their size is what switches split counting on for the site;
            // tallyBase and tallyIndel test for it.
            a.baseSplit.assign(kSplitEntries, {0, 0});
            a.majorIndel = d.majorIndel();
            a.indelSplit.assign(kSplitEntries, 0);
        }
    }
    reindex();
}

// ---- allele counts ----

void AlleleCount::reset() {
    // Only counts are zeroed. The major alleles and the sizes of the split tables stay, so the
    // site remains chosen and can still be added to others.
    for (int32_t& v : baseBlock) v = 0;
    for (int32_t& v : indelBlock) v = 0;
    baseObs = baseQualTotal = indelObs = delObs = insObs = 0;
    for (auto& p : baseSplit) p = {0, 0};
    for (int32_t& v : indelSplit) v = 0;
}

AlleleCount& AlleleCount::operator+=(const AlleleCount& a) {
    // Checked before anything is added, so a failure leaves this record unchanged. A chosen site
    // cannot be summed with one that was not chosen, because only one of them has split tables.
    if (baseSplit.size() != a.baseSplit.size() || indelSplit.size() != a.indelSplit.size())
        locus_stat_assertion("hist.size() == a.hist.size()");
    // Through unaliased pointers, so the loops vectorise: the tasks' tables
    // are summed site by site.
    int32_t* __restrict bb = baseBlock;
    int32_t* __restrict ib = indelBlock;
    for (int i = 0; i < 16; ++i) {
        bb[i] += a.baseBlock[i];
        ib[i] += a.indelBlock[i];
    }
    baseObs += a.baseObs;
    baseQualTotal += a.baseQualTotal;
    std::pair<int32_t, int32_t>* __restrict bs = baseSplit.data();
    const std::pair<int32_t, int32_t>* __restrict as = a.baseSplit.data();
    for (size_t i = 0, n = baseSplit.size(); i < n; ++i) {
        bs[i].first += as[i].first;
        bs[i].second += as[i].second;
    }
    indelObs += a.indelObs;
    delObs += a.delObs;
    insObs += a.insObs;
    int32_t* __restrict is = indelSplit.data();
    const int32_t* __restrict ai = a.indelSplit.data();
    for (size_t i = 0, n = indelSplit.size(); i < n; ++i) is[i] += ai[i];
    return *this;
}

void DuplexCount::addTotals(const DuplexCount& o) {
    // Only finished totals are added. Columns still waiting for their other strand, and the
    // enabled flag, stay with o.
    duplexSites += o.duplexSites;
    duplexDiscordant += o.duplexDiscordant;
    duplexIndelAgree += o.duplexIndelAgree;
    for (int i = 0; i < 18; ++i) duplexHist[i] += o.duplexHist[i];
}

void DuplexCount::reset() {
    duplexSites = duplexDiscordant = duplexIndelAgree = 0;
    for (int64_t& v : duplexHist) v = 0;
    // Counting is off after a reset until enabled is set again. Dropping the pending columns keeps
    // a strand left over from before from being paired with an unrelated one.
    enabled = 0;
    pendingBase.clear();
    pendingIndel.clear();
}

// Observations that are not one of the four bases or have quality 0 are ignored, and ties go to
// the lowest code. The score is the quality for the winner less the quality against it: A30, A30,
// C20 give A with 40. With nothing usable the result is 0 with score 0.
int majorityBase(const std::vector<bq_t>& col, int& score) {
    int count[4] = {0, 0, 0, 0};
    for (const bq_t& o : col)
        if (o.value < 4 && o.qual > 0) ++count[o.value];
    int best = 0;
    for (int b = 1; b < 4; ++b)
        if (count[b] > count[best]) best = b;
    score = 0;
    for (const bq_t& o : col) {
        if (o.value >= 4 || o.qual == 0) continue;
        score += o.value == best ? (int)o.qual : -(int)o.qual;
    }
    return best;
}

namespace {

// One value shared by every observation of the column, else false.
bool unanimous(const std::vector<bq_t>& col, int& value) {
    if (col.empty()) return false;
    // The value is stored unsigned but read as signed, so a deletion comes out as negative.
    value = (int8_t)col[0].value;
    for (const bq_t& o : col)
        if ((int8_t)o.value != value) return false;
    return true;
}

} // namespace

// Works on pairs of calls: the first stores a copy of one strand's columns, the next compares its
// own columns with them and empties the store. Bases and indels wait separately, so their calls
// may interleave, but the two strands of one family must follow each other within each kind.
void DuplexCount::accumBQ(const std::vector<bq_t>* cols, int ncols, bool isBase) {
    if (!enabled) return;
    std::vector<std::vector<bq_t>>& pending = isBase ? pendingBase : pendingIndel;
    if (pending.empty()) {
        pending.assign(cols, cols + std::max(ncols, 0));
        return;
    }
    // Strands over different windows cannot be compared column by column.
    if ((int)pending.size() == ncols) {
        for (int i = 0; i < ncols; ++i) {
            const std::vector<bq_t>& a = pending[(size_t)i];
            const std::vector<bq_t>& b = cols[i];
            // Needs three observations on each strand; this also keeps size - 3 below from going
            // negative.
            if (a.size() < 3 || b.size() < 3) continue;
            if (isBase) {
                int sa = 0, sb = 0;
                const int ma = majorityBase(a, sa), mb = majorityBase(b, sb);
                // Both strands must reach a score of 60, for example three agreeing bases of
                // quality 20.
                if (sa <= 59 || sb <= 59) continue;
                ++duplexSites;
                if (ma != mb) ++duplexDiscordant;
                // Each strand adds its own size: 3 goes to entry 2, 5 to entry 4, and 18 or more
                // to the last entry, 17. Entries 0 and 1 belong to the indels below.
                ++duplexHist[std::min((int)a.size() - 3, 15) + 2];
                ++duplexHist[std::min((int)b.size() - 3, 15) + 2];
            } else {
                int va = 0, vb = 0;
                // There is no majority vote for indels: each strand must agree within itself, then
                // with the other.
                if (!unanimous(a, va) || !unanimous(b, vb) || va != vb) continue;
                ++duplexIndelAgree;
                if (va == 1) ++duplexHist[0];
                if (va == -1) ++duplexHist[1];
            }
        }
    }
    // Emptied even when the column counts differ, so the next call starts a new pair.
    pending.clear();
}

bool LocusAlleleCount::siteSpan(int32_t tid, int64_t& lo, int64_t& hi) const {
    // accumBQ takes columns without regard to sites, so no span can stand for what it needs. lo
    // and hi are left untouched here.
    if (duplexStats.enabled) return false;
    lo = hi = 0;
    bool any = false;
    for (const auto& kv : map_) {
        // The span runs from the lowest start to the highest end, gaps included: [100, 200) and
        // [500, 600) give 100 and 600. A contig without intervals returns true with the empty span
        // 0, 0.
        if (kv.first.tid != tid || kv.first.end <= kv.first.start) continue;
        lo = any ? std::min<int64_t>(lo, kv.first.start) : kv.first.start;
        hi = any ? std::max<int64_t>(hi, kv.first.end) : kv.first.end;
        any = true;
    }
    return true;
}

std::unique_ptr<LocusAlleleCount> LocusAlleleCount::emptyCopy() const {
    std::unique_ptr<LocusAlleleCount> c(new LocusAlleleCount());
    // Built zeroed, not copied and then zeroed: one pass over the sites.
    for (const auto& kv : map_) {
        // map_ is walked in key order, so each new key belongs at the end and the hint spares a
        // search.
        std::vector<AlleleCount>& to = c->map_.emplace_hint(c->map_.end(), kv.first, std::vector<AlleleCount>())->second;
        to.resize(kv.second.size());
        for (size_t i = 0; i < to.size(); ++i) {
            const AlleleCount& from = kv.second[i];
            to[i].majorBase = from.majorBase;
            to[i].majorIndel = from.majorIndel;
            // The sizes must match the source, because adding the copy back throws when they
            // differ. The duplex statistics, their enabled flag included, are not carried over.
            to[i].baseSplit.assign(from.baseSplit.size(), {0, 0});
            to[i].indelSplit.assign(from.indelSplit.size(), 0);
        }
    }
    c->reindex();
    return c;
}

void LocusAlleleCount::clear() {
    LocusStatWithIterval<AlleleCount>::clear();
    // This also turns duplex counting off.
    duplexStats.reset();
}

LocusAlleleCount& LocusAlleleCount::operator+=(const LocusAlleleCount& o) {
    duplexStats.addTotals(o.duplexStats);
    LocusStatWithIterval<AlleleCount>::operator+=(o);
    return *this;
}

LocusAlleleCount& LocusAlleleCount::absorb(LocusAlleleCount& o) {
    duplexStats.addTotals(o.duplexStats);
    LocusStatWithIterval<AlleleCount>::absorb(o);
    // The totals now live here; clearing them in o keeps a second absorb from adding them twice. o
    // stops counting duplex columns until it is enabled again.
    o.duplexStats.reset();
    return *this;
}

namespace {

// Block entry for k counted values of which c show the major one, among
// `distinct` different values (limit: how many may differ for a block).
int splitEntry(int k, int c, int distinct, int limit, bool oneValue) {
    // Entry 0 takes the groups that fit no split. Otherwise the entry is chosen by size and by how
    // many differ from the major value: k = 5 with c = 3 uses split_index(5, 2). When none shows
    // the major value, the group fits only if all its members agree, as split_index(5, 5).
    if (distinct > limit) return 0;
    if (c >= 1) return split_index(k, k - c);
    return oneValue ? split_index(k, k) : 0;
}

template <class Obs>
const std::vector<Obs>& sampled(const std::vector<Obs>& col) {
    // Larger families are reduced before counting, as the split tables are read for sizes up to 8
    // only.
    return col.size() > 8 ? sample_family(col) : col;
}

} // namespace

namespace {

// One group's counted observations at a site: n per base (or indel bin),
// k of them, quality sum (bases only). Inlined: it runs once per site of
// every family.
inline __attribute__((always_inline)) void tallyBase(AlleleCount& a, const int* n, int k, int32_t sum) {
    if (k < 1) return;
    a.baseObs += k;
    a.baseQualTotal += sum;
    // A single observation adds to depth and quality but says nothing about agreement, so groups
    // start at two.
    if (k < 2) return;
    ++a.baseGroups(k);
    a.baseQualSum(k) += sum;
    // Sites that were not chosen have no split tables; this test also guards the index by
    // majorBase below.
    if (a.majorBase < 0 || a.baseSplit.empty()) return;
    int distinct = 0;
    for (int b = 0; b < 4; ++b) distinct += n[b] > 0;
    // Two different bases are allowed. With A as major base, counts {4, 1, 0, 0} go to
    // split_index(5, 1), while {3, 1, 1, 0} go to entry 0.
    auto& e = a.baseSplit[(size_t)splitEntry(k, n[a.majorBase], distinct, 2, distinct == 1)];
    ++e.first;
    e.second += sum;
}

void tallyIndel(AlleleCount& a, const int* n, int k) {
    if (k < 1) return;
    a.indelObs += k;
    // Bins 0 and 1 hold deletions, 3 and 4 insertions; bin 2 adds to indelObs alone.
    a.delObs += n[0] + n[1];
    a.insObs += n[3] + n[4];
    if (k < 2) return;
    ++a.indelGroups(k);
    if (a.majorIndel < 0 || a.indelSplit.empty()) return;
    int distinct = 0;
    for (int b = 0; b < 5; ++b) distinct += n[b] > 0;
    // Up to three different bins are allowed here, one more than for bases.
    ++a.indelSplit[(size_t)splitEntry(k, n[a.majorIndel], distinct, 3, distinct == 1)];
}

} // namespace

namespace {

// f(site record, the column's observations, at most 8 of them) for every
// column with observations whose reference position is a site.
template <class Obs, class F>
void eachSite(LocusAlleleCount& t, int32_t tid, int ncols, const int32_t* refPos, const std::vector<Obs>* cols, F&& f) {
    if (tid < 0 || !refPos) return;
    for (int i = 0; i < ncols; ++i) {
        // A negative refPos marks a column with no reference position.
        if (cols[i].empty() || refPos[i] < 0) continue;
        if (AlleleCount* a = t.find(tid, refPos[i])) f(*a, sampled(cols[i]));
    }
}

} // namespace

void LocusAlleleCount::accumSingle(int32_t tid, int ncols, const int32_t* refPos, const std::vector<bq_t>* cols,
                                   bool isBase, int) {
    eachSite(*this, tid, ncols, refPos, cols, [isBase](AlleleCount& a, const std::vector<bq_t>& col) {
        int n[5] = {0, 0, 0, 0, 0};
        if (!isBase) {
            for (const bq_t& o : col) ++n[indel_bin((int8_t)o.value)];
            tallyIndel(a, n, (int)col.size());
            return;
        }
        int k = 0;
        int64_t sum = 0;
        for (const bq_t& o : col) {
            // Skipped after sampling, so k can be smaller than the column and even 0, which
            // tallyBase ignores.
            if (o.value > 3) continue;
            ++n[o.value];
            ++k;
            // Sums are held at twice the quality throughout, and print halves them again.
            // Qualities 30, 30 and 20 give 160.
            sum += 2 * (int64_t)o.qual;
        }
        tallyBase(a, n, k, (int32_t)sum);
    });
}

// Takes columns already counted, counts[x] standing for position lo + x; a negative sum marks an
// entry to leave out. Families are not cut down to 8 here as eachSite does, so the counts must
// already respect that.
bool LocusAlleleCount::accumBaseCounts(int32_t tid, int64_t lo, int width, const SiteBaseCount* counts) {
    if (tid < 0) return true;
    for (int x = 0; x < width;) {
        const SiteBaseCount& c = counts[x];
        const int k = c.n[0] + c.n[1] + c.n[2] + c.n[3];
        // Entries with nothing to count are passed over without paying for a lookup.
        AlleleCount* a = c.sum < 0 || k < 1 ? nullptr : find(tid, lo + x);
        if (!a) {
            ++x;
            continue;
        }
        // The sites that follow in the found interval, without a lookup each.
        const int stop = (int)std::min<int64_t>(width, (int64_t)cursor_->first.end - lo);
        for (; x < stop; ++x, ++a) {
            const SiteBaseCount& s = counts[x];
            const int n = s.n[0] + s.n[1] + s.n[2] + s.n[3];
            if (s.sum >= 0 && n > 0) tallyBase(*a, s.n, n, s.sum);
        }
    }
    return true;
}

void LocusAlleleCount::accumDuplex(int32_t tid, int ncols, const int32_t* refPos, const std::vector<DuplexBQ>* cols,
                                   bool isBase, int) {
    eachSite(*this, tid, ncols, refPos, cols, [isBase](AlleleCount& a, const std::vector<DuplexBQ>& col) {
        int n[5] = {0, 0, 0, 0, 0};
        int k = 0;
        double sum = 0;
        // Only records whose strands agree count.
        for (const DuplexBQ& o : col) {
            if (o.value1 != o.value2 || (isBase && o.value1 > 3)) continue;
            ++n[isBase ? o.value1 : indel_bin((int8_t)o.value1)];
            ++k;
            // Kept as a double and rounded once for the whole column: two records of 139.54 give
            // 279, where rounding each would give 280.
            sum += 2 * ((double)o.qual1 + (double)o.qual2 + 4.77);
        }
        if (isBase)
            tallyBase(a, n, k, (int32_t)std::nearbyint(sum));
        else
            tallyIndel(a, n, k);
    });
}

void LocusAlleleCount::print(FILE* out, const std::vector<Contig>* contigs) const {
    std::string line;
    char buf[96];
    for (const auto& kv : map_) {
        const int32_t tid = kv.first.tid;
        const bool named = contigs && tid >= 0 && (size_t)tid < contigs->size();
        for (size_t i = 0; i < kv.second.size(); ++i) {
            const AlleleCount& a = kv.second[i];
            line.clear();
            // Positions are printed counting from 1, while the intervals start from 0.
            if (named)
                snprintf(buf, sizeof buf, "%s:%u\t", (*contigs)[(size_t)tid].name, kv.first.start + 1 + (unsigned)i);
            else
                snprintf(buf, sizeof buf, "%d:%u\t", tid, kv.first.start + 1 + (unsigned)i);
            line += buf;
            if (a.baseObs == 0) {
                line += "-";
            } else {
                // The mean quality turned into an error probability: a total of 160 over 3
                // observations is 26.67 after halving, about 0.00215.
                snprintf(buf, sizeof buf, " depth %d seq_error %f", a.baseObs,
                         std::pow(10.0, -((double)a.baseQualTotal * 0.5 / a.baseObs) / 10));
                line += buf;
                for (int k = 2; k <= 8; ++k) {
                    const int32_t c = a.baseGroups(k);
                    const bool none = a.baseSplit.empty() || c == 0;
                    snprintf(buf, sizeof buf, " N%d %d", k, none ? 0 : c);
                    line += buf;
                    for (int b = 0; b <= k; ++b) {
                        if (none) {
                            // Placeholders keep the number of fields the same for each size, with
                            // or without data. In A4B1, four observations show the major base and
                            // one does not.
                            snprintf(buf, sizeof buf, " A%dB%d - -", k - b, b);
                        } else {
                            const auto& e = a.baseSplit[(size_t)split_index(k, b)];
                            // Mean quality per observation in this split: 10 groups of size 2 with
                            // a sum of 1200 give 1200 / 10 / 2 * 0.5 = 30, an error of 0.001. A
                            // split never seen gets 1.
                            const double err =
                                e.first <= 0 ? 1.0 : std::pow(10.0, -(((double)e.second / e.first) / k * 0.5) / 10);
                            // The share is taken of all groups of size k, those sent to entry 0
                            // included.
                            snprintf(buf, sizeof buf, " A%dB%d %f %f", k - b, b, (double)e.first / c, err);
                        }
                        line += buf;
                    }
                }
            }
            if (a.indelObs == 0) {
                line += "-";
            } else {
                snprintf(buf, sizeof buf, " depth %d ", a.indelObs);
                line += buf;
                for (int k = 2; k <= 8; ++k) {
                    const int32_t c = a.indelGroups(k);
                    const bool none = a.indelSplit.empty() || c == 0;
                    snprintf(buf, sizeof buf, " N%d %d", k, none ? 0 : c);
                    line += buf;
                    for (int b = 0; b <= k; ++b) {
                        if (none)
                            snprintf(buf, sizeof buf, " A%dB%d - -", k - b, b);
                        else
                            snprintf(buf, sizeof buf, " A%dB%d %f", k - b, b,
                                     (double)a.indelSplit[(size_t)split_index(k, b)] / c);
                        line += buf;
                    }
                }
            }
            line += '\n';
            fputs(line.c_str(), out);
        }
    }
}

// An estimate from fixed costs per interval and per site plus the split entries in use; spare
// vector capacity is not counted.
int64_t LocusAlleleCount::memoryBytes() const {
    int64_t n = 44 * (int64_t)map_.size();
    for (const auto& kv : map_)
        for (const AlleleCount& a : kv.second)
            n += 152 + 8 * (int64_t)a.baseSplit.size() + 4 * (int64_t)a.indelSplit.size();
    return n;
}

}  // namespace UMI_MODEL
