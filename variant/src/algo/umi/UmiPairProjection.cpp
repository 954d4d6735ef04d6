/*
 * Rewrites the alignments of paired reads so that an indel seen in one mate also appears in the
 * other, where the other's bases support it. Each read's CIGAR is first reduced to a map of indels
 * and clips by reference position; bases around a candidate indel are then compared between the
 * mates, and an accepted event is turned into a new CIGAR on a copy of the read. The driver works
 * in two passes: the first needs agreement across the pairs and looks at clipped ends, the second
 * judges each pair by itself and sees the first pass's results. Input reads are not altered: pairs
 * are repointed to the copies, which are also appended to an output list. Scratch maps, CIGAR
 * buffers and spare reads are kept per thread.
 */
#include "algo/umi/UmiPairProjection.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/umi/UmiParam.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace {

constexpr Locus kNoEnd = UINT32_MAX;
// Includes soft clips, so a walk with this mask can account for the read's clipped bases too;
// read_offset_at uses a narrower mask without them.
constexpr int kSegments = Read::SNP | Read::INS | Read::DEL | Read::SOFTCLIP;

// BAM layout: length in the upper 28 bits, operation in the low 4, so 5S (operation 4) is 5 << 4 |
// 4 = 84.
inline uint32_t pack(uint32_t len, uint32_t op) { return len << 4 | op; }

// A CIGAR under construction; equal neighbours merge, empty ops vanish.
struct CigarBuilder {
    // Borrowed, not owned: the builder empties the caller's vector on construction and writes
    // straight into it, so the vector must outlive the builder.
    std::vector<uint32_t>& ops;
    explicit CigarBuilder(std::vector<uint32_t>& v) : ops(v) { ops.clear(); }
    void add(int len, int op) {
        if (len <= 0) return;
        if (!ops.empty() && (int)(ops.back() & 0xf) == op)
            ops.back() += (uint32_t)len << 4;
        else
            ops.push_back(pack((uint32_t)len, (uint32_t)op));
    }
    // Used when the number of unplaced leading bases is known only after the rest of the head has
    // been built. Merging with the front element keeps two clips from standing side by side.
    void addFront(int len, int op) {
        if (len <= 0) return;
        if (!ops.empty() && (int)(ops.front() & 0xf) == op)
            ops.front() += (uint32_t)len << 4;
        else
            ops.insert(ops.begin(), pack((uint32_t)len, (uint32_t)op));
    }
};

// The BAM op of an alignment segment: M, =, X as M.
int segOp(char letter) {
    switch (letter) {
    case 'I': return BAM_CINS;
    case 'D': return BAM_CDEL;
    case 'S': return BAM_CSOFT_CLIP;
    default: return BAM_CMATCH;
    }
}

// The map holds only indels and soft clips, so this asks whether the read already has an indel of
// its own starting at t. A clip there does not block a projection.
bool hasOtherThanClipAt(const ReadEventMap& m, uint32_t t) {
    auto it = m.find(t);
    return it != m.end() && it->second.op != BAM_CSOFT_CLIP;
}

// Forward, the comparison starts at ia and ib themselves; backward, it starts one base before
// them, so with ia = 10 and l = 3 it looks at offsets 9, 8 and 7. The offsets thus act as a
// boundary between bases, and callers must keep l within both reads, as nothing is checked here.
int mismatches(const char* a, int ia, const char* b, int ib, int l, int dir) {
    int n = 0;
    for (int k = dir > 0 ? 0 : 1; dir > 0 ? k < l : k <= l; ++k) {
        const int x = dir > 0 ? ia + k : ia - k, y = dir > 0 ? ib + k : ib - k;
        n += a[x] != b[y];
    }
    return n;
}

char opLetter(int op) { return op == 1 ? 'I' : 'D'; }

// The event codes of ProjectionEvent from BAM ops and back.
int eventOp(int bamOp) { return bamOp == BAM_CINS ? 1 : 2; }

}  // namespace

