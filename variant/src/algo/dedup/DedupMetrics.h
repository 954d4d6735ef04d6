#ifndef ALGO_DEDUP_DEDUPMETRICS_H
#define ALGO_DEDUP_DEDUPMETRICS_H

// Per-library duplicate counters, the duplication metrics table with its
// library-size estimate, and the counter dump of a sharded run.

#include <cstdint>
#include <string>
#include <vector>

// The 15 counters of one library.
typedef std::vector<int64_t> LibraryDupStat;

enum DupStatIndex {
    DS_CHIMERIC_PAIRED = 0, DS_DUPED, DS_DUPED_CHIMERIC_PAIRED, DS_DUPED_PAIRED, DS_DUPED_UNPAIRED,
    DS_ISIZE_ERRORS, DS_OPTICAL_DUP, DS_PAIRED, DS_READS, DS_R_ERRORS, DS_SECONDARY_SUPPLEMENTARY,
    DS_U_ERRORS, DS_UNMAPPED, DS_UNPAIRED, DS_QCFAIL, DS_COUNT
};

// Dump keys by counter index, null-terminated.
extern const char* const kDupStatKeys[DS_COUNT + 1];

struct DedupMetrics {
    std::vector<LibraryDupStat> stats;
    const std::vector<std::string>* names = nullptr;

    // mode 1 writes the counter dump, anything else the table. Throws
    // RuntimeError when the file cannot be written (a partial file is removed).
    void write(const std::string& path, int32_t mode, const std::string& commandLine) const;

    // From READ_PAIRS_EXAMINED, READ_PAIR_DUPLICATES and
    // READ_PAIR_OPTICAL_DUPLICATES; -1 when the equation has no root.
    static int64_t estimateLibrarySize(int64_t pairs, int64_t dupPairs, int64_t opticalPairs);
};

// Adds the counter dumps into stats (growing it as the dumps' library indexes
// ask) and, when names is still empty, takes the first dump's library names.
// Throws InvalidArgument naming the file (and line) at fault.
void mergeMetricsFiles(const std::vector<std::string>& paths, std::vector<LibraryDupStat>& stats,
                       std::vector<std::string>& names);

#endif
