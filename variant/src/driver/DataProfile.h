#ifndef DRIVER_DATAPROFILE_H
#define DRIVER_DATAPROFILE_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class BAMHandle;
class ReadFileHeader;

// Where the reads of a run lie: bytes of read data per window of each
// contig, taken from the inputs' indexes. The walk's work follows the reads,
// not the bases, so the sharder measures what is left with it.
class DataProfile {
public:
    // Windows of 2^shift bases; the weights of each window of a contig in
    // order (a contig missing here weighs nothing).
    DataProfile(int shift, const std::unordered_map<std::string, std::vector<uint64_t>>& windows);

    // What [begin, end) of contig holds, a window's share taken in
    // proportion to the bases of it covered.
    double weight(const char* contig, uint32_t begin, uint32_t end) const;
    // The least length from begin whose weight reaches w (at most limit).
    uint32_t lengthFor(const char* contig, uint32_t begin, double w, uint32_t limit) const;
    // Bases of one window: the finest the profile tells apart.
    uint32_t windowLength() const { return 1u << shift_; }

    // From the BAM indexes of every input; null when any input has none or
    // the inputs hold no mapped data. Each window also weighs a hundredth
    // of the mean, so that stretches without reads are not free.
    static DataProfile* fromIndexes(const std::vector<BAMHandle*>& inputs, const ReadFileHeader& header);

private:
    double cumulative(const std::vector<double>& c, uint32_t pos) const;
    int shift_;
    std::unordered_map<std::string, std::vector<double>> cum_;  // at window starts, one more than windows
};

#endif
