#ifndef ALGO_VCALL_ACTIVEREGIONTRACKER_H
#define ALGO_VCALL_ACTIVEREGIONTRACKER_H

// The activity profile of an assembly caller's engine along its shard: the
// per-position activity probabilities are smoothed with a Gaussian kernel
// and summed; the final part of the profile is cut into active regions of
// bounded size. Positions are kept in a dense buffer from the lowest
// position still held: a position holding 0 is one without activity. The
// threshold is not negative.

#include <cstdint>
#include <vector>

class ActiveRegionTracker {
public:
    ActiveRegionTracker(int halfWidth, double sigma, double minValue);

    // Positions behind the last one added that may still change.
    unsigned lookahead() const;
    void reset(unsigned pos);
    // Activities of [begin, end), one per position; extents (may be null)
    // widen a position's evidence.
    void addProbs(unsigned begin, unsigned end, const double* probs, const int* extents);
    void addProbsNoLimit(unsigned begin, unsigned end, const double* probs);
    // addProbs up to end with no activity anywhere.
    void addNone(unsigned end);
    // The next region [regionStart, regionEnd); false when none can be cut yet.
    bool popRegion(unsigned& regionStart, unsigned& regionEnd, unsigned minSize, unsigned maxSize);
    // Ends the shard at pos: later contributions are dropped and everything
    // left becomes final.
    void flush(unsigned pos);

    // Whether any position still holds activity.
    bool holdsActivity() const { return buf_.size() > head_; }
    // The accumulated activity of a position (0 when it has none).
    double value(unsigned pos) const;
    const std::vector<double>& kernelWeights() const { return kernel; }

    std::vector<double> kernel;
    unsigned start = 0;
    unsigned last = 0;
    unsigned ready = 0;
    int margin = 50;
    double threshold = 0.002;
    bool centredExtension = true;

private:
    void build(int w, double sigma);
    void spread(unsigned pos, double p);
    // Makes the buffer reach position pos (inclusive).
    void grow(uint64_t pos);
    // Drops every position below pos.
    void dropBelow(uint64_t pos);

    std::vector<double> buf_;  // buf_[i] is position base_ + i - head_
    size_t head_ = 0;          // first live slot
    uint64_t base_ = 0;        // position of slot head_
};

#endif
