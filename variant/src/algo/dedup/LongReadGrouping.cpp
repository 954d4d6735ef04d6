/*
 * Turns reads into sortable records and finds the duplicate groups among them. After a first sort,
 * exactPass marks records with identical coordinates, and the unmarked ones are linked by
 * tolerance into numbered groups; a second sort and pass leave one unmarked record per group.
 * markDup returns the marked reads, while markDupUmi passes the groups on as clusters and does not
 * use the marks. Records point into their reads and must not outlive them.
 */
#include "algo/dedup/LongReadGrouping.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/UmiGroupUtil.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/bam1.h"
#include "base/Crc32.h"
#include "base/TimerStats.h"
#include "readdata/BAMRead.h"
#include "readdata/Read.h"
#include "readdata/ReadGroup.h"

void makeLongReadInfo(Read* read, int32_t lib, bool end5Only, LongReadInfo& out) {
    int head = 0, tail = 0;
    read->getSoftClips(head, tail);
    out.lib = lib;
    // Clipped bases are added back so that reads clipped differently still compare equal: pos 1000
    // with 5 clipped bases gives start 995. Near the contig start the result can be negative,
    // which the signed field holds.
    out.start = (int32_t)((int64_t)read->pos - head);
    out.end = (int32_t)((int64_t)read->end + tail);
    // Putting a reverse read's end into start and zeroing end for both strands lets the same
    // comparisons work on the 5' end alone.
    if (end5Only) {
        if (read->flag & BAM_FREVERSE) out.start = out.end;
        out.end = 0;
    }
    out.score = readDupScore(read);
    out.spare = 0;
    out.mapped = (read->flag & BAM_FUNMAP) ? 0 : 1;
    out.dup = 0;
    get_read_ref_skips(read, out.skips);
    out.read = read;
    out.cellBarcode = nullptr;
    // The pointer skips the type byte and refers to text inside the BAM record; nothing is copied.
    if (read->bam) {
        const uint8_t* cb = bam1_aux_get(read->bam, "CB");
        if (cb && cb[0] == 'Z') out.cellBarcode = (const char*)cb + 1;
    }
    // -1 makes exactPass and buildLongReadClusters compare coordinates until groups are numbered.
    out.group = -1;
    out.rep = -1;
}

namespace {

// Marks every record followed by one of the same key and coordinates (or,
// once groups are set, the same group); earlier marks stay.
void exactPass(std::vector<LongReadInfo>& r) {
    for (size_t i = 0; i + 1 < r.size(); ++i) {
        const LongReadInfo& a = r[i];
        const LongReadInfo& b = r[i + 1];
        if (!sameLongReadKey(a, b)) continue;
        // The last record of a run is never marked and so survives: of three equal reads the first
        // two are marked. Outside UMI mode equal coordinates are ordered by score, which leaves
        // the best-scoring one.
        if (b.group < 0 ? a.start == b.start && a.end == b.end : a.group == b.group) r[i].dup = 1;
    }
}

void sortRecords(std::vector<LongReadInfo>& r, const LongReadInfoCmp& cmp, thread_coop* pool) {
    if (!std::is_sorted(r.begin(), r.end(), cmp)) parallelSort(pool, r.begin(), r.end(), cmp);
}

} // namespace

void groupLongReads(std::vector<LongReadInfo>& records, int32_t coordTol, int32_t coordRange, int32_t byName,
                    int32_t umi, int32_t debug, thread_coop* pool) {
    if (records.empty()) return;
    LongReadInfoCmp cmp(byName, umi);
    parallelSort(pool, records.begin(), records.end(), cmp);
    exactPass(records);
    if (coordTol != 0) {
        // Representatives are the unmarked records; each marked one belongs
        // to the next unmarked record after it.
        const std::vector<int32_t> reps =
            assign_representatives(records, [](const LongReadInfo& r) { return r.dup; });

        // Sorted by key and start: the scan stops at the first
        // representative past the tolerance.
        std::deque<std::pair<int32_t, int32_t>> links;
        for (size_t i = 0; i < reps.size(); ++i) {
            const LongReadInfo& a = records[reps[i]];
            for (size_t j = i + 1; j < reps.size(); ++j) {
                const LongReadInfo& b = records[reps[j]];
                // Ends are not in order, so a distant end skips one pair while a distant start
                // stops the scan. With tolerance 4 and equal ends, starts 100, 103 and 106 give
                // links 100-103 and 103-106, which chain all three into one group.
                if (!sameLongReadKey(a, b) || (int64_t)b.start - a.start > coordTol) break;
                if (std::llabs((int64_t)a.start - b.start) <= coordTol && std::llabs((int64_t)a.end - b.end) <= coordTol)
                    links.emplace_back((int32_t)i, (int32_t)j);
            }
        }
        number_linked_groups(links, reps.size(), records, debug);

        // Groups are numbered along the sorted records, so the array is
        // mostly in order already.
        sortRecords(records, cmp, pool);
        // Within a group, start and end order the records before score does, so the survivor is
        // the read starting furthest right, not necessarily the best-scoring one.
        exactPass(records);

        if (debug) {
            // A duplicate far from its group's survivor means the window's
            // look-ahead was too short to see the whole group.
            int64_t kept = 0;
            int32_t farthest = 0;
            // Walks backwards because the survivor is last in its group, so kept is set before its
            // duplicates are met.
            for (size_t i = records.size(); i-- > 0;) {
                const LongReadInfo& r = records[i];
                if (!r.dup) {
                    kept = r.start;
                    continue;
                }
                int64_t d = std::llabs(kept - r.start);
                if (d > coordRange && d > farthest) farthest = (int32_t)std::min<int64_t>(d, INT32_MAX);
            }
            if (farthest) fprintf(stderr, "coord_range %d greater than assumed %d\n", coordRange, farthest);
        }
    }
}

