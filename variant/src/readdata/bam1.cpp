/*
 * Builds, edits, measures, compares and checks BAM records, each a fixed core plus one heap block.
 * Positions inside the block are computed from the sizes in the core, so code that changes a part
 * must keep data_len and l_aux in step with it. The block grows through bam1_reserve or
 * bam1_make_room, either of which may move it and leave earlier pointers into it stale. Aux fields
 * have no index: lookups walk them from the front by size, and a malformed field ends the walk.
 * Constant tables at the top translate letters to codes and back for the CIGAR, base and aux code.
 */
#include "readdata/bam1.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/Binning.h"

ERROR_FORMATS("Contig %s length %u is out of range for bam index\n", "%s: reverse order %d is not supported\n");

namespace {

struct CigarOpTable {
    int8_t v[128];
    constexpr CigarOpTable() : v() {
        // Starts at -1 because 0 is the code of M; a character that is no operation must not pass
        // for a match.
        for (int i = 0; i < 128; ++i) v[i] = -1;
        const char* ops = "MIDNSHP=XB";
        for (int i = 0; ops[i]; ++i) v[(int)ops[i]] = (int8_t)i;
    }
};
struct BaseCodeTable {
    uint8_t v[256];
    constexpr BaseCodeTable() : v() {
        // 4 stands for everything but upper-case A, C, G and T, so N and lower-case letters get it
        // too.
        for (int i = 0; i < 256; ++i) v[i] = 4;
        v['A'] = 0; v['C'] = 1; v['G'] = 2; v['T'] = 3;
    }
};
// Groups aux types by how their values compare: the six integer widths share class 1. 'B' and
// unknown types keep 0.
struct AuxClassTable {
    uint8_t v[128];
    constexpr AuxClassTable() : v() {
        for (const char* p = "cCsSiI"; *p; ++p) v[(int)*p] = 1;
        v['f'] = 2; v['d'] = 3; v['A'] = 4; v['Z'] = 5; v['H'] = 5;
    }
};
struct Nt16Table {
    uint8_t v[256];
    constexpr Nt16Table() : v() {
        const char* s = "=ACMGRSVTWYHKDBN";
        // Unknown characters encode as 15, the code of N.
        for (int i = 0; i < 256; ++i) v[i] = 15;
        for (int i = 0; i < 16; ++i) {
            v[(int)s[i]] = (uint8_t)i;
            // Lower-case letters get the code of their upper-case form, 32 places further on in
            // ASCII. '=' has no such form and is left out by the range test.
            if (s[i] >= 'A' && s[i] <= 'Z') v[s[i] + 32] = (uint8_t)i;
        }
    }
};
constexpr CigarOpTable kCigarOps;
constexpr BaseCodeTable kBaseCodes;
constexpr AuxClassTable kAuxClasses;
constexpr Nt16Table kNt16;

const char kNt16Letters[] = "=ACMGRSVTWYHKDBN";

// The two letters of each packed byte, so that a decode takes one lookup
// and one two-byte store per byte instead of two of each.
struct Nt16PairTable {
    char v[256][2];
    constexpr Nt16PairTable() : v() {
        const char* letters = "=ACMGRSVTWYHKDBN";
        for (int i = 0; i < 256; ++i) {
            // The first base sits in the high four bits: byte 0x12 gives "AC".
            v[i][0] = letters[i >> 4];
            v[i][1] = letters[i & 0xf];
        }
    }
};
constexpr Nt16PairTable kNt16Pairs;
const char kCigarLetters[] = "MIDNSHP=XB";

// Value size of a fixed-size aux type. 0 means either a variable-length type (Z, H, B) or an
// unknown one, so callers must tell these apart themselves.
inline int auxTypeSize(uint8_t t) {
    switch (t) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    case 'd': return 8;
    default: return 0;
    }
}

inline uint8_t* auxEnd(const bam1_t* b) { return b->data + b->data_len; }

inline bool consumesRef(int op) {
    return op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL ||
           op == BAM_CDIFF;
}
inline bool consumesQuery(int op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL ||
           op == BAM_CDIFF;
}

