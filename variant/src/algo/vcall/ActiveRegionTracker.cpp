/*
 * Smooths per-position activity into a running profile and cuts finished stretches of it into
 * regions. After reset(), the add methods take successive spans in ascending order; spread() puts
 * each probability into the buffer, and ready moves up to the position below which no later span
 * can contribute. popRegion() then takes regions off the front and can be repeated until it
 * returns false. flush() ends the input and releases the remainder.
 */
#include "algo/vcall/ActiveRegionTracker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Only the weights from the centre outwards are kept, kernel[0] being the centre. The scan from
// the far end finds the widest offset whose weight still reaches minValue; if none does, the full
// width stays. A halfWidth of 0 leaves the kernel empty, which makes spread() add values
// unsmoothed.
ActiveRegionTracker::ActiveRegionTracker(int halfWidth, double sigma, double minValue) {
    if (halfWidth == 0) return;
    build(halfWidth, sigma);
    int w = halfWidth;
    for (int i = halfWidth; i >= 0; --i)
        if (kernel[size_t(i)] >= minValue) {
            w = i;
            break;
        }
    // Renormalised at the truncated width.
    build(w, sigma);
}

void ActiveRegionTracker::build(int w, double sigma) {
    if (w < 0) return;
    kernel.resize(size_t(w) + 1);
    for (int j = 0; j <= w; ++j)
        kernel[size_t(j)] = std::exp(-double(j) * j / (2 * sigma * sigma)) / (2.5066282746310002 * sigma);
    double sum = 0;
    for (int i = -w; i <= w; ++i) sum += kernel[size_t(std::abs(i))];
    for (double& k : kernel) k /= sum;
}

unsigned ActiveRegionTracker::lookahead() const {
    return kernel.empty() ? unsigned(margin) : unsigned(margin) + unsigned(kernel.size()) - 1;
}

void ActiveRegionTracker::reset(unsigned pos) {
    start = pos;
    last = 0;
    ready = 0;
    buf_.clear();
    head_ = 0;
    base_ = pos;
}

double ActiveRegionTracker::value(unsigned pos) const {
    if (pos < base_) return 0;
    uint64_t i = head_ + (pos - base_);
    return i < buf_.size() ? buf_[size_t(i)] : 0;
}

void ActiveRegionTracker::grow(uint64_t pos) {
    uint64_t need = head_ + (pos - base_) + 1;
    if (need > buf_.size()) buf_.resize(size_t(need), 0.0);
}

void ActiveRegionTracker::dropBelow(uint64_t pos) {
    if (pos <= base_) return;
    uint64_t n = pos - base_;
    uint64_t live = buf_.size() - head_;
    if (n >= live) {
        buf_.clear();
        head_ = 0;
    } else {
        head_ += size_t(n);
        // Keep the dead front short without moving the buffer every time.
        if (head_ > 4096 && head_ * 2 > buf_.size()) {
            buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(head_));
            head_ = 0;
        }
    }
    base_ = pos;
}

void ActiveRegionTracker::spread(unsigned pos, double p) {
    if (kernel.empty()) {
        if (pos < base_) return;  // below everything held: already final
        grow(pos);
        buf_[size_t(head_ + (pos - base_))] += p;
        return;
    }
    const int64_t w = int64_t(kernel.size()) - 1;
    // Weights that would fall before start are cut off, not moved elsewhere: with start = 100, w =
    // 10 and pos = 103, lo is 3 and the first position is 100.
    const int64_t lo = std::min<int64_t>(w, int64_t(pos) - int64_t(start));
    int64_t first = int64_t(pos) - lo;
    // Positions below the buffer's front were final and are gone.
    if (first < int64_t(base_)) first = int64_t(base_);
    const int64_t endPos = int64_t(pos) + w;
    if (first > endPos) return;
    grow(uint64_t(endPos));
    double* b = buf_.data() + head_ - base_;
    for (int64_t q = first; q <= endPos; ++q) b[q] += p * kernel[size_t(std::llabs(q - int64_t(pos)))];
}