// Keys are reference positions, values hold the operation, its length and the read offset where it
// starts. For 5S10M2D5M at position 100 the map gets 100: 5S at offset 0 and 110: 2D at offset 15.
// A trailing clip is keyed by the position just past the last aligned base.
void collect_read_events(const Read& read, ReadEventMap& map) {
    map.clear();
    uint32_t r = read.pos;
    int q = 0;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = (int)(read.cigar[i] & 0xf);
        const int len = (int)(read.cigar[i] >> 4);
        switch (op) {
        case BAM_CINS:
        case BAM_CSOFT_CLIP:
            // Neither operation advances the reference, so a clip followed directly by an
            // insertion shares its key and the later one replaces it. Such a read no longer counts
            // as starting with a clip in leadingEvents.
            map[r] = ReadEvent{op, len, q};
            q += len;
            break;
        case BAM_CDEL:
            map[r] = ReadEvent{op, len, q};
            r += len;
            break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            r += len;
            q += len;
            break;
        case BAM_CREF_SKIP:
            r += len;
            break;
        default:
            break;
        }
    }
}

// The first segment must start exactly at p, otherwise the result is -1, which callers take as
// "cannot project here".
int read_offset_at(const Read& read, Locus p) {
    Read::AlignIter it;
    read.initAlignIter(it, p, kNoEnd, Read::SNP | Read::INS | Read::DEL);
    if (!read.nextAlignIter(it)) return -1;
    return it.rbeg == p ? it.qbeg : -1;
}

namespace {

// Reads given back on this thread, freed with it.
struct SpareCopies {
    std::vector<BAMRead*> reads;
    // Matches the limit in give_back_read_copy, so handing a read back does not make the list grow
    // its storage.
    SpareCopies() { reads.reserve(1024); }
    ~SpareCopies() {
        for (BAMRead* r : reads) delete r;
    }
};

SpareCopies& spareCopies() {
    static thread_local SpareCopies s;
    return s;
}

}  // namespace

// The bases, qualities, flags and mate fields come from the read; only the CIGAR and the two ends
// change. The shifts are relative to the read's present start and end, so the caller must derive
// them from the new CIGAR's reference length. A spare read is refilled when there is one, which
// saves an allocation.
BAMRead* copy_read_with_cigar(const Read& read, const uint32_t* cigar, int n, int startShift, int endShift) {
    static thread_local bam1_t* scratch = nullptr;
    if (!scratch) scratch = bam1_init();
    const bam1_t* src = read.bam;
    const int start = (int)read.pos + startShift;
    const int end = (int)read.end + endShift;
    const uint8_t* aux = src ? bam1_aux(src) : nullptr;
    const int lAux = src ? src->l_aux : 0;
    const char* name = read.name ? read.name : "";
    // A negative result is reported as an exception, so callers of this function need not test for
    // null.
    if (bam1_build(scratch, name, (int)strlen(name), read.flag, read.tid, start, end, read.mapq, n, cigar, read.mtid,
                   read.mpos, read.isize, read.len, read.getBases(), read.getQuals(), lAux, aux) < 0)
        throw std::bad_alloc();
    scratch->end = end;
    std::vector<BAMRead*>& spare = spareCopies().reads;
    if (spare.empty()) return new BAMRead(scratch, read.rg, 0);
    BAMRead* r = spare.back();
    spare.pop_back();
    r->reset(scratch, read.rg, 0);
    return r;
}

// Takes ownership: the read may be refilled by the next copy made on this thread, or is deleted at
// once when 1024 are already waiting. The caller must not use it afterwards. Null is ignored.
void give_back_read_copy(BAMRead* r) {
    if (!r) return;
    std::vector<BAMRead*>& spare = spareCopies().reads;
    if (spare.size() >= 1024) {
        delete r;
        return;
    }
    spare.push_back(r);
}

