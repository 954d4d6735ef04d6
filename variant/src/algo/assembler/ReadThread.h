#ifndef ALGO_ASSEMBLER_READTHREAD_H
#define ALGO_ASSEMBLER_READTHREAD_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One read placed on a k-mer path graph: the path-graph edges it runs
// through, in read order. Empty when the read was not placed.
struct ReadThread {
    std::vector<size_t> edges;
    // Offset, in the first edge's bases, of the first matched read base.
    int32_t edgeOffset = 0;
    // That base's offset in the read, and where the matched part ends.
    int32_t readStart = 0;
    int32_t readEnd = 0;

    bool empty() const { return edges.empty(); }
    size_t size() const { return edges.size(); }
    size_t front() const { return edges.front(); }
    size_t operator[](size_t i) const { return edges[i]; }
};

#endif
