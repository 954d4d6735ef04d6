#include "algo/phaser/FeatureThreadGraphSplit.h"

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

}  // namespace PHASER
