#ifndef ALGO_ASSEMBLER_SEQBASEGRAPH_H
#define ALGO_ASSEMBLER_SEQBASEGRAPH_H

#include <cstdint>
#include <iosfwd>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/MultiSampleEdge.h"

struct KMer;

// Numbers the vertices of every graph that shares it: ids are unique across
// those graphs and increase in creation order.
struct IdFactory {
    int32_t nextId = 0;
    int32_t next() { return nextId++; }
};

namespace GRAPH {

// Scratch colours of the graph passes (white, gray, black).
enum : int { COLOR_WHITE = 0, COLOR_GRAY = 1, COLOR_BLACK = 4 };

// Vertex data of the sequence graph.
struct SeqStringVertex {
    std::string sequence;
    char labelMark = 0;
    bool isRef = false;
    int32_t id = -1;
};

// Vertex data of the k-mer graph; the k-mer belongs to the KMerFactory.
struct MultiSampleKmerVertex {
    const KMer* kmer = nullptr;
    char labelMark = 0;
    bool isRef = false;
    int32_t id = -1;
    int32_t kmerIdx = -1;
};

// An adjacency list: two entries inline, more on the heap. Most vertices of
// assembly graphs have one or two edges each way, so they then cost no
// allocation. Order as a vector's: appended at the end, erased in place.
template <class T>
class AdjList {
public:
    typedef T value_type;
    typedef T* iterator;
    typedef const T* const_iterator;

    AdjList() = default;
    AdjList(const AdjList&) = delete;
    AdjList& operator=(const AdjList&) = delete;
    ~AdjList()
    {
        if (p_ != inline_) ::operator delete(p_);
    }

    T* begin() { return p_; }
    T* end() { return p_ + n_; }
    const T* begin() const { return p_; }
    const T* end() const { return p_ + n_; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T& operator[](size_t i) { return p_[i]; }
    const T& operator[](size_t i) const { return p_[i]; }
    T& front() { return p_[0]; }
    const T& front() const { return p_[0]; }
    T& back() { return p_[n_ - 1]; }
    const T& back() const { return p_[n_ - 1]; }
    void push_back(const T& x)
    {
        if (n_ == cap_) grow();
        p_[n_++] = x;
    }
    T* erase(const T* at)
    {
        T* i = p_ + (at - p_);
        for (T* k = i; k + 1 < end(); ++k) *k = k[1];
        --n_;
        return i;
    }
    explicit operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

private:
    void grow()
    {
        T* q = static_cast<T*>(::operator new(sizeof(T) * cap_ * 2));
        for (uint32_t k = 0; k < n_; ++k) q[k] = p_[k];
        if (p_ != inline_) ::operator delete(p_);
        p_ = q;
        cap_ *= 2;
    }

    T inline_[2];
    T* p_ = inline_;
    uint32_t n_ = 0;
    uint32_t cap_ = 2;
};


// A directed multigraph-free adjacency structure. Vertices and edges live
// in their own nodes, linked in insertion order, so a handle (the node's
// address) stays valid until that vertex or edge is removed. Every vertex
// keeps its out- and in-edges in insertion order; removal keeps the order of
// the rest. The colour and index fields are scratch for graph passes.
template <class V, class E>
class DirectedGraph {
public:
    struct VertexNode;
    struct EdgeNode;
    typedef VertexNode* Vertex;
    typedef EdgeNode* Edge;
    struct Adj {
        Vertex other;
        Edge edge;
    };
    struct VertexNode {
        VertexNode* prev = nullptr;
        VertexNode* next = nullptr;
        int color = COLOR_WHITE;
        uint64_t index = 0;
        V data;
        AdjList<Adj> out;
        AdjList<Adj> in;
    };
    struct EdgeNode {
        EdgeNode* prev = nullptr;
        EdgeNode* next = nullptr;
        Vertex source = nullptr;
        Vertex target = nullptr;
        int color = COLOR_WHITE;
        E data;
    };

