/*
 * Tallies reads against target and bait intervals and turns the tallies into yield and coverage
 * figures. handleRead books each read's aligned bases as on, near or off bait, and those that pass
 * the duplicate, mapping quality, mate overlap and base quality filters raise a depth array per
 * target. Instances over the same target map are joined with merge, which must come before
 * finalize, because finalize turns raw counts into shares in place. Reads have to arrive in
 * increasing start order within a contig, since the interval cursors only move forward until the
 * contig changes or clear is called.
 */
#include "algo/metrics/TargetMetric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

ERROR_FORMATS("depth_ref.size() != size");

// The four pointers are stored as they are, so what they point to must outlive the metric. The
// coverage histogram has one entry more than the cap because depth 0 has its own bin: a cap of 200
// gives bins 0 to 200, the last for depths of 200 and more.
TargetMetric::TargetMetric(const HsMetricSettings* s, const HsBaitSet* b, const TargetMap* t, const TargetMap* bt,
                           int64_t nTargets, int64_t nBaits)
    : settings(s), baitSet(b), targets(t), baits(bt), targetIntervals(nTargets), baitIntervals(nBaits) {
    baseQualityHistogram.assign(kQualities, 0);
    coverageHistogram.assign(settings->coverageCap + 1, 0);
}

// Gathers the intervals that, widened by margin on both sides, share at least one base with the
// half-open span s to e. Starts and ends must both rise along the list: the cursor relies on the
// ends, the break on the starts. The results point into the map, and target addresses become the
// keys of coverage, so the map may not change while the metric is in use.
void TargetMetric::collect(const std::vector<IntervalList::Target>* list, int32_t& cursor, int32_t margin, Locus s,
                           Locus e, std::vector<const IntervalList::Target*>& out) {
    out.clear();
    if (!list) return;
    const int64_t n = (int64_t)list->size();
    // Reads come in increasing start: what ends before this one does for
    // every later read too.
    while (cursor < n && (int64_t)(*list)[cursor].end + margin < (int64_t)s) cursor++;
    for (int64_t i = cursor; i < n; i++) {
        const IntervalList::Target& t = (*list)[i];
        const int64_t lo = (int64_t)t.start - margin, hi = (int64_t)t.end + margin;
        if (lo > (int64_t)e) break;
        // With margin 250 a bait at 1000-1100 widens to 750-1350: a read at 1300-1400 gives 1300 <
        // 1350 and keeps it, a read starting at 1350 merely touches it and does not.
        if (std::max<int64_t>(lo, s) < std::min<int64_t>(e, hi)) out.push_back(&t);
    }
}

// Walks the CIGAR with r as the reference position of each operation. For a read at 100 with
// 50M2I50M and its mate at 140, the first match adds 100 + 50 - 140 = 10, the insertion 2 and the
// second match 50, which makes 62.
int TargetMetric::countOverlappingBases(const Read* read) {
    const uint16_t flag = read->flag;
    if (!(flag & BAM_FPAIRED) || (flag & BAM_FMUNMAP)) return 0;
    // A mate on another contig cannot overlap.
    if (read->mtid != read->tid) return 0;
    const int64_t s = read->pos, m = read->mpos;
    // Of two overlapping mates the one that starts first gives way; at equal starts it is the one
    // not flagged as first of the pair. The shared bases are thus dropped from one read and kept
    // in the other.
    if (m < s || (m == s && (flag & BAM_FREAD1))) return 0;
    // The read bases from the mate's start on: aligned bases at or past it
    // and inserted bases after it; deleted and clipped bases are not counted.
    int64_t r = s;
    int v = 0;
    for (int i = 0; i < read->ncigar; i++) {
        const int op = read->cigar[i] & 0xf;
        const int64_t len = read->cigar[i] >> 4;
        const bool ref = op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF;
        const int64_t span = ref ? len : 0;
        if (m <= r + span - 1) {
            if (ref && op != BAM_CDEL && op != BAM_CREF_SKIP)
                v += (int)(m < r ? len : r + len - m);
            else if (op == BAM_CINS)
                v += (int)len;
        }
        r += span;
    }
    return v;
}

