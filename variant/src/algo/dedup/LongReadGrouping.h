#ifndef ALGO_DEDUP_LONGREADGROUPING_H
#define ALGO_DEDUP_LONGREADGROUPING_H

// Duplicate groups of long reads: reads of one library, mapped state, cell
// barcode and splice structure whose unclipped ends agree within a
// tolerance, directly or through a chain of such reads. One read per group
// survives: the last in LongReadInfoCmp order.

#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "readdata/Contig.h"

class Read;
class UmiContext;
class thread_coop;
struct bam1_t;
struct ReadGroup;

struct LongReadInfo {
    int32_t lib = 0;
    int32_t start = 0;  // unclipped start (the 5' end of a reverse read in five-prime mode)
    int32_t end = 0;    // unclipped end; 0 in five-prime mode
    int32_t score = 0;
    uint8_t spare = 0;
    uint8_t mapped = 0;
    uint8_t dup = 0;
    RefSkips skips;
    Read* read = nullptr;
    const char* cellBarcode = nullptr;  // CB text, null when absent
    int32_t group = -1;
    int32_t rep = -1;
};

// Library, mapped state, cell barcode and skips.
inline bool sameLongReadKey(const LongReadInfo& a, const LongReadInfo& b) {
    return a.lib == b.lib && a.spare == b.spare && a.mapped == b.mapped &&
           dedup_detail::sameTag(a.cellBarcode, b.cellBarcode) && a.skips == b.skips;
}

struct LongReadInfoCmp {
    int32_t byName = 0;
    int32_t umi = 0;
    LongReadInfoCmp(int32_t byName_ = 0, int32_t umi_ = 0) : byName(byName_), umi(umi_) {}
    bool operator()(const LongReadInfo& a, const LongReadInfo& b) const {
        if (a.lib != b.lib) return a.lib < b.lib;
        if (a.spare != b.spare) return a.spare < b.spare;
        if (a.mapped != b.mapped) return a.mapped < b.mapped;
        if (int c = dedup_detail::compareTags(a.cellBarcode, b.cellBarcode)) return c < 0;
        if (!a.skips.empty() || !b.skips.empty()) {
            int c = dedup_detail::compareSkips(a.skips, b.skips);
            if (c) return c < 0;
        }
        if (a.group != b.group) return a.group < b.group;
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end < b.end;
        if (!umi && a.score != b.score) return a.score < b.score;
        if (byName) return strcmp(dedup_detail::readName(a.read), dedup_detail::readName(b.read)) > 0;
        return false;
    }
};

// The record of one read (group -1, not marked).
void makeLongReadInfo(Read* read, int32_t lib, bool end5Only, LongReadInfo& out);

// Sorts the records and marks every record but the survivor of each group;
// with coordTol 0 only equal coordinates group. debug enables the timing
// line of large link sets and the check of coordRange.
void groupLongReads(std::vector<LongReadInfo>& records, int32_t coordTol, int32_t coordRange, int32_t byName,
                    int32_t umi, int32_t debug, thread_coop* pool);

// The digest naming a cluster: CRC-32 over lib, start, end, skips, spare, mapped.
std::string longReadClusterName(const LongReadInfo& first);

// One single cluster per run of equal key and coordinates (or group) of the
// sorted records, named by its first record's digest.
void buildLongReadClusters(const std::vector<LongReadInfo>& sorted, SingleReadClusterArray& out);

// Settings of one window's grouping.
struct LongReadGrouping {
    int32_t coordTol = 4;
    int32_t coordRange = 40;
    bool end5Only = false;
    int32_t debug = 0;
    uint32_t mask = 0x20B04;
    std::vector<int32_t> rgLibrary;  // read-group index to library

    int32_t libraryOf(const Read* read) const;
    // Selects the reads of [lowerBound, upper + coordRange) that reach past
    // lower - coordRange and are not masked, groups them and returns the
    // reads to mark, sorted by address. records is the caller's workspace.
    void markDup(Locus lowerBound, Locus lower, Locus upper, const std::list<Read*>& reads,
                 std::vector<LongReadInfo>& records, std::vector<Read*>& dups, thread_coop* pool) const;
    // UMI mode: only QC-failed and malformed reads stay out of the groups
    // (those starting in [lowerBound, upper) go to out unchanged); the
    // groups go to the UMI context, which appends their records to out.
    void markDupUmi(Locus lowerBound, Locus lower, Locus upper, const std::list<Read*>& reads,
                    std::vector<LongReadInfo>& records, UmiContext& umi,
                    std::vector<std::pair<bam1_t*, const ReadGroup*>>& out, thread_coop* pool) const;
};

#endif
