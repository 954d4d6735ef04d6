/*
 * Edits and reads out a graph whose vertices are k-mers and whose paths are base strings that
 * overlap by k at a shared vertex. A producer calls reset, adds vertices and paths and attaches
 * threading records; set_refidx_start_end then turns those records into reference offsets and end
 * marks. The loop and length checks walk depth first and share visitColour, so each clears it
 * before it starts. Merging marks the absorbed vertex and path not_valid instead of erasing them.
 * Counting and collecting keep one result per vertex, so a tail shared by several walks is worked
 * out once.
 */
#include "algo/assembler/KmerPathGraph.h"

#include <cmath>

#include "algo/assembler/AssemblerAssert.h"

namespace GRAPH {

// All threading records become free again, so record ids held from before the call are stale. With
// 5 records freeThreadingInfo becomes 4, and they are handed out as 4, 3, 2, 1, 0.
void KmerPathGraph::reset(int newK)
{
    k = newK;
    kmers.clear();
    paths.clear();
    freeThreadingInfo = (int32_t)threadingInfos.size() - 1;
}

int KmerPathGraph::addVertex(bool isRef)
{
    kmers.emplace_back();
    kmers.back().isRef = isRef;
    return (int)kmers.size() - 1;
}

// k must already be set, as the length is checked against it, and both vertices must exist. The
// swap takes the text over without copying it.
int KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef)
{
    paths.emplace_back();
    KmerPath& curr = paths.back();
    const int id = (int)paths.size() - 1;
    curr.start_kmer_id = start_kmer_id;
    curr.end_kmer_id = end_kmer_id;
    curr.seq.swap(seq);
    seq.clear();
    curr.isRef = isRef;
    ASM_ASSERT((int)curr.seq.size()>k);
    ASM_ASSERT(start_kmer_id >= 0 && start_kmer_id < (int)kmers.size());
    ASM_ASSERT(end_kmer_id >= 0 && end_kmer_id < (int)kmers.size());
    kmers[start_kmer_id].outEdges.push_back(id);
    kmers[end_kmer_id].inEdges.push_back(id);
    return id;
}

// Once the recycled records run out the list grows, and records added that way are not handed out
// again before the next reset.
int KmerPathGraph::allocThreadingInfo(int m)
{
    if (freeThreadingInfo < 0) {
        threadingInfos.emplace_back();
        threadingInfos.back().k = m;
        return (int)threadingInfos.size() - 1;
    }
    const int i = freeThreadingInfo--;
    threadingInfos[i].occurrences.clear();
    threadingInfos[i].k = m;
    return i;
}

// The reference records must be attached to the vertices before this runs. A k-mer that the
// reference shows several times takes the offset of its first recorded occurrence.
void KmerPathGraph::set_refidx_start_end()
{
    ASM_ASSERT(ref_source >= 0);
    ASM_ASSERT(!kmers[ref_source].not_valid);
    ASM_ASSERT(ref_sink >= 0);
    ASM_ASSERT(!kmers[ref_sink].not_valid);
    for (KmerPathVertex& v : kmers) {
        if (!v.isRef || v.refKmer == -1) continue;
        const KmerThreadingInfo& info = threadingInfos[v.refKmer];
        if (!info.occurrences.empty()) v.setRefIdx(info.occurrences.front().offset);
    }
    KmerPathVertex& source = kmers[ref_source];
    // A k-mer with several occurrences gets no mark here, since it does not fix one place on the
    // reference.
    if (source.refKmer >= 0 && threadingInfos[source.refKmer].occurrences.size() == 1) source.isRefStart = 1;
    KmerPathVertex& sink = kmers[ref_sink];
    if (sink.refKmer >= 0 && threadingInfos[sink.refKmer].occurrences.size() == 1) sink.isRefEnd = 1;
}