// Compares rather than subtracts, so that values far apart or unsigned cannot wrap round to the
// wrong sign.
template <typename T> int cmp3(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Orders by the shared leading bytes first; when these agree, the shorter block sorts first.
int compareBytes(const uint8_t* a, int la, const uint8_t* b, int lb) {
    int n = la < lb ? la : lb;
    int r = n ? memcmp(a, b, n) : 0;
    if (r) return r < 0 ? -1 : 1;
    return cmp3(la, lb);
}

// Typed comparison of two aux values (type byte first); absent sorts first.
int compareAuxValues(const uint8_t* a, const uint8_t* b) {
    if (!a || !b) return cmp3(a != nullptr, b != nullptr);
    // Types are compared by class, so a 'c' holding 5 equals an 'i' holding 5. Type bytes of 128
    // and up would index past the table and count as class 0.
    int ca = a[0] < 128 ? auxTypeClasses[a[0]] : 0, cb = b[0] < 128 ? auxTypeClasses[b[0]] : 0;
    if (ca != cb) return cmp3(ca, cb);
    switch (ca) {
    case 1: return cmp3(bam1_aux2i(a), bam1_aux2i(b));
    case 2: { float x, y; memcpy(&x, a + 1, 4); memcpy(&y, b + 1, 4); return cmp3(x, y); }
    case 3: { double x, y; memcpy(&x, a + 1, 8); memcpy(&y, b + 1, 8); return cmp3(x, y); }
    case 4: return cmp3(a[1], b[1]);
    case 5: { int r = strcmp((const char*)a + 1, (const char*)b + 1); return r < 0 ? -1 : r > 0; }
    // Two values of class 0, such as 'B' arrays, count as equal whatever they contain.
    default: return 0;
    }
}

// Makes room for len bytes at offset off of the data block (shifting the tail).
bool insertGap(bam1_t* b, int off, int len) {
    // Growing may move the block, so callers pass an offset and rebuild their pointers afterwards.
    // Only data_len is updated here; l_aux is left to the caller.
    if (bam1_reserve(b, (int64_t)b->data_len + len) < 0) return false;
    memmove(b->data + off + len, b->data + off, b->data_len - off);
    b->data_len += len;
    return true;
}

// Smallest power of two that holds x, e.g. 100 gives 128. It is capped at 0x7fffffff because
// m_data is a signed 32-bit value; bam1_reserve has refused larger sizes by then, so the cap still
// covers the request.
uint32_t nextPow2(uint64_t x) {
    uint64_t p = 1;
    while (p < x) p <<= 1;
    return p > 0x7fffffffu ? 0x7fffffffu : (uint32_t)p;
}

} // namespace

// The public tables are references to the constexpr objects above, so they are set before any
// dynamic initializer runs and can be used from static constructors elsewhere.
const int8_t (&cigarOpCodes)[128] = kCigarOps.v;
const uint8_t (&baseCodes)[256] = kBaseCodes.v;
const char codeBases[5] = "ACGT";
const uint8_t (&auxTypeClasses)[128] = kAuxClasses.v;

// The zeroed record is a valid starting point: null data with size 0 makes the first bam1_reserve
// allocate, and end 0 means not computed.
bam1_t* bam1_init() { return (bam1_t*)calloc(1, sizeof(bam1_t)); }

void bam1_destroy(bam1_t* b) {
    if (!b) return;
    free(b->data);
    free(b);
}

void bam_header_clear(bam_header_t* h) {
    if (!h) return;
    if (h->target_name) {
        for (int i = 0; i < h->n_targets; ++i) free(h->target_name[i]);
        free(h->target_name);
    }
    free(h->target_len);
    free(h->text);
    // Zeroing the structure makes a second clear harmless and lets the header be filled again.
    memset(h, 0, sizeof(*h));
}

// Changes nothing on failure: the result of realloc is tested before it replaces b->data, so the
// old block stays owned by the record.
int bam1_reserve(bam1_t* b, int64_t size) {
    if (size <= b->m_data) return 0;
    if (size > 0x7fffffff) return -1;
    uint32_t m = nextPow2((uint64_t)size);
    uint8_t* d = (uint8_t*)realloc(b->data, m);
    if (!d) return -1;
    b->data = d;
    b->m_data = (int32_t)m;
    return 0;
}

int bam1_make_room(bam1_t* b, int64_t added) {
    // With 300 data bytes, 100 bases and 20 bytes to add, the buffer must hold 420. A negative
    // amount counts as 0.
    int64_t size = (int64_t)b->data_len + (added > 0 ? added : 0) + (b->core.l_qseq > 0 ? b->core.l_qseq : 0);
    if (size <= b->m_data) return 0;
    if (size > 0x7fffffff) return -1;
    uint8_t* old = b->data;
    uint8_t* d = (uint8_t*)realloc(b->data, size);
    if (!d) return -1;
    b->data = d;
    b->m_data = (int32_t)size;
    return d == old ? 1 : 2;
}

