/*
 * Keeps per-position values for a stretch of a shard that begins at start and moves forward, and
 * answers range questions about it. reset places the stretch half a window before a position, the
 * setters write values and fix where a series ends, and trim drops the front. Both series use
 * start as their origin, so index p - start means the same position in each.
 */
#include "algo/vcall/RegionDepthTracker.h"

#include <algorithm>
#include <vector>

void RegionDepthTracker::Series::dropFront(size_t n) {
    head_ += n;
    if (head_ >= buf_.size()) {
        clear();
    } else if (head_ > 4096 && head_ * 2 > buf_.size()) {
        // Compacting waits until the dropped part is more than half of the buffer, so fewer values
        // are moved than were dropped.
        buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(head_));
        head_ = 0;
    }
}

void RegionDepthTracker::reset(unsigned pos, int w) {
    window = w;
    unsigned h = unsigned(w / 2);
    start = h > pos ? 0 : pos - h;
    depth.clear();
    secondary.clear();
}

void RegionDepthTracker::set(Series& series, unsigned begin, unsigned end, const int* values) {
    // An end below start would wrap the unsigned size; clamped, it empties the series instead.
    if (end < start) end = start;
    series.resize(end - start);
    if (begin < start) return;  // callers never write below the start
    for (unsigned p = begin; p < end; ++p) series[p - start] = values[p - begin];
}

void RegionDepthTracker::setDepth(unsigned begin, unsigned end, const int* values) { set(depth, begin, end, values); }

void RegionDepthTracker::setZero(unsigned begin, unsigned end) {
    if (end < start) end = start;
    const size_t had = depth.size();
    depth.resize(end - start);
    if (begin < start) return;
    // What the resize added is zero already; most calls only extend.
    const size_t lo = begin - start, hi = std::min<size_t>(had, end - start);
    if (lo < hi) std::fill(&depth[lo], &depth[lo] + (hi - lo), 0);
}

void RegionDepthTracker::setSecond(unsigned begin, unsigned end, const int* values) {
    set(secondary, begin, end, values);
}

int RegionDepthTracker::minWindowDepth(unsigned begin, unsigned end) const {
    const int64_t n = int64_t(depth.size());
    if (int64_t(window) >= n) return 0;
    const int64_t h = window / 2, right = window - h;
    int64_t lo = std::max<int64_t>(begin, int64_t(start) + h);
    int64_t hi = end;
    // The loop below includes hi itself, whose window needs right values from there on: window 5
    // gives h 2 and right 3, so p covers p - 2 to p + 2.
    if (hi + right > int64_t(start) + n) hi = int64_t(start) + n - right;
    if (hi <= lo) return 0;
    // The window of p covers [p - h, p - h + window).
    int64_t first = lo - h - int64_t(start);
    int64_t sum = 0;
    for (int64_t i = 0; i < window; ++i) sum += depth[size_t(first + i)];
    int64_t g = sum;
    for (int64_t p = lo + 1; p <= hi; ++p) {
        int64_t out = p - 1 - h - int64_t(start);
        sum += depth[size_t(out + window)] - depth[size_t(out)];
        g = std::min(g, sum);
    }
    // A window of 10 with a smallest sum of 21 gives (10 + 21 - 1) / 10 = 3.
    return int32_t((int32_t(window) + int32_t(g) - 1) / int32_t(window));
}

uint64_t RegionDepthTracker::meanRatio(unsigned begin, unsigned end) const {
    if (secondary.empty()) return 0;
    uint64_t lo = std::max(begin, start), hi = std::min<uint64_t>(end, uint64_t(start) + secondary.size());
    if (hi <= lo) return 0;
    int64_t s = 0, d = 0;
    for (uint64_t p = lo; p < hi; ++p) {
        s += secondary[size_t(p - start)];
        if (p - start < depth.size()) d += depth[size_t(p - start)];
    }
    return d == 0 ? 0 : uint64_t(s) / uint64_t(d);
}

unsigned RegionDepthTracker::medianDepth(unsigned begin, unsigned end) const {
    uint64_t lo = std::max(begin, start), hi = std::min<uint64_t>(end, uint64_t(start) + depth.size());
    if (hi <= lo) return 0;
    // nth_element reorders its range, so it works on a copy.
    std::vector<int32_t> v(depth.begin() + std::ptrdiff_t(lo - start), depth.begin() + std::ptrdiff_t(hi - start));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return unsigned(v[v.size() / 2]);
}

void RegionDepthTracker::trim(unsigned pos) {
    unsigned h = unsigned(window / 2);
    if (pos < h) return;
    unsigned s = pos - h;
    if (start >= s) return;
    if (uint64_t(s) > uint64_t(start) + depth.size()) {
        depth.clear();
        secondary.clear();
    } else {
        unsigned n = s - start;
        // secondary can be shorter than depth, so each drop is clamped to its own series.
        if (!secondary.empty()) secondary.dropFront(std::min<size_t>(n, secondary.size()));
        depth.dropFront(std::min<size_t>(n, depth.size()));
    }
    start = s;
}
