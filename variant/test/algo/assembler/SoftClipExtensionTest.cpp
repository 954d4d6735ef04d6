/*
 * Checks how soft-clipped read ends are grouped and aligned back onto a reference window. Each
 * case lists clips, which ClipRun sorts into per-locus maps and passes to handleSoftClips in its
 * constructor, so the results are ready once the object exists. The tests then flatten groups and
 * features to text and compare strings. Groups point at the run's own reads, so the run has to
 * outlive anything taken from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FeatureGraphFixture.h"
#include "algo/assembler/SoftClipExtension.h"
#include "readdata/Read.h"

using fgtest::featureText;

namespace {

using fgtest::kRef;
// Being non-zero, it keeps loci and vector indexes apart: locus 104 is index 4.
const Locus kStart = 100;

struct Clip {
    bool leading;
    Locus at;
    const char* key;  // as stored: a leading clip reversed
    // Index into ClipRun::reads, so 0 to 3.
    int read;
};

std::string generatedText(const SoftClipExtension& e)
{
    std::string out;
    for (const auto& g : e.generated) out += std::to_string(g.first) + ":" + g.second + " ";
    return out;
}

struct ClipRun {
    Read reads[4];
    std::vector<LocusFeatureSet> features;
    std::vector<LocusSoftClipInfo> infos;

    // thresh is per clip base: at -10 three bases need at least -30, and GGG against ACG without
    // gaps has only -50 - 50 + 25 = -75.
    ClipRun(const std::vector<Clip>& clips, int thresh = -10)
    {
        std::vector<LocusSoftClip> softClips(kRef.size());
        // features goes in with a locus and base per position, while infos goes in empty and is
        // sized by the call.
        features.resize(kRef.size());
        for (size_t i = 0; i < kRef.size(); ++i) {
            features[i].locus = kStart + (Locus)i;
            features[i].refBase = kRef[i];
        }
        for (const Clip& c : clips) {
            // Clips with the same side, locus and key share one read list. The index is unchecked,
            // so the locus must lie inside the window.
            LocusSoftClip& s = softClips[c.at - kStart];
            (c.leading ? s.leading : s.trailing)[c.key].push_back(&reads[c.read]);
        }
        handleSoftClips(kStart, kStart + (Locus)kRef.size(), (const uint8_t*)kRef.data(), softClips, features, infos,
                        thresh);
    }
    const std::vector<SoftClipExtension>& list(const Clip& c) const
    {
        const LocusSoftClipInfo& i = infos[c.at - kStart];
        return c.leading ? i.leading : i.trailing;
    }
};

}  // namespace

TEST(SoftClipExtensionTest, GroupsAndAlleles)
{
    const struct {
        const char* what;
        std::vector<Clip> clips;
        // Per group of the first clip's list: "sequence/reads/generated".
        std::vector<std::string> groups;
        // A read counts for its whole group's sequence: ACG grouped under ACGTT still adds to T at
        // 107 and 108, giving T:2 there.
        std::string features;
    } cases[] = {
        {"a clip that starts a longer one joins its group",
         {{false, 104, "ACGTT", 0}, {false, 104, "ACG", 1}},
         {"ACGTT/2/104:A 105:C 106:G 107:T 108:T "},
         "104{A:2}/1 105{C:2}/1 106{G:2}/1 107{T:2}/1 108{T:2}/1"},
        {"clips that differ stay apart, in key order",
         {{false, 104, "AGG", 0}, {false, 104, "ACG", 1}},
         {"ACG/1/104:A 105:C 106:G ", "AGG/1/104:A 105:G 106:G "},
         "104{A:2}/2 105{C:1,G:1}/2 106{G:2}/2"},
        {"an inserted clip base joins the allele before it",
         {{false, 104, "ACTGT", 0}},
         {"ACTGT/1/104:A 105:CT 106:G 107:T "},
         "104{A:1}/1 105{CT:1}/1 106{G:1}/1 107{T:1}/1"},
        {"a leading clip lands left of the alignment start, forward",
         {{true, 107, "GCA", 0}},
         {"GCA/1/104:A 105:C 106:G "},
         "104{A:1}/1 105{C:1}/1 106{G:1}/1"},
        {"a score below thresh x length adds nothing", {{false, 104, "GGG", 0}}, {"GGG/1/"}, ""},
        {"a leading clip at the window start has no reference to align to",
         {{true, 100, "GT", 0}, {true, 100, "G", 1}},
         {"GT/2/"},
         ""},
    };
    for (const auto& c : cases) {
        ClipRun run(c.clips);
        // Only this list is compared, so a case's clips must share one side and locus.
        const auto& list = run.list(c.clips[0]);
        std::vector<std::string> got;
        for (const SoftClipExtension& e : list)
            got.push_back(e.sequence + "/" + std::to_string(e.reads.size()) + "/" + generatedText(e));
        EXPECT_EQ(got, c.groups) << c.what;
        EXPECT_EQ(featureText(run.features), c.features) << c.what;
        for (const SoftClipExtension& e : list)
            EXPECT_TRUE(std::is_sorted(e.reads.begin(), e.reads.end(), std::less<const Read*>())) << c.what;
    }
    // The shorter clip comes first here, with the higher read. Unused read 1 lies between the two
    // in memory and must still be reported absent.
    ClipRun joined({{false, 104, "ACG", 2}, {false, 104, "ACGTT", 0}});
    const SoftClipExtension& g = joined.infos[4].trailing.at(0);
    EXPECT_TRUE(g.hasRead(&joined.reads[0]) && g.hasRead(&joined.reads[2]));
    EXPECT_FALSE(g.hasRead(&joined.reads[1]));
}

TEST(SoftClipExtensionTest, ThresholdScalesWithLength)
{
    // "AGG" against ACG scores 25 - 50 + 25 = 0: kept at thresh 0, not at 1.
    EXPECT_EQ(generatedText(ClipRun({{false, 104, "AGG", 0}}, 0).infos[4].trailing[0]), "104:A 105:G 106:G ");
    // Three bases at thresh 1 need a score of 3. The group remains, with nothing generated.
    EXPECT_EQ(generatedText(ClipRun({{false, 104, "AGG", 0}}, 1).infos[4].trailing[0]), "");
}

TEST(SoftClipExtensionTest, EmptyWindow)
{
    std::vector<LocusFeatureSet> features;
    // Three stale entries show that infos is resized to the window, not appended to.
    std::vector<LocusSoftClipInfo> infos(3);
    handleSoftClips(100, 100, (const uint8_t*)"", {}, features, infos, -10);
    EXPECT_TRUE(infos.empty());
}