void TargetMetric::handleRead(const Read* read, const std::string&, Locus) {
    const uint16_t flag = read->flag;
    // Secondary alignments are ignored altogether. Supplementary ones skip the read counters, but
    // their aligned bases still enter the base counts and the coverage.
    if (flag & BAM_FSECONDARY) return;
    const bool supplementary = flag & BAM_FSUPPLEMENTARY, dup = flag & BAM_FDUP;
    if (!supplementary) {
        TOTAL_READS++;
        if (!(flag & BAM_FQCFAIL)) {
            PF_READS++;
            PF_BASES += read->len;
            if (!dup) PF_UNIQUE_READS++;
        }
    }
    if (flag & (BAM_FUNMAP | BAM_FQCFAIL)) return;

    const char* name = read->getContigName();
    // Names are compared by address, not by text: the same name at another address only repeats
    // the lookup and the scan from the start of the lists. A contig without targets or baits
    // leaves its list null, and collect then returns nothing.
    if (name != contig) {
        contig = name;
        targetCursor = baitCursor = 0;
        contigTargets = contigBaits = nullptr;
        if (name) {
            auto t = targets->find(name);
            if (t != targets->end()) contigTargets = &t->second;
            auto b = baits->find(name);
            if (b != baits->end()) contigBaits = &b->second;
        }
    }
    const Locus s = read->pos, e = read->end;
    collect(contigTargets, targetCursor, 0, s, e, overlapping);
    collect(contigBaits, baitCursor, settings->nearDistance, s, e, near);

    const bool mateMapped = (flag & BAM_FPAIRED) && !(flag & BAM_FMUNMAP);
    if (!supplementary && (flag & BAM_FPAIRED) && (flag & BAM_FREAD1) && !(flag & BAM_FMUNMAP) && !near.empty()) {
        PF_SELECTED_PAIRS++;
        if (!dup) PF_SELECTED_UNIQUE_PAIRS++;
    }

    int64_t n = 0, onBait = 0;
    Read::AlignIter it;
    // n counts the aligned bases, onBait those inside the true bait bounds, without the margin. An
    // ungapped read at 1050-1150 against a bait at 1000-1100 gives n = 100 and onBait = 50, so 50
    // bases count as near bait. If baits overlapped, a base would count on bait twice.
    read->initAlignIter(it, s, e, Read::SNP);
    while (read->nextAlignIter(it)) {
        n += it.rend - it.rbeg;
        for (const IntervalList::Target* b : near) {
            const int64_t lo = std::max<int64_t>(b->start, it.rbeg), hi = std::min<int64_t>(b->end, it.rend);
            if (hi > lo) onBait += hi - lo;
        }
    }
    PF_BASES_ALIGNED += n;
    if (dup)
        PCT_EXC_DUPE += n;
    else
        PF_UQ_BASES_ALIGNED += n;
    if (near.empty()) {
        OFF_BAIT_BASES += n;
    } else {
        ON_BAIT_BASES += onBait;
        NEAR_BAIT_BASES += n - onBait;
    }
    // Duplicates count in the aligned and bait totals above but add no depth and reach none of the
    // later exclusion counters. Those PCT_EXC_ fields hold plain base counts until finalize
    // divides them.
    if (dup) return;
    if (!supplementary) PF_UQ_READS_ALIGNED++;
    if (read->mapq < settings->minMapQual) {
        PCT_EXC_MAPQ += n;
        return;
    }

    Locus endLimit = e;
    // For an ungapped read at 100-200 with its mate at 160, v is 40 and the walk below ends at
    // 160. At equal starts the limit is s itself, so the read that gives way adds no depth.
    if (settings->clipOverlappingReads) {
        const int v = countOverlappingBases(read);
        PCT_EXC_OVERLAP += v;
        // The mate covers the rest from its start on.
        if (v > 0) endLimit = std::min<Locus>(e, std::max<Locus>(s, read->mpos));
    }

    const uint8_t* quals = read->getQuals();
    const bool noQuals = readWithoutQuals(read->len, quals);
    read->initAlignIter(it, s, endLimit, Read::SNP);
    while (read->nextAlignIter(it)) {
        int qi = it.qbeg;
        for (Locus r = it.rbeg; r < it.rend; r++, qi++) {
            // Without qualities a base cannot pass the quality floor, and it
            // has no quality to count.
            const int q = noQuals ? -1 : quals[qi];
            // Qualities up to 2 are dropped before the target test and enter neither depths nor
            // histogram. This also keeps the -1 of a read without qualities from becoming a
            // histogram index.
            if (q <= 2) {
                PCT_EXC_BASEQ += 1;
                continue;
            }
            bool inTarget = false;
            const bool good = q >= settings->minBaseQual;
            for (const IntervalList::Target* t : overlapping) {
                if (r < t->start || r >= t->end) continue;
                inTarget = true;
                if (good) {
                    ON_TARGET_BASES++;
                    if (mateMapped) ON_TARGET_FROM_PAIR_BASES++;
                    // The depth array is made at the first good base on a target, so a target
                    // absent from coverage has depth 0 throughout. A base at 1005 in a target from
                    // 1000 goes to entry 5.
                    std::vector<uint16_t>& cov = coverage[t];
                    if (cov.empty()) cov.assign(t->end - t->start, 0);
                    uint16_t& c = cov[r - t->start];
                    if (c < kMaxDepth) c++;
                }
                baseQualityHistogram[q]++;
            }
            // A base below the quality floor is excluded for its quality,
            // on a target or off.
            if (!good)
                PCT_EXC_BASEQ += 1;
            else if (!inTarget)
                PCT_EXC_OFF_TARGET += 1;
        }
    }
}

