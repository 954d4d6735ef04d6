/*
 * Prints CIGARs and alignments, decides overlap and order of reads, repairs the mate fields of a
 * pair, moves soft clip edges against a reference and lists N intervals. CIGAR words are fetched
 * through one memcpy helper, and small operation predicates decide how far each word moves the
 * read and the reference. The editing functions change a record's packed data in place, so
 * pointers into that data can go stale after a tag update or a CIGAR resize. Position, end and bin
 * belong together and are refreshed after a move.
 */
#include "algo/umi/UmiReadUtil.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/umi/UmiClipProjection.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

namespace {

const char kOps[] = "MIDNSHP=XB";

// CIGAR words of a record need not be 4-byte aligned.
inline uint32_t word(const uint32_t* cigar, int i) {
    uint32_t w;
    memcpy(&w, cigar + i, sizeof w);
    return w;
}

inline bool cigarConsumesRef(int op) { return (0x3C1A7 >> (2 * op)) & 2; }
inline bool cigarConsumesQuery(int op) { return (0x3C1A7 >> (2 * op)) & 1; }
inline bool cigarAlignedOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Bounded text writer: keeps the NUL inside size and counts what it wrote.
struct Out {
    char* buf;
    int size;
    int n = 0;
    void put(char c) {
        // One byte stays reserved for the NUL: with size 4 three characters are kept and later
        // ones are dropped silently.
        if (n + 1 < size) buf[n++] = c;
    }
    void put(const char* s, int len) {
        for (int i = 0; i < len; ++i) put(s[i]);
    }
    void fill(char c, int len) {
        for (int i = 0; i < len; ++i) put(c);
    }
    void finish() {
        if (size > 0) buf[n < size ? n : size - 1] = 0;
    }
};

bool debugPolish() {
    // Looked up once, on the first call, so setting the variable later has no effect. Its presence
    // alone counts, whatever its value.
    static const bool on = getenv("debug_polish_sc") != nullptr;
    return on;
}

void recordBases(const bam1_t* b, std::string& out) {
    out.resize((size_t)b->core.l_qseq);
    nt16_decode(b->core.l_qseq, bam1_seq(b), &out[0]);
}

// Header line and alignment display of a record, as the polish debug text shows it.
int describe(char* buf, int size, const bam1_t* b, const char* bases, int L, int R, const char* ref, int refStart,
             int refEnd, const char* suffix) {
    int32_t end = (int32_t)bam1_calc_end(b, bam1_cigar(b));
    std::string cig = cigar_to_string(b);
    int n = snprintf(buf, (size_t)size, "%s %d %d %s%s\n", bam1_qname(b), b->core.tid, b->core.pos + 1, cig.c_str(),
                     suffix);
    if (n < 0) return 0;
    // snprintf returns the length it wanted to write, so a result of size or more means the text
    // was cut and only size - 1 characters are stored.
    if (n >= size) return size - 1;
    // The range is widened by both clips so that the reference row also runs under the clipped
    // bases. A record that covers no reference still shows one position.
    n += format_alignment(buf + n, size - n, bam1_cigar(b), b->core.n_cigar, bases, b->core.pos - L,
                          std::max(end, b->core.pos + 1) + R, ref, refStart, refEnd);
    return n;
}

// Only the reference side is folded to upper case, so a lowercase reference still matches while a
// lowercase read base would not.
inline bool sameBase(char readBase, char refBase) { return readBase == (char)toupper((unsigned char)refBase); }

} // namespace

std::string cigar_to_string(const bam1_t* b) {
    std::string s;
    const uint32_t* c = bam1_cigar(b);
    // A length has 28 bits, so at most nine digits, one letter and the NUL are written.
    char tmp[16];
    for (int i = 0; i < b->core.n_cigar; ++i) {
        uint32_t w = word(c, i);
        // Codes above 9 share the last letter, which keeps the index inside the table.
        int n = snprintf(tmp, sizeof tmp, "%u%c", w >> 4, kOps[std::min<uint32_t>(w & 0xf, 9)]);
        s.append(tmp, (size_t)n);
    }
    return s;
}

