/*
 * Reconnects dead-end branches of the k-mer graph to the reference path, and scores a chain from
 * two counts and a rate. For each dead end, a walk collects the branch and a stretch of reference,
 * both are spelled as text and aligned, and the cigar decides where a new edge goes. Tails are
 * read downwards from a branching ancestor and heads upwards from the reference vertex they reach,
 * so index 0 is the shared vertex in both cases. Scoring does not touch the graph: its costly
 * parts are computed per count pair and per rate, then combined.
 */
#include "algo/assembler/SeqKmerGraphUtil.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/MathUtils.h"

namespace GRAPH {

namespace {

const SMITHWATERMAN::Parameters& danglingAlignmentParameters()
{
    static const SMITHWATERMAN::Parameters p(25, -50, -110, -6);
    return p;
}

bool hasEdge(const std::vector<SeqKmerGraph::Edge>& list, SeqKmerGraph::Edge e)
{
    return std::find(list.begin(), list.end(), e) != list.end();
}

}  // namespace

// Gives one base per vertex, so text and path indexes agree. With expandSource, a vertex without
// in-edges gives its whole k-mer backwards, because head paths run upstream: the path CGT, ACG
// yields T and then GCA, which is ACGT reversed. The text is then longer than the path.
std::string SeqKmerGraphDanglingChainMerger::basesForPath(const std::vector<Vertex>& path, bool expandSource) const
{
    std::string s;
    s.reserve(path.size() + (size_t)graph.kmerSize);
    for (Vertex v : path) {
        const KMer* k = graph[v].kmer;
        if (expandSource && graph.in_degree(v) == 0)
            for (int64_t i = k->len; i-- > 0;) s.push_back(k->bases[i]);
        else
            s.push_back(k->bases[k->len - 1]);
    }
    return s;
}

void SeqKmerGraphDanglingChainMerger::align(DanglingChainMergeHelper& h)
{
    h.cigar.clear();
    SMITHWATERMAN::SWPairwiseAlignmentResult res(&h.cigar);
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_ALT_GLOBAL);
    sw.align(res, h.referencePathString.data(), (int)h.referencePathString.size(), h.danglingPathString.data(),
             (int)h.danglingPathString.size(), danglingAlignmentParameters());
    // A trailing deletion covers only reference bases beyond the end of the branch. Dropping it
    // makes the cigar's reference length end where the branch ends, which mergeDanglingTail counts
    // back from.
    if (!h.cigar.empty() && cigarCode(h.cigar.back()) == CIGAR_D) h.cigar.pop_back();
}

void SeqKmerGraphDanglingChainMerger::recoverDanglingTails(int pruneFactor, int minDanglingBranchLength)
{
    // Merging a tail adds an edge but no vertex, so the vertex list can be walked directly here.
    for (Vertex v : graph.vertices())
        if (graph.out_degree(v) == 0 && !graph.isRefSink(v)) recoverDanglingTail(v, pruneFactor, minDanglingBranchLength);
}

int SeqKmerGraphDanglingChainMerger::recoverDanglingTail(Vertex vertex, int pruneFactor, int minDanglingBranchLength)
{
    ASM_ASSERT(graph.out_degree(vertex) == 0);
    DanglingChainMergeHelper h;
    if (!generateCigarAgainstDownwardsReferencePath(vertex, pruneFactor, minDanglingBranchLength, h)) return 0;
    if (h.cigar.size() < 1 || h.cigar.size() > 3 || cigarCode(h.cigar.back()) != CIGAR_M) return 0;
    return mergeDanglingTail(h);
}

