/*
 * Builds joint segment records and maintains their index ranges into the target and site lists.
 * The constructor scans the two given segments for covered members, merge() joins the ranges of
 * two records, and refreshBounds() turns the ranges back into coordinates. The scans stop early,
 * so the lists must be ordered by start.
 */
#include "algo/cnv/ACNVSegment.h"

#include <algorithm>

#include "algo/cnv/Segment.h"
#include "algo/cnv/Segments.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("Cannot merge two segements on two contigs.");

namespace cnv {

namespace {

// The covered members of seg's list in its index range: those for which
// passed() holds are skipped, the first for which beyond() holds ends the scan.
template <class Passed, class Beyond>
void cover(const Segment& seg, Passed passed, Beyond beyond, int& begin, int& end, int& count) {
    // For a record [100, 200) and targets [80, 100), [90, 120), [150, 180), [200, 220) at indices
    // 5 to 8, index 5 is passed, 6 and 7 are covered and 8 ends the scan: begin 6, end 8, count 2.
    // begin must come in as -1, the mark that nothing was found yet.
    const Segments& list = *seg.owner;
    for (int i = seg.start; i < seg.end; ++i) {
        const IntervalList::Target* t = list.targets[i];
        if (passed(*t)) continue;
        if (beyond(*t)) break;
        if (begin < 0) begin = i;
        end = i + 1;
    }
    count = begin < 0 ? 0 : end - begin;
}

// Members between the two ranges count as well: [3, 5) and [7, 9) give [3, 9) with 6 members, not
// 4. An empty side is left out because its -1 bounds would spoil the union.
void joinRange(int lb, int le, int ln, int rb, int re, int rn, int& b, int& e, int& n) {
    if (ln == 0) {
        b = rb, e = re, n = rn;
    } else if (rn == 0) {
        b = lb, e = le, n = ln;
    } else {
        b = lb, e = re, n = re - lb;
    }
}

}  // namespace

ACNVSegment::ACNVSegment(const std::string& contig_, uint32_t start_, uint32_t end_, const Segment* cr,
                         const Segment* snp)
    : contig(contig_), start(start_), end(end_), length(int(end_ - start_)) {
    if (cr && cr->owner) {
        targetList = cr->owner;
        cover(
            *cr, [&](const IntervalList::Target& t) { return t.end <= start; },
            [&](const IntervalList::Target& t) { return t.start >= end; }, targetBegin, targetEnd, numTargets);
    }
    if (snp && snp->owner) {
        snpList = snp->owner;
        cover(
            *snp, [&](const IntervalList::Target& t) { return t.start < start; },
            [&](const IntervalList::Target& t) { return t.start >= end; }, snpBegin, snpEnd, numSnps);
    }
}

ACNVSegment ACNVSegment::merge(const ACNVSegment& left, const ACNVSegment& right) {
    if (left.contig != right.contig) throw RuntimeError(format_error("Cannot merge two segements on two contigs."));
    ACNVSegment m;
    m.contig = left.contig;
    m.start = left.start;
    m.end = right.end;
    m.length = int(m.end - m.start);
    // One list serves both index ranges from here on, so the two records must refer to the same
    // lists.
    m.targetList = left.targetList ? left.targetList : right.targetList;
    m.snpList = left.snpList ? left.snpList : right.snpList;
    joinRange(left.targetBegin, left.targetEnd, left.numTargets, right.targetBegin, right.targetEnd,
              right.numTargets, m.targetBegin, m.targetEnd, m.numTargets);
    joinRange(left.snpBegin, left.snpEnd, left.numSnps, right.snpBegin, right.snpEnd, right.numSnps, m.snpBegin,
              m.snpEnd, m.numSnps);
    return m;
}

void ACNVSegment::refreshBounds() {
    const bool haveTargets = numTargets > 0 && targetList;
    const bool haveSites = numSnps > 0 && snpList;
    if (!haveTargets && !haveSites) return;
    if (!haveTargets) {
        start = snpList->targets[snpBegin]->start;
        end = snpList->targets[snpEnd - 1]->end;
        return;
    }
    // A record [100, 500) whose targets run from 80 to 450 becomes [100, 450); sites running from
    // 120 to 481 then widen it to [100, 481).
    start = std::max<uint32_t>(start, targetList->targets[targetBegin]->start);
    end = std::min<uint32_t>(end, targetList->targets[targetEnd - 1]->end);
    if (haveSites) {
        start = std::min<uint32_t>(start, snpList->targets[snpBegin]->start);
        end = std::max<uint32_t>(end, snpList->targets[snpEnd - 1]->end);
    }
}

}  // namespace cnv
