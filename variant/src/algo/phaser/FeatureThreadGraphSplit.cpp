#include "algo/phaser/FeatureThreadGraphSplit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/phaser/PhaseBlock.h"

namespace PHASER {

FeatureThreadGraphSplit::FeatureThreadGraphSplit(const std::vector<Feature>* f, const std::vector<FeatureThread>* t,
                                                 int factor, double ratio, bool dot, const std::string& n)
    : features(f), threads(t), pruneFactor(factor), pruneRatio(ratio), dotOutput(dot), name(n) {}

FeatureThreadGraphSplit::~FeatureThreadGraphSplit() = default;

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

bool FeatureThreadGraphSplit::canLink(int64_t a, int64_t b) const {
    if (a < 0 && b < 0) return true;
    if (a < 0) return graph->inDegree(Vertex(b)) == 0;
    if (b < 0) return graph->outDegree(Vertex(a)) == 0;
    return graph->hasEdge(Vertex(a), Vertex(b)) || graph->outDegree(Vertex(a)) == 0 || graph->inDegree(Vertex(b)) == 0;
}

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

bool FeatureThreadGraphSplit::balanced(size_t x, size_t y) {
    if (x + y == 0) return false;
    const int64_t d = 2 * (int64_t((x + y) / 2) - int64_t(std::min(x, y)));
    return double(d) / std::sqrt(double(x + y)) < 3.0;
}

bool FeatureThreadGraphSplit::callDipoldyByDP(std::vector<std::vector<Feature>>& haps,
                                              std::vector<unsigned char>& flags,
                                              std::vector<std::set<int32_t>>& readSets) const {
    typedef DynamicProgrammingNode Node;
    // site tables
    std::vector<int32_t> loci;
    std::map<uint32_t, int> loc2Varidx;
    std::vector<int> featuresPerSite;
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
        for (size_t i = 0; i < vs.size(); ++i)
            for (size_t j = i; j < vs.size(); ++j) {
                layer.emplace_back();
                layer.back().vs = {vs[i], vs[j]};
            }
        if (dotOutput)
            fprintf(stderr, "Dynamic programming for varidx %d Loc %d nV %d Node %d\n", int(k), loci[k], int(vs.size()),
                    int(layer.size()));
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
                    for (int swap = 1; swap >= 0; --swap) {
                        const Vertex a1 = swap ? p.vs.second : p.vs.first, a2 = swap ? p.vs.first : p.vs.second;
                        const HaplotypeInfo& h1 = swap ? p.haps.second : p.haps.first;
                        const HaplotypeInfo& h2 = swap ? p.haps.first : p.haps.second;
                        if (!canLink(a1, c.vs.first) || !canLink(a2, c.vs.second)) continue;
                        scratch.vs = c.vs;
                        updateHaplotypeInfo(h1, c.vs.first, vf[c.vs.first], scratch.haps.first);
                        updateHaplotypeInfo(h2, c.vs.second, vf[c.vs.second], scratch.haps.second);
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
    size_t common = 0;
    for (int32_t t : s0) common += s1.count(t);
    if (!balanced(s0.size() - common, s1.size() - common)) return false;
    flags.assign(nSites, 0);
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