bool SeqKmerGraphDanglingChainMerger::generateCigarAgainstDownwardsReferencePath(Vertex v, int pruneFactor,
                                                                                 int minDanglingBranchLength,
                                                                                 DanglingChainMergeHelper& out)
{
    // Path up to the lowest ancestor that branches; a weak edge restarts it.
    std::vector<Vertex>& path = out.danglingPath;
    path.clear();
    const size_t limit = graph.num_vertices();
    size_t steps = 0;
    Vertex u = v;
    // Walks from the tip upwards and reverses the path later. With ancestor A above B, C and tip
    // D, and only the edge from C to D too weak, D is dropped and the result is A, B, C.
    while (graph.in_degree(u) == 1 && graph.out_degree(u) < 2) {
        const Edge e = u->in[0].edge;
        if (graph[e].pruningMultiplicity() < pruneFactor)
            path.clear();
        else
            path.push_back(u);
        u = graph.source(e);
        if (++steps > limit) return false;
    }
    path.push_back(u);
    // A walk that stopped at a vertex without a second out-edge found no branching point, so there
    // is nothing to align against.
    if (graph.out_degree(u) < 2) path.clear();
    std::reverse(path.begin(), path.end());
    // The length test also guarantees that path[1] exists for the lookup below.
    if (path.empty() || graph.isRefSource(path[0]) ||
        (int64_t)path.size() <= (int64_t)std::max(minDanglingBranchLength, 1))
        return false;

    std::vector<Edge> excluded;
    for (const SeqKmerGraph::Adj& a : graph.in_edges(path[1])) excluded.push_back(a.edge);
    // The reference path down from the ancestor.
    std::vector<Vertex>& ref = out.referencePath;
    ref.clear();
    Vertex cur = path[0];
    for (size_t n = 0; cur && n <= limit; ++n) {
        ref.push_back(cur);
        Vertex next = nullptr;
        for (const SeqKmerGraph::Adj& a : graph.out_edges(cur))
            if (graph[a.edge].isRef) {
                next = a.other;
                break;
            }
        // Where the reference edges end, the walk goes on only if exactly one out-edge is left.
        // Edges into path[1] are not counted, so the walk cannot turn into the dangling branch
        // itself.
        if (!next) {
            int left = 0;
            for (const SeqKmerGraph::Adj& a : graph.out_edges(cur))
                if (!hasEdge(excluded, a.edge)) {
                    ++left;
                    next = a.other;
                }
            if (left != 1) next = nullptr;
        }
        cur = next;
    }
    out.referencePathString = basesForPath(ref, false);
    out.danglingPathString = basesForPath(path, false);
    align(out);
    return true;
}

int SeqKmerGraphDanglingChainMerger::mergeDanglingTail(DanglingChainMergeHelper record)
{
    const Cigar& cigar = record.cigar;
    const uint32_t lastElement = cigar.back();
    ASM_ASSERT(cigarCode(lastElement) == CIGAR_M);
    const int64_t lastRefIndex = cigar.getReferenceLength() - 1;
    if (lastRefIndex < 0) return 0;
    const std::string& alt = record.danglingPathString;
    const std::string& ref = record.referencePathString;
    int64_t matchingSuffix = 0;
    for (int64_t a = (int64_t)alt.size() - 1, r = lastRefIndex; a >= 0 && r >= 0 && r < (int64_t)ref.size();
         --a, --r) {
        if (alt[(size_t)a] != ref[(size_t)r]) break;
        ++matchingSuffix;
    }
    matchingSuffix = std::min<int64_t>(matchingSuffix, cigarLen(lastElement));
    if (matchingSuffix == 0) return 0;
    // The edge runs from the last branch vertex before the matching run to the first reference
    // vertex inside it. With query and reference lengths of 6 and a matching suffix of 3, that is
    // dangling vertex 2 to reference vertex 3. The two k-mers need not overlap, but a path's text
    // stays right because a vertex past the source adds only its last base.
    const int64_t altIndexToMerge = std::max<int64_t>(cigar.getQueryLength() - matchingSuffix - 1, 0);
    int64_t refIndexToMerge = lastRefIndex - matchingSuffix + 1;
    const uint32_t first = cigar[0];
    // Here the matching run covers the whole branch, so the branch index was clamped to 0. With
    // 2D4M, dangling vertex 0 already matches reference vertex 2, so the edge has to lead to
    // vertex 3.
    if (cigarCode(first) == CIGAR_D && (int64_t)cigarLen(first) + matchingSuffix == lastRefIndex + 1)
        ++refIndexToMerge;
    // Reference vertex 0 is the shared ancestor, and an edge from the branch back to it would
    // close a cycle.
    if (refIndexToMerge == 0) return 0;
    // A leading deletion can point one past the reference path.
    if (refIndexToMerge >= (int64_t)record.referencePath.size() ||
        altIndexToMerge >= (int64_t)record.danglingPath.size())
        return 0;
    std::unique_ptr<MultiSampleEdge> e(graph.createEdge(false, 1));
    graph.addEdge(record.danglingPath[(size_t)altIndexToMerge], record.referencePath[(size_t)refIndexToMerge], *e);
    return 1;
}