std::string longReadClusterName(const LongReadInfo& r) {
    // Shifts lay the integers out low byte first, so the name does not depend on the host's byte
    // order.
    uint8_t b[12];
    const int32_t v[3] = {r.lib, r.start, r.end};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) b[4 * i + k] = (uint8_t)((uint32_t)v[i] >> (8 * k));
    uint32_t crc = crc32RefSkips(crc32_zlib(0, b, sizeof b), r.skips);
    const uint8_t tail[2] = {r.spare, r.mapped};
    return crcHexName(crc32_zlib(crc, tail, sizeof tail));
}

void buildLongReadClusters(const std::vector<LongReadInfo>& sorted, SingleReadClusterArray& out) {
    int32_t id = 0;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i + 1;
        for (; j < sorted.size(); ++j) {
            const LongReadInfo& a = sorted[j - 1];
            const LongReadInfo& b = sorted[j];
            if (!sameLongReadKey(a, b)) break;
            if (b.group < 0 ? a.start != b.start || a.end != b.end : a.group != b.group) break;
        }
        SingleReadCluster c;
        c.id = id++;
        c.name = longReadClusterName(sorted[i]);
        c.key = sorted[i].start;
        for (size_t k = i; k < j; ++k) {
            // A read of another type is skipped along with its score, which keeps the two lists
            // parallel; the cluster is added even if it ends up empty.
            BAMRead* r = dynamic_cast<BAMRead*>(sorted[k].read);
            if (!r) continue;
            c.reads.push_back(r);
            c.scores.push_back(sorted[k].score);
        }
        out.push_back(std::move(c));
        i = j;
    }
}

int32_t LongReadGrouping::libraryOf(const Read* read) const {
    // Reads without a read group share one library of their own.
    if (!read->rg || read->rg->index < 0 || (size_t)read->rg->index >= rgLibrary.size()) return -1;
    return rgLibrary[read->rg->index];
}

void LongReadGrouping::markDup(Locus lowerBound, Locus lower, Locus upper, const std::list<Read*>& reads,
                               std::vector<LongReadInfo>& records, std::vector<Read*>& dups,
                               thread_coop* pool) const {
    records.clear();
    dups.clear();
    if (reads.empty()) return;
    static TimerStats* timer = TimerStats::lookup("markDup");
    ScopedTimer t(timer);
    // Selection reaches coordRange past the window on both sides, so groups straddling a border
    // are seen with their neighbours: window 900-1900 with range 40 takes reads starting below
    // 1940 and ending past 860. dups can therefore name reads outside the window.
    const int64_t selEnd = (int64_t)upper + coordRange;
    const int64_t reachFrom = (int64_t)lower - coordRange;
    for (Read* r : reads) {
        if ((int64_t)r->pos < (int64_t)lowerBound || (int64_t)r->pos >= selEnd || (int64_t)r->end <= reachFrom)
            continue;
        if (r->extendedFlag() & mask) continue;
        records.emplace_back();
        makeLongReadInfo(r, libraryOf(r), end5Only, records.back());
    }
    groupLongReads(records, coordTol, coordRange, 0, 0, debug, pool);
    for (const LongReadInfo& r : records)
        if (r.dup) dups.push_back(r.read);
    std::sort(dups.begin(), dups.end());
}

void LongReadGrouping::markDupUmi(Locus lowerBound, Locus lower, Locus upper, const std::list<Read*>& reads,
                                  std::vector<LongReadInfo>& records, UmiContext& umi,
                                  std::vector<std::pair<bam1_t*, const ReadGroup*>>& out, thread_coop* pool) const {
    records.clear();
    if (reads.empty()) return;
    static TimerStats* timer = TimerStats::lookup("markDup");
    static TimerStats* umiTimer = TimerStats::lookup("umi_model_consensus");
    ScopedTimer t(timer);
    if (BarcodeECCModelBase* model = umi.barcodeModel()) model->checkTagValue(reads, "Dedup");
    const int64_t selEnd = (int64_t)upper + coordRange;
    const int64_t reachFrom = (int64_t)lower - coordRange;
    for (Read* r : reads) {
        if ((int64_t)r->pos < (int64_t)lowerBound || (int64_t)r->pos >= selEnd || (int64_t)r->end <= reachFrom)
            continue;
        // These reads join no group and are queued directly, but only if they fall in this window,
        // as the selection also holds neighbours' reads.
        if (r->extendedFlag() & 0x20200) {
            const Locus cover = r->end > r->pos ? r->end : r->pos + 1;
            if (r->pos < upper && cover > lower) {
                bam1_t* b = bam1_init();
                // Queued before it is filled, so the caller's cleanup frees it if toBam throws.
                out.emplace_back(b, r->rg);
                r->toBam(b);
            }
            continue;
        }
        records.emplace_back();
        makeLongReadInfo(r, libraryOf(r), end5Only, records.back());
    }
    // UMI order ignores the score and breaks ties by descending read name.
    groupLongReads(records, coordTol, coordRange, 1, 1, debug, pool);
    ScopedTimer u(umiTimer);
    SingleReadClusterArray clusters;
    buildLongReadClusters(records, clusters);
    std::set<Read*> readSet;
    umi.consensus(PairedReadClusterArray(), clusters, lowerBound, lower, upper, readSet, out, pool);
}
