/*
 * Builds k-mer graphs from a reference sequence and reads. buildKmerCaches() turns each long
 * enough sequence into a list of k-mer ids, grouped by sample. buildGraph() then counts the k-mers
 * repeated within a sequence, and thread() walks each list through the graph, following, merging
 * or creating vertices. rethreadGraph() walks the same lists into a new graph where equal k-mers
 * share a vertex. The caches must exist before either build, since the per-k-mer tables take their
 * size from the factory, and the reference must come first, both for the repeat check and for
 * merging.
 */
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "algo/assembler/BaseCode.h"
#include "algo/assembler/KMerFactory.h"
#include "base/TimerStats.h"

namespace GRAPH {

namespace {

TimerStats* timer(const char* name)
{
    return TimerStats::lookup(name);
}

TimerStats* prepareTimer()
{
    static TimerStats* t = timer("\"assemble_kg_build_prepare\"");
    return t;
}
TimerStats* calcsizeTimer()
{
    static TimerStats* t = timer("\"assemble_kg_build_calcsize\"");
    return t;
}
TimerStats* threadingTimer()
{
    static TimerStats* t = timer("\"assemble_kg_build_threading\"");
    return t;
}
TimerStats* clearTimer()
{
    static TimerStats* t = timer("\"assemble_kg_build_clear\"");
    return t;
}

// The letter each successor slot was first made for; other bytes that share
// a slot (lower case, IUPAC codes) are checked against the stored k-mer.
constexpr char kSlotLetter[6] = {'A', 'C', 'G', 'T', 'N', 'Z'};

}  // namespace

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KMerFactory& factory, const ReadSequenceList& sequences,
                                                           int kmerSize, bool increaseCountsBackwards,
                                                           bool increaseCountsThroughBranches,
                                                           char allowNonUniqueKmersInRef, int singleSampleCapacity,
                                                           bool startAtExistingVertex)
    : kmerSize(kmerSize),
      singleSampleCapacity(singleSampleCapacity),
      factory(factory),
      sequences(sequences),
      increaseCountsBackwards(increaseCountsBackwards),
      increaseCountsThroughBranches(increaseCountsThroughBranches),
      allowNonUniqueKmersInRef(allowNonUniqueKmersInRef != 0),
      startAtExistingVertex(startAtExistingVertex)
{
    ASM_ASSERT(kmerSize >= 1);
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder()
{
    ScopedTimer t(clearTimer());
    clearCaches();
}

void ReadSequenceKmerGraphBuilder::clearCaches()
{
    // Groups point into cacheStore_, whose entries point into idStore_, so the three are dropped
    // together. clear() alone would keep the storage, hence shrink_to_fit().
    sampleGroups.clear();
    cacheStore_.clear();
    cacheStore_.shrink_to_fit();
    idStore_.clear();
    idStore_.shrink_to_fit();
}

void ReadSequenceKmerGraphBuilder::indexKmerOccurrences(const std::vector<int32_t>& vertexOfKmer,
                                                        std::deque<KmerThreadingInfo>& infos, int n) const
{
    for (const SampleGroup& g : sampleGroups)
        for (const ReadSequenceWithKmerCache* c : g.caches) {
            const ReadSequence& s = *c->sequenceForKmers;
            for (int32_t i = s.start; i < c->size(); ++i) {
                const int32_t v = vertexOfKmer[(size_t)c->kmerIds[i]];
                if (v < 0) continue;
                infos[(size_t)(s.isRef ? v : v + n)].occurrences.push_back(KmerOccurrence{&s, i});
            }
        }
}

void ReadSequenceKmerGraphBuilder::buildKmerCaches()
{
    sampleGroups.clear();
    cacheStore_.clear();
    kmerSteps_ = nonRefSteps_ = nonRefHashed_ = 0;
    const int k = kmerSize;
    // One id store and one cache array for all sequences, sized up front.
    size_t ids = 0, n = 0;
    for (const ReadSequence& r : sequences.records())
        if (r.stop - r.start >= k) {
            // Ids are kept from offset 0, not from start, so that an id's index is its offset.
            // Start 10, stop 100 and k 25 give 76 ids, of which 66 begin at or after start.
            ids += (size_t)(r.stop - k + 1);
            ++n;
        }
    // Every id is written by the caches below.
    idStore_.clear();
    idStore_.resize(ids);
    // Reserving for exactly the sequences counted above keeps push_back from moving the entries,
    // whose addresses the groups store. Both loops must therefore skip the same sequences.
    cacheStore_.reserve(n);
    // Groups are few and reads come in runs of one sample: a look at the
    // last group, else a scan, where a map would take a node per read.
    size_t at = 0, g = 0;
    for (const ReadSequence& r : sequences.records()) {
        if (r.stop - r.start < k) continue;
        // Samples are compared by pointer, so equal names at different addresses form separate
        // groups. Groups stand in the order of their first sequence.
        if (g >= sampleGroups.size() || sampleGroups[g].sample != r.sample) {
            g = 0;
            while (g < sampleGroups.size() && sampleGroups[g].sample != r.sample) ++g;
            if (g == sampleGroups.size()) {
                sampleGroups.push_back(SampleGroup{r.sample, {}});
                sampleGroups.back().caches.reserve(n - cacheStore_.size());
            }
        }
        cacheStore_.push_back(ReadSequenceWithKmerCache{&r, idStore_.data() + at, r.stop - k + 1});
        at += (size_t)(r.stop - k + 1);
        ReadSequenceWithKmerCache& c = cacheStore_.back();
        buildCache(c);
        sampleGroups[g].caches.push_back(&c);
    }
}

void ReadSequenceKmerGraphBuilder::buildCache(ReadSequenceWithKmerCache& cache)
{
    const ReadSequence& r = *cache.sequenceForKmers;
    const int k = kmerSize;
    const char* bases = r.bases;
    int64_t* out = cache.kmerIds;
    int64_t h = kmerHash(bases, k);
    int64_t m = factory.intern(bases, k, h).first;
    out[0] = m;
    const uint64_t power = kmerHashPower(k);
    const int last = r.stop - k;
    kmerSteps_ += last;
    // The reference hashes at each step and records the id in the previous k-mer's successor slot,
    // so reads cached later that take the same step need no hash.
    if (r.isRef) {
        for (int p = 1; p <= last; ++p) {
            const char in = bases[p + k - 1];
            h = kmerHashRoll(h, power, bases[p - 1], in);
            const int64_t id = factory.intern(bases + p, k, h).first;
            const int c = baseCodeTable[(uint8_t)in];
            if (in == kSlotLetter[c]) factory.entry(m).successors[c] = (int32_t)id;
            out[p] = m = id;
        }
        return;
    }
    nonRefSteps_ += last;
    for (int p = 1; p <= last; ++p) {
        const char in = bases[p + k - 1];
        const int c = baseCodeTable[(uint8_t)in];
        KMerFactory::Entry& e = factory.entry(m);
        int64_t id = e.successors[c];
        if (id >= 0 && in != kSlotLetter[c] && factory.kmer(id)->bases[k - 1] != in) id = -1;
        if (id < 0) {
            ++nonRefHashed_;
            // Rolls from the hash stored with the current k-mer, because steps resolved through a
            // slot leave no running hash.
            const int64_t hh = kmerHashRoll(e.kmer->hash, power, bases[p - 1], in);
            id = factory.intern(bases + p, k, hh).first;
            // Only the slot's own letter is remembered, so a shared slot never
            // hands out a k-mer of other bases.
            if (in == kSlotLetter[c]) factory.entry(m).successors[c] = (int32_t)id;
        }
        out[p] = m = id;
    }
}

bool ReadSequenceKmerGraphBuilder::determineNonUniques()
{
    bool result = false, fixed = false;
    // A k-mer counts once per read that holds it more than once; marks by
    // read instead of a sort of each read's k-mers.
    seenIn_.assign(nonUniqueCount.size(), 0);
    // Each read has its own two marks, 1 and 2 for the first, 3 and 4 for the next, so older marks
    // count as unseen and seenIn_ needs no clearing in between. If the first read holds ids
    // 5,9,5,5, id 5 is marked 1, then 2 and counted, and its last occurrence changes nothing.
    uint32_t once = 1;
    for (const SampleGroup& g : sampleGroups)
        for (const ReadSequenceWithKmerCache* c : g.caches) {
            if (c->size() > 1) {
                const uint32_t twice = once + 1;
                for (int32_t i = 0; i < c->size(); ++i) {
                    const size_t id = (size_t)c->kmerIds[i];
                    uint32_t& s = seenIn_[id];
                    if (s == once) {
                        s = twice;
                        ++nonUniqueCount[id];
                    } else if (s != twice) {
                        s = once;
                    }
                }
                once += 2;
            }
            // Only the state after the first cache decides the result, so it speaks for the
            // reference as long as that was cached first. Counting goes on because newVertex() and
            // handleReadSequence() need it for the reads too.
            if (!fixed) {
                fixed = true;
                for (int32_t n : nonUniqueCount)
                    if (n) {
                        result = true;
                        break;
                    }
            }
        }
    return result;
}

ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::newVertex(SeqKmerGraph& graph, int64_t id)
{
    MultiSampleKmerVertex d;
    d.kmer = factory.kmer(id);
    d.kmerIdx = (int32_t)id;
    Vertex v = graph.createVertex(d);
    // Only a k-mer that no sequence repeats is registered for merging, and only its first vertex.
    // A repeated one stays out of uniqueVertex and can therefore have several vertices.
    if (nonUniqueCount[(size_t)id] == 0 && !uniqueVertex[(size_t)id]) uniqueVertex[(size_t)id] = v;
    return v;
}

void ReadSequenceKmerGraphBuilder::handleReadSequence(SeqKmerGraph& graph, const ReadSequenceWithKmerCache& cache)
{
    const ReadSequence& r = *cache.sequenceForKmers;
    const int64_t* K = cache.kmerIds;
    const int k = kmerSize;
    const int last = r.stop - k;
    int i = 0;
    if (!r.isRef) {
        // A read must add at least one transition, hence the strict bounds here and on p. It
        // starts at the first k-mer with a registered vertex or, without startAtExistingVertex, at
        // the first that no sequence repeats; what lies before is not threaded.
        if (r.start >= last) return;
        i = -1;
        for (int p = r.start; p < last; ++p) {
            const size_t id = (size_t)K[p];
            if (startAtExistingVertex ? uniqueVertex[id] != nullptr : nonUniqueCount[id] == 0) {
                i = p;
                break;
            }
        }
        if (i < 0) return;
    }
    Vertex start = uniqueVertex[(size_t)K[i]];
    if (!start) start = newVertex(graph, K[i]);
    // The first threaded k-mer spans k - 1 earlier bases, and the loop below does not visit the
    // edges leading up to it, so they are credited here.
    if (increaseCountsBackwards) increaseCountsBackwardsFrom(graph, r, start, graph[start].kmer, k - 2);
    Vertex u = start;
    for (int p = i + 1; p <= last; ++p) {
        const int64_t id = K[p];
        Vertex next = nullptr;
        // An existing edge to the same k-mer wins over uniqueVertex, which lets a read follow a
        // repeated k-mer along vertices already laid for it.
        for (const SeqKmerGraph::Adj& a : u->out)
            if (a.other->data.kmerIdx == id) {
                a.edge->data.incMultiplicity((size_t)r.count);
                next = a.other;
                break;
            }
        if (!next) {
            // traceNextKmerNotFound
            if (mergeAllKmers) {
                next = uniqueVertex[(size_t)id];
            } else if (id != refSourceIdx) {
                // The reference's source k-mer does not get here and receives a fresh vertex
                // instead, so this lookup never leads a read back into the source. For the
                // reference itself the lookup must come up empty, which needs it to be threaded
                // before the reads.
                const Vertex uniqueMergeVertex = uniqueVertex[(size_t)id];
                if (r.isRef) ASM_ASSERT(uniqueMergeVertex == graph.null_vertex());
                next = uniqueMergeVertex;
            }
            if (!next) next = newVertex(graph, id);
            graph.addOrMergeNewEdge(u, next, r.isRef, r.count);
        }
        u = next;
    }
    if (r.isRef) {
        ASM_ASSERT(refSourceIdx == -1);
        refSourceIdx = (int32_t)K[r.start];
        graph.refSource = start;
        graph.refSink = u;
        graph.refSourceKmerIdx = (int32_t)K[i];
        graph.refSinkKmerIdx = (int32_t)K[last];
    }
}

void ReadSequenceKmerGraphBuilder::increaseCountsBackwardsFrom(SeqKmerGraph& graph, const ReadSequence& r, Vertex v,
                                                               const KMer* start, int pos)
{
    // Walks back over the bases of start, at most k - 1 edges. For start ACGT the first call has
    // pos 2 and takes in-edges from k-mers ending in G, then C, then A, until pos is -1. Unless
    // increaseCountsThroughBranches is set, a vertex without exactly one incoming edge ends the
    // walk earlier.
    if (pos == -1) return;
    if (!increaseCountsThroughBranches && graph.in_degree(v) != 1) return;
    const char want = start->bases[pos];
    for (const SeqKmerGraph::Adj& a : v->in) {
        const KMer* w = a.other->data.kmer;
        if (w->bases[w->len - 1] != want) continue;
        a.edge->data.incMultiplicity((size_t)r.count);
        increaseCountsBackwardsFrom(graph, r, a.other, start, pos - 1);
    }
}

void ReadSequenceKmerGraphBuilder::dump(SeqKmerGraph& graph, const SampleGroup& group, const ReadSequence& r)
{
    // Names come from the input: bounded, a long one is cut.
    char buf[1024];
    snprintf(buf, sizeof buf, "threading_%d.%d.%s.%s_%d_%d.dot", kmerSize, dumpCount++,
             group.sample ? group.sample : "", r.name ? r.name : "", r.start, r.stop);
    std::cerr << buf << '\n';
    graph.printGraph(std::cerr);
}

void ReadSequenceKmerGraphBuilder::thread(SeqKmerGraph& graph, int debugFlags)
{
    for (const SampleGroup& g : sampleGroups) {
        for (const ReadSequenceWithKmerCache* c : g.caches) {
            handleReadSequence(graph, *c);
            if (debugFlags & 0x20) dump(graph, g, *c->sequenceForKmers);
        }
        // Must run after each group and before the next group's reads add to the same counters.
        // With capacity 1, an edge seen 3 times in one sample and 5 times in the next keeps 5 for
        // pruning, while its multiplicity is 8.
        for (SeqKmerGraph::Edge e : graph.edges()) e->data.flushSingleSampleMultiplicity();
    }
    threaded = true;
    for (Vertex v : uniqueVertex)
        if (v) graph[v].labelMark = '+';
}

// Threading state of a new pass over the cached reads, and its empty graph.
SeqKmerGraph* ReadSequenceKmerGraphBuilder::startGraph(IdFactory& ids)
{
    refSourceIdx = -1;
    threaded = false;
    dumpCount = 0;
    // Both tables are indexed by k-mer id, so the k-mers must be interned already. Resetting
    // uniqueVertex also forgets the vertices of an earlier graph, which the new one must not link
    // to.
    nonUniqueCount.assign((size_t)factory.size(), 0);
    uniqueVertex.assign((size_t)factory.size(), nullptr);
    return new SeqKmerGraph(kmerSize, ids, singleSampleCapacity);
}

SeqKmerGraph* ReadSequenceKmerGraphBuilder::buildGraph(IdFactory& ids, int debugFlags)
{
    std::unique_ptr<SeqKmerGraph> graph;
    {
        ScopedTimer t(prepareTimer());
        graph.reset(startGraph(ids));
    }
    bool refRepeats;
    {
        ScopedTimer t(calcsizeTimer());
        refRepeats = determineNonUniques();
    }
    if (refRepeats && !allowNonUniqueKmersInRef) {
        ScopedTimer t(clearTimer());
        // After a refusal nothing is left to thread until buildKmerCaches() runs again.
        clearCaches();
        return nullptr;
    }
    {
        ScopedTimer t(threadingTimer());
        thread(*graph, debugFlags);
    }
    return graph.release();
}

SeqKmerGraph* ReadSequenceKmerGraphBuilder::rethreadGraph(IdFactory& ids, int debugFlags)
{
    // Both settings stay in force for later builds of this builder. determineNonUniques() is not
    // run, so the counts stay zero and newVertex() registers each k-mer, which mergeAllKmers then
    // finds again at its next occurrence.
    increaseCountsBackwards = false;
    mergeAllKmers = true;
    ScopedTimer t(threadingTimer());
    std::unique_ptr<SeqKmerGraph> graph(startGraph(ids));
    thread(*graph, debugFlags);
    return graph.release();
}

}  // namespace GRAPH