void SeqKmerGraphDanglingChainMerger::recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength)
{
    // The heads are gathered first because extending a dangling path creates vertices while the
    // merges run.
    std::vector<Vertex> heads;
    for (Vertex v : graph.vertices())
        if (graph.in_degree(v) == 0 && !graph.isRefSource(v)) heads.push_back(v);
    for (Vertex v : heads) {
        DanglingChainMergeHelper h;
        if (!generateCigarAgainstUpwardsReferencePath(v, pruneFactor, minDanglingBranchLength, h)) continue;
        // The texts run upstream, so the first cigar element is the one at the shared reference
        // vertex; it must be a match for the positions of both paths to correspond.
        if (h.cigar.size() < 1 || h.cigar.size() > 3 || cigarCode(h.cigar[0]) != CIGAR_M) continue;
        mergeDanglingHead(h);
    }
}

bool SeqKmerGraphDanglingChainMerger::generateCigarAgainstUpwardsReferencePath(Vertex v, int pruneFactor,
                                                                               int minDanglingBranchLength,
                                                                               DanglingChainMergeHelper& out)
{
    std::vector<Vertex>& path = out.danglingPath;
    path.clear();
    const size_t limit = graph.num_vertices();
    if (graph[v].isRef) {
        path.push_back(v);
    } else {
        Vertex u = v;
        size_t steps = 0;
        while (graph.out_degree(u) == 1) {
            const Edge e = u->out[0].edge;
            if (pruneFactor > graph[e].pruningMultiplicity())
                path.clear();
            else
                path.push_back(u);
            u = graph.target(e);
            if (graph[u].isRef) break;
            if (++steps > limit) return false;
        }
        path.push_back(u);
    }
    std::reverse(path.begin(), path.end());
    // The walk can also end at a fork or a dead end off the reference, in which case there is no
    // shared vertex to align from.
    if (!graph[path[0]].isRef) return false;
    if (graph.isRefSink(path[0]) || (int64_t)minDanglingBranchLength >= (int64_t)path.size()) return false;

    std::vector<Vertex>& ref = out.referencePath;
    ref.clear();
    Vertex cur = path[0];
    for (size_t n = 0; cur && n <= limit; ++n) {
        ref.push_back(cur);
        Vertex next = nullptr;
        for (const SeqKmerGraph::Adj& a : graph.in_edges(cur))
            if (graph[a.edge].isRef) {
                next = a.other;
                break;
            }
        cur = next;
    }
    out.referencePathString = basesForPath(ref, true);
    out.danglingPathString = basesForPath(path, true);
    align(out);
    return true;
}

