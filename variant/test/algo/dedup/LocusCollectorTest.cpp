// LocusCollector set-up and stepping in-process: options, their defaults
// and refusals, header lines, and the ranges the engine processes.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/dedup/UmiTrainingFixture.h"
#include "algo/umi/UmiContext.h"
#include "base/Exception.h"
#include "readdata/ReadCache.h"

namespace {

using testutil::ArgVector;

struct Stage {
    AlgoContext ctx;
    std::unique_ptr<LocusCollector> lc;
    std::string error;
};

// Non-traversal set-up: options only, no reads needed.
void build(Stage& s, std::vector<std::string> args, int mode = kModeNonTraversal) {
    args.insert(args.begin(), "LocusCollector");
    ArgVector a(args);
    s.ctx.mode = mode;
    try {
        s.lc.reset(new LocusCollector(s.ctx, a.argc(), a.argv()));
    } catch (const Exception& e) {
        s.error = e.what();
    }
}

} // namespace

TEST(LocusCollectorSetup, OptionsAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        const char* error;  // null: accepted
    } cases[] = {
        {{"--umi_ecc_dist", "2", "s.txt"}, "LocusCollector: any --umi_xxx option needs to be accompanied by --umi_tag"},
        {{"--umi_err_model_mode", "3", "s.txt"}, nullptr},
        {{"--umi_tag", "XR", "--umi_ecc_dist", "1", "s.txt"}, nullptr},
        {{"a.txt", "b.txt"}, "LocusCollector: extra argument after output"},
        {{}, "LocusCollector: missing output file"},
        {{"--fun", "dedup", "s.txt"}, "LocusCollector: unknown function dedup"},
        {{"--nosuch", "s.txt"}, "LocusCollector: invalid option ?"},
        {{"--consensus", "--umi_tag", "RX", "--umi_err_model_mode", "3", "s.txt"}, nullptr},
        // Window sums are 32-bit: values that would wrap are refused.
        {{"--readahead", "1073741824", "s.txt"}, "LocusCollector: invalid readahead 1073741824"},
        {{"--readbehind", "99999999999999999999", "s.txt"}, "LocusCollector: invalid readbehind 99999999999999999999"},
        {{"--readahead", "1073741823", "s.txt"}, nullptr},
        {{"--pair_start_dist_thr", "4294967896", "s.txt"}, "LocusCollector: invalid pair_start_dist_thr 4294967896"},
        {{"--step_size", "abc", "s.txt"}, nullptr},  // lenient: no number is 0
    };
    for (const Case& c : cases) {
        Stage s;
        build(s, c.args);
        if (c.error)
            EXPECT_NE(std::string::npos, s.error.find(c.error)) << c.args.size() << " " << s.error;
        else
            EXPECT_EQ("", s.error);
    }
    // Consensus mode: the first pass corrects no UMIs and keeps every record.
    Stage cons;
    build(cons, {"--consensus", "--umi_tag", "RX", "--umi_ecc_dist", "2", "--umi_err_model_mode", "3",
                 "--umi_model_min_base_qual", "30", "s.txt"});
    ASSERT_TRUE(cons.lc && cons.lc->umi) << cons.error;
    EXPECT_EQ(cons.lc->params.score_info_reduce, 0);
    EXPECT_EQ(cons.lc->umi->umi_ecc_dist, 0);
    EXPECT_EQ(cons.lc->umi->simplex.model.err_model_mode, 3);
    EXPECT_EQ(cons.lc->umi->umi_model_min_base_qual, 30);
    EXPECT_EQ(cons.lc->umiOptionsLine(), "umi_ecc_dist=2,umi_tag=RX");
    Stage sharded;
    build(sharded, {"--consensus", "s.txt"}, kModeShardedTraversal);
    EXPECT_NE(std::string::npos, sharded.error.find("consensus mode is not supported in sharded mode yet"))
        << sharded.error;
}

