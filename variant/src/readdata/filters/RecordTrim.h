#ifndef READDATA_FILTERS_RECORDTRIM_H
#define READDATA_FILTERS_RECORDTRIM_H

#include "readdata/bam1.h"

// Keeps query bases [qs, qe) of b aligned and clips the rest: mode 0 leaves
// b alone, 1 soft-clips, 2 hard-clips. The CIGAR, position, end and bin are
// rewritten in place; NM and MD (which describe the old alignment) are
// dropped, and in hard mode BI, BD and OQ are cut to the kept bases. When no
// aligned operation is left b becomes unmapped: the result is then false in
// hard mode, true otherwise. Throws InvalidArgument when qs > qe and
// std::bad_alloc when the record cannot grow.
bool bam1_trim(bam1_t* b, int qs, int qe, int mode);

// Makes b unmapped in place: flag 0x4 set and 0x2 cleared, mapping quality 0,
// no CIGAR, the one-base bin and end at its position; everything else stays.
void bam1_set_unmapped(bam1_t* b);

#endif
