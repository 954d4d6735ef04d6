/*
 * Cuts reads at their N operators into one record per segment and trims ends that run a short way
 * into an intron shown by reads of the same step. splitReads drives a step: splitRead walks each
 * CIGAR, makePiece builds the records, and the fixer holds the pieces and the junctions seen so
 * far. checkOverhang narrows a piece's keep window, and applyClip turns that window into a new
 * record. Cut parts become hard clips whose length counts reference bases. Reads without N pass
 * through uncopied, so the owned flag tells which reads must be deleted.
 */
#include "algo/rewrite/JunctionSplitter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "readdata/BAMRead.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

namespace rnasplit {

namespace {

// A CIGAR word holds the operator in its low 4 bits and the length above them: 10M is 160, as M is
// 0.
inline int opOf(uint32_t c) { return (int)(c & 0xf); }
inline int lenOf(uint32_t c) { return (int)(c >> 4); }
inline uint32_t makeOp(int op, int len) { return (uint32_t)len << 4 | (uint32_t)op; }
inline bool consumesRef(int op) {
    return op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}
inline bool consumesRead(int op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}
inline bool aligned(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

int leadingClips(const std::vector<uint32_t>& cigar) {
    int n = 0;
    for (uint32_t c : cigar) {
        if (opOf(c) != BAM_CHARD_CLIP && opOf(c) != BAM_CSOFT_CLIP) break;
        n += lenOf(c);
    }
    return n;
}

// Reused by every piece a thread builds: the piece's own read copies it.
struct Scratch {
    bam1_t* b = bam1_init();
    std::vector<char> bases;
    ~Scratch() { bam1_destroy(b); }
};
thread_local Scratch scratch;

} // namespace

void softClipLengths(const Read* read, int& lead, int& trail) {
    lead = trail = 0;
    const int n = read->ncigar;
    int i = 0;
    for (; i < n; ++i) {
        const int op = opOf(read->cigar[i]);
        if (op == BAM_CSOFT_CLIP)
            lead += lenOf(read->cigar[i]);
        else if (op != BAM_CHARD_CLIP)
            break;
    }
    if (i == n) return;
    for (int j = n - 1; j > i; --j) {
        const int op = opOf(read->cigar[j]);
        if (op == BAM_CSOFT_CLIP)
            trail += lenOf(read->cigar[j]);
        else if (op != BAM_CHARD_CLIP)
            break;
    }
}

// The unclipped span includes soft clips but not hard clips: 5S20M3S at 100 gives 95 to 123. The
// keep window begins as that span, with a start below 0 raised to 0.
SplitPiece SplitPiece::make(Read* read, int32_t owned) {
    SplitPiece p;
    int lead, trail;
    softClipLengths(read, lead, trail);
    p.read = read;
    p.owned = owned;
    p.unclippedStart = (int32_t)read->pos - lead;
    p.unclippedEnd = (int32_t)read->end + trail;
    p.keepStart = std::max(0, p.unclippedStart);
    p.keepEnd = p.unclippedEnd;
    p.length = read->len;
    return p;
}

// Turns 10H4N20M into 14H20M and returns 4; a record placed at the gap must move its position by
// that much, or its bases would shift. Without an outer hard clip nothing changes.
int foldClipGaps(std::vector<uint32_t>& cigar) {
    int front = 0;
    if (!cigar.empty() && opOf(cigar[0]) == BAM_CHARD_CLIP) {
        size_t k = 1;
        int add = 0;
        while (k < cigar.size() && (opOf(cigar[k]) == BAM_CDEL || opOf(cigar[k]) == BAM_CREF_SKIP)) add += lenOf(cigar[k++]);
        if (add) {
            cigar[0] = makeOp(BAM_CHARD_CLIP, lenOf(cigar[0]) + add);
            cigar.erase(cigar.begin() + 1, cigar.begin() + k);
            front = add;
        }
    }
    if (cigar.size() >= 2 && opOf(cigar.back()) == BAM_CHARD_CLIP) {
        size_t last = cigar.size() - 1;
        size_t k = last;
        int add = 0;
        while (k > 0 && (opOf(cigar[k - 1]) == BAM_CDEL || opOf(cigar[k - 1]) == BAM_CREF_SKIP)) add += lenOf(cigar[--k]);
        if (add) {
            cigar[last] = makeOp(BAM_CHARD_CLIP, lenOf(cigar[last]) + add);
            cigar.erase(cigar.begin() + k, cigar.begin() + last);
        }
    }
    return front;
}

// The caller owns the returned record. Name, flag, mate fields and aux data are taken over
// unchanged; the base range starts at baseOffset in the source read, and a source without bases
// gives a record without any.
BAMRead* buildPieceRead(const Read* read, int pos, const std::vector<uint32_t>& cigar, int baseOffset, int baseCount) {
    const bam1_t* src = read->bam;
    const uint8_t* aux = src ? bam1_aux(src) : nullptr;
    const int l_aux = src ? (int)(src->data + src->data_len - aux) : 0;
    const char* bases = read->len > 0 ? read->getBases() : nullptr;
    const uint8_t* quals = read->len > 0 ? read->getQuals() : nullptr;
    if (!bases) baseCount = 0;
    const int32_t end = pos + cigar_ref_len((int)cigar.size(), cigar.data());
    bam1_t* b = scratch.b;
    if (bam1_build(b, read->name, (int)strlen(read->name), read->flag, read->tid, pos, end, read->mapq,
                   (int)cigar.size(), cigar.data(), read->mtid, read->mpos, read->isize, baseCount,
                   bases ? bases + baseOffset : nullptr, quals ? quals + baseOffset : nullptr, l_aux, aux) < 0)
        throw std::bad_alloc();
    b->end = end;
    BAMRead* r = new BAMRead(b, read->rg, 0);
    r->index = read->index;
    r->contigs = read->contigs;
    return r;
}

// One walk sums the reference and read lengths before firstOp and before endOp. For 5S10M50N20M at
// 100, operators [3, 4) give refStart 160 and bases [15, 35); the clip is 10 + 50 + 5, so the
// record is 65H20M.
BAMRead* makePiece(const Read* read, int firstOp, int endOp) {
    int64_t refStart = read->pos, refEnd = read->pos;
    int baseStart = 0, baseEnd = 0;
    for (int i = 0; i < endOp; ++i) {
        const int op = opOf(read->cigar[i]), len = lenOf(read->cigar[i]);
        if (consumesRef(op)) {
            if (i < firstOp) refStart += len;
            refEnd += len;
        }
        if (consumesRead(op)) {
            if (i < firstOp) baseStart += len;
            baseEnd += len;
        }
    }
    int lead, trail;
    softClipLengths(read, lead, trail);
    std::vector<uint32_t> cigar;
    cigar.reserve(endOp - firstOp + 2);
    if (firstOp > 0) {
        const int64_t h = refStart - read->pos + lead;
        if (h > 0) cigar.push_back(makeOp(BAM_CHARD_CLIP, (int)h));
    }
    cigar.insert(cigar.end(), read->cigar + firstOp, read->cigar + endOp);
    // Operators [0, 2) of that read end at 110 and the read at 180, hence 5S10M70H. If the N at
    // endOp is the last operator, no clip is added.
    if (endOp < read->ncigar - 1) {
        const int64_t h = (int64_t)read->end + trail - refEnd;
        if (h > 0) cigar.push_back(makeOp(BAM_CHARD_CLIP, (int)h));
    }
    const int r = foldClipGaps(cigar);
    return buildPieceRead(read, (int)(refStart + r), cigar, baseStart, baseEnd - baseStart);
}

// Cuts F bases from the front and B from the back, both measured in unclipped coordinates. 5S20M
// at 100 with keepStart 108 has F = 13: the soft clip and 8 M bases go, leaving 13H12M at 108. An
// empty window, or one that cuts nothing, returns the read itself, so callers must compare
// pointers before they delete.
Read* SplitPiece::clipToWindow() const {
    if (keepStart >= keepEnd) return read;
    if (keepEnd == unclippedEnd && (keepStart == unclippedStart || (unclippedStart < 0 && keepStart == 0))) return read;
    const int n = length;
    const int F = (unclippedStart < 0 && keepStart == 0) ? 0 : keepStart - unclippedStart;
    const int B = unclippedEnd - keepEnd;
    const int stop = n - B;
    const uint32_t* old = read->cigar;
    const int nOld = read->ncigar;
    int oldLeadH = 0, oldTrailH = 0;
    if (nOld > 0 && opOf(old[0]) == BAM_CHARD_CLIP) oldLeadH = lenOf(old[0]);
    if (nOld >= 2 && opOf(old[nOld - 1]) == BAM_CHARD_CLIP) oldTrailH = lenOf(old[nOld - 1]);
    const bool front = F > 0 || oldLeadH > 0 || (nOld > 0 && opOf(old[0]) == BAM_CHARD_CLIP);
    int frontLen = F + oldLeadH, backLen = B + oldTrailH;
    std::vector<uint32_t> body;
    int a = 0;
    for (int i = 0; i < nOld; ++i) {
        const int op = opOf(old[i]), len = lenOf(old[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (consumesRead(op)) {
            const int lo = std::max(a, F), hi = std::min(a + len, stop);
            if (hi > lo) body.push_back(makeOp(op, hi - lo));
            // Clips count reference bases, so cut insertions are subtracted and cut gaps added.
            // With F = 8, 5M2I20M becomes 6H19M and 5M3D20M becomes 11H17M.
            if (op == BAM_CINS) {
                frontLen -= std::max(0, std::min(a + len, F) - a);
                backLen -= std::max(0, a + len - std::max(a, stop));
            }
            a += len;
        } else if (op == BAM_CDEL || op == BAM_CPAD || op == BAM_CREF_SKIP) {
            if (F <= a && a < stop)
                body.push_back(old[i]);
            else if (op != BAM_CPAD)
                (a < F ? frontLen : backLen) += len;
        }
    }
    std::vector<uint32_t> cigar;
    cigar.reserve(body.size() + 2);
    if (front && frontLen > 0) cigar.push_back(makeOp(BAM_CHARD_CLIP, frontLen));
    cigar.insert(cigar.end(), body.begin(), body.end());
    if (backLen > 0) cigar.push_back(makeOp(BAM_CHARD_CLIP, backLen));
    foldClipGaps(cigar);
    int pos = (int)read->pos;
    if (F > 0) {
        std::vector<uint32_t> oldCigar(old, old + nOld);
        // Taken after the fold, so that gaps merged into the front clip move the position as well.
        pos += leadingClips(cigar) - leadingClips(oldCigar);
    }
    return buildPieceRead(read, pos, cigar, F, stop - F);
}

// The old read is the source of the copy, so it is deleted only once the copy exists, and only if
// owned. The window's end is saved first because make sets a new one.
void SplitPiece::applyClip() {
    Read* r = clipToWindow();
    if (r == read) return;
    if (owned) delete read;
    const int32_t keptEnd = keepEnd;
    *this = make(r, 1);
    keepEnd = keptEnd;
}

// ---------------------------------------------------------------------------

void OverhangFixer::reset(int32_t maxBases, int32_t maxMismatches, const char* reference, int32_t refStart,
                          int32_t refEnd) {
    maxBases_ = maxBases;
    maxMismatches_ = maxMismatches;
    ref_ = reference;
    refStart_ = refStart;
    refEnd_ = refEnd;
    byStart_.clear();
    byEnd_.clear();
    known_ = 0;
    pieces.clear();
}

// Checks the piece against the junctions known so far, while addJunction checks a new junction
// against the stored pieces, so read order does not hide a pair. An intron that the piece
// overhangs has its start or end inside the piece, which is why both indexes are searched.
void OverhangFixer::addPiece(const SplitPiece& piece) {
    SplitPiece p = piece;
    const int32_t us = p.unclippedStart, ue = p.unclippedEnd;
    near_.clear();
    for (auto it = byStart_.lower_bound(us - 1); it != byStart_.end() && it->first <= ue + 1; ++it)
        for (const Junction& j : it->second)
            if (us < j.end && j.start < ue) near_.push_back(j);
    for (auto it = byEnd_.lower_bound(us - 1); it != byEnd_.end() && it->first <= ue + 1; ++it)
        for (const Junction& j : it->second)
            if (us < j.end && j.start < ue) near_.push_back(j);
    // A junction with both ends inside the piece was found twice. The order matters too, as each
    // clip changes the piece for the next check.
    std::sort(near_.begin(), near_.end());
    near_.erase(std::unique(near_.begin(), near_.end(),
                            [](const Junction& x, const Junction& y) { return !(x < y) && !(y < x); }),
                near_.end());
    for (const Junction& j : near_) checkOverhang(j, p);
    pieces.push_back(p);
}

void OverhangFixer::addJunction(const Junction& j) {
    std::set<Junction>& atStart = byStart_[j.start];
    if (atStart.count(j)) return;
    for (SplitPiece& p : pieces) checkOverhang(j, p);
    atStart.insert(j);
    byEnd_[j.end].insert(j);
    ++known_;
}

// For a piece from 100 to 150, the intron [140, 500) gives a right overhang of 10 bases and [20,
// 110) a left one of 10. Pieces that span the intron, lie inside it or just touch its edge stay as
// they are.
void OverhangFixer::checkOverhang(const Junction& j, SplitPiece& piece) {
    const int32_t us = piece.unclippedStart, ue = piece.unclippedEnd, s = j.start, e = j.end;
    const int32_t n = piece.length;
    int32_t len;
    bool right;
    if (us < s && s < ue && ue < e) {
        right = true;
        len = ue - s;
    } else if (s < us && us < e && e < ue) {
        right = false;
        len = e - us;
    } else {
        return;
    }
    // At most half the read may go: with 30 bases the limit is 15, even if maxBases_ is 40.
    if (len > maxBases_ || len > n / 2) return;
    const int32_t from = right ? ue - len : us;
    if (!ref_ || from < refStart_ || from + len > refEnd_) return;
    const char* bases = piece.read->getBases();
    if (!bases) return;
    const char* readPart = right ? bases + (n - len) : bases;
    const char* refPart = ref_ + (from - refStart_);
    int k = 0;
    for (int32_t i = 0; i < len; ++i) k += readPart[i] != refPart[i];
    // The second test is stricter for tiny overhangs: with maxMismatches_ at 1, one mismatch clips
    // 1 or 2 bases, but 3 or more bases need two.
    if (!(k > maxMismatches_ || k >= (len + 1) / 2)) return;
    if (right) {
        piece.keepStart = std::max(piece.keepStart, 0);
        piece.keepEnd = std::min(piece.keepEnd, s);
    } else {
        piece.keepStart = std::max(piece.keepStart, e);
    }
    // Applied at once, so the next junction is checked against the shortened piece.
    piece.applyClip();
}

// ---------------------------------------------------------------------------

void splitRead(Read* read, std::vector<SplitPiece>& queue, Locus windowStart, Locus windowEnd, OverhangFixer* fixer) {
    auto add = [&](Read* r, int32_t owned) {
        if (fixer)
            fixer->addPiece(SplitPiece::make(r, owned));
        else
            queue.push_back(SplitPiece::make(r, owned));
    };
    const int n = read->ncigar;
    bool hasN = false;
    for (int i = 0; i < n && !hasN; ++i) hasN = opOf(read->cigar[i]) == BAM_CREF_SKIP;
    // The read itself is passed on as not owned, without a window test.
    if (!hasN) {
        add(read, 0);
        return;
    }
    const int64_t w0 = windowStart, w1 = windowEnd;
    // A segment without any aligned operator (a CIGAR that starts or ends
    // with N) would make a record of clips only: no piece for it.
    auto segment = [&](int64_t c, int64_t g, int first, int endOp) {
        if (!(c < w1 && w0 < g)) return;
        bool any = false;
        for (int i = first; i < endOp && !any; ++i) any = aligned(opOf(read->cigar[i]));
        if (any) add(makePiece(read, first, endOp), 1);
    };
    // c and g bound the current segment on the reference; f is the N before it. 10M50N20M at 100
    // gives [100, 110), the junction [110, 160) and [160, 180).
    int64_t g = read->pos, c = read->pos;
    int f = -1;
    for (int m = 0; m < n; ++m) {
        const int op = opOf(read->cigar[m]), len = lenOf(read->cigar[m]);
        if (op == BAM_CREF_SKIP) {
            segment(c, g, f + 1, m);
            f = m;
            if (fixer && w0 < g + len && g < w1) fixer->addJunction(Junction{(int32_t)g, (int32_t)(g + len)});
            c = g = g + len;
        } else if (consumesRef(op)) {
            g += len;
        }
    }
    segment(c, g, f + 1, n);
}

void splitReads(const StepSplit& params, OverhangFixer& fixer, Locus procStart, Locus procEnd, Locus keepFrom,
                const std::list<Read*>& reads, std::vector<OutputRead>& out, int32_t& pieceCount,
                int32_t& junctionCount) {
    fixer.reset(params.maxBases, params.maxMismatches, params.reference, params.refStart, params.refEnd);
    const Locus ra = (Locus)params.readahead;
    const Locus w0 = ra > procStart ? 0 : procStart - ra;
    const Locus w1 = (Locus)std::min<int64_t>((int64_t)procEnd + ra, Interval::kContigEnd);
    OverhangFixer* f = params.ignoreOverhang ? nullptr : &fixer;
    std::vector<SplitPiece>& local = fixer.stepPieces;
    local.clear();
    for (Read* r : reads) splitRead(r, local, w0, w1, f);
    pieceCount = f ? (int32_t)fixer.pieces.size() : 0;
    junctionCount = f ? (int32_t)fixer.junctionCount() : 0;
    // Pieces are taken over only after the last read, since its junctions can still clip the first
    // piece.
    if (f) {
        for (SplitPiece& p : fixer.pieces) local.push_back(p);
        fixer.pieces.clear();
    }
    out.clear();
    out.reserve(local.size());
    for (SplitPiece& p : local) {
        p.applyClip();
        const Read* r = p.read;
        // A record covering no reference base counts as one base long, or it would be dropped at
        // pos == keepFrom.
        const Locus end = r->end == r->pos ? r->pos + 1 : r->end;
        if (keepFrom < end && r->pos < procEnd)
            out.push_back(OutputRead{p.read, p.owned});
        else if (p.owned)
            delete p.read;
    }
    // Splitting and clipping move positions, so the input order no longer holds; equal records
    // keep their order.
    std::stable_sort(out.begin(), out.end(), [](const OutputRead& a, const OutputRead& b) {
        return bam1_compare(a.read->bam, b.read->bam, 2) < 0;
    });
}

} // namespace rnasplit