// Each CIGAR word holds the operation in its low 4 bits and the length above them. From position
// 100, 10M2I5D20M ends at 100 + 10 + 5 + 20 = 135, the insertion adding nothing. Without a CIGAR
// the end equals the position.
uint32_t bam1_calc_end(const bam1_core_t* c, const uint32_t* cigar) {
    uint32_t e = (uint32_t)c->pos;
    for (int i = 0; i < c->n_cigar; ++i)
        if (consumesRef(cigar[i] & 0xf)) e += cigar[i] >> 4;
    return e;
}

uint32_t bam1_calc_end(const bam1_t* b, const uint32_t* cigar) { return bam1_calc_end(&b->core, cigar); }

int bam_reg2bin(int64_t beg, int64_t end) { return (int)binning::Scheme(14, 5).reg2bin(beg, end); }

namespace {

// Size of the aux field at p (tag, type, value), -1 when it is malformed or
// runs past end. Inline: every tag lookup walks the fields before it.
inline int fieldSize(const uint8_t* p, const uint8_t* end) {
    const ptrdiff_t left = end - p;
    if (left < 3) return -1;
    const uint8_t t = p[2];
    const int n = auxTypeSize(t);
    if (n) return left >= 3 + n ? 3 + n : -1;
    if (t == 'Z' || t == 'H') {
        const uint8_t* z = p + 3;
#ifdef __SSE2__
        // Most strings are short: their end is in the first 16 bytes.
        if (left >= 3 + 16) {
            // Loads 16 bytes at once, which the test above has shown to lie within the block.
            const __m128i v = _mm_loadu_si128((const __m128i*)z);
            const unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
            // The lowest set bit marks the first NUL. For the value "AB" it is bit 2, giving 3 + 2
            // + 1 = 6 bytes: tag, type, two letters and the NUL.
            if (m) return 3 + __builtin_ctz(m) + 1;
            z += 16;
        }
#endif
        // Bounded by end, so a string without its NUL inside the block is reported as malformed.
        z = (const uint8_t*)memchr(z, 0, (size_t)(end - z));
        return z ? (int)(z - p + 1) : -1;
    }
    // Arrays and unknown types go to the public function, which calls back here only for Z and H,
    // so the two cannot recurse endlessly.
    return bam1_aux_field_size(p, end);
}

} // namespace

int bam1_aux_field_size(const uint8_t* p, const uint8_t* end) {
    if (end - p < 3) return -1;
    uint8_t t = p[2];
    int n = auxTypeSize(t);
    if (n) return end - p >= 3 + n ? 3 + n : -1;
    if (t == 'Z' || t == 'H') return fieldSize(p, end);
    if (t == 'B') {
        // An array starts with 8 bytes: tag, 'B', element type and a 32-bit count.
        if (end - p < 8) return -1;
        int sz = auxTypeSize(p[3]);
        // 'A' and 'd' have a size as single values but are not accepted as array elements.
        if (!sz || p[3] == 'A' || p[3] == 'd') return -1;
        uint32_t cnt;
        memcpy(&cnt, p + 4, 4);
        // Summed in 64 bits, since a damaged count could overflow 32. Three 's' elements take 8 +
        // 3 * 2 = 14 bytes.
        int64_t total = 8 + (int64_t)cnt * sz;
        return total <= end - p ? (int)total : -1;
    }
    return -1;
}

uint8_t* bam1_aux_get(const bam1_t* b, const char tag[2]) {
    uint8_t* p = bam1_aux(b);
    uint8_t* e = auxEnd(b);
    while (p < e) {
        int n = fieldSize(p, e);
        // The size is checked before the tag, so a returned field lies wholly inside the block. A
        // malformed field hides every field after it, because there is no way to find where the
        // next one starts.
        if (n < 0) return nullptr;
        if (p[0] == (uint8_t)tag[0] && p[1] == (uint8_t)tag[1]) return p + 2;
        p += n;
    }
    return nullptr;
}

