/*
 * Turns the path graph of k-mers into the one for k + 1, letting the reference and the reads
 * decide which in-path of a vertex continues into which out-path. Each valid path of prev yields
 * its first and last (k + 1)-mer as vertices of next, joined by the old path's text when it is
 * longer than that. Each vertex of prev then yields link paths between those vertices, after which
 * unbranched runs are merged and isolated vertices dropped. lowerPaths, connect and merge must run
 * in this order. prev has to stay alive throughout, although its longer paths give up their text.
 */
#include "algo/assembler/KmerPathGraphFixup.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/BaseCode.h"
#include "base/TimerStats.h"

using GRAPH::KmerOccurrence;
using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;
using GRAPH::KmerPathVertex;
using GRAPH::KmerThreadingInfo;
using GRAPH::ReadSequence;

namespace {

// Reasons to link an in-path with an out-path, kept as bits because several can hold for one pair.
// Any bit makes link add a path; only kRefLink makes it a reference path.
enum : int32_t { kReadLink = 1, kRefLink = 2, kForcedLink = 4 };
// Size of the base maps. They are indexed by code() without a check, so the table's codes must
// stay below it.
constexpr int kCodes = 6;

// A new vertex's (k + 1)-mer: an offset into a path sequence of either graph.
// The string objects never move (deque elements); only their text is read.
struct SeqRef {
    const std::string* s = nullptr;
    int32_t off = 0;
    const char* data() const { return s->data() + off; }
};

inline int code(char b) { return baseCodeTable[(uint8_t)b]; }

// The working state of one step, at one prev vertex.
struct VertexWork {
    int32_t inMap[kCodes];
    int32_t outMap[kCodes];
    std::vector<int32_t> flags;   // nIn x nOut, row = in-path
    std::vector<int32_t> counts;  // read pairs per (in, out)
    std::vector<int32_t> inRec, outRec;

    void start(int nIn, int nOut)
    {
        flags.assign((size_t)nIn * nOut, 0);
        for (int i = 0; i < kCodes; ++i) inMap[i] = outMap[i] = -1;
    }
    // Takes a fresh set of records from next, one per in-path and out-path. Reference and read
    // threading each call this, so their occurrences stay apart; reusing inRec and outRec is fine
    // because the ids have been stored in the vertices by then.
    void takeRecords(KmerPathGraph& next, int nIn, int nOut)
    {
        inRec.resize(nIn);
        outRec.resize(nOut);
        for (int a = 0; a < nIn; ++a) inRec[a] = next.allocThreadingInfo(next.k);
        for (int b = 0; b < nOut; ++b) outRec[b] = next.allocThreadingInfo(next.k);
    }
};

class Fixup {
public:
    Fixup(KmerPathGraph& prev, KmerPathGraph& next, bool dump) : prev_(prev), next_(next), dump_(dump) {}

    void lowerPaths();
    void connect(bool simpleConnect, const MultiKmerAssembler::PruneParam& param, bool hasLoop);
    void merge(std::vector<HaplotypeInfo>& extra, bool keepIsoKmers);

private:
    int first(int prevPath) const { return edgeMap_[prevPath].first; }
    int last(int prevPath) const { return edgeMap_[prevPath].second; }
    void mapBases(int v, VertexWork& w) const;
    void threadReference(int v, VertexWork& w);
    void threadReads(int v, VertexWork& w, const MultiKmerAssembler::PruneParam& param, bool hasLoop);
    void localPrune(int v, VertexWork& w, const MultiKmerAssembler::PruneParam& param) const;
    void link(int v, VertexWork& w);

