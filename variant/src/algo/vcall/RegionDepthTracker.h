#ifndef ALGO_VCALL_REGIONDEPTHTRACKER_H
#define ALGO_VCALL_REGIONDEPTHTRACKER_H

// Per-position depth (and an optional second series) along an assembly
// caller's shard, with the figures the caller asks for an active region.

#include <cstddef>
#include <cstdint>
#include <vector>

class RegionDepthTracker {
public:
    // Values from a moving front: dropping the front only moves an offset
    // (the storage is compacted now and then), so a tracker that moves along
    // a shard reuses its memory instead of allocating.
    class Series {
    public:
        size_t size() const { return buf_.size() - head_; }
        bool empty() const { return size() == 0; }
        int32_t& operator[](size_t i) { return buf_[head_ + i]; }
        int32_t operator[](size_t i) const { return buf_[head_ + i]; }
        std::vector<int32_t>::const_iterator begin() const { return buf_.begin() + std::ptrdiff_t(head_); }
        std::vector<int32_t>::const_iterator end() const { return buf_.end(); }
        void clear() {
            buf_.clear();
            head_ = 0;
        }
        // Values added are 0: value-initialised growth is one memset, where
        // growth with a fill value stores element by element, a cost read-less
        // steps pay for every locus they pass.
        void resize(size_t n) { buf_.resize(head_ + n); }
        void dropFront(size_t n);

    private:
        std::vector<int32_t> buf_;
        size_t head_ = 0;
    };

    void reset(unsigned pos, int window);
    // The series ends at end afterwards; values[i] belongs to begin + i.
    void setDepth(unsigned begin, unsigned end, const int* values);
    void setSecond(unsigned begin, unsigned end, const int* values);
    // setDepth with every value 0.
    void setZero(unsigned begin, unsigned end);
    // The smallest window sum near [begin, end) per position, rounded up.
    int minWindowDepth(unsigned begin, unsigned end) const;
    // Sum of the second series over the sum of depth; 0 without data.
    uint64_t meanRatio(unsigned begin, unsigned end) const;
    // Median depth over the range (the upper middle value for an even count).
    unsigned medianDepth(unsigned begin, unsigned end) const;
    // Forgets the positions no window of a position >= pos reaches.
    void trim(unsigned pos);

    Series depth;
    Series secondary;
    unsigned start = 0;
    int window = 1;

private:
    void set(Series& series, unsigned begin, unsigned end, const int* values);
};

#endif