uint8_t* bam1_aux_get_noting(const bam1_t* b, const char tag[2], const char other[2], bool& otherAbsent) {
    otherAbsent = false;
    uint8_t* p = bam1_aux(b);
    uint8_t* e = auxEnd(b);
    uint8_t* found = nullptr;
    bool malformed = false;
    while (p < e) {
        int n = fieldSize(p, e);
        if (n < 0) {
            malformed = true;
            break;
        }
        // Keeps the first match, as bam1_aux_get does, while the walk goes on in search of
        // `other`.
        if (!found && p[0] == (uint8_t)tag[0] && p[1] == (uint8_t)tag[1]) found = p + 2;
        // Once `other` is seen, otherAbsent stays false and only `tag` still matters, so the walk
        // can end as soon as that is known.
        if (p[0] == (uint8_t)other[0] && p[1] == (uint8_t)other[1]) {
            if (found) return found;
            // The first field `tag` lies further on, if any.
            while (p < e) {
                n = fieldSize(p, e);
                if (n < 0) return nullptr;
                if (p[0] == (uint8_t)tag[0] && p[1] == (uint8_t)tag[1]) return p + 2;
                p += n;
            }
            return nullptr;
        }
        p += n;
    }
    // A walk cut short by a malformed field proves nothing about `other`, so absence is claimed
    // only after a complete one.
    otherAbsent = !malformed;
    return found;
}

// Widens to 64 bits so that the full range of 'I' fits beside negative values. The values are
// copied out with memcpy because they may lie at any alignment. Null and non-integer types give 0.
int64_t bam1_aux2i(const uint8_t* s) {
    if (!s) return 0;
    switch (s[0]) {
    case 'c': return (int8_t)s[1];
    case 'C': return s[1];
    case 's': { int16_t v; memcpy(&v, s + 1, 2); return v; }
    case 'S': { uint16_t v; memcpy(&v, s + 1, 2); return v; }
    case 'i': { int32_t v; memcpy(&v, s + 1, 4); return v; }
    case 'I': { uint32_t v; memcpy(&v, s + 1, 4); return v; }
    default: return 0;
    }
}

const char* bam1_aux2Z(const uint8_t* s) {
    return s && (s[0] == 'Z' || s[0] == 'H') ? (const char*)s + 1 : nullptr;
}

char bam1_aux2A(const uint8_t* s) { return s && s[0] == 'A' ? (char)s[1] : 0; }

// Adds the field at the end without looking for an existing one of the same tag; bam1_aux_update
// does that. When the block cannot grow, the record stays as it was. data must not point into b's
// own block, which may move before the copy.
void bam1_aux_append(bam1_t* b, const char tag[2], char type, int len, const void* data) {
    if (len < 0) return;
    int off = b->data_len;
    if (!insertGap(b, off, 3 + len)) return;
    uint8_t* p = b->data + off;
    p[0] = tag[0]; p[1] = tag[1]; p[2] = (uint8_t)type;
    if (len) memcpy(p + 3, data, len);
    b->l_aux += 3 + len;
}

void bam1_aux_update(bam1_t* b, const char tag[2], char type, int len, const void* data) {
    uint8_t* s = bam1_aux_get(b, tag);
    if (!s) {
        bam1_aux_append(b, tag, type, len, data);
        return;
    }
    // Kept as an offset because insertGap may move the block.
    int off = (int)(s - 2 - b->data);
    int old = bam1_aux_field_size(s - 2, auxEnd(b));
    // Only the difference in size is shifted: replacing a 'C' value (4 bytes in all) by an 'i'
    // value (7) opens a gap of 3 behind the old field. The field keeps its place and its tag
    // bytes.
    int diff = 3 + len - old;
    if (diff > 0) {
        if (!insertGap(b, off + old, diff)) return;
    } else if (diff < 0) {
        memmove(b->data + off + old + diff, b->data + off + old, b->data_len - off - old);
        b->data_len += diff;
    }
    uint8_t* p = b->data + off;
    p[2] = (uint8_t)type;
    if (len) memcpy(p + 3, data, len);
    b->l_aux += diff;
}

// s is the type byte, as bam1_aux_get returns it; the tag starts two bytes before. The fields
// behind move down, so afterwards s addresses the type byte of the next field, if there is one.
void bam1_aux_del(bam1_t* b, uint8_t* s) {
    if (!s) return;
    uint8_t* p = s - 2;
    int n = bam1_aux_field_size(p, auxEnd(b));
    if (n < 0) return;
    memmove(p, p + n, auxEnd(b) - p - n);
    b->data_len -= n;
    b->l_aux -= n;
}

