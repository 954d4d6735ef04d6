#ifndef READDATA_BAM1_H
#define READDATA_BAM1_H

#include <cstdint>

// The BAM record in the classic in-memory layout.
struct bam1_core_t {
    int32_t tid;       // reference index, negative when unplaced
    int32_t pos;       // 0-based leftmost position
    uint16_t bin;
    uint8_t qual;      // mapping quality
    uint8_t l_qname;   // name length including the NUL
    uint16_t flag;
    uint16_t n_cigar;
    int32_t l_qseq;    // read length
    int32_t mtid;
    int32_t mpos;
    int32_t isize;
};

// Records come from calloc and their data from malloc/realloc; free the data,
// then the record (bam1_destroy does both).
struct bam1_t {
    bam1_core_t core;
    int32_t l_aux;     // aux length
    int32_t data_len;  // data length
    int32_t m_data;    // allocated data size
    int32_t end;       // cached exclusive end, 0 = not computed
    uint8_t* data;     // name, CIGAR, packed bases, qualities, aux
};

// A BAM header: references and text. bam_header_clear frees the contents,
// not the structure.
struct bam_header_t {
    int32_t n_targets;
    char** target_name;
    uint32_t* target_len;
    char* text;
    uint32_t l_text;
};

// CIGAR operation codes, in "MIDNSHP=XB" order.
enum {
    BAM_CMATCH = 0, BAM_CINS = 1, BAM_CDEL = 2, BAM_CREF_SKIP = 3, BAM_CSOFT_CLIP = 4,
    BAM_CHARD_CLIP = 5, BAM_CPAD = 6, BAM_CEQUAL = 7, BAM_CDIFF = 8, BAM_CBACK = 9
};

// BAM flag bits.
enum {
    BAM_FPAIRED = 0x1, BAM_FPROPER_PAIR = 0x2, BAM_FUNMAP = 0x4, BAM_FMUNMAP = 0x8,
    BAM_FREVERSE = 0x10, BAM_FMREVERSE = 0x20, BAM_FREAD1 = 0x40, BAM_FREAD2 = 0x80,
    BAM_FSECONDARY = 0x100, BAM_FQCFAIL = 0x200, BAM_FDUP = 0x400, BAM_FSUPPLEMENTARY = 0x800
};

// Accessors into the data block.
inline char* bam1_qname(const bam1_t* b) { return (char*)b->data; }
inline uint32_t* bam1_cigar(const bam1_t* b) { return (uint32_t*)(b->data + b->core.l_qname); }
inline uint8_t* bam1_seq(const bam1_t* b) { return b->data + b->core.l_qname + b->core.n_cigar * 4; }
inline uint8_t* bam1_qual(const bam1_t* b) { return bam1_seq(b) + ((b->core.l_qseq + 1) >> 1); }
inline uint8_t* bam1_aux(const bam1_t* b) { return bam1_qual(b) + b->core.l_qseq; }
inline int bam1_seqi(const uint8_t* s, int i) { return (s[i >> 1] >> ((~i & 1) << 2)) & 0xf; }

#endif
