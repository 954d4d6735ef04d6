// The long-read caller's engine on small BAMs: what its activity pileup
// flags and values, the profile it hands the tracker over a shard, and its
// reference-confidence pileup (clip lengths, informative reads, padding).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HaplotyperFixture.h"
#include "algo/vcall/corvane/CorvaneEngine.h"

namespace {

using hcfixture::R;

char other(char c) { return c == 'A' ? 'C' : 'A'; }

class CorvaneEngine : public hcfixture::Fixture {
protected:
    CorvaneEngine() { stageName = "Corvane"; }
    // The engine at the start of the shard c1:[0, 3000) of the given
    // target interval, its stage ready to write.
    void startShard(Locus ts = 0, Locus te = kContig) {
        target = Interval("c1", ts, te);
        ctx.shard.interval = &target;
        ctx.mode = kModeTraversal;
        ctx.tempDir = dir.path;
        stage->init();
        engine->init();
    }
    std::string givenVcf(const std::vector<int>& positions) {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (int p : positions)
            text += "c1\t" + std::to_string(p + 1) + "\t.\t" + ref[size_t(p)] + "\t" + other(ref[size_t(p)]) +
                    "\t.\tPASS\t.\n";
        const std::string path = dir.file("given" + std::to_string(++vcfs) + ".vcf.gz");
        testutil::writeFile(path + ".txt", text);
        testutil::run("bgzip -c " + path + ".txt > " + path + " && tabix -p vcf " + path);
        return path;
    }
    Interval target;
    int vcfs = 0;
};

TEST_F(CorvaneEngine, IsTheLongReadEngine) {
    load({R{100}});
    EXPECT_NE(dynamic_cast<Corvane::Engine*>(engine.get()), nullptr);
    EXPECT_FALSE(engine->tracker.centredExtension);
}

TEST_F(CorvaneEngine, GivenPositionsTakeTheMetricsValue) {
    const struct {
        const char* metric;
        double value;
    } cases[] = {{"0", 1.0}, {"1", 1000.0}, {"2", 10.0}};
    for (const auto& c : cases) {
        // Reads that match the reference everywhere: only the given records count.
        load(std::vector<R>(5, R{100, "200M"}), {"--given", givenVcf({150, 250}), "--active_metric", c.metric});
        startShard();
        engine->scanLoci(0, 600);
        EXPECT_EQ(engine->values[150], c.value) << c.metric;
        EXPECT_EQ(engine->values[250], c.value) << c.metric;
        EXPECT_EQ(engine->counts[150], 0) << c.metric;
        EXPECT_EQ(engine->values[200], 0.0) << c.metric;
    }
}

TEST_F(CorvaneEngine, ActivityValueByMetric) {
    std::vector<R> rs(20, R{100, "200M"});
    for (int i = 0; i < 10; ++i) rs[size_t(i)].subs = {{150, other(ref[150])}};
    for (const char* m : {"0", "1", "2"}) {
        load(rs, {"--active_metric", m});
        activity(0, 600);
        ASSERT_TRUE(marked(0, 150));
        engine->calcActivity(0, 600, engine->values.data(), engine->counts.data());
        const double v = engine->values[150];
        if (m[0] == '0') {
            EXPECT_GT(v, 0.99);
            EXPECT_LE(v, 1.0);
        } else if (m[0] == '1') {
            EXPECT_GT(v, 100.0);  // a QUAL
        } else {
            // QUAL of the reference likelihood per read of the depth.
            EXPECT_DOUBLE_EQ(v, -10 * engine->acResult.log10LikelihoodAC0 / 20);
            EXPECT_GT(v, 1.0);
        }
    }
}

TEST_F(CorvaneEngine, ShortFragmentsNarrowOnlyTheDepth) {
    // A forward read whose reverse mate starts at the same place, insert 50:
    // the depth stops at 1050, the mismatch at 1060 still flags its position.
    const R fragment{1000, "100M", {{1060, other(ref[1060])}}, '?', 0x1 | 0x20, 1000, 50};
    const R reverse{1000, "100M", {}, '?', 0x1 | 0x10, 960, -50};
    for (const char* m : {"0", "2"}) {
        load({fragment, reverse}, {"--active_metric", m});
        activity(900, 1200);
        EXPECT_EQ(depth(900, 1049), 2) << m;
        EXPECT_EQ(depth(900, 1050), 1) << m;
        EXPECT_TRUE(marked(900, 1060)) << m;
    }
    // Metric 2 at a flagged position without depth: 0, never an infinity or NaN.
    load({fragment}, {"--active_metric", "2"});
    activity(900, 1200);
    ASSERT_TRUE(marked(900, 1060));
    EXPECT_EQ(depth(900, 1060), 0);
    engine->calcActivity(900, 1200, engine->values.data(), engine->counts.data());
    EXPECT_EQ(engine->values[160], 0.0);
    for (Locus p = 900; p < 1200; ++p) EXPECT_TRUE(std::isfinite(engine->values[p - 900])) << p;
}

TEST_F(CorvaneEngine, FlagsOfThePileup) {
    const RefConfTable* t = nullptr;
    // A mismatch at min_base_qual is ignored, one above counts.
    const R atFloor{200, "100M", {{220, other(ref[220])}, {230, other(ref[230])}}, '?', 0, -1, 0,
                    {{20, '+'}, {30, ','}}};  // Q10 at 220, Q11 at 230
    load({atFloor, R{400, "50M2D50M"}}, {"--min_base_qual", "10"});
    t = &stage->refConf;
    activity(0, 600);
    EXPECT_FALSE(marked(0, 220));
    EXPECT_TRUE(marked(0, 230));
    EXPECT_EQ(engine->likelihoodsAt(0, 220, 3)[0], 0.0);
    // Deletions flag as a quality-30 base ...
    EXPECT_TRUE(marked(0, 450));
    EXPECT_TRUE(marked(0, 451));
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(engine->likelihoodsAt(0, 450, 3)[j], t->rowB(30)[2 - j]);
    // ... unless the floor is above 29.
    for (const char* q : {"29", "30"}) {
        load({R{400, "50M2D50M"}}, {"--min_base_qual", q});
        activity(0, 600);
        EXPECT_EQ(marked(0, 450), q[1] == '9') << q;
    }
    // A matching base right after an insertion, a deletion or a soft clip.
    load({R{100, "50M2I48M"}, R{300, "50M3D50M"}, R{600, "5S95M"}});
    activity(0, 800);
    for (Locus p : {149u, 150u, 349u, 353u, 600u}) EXPECT_TRUE(marked(0, p)) << p;
    for (Locus p : {148u, 151u, 348u, 354u, 601u}) EXPECT_FALSE(marked(0, p)) << p;
}

TEST_F(CorvaneEngine, LongDeletionsShowAtTheirEnds) {
    // A 30-base deletion from 1050: with --trim_large_insert 10, only 5 + 5
    // of its positions are flagged.
    const R del{1000, "50M30D50M"};
    load({del}, {"--trim_large_insert", "10"});
    activity(900, 1200);
    for (Locus p = 1050; p < 1080; ++p) EXPECT_EQ(marked(900, p), p < 1055 || p >= 1075) << p;
    EXPECT_EQ(depth(900, 1060), 1);
    // The whole deletion decides, also when the window cuts it.
    activity(1060, 1200);
    for (Locus p = 1060; p < 1080; ++p) EXPECT_EQ(marked(1060, p), p >= 1075) << p;
    // A deletion no longer than the setting shows whole.
    load({R{1000, "50M10D50M"}}, {"--trim_large_insert", "10"});
    activity(900, 1200);
    for (Locus p = 1050; p < 1060; ++p) EXPECT_TRUE(marked(900, p)) << p;
    load({del});
    activity(900, 1200);
    for (Locus p = 1050; p < 1080; ++p) EXPECT_TRUE(marked(900, p)) << p;
}

TEST_F(CorvaneEngine, HaploidActivityIsDiploid) {
    load({R{100, "100M", {{150, other(ref[150])}}}}, {"--ploidy", "1"});
    activity(0, 300);
    const double* g = engine->likelihoodsAt(0, 150, 3);
    const double* row = stage->refConf.rowB(30);
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(g[j], row[2 - j]) << j;
}

TEST_F(CorvaneEngine, ProfileOverAShard) {
    std::vector<R> rs(10, R{500, "200M"});
    for (R& r : rs) r.subs = {{550, other(ref[550])}};
    std::vector<R> more(10, R{1500, "200M"});
    for (R& r : more) r.subs = {{1550, other(ref[1550])}};
    rs.insert(rs.end(), more.begin(), more.end());
    load(rs);
    // Targets [1000, 2000): the mismatches at 550 are outside.
    startShard(1000, 2000);
    engine->scanLoci(0, 2500);
    EXPECT_EQ(engine->values[550], 0.0);
    EXPECT_EQ(depth(0, 550), 0);
    EXPECT_GT(engine->values[1550], 0.9);
    // A stretch past the contig end leaves the profile as it is.
    const unsigned last = engine->tracker.last;
    const double v = engine->tracker.value(1550);
    engine->scanLoci(3000, 3200);
    EXPECT_EQ(engine->tracker.last, last);
    EXPECT_EQ(engine->tracker.value(1550), v);
}

TEST_F(CorvaneEngine, ReferenceConfidencePileup) {
    // Clips of 9 and 10 bases; 50 reads informative at 1220, capped at 40;
    // 5 bases before the reads' end fewer than 11 bases compare.
    std::vector<R> rs{R{500, "9M"}, R{600, "10M"}};
    for (int i = 0; i < 50; ++i) rs.push_back(R{1200});
    load(rs, {"--emit_mode", "gvcf"});
    refConfidence(0, 1400);
    EXPECT_EQ(depth(0, 504), 0);
    EXPECT_EQ(depth(0, 604), 1);
    EXPECT_EQ(engine->counts[1220], 50);
    const double* row = stage->refConf.indelRow();
    const double* g = engine->likelihoodsAt(0, 1220, 3);
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(g[j], row[j] * 40) << j;
    EXPECT_EQ(engine->counts[1289], 50);
    EXPECT_EQ(engine->counts[1290], 0);  // 10 bases left: not informative
    EXPECT_EQ(engine->counts[1295], 0);
    EXPECT_EQ(depth(0, 1295), 50);
}

TEST_F(CorvaneEngine, PaddedClipsAddWhatTheirReadShows) {
    std::vector<R> rs(8, R{1200});
    rs[0].subs = {{1230, other(ref[1230])}};
    load(rs, {"--emit_mode", "gvcf"});
    clips.clear();
    makeReadClips(1210, 1290, 10, reads, clips, 0);
    auto pileup = [&]() {
        engine->resetLocusBuffers(200);
        engine->calcRefConfidence(1200, 1400, 1200, kContig, ref.data() + 1200, clips, 6, 10);
        std::vector<double> out;
        for (int i = 0; i < 200; ++i) {
            const double* g = engine->likelihoodsAt(0, i, 3);
            out.insert(out.end(), g, g + 3);
            out.push_back(engine->counts[size_t(i)]);
            out.push_back(engine->locusDepth[size_t(i)]);
        }
        return out;
    };
    const std::vector<double> plain = pileup();
    for (ReadClip& c : clips) {
        c.headPad = 5;
        c.tailPad = 5;
    }
    EXPECT_EQ(pileup(), plain);
    EXPECT_NE(plain[30 * 5], plain[40 * 5]);  // the mismatch at 1230 counts
}

TEST_F(CorvaneEngine, RegionClipsCleanedAsTheOptionsAsk) {
    // A 9-base insertion at 1050 and a read reaching into the window start.
    const std::vector<R> rs{R{1000, "50M9I50M"}, R{850, "200M"}};
    auto clipsOf = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--region_extension", "100"});
        load(rs, args);
        startShard();
        engine->addRegion(Interval("c1", 1000, 1100));  // window [900, 1200)
        EXPECT_EQ(engine->pendingTasks.size(), 1u);
        std::vector<ReadClip> out = engine->pendingTasks.back()->clips;
        engine->pendingTasks.clear();
        return out;
    };
    std::vector<ReadClip> c = clipsOf({});
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].headPad + c[1].headPad, 0);
    c = clipsOf({"--trim_large_insert", "8"});  // h = 4: the insertion splits the clip
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1].sloc, 1000u);
    EXPECT_EQ(c[1].eoff, 54);
    c = clipsOf({"--anchor_thresh", "20", "--anchor_length", "7"});
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].sloc, 900u);
    EXPECT_EQ(c[0].headPad, 7);
    EXPECT_EQ(c[1].headPad, 0);
    c = clipsOf({"--anchor_thresh", "60", "--anchor_length", "7"});  // 50 bases before it: too few
    EXPECT_EQ(c[0].headPad, 0);
}

