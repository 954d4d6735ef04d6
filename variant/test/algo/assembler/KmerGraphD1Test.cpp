#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "D1RegionSet.h"
#include "TestUtil.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqKmerGraphUtil.h"

using namespace GRAPH;

namespace {

const asmtest::D1RegionSet& regionSet()
{
    static const asmtest::D1RegionSet set(1);
    return set;
}

// The text along the first reference out-edge of each vertex from the
// recorded or found reference source; expand gives a source vertex's whole
// sequence (k-mer graph: its k-mer, then last bases).
template <class G, class F>
std::string refPath(const G& g, F text)
{
    auto v = g.get_ref_source();
    if (!v) return "<no source>";
    std::string s = text(v, true);
    for (size_t n = 0; n <= g.num_vertices(); ++n) {
        typename G::Vertex next = nullptr;
        for (const auto& a : g.out_edges(v))
            if (g[a.edge].isRef) {
                next = a.other;
                break;
            }
        if (!next) break;
        v = next;
        s += text(v, false);
    }
    return v == g.get_ref_sink() ? s : s + "<no sink>";
}

// Every threaded read retraced: from its start k-mer, each next k-mer is the
// target of an existing out-edge. Returns the number of reads retraced.
int retraceReads(const ReadSequenceKmerGraphBuilder& b, const SeqKmerGraph& g, const std::string& where)
{
    int n = 0;
    const int k = b.kmerSize;
    for (const SampleGroup& group : b.sampleGroups)
        for (const ReadSequenceWithKmerCache* c : group.caches) {
            const ReadSequence& r = *c->sequenceForKmers;
            if (r.isRef || r.start >= r.stop - k) continue;
            int i = -1;
            for (int p = r.start; p < r.stop - k && i < 0; ++p)
                if (b.nonUniqueCount[(size_t)c->kmerIds[p]] == 0) i = p;
            if (i < 0) continue;
            SeqKmerGraph::Vertex u = b.uniqueVertex[(size_t)c->kmerIds[i]];
            EXPECT_NE(u, nullptr) << where << " " << r.name;
            if (!u) return n;
            for (int p = i + 1; p <= r.stop - k; ++p) {
                SeqKmerGraph::Vertex next = nullptr;
                for (const auto& a : g.out_edges(u))
                    if (g[a.other].kmerIdx == c->kmerIds[p]) {
                        next = a.other;
                        break;
                    }
                EXPECT_NE(next, nullptr) << where << " " << r.name << " at " << p;
                if (!next) return n;
                EXPECT_EQ(std::string(g[next].kmer->bases, (size_t)k), std::string(r.bases + p, (size_t)k));
                u = next;
            }
            ++n;
        }
    return n;
}

}  // namespace

