/*
 * Keeps an edge's largest per-sample counts in a bounded min-heap, next to its total multiplicity.
 * init must come first, as it sets the capacity that each flush relies on; a flush then closes one
 * sample's count and starts the next at zero.
 */
#include "algo/assembler/MultiSampleEdge.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "algo/assembler/AssemblerAssert.h"

namespace GRAPH {

std::string SimpleEdge::labelText() const
{
    return std::to_string(multiplicity);
}

std::string MultiSampleEdge::labelText() const
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", pruningMultiplicity());
    return SimpleEdge::labelText() + "/" + buf;
}

void MultiSampleEdge::init(bool ref, size_t m, size_t singleSampleCapacity)
{
    ASM_ASSERT(singleSampleCapacity > 0);
    const size_t capacity = singleSampleCapacity;
    multiplicity = (int32_t)m;
    isRef = ref;
    // The heap never holds more than capacity + 1 entries.
    singleSampleMultiplicities.reset(capacity + 1);
    singleSampleMultiplicities.push_back(m);
    currentSingleSampleMultiplicity = m;
    this->singleSampleCapacity = capacity;
}

void MultiSampleEdge::flushSingleSampleMultiplicity()
{
    GroupCounts& h = singleSampleMultiplicities;
    h.push_back(currentSingleSampleMultiplicity);
    // The greater comparator puts the smallest count in front, so that is the one dropped on
    // overflow. With capacity 2, adding 3 to {1, 5} leaves {3, 5}.
    std::push_heap(h.begin(), h.end(), std::greater<uint64_t>());
    currentSingleSampleMultiplicity = 0;
    if (h.size() == singleSampleCapacity + 1) {
        std::pop_heap(h.begin(), h.end(), std::greater<uint64_t>());
        h.pop_back();
    }
}

}  // namespace GRAPH
