/*
 * Fills a Read from a BAM record and answers questions about where its bases lie on the reference,
 * by walking the CIGAR from pos. fromBam() sets the pointers, the end and the status bits that the
 * other methods rely on. refToOffsets(), offsetRef() and offsetAt() translate between reference
 * positions and read offsets, and the clip methods cut windows with them. The align iterator walks
 * the same operations one at a time and can resume from an earlier cursor. Ranges are half-open
 * throughout, and the CIGAR must stay unchanged while a cursor is in use.
 */
#include "readdata/Read.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/ReadClip.h"
#include "readdata/ReadGroup.h"

namespace {

// A CIGAR word has the operation in its low 4 bits and the length above them: 100 is 6 << 4 | 4, a
// soft clip of 6.
inline int opOf(uint32_t c) { return c & 0xf; }
inline int lenOf(uint32_t c) { return (int)(c >> 4); }
inline bool refOp(int op) {
    return op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}
inline bool queryOp(int op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}
inline bool alignedOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
// Sixteen letters, one for each value 4 bits can take, so an unknown operation indexes a "?" and
// not past the end.
const char kOpLetters[] = "MIDNSHP=XB??????";

} // namespace

// The results are tested against the iterator's type mask. A hard clip gives 0, which matches no
// mask and equals the value used for "no neighbour" at either end of the read.
int Read::opType(int op) {
    switch (op) {
    case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF: return SNP;
    case BAM_CINS: return INS;
    case BAM_CDEL: return DEL;
    case BAM_CSOFT_CLIP: return SOFTCLIP;
    case BAM_CHARD_CLIP: return 0;
    default: return OTHER;
    }
}

namespace {

// What one walk over a CIGAR tells: reference and query lengths, and the
// status bits that depend on the operations alone.
struct CigarWalk {
    uint32_t refLen = 0;
    int64_t queryLen = 0;
    uint8_t opStatus = 0;
    bool delAtEnd = false;  // first or last aligning operation is a deletion
};

inline CigarWalk walkCigar(int n, const uint32_t* cig) {
    CigarWalk w;
    int first = -1, last = -1, prev = -1;
    for (int i = 0; i < n; ++i) {
        const int op = opOf(cig[i]);
        if (refOp(op)) w.refLen += cig[i] >> 4;
        if (queryOp(op)) w.queryLen += cig[i] >> 4;
        if (op == BAM_CREF_SKIP) w.opStatus |= Read::NCIGAR;
        // Clips do not count as neighbours or ends, so 5S3D10M is seen as starting with a
        // deletion. An insertion directly beside a deletion, as in 10M2I3D10M, is flagged in
        // either order.
        if (op == BAM_CHARD_CLIP || op == BAM_CSOFT_CLIP) continue;
        if (first < 0) first = op;
        last = op;
        if ((prev == BAM_CINS && op == BAM_CDEL) || (prev == BAM_CDEL && op == BAM_CINS)) w.opStatus |= Read::BADCIGAR;
        prev = op;
    }
    w.delAtEnd = first == BAM_CDEL || last == BAM_CDEL;
    return w;
}

// Combines the CIGAR's own bits with those that need the record. The checks on length, end
// deletions and mate contig apply to mapped reads only, while the bits already in opStatus are
// kept for unmapped ones too.
inline uint8_t statusOf(const bam1_core_t& c, const CigarWalk& w, Locus end) {
    uint8_t s = w.opStatus;
    bool mapped = !(c.flag & BAM_FUNMAP);
    if ((c.flag & BAM_FPAIRED) && mapped && !(c.flag & BAM_FMUNMAP) && c.mtid != c.tid) s |= Read::BADMATE;
    // A mapped read needs a CIGAR whose query length equals the sequence length: 10M2I covers 12
    // bases, so l_qseq = 10 is malformed. A record stored without sequence (l_qseq 0) is exempt
    // from the comparison.
    if (mapped && (c.n_cigar == 0 || (c.l_qseq > 0 && (int32_t)w.queryLen != c.l_qseq))) s |= Read::MALFORMED_NCIGAR;
    if (c.qual == 255) s |= Read::NOMAPQUAL;
    if (c.qual == 0) s |= Read::ZEROMAPQUAL;
    if (mapped && w.delAtEnd) s |= Read::BADCIGAR;
    if (mapped && c.pos >= 0 && end == (Locus)c.pos) s |= Read::ZEROREFLEN;
    return s;
}

}  // namespace

uint8_t Read::computeStatus(const bam1_core_t& c, const uint32_t* cig, Locus end) {
    return statusOf(c, walkCigar(c.n_cigar, cig), end);
}

