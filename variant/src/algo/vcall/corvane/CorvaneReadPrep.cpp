/*
 * Cleans the read clips of one region before assembly by moving their ends, splitting them where a
 * long insertion sits, and keeping them sorted. A clip pairs a range of read offsets (soff, eoff)
 * with a range of reference positions (sloc, eloc), and both are moved together. Clips can point
 * at their mates inside the same vector, so both cleaning functions finish through
 * sortClipsKeepingLinks, which rewrites those pointers. Working buffers are kept per thread and
 * reused from call to call.
 */
#include "algo/vcall/corvane/CorvaneReadPrep.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <numeric>

#include "base/AsciiCase.h"
#include "readdata/Read.h"

namespace {

// A stretch of one repeated reference base, from start up to but not including end.
struct Run {
    Locus start, end;
};

// The reference position of every read offset that the clip compares: the
// aligned bases and the soft-clipped ones as if aligned next to the
// alignment; insertions are not compared. f(offset, position).
template <class F>
void forEachComparedBase(const Read& r, F&& f) {
    // A CIGAR word holds the operation in its low 4 bits and the length above them, so 10M is 160.
    // With the alignment at 100, a leading 5S is laid over 95 to 99, and a 5S after 10M over 110
    // to 114. Hard clips and padding move neither counter.
    int64_t ref = int64_t(r.pos);
    int q = 0;
    bool aligned = false;
    for (int i = 0; i < r.ncigar; ++i) {
        const int op = int(r.cigar[i] & 0xf), len = int(r.cigar[i] >> 4);
        switch (op) {
        case 0: case 7: case 8:  // M = X
            aligned = true;
            for (int k = 0; k < len; ++k) f(q + k, ref + k);
            q += len;
            ref += len;
            break;
        case 1:  // I
            q += len;
            break;
        case 2: case 3:  // D N
            ref += len;
            break;
        case 4:  // S: before the first aligned base or after the last
            if (!aligned) {
                for (int k = 0; k < len; ++k) f(q + k, ref - len + k);
            } else {
                for (int k = 0; k < len; ++k) f(q + k, ref + k);
            }
            q += len;
            break;
        default:
            break;
        }
    }
}

// Buffers of one thread's clip cleaning, kept from region to region so that
// a warm thread allocates nothing per clip.
struct Scratch {
    std::vector<Run> runs;
    std::vector<std::pair<int, Locus>> hits;  // counted mismatches: read offset, position
    std::vector<size_t> order, placeOf;
    std::vector<ReadClip> sorted, added;
    std::vector<ptrdiff_t> mateAt;
};

// The functions share this object even when one calls another. sortClipsKeepingLinks uses order,
// placeOf and sorted, which its callers here do not touch; keep the sets apart when adding a
// buffer.
Scratch& scratch() {
    static thread_local Scratch s;
    return s;
}

}  // namespace

