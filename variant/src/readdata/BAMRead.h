#ifndef READDATA_BAMREAD_H
#define READDATA_BAMREAD_H

#include <typeinfo>

#include "readdata/Read.h"

// A Read over its own copy of a record. One buffer holds the record data,
// room for extra aux bytes, and in its last len bytes the decoded bases.
class BAMRead : public Read {
public:
    BAMRead(const bam1_t* record, const ReadGroup* group, int extra);
    // Made by adopt() rather than reset().
    struct Adopting {};
    BAMRead(Adopting, bam1_t* record, const ReadGroup* group, int extra);
    BAMRead(const BAMRead&) = delete;
    BAMRead& operator=(const BAMRead&) = delete;
    ~BAMRead() override;

    const char* getBases() const override;
    const uint8_t* getQuals() const override { return bam1_qual(&rec_); }
    const char* getBI() const override;
    const char* getBD() const override;
    // Copies the whole record, then removes its PG tag.
    void toBam(bam1_t* out) const override;
    // The record itself when it carries no PG tag (what toBam would copy,
    // apart from the cached end), else null.
    const bam1_t* recordWithoutPg() const;
    // The caller found no PG tag in the record just reset.
    void noteNoPg() { pgFreeLen_ = rec_.data_len; }
    // Whether the record is known to lack PG as it stands.
    bool knownPgFree() const { return pgFreeLen_ == rec_.data_len; }
    void fromBam(const bam1_t* b) override;

    // Turns the read into a copy of another record, as a new BAMRead of the
    // same arguments would be, keeping the buffer when it is large enough
    // (it grows by half at least otherwise), so pooled reads cost no
    // allocation once warm.
    void reset(const bam1_t* record, const ReadGroup* group, int extra);
    // As reset, but when the record's buffer has room for the bases and the
    // extra bytes too, the two swap buffers instead of copying: the record
    // keeps a buffer of its own to decode the next one into.
    void adopt(bam1_t* record, const ReadGroup* group, int extra);
    // Bytes the buffer holds.
    int32_t capacity() const { return rec_.m_data; }

    // After editing the record in place: re-points the fields and drops the
    // cached bases and BI/BD offsets.
    void clearCache();

    // Finds aux tags a and b (b may be null) in one walk and keeps where they
    // lie, for later lookups on any thread; only on the thread that owns the
    // read, before the read is shared.
    void noteAux(const char a[2], const char b[2]);
    // The kept answer for tag (null: the record lacks it), known false when
    // the tag was not noted or the record changed since.
    const uint8_t* notedAux(const char tag[2], bool& known) const {
        for (const Noted& n : noted_)
            if (n.key == rec_.data_len && n.tag[0] == tag[0] && n.tag[1] == tag[1]) {
                known = true;
                return n.off < 0 ? nullptr : rec_.data + n.off;
            }
        known = false;
        return nullptr;
    }
    // bam1_aux_get of the record, through the kept answer when there is one.
    const uint8_t* auxGet(const char tag[2]) const;

private:
    struct Noted {
        int32_t key = -1;  // data length when noted
        int32_t off = -1;  // offset of the value's type byte, -1 when absent
        char tag[2] = {0, 0};
    };

    void bind();
    const char* indelText(const char tag[2], int& off) const;

    bam1_t rec_;
    mutable const uint8_t* cacheData_ = nullptr;
    mutable int32_t cacheLen_ = -1, cacheCap_ = -1;
    mutable int biOff_ = -2, bdOff_ = -2;
    mutable int32_t auxKey_ = -1;
    int32_t pgFreeLen_ = -1;  // data length when the record was known to lack PG
    Noted noted_[2];
};

// read as a BAMRead, or null; the exact type is checked first, which costs
// less than a dynamic_cast on the per-read paths of the read filters.
inline BAMRead* bamReadOf(Read* read) {
    return typeid(*read) == typeid(BAMRead) ? static_cast<BAMRead*>(read) : dynamic_cast<BAMRead*>(read);
}

#endif
