#ifndef ALGO_PHASER_READVARIANTTRACKER_H
#define ALGO_PHASER_READVARIANTTRACKER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "algo/phaser/ReadEvtThread.h"
#include "readdata/Contig.h"

class Read;

namespace PHASER {

// A queue of plain values that grows at the back and shrinks at the front
// inside one buffer, compacted now and then: once warm, a rolling window
// moves along a contig without allocating.
template <class T>
class RollingArray {
public:
    size_t size() const { return buf_.size() - head_; }
    bool empty() const { return size() == 0; }
    T& operator[](size_t i) { return buf_[head_ + i]; }
    const T& operator[](size_t i) const { return buf_[head_ + i]; }
    T& front() { return buf_[head_]; }
    const T& front() const { return buf_[head_]; }
    T& back() { return buf_.back(); }
    const T* begin() const { return buf_.data() + head_; }
    const T* end() const { return buf_.data() + buf_.size(); }
    void push_back(const T& v) {
        if (head_ > 0 && buf_.size() == buf_.capacity()) compact();
        buf_.push_back(v);
    }
    void resize(size_t n, const T& v) {
        if (head_ > 0 && head_ + n > buf_.capacity()) compact();
        buf_.resize(head_ + n, v);
    }
    void assign(size_t n, const T& v) {
        head_ = 0;
        buf_.assign(n, v);
    }
    void clear() {
        head_ = 0;
        buf_.clear();
    }
    // Drops the first n values (all when n is larger).
    void pop_front(size_t n = 1) {
        head_ += std::min(n, size());
        if (head_ == buf_.size()) clear();
    }

private:
    void compact() {
        buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(head_));
        head_ = 0;
    }
    std::vector<T> buf_;
    size_t head_ = 0;
};

// The span of one walked read.
struct ReadSpan {
    int32_t start = 0;
    int32_t end = 0;
    int32_t len = 0;
};

// The rolling window of the phaser's walk: read depth per position from
// getStart() on, the phasable events and the spans of the walked reads.
class ReadVariantTracker {
public:
    Locus getStart() const { return start_; }
    Locus getEnd() const { return start_ + Locus(depth.size()); }
    // Empties the window and puts its first position at start.
    void reset(Locus start);
    // Moves the first position forward to newStart, dropping what lies wholly
    // before it; nothing when newStart is not after the first position.
    void trim(Locus newStart);

    RollingArray<int32_t> depth;
    std::deque<SNPEvent> events;
    RollingArray<ReadSpan> readSpans;

private:
    Locus start_ = 0;
};

// Per-position counts of one walked window, in flat arrays reused from
// window to window.
class LociCounts {
public:
    // Bases below this quality are not counted.
    static const int kMinBaseQual = 10;

    // Zeroes the counts of [begin, end).
    void reset(Locus begin, Locus end);
    // Adds one read: its span to the coverage, its aligned bases of quality
    // kMinBaseQual or more to the base counts and, where they differ from
    // ref (the window's reference letters), to the mismatches; its deletions
    // to the indel span.
    void addRead(const Read* read, const char* ref);
    // The read candidate at window offset i: false unless at least 10 bases
    // count, no more than 15% of them lie in deletions, at least 15% differ
    // from the reference and no base reaches 85%. alts gets the other bases
    // of at least 15% in A, C, G, T order; refLetter the reference's symbol.
    bool candidate(size_t i, const char* ref, char& refLetter, std::vector<char>& alts) const;

    Locus begin() const { return begin_; }
    Locus end() const { return end_; }
    size_t size() const { return n_; }
    int32_t coverage(size_t i) const { return coverage_[i]; }
    int32_t qualDepth(size_t i) const { return qualDepth_[i]; }
    int32_t baseCount(size_t i, int sym) const { return bases_[4 * i + size_t(sym)]; }
    int32_t mismatches(size_t i) const { return mismatch_[i]; }
    int32_t indelSpan(size_t i) const { return indel_[i]; }

private:
    Locus begin_ = 0, end_ = 0;
    size_t n_ = 0;
    std::vector<int32_t> coverage_, qualDepth_, bases_, mismatch_, indel_;
};

}  // namespace PHASER

#endif
