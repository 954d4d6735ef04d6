/*
 * Keeps one alignment record in a private buffer and serves its bases, tags and BI/BD strings from
 * it, decoding or searching when first asked. A record enters by copy, by buffer swap or through
 * fromBam, and bind then re-points the Read fields and forgets what was derived before. Cached
 * answers are keyed on the record's data length, so an edit that changes the length drops them by
 * itself, while one that keeps it needs clearCache. The noting calls must come after a load,
 * because bind erases their results.
 */
#include "readdata/BAMRead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/ReadGroup.h"

ERROR_FORMATS("Read %s has BI length not consistent with seq length\n",
              "Read %s has BD length not consistent with seq length\n");

BAMRead::BAMRead(const bam1_t* b, const ReadGroup* group, int extra) {
    memset(&rec_, 0, sizeof rec_);
    reset(b, group, extra);
}

BAMRead::BAMRead(Adopting, bam1_t* b, const ReadGroup* group, int extra) {
    memset(&rec_, 0, sizeof rec_);
    adopt(b, group, extra);
}

void BAMRead::reset(const bam1_t* b, const ReadGroup* group, int extra) {
    int64_t size = (int64_t)b->data_len + b->core.l_qseq + (extra > 0 ? extra : 0);
    if (size < 1) size = 1;
    // Growth example: with 400 bytes held, a need of 500 allocates 600, and a need of 700
    // allocates 700.
    if (size > rec_.m_data) {
        if (size > 0x7fffffff) throw std::bad_alloc();
        // The first buffer fits exactly; a reused one that falls short grows
        // by half, so a pooled read settles after a few longer records.
        int64_t cap = rec_.m_data ? std::max<int64_t>(size, std::min<int64_t>(rec_.m_data + (int64_t)rec_.m_data / 2,
                                                                              0x7fffffff))
                                  : size;
        // The old content is dropped: free and malloc spares realloc's copy.
        free(rec_.data);
        rec_.data = (uint8_t*)malloc(cap);
        if (!rec_.data) {
            // Data is null here, so capacity must be zero too, or a later reset would skip the
            // allocation and copy into null.
            rec_.m_data = 0;
            throw std::bad_alloc();
        }
        rec_.m_data = (int32_t)cap;
    }
    rec_.core = b->core;
    rec_.l_aux = b->l_aux;
    rec_.data_len = b->data_len;
    rec_.end = b->end;
    if (b->data_len) memcpy(rec_.data, b->data, b->data_len);
    index = 0;
    rg = group;
    contigs = group ? group->contigs : nullptr;
    bind();
}

// On return b's buffer no longer holds the record on the swap path, and may not on the copying
// one, though its data_len is unchanged; decode into b before reading its data again.
void BAMRead::adopt(bam1_t* b, const ReadGroup* group, int extra) {
    const int64_t size = (int64_t)b->data_len + b->core.l_qseq + (extra > 0 ? extra : 0);
    if (!b->data || size > b->m_data) {
        reset(b, group, extra);
        // The reader's buffer takes the extra room as well, so that the next
        // records are handed over rather than copied.
        const int64_t cap = std::min<int64_t>(size + size / 8, 0x7fffffff);
        if (uint8_t* p = (uint8_t*)malloc((size_t)cap)) {
            // Reached only after the new allocation succeeded; on failure b keeps its old, smaller
            // buffer. A size of 800 gives 900 bytes.
            free(b->data);
            b->data = p;
            b->m_data = (int32_t)cap;
        }
        return;
    }
    std::swap(rec_.data, b->data);
    std::swap(rec_.m_data, b->m_data);
    rec_.core = b->core;
    rec_.l_aux = b->l_aux;
    rec_.data_len = b->data_len;
    rec_.end = b->end;
    index = 0;
    rg = group;
    contigs = group ? group->contigs : nullptr;
    bind();
}

BAMRead::~BAMRead() { free(rec_.data); }

void BAMRead::bind() {
    Read::fromBam(&rec_);
    if (!rec_.end && rec_.core.pos >= 0) rec_.end = (int32_t)end;
    cacheData_ = nullptr;
    cacheLen_ = cacheCap_ = -1;
    // -2 means not looked up yet, -1 absent or not a string, and anything else is an offset into
    // the data.
    biOff_ = bdOff_ = -2;
    auxKey_ = -1;
    pgFreeLen_ = -1;
    for (Noted& n : noted_) n = Noted();
}

