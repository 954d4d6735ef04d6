#include "algo/assembler/SeqGraphPaths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

namespace GRAPH {

namespace {

typedef SeqStringGraph::Vertex Vertex;

// One completion of a vertex: its score and reference flag, and where it
// goes on (the successor's dense id and the position in its list; -1 at
// the end vertex). Bases are spelled out only for the records handed out,
// so a vertex's list costs no string copies.
struct Rec {
    double score;
    bool isRef;
    int32_t next;
    int32_t nextPos;
};

struct Candidate {
    bool isRef;
    double edgeLogWeight;
    int32_t list;
    int32_t pos;
    double score;
};

// A max-heap on the score in units of 1e-8, so scores closer than that tie
// and ties keep the order the heap steps give them.
class CandidateHeap {
public:
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    void push(const Candidate& c)
    {
        items_.push_back(Item{key(c.score), c});
        size_t i = items_.size() - 1;
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (!(items_[parent].key < items_[i].key)) break;
            std::swap(items_[parent], items_[i]);
            i = parent;
        }
    }
    Candidate pop()
    {
        const Candidate top = items_[0].c;
        items_[0] = items_.back();
        items_.pop_back();
        const size_t n = items_.size();
        size_t i = 0;
        for (;;) {
            const size_t l = 2 * i + 1, r = l + 1;
            if (l >= n) break;
            const size_t child = r < n && items_[r].key > items_[l].key ? r : l;
            if (items_[i].key >= items_[child].key) break;
            std::swap(items_[i], items_[child]);
            i = child;
        }
        return top;
    }

private:
    static int64_t key(double score) { return llround(score * 1e8); }
    struct Item {
        int64_t key;
        Candidate c;
    };
    std::vector<Item> items_;
};

class PathEnumerator {
public:
    PathEnumerator(const SeqStringGraph& g, int maxPaths, Vertex end, bool debug)
        : g_(g), maxPaths_(maxPaths), end_(end), debug_(debug), lists_(g.num_vertices()), done_(g.num_vertices())
    {
        byId_.reserve(g.num_vertices());
        for (Vertex v : g.vertices()) byId_.push_back(v);
    }

    // The iterative form of the recursive walk: a vertex is finished once
    // every successor is, and a successor met again while still open (a
    // cycle) contributes its list as it stands then, which is empty.
    void enumerate(Vertex start, const std::vector<int32_t>& oldIds)
    {
        struct Frame {
            Vertex v;
            size_t next;
        };
        std::vector<Frame> stack{{start, 0}};
        done_[(size_t)g_[start].id] = 1;
        while (!stack.empty()) {
            Frame& f = stack.back();
            const auto& outs = g_.out_edges(f.v);
            if (f.next < outs.size()) {
                const Vertex t = outs[f.next++].other;
                if (!done_[(size_t)g_[t].id]) {
                    done_[(size_t)g_[t].id] = 1;
                    stack.push_back(Frame{t, 0});
                }
                continue;
            }
            finish(f.v);
            if (debug_) trace(f.v, oldIds);
            stack.pop_back();
        }
    }

    // The records of v with their bases spelled out.
    void take(Vertex v, std::vector<HaplotypeInfo>& out) const
    {
        const std::vector<Rec>& l = lists_[(size_t)g_[v].id];
        out.resize(l.size());
        for (size_t i = 0; i < l.size(); ++i) {
            out[i].score = l[i].score;
            out[i].isRef = l[i].isRef;
            spell(g_[v].id, (int32_t)i, out[i].bases);
        }
    }

private:
    void spell(int32_t v, int32_t pos, std::string& bases) const
    {
        size_t n = 0;
        for (int32_t u = v, p = pos; u >= 0;) {
            n += g_[byId_[(size_t)u]].sequence.size();
            const Rec& r = lists_[(size_t)u][(size_t)p];
            u = r.next;
            p = r.nextPos;
        }
        bases.clear();
        bases.reserve(n);
        for (int32_t u = v, p = pos; u >= 0;) {
            bases += g_[byId_[(size_t)u]].sequence;
            const Rec& r = lists_[(size_t)u][(size_t)p];
            u = r.next;
            p = r.nextPos;
        }
    }