TEST(LocusCollectorSetup, DefaultsAndModes) {
    struct Case {
        std::vector<std::string> args;
        int readahead, readbehind, stepSize, fixmate;
        uint32_t mask;
    } cases[] = {
        {{"s.txt"}, 600, 1200, -1, 0, 0x20B04},
        {{"--readahead", "0", "--readbehind", "-5", "s.txt"}, 600, 1200, -1, 0, 0x20B04},
        {{"--readahead", "1000", "s.txt"}, 1000, 2000, -1, 0, 0x20B04},
        {{"--readahead", "1000", "--readbehind", "300", "s.txt"}, 1000, 300, -1, 0, 0x20B04},
        {{"--rna", "--readahead", "5000", "s.txt"}, 20000, 40000, 200000, 0, 0x20B04},
        {{"--rna", "--single_ended", "s.txt"}, 100, 200, 200000, 0, 0x20B04},
        {{"--rna", "--step_size", "5000", "s.txt"}, 20000, 40000, 5000, 0, 0x20B04},
        {{"--fixmate", "s.txt"}, 600, 1200, -1, 1, 0x20900},
        {{"--fun", "fixmate", "s.txt"}, 600, 1200, -1, 2, 0x20900},
        {{"--fun", "fixmate", "--fixmate", "s.txt"}, 600, 1200, -1, 3, 0x20900},
    };
    for (const Case& c : cases) {
        Stage s;
        build(s, c.args);
        ASSERT_TRUE(s.lc) << s.error;
        EXPECT_EQ(c.readahead, s.lc->params.readahead);
        EXPECT_EQ(c.readbehind, s.lc->params.readbehind);
        EXPECT_EQ(c.stepSize, s.lc->stepSize);
        EXPECT_EQ(c.fixmate, s.lc->fixmate);
        EXPECT_EQ(c.mask, s.lc->flagMask);
        EXPECT_EQ("s.txt", s.lc->outputPath);
    }
}

TEST(LocusCollectorSetup, HeaderLines) {
    Stage u;
    build(u, {"--umi_tag", "XR", "--umi_ecc_dist", "1", "s.txt"});
    ASSERT_TRUE(u.lc);
    EXPECT_EQ("umi_ecc_dist=1,umi_tag=XR", u.lc->umiOptionsLine());
    Stage r;
    build(r, {"--rna", "--single_ended", "s.txt"});
    ASSERT_TRUE(r.lc);
    r.lc->maxSpan = 4321;
    EXPECT_EQ("max_read_span=4321,is_se=1,step_size=200000", r.lc->rnaOptionsLine());
    Stage t;
    build(t, {"--rna", "--coord_tol", "5", "--coord_end5_only", "--step_size", "0", "s.txt"});
    ASSERT_TRUE(t.lc);
    EXPECT_EQ("max_read_span=0,is_se=0,coord_tol=5,coord_end5_only=1", t.lc->rnaOptionsLine());
}

namespace {

// Notes the ranges instead of collecting records.
struct RangeEngine : LocusCollector::Engine {
    RangeEngine(const AlgoContext& c, LocusCollector* s) : LocusCollector::Engine(c, s) {}
    void processRegion(Locus b, Locus e, std::list<Read*>&) override { ranges.emplace_back(b, e); }
    std::vector<std::pair<Locus, Locus>> ranges;
};

std::vector<std::pair<Locus, Locus>> walk(std::vector<std::string> args, Locus shardStart, Locus shardEnd,
                                          Locus step) {
    testutil::TempDir dir("lcsteps");
    Stage s;
    s.ctx.tempDir = dir.path;
    build(s, std::move(args));
    EXPECT_TRUE(s.lc) << s.error;
    if (!s.lc) return {};
    AlgoContext w = s.ctx;
    w.mode = kModeTraversal;
    w.shard.start = shardStart;
    w.shard.end = shardEnd;
    RangeEngine e(w, s.lc.get());
    e.init();
    for (Locus p = shardStart; p < shardEnd; p += step) e.exec(p, std::min(p + step, shardEnd));
    return e.ranges;
}

} // namespace