// Builds R's new CIGAR around the event at reference position x. With side > 0, R keeps its
// alignment before x and follows M's after the event; with side < 0, it follows M's before the
// event and keeps its own after. Null means that the position could not be found in a read or the
// new CIGAR does not cover R's length.
BAMRead* project_read_onto_mate(const Read& R, const Read& M, const ProjectionEvent& ev) {
    static thread_local std::vector<uint32_t> ops;
    CigarBuilder cb(ops);
    const int evOp = ev.op == 1 ? BAM_CINS : BAM_CDEL;
    const int n = ev.n;
    const uint32_t x = ev.x;
    // First reference position after the event: a deletion of 2 at 158 resumes at 160, an
    // insertion resumes where it started.
    const uint32_t xp = ev.op == 2 ? x + (uint32_t)n : x;
    Read::AlignIter it;
    if (ev.side > 0) {
        const int c = read_offset_at(R, x);
        if (c < 0) return nullptr;
        R.initAlignIter(it, R.pos, x, kSegments);
        while (R.nextAlignIter(it)) {
            const int op = segOp(it.op);
            if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                // An insertion or clip at x itself lies beyond the part of R being kept; its bases
                // are laid out again below.
                if (it.rbeg >= x) break;
                cb.add(it.qend - it.qbeg, op);
            } else {
                cb.add((int)(it.rend - it.rbeg), op);
            }
        }
        // Nothing of R precedes x, so the c bases before the event have no alignment to keep and
        // become a clip.
        if (ops.empty()) cb.add(c, BAM_CSOFT_CLIP);
        cb.add(n, evOp);
        const int cp = ev.op == 1 ? c + n : c;
        // Read bases still to be placed. For R = 60M10S at 100 and a 2-base deletion at 158, the
        // head is 58M and r = 70 - 58 = 12; if M is matched from 160 on, the result is 58M2D12M
        // and the end moves by 72 - 60 = 12.
        int r = R.len - cp;
        M.initAlignIter(it, xp, kNoEnd, kSegments);
        while (r > 0 && M.nextAlignIter(it)) {
            const int op = segOp(it.op);
            // This is the projected insertion as M carries it; it was added above and would
            // otherwise be counted twice.
            if (op == BAM_CINS && ev.op == 1 && it.rbeg == x) continue;
            if (op == BAM_CMATCH) {
                const int l = std::min(r, (int)(it.rend - it.rbeg));
                cb.add(l, BAM_CMATCH);
                r -= l;
            } else if (op == BAM_CINS) {
                const int l = std::min(r, it.qend - it.qbeg);
                cb.add(l, BAM_CINS);
                r -= l;
            } else if (op == BAM_CDEL) {
                // A deletion uses no read bases, so it is taken whole and r stays as it is.
                cb.add((int)(it.rend - it.rbeg), BAM_CDEL);
            } else {
                cb.add(r, BAM_CSOFT_CLIP);
                r = 0;
            }
        }
        // M ran out before R did, so there is no alignment to follow for the remaining bases.
        if (r > 0) cb.add(r, BAM_CSOFT_CLIP);
        // Guards the rule that a CIGAR must cover exactly the read's bases. An insertion reaching
        // past R's last base makes r negative, adds nothing from M and is turned down here.
        if (cigar_query_len((int)ops.size(), ops.data()) != R.len) return nullptr;
        const int newRef = cigar_ref_len((int)ops.size(), ops.data());
        return copy_read_with_cigar(R, ops.data(), (int)ops.size(), 0, newRef - (int)(R.end - R.pos));
    }
    // b counts R's bases left of the event that still need a place, e the bases M has there. Their
    // difference tells how much of M's head lies before R's first base.
    int b = read_offset_at(R, xp);
    int e = read_offset_at(M, xp);
    if (b < 0 || e < 0) return nullptr;
    // The n bases next to the boundary become the insertion itself, so they are not matched to M's
    // head.
    if (ev.op == 1) b -= n;
    M.initAlignIter(it, M.pos, xp, kSegments);
    while (M.nextAlignIter(it)) {
        if (it.rbeg == x && (segOp(it.op) != BAM_CMATCH)) break;
        const int op = segOp(it.op);
        if (op == BAM_CDEL) {
            // Kept only once a base has been placed, since the new alignment must not begin with a
            // deletion.
            if (!ops.empty()) cb.add((int)(it.rend - it.rbeg), BAM_CDEL);
            continue;
        }
        if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            if (it.rbeg >= xp) break;
        }
        const int h = op == BAM_CMATCH ? (int)(it.rend - it.rbeg) : it.qend - it.qbeg;
        // e is now the number of M's bases between the end of this segment and the event. While
        // that is at least b, the whole segment lies left of R's first base and is passed over.
        e -= h;
        if (e >= b) continue;
        // Only the right part of the first overlapping segment is taken. With b = 5 and a single
        // 90-base match before the event, e drops from 90 to 0 and l = min(90, 5) = 5.
        const int l = std::min(h, b - e);
        cb.add(l, op);
        b -= l;
    }
    // R reaches further left than M, so its outermost bases have nothing to align to.
    if (b > 0) cb.addFront(b, BAM_CSOFT_CLIP);
    // A negative b means R starts inside the insertion: with 3 bases before the boundary and n =
    // 5, b is -2 and only 3 inserted bases are written.
    cb.add(b < 0 ? n + b : n, evOp);
    R.initAlignIter(it, xp, kNoEnd, kSegments);
    while (R.nextAlignIter(it)) {
        const int op = segOp(it.op);
        // R's old leading clip at the boundary has just been laid out again along M, so adding it
        // here would count those bases twice.
        if (op == BAM_CSOFT_CLIP && it.rbeg == xp && it.qbeg == 0) continue;
        if (op == BAM_CMATCH || op == BAM_CDEL)
            cb.add((int)(it.rend - it.rbeg), op);
        else
            cb.add(it.qend - it.qbeg, op);
    }
    if (cigar_query_len((int)ops.size(), ops.data()) != R.len) return nullptr;
    const int newRef = cigar_ref_len((int)ops.size(), ops.data());
    // The end stays fixed and the start absorbs the change: 5S65M at 200 with a 3-base deletion at
    // 197 becomes 5M3D65M, giving a shift of 65 - 73 = -8 and a start of 192.
    return copy_read_with_cigar(R, ops.data(), (int)ops.size(), (int)(R.end - R.pos) - newRef, 0);
}

