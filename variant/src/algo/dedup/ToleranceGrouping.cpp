/*
 * Groups single reads whose ends lie within a coordinate tolerance and marks all but one of each
 * group as duplicates. Records are sorted and exact matches collapse to one representative each;
 * near representatives are then linked, connected links become groups, and a second sort and
 * marking pass works on the group numbers. The cluster method feeds the reads of each existing
 * cluster through this and replaces the cluster with the resulting ones.
 */
#include "algo/dedup/ToleranceGrouping.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/UmiGroupUtil.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/TimerStats.h"
#include "readdata/BAMRead.h"

namespace {

// Marks every record whose successor has the same key; earlier marks stay.
void markRuns(std::vector<SingleInfo>& r) {
    for (size_t i = 0; i + 1 < r.size(); ++i)
        if (sameSingleKey(r[i], r[i + 1])) r[i].isDup = 1;
}

} // namespace

void groupByTolerance(std::vector<SingleInfo>& records, int32_t byName, int32_t umi, int32_t coordTol,
                      int32_t debug, thread_coop* pool) {
    // A lone record returns with its group, rep and isDup as they came.
    if (records.size() < 2) return;
    SingleInfoCmp cmp(byName, umi);
    parallelSort(pool, records.begin(), records.end(), cmp);
    markRuns(records);

    // Each exact group's representative is its last, unmarked record.
    const std::vector<int32_t> reps =
        assign_representatives(records, [](const SingleInfo& r) { return r.isDup; });

    std::deque<std::pair<int32_t, int32_t>> links;
    for (size_t i = 0; i < reps.size(); ++i) {
        const SingleInfo& a = records[reps[i]];
        // The break relies on the sort keeping comparable records together with pos1 ascending.
        // Chains form through neighbours: with coordTol 3, equal pos2 and pos1 of 100, 102 and
        // 105, the first links to the second and the second to the third, so all three share a
        // group although 100 and 105 are 5 apart.
        for (size_t j = i + 1; j < reps.size(); ++j) {
            const SingleInfo& b = records[reps[j]];
            if (b.library != a.library || b.flagWord() != a.flagWord() || b.refSkips != a.refSkips ||
                !dedup_detail::sameTag(a.umiTag, b.umiTag) || (int64_t)b.pos1 - a.pos1 > coordTol)
                break;
            // Records that arrive with a group number are linked by that number instead of by
            // their distance.
            bool link = a.group < 0 ? std::llabs((int64_t)a.pos1 - b.pos1) <= coordTol &&
                                          std::llabs((int64_t)a.pos2 - b.pos2) <= coordTol
                                    : a.group == b.group;
            if (link) links.emplace_back((int32_t)i, (int32_t)j);
        }
    }
    number_linked_groups(links, reps.size(), records, debug);

    // Groups are numbered along the sorted records, so the records are
    // mostly in order already; a sorted array is left as it is.
    if (!std::is_sorted(records.begin(), records.end(), cmp)) parallelSort(pool, records.begin(), records.end(), cmp);
    markRuns(records);
}

void DedupParams::regroupSingleClusters(SingleReadClusterArray& clusters, thread_coop* pool) const {
    if (coord_tol == 0) return;
    SingleReadClusterArray out;
    std::vector<SingleInfo> infos;
    PairedReadClusterArray noPairs;
    for (const SingleReadCluster& c : clusters) {
        // One read cannot split further, so the cluster passes through unchanged.
        if (c.reads.size() == 1) {
            out.push_back(c);
            continue;
        }
        infos.clear();
        for (BAMRead* r : c.reads) {
            if (!r) continue;
            SingleInfo s;
            int head = 0, tail = 0;
            r->getSoftClips(head, tail);
            if ((r->flag & BAM_FPAIRED) || coord_end5_only) {
                s.pos1 = fivePrimePos(r, clip);
                // A constant pos2 leaves the five-prime position alone to decide the distance.
                s.pos2 = 0;
            } else {
                // Clipped bases count as part of the read: pos 100 with 5 clipped in front gives
                // 95.
                s.pos1 = (int32_t)((int64_t)r->pos - head);
                s.pos2 = (int32_t)((int64_t)r->end + tail);
            }
            s.orientation = (single_ended && !coord_end5_only) ? 0 : (uint8_t)((r->flag & BAM_FREVERSE) != 0);
            s.score = readDupScore(r);
            s.index = 0;
            s.mappedBits = (r->flag & BAM_FUNMAP) ? 0 : 1;
            // Secondary (0x100) becomes 0x10 and supplementary (0x800) becomes 0x80, so the two
            // stay distinguishable in one byte.
            s.strandBits = (r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) ? (uint8_t)((r->flag >> 4) & 0x90) : 0;
            s.mateMapped = 0;
            if (rna) get_read_ref_skips(r, s.refSkips);
            s.read = r;
            infos.push_back(std::move(s));
        }
        // A cluster that held only null reads is dropped here.
        if (infos.empty()) continue;
        groupByTolerance(infos, 1, 1, coord_tol, 0, pool);
        size_t from = out.size();
        buildReadClusters(std::vector<PairInfo>(), infos, noPairs, out);
        // Clusters added for this input inherit its name and UMI text.
        for (size_t k = from; k < out.size(); ++k) {
            out[k].name = c.name;
            out[k].umiText = c.umiText;
        }
    }
    clusters.swap(out);
}
