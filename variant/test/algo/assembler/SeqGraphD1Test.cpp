/*
 * Runs simplification, path enumeration and trimming on sequence graphs built from a shared set of
 * regions, and checks properties that must hold for all of them instead of fixed outputs. Each
 * region gives a graph, which is simplified in place and then searched for up to 128 paths; the
 * paths become haplotypes, which the trimmer cuts down around the site. Totals over the whole set
 * are checked as well, so that a test cannot pass by skipping most regions. The last test repeats
 * the chain on several threads and compares the texts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "D1SeqGraphs.h"
#include "SeqGraphTestUtil.h"
#include "algo/assembler/SeqGraphPaths.h"
#include "algo/assembler/SeqGraphSimplifier.h"
#include "algo/assembler/Trimmer.h"

using namespace GRAPH;

namespace {

const asmtest::D1RegionSet& regionSet()
{
    // Built on first use and shared by the tests of this file; initialisation of a local static is
    // thread-safe, and the set is const afterwards.
    static const asmtest::D1RegionSet set(1);
    return set;
}

// True when bases can be read off the graph from v on, along edges.
bool spellsFrom(const SeqStringGraph& g, SeqStringGraph::Vertex v, const std::string& bases, size_t at = 0)
{
    const std::string& s = g[v].sequence;
    if (bases.compare(at, s.size(), s) != 0 || at + s.size() > bases.size()) return false;
    at += s.size();
    // Success means that the bases are used up at the end of a vertex, whether or not edges go on
    // from there. Reading ACGTT over ACG, T, T moves at from 0 to 3, 4 and 5.
    if (at == bases.size()) return true;
    // Several successors may begin with the same bases, so each is tried from the same offset
    // before giving up.
    for (const auto& a : g.out_edges(v))
        if (spellsFrom(g, a.other, bases, at)) return true;
    return false;
}

// Simplifies, enumerates and trims one region at k; the text of every
// result, for comparisons between runs.
std::string regionResult(const asmtest::D1Region& region, int k)
{
    IdFactory ids;
    std::unique_ptr<SeqStringGraph> g = asmtest::d1SequenceGraph(region, k, ids);
    // A null graph becomes a text of its own, which the thread test can compare and count like any
    // other result.
    if (!g) return "refused";
    std::ostringstream out;
    out << simplifyGraph(false, *g, "", INT_MAX) << " " << ids.nextId << " " << asmtest::describe(*g) << "\n";
    std::vector<HaplotypeInfo> paths;
    enumerateSeqGraphPaths(*g, 128, paths, false);
    for (const HaplotypeInfo& p : paths) out << p.score << " " << p.isRef << " " << p.bases << "\n";
    asmtest::D1Haplotypes haps;
    asmtest::d1Haplotypes(region, paths, haps);
    Trimmer t;
    t.indelPadding = 150;
    t.snpPadding = 20;
    t.strPadding = 75;
    t.maxRegionExtension = 25;
    GenomeLoc active, extended;
    std::vector<Haplotype*> trimmed;
    const GenomeLoc r(region.contig.c_str(), (int32_t)region.site - 50, (int32_t)region.site + 50);
    t.trim(r, 100, *haps.ref(), haps.list(), {}, active, extended, trimmed, nullptr);
    out << active.start << "-" << active.stop << " " << extended.start << "-" << extended.stop << "\n";
    for (Haplotype* h : trimmed) {
        // The text is copied out before the delete, since the trimmed haplotypes belong to the
        // caller.
        out << h->loc.start << " " << formatCigar(h->cigar) << " " << std::string(h->bases, (size_t)h->len) << "\n";
        delete h;
    }
    return out.str();
}

}  // namespace

// Real graphs: simplification keeps the set of sequences spelled from
// sources to sinks (compared whole where the paths are few enough to walk),
// and the best paths are read off the simplified graph from the reference
// source, the reference path spelling the window.
TEST(SeqGraphD1Test, SimplificationKeepsSequencesAndTheReferencePath)
{
    const asmtest::D1RegionSet& set = regionSet();
    ASSERT_GE(set.regions.size(), 400u);
    for (int k : {10, 25}) {
        // These counters run over all regions for one k and feed the checks after the loop; graphs
        // leaves out the refused and the cyclic ones.
        int graphs = 0, cyclic = 0, compared = 0, refFound = 0, stopped = 0;
        size_t before = 0, after = 0;
        for (const asmtest::D1Region& region : set.regions) {
            const std::string where = region.name() + " k=" + std::to_string(k);
            IdFactory ids;
            std::unique_ptr<SeqStringGraph> g = asmtest::d1SequenceGraph(region, k, ids);
            if (!g) continue;
            // The assembler sets cyclic graphs aside before simplifying.
            if (asmtest::hasCycle(*g)) {
                ++cyclic;
                continue;
            }
            ++graphs;
            bool complete = false;
            // Has to be taken before simplifyGraph, which changes g in place. complete becomes
            // true only if the walk finished within its limit; a partial set could not be
            // compared.
            const std::set<std::string> want = asmtest::spelledSequences(*g, 200000, &complete);
            before += g->num_vertices();
            // A false result means that simplification stopped early. It is only counted here, and
            // the sequence and path checks still apply to such a graph.
            stopped += !simplifyGraph(false, *g, "", INT_MAX);
            after += g->num_vertices();
            ASSERT_FALSE(asmtest::hasCycle(*g)) << where;
            if (complete) {
                bool completeAfter = false;
                EXPECT_EQ(asmtest::spelledSequences(*g, 200000, &completeAfter), want) << where;
                EXPECT_TRUE(completeAfter) << where;
                ++compared;
            } else {
                // Too many paths to walk: the same graph without its weakest
                // branches, as pruning leaves it.
                IdFactory pids;
                // g is already simplified at this point, so the pruned comparison builds a fresh
                // graph from the region.
                std::unique_ptr<SeqStringGraph> p = asmtest::d1SequenceGraph(region, k, pids);
                // The edges are collected first and removed afterwards, because removing them
                // while looping over edges() would disturb the loop.
                std::vector<SeqStringGraph::Edge> weak;
                for (auto e : p->edges())
                    if (!(*p)[e].isRef && (*p)[e].multiplicity < 3) weak.push_back(e);
                for (auto e : weak) p->remove_edge(e);
                // complete is set anew here; a region that is still too large after pruning is
                // left out of compared.
                const std::set<std::string> pruned = asmtest::spelledSequences(*p, 200000, &complete);
                if (complete) {
                    simplifyGraph(false, *p, "", INT_MAX);
                    EXPECT_EQ(asmtest::spelledSequences(*p), pruned) << where << " pruned";
                    ++compared;
                }
            }
            EXPECT_EQ(asmtest::referencePath(*g), region.window) << where;
            const SeqStringGraph::Vertex source = g->get_ref_source();
            ASSERT_NE(source, nullptr) << where;
            std::vector<HaplotypeInfo> paths;
            enumerateSeqGraphPaths(*g, 128, paths, false);
            ASSERT_FALSE(paths.empty()) << where;
            EXPECT_LE(paths.size(), 128u);
            for (size_t i = 0; i < paths.size(); ++i) {
                EXPECT_TRUE(spellsFrom(*g, source, paths[i].bases)) << where << " " << i;
                // Scores are at most 0, apart from rounding.
                EXPECT_LE(paths[i].score, 1e-12) << where;
                if (i > 0) {
                    // Paths come best first; the slack lets nearly equal scores stand in either
                    // order.
                    EXPECT_LE(paths[i].score, paths[i - 1].score + 1e-8) << where << " " << i;
                }
                if (paths[i].isRef) {
                    EXPECT_EQ(paths[i].bases, region.window) << where;
                    ++refFound;
                }
            }
        }
        // With 400 regions, more than 300 must give an acyclic graph.
        EXPECT_GT(graphs, (int)set.regions.size() * 3 / 4) << k;
        EXPECT_LT(cyclic * 8, graphs) << k;
        // Most regions are small enough to walk whole, at least once pruned.
        EXPECT_GT(compared, graphs * 3 / 4) << k;
        // The reference path is not required among the best 128 of every region, only in more than
        // nine tenths of the graphs.
        EXPECT_GT(refFound, graphs * 9 / 10) << k;
        // Integer division: with 400 graphs at most 8 may stop early, with fewer than 50 none.
        EXPECT_LE(stopped, graphs / 50) << k;
        // Simplification shrinks the graphs several-fold.
        EXPECT_LT(after * 4, before) << k;
    }
}

// The trimmed candidates of real regions: cut to one span around the site,
// no indel at either end, no two equal, ordered by length then bases, each
// CIGAR covering its bases and its span.
TEST(SeqGraphD1Test, TrimmedCandidatesOfRealRegions)
{
    const asmtest::D1RegionSet& set = regionSet();
    int trimmedRegions = 0, withVariants = 0;
    for (size_t ri = 0; ri < set.regions.size(); ri += 2) {
        const asmtest::D1Region& region = set.regions[ri];
        IdFactory ids;
        std::unique_ptr<SeqStringGraph> g = asmtest::d1SequenceGraph(region, 25, ids);
        if (!g || !simplifyGraph(false, *g, "", INT_MAX)) continue;
        std::vector<HaplotypeInfo> paths;
        enumerateSeqGraphPaths(*g, 128, paths, false);
        asmtest::D1Haplotypes haps;
        asmtest::d1Haplotypes(region, paths, haps);
        // Counted once per region, whereas trimmedRegions below counts both trimming modes.
        withVariants += haps.haps.size() > 1;
        for (bool byEvents : {false, true}) {
            Trimmer t;
            t.indelPadding = 150;
            t.snpPadding = 20;
            t.strPadding = 75;
            t.maxRegionExtension = 25;
            t.extendOverIndels = byEvents;
            t.padByDeletions = byEvents;
            // The -7 marks the locations as untouched, so the check below can tell that trimming
            // wrote nothing to active when there was only one haplotype.
            GenomeLoc active(nullptr, -7, -7), extended(nullptr, -7, -7);
            std::vector<Haplotype*> trimmed;
            const GenomeLoc r(region.contig.c_str(), (int32_t)region.site - 50, (int32_t)region.site + 50);
            if (byEvents)
                t.trimByEvents(r, *haps.ref(), haps.list(), {}, active, extended, trimmed, nullptr);
            else
                t.trim(r, 100, *haps.ref(), haps.list(), {}, active, extended, trimmed, nullptr);
            // Takes ownership at once, so that a failing ASSERT, which returns from the test, does
            // not leak the haplotypes. The size check before the loop keeps the index inside the
            // array.
            std::unique_ptr<Haplotype> owner[256];
            ASSERT_LE(trimmed.size(), 256u);
            for (size_t i = 0; i < trimmed.size(); ++i) owner[i].reset(trimmed[i]);
            // With the reference as the only haplotype there is nothing to trim around.
            if (haps.haps.size() == 1) {
                EXPECT_TRUE(trimmed.empty());
                EXPECT_EQ(active.start, -7);
                continue;
            }
            ++trimmedRegions;
            EXPECT_LE(extended.start, active.start);
            EXPECT_GE(extended.stop, active.stop);
            EXPECT_GE(extended.start, (int32_t)region.beg);
            EXPECT_LE(extended.stop, (int32_t)region.end);
            ASSERT_FALSE(trimmed.empty()) << region.name();
            bool sawRef = false;
            for (size_t i = 0; i < trimmed.size(); ++i) {
                const Haplotype* h = trimmed[i];
                const std::string where = region.name() + " " + std::to_string(i);
                EXPECT_EQ(h->cigar.getQueryLength(), (int64_t)h->len) << where;
                EXPECT_EQ(h->cigar.getReferenceLength(), h->loc.stop - h->loc.start) << where;
                // An insertion or deletion at an edge would have no aligned base to anchor it, so
                // neither the first nor the last operation may be one.
                const uint32_t first = cigarCode(h->cigar[0]), last = cigarCode(h->cigar.back());
                EXPECT_TRUE(first != CIGAR_I && first != CIGAR_D && last != CIGAR_I && last != CIGAR_D) << where;
                EXPECT_GE(h->loc.start, extended.start - 400) << where;
                if (h->isRef) {
                    sawRef = true;
                    // The window starts at region.beg, so locations are shifted by it: with beg
                    // 1000, a haplotype at 1040 to 1100 must equal 60 bases from offset 40.
                    EXPECT_EQ(std::string(h->bases, (size_t)h->len),
                              region.window.substr((size_t)(h->loc.start - region.beg),
                                                   (size_t)(h->loc.stop - h->loc.start)))
                        << where;
                }
                if (i > 0) {
                    const Haplotype* p = trimmed[i - 1];
                    // The order is strict, which also rules out duplicates. memcmp runs only for
                    // equal lengths, so h->len is valid for both.
                    EXPECT_TRUE(p->len < h->len || (p->len == h->len && memcmp(p->bases, h->bases, h->len) < 0))
                        << where;
                }
            }
            EXPECT_TRUE(sawRef) << region.name();
        }
    }
    EXPECT_GT(withVariants, 100);
    // Each region with variants can add two here, one per mode, hence twice the bound above.
    EXPECT_GT(trimmedRegions, 200);
}

// Threads working on different regions at once give the ids, graphs, paths
// and trimmed haplotypes of a single thread.
TEST(SeqGraphD1Test, SameResultsOnOneTwoAndEightThreads)
{
    const asmtest::D1RegionSet& set = regionSet();
    std::vector<const asmtest::D1Region*> regions;
    for (size_t i = 0; i < set.regions.size(); i += 3) regions.push_back(&set.regions[i]);
    auto runOn = [&](int threads) {
        // Two slots per region, even for k = 10 and odd for k = 25: slot 7 is region 3 at 25. The
        // vector has its full size before any thread starts, so slots never move.
        std::vector<std::string> results(regions.size() * 2);
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                // fetch_add gives every index to exactly one thread, so each slot has a single
                // writer and needs no lock. Which thread takes which region varies from run to
                // run.
                for (size_t i; (i = next.fetch_add(1)) < results.size();)
                    results[i] = regionResult(*regions[i / 2], i % 2 ? 25 : 10);
            });
        // The workers use results and next by reference, so all must have finished before the
        // function returns.
        for (std::thread& t : pool) t.join();
        return results;
    };
    const std::vector<std::string> one = runOn(1);
    size_t refused = 0;
    for (const std::string& r : one) refused += r == "refused";
    // Fewer than one result in five may be refused; otherwise the comparison would mostly match
    // equal placeholders.
    EXPECT_LT(refused * 5, one.size());
    for (int threads : {2, 8}) {
        const std::vector<std::string> many = runOn(threads);
        ASSERT_EQ(many.size(), one.size());
        for (size_t i = 0; i < one.size(); ++i)
            EXPECT_EQ(many[i], one[i]) << threads << " threads, " << regions[i / 2]->name();
    }
}