    // Walks a node list; the next node is read before the current one is
    // handed out, so the caller may remove the current one.
    template <class Node>
    class NodeRange {
    public:
        class iterator {
        public:
            explicit iterator(Node* n) : cur_(n), next_(n ? n->next : nullptr) {}
            Node* operator*() const { return cur_; }
            iterator& operator++()
            {
                cur_ = next_;
                next_ = cur_ ? cur_->next : nullptr;
                return *this;
            }
            bool operator!=(const iterator& o) const { return cur_ != o.cur_; }
            bool operator==(const iterator& o) const { return cur_ == o.cur_; }

        private:
            Node* cur_;
            Node* next_;
        };
        explicit NodeRange(Node* first) : first_(first) {}
        iterator begin() const { return iterator(first_); }
        iterator end() const { return iterator(nullptr); }

    private:
        Node* first_;
    };

    DirectedGraph() = default;
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    virtual ~DirectedGraph() { clearStorage(); }

    // False for the null handle; otherwise removes the vertex and every edge
    // touching it, in-edges first, then out-edges (a self-loop once), and
    // returns true. Allocates nothing, so passes may remove as they walk.
    virtual bool removeVertex(Vertex v)
    {
        if (!v) return false;
        while (!v->in.empty()) remove_edge(v->in.front().edge);
        while (!v->out.empty()) remove_edge(v->out.front().edge);
        unlinkVertex(v);
        vertexPool_.destroy(v);
        return true;
    }

    static Vertex null_vertex() { return nullptr; }
    Vertex add_vertex(const V& data)
    {
        Vertex v = vertexPool_.make();
        v->data = data;
        v->prev = lastVertex_;
        if (lastVertex_)
            lastVertex_->next = v;
        else
            firstVertex_ = v;
        lastVertex_ = v;
        ++numVertices_;
        return v;
    }
    // Appends an edge u -> v without looking for an existing one.
    Edge add_edge(Vertex u, Vertex v, const E& data)
    {
        Edge e = edgePool_.make();
        e->source = u;
        e->target = v;
        e->data = data;
        e->prev = lastEdge_;
        if (lastEdge_)
            lastEdge_->next = e;
        else
            firstEdge_ = e;
        lastEdge_ = e;
        ++numEdges_;
        u->out.push_back(Adj{v, e});
        v->in.push_back(Adj{u, e});
        return e;
    }
    void remove_edge(Edge e)
    {
        eraseAdj(e->source->out, e);
        eraseAdj(e->target->in, e);
        if (e->prev)
            e->prev->next = e->next;
        else
            firstEdge_ = e->next;
        if (e->next)
            e->next->prev = e->prev;
        else
            lastEdge_ = e->prev;
        --numEdges_;
        edgePool_.destroy(e);
    }
    // The first edge u -> v in u's out-edge order, null when none.
    Edge edge(Vertex u, Vertex v) const
    {
        for (const Adj& a : u->out)
            if (a.other == v) return a.edge;
        return nullptr;
    }

    size_t num_vertices() const { return numVertices_; }
    size_t num_edges() const { return numEdges_; }
    size_t out_degree(Vertex v) const { return v->out.size(); }
    size_t in_degree(Vertex v) const { return v->in.size(); }
    const AdjList<Adj>& out_edges(Vertex v) const { return v->out; }
    const AdjList<Adj>& in_edges(Vertex v) const { return v->in; }
    static Vertex source(Edge e) { return e->source; }
    static Vertex target(Edge e) { return e->target; }
    NodeRange<VertexNode> vertices() const { return NodeRange<VertexNode>(firstVertex_); }
    NodeRange<EdgeNode> edges() const { return NodeRange<EdgeNode>(firstEdge_); }

