/*
 * Counts values into bins that grow on demand, so adding histograms first pads the shorter one.
 */
#include "algo/dedup/Histogram.h"

#include <algorithm>
#include <cmath>

void Histogram::add(double value) {
    if (value > largest) largest = value;
    // Rounding up makes upper edges inclusive: with min 1 and binsize 10, 11 falls in bin 1 and 12
    // in bin 2.
    double b = std::ceil((std::min(value, max) - min) / binsize);
    size_t bin = b > 0 ? (size_t)b : 0;
    if (bin >= bins.size()) bins.resize(bin + 1, 0);
    ++bins[bin];
}

Histogram& Histogram::operator+=(const Histogram& other) {
    if (other.bins.size() > bins.size()) bins.resize(other.bins.size(), 0);
    for (size_t i = 0; i < other.bins.size(); ++i) bins[i] += other.bins[i];
    largest = std::max(largest, other.largest);
    return *this;
}