void Read::toBam(bam1_t* out) const {
    const char* b = getBases();
    const uint8_t* q = getQuals();
    bam1_build(out, name, name ? (int)strlen(name) : 0, flag, tid, (int)pos, (int)end, mapq, ncigar,
               cigar, mtid, mpos, isize, len, b, q, 0, nullptr);
    // fromBam() prefers a nonzero end in the record to the one computed from the CIGAR, so this
    // keeps the read's end through a round trip.
    out->end = (int32_t)end;
}

// Copies no name, CIGAR or qualities: the pointers lead into b, which must outlive this Read or be
// replaced by another call. bases is cleared so that those of a previous record are not taken for
// this one's.
void Read::fromBam(const bam1_t* b) {
    const bam1_core_t& c = b->core;
    bam = const_cast<bam1_t*>(b);
    name = bam1_qname(b);
    cigar = bam1_cigar(b);
    ncigar = c.n_cigar;
    len = c.l_qseq;
    quals = bam1_qual(b);
    bases = nullptr;
    mapq = c.qual;
    flag = c.flag;
    tid = c.tid;
    pos = (Locus)c.pos;
    // One walk gives the end and the status both.
    const CigarWalk w = walkCigar(c.n_cigar, cigar);
    // A record without a position gets an empty span. Otherwise a stored end wins, and failing
    // that the CIGAR decides: pos 100 with 10M2D5M ends at 117.
    end = c.pos < 0 ? pos : (b->end ? (Locus)b->end : (Locus)((uint32_t)c.pos + w.refLen));
    mtid = c.mtid;
    mpos = c.mpos;
    isize = c.isize;
    status = statusOf(c, w, end);
}

int Read::sampleIndex() const { return rg ? rg->sampleIndex : -1; }

std::string Read::getCigarString() const { return cigar_array_to_string(ncigar, cigar); }
void Read::getCigarString(std::string& out) const { cigar_array_to_string(ncigar, cigar, out); }

// A read built outside a cache may know its header through its group only.
static const char* contigName(const Read& r, int32_t id) {
    const std::vector<Contig>* table = r.contigs ? r.contigs : r.rg ? r.rg->contigs : nullptr;
    // An id of -1, as BAM uses for "no contig", ends here as null, so callers must be ready for a
    // null name.
    if (!table || id < 0 || (size_t)id >= table->size()) return nullptr;
    return (*table)[id].name;
}

const char* Read::getContigName() const { return contigName(*this, tid); }

const char* Read::getMateContigName() const { return contigName(*this, mtid); }

// Looks past one hard clip on either side: 5H3S90M2S gives 3 and 2. When a lone soft clip is all
// there is, it counts as head only, so no base is counted twice. An empty CIGAR gives zeros
// without being read.
void Read::getSoftClips(int& head, int& tail) const {
    head = tail = 0;
    int i = 0, j = ncigar - 1;
    if (i <= j && opOf(cigar[i]) == BAM_CHARD_CLIP) ++i;
    if (j >= i && opOf(cigar[j]) == BAM_CHARD_CLIP) --j;
    if (i <= j && opOf(cigar[i]) == BAM_CSOFT_CLIP) head = lenOf(cigar[i]);
    if (j > i && opOf(cigar[j]) == BAM_CSOFT_CLIP) tail = lenOf(cigar[j]);
}

void Read::getHardClips(int& head, int& tail) const {
    head = tail = 0;
    if (ncigar >= 1 && opOf(cigar[0]) == BAM_CHARD_CLIP) head = lenOf(cigar[0]);
    if (ncigar >= 2 && opOf(cigar[ncigar - 1]) == BAM_CHARD_CLIP) tail = lenOf(cigar[ncigar - 1]);
}

Locus Read::getSoftStart() const {
    int h, t;
    getSoftClips(h, t);
    // Clamped at 0, since a clip can reach past the start of the contig: pos 3 with 5S gives 0.
    return pos >= (Locus)h ? pos - h : 0;
}

Locus Read::getSoftEnd() const {
    int h, t;
    getSoftClips(h, t);
    return end + t;
}

void Read::countClippedQuals(int& head, int& tail, uint8_t minQual) const {
    int h, t;
    getSoftClips(h, t);
    head = tail = 0;
    const uint8_t* q = getQuals();
    // Without qualities, or when the clips claim more bases than the record has, both counts stay
    // 0 and nothing is read out of bounds.
    if (!q || h + t > len) return;
    for (int i = 0; i < h; ++i) head += q[i] >= minQual;
    for (int i = len - t; i < len; ++i) tail += q[i] >= minQual;
}