// Sorts indices first, so that the old place of a clip is still known when links are rewritten. If
// the order is 2, 0, 1, then placeOf is 1, 2, 0, and a link to old clip 0 becomes a link to clip
// 1. A mate pointer must point into this same vector, because its old index comes from pointer
// subtraction.
void sortClipsKeepingLinks(std::vector<ReadClip>& clips) {
    Scratch& s = scratch();
    std::vector<size_t>& order = s.order;
    order.resize(clips.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Ties keep their order (std::stable_sort would take a buffer per call).
    std::sort(order.begin(), order.end(), [&clips](size_t a, size_t b) {
        if (clipLess(clips[a], clips[b])) return true;
        return !clipLess(clips[b], clips[a]) && a < b;
    });
    s.placeOf.resize(clips.size());
    for (size_t i = 0; i < order.size(); ++i) s.placeOf[order[i]] = i;
    s.sorted.clear();
    for (size_t i : order) s.sorted.push_back(clips[i]);
    // Copied back rather than swapped: the caller's vector keeps its room.
    for (ReadClip& c : s.sorted)
        if (c.mate) c.mate = &clips[s.placeOf[size_t(c.mate - clips.data())]];
    std::copy(s.sorted.begin(), s.sorted.end(), clips.begin());
}

// Cuts the part of a read sequenced after a homopolymer when it disagrees with the reference too
// often. For each clip it picks the run with the longest overlap, counts mismatches beyond it in
// sequencing direction, and cuts at the mismatch nearest the run once there are minMismatches of
// them. Clips without an overlapping run, or without bases or qualities, stay as they are.
void clipStrErrors(std::vector<ReadClip>& clips, int minMismatches, int minQual, const std::vector<char>& ref,
                   Locus refStart, const std::vector<Locus>* known) {
    Scratch& scr = scratch();
    std::vector<Run>& runs = scr.runs;
    runs.clear();
    const size_t n = ref.size();
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && ref[j] == ref[i]) ++j;
        if (j - i >= size_t(kMinStrRun)) {
            runs.push_back(Run{refStart + Locus(i), refStart + Locus(j)});
            i = j;
        } else {
            // Stepping by one after a short run is enough: what remains of it is shorter still and
            // cannot qualify.
            ++i;
        }
    }
    if (runs.empty()) return;
    const int64_t refEnd = int64_t(refStart) + int64_t(n);
    bool changed = false;
    std::vector<std::pair<int, Locus>>& hits = scr.hits;
    for (ReadClip& c : clips) {
        const bool reverse = c.read->flag & 0x10;
        const Run* best = nullptr;
        Locus bestLen = 0;
        for (const Run& run : runs) {
            const Locus b = std::max(run.start, c.sloc), e = std::min(run.end, c.eloc);
            if (b >= e) continue;
            // Runs come in ascending order, so on equal overlap a forward read takes the later run
            // and a reverse read keeps the earlier one. Either way the smaller part of the clip is
            // examined.
            if (!best || e - b > bestLen || (e - b == bestLen && !reverse)) {
                best = &run;
                bestLen = e - b;
            }
        }
        if (!best) continue;
        const Locus ovStart = std::max(best->start, c.sloc), ovEnd = std::min(best->end, c.eloc);
        // Forward reads are checked from the end of the run to the clip's end, reverse reads from
        // the clip's start to the start of the run, since a reverse read was sequenced towards
        // lower positions.
        const int64_t from = reverse ? int64_t(c.sloc) : int64_t(ovEnd);
        const int64_t to = reverse ? int64_t(ovStart) : int64_t(c.eloc);
        const char* bases = c.read->getBases();
        const uint8_t* quals = c.read->getQuals();
        if (!bases || !quals) continue;
        hits.clear();
        forEachComparedBase(*c.read, [&](int off, int64_t pos) {
            if (off < c.soff || off >= c.eoff || pos < from || pos >= to || pos < int64_t(refStart) || pos >= refEnd)
                return;
            // Strictly above minQual: with a limit of 6, a base of quality 6 is ignored and one of
            // quality 7 counts.
            if (int(quals[off]) <= minQual) return;
            if (upper_ascii(bases[off]) != upper_ascii(ref[size_t(pos - int64_t(refStart))]))
                hits.emplace_back(off, Locus(pos));
        });
        if (int(hits.size()) < minMismatches) continue;
        // Hits are in ascending read order, so the one nearest the run is the first for a forward
        // read and the last for a reverse one. With a forward run ending at 120 and mismatches at
        // 123, 130 and 134, the clip now ends at 123.
        const std::pair<int, Locus> edge = reverse ? hits.back() : hits.front();
        if (known) {
            // Reads ending in a known variant keep it.
            const int64_t lo = reverse ? int64_t(c.sloc) - 1 : int64_t(edge.second) - 1;
            const int64_t hi = reverse ? int64_t(edge.second) : int64_t(c.eloc);
            // The binary search needs known in ascending order. For a forward cut at 123 in a clip
            // ending at 140, a known position from 122 to 140 leaves the clip uncut.
            auto it = std::lower_bound(known->begin(), known->end(), Locus(std::max<int64_t>(lo, 0)));
            if (it != known->end() && int64_t(*it) <= hi) continue;
        }
        if (reverse) {
            c.soff = edge.first;
            c.sloc = edge.second;
        } else {
            c.eoff = edge.first;
            c.eloc = edge.second;
        }
        assert(c.sloc <= c.eloc && c.soff <= c.eoff && "c.sloc <= c.eloc && c.soff <= c.eoff");
        changed = true;
    }
    if (changed) sortClipsKeepingLinks(clips);
}

namespace {

// Read offset and reference position of the ends of the deletion (op D)
// that ends at (starts at) pos; false when there is none.
bool deletionEndingAt(const Read& r, Locus pos, int& offset) {
    // A deletion uses no read bases, so the offset found is that of the first base after it. For a
    // read at 100 with 10M5D10M, position 115 matches and gives offset 10.
    int64_t ref = int64_t(r.pos);
    int q = 0;
    for (int i = 0; i < r.ncigar; ++i) {
        const int op = int(r.cigar[i] & 0xf), len = int(r.cigar[i] >> 4);
        if (op == 2 && ref + len == int64_t(pos)) {
            offset = q;
            return true;
        }
        if (op == 0 || op == 7 || op == 8 || op == 1 || op == 4) q += len;
        if (op == 0 || op == 7 || op == 8 || op == 2 || op == 3) ref += len;
    }
    return false;
}

// For the same 10M5D10M read at 100, position 110 matches and gives offset 10 and end 115.
bool deletionStartingAt(const Read& r, Locus pos, int& offset, Locus& end) {
    int64_t ref = int64_t(r.pos);
    int q = 0;
    for (int i = 0; i < r.ncigar; ++i) {
        const int op = int(r.cigar[i] & 0xf), len = int(r.cigar[i] >> 4);
        if (op == 2 && ref == int64_t(pos)) {
            offset = q;
            end = Locus(ref + len);
            return true;
        }
        if (op == 0 || op == 7 || op == 8 || op == 1 || op == 4) q += len;
        if (op == 0 || op == 7 || op == 8 || op == 2 || op == 3) ref += len;
    }
    return false;
}

}  // namespace

