#ifndef ALGO_ASSEMBLER_PATHTRACE_H
#define ALGO_ASSEMBLER_PATHTRACE_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/ReadThread.h"
#include "readdata/ReadClip.h"

// One path of a tracing run while it grows.
struct TracedPathInfo {
    // Edge ids of the path graph; never empty.
    std::vector<size_t> path;
    // Offset of each edge's bases in the path's bases; may lag behind path
    // until the next matchReadsAfterExtend.
    std::vector<int64_t> pos;
    int64_t length = 0;
    // read -> (path index of its thread, path index of its mate's or -1).
    std::map<int, std::pair<int, int>> matchedReads;
    // Forward reads whose placed mate is not (yet) on the path -> path index.
    std::map<int, int> candidatePairs;
    // Path indices below this are settled: no read is looked for there.
    int32_t scanFrom = 0;
};

// Turns a path graph into paths that the reads support: a path grows along
// unique graph continuations, across to the placed mate of a read on it when
// the insert size fits, or along a single read running past its end, and
// is copied where several continuations are supported. Reads are indices
// into the region's clips; readThreads, edgeReads and mates are indexed the
// same way. The run and its paths belong to one thread.
class PathTrace {
public:
    const std::vector<ReadClip>& reads;
    const GRAPH::KmerPathGraph& graph;
    const std::vector<ReadThread>& readThreads;
    // Per edge id, the reads whose thread contains it.
    const std::vector<std::vector<size_t>>& edgeReads;
    // Mate's clip index, -1 when absent or when either thread is empty.
    const std::vector<int>& mates;
    int32_t insertMean = 350;
    double insertStd = 150.0;
    int64_t readLength = 150;
    bool debug = false;
    // Where the debug lines go.
    FILE* log = stderr;

    // Finished paths in finishing order, and paths still to grow; the next
    // one is taken from the front.
    std::deque<TracedPathInfo*> tracedPaths;
    std::deque<TracedPathInfo*> pendingPaths;
    // Reads no path may place or extend by again.
    std::set<size_t> usedReads;

    PathTrace(const std::vector<ReadClip>& reads, const GRAPH::KmerPathGraph& graph,
              const std::vector<ReadThread>& readThreads, const std::vector<std::vector<size_t>>& edgeReads,
              const std::vector<int>& mates)
        : reads(reads), graph(graph), readThreads(readThreads), edgeReads(edgeReads), mates(mates)
    {
    }
    ~PathTrace();
    PathTrace(const PathTrace&) = delete;
    PathTrace& operator=(const PathTrace&) = delete;

    // Queues a one-edge path at the back of pendingPaths.
    void seed(size_t edge);
    // Grows the front pending path until none is left.
    void traceAll();

    // Brings pos and length up to date, places new reads and resolves the
    // candidate pairs whose mate is now on the path.
    void matchReadsAfterExtend(TracedPathInfo& info);
    // One growth step; info ends finished, back in front of pendingPaths,
    // or replaced there by its copies (and deleted).
    void extendByPair(TracedPathInfo* info);

    // Smallest l in [start, path.size()) from which path runs into the head
    // of mate and mate continues past the path's end; -1 when none.
    static int join(const std::vector<size_t>& path, const std::vector<size_t>& mate, int start);
    // Read start to mate end along the path: rt placed at rtIdx, its mate at
    // mateIdx.
    int getISize(const TracedPathInfo& info, const ReadThread& rt, int rtIdx, const ReadThread& mate,
                 int mateIdx) const;

private:
    bool isReadNeg(size_t r) const;
    // First i >= from with path[i, i + t.size()) == t; -1 when none.
    static int findThread(const std::vector<size_t>& path, const std::vector<size_t>& t, size_t from);
    // Adds [b, e) to this step's extensions unless one already extends it;
    // replaces the first one that it extends.
    bool addCandidate(const size_t* b, const size_t* e);
    void printEdges(const size_t* b, const size_t* e) const;
    void printEdges(const std::vector<size_t>& v) const { printEdges(v.data(), v.data() + v.size()); }
    void printPath(const char* head, const std::vector<size_t>& path) const;

    // The extensions of the current step, ext_[0, nExt_); kept with their
    // storage from step to step.
    std::vector<std::vector<size_t>> ext_;
    size_t nExt_ = 0;
};

#endif
