// The strand-artefact annotation's quadrature tables are per thread: eight
// threads asking for order 37 at once each fill and read a table of their
// own, and annotate the same reads alike.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "algo/annotator/AnnotatorTestUtil.h"
#include "algo/onco/StrandArtifactAnnotator.h"
#include "readdata/VariantContext.h"

TEST(StrandArtifactThreads, OwnTablePerThread) {
    typedef StrandArtifactAnnotator::Gauss_Legendre GaussLegendre;
    // 72 counted tumour reads give orders 37 and 39.
    annottest::Reads reads;
    for (int i = 0; i < 72; ++i) {
        Read* r = reads.add(100, "20M", "", i % 2 ? 0x10 : 0, 60, {}, 0);
        reads.clip(r, i % 5 == 0 ? std::vector<double>{-5.0, -0.5} : std::vector<double>{-0.5, -5.0});
    }
    const std::vector<Allele> alts{Allele("G", 1)};
    const int kThreads = 8;
    std::vector<const GaussLegendre*> tables(kThreads);
    std::vector<const double*> nodes(kThreads);
    std::vector<std::vector<double>> values(kThreads);
    std::vector<std::string> texts(kThreads);
    std::atomic<int> ready{0}, recorded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            GaussLegendre& gl = GaussLegendre::instance();
            tables[size_t(t)] = &gl;
            const std::vector<double>& x = gl.get_abscissa(37);
            nodes[size_t(t)] = x.data();
            values[size_t(t)] = x;
            values[size_t(t)].insert(values[size_t(t)].end(), gl.get_weight(37).begin(), gl.get_weight(37).end());
            VariantContext vc;
            StrandArtifactAnnotator::computeStrandArtifact(vc, reads.clips, reads.rows.data(), alts, 0, "T");
            texts[size_t(t)] = annottest::format(vc, "T", "SA_POST_PROB") + " " + annottest::format(vc, "T", "SA_MAP_AF");
            // Every thread's table stays alive until all have recorded theirs:
            // a table freed by a thread that ended could come back at the
            // same address for a later one.
            recorded.fetch_add(1);
            while (recorded.load() < kThreads) std::this_thread::yield();
        });
    for (std::thread& th : threads) th.join();
    GaussLegendre& mine = GaussLegendre::instance();
    std::vector<double> expected = mine.get_abscissa(37);
    expected.insert(expected.end(), mine.get_weight(37).begin(), mine.get_weight(37).end());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(tables[size_t(t)], &mine);
        for (int u = 0; u < t; ++u) {
            EXPECT_NE(tables[size_t(t)], tables[size_t(u)]);
            EXPECT_NE(nodes[size_t(t)], nodes[size_t(u)]);
        }
        EXPECT_EQ(values[size_t(t)], expected);
        EXPECT_EQ(texts[size_t(t)], texts[0]);
    }
    EXPECT_EQ(texts[0].find("<none>"), std::string::npos) << texts[0];
}
