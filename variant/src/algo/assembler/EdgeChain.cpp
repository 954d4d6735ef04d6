// Chain collection and the chain-pruning passes of the k-mer graph.
#include "algo/assembler/EdgeChain.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/SeqKmerGraphUtil.h"

namespace GRAPH {

namespace {

typedef SeqKmerGraph::Vertex Vertex;
typedef SeqKmerGraph::Edge Edge;

// Reference edges count as supported at any multiplicity, so weight pruning keeps a chain that
// holds even one.
bool supports(Edge e, int pruneFactor)
{
    return e->data.pruningMultiplicity() >= pruneFactor || e->data.isRef;
}

// Byte-wise, a proper prefix comparing less.
int compareKmers(const KMer* a, const KMer* b)
{
    const int c = memcmp(a->bases, b->bases, (size_t)std::min(a->len, b->len));
    if (c != 0) return c;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

// The rate rounded to a whole Phred value (halves up); 0 stays 0.
double roundedRate(double e)
{
    // For example, 0.002 gives 26.99, which rounds to 27 and returns about 0.001995. Zero has no
    // finite logarithm and is answered first.
    if (e == 0) return 0;
    const double q = std::floor(0.5 - 10 * std::log10(e));
    return std::pow(10.0, -q / 10);
}

// Removes every edge coloured black, in edge order, then the vertices left
// without edges.
void removeBlackEdges(SeqKmerGraph& g)
{
    // Black means removal here, so the caller must first reset edges left black by an earlier
    // pass. An edge that belongs to no chain keeps its reset colour and stays.
    for (Edge e : g.edges())
        if (e->color == COLOR_BLACK) g.remove_edge(e);
    g.removeSingletonOrphanVertices();
}

}  // namespace

// Walks breadth first from the vertices without incoming edges, making one chain per outgoing edge
// and queueing the vertex where it ends. If A leads to B and B to C, and C forks to D and E, the
// chains are A-B-C, C-D and C-E. A component without a source, such as a closed cycle, gives no
// chain. Vertex colours are overwritten, and out is appended to, not cleared.
void SeqKmerGraph::collectChains(EdgeChainList& out) const
{
    out.graph = this;
    // Vertex colour black: already queued. Sources are never a chain's end,
    // so they need no mark.
    std::vector<Vertex> queue;
    for (Vertex v : vertices()) {
        v->color = COLOR_WHITE;
        if (v->in.empty()) queue.push_back(v);
    }
    for (size_t qi = 0; qi < queue.size(); ++qi) {
        // Copied, because the push_back below may move the queue's storage.
        const Vertex v = queue[qi];
        for (const Adj& a : v->out) {
            EdgeChain c;
            // Offsets rather than pointers, as the edge array can move while it grows.
            c.begin = (uint32_t)out.edges.size();
            out.edges.push_back(a.edge);
            c.weight = a.edge->data.multiplicity;
            Vertex last = a.other;
            // A join, a fork, a dead end or a return to v ends the chain.
            while (last != v && last->in.size() < 2 && last->out.size() == 1) {
                const Adj& next = last->out.front();
                out.edges.push_back(next.edge);
                c.weight += next.edge->data.multiplicity;
                last = next.other;
            }
            c.last = last;
            c.end = (uint32_t)out.edges.size();
            out.chains.push_back(c);
            // Several chains can end at one vertex; the mark queues it once, so its outgoing edges
            // are collected once.
            if (last->color != COLOR_BLACK) {
                last->color = COLOR_BLACK;
                queue.push_back(last);
            }
        }
    }
}

// Chains go or stay as a whole. With pruneFactor 2, pruning multiplicities 1, 5, 1 keep all three
// edges, while 1, 1, 1 lose them unless one is a reference edge.
void SeqKmerGraph::pruneLowWeightChains(int pruneFactor)
{
    EdgeChainList chains;
    collectChains(chains);
    // Collection coloured vertices only. markSupportedChains uses black for supported edges, the
    // opposite of its meaning here, so old edge colours must go first.
    for (Edge e : edges()) e->color = COLOR_WHITE;
    for (const EdgeChain& c : chains.chains) {
        bool supported = false;
        for (const Edge* e = chains.begin(c); e != chains.end(c) && !supported; ++e)
            supported = supports(*e, pruneFactor);
        if (!supported)
            for (const Edge* e = chains.begin(c); e != chains.end(c); ++e) (*e)->color = COLOR_BLACK;
    }
    removeBlackEdges(*this);
}

// Paints the edges of supported chains black, leaves the colours of all others as they were and
// removes nothing. It finds chains without collectChains and also breaks them at the reference
// source, so the stretch leading into that vertex and the one after it are judged separately.
void SeqKmerGraph::markSupportedChains(int pruneFactor)
{
    const Vertex source = get_ref_source();
    for (Vertex v : vertices()) {
        const size_t in = v->in.size(), out = v->out.size();
        // A vertex inside a chain is skipped, because the walk from the chain's start covers it.
        if (!(in >= 2 || out >= 2 || v == source || (in == 0 && out == 1))) continue;
        for (const Adj& a : v->out) {
            // Walk once to learn the support, again to mark.
            bool supported = supports(a.edge, pruneFactor);
            Vertex last = a.other;
            // No test for a return to v is needed: v forks, joins or is the reference source,
            // which stops the walk, or has no way in and cannot be reached.
            while (last->out.size() == 1 && last->in.size() < 2 && last != source) {
                supported = supported || supports(last->out.front().edge, pruneFactor);
                last = last->out.front().other;
            }
            if (!supported) continue;
            // Marked apart, because the loop below follows the edges that leave the inner
            // vertices, beginning with a.other.
            a.edge->color = COLOR_BLACK;
            for (Vertex w = a.other; w != last; w = w->out.front().other) w->out.front().edge->color = COLOR_BLACK;
        }
    }
}

namespace {

// The working records of one adaptive selection, indexed by chain and by
// dense vertex number (kept in the vertices' index scratch).
struct Selection {
    // A chain can have two entries, one for each end, each with that end's score.
    struct Entry {
        uint32_t chain;
        double score;
    };

