#ifndef ALGO_UMI_UMIREADUTIL_H
#define ALGO_UMI_UMIREADUTIL_H

// Small read and record helpers of the UMI code and of RNA-aware duplicate
// marking: CIGAR text, an alignment display, overlap and order predicates,
// the mate fix-up of a consensus pair, soft-clip polishing and the
// reference-skip (CIGAR N) intervals of reads.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct bam1_t;
class Read;

std::string cigar_to_string(const bam1_t* b);

// One row of the display: '*' per aligned base in the header row, the read
// bases otherwise; '-' for D and N; '~' or the clipped bases for S.
int format_alignment_row(char* buf, int size, const uint32_t* cigar, unsigned n, const char* bases, bool header);
// Header, read and reference rows; ref holds position refStart at index 0.
int format_alignment(char* buf, int size, const uint32_t* cigar, int n, const char* bases, int ustart, int uend,
                     const char* ref, int refStart, int refEnd);

bool reads_overlap(const Read* a, const Read* b, bool oppositeStrands);
bool bam_name_less(const bam1_t* a, const bam1_t* b);
bool bam_order_less(const bam1_t* a, const bam1_t* b);

// Mate fields, mate flags, insert sizes and the MC, MQ, Q2 and R2 tags (those
// present) of the primary pair among the records; an unmapped mate is placed
// at its mapped mate.
void fix_consensus_mates(bam1_t** records, int n);

// Moves the clip boundaries of the record to where the read starts and stops
// agreeing with ref ([refStart, refEnd)); with polishLen >= 2 short clips are
// absorbed into their aligned neighbour. True when the record changed.
bool polish_softclip(bam1_t* b, const char* ref, int refStart, int refEnd, int polishLen);
// Prints the display of a record whose clip boundaries would need polishing.
bool check_softclip(const bam1_t* b, const char* ref, int refStart, int refEnd);

bool cigar_has_ref_skip(const uint32_t* cigar, int n);
bool bam_has_ref_skip(const bam1_t* b);
bool has_ref_skip(const Read* read);
// [start, end) of each N operation of a CIGAR placed at pos, in CIGAR order (replaces v).
void get_ref_skips(const uint32_t* cigar, int n, int32_t pos, std::vector<std::pair<int32_t, int32_t>>& v);
void get_read_ref_skips(const Read* read, std::vector<std::pair<int32_t, int32_t>>& v);
// Adds the read's intervals that v does not hold yet and sorts v (an empty v
// is filled as get_read_ref_skips would).
void add_read_ref_skips(const Read* read, std::vector<std::pair<int32_t, int32_t>>& v);
// The read's intervals with the mate's added as add_read_ref_skips does, so
// the list of a pair is the same whichever way it was gathered (a null read
// adds none).
void get_pair_ref_skips(const Read* read, const Read* mate, std::vector<std::pair<int32_t, int32_t>>& v);

// String tags set in turn as bam1_aux_update would set them one by one,
// after a single walk over the record's tags: a field that keeps its size
// is overwritten where it lies, a missing tag appended.
struct UmiZTag {
    const char* tag;
    const std::string* value;
};
void set_z_tags(bam1_t* b, const UmiZTag* tags, int n);

// Fraction of C and G among the reads' bases; 0 without bases.
double gc_fraction(const std::vector<Read*>& reads);

#endif
