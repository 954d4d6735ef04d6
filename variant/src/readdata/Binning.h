#ifndef READDATA_BINNING_H
#define READDATA_BINNING_H

// The hierarchical binning shared by the .bai, .tbi and .csi indexes, and the
// chunk lists they keep per bin and answer queries with.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace binning {

// Level 0 is the root; level l holds 8^l bins of 2^levelShift(l) positions,
// numbered from levelStart(l). .bai and .tbi use Scheme(14, 5).
struct Scheme {
    int minShift;
    int depth;

    constexpr Scheme(int minShift, int depth) : minShift(minShift), depth(depth) {}

    int lastShift() const { return minShift + 3 * depth; }
    int levelShift(int l) const { return minShift + 3 * (depth - l); }
    static uint32_t levelStart(int l) { return uint32_t(((1ULL << (3 * l)) - 1) / 7); }
    // The pseudo-bin numbered just past the deepest level (37450 at depth 5).
    uint32_t metaBin() const { return levelStart(depth + 1) + 1; }

    // The bin of [beg, end): the deepest level whose window holds both beg
    // and end - 1; an empty range counts as the one position beg.
    uint32_t reg2bin(int64_t beg, int64_t end) const {
        if (end <= beg) end = beg + 1;
        --end;
        for (int l = depth; l > 0; --l) {
            int s = levelShift(l);
            if ((beg >> s) == (end >> s)) return uint32_t(int64_t(levelStart(l)) + (beg >> s));
        }
        return 0;
    }

    int level(uint32_t bin) const {
        int l = 0;
        while (l < depth && levelStart(l + 1) <= bin) ++l;
        return l;
    }
    static uint32_t parent(uint32_t bin) { return (bin - 1) >> 3; }
    // The first linear-index window (2^minShift positions) that bin covers.
    int64_t firstWindow(uint32_t bin) const {
        int l = level(bin);
        return int64_t(uint64_t(bin - levelStart(l)) << (levelShift(l) - minShift));
    }

    // The bins that may hold records overlapping [beg, end) (end > beg), level
    // by level from the root: f(level, first bin of the level, lo, hi) with
    // lo..hi the overlapping bins of that level.
    template <class F> void reg2bins(uint64_t beg, uint64_t end, F f) const {
        for (int l = 0; l <= depth; ++l) {
            int s = levelShift(l);
            uint32_t t = levelStart(l);
            f(l, t, t + uint32_t(beg >> s), t + uint32_t((end - 1) >> s));
        }
    }
};

// Access to the two offsets of a chunk type; pairs by default.
template <class C> struct ChunkBounds {
    static auto& begin(C& c) { return c.first; }
    static auto& end(C& c) { return c.second; }
    static auto begin(const C& c) { return c.first; }
    static auto end(const C& c) { return c.second; }
};

// Whether a chunk starting at b continues one ending at e: they overlap or
// touch, or (shift 16, virtual offsets) meet in one BGZF block, where reading
// a few foreign records is cheaper than a seek.
template <class T> inline bool joins(T b, T e, unsigned shift) { return (uint64_t(b) >> shift) <= (uint64_t(e) >> shift); }

// Appends [b, e) to a chunk list in file order, extending the last chunk
// when the new one continues it.
template <class C, class T> void appendChunk(std::vector<C>& v, T b, T e, unsigned shift) {
    typedef ChunkBounds<C> B;
    if (!v.empty() && joins(b, B::end(v.back()), shift)) {
        if (e > B::end(v.back())) B::end(v.back()) = e;
        return;
    }
    v.emplace_back();
    B::begin(v.back()) = b;
    B::end(v.back()) = e;
}

// Sorts v[from..] and joins the chunks that continue one another; empty
// chunks are dropped.
template <class C> void mergeChunks(std::vector<C>& v, unsigned shift, size_t from = 0) {
    typedef ChunkBounds<C> B;
    std::sort(v.begin() + std::ptrdiff_t(from), v.end(), [](const C& a, const C& b) {
        return B::begin(a) != B::begin(b) ? B::begin(a) < B::begin(b) : B::end(a) < B::end(b);
    });
    size_t n = from;
    for (size_t i = from; i < v.size(); ++i) {
        C c = v[i];
        if (B::begin(c) >= B::end(c)) continue;
        if (n > from && joins(B::begin(c), B::end(v[n - 1]), shift)) {
            if (B::end(c) > B::end(v[n - 1])) B::end(v[n - 1]) = B::end(c);
        } else {
            v[n++] = c;
        }
    }
    v.resize(n);
}

// The linear-index entry of window w, for entries that start at window
// first; windows outside the entries take the nearest one. lin is not empty.
template <class T> T linearAt(const std::vector<T>& lin, int64_t first, int64_t w) {
    int64_t k = std::max<int64_t>(0, std::min<int64_t>(w - first, int64_t(lin.size()) - 1));
    return lin[size_t(k)];
}

}  // namespace binning

#endif