const uint8_t* BAMRead::auxGet(const char tag[2]) const {
    bool known;
    const uint8_t* s = notedAux(tag, known);
    return known ? s : bam1_aux_get(&rec_, tag);
}

void BAMRead::noteAux(const char a[2], const char b[2]) {
    auto keep = [this](Noted& n, const char tag[2], const uint8_t* s) {
        // Offsets, unlike pointers, stay valid if the buffer moves.
        n.key = rec_.data_len;
        n.off = s ? (int32_t)(s - rec_.data) : -1;
        n.tag[0] = tag[0];
        n.tag[1] = tag[1];
    };
    if (!b) {
        keep(noted_[0], a, bam1_aux_get(&rec_, a));
        noted_[1] = Noted();
        return;
    }
    bool bAbsent;
    const uint8_t* s = bam1_aux_get_noting(&rec_, a, b, bAbsent);
    keep(noted_[0], a, s);
    // The walk for a may already have shown that b is missing, which spares the second lookup.
    keep(noted_[1], b, bAbsent ? nullptr : bam1_aux_get(&rec_, b));
}

void BAMRead::clearCache() { bind(); }

void BAMRead::fromBam(const bam1_t* b) {
    if (b != &rec_) {
        // Reserves room for the bases before copying, so getBases need not grow the buffer.
        if (bam1_reserve(&rec_, (int64_t)b->data_len + b->core.l_qseq) < 0) throw std::bad_alloc();
        bam1_copy(&rec_, b);
    }
    bind();
}

const char* BAMRead::getBases() const {
    if (bases && cacheData_ == rec_.data && cacheLen_ == rec_.data_len && cacheCap_ == rec_.m_data)
        return bases;
    BAMRead* self = const_cast<BAMRead*>(this);
    if ((int64_t)rec_.data_len + len > rec_.m_data) {
        // A filter filled the tail with aux data: make room again.
        if (bam1_reserve(&self->rec_, (int64_t)rec_.data_len + len) < 0) throw std::bad_alloc();
        // The buffer may have moved, so pointers into it must be renewed.
        self->bind();
    }
    // With capacity 1000, length 150 and 700 data bytes, the bases fill 850 to 999 and leave 150
    // bytes for new tags.
    char* dst = (char*)rec_.data + rec_.m_data - len;
    nt16_decode(len, bam1_seq(&rec_), dst);
    self->bases = dst;
    cacheData_ = rec_.data;
    cacheLen_ = rec_.data_len;
    cacheCap_ = rec_.m_data;
    return bases;
}

const char* BAMRead::indelText(const char tag[2], int& off) const {
    if (auxKey_ != rec_.data_len) {
        // off refers to one of these two, so this also forces the search below.
        biOff_ = bdOff_ = -2;
        auxKey_ = rec_.data_len;
    }
    if (off == -2) {
        const uint8_t* s = bam1_aux_get(&rec_, tag);
        if (!s || s[0] != 'Z') {
            off = -1;
        } else {
            // Skips the type byte; the text needs one character per base. A throw leaves off at
            // -2, so the next call checks again.
            if ((int)strlen((const char*)s + 1) != len)
                throw RuntimeError(format_error(tag[1] == 'I'
                    ? "Read %s has BI length not consistent with seq length\n"
                    : "Read %s has BD length not consistent with seq length\n", name));
            off = (int)(s + 1 - rec_.data);
        }
    }
    return off < 0 ? nullptr : (const char*)rec_.data + off;
}

const char* BAMRead::getBI() const { return indelText("BI", biOff_); }
const char* BAMRead::getBD() const { return indelText("BD", bdOff_); }

const bam1_t* BAMRead::recordWithoutPg() const {
    if (pgFreeLen_ == rec_.data_len || !bam1_aux_get(&rec_, "PG")) return &rec_;
    return nullptr;
}

void BAMRead::toBam(bam1_t* out) const {
    if (!bam1_copy(out, &rec_)) throw std::bad_alloc();
    // The cache's tag walk already saw no PG: no second walk per written read.
    if (!knownPgFree()) bam1_aux_del_pg(out);
    out->end = (int32_t)end;
}
