#ifndef ALGO_ASSEMBLER_KMERPATHGRAPH_H
#define ALGO_ASSEMBLER_KMERPATHGRAPH_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/ReadSequenceList.h"

namespace GRAPH {

// Where a read sequence shows a k-mer: its record and the k-mer's offset in
// the record's bases.
struct KmerOccurrence {
    const ReadSequence* seq;
    int32_t offset;
};

// The reads (or the reference) that walk through one path-graph vertex.
struct KmerThreadingInfo {
    int32_t k = 0;
    std::vector<KmerOccurrence> occurrences;
};

// A branching k-mer of the multi-k-mer assembly.
struct KmerPathVertex {
    std::vector<int32_t> inEdges;
    std::vector<int32_t> outEdges;
    // Threading records of the reference and of the reads; -1 when none.
    int32_t refKmer = -1;
    int32_t readKmer = -1;
    double score = 0;
    uint32_t isRef : 1;
    uint32_t not_valid : 1;
    uint32_t isRefStart : 1;
    uint32_t isRefEnd : 1;
    // 0 unvisited, 1 on the current walk, 2 finished.
    uint32_t visitColour : 3;
    uint32_t refIdxBits : 16;

    KmerPathVertex() : isRef(0), not_valid(0), isRefStart(0), isRefEnd(0), visitColour(0), refIdxBits(0) {}
    // Offset along the reference, kept in 16 bits.
    int refIdx() const { return (int16_t)(uint16_t)refIdxBits; }
    void setRefIdx(int v) { refIdxBits = (uint16_t)v; }
};
static_assert(sizeof(KmerPathVertex) == 72, "vertex record layout");

// An unbranched run of k-mers, spelled from the first base of its start
// k-mer to the last base of its end k-mer (always longer than k).
struct KmerPath {
    std::string seq;
    int32_t start_kmer_id = -1;
    int32_t end_kmer_id = -1;
    // Set by the graph's producer; unused by the graph itself.
    int64_t count0 = 0;
    int64_t count1 = 0;
    uint8_t isRef : 1;
    uint8_t not_valid : 1;
    uint8_t isLoop : 1;

    KmerPath() : isRef(0), not_valid(0), isLoop(0) {}
};

// The compact graph of the multi-k-mer assembler: vertices are branching
// k-mers, edges whole unbranched runs. Nothing is ever erased: removal sets
// not_valid, so ids stay stable while the graph is edited.
class KmerPathGraph {
public:
    int32_t k = 0;
    int32_t ref_source = -1;
    int32_t ref_sink = -1;
    std::deque<KmerPathVertex> kmers;
    std::deque<KmerPath> paths;
    std::deque<KmerThreadingInfo> threadingInfos;
    // Highest threading record that may be handed out again; -1 when none.
    int32_t freeThreadingInfo = -1;

    KmerPathGraph() = default;
    KmerPathGraph(const KmerPathGraph&) = delete;
    KmerPathGraph& operator=(const KmerPathGraph&) = delete;
    virtual ~KmerPathGraph() = default;

    // Empties vertices and paths for a new k; threading records are kept
    // with their storage and handed out again from the highest index down.
    void reset(int newK);
    // Appends a vertex; returns its id.
    int addVertex(bool isRef);
    // Appends a path that takes seq over (seq is left empty) and registers it
    // with both vertices; returns its id.
    int addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef);
    // A cleared threading record of k-mer size m: a recycled one if any.
    int allocThreadingInfo(int m);

    // Reference offsets of the reference vertices and the start and end marks
    // of the reference source and sink. Needs both set.
    void set_refidx_start_end();
    // Marks the paths that close a cycle; true when there is one.
    bool markLoops();
    // Walks from the reference source; true when a non-reference path's
    // length differs from its ends' reference offsets by more than tolerance.
    bool checkPathLengths(int tolerance);
    // Joins paths through vertices with one in- and one out-path.
    void mergeLinearPaths();
    // Source-to-sink paths; a cycle is cut where it closes.
    uint64_t countPaths() const;
    // Every source-to-sink path as a haplotype record; replaces out.
    void collectSourcePaths(std::vector<HaplotypeInfo>& out, bool debug) const;
    // The text dump; broken edge lists are reported on standard error.
    void print(FILE* out) const;

private:
    bool visitLoops(int v);
    bool visitLengths(int v, int tolerance);
};

}  // namespace GRAPH

#endif