// Depth-first search in which a path into a vertex of colour 1 closes a cycle, because that vertex
// is still on the current walk. Colour 2 only means that two walks meet, as at the end of a
// bubble. The recursion is as deep as the walk is long.
bool KmerPathGraph::visitLoops(int v)
{
    KmerPathVertex& vertex = kmers[v];
    if (vertex.visitColour != 0) return false;
    vertex.visitColour = 1;
    bool found = false;
    for (int32_t p : vertex.outEdges) {
        const int t = paths[p].end_kmer_id;
        if (kmers[t].visitColour == 1) {
            paths[p].isLoop = 1;
            found = true;
        } else if (kmers[t].visitColour == 0) {
            if (visitLoops(t)) found = true;
        }
    }
    vertex.visitColour = 2;
    return found;
}

bool KmerPathGraph::markLoops()
{
    for (KmerPath& p : paths) p.isLoop = 0;
    for (KmerPathVertex& v : kmers) v.visitColour = 0;
    bool found = false;
    // Starting from every valid vertex also finds cycles that no source leads to.
    for (int v = 0; v < (int)kmers.size(); ++v)
        if (!kmers[v].not_valid && visitLoops(v)) found = true;
    return found;
}

// Stops at the first mismatch. A path of n bases moves n - k along the reference: with k = 10, 25
// bases from offset 100 travel 15, and if they end at a reference vertex with offset 130 the
// expected distance is 30, a mismatch at tolerance 10 because 15 is below 20.
bool KmerPathGraph::visitLengths(int v, int tolerance)
{
    if (kmers[v].visitColour != 0) return false;
    kmers[v].visitColour = 1;
    for (int32_t id : kmers[v].outEdges) {
        const KmerPath& p = paths[id];
        const int t = p.end_kmer_id;
        const unsigned c = kmers[t].visitColour;
        const int len = (int)p.seq.size() - k;
        // A non-reference end is compared only when finished. If it is unvisited its offset is
        // derived from this very path below, and if it is on the current walk the path closes a
        // cycle and is not compared.
        if (!p.isRef && (kmers[t].isRef || c == 2)) {
            const int d = kmers[t].refIdx() - kmers[v].refIdx();
            if (len < d - tolerance || len > d + tolerance) return true;
        }
        if (c == 0) {
            if (!kmers[t].isRef) kmers[t].setRefIdx(kmers[v].refIdx() + len);
            if (visitLengths(t, tolerance)) return true;
        }
    }
    kmers[v].visitColour = 2;
    return false;
}

// Reads the offsets of the reference vertices, so set_refidx_start_end has to run first. Paths
// that ref_source does not reach are not tested.
bool KmerPathGraph::checkPathLengths(int tolerance)
{
    for (KmerPathVertex& v : kmers) v.visitColour = 0;
    return visitLengths(ref_source, tolerance);
}

// The reference source and sink are kept even when unbranched, because ref_source and ref_sink
// name them by id.
void KmerPathGraph::mergeLinearPaths()
{
    for (int v = 0; v < (int)kmers.size(); ++v) {
        KmerPathVertex& vertex = kmers[v];
        if (vertex.not_valid || v == ref_source || v == ref_sink) continue;
        if (vertex.inEdges.size() != 1 || vertex.outEdges.size() != 1) continue;
        const int ai = vertex.inEdges[0], bi = vertex.outEdges[0];
        KmerPath& a = paths[ai];
        KmerPath& b = paths[bi];
        // Both paths spell the k bases of the vertex between them, so b's copy is skipped: with k
        // = 3, ACGT and CGTA give ACGTA.
        a.seq.append(b.seq, (size_t)k, std::string::npos);
        const bool ref = a.isRef && b.isRef;
        // The path with the lower id survives. It is already listed at its own outer vertex, so
        // only the outer vertex of the absorbed path needs its edge entry renamed.
        if (ai < bi) {
            b.not_valid = 1;
            a.end_kmer_id = b.end_kmer_id;
            a.isRef = ref;
            for (int32_t& e : kmers[b.end_kmer_id].inEdges)
                if (e == bi) e = ai;
        } else {
            b.seq.swap(a.seq);
            b.start_kmer_id = a.start_kmer_id;
            a.not_valid = 1;
            b.isRef = ref;
            for (int32_t& e : kmers[a.start_kmer_id].outEdges)
                if (e == ai) e = bi;
        }
        vertex.not_valid = 1;
    }
}