// Shortens long soft clips to the h bases next to the alignment, splits a clip at an insertion
// longer than 2h, and stretches a clip whose edge lies at a deletion. Linked clips are skipped.
// New pieces collect in added, so the vector does not grow, and references into it hold, while the
// loop runs.
void trimLargeInserts(std::vector<ReadClip>& clips, Locus a, Locus e, int h) {
    if (h < 0) return;
    bool changed = false;
    const size_t original = clips.size();
    Scratch& scr = scratch();
    std::vector<ReadClip>& added = scr.added;
    added.clear();
    for (size_t ci = 0; ci < original; ++ci) {
        if (clips[ci].mate) continue;
        const Read& r = *clips[ci].read;
        // Soft clips and insertions, in read order.
        int64_t ref = int64_t(r.pos);
        int q = 0;
        bool aligned = false;
        for (int i = 0; i < r.ncigar; ++i) {
            ReadClip& c = clips[ci];
            const int op = int(r.cigar[i] & 0xf), len = int(r.cigar[i] >> 4);
            if (op == 4 && len > h) {
                if (!aligned) {
                    // For a leading 50S with h of 10 and soff at 0, soff and sloc both move up by
                    // 40. The clamps keep the new offset inside the clip.
                    const int keep = std::min(std::max(c.soff, len - h), c.eoff);
                    if (keep != c.soff) {
                        c.sloc = std::min(c.eloc, Locus(int64_t(c.sloc) + (keep - c.soff)));
                        c.soff = keep;
                        changed = true;
                    }
                } else {
                    // For a trailing 50S that starts at offset 100 with h of 10, eoff drops from
                    // 150 to 110 and eloc by the same 40, though not below sloc.
                    const int keep = std::max(std::min(c.eoff, q + h), c.soff);
                    if (keep != c.eoff) {
                        c.eloc = Locus(std::max<int64_t>(int64_t(c.sloc), int64_t(c.eloc) - (c.eoff - keep)));
                        c.eoff = keep;
                        changed = true;
                    }
                }
            } else if (op == 1 && len > 2 * h && q >= c.soff && q + len <= c.eoff) {
                const Locus at = Locus(ref);  // the insertion lies before this position
                // The left piece is copied before c changes; c goes on as the right piece, so
                // later operations of the read act on it. With 50 bases inserted at offset 60
                // before position 200 and h of 10, the left piece ends at offset 70 and eloc 210,
                // and the right one starts at offset 100 and sloc 190. The 30 bases between are
                // dropped, and end and start meet at 200.
                ReadClip left = c;
                left.eoff = q + h;
                left.end = at;
                left.eloc = at + Locus(h);
                // Limits the step back to the positions available, so sloc does not go below 0.
                const int g = std::min<int64_t>(h, int64_t(at));
                c.soff = q + len - g;
                c.sloc = at - Locus(g);
                c.start = at;
                added.push_back(left);
                changed = true;
            }
            if (op == 0 || op == 7 || op == 8) aligned = true;
            if (op == 0 || op == 7 || op == 8 || op == 1 || op == 4) q += len;
            if (op == 0 || op == 7 || op == 8 || op == 2 || op == 3) ref += len;
        }
        ReadClip& c = clips[ci];
        int off = 0;
        // A clip that starts where a deletion ends takes in up to h bases from before the
        // deletion, laid over the deleted positions. With sloc 500, offset 80 and h of 10, soff
        // becomes 70 and sloc 490, while start is set to 500.
        if (a < c.sloc && c.start <= a && Locus(h) < c.sloc && h < c.soff && deletionEndingAt(r, c.sloc, off)) {
            const int g = std::min<int64_t>(std::min(h, off), int64_t(c.sloc));
            const Locus old = c.sloc;
            c.soff = off - g;
            c.sloc -= Locus(g);
            c.start = old;
            changed = true;
        }
        Locus delEnd = 0;
        // The mirror case asks for more than h read bases after the clip and a deletion longer
        // than h.
        if (c.eloc < e && c.end >= e && c.eoff + h < r.len && deletionStartingAt(r, c.eloc, off, delEnd) &&
            delEnd > c.eloc + Locus(h)) {
            const int g = std::min(h, r.len - off);
            const Locus old = c.eloc;
            c.eoff = off + g;
            c.eloc = delEnd + Locus(g);
            c.end = old;
            changed = true;
        }
    }
    if (!changed) return;
    if (!added.empty()) {
        // Appending may move the clips: links are kept as indices meanwhile.
        std::vector<ptrdiff_t>& mateAt = scr.mateAt;
        mateAt.assign(original, -1);
        for (size_t i = 0; i < original; ++i)
            if (clips[i].mate) mateAt[i] = clips[i].mate - clips.data();
        clips.insert(clips.end(), added.begin(), added.end());
        // Only the original clips need relinking: the added pieces were copied from clips without
        // a mate.
        for (size_t i = 0; i < original; ++i)
            if (mateAt[i] >= 0) clips[i].mate = &clips[size_t(mateAt[i])];
    }
    // Moved starts and appended pieces break the order, so the clips are sorted again, with the
    // links already valid in the grown vector.
    sortClipsKeepingLinks(clips);
}
