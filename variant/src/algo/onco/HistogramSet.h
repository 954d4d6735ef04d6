#ifndef ALGO_ONCO_HISTOGRAMSET_H
#define ALGO_ONCO_HISTOGRAMSET_H

// Depth histograms of the orientation-bias learner: one shared set of depth
// bins and, per name (a context or a single-alt name), a count per bin, all
// in one flat array.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// (The coverage stage has depth bins of another layout.)
class OrientationDepthBins {
public:
    // Linear bins from lowest up to upper over num bins; build() derives the
    // bounds and the lookup.
    void set(int lowest, int upper, int num) {
        lower_limit = lowest;
        upper_limit = upper;
        num_bins = num;
    }
    void build();
    // Bin of a depth: 0 below the lowest, the last from the upper limit on.
    int bin(int depth) const {
        if (depth < lower_limit) return 0;
        if (depth < upper_limit && depth <= bounds.back()) return bin_lookup[depth];
        return num_bins - 1;
    }

    int lower_limit = 0;
    int upper_limit = 0;
    int num_bins = 0;
    int log_scale = 0;
    std::vector<int> bounds;          // lower bound of every bin
    std::vector<int32_t> bin_lookup;  // depth -> bin, -1 below the first bound
};

class HistogramSet {
public:
    // Zero histograms for names over bins (which must outlive the set).
    void init(const OrientationDepthBins* bins, const std::vector<std::string>& names);

    // Position of a name, -1 when the set has none.
    int find(const std::string& name) const;
    int64_t* row(int i) { return counts.data() + (size_t)i * bins->num_bins; }
    const int64_t* row(int i) const { return counts.data() + (size_t)i * bins->num_bins; }
    int64_t count(int i, int bin) const { return row(i)[bin]; }
    // n sites of one bin (not depth) into histogram i.
    void addToBin(int i, int bin, int64_t n) {
        row(i)[bin] += n;
        totals[i] += n;
    }
    // Every histogram of other into the one of the same name (other's names
    // that this set lacks are dropped).
    void add(const HistogramSet& other);
    // Histogram `from` into `to` (same set), from then zeroed.
    void moveInto(int from, int to);
    // Keeps the given names, in that order (rows carried over by name).
    void restrictTo(const std::vector<std::string>& keep);

    // The text table of the histogram files: header row, one row per bin.
    bool writeText(FILE* out) const;
    // int32 bin counts per name in name order; false on a short write or a
    // count that int32 cannot hold.
    bool write(FILE* out) const;
    // The same layout into this (already initialised) set; totals are the
    // sums. False on a short read; a negative count sets *negative.
    bool read(FILE* in, bool* negative);

    std::vector<std::string> names;
    const OrientationDepthBins* bins = nullptr;
    std::vector<int64_t> counts;  // names x bins
    std::vector<int64_t> totals;
    std::map<std::string, int> index;
};

// The orientation learner's bins: depths 1 .. maxDepth, the last bin holding
// every depth from maxDepth on.
void setOrientationDepthBins(OrientationDepthBins& bins, int maxDepth);

#endif