    V& operator[](Vertex v) { return v->data; }
    const V& operator[](Vertex v) const { return v->data; }
    E& operator[](Edge e) { return e->data; }
    const E& operator[](Edge e) const { return e->data; }

protected:
    void clearStorage()
    {
        for (Edge e = firstEdge_; e;) {
            Edge n = e->next;
            edgePool_.destroy(e);
            e = n;
        }
        for (Vertex v = firstVertex_; v;) {
            Vertex n = v->next;
            vertexPool_.destroy(v);
            v = n;
        }
        firstEdge_ = lastEdge_ = nullptr;
        firstVertex_ = lastVertex_ = nullptr;
        numEdges_ = numVertices_ = 0;
    }

private:
    // Nodes come from blocks of 64 and go back to a free list, so a graph
    // makes one allocation per 64 vertices or edges, not one each.
    template <class Node>
    class NodePool {
    public:
        NodePool() = default;
        NodePool(const NodePool&) = delete;
        NodePool& operator=(const NodePool&) = delete;
        ~NodePool()
        {
            for (void* b : blocks_) ::operator delete(b);
        }
        Node* make()
        {
            void* slot;
            if (free_) {
                slot = free_;
                free_ = free_->next;
            } else {
                if (used_ == kPerBlock) {
                    blocks_.push_back(::operator new(sizeof(Slot) * kPerBlock));
                    used_ = 0;
                }
                slot = static_cast<Slot*>(blocks_.back()) + used_++;
            }
            return new (slot) Node();
        }
        void destroy(Node* n)
        {
            n->~Node();
            Slot* s = reinterpret_cast<Slot*>(n);
            s->next = free_;
            free_ = s;
        }

    private:
        static constexpr size_t kPerBlock = 64;
        union Slot {
            Slot* next;
            alignas(Node) unsigned char bytes[sizeof(Node)];
        };
        std::vector<void*> blocks_;
        size_t used_ = kPerBlock;
        Slot* free_ = nullptr;
    };

    static void eraseAdj(AdjList<Adj>& list, Edge e)
    {
        auto it = list.begin();
        while (it != list.end() && it->edge != e) ++it;
        ASM_ASSERT(it != list.end());
        list.erase(it);
    }
    void unlinkVertex(Vertex v)
    {
        if (v->prev)
            v->prev->next = v->next;
        else
            firstVertex_ = v->next;
        if (v->next)
            v->next->prev = v->prev;
        else
            lastVertex_ = v->prev;
        --numVertices_;
    }

    NodePool<VertexNode> vertexPool_;
    NodePool<EdgeNode> edgePool_;
    Vertex firstVertex_ = nullptr;
    Vertex lastVertex_ = nullptr;
    Edge firstEdge_ = nullptr;
    Edge lastEdge_ = nullptr;
    size_t numVertices_ = 0;
    size_t numEdges_ = 0;
};

// A graph of one k-mer size whose vertices take their ids from a shared
// IdFactory, with its reference ends once known.
template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    typedef DirectedGraph<V, E> Base;
    typedef typename Base::Vertex Vertex;
    typedef typename Base::Edge Edge;
    typedef typename Base::Adj Adj;

    int32_t kmerSize;
    Vertex refSource = nullptr;
    Vertex refSink = nullptr;
    IdFactory* idFactory;

    SeqBaseGraph(int kmerSize, IdFactory& ids) : kmerSize(kmerSize), idFactory(&ids)
    {
        ASM_ASSERT(kmerSize >= 1);
    }
    ~SeqBaseGraph() override {}

    // A new vertex with the factory's next id.
    Vertex createVertex(V data)
    {
        data.id = idFactory->next();
        return this->add_vertex(data);
    }

    // The existing edge u -> v unchanged, or a new copy of e; a new
    // reference edge marks both ends.
    Edge addEdge(Vertex u, Vertex v, const E& e)
    {
        if (Edge old = this->edge(u, v)) return old;
        return appendEdge(u, v, e);
    }
    // The existing edge u -> v reinforced by e (counts added, reference flag
    // or-ed), or a new copy of e as addEdge makes it.
    Edge addOrMergeEdge(Vertex u, Vertex v, const E& e)
    {
        if (Edge old = this->edge(u, v)) {
            (*this)[old].reinforce(e);
            return old;
        }
        return appendEdge(u, v, e);
    }

