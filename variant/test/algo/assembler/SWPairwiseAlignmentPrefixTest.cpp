// The prefix shortcut and the alternate-path aligner: shortcut paths, their
// flags, the fallbacks to whole alignments, long gaps.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "algo/assembler/SWEngineOrig.h"
#include "algo/assembler/SWPairwiseAlignmentPrefix.h"
#include "algo/assembler/SWPairwiseAlignmentWithAlterPath.h"

using namespace SMITHWATERMAN;

namespace {
const std::string kPad = "NNNNNNNNNN";

struct Got {
    std::string cigar;
    int score, offset, flagA, flagB, junction;
};

Got prefixAlign(const std::string& ref, const std::string& alt, int mode = 0, bool useAltPath = true,
                bool redo = false)
{
    SWPairwiseAlignmentPrefix p;
    p.mode = mode;
    p.useAltPath = useAltPath;
    p.redoOnAltPath = redo;
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    r.score = 12345;
    p.align(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), Parameters());
    return {formatCigar(c), r.score, r.offset, r.altPathFlagA, r.altPathFlagB, r.junctionFlag};
}

Got engineAlign(const std::string& ref, const std::string& alt, int st)
{
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    SWEngine::getThreadEngine()->align(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), Parameters(),
                                       (OVERHANG_STRATEGY)st);
    return {formatCigar(c), r.score, r.offset, 0, 0, 0};
}

Got alterPath(const std::string& ref, const std::string& alt, int st)
{
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    SWPairwiseAlignmentWithAlterPath(( OVERHANG_STRATEGY)st).align(r, ref.data(), (int)ref.size(), alt.data(),
                                                                   (int)alt.size(), Parameters());
    return {formatCigar(c), r.score, r.offset, r.altPathFlagA, r.altPathFlagB, r.junctionFlag};
}

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& ch : s) ch = "ACGT"[rng() % 4];
    return s;
}
}  // namespace

TEST(SWPrefix, ShortcutPaths)
{
    const std::string core = "ACGTTGCAGGCATTACGGATCCA";
    const std::string ref = kPad + core + kPad;
    // Equal: M whole, score left as the caller set it.
    Got g = prefixAlign(ref, ref);
    EXPECT_EQ(g.cigar, "43M");
    EXPECT_EQ(g.score, 12345);
    EXPECT_EQ(g.offset, 0);
    // Two bases inserted in the middle: the pads are part of the copied runs.
    const std::string ins = kPad + core.substr(0, 11) + "TT" + core.substr(11) + kPad;
    g = prefixAlign(ref, ins);
    EXPECT_EQ(g.cigar, "21M2I22M");
    EXPECT_EQ(g.offset, 0);
    EXPECT_EQ(g.score, 43 * 200 - 260 - 11);
    // A substitution: the middle is aligned, no alternatives on its path.
    std::string snp = ref;
    snp[25] = snp[25] == 'A' ? 'C' : 'A';
    g = prefixAlign(ref, snp);
    EXPECT_EQ(g.cigar, "43M");
    EXPECT_EQ(g.score, 42 * 200 - 150);
    EXPECT_EQ(g.flagB + g.junction, 0);
    // A prefix of the reference, and the reference as a prefix.
    EXPECT_EQ(prefixAlign(ref, ref.substr(0, 30)).cigar, "30M");
    g = prefixAlign(ref.substr(0, 30), ref);
    EXPECT_EQ(g.cigar, "30M13I");
    EXPECT_EQ(g.score, 12345);
}

TEST(SWPrefix, FallbacksToWholeAlignment)
{
    std::mt19937 rng(2);
    const std::string core = randomBases(rng, 60);
    // Without the pad, mode 0 aligns the whole problem with the clip strategy.
    std::string alt = core;
    alt.insert(30, "GGG");
    Got g = prefixAlign(core, alt);
    Got e = engineAlign(core, alt, 0);
    EXPECT_EQ(g.cigar, e.cigar);
    EXPECT_EQ(g.score, e.score);
    // Mode 2, first base changed: no common prefix, whole alignment with strategy 2.
    alt = core;
    alt[0] = alt[0] == 'A' ? 'C' : 'A';
    g = prefixAlign(core, alt, 2);
    e = engineAlign(core, alt, 2);
    EXPECT_EQ(g.cigar, e.cigar);
    EXPECT_EQ(g.score, e.score);
    // A length difference larger than the common prefix.
    const std::string ref = kPad + core + kPad;
    alt = kPad + core.substr(0, 2) + randomBases(rng, 20) + core.substr(2) + kPad;
    g = prefixAlign(ref, alt);
    e = engineAlign(ref, alt, 0);
    EXPECT_EQ(g.cigar, e.cigar);
    EXPECT_EQ(g.score, e.score);
    // Mode 2 never uses the suffix: the tail is aligned alternate-global.
    alt = core.substr(0, 40) + "T" + core.substr(41);
    g = prefixAlign(core, alt, 2);
    EXPECT_EQ(g.cigar, "60M");
    EXPECT_EQ(g.offset, 0);
}