    KmerPathGraph& prev_;
    KmerPathGraph& next_;
    bool dump_;
    // First and last (k + 1)-mer vertex in next for each path of prev, -1 for invalid paths. Both
    // are the same vertex when the path has exactly k + 1 bases.
    std::vector<std::pair<int32_t, int32_t>> edgeMap_;
    // Indexed by vertex id of next, so entries must be pushed in the order in which addVertex is
    // called.
    std::vector<SeqRef> vertexSeq_;
    std::vector<char> tip_;
};

void Fixup::lowerPaths()
{
    const int k = prev_.k, k1 = k + 1;
    if (dump_) {
        fprintf(stderr, "prev kmerpath graph:\n");
        prev_.print(stderr);
    }
    next_.reset(k1);
    edgeMap_.assign(prev_.paths.size(), {-1, -1});
    vertexSeq_.clear();
    vertexSeq_.reserve(2 * prev_.paths.size());
    tip_.assign(prev_.paths.size(), 0);

    for (int i = 0; i < (int)prev_.paths.size(); ++i) {
        KmerPath& e = prev_.paths[i];
        if (e.not_valid) continue;
        const int len = (int)e.seq.size();
        const KmerPathVertex& s = prev_.kmers[e.start_kmer_id];
        const KmerPathVertex& t = prev_.kmers[e.end_kmer_id];
        // A path with a loose end counts as a tip up to 2k bases: with k = 10 the limit is 21, so
        // 20 bases still qualify.
        if (len < 2 * k1 - 1 && (s.inEdges.empty() || t.outEdges.empty())) {
            tip_[i] = 1;
            if (dump_) fprintf(stderr, "prevPath %d is a tip, len=%d.\n", i, len);
        }
        int F, L;
        if (len == k1) {
            // The whole path is a single (k + 1)-mer, so it becomes one vertex and its text stays
            // in prev, where vertexSeq_ points.
            F = L = next_.addVertex(e.isRef);
            next_.kmers[F].isRefStart = s.isRefStart;
            next_.kmers[F].isRefEnd = t.isRefEnd;
            vertexSeq_.push_back(SeqRef{&e.seq, 0});
        } else {
            F = next_.addVertex(e.isRef);
            next_.kmers[F].isRefStart = s.isRefStart;
            L = next_.addVertex(e.isRef);
            next_.kmers[L].isRefEnd = t.isRefEnd;
            // addPath swaps the text out of e.seq, so both references must name the string in
            // next. Only len, read earlier, still tells the old length.
            const int id = next_.addPath(F, L, e.seq, e.isRef);
            const std::string* moved = &next_.paths[id].seq;
            vertexSeq_.push_back(SeqRef{moved, 0});
            vertexSeq_.push_back(SeqRef{moved, len - k1});
        }
        edgeMap_[i] = {F, L};
        // A first choice from the graph alone; threadReference replaces it with the path the
        // reference sequence really follows.
        if (e.start_kmer_id == prev_.ref_source && e.isRef) next_.ref_source = F;
        if (e.end_kmer_id == prev_.ref_sink && e.isRef) next_.ref_sink = L;
    }
    if (dump_) {
        fprintf(stderr, "After kmerpth add path:\n");
        next_.print(stderr);
    }
}

// Codes without a path keep the -1 set by start, so a read base that leaves the graph is
// recognised. With k = 3 and v = CGT, an in-path ending in ACGT is filed under A and an out-path
// beginning with CGTC under C.
void Fixup::mapBases(int v, VertexWork& w) const
{
    const int k = prev_.k;
    const KmerPathVertex& vertex = prev_.kmers[v];
    // The base in front of v's k-mer on each in-path, behind it on each out-path.
    for (int a = 0; a < (int)vertex.inEdges.size(); ++a) w.inMap[code(vertexSeq_[last(vertex.inEdges[a])].data()[0])] = a;
    for (int b = 0; b < (int)vertex.outEdges.size(); ++b)
        w.outMap[code(vertexSeq_[first(vertex.outEdges[b])].data()[k])] = b;
}

// Extends each reference occurrence of v's k-mer by one base to either side. With k = 3 and p =
// 10, bases 9 and 13 select the in- and out-path, and the (k + 1)-mers are recorded at offsets 9
// and 10. An occurrence with both neighbours links the pair.
void Fixup::threadReference(int v, VertexWork& w)
{
    const int k = prev_.k;
    const KmerPathVertex& vertex = prev_.kmers[v];
    const int nIn = (int)vertex.inEdges.size(), nOut = (int)vertex.outEdges.size();
    w.takeRecords(next_, nIn, nOut);
    for (const KmerOccurrence& o : prev_.threadingInfos[vertex.refKmer].occurrences) {
        const ReadSequence& q = *o.seq;
        const int p = o.offset;
        if (p < q.start || p + k > q.stop) continue;
        int in_idx = -1;
        if (q.start < p) {
            in_idx = w.inMap[code(q.bases[p - 1])];
            if (in_idx >= 0)
                next_.threadingInfos[w.inRec[in_idx]].occurrences.push_back(KmerOccurrence{&q, p - 1});
            else if (p + k == q.stop)
                ASM_ASSERT(in_idx >= 0);
        }
        if (p + k < q.stop) {
            const int out_idx = w.outMap[code(q.bases[p + k])];
            if (out_idx >= 0) {
                next_.threadingInfos[w.outRec[out_idx]].occurrences.push_back(KmerOccurrence{&q, p});
                if (in_idx >= 0) w.flags[(size_t)in_idx * nOut + out_idx] |= kRefLink;
            } else if (p == q.start) {
                ASM_ASSERT(out_idx >= 0);
            }
        }
        // At the start of the reference no base lies in front, so the new source is the first (k +
        // 1)-mer of the out-path taken. The end mirrors this with the in-path.
        if (p == q.start) {
            const int out_idx = p + k < q.stop ? w.outMap[code(q.bases[p + k])] : -1;
            ASM_ASSERT(out_idx >= 0);
            next_.ref_source = first(vertex.outEdges[out_idx]);
        }
        if (p + k == q.stop) {
            ASM_ASSERT(in_idx >= 0);
            next_.ref_sink = last(vertex.inEdges[in_idx]);
        }
    }
    // Vertices without occurrences keep -1, which makes connect skip their threading at the next
    // step.
    for (int a = 0; a < nIn; ++a)
        if (!next_.threadingInfos[w.inRec[a]].occurrences.empty()) next_.kmers[last(vertex.inEdges[a])].refKmer = w.inRec[a];
    for (int b = 0; b < nOut; ++b)
        if (!next_.threadingInfos[w.outRec[b]].occurrences.empty())
            next_.kmers[first(vertex.outEdges[b])].refKmer = w.outRec[b];
}

void Fixup::localPrune(int v, VertexWork& w, const MultiKmerAssembler::PruneParam& param) const
{
    const KmerPathVertex& vertex = prev_.kmers[v];
    const int nIn = (int)vertex.inEdges.size(), nOut = (int)vertex.outEdges.size();
    if (dump_) {
        fprintf(stderr, "PrevKmer %d in_out_readcnt : ", v);
        for (int32_t c : w.counts) fprintf(stderr, "%d ", c);
    }
    int d = 0;
    for (int32_t c : w.counts) d += c;
    const double af = param.af;
    // d stays the total from before pruning, so clearing one pair does not shift the test for the
    // others. With no reads at all the loop is skipped, which also avoids dividing by zero.
    for (int a = 0; a < nIn && d > 0; ++a) {
        // Tips are short and so carry fewer reads: each widens the expectation.
        int acc = tip_[vertex.inEdges[a]] ? 1 : 0;
        for (int b = 0; b < nOut; ++b) {
            if (tip_[vertex.outEdges[b]]) ++acc;
            int32_t& c = w.counts[(size_t)a * nOut + b];
            // A pair that reaches the share af is kept whatever the tips say.
            if ((double)c / d >= af) continue;
            const double e = (double)((acc + 1) * d) * af;
            const double sd = std::sqrt((1 - af) * e);
            if ((e - c) / sd > param.localPruneZ) c = 0;
        }
    }
    if (dump_) {
        fprintf(stderr, " After localPrune : ");
        for (int32_t c : w.counts) fprintf(stderr, "%d ", c);
        fprintf(stderr, "\n");
    }
}

// Works like threadReference, but counts instead of linking at once. A read that covers the k-mer
// and one matching base on both sides, k + 2 bases in all, adds one to its pair; a read that
// reaches only one side just passes its occurrence on.
void Fixup::threadReads(int v, VertexWork& w, const MultiKmerAssembler::PruneParam& param, bool hasLoop)
{
    const int k = prev_.k;
    const KmerPathVertex& vertex = prev_.kmers[v];
    const int nIn = (int)vertex.inEdges.size(), nOut = (int)vertex.outEdges.size();
    w.counts.assign((size_t)nIn * nOut, 0);
    w.takeRecords(next_, nIn, nOut);
    for (const KmerOccurrence& o : prev_.threadingInfos[vertex.readKmer].occurrences) {
        const ReadSequence& q = *o.seq;
        const int p = o.offset;
        if (p < q.start || p + k > q.stop) continue;
        int a = -1;
        if (q.start < p) {
            a = w.inMap[code(q.bases[p - 1])];
            if (a >= 0) next_.threadingInfos[w.inRec[a]].occurrences.push_back(KmerOccurrence{&q, p - 1});
        }
        if (p + k < q.stop) {
            const int b = w.outMap[code(q.bases[p + k])];
            if (b >= 0) {
                next_.threadingInfos[w.outRec[b]].occurrences.push_back(KmerOccurrence{&q, p});
                if (a >= 0) ++w.counts[(size_t)a * nOut + b];
            }
        }
    }
    // Pruning must come before the counts turn into link flags. It touches neither the occurrences
    // handed on nor links set by the reference.
    if (param.local_prune && nIn > 0 && nOut > 0 && !hasLoop) localPrune(v, w, param);
    if (nIn > 0) {
        for (size_t i = 0; i < w.counts.size(); ++i)
            if (w.counts[i] != 0) w.flags[i] |= kReadLink;
        for (int a = 0; a < nIn; ++a)
            if (!next_.threadingInfos[w.inRec[a]].occurrences.empty())
                next_.kmers[last(vertex.inEdges[a])].readKmer = w.inRec[a];
    }
    for (int b = 0; b < nOut; ++b)
        if (!next_.threadingInfos[w.outRec[b]].occurrences.empty())
            next_.kmers[first(vertex.outEdges[b])].readKmer = w.outRec[b];
}

// Adds one path for each flagged pair. Pairs without a flag stay unconnected, which is how the
// larger k separates walks that shared v.
void Fixup::link(int v, VertexWork& w)
{
    const int k1 = prev_.k + 1;
    const KmerPathVertex& vertex = prev_.kmers[v];
    const int nIn = (int)vertex.inEdges.size(), nOut = (int)vertex.outEdges.size();
    std::string seq;
    for (int a = 0; a < nIn; ++a) {
        for (int b = 0; b < nOut; ++b) {
            const int32_t f = w.flags[(size_t)a * nOut + b];
            if (f == 0) continue;
            const int u = last(vertex.inEdges[a]), t = first(vertex.outEdges[b]);
            // The two (k + 1)-mers overlap in v's k bases, so one more base completes the link:
            // with k = 3, ACGT and CGTA give ACGTA, k + 2 bases.
            seq.assign(vertexSeq_[u].data(), (size_t)k1);
            seq.push_back(vertexSeq_[t].data()[k1 - 1]);
            next_.addPath(u, t, seq, (f & kRefLink) != 0);
            if (dump_) fprintf(stderr, "link vertex %d to %d with flag %d\n", u, t, f);
        }
    }
}

void Fixup::connect(bool simpleConnect, const MultiKmerAssembler::PruneParam& param, bool hasLoop)
{
    VertexWork w;
    for (int v = 0; v < (int)prev_.kmers.size(); ++v) {
        const KmerPathVertex& vertex = prev_.kmers[v];
        if (vertex.not_valid) continue;
        const int nIn = (int)vertex.inEdges.size(), nOut = (int)vertex.outEdges.size();
        w.start(nIn, nOut);
        mapBases(v, w);
        if (vertex.isRef && vertex.refKmer >= 0) threadReference(v, w);
        if (vertex.readKmer >= 0) threadReads(v, w, param, hasLoop);
        // A pair with no alternative on one side is joined even without read support, so that
        // missing long reads do not break the graph there. The reference source and sink are
        // exempt.
        if (simpleConnect && v != prev_.ref_source && v != prev_.ref_sink) {
            // With one in-path the matrix has a single row, so b alone is the index; with one
            // out-path each row has one cell.
            if (nIn == 1)
                for (int b = 0; b < nOut; ++b) w.flags[(size_t)b] |= kForcedLink;
            if (nOut == 1)
                for (int a = 0; a < nIn; ++a) w.flags[(size_t)a * nOut] |= kForcedLink;
        }
        if (nIn > 0) link(v, w);
    }
    // Needs the final source and sink and the refKmer of all vertices, hence after the loop.
    next_.set_refidx_start_end();
    if (dump_) {
        fprintf(stderr, "After kmerpath add connect path:\n");
        next_.print(stderr);
    }
}

void Fixup::merge(std::vector<HaplotypeInfo>& extra, bool keepIsoKmers)
{
    next_.mergeLinearPaths();
    for (int j = 0; j < (int)next_.kmers.size(); ++j) {
        KmerPathVertex& v = next_.kmers[j];
        // Neither end of a longer path can get here, since that path is in its edge list. What
        // remains are paths of exactly k + 1 bases that nothing linked.
        if (v.not_valid || !v.inEdges.empty() || !v.outEdges.empty()) continue;
        // The ids still match after merging because merged vertices are only marked. The text is
        // intact too, as it lies in prev and merging changes strings of next.
        const SeqRef& r = vertexSeq_[j];
        const char* text = r.data();
        if (keepIsoKmers) {
            // The bases would otherwise be lost to later steps; all marks are false, so the record
            // claims no anchor at either window end.
            HaplotypeInfo h;
            h.bases.assign(text, r.s->size() - (size_t)r.off);
            h.isRef = h.is_start = h.is_end = false;
            extra.push_back(std::move(h));
        }
        if (dump_) fprintf(stderr, "remove iso kmer : %s\n", text);
        v.not_valid = 1;
    }
    if (dump_) {
        fprintf(stderr, "After kmerpth merge path:\n");
        next_.print(stderr);
    }
}

}  // namespace

// prev and next must be different graphs, because next is emptied first while prev is still being
// read. Isolated k-mers are appended to extra, whose earlier records stay.
void fixupKmerPathGraph(KmerPathGraph& prev, KmerPathGraph& next, std::vector<HaplotypeInfo>& extra,
                        bool keepIsoKmers, bool dump, bool simpleConnect, MultiKmerAssembler::PruneParam& param,
                        bool hasLoop, TimerStats* enclosing)
{
    static TimerStats* const lowerTimer = TimerStats::lookup("\"kmerpath_add_lower_path\"");
    static TimerStats* const connectTimer = TimerStats::lookup("\"kmerpath_connect\"");
    static TimerStats* const mergeTimer = TimerStats::lookup("\"kmerpath_merge\"");
    TimerChain t(enclosing, lowerTimer);
    Fixup f(prev, next, dump);
    f.lowerPaths();
    t.next(connectTimer);
    f.connect(simpleConnect, param, hasLoop);
    t.next(mergeTimer);
    f.merge(extra, keepIsoKmers);
}
