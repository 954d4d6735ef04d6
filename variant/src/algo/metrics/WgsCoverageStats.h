#ifndef ALGO_METRICS_WGSCOVERAGESTATS_H
#define ALGO_METRICS_WGSCOVERAGESTATS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/JavaRandom.h"

class thread_coop;

// The whole-genome coverage counts of a shard or of the run. While counting,
// the exclusion fields hold base counts and the level fields position
// counts; finish() turns the run's record into the table's values.
struct WgsCoverageStats {
    static const int kLevelCount = 14;
    // The depths of PCT_1X ... PCT_100X.
    static const int kLevels[kLevelCount];

    int64_t GENOME_TERRITORY = 0;
    double MEAN_COVERAGE = 0, SD_COVERAGE = 0, MEDIAN_COVERAGE = 0, MAD_COVERAGE = 0;
    double PCT_EXC_MAPQ = 0, PCT_EXC_DUPE = 0, PCT_EXC_UNPAIRED = 0, PCT_EXC_BASEQ = 0, PCT_EXC_OVERLAP = 0,
           PCT_EXC_CAPPED = 0, PCT_EXC_TOTAL = 0;
    double PCT_X[kLevelCount] = {};
    double HET_SNP_SENSITIVITY = 0, HET_SNP_Q = 0;
    std::vector<int64_t> baseQualHistogram;         // by base quality
    std::vector<int64_t> unfilteredDepthHistogram;  // by unfiltered depth, at most the cap
    std::vector<int64_t> depthHistogram;            // by capped high-quality depth

    // Adds the counts and histograms of another record (derived fields are
    // left alone); a shorter histogram is first extended with zeros.
    void add(const WgsCoverageStats& other);
    // Every number 0, histograms empty.
    void clear();
    // Derives the table values; with no territory or no base counted the
    // shares are 0 rather than raw counts or 0/0. The sampling runs on the
    // pool when one is given, with the same result.
    void finish(int sampleSize, thread_coop* pool = nullptr);

    // -10 log10(1 - sensitivity) rounded, halves away from 0; infinite
    // for a sensitivity of 1.
    static double phredOfSensitivity(double sensitivity);

    // h[index] += by, extending h with zeros to index + 1 first.
    static void increment(std::vector<int64_t>& h, size_t index, int64_t by = 1) {
        if (index >= h.size()) h.resize(index + 1, 0);
        h[index] += by;
    }
};

// Median of a histogram given as ascending (key, count) pairs: 0 without
// counts, the smallest key for a single count, else the mean of the keys
// at which the running count reaches the lower and upper middle ranks.
double histogramMedian(const std::vector<std::pair<double, int64_t>>& bins);

// Theoretical sensitivity to heterozygous SNPs of a run whose high-quality
// depths and base qualities follow the given distributions (shares by
// index), estimated from sampleSize draws of quality sums per depth.
double theoreticalHetSensitivity(const std::vector<double>& quals, const std::vector<double>& depths,
                                 int sampleSize, double logOddsThreshold, thread_coop* pool = nullptr);

// Draws indexes with probability proportional to their weights by
// rejection, with a fixed seed, so that a run repeats exactly; a draw gives
// up with 0 after 600 rejected attempts.
class QualitySampler {
public:
    explicit QualitySampler(const std::vector<double>& weights);
    int draw();
    // count draws in order to take(index), as count calls of draw() would
    // give them: the attempts are scanned in chunks on the pool (an
    // attempt's outcome depends only on its place in the generator's
    // sequence), then cut into draws in order.
    void drawMany(uint64_t count, thread_coop* pool, const std::function<void(int)>& take);
    const JavaUtil::Random& generator() const { return random; }

private:
    // Bit j set: attempt j of the batch starting at state s may hit a
    // weight above 0.
    uint32_t candidates(uint64_t s, int batch) const;
    // The attempt whose first state is s1: true and the index when it is
    // accepted; s4 is the state after it.
    bool attempt(uint64_t s1, int& index, uint64_t& s4) const;
    // Accepted attempts among count from state s: (offset, index) pairs.
    void scan(uint64_t s, uint32_t count, std::vector<std::pair<uint32_t, int32_t>>& out) const;

    std::vector<double> weights;  // divided by the largest
    // Per 16-bit prefix of the first half of an attempt's index double:
    // whether an index it can give has a weight above 0.
    std::vector<uint8_t> hopeful;
    JavaUtil::Random random;
};

#endif
