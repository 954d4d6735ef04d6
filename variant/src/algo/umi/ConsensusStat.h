#ifndef ALGO_UMI_CONSENSUSSTAT_H
#define ALGO_UMI_CONSENSUSSTAT_H

// What the UMI consensus did in a run: observation and error counts of the
// simplex and duplex consensus, UMI group sizes, duplex grouping outcomes and
// barcode corrections by distance. Batches fill private instances that are
// added into their engine's, engines into the stage's.

#include <cstdint>
#include <cstdio>
#include <map>

// The counters one consensus caller adds to: base observations (weighted by
// (reads - 1) / reads), those that disagree with the called base, and
// insertion and deletion observations.
struct ConsensusCounts {
    int64_t nobs = 0, nsub = 0, nins = 0, ndel = 0;
};

struct ConsensusStat {
    int64_t nobs = 0, nsub = 0, nins = 0, ndel = 0;
    int64_t duplexNobs = 0, duplexNsub = 0, duplexNins = 0, duplexNdel = 0;
    std::map<int, int64_t> groupSizes;  // reads (or pairs) per UMI group -> groups
    std::map<int, int64_t> duplex;      // duplex grouping outcome -> groups
    int64_t necc[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // [k-1]: reads corrected at distance k
    // Consensus steps cut into batches: how many, their summed run time and
    // the wall time of the steps (their ratio: threads kept busy).
    int64_t steps = 0, batches = 0;
    double batchSeconds = 0, stepSeconds = 0;

    ConsensusStat& operator+=(const ConsensusStat& other);
    // The histograms go to out, the rates and corrections to standard error.
    void print(FILE* out) const;
};

#endif
