#ifndef ALGO_ASSEMBLER_READSEQUENCEKMERGRAPHBUILDER_H
#define ALGO_ASSEMBLER_READSEQUENCEKMERGRAPHBUILDER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/SeqBaseGraph.h"
#include "base/DefaultInitAllocator.h"

class KMerFactory;

namespace GRAPH {

// The k-mer ids of one read sequence at every offset 0 .. stop - k.
struct ReadSequenceWithKmerCache {
    const ReadSequence* sequenceForKmers;
    // Into the builder's id storage; size() ids.
    int64_t* kmerIds;
    int32_t count;
    int32_t size() const { return count; }
};

// The caches of one sample group (sequences sharing a sample pointer).
struct SampleGroup {
    const char* sample;
    std::vector<ReadSequenceWithKmerCache*> caches;
};

// Threads the sequences of a ReadSequenceList into a multi-sample k-mer
// graph for one k, counting every transition per sample group.
class ReadSequenceKmerGraphBuilder {
public:
    typedef SeqKmerGraph::Vertex Vertex;

    int32_t kmerSize;
    int32_t singleSampleCapacity;
    KMerFactory& factory;
    bool threaded = false;
    int32_t dumpCount = 0;
    const ReadSequenceList& sequences;
    std::vector<int32_t> nonUniqueCount;
    std::vector<Vertex> uniqueVertex;
    bool increaseCountsBackwards;
    bool increaseCountsThroughBranches;
    int32_t refSourceIdx = -1;
    bool allowNonUniqueKmersInRef;
    bool startAtExistingVertex;
    bool mergeAllKmers = false;
    std::vector<SampleGroup> sampleGroups;

    ReadSequenceKmerGraphBuilder(KMerFactory& factory, const ReadSequenceList& sequences, int kmerSize,
                                 bool increaseCountsBackwards, bool increaseCountsThroughBranches,
                                 char allowNonUniqueKmersInRef, int singleSampleCapacity, bool startAtExistingVertex);
    ~ReadSequenceKmerGraphBuilder();
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

    // Interns the k-mers of every sequence at least k long into the factory
    // and groups the caches by sample. Once, before the first build.
    void buildKmerCaches();
    // A new graph owned by the caller, or null when the reference repeats a
    // k-mer and that is not allowed (the caches are then dropped).
    SeqKmerGraph* buildGraph(IdFactory& ids, int debugFlags);
    // One vertex per distinct threaded k-mer; never refuses.
    SeqKmerGraph* rethreadGraph(IdFactory& ids, int debugFlags);

    // Every cached k-mer slot from a sequence's start on whose k-mer id maps
    // to a vertex v >= 0 adds (sequence, slot) to infos[v] for the
    // reference, to infos[v + n] for reads; in group, cache, slot order.
    // infos holds at least 2n records.
    void indexKmerOccurrences(const std::vector<int32_t>& vertexOfKmer, std::deque<KmerThreadingInfo>& infos,
                              int n) const;

    void handleReadSequence(SeqKmerGraph& graph, const ReadSequenceWithKmerCache& cache);
    void increaseCountsBackwardsFrom(SeqKmerGraph& graph, const ReadSequence& r, Vertex v, const KMer* start,
                                     int pos);

    // Statistics of the last cache building: k-mer steps and how many of
    // the non-reference ones needed a hash.
    int64_t kmerSteps() const { return kmerSteps_; }
    int64_t nonRefSteps() const { return nonRefSteps_; }
    int64_t nonRefHashed() const { return nonRefHashed_; }

private:
    bool determineNonUniques();
    void buildCache(ReadSequenceWithKmerCache& cache);
    Vertex newVertex(SeqKmerGraph& graph, int64_t id);
    SeqKmerGraph* startGraph(IdFactory& ids);
    void thread(SeqKmerGraph& graph, int debugFlags);
    void dump(SeqKmerGraph& graph, const SampleGroup& group, const ReadSequence& r);
    void clearCaches();

    // Per k-mer id, the last read that held it: 2r + 1 once, 2r + 2 twice.
    std::vector<uint32_t> seenIn_;
    std::vector<ReadSequenceWithKmerCache> cacheStore_;
    std::vector<int64_t, DefaultInitAllocator<int64_t>> idStore_;
    int64_t kmerSteps_ = 0, nonRefSteps_ = 0, nonRefHashed_ = 0;
};

}  // namespace GRAPH

#endif