int format_alignment_row(char* buf, int size, const uint32_t* cigar, unsigned n, const char* bases, bool header) {
    Out o{buf, size};
    int q = 0;
    for (unsigned i = 0; i < n; ++i) {
        uint32_t w = word(cigar, (int)i);
        int op = w & 0xf, len = (int)(w >> 4);
        if (cigarAlignedOp(op)) {
            if (header)
                o.fill('*', len);
            else
                o.put(bases + q, len);
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            o.fill('-', len);
        } else if (op == BAM_CSOFT_CLIP) {
            if (header)
                o.fill('~', len);
            else
                o.put(bases + q, len);
        }
        // Insertions print nothing but still move q, so the columns stay tied to the reference.
        // For 3M2I4M the base row shows bases 0 to 2 and then 5 to 8.
        if (cigarConsumesQuery(op)) q += len;
    }
    o.finish();
    return o.n;
}

int format_alignment(char* buf, int size, const uint32_t* cigar, int n, const char* bases, int ustart, int uend,
                     const char* ref, int refStart, int refEnd) {
    Out o{buf, size};
    o.put("    ", 4);
    // The row ends with its own NUL, which its count leaves out, so the next character written
    // here replaces it.
    o.n += format_alignment_row(buf + o.n, size - o.n, cigar, (unsigned)n, bases, true);
    o.put('\n');
    o.put("SEQ ", 4);
    o.n += format_alignment_row(buf + o.n, size - o.n, cigar, (unsigned)n, bases, false);
    o.put('\n');
    o.put("REF ", 4);
    // Positions before the held reference become blanks to keep the columns aligned: ustart 95
    // with refStart 100 gives five spaces, and the bases then start at index 0.
    if (ustart < refStart) {
        o.fill(' ', refStart - ustart);
        ustart = refStart;
    }
    for (int p = ustart; p < std::min(refEnd, uend); ++p) o.put(ref[p - refStart]);
    o.put('\n');
    o.finish();
    return o.n;
}

bool reads_overlap(const Read* a, const Read* b, bool oppositeStrands) {
    if (a->tid != b->tid) return false;
    if ((a->flag | b->flag) & BAM_FUNMAP) return false;
    // The ranges are half-open, so [100,150) and [150,200) do not overlap.
    if (!(b->pos < a->end && b->end > a->pos)) return false;
    return !oppositeStrands || ((a->flag ^ b->flag) & BAM_FREVERSE);
}

bool bam_name_less(const bam1_t* a, const bam1_t* b) {
    int c = strcmp(bam1_qname(a), bam1_qname(b));
    if (c) return c < 0;
    return (a->core.flag & BAM_FREAD1) != 0;
}

bool bam_order_less(const bam1_t* a, const bam1_t* b) { return bam1_compare(a, b, 2) < 0; }

namespace {

void updateIntTag(bam1_t* b, const char tag[2], int64_t value) {
    uint8_t* s = bam1_aux_get(b, tag);
    // A missing tag is not added, and an existing one is rewritten at its own width, so the
    // record's size does not change.
    if (!s || bam1_aux2i(s) == value) return;
    // The value keeps the tag's own width and signedness.
    switch (s[0]) {
    case 'c': case 'C': s[1] = (uint8_t)value; break;
    // The value may lie at an odd address, hence memcpy instead of a store through a wider
    // pointer.
    case 's': case 'S': { uint16_t v = (uint16_t)value; memcpy(s + 1, &v, 2); break; }
    case 'i': case 'I': { uint32_t v = (uint32_t)value; memcpy(s + 1, &v, 4); break; }
    default: break;
    }
}

void updateTextTag(bam1_t* b, const char tag[2], const std::string& value) {
    uint8_t* s = bam1_aux_get(b, tag);
    if (!s) return;
    // Equal text leaves the record untouched. A tag of another type is replaced by a Z tag even if
    // its bytes look alike.
    if (s[0] == 'Z' && value == (const char*)(s + 1)) return;
    bam1_aux_update(b, tag, 'Z', (int)value.size() + 1, value.c_str());
}

void fixTags(bam1_t* r, const bam1_t* mate) {
    if (bam1_aux_get(r, "MC")) {
        // A mate without CIGAR operations has the CIGAR "*", as SAM writes it.
        const std::string c = cigar_to_string(mate);
        updateTextTag(r, "MC", c.empty() ? "*" : c);
    }
    // No presence test is needed here because the helper skips a missing tag itself.
    updateIntTag(r, "MQ", mate->core.qual);
    if (bam1_aux_get(r, "Q2")) {
        std::string q((size_t)mate->core.l_qseq, ' ');
        const uint8_t* mq = bam1_qual(mate);
        // Qualities are stored as plain numbers and written as text with 33 added, so 30 becomes
        // '?'.
        for (int i = 0; i < mate->core.l_qseq; ++i) q[(size_t)i] = (char)(mq[i] + 33);
        updateTextTag(r, "Q2", q);
    }
    if (bam1_aux_get(r, "R2")) {
        std::string s;
        recordBases(mate, s);
        updateTextTag(r, "R2", s);
    }
}

void refreshEnd(bam1_t* b) {
    int32_t end = (int32_t)bam1_calc_end(b, bam1_cigar(b));
    // A record that uses no reference still spans one base, which keeps the range given to the bin
    // computation non-empty.
    b->end = std::max(end, b->core.pos + 1);
    b->core.bin = (uint16_t)bam_reg2bin(b->core.pos, b->end);
}

} // namespace

