/*
 * Checks the heterozygous-site segmentation from site grouping up to a whole run on files. The
 * in-memory tests fill inputSites by hand or with seeded binomial counts, then call
 * groupSitesByContig, initialize and finally runSnpSegmentation or segmentSnps; initialize builds
 * one target and one cached estimate per grouped site, which the later steps work on. The debug
 * level, the optimizer settings and the tie-breaking generator are process-wide, so tests set them
 * or expect them to be reset instead of relying on what an earlier test left. The last test runs
 * the harness twice on generated files and compares all its text.
 */
#include <dirent.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllelicFixture.h"
#include "AllelicHarness.h"
#include "TestUtil.h"
#include "algo/cnv/AllelicFraction.h"
#include "base/Exception.h"

// Apart from the file-local names of the other files of a unity batch.
namespace snpsegmentationtest {

using namespace cnv;

namespace {

const std::string kFixture = std::string(QUANDREL_TEST_DATA) + "/../algo/cnv/allelic_fixture.py";

// readdir gives names in no fixed order, hence the sort. Skipping names with a leading dot also
// drops "." and "..". A directory that cannot be opened gives an empty list, which then fails the
// caller's file counts.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sites of one contig: n per region at the given minor fractions, depth 100.
std::vector<HetSite> regions(const char* contig, const std::vector<double>& fracs, int n, unsigned seed) {
    // The fixed seed repeats the counts from run to run, but the standard does not fix the
    // algorithm of binomial_distribution, so another standard library may draw other counts from
    // the same seed.
    std::mt19937 rng(seed);
    std::vector<HetSite> sites;
    for (double f : fracs)
        for (int i = 0; i < n; ++i) {
            // A coin flip decides which allele is the minor one: at f = 0.15 the second count
            // gathers near 15 for about half of the sites and near 85 for the rest. Only the
            // folded fraction is constant within a region.
            const double p = rng() % 2 ? f : 1 - f;
            std::binomial_distribution<int> b(100, p);
            const int a = b(rng);
            // Positions run on across regions, because size() is read before the site is added:
            // with n = 150 the second region starts at 1000 + 100 * 150 = 16000. The cast is
            // needed since braces refuse a narrowing from size_t.
            sites.push_back({contig, (uint32_t)(1000 + 100 * sites.size()), 100 - a, a});
        }
    return sites;
}

// Raises the global debug level for one scope, so that an early return from a failed ASSERT still
// lowers it. The destructor sets 0, not the former level, so these guards do not nest.
struct DebugLevel {
    explicit DebugLevel(int level) { tncnvDebugLevel = level; }
    ~DebugLevel() { tncnvDebugLevel = 0; }
};

}  // namespace

TEST(SnpSegmentation, GroupSitesByContigInNameOrder) {
    AllelicFraction af;
    // The contigs come in neither name nor numeric order, and chr10 has its positions descending
    // (3, then 1), which tells a grouping of whole runs from a sort by position.
    af.inputSites = {{"chr2", 5, 1, 1}, {"chr2", 9, 2, 2}, {"chr10", 3, 3, 3}, {"chr10", 1, 4, 4}, {"chr1", 7, 5, 5}};
    af.groupSitesByContig();
    EXPECT_EQ((std::vector<std::string>{"chr2", "chr10", "chr1"}), af.contigRuns);
    // Names compare as text: chr10 comes before chr2 because '1' is less than '2'. Within a contig
    // the input order stays, so chr10 keeps 3 before 1 in the sites below.
    EXPECT_EQ((std::vector<std::string>{"chr1", "chr10", "chr2"}), af.sortedContigs);
    const std::vector<HetSite> want = {{"chr1", 7, 5, 5}, {"chr10", 3, 3, 3}, {"chr10", 1, 4, 4}, {"chr2", 5, 1, 1},
                                       {"chr2", 9, 2, 2}};
    EXPECT_EQ(want, af.sites);

    // A contig in two separate runs would lose its second run.
    const std::vector<std::vector<HetSite>> refused = {
        {{"chr1", 1, 1, 1}, {"chr2", 2, 1, 1}, {"chr1", 3, 1, 1}},
        {{"chrX", 1, 1, 1}, {"chrX", 2, 1, 1}, {"chrY", 2, 1, 1}, {"chrX", 9, 1, 1}, {"chrX", 10, 1, 1}},
    };
    for (const auto& input : refused) {
        AllelicFraction bad;
        bad.inputSites = input;
        try {
            bad.groupSitesByContig();
            ADD_FAILURE() << "accepted " << input.back().contig;
        } catch (const RuntimeError& e) {
            // Both refused inputs end with the contig that is split, so the last site names the
            // one to expect. The space after the name keeps chr1 from matching chr10.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("contig " + input.back().contig + " "))
                << e.what();
        }
    }
}

TEST(SnpSegmentation, InitializeMakesPseudoTargetsAndSeeds) {
    // These values differ from the ones expected after initialize, so the checks further down can
    // only pass if it resets the shared optimizer and generator.
    allelicFractionOptimizer.maxIterations = 3;
    allelicFractionOptimizer.relativeThreshold = 0.5;
    mergeTieRandom.setSeed(1);
    AllelicFraction af;
    // A position of 0 is included since targets are 0-based and half-open: it must become [0, 1)
    // and be named chr1_0.
    af.inputSites = {{"chr1", 12344, 10, 12}, {"chr1", 0, 3, 4}, {"chrM", 7, 20, 1}};
    af.groupSitesByContig();
    af.initialize();
    ASSERT_EQ(3u, af.siteTargets.size());
    struct Want {
        const char* contig;
        uint32_t start, end;
        const char* name;
    } want[] = {{"chr1", 12344, 12345, "chr1_12344"}, {"chr1", 0, 1, "chr1_0"}, {"chrM", 7, 8, "chrM_7"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(want[i].contig, af.siteTargets[i]->contig);
        EXPECT_EQ(want[i].start, af.siteTargets[i]->start);
        EXPECT_EQ(want[i].end, af.siteTargets[i]->end);
        EXPECT_EQ(want[i].name, af.siteTargets[i]->name);
    }
    EXPECT_EQ(1000, allelicFractionOptimizer.maxIterations);
    EXPECT_EQ(0.001, allelicFractionOptimizer.relativeThreshold);
    EXPECT_EQ(0.001, allelicFractionOptimizer.absoluteThreshold);
    EXPECT_EQ(25214903879LL, mergeTieRandom.state());
    EXPECT_EQ(3u, af.siteFractionCache.size());
    EXPECT_EQ(1.0, af.cacheBias);
    // The targets keep their contig text when the object moves.
    AllelicFraction moved(std::move(af));
    EXPECT_STREQ("chrM", moved.siteTargets[2]->contig);
}

// The expected counters pin down how the loop ends. A limit of 1 gives a single pass and no fit,
// whereas a limit of 2 still expects three passes, so maxRounds is not a cap on
// segmentationPasses.
TEST(SnpSegmentation, LoopEndsOnRepeatedBreakpointsOrItsLimit) {
    struct Case {
        const char* name;
        std::vector<double> fracs;
        int maxRounds;
        int passes, fits, segments;
    } cases[] = {
        {"one pass, no fit", {0.5, 0.15}, 1, 1, 0, 2},
        {"repeat after the first fit", {0.5, 0.15}, 25, 3, 1, 2},
        {"one segment twice", {0.4}, 25, 3, 1, 1},
        {"limit 2 reached by a repeat", {0.4}, 2, 3, 1, 1},
    };
    for (const Case& c : cases) {
        AllelicFraction af;
        af.inputSites = regions("chr1", c.fracs, 150, 3);
        af.groupSitesByContig();
        af.initialize();
        af.runSnpSegmentation(c.maxRounds);
        EXPECT_EQ(c.passes, af.segmentationPasses) << c.name;
        EXPECT_EQ(c.fits, af.parameterFits) << c.name;
        ASSERT_TRUE(af.snpSegmentation) << c.name;
        EXPECT_EQ((size_t)c.segments, af.snpSegmentation->segments.size()) << c.name;
        // Minor fractions come from the parameter fit, so a run that ends before the first fit
        // must leave them empty.
        if (c.fits == 0) EXPECT_TRUE(af.minorFractions.empty()) << c.name;
        // The segment end counts sites, not bases: the fraction changes after 150 sites, although
        // that site lies at position 16000. Three sites of slack allow for the noise of the draws.
        if (c.segments == 2) EXPECT_NEAR(150, af.snpSegmentation->segments[0]->end, 3) << c.name;
    }
    AllelicFraction none;
    none.initialize();
    try {
        none.runSnpSegmentation(25);
        ADD_FAILURE() << "segmented no sites";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("no heterozygous sites")) << e.what();
    }
    // The object still has no sites, so this also requires a limit of 0 to be reported as such and
    // not as the missing sites.
    EXPECT_THROW(none.runSnpSegmentation(0), InvalidArgument);

    // An estimate that is not positive would be dropped by the log2 step and
    // shift every later segment off its sites: refused.
    AllelicFraction zero;
    zero.inputSites = regions("chr1", {0.4}, 20, 3);
    zero.groupSitesByContig();
    zero.initialize();
    // Must follow initialize, which fills the cache; one bad entry among 20 gives the "1 of 20"
    // looked for in the message.
    zero.siteFractionCache[7] = 0;
    try {
        zero.segmentSnps();
        ADD_FAILURE() << "segmented with a dropped site";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("1 of 20 heterozygous sites")) << e.what();
    }
}

