// Joint segments of the SNP and the CNV segmentation, and their clean-up.
#include <algorithm>
#include <cstdio>
#include <set>

#include "algo/cnv/AllelicFraction.h"

namespace cnv {

namespace {

// One edge of a segment from either segmentation. Once sorted, neighbouring edges enclose the
// stretches that become joint segments.
struct SegmentBoundary {
    std::string contig;
    uint32_t position;
    int source;  // 0 CNV, 1 SNP
    bool isStart;
    const Segment* segment;  // the segment starting here; null at an end
};

// Boundaries of one segmentation: a start that falls on the previous
// segment's end takes that boundary over.
void addBoundaries(const Segments& list, int source, std::vector<SegmentBoundary>& out,
                   std::set<std::string>* labels) {
    std::string previous;
    for (const auto& sp : list.segments) {
        const Segment& seg = *sp;
        // Segments with an empty or negative target range add no boundary.
        if (seg.start < 0 || seg.end <= seg.start) continue;
        const IntervalList::Target* first = list.targets[seg.start];
        const IntervalList::Target* last = list.targets[seg.end - 1];
        const uint32_t s = first->start;
        // A CNV segment runs to the end of its last target, while an SNP segment stops one base
        // past the start of its last site.
        const uint32_t e = source == 0 ? last->end : last->start + 1;
        const std::string contig = first->contig;
        // Touching segments of one list share a boundary: 100-200 and 200-300 give a start at 100,
        // a start at 200 and an end at 300. This relies on the list being in genome order.
        if (!out.empty() && contig == previous && out.back().source == source && out.back().position == s) {
            out.back().isStart = true;
            out.back().segment = &seg;
        } else {
            out.push_back({contig, s, source, true, &seg});
        }
        out.push_back({contig, e, source, false, nullptr});
        // Records the extent of each whole segment, so that the clean-up can tell an original CNV
        // segment from a fragment.
        if (labels) labels->insert(contig + ":" + std::to_string(s) + ":" + std::to_string(e));
        previous = contig;
    }
}

void printRecords(const char* title, const std::vector<ACNVSegment>& records) {
    if (tncnvDebugLevel == 0) return;
    fputs(title, stderr);
    for (size_t k = 0; k < records.size(); ++k)
        fprintf(stderr, "%zu: %s %u -> %u\n", k + 1, records[k].contig.c_str(), records[k].start, records[k].end);
}

// Into which neighbour M goes: the larger weight, a tie drawn.
bool mergeLeft(const AllelicFraction& af, const ACNVSegment& L, const ACNVSegment& M, const ACNVSegment& R) {
    const std::pair<double, double> w = af.neighbourWeights(L, M, R);
    if (w.first > w.second) return true;
    if (w.second > w.first) return false;
    // Reached on equal weights, and also if one is NaN. The generator advances only here, so the
    // number of ties affects later draws.
    return mergeTieRandom.nextBoolean();
}

}  // namespace

// The text must match the labels built in addBoundaries, since the clean-up looks it up in that
// set.
std::string segmentLabel(const ACNVSegment& r, uint32_t start, uint32_t end) {
    return r.contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

// Sweeps over neighbouring boundaries A and B, tracking which CNV and SNP segment covers the
// stretch between them. With a CNV segment 100-500, an SNP segment 200-301 and targets throughout,
// the stretch 100-200 is joined with 200-301, and then 301-500 is added to that piece, leaving one
// record. A second pass removes leftover middle pieces.
std::vector<ACNVSegment> mergeSnpAndCnvSegments(AllelicFraction& af, const Segments& cnv) {
    std::vector<SegmentBoundary> bs;
    std::set<std::string> labels;
    addBoundaries(cnv, 0, bs, &labels);
    if (af.snpSegmentation) addBoundaries(*af.snpSegmentation, 1, bs, nullptr);
    // Boundaries at one position in a fixed order, SNP before CNV: a CNV
    // segment starting where an SNP segment ends then stays a record of its
    // own instead of being folded into the piece before it.
    std::stable_sort(bs.begin(), bs.end(), [](const SegmentBoundary& x, const SegmentBoundary& y) {
        const int c = x.contig.compare(y.contig);
        if (c != 0) return c < 0;
        if (x.position != y.position) return x.position < y.position;
        return x.source > y.source;
    });

    std::vector<ACNVSegment> records;
    const Segment* cnvActive = nullptr;
    const Segment* snpActive = nullptr;
    for (size_t N = 0; N + 1 < bs.size(); ++N) {
        const SegmentBoundary& A = bs[N];
        const SegmentBoundary& B = bs[N + 1];
        // No segment reaches across contigs, so the sweep starts afresh.
        if (A.contig != B.contig) {
            cnvActive = snpActive = nullptr;
            continue;
        }
        const Segment* s;
        // s is the SNP segment covering this stretch. A CNV boundary leaves the earlier one in
        // force, while an SNP boundary replaces it, with null at an end.
        if (A.source == 0) {
            cnvActive = A.segment;
            s = snpActive;
        } else {
            s = A.segment;
        }
        // Two boundaries at one position enclose nothing, so only the active segments are updated.
        // s has to be carried over at a CNV boundary, or the next step would lose the SNP segment.
        if (B.position == A.position) {
            if (B.source == 1) {
                snpActive = B.segment;
            } else {
                cnvActive = B.segment;
                snpActive = s;
            }
            continue;
        }
        if (!cnvActive && !s) {
            snpActive = nullptr;
            continue;
        }
        ACNVSegment J(A.contig, A.position, B.position, cnvActive, s);
        // A stretch can lie inside a segment and still hold no target or site, for example between
        // two targets. It gives no record.
        if (J.numTargets == 0 && J.numSnps == 0) {
            snpActive = s;
            continue;
        }
        if (s) {
            records.push_back(std::move(J));
            snpActive = s;
            continue;
        }
        // A target-only stretch inside a CNV segment.
        if (A.source == 1) {
            // After an SNP segment's end: up to the CNV end it belongs to the
            // piece holding that segment's last site.
            if (B.source == 0 && !B.isStart && !records.empty() && records.back().contig == J.contig)
                records.back() = ACNVSegment::merge(records.back(), J);
            else
                records.push_back(std::move(J));
            snpActive = nullptr;
        } else if (B.source == 1) {
            // Before an SNP segment's start: joined with the stretch up to
            // the next boundary.
            const SegmentBoundary* C = N + 2 < bs.size() ? &bs[N + 2] : nullptr;
            // Without a further stretch on this contig there is nothing to join, so J stands
            // alone.
            if (!C || C->contig != B.contig || C->position == B.position) {
                records.push_back(std::move(J));
                snpActive = nullptr;
            } else {
                ACNVSegment J2(A.contig, B.position, C->position, cnvActive, B.segment);
                records.push_back(ACNVSegment::merge(J, J2));
                // J2 has used up the next stretch, so the index skips it. snpActive must be set by
                // hand, because the skipped step would have done so and a following CNV boundary
                // reads it.
                snpActive = B.segment;
                ++N;
            }
        } else {
            records.push_back(std::move(J));
            snpActive = nullptr;
        }
    }
    printRecords("Merged segments:", records);

    // Removes inner records that have no SNPs and are not a whole CNV segment, by folding each
    // into a neighbour on the same contig. The first and last records are never the middle one.
    for (size_t i = 1; i + 1 < records.size();) {
        ACNVSegment& L = records[i - 1];
        ACNVSegment& M = records[i];
        ACNVSegment& R = records[i + 1];
        if (L.contig != M.contig || M.contig != R.contig || M.numSnps != 0 ||
            labels.count(segmentLabel(M, M.start, M.end))) {
            ++i;
            continue;
        }
        if (mergeLeft(af, L, M, R)) {
            records[i - 1] = ACNVSegment::merge(L, M);
            records.erase(records.begin() + i);
            // Steps back to look at the grown left record again, but not below 1, the first index
            // with a left neighbour.
            i = std::max<size_t>(1, i - 1);
        } else {
            // The grown right record moves to index i after the erase, so i stays and it is
            // examined next.
            records[i + 1] = ACNVSegment::merge(M, R);
            records.erase(records.begin() + i);
        }
    }
    printRecords("Merged segments after removing spurious middles:", records);
    return records;
}

// Folds each segment with fewer than minWidth targets into a neighbour on its contig, changing
// segs in place and returning a copy. If merging adds up the counts, then 5, 1, 2 with minWidth 3
// becomes 8 when the 1 goes left (6, 2, then 8), but 5, 3 when it goes right.
std::vector<ACNVSegment> mergeSmallSegments(AllelicFraction& af, std::vector<ACNVSegment>& segs, int minWidth) {
    for (size_t i = 0; i < segs.size();) {
        const ACNVSegment& M = segs[i];
        if (M.numTargets >= minWidth) {
            ++i;
            continue;
        }
        const bool hasLeft = i > 0 && segs[i - 1].contig == M.contig;
        const bool hasRight = i + 1 < segs.size() && segs[i + 1].contig == M.contig;
        if (hasLeft && hasRight) {
            if (mergeLeft(af, segs[i - 1], M, segs[i + 1])) {
                segs[i - 1] = ACNVSegment::merge(segs[i - 1], M);
                segs.erase(segs.begin() + i);
                // Returns to the merged segment. i cannot wrap, since a left neighbour means i >
                // 0.
                --i;
            } else {
                segs[i + 1] = ACNVSegment::merge(M, segs[i + 1]);
                segs.erase(segs.begin() + i);
            }
        } else if (hasLeft) {
            segs[i - 1] = ACNVSegment::merge(segs[i - 1], M);
            segs.erase(segs.begin() + i);
        } else if (hasRight) {
            segs[i + 1] = ACNVSegment::merge(M, segs[i + 1]);
            segs.erase(segs.begin() + i);
        } else {
            // The only segment on its contig stays, however few targets it has.
            ++i;
        }
    }
    printRecords("After merging small segments:", segs);
    return segs;
}

}  // namespace cnv