void bam1_aux_del_pg(bam1_t* b) { bam1_aux_del(b, bam1_aux_get(b, "PG")); }

int bam1_aux_format(char* buf, int size, const uint8_t* f) {
    char tmp[64];
    const char* val = tmp;
    char type = (char)f[2];
    const uint8_t* s = f + 2;
    switch (type) {
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
        snprintf(tmp, sizeof tmp, "%lld", (long long)bam1_aux2i(s));
        // SAM text has a single integer type, so all widths are written as 'i'.
        type = 'i';
        break;
    case 'f': { float x; memcpy(&x, s + 1, 4); snprintf(tmp, sizeof tmp, "%f", x); break; }
    case 'd': { double x; memcpy(&x, s + 1, 8); snprintf(tmp, sizeof tmp, "%f", x); break; }
    case 'A': tmp[0] = (char)s[1]; tmp[1] = 0; break;
    case 'Z': case 'H': val = (const char*)s + 1; break;
    case 'B': val = "-"; break;
    default: val = "?"; break;
    }
    // With size 0 nothing is written and buf may be null, yet the full length is still returned;
    // bam1_aux_list counts on this.
    return snprintf(buf, size > 0 ? size : 0, "%c%c:%c:%s", f[0], f[1], type, val);
}

int bam1_aux_list(char* buf, int size, const bam1_t* b) {
    if (size > 0) buf[0] = 0;
    int64_t total = 0;
    const uint8_t* e = auxEnd(b);
    for (const uint8_t* p = bam1_aux(b); p < e;) {
        const int n = bam1_aux_field_size(p, e);
        if (n < 0) break;
        if (total > 0) {
            // The text so far ends in a NUL at min(total, size - 1).
            if (total + 1 < size) {
                buf[total] = '\t';
                buf[total + 1] = 0;
            }
            ++total;
        }
        // total counts the untruncated text and may pass size; from then on the fields are only
        // measured. With size 10, "NM:i:5" and "MD:Z:50" leave "NM:i:5", a tab and "MD" in buf,
        // and 14 is returned.
        const int64_t room = size - total;
        total += bam1_aux_format(room > 0 ? buf + total : nullptr, room > 0 ? (int)room : 0, p);
        p += n;
    }
    return total > INT32_MAX ? INT32_MAX : (int)total;
}

