#ifndef ALGO_ASSEMBLER_MULTISAMPLEEDGE_H
#define ALGO_ASSEMBLER_MULTISAMPLEEDGE_H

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

// Edge data of the k-mer graph: total observations plus the largest
// per-sample-group counts, kept in a min-heap whose front is the count that
// pruning compares with its threshold.
class MultiSampleEdge : public SimpleEdge {
public:
    uint64_t currentSingleSampleMultiplicity = 0;
    uint64_t singleSampleCapacity = 1;
    std::vector<uint64_t> singleSampleMultiplicities;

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
