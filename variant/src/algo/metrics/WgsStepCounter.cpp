#include "algo/metrics/WgsStepCounter.h"

#include <algorithm>
#include <cstring>

#include "algo/metrics/ReadMetrics.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"

namespace {

bool countedBase(char c) { return c != 'N' && c != 'n' && c != '.'; }

// Bases of the read's M, = and X operations.
int64_t alignedBases(const Read* r) {
    int64_t n = 0;
    for (int i = 0; i < r->ncigar; i++) {
        const uint32_t op = r->cigar[i] & 0xf;
        if (op == 0 || op == 7 || op == 8) n += r->cigar[i] >> 4;
    }
    return n;
}

uint32_t nameHash(const char* s) {
    uint32_t h = 0;
    for (; *s; s++) h = h * 131 + (uint8_t)*s;
    return h;
}

// Number of the depth levels (1, 5, 10, ... 100) a depth reaches.
int levelsReached(int32_t depth) {
    int n = 0;
    while (n < WgsCoverageStats::kLevelCount && depth >= WgsCoverageStats::kLevels[n]) n++;
    return n;
}

// Calls f(position offset in the step, read offset) for every aligned base
// of the read inside the step.
template <class F>
void forAlignedBases(const Read* r, Locus start, Locus end, F f) {
    Read::AlignIter it;
    r->initAlignIter(it, start, end, Read::SNP);
    while (r->nextAlignIter(it)) {
        int q = it.qbeg;
        for (Locus p = it.rbeg; p < it.rend; p++, q++) f((int)(p - start), q);
    }
}

}  // namespace

void WgsStepCounter::groupByName() {
    const size_t n = retained.size();
    size_t size = 16;
    while (size < 2 * n) size *= 2;
    const size_t mask = size - 1;
    slots.assign(size, -1);
    hashes.resize(n);
    groupOf.assign(n, -1);
    nextInGroup.assign(n, -1);
    groupHead.clear();
    groupTail.clear();
    for (size_t i = 0; i < n; i++) {
        const char* name = retained[i]->name ? retained[i]->name : "";
        const uint32_t h = hashes[i] = nameHash(name);
        size_t pos = h & mask;
        int32_t first = -1;
        for (; slots[pos] >= 0; pos = (pos + 1) & mask) {
            const int32_t j = slots[pos];
            if (hashes[j] == h && !strcmp(retained[j]->name ? retained[j]->name : "", name)) {
                first = j;
                break;
            }
        }
        if (first < 0) {
            slots[pos] = (int32_t)i;
            continue;
        }
        int32_t g = groupOf[first];
        if (g < 0) {
            g = groupOf[first] = (int32_t)groupHead.size();
            groupHead.push_back(first);
            groupTail.push_back(first);
        }
        groupOf[i] = g;
        nextInGroup[groupTail[g]] = (int32_t)i;
        groupTail[g] = (int32_t)i;
    }
}

