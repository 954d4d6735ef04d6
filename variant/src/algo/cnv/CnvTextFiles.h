#ifndef ALGO_CNV_CNVTEXTFILES_H
#define ALGO_CNV_CNVTEXTFILES_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/TargetWeightMatrix.h"

class thread_coop;

namespace cnv {

// A table read from text: the matrix with the target records and sample
// names it points at, which live exactly as long as this object.
struct TargetWeightTable {
    std::unique_ptr<TargetWeightMatrix> matrix;
    std::deque<IntervalList::Target> targets;
    std::deque<std::string> contigs;
    std::deque<std::string> sampleNames;
};

// The read-count table: two '##' lines, the header "contig start stop name
// SAMPLE...", then per row the target as stored (0-based start) and its values.
// With a pool, its idle threads format rows alongside the caller.
void writeReadCounts(const TargetWeightMatrix& m, const char* path, thread_coop* pool = nullptr);
// The same table from row-major values, a row per target.
void writeReadCounts(const std::vector<const IntervalList::Target*>& targets,
                     const std::vector<const char*>& sampleNames, const double* values, const char* path,
                     thread_coop* pool = nullptr);

// Reads a read-count table or a tangent-normalised table (oneBasedStart:
// starts are lowered by 1). '#' lines and blank lines are skipped; a header
// line starts with "contig" and adds sample columns. Every data line must
// carry its target and one number per column: coordinates are base-10
// integers, values whole numbers; a damaged line is refused with the file
// and line rather than skipped or read as 0.
TargetWeightTable readTargetWeights(const char* path, bool oneBasedStart);

// One line per target: contig, start + 1, end, name.
void writeTargetList(const char* path, const std::vector<const IntervalList::Target*>& targets);
// One "%g" line per value.
void writeValues(const char* path, const double* values, int n);

}  // namespace cnv

#endif