namespace {

struct PathCounter {
    const KmerPathGraph& g;
    std::vector<uint64_t> counts;
    std::vector<char> visited;

    explicit PathCounter(const KmerPathGraph& graph)
        : g(graph), counts(graph.kmers.size(), 0), visited(graph.kmers.size(), 0)
    {
    }

    // Counts the walks from v to vertices without out-paths by adding up the counts of its
    // successors: two paths into a vertex of count 2 give 4.
    void compute(int v)
    {
        visited[v] = 1;
        const KmerPathVertex& vertex = g.kmers[v];
        if (vertex.outEdges.empty()) {
            counts[v] = 1;
            return;
        }
        for (int32_t p : vertex.outEdges) {
            const int t = g.paths[p].end_kmer_id;
            if (!visited[t]) compute(t);
            // 0 means t is still being computed: a cycle counts once.
            counts[v] += counts[t] ? counts[t] : 1;
        }
    }
};

}  // namespace

uint64_t KmerPathGraph::countPaths() const
{
    PathCounter c(*this);
    uint64_t total = 0;
    for (int i = 0; i < (int)kmers.size(); ++i) {
        const KmerPathVertex& v = kmers[i];
        // The reference source is a start even when paths lead into it. An isolated vertex adds 1.
        if (v.not_valid || !(v.inEdges.empty() || i == ref_source)) continue;
        if (!c.visited[i]) c.compute(i);
        total += c.counts[i];
    }
    return total;
}

namespace {

// lists[v] holds the haplotypes from v to the graph's ends, built from the lists of its
// successors. Memory grows with the number of walks, which countPaths can tell beforehand without
// building them.
struct PathCollector {
    const KmerPathGraph& g;
    bool debug;
    std::vector<std::vector<HaplotypeInfo>> lists;
    std::vector<char> visited;

    PathCollector(const KmerPathGraph& graph, bool dbg)
        : g(graph), debug(dbg), lists(graph.kmers.size()), visited(graph.kmers.size(), 0)
    {
    }

    void build(int v)
    {
        visited[v] = 1;
        const KmerPathVertex& vertex = g.kmers[v];
        std::vector<HaplotypeInfo>& list = lists[v];
        const bool isStart = vertex.isRef && vertex.isRefStart;
        if (vertex.outEdges.empty()) {
            // An end vertex contributes no bases, since the path leading into it already spells
            // its k-mer.
            HaplotypeInfo h;
            h.isRef = vertex.isRef;
            h.is_start = isStart;
            h.is_end = vertex.isRef && vertex.isRefEnd;
            list.push_back(std::move(h));
        } else {
            for (int32_t id : vertex.outEdges) {
                const KmerPath& p = g.paths[id];
                const int t = p.end_kmer_id;
                if (!visited[t]) build(t);
                // On a cycle t's list is still being filled: take what it has.
                const size_t n = lists[t].size();
                // n is fixed before the loop because a path from v back to v makes list and
                // lists[t] the same vector, which each push_back lengthens. q is fetched anew each
                // round, as push_back may move the records.
                for (size_t i = 0; i < n; ++i) {
                    const HaplotypeInfo& q = lists[t][i];
                    HaplotypeInfo h;
                    h.bases.reserve(p.seq.size() + q.bases.size());
                    h.bases = p.seq;
                    // A non-empty tail begins with the k bases that end p.seq: with k = 3, ACGT
                    // and CGTAA give ACGTAA.
                    if (q.bases.size() > (size_t)g.k) h.bases.append(q.bases, (size_t)g.k, std::string::npos);
                    h.isRef = p.isRef && q.isRef;
                    // The start mark is v's own and replaces the tail's, while the end mark is
                    // passed up from the end vertex.
                    h.is_start = isStart;
                    h.is_end = q.is_end;
                    list.push_back(std::move(h));
                }
            }
        }
        if (debug) dump(v);
    }