// e1 applies to the first read and e2 to the second; an event with n = 0 leaves its read alone.
// Both projections use the reads as they were on entry, and the pair is repointed only at the end.
// Copies are listed in out even if a later pass replaces them in the pair, so out, not pairs, is
// the full list of what was made.
bool project_pair(std::pair<BAMRead*, BAMRead*>& pair, std::vector<BAMRead*>& out, const ProjectionEvent& e1,
                  const ProjectionEvent& e2) {
    BAMRead* r1 = nullptr;
    BAMRead* r2 = nullptr;
    BAMRead* entry1 = pair.first;
    if (e1.n) {
        r1 = project_read_onto_mate(*pair.first, *pair.second, e1);
        if (r1) out.push_back(r1);
    }
    if (e2.n) {
        r2 = project_read_onto_mate(*pair.second, *entry1, e2);
        if (!r2) {
            if (!r1) return false;
            pair.first = r1;
            return true;
        }
        out.push_back(r2);
    }
    if (r1) pair.first = r1;
    if (r2) pair.second = r2;
    return true;
}

namespace {

struct SideCount {
    int count = 0;
    ProjectionEvent event;
    // The first pair proposes the event; later pairs add to the count only if theirs is equal in
    // full.
    void accept(const ProjectionEvent& e, bool firstPair) {
        if (firstPair) {
            ++count;
            event = e;
        } else if (e == event) {
            ++count;
        }
    }
};

// Phase 1's leading side of one pair: V's indels just inside F's leading clip.
void leadingEvents(const UMIParam& p, const Read& F, const Read& V, const ReadEventMap& fe, const ReadEventMap& ve,
                   bool firstPair, SideCount& lead) {
    const auto first = fe.begin();
    // Requires F to begin with a clip and V to start no later, so that V can have aligned bases
    // where F's clipped ones would lie.
    if (first->first != F.pos || first->second.op != BAM_CSOFT_CLIP || F.pos < V.pos) return;
    const int S = first->second.len;
    const char* fb = F.getBases();
    const char* vb = V.getBases();
    for (const auto& kv : ve) {
        const uint32_t t = kv.first;
        const ReadEvent& ev = kv.second;
        if (ev.op != BAM_CINS && ev.op != BAM_CDEL) {
            if (t > F.pos) return;
            continue;
        }
        if (hasOtherThanClipAt(fe, t)) return;
        // Right edge of the indel. Only indels whose right edge reaches F's first aligned base are
        // tested, since those further left are out of reach.
        const uint32_t c = ev.op == BAM_CDEL ? t + (uint32_t)ev.len : t;
        if (c < F.pos) continue;
        const int i = read_offset_at(F, c);
        if (i < 0) return;
        // V's offset just past the indel. For an insertion the inserted bases are therefore part
        // of the backward comparison, and F must carry them too.
        const int j = ev.op == BAM_CINS ? ev.off + ev.len : ev.off;
        const int l = std::min(i, j);
        if (l <= 0) continue;
        const int mm = mismatches(fb, i, vb, j, l, -1);
        // The allowance grows with the clip: none for a clip of 2, 3 for one of 10, and 4 from 12
        // on. An insertion must also be covered in full, or too few of F's bases would speak for
        // it.
        if ((ev.op == BAM_CDEL || l >= ev.len) && mm <= std::min(S / 3, 4)) {
            if (p.debug > 2)
                fprintf(stderr, "%s project %d%c at %d L scl %d mismatch %d l %d\n", F.name, ev.len,
                        opLetter(eventOp(ev.op)), (int)t + 1, S, mm, l);
            lead.accept(ProjectionEvent{eventOp(ev.op), ev.len, t, -1}, firstPair);
        }
    }
}

// Phase 1's trailing side: F's indels just inside V's trailing clip.
void trailingEvents(const UMIParam& p, const Read& F, const Read& V, const ReadEventMap& fe, const ReadEventMap& ve,
                    bool firstPair, SideCount& trail) {
    const auto last = std::prev(ve.end());
    if (last->first != V.end || last->second.op != BAM_CSOFT_CLIP || F.end < V.end) return;
    const int T = last->second.len;
    const char* fb = F.getBases();
    const char* vb = V.getBases();
    // Goes from right to left and ends at the first indel that gets as far as the comparison,
    // whether accepted or not.
    for (auto it = fe.rbegin(); it != fe.rend(); ++it) {
        const uint32_t t = it->first;
        const ReadEvent& ev = it->second;
        if ((ev.op != BAM_CINS && ev.op != BAM_CDEL) || t <= F.pos) continue;
        if (hasOtherThanClipAt(ve, t)) return;
        if (t > V.end) continue;
        const int j = read_offset_at(V, t);
        if (j < 0) return;
        // Bases left in both reads from the event on. F's offset is the first inserted base for an
        // insertion and the first base after the gap for a deletion, so V is compared as if it had
        // the event.
        const int m = std::min(F.len - ev.off, V.len - j);
        int mm = 0;
        if (m > 0)
            mm = mismatches(fb, ev.off, vb, j, m, 1);
        else if (ev.op == BAM_CDEL)
            return;
        if ((ev.op == BAM_CDEL || m >= ev.len) && mm <= std::min(T / 3, 4)) {
            if (p.debug > 2)
                fprintf(stderr, "%s project %d%c at %d R scl %d mismatch %d l %d\n", F.name, ev.len,
                        opLetter(eventOp(ev.op)), (int)t + 1, T, mm, m);
            trail.accept(ProjectionEvent{eventOp(ev.op), ev.len, t, 1}, firstPair);
        }
        return;
    }
}

// Phase 2's trailing side of A: B's last indel inside the overlap.
ProjectionEvent trailingOfA(const UMIParam& p, const Read& A, const Read& B, const ReadEventMap& ae, uint32_t lo,
                            uint32_t hi) {
    ProjectionEvent none;
    int op = 0, n = 0;
    uint32_t t = 0;
    uint32_t r = B.pos;
    for (int i = 0; i < B.ncigar; ++i) {
        const int o = (int)(B.cigar[i] & 0xf), l = (int)(B.cigar[i] >> 4);
        if (r > hi) break;
        // Later hits overwrite earlier ones, which leaves B's last indel starting between lo and
        // hi.
        if ((o == BAM_CINS || o == BAM_CDEL) && r >= lo) {
            op = o;
            n = l;
            t = r;
        }
        if (consumesRef((uint32_t)o)) r += l;
    }
    if (!op || hasOtherThanClipAt(ae, t)) return none;
    const int iA = read_offset_at(A, t), iB = read_offset_at(B, t);
    if (iA < 0 || iB < 0) return none;
    const int l = std::min(A.len - iA, B.len - iB);
    const int mm = l > 0 ? mismatches(A.getBases(), iA, B.getBases(), iB, l, 1) : 0;
    if (!((op == BAM_CDEL || l >= n) && mm <= std::min(l / 3, 2))) return none;
    if (p.debug > 2)
        fprintf(stderr, "%s project %d%c at %d R- mismatch %d l %d\n", A.name, n, opLetter(eventOp(op)), (int)t + 1,
                mm, l);
    return ProjectionEvent{eventOp(op), n, t, 1};
}

// Phase 2's leading side of B: A's first indel meeting the overlap.
ProjectionEvent leadingOfB(const UMIParam& p, const Read& A, const Read& B, const ReadEventMap& be, uint32_t lo,
                           uint32_t hi) {
    ProjectionEvent none;
    int op = 0, n = 0;
    uint32_t g = 0;
    uint32_t r = A.pos;
    for (int i = 0; i < A.ncigar && !op; ++i) {
        const int o = (int)(A.cigar[i] & 0xf), l = (int)(A.cigar[i] >> 4);
        // A deletion may begin before the overlap if it reaches it: 4 bases deleted at 98 end at
        // 102 and count for lo = 100. An insertion has no reference width, so its own position
        // must lie inside.
        if ((o == BAM_CDEL && r + (uint32_t)l >= lo && r <= hi) || (o == BAM_CINS && r >= lo && r <= hi)) {
            op = o;
            n = l;
            g = r;
        }
        if (consumesRef((uint32_t)o)) r += l;
    }
    if (!op || hasOtherThanClipAt(be, g)) return none;
    const uint32_t v = op == BAM_CDEL ? g + (uint32_t)n : g;
    int iA = read_offset_at(A, v);
    const int iB = read_offset_at(B, v);
    if (iA < 0 || iB < 0) return none;
    // Moves past A's inserted bases so that the backward comparison includes them.
    if (op == BAM_CINS) iA += n;
    const int l = std::min(iB, iA);
    const int mm = l > 0 ? mismatches(B.getBases(), iB, A.getBases(), iA, l, -1) : 0;
    if (!((op == BAM_CDEL || l >= n) && mm <= std::min(l / 3, 2))) return none;
    if (p.debug > 2)
        fprintf(stderr, "%s project %d%c at %d L- mismatch %d l %d\n", A.name, n, opLetter(eventOp(op)), (int)g + 1,
                mm, l);
    return ProjectionEvent{eventOp(op), n, g, -1};
}

}  // namespace

