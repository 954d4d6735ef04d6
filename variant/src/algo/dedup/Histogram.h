#ifndef ALGO_DEDUP_HISTOGRAM_H
#define ALGO_DEDUP_HISTOGRAM_H

#include <cstdint>
#include <vector>

// Counts of values in bins of binsize from min on; values above max go to
// max's bin and values below min to the first bin.
struct Histogram {
    std::vector<int32_t> bins;
    double binsize = 1.0;
    double min = 1.0;
    double max = 2147483647.0;
    double largest = 1.0;

    Histogram() = default;
    Histogram(double binsize_, double min_, double max_) : binsize(binsize_), min(min_), max(max_), largest(min_) {}

    void add(double value);
    // Both sides must share min and binsize.
    Histogram& operator+=(const Histogram& other);
    // Forgets the largest value, as at the start of a shard.
    void resetLargest() { largest = min; }
};

#endif