TEST_F(CorvaneEngine, GivenAllelesOfARegion) {
    auto b = [this](int p, int n = 1) { return ref.substr(size_t(p), size_t(n)); };
    const std::string alt1040 = std::string(1, other(ref[1040]));
    const std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "c1\t1011\t.\t" + b(1010, 2) + "\t*\t.\tPASS\t.\n"
        "c1\t1021\t.\t" + b(1020) + "\t.\t.\t.\t.\n"
        "c1\t1031\t.\t" + b(1030) + "\t" + std::string(1, other(ref[1030])) + "\t.\tLowQual\t.\n"
        "c1\t1041\t.\t" + b(1040) + "\t" + alt1040 + ",n,ACR\t.\tPASS\t.\n"
        "c1\t1051\t.\t" + b(1050, 3) + "\t" + b(1050) + b(1052) + "\t.\tPASS\t.\n"
        "c1\t1151\t.\t" + b(1150) + "\t" + std::string(1, other(ref[1150])) + "\t.\tPASS\t.\n";
    const std::string path = dir.file("regiongiven.vcf.gz");
    testutil::writeFile(path + ".txt", text);
    testutil::run("bgzip -c " + path + ".txt > " + path + " && tabix -p vcf " + path);
    load({R{900, "300M"}}, {"--given", path});
    startShard();
    engine->scanLoci(0, 2200);  // the given-alleles cache follows the scan
    engine->addRegion(Interval("c1", 1000, 1100));
    ASSERT_EQ(engine->pendingTasks.size(), 1u);
    const VarMap& g = engine->pendingTasks.back()->givenAlleles;
    std::map<Locus, std::vector<std::pair<std::string, std::string>>> got;
    for (const auto& e : g)
        for (const GivenAllele& a : e.second) got[e.first].push_back({a.ref, a.alt});
    // "*" and "." give a site without ALT; LowQual and positions outside the
    // region count nothing; an ALT with R is dropped, a lower-case n kept.
    const std::map<Locus, std::vector<std::pair<std::string, std::string>>> want = {
        {1010, {{b(1010), ""}}},
        {1020, {{b(1020), ""}}},
        {1040, {{b(1040), alt1040}, {b(1040), "n"}}},
        {1050, {{b(1050, 2), b(1050)}}},  // the common last base cut
    };
    EXPECT_EQ(got, want);
    // A region without a given allele makes no task.
    engine->pendingTasks.clear();
    engine->addRegion(Interval("c1", 2000, 2100));
    EXPECT_TRUE(engine->pendingTasks.empty());
}