namespace {

// Targets are matched by address, so both instances must be built over the same target map; a copy
// of the map would give separate entries for the same interval.
void addDepths(TargetMetric::DepthMap& into, const TargetMetric::DepthMap& from) {
    for (const auto& kv : from) {
        auto found = into.find(kv.first);
        if (found == into.end()) {
            into.emplace_hint(found, kv.first, kv.second);
            continue;
        }
        std::vector<uint16_t>& mine = found->second;
        // Both instances made the array at the target's length: anything else
        // is a broken instance, not a count to add.
        if (mine.size() != kv.second.size()) throw RuntimeError(format_error("depth_ref.size() != size"));
        for (size_t i = 0; i < mine.size(); i++)
            mine[i] = (uint16_t)std::min<int>(TargetMetric::kMaxDepth, mine[i] + kv.second[i]);
    }
}

}  // namespace

// Adds up the raw counters; the cast throws std::bad_cast if other is no TargetMetric. Ratios and
// the coverage histogram are left out, as finalize derives them from the sums.
void TargetMetric::merge(const ReadMetrics* other) {
    const TargetMetric& o = dynamic_cast<const TargetMetric&>(*other);
    TOTAL_READS += o.TOTAL_READS;
    PF_READS += o.PF_READS;
    PF_BASES += o.PF_BASES;
    PF_UNIQUE_READS += o.PF_UNIQUE_READS;
    PF_SELECTED_PAIRS += o.PF_SELECTED_PAIRS;
    PF_SELECTED_UNIQUE_PAIRS += o.PF_SELECTED_UNIQUE_PAIRS;
    PF_UQ_READS_ALIGNED += o.PF_UQ_READS_ALIGNED;
    PF_UQ_BASES_ALIGNED += o.PF_UQ_BASES_ALIGNED;
    ON_BAIT_BASES += o.ON_BAIT_BASES;
    NEAR_BAIT_BASES += o.NEAR_BAIT_BASES;
    OFF_BAIT_BASES += o.OFF_BAIT_BASES;
    ON_TARGET_BASES += o.ON_TARGET_BASES;
    ON_TARGET_FROM_PAIR_BASES += o.ON_TARGET_FROM_PAIR_BASES;
    addDepths(coverage, o.coverage);
    const size_t n = std::min(baseQualityHistogram.size(), o.baseQualityHistogram.size());
    for (size_t q = 0; q < n; q++) baseQualityHistogram[q] += o.baseQualityHistogram[q];
    PF_BASES_ALIGNED += o.PF_BASES_ALIGNED;
    PCT_EXC_DUPE += o.PCT_EXC_DUPE;
    PCT_EXC_MAPQ += o.PCT_EXC_MAPQ;
    PCT_EXC_BASEQ += o.PCT_EXC_BASEQ;
    PCT_EXC_OVERLAP += o.PCT_EXC_OVERLAP;
    PCT_EXC_OFF_TARGET += o.PCT_EXC_OFF_TARGET;
}