void ActiveRegionTracker::addProbs(unsigned begin, unsigned end, const double* probs, const int* extents) {
    const unsigned L = lookahead();
    for (unsigned i = 0; begin + i < end; ++i) {
        const unsigned pos = begin + i;
        const double p = probs[i];
        if (!(p > 0)) continue;
        if (!extents || extents[i] <= 0) {
            spread(pos, p);
            continue;
        }
        unsigned k = unsigned(extents[i]);
        if (centredExtension) {
            k = std::min(k, L);
            // The spreads that a window of 2k + 1 positions would get all land on pos itself,
            // fewer near position 0: k = 3 gives 7 at pos 100 and 5 at pos 1.
            unsigned times = k + std::min(pos, k) + 1;
            for (unsigned t = 0; t < times; ++t) spread(pos, p);
        } else {
            k = std::min(k, unsigned(margin));
            for (unsigned q = pos - std::min(pos, k); q <= pos + k; ++q) spread(q, p);
        }
    }
    last = end;
    // A later position reaches back at most L, so everything below end - L is final.
    ready = end < L ? 0 : end - L;
}

void ActiveRegionTracker::addProbsNoLimit(unsigned begin, unsigned end, const double* probs) {
    const unsigned L = lookahead();
    for (unsigned i = 0; begin + i < end; ++i)
        if (probs[i] > 0) spread(begin + i, probs[i]);
    last = end;
    ready = end < L ? 0 : end - L;
}

void ActiveRegionTracker::addNone(unsigned end) {
    const unsigned L = lookahead();
    last = end;
    ready = end < L ? 0 : end - L;
}

bool ActiveRegionTracker::popRegion(unsigned& rs, unsigned& re, unsigned minSize, unsigned maxSize) {
    if (ready <= maxSize) {
        rs = re = 0;
        return false;
    }
    rs = re = ready;
    // Inactive positions below ready are dropped; the first active one starts the region.
    uint64_t live = buf_.size() - head_;
    uint64_t pos = base_;
    uint64_t stop = std::min<uint64_t>(ready, base_ + live);
    while (pos < stop && buf_[size_t(head_ + (pos - base_))] <= threshold) ++pos;
    if (pos < stop) {
        dropBelow(pos);
        rs = unsigned(pos);
    } else {
        dropBelow(stop);
    }
    if (rs == re) return false;
    // A region is cut only when its longest possible extent is final; until then the call has only
    // dropped the inactive front, and can be repeated after more input.
    if (uint64_t(rs) + maxSize > ready) {
        re = rs;
        return false;
    }
    const uint64_t limit = uint64_t(rs) + maxSize;
    uint64_t p = uint64_t(rs) + 1;
    double prev = value(rs), prev2 = 0, best = 1.7976931348623157e308;
    uint64_t cut = rs;
    bool atMax = false;
    for (;;) {
        if (p == limit) {
            atMax = true;
            break;
        }
        double v = p <= 0xffffffffu ? value(unsigned(p)) : 0;
        if (!(v > threshold)) {
            re = unsigned(p);
            break;
        }
        // prev, at p - 1, is a local minimum no higher than the best so far; cutting at p keeps it
        // as the region's last position. With values 0.5, 0.2, 0.4 at offsets 59 to 61 and minSize
        // 50, cut becomes rs + 61. Of equal minima the later one wins.
        if (p >= uint64_t(rs) + minSize && prev <= best && prev <= v && prev2 > prev) {
            cut = p;
            best = prev;
        }
        prev2 = prev;
        prev = v;
        ++p;
    }
    if (atMax) {
        if (cut == rs) {
            re = unsigned(limit);
        } else {
            double v = limit <= 0xffffffffu ? value(unsigned(limit)) : 0;
            // Only a position holding activity is a candidate.
            if (v != 0 && best >= prev && v >= prev && prev2 > prev) cut = limit;
            re = unsigned(cut);
        }
    }
    dropBelow(re);
    return true;
}

void ActiveRegionTracker::flush(unsigned pos) {
    unsigned e = std::min(pos, last);
    last = e;
    if (e < base_) {
        buf_.clear();
        head_ = 0;
    } else {
        uint64_t keep = head_ + (e - base_);
        if (keep < buf_.size()) buf_.resize(size_t(keep));
    }
    // popRegion() measures against ready, so the largest value lets it hand out everything left
    // without waiting for more input.
    ready = 0xffffffffu;
}