TEST_F(CorvaneEngine, LongAssembledIndelsWarnInDebugRegions) {
    auto warning = [&](const char* cigar, bool debug) {
        if (debug) setenv("dbgloc", "c1:1-3000", 1);
        // The read-threading assembler: the multi-k-mer one drops indels over 100.
        load(std::vector<R>(12, R{1000, cigar}), {"--assemble_mode", "0"});
        unsetenv("dbgloc");
        startShard();
        engine->scanLoci(0, 2000);  // the region's depth
        engine->addRegion(Interval("c1", 1000, 1250));
        EXPECT_EQ(engine->pendingTasks.size(), 1u);
        testing::internal::CaptureStderr();
        engine->assembleTask(*engine->pendingTasks.back());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(engine->pendingTasks.back()->state, 1);
        engine->pendingTasks.clear();
        DebugLoci& d = callerDebugLoci();
        d.level = 0;
        d.loci.clear();
        const size_t at = err.find("WARN : detect long indel len = ");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    EXPECT_EQ(warning("60M101D60M", true), "WARN : detect long indel len = 101 at c1:901-1350");
    EXPECT_EQ(warning("60M100D60M", true), "");
    EXPECT_EQ(warning("60M101D60M", false), "");
}

// A debug region at level 7 (its headers, the clip dump, the verbose
// multi-k-mer assembly with the thinning's counts and the INFO lines)
// prints what the golden file holds, and keeps the haplotypes of a run
// without debugging.
TEST_F(CorvaneEngine, DebugRegionAtLevelSevenMatchesTheGoldenFile) {
    auto assemble = [&](bool debug, std::string& err) {
        std::vector<R> rs;
        for (int i = 0; i < 12; ++i) {
            R r{1000 + 10 * i, "100M"};
            if (i % 2) r.subs[1120] = other(ref[1120]);
            rs.push_back(r);
        }
        if (debug) setenv("dbgloc", "c1:1101-1150#7", 1);
        load(rs, {"--region_extension", "10"});
        unsetenv("dbgloc");
        startShard();
        engine->scanLoci(0, 2000);
        engine->addRegion(Interval("c1", 1100, 1150));
        EXPECT_EQ(engine->pendingTasks.size(), 1u);
        testing::internal::CaptureStderr();
        engine->assembleTask(*engine->pendingTasks.back());
        err = testutil::withoutStamps(testing::internal::GetCapturedStderr());
        std::vector<std::string> haps;
        for (const auto& h : engine->pendingTasks.back()->haplotypes) haps.emplace_back(h->bases, h->len);
        engine->pendingTasks.clear();
        DebugLoci& d = callerDebugLoci();
        d.level = 0;
        d.loci.clear();
        return haps;
    };
    std::string err, quiet;
    const std::vector<std::string> haps = assemble(true, err);
    EXPECT_EQ(haps.size(), 2u);
    EXPECT_EQ(assemble(false, quiet), haps);
    EXPECT_EQ(quiet, "");
    const std::string golden = std::string(QUANDREL_TEST_DATA) + "/vcall/corvane_region_debug7.txt";
    EXPECT_EQ(err, testutil::readFile(golden));
    for (const char* want : {"@c1:1101-1150 c1:1091-1160\n", "extened active region c1:1091-1160\n",
                             "Corvane INFO :c1:1090-1160, 12 reads, doFeatureAssemble=f doHCAssemble=t\n",
                             "Total reads 12, targetCov 1000, after downsample 12\n", "#c1:"})
        EXPECT_NE(err.find(want), std::string::npos) << want;
}

}  // namespace
