/*
 * Checks the feature-graph assembler on small hand-made read piles over a 28-base reference window
 * that starts at 0-based position 100. The usual path is to build a pile, take its clips, run the
 * assembler with stderr captured, and compare the haplotypes as text, often along with the log.
 * Expected haplotypes are written as edits of the reference, where offset i is position 100 + i.
 * Other tests call the haplotype order, the region test or the table builders directly.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "FeatureGraphFixture.h"
#include "TestUtil.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ScaffoldGraph.h"

using fgtest::Pile;
using fgtest::withBase;

namespace {

using fgtest::kRef;

// "bases cigar score isRef" per haplotype of the set.
std::vector<std::string> haps(const AssemblyResultSet& set)
{
    std::vector<std::string> out;
    // The text is built from pointer and length, so the bases need no closing zero. The score is
    // cut to its whole part, so smaller differences do not show here.
    for (const auto& h : set.getHaplotypeList())
        out.push_back(std::string(h->bases, h->len) + " " + formatCigar(h->cigar) + " " +
                      std::to_string((int)h->score) + (h->isRef ? " ref" : ""));
    return out;
}

FeatureGraphAssembler::Param smallReads()
{
    FeatureGraphAssembler::Param p;
    // The piles hold reads of only 6 to 20 bases, so clips must count from length 1 on.
    p.minClipLength = 1;
    return p;
}

// Two multi-allelic positions (102 G/T, 106 G/A): two reference reads, two
// alternate reads and one read mixing them.
Pile twoSites(bool mixed = true)
{
    Pile pile(100, kRef);
    // Covers 101 to 107, so offset 1 of the read is position 102 and offset 5 is position 106.
    const std::string refRead = kRef.substr(1, 7);
    pile.addMany(2, 101, "7M", refRead);
    pile.addMany(2, 101, "7M", withBase(withBase(refRead, 1, 'T'), 5, 'A'));
    // This read has T at 102 but keeps G at 106, which makes the counts G 2, T 3 at 102 and G 3, A
    // 2 at 106.
    if (mixed) pile.add(101, "7M", withBase(refRead, 1, 'T'));
    return pile;
}

// One position (105) with the reference base, a SNP and a deletion.
Pile threeAlleles()
{
    Pile pile(100, kRef);
    pile.addMany(2, 101, "7M");
    pile.addMany(2, 101, "7M", withBase(kRef.substr(1, 7), 4, 'A'));
    // 4M covers 101 to 104, 1D skips 105 and 2M covers 106 and 107, so the bases leave out offset
    // 5 of the reference.
    pile.addMany(2, 101, "4M1D2M", kRef.substr(1, 4) + kRef.substr(6, 2));
    return pile;
}

// Log lines without their time stamp.
std::string withoutStamps(const std::string& text)
{
    std::string out;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        // Steps past the newline, or to the end of the text for an unfinished last line, so b
        // moves on in every round.
        e = e == std::string::npos ? text.size() : e + 1;
        std::string line = text.substr(b, e - b);
        const size_t tag = line.find(" FeatureGraphAssembler INFO :");
        // Drops what stands before the tag and the blank that opens it; lines without the tag stay
        // whole.
        if (tag != std::string::npos) line = line.substr(tag + 1);
        out += line;
        b = e;
    }
    return out;
}

// T at 102 (offset 2) and A at 106 (offset 6); the mixed form below has the T alone.
const std::string kAlt = withBase(withBase(kRef, 2, 'T'), 6, 'A');
const std::string kMixed = withBase(kRef, 2, 'T');

std::string assembleClips(const Pile& pile, const std::vector<ReadClip>& clips, const FeatureGraphAssembler::Param& p,
                          int debugFlags, AssemblyResultSet& result)
{
    const Haplotype ref = pile.refHaplotype();
    // GoogleTest allows one stderr capture at a time, so a caller must not have one open already.
    testing::internal::CaptureStderr();
    FeatureGraphAssembler(p, debugFlags).assemble(ref, clips, result);
    return testing::internal::GetCapturedStderr();
}

std::string assembleText(const Pile& pile, const FeatureGraphAssembler::Param& p, int debugFlags,
                         AssemblyResultSet& result)
{
    return assembleClips(pile, pile.clips(), p, debugFlags, result);
}

}  // namespace

TEST(FeatureGraphAssemblerTest, WithoutFeaturesOnlyTheReference)
{
    Pile pile(100, kRef);
    pile.addMany(4, 104, "20M");
    AssemblyResultSet result;
    const std::string before = "ACGT";
    // Has no CIGAR and score 0, which haps prints as two blanks before the 0. It is not a
    // reference, so its staying in front shows that earlier entries are not sorted in with the new
    // ones.
    Haplotype old(before.data(), before.size(), GenomeLoc("chr1", 100, 104));
    result.add(&old);
    assembleText(pile, smallReads(), 0, result);
    EXPECT_EQ(haps(result), (std::vector<std::string>{"ACGT  0", kRef + " 28M 0 ref"}))
        << "what the set held stays first";
    // The 0-based half-open window [100, 128) prints as 1-based and closed, 101-128.
    EXPECT_EQ(result.getHaplotypeList()[1]->loc.toString(), "chr1:101-128");
}

TEST(FeatureGraphAssemblerTest, OnePositionGivesOneHaplotypePerAllele)
{
    AssemblyResultSet result;
    assembleText(threeAlleles(), smallReads(), 0, result);
    // All scores are 0, so length decides after the reference: the deletion has 27 bases, and its
    // 5M1D22M still spans 5 + 1 + 22 = 28 reference bases.
    EXPECT_EQ(haps(result), (std::vector<std::string>{kRef + " 28M 0 ref", kRef.substr(0, 5) + kRef.substr(6) + " 5M1D22M 0",
                                                      withBase(kRef, 5, 'A') + " 28M 0"}))
        << "reference, then the shorter, then by bases";
}

TEST(FeatureGraphAssemblerTest, ColourCap)
{
    // The three colours are the reference pair G/G, the pair T/A and the mixed T/G. A cap of -1
    // means no limit here. A cap of 1 keeps T/A, and the reference haplotype is returned even at
    // 0. The scores 2 and 1 match the numbers of reads that carry each alternate haplotype.
    const struct {
        int maxHaplotype;
        std::vector<std::string> want;
        const char* log;
    } cases[] = {
        {128, {kRef + " 28M 0 ref", kAlt + " 28M 2", kMixed + " 28M 1"}, "2 features, 3 scaffolds, 3 colors"},
        {-1, {kRef + " 28M 0 ref", kAlt + " 28M 2", kMixed + " 28M 1"}, "2 features, 3 scaffolds, 3 colors"},
        {1, {kRef + " 28M 0 ref", kAlt + " 28M 2"}, "2 features, 3 scaffolds, 1 colors"},
        {0, {kRef + " 28M 0 ref"}, "2 features, 3 scaffolds, 0 colors"},
    };
    for (const auto& c : cases) {
        FeatureGraphAssembler::Param p = smallReads();
        p.fg_max_haplotype = c.maxHaplotype;
        AssemblyResultSet result;
        const std::string dump = assembleText(twoSites(), p, 4, result);
        EXPECT_EQ(haps(result), c.want) << c.maxHaplotype;
        // Searched for as a part of the dump, since a time stamp stands before the tag.
        EXPECT_NE(dump.find(std::string("FeatureGraphAssembler INFO :") + c.log), std::string::npos) << dump;
    }
}

TEST(FeatureGraphAssemblerTest, HaplotypeOrder)
{
    const struct {
        const char* what;
        const char* a;
        double sa;
        bool refA;
        const char* b;
        double sb;
        bool refB;
        bool aFirst;
    } cases[] = {
        {"reference first", "CC", 0, true, "A", 9, false, true},
        {"higher score first", "CC", 2, false, "A", 1, false, true},
        {"seventh decimal ties: shorter first", "CC", 1.0000004, false, "A", 1.0000001, false, false},
        {"seventh decimal ties: then bases", "AC", 1.0000001, false, "AA", 1.0000004, false, false},
        {"sixth decimal counts", "CC", 1.000002, false, "A", 1.000001, false, true},
        {"a score past the 32-bit key counts lowest", "A", 3000, false, "CC", -5, false, false},
    };
    // Scores are compared to six decimals: 1.0000004 and 1.0000001 tie, so the shorter A goes
    // before CC. With six decimals kept, 3000 becomes 3,000,000,000, more than the 2,147,483,647 a
    // signed 32-bit key can hold, and so it ranks even below -5.
    for (const auto& c : cases) {
        Haplotype a(c.a, strlen(c.a), GenomeLoc(), c.refA), b(c.b, strlen(c.b), GenomeLoc(), c.refB);
        a.score = c.sa;
        b.score = c.sb;
        EXPECT_EQ(FeatureGraphAssembler::haplotypeBefore(&a, &b), c.aFirst) << c.what;
        // Asked both ways round, because a sort needs a strict order: exactly one of the two may
        // come first.
        EXPECT_EQ(FeatureGraphAssembler::haplotypeBefore(&b, &a), !c.aFirst) << c.what;
    }
}

TEST(FeatureGraphAssemblerTest, DebugFlagOneWritesOnlyTheCoverageTable)
{
    AssemblyResultSet result;
    const std::string dump = assembleText(twoSites(), smallReads(), 1, result);
    // The counts follow from the five reads: the mixed one counts for T at 102 and for G at 106.
    EXPECT_EQ(dump,
              "Features covered by color:\n"
              "Features at chr1:102(G,7) G(2) T(3) \n"
              "Features at chr1:106(G,7) G(3) A(2) \n");
    AssemblyResultSet quiet;
    EXPECT_EQ(assembleText(twoSites(), smallReads(), 0, quiet), "");
    EXPECT_EQ(haps(quiet), haps(result)) << "debugging output never changes results";
}

// The dump of a region with soft-clip extension, equal at levels 4 and 5.
TEST(FeatureGraphAssemblerTest, DiagnosticDumpGolden)
{
    Pile pile = twoSites();
    // 3M covers 101 to 103, so the four clipped bases ACAT would lie on 104 to 107, with the A on
    // 106.
    pile.add(101, "3M4S", "CTTACAT");           // trailing clip carrying 106 A
    // 6M starts at 105, so the three clipped bases TTA would lie on 102 to 104, with the first T
    // on 102.
    pile.add(105, "3S6M", "TTACGTTGC");         // leading clip carrying 102 T
    FeatureGraphAssembler::Param p = smallReads();
    p.fg_extend_softclip = true;
    const std::string want = testutil::readFile(std::string(QUANDREL_TEST_DATA) + "/assembler/feature_graph_dump.txt");
    // The two levels differ in flag 1 alone, which must add nothing to the text of flag 4.
    for (int level : {4, 5}) {
        AssemblyResultSet result;
        EXPECT_EQ(withoutStamps(assembleText(pile, p, level, result)), want) << "level " << level;
    }
}

// Reads aligned from the window's first base whose clips keep their leading
// soft clips: the clip group has no reference on its left and adds nothing.
TEST(FeatureGraphAssemblerTest, LeadingClipAtWindowStart)
{
    Pile pile(100, kRef);
    pile.addMany(3, 100, "3S10M", "TTT" + kRef.substr(0, 10));
    pile.addMany(3, 100, "10M", withBase(kRef.substr(0, 10), 5, 'T'));
    std::vector<ReadClip> clips = pile.clips();
    // Moves each clip's start back to the first base of the read, which takes in the TTT that
    // would lie at 97 to 99, before the window.
    for (ReadClip& c : clips) c.soff = 0;
    FeatureGraphAssembler::Param p = smallReads();
    p.fg_extend_softclip = true;
    AssemblyResultSet result;
    const std::string dump = assembleClips(pile, clips, p, 4, result);
    EXPECT_NE(dump.find("leading softclip at chr1:100 TTT generates \n"), std::string::npos) << dump;
    // The T at 105 comes from the three 10M reads; the clipped TTT leaves no haplotype behind.
    EXPECT_EQ(haps(result), (std::vector<std::string>{kRef + " 28M 0 ref", withBase(kRef, 5, 'T') + " 28M 0"}));
}

TEST(FeatureGraphAssemblerTest, TestRegion)
{
    const struct {
        const char* what;
        Pile pile;
        const char* counts;  // regions: tested withoutMultiAllelic tooManyAlleles conflicting passed
    } cases[] = {
        {"no multi-allelic position", Pile(100, kRef), "1 1 0 0 0"},
        {"three alleles at a position", threeAlleles(), "1 0 1 0 0"},
        {"scaffolds that agree at one position and differ at another", twoSites(), "1 0 0 1 0"},
        {"two clean haplotypes", twoSites(false), "1 0 0 0 1"},
    };
    // Each region ends in exactly one counter besides tested. The mixed read makes the conflict:
    // it shares T at 102 with the alternate reads but differs from them at 106. Without it the
    // same two positions pass.
    for (const auto& c : cases) {
        FeatureGraphAssembler::Param p = smallReads();
        FeatureGraphTestCounts regions, bases, obs;
        std::vector<Interval> failed;
        const Haplotype ref = c.pile.refHaplotype();
        FeatureGraphAssembler(p, 0).testRegion(ref, c.pile.clips(), regions, bases, obs, failed);
        const std::string got = std::to_string(regions.tested) + " " + std::to_string(regions.withoutMultiAllelic) +
                                " " + std::to_string(regions.tooManyAlleles) + " " +
                                std::to_string(regions.conflicting) + " " + std::to_string(regions.passed);
        EXPECT_EQ(got, c.counts) << c.what;
        // The window's 28 bases count as tested whatever the outcome.
        EXPECT_EQ(bases.tested, 28u) << c.what;
        // A region without a multi-allelic position is not a failure and adds no interval.
        EXPECT_EQ(failed.size(), regions.conflicting + regions.tooManyAlleles) << c.what;
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// The per-position tables are sized once per call: more reads of the same
// kind cost no further allocation.
TEST(FeatureGraphAssemblerTest, NoAllocationPerRead)
{
    // Each copy adds four reads: a plain match, two SNPs, an insertion and a deletion. So 10
    // copies give 40 reads and 100 give 400, with the same set of alleles.
    auto allocations = [](int copies, bool scaffolds) {
        Pile pile(100, kRef);
        for (int i = 0; i < copies; ++i) {
            pile.add(101, "7M", kRef.substr(1, 7));
            pile.add(101, "7M", withBase(withBase(kRef.substr(1, 7), 1, 'T'), 5, 'A'));
            pile.add(103, "2M2I2M", "TATTCG");
            pile.add(102, "2M3D2M", "GTTT");
        }
        const std::vector<ReadClip> clips = pile.clips();
        std::vector<LocusFeatureSet> features, multi, single;
        std::vector<LocusSoftClip> softClips;
        // This first call fills the tables before counting starts; the measured call then works on
        // vectors that already have their storage.
        collectLocusFeatures(100, 128, clips, pile.refBases(), features, softClips, 15, false, 1, 20);
        filterLocusFeatures(features, multi, single, FeatureGraphAssembler::Param());
        ScaffoldMap map;
        // Taken after the pile and the clips are built, since their own allocations may grow with
        // the number of reads.
        const long before = testutil::allocationCount();
        if (scaffolds)
            buildScaffolds(100, 128, clips, 15, multi, {}, map, 0, false, 1, 20);
        else
            collectLocusFeatures(100, 128, clips, pile.refBases(), features, softClips, 15, false, 1, 20);
        return testutil::allocationCount() - before;
    };
    // The counts need not be zero, only equal for 400 and 40 reads.
    EXPECT_EQ(allocations(100, false), allocations(10, false));
    EXPECT_EQ(allocations(100, true), allocations(10, true));
}
#endif
