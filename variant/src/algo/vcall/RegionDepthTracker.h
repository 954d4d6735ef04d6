#ifndef ALGO_VCALL_REGIONDEPTHTRACKER_H
#define ALGO_VCALL_REGIONDEPTHTRACKER_H

// Per-position depth (and an optional second series) along an assembly
// caller's shard, with the figures the caller asks for an active region.

#include <cstdint>
#include <deque>

class RegionDepthTracker {
public:
    void reset(unsigned pos, int window);
    // The series ends at end afterwards; values[i] belongs to begin + i.
    void setDepth(unsigned begin, unsigned end, const int* values);
    void setSecond(unsigned begin, unsigned end, const int* values);
    // The smallest window sum near [begin, end) per position, rounded up.
    int minWindowDepth(unsigned begin, unsigned end) const;
    // Sum of the second series over the sum of depth; 0 without data.
    uint64_t meanRatio(unsigned begin, unsigned end) const;
    // Median depth over the range (the upper middle value for an even count).
    unsigned medianDepth(unsigned begin, unsigned end) const;
    // Forgets the positions no window of a position >= pos reaches.
    void trim(unsigned pos);

    std::deque<int32_t> depth;
    std::deque<int32_t> secondary;
    unsigned start = 0;
    int window = 1;

private:
    void set(std::deque<int32_t>& series, unsigned begin, unsigned end, const int* values);
};

#endif