    // The recorded reference source, else the first vertex in vertex order
    // without a reference in-edge that has a reference out-edge or is the
    // only vertex; null when none.
    Vertex get_ref_source() const
    {
        if (refSource) return refSource;
        for (Vertex v : this->vertices())
            if (!hasRefEdge(v->in) && (hasRefEdge(v->out) || this->num_vertices() == 1)) return v;
        return nullptr;
    }
    Vertex get_ref_sink() const
    {
        if (refSink) return refSink;
        for (Vertex v : this->vertices())
            if (!hasRefEdge(v->out) && (hasRefEdge(v->in) || this->num_vertices() == 1)) return v;
        return nullptr;
    }
    bool isRefSource(Vertex v) const
    {
        if (refSource) return v == refSource;
        return !hasRefEdge(v->in) && (hasRefEdge(v->out) || this->num_vertices() == 1);
    }
    bool isRefSink(Vertex v) const
    {
        if (refSink) return v == refSink;
        return !hasRefEdge(v->out) && (hasRefEdge(v->in) || this->num_vertices() == 1);
    }

    // The graph in DOT: edges in edge order (a reference edge once more in
    // red; 0 < multiplicity < pruneFactor dotted grey), then vertices as
    // labelled boxes; the digraph header and closing brace with writeHeader.
    std::ostream& printGraph(std::ostream& out, int pruneFactor, bool writeHeader) const;

    // Removes, in vertex order, every vertex without edges except the
    // reference source (the recorded one, else a vertex left alone).
    void removeSingletonOrphanVertices();
    // Removes every non-reference edge from which the reference source is
    // reached, or which is reached from the reference sink, through
    // non-reference edges only; then the vertices left without edges. Does
    // nothing when the graph has no reference source or sink.
    void trimNonRefBeyondRefEnds();
    void removeNonRefEnds() { trimNonRefBeyondRefEnds(); }
    // Colours black every vertex reachable from start along the chosen edge
    // directions (start included), every other vertex white.
    void markReachable(Vertex start, bool followIncoming, bool followOutgoing);

protected:
    static bool hasRefEdge(const AdjList<Adj>& list)
    {
        for (const Adj& a : list)
            if (a.edge->data.isRef) return true;
        return false;
    }

private:
    Edge appendEdge(Vertex u, Vertex v, const E& e)
    {
        Edge n = this->add_edge(u, v, e);
        if (e.isRef) {
            (*this)[u].isRef = true;
            (*this)[v].isRef = true;
        }
        return n;
    }
};

class SeqStringGraph : public SeqBaseGraph<SeqStringVertex, SimpleEdge> {
public:
    SeqStringGraph(int kmerSize, IdFactory& ids) : SeqBaseGraph(kmerSize, ids) {}
    ~SeqStringGraph() override {}

    // Releases every vertex and edge; the graph stays usable and empty, its
    // reference ends unset.
    void freeStorage()
    {
        clearStorage();
        refSource = refSink = nullptr;
    }
};

class EdgeChainList;

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    int32_t singleSampleCapacity;
    int32_t refSourceKmerIdx = -1;
    int32_t refSinkKmerIdx = -1;

    SeqKmerGraph(int kmerSize, IdFactory& ids, int singleSampleCapacity)
        : SeqBaseGraph(kmerSize, ids), singleSampleCapacity(singleSampleCapacity)
    {
    }
    ~SeqKmerGraph() override {}

    // A new edge with this graph's per-sample capacity; the caller deletes
    // it after addEdge, which stores its own copy.
    virtual MultiSampleEdge* createEdge(bool isRef, int32_t multiplicity)
    {
        return new MultiSampleEdge(isRef, (size_t)multiplicity, (size_t)singleSampleCapacity);
    }