// Real reads: walks along existing edges, reference paths that spell the
// window in both graph kinds, and DOT dumps that graphviz reads with the
// graphs' vertex and edge counts.
TEST(KmerGraphD1Test, ThreadedRegionsSpellTheirWindows)
{
    const asmtest::D1RegionSet& set = regionSet();
    ASSERT_GE(set.regions.size(), 400u);
    testutil::TempDir tmp;
    auto check = [&](int k) {
        const std::string dotPath = tmp.path + "/graphs_" + std::to_string(k) + ".dot";
        std::ofstream dot(dotPath);
        std::vector<std::pair<size_t, size_t>> counts;  // nodes, edges (a reference edge twice)
        int built = 0, refused = 0, reads = 0;
        for (size_t ri = 0; ri < set.regions.size(); ++ri) {
            const asmtest::D1Region& region = set.regions[ri];
            const std::string where = region.name() + " k=" + std::to_string(k);
            ReadSequenceList list(10, 10);
            asmtest::D1RegionSet::fillReadSequenceList(region, list);
            KMerFactory factory;
            IdFactory ids, seqIds;
            ReadSequenceKmerGraphBuilder b(factory, list, k, true, false, false, 1, false);
            b.buildKmerCaches();
            std::unique_ptr<SeqKmerGraph> g(b.buildGraph(ids, 0));
            if (!g) {
                ++refused;
                continue;
            }
            ++built;
            reads += retraceReads(b, *g, where);
            EXPECT_EQ(refPath(*g,
                              [&](SeqKmerGraph::Vertex v, bool first) {
                                  const KMer* m = (*g)[v].kmer;
                                  return first ? kmerText(m) : std::string(1, m->bases[m->len - 1]);
                              }),
                      region.window)
                << where;
            std::unique_ptr<SeqStringGraph> s(g->toSequenceGraph(seqIds));
            EXPECT_EQ(s->num_vertices(), g->num_vertices());
            EXPECT_EQ(refPath(*s, [&](SeqStringGraph::Vertex v, bool) { return (*s)[v].sequence; }), region.window)
                << where;
            // Dumps of every 32nd region (graphviz lays each out, which is
            // slow): the k-mer graph and its sequence graph.
            if (ri % 32 == 0) {
                for (int kind = 0; kind < 2; ++kind) {
                    size_t refEdges = 0;
                    if (kind == 0) {
                        g->printGraph(dot);
                        for (auto e : g->edges()) refEdges += (*g)[e].isRef;
                        counts.emplace_back(g->num_vertices(), g->num_edges() + refEdges);
                    } else {
                        s->printGraph(dot, 2, true);
                        for (auto e : s->edges()) refEdges += (*s)[e].isRef;
                        counts.emplace_back(s->num_vertices(), s->num_edges() + refEdges);
                    }
                }
            }
        }
        dot.close();
        // Windows that repeat a k-mer are refused: about one in six at
        // k = 10, a handful of repeat regions at 25.
        EXPECT_GT(built, (int)set.regions.size() * (k == 10 ? 3 : 9) / (k == 10 ? 4 : 10)) << k;
        EXPECT_LE(refused, k == 10 ? 100 : 10) << k;
        EXPECT_GT(reads, built * 20) << k;
        int status = 0;
        // Every graph of the file is read and laid out; warnings and errors
        // go to stderr. The radial layout warns of the same shapes, colours
        // and styles as the layered one at a fifth of its time.
        const std::string err = testutil::run("dot -Ktwopi -Tcanon " + dotPath + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(err, "");
        const std::string gc = testutil::run("gc -ne " + dotPath, &status);
        ASSERT_EQ(status, 0);
        std::istringstream in(gc);
        size_t nodes = 0, edges = 0, i = 0;
        std::string rest;
        while (in >> nodes >> edges && std::getline(in, rest)) {
            if (rest.find("total") != std::string::npos) break;
            ASSERT_LT(i, counts.size());
            EXPECT_EQ(nodes, counts[i].first) << i;
            EXPECT_EQ(edges, counts[i].second) << i;
            ++i;
        }
        EXPECT_EQ(i, counts.size());
    };
    // The two k-mer sizes share nothing but the regions: side by side.
    std::thread other(check, 10);
    check(25);
    other.join();
}

// Dangling recovery on real graphs adds edges only, ends on existing
// vertices, and keeps the reference path.
TEST(KmerGraphD1Test, DanglingRecoveryKeepsTheReferencePath)
{
    const asmtest::D1RegionSet& set = regionSet();
    int tails = 0, heads = 0;
    for (size_t ri = 0; ri < set.regions.size(); ri += 4) {
        const asmtest::D1Region& region = set.regions[ri];
        ReadSequenceList list(25, 10);
        asmtest::D1RegionSet::fillReadSequenceList(region, list);
        KMerFactory factory;
        IdFactory ids;
        ReadSequenceKmerGraphBuilder b(factory, list, 25, true, false, false, 1, false);
        b.buildKmerCaches();
        std::unique_ptr<SeqKmerGraph> g(b.buildGraph(ids, 0));
        if (!g) continue;
        SeqKmerGraphDanglingChainMerger m(-1, factory, *g);
        size_t e0 = g->num_edges();
        m.recoverDanglingTails(1, 4);
        tails += (int)(g->num_edges() - e0);
        e0 = g->num_edges();
        m.recoverDanglingHeads(1, 4);
        heads += (int)(g->num_edges() - e0);
        EXPECT_EQ(refPath(*g,
                          [&](SeqKmerGraph::Vertex v, bool first) {
                              const KMer* k = (*g)[v].kmer;
                              return first ? kmerText(k) : std::string(1, k->bases[k->len - 1]);
                          }),
                  region.window)
            << region.name();
        for (auto v : g->vertices()) ASSERT_EQ((*g)[v].kmer, factory.kmer((*g)[v].kmerIdx));
    }
    // Reads ending or starting inside a variant are common at 30x.
    std::cout << "tails " << tails << " heads " << heads << "\n";
    EXPECT_GT(tails, 20);
    EXPECT_GT(heads, 20);
}