void TargetMetric::clear() {
    TOTAL_READS = PF_READS = PF_BASES = PF_UNIQUE_READS = PF_SELECTED_PAIRS = PF_SELECTED_UNIQUE_PAIRS = 0;
    PF_UQ_READS_ALIGNED = PF_UQ_BASES_ALIGNED = ON_BAIT_BASES = NEAR_BAIT_BASES = OFF_BAIT_BASES = 0;
    ON_TARGET_BASES = ON_TARGET_FROM_PAIR_BASES = PF_BASES_ALIGNED = 0;
    coverage.clear();
    std::fill(baseQualityHistogram.begin(), baseQualityHistogram.end(), 0);
    // The coverage histogram is derived output, filled once by finalize.
    PCT_PF_READS = PCT_PF_UQ_READS = PCT_PF_UQ_READS_ALIGNED = PCT_SELECTED_BASES = PCT_OFF_BAIT = 0;
    ON_BAIT_VS_SELECTED = MEAN_BAIT_COVERAGE = FOLD_ENRICHMENT = MEAN_TARGET_COVERAGE = ZERO_CVG_TARGETS_PCT = 0;
    PCT_EXC_DUPE = PCT_EXC_MAPQ = PCT_EXC_BASEQ = PCT_EXC_OVERLAP = PCT_EXC_OFF_TARGET = 0;
    FOLD_80_BASE_PENALTY = AT_DROPOUT = GC_DROPOUT = 0;
    for (double& v : PCT_TARGET_BASES) v = 0;
    targetCursor = baitCursor = 0;
    contig = nullptr;
    contigTargets = contigBaits = nullptr;
}

// A second call would divide the exclusion counts again and add to the coverage histogram and the
// dropouts once more. Without a counted read it returns at once and derives nothing.
void TargetMetric::finalize() {
    if (TOTAL_READS == 0) return;
    PCT_PF_READS = (double)PF_READS / TOTAL_READS;
    PCT_PF_UQ_READS = (double)PF_UNIQUE_READS / TOTAL_READS;
    if (PF_UNIQUE_READS > 0) PCT_PF_UQ_READS_ALIGNED = (double)PF_UQ_READS_ALIGNED / PF_UNIQUE_READS;
    const int64_t selected = ON_BAIT_BASES + NEAR_BAIT_BASES, all = selected + OFF_BAIT_BASES;
    if (all > 0) {
        PCT_SELECTED_BASES = (double)selected / all;
        PCT_OFF_BAIT = (double)OFF_BAIT_BASES / all;
    }
    if (selected > 0) ON_BAIT_VS_SELECTED = (double)ON_BAIT_BASES / selected;
    // Fold enrichment is the share of bases on bait over the share of the genome the baits cover:
    // 30 of 100 bases on baits that make up 1 % of the genome give 0.3 / 0.01 = 30.
    if (baitSet->BAIT_TERRITORY > 0) {
        MEAN_BAIT_COVERAGE = (double)ON_BAIT_BASES / baitSet->BAIT_TERRITORY;
        if (baitSet->GENOME_SIZE > 0 && all > 0)
            FOLD_ENRICHMENT = ((double)ON_BAIT_BASES / all) /
                              ((double)baitSet->BAIT_TERRITORY / baitSet->GENOME_SIZE);
    }
    if (getenv("debugDump")) dumpDepths(stderr);
    if (PF_BASES_ALIGNED > 0) {
        const double n = (double)PF_BASES_ALIGNED;
        PCT_EXC_DUPE /= n;
        PCT_EXC_MAPQ /= n;
        PCT_EXC_BASEQ /= n;
        PCT_EXC_OVERLAP /= n;
        PCT_EXC_OFF_TARGET /= n;
    }
    computeTargetCoverage();
    computeDropout();
}

void TargetMetric::dumpDepths(FILE* out) const {
    std::string line;
    char buf[64];
    // Walks the target map, not coverage, whose order is that of addresses, so lines come out in
    // contig and target order. A target held as 999-1100 is printed as 1000-1100.
    for (const auto& contigTargets : *targets)
        for (const IntervalList::Target& t : contigTargets.second) {
            auto it = coverage.find(&t);
            if (it == coverage.end() || it->second.empty()) continue;
            int32_t sum = 0;
            for (uint16_t v : it->second) sum += v;
            if (sum <= 0) continue;
            line = contigTargets.first;
            snprintf(buf, sizeof(buf), ":%u-%u:%d:", t.start + 1, t.end, sum);
            line += buf;
            for (size_t i = 0; i < it->second.size(); i++) {
                if (i) line += ", ";
                line += std::to_string(it->second[i]);
            }
            line += '\n';
            fputs(line.c_str(), out);
            fflush(out);
        }
}