TEST(SnpSegmentation, DebugDumpsBesideTheOutputWithUniqueNames) {
    // Lives to the end of the test, so the failing dump at the bottom also runs with debugging on.
    DebugLevel debug(1);
    testutil::TempDir dir, dumps;
    struct Case {
        std::string dumpDir;
        std::string output;
        std::string where;
        // Without a dump directory the files go beside the output and carry its name as prefix; in
        // a directory of their own they have none.
        std::string prefix;
    } cases[] = {
        {"", dir / "out.tsv", dir.path, "out.tsv_"},
        {dumps.path, dir / "other.tsv", dumps.path, ""},
    };
    for (const Case& c : cases) {
        AllelicFraction af;
        af.segmentationDumpDir = c.dumpDir;
        af.outputPath = c.output;
        af.inputSites = regions("chr3", {0.5, 0.2}, 60, 9);
        af.groupSitesByContig();
        af.initialize();
        testing::internal::CaptureStderr();
        // A limit of 1 makes exactly one pass, and the direct call after it makes the second. Both
        // write to the same place, so names that repeated would leave fewer than two pairs.
        af.runSnpSegmentation(1);
        af.segmentSnps();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("SNP segmentation result:\n0: chr3 1000 -> ")) << err;
        const std::vector<std::string> files = filesIn(c.where);
        int signals = 0, segs = 0;
        for (const std::string& f : files) {
            // rfind with position 0 tests for a prefix only. Two regions of 60 sites give the 120
            // signal lines expected below, the first at position 1000.
            if (f.rfind(c.prefix + "segmentation_signal_", 0) == 0) {
                ++signals;
                const std::vector<std::string> lines = testutil::lines(testutil::readFile(c.where + "/" + f));
                ASSERT_EQ(120u, lines.size());
                EXPECT_EQ(0u, lines[0].rfind("chr3\t1000\t0.", 0)) << lines[0];
            } else if (f.rfind(c.prefix + "segments_", 0) == 0) {
                ++segs;
                EXPECT_EQ(0u, testutil::readFile(c.where + "/" + f).rfind("chr3\t1000\t", 0));
            }
        }
        // Two passes, each with its own pair of files.
        EXPECT_EQ(2, signals) << c.where;
        EXPECT_EQ(2, segs) << c.where;
    }
    AllelicFraction af;
    af.segmentationDumpDir = dir / "missing";
    af.inputSites = regions("chr3", {0.5}, 10, 9);
    af.groupSitesByContig();
    af.initialize();
    // A dump that cannot be written has to raise an error, not be skipped silently.
    EXPECT_THROW(af.segmentSnps(), RuntimeError);
}