void fix_consensus_mates(bam1_t** records, int n) {
    if (n < 2) return;
    bam1_t *r1 = nullptr, *r2 = nullptr;
    for (int i = 0; i < n; ++i) {
        uint16_t f = records[i]->core.flag;
        // Only primary records form the pair. Should several carry the same read flag, the last
        // one is used.
        if (f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
        if (f & BAM_FREAD1)
            r1 = records[i];
        else if (f & BAM_FREAD2)
            r2 = records[i];
    }
    if (!r1 || !r2) return;
    bool u1 = r1->core.flag & BAM_FUNMAP, u2 = r2->core.flag & BAM_FUNMAP;
    // When exactly one read is unmapped it takes its mate's place. This must come before the mate
    // fields are copied below, or the mapped read would keep pointing at the old position.
    if (u1 != u2) {
        bam1_t* u = u1 ? r1 : r2;
        const bam1_t* m = u1 ? r2 : r1;
        if (u->core.tid != m->core.tid || u->core.pos != m->core.pos) {
            u->core.tid = m->core.tid;
            u->core.pos = m->core.pos;
            refreshEnd(u);
        }
    }
    r1->core.mtid = r2->core.tid;
    r1->core.mpos = r2->core.pos;
    r2->core.mtid = r1->core.tid;
    r2->core.mpos = r1->core.pos;
    int f1 = r1->core.flag, f2 = r2->core.flag;
    sync_mate_flags(f1, f2);
    r1->core.flag = (uint16_t)f1;
    r2->core.flag = (uint16_t)f2;
    // Computed after the positions are final. The two records get the same length with opposite
    // signs.
    int32_t v = bam1_template_len(r1, r2);
    r1->core.isize = v;
    r2->core.isize = -v;
    // Each call reads only the mate's CIGAR, sequence and qualities, which the other call leaves
    // alone, so their order does not matter.
    fixTags(r1, r2);
    fixTags(r2, r1);
}

bool polish_softclip(bam1_t* b, const char* ref, int refStart, int refEnd, int P) {
    const int n = b->core.n_cigar;
    if (n < 2) return false;
    int L, R, li, ti;
    if (!bam_get_soft_clips(b, L, R, &li, &ti)) return false;
    std::vector<uint32_t> len((size_t)n);
    std::vector<int> op((size_t)n);
    const uint32_t* cig = bam1_cigar(b);
    // The operations are unpacked into arrays so that lengths can drop to zero while indexes stay
    // fixed. The record itself is not written until both sides are done.
    for (int i = 0; i < n; ++i) {
        uint32_t w = word(cig, i);
        len[(size_t)i] = w >> 4;
        op[(size_t)i] = (int)(w & 0xf);
    }
    std::string seq;
    recordBases(b, seq);
    const int qlen = b->core.l_qseq;
    auto refAt = [&](int64_t p) { return ref[p - refStart]; };
    auto inRef = [&](int64_t p) { return p >= refStart && p < refEnd && p >= 0; };
    static thread_local std::string debugText;
    const bool debug = debugPolish();
    if (debug) {
        debugText.assign(4096, 0);
        int k = describe(&debugText[0], 4096, b, seq.c_str(), L, R, ref, refStart, refEnd, "");
        debugText.resize((size_t)k);
    }

    int64_t pos = b->core.pos;
    bool changed = false;
    // A clip is absorbed only into an aligned neighbour and only where the
    // reference it then covers exists: an insertion takes no reference and a
    // D or N neighbour would leave the CIGAR at odds with the bases.
    if (L > 0 && li + 1 < n && cigarAlignedOp(op[(size_t)li + 1])) {
        uint32_t& X = len[(size_t)li + 1];
        uint32_t& S = len[(size_t)li];  // the last leading S; earlier ones are merged into it
        for (int i = li - 1; i >= 0; --i)
            if (op[(size_t)i] == BAM_CSOFT_CLIP) len[(size_t)i] = 0;
        S = (uint32_t)L;
        // u counts the aligned bases at the boundary that disagree with the reference, up to the
        // first match. With 5S20M and two such bases, the result is 7S18M starting two positions
        // later. With P at 8, the 7 bases are fewer than P, so the clip is absorbed instead,
        // giving 25M starting five positions earlier.
        int u = 0;
        while ((uint32_t)u < X && L + u < qlen && inRef(pos + u) && !sameBase(seq[(size_t)(L + u)], refAt(pos + u)))
            ++u;
        // Absorbing moves the start left by the whole clip, which must not pass the start of the
        // contig.
        const bool mayAbsorb = pos - L >= 0;
        if (u > 0) {
            if (P >= 2 && L + u < P && mayAbsorb) {
                X += (uint32_t)L;
                pos -= L;
                S = 0;
            } else {
                S += (uint32_t)u;
                X -= (uint32_t)u;
                pos += u;
            }
            changed = true;
        } else {
            // The first aligned base did not disagree, so the search goes outwards: m counts
            // clipped bases next to the boundary that match. For 6S20M with m at 4, the result is
            // 2S24M, or 26M when P is 3, since the 2 bases left are fewer than P.
            int m = 0;
            while (m < L && inRef(pos - 1 - m) && sameBase(seq[(size_t)(L - 1 - m)], refAt(pos - 1 - m))) ++m;
            if (P >= 2 && L - m < P && mayAbsorb) {
                X += (uint32_t)L;
                pos -= L;
                S = 0;
                changed = true;
            } else if (m > 0) {
                S -= (uint32_t)m;
                X += (uint32_t)m;
                pos -= m;
                changed = true;
            }
        }
    }
    if (R > 0 && ti - 1 >= 0 && cigarAlignedOp(op[(size_t)ti - 1])) {
        // The leading side shifts pos and its neighbour's length by equal and opposite amounts, so
        // this end is the same as before that step.
        int64_t end = pos;
        for (int i = 0; i < n; ++i)
            if (cigarConsumesRef(op[(size_t)i])) end += len[(size_t)i];
        // In a CIGAR such as 5S20M3S this is the same entry the leading side may have just
        // shortened, so reading it now keeps u within what is left.
        uint32_t& Y = len[(size_t)ti - 1];
        uint32_t& S = len[(size_t)ti];
        for (int i = ti + 1; i < n; ++i)
            if (op[(size_t)i] == BAM_CSOFT_CLIP) len[(size_t)i] = 0;
        S = (uint32_t)R;
        int u = 0;
        while ((uint32_t)u < Y && qlen - R - 1 - u >= 0 && inRef(end - 1 - u) &&
               !sameBase(seq[(size_t)(qlen - R - 1 - u)], refAt(end - 1 - u)))
            ++u;
        // refEnd bounds the reference the caller holds (the contig end at most).
        const bool mayAbsorb = end + R <= refEnd;
        if (u > 0) {
            if (P >= 2 && R + u < P && mayAbsorb) {
                Y += (uint32_t)R;
                S = 0;
            } else {
                // A boundary moved on this side changes lengths only; pos depends on the leading
                // side alone.
                S += (uint32_t)u;
                Y -= (uint32_t)u;
            }
            changed = true;
        } else if (end < refEnd) {
            int m = 0;
            while (m < R && inRef(end + m) && sameBase(seq[(size_t)(qlen - R + m)], refAt(end + m))) ++m;
            if (P >= 2 && R - m < P && mayAbsorb) {
                Y += (uint32_t)R;
                S = 0;
                changed = true;
            } else if (m > 0) {
                S -= (uint32_t)m;
                Y += (uint32_t)m;
                changed = true;
            }
        }
    }
    // Clips merged only in the arrays are dropped here too, and the record keeps its original
    // CIGAR.
    if (!changed) return false;

    std::vector<uint32_t> out;
    out.reserve((size_t)n);
    for (int i = 0; i < n; ++i) {
        // Emptied operations vanish and equal neighbours join, so the new CIGAR is never longer
        // than the old one and the data needs no growth.
        if (!len[(size_t)i]) continue;
        if (!out.empty() && (int)(out.back() & 0xf) == op[(size_t)i])
            out.back() += len[(size_t)i] << 4;
        else
            out.push_back(len[(size_t)i] << 4 | (uint32_t)op[(size_t)i]);
    }
    const int nn = (int)out.size();
    if (nn != n) {
        uint8_t* after = b->data + b->core.l_qname + 4 * n;
        int tailBytes = b->data_len - (b->core.l_qname + 4 * n);
        // The sequence, qualities and tags slide down over the freed words. The ranges can
        // overlap, hence memmove, and it must run before n_cigar changes, as the offsets use the
        // old count.
        memmove(b->data + b->core.l_qname + 4 * nn, after, (size_t)tailBytes);
        b->data_len -= 4 * (n - nn);
        b->core.n_cigar = (uint16_t)nn;
    }
    memcpy(bam1_cigar(b), out.data(), 4 * (size_t)nn);
    b->core.pos = (int32_t)pos;
    // End and bin derive from both the position and the CIGAR, so both must already be stored.
    refreshEnd(b);
    if (debug) {
        int L2, R2;
        bam_get_soft_clips(b, L2, R2);
        std::vector<char> more(4096);
        int k = describe(more.data(), 4096, b, seq.c_str(), L2, R2, ref, refStart, refEnd, " (updated)");
        // The bases decoded at the start still hold, since polishing moves boundaries and not
        // sequence.
        debugText.append(more.data(), (size_t)k);
        if (debugText.size() > 4096) debugText.resize(4096);
        fprintf(stderr, "%s\n", debugText.c_str());
    }
    return true;
}

// The finding appears only as text on stderr; the result is true either way.
bool check_softclip(const bam1_t* b, const char* ref, int refStart, int refEnd) {
    int L, R, li, ti;
    if (!bam_get_soft_clips(b, L, R, &li, &ti)) return true;
    std::string seq;
    recordBases(b, seq);
    const int64_t pos = b->core.pos, end = bam1_calc_end(b, bam1_cigar(b));
    auto inRef = [&](int64_t p) { return p >= refStart && p < refEnd && p >= 0; };
    auto differs = [&](int q, int64_t p) { return inRef(p) && !sameBase(seq[(size_t)q], ref[p - refStart]); };
    auto equals = [&](int q, int64_t p) { return inRef(p) && sameBase(seq[(size_t)q], ref[p - refStart]); };
    const int qlen = b->core.l_qseq;
    bool needs = false;
    // A side needs polishing if its outermost aligned base disagrees with the reference or its
    // innermost clipped base agrees. These are the first comparisons polish_softclip makes; the
    // absorbing of short clips is not considered.
    if (L > 0 && L < qlen) needs = differs(L, pos) || equals(L - 1, pos - 1);
    if (R > 0 && qlen - R - 1 >= 0) needs = needs || differs(qlen - R - 1, end - 1) || equals(qlen - R, end);
    if (needs) {
        std::vector<char> text(4096);
        describe(text.data(), 4096, b, seq.c_str(), L, R, ref, refStart, refEnd, "");
        fprintf(stderr, "%s\n", text.data());
    }
    return true;
}

bool cigar_has_ref_skip(const uint32_t* cigar, int n) {
    for (int i = 0; i < n; ++i)
        if ((word(cigar, i) & 0xf) == BAM_CREF_SKIP) return true;
    return false;
}

bool bam_has_ref_skip(const bam1_t* b) { return cigar_has_ref_skip(bam1_cigar(b), b->core.n_cigar); }

bool has_ref_skip(const Read* read) { return cigar_has_ref_skip(read->cigar, read->ncigar); }

void get_ref_skips(const uint32_t* cigar, int n, int32_t start, std::vector<std::pair<int32_t, int32_t>>& v) {
    v.clear();
    int64_t pos = start;
    for (int i = 0; i < n; ++i) {
        uint32_t w = word(cigar, i);
        int op = w & 0xf;
        int64_t len = w >> 4;
        // Recorded before pos advances: 10M50N20M placed at 100 gives [110,160). Deletions also
        // advance pos but add no interval.
        if (op == BAM_CREF_SKIP) v.emplace_back((int32_t)pos, (int32_t)(pos + len));
        if (cigarConsumesRef(op)) pos += len;
    }
}

void get_read_ref_skips(const Read* read, std::vector<std::pair<int32_t, int32_t>>& v) {
    get_ref_skips(read->cigar, read->ncigar, (int32_t)read->pos, v);
}

void add_read_ref_skips(const Read* read, std::vector<std::pair<int32_t, int32_t>>& v) {
    if (v.empty()) {
        get_read_ref_skips(read, v);
        return;
    }
    std::vector<std::pair<int32_t, int32_t>> mine;
    get_read_ref_skips(read, mine);
    for (const auto& s : mine)
        if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
    std::sort(v.begin(), v.end());
}

void get_pair_ref_skips(const Read* read, const Read* mate, std::vector<std::pair<int32_t, int32_t>>& v) {
    v.clear();
    if (read) get_read_ref_skips(read, v);
    if (mate) add_read_ref_skips(mate, v);
}

double gc_fraction(const std::vector<Read*>& reads) {
    int64_t gc = 0, total = 0;
    for (const Read* r : reads) {
        const char* s = r->getBases();
        if (!s) continue;
        for (int i = 0; i < r->len; ++i) {
            char c = s[i];
            // Every base counts towards the total, N included, so GCNA gives 0.5.
            gc += c == 'C' || c == 'G' || c == 'c' || c == 'g';
        }
        total += r->len;
    }
    return total ? (double)gc / (double)total : 0.0;
}

void set_z_tags(bam1_t* b, const UmiZTag* tags, int n) {
    auto setOne = [b](const UmiZTag& t) {
        bam1_aux_update(b, t.tag, 'Z', (int)t.value->size() + 1, t.value->c_str());
    };
    constexpr int kMax = 3;
    int at[kMax];
    // The single walk serves up to three distinct tags. A repeated tag must see the result of the
    // earlier one, so that case is left to the one-by-one path.
    bool plain = n <= kMax;
    for (int i = 0; plain && i < n; ++i) {
        at[i] = -1;
        for (int j = 0; j < i; ++j) plain = plain && memcmp(tags[i].tag, tags[j].tag, 2) != 0;
    }
    const uint8_t* end = b->data + b->data_len;
    for (const uint8_t* p = bam1_aux(b); plain && p < end;) {
        const int size = bam1_aux_field_size(p, end);
        // The tags cannot be walked further, so the offsets found are not used and each tag goes
        // through the update call.
        if (size < 0) {
            plain = false;
            break;
        }
        for (int i = 0; i < n; ++i)
            if (at[i] < 0 && p[0] == (uint8_t)tags[i].tag[0] && p[1] == (uint8_t)tags[i].tag[1])
                at[i] = (int)(p - b->data);
        p += size;
    }
    int i = 0;
    for (; plain && i < n; ++i) {
        const int len = (int)tags[i].value->size() + 1;
        if (at[i] < 0) {
            bam1_aux_append(b, tags[i].tag, 'Z', len, tags[i].value->c_str());
            continue;
        }
        uint8_t* f = b->data + at[i];
        // A field is two name bytes, a type byte and the text with its NUL: ABC needs 7 bytes.
        // Another size would shift the fields behind it and spoil the stored offsets, so this tag
        // and the rest go one by one.
        if (bam1_aux_field_size(f, b->data + b->data_len) != 3 + len) break;
        // A field of another type can have the same size, as a 4-byte integer field also takes 7
        // bytes, so the type is set as well.
        f[2] = 'Z';
        memcpy(f + 3, tags[i].value->c_str(), (size_t)len);
    }
    // i carries on from the loop above, so tags already written are not set twice.
    for (; i < n; ++i) setOne(tags[i]);
}