    void finish(Vertex v)
    {
        std::vector<Rec>& mine = lists_[(size_t)g_[v].id];
        if (g_.out_degree(v) == 0) {
            if (v == end_) mine.push_back(Rec{0, true, -1, -1});
            return;
        }
        heap_.clear();
        cands_.clear();
        double sum = 0;
        size_t total = 0;
        for (const auto& a : g_.out_edges(v)) {
            const int32_t t = g_[a.other].id;
            const std::vector<Rec>& tl = lists_[(size_t)t];
            if (tl.empty()) continue;
            const int32_t m = g_[a.edge].multiplicity;
            const double w = m >= 1 ? (double)m : 0.5;
            sum += w;
            total += tl.size();
            cands_.push_back(Candidate{g_[a.edge].isRef, log10(w), t, 0, log10(w) + tl[0].score});
        }
        const double norm = log10(sum);
        const size_t n = std::min((size_t)maxPaths_, total);
        mine.reserve(n);
        if (cands_.size() == 1) {
            // A single successor list comes out in its own order.
            const Candidate& c = cands_[0];
            const double shift = c.edgeLogWeight - norm;
            const std::vector<Rec>& tl = lists_[(size_t)c.list];
            for (size_t i = 0; i < n; ++i)
                mine.push_back(Rec{shift + tl[i].score, c.isRef && tl[i].isRef, c.list, (int32_t)i});
            return;
        }
        for (Candidate& c : cands_) {
            c.edgeLogWeight -= norm;
            c.score -= norm;
            heap_.push(c);
        }
        for (size_t i = 0; i < n && !heap_.empty(); ++i) {
            Candidate c = heap_.pop();
            const std::vector<Rec>& tl = lists_[(size_t)c.list];
            const Rec& next = tl[(size_t)c.pos];
            mine.push_back(Rec{c.edgeLogWeight + next.score, c.isRef && next.isRef, c.list, c.pos});
            if ((size_t)++c.pos < tl.size()) {
                c.score = c.edgeLogWeight + tl[(size_t)c.pos].score;
                heap_.push(c);
            }
        }
    }

    void trace(Vertex v, const std::vector<int32_t>& oldIds) const
    {
        const size_t id = (size_t)g_[v].id;
        fprintf(stderr, "id %zu %d\n", id, oldIds[id]);
        const std::vector<Rec>& l = lists_[id];
        std::string bases;
        for (size_t i = 0; i < l.size(); ++i) {
            spell((int32_t)id, (int32_t)i, bases);
            char buf[1024];
            // Records of this walk are always anchored at both ends.
            snprintf(buf, sizeof buf, "bases=%s,%sSE,score=%d*.00000001", bases.c_str(), l[i].isRef ? "R" : "",
                     (int)llround(l[i].score * 1e8));
            fprintf(stderr, "%zu %s\n", i, buf);
        }
    }

    const SeqStringGraph& g_;
    const int maxPaths_;
    const Vertex end_;
    const bool debug_;
    std::vector<std::vector<Rec>> lists_;
    std::vector<char> done_;
    std::vector<Vertex> byId_;
    std::vector<Candidate> cands_;
    CandidateHeap heap_;
};

}  // namespace

void enumerateSeqGraphPaths(SeqStringGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out, bool debug)
{
    out.clear();
    std::vector<int32_t> oldIds;
    oldIds.reserve(graph.num_vertices());
    int32_t id = 0;
    for (Vertex v : graph.vertices()) {
        oldIds.push_back(graph[v].id);
        graph[v].id = id++;
    }
    const Vertex start = graph.get_ref_source();
    // Without a reference source there is nothing anchored to enumerate.
    if (!start || maxPaths <= 0) return;
    PathEnumerator e(graph, maxPaths, graph.get_ref_sink(), debug);
    e.enumerate(start, oldIds);
    e.take(start, out);
}

}  // namespace GRAPH
