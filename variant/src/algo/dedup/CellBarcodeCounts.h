#ifndef ALGO_DEDUP_CELLBARCODECOUNTS_H
#define ALGO_DEDUP_CELLBARCODECOUNTS_H

#include <string>

#include "algo/dedup/MarkDuplicates.h"

class BarcodeECCModelBase;
class TagStat;

// Writes "barcode<TAB>count" lines, largest count first and equal counts in
// descending byte order of the barcode; an empty table gives an empty file.
// A file that cannot be written throws RuntimeError naming stage and path,
// and a partly written regular file is removed.
void writeCellBarcodeCounts(const std::string& stage, const std::string& path, const TagStat& counts);

// Single-cell UMI values: a record whose UMI is longer than cellLen gets the
// UMI part after the cell barcode (at most umiLen bases when umiLen > 0) as
// its UB tag. With counts, a record not flagged 0x400 counts its cell
// barcode, when the superlist is empty or holds that barcode.
void tagCellBarcodes(const BarcodeECCModelBase& model, int cellLen, int umiLen, PassThroughQueue& records,
                     TagStat* counts, const TagStat& superlist);

#endif