TEST(SnpSegmentation, HarnessOnFilesIsDeterministic) {
    testutil::TempDir dir;
    int st = -1;
    const std::string gen = testutil::run("/usr/bin/python3 " + kFixture + " " + dir.path + " 17 120", &st);
    ASSERT_EQ(0, st) << "python3 with numpy is needed: " << gen;
    std::string first, firstListing;
    // The second round compares the complete error text and listing with the first. Random state
    // carried over from the first run, or any text that varies by run, would show up here.
    for (int round = 0; round < 2; ++round) {
        DebugLevel debug(1);
        testing::internal::CaptureStderr();
        std::unique_ptr<allelic::HarnessRun> run;
        try {
            run = allelic::runHarness(dir / "tumor.het", dir / "t.seg", dir / "t.seg.tn.tsv", "TUMOR", dir / "out");
        } catch (const std::exception& e) {
            // The capture has to be ended before leaving, because GoogleTest allows only one
            // stderr capture at a time and the next one would abort the process.
            testing::internal::GetCapturedStderr();
            FAIL() << e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        for (const char* title : {"SNP segmentation result:\n", "Merged segments:1: chr1 ",
                                  "Merged segments after removing spurious middles:1: chr1 ",
                                  "After merging small segments:1: chr1 "})
            EXPECT_NE(std::string::npos, err.find(title)) << title << "\n" << err;
        if (round == 0) {
            first = err;
            firstListing = run->listing();
            // Contigs in name order; every record has targets and none is
            // narrower than the minimum width unless alone on its contig.
            const std::vector<std::string> lines = testutil::lines(firstListing);
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(0u, lines.front().rfind("0\tchr1\t", 0)) << firstListing;
            EXPECT_NE(std::string::npos, firstListing.find("\tchr10\t"));
            // In name order chr10 sorts before chr2, so it must appear in the listing but not on
            // the last line.
            EXPECT_EQ(std::string::npos, lines.back().find("\tchr10\t"));
            for (const ACNVSegment& r : run->records) EXPECT_GE(r.numTargets, 3) << firstListing;
            int sites = 0;
            for (const ACNVSegment& r : run->records) sites += r.numSnps;
            // The records' site counts must add up to the grouped sites, so merging segments may
            // not change the total.
            EXPECT_EQ((int)run->af.sites.size(), sites);
        } else {
            EXPECT_EQ(first, err);
            EXPECT_EQ(firstListing, run->listing());
        }
    }
}

}  // namespace snpsegmentationtest