// The return value is 1 when a pass has applied events and 0 otherwise. range is written only by
// the first pass; if that does not apply, the caller's value stays.
int project_clipped_pairs(const UMIParam& p, std::pair<int64_t, int64_t>& range, UmiReadPairs& pairs,
                          std::vector<BAMRead*>& out) {
    static thread_local ReadEventMap fe, ve;
    int result = 0;
    SideCount lead, trail;
    for (size_t k = 0; k < pairs.size(); ++k) {
        auto& pr = pairs[k];
        if (!pr.first || !pr.second) continue;
        // Puts the forward read first when the strands differ, as the first pass looks for a
        // leading clip in the first read and a trailing clip in the second.
        if (!(pr.second->flag & BAM_FREVERSE) && (pr.first->flag & BAM_FREVERSE)) std::swap(pr.first, pr.second);
        const Read& F = *pr.first;
        const Read& V = *pr.second;
        collect_read_events(F, fe);
        collect_read_events(V, ve);
        if (fe.empty() || ve.empty()) continue;
        leadingEvents(p, F, V, fe, ve, k == 0, lead);
        trailingEvents(p, F, V, fe, ve, k == 0, trail);
    }
    const int P = (int)pairs.size();
    // All or nothing per side: a side must have no acceptance or as many as there are pairs, and
    // at least one side must have some. Skipped pairs still count in P, so one of them can stop
    // this pass for the group.
    if ((lead.count == 0 || lead.count == P) && (trail.count == 0 || trail.count == P) &&
        !(lead.count == 0 && trail.count == 0)) {
        range = {INT64_MIN, INT64_MAX};
        if (!lead.count) lead.event = ProjectionEvent();
        if (!trail.count) trail.event = ProjectionEvent();
        for (size_t k = 0; k < pairs.size(); ++k) {
            auto& pr = pairs[k];
            if (!pr.first || !pr.second) continue;
            project_pair(pr, out, lead.event, trail.event);
            if (k == 0) {
                int h1, t1, h2, t2;
                pr.first->getSoftClips(h1, t1);
                pr.second->getSoftClips(h2, t2);
                // Taken after projection and widened by the remaining clips, so it spans the first
                // pair from its unclipped start to its unclipped end.
                range = {(int64_t)pr.first->pos - h1, (int64_t)pr.second->end + t2};
            }
        }
        result = 1;
    }
    for (auto& pr : pairs) {
        if (!pr.first || !pr.second) continue;
        const Read& A = *pr.first;
        const Read& B = *pr.second;
        const uint32_t lo = std::max(A.pos, B.pos), hi = std::min(A.end, B.end);
        // Without shared reference positions there is nothing to compare between the mates.
        if (hi <= lo) continue;
        collect_read_events(A, fe);
        collect_read_events(B, ve);
        if (fe.empty() && ve.empty()) continue;
        ProjectionEvent ea, eb;
        // Here the read that stops short gets its mate's event: A at its right end, B at its left.
        // Each pair decides for itself, without a vote.
        if (A.end < B.end) ea = trailingOfA(p, A, B, fe, lo, hi);
        if (A.pos < B.pos && A.ncigar > 0) eb = leadingOfB(p, A, B, ve, lo, hi);
        if ((ea.n || eb.n) && project_pair(pr, out, ea, eb)) result = 1;
    }
    return result;
}

// Looks at aligned bases only and gives null if there are none or if the first stretch ends before
// b, so an indel inside the span rules the read out. The pointer leads into the read's own bases
// and is not a copy.
const char* aligned_base_at(const Read& read, Locus a, Locus b) {
    Read::AlignIter it;
    read.initAlignIter(it, a, b, Read::SNP);
    if (!read.nextAlignIter(it)) return nullptr;
    if (it.rend < b) return nullptr;
    return read.getBases() + it.qbeg + (a - it.rbeg);
}
