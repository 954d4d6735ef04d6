#ifndef READDATA_READ_H
#define READDATA_READ_H

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/bam1.h"

struct ReadGroup;
struct ReadClip;

// The in-memory read. The base class describes a read whose arrays live
// elsewhere (haplotype and realigned reads); BAMRead backs one with a record.
class Read {
public:
    // Segment types of the alignment walk.
    enum { SNP = 1, INS = 2, DEL = 4, SOFTCLIP = 16, OTHER = (int)0x80000000 };
    // Status bits; the extended flag word is status << 16 | flag.
    enum {
        BADMATE = 0x1, MALFORMED_NCIGAR = 0x2, NOMAPQUAL = 0x4, ZEROMAPQUAL = 0x8,
        BADCIGAR = 0x10, NCIGAR = 0x20, ZEROREFLEN = 0x40
    };

    // The walk over CIGAR segments. wbeg/wend may be narrowed after
    // initAlignIter and before the first nextAlignIter.
    struct AlignIter {
        Locus rbeg, rend;    // segment reference span, clipped to the window
        Locus wbeg, wend;    // window
        int qbeg, qend;      // segment read offsets
        char op;             // operation letter
        int cidx;            // 1-based CIGAR index of the segment
        int mask;
        int type, prevType, nextType;
        int headClip, tailClip; // reference bases cut off by the window
        // cursor
        int next;            // next CIGAR index to look at
        int64_t rpos;        // reference position of that element
        int qpos;            // read offset of that element
        int lastType;        // type of the element before it (0 after H)
    };

    int index = 0;                  // input index
    const char* name = nullptr;
    const char* bases = nullptr;    // letters; for BAMRead a cache, see getBases
    const uint8_t* quals = nullptr;
    int32_t len = 0;
    uint8_t mapq = 255;
    uint8_t status = 0;
    uint16_t flag = 0;
    int32_t tid = -1;
    Locus pos = 0;
    Locus end = 0;
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    const uint32_t* cigar = nullptr;
    int ncigar = 0;
    const ReadGroup* rg = nullptr;  // null for a read without a read group
    // The contig table of the header the read came from (tid and mtid index
    // it), set whatever the read group; null when not known.
    const std::vector<Contig>* contigs = nullptr;
    bam1_t* bam = nullptr;          // backing record, null for non-record reads

    Read() = default;
    Read(const Read&) = default;
    Read& operator=(const Read&) = default;
    virtual ~Read() {}
    virtual const char* getBases() const { return bases; }
    virtual const uint8_t* getQuals() const { return quals; }
    virtual const char* getBI() const { return nullptr; }
    virtual const char* getBD() const { return nullptr; }
    // Writes core, name, CIGAR, bases and qualities (no aux) and the cached end.
    virtual void toBam(bam1_t* out) const;
    // Points the fields at the record's data.
    virtual void fromBam(const bam1_t* b);

    uint32_t extendedFlag() const { return (uint32_t)status << 16 | flag; }
    int getLength() const { return len; }
    int sampleIndex() const;

    std::string getCigarString() const;
    void getCigarString(std::string& out) const;
    void getCigarString(std::string& out, const Read*) const { getCigarString(out); }
    // Names from the header's contig table (the same pointer for one
    // contig); null when the index or the table is unknown.
    const char* getContigName() const;
    const char* getMateContigName() const;

    void getSoftClips(int& head, int& tail) const;
    void getHardClips(int& head, int& tail) const;
    Locus getSoftStart() const;
    Locus getSoftEnd() const;
    void countClippedQuals(int& head, int& tail, uint8_t minQual) const;

    // Read offsets of the part aligned to [max(beg,pos), min(end,this->end));
    // false (outputs untouched) when that range is empty.
    bool getAlignment(Locus beg, Locus end, int& soff, int& eoff) const;
    // Read offsets of [b, e) where soft clips count as aligned when soft is
    // set; insertions at the edges stay out.
    void refToOffsets(int64_t b, int64_t e, bool soft, int& soff, int& eoff) const;
    // Reference position of read offset q (the next aligned base for inserted
    // bases); soft-clipped bases extend the alignment.
    int64_t offsetToRef(int q) const;
    // Read offset aligned at reference position r, -1 when none.
    int offsetAt(Locus r) const;

    bool getTrimmedClip(Locus winBeg, Locus winEnd, Locus eventPos, int lenDiff,
                        int tailQualLimit, ReadClip& rc) const;
    bool getClip(Locus beg, Locus end, ReadClip& rc) const;
    uint8_t clipGetQual(const ReadClip& rc, int offset) const;

    void initAlignIter(AlignIter& it, Locus beg, Locus end, int typeMask) const;
    // The same walk, started at the cursor of from and moved over the
    // elements that lie wholly before beg without reporting them, so walks
    // over later parts of a long read need not start at its first element.
    // from (it may be it) comes from either initAlignIter of this read, with
    // no nextAlignIter since, for a window that begins at or before beg.
    void initAlignIter(AlignIter& it, const AlignIter& from, Locus beg, Locus end, int typeMask) const;
    bool nextAlignIter(AlignIter& it) const;

    // Narrows [wb, we) to the read's own fragment for short opposite-strand pairs.
    void fragmentClip(int64_t& wb, int64_t& we, int32_t maxInsert) const;
    // [beg, end) narrowed to the read's span and, for an opposite-strand
    // pair with an insert of at most 100, to the part that is not adaptor.
    void clipToAdaptor(Locus& beg, Locus& end) const;

    static int opType(int op);
    // Status bits of a read from its record fields.
    static uint8_t computeStatus(const bam1_core_t& c, const uint32_t* cigar, Locus end);
};

#endif