// Counts the read bases that lie before b and before e in a single walk. For pos 100, 5S10M2I10M
// and window 105 to 115 without soft clips, the leading clip gives 5 and 5, the first match 10 and
// 15, the insertion 10 and 17, the last match 10 and 22.
void Read::refToOffsets(int64_t b, int64_t e, bool soft, int& soff, int& eoff) const {
    int h, t;
    getSoftClips(h, t);
    int64_t r = soft ? (int64_t)pos - h : (int64_t)pos;
    int64_t cb = 0, ce = 0;
    bool seenAligned = false;
    auto run = [&](int l) {
        int64_t x = b - r, y = e - r;
        cb += x < 0 ? 0 : (x > l ? l : x);
        ce += y < 0 ? 0 : (y > l ? l : y);
        r += l;
    };
    for (int i = 0; i < ncigar; ++i) {
        int op = opOf(cigar[i]), l = lenOf(cigar[i]);
        if (alignedOp(op)) { run(l); seenAligned = true; }
        else if (op == BAM_CSOFT_CLIP) {
            if (soft) run(l);
            else if (!seenAligned) { cb += l; ce += l; }
        } else if (op == BAM_CINS) {
            // An insertion belongs to the window only when strictly inside it. One sitting at b is
            // skipped by both offsets, and one at e is left out of both.
            if (r <= b) cb += l;
            if (r < e) ce += l;
        } else if (refOp(op)) r += l;
    }
    // An empty window at an insertion moves only the start, so the end is pulled up to it. The
    // clamps to len cover CIGARs longer than the stored sequence.
    if (ce < cb) ce = cb;
    soff = (int)(cb > len ? len : cb);
    eoff = (int)(ce > len ? len : ce);
}

// Reference position of read offset q; aligned tells whether a base of the
// (soft-extended) alignment sits there.
static int64_t offsetRef(const Read& rd, int q, bool& aligned) {
    int h, t;
    rd.getSoftClips(h, t);
    // Soft-clipped bases are laid out as if aligned, so the walk starts at pos minus the head clip
    // and can be negative. With pos 100 and 5S10M2I, offset 0 gives 95 and offset 5 gives 100.
    int64_t r = (int64_t)rd.pos - h;
    int qq = 0;
    aligned = false;
    for (int i = 0; i < rd.ncigar; ++i) {
        int op = opOf(rd.cigar[i]), l = lenOf(rd.cigar[i]);
        if (alignedOp(op) || op == BAM_CSOFT_CLIP) {
            if (q < qq + l) { aligned = true; return r + (q - qq); }
            r += l; qq += l;
        } else if (op == BAM_CINS) {
            // An inserted base has no position of its own and gets that of the next reference
            // base, with aligned left false. Offsets past the read likewise return the final
            // position unaligned.
            if (q < qq + l) return r;
            qq += l;
        } else if (refOp(op)) r += l;
    }
    return r;
}

int64_t Read::offsetToRef(int q) const {
    bool a;
    return offsetRef(*this, q, a);
}

// Gives -1 for a position outside the alignment or inside a deletion or skip. Leading soft clips
// count towards the offset: with pos 100 and 5S10M, position 103 is offset 8.
int Read::offsetAt(Locus p) const {
    int64_t r = pos;
    int q = 0;
    for (int i = 0; i < ncigar; ++i) {
        int op = opOf(cigar[i]), l = lenOf(cigar[i]);
        if (alignedOp(op)) {
            if ((int64_t)p >= r && (int64_t)p < r + l) return q + (int)(p - r);
            r += l; q += l;
        } else if (refOp(op)) {
            if ((int64_t)p >= r && (int64_t)p < r + l) return -1;
            r += l;
        } else if (queryOp(op)) q += l;
        if (r > (int64_t)p) break;
    }
    return -1;
}

bool Read::getAlignment(Locus beg, Locus e, int& soff, int& eoff) const {
    Locus b = beg > pos ? beg : pos;
    Locus x = e < end ? e : end;
    // The offsets are left untouched when the window misses the read, so they mean nothing after a
    // false return.
    if (b >= x) return false;
    // refToOffsets keeps both offsets within [0, len], also for a record
    // without bases whose CIGAR still covers the window.
    refToOffsets(b, x, false, soff, eoff);
    return true;
}

