// The long-read caller's region assembly over every active region of the
// shared D1 sample: its clips cleaned as the options ask, the truth alleles
// of those regions appear among the events of the trimmed haplotypes; the
// cleaned clips keep their shape and mate links on D1 and DS1's tumour;
// the trace bit of the mode falls back to the standard assembly.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "algo/vcall/RegionAssemblyD1.h"
#include "algo/vcall/corvane/Corvane.h"

namespace {

void expectRecall(int assembleMode, const std::vector<std::string>& args = {}) {
    d1asm::expectRecall(assembleMode, "Corvane", args);
}

TEST(CorvaneAssemblyD1, MultiKmerByDefault) { expectRecall(8); }

TEST(CorvaneAssemblyD1, ReadThreading) { expectRecall(0); }

TEST(CorvaneAssemblyD1, FeatureGraph) { expectRecall(2); }

TEST(CorvaneAssemblyD1, CleanedClips) {
    expectRecall(8, {"--trim_str_errors", "1", "--trim_large_insert", "30", "--anchor_thresh", "10"});
}

// The multi-k-mer assembler has no trace assembly: bit value 16 falls back
// to its standard assembly, with one WARN however many regions refuse.
TEST(CorvaneAssemblyD1, TraceBitFallsBackWithOneWarning) {
    const d1asm::Stretch s{"chr20_10M", 1500000, 1540000};
    auto text = [&s](int mode, int threads) {
        d1asm::Harness h({"--assemble_mode", std::to_string(mode)}, "Corvane");
        std::string out;
        size_t regions = 0;
        for (const auto& t : h.assemble(s, threads)) {
            out += d1asm::taskText(*t);
            regions += !t->haplotypes.empty();
        }
        EXPECT_GT(regions, 5u);
        return out;
    };
    const std::string plain = text(8, 1);
    LogCapture log;
    EXPECT_EQ(text(24, 2), plain);
    const std::vector<std::string> warnings = testutil::lines(log.text());
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_NE(warnings[0].find("Corvane WARN :assemble_mode 24: MultiKmerAssembler::runLocalAssemblyByTrace not valid now!"),
              std::string::npos)
        << warnings[0];
}

struct ClipCounts {
    size_t clips = 0, linked = 0, padded = 0;
};

// Every clip of every region of the BAM's read stretches, cleaned by all
// three options, keeps its range in order and a link to its mate's clip.
ClipCounts expectCleanClips(const std::string& bam) {
    d1asm::Harness h({"--trim_str_errors", "1", "--trim_large_insert", "30", "--anchor_thresh", "10"}, "Corvane",
                     bam);
    ClipCounts n;
    for (const d1asm::Stretch& s : d1asm::kD1Stretches) {
        for (const auto& t : h.assemble(s, 4)) {
            const std::vector<ReadClip>& v = t->clips;
            for (const ReadClip& c : v) {
                ++n.clips;
                EXPECT_LE(c.sloc, c.eloc) << t->region.toString();
                EXPECT_LE(c.soff, c.eoff) << t->region.toString();
                n.padded += c.headPad || c.tailPad;
                if (!c.mate) continue;
                ++n.linked;
                if (!(c.mate >= v.data() && c.mate < v.data() + v.size())) {
                    ADD_FAILURE() << "mate link outside the region's clips in " << t->region.toString();
                    continue;
                }
                EXPECT_EQ(c.mate->mate, &c) << t->region.toString();
                EXPECT_STREQ(c.mate->read->name, c.read->name) << t->region.toString();
            }
        }
    }
    return n;
}

TEST(CorvaneAssemblyD1, CleanedClipsKeepTheirShapeAndLinks) {
    const ClipCounts n = expectCleanClips(d1asm::kData + "/D1/D1.bam");
    EXPECT_GT(n.clips, 10000u);
    EXPECT_GT(n.linked, 1000u);
    EXPECT_GT(n.padded, 100u);
}

// The tumour of the somatic sample: deeper, with low-fraction variants.
TEST(CorvaneAssemblyD1, CleanedClipsKeepTheirShapeAndLinksOnTheTumourSample) {
    const ClipCounts n = expectCleanClips(d1asm::kData + "/DS1/tumor.bam");
    printf("DS1 tumour: %zu clips, %zu linked, %zu padded\n", n.clips, n.linked, n.padded);
    EXPECT_GT(n.clips, 10000u);
    EXPECT_GT(n.linked, 1000u);
    EXPECT_GT(n.padded, 100u);
}

}  // namespace
