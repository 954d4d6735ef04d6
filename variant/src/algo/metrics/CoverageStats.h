#ifndef ALGO_METRICS_COVERAGESTATS_H
#define ALGO_METRICS_COVERAGESTATS_H

#include <cstdint>
#include <string>
#include <vector>

// The depth bins of the coverage stage: boundaries 0 = b0 < b1 < ... <
// b(n-1) = histogram_high; bin i < n-1 holds depths [b(i), b(i+1)), the
// last bin every depth from histogram_high up. Built once, read-only.
class DepthBins {
public:
    // Builds the boundaries; throws InvalidArgument (message prefixed with
    // name) for options whose boundaries would not rise strictly from 0 to
    // high.
    void build(const std::string& name, int32_t low, int32_t high, int32_t binCount, bool logScale);

    int32_t bin(int64_t depth) const {
        if (depth < 0) return 0;
        if (depth < (int64_t)table.size()) return table[depth];
        return slowBin(depth);
    }
    int32_t size() const { return (int32_t)boundaries.size(); }
    // Depths from 0 below tableSize() are binned by tableData()[depth].
    int64_t tableSize() const { return (int64_t)table.size(); }
    const int32_t* tableData() const { return table.data(); }

    int32_t low = 1, high = 500, binCount = 499;
    bool logScale = true;
    std::vector<int32_t> boundaries;

private:
    int32_t slowBin(int64_t depth) const;
    std::vector<int32_t> table;  // bin of depth d, for d below its size
};

// The counts of a histogram held elsewhere (a gene's, in one block with its
// other sums), read as DepthHistogram reads its own: length 0 has no values.
struct HistogramView {
    const int64_t* counts;
    size_t length;
    int64_t n;
    const DepthBins* bins;
    void appendQuartiles(std::string& out) const;
    double percentAtLeast(int32_t t) const;
};

// Counts of values per bin; empty until the first value. The counts reach
// only as far as the highest bin used (a short interval's few depths keep
// its record small); bins past the end count 0, and pad() gives the full
// length the tables print.
struct DepthHistogram {
    std::vector<int64_t> counts;
    int64_t n = 0;
    const DepthBins* bins = nullptr;

    // Zero counts over all bins.
    void start(const DepthBins& b) {
        bins = &b;
        counts.assign(b.size(), 0);
        n = 0;
    }
    void add(int64_t depth) {
        const size_t b = (size_t)bins->bin(depth);
        if (b >= counts.size()) counts.resize(b + 1, 0);
        counts[b]++;
        n++;
    }
    // Adds count depths at once, as add() would one by one; returns their
    // sum.
    int64_t addAll(const int32_t* depths, size_t count);
    void addHistogram(const DepthHistogram& other);
    // A histogram with values gets every bin.
    void pad() {
        if (!counts.empty() && bins && counts.size() < (size_t)bins->size()) counts.resize(bins->size(), 0);
    }

    // "1" without values; else the first boundary above the bin holding
    // the quantile, or ">high".
    std::string granularQuantile(double fraction) const;
    // "\t" and granularQuantile of 0.25, 0.5 and 0.75 each, in one pass.
    void appendQuartiles(std::string& out) const { view().appendQuartiles(out); }
    HistogramView view() const { return HistogramView{counts.data(), counts.size(), n, bins}; }
    // Lower boundary of the bin holding the median.
    int32_t medianBoundary() const;
    // Percentage of values at or above depth t (1e-12 added).
    double percentAtLeast(int32_t t) const { return view().percentAtLeast(t); }
};

// One group's depths over loci and their sum.
struct GroupDepth {
    DepthHistogram histogram;
    int64_t sum = 0;
    void add(int64_t depth) {
        histogram.add(depth);
        sum += depth;
    }
    void addAll(const int32_t* depths, size_t count) { sum += histogram.addAll(depths, count); }
};

// The unit coverage is summed in (a shard, an interval, the run, a gene).
// Partitions are in ascending mask order and their groups in group order,
// both fixed for the run, so records line up entry by entry; a group whose
// histogram is empty has had no value yet.
struct CoverageStats {
    struct Partition {
        int32_t mask = 0;
        std::vector<GroupDepth> groups;
        std::vector<DepthHistogram> ranks;  // entry r: the (r+1)-th largest group depth
    };
    int64_t loci = 0;
    int64_t depth = 0;
    std::vector<Partition> partitions;

    // Adds another record; the ranks only when withRanks (a gene's counters
    // report no ranks and need not carry them).
    void add(const CoverageStats& other, bool withRanks = true);
    // Every histogram with values gets all bins (see DepthHistogram).
    void pad();
    void clear() {
        loci = depth = 0;
        partitions.clear();
    }
    // Zero counts, keeping partitions, groups and their buffers.
    void reset() {
        loci = depth = 0;
        for (Partition& p : partitions) {
            for (GroupDepth& g : p.groups) {
                g.histogram.counts.clear();
                g.histogram.n = 0;
                g.sum = 0;
            }
            for (DepthHistogram& h : p.ranks) {
                h.counts.clear();
                h.n = 0;
            }
        }
    }
};

#endif