void WgsStepCounter::count(const char* ref, Locus start, int length, const std::list<Read*>& reads,
                           Locus countStart, WgsCoverageStats& stats) {
    if (length <= 0) return;
    const Locus end = start + (Locus)length;
    const int32_t cap = options.coverageCap;
    const int minBaseQual = options.minBaseQual;

    // Whole-read exclusions, once per read; the rest is retained.
    retained.clear();
    for (const Read* r : reads) {
        const bool counts = r->pos >= countStart;
        if (r->mapq < options.minMapQual) {
            if (counts) stats.PCT_EXC_MAPQ += (double)alignedBases(r);
        } else if (r->flag & 0x400) {
            if (counts) stats.PCT_EXC_DUPE += (double)alignedBases(r);
        } else if (options.includeUnpaired || ((r->flag & 0x1) && !(r->flag & 0x8))) {
            retained.push_back(r);
        } else if (counts) {
            stats.PCT_EXC_UNPAIRED += (double)alignedBases(r);
        }
    }

    unfiltered.assign(length, 0);
    highQuality.assign(length, 0);
    groupStamp.assign(length, -1);
    {
        static TimerStats* const timer = TimerStats::lookup("find_overlaps");
        ScopedTimer t(timer);
        groupByName();
    }
    // Raw pointers: stores through them cannot move the vectors' data.
    int32_t* const unf = unfiltered.data();
    int32_t* const hq = highQuality.data();
    int32_t* const stamp = groupStamp.data();
    // The quality histogram keeps the 127 entries the stage starts with and
    // grows only for a quality beyond them.
    std::vector<int64_t>& qualHistogram = stats.baseQualHistogram;
    if (qualHistogram.size() < 127) qualHistogram.resize(127, 0);
    int64_t* bq = qualHistogram.data();
    int bqSize = (int)qualHistogram.size();

    // Unfiltered depth and qualities of every retained read in list order
    // (which bases make it under the cap depends on that order), and the
    // high-quality depth of the reads that stand alone.
    int64_t baseq = 0;
    for (size_t i = 0; i < retained.size(); i++) {
        const Read* r = retained[i];
        const uint8_t* quals = r->getQuals();
        const char* bases = r->getBases();
        // A read stored without qualities has bases but no quality to count.
        const bool noQuals = readWithoutQuals(r->len, quals);
        const bool single = groupOf[i] < 0;
        forAlignedBases(r, start, end, [&](int p, int q) {
            if (!countedBase(ref[p])) return;
            const int qual = noQuals ? -1 : quals[q];
            if (qual <= 2) {
                if (single) baseq++;
                return;
            }
            if (unf[p] < cap) {
                if (qual >= bqSize) {
                    qualHistogram.resize((size_t)qual + 1, 0);
                    bq = qualHistogram.data();
                    bqSize = qual + 1;
                }
                bq[qual]++;
                unf[p]++;
            }
            if (!single) return;
            if (qual < minBaseQual || bases[q] == 'N')
                baseq++;
            else
                hq[p]++;
        });
    }

    // Reads of one name: the first of them to pass at a position counts,
    // the others there are overlap.
    int64_t overlap = 0;
    for (size_t g = 0; g < groupHead.size(); g++) {
        const int32_t id = (int32_t)g;
        for (int32_t i = groupHead[g]; i >= 0; i = nextInGroup[i]) {
            const Read* r = retained[i];
            const uint8_t* quals = r->getQuals();
            const char* bases = r->getBases();
            const bool noQuals = readWithoutQuals(r->len, quals);
            forAlignedBases(r, start, end, [&](int p, int q) {
                if (!countedBase(ref[p])) return;
                const int qual = noQuals ? -1 : quals[q];
                if (qual <= 2 || qual < minBaseQual || bases[q] == 'N') {
                    baseq++;
                } else if (stamp[p] != id) {
                    stamp[p] = id;
                    hq[p]++;
                } else {
                    overlap++;
                }
            });
        }
    }
    stats.PCT_EXC_BASEQ += (double)baseq;
    stats.PCT_EXC_OVERLAP += (double)overlap;

    // Capping, the depth histograms and the levels.
    int64_t territory = 0, capped = 0;
    int64_t reached[WgsCoverageStats::kLevelCount + 1] = {};
    for (int p = 0; p < length; p++) {
        if (!countedBase(ref[p])) continue;
        territory++;
        int32_t w = highQuality[p];
        if (w > cap) {
            capped += w - cap;
            w = cap;
        }
        // The histograms grow to the largest depth seen, not to the cap, so
        // that a shard's result stays small under a large cap.
        WgsCoverageStats::increment(stats.depthHistogram, w);
        WgsCoverageStats::increment(stats.unfilteredDepthHistogram, std::min(unfiltered[p], cap));
        reached[levelsReached(w)]++;
    }
    stats.GENOME_TERRITORY += territory;
    stats.PCT_EXC_CAPPED += (double)capped;
    int64_t atLeast = 0;
    for (int k = WgsCoverageStats::kLevelCount - 1; k >= 0; k--) {
        atLeast += reached[k + 1];
        stats.PCT_X[k] += (double)atLeast;
    }
}