// Counts how many bases have each depth, then derives the histogram, the levels and the fold-80
// value from those counts. Targets without any depth go into histogram bin 0 and the territory but
// not into depths, so the fold-80 percentile looks at covered targets only.
void TargetMetric::computeTargetCoverage() {
    static const int kLevels[8] = {1, 2, 10, 20, 30, 40, 50, 100};
    const int cap = settings->coverageCap;
    // Depth of every base of the covered targets, uncapped.
    std::vector<int64_t> depths(1024, 0);
    int64_t visited = 0, zeroTargets = 0, territory = 0, coveredBases = 0, covered[8] = {};
    double sum = 0;
    for (const auto& contigTargets : *targets)
        for (const IntervalList::Target& t : contigTargets.second) {
            const int64_t length = (int64_t)t.end - t.start;
            visited++;
            territory += length;
            auto it = coverage.find(&t);
            bool any = false;
            if (it != coverage.end())
                for (uint16_t v : it->second) any = any || v > 0;
            if (!any) {
                zeroTargets++;
                coverageHistogram[0] += length;
                continue;
            }
            coveredBases += (int64_t)it->second.size();
            int64_t targetSum = 0;
            for (uint16_t d : it->second) {
                targetSum += d;
                if (d >= depths.size()) depths.resize(d + 1, 0);
                depths[d]++;
            }
            sum += targetSum;
        }
    // The capped histogram and the level counts follow from the depths of
    // the covered bases.
    for (size_t d = 0; d < depths.size(); d++) {
        if (!depths[d]) continue;
        const size_t bin = std::min<size_t>(d, cap);
        if (bin >= coverageHistogram.size()) coverageHistogram.resize(bin + 1, 0);
        coverageHistogram[bin] += depths[d];
        for (int l = 0; l < 8; l++)
            if ((int)d >= kLevels[l]) covered[l] += depths[d];
    }
    if (coveredBases > 0) MEAN_TARGET_COVERAGE = sum / baitSet->TARGET_TERRITORY;
    // The depth that 80 % of the covered bases reach (its 20th percentile);
    // nothing to say when the bases of depth 0 alone make up that share.
    int64_t all = 0;
    for (int64_t n : depths) all += n;
    const int64_t m = std::max<int64_t>(0, (int64_t)std::floor(0.2 * all));
    // Take ten bases, one of depth 0, two of 5 and seven of 20: m is 2, the running count goes
    // from 1 to 3 at depth 5, and a mean of 15 gives 15 / 5 = 3. Starting at depth 1 keeps the
    // divisor above 0.
    if (depths[0] < m) {
        int64_t running = depths[0];
        size_t i = 1;
        for (; i < depths.size(); i++) {
            running += depths[i];
            if (running >= m) break;
        }
        FOLD_80_BASE_PENALTY = MEAN_TARGET_COVERAGE / i;
    }
    if (targetIntervals > 0 && visited > 0) ZERO_CVG_TARGETS_PCT = (double)zeroTargets / visited;
    if (territory != 0)
        for (int l = 0; l < 8; l++) PCT_TARGET_BASES[l] = (double)covered[l] / territory;
}

int TargetMetric::gcBin(double fraction) {
    // Halves round away from zero: 0.125 is bin 13.
    return (int)std::min<long>(100, std::max<long>(0, std::lround(100 * fraction)));
}

void TargetMetric::computeDropout() {
    int64_t territory[101] = {}, cover[101] = {};
    for (const auto& contigTargets : *targets) {
        const std::vector<double>* gc = nullptr;
        auto g = baitSet->targetGC.find(contigTargets.first);
        if (g != baitSet->targetGC.end()) gc = &g->second;
        // Fractions pair with targets by index, so targetGC must follow the order of the target
        // list.
        for (size_t k = 0; k < contigTargets.second.size(); k++) {
            const IntervalList::Target& t = contigTargets.second[k];
            // A contig the summary has no fractions for sits in the middle.
            const double fraction = gc && k < gc->size() ? (*gc)[k] : 0.5;
            const int bin = gcBin(fraction);
            if (t.end > t.start) territory[bin] += (int64_t)t.end - t.start;
            if (coverage.empty()) continue;
            auto it = coverage.find(&t);
            if (it != coverage.end())
                for (uint16_t v : it->second) cover[bin] += v;
        }
    }
    int64_t tT = 0, cT = 0;
    for (int b = 0; b <= 100; b++) {
        tT += territory[b];
        cT += cover[b];
    }
    // Without territory or coverage the shares are not numbers: no dropout.
    if (tT <= 0 || cT <= 0) return;
    for (int b = 0; b <= 100; b++) {
        // A bin with 10 % of the territory but 4 % of the coverage has diff -6 and adds 6 to its
        // dropout. Bins with their full share or more add nothing; bin 50 adds to both sums.
        const double diff = ((double)cover[b] / cT - (double)territory[b] / tT) * 100;
        if (diff >= 0) continue;
        if (b <= 50) AT_DROPOUT -= diff;
        if (b >= 50) GC_DROPOUT -= diff;
    }
}
