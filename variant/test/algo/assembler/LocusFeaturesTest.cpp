/*
 * Checks how aligned reads become per-position alleles and soft-clip records, and how those
 * alleles are then filtered. Small hand-written reads go into a Pile over the shared reference,
 * collectLocusFeatures walks them over a half-open window, and the result is compared as text of
 * the form position{allele:support}/count. The filter test feeds the collected sets on to
 * filterLocusFeatures, which splits them into positions with several kept alleles and positions
 * with one. Two further tests exercise the containers directly, without a Pile.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FeatureGraphFixture.h"
#include "algo/assembler/LocusFeatures.h"

using fgtest::featureText;
using fgtest::Pile;

namespace {

using fgtest::kRef;

// The cases fill this by position in braces, so the order of the fields matters.
struct ReadSpec {
    Locus pos;
    const char* cigar;
    std::string seq;
    // One value per base of seq. Cases that leave it empty still expect every aligned base to
    // count, so they rely on Pile supplying qualities above the bound of 15.
    std::vector<uint8_t> quals;
    int mapq;
};

// Runs the collector over [b, e) and returns the alleles as text. The bounds are fixed at 15 for
// base quality and 20 for mapping quality: a base of exactly 15 is dropped, and so is a read at
// 19.
std::string collect(const std::vector<ReadSpec>& reads, Locus b, Locus e, bool extend,
                    std::vector<LocusSoftClip>* clipsOut = nullptr)
{
    Pile pile(100, kRef);
    for (const ReadSpec& r : reads) pile.add(r.pos, r.cigar, r.seq, r.quals).mapq = (uint8_t)r.mapq;
    std::vector<LocusFeatureSet> features;
    std::vector<LocusSoftClip> softClips;
    // The reference pointer has to address the base at b, not the start of the pile: a window from
    // 101 over a pile from 100 moves it by one.
    collectLocusFeatures(b, e, pile.clips(), pile.refBases() + (b - pile.start), features, softClips, 15, extend, 1,
                         20);
    // Assignment replaces what the caller's vector held, so one vector can serve several calls.
    if (clipsOut) *clipsOut = softClips;
    return featureText(features);
}

// Prints each key with the number of entries stored under it, in map order, so "GTTx1 " is one
// entry under GTT.
std::string clipKeys(const SoftClipMap& m)
{
    std::string out;
    for (const auto& kv : m) out += kv.first + "x" + std::to_string(kv.second.size()) + " ";
    return out;
}

}  // namespace

TEST(LocusFeaturesTest, AllelesOfAlignedReads)
{
    const struct {
        const char* what;
        std::vector<ReadSpec> reads;
        Locus b, e;
        std::string want;
    } cases[] = {
        {"a base of quality at the bound yields nothing", {{100, "3M", "ATC", {30, 15, 30}, 60}}, 100, 128,
         "100{A:1}/1 102{C:1}/1"},
        {"inserted bases join the base after them", {{103, "2M2I2M", "TATTCG", {}, 60}}, 100, 128,
         "103{T:1}/1 104{A:1}/1 105{TTC:1}/1 106{G:1}/1"},
        {"every deleted position gets the empty allele", {{102, "2M3D2M", "GTTT", {}, 60}}, 100, 128,
         "102{G:1}/1 103{T:1}/1 104{-:1}/1 105{-:1}/1 106{-:1}/1 107{T:1}/1 108{T:1}/1"},
        {"mapping quality one below the bound", {{100, "3M", "ATC", {}, 19}}, 100, 128, ""},
        {"an insertion at the window end stops the walk", {{106, "4M2I2M", "GTTGAACA", {}, 60}}, 100, 110,
         "106{G:1}/1 107{T:1}/1 108{T:1}/1 109{G:1}/1"},
        {"two reads showing one base", {{100, "3M", "ATG", {}, 60}, {100, "3M", "ATG", {}, 60}}, 100, 128,
         "100{A:2}/2 101{T:2}/2 102{G:2}/2"},
        {"insertion after a low-quality base still opens an allele",
         {{103, "2M1I2M", "TAGCG", {30, 10, 30, 30, 30}, 60}}, 100, 128, "103{T:1}/1 105{GC:1}/1 106{G:1}/1"},
        {"a deletion right after the window start", {{100, "1M2D3M", "AACG", {}, 60}}, 101, 105,
         "101{-:1}/1 102{-:1}/1 103{A:1}/1 104{C:1}/1"},
    };
    for (const auto& c : cases) EXPECT_EQ(collect(c.reads, c.b, c.e, false), c.want) << c.what;
}

TEST(LocusFeaturesTest, SoftClipsRecordedOnlyWhenExtending)
{
    // 3S5M at 105 with its clip "TTG"; 5M3S at 110 ending in "CCA" whose
    // last base is of low quality.
    const std::vector<ReadSpec> reads = {
        {105, "3S5M", "TTGCGTTG", {}, 60},
        {110, "5M3S", "CAACGCCA", {30, 30, 30, 30, 30, 30, 30, 5}, 60},
        {112, "2H2S4M", "GGACGT", {}, 60},
    };
    std::vector<LocusSoftClip> clips;
    const std::string aligned = collect(reads, 100, 128, false, &clips);
    // One record per window position, 128 - 100 = 28, is present even with extension off. Index i
    // stands for position 100 + i.
    ASSERT_EQ(clips.size(), 28u);
    for (const LocusSoftClip& s : clips) EXPECT_TRUE(s.leading.empty() && s.trailing.empty());

    EXPECT_EQ(collect(reads, 100, 128, true, &clips), aligned) << "clips add no aligned alleles";
    // Leading keys read outward from the aligned part; a hard clip before
    // the soft clip keeps it leading.
    EXPECT_EQ(clipKeys(clips[5].leading), "GTTx1 ");
    // A trailing clip is filed at the first position after the aligned part: 110 + 5 = 115, hence
    // index 15. A leading clip is filed at the first aligned position itself.
    EXPECT_EQ(clipKeys(clips[15].trailing), "CCx1 ") << "the run stops at the low-quality base";
    EXPECT_EQ(clipKeys(clips[12].leading), "GGx1 ");
    EXPECT_TRUE(clips[12].trailing.empty());

    // Mapping quality one below: neither alleles nor clips.
    std::vector<ReadSpec> low = reads;
    for (ReadSpec& r : low) r.mapq = 19;
    EXPECT_EQ(collect(low, 100, 128, true, &clips), "");
    for (const LocusSoftClip& s : clips) EXPECT_TRUE(s.leading.empty() && s.trailing.empty());
}

TEST(LocusFeaturesTest, SoftClipKeysLongerFirst)
{
    SoftClipMap m;
    // Indexing alone creates the key with an empty value; only the map's ordering matters here, by
    // length first and alphabetically among equals.
    for (const char* k : {"AG", "ACGT", "C", "AA", "TTT"}) m[k];
    std::string order;
    for (const auto& kv : m) order += kv.first + " ";
    EXPECT_EQ(order, "ACGT TTT AA AG C ");
}

TEST(LocusFeaturesTest, FilterKeepsSupportedAlleles)
{
    FeatureGraphAssembler::Param dflt;
    const struct {
        const char* what;
        std::vector<ReadSpec> reads;
        // Compared with the count before filtering: four reads at 0.5 need a support of 2, which
        // both alleles have, while 0.6 needs 2.4 and drops both.
        double snpRatio;
        int minDepth;
        std::string multi, single;
    } cases[] = {
        {"two reads on one base: single with count 3", {{100, "3M", "ATG", {}, 60}, {100, "3M", "ATG", {}, 60}}, 0.01,
         0, "", "101{T:2}/3"},
        {"support equal to count x ratio passes",
         {{100, "3M", "ATG", {}, 60}, {100, "3M", "ATG", {}, 60}, {100, "3M", "ACG", {}, 60}, {100, "3M", "ACG", {}, 60}},
         0.5, 0, "101{T:2,C:2}/6", ""},
        {"support below count x ratio fails",
         {{100, "3M", "ATG", {}, 60}, {100, "3M", "ATG", {}, 60}, {100, "3M", "ACG", {}, 60}, {100, "3M", "ACG", {}, 60}},
         0.6, 0, "", ""},
        {"a lone empty allele is single", {{100, "1M1D1M", "AG", {}, 60}, {100, "1M1D1M", "AG", {}, 60}}, 0.01, 0, "",
         "101{-:2}/3"},
        {"one read is below the support", {{100, "3M", "ATG", {}, 60}}, 0.01, 0, "", ""},
        {"depth below fg_min_depth", {{100, "3M", "ATG", {}, 60}, {100, "3M", "ATG", {}, 60}}, 0.01, 3, "", ""},
    };
    for (const auto& c : cases) {
        Pile pile(100, kRef);
        for (const ReadSpec& r : c.reads) pile.add(r.pos, r.cigar, r.seq, r.quals);
        std::vector<LocusFeatureSet> features, multi, single;
        std::vector<LocusSoftClip> softClips;
        collectLocusFeatures(100, 128, pile.clips(), pile.refBases(), features, softClips, 15, false, 1, 20);
        // A fresh copy per case keeps one case's ratio and depth from reaching the next.
        FeatureGraphAssembler::Param p = dflt;
        p.fg_min_snp_ratio = c.snpRatio;
        p.fg_min_depth = c.minDepth;
        filterLocusFeatures(features, multi, single, p);
        EXPECT_EQ(featureText(multi), c.multi) << c.what;
        EXPECT_EQ(featureText(single), c.single) << c.what;
    }
}

TEST(LocusFeaturesTest, AddFeatureCountsEveryCall)
{
    LocusFeatureSet s;
    s.addFeature("A", 1);
    s.addFeature("", 3);
    s.addFeature("A", 2);
    ASSERT_EQ(s.features.size(), 2u);
    EXPECT_EQ(s.features[0].support, 3);
    EXPECT_EQ(s.features[1].support, 3);
    // Counts calls, not support: three calls give 3, although the supports add up to 6.
    EXPECT_EQ(s.count, 3);
    // The index gives an allele's slot in features, in order of first appearance; the repeated "A"
    // took no new slot.
    EXPECT_EQ(s.featureIndex.at(""), 1);
}