    const EdgeChainList& chains;
    std::vector<double> left, right;
    // leftChains / rightChains of each vertex in chain-list order, as
    // ranges of one array each.
    std::vector<uint32_t> leftStart, rightStart;
    std::vector<Entry> leftEntries, rightEntries;
    // A max-heap ordered by below; push and pop keep it valid.
    std::vector<Entry> queue;
    // accepted is indexed by chain, the other two by vertex: expanded is set once a vertex's
    // entries are queued, branch once an accepted chain leaves it.
    std::vector<char> accepted, expanded, branch;

    explicit Selection(const EdgeChainList& c) : chains(c) {}

    Vertex firstVertex(uint32_t i) const { return chains.first(chains[i])->source; }
    const KMer* firstKmer(uint32_t i) const { return firstVertex(i)->data.kmer; }

    // a ranks below b: lower score, or an equal score and a first k-mer not
    // smaller, so the queue yields the best score and then the smallest k-mer.
    bool below(const Entry& a, const Entry& b) const
    {
        if (a.score != b.score) return a.score < b.score;
        return compareKmers(firstKmer(a.chain), firstKmer(b.chain)) >= 0;
    }
    void push(const Entry& e)
    {
        queue.push_back(e);
        std::push_heap(queue.begin(), queue.end(), [this](const Entry& a, const Entry& b) { return below(a, b); });
    }
    Entry pop()
    {
        std::pop_heap(queue.begin(), queue.end(), [this](const Entry& a, const Entry& b) { return below(a, b); });
        const Entry e = queue.back();
        queue.pop_back();
        return e;
    }
    // Offers the chains that touch v: those leaving it with their left score, those ending in it
    // with their right. A chain reached from both ends is queued twice, and the consumer must drop
    // the second.
    void expand(uint64_t v)
    {
        for (uint32_t i = leftStart[v]; i < leftStart[v + 1]; ++i) push(leftEntries[i]);
        for (uint32_t i = rightStart[v]; i < rightStart[v + 1]; ++i) push(rightEntries[i]);
        expanded[v] = 1;
    }
};

// Fills a per-vertex range table from (vertex, entry) pairs in chain order.
void groupByVertex(size_t nv, const std::vector<std::pair<uint64_t, Selection::Entry>>& pairs,
                   std::vector<uint32_t>& start, std::vector<Selection::Entry>& entries)
{
    // A counting sort: the entries of v end up in start[v] up to start[v + 1]. Pairs for vertices
    // 0, 2 and 2 out of three give starts 0, 1, 1, 3, so vertex 1 has an empty range.
    start.assign(nv + 1, 0);
    for (const auto& p : pairs) ++start[p.first + 1];
    for (size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
    entries.resize(pairs.size());
    // The write positions are a copy so that start survives; filling in input order keeps the
    // chain order within a vertex.
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (const auto& p : pairs) entries[fill[p.first]++] = p.second;
}

// The rate-free score terms of a chain's two ends (an end at a source or a
// sink scores 0 and has none), computed once for both selections.
struct ChainEnds {
    bool hasLeft = false, hasRight = false;
    ChainScoreTerms left, right;
};

std::vector<ChainEnds> chainEnds(const EdgeChainList& chains)
{
    std::vector<ChainEnds> ends(chains.size());
    for (size_t i = 0; i < chains.size(); ++i) {
        const EdgeChain& c = chains[i];
        const Vertex first = chains.first(c)->source;
        if (!first->in.empty()) {
            // Sets the chain's first edge against its rivals leaving the same vertex: with edges
            // of 30 and 2, the chain of the 2 is scored from 30 and 2.
            int64_t total = 0;
            for (const SeqKmerGraph::Adj& a : first->out) total += a.edge->data.multiplicity;
            const int f = chains.first(c)->data.multiplicity;
            ends[i].hasLeft = true;
            ends[i].left = chainScoreTerms((int)(total - f), f);
        }
        if (!c.last->out.empty()) {
            // The mirror case: the rivals are the other edges entering the last vertex.
            int64_t total = 0;
            for (const SeqKmerGraph::Adj& a : c.last->in) total += a.edge->data.multiplicity;
            const int l = chains.lastEdge(c)->data.multiplicity;
            ends[i].hasRight = true;
            ends[i].right = chainScoreTerms((int)(total - l), l);
        }
    }
    return ends;
}

// Grows a set of accepted chains outward from the seed, best score first, and returns the indices
// of the rest in ascending order. The vertices' index values are overwritten.
std::vector<uint32_t> selectErrors(const SeqKmerGraph& graph, const EdgeChainList& chains,
                                   const std::vector<ChainEnds>& ends, double rate, double minLod, double minSeedLod,
                                   int maxVariants)
{
    std::vector<uint32_t> errors;
    const size_t n = chains.size();
    if (n == 0) return errors;
    uint64_t nv = 0;
    for (Vertex v : graph.vertices()) v->index = nv++;

    Selection s(chains);
    const ChainScoreRate x(roundedRate(rate));
    s.left.resize(n);
    s.right.resize(n);
    std::vector<std::pair<uint64_t, Selection::Entry>> lefts, rights;
    std::vector<int> seedCount(nv, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const EdgeChain& c = chains[i];
        const Vertex first = s.firstVertex(i);
        const double left = ends[i].hasLeft ? chainLog10Score(ends[i].left, x) : 0;
        const double right = ends[i].hasRight ? chainLog10Score(ends[i].right, x) : 0;
        s.left[i] = left;
        s.right[i] = right;
        // An end at a source or sink scores 0, so it is offered only when minLod is 0 or less.
        if (left >= minLod) lefts.push_back({first->index, {i, left}});
        if (right >= minLod) rights.push_back({c.last->index, {i, right}});
        // Both ends must reach the threshold. A chain that returns to its first vertex counts
        // twice there.
        if (left >= minSeedLod && right >= minSeedLod) {
            ++seedCount[first->index];
            ++seedCount[c.last->index];
        }
    }
    groupByVertex(nv, lefts, s.leftStart, s.leftEntries);
    groupByVertex(nv, rights, s.rightStart, s.rightEntries);
    s.accepted.assign(n, 0);
    s.expanded.assign(nv, 0);
    s.branch.assign(nv, 0);

    // The seed: largest peak, then most edges, then the greater first
    // k-mer, then the earlier chain.
    uint32_t seed = 0;
    int32_t seedPeak = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const EdgeChain& c = chains[i];
        int32_t peak = INT32_MIN;
        for (const Edge* e = chains.begin(c); e != chains.end(c); ++e) peak = std::max(peak, (*e)->data.multiplicity);
        if (i == 0) {
            seedPeak = peak;
            continue;
        }
        const EdgeChain& best = chains[seed];
        bool better = peak > seedPeak;
        if (peak == seedPeak) {
            if (chains.length(c) != chains.length(best))
                better = chains.length(c) > chains.length(best);
            else
                better = compareKmers(s.firstKmer(i), s.firstKmer(seed)) > 0;
        }
        if (better) {
            seed = i;
            seedPeak = peak;
        }
    }
    // Outranks every finite score, so the seed is popped first although the seed vertices are
    // expanded before the loop.
    s.push({seed, DBL_MAX});

    std::vector<Vertex> seeds;
    // Three or more qualifying ends make a vertex a starting point of its own, so the search can
    // begin there as well as at the seed chain.
    for (Vertex v : graph.vertices())
        if (seedCount[v->index] > 2) seeds.push_back(v);
    // Ordering by id makes the pushes independent of the order in which vertices() yields them.
    std::sort(seeds.begin(), seeds.end(), [](Vertex a, Vertex b) { return a->data.id < b->data.id; });
    for (Vertex v : seeds) s.expand(v->index);

    // A negative limit accepts nothing, not even the seed, so every chain is returned.
    if (maxVariants >= 0) {
        int variants = 0;
        while (!s.queue.empty()) {
            const Selection::Entry top = s.pop();
            // The second entry of a chain already accepted through its other end.
            if (s.accepted[top.chain]) continue;
            s.accepted[top.chain] = 1;
            const uint64_t first = s.firstVertex(top.chain)->index, last = chains[top.chain].last->index;
            // The first accepted chain leaving a vertex is free and each further one counts: three
            // from one vertex make two variants.
            if (s.branch[first])
                ++variants;
            else
                s.branch[first] = 1;
            if (!s.expanded[first]) s.expand(first);
            if (!s.expanded[last]) s.expand(last);
            // Tested after accepting, so the chain that exceeds the limit is still kept. With
            // maxVariants 0, the first extra branch is the last chain accepted.
            if (variants > maxVariants) break;
        }
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!s.accepted[i]) errors.push_back(i);
    return errors;
}

}  // namespace

std::vector<uint32_t> SeqKmerGraph::selectErrorChains(const EdgeChainList& chains, double rate, double minLod,
                                                      double minSeedLod, int maxVariants) const
{
    return selectErrors(*this, chains, chainEnds(chains), rate, minLod, minSeedLod, maxVariants);
}

// Selects twice: the first pass, at the initial rate, only serves to estimate the rate for the
// second, whose rejects are removed. The graph is unchanged between the passes, so both share one
// chain list and one set of end terms.
void SeqKmerGraph::adaptivePrune(int maxVariants, double initialErrorRate, double minLod, double minSeedLod)
{
    EdgeChainList chains;
    collectChains(chains);
    const std::vector<ChainEnds> ends = chainEnds(chains);
    const std::vector<uint32_t> first =
        selectErrors(*this, chains, ends, initialErrorRate, minLod, minSeedLod, maxVariants);
    double rate = 0;
    if (!chains.empty()) {
        int64_t rejected = 0, total = 0;
        // A rejected chain contributes its last edge alone, while the total covers all edges of
        // all chains. Rejected last edges of 1 and 2 against a total of 300 give a rate of 0.01.
        for (uint32_t i : first) rejected += chains.lastEdge(chains[i])->data.multiplicity;
        for (Edge e : chains.edges) total += e->data.multiplicity;
        rate = (double)rejected / (double)std::max<int64_t>(1, total);
    }
    const std::vector<uint32_t> second = selectErrors(*this, chains, ends, rate, minLod, minSeedLod, maxVariants);
    for (Edge e : edges()) e->color = COLOR_WHITE;
    for (uint32_t i : second) {
        const EdgeChain& c = chains[i];
        bool hasRef = false;
        for (const Edge* e = chains.begin(c); e != chains.end(c) && !hasRef; ++e) hasRef = (*e)->data.isRef;
        // One reference edge protects the whole chain, whatever its score.
        if (hasRef) continue;
        for (const Edge* e = chains.begin(c); e != chains.end(c); ++e) (*e)->color = COLOR_BLACK;
    }
    removeBlackEdges(*this);
}

}  // namespace GRAPH