const uint8_t* bam1_aux_trim_bibd(const uint8_t* aux, int len, int& newLen, int head, int tail) {
    const uint8_t* end = aux + len;
    bool found = false;
    for (const uint8_t* p = aux; p < end;) {
        int n = bam1_aux_field_size(p, end);
        if (n < 0) break;
        if (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D') && p[2] == 'Z') found = true;
        p += n;
    }
    newLen = len;
    // The caller owns the result only when it differs from aux, and must free it then. Null means
    // the copy could not be allocated.
    if (!found) return aux;
    // Trimming only shortens fields, so the input length is always enough. A malformed field and
    // whatever follows it are not copied.
    uint8_t* out = (uint8_t*)malloc(len ? len : 1);
    if (!out) return nullptr;
    uint8_t* q = out;
    for (const uint8_t* p = aux; p < end;) {
        int n = bam1_aux_field_size(p, end);
        if (n < 0) break;
        if (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D') && p[2] == 'Z') {
            // The string length, without tag, type and NUL. head is limited first and tail gets
            // what remains: 10 characters with head 3 and tail 9 lose 3 and 7, leaving an empty
            // string that still has its NUL.
            int tl = n - 4;
            int h = head < 0 ? 0 : (head > tl ? tl : head);
            int t = tail < 0 ? 0 : (tail > tl - h ? tl - h : tail);
            memcpy(q, p, 3);
            memcpy(q + 3, p + 3 + h, tl - h - t);
            q += 3 + tl - h - t;
            *q++ = 0;
        } else {
            memcpy(q, p, n);
            q += n;
        }
        p += n;
    }
    newLen = (int)(q - out);
    return out;
}

int bam1_build(bam1_t* b, const char* name, int l_name, int flag, int tid, int pos, int end,
               int mapq, int n_cigar, const uint32_t* cigar, int mtid, int mpos, int isize,
               int l_seq, const char* seq, const uint8_t* qual, int l_aux, const uint8_t* aux) {
    // l_qname is one byte and counts the NUL, hence at most 254 letters; n_cigar has 16 bits.
    // Values out of range return -1 with b untouched.
    if (l_name < 0 || l_name > 254 || n_cigar < 0 || n_cigar > 0xffff || l_seq < 0 || l_aux < 0)
        return -1;
    int64_t total = (int64_t)l_name + 1 + 4LL * n_cigar + (l_seq + 1) / 2 + l_seq + l_aux;
    if (bam1_reserve(b, total) < 0) return -1;
    // The core sizes must be set before the copies below, since bam1_cigar, bam1_seq, bam1_qual
    // and bam1_aux derive their addresses from them.
    bam1_core_t& c = b->core;
    c.tid = tid;
    c.pos = pos;
    c.bin = (uint16_t)bam_reg2bin(pos, end);
    c.qual = (uint8_t)mapq;
    c.l_qname = (uint8_t)(l_name + 1);
    c.flag = (uint16_t)flag;
    c.n_cigar = (uint16_t)n_cigar;
    c.l_qseq = l_seq;
    c.mtid = mtid;
    c.mpos = mpos;
    c.isize = isize;
    b->data_len = (int32_t)total;
    b->l_aux = l_aux;
    uint8_t* p = b->data;
    memcpy(p, name, l_name);
    p[l_name] = 0;
    if (n_cigar) memcpy(bam1_cigar(b), cigar, 4 * n_cigar);
    if (l_seq) {
        // Without letters every base becomes code 15, N. Qualities of 0xFF are the BAM mark for
        // missing ones.
        if (seq) nt16_encode(l_seq, seq, bam1_seq(b));
        else memset(bam1_seq(b), 0xff, (l_seq + 1) / 2);
        if (qual) memcpy(bam1_qual(b), qual, l_seq);
        else memset(bam1_qual(b), 0xff, l_seq);
    }
    if (l_aux) memcpy(bam1_aux(b), aux, l_aux);
    return 0;
}

// dst keeps its own buffer, grown when needed, and so its own m_data. When growing fails, null is
// returned and dst is unchanged.
bam1_t* bam1_copy(bam1_t* dst, const bam1_t* src) {
    if (dst == src) return dst;
    if (bam1_reserve(dst, src->data_len) < 0) return nullptr;
    dst->core = src->core;
    dst->l_aux = src->l_aux;
    dst->data_len = src->data_len;
    dst->end = src->end;
    if (src->data_len) memcpy(dst->data, src->data, src->data_len);
    return dst;
}

bam1_t* bam1_dup(const bam1_t* src) {
    bam1_t* b = bam1_init();
    if (b && !bam1_copy(b, src)) {
        bam1_destroy(b);
        return nullptr;
    }
    return b;
}

// Signed distance between the 5' ends, seen from A; a reverse read has its 5' end on its last
// base, end - 1. A forward at 100 and B reverse with end 250 give 249 - 100 + 1 = 150, and -150
// with the reads swapped. Equal 5' ends give 0, as do unmapped reads or different contigs.
int32_t calc_template_len(int contigA, int flagA, uint32_t startA, uint32_t endA,
                          int contigB, int flagB, uint32_t startB, uint32_t endB) {
    if ((flagA & BAM_FUNMAP) || (flagB & BAM_FUNMAP) || contigA != contigB) return 0;
    int64_t pA = (flagA & BAM_FREVERSE) ? (int64_t)endA - 1 : startA;
    int64_t pB = (flagB & BAM_FREVERSE) ? (int64_t)endB - 1 : startB;
    if (pB > pA) return (int32_t)(pB - pA + 1);
    if (pB < pA) return (int32_t)(pB - pA - 1);
    return 0;
}

int32_t bam1_template_len(const bam1_t* a, const bam1_t* b) {
    // Trusts the cached end when it is nonzero, so code that changes the position or CIGAR must
    // reset or refresh it first.
    uint32_t ea = a->end ? (uint32_t)a->end : bam1_calc_end(a, bam1_cigar(a));
    uint32_t eb = b->end ? (uint32_t)b->end : bam1_calc_end(b, bam1_cigar(b));
    return calc_template_len(a->core.tid, a->core.flag, a->core.pos, ea, b->core.tid, b->core.flag,
                             b->core.pos, eb);
}

void sync_mate_flags(int& a, int& b) {
    // Each lambda clears the mate bit and sets it again from the other read's own bit. The own
    // bits are never written, so the order of the four calls does not matter.
    auto mu = [](int from, int& to) { to = (to & ~BAM_FMUNMAP) | ((from & BAM_FUNMAP) ? BAM_FMUNMAP : 0); };
    auto mr = [](int from, int& to) { to = (to & ~BAM_FMREVERSE) | ((from & BAM_FREVERSE) ? BAM_FMREVERSE : 0); };
    mu(a, b); mu(b, a);
    mr(a, b); mr(b, a);
}

int bam1_compare(const bam1_t* a, const bam1_t* b, int depth, const char* const* tags, int* out,
                 int options, uint32_t flagMask) {
    const bam1_core_t& x = a->core;
    const bam1_core_t& y = b->core;
    int field = 0, r = 0;
    // Counts every field but keeps only the first difference, so the number in out is tied to a
    // fixed field: 1 to 10 for the core, 11 and 12 for the length and bytes of CIGAR, bases and
    // qualities, and from 13 on for aux.
    auto step = [&](int v) { ++field; if (!r) { r = v; if (v && out) *out = field; } };
    if (out) *out = 0;
    // Compared as unsigned, so the -1 of an unplaced read becomes the largest value and sorts
    // last.
    step((options & 1) ? 0 : cmp3((uint32_t)x.tid, (uint32_t)y.tid));
    step(cmp3(x.pos, y.pos));
    step(cmp3(x.flag & BAM_FREVERSE, y.flag & BAM_FREVERSE));
    // The name is compared only while the records are still equal; the else branch keeps the field
    // numbers in step.
    if (!r) { int c = strcmp(bam1_qname(a), bam1_qname(b)); step(c < 0 ? -1 : c > 0); } else ++field;
    step(cmp3(x.flag & ~flagMask, y.flag & ~flagMask));
    step(cmp3(x.qual, y.qual));
    step(cmp3((uint32_t)x.mtid, (uint32_t)y.mtid));
    step(cmp3(x.mpos, y.mpos));
    step(cmp3(x.isize, y.isize));
    step(cmp3(x.bin, y.bin));
    if (r || depth < 1) return r;
    const uint8_t* da = (const uint8_t*)bam1_cigar(a);
    const uint8_t* db = (const uint8_t*)bam1_cigar(b);
    // CIGAR, bases and qualities lie next to each other, so one span up to the aux block covers
    // all three.
    int la = (int)(bam1_aux(a) - da), lb = (int)(bam1_aux(b) - db);
    step(cmp3(la, lb));
    if (!r) step(compareBytes(da, la, db, lb));
    if (r || depth < 2) return r;
    if (tags) {
        for (const char* const* t = tags; *t && !r; ++t)
            step(compareAuxValues(bam1_aux_get(a, *t), bam1_aux_get(b, *t)));
        return r;
    }
    step(cmp3(a->l_aux, b->l_aux));
    if (!r) step(compareBytes(bam1_aux(a), a->l_aux, bam1_aux(b), b->l_aux));
    return r;
}

bool bam_header_fits_index(const bam_header_t* h) {
    bool ok = true;
    for (int i = 0; i < h->n_targets; ++i) {
        // The BAM index bins cover positions below 2^29, so 536870911 is the longest contig
        // accepted. The loop goes on after a failure so that every contig too long is reported.
        if (h->target_len[i] > (1u << 29) - 1) {
            fprintf(stderr, "Contig %s length %u is out of range for bam index\n", h->target_name[i],
                    h->target_len[i]);
            ok = false;
        }
    }
    return ok;
}

void nt16_decode(int n, const uint8_t* packed, char* out, int reverse) {
    // No caller asks for a reversed walk: refuse rather than write the
    // bases in an order the caller does not expect.
    if (reverse) throw InvalidArgument(format_error("%s: reverse order %d is not supported\n", "nt16_decode", reverse));
    const int whole = n >> 1;
    for (int k = 0; k < whole; ++k) memcpy(out + 2 * k, kNt16Pairs.v[packed[k]], 2);
    // An odd last base sits in the high half of its byte. No NUL is written after the bases.
    if (n & 1) out[n - 1] = kNt16Letters[packed[whole] >> 4];
}

void nt16_encode(int n, const char* letters, uint8_t* packed, int reverse) {
    if (reverse) throw InvalidArgument(format_error("%s: reverse order %d is not supported\n", "nt16_encode", reverse));
    int i = 0;
    for (; i + 1 < n; i += 2)
        packed[i >> 1] = (uint8_t)(kNt16.v[(uint8_t)letters[i]] << 4 | kNt16.v[(uint8_t)letters[i + 1]]);
    // The unused low half of an odd last byte is set to 0: "ACG" becomes 0x12 0x40.
    if (i < n) packed[i >> 1] = (uint8_t)(kNt16.v[(uint8_t)letters[i]] << 4);
}

void cigar_array_to_string(int n, const uint32_t* cigar, std::string& out) {
    out.clear();
    // Large enough: a length has 28 bits, so at most 9 digits, then the letter and the NUL.
    char tmp[16];
    for (int i = 0; i < n; ++i) {
        uint32_t op = cigar[i] & 0xf;
        int k = snprintf(tmp, sizeof tmp, "%u%c", cigar[i] >> 4, op < 10 ? kCigarLetters[op] : '?');
        out.append(tmp, k);
    }
}

std::string cigar_array_to_string(int n, const uint32_t* cigar) {
    std::string s;
    cigar_array_to_string(n, cigar, s);
    return s;
}

int32_t cigar_ref_len(int n, const uint32_t* cigar) {
    int64_t l = 0;
    for (int i = 0; i < n; ++i)
        if (consumesRef(cigar[i] & 0xf)) l += cigar[i] >> 4;
    return (int32_t)l;
}
int32_t cigar_ref_len(const uint32_t* cigar, int n) { return cigar_ref_len(n, cigar); }

// Counts the bases stored in the record, so soft clips count and hard clips do not: 5S90M3I2H
// gives 98, while cigar_ref_len gives 90.
int32_t cigar_query_len(int n, const uint32_t* cigar) {
    int64_t l = 0;
    for (int i = 0; i < n; ++i)
        if (consumesQuery(cigar[i] & 0xf)) l += cigar[i] >> 4;
    return (int32_t)l;
}
int32_t cigar_query_len(const uint32_t* cigar, int n) { return cigar_query_len(n, cigar); }

void format_read_flags(uint32_t flags, char* out) {
    // Indexed by bit number, so the text reads backwards from this string: 0x63 gives
    // "-----1R---Pp". out needs room for 13 or 24 characters with the NUL.
    static const char letters[] = "pPuUrR12sqdS----bMn0CNz";
    int n = flags < 0x10000 ? 12 : 23;
    for (int i = 0; i < n; ++i) {
        int bit = n - 1 - i;
        out[i] = (flags >> bit) & 1 ? letters[bit] : '-';
    }
    out[n] = 0;
}

// The checks build on each other: the sizes must hold before the name, CIGAR and aux bytes may be
// read. The first failure decides the reason.
int bam1_validate(const bam1_t* b, const char** why) {
    const char* w = nullptr;
    const bam1_core_t& c = b->core;
    if (!b->data && b->data_len) w = "no data";
    else if (b->data_len < 0 || b->m_data < b->data_len) w = "data length beyond buffer";
    else if (c.l_qname < 1) w = "empty name field";
    else if (c.l_qseq < 0) w = "negative read length";
    else if (b->l_aux < 0) w = "negative aux length";
    else {
        int64_t need = (int64_t)c.l_qname + 4LL * c.n_cigar + (c.l_qseq + 1LL) / 2 + c.l_qseq;
        if (need > b->data_len) w = "record fields beyond data length";
        else if (need + b->l_aux != b->data_len) w = "aux length inconsistent with data length";
        else if (b->data[c.l_qname - 1] != 0) w = "name not NUL-terminated";
        else {
            const uint32_t* cig = bam1_cigar(b);
            for (int i = 0; i < c.n_cigar && !w; ++i) {
                uint32_t v;
                // Copied out because the CIGAR follows the name directly and may be unaligned.
                memcpy(&v, cig + i, 4);
                if ((v & 0xf) > BAM_CBACK) w = "bad CIGAR operation";
            }
            // Skipped when either the CIGAR or the bases are absent, since a record may lack one
            // of them.
            if (!w && c.n_cigar && c.l_qseq && cigar_query_len(c.n_cigar, cig) != c.l_qseq)
                w = "CIGAR and sequence length differ";
            for (const uint8_t *p = bam1_aux(b), *e = b->data + b->data_len; !w && p < e;) {
                int n = bam1_aux_field_size(p, e);
                if (n < 0) w = "malformed aux field";
                else p += n;
            }
        }
    }
    if (why) *why = w;
    return w ? -1 : 0;
}