TEST(SWPrefix, JunctionAndRedo)
{
    // An insertion next to the copied runs could slide across the junction.
    Got g = prefixAlign("ACGTAC", "ACGTTAC", 1);
    EXPECT_EQ(g.cigar, "3M1I3M");
    EXPECT_EQ(g.junction, 1);
    // redoOnAltPath aligns such a problem again whole, with strategy mode.
    g = prefixAlign("ACGTAC", "ACGTTAC", 1, true, true);
    const Got e = engineAlign("ACGTAC", "ACGTTAC", 1);
    EXPECT_EQ(g.cigar, e.cigar);
    EXPECT_EQ(g.score, e.score);
    EXPECT_EQ(g.junction, 0);
    // A substitution has no alternatives.
    g = prefixAlign("ACGTAC", "ACCTAC", 1);
    EXPECT_EQ(g.cigar, "6M");
    EXPECT_EQ(g.flagA + g.flagB + g.junction, 0);
}

TEST(SWAlterPath, SameAlignmentAsOrigWithFlags)
{
    SWEngineOrig orig;
    std::mt19937 rng(4);
    int tieOnly = 0;
    for (int round = 0; round < 100; ++round) {
        const std::string ref = randomBases(rng, 1 + rng() % 120);
        std::string alt = ref;
        if (rng() % 2) alt.insert(rng() % (alt.size() + 1), randomBases(rng, 1 + rng() % 5));
        if (alt.size() > 3 && rng() % 2) alt.erase(rng() % (alt.size() - 2), 2);
        if (rng() % 2) alt[rng() % alt.size()] = 'G';
        for (int st : {1, 2}) {
            Cigar c;
            SWPairwiseAlignmentResult r(&c);
            orig.align(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), Parameters(), (OVERHANG_STRATEGY)st);
            const Got g = alterPath(ref, alt, st);
            ASSERT_EQ(g.cigar, formatCigar(c)) << ref << " " << alt;
            ASSERT_EQ(g.score, r.score);
            // Every insertion on the path sets flag B.
            if (g.cigar.find('I') != std::string::npos)
                EXPECT_EQ(g.flagB, 1) << g.cigar;
            else
                tieOnly += g.flagB;
            EXPECT_EQ(g.flagA, 0);
        }
    }
    // Diagonal steps taken over an equal gap flag paths without insertions.
    EXPECT_GT(tieOnly, 0);
    EXPECT_EQ(alterPath("ACGT", "ACGT", 1).flagB, 0);
}

// The thread keeps its matrices between problems and a large problem gets
// its own: small and large ones in turn, each as the full-matrix engine has it
// (a stale cell or tie from the problem before would show).
TEST(SWAlterPath, SmallAndLargeProblemsInTurn)
{
    SWEngineOrig orig;
    std::mt19937 rng(12);
    for (int len : {90, 1100, 30, 1300, 120, 12, 1050, 70}) {
        const std::string ref = randomBases(rng, len);
        std::string alt = ref;
        for (int e = 0; e < 3; ++e) alt[rng() % alt.size()] = 'G';
        alt.insert(rng() % (alt.size() + 1), randomBases(rng, 1 + rng() % 4));
        alt.erase(rng() % (alt.size() - 2), 2);
        for (int st : {1, 2}) {
            Cigar c;
            SWPairwiseAlignmentResult r(&c);
            orig.align(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), Parameters(), (OVERHANG_STRATEGY)st);
            const Got g = alterPath(ref, alt, st);
            ASSERT_EQ(g.cigar, formatCigar(c)) << len << " strategy " << st;
            ASSERT_EQ(g.score, r.score) << len << " strategy " << st;
        }
    }
}

TEST(SWAlterPath, LongGapGoesToTheThreadEngine)
{
    std::mt19937 rng(8);
    const std::string a = randomBases(rng, 200), gone = randomBases(rng, 1200), b = randomBases(rng, 200);
    const Got g = alterPath(a + gone + b, a + b, 1);
    EXPECT_EQ(g.cigar, "200M1200D200M");
    EXPECT_EQ(g.score, 400 * 200 - 260 - 1199 * 11);
    const Got ins = alterPath(a + b, a + gone + b, 1);
    EXPECT_EQ(ins.cigar, "200M1200I200M");
    // Through the prefix shortcut too.
    EXPECT_EQ(prefixAlign(kPad + a + gone + b + kPad, kPad + a + b + kPad).cigar, "210M1200D210M");
}
