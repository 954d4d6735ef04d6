/*
 * Rewrites small neighbourhoods of a sequence graph so that shared bases get vertices of their own
 * or identical predecessors become one. Diamonds and tails go through SplitSharedSequence: its
 * constructor finds the shared ends, split() builds the replacement in a scratch graph, and
 * update() then moves it into the outer graph, so the calls must come in that order.
 * SplitCommonSuffix::split and mergeCommonSuffix work on the graph directly and add the new
 * vertices and edges before they remove the old ones. A rewrite that returns false has left
 * vertices and edges as they were, though it may have used up ids.
 */
#include "algo/assembler/SharedSequenceTransforms.h"

#include <algorithm>

#include "algo/assembler/AssemblerAssert.h"

namespace GRAPH {

namespace {

typedef SeqStringGraph::Edge SeqEdge;
typedef SeqStringGraph::Adj SeqAdj;

SeqVertex newVertex(SeqStringGraph& g, std::string sequence)
{
    SeqStringVertex d;
    d.sequence = std::move(sequence);
    return g.createVertex(std::move(d));
}

// A vertex of another graph appended with its bases, mark and id.
SeqVertex copyVertex(SeqStringGraph& g, const SeqStringVertex& from)
{
    SeqStringVertex d;
    d.sequence = from.sequence;
    d.labelMark = from.labelMark;
    d.id = from.id;
    // add_vertex rather than newVertex, so the copy keeps the id it drew in the split graph and no
    // second id is used up.
    return g.add_vertex(d);
}

// Goes through add-or-merge, so a second call for the same pair of vertices folds into the
// existing edge instead of adding a parallel one.
void merge(SeqStringGraph& g, SeqVertex u, SeqVertex v, int32_t m, bool ref)
{
    g.addOrMergeEdge(u, v, SimpleEdge(ref, m));
}

// The single edge's values, else none with the vertex's reference mark.
SimpleEdge soleEdgeOr(const SeqStringGraph& g, SeqVertex v, const AdjList<SeqAdj>& list)
{
    if (list.size() == 1) return SimpleEdge(g[list[0].edge].isRef, g[list[0].edge].multiplicity);
    // A tail has no outgoing edge, so its link to the suffix vertex gets multiplicity 0 and is a
    // reference edge exactly when the tail itself is marked as reference.
    return SimpleEdge(g[v].isRef, 0);
}

bool anyRef(const SeqStringGraph& g, const AdjList<SeqAdj>& list)
{
    for (const SeqAdj& a : list)
        if (g[a.edge].isRef) return true;
    return false;
}

// Accepts top only when every child has top as its sole predecessor and all edges out of the
// children end in one common bottom vertex.
bool mergeDiamond(SeqStringGraph& g, SeqVertex top)
{
    if (g.out_degree(top) < 2) return false;
    std::vector<SeqVertex> middles;
    middles.reserve(g.out_degree(top));
    for (const SeqAdj& a : g.out_edges(top)) middles.push_back(a.other);
    SeqVertex bottom = nullptr;
    for (SeqVertex m : middles) {
        if (g.out_degree(m) == 0 || g.in_degree(m) != 1) return false;
        for (const SeqAdj& a : g.out_edges(m)) {
            if (!bottom) bottom = a.other;
            if (a.other != bottom) return false;
        }
    }
    // All the middles lead to bottom, so a larger in-degree means that bottom is also entered from
    // outside the diamond.
    if (g.in_degree(bottom) != middles.size()) return false;
    SplitSharedSequence s(g, middles);
    if (s.prefix.empty() && s.suffix.empty()) {
        // A refused diamond still uses up the ids of its prefix and suffix.
        g.idFactory->next();
        g.idFactory->next();
        return false;
    }
    s.split();
    s.update(top, bottom);
    return true;
}

}  // namespace

SplitSharedSequence::SplitSharedSequence(SeqStringGraph& graph, const std::vector<Vertex>& toSplitsArg)
    : graph(graph), toSplits(toSplitsArg)
{
    ASM_ASSERT(toSplitsArg.size() >= 2);
    // Computed here so that callers can look at prefix and suffix and turn the split down before
    // any vertex is made.
    commonPrefixAndSuffix(graph, toSplits, prefix, suffix);
}

SplitSharedSequence::~SplitSharedSequence() {}

void SplitSharedSequence::split()
{
    newMiddles.clear();
    splitGraph.reset();
    // Sharing the outer graph's id factory lets update() carry the ids over without clashing with
    // vertices already there.
    splitGraph.reset(new SeqStringGraph(graph.kmerSize, *graph.idFactory));
    SeqStringGraph& sg = *splitGraph;
    // Both end vertices are made even when their sequence is empty; update() decides whether they
    // reach the outer graph.
    prefixVertex = newVertex(sg, prefix);
    suffixVertex = newVertex(sg, suffix);
    for (Vertex mid : toSplits) {
        const SimpleEdge toMid = soleEdgeOr(graph, mid, graph.in_edges(mid));
        const SimpleEdge fromMid = soleEdgeOr(graph, mid, graph.out_edges(mid));
        const std::string& seq = graph[mid].sequence;
        // The shared ends never overlap in the shortest vertex, so rest is not negative. For AT
        // and ACGT the prefix is A and the suffix T, which leaves 0 bases of the first and CG of
        // the second.
        const int64_t rest = (int64_t)seq.size() - (int64_t)prefix.size() - (int64_t)suffix.size();
        if (rest > 0) {
            Vertex m = newVertex(sg, seq.substr(prefix.size(), (size_t)rest));
            newMiddles.push_back(m);
            merge(sg, prefixVertex, m, toMid.multiplicity, toMid.isRef);
            merge(sg, m, suffixVertex, fromMid.multiplicity, fromMid.isRef);
        } else {
            // Nothing is left between the shared ends, so the way in and the way out become one
            // edge carrying both multiplicities: 3 in and 2 out give 5.
            merge(sg, prefixVertex, suffixVertex, toMid.multiplicity + fromMid.multiplicity,
                  toMid.isRef || fromMid.isRef);
        }
    }
}

void SplitSharedSequence::update(Vertex top, Vertex bot)
{
    ASM_ASSERT(splitGraph != nullptr);
    const SeqStringGraph& sg = *splitGraph;
    // The split graph holds its own copies of the bases, so the old vertices can go first. From
    // here on the entries of toSplits must not be used to reach the graph.
    for (Vertex v : toSplits) graph.removeVertex(v);
    // Split-graph vertex -> its outer copy; the middles are few.
    std::vector<std::pair<Vertex, Vertex>> copies;
    copies.reserve(newMiddles.size());
    for (Vertex m : newMiddles) copies.emplace_back(m, copyVertex(graph, sg[m]));
    auto copyOf = [&](Vertex m) {
        for (const auto& c : copies)
            if (c.first == m) return c.second;
        ASM_ASSERT(!"a split vertex without its copy");
        return Vertex();
    };
    // True when every alternative was used up by the shared ends, leaving a single direct edge and
    // no middles.
    const bool hasOnly = sg.edge(prefixVertex, suffixVertex) != nullptr && sg.out_degree(prefixVertex) == 1;
    // An empty prefix normally needs no vertex because the middles hang directly below top.
    // Without a top they still need a common start, unless there are no middles at all. The suffix
    // follows the same rule with bot.
    const bool needPrefix = !prefix.empty() || (!top && !hasOnly);
    const bool needSuffix = !suffix.empty() || (!bot && !hasOnly);
    Vertex topConnect = top, botConnect = bot;
    if (needPrefix) {
        topConnect = copyVertex(graph, sg[prefixVertex]);
        if (top) merge(graph, top, topConnect, 1, anyRef(sg, sg.out_edges(prefixVertex)));
    }
    if (needSuffix) {
        botConnect = copyVertex(graph, sg[suffixVertex]);
        if (bot) merge(graph, botConnect, bot, 1, anyRef(sg, sg.in_edges(suffixVertex)));
    }
    // topConnect is null only when there is no top, the prefix is empty and no middles exist; the
    // suffix vertex then stands alone at that end.
    if (topConnect)
        for (const SeqAdj& a : sg.out_edges(prefixVertex)) {
            const SimpleEdge& e = sg[a.edge];
            if (a.other == suffixVertex) {
                if (botConnect) merge(graph, topConnect, botConnect, e.multiplicity, e.isRef);
            } else {
                merge(graph, topConnect, copyOf(a.other), e.multiplicity, e.isRef);
            }
        }
    if (botConnect)
        for (const SeqAdj& a : sg.in_edges(suffixVertex)) {
            // The direct prefix-to-suffix edge was already added by the loop over the prefix's
            // edges; taking it again would merge its multiplicity in twice.
            if (a.other == prefixVertex) continue;
            const SimpleEdge& e = sg[a.edge];
            merge(graph, copyOf(a.other), botConnect, e.multiplicity, e.isRef);
        }
}

void commonPrefixAndSuffix(const SeqStringGraph& graph, const std::vector<SeqVertex>& vertices, std::string& prefix,
                           std::string& suffix)
{
    prefix.clear();
    suffix.clear();
    if (vertices.empty()) return;
    size_t m = graph[vertices[0]].sequence.size();
    for (SeqVertex v : vertices) m = std::min(m, graph[v].sequence.size());
    const std::string& first = graph[vertices[0]].sequence;
    size_t p = 0;
    for (; p < m; ++p) {
        bool same = true;
        for (SeqVertex v : vertices)
            if (graph[v].sequence[p] != first[p]) {
                same = false;
                break;
            }
        if (!same) break;
    }
    size_t s = 0;
    // The bound m - p keeps the suffix out of bases the prefix has taken in the shortest vertex.
    // For AA and AAA the prefix is AA, so p = 2, m - p = 0 and the suffix stays empty.
    for (; s < m - p; ++s) {
        const char b = first[first.size() - 1 - s];
        bool same = true;
        for (SeqVertex v : vertices) {
            const std::string& q = graph[v].sequence;
            if (q[q.size() - 1 - s] != b) {
                same = false;
                break;
            }
        }
        if (!same) break;
    }
    prefix.assign(first, 0, p);
    suffix.assign(first, first.size() - s, s);
}

bool mergeDiamonds(SeqStringGraph& graph)
{
    // A true result makes scanVertices leave its loop and start over, which is needed because the
    // rewrite has changed the vertex list being walked.
    return scanVertices(graph, [&](SeqVertex top) { return mergeDiamond(graph, top); });
}

bool mergeTails(SeqStringGraph& graph, SeqVertex top)
{
    if (graph.out_degree(top) < 2) return false;
    std::vector<SeqVertex> tails;
    tails.reserve(graph.out_degree(top));
    for (const SeqAdj& a : graph.out_edges(top)) {
        // One child that leads on, or that is also entered from elsewhere, rules out the whole
        // set. A refusal here or below uses up no ids, unlike a refused diamond.
        if (graph.out_degree(a.other) != 0 || graph.in_degree(a.other) > 1) return false;
        tails.push_back(a.other);
    }
    SplitSharedSequence s(graph, tails);
    // Short shared ends are left alone: folding them would gain little and
    // split the tails' support.
    if (s.prefix.size() < 10 && s.suffix.size() < 10) return false;
    s.split();
    s.update(top, nullptr);
    return true;
}

bool SplitCommonSuffix::split(SeqStringGraph& graph, SeqVertex v)
{
    ASM_ASSERT(v != graph.null_vertex());
    if (graph.in_degree(v) < 2) return false;
    std::vector<SeqVertex> toSplit;
    toSplit.reserve(graph.in_degree(v));
    for (const SeqAdj& a : graph.in_edges(v)) toSplit.push_back(a.other);
    for (SeqVertex m : toSplit) {
        // Each predecessor is about to be replaced, so it may lead nowhere but to v. The loop
        // below also refuses a v that leads straight back into one of them.
        if (m == v || graph.out_degree(m) != 1 || graph.out_edges(m)[0].other != v) return false;
        for (const SeqAdj& a : graph.out_edges(v))
            if (a.other == m) return false;
    }
    const std::string& first = graph[toSplit[0]].sequence;
    size_t m = first.size();
    for (SeqVertex p : toSplit) m = std::min(m, graph[p].sequence.size());
    size_t len = 0;
    for (; len < m; ++len) {
        const char b = first[first.size() - 1 - len];
        bool same = true;
        for (SeqVertex p : toSplit) {
            const std::string& q = graph[p].sequence;
            if (q[q.size() - 1 - len] != b) {
                same = false;
                break;
            }
        }
        if (!same) break;
    }
    // The template vertex of the suffix takes its id whether or not the split
    // goes ahead, which keeps the numbering of later vertices fixed.
    graph.idFactory->next();
    if (len == 0) return false;
    // A reference source that consists of nothing but the suffix blocks the split; the search
    // stops at the first reference source found.
    for (SeqVertex p : toSplit)
        if (graph.isRefSource(p)) {
            if (graph[p].sequence.size() == len) return false;
            break;
        }
    // If every predecessor is just the suffix, the split would swap them for equal copies.
    // Reporting that as a change would keep a caller that repeats until nothing changes running
    // forever.
    bool allSuffix = true;
    for (SeqVertex p : toSplit)
        if (graph[p].sequence.size() != len) allSuffix = false;
    if (allSuffix) return false;

    const std::string suffix = first.substr(first.size() - len);
    std::vector<SeqEdge> doomed;
    for (SeqVertex mid : toSplit) {
        // Predecessors GAT and CAT share AT and become G -> AT -> v and C -> AT -> v, with a
        // separate AT for each. The edge into v keeps the old multiplicity, while the new inner
        // edge gets 1.
        SeqVertex suffixCopy = newVertex(graph, suffix);
        const SeqEdge out = graph.out_edges(mid)[0].edge;
        const int32_t outM = graph[out].multiplicity;
        const bool outR = graph[out].isRef;
        SeqVertex incoming = suffixCopy;
        const std::string& seq = graph[mid].sequence;
        // A predecessor equal to the suffix has no remainder, so its incoming edges go straight to
        // the suffix copy. Its old outgoing edge disappears with the vertex.
        if (seq.size() > len) {
            incoming = newVertex(graph, seq.substr(0, seq.size() - len));
            merge(graph, incoming, suffixCopy, 1, outR);
            doomed.push_back(out);
        }
        merge(graph, suffixCopy, v, outM, outR);
        const std::vector<SeqAdj> ins(graph.in_edges(mid));
        for (const SeqAdj& a : ins) {
            merge(graph, a.other, incoming, graph[a.edge].multiplicity, graph[a.edge].isRef);
            doomed.push_back(a.edge);
        }
    }
    // These edges touch the vertices removed next, so they are taken out while both ends still
    // exist.
    for (SeqEdge e : doomed) graph.remove_edge(e);
    for (SeqVertex p : toSplit) graph.removeVertex(p);
    return true;
}

bool canMergeCommonSuffix(const SeqStringGraph& graph, SeqVertex v, const std::vector<SeqVertex>& prevs)
{
    if (prevs.empty()) return false;
    const std::string& seq = graph[prevs[0]].sequence;
    for (SeqVertex p : prevs) {
        // A predecessor without incoming edges is refused, so a source is never folded away. A
        // single predecessor can pass, in which case the merge simply joins it to v.
        if (graph[p].sequence != seq || graph.out_degree(p) != 1 || graph.out_edges(p)[0].other != v ||
            graph.in_degree(p) == 0)
            return false;
        // A loop through v (v among its own predecessors, or v leading back
        // into one) would be cut open by the merge and v removed twice.
        if (p == v) return false;
        for (const SeqAdj& a : graph.in_edges(p))
            if (a.other == v) return false;
    }
    return true;
}

bool mergeCommonSuffix(SeqStringGraph& graph, SeqVertex v)
{
    // Most vertices fail on their first predecessor; they need no list.
    const auto& ins0 = graph.in_edges(v);
    if (ins0.empty() || graph.out_degree(ins0[0].other) != 1 || graph.in_degree(ins0[0].other) == 0) return false;
    std::vector<SeqVertex> prevs;
    prevs.reserve(graph.in_degree(v));
    for (const SeqAdj& a : graph.in_edges(v)) prevs.push_back(a.other);
    if (!canMergeCommonSuffix(graph, v, prevs)) return false;
    // Two predecessors AC before v = GT become one vertex ACGT, which takes over the incoming
    // edges of both and the outgoing edges of v.
    SeqVertex joined = newVertex(graph, graph[prevs[0]].sequence + graph[v].sequence);
    std::vector<SeqEdge> doomed;
    for (SeqVertex p : prevs) {
        const std::vector<SeqAdj> ins(graph.in_edges(p));
        for (const SeqAdj& a : ins) {
            // An ancestor that led to several of the predecessors ends up with one edge to joined,
            // since repeated additions merge.
            merge(graph, a.other, joined, graph[a.edge].multiplicity, graph[a.edge].isRef);
            doomed.push_back(a.edge);
        }
    }
    const std::vector<SeqAdj> outs(graph.out_edges(v));
    for (const SeqAdj& a : outs) merge(graph, joined, a.other, graph[a.edge].multiplicity, graph[a.edge].isRef);
    for (SeqEdge e : doomed) graph.remove_edge(e);
    for (SeqVertex p : prevs) graph.removeVertex(p);
    graph.removeVertex(v);
    return true;
}

}  // namespace GRAPH