int SeqKmerGraphDanglingChainMerger::mergeDanglingHead(DanglingChainMergeHelper& record)
{
    const uint32_t firstElement = record.cigar[0];
    ASM_ASSERT(cigarCode(firstElement) == CIGAR_M);
    const int64_t L = cigarLen(firstElement);
    if (L == 0) return 0;
    // Without a configured limit, one mismatch is allowed per k bases of the matching run, and at
    // least one: with k = 25, a run of 60 allows 2 and a run of 10 allows 1.
    const int64_t maxMismatches =
        maxMismatchesInDanglingHead > 0 ? maxMismatchesInDanglingHead : std::max<int64_t>(1, L / graph.kmerSize);
    const std::string& alt = record.danglingPathString;
    const std::string& ref = record.referencePathString;
    int64_t mismatches = 0, indexToMerge = -1;
    for (int64_t j = 0; j < L && j < (int64_t)alt.size() && j < (int64_t)ref.size(); ++j)
        if (alt[(size_t)j] != ref[(size_t)j]) {
            ++mismatches;
            // Ends up as the mismatch farthest upstream. Beyond it the run agrees with the
            // reference, so the head can be fed from there: a last mismatch at 7 gives an edge
            // from reference vertex 8 to dangling vertex 7. With no mismatch it stays -1 and
            // nothing is merged.
            indexToMerge = j;
        }
    if (mismatches > maxMismatches) return 0;
    if (indexToMerge <= 0 || indexToMerge >= (int64_t)record.referencePath.size() - 1) return 0;
    // The head's k-mer is spelled in full, so a mismatch can fall on a base that has no vertex of
    // its own. With 4 dangling vertices and index 6, n is 4, and the extended path of 7 vertices
    // has an index 6.
    if (indexToMerge >= (int64_t)record.danglingPath.size() &&
        !extendDanglingPathAgainstReference(record, (int)(indexToMerge - (int64_t)record.danglingPath.size() + 2)))
        return 0;
    std::unique_ptr<MultiSampleEdge> e(graph.createEdge(false, 1));
    graph.addEdge(record.referencePath[(size_t)indexToMerge + 1], record.danglingPath[(size_t)indexToMerge], *e);
    return 1;
}

// Replaces the head with n new vertices that reach further upstream. Their text is the first n
// bases of a reference k-mer followed by the head's k-mer. With k = 4, n = 2, reference k-mer ACGT
// and head TTGA, the text is ACTTGA and the new k-mers are TTGA and then CTTG. n may not exceed k,
// since one reference k-mer supplies the added bases.
bool SeqKmerGraphDanglingChainMerger::extendDanglingPathAgainstReference(DanglingChainMergeHelper& record, int n)
{
    const int k = graph.kmerSize;
    const int64_t c = (int64_t)record.danglingPath.size() - 1 + n;
    if (c >= (int64_t)record.referencePath.size() || n < 1 || n > k || record.danglingPath.empty()) return false;
    const Vertex h = record.danglingPath.back();
    if (graph.out_degree(h) == 0) return false;
    record.danglingPath.pop_back();
    const KMer* refKmer = graph[record.referencePath[(size_t)c]].kmer;
    const KMer* headKmer = graph[h].kmer;
    std::unique_ptr<std::string> owned(new std::string(refKmer->bases, (size_t)n));
    owned->append(headKmer->bases, (size_t)headKmer->len);
    const char* s = owned->data();
    // s is still read after the move: the string object sits on the heap, so handing over its
    // pointer leaves the characters in place, and the factory's list keeps them alive.
    factory.ownedSequences().push_back(std::move(owned));

    const Edge old = h->out[0].edge;
    const int32_t M = graph[old].multiplicity;
    Vertex prev = graph.target(old);
    graph.remove_edge(old);
    // Goes from the head's own k-mer at offset n upstream to offset 1, linking each new vertex to
    // the one made before it. Offset 0 is left out because the caller's edge comes from the
    // reference vertex at that position.
    for (int o = n; o >= 1; --o) {
        const int64_t hash = kmerHash(s + o, k);
        const int32_t id = factory.intern(s + o, k, hash).first;
        MultiSampleKmerVertex d;
        d.kmer = factory.kmer(id);
        d.kmerIdx = id;
        const Vertex nv = graph.createVertex(d);
        std::unique_ptr<MultiSampleEdge> e(graph.createEdge(false, 1));
        const Edge ne = graph.addEdge(nv, prev, *e);
        // The new edges take over the multiplicity of the removed edge, so the rebuilt stretch
        // keeps the support it had.
        graph[ne].multiplicity = M;
        record.danglingPath.push_back(nv);
        prev = nv;
    }
    return true;
}

