#ifndef ALGO_DEDUP_CELLBARCODECOUNTS_H
#define ALGO_DEDUP_CELLBARCODECOUNTS_H

#include <string>

class TagStat;

// Writes "barcode<TAB>count" lines, largest count first and equal counts in
// descending byte order of the barcode; an empty table gives an empty file.
// A file that cannot be written throws RuntimeError naming stage and path,
// and a partly written regular file is removed.
void writeCellBarcodeCounts(const std::string& stage, const std::string& path, const TagStat& counts);

#endif
