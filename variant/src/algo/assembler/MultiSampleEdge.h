#ifndef ALGO_ASSEMBLER_MULTISAMPLEEDGE_H
#define ALGO_ASSEMBLER_MULTISAMPLEEDGE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace GRAPH {

// Edge data of the sequence graph.
class SimpleEdge {
public:
    int32_t multiplicity = 0;
    bool isRef = false;

    SimpleEdge() = default;
    SimpleEdge(bool ref, int32_t m) : multiplicity(m), isRef(ref) {}
    virtual ~SimpleEdge() {}
    // The multiplicity in decimal.
    virtual std::string labelText() const;

    // What an add-or-merge of an equal pair does: counts add up, the
    // reference flag is or-ed.
    void reinforce(const SimpleEdge& other)
    {
        multiplicity += other.multiplicity;
        isRef = isRef || other.isRef;
    }
};

// The heap of a k-mer edge's largest per-group counts: a graph makes an edge
// per new k-mer pair of every read, and one group (the usual case) needs two
// slots, so a few are held in place and a larger capacity only spills.
class GroupCounts {
public:
    static constexpr size_t kInPlace = 4;

    // Empty, for at most n counts.
    void reset(size_t n)
    {
        size_ = 0;
        spill_.clear();
        spilled_ = n > kInPlace;
        if (spilled_) spill_.reserve(kInPlace);
    }
    size_t size() const { return spilled_ ? spill_.size() : size_; }
    uint64_t* begin() { return spilled_ ? spill_.data() : slots_; }
    uint64_t* end() { return begin() + size(); }
    const uint64_t* begin() const { return spilled_ ? spill_.data() : slots_; }
    const uint64_t* end() const { return begin() + size(); }
    uint64_t& operator[](size_t i) { return begin()[i]; }
    uint64_t operator[](size_t i) const { return begin()[i]; }
    uint64_t front() const { return *begin(); }
    // At most the n of reset().
    void push_back(uint64_t v)
    {
        if (spilled_)
            spill_.push_back(v);
        else
            slots_[size_++] = v;
    }
    void pop_back()
    {
        if (spilled_)
            spill_.pop_back();
        else
            --size_;
    }
    friend bool operator==(const GroupCounts& a, const GroupCounts& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator!=(const GroupCounts& a, const GroupCounts& b) { return !(a == b); }

private:
    uint64_t slots_[kInPlace] = {};
    uint32_t size_ = 0;
    bool spilled_ = false;
    std::vector<uint64_t> spill_;
};

// Edge data of the k-mer graph: total observations plus the largest
// per-sample-group counts, kept in a min-heap whose front is the count that
// pruning compares with its threshold.
class MultiSampleEdge : public SimpleEdge {
public:
    uint64_t currentSingleSampleMultiplicity = 0;
    uint64_t singleSampleCapacity = 1;
    GroupCounts singleSampleMultiplicities;

    MultiSampleEdge() = default;
    MultiSampleEdge(bool ref, size_t m, size_t capacity) { init(ref, m, capacity); }
    ~MultiSampleEdge() override {}
    // "12/4": multiplicity, then the pruning multiplicity.
    std::string labelText() const override;

    void init(bool ref, size_t m, size_t capacity);
    void incMultiplicity(size_t n)
    {
        multiplicity += (int32_t)n;
        currentSingleSampleMultiplicity += n;
    }
    // Closes the current sample group's count into the heap, keeping the
    // singleSampleCapacity largest counts.
    void flushSingleSampleMultiplicity();
    int32_t pruningMultiplicity() const { return (int32_t)singleSampleMultiplicities.front(); }

    void reinforce(const MultiSampleEdge& other)
    {
        incMultiplicity((size_t)other.multiplicity);
        isRef = isRef || other.isRef;
    }
};

}  // namespace GRAPH

#endif
