#include "algo/assembler/SeqGraphPaths.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace GRAPH {

namespace {

typedef SeqStringGraph::Vertex Vertex;

struct Candidate {
    bool isRef;
    double edgeLogWeight;
    const std::vector<HaplotypeInfo>* list;
    size_t pos;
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
    }

    std::vector<HaplotypeInfo>& list(Vertex v) { return lists_[(size_t)g_[v].id]; }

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

private:
    void finish(Vertex v)
    {
        std::vector<HaplotypeInfo>& mine = list(v);
        const std::string& seq = g_[v].sequence;
        if (g_.out_degree(v) == 0) {
            if (v == end_) {
                HaplotypeInfo h;
                h.bases = seq;
                h.isRef = true;
                mine.push_back(std::move(h));
            }
            return;
        }
        heap_.clear();
        double sum = 0;
        size_t total = 0;
        std::vector<Candidate> cands;
        for (const auto& a : g_.out_edges(v)) {
            const std::vector<HaplotypeInfo>& tl = list(a.other);
            if (tl.empty()) continue;
            const int32_t m = g_[a.edge].multiplicity;
            const double w = m >= 1 ? (double)m : 0.5;
            sum += w;
            total += tl.size();
            cands.push_back(Candidate{g_[a.edge].isRef, log10(w), &tl, 0, log10(w) + tl[0].score});
        }
        const double norm = log10(sum);
        for (Candidate& c : cands) {
            c.edgeLogWeight -= norm;
            c.score -= norm;
            heap_.push(c);
        }
        const size_t n = std::min((size_t)maxPaths_, total);
        mine.reserve(n);
        for (size_t i = 0; i < n && !heap_.empty(); ++i) {
            Candidate c = heap_.pop();
            const HaplotypeInfo& next = (*c.list)[c.pos];
            HaplotypeInfo h;
            h.score = c.edgeLogWeight + next.score;
            h.bases.reserve(seq.size() + next.bases.size());
            h.bases = seq;
            h.bases += next.bases;
            h.isRef = c.isRef && next.isRef;
            mine.push_back(std::move(h));
            if (++c.pos < c.list->size()) {
                c.score = c.edgeLogWeight + (*c.list)[c.pos].score;
                heap_.push(c);
            }
        }
    }

    void trace(Vertex v, const std::vector<int32_t>& oldIds) const
    {
        const size_t id = (size_t)g_[v].id;
        fprintf(stderr, "id %zu %d\n", id, oldIds[id]);
        const std::vector<HaplotypeInfo>& l = lists_[id];
        for (size_t i = 0; i < l.size(); ++i) {
            char buf[1024];
            snprintf(buf, sizeof buf, "bases=%s,%s%s%s,score=%d*.00000001", l[i].bases.c_str(), l[i].isRef ? "R" : "",
                     l[i].is_start ? "S" : "", l[i].is_end ? "E" : "", (int)llround(l[i].score * 1e8));
            fprintf(stderr, "%zu %s\n", i, buf);
        }
    }

    const SeqStringGraph& g_;
    const int maxPaths_;
    const Vertex end_;
    const bool debug_;
    std::vector<std::vector<HaplotypeInfo>> lists_;
    std::vector<char> done_;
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
    out.swap(e.list(start));
}

}  // namespace GRAPH
