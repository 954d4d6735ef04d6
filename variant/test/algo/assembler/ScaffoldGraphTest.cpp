/*
 * Checks how reads become scaffolds, which hold one allele index per multi-allele locus and -1
 * where there is no allele, and how scaffolds are then coloured into combinations. The Scaffolds
 * helper takes a Pile through feature collection, optional soft-clip handling, filtering and
 * scaffold building, while the colouring tests fill a ScaffoldMap by hand and pass it through
 * scaffoldVertices. Results are mostly flattened into text, so that one string comparison covers
 * content, counts and order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FeatureGraphFixture.h"
#include "algo/assembler/ScaffoldGraph.h"

// Apart from the file-local names of the other files of a unity batch.
namespace scaffoldgraphtest {

using fgtest::featureText;
using fgtest::Pile;
using fgtest::withBase;

namespace {

using fgtest::kRef;

// multi positions holding n alleles each, supports from the list.
std::vector<LocusFeatureSet> multiOf(const std::vector<std::vector<int>>& supports)
{
    std::vector<LocusFeatureSet> multi(supports.size());
    for (size_t i = 0; i < supports.size(); ++i) {
        multi[i].locus = 100 + (Locus)i;
        multi[i].refBase = 'A';
        const char* alleles[] = {"A", "C", "G", "T"};
        // Allele k is named by the table above, so a position can take at most four supports; {4,
        // 0, 2} gives A:4, C:0 and G:2.
        for (size_t k = 0; k < supports[i].size(); ++k) multi[i].addFeature(alleles[k], supports[i][k]);
    }
    return multi;
}

std::string coloursText(const std::vector<ScaffoldWithScore>& colours)
{
    std::string out;
    for (const ScaffoldWithScore& c : colours) {
        out += "(";
        for (size_t i = 0; i < c.scaffold.size(); ++i) out += (i ? "," : "") + std::to_string(c.scaffold[i]);
        // The cast drops any fraction of the score, so the expected texts hold whole numbers only.
        out += "):" + std::to_string((int)c.score) + " ";
    }
    return out;
}

std::string mapText(const ScaffoldMap& m, const std::vector<LocusFeatureSet>& multi)
{
    std::string out;
    for (const auto& kv : m) out += scaffoldToString(kv.first, multi) + "(" + std::to_string(kv.second) + ") ";
    return out;
}

// The assembler's steps up to the scaffold map.
struct Scaffolds {
    // multi is kept beside map because the map's keys are only allele indexes; mapText needs the
    // loci and alleles of this same multi to print them.
    std::vector<LocusFeatureSet> multi, single;
    ScaffoldMap map;

    Scaffolds(const Pile& pile, bool extend, int minSupport)
    {
        std::vector<LocusFeatureSet> features;
        std::vector<LocusSoftClip> softClips;
        std::vector<LocusSoftClipInfo> infos;
        const std::vector<ReadClip> clips = pile.clips();
        collectLocusFeatures(pile.start, pile.end(), clips, pile.refBases(), features, softClips, 15, extend, 1, 20);
        // Without extension this step is skipped and infos stays empty, so buildScaffolds gets no
        // clip information.
        if (extend) handleSoftClips(pile.start, pile.end(), pile.refBases(), softClips, features, infos, -10);
        FeatureGraphAssembler::Param p;
        filterLocusFeatures(features, multi, single, p);
        // This has to come after the filter, since a scaffold has one entry per position of the
        // filtered multi.
        buildScaffolds(pile.start, pile.end(), clips, 15, multi, infos, map, minSupport, extend, 1, 20);
    }
};

}  // namespace

TEST(ScaffoldGraphTest, ReadsGiveScaffolds)
{
    const std::string refRead = kRef.substr(1, 7);  // 101..108
    // Offsets count from locus 101, so this read has T at 102 and A at 106, where the reference
    // read has G at both. These two loci are the positions 0 and 1 of the expected texts.
    const std::string altRead = withBase(withBase(refRead, 1, 'T'), 5, 'A');
    const struct {
        const char* what;
        std::vector<std::pair<Locus, std::pair<const char*, std::string>>> extra;
        bool extend;
        int minSupport;
        std::string want;
    } cases[] = {
        {"equal reads count together", {}, false, 0, "0:102_G+1:106_G+(2) 0:102_T+1:106_A+(2) "},
        {"reads without kept alleles add nothing",
         {{101, {"3M", "CCT"}}, {110, {"5M", ""}}},
         false,
         0,
         "0:102_G+1:106_G+(2) 0:102_T+1:106_A+(2) "},
        {"a mixed read sorts between by allele index",
         {{101, {"7M", withBase(refRead, 1, 'T')}}},
         false,
         0,
         "0:102_G+1:106_G+(2) 0:102_T+1:106_G+(1) 0:102_T+1:106_A+(2) "},
        {"scaffolds below fg_min_scaffold_support are dropped",
         {{101, {"7M", withBase(refRead, 1, 'T')}}},
         false,
         2,
         "0:102_G+1:106_G+(2) 0:102_T+1:106_A+(2) "},
        {"a trailing clip's alleles join the read's scaffold", {{101, {"3M4S", "CTTACAT"}}}, true, 0,
         "0:102_G+1:106_G+(2) 0:102_T+1:106_A+(3) "},
        {"without extension the clip adds nothing", {{101, {"3M4S", "CTTACAT"}}}, false, 0,
         "0:102_G+1:106_G+(2) 0:102_T+1:106_A+(2) 0:102_T+(1) "},
    };
    for (const auto& c : cases) {
        Pile pile(100, kRef);
        pile.addMany(2, 101, "7M", refRead);
        pile.addMany(2, 101, "7M", altRead);
        // The extra reads come on top of two reference and two alternative reads. For 3M4S with
        // CTTACAT, the aligned part gives T at 102 and the clipped ACAT would lie on 104 to 107,
        // giving A at 106. With extension that raises the alternative scaffold from 2 to 3;
        // without it the read stands alone as 0:102_T.
        for (const auto& e : c.extra) pile.add(e.first, e.second.first, e.second.second);
        Scaffolds s(pile, c.extend, c.minSupport);
        EXPECT_EQ(mapText(s.map, s.multi), c.want) << c.what;
    }
}

TEST(ScaffoldGraphTest, DeletionAfterLowQualityBaseStaysOut)
{
    Pile pile(100, kRef);
    // Index 4 of the reference is left out, so 3M1D3M deletes exactly locus 104.
    const std::string del = kRef.substr(1, 3) + kRef.substr(5, 3);
    pile.addMany(2, 101, "7M");
    pile.addMany(2, 101, "3M1D3M", del);
    // The third base, at 103 and directly before the deletion, has quality 10 while the others
    // have 30. The deletion therefore counts 3 times as a feature but only twice in the scaffolds.
    pile.add(101, "3M1D3M", del, {30, 30, 10, 30, 30, 30});
    Scaffolds s(pile, false, 0);
    EXPECT_EQ(featureText(s.multi), "104{A:2,-:3}/7") << "collectLocusFeatures counts the deletion";
    EXPECT_EQ(mapText(s.map, s.multi), "0:104_A+(2) 0:104_-+(2) ");
}

TEST(ScaffoldGraphTest, LeadingClipPastTheWindowAddsNothing)
{
    // The aligned part starts past the window end; its soft clip reaches
    // back into the window, where no information for it exists.
    Pile pile(100, kRef);
    const std::string refRead = kRef.substr(1, 7);
    pile.addMany(2, 101, "7M", refRead);
    pile.addMany(2, 101, "7M", withBase(withBase(refRead, 1, 'T'), 5, 'A'));
    // The clip would begin at 20000 - 19890 = 110. The read needs 19890 clipped plus 5 aligned
    // bases, hence the string of 19895.
    pile.add(20000, "19890S5M", std::string(19895, 'A'));
    Scaffolds s(pile, true, 0);
    EXPECT_EQ(mapText(s.map, s.multi), "0:102_G+1:106_G+(2) 0:102_T+1:106_A+(2) ");
}

TEST(ScaffoldGraphTest, Colouring)
{
    const struct {
        const char* what;
        std::vector<std::pair<FeatureSetScaffold, int>> vertices;
        int positions;
        int maxColors;
        std::string want;
    } cases[] = {
        {"a compatible vertex joins the colour", {{{0, 1, -1}, 5}, {{0, -1, 1}, 3}}, 3, 128, "(0,1,1):8 "},
        {"a vertex joins the best-scoring compatible colour",
         {{{0, -1}, 4}, {{1, -1}, 2}, {{-1, 0}, 1}},
         2,
         128,
         "(0,0):5 (1,-1):2 "},
        {"the best maxColors colours stay", {{{0, -1}, 3}, {{1, -1}, 8}, {{2, -1}, 5}}, 2, 2, "(1,-1):8 (2,-1):5 "},
        {"a negative cap keeps every colour",
         {{{0, -1}, 3}, {{1, -1}, 8}, {{2, -1}, 5}},
         2,
         -1,
         "(1,-1):8 (2,-1):5 (0,-1):3 "},
        {"a cap of 0 keeps none", {{{0, -1}, 3}, {{1, -1}, 8}}, 2, 0, ""},
        {"equal scores: the greater scaffold first", {{{0, 0}, 2}, {{1, 1}, 2}}, 2, 128, "(1,1):2 (0,0):2 "},
    };
    for (const auto& c : cases) {
        ScaffoldMap m;
        // Equal scaffolds would overwrite each other here, so the vertices of a case must be
        // distinct.
        for (const auto& v : c.vertices) m[v.first] = v.second;
        // For the first case, (0,1,-1) with 5 and (0,-1,1) with 3 agree at position 0 and nowhere
        // contradict each other, because -1 fits any allele; they merge into (0,1,1) with 5 + 3 =
        // 8.
        const std::vector<ScaffoldGraph_Vertex> vertices = scaffoldVertices(m);
        std::vector<ScaffoldWithScore> colours;
        // Every position gets three alleles, which covers the highest index, 2, that the cases
        // use.
        colorScaffolds(multiOf(std::vector<std::vector<int>>((size_t)c.positions, {1, 1, 1})), vertices, c.maxColors,
                       colours);
        EXPECT_EQ(coloursText(colours), c.want) << c.what;
    }
}

TEST(ScaffoldGraphTest, VertexRangesAndKeyOrder)
{
    ScaffoldMap m;
    m[{-1, 2, -1, 1}] = 1;
    m[{0, -1, -1, -1}] = 1;
    m[{0, 1, -1, -1}] = 1;
    m[{-1, -1, 0, -1}] = 1;
    const std::vector<ScaffoldGraph_Vertex> v = scaffoldVertices(m);
    std::string got;
    // first is the first position with an allele and end is one past the last: {-1, 2, -1, 1}
    // gives 1-4, even though position 2 in between is open. 0-2 comes before 0-1 because allele 1
    // sorts ahead of -1 at position 1.
    for (const auto& x : v) got += std::to_string(x.first) + "-" + std::to_string(x.end) + " ";
    EXPECT_EQ(got, "0-2 0-1 1-4 2-3 ") << "grouped by ascending first, -1 after every allele";
}

TEST(ScaffoldGraphTest, DefaultAlleles)
{
    // The expected default is the last allele with a support above zero, not the best supported
    // one: {4, 3, 2} gives index 2, and {1, 5, 0} gives 1. A position without alleles stays at -1.
    const struct {
        std::vector<int> supports;
        int want;
    } cases[] = {{{4, 3, 2}, 2}, {{4, 0, 0}, 0}, {{1, 5, 0}, 1}, {{}, -1}};
    for (const auto& c : cases) {
        std::vector<ScaffoldWithScore> colours{{{-1, 0}, 1}};
        // The second position already has allele 0 and must keep it; only the -1 in the first
        // position is open to a default.
        applyDefaultAlleles(multiOf({c.supports, {1, 1}}), colours);
        EXPECT_EQ(colours[0].scaffold, (FeatureSetScaffold{c.want, 0}));
    }
}

TEST(ScaffoldGraphTest, SetScaffoldFeature)
{
    std::vector<LocusFeatureSet> multi = multiOf({{1, 1}, {1, 1}, {1, 1}});
    // The loci are now 100, 101 and 110, which leaves a gap for the lookup at 105.
    multi[2].locus = 110;
    FeatureSetScaffold s;
    resetScaffold(multi, s);
    int hint = 0;
    setScaffoldFeature(multi, s, 101, "C", hint);
    EXPECT_EQ(hint, 1);
    // No position lies at 105, and the one at 110 has only A and C, so neither this call nor the
    // next sets an allele. The hint still ends at 2, the position of 110.
    setScaffoldFeature(multi, s, 105, "A", hint);
    setScaffoldFeature(multi, s, 110, "G", hint);
    EXPECT_EQ(s, (FeatureSetScaffold{-1, 1, -1}));
    EXPECT_EQ(hint, 2);
    setScaffoldFeature(multi, s, 100, "A", hint);
    EXPECT_EQ(s[0], -1) << "the hint only moves forward";
    EXPECT_EQ(scaffoldToString(s, multi), "1:101_C+");
}

}  // namespace scaffoldgraphtest