    void dump(int v) const
    {
        fprintf(stderr, "kmer %d%s\n", v, g.kmers[v].inEdges.empty() ? "*" : "");
        char buf[1024];
        int i = 0;
        for (const HaplotypeInfo& h : lists[v]) {
            // Long bases are cut at the buffer size, and the marks and score then drop out of the
            // line.
            snprintf(buf, sizeof buf, "bases=%s,%s%s%s,score=%d*.00000001", h.bases.c_str(), h.isRef ? "R" : "",
                     h.is_start ? "S" : "", h.is_end ? "E" : "", (int)std::lround(h.score * 1e8));
            fprintf(stderr, "%d %s\n", i++, buf);
        }
    }
};

}  // namespace

// Starts only at vertices without in-paths; unlike in countPaths, a reference source with an
// in-path is not a start. The result is built aside and swapped in, replacing what out held.
void KmerPathGraph::collectSourcePaths(std::vector<HaplotypeInfo>& out, bool debug) const
{
    PathCollector c(*this, debug);
    std::vector<HaplotypeInfo> result;
    for (int i = 0; i < (int)kmers.size(); ++i) {
        if (kmers[i].not_valid || !kmers[i].inEdges.empty()) continue;
        if (!c.visited[i]) c.build(i);
        result.insert(result.end(), c.lists[i].begin(), c.lists[i].end());
    }
    out.swap(result);
}

void KmerPathGraph::print(FILE* out) const
{
    int validKmers = 0, validPaths = 0;
    for (const KmerPathVertex& v : kmers) validKmers += !v.not_valid;
    for (const KmerPath& p : paths) validPaths += !p.not_valid;
    // A broken graph may name vertices that do not exist; print it anyway.
    auto refIdxOf = [this](int v) { return v >= 0 && v < (int)kmers.size() ? kmers[v].refIdx() : 0; };
    fprintf(out, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, validKmers, validPaths, ref_source, ref_sink);
    for (int i = 0; i < (int)paths.size(); ++i) {
        const KmerPath& p = paths[i];
        if (p.not_valid) continue;
        fprintf(out, "P%d[%d(%d) ", i, p.start_kmer_id, refIdxOf(p.start_kmer_id));
        fwrite(p.seq.data(), 1, p.seq.size(), out);
        fprintf(out, " %d(%d)]%c%c\n", p.end_kmer_id, refIdxOf(p.end_kmer_id), p.isRef ? 'R' : ' ',
                p.isLoop ? 'L' : ' ');
    }
    for (int j = 0; j < (int)kmers.size(); ++j) {
        const KmerPathVertex& v = kmers[j];
        if (v.not_valid) continue;
        for (int32_t e : v.inEdges) fprintf(out, "%d ", e);
        fprintf(out, "> V%d(%d)[%d,%d]%s%s%s >", j, v.refIdx(), v.refKmer, v.readKmer, v.isRef ? "R" : "",
                v.isRefStart ? "S" : "", v.isRefEnd ? "E" : "");
        for (int32_t e : v.outEdges) fprintf(out, " %d", e);
        fprintf(out, "\n");
    }
    fprintf(out, "}\n");

    // Cross-checks both directions of the edge lists: a listed path must exist, be valid and name
    // this vertex as its end or start. Mismatches are reported, not repaired.
    auto bad = [this](int32_t e) { return e < 0 || e >= (int)paths.size() || paths[e].not_valid; };
    for (int j = 0; j < (int)kmers.size(); ++j) {
        const KmerPathVertex& v = kmers[j];
        if (v.not_valid) continue;
        for (int32_t e : v.inEdges) {
            if (bad(e)) {
                fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", e, j);
                continue;
            }
            if (paths[e].end_kmer_id != j)
                fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", e, j, paths[e].end_kmer_id);
        }
        for (int32_t e : v.outEdges) {
            if (bad(e)) {
                fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", e, j);
                continue;
            }
            if (paths[e].start_kmer_id != j)
                fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", e, j,
                        paths[e].start_kmer_id);
        }
    }
}

}  // namespace GRAPH