bool Read::getClip(Locus beg, Locus e, ReadClip& rc) const {
    int64_t s = beg > pos ? beg : pos;
    int64_t x = e < end ? e : end;
    int64_t r = pos;
    for (int i = 0; i < ncigar && s < x; ++i) {
        int op = opOf(cigar[i]), l = lenOf(cigar[i]);
        if (!refOp(op)) continue;
        if (!alignedOp(op)) {
            // Window edges that fall in a deletion or skip move inward to aligned bases. With pos
            // 100 and 10M5D10M, window 112 to 120 starts at 115 and window 105 to 113 ends at 110.
            // A window wholly inside the gap crosses over and is rejected below.
            if (s >= r && s < r + l) s = r + l;
            if (x - 1 >= r && x - 1 < r + l) x = r;
        }
        r += l;
    }
    if (s >= x) return false;
    rc = ReadClip();
    rc.read = const_cast<Read*>(this);
    rc.sloc = (Locus)s;
    rc.eloc = (Locus)x;
    refToOffsets(s, x, false, rc.soff, rc.eoff);
    rc.start = pos;
    rc.end = end;
    return true;
}

// Narrows the window to the sequenced fragment, beyond which a read runs into adaptor. It acts
// only on mapped pairs on opposite strands, and a maxInsert of 0 sets no upper limit.
void Read::fragmentClip(int64_t& wb, int64_t& we, int32_t maxInsert) const {
    if (isize == 0 || (maxInsert > 0 && isize > maxInsert)) return;
    if ((flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED) return;
    if (!(flag & BAM_FREVERSE) == !(flag & BAM_FMREVERSE)) return;
    int64_t a = isize < 0 ? -(int64_t)isize : isize;
    if (flag & BAM_FREVERSE) {
        // A reverse read starts no earlier than its mate: reading from 95 with the mate at 100,
        // the window begins at 100.
        if ((int64_t)end > (int64_t)mpos + 1 && wb < mpos) wb = mpos;
    } else if ((int64_t)pos <= (int64_t)mpos + isize) {
        // A forward read ends at the fragment's end: at pos 100 with insert size 80, a window up
        // to 200 is cut to 180.
        if (we > (int64_t)pos + a) we = (int64_t)pos + a;
    }
}

// The range can come out empty or inverted when the window misses the read, and no result tells
// so; the caller has to compare beg and e.
void Read::clipToAdaptor(Locus& beg, Locus& e) const {
    if (beg < pos) beg = pos;
    if (e > end) e = end;
    int64_t wb = beg, we = e;
    fragmentClip(wb, we, 100);
    beg = (Locus)wb;
    e = (Locus)we;
}

bool Read::getTrimmedClip(Locus winBeg, Locus winEnd, Locus eventPos, int lenDiff, int tailQualLimit,
                          ReadClip& rc) const {
    (void)eventPos;
    int64_t wb = winBeg > pos ? winBeg : pos;
    int64_t we = winEnd < end ? winEnd : end;
    fragmentClip(wb, we, 0);
    if (wb >= we) return false;
    int s, e;
    refToOffsets(wb, we, false, s, e);
    const uint8_t* q = getQuals();
    // Trimming stops at the first good base from either side. With limit 10, qualities 2 30 2 30 2
    // lose the outer two and keep the low one in the middle.
    if (q) {
        while (s < e && q[s] <= tailQualLimit) ++s;
        while (e > s && q[e - 1] <= tailQualLimit) --e;
    }
    if (s >= e) return false;
    bool a;
    int64_t sl = offsetRef(*this, s, a);
    int64_t el = offsetRef(*this, e - 1, a);
    // The last base's position is turned into an exclusive end. For an inserted base offsetRef()
    // has already returned the following position, so it is not moved again.
    if (a) ++el;
    int64_t d = lenDiff < 0 ? -(int64_t)lenDiff : lenDiff;
    rc = ReadClip();
    rc.read = const_cast<Read*>(this);
    rc.soff = s;
    rc.eoff = e;
    // The span is widened on both sides by the size of the length change: 100 to 150 with lenDiff
    // -3 becomes 97 to 153, not going below 0.
    rc.sloc = (Locus)(sl > d ? sl - d : 0);
    rc.eloc = (Locus)(el + d);
    rc.start = pos;
    rc.end = end;
    return true;
}

// Outside the overlap with the mate the quality is returned as stored. Qualities must be present
// and off must lie within the read, as neither is checked.
uint8_t Read::clipGetQual(const ReadClip& rc, int off) const {
    uint8_t q = getQuals()[off];
    const ReadClip* m = rc.mate;
    if (!m || off < rc.ovlOff || off >= rc.ovlOff + rc.ovlLen) return q;
    bool aligned;
    int64_t r = offsetRef(*this, off, aligned);
    if (!aligned || r < 0) return q;
    int mo = m->read->offsetAt((Locus)r);
    // The disagreement cap is the default, so it also applies where the mate has a deletion or no
    // base at that position. Only an equal base earns agreeCap, and a cap can lower a quality but
    // not raise it.
    uint8_t cap = rc.disagreeCap;
    if (mo >= 0 && mo < m->read->len && m->read->getBases()[mo] == getBases()[off]) cap = rc.agreeCap;
    return q < cap ? q : cap;
}

void Read::initAlignIter(AlignIter& it, Locus beg, Locus e, int typeMask) const {
    memset(&it, 0, sizeof it);
    it.wbeg = beg > pos ? beg : pos;
    it.wend = e < end ? e : end;
    it.mask = typeMask;
    it.rpos = pos;
}

void Read::initAlignIter(AlignIter& it, const AlignIter& from, Locus beg, Locus e, int typeMask) const {
    // Saved first because it and from may be the same cursor, which the call below clears.
    const int next = from.next, qpos = from.qpos, lastType = from.lastType;
    const int64_t rpos = from.rpos;
    initAlignIter(it, beg, e, typeMask);
    // A cursor past beg, or just past an insertion at beg, has skipped what
    // this window reports: start over.
    const bool usable = rpos < (int64_t)beg ||
                        (rpos == (int64_t)beg && (next == 0 || refOp(opOf(cigar[next - 1]))));
    if (usable && next <= ncigar) {
        it.next = next;
        it.rpos = rpos;
        it.qpos = qpos;
        it.lastType = lastType;
    }
    // Skip exactly what nextAlignIter would pass over for this window.
    while (it.next < ncigar) {
        const int op = opOf(cigar[it.next]), l = lenOf(cigar[it.next]);
        // An operation on the reference is skipped if it ends at or before beg; an insertion is
        // skipped only if it lies before beg. With 10M from 100 and beg 110, the match is passed
        // over and an insertion right after it is kept.
        if (refOp(op) ? it.rpos + l > (int64_t)beg : it.rpos >= (int64_t)beg) break;
        // Kept up to date while skipping, so that the first operation reported has the right
        // prevType.
        it.lastType = opType(op);
        if (refOp(op)) it.rpos += l;
        if (queryOp(op)) it.qpos += l;
        ++it.next;
    }
}

bool Read::nextAlignIter(AlignIter& it) const {
    while (it.next < ncigar) {
        int i = it.next;
        int op = opOf(cigar[i]), l = lenOf(cigar[i]);
        int t = opType(op);
        int prev = it.lastType;
        int nt = i + 1 < ncigar ? opType(opOf(cigar[i + 1])) : 0;
        int64_t r0 = it.rpos;
        int q0 = it.qpos;
        // The cursor moves on before any test, so it may already be past the window when false is
        // returned. Resuming from it is therefore checked in initAlignIter().
        it.next = i + 1;
        if (refOp(op)) it.rpos += l;
        if (queryOp(op)) it.qpos += l;
        it.lastType = t;
        if (op == BAM_CHARD_CLIP) continue;
        int64_t wb = it.wbeg, we = it.wend;
        if (refOp(op)) {
            int64_t r1 = r0 + l;
            if (r0 >= we) return false;
            if (r1 <= wb || !(t & it.mask)) continue;
            int64_t cb = r0 > wb ? r0 : wb, ce = r1 < we ? r1 : we;
            // For 10M starting at 100 and window 103 to 108, headClip is 3, tailClip is 2, and the
            // query range runs from q0 + 3 to q0 + 8.
            it.headClip = (int)(cb - r0);
            it.tailClip = (int)(r1 - ce);
            it.rbeg = (Locus)cb;
            it.rend = (Locus)ce;
            if (queryOp(op)) {
                it.qbeg = q0 + it.headClip;
                it.qend = q0 + l - it.tailClip;
            } else {
                // A deletion or skip uses no read bases, so its query range is empty and marks the
                // offset where it falls.
                it.qbeg = it.qend = q0;
            }
            // Where the window cuts an operation, the neighbour on that side is the rest of the
            // same operation.
            it.prevType = it.headClip ? t : prev;
            it.nextType = it.tailClip ? t : nt;
        } else {
            // Operations without reference length count at both edges of the window, end included.
            // An insertion at 108 is thus reported for 103 to 108 and again for a window starting
            // at 108.
            if (r0 > we) return false;
            if (r0 < wb || !(t & it.mask)) continue;
            it.rbeg = it.rend = (Locus)r0;
            it.qbeg = q0;
            it.qend = q0 + (queryOp(op) ? l : 0);
            it.headClip = it.tailClip = 0;
            it.prevType = prev;
            it.nextType = nt;
        }
        it.type = t;
        it.op = kOpLetters[op];
        it.cidx = i + 1;
        return true;
    }
    return false;
}
