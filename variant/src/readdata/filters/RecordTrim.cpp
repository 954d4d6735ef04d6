/*
 * Cuts a BAM record down to a range of its bases, by soft or hard clipping. bam1_trim first works
 * out the new CIGAR and start position, then builds the result in a per-thread scratch record and
 * copies it back. If no aligned part is left, the record is turned into an unmapped one instead.
 * The scratch buffers are shared by all calls on a thread, so their contents do not outlast a
 * call.
 */
#include "readdata/filters/RecordTrim.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("bam1_trim: kept range [%d, %d) of read %s is inverted\n");

namespace {

inline int opOf(uint32_t c) { return c & 0xf; }
inline int lenOf(uint32_t c) { return c >> 4; }
inline bool consumesQuery(int op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}
inline bool consumesRef(int op) {
    return op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}

struct BamDeleter {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};

// Per-thread buffers of the rebuild, reused for every record.
struct TrimScratch {
    std::unique_ptr<bam1_t, BamDeleter> rec{bam1_init()};
    std::vector<uint32_t> cigar;
    std::vector<char> bases;
    std::vector<char> text;
};

TrimScratch& scratch() {
    thread_local TrimScratch s;
    if (!s.rec) throw std::bad_alloc();
    return s;
}

// Replaces a non-empty Z value of tag by its characters [qs, qe).
void cutTextTag(bam1_t* b, const char tag[2], int qs, int qe, std::vector<char>& text) {
    const uint8_t* s = bam1_aux_get(b, tag);
    if (!s || *s != 'Z') return;
    const char* v = (const char*)s + 1;
    const int n = (int)strlen(v);
    if (n == 0) return;
    // Clamped to the value's length: 10 characters with range 3 to 20 give characters 3 to 9.
    const int from = std::min(qs, n), to = std::min(qe, n);
    // Copied out first because v points into the record that the update rewrites.
    text.assign(v + from, v + to);
    text.push_back(0);
    bam1_aux_update(b, tag, 'Z', (int)text.size(), text.data());
}

} // namespace

void bam1_set_unmapped(bam1_t* b) {
    bam1_core_t& c = b->core;
    c.flag = (uint16_t)((c.flag & ~BAM_FPROPER_PAIR) | BAM_FUNMAP);
    c.qual = 0;
    if (c.n_cigar) {
        uint8_t* cig = (uint8_t*)bam1_cigar(b);
        const int n = 4 * c.n_cigar;
        // Closes the gap left by the CIGAR, so that the bases, qualities and tags behind it stay
        // readable once n_cigar is 0.
        memmove(cig, cig + n, b->data_len - (cig - b->data) - n);
        b->data_len -= n;
        c.n_cigar = 0;
    }
    // The smallest BAM bins cover 16384 bases and start at 4681: position 100000 falls in 4687,
    // and -1 gives 4680.
    c.bin = (uint16_t)(4681 + (c.pos >> 14));
    b->end = c.pos + 1;
}

// qs and qe count stored bases, soft-clipped ones included, with qe exclusive. False comes back
// only in hard mode, when nothing aligned remains.
bool bam1_trim(bam1_t* b, int qs, int qe, int mode) {
    const int len = b->core.l_qseq;
    if (mode == 0 || qe - qs == len) return true;
    if (qs > qe)
        throw InvalidArgument(format_error("bam1_trim: kept range [%d, %d) of read %s is inverted\n", qs, qe,
                                           bam1_qname(b)));
    const bool hard = mode == 2;
    if (qs == qe) {
        bam1_set_unmapped(b);
        return !hard;
    }
    TrimScratch& t = scratch();
    std::vector<uint32_t>& out = t.cigar;
    out.clear();
    const uint32_t* cig = bam1_cigar(b);
    int64_t p = b->core.pos;
    // d counts the read bases passed so far and p the reference position of the first kept base.
    // For 10M at 100 with range 3 to 8, the walk leaves 5M at 103.
    int d = 0;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        const int op = opOf(cig[k]), l = lenOf(cig[k]);
        if (consumesQuery(op)) {
            const int from = std::max(d, qs), to = std::min(d + l, qe);
            if (to > from) out.push_back((uint32_t)(to - from) << 4 | op);
            if (consumesRef(op)) p += std::max(0, std::min(d + l, qs) - d);
            d += l;
        } else if (d < qs) {
            if (consumesRef(op)) p += l;
        } else if (d < qe) {
            out.push_back(cig[k]);
        }
    }
    const int clipOp = hard ? BAM_CHARD_CLIP : BAM_CSOFT_CLIP;
    if (qs > 0 && !out.empty()) {
        // An existing clip of the same kind is lengthened. Cutting 3 bases from 5S10M leaves
        // 2S10M, and adding 3 makes it 5S10M again. The length sits above the four operation bits,
        // hence the shift.
        if (opOf(out.front()) == clipOp)
            out.front() += (uint32_t)qs << 4;
        else
            out.insert(out.begin(), (uint32_t)qs << 4 | clipOp);
    }
    if (qe < len && !out.empty()) {
        if (opOf(out.back()) == clipOp)
            out.back() += (uint32_t)(len - qe) << 4;
        else
            out.push_back((uint32_t)(len - qe) << 4 | clipOp);
    }
    bool aligned = false;
    for (uint32_t c : out) {
        const int op = opOf(c);
        aligned |= op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP && op != BAM_CPAD;
    }
    if (!aligned) {
        bam1_set_unmapped(b);
        return !hard;
    }
    bam1_core_t core = b->core;
    core.pos = (int32_t)p;
    core.n_cigar = (uint16_t)out.size();
    const int32_t end = (int32_t)bam1_calc_end(&core, out.data());

    t.bases.resize(len > 0 ? len : 1);
    nt16_decode(len, bam1_seq(b), t.bases.data());
    // Soft clipping keeps every base and changes only the alignment; hard clipping stores just the
    // range.
    const int from = hard ? qs : 0, kept = hard ? qe - qs : len;
    const uint8_t* aux = bam1_aux(b);
    const int auxLen = (int)(b->data + b->data_len - aux);
    bam1_t* r = t.rec.get();
    // Built in a separate record because the name, qualities and tags passed in still lie in b's
    // own buffer.
    if (bam1_build(r, bam1_qname(b), b->core.l_qname - 1, core.flag, core.tid, core.pos, end, core.qual,
                   (int)out.size(), out.data(), core.mtid, core.mpos, core.isize, kept, t.bases.data() + from,
                   bam1_qual(b) + from, auxLen, aux) < 0)
        throw std::bad_alloc();
    r->end = end;
    if (!bam1_copy(b, r)) throw std::bad_alloc();
    // NM and MD describe the alignment before the cut, so they no longer hold.
    bam1_aux_del(b, bam1_aux_get(b, "NM"));
    bam1_aux_del(b, bam1_aux_get(b, "MD"));
    // These tags hold one character per base and must shrink with the bases; soft clipping leaves
    // both at full length.
    if (hard) {
        cutTextTag(b, "BI", qs, qe, t.text);
        cutTextTag(b, "BD", qs, qe, t.text);
        cutTextTag(b, "OQ", qs, qe, t.text);
    }
    return true;
}