    // addOrMergeEdge of createEdge(isRef, multiplicity), the new edge's data
    // made in its node rather than copied from a heap temporary.
    Edge addOrMergeNewEdge(Vertex u, Vertex v, bool isRef, int32_t multiplicity)
    {
        if (Edge old = edge(u, v)) {
            MultiSampleEdge& d = (*this)[old];
            d.incMultiplicity((size_t)multiplicity);
            d.isRef = d.isRef || isRef;
            return old;
        }
        Edge n = add_edge(u, v, MultiSampleEdge());
        n->data.init(isRef, (size_t)multiplicity, (size_t)singleSampleCapacity);
        if (isRef) {
            (*this)[u].isRef = true;
            (*this)[v].isRef = true;
        }
        return n;
    }

    // The DOT form of the builder's dumps (no dotted edges, with header).
    void printGraph(std::ostream& out) const { SeqBaseGraph::printGraph(out, 0, true); }
    using SeqBaseGraph::printGraph;

    // A sequence graph with one vertex per k-mer vertex (a source keeps its
    // whole k-mer, every other vertex its last base) numbered by ids, and
    // every edge carried over, equal pairs merged. Owned by the caller.
    SeqStringGraph* toSequenceGraph(IdFactory& ids) const;

    // Chains: runs of edges through vertices with one way in and one way
    // out, collected from the sources outward (appended to out). Edges that
    // only cycles reach belong to no chain.
    void collectChains(EdgeChainList& out) const;
    // Removes the edges of every chain none of whose edges has a pruning
    // multiplicity of at least pruneFactor or is a reference edge, then the
    // vertices left without edges (not the reference source).
    void pruneLowWeightChains(int pruneFactor);
    // Colours black the edges of every chain, cut at branch points and at
    // the reference source, that has an edge with a pruning multiplicity of
    // at least pruneFactor or a reference edge; other colours stay.
    void markSupportedChains(int pruneFactor);
    // Removes the chains that a likelihood selection, grown from the best
    // supported chain and repeated with the error rate it estimates, does
    // not accept, unless they carry a reference edge; then the vertices
    // left without edges. A negative maxVariants accepts nothing.
    void adaptivePrune(int maxVariants, double initialErrorRate, double minLod, double minSeedLod);
    // The chains of the list (indices, list order) that the selection at
    // this error rate does not accept.
    std::vector<uint32_t> selectErrorChains(const EdgeChainList& chains, double rate, double minLod,
                                            double minSeedLod, int maxVariants) const;
    // Depth-first visit from start over out-edges that leaves the vertices
    // it reaches black and sets found on a back edge (a self-loop included).
    // The caller whitens every vertex first and starts it from every vertex
    // still white.
    void cycleVisit(Vertex start, bool& found);
    // True when the graph has a cycle; vertex colours are overwritten.
    bool hasCycle();

    // The names other callers know these passes by.
    void findCycleFrom(Vertex start, bool& found) { cycleVisit(start, found); }
    void pruneChains(int pruneFactor) { pruneLowWeightChains(pruneFactor); }
    void pruneLowWeightChains(int pruneFactor, int* /*unused counter*/) { markSupportedChains(pruneFactor); }
    void pruneChainsAdaptively(int maxVariants, double errorRate, double logOdds, double seedLogOdds)
    {
        adaptivePrune(maxVariants, errorRate, logOdds, seedLogOdds);
    }
};

// DOT node name: "SV_"/"MV_", the id, "_", the whole sequence or k-mer.
std::string vertexDotName(const SeqStringVertex& v);
std::string vertexDotName(const MultiSampleKmerVertex& v);
// The k-mer's bases as text.
std::string kmerText(const KMer* kmer);

}  // namespace GRAPH

#endif
