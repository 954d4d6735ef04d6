/*
 * Turns the read threads of a region into two haplotypes by way of a feature graph. initFtGraph
 * builds the graph, indexReadFeatures lists where each feature occurs in the threads, and
 * splitByReadThread uses both to duplicate shared chains so that each copy joins neighbours that
 * reads link. callDipoldyByDP then walks the sites in order and keeps, per pair of vertices, the
 * best pair of paths and the threads that fit them. The graph has to exist before the split and
 * the path search, and the index before the split.
 */
#include "algo/phaser/FeatureThreadGraphSplit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <queue>

#include "base/TimerStats.h"

#include "algo/phaser/PhaseBlock.h"

namespace PHASER {

// Features and threads are kept as pointers to the caller's vectors, so both have to outlive this
// object and stay unchanged once the graph and index are built.
FeatureThreadGraphSplit::FeatureThreadGraphSplit(const std::vector<Feature>* f, const std::vector<FeatureThread>* t,
                                                 int factor, double ratio, bool dot, const std::string& n)
    : features(f), threads(t), pruneFactor(factor), pruneRatio(ratio), dotOutput(dot), name(n) {}

FeatureThreadGraphSplit::~FeatureThreadGraphSplit() = default;

// Meant to run once, which the assert checks. A thread adds an edge only between two adjacent
// determined features: alleles 1, -1, 0 add none, while 1, 0, 0 add two.
void FeatureThreadGraphSplit::initFtGraph() {
    PHASER_ASSERT(graph == nullptr);
    graph.reset(new FeatureThreadGraph);
    std::map<Feature, FeatureThreadGraph::Vertex> vertexOf;
    for (const Feature& f : *features)
        if (f.allele >= 0) vertexOf[f] = graph->addNode(f);
    for (const FeatureThread& t : *threads) {
        const std::vector<Feature>& fs = t.features;
        for (size_t j = 0; j + 1 < fs.size(); ++j) {
            if (fs[j].allele < 0 || fs[j + 1].allele < 0) continue;
            const auto a = vertexOf.find(fs[j]), b = vertexOf.find(fs[j + 1]);
            if (a != vertexOf.end() && b != vertexOf.end()) graph->addEdge(a->second, b->second, 1);
        }
    }
}

void FeatureThreadGraphSplit::writeDot(std::ostream& out) const {
    if (!dotOutput || !graph) return;
    char line[160];
    out << "digraph FeatureThread{\n";
    const std::vector<Feature>& vf = graph->v2features;
    for (size_t i = 0; i < vf.size(); ++i) {
        snprintf(line, sizeof line, "\tV%d [%s label=\"V%d_%d_%d\"];\n", int(i), vf[i].allele == 0 ? "shape=box" : "",
                 int(i), vf[i].locus, vf[i].allele);
        out << line;
    }
    for (const FeatureThreadGraph::Edge& e : graph->edges()) {
        const bool ref = vf[e.source].allele == 0 && vf[e.target].allele == 0;
        snprintf(line, sizeof line, "\tV%d -> V%d [color=%s label=\"%d\"];\n", int(e.source), int(e.target),
                 ref ? "red" : "blue", e.count);
        out << line;
    }
    out << "}";
}

// Inverts the threads into (thread, position) pairs per feature, so that counting visits just the
// reads that carry a chain's first feature. Thread features missing from the feature list are
// passed over.
void FeatureThreadGraphSplit::indexReadFeatures() {
    featureIndex.clear();
    for (size_t i = 0; i < features->size(); ++i) featureIndex[(*features)[i]] = int32_t(i);
    featureOccurrences.assign(features->size(), {});
    for (size_t t = 0; t < threads->size(); ++t) {
        const std::vector<Feature>& fs = (*threads)[t].features;
        for (size_t j = 0; j < fs.size(); ++j) {
            const auto it = featureIndex.find(fs[j]);
            if (it != featureIndex.end()) featureOccurrences[size_t(it->second)].emplace_back(int32_t(t), int32_t(j));
        }
    }
}

// Finds which neighbours of v the thread goes on to at pos. Splitting leaves several vertices with
// one feature, so more than one can fit; each candidate then keeps the vertices reachable along
// the thread and drops out when none is left. The first member of a result is the neighbour's
// position in the edge list, which the caller uses as a matrix index. A sole candidate is not
// checked further.
void FeatureThreadGraphSplit::match(Vertex v, const FeatureThread& thread, int pos, bool forward,
                                    MatchList& result) const {
    const std::vector<Feature>& r = thread.features;
    PHASER_ASSERT((pos >= 0) && (pos < (int)r.size()));
    const std::vector<Feature>& vf = graph->v2features;
    result.clear();
    std::vector<Vertex> ends;
    if (forward)
        graph->outEdges(v, ends);
    else
        graph->inEdges(v, ends);
    for (size_t e = 0; e < ends.size(); ++e)
        if (vf[ends[e]] == r[size_t(pos)]) result.emplace_back(int(e), std::vector<Vertex>{ends[e]});
    const int step = forward ? 1 : -1;
    std::set<Vertex> next;
    for (int q = pos + step; q >= 0 && q < int(r.size()) && result.size() >= 2; q += step) {
        for (auto& cand : result) {
            next.clear();
            for (Vertex u : cand.second) {
                if (forward)
                    graph->outEdges(u, ends);
                else
                    graph->inEdges(u, ends);
                for (Vertex w : ends)
                    if (vf[w] == r[size_t(q)]) next.insert(w);
            }
            cand.second.assign(next.begin(), next.end());
        }
        result.erase(std::remove_if(result.begin(), result.end(), [](const std::pair<int, std::vector<Vertex>>& c) {
                         return c.second.empty();
                     }),
                     result.end());
    }
}

// Follows single out-edges from v, entered at least twice, to the first vertex left at least
// twice; one vertex can be both ends. A dead end or a vertex entered from elsewhere means no
// crossing, and x may then be partly filled.
bool FeatureThreadGraphSplit::findXShape(Vertex v, XShape& x) const {
    if (graph->inDegree(v) < 2) return false;
    x.path.clear();
    std::vector<Vertex> out;
    for (Vertex cur = v;;) {
        x.path.push_back(cur);
        const size_t n = graph->outDegree(cur);
        if (n >= 2) break;
        if (n == 0) return false;
        graph->outEdges(cur, out);
        cur = out[0];
        // Requiring in-degree 1 also ends the walk: coming back to a vertex already on the path
        // would need a second in-edge there.
        if (cur == v || graph->inDegree(cur) != 1) return false;
    }
    x.stage = 0;
    x.features.clear();
    for (Vertex p : x.path) x.features.push_back(graph->v2features[p]);
    x.len = int64_t(uint32_t(x.features.back().locus) - uint32_t(x.features.front().locus));
    x.priority = double(x.len);
    return true;
}

// Reads the degrees afresh, because splits made since the crossing was queued may have taken edges
// from its ends. The matrices have a row per in-edge and a column per out-edge, in list order.
bool FeatureThreadGraphSplit::prepareXShape(XShape& x) const {
    x.inCount = int64_t(graph->inDegree(x.path.front()));
    x.outCount = int64_t(graph->outDegree(x.path.back()));
    if (x.inCount < 2 || x.outCount < 2) return false;
    x.in_out_cnt.assign(size_t(x.inCount * x.outCount), 0);
    x.in_out_link.assign(size_t(x.inCount * x.outCount), 0);
    graph->inEdges(x.path.front(), x.in_vs);
    graph->outEdges(x.path.back(), x.out_vs);
    return true;
}

// Counts, for each pair of in- and out-neighbour, the threads that run through the whole chain and
// one feature beyond on both sides. A thread without a single match on each side gives no vote.
// Needs the index, since copies of a chain are looked up by their shared feature.
void FeatureThreadGraphSplit::countXShapeReads(XShape& x) const {
    const size_t n = x.path.size();
    if (dotOutput) fprintf(stderr, "\n");
    MatchList fwd, back;
    for (const auto& occ : featureOccurrences[size_t(featureIndex.at(x.features[0]))]) {
        const std::vector<Feature>& t = (*threads)[size_t(occ.first)].features;
        const size_t p = size_t(occ.second);
        // Leaves room for one feature after the chain and keeps the comparison below inside the
        // thread. With a chain of 2 in a thread of 5, p = 2 passes (2 < 3) and p = 3 does not (2 <
        // 2).
        if (!(n < t.size() - p)) continue;
        if (!std::equal(x.features.begin(), x.features.end(), t.begin() + std::ptrdiff_t(p))) continue;
        if (p == 0) continue;
        match(x.path.back(), (*threads)[size_t(occ.first)], int(p + n), true, fwd);
        if (fwd.size() != 1) continue;
        match(x.path.front(), (*threads)[size_t(occ.first)], int(p) - 1, false, back);
        if (back.size() != 1) continue;
        const size_t i = size_t(back[0].first), j = size_t(fwd[0].first);
        // deep data: the count saturates instead of wrapping
        uint16_t& c = x.in_out_cnt[i * size_t(x.outCount) + j];
        if (c < UINT16_MAX) ++c;
        if (dotOutput) {
            fprintf(stderr, "rid_pos (%d,%d), thread :", occ.first, occ.second);
            for (const Feature& f : t) fprintf(stderr, " %d/%d", f.locus, f.allele);
            fprintf(stderr, " in %d out %d\n", int(i), int(j));
        }
    }
}

std::string FeatureThreadGraphSplit::XShape::text() const {
    std::string s = "V";
    char buf[96];
    for (size_t i = 0; i < path.size(); ++i) {
        snprintf(buf, sizeof buf, i ? ",%d" : "%d", int(path[i]));
        s += buf;
    }
    s += " P";
    for (size_t i = 0; i < features.size(); ++i) {
        snprintf(buf, sizeof buf, i ? ",%d/%d" : "%d/%d", features[i].locus, features[i].allele);
        s += buf;
    }
    snprintf(buf, sizeof buf, " len=%d stage=%d priority=%f", int(len), stage, priority);
    return s + buf;
}

// Takes crossings from the queue, counts the reads over each and replaces the shared chain by one
// chain per linked in/out pair. A split changes degrees nearby, so new crossings are looked for
// around it. One that the reads can't resolve is set back to stage 1 and later given up.
void FeatureThreadGraphSplit::splitByReadThread() {
    // std::priority_queue puts the greatest on top, so the comparison is reversed: stage 0 first,
    // then the shorter chain, then the one queued first. The serial keeps the order of ties
    // repeatable.
    struct Later {
        bool operator()(const XShape* a, const XShape* b) const {
            if (a->stage != b->stage) return a->stage > b->stage;
            if (a->priority != b->priority) return a->priority > b->priority;
            return a->serial > b->serial;
        }
    };
    std::priority_queue<XShape*, std::vector<XShape*>, Later> queue;
    std::vector<std::unique_ptr<XShape>> owned;  // everything queued, freed at the end
    // Heads of the crossings now queued, so that findNew doesn't queue one twice. An entry has to
    // go when its crossing leaves the queue, or findNew would pass over a later one at that
    // vertex.
    std::set<Vertex> xshape_vs;
    uint64_t serial = 0;
    const std::vector<Feature>& vf = graph->v2features;
    auto push = [&](std::unique_ptr<XShape> x) {
        x->serial = serial++;
        queue.push(x.get());
        owned.push_back(std::move(x));
    };
    // A crossing found from v is queued once; how is the trace's word.
    auto queueFrom = [&](Vertex v, const char* how) {
        std::unique_ptr<XShape> x(new XShape);
        if (!findXShape(v, *x)) return;
        if (dotOutput)
            fprintf(stderr, "Find a %sx shape in %d out %d : %s\n", how, int(graph->inDegree(x->path.front())),
                    int(graph->outDegree(x->path.back())), x->text().c_str());
        xshape_vs.insert(x->path.front());
        push(std::move(x));
    };
    auto vertexList = [&](const char* label, const std::vector<Vertex>& vs) {
        fprintf(stderr, label, int(vs.size()));
        for (Vertex v : vs) fprintf(stderr, " V%d_P%d/%d", int(v), vf[v].locus, vf[v].allele);
    };
    for (Vertex v = 0; v < graph->numVertices(); ++v) queueFrom(v, "");
    // New crossings next to the vertices in as: walk back over single
    // in-edges (with the out-degree condition unless loose) to a vertex
    // entered twice or more.
    auto findNew = [&](const std::set<Vertex>& as, bool loose) {
        for (Vertex a : as) {
            Vertex s = a;
            std::vector<Vertex> in;
            while (graph->inDegree(s) == 1) {
                graph->inEdges(s, in);
                s = in[0];
                if (graph->inDegree(s) != 1 || s == a || (!loose && graph->outDegree(s) != 1)) break;
            }
            if (graph->inDegree(s) >= 2 && !xshape_vs.count(s)) queueFrom(s, "new ");
        }
    };
    while (!queue.empty()) {
        XShape* x = queue.top();
        queue.pop();
        if (!prepareXShape(*x)) {
            if (dotOutput) {
                fprintf(stderr, "Remove a invalid x shape : %s", x->text().c_str());
                vertexList(" in %d :", x->in_vs);
                vertexList(" out %d :", x->out_vs);
                fprintf(stderr, "\n");
            }
            xshape_vs.erase(x->path.front());
            continue;
        }
        if (dotOutput) {
            fprintf(stderr, "Split a x shape : %s", x->text().c_str());
            vertexList(" in %d :", x->in_vs);
            vertexList(" out %d :", x->out_vs);
            fprintf(stderr, " ");
        }
        // Stage 1 sorts after stage 0, so once one comes up no untried crossing is queued and no
        // split can follow; the rest of the queue just drains.
        if (x->stage == 1) {
            xshape_vs.erase(x->path.front());
            if (dotOutput) fprintf(stderr, "can't split for stage 1\n");
            continue;
        }
        countXShapeReads(*x);
        const size_t rows = size_t(x->inCount), cols = size_t(x->outCount);
        int64_t tot_cnt = 0;
        for (uint16_t c : x->in_out_cnt) tot_cnt += c;
        bool split = true;
        // With few reads each nonzero count is a link, but the split goes ahead only if every
        // in-edge and every out-edge has one. Counts 3 0 / 0 4 split into two chains; 3 0 / 0 0
        // leave the second neighbour on each side unlinked, so the crossing stays whole.
        if (tot_cnt < 10) {
            std::vector<char> rowLinked(rows, 0), colLinked(cols, 0);
            for (size_t i = 0; i < rows; ++i)
                for (size_t j = 0; j < cols; ++j)
                    if ((x->in_out_link[i * cols + j] = x->in_out_cnt[i * cols + j] != 0)) rowLinked[i] = colLinked[j] = 1;
            for (char l : rowLinked) split = split && l;
            for (char l : colLinked) split = split && l;
        } else {
            // A cell needs pruneFactor reads or the pruneRatio share of the total. For a factor of
            // 5 and a ratio of 0.2, counts 12 1 / 0 7 (total 20, share 4) link the two diagonal
            // pairs. Rows and columns without a link don't stop the split here.
            for (size_t k = 0; k < rows * cols; ++k) {
                const uint16_t c = x->in_out_cnt[k];
                x->in_out_link[k] = c >= pruneFactor || double(c) >= double(tot_cnt) * pruneRatio;
            }
        }
        if (dotOutput) {
            fprintf(stderr, " in_out_cnt:");
            for (uint16_t c : x->in_out_cnt) fprintf(stderr, " %d", int(c));
            fprintf(stderr, " tot_cnt:%d spliited:%c  in_out_link:", int(tot_cnt), split ? 't' : 'f');
            for (uint8_t l : x->in_out_link) fprintf(stderr, " %d", int(l));
            fprintf(stderr, "\n");
        }
        if (!split) {
            if (dotOutput) fprintf(stderr, "Can't be splitted.\n");
            x->stage = 1;
            queue.push(x);
            continue;
        }
        if (dotOutput) {
            fprintf(stderr, "Split result : ");
            for (uint8_t l : x->in_out_link) fprintf(stderr, " %d", int(l));
            fprintf(stderr, " ");
        }
        // The old edges to the chain's neighbours go first, so that an edge added back below
        // starts from 0 and carries just the reads of its own pair.
        for (Vertex in : x->in_vs) graph->removeEdge(in, x->path.front());
        for (Vertex out : x->out_vs) graph->removeEdge(x->path.back(), out);
        // The first linked pair keeps the original chain and every further pair gets a fresh copy,
        // whose edges carry that pair's count. Three links on a chain of 2 vertices thus add 4
        // vertices.
        bool first = true;
        for (size_t i = 0; i < rows; ++i)
            for (size_t j = 0; j < cols; ++j) {
                if (!x->in_out_link[i * cols + j]) continue;
                const int c = x->in_out_cnt[i * cols + j];
                Vertex s = x->path.front(), t = x->path.back();
                if (!first) {
                    Vertex prevCopy = 0;
                    for (size_t k = 0; k < x->path.size(); ++k) {
                        const Feature f = vf[x->path[k]];
                        const Vertex copy = graph->addNode(f);
                        if (k == 0) s = copy;
                        if (k > 0) graph->addEdge(prevCopy, copy, c);
                        prevCopy = copy;
                    }
                    t = prevCopy;
                }
                first = false;
                graph->addEdge(x->in_vs[i], s, c);
                PHASER_ASSERT((x->in_vs[i] != t) && (s != x->out_vs[j]));
                graph->addEdge(t, x->out_vs[j], c);
                if (dotOutput)
                    fprintf(stderr, " V%d=>(V%d..V%d)=>V%d", int(x->in_vs[i]), int(s), int(t), int(x->out_vs[j]));
            }
        xshape_vs.erase(x->path.front());
        if (dotOutput) fprintf(stderr, "\n");
        // The neighbours' edges have just changed, so a chain through them may now reach further.
        // Walking back from each finds the head of such a chain.
        std::set<Vertex> around(x->in_vs.begin(), x->in_vs.end());
        around.insert(x->out_vs.begin(), x->out_vs.end());
        findNew(around, false);
        if (dotOutput) {
            fprintf(stderr, "Double check %d xshapes : ", int(queue.size()));
            int found = 0;
            XShape probe;
            for (Vertex v = 0; v < graph->numVertices(); ++v)
                if (findXShape(v, probe)) {
                    ++found;
                    fprintf(stderr, "%s ", probe.text().c_str());
                }
            fprintf(stderr, " peakmem=%d\n", int(max_rss_bytes() >> 20));
            if (size_t(found) != queue.size() || size_t(found) != xshape_vs.size()) {
                fprintf(stderr, "Mismatch exp %d real %d xshape_vs %d :", found, int(queue.size()), int(xshape_vs.size()));
                for (Vertex v : xshape_vs) fprintf(stderr, " V%d_P%d/%d", int(v), vf[v].locus, vf[v].allele);
                fprintf(stderr, "\n");
                findNew(around, true);
            }
            char file[512];
            snprintf(file, sizeof file, "split_%s_%d.dot", name.c_str(), dotCounter_++);
            std::ofstream dot(file);
            if (dot) writeDot(dot);
        }
    }
}

// Counts a thread once even when it fits both paths. With done {1,2} and r_pos on thread 3 for one
// path, done {2} and r_pos on thread 4 for the other, the result is 4.
size_t FeatureThreadGraphSplit::DynamicProgrammingNode::matches() const {
    std::set<int32_t> ids;
    for (const HaplotypeInfo* h : {&haps.first, &haps.second}) {
        ids.insert(h->done.begin(), h->done.end());
        for (const auto& rp : h->r_pos) ids.insert(rp.first);
    }
    return ids.size();
}

int64_t FeatureThreadGraphSplit::DynamicProgrammingNode::score() const {
    return int64_t(matches()) - haps.first.penalty - haps.second.penalty;
}

void FeatureThreadGraphSplit::DynamicProgrammingNode::debugPrint() const {
    const HaplotypeInfo &a = haps.first, &b = haps.second;
    fprintf(stderr, "(V%d M%d T%d P%d, V%d M%d T%d P%d) TotalMatch=%d, Score=%d ", int(vs.first), int(a.done.size()),
            int(a.r_pos.size()), a.penalty, int(vs.second), int(b.done.size()), int(b.r_pos.size()), b.penalty,
            int(matches()), int(score()));
    PHASER_ASSERT(haps.first.hap.size() == haps.second.hap.size());
    if (a.vss.empty()) return;
    PHASER_ASSERT(vs.first == haps.first.vss.back());
    PHASER_ASSERT(vs.second == haps.second.vss.back());
    for (size_t i = 0; i < a.hap.size(); ++i) fprintf(stderr, "%d/%d/%d,", a.hap[i].locus, a.hap[i].allele, b.hap[i].allele);
    fprintf(stderr, " ");
    int n = 0;
    for (const HaplotypeInfo* h : {&a, &b}) {
        fprintf(stderr, h == &a ? "\nThread_pos0:" : "\nThread_pos1:");
        for (const auto& rp : h->r_pos) fprintf(stderr, " %d:R%d:%d", n++, rp.first, rp.second);
    }
    fprintf(stderr, " \n");
}

// Searches depth first for a path from v that spells the thread from depth on. An undetermined
// allele on either side fits anything, and running out of thread or of graph counts as a match.
// Thread and graph have to advance over the same loci, which the assert checks.
bool FeatureThreadGraphSplit::fullMatch(Vertex v, const FeatureThread& thread, int depth) const {
    const std::vector<Feature>& t = thread.features;
    if (depth >= int(t.size())) return true;
    const Feature& curr_uid = t[size_t(depth)];
    const Feature& graph_uid = graph->v2features[v];
    PHASER_ASSERT(curr_uid.locus == graph_uid.locus);
    if (curr_uid.allele != graph_uid.allele && curr_uid.allele != -1 && graph_uid.allele != -1) return false;
    if (depth + 1 == int(t.size())) return true;
    if (graph->outDegree(v) == 0) return true;
    std::vector<Vertex> next;
    graph->outEdges(v, next);
    for (Vertex w : next)
        if (fullMatch(w, thread, depth + 1)) return true;
    return false;
}

// A negative id stands for no vertex. Without an edge, two vertices can still follow each other if
// the first has no way out or the second no way in, which lets a path bridge a gap in the graph;
// callDipoldyByDP may charge a penalty for it.
bool FeatureThreadGraphSplit::canLink(int64_t a, int64_t b) const {
    if (a < 0 && b < 0) return true;
    if (a < 0) return graph->inDegree(Vertex(b)) == 0;
    if (b < 0) return graph->outDegree(Vertex(a)) == 0;
    return graph->hasEdge(Vertex(a), Vertex(b)) || graph->outDegree(Vertex(a)) == 0 || graph->inDegree(Vertex(b)) == 0;
}

// Extends a path by one vertex and moves its threads along. A thread already at its last feature
// goes to done, one whose next feature is f or undetermined moves up a position, and the others
// stop counting. A thread of 3 features at position 1 moves to 2 here and to done on the next
// call. Every field of to is overwritten, so the caller can reuse it.
void FeatureThreadGraphSplit::updateHaplotypeInfo(const HaplotypeInfo& from, Vertex v, const Feature& f,
                                                  HaplotypeInfo& to) const {
    to.vss = from.vss;
    to.vss.push_back(v);
    to.hap = from.hap;
    to.hap.push_back(f);
    to.done = from.done;
    to.penalty = from.penalty;
    to.r_pos.clear();
    for (const auto& rp : from.r_pos) {
        const std::vector<Feature>& ft = (*threads)[size_t(rp.first)].features;
        PHASER_ASSERT(rp.second < (int)ft.size());
        if (rp.second + 1 == int(ft.size())) {
            to.done.push_back(rp.first);
        } else {
            const Feature& next = ft[size_t(rp.second) + 1];
            if (next == f || next.allele < 0) to.r_pos.emplace_back(rp.first, rp.second + 1);
        }
    }
}

// Tells whether two sides hold similar numbers of threads; none at all is not balanced. For 60 and
// 40, d = 20 and 20 / 10 = 2 passes the first test. For 70 and 30, 4 fails it and 150 >= 200 fails
// the second. For 5500 and 4500, 10 fails the first but 22500 >= 20000 passes the second.
bool FeatureThreadGraphSplit::balanced(size_t x, size_t y) {
    if (x + y == 0) return false;
    const int64_t d = 2 * (int64_t((x + y) / 2) - int64_t(std::min(x, y)));
    if (double(d) / std::sqrt(double(x + y)) < 3.0) return true;
    // The deviation grows with the square root of the threads: over a long
    // region of thousands of threads the usual allelic imbalance of a few
    // percent would refuse a plainly phasable region. A minority side of
    // two fifths or more is balanced whatever the count.
    return 5 * uint64_t(std::min(x, y)) >= 2 * uint64_t(x + y);
}

// Each node holds the best-scoring pair of paths that ends at its two vertices. Returns false
// without sites, without a positive score, with a path that misses a site or with unbalanced
// sides; haps is then empty, and flags and readSets are as the caller left them.
bool FeatureThreadGraphSplit::callDipoldyByDP(std::vector<std::vector<Feature>>& haps,
                                              std::vector<unsigned char>& flags,
                                              std::vector<std::set<int32_t>>& readSets) const {
    typedef DynamicProgrammingNode Node;
    // site tables
    std::vector<int32_t> loci;
    std::map<uint32_t, int> loc2Varidx;
    std::vector<int> featuresPerSite;
    // Needs the features of one site to stand together, as a new site is opened whenever the locus
    // changes.
    for (const Feature& f : *features) {
        if (loci.empty() || loci.back() != f.locus) {
            loc2Varidx[uint32_t(f.locus)] = int(loci.size());
            loci.push_back(f.locus);
            featuresPerSite.push_back(0);
        }
        ++featuresPerSite.back();
    }
    const size_t nSites = loci.size();
    std::vector<std::vector<int32_t>> siteThreads(nSites);
    for (size_t t = 0; t < threads->size(); ++t) {
        const std::vector<Feature>& ft = (*threads)[t].features;
        if (ft.empty()) continue;
        const auto it = loc2Varidx.find(uint32_t(ft[0].locus));
        PHASER_ASSERT(it != loc2Varidx.end());
        siteThreads[size_t(it->second)].push_back(int32_t(t));
    }
    std::vector<std::vector<Vertex>> siteVertices(nSites);
    for (Vertex v = 0; v < graph->numVertices(); ++v) {
        const auto it = loc2Varidx.find(uint32_t(graph->v2features[v].locus));
        if (it != loc2Varidx.end()) siteVertices[size_t(it->second)].push_back(v);
    }
    if (dotOutput)
        for (size_t k = 0; k < nSites; ++k) {
            fprintf(stderr, "idx %d loc %d nFeature %d nThread %d nV %d : ", int(k), loci[k], featuresPerSite[k],
                    int(siteThreads[k].size()), int(siteVertices[k].size()));
            for (int32_t t : siteThreads[k]) fprintf(stderr, " R%d", t);
            fprintf(stderr, "\n");
        }
    haps.clear();
    if (nSites == 0) return false;

    const std::vector<FeatureThread>& ts = *threads;
    const std::vector<Feature>& vf = graph->v2features;
    std::vector<Node> prev, layer;
    Node scratch;
    for (size_t k = 0; k < nSites; ++k) {
        const std::vector<Vertex>& vs = siteVertices[k];
        layer.clear();
        // Starting j at i gives each unordered pair once and includes a vertex paired with itself,
        // where both paths share it: 3 vertices make 6 nodes.
        for (size_t i = 0; i < vs.size(); ++i)
            for (size_t j = i; j < vs.size(); ++j) {
                layer.emplace_back();
                layer.back().vs = {vs[i], vs[j]};
            }
        if (dotOutput)
            fprintf(stderr, "Dynamic programming for varidx %d Loc %d nV %d Node %d\n", int(k), loci[k], int(vs.size()),
                    int(layer.size()));
        // True at the first site and again after a site without vertices. Paths begun at the later
        // point are shorter than nSites, so the length check at the end turns them down.
        if (prev.empty()) {
            for (Node& c : layer) {
                c.haps.first.vss = {c.vs.first};
                c.haps.first.hap = {vf[c.vs.first]};
                c.haps.second.vss = {c.vs.second};
                c.haps.second.hap = {vf[c.vs.second]};
            }
        } else {
            // threads starting here on the feature of a path, or undetermined
            auto starting = [&](const Feature& f) {
                int32_t j = 0;
                for (int32_t t : siteThreads[k]) {
                    const Feature& f0 = ts[size_t(t)].features[0];
                    if (f0 == f || f0.allele < 0) ++j;
                }
                return j;
            };
            for (size_t ci = 0; ci < layer.size(); ++ci) {
                Node& c = layer[ci];
                if (dotOutput)
                    fprintf(stderr, "Update node %d (V%d %d/%d,V%d %d/%d) :\n ", int(ci), int(c.vs.first),
                            vf[c.vs.first].locus, vf[c.vs.first].allele, int(c.vs.second), vf[c.vs.second].locus,
                            vf[c.vs.second].allele);
                bool taken = false;
                int64_t best = 0;
                const int32_t j1 = starting(vf[c.vs.first]), j2 = starting(vf[c.vs.second]);
                for (size_t pi = 0; pi < prev.size(); ++pi) {
                    const Node& p = prev[pi];
                    // Nodes are unordered pairs, so both ways of joining the two old paths to the
                    // new vertices are tried. On equal scores the one accepted first stays, and
                    // the crossed pairing comes first.
                    for (int swap = 1; swap >= 0; --swap) {
                        const Vertex a1 = swap ? p.vs.second : p.vs.first, a2 = swap ? p.vs.first : p.vs.second;
                        const HaplotypeInfo& h1 = swap ? p.haps.second : p.haps.first;
                        const HaplotypeInfo& h2 = swap ? p.haps.first : p.haps.second;
                        if (!canLink(a1, c.vs.first) || !canLink(a2, c.vs.second)) continue;
                        scratch.vs = c.vs;
                        updateHaplotypeInfo(h1, c.vs.first, vf[c.vs.first], scratch.haps.first);
                        updateHaplotypeInfo(h2, c.vs.second, vf[c.vs.second], scratch.haps.second);
                        // Following a real edge costs nothing. A jump costs the smaller of the
                        // r_pos threads on the thinner old path and the threads starting here on
                        // the new feature: with 6 and 4 open and 3 starting, 3.
                        const int32_t open = int32_t(std::min(h1.r_pos.size(), h2.r_pos.size()));
                        if (!graph->hasEdge(a1, c.vs.first)) scratch.haps.first.penalty += std::min(open, j1);
                        if (!graph->hasEdge(a2, c.vs.second)) scratch.haps.second.penalty += std::min(open, j2);
                        const int64_t score = scratch.score();
                        const bool accept = !taken || score > best;
                        if (dotOutput)
                            fprintf(stderr, "check linked node %d%c (V%d ,V%d) matches=%d, penalty=%d/%d, score=%d%s",
                                    int(pi), swap ? '*' : ' ', int(a1), int(a2), int(scratch.matches()),
                                    scratch.haps.first.penalty, scratch.haps.second.penalty, int(score),
                                    accept ? " accept\n" : " skip\n");
                        if (!accept) continue;
                        std::swap(c.haps, scratch.haps);
                        best = score;
                        taken = true;
                    }
                }
            }
        }
        // Threads starting at this site join after the predecessor is chosen. Whether they fit
        // depends on the node's own vertices, so they would add the same to each candidate's
        // score.
        for (Node& c : layer)
            for (int32_t t : siteThreads[k]) {
                const std::vector<Feature>& ft = ts[size_t(t)].features;
                const Feature& f0 = ft[0];
                HaplotypeInfo* paths[2] = {&c.haps.first, &c.haps.second};
                const Vertex ends[2] = {c.vs.first, c.vs.second};
                for (int h = 0; h < 2; ++h) {
                    const HaplotypeInfo& p = *paths[h];
                    const bool onPath = f0.allele < 0 || (!p.hap.empty() && f0 == p.hap.back());
                    if (onPath && (ft.size() == 1 || fullMatch(ends[h], ts[size_t(t)], 0)))
                        paths[h]->r_pos.emplace_back(t, 0);
                }
            }
        if (dotOutput) {
            fprintf(stderr, "After update vardix %d Loc %d node %d: \n", int(k), loci[k], int(layer.size()));
            for (size_t ci = 0; ci < layer.size(); ++ci) {
                fprintf(stderr, "Node %d : ", int(ci));
                layer[ci].debugPrint();
            }
        }
        prev.swap(layer);
    }

    // chosen points into prev, which has to stay untouched from here on. With best starting at 0,
    // a pair without a net match is not chosen, and on a tie the earlier node wins.
    const Node* chosen = nullptr;
    int64_t best = 0;
    for (const Node& c : prev) {
        const int64_t score = c.score();
        if (score > best) {
            best = score;
            chosen = &c;
        }
    }
    if (!chosen) return false;
    // a path that some site could not reach phases nothing
    if (chosen->haps.first.vss.size() != nSites || chosen->haps.second.vss.size() != nSites) return false;
    std::set<int32_t> s0, s1;
    for (std::pair<const HaplotypeInfo*, std::set<int32_t>*> h : {std::make_pair(&chosen->haps.first, &s0),
                                                                   std::make_pair(&chosen->haps.second, &s1)}) {
        h.second->insert(h.first->done.begin(), h.first->done.end());
        for (const auto& rp : h.first->r_pos) h.second->insert(rp.first);
    }
    // Threads that fit both paths don't speak for either side, so they are left out of the
    // comparison: sides of 30 and 25 with 10 in common are judged as 20 and 15.
    size_t common = 0;
    for (int32_t t : s0) common += s1.count(t);
    if (!balanced(s0.size() - common, s1.size() - common)) return false;
    flags.assign(nSites, 0);
    // 1 marks a site where both paths use the same vertex. Two copies of one feature are different
    // vertices and leave 0.
    for (size_t i = 0; i < nSites; ++i)
        if (chosen->haps.first.vss[i] == chosen->haps.second.vss[i]) flags[i] = 1;
    haps.push_back(chosen->haps.first.hap);
    haps.push_back(chosen->haps.second.hap);
    readSets.resize(2);
    readSets[0].insert(s0.begin(), s0.end());
    readSets[1].insert(s1.begin(), s1.end());
    return true;
}

}  // namespace PHASER