TEST(LocusCollectorSetup, StepsCoverTheShardOnce) {
    for (Locus start : {0u, 5000u}) {
        auto ranges = walk({"s.txt"}, start, start + 100000, 1000);
        ASSERT_EQ(100u, ranges.size());
        Locus at = start;
        for (const auto& r : ranges) {
            if (r.second <= r.first) continue;  // the first step's range is empty
            EXPECT_EQ(at, r.first);
            at = r.second;
        }
        EXPECT_EQ(start + 100000, at);
        EXPECT_EQ(std::make_pair(start + 98400, start + 100000), ranges.back());
    }
    // Step gathering: every 200th step of 1000 bases, and the shard's last.
    auto ranges = walk({"--rna", "s.txt"}, 0, 1000000, 1000);
    ASSERT_EQ(5u, ranges.size());
    EXPECT_EQ(std::make_pair(0u, 180000u), ranges[0]);
    EXPECT_EQ(std::make_pair(180000u, 380000u), ranges[1]);
    EXPECT_EQ(std::make_pair(780000u, 1000000u), ranges.back());
    ranges = walk({"--rna", "s.txt"}, 0, 450500, 1000);
    ASSERT_EQ(3u, ranges.size());
    EXPECT_EQ(std::make_pair(380000u, 450500u), ranges.back());
}

namespace {

// Decodes each step's list as the training does and counts the reads of a
// list left without bases.
struct DecodeEngine : LocusCollector::Engine {
    DecodeEngine(const AlgoContext& c, LocusCollector* s) : LocusCollector::Engine(c, s) {}
    void processRegion(Locus, Locus, std::list<Read*>& list) override {
        decodeBases(list);
        for (const Read* r : list) undecoded += r->bases == nullptr;
        seen += list.size();
    }
    size_t undecoded = 0, seen = 0;
};

} // namespace

// Steps share most of their reads; only the ones a step adds are decoded,
// and still no read of a list may lack its bases: over steps of any size,
// shards walked out of order on one contig, and reads the cache refills.
TEST(LocusCollectorSetup, EveryStepsReadsDecoded) {
    testutil::TempDir dir("lcdecode");
    umitrain::Options o;
    o.windows = 3;
    o.depth = 400;
    const umitrain::Fixture f = umitrain::make(dir.path, "d.bam", o);
    std::unique_ptr<BAMHandle> bam(BAMHandle::create(f.bam.c_str(), nullptr, 1));
    std::vector<BAMHandle*> inputs{bam.get()};
    std::vector<ReadGroupModifier*> mods;
    Stage s;
    s.ctx.tempDir = dir.path;
    build(s, {"--umi_tag", "RX", dir.file("s.txt")});
    ASSERT_TRUE(s.lc) << s.error;
    const Locus a = umitrain::kRegionStart, b = a + 5000, c = a + 12000;
    for (Locus step : {1000u, 300u, 7000u}) {
        ReadCache cache(inputs, mods);
        const Contig* contig = cache.setContig(umitrain::kContig);
        ASSERT_TRUE(contig);
        AlgoContext w = s.ctx;
        w.mode = kModeTraversal;
        w.readCache = &cache;
        w.contig = contig;
        DecodeEngine e(w, s.lc.get());
        for (auto shard : {std::make_pair(b, c), std::make_pair(a, b)}) {
            w.shard.start = shard.first;
            w.shard.end = shard.second;
            e.init();
            const Locus hi = e.end;
            for (Locus p = shard.first; p < shard.second; p += step) {
                const Locus q = std::min(p + step, shard.second);
                cache.load(e.start, hi - shard.second + q);
                e.exec(p, q);
            }
        }
        EXPECT_EQ(0u, e.undecoded) << "step " << step;
        EXPECT_GT(e.seen, 3u * 2 * 400) << "step " << step;
    }
}
