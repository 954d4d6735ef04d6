#ifndef READDATA_BAM1_H
#define READDATA_BAM1_H

#include <cstdint>
#include <string>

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

// Start-up tables shared by the record code and its users.
extern const int8_t (&cigarOpCodes)[128];    // "MIDNSHP=XB" -> 0..9, else -1
extern const uint8_t (&baseCodes)[256];      // A C G T -> 0..3, else 4
extern const char codeBases[5];              // "ACGT"
extern const uint8_t (&auxTypeClasses)[128]; // integer 1, f 2, d 3, A 4, Z/H 5, else 0

// Allocation. Records come from calloc, their data from malloc/realloc.
bam1_t* bam1_init();
void bam1_destroy(bam1_t* b);
void bam_header_clear(bam_header_t* h);

// Exclusive reference end: position plus the reference-consuming lengths.
uint32_t bam1_calc_end(const bam1_core_t* c, const uint32_t* cigar);
uint32_t bam1_calc_end(const bam1_t* b, const uint32_t* cigar);
// The index bin of [beg, end), end exclusive; an empty span counts as one base.
int bam_reg2bin(int64_t beg, int64_t end);

// Aux fields. Pointers from bam1_aux_get point at the type byte.
uint8_t* bam1_aux_get(const bam1_t* b, const char tag[2]);
// One walk for two tags: the field of `tag`, or null, as bam1_aux_get gives
// it; `other` is set when a field `other` exists, and `otherAbsent` only when
// every field was read without finding it.
uint8_t* bam1_aux_get_noting(const bam1_t* b, const char tag[2], const char other[2], bool& otherAbsent);
int64_t bam1_aux2i(const uint8_t* s);
const char* bam1_aux2Z(const uint8_t* s);
char bam1_aux2A(const uint8_t* s);
// For 'Z' and 'H' the length counts the NUL; for 'B' it is the whole value.
void bam1_aux_append(bam1_t* b, const char tag[2], char type, int len, const void* data);
void bam1_aux_update(bam1_t* b, const char tag[2], char type, int len, const void* data);
void bam1_aux_del(bam1_t* b, uint8_t* s);
void bam1_aux_del_pg(bam1_t* b);
// SAM text of the field at field (its tag); returns the full length.
int bam1_aux_format(char* buf, int size, const uint8_t* field);
// All aux fields of b in that form, separated by tabs as in a SAM line (a
// malformed field ends the list); truncated to size with a NUL like
// bam1_aux_format, and returns the full length. For debug lines.
int bam1_aux_list(char* buf, int size, const bam1_t* b);
// A malloc'ed copy of the aux block with BI and BD trimmed; aux itself when
// neither tag is present.
const uint8_t* bam1_aux_trim_bibd(const uint8_t* aux, int len, int& newLen, int head, int tail);
// Size of the aux field at p (its tag) within [p, end); -1 when malformed.
int bam1_aux_field_size(const uint8_t* p, const uint8_t* end);

// Fills b (zeroed or reused) from parts; seq are letters, qual null gives 0xFF.
// The cached end is left alone. -1 when memory runs out.
int bam1_build(bam1_t* b, const char* name, int l_name, int flag, int tid, int pos, int end,
               int mapq, int n_cigar, const uint32_t* cigar, int mtid, int mpos, int isize,
               int l_seq, const char* seq, const uint8_t* qual, int l_aux, const uint8_t* aux);
bam1_t* bam1_copy(bam1_t* dst, const bam1_t* src);
bam1_t* bam1_dup(const bam1_t* src);
// Grows the data block to at least size bytes (next power of two); -1 on failure.
int bam1_reserve(bam1_t* b, int64_t size);
// Record room for filters that append tags to a read's own record: the
// decoded bases live in the last read-length bytes of the buffer, so it must
// hold data length + added + read length bytes. Grows the buffer exactly to
// that size when short. Returns 0 when it was large enough, 1 when it grew in
// place, 2 when it moved (pointers into the old data are stale; a BAMRead
// then needs clearCache), -1 when it could not grow.
int bam1_make_room(bam1_t* b, int64_t added);

int32_t bam1_template_len(const bam1_t* a, const bam1_t* b);
int32_t calc_template_len(int contigA, int flagA, uint32_t startA, uint32_t endA,
                          int contigB, int flagB, uint32_t startB, uint32_t endB);
void sync_mate_flags(int& flagA, int& flagB);

// Total order of records. depth 0: core fields; >= 1 adds CIGAR, bases and
// qualities; >= 2 adds the aux block (or the listed tags' values when tags, a
// null-terminated list of two-letter names, is given). options bit 0 leaves
// the contig out; flagMask bits are ignored in the flag. out receives the
// 1-based field that decided, 0 when equal.
int bam1_compare(const bam1_t* a, const bam1_t* b, int depth, const char* const* tags = nullptr,
                 int* out = nullptr, int options = 0, uint32_t flagMask = 0);

bool bam_header_fits_index(const bam_header_t* h);

void nt16_decode(int n, const uint8_t* packed, char* out, int reverse = 0);
void nt16_encode(int n, const char* letters, uint8_t* packed, int reverse = 0);

std::string cigar_array_to_string(int n, const uint32_t* cigar);
void cigar_array_to_string(int n, const uint32_t* cigar, std::string& out);
int32_t cigar_ref_len(int n, const uint32_t* cigar);
int32_t cigar_ref_len(const uint32_t* cigar, int n);
int32_t cigar_query_len(int n, const uint32_t* cigar);
int32_t cigar_query_len(const uint32_t* cigar, int n);

// Flag letters, highest bit first: 12 letters below 0x10000, else 23.
void format_read_flags(uint32_t flags, char* out);

// Checks that a record is safe to read through the accessors: name length and
// NUL, sizes within data_len and m_data, CIGAR against the read length, aux
// fields well-formed. 0 when valid, else -1 with *why set to the reason.
int bam1_validate(const bam1_t* b, const char** why = nullptr);

#endif