double digamma(double x)
{
    ASM_ASSERT(x > 0.);
    if (x <= 1e-5) return -0.5772156649015329 - 1 / x;
    // digamma(x) = digamma(x + 1) - 1/x up to the series, subtracted in the
    // order the recursion would.
    double xs[64];
    int n = 0;
    // Shifts x up to where the series is accurate. At most 49 values are stored, which fits xs.
    // For x = 47 it stores 47 and 48, evaluates at 49, then subtracts 1/48 and 1/47.
    while (x < 49) {
        xs[n++] = x;
        x += 1;
    }
    const double d = 1 / (x * x);
    double r = std::log(x) - 0.5 / x - d * (1.0 / 12 - d * (1.0 / 120 - d / 252));
    while (n > 0) r -= 1 / xs[--n];
    return r;
}

namespace {

// digamma(k + 1) and log_gamma(k + 1) of the small counts that chain ends
// carry, made once: adaptive pruning scores every chain end twice, and the
// series and the gamma function were most of its time.
struct GammaOfCounts {
    static constexpr int kCounts = 512;
    double digamma1[kCounts], logGamma1[kCounts];
    GammaOfCounts()
    {
        for (int k = 0; k < kCounts; ++k) {
            digamma1[k] = digamma(k + 1.0);
            logGamma1[k] = log_gamma(k + 1.0);
        }
    }
};

// The table is built on the first call and shared afterwards; entry k holds the function value at
// k + 1.
const GammaOfCounts& gammaOfCounts()
{
    static const GammaOfCounts g;
    return g;
}

}  // namespace

ChainScoreTerms chainScoreTerms(int a, int b)
{
    ChainScoreTerms t;
    t.b = b;
    // The largest index read is a + b + 1, which this test keeps below kCounts. Subtracting b
    // instead of adding it to a avoids integer overflow for large counts.
    if (a >= 0 && b >= 0 && a < GammaOfCounts::kCounts - 1 - b) {
        // The same arguments as below, so the same numbers.
        const GammaOfCounts& g = gammaOfCounts();
        t.g0 = std::exp(g.digamma1[a] - g.digamma1[b]);
        t.lnBeta = g.logGamma1[b] + g.logGamma1[a] - g.logGamma1[a + b + 1];
        return t;
    }
    t.g0 = std::exp(digamma(a + 1.0) - digamma(b + 1.0));
    t.lnBeta = log_gamma(b + 1.0) + log_gamma(a + 1.0) - log_gamma(a + b + 2.0);
    return t;
}

// The rate must lie strictly between 0 and 1, or one of the logarithms is not finite. One object
// can serve many chains, which saves taking the logarithms again.
ChainScoreRate::ChainScoreRate(double rate) : x(rate), logOdds(std::log(1 - rate) - std::log(rate)) {}

double chainLog10Score(const ChainScoreTerms& terms, const ChainScoreRate& rate)
{
    const double b = terms.b, x = rate.x;
    // With equal counts g0 is 1 and g is simply 1 - x.
    const double g = (1 - x) / (1 - (1 - terms.g0) * x);
    const double t = g * (1 - g);
    // The sum is in natural logarithms, and the last factor, 1 / ln 10, converts it. With b = 0
    // only lnBeta remains: a = 9 gives ln(1/10), a score of -1.
    return (b * (11 + 33 * t) * t / (2 + 20 * t) + b * g * rate.logOdds + terms.lnBeta) * 0.4342944819032518;
}

double chainLog10Score(const ChainScoreTerms& terms, double x)
{
    return chainLog10Score(terms, ChainScoreRate(x));
}

// The two results differ in base: the first is a log10 score, the second stays a natural
// logarithm.
std::pair<double, double> chainLog10Score(int a, int b, double x)
{
    const ChainScoreTerms terms = chainScoreTerms(a, b);
    return {chainLog10Score(terms, x), terms.lnBeta};
}

}  // namespace GRAPH
