// TNhaplotyper2's calcRegion in process on a small fixture: the same
// likelihood matrix with and without pool chunks at 1, 2 and 8 threads, a
// clip too short to score, the reads the haplotypes explain, and warm
// pair-HMM scoring that allocates nothing; then the contamination
// downsampling of a site's reads.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/TNhaplotyper2.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "algo/onco/TNhaplotyper2Fixture.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngine.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadGroup.h"
#include "readdata/ReadClip.h"

using tnh2test::PairFixture;

namespace {

// The engine with what calcRegion leaves behind in view.
struct Probe : TNhaplotyper2::Engine {
    using TNhaplotyper2::Engine::Engine;
    using TNhaplotyper2::Engine::score_;
    using TNhaplotyper2::Engine::regionRef_;
    using TNhaplotyper2::Engine::regionRefStart_;
    std::vector<std::vector<double>> matrices;
    std::vector<std::vector<uint32_t>> statuses;
    bool calling = false;  // run the real calling step
    std::vector<VariantContext> written;
    void call_region(const Interval& region, const Haplotype& ref, std::list<Read*>& reads,
                     std::vector<ReadClip>& clips, const std::vector<Allele>& alleles, int debug,
                     const std::vector<double>& matrix, SiteEventMap& events, const SiteEventMap& given,
                     std::vector<uint32_t>& status, int& counter) override {
        matrices.push_back(matrix);
        statuses.push_back(status);
        if (calling)
            TNhaplotyper2::Engine::call_region(region, ref, reads, clips, alleles, debug, matrix, events, given,
                                               status, counter);
    }
    void writeRecord(VariantContext& vc) override { written.push_back(vc); }
};

std::string value(const VariantContext::ValueMap& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return "";
    std::string out;
    for (const std::string& v : it->second) out += (out.empty() ? "" : ",") + v;
    return out;
}

const int kLen = 2000;

// A pair-HMM engine whose every read fails, counting the reads it was given.
struct FailingEngine : PairHMM::Engine {
    static std::atomic<int> calls;
    void setReadPosition(int, int, uint8_t, uint8_t, uint8_t, uint8_t) override {}
    double compute(int, const uint8_t*, int, const uint8_t*, bool) override {
        ++calls;
        throw RuntimeError("chunk failed");
    }
};
std::atomic<int> FailingEngine::calls{0};

struct TNhaplotyper2RegionCall : ::testing::Test {
    PairFixture f{kLen};
    std::unique_ptr<FAHandle> ref;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
    std::unique_ptr<TNhaplotyper2> stage;
    std::unique_ptr<Probe> engine;
    std::list<Read*> reads;
    Interval bounds{"c1", 0, Locus(kLen)};
    Contig contig{"c1", 0, uint32_t(kLen)};
    std::vector<std::unique_ptr<Haplotype>> haps;
    std::string hapBases;
    std::unique_ptr<Haplotype> window;

    char other(int p) const { return f.ref[size_t(p)] == 'A' ? 'C' : 'A'; }

    // 60 tumour and 20 normal reads of 100 bases over [960, 1140), a third
    // of the tumour ones with a SNP at 1050; one 9-base read at 1100.
    void SetUp() override {
        for (int i = 0; i < 80; ++i) {
            const int pos = 960 + (i * 7) % 80;
            std::map<int, char> change;
            if (i < 60 && i % 3 == 0) change[1050] = other(1050);
            f.add("r" + std::to_string(i), 0, pos, "100M", f.seq(pos, 100, change), std::vector<int>(100, 30),
                  i < 60 ? "T" : "N");
        }
        f.add("short", 0, 1100, "9M", f.seq(1100, 9), std::vector<int>(9, 30), "T");
        const std::string bam = f.bam();
        ref.reset(new FAHandle((f.dir / "ref.fa").c_str()));
        inputs.push_back(BAMHandle::create(bam.c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.reference = ref.get();
        ctx.readCache = cache.get();
        ctx.mode = kModeTraversal;
        ctx.tempDir = f.dir.path;
        ctx.shard.contig = "c1";
        ctx.shard.start = 0;
        ctx.shard.end = Locus(kLen);
        ctx.shard.interval = &bounds;
        ctx.contig = &contig;
        testutil::ArgVector args({"TNhaplotyper2", "--tumor_sample", "T", "--normal_sample", "N", "--trim_itr_errors",
                                  "0", f.dir / "out.vcf"});
        stage.reset(new TNhaplotyper2(ctx, args.argc(), args.argv()));
        engine.reset(new Probe(ctx, stage.get()));
        cache->setContig("c1");
        cache->load(0, Locus(kLen));
        cache->fetch(900, 1200, 0, reads);
        ASSERT_EQ(reads.size(), 81u);
        window.reset(new Haplotype(f.ref.data() + 900, 300, GenomeLoc("c1", 900, 1200), true));
        window->cigar.add(300, CIGAR_M);
        hapBases = f.seq(950, 200, {{1050, other(1050)}});
        haps.emplace_back(new Haplotype(f.ref.data() + 950, 200, GenomeLoc("c1", 950, 1150), true));
        haps.emplace_back(new Haplotype(hapBases.data(), 200, GenomeLoc("c1", 950, 1150), false));
        for (auto& h : haps) h->cigar.add(200, CIGAR_M);
    }
    void TearDown() override {
        cache->giveBack(reads);
        engine.reset();
        stage.reset();
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }
    void calc() {
        const Interval region("c1", 1000, 1100), trimmed("c1", 1030, 1070), padded("c1", 950, 1150);
        engine->calcRegion(region, trimmed, padded, *window, {haps[0].get(), haps[1].get()}, reads, SiteEventMap());
    }
};

}  // namespace

TEST_F(TNhaplotyper2RegionCall, SameMatrixWithChunksOnAnyPool) {
    calc();
    ASSERT_EQ(engine->matrices.size(), 1u);
    const std::vector<double> whole = engine->matrices[0];
    const size_t nR = engine->score_.clips.size();
    ASSERT_EQ(whole.size(), nR * 2);
    // The 9-base clip is not scored: its row keeps the mark, the base filter
    // bit stays clear and so does the explained bit.
    size_t marked = 0, explained = 0;
    for (size_t k = 0; k < nR; ++k) {
        const bool shortClip = engine->score_.clips[k].eoff - engine->score_.clips[k].soff < 10;
        const double v = whole[k * 2];
        EXPECT_EQ(std::isnan(v) && std::signbit(v), shortClip) << k;
        EXPECT_EQ((engine->statuses[0][k] & TNhaplotyper2::Engine::CLIP_PASS_BASE_FILTER) != 0, !shortClip) << k;
        marked += shortClip;
        explained += (engine->statuses[0][k] & TNhaplotyper2::Engine::CLIP_EXPLAINED) != 0;
    }
    EXPECT_EQ(marked, 1u);
    EXPECT_EQ(explained, nR - 1);
    for (int threads : {1, 2, 8}) {
        thread_coop pool;
        pool.start(threads);
        ctx.pool = &pool;
        for (int chunk : {1000, 0, 7, 50}) {
            engine->phmm_chunk_size = chunk;
            engine->matrices.clear();
            calc();
            ASSERT_EQ(engine->matrices.size(), 1u);
            EXPECT_EQ(memcmp(engine->matrices[0].data(), whole.data(), whole.size() * sizeof(double)), 0)
                << threads << " threads, chunk " << chunk;
        }
        ctx.pool = nullptr;
        pool.stop();
    }
}

// The fixture's SNP, on a third of the tumour reads and none of the normal
// ones, is called: one record with the somatic values of both samples.
TEST_F(TNhaplotyper2RegionCall, CallsTheSomaticSnp) {
    engine->calling = true;
    calc();
    ASSERT_EQ(engine->written.size(), 1u);
    const VariantContext& vc = engine->written[0];
    EXPECT_EQ(vc.POS, 1050);
    EXPECT_EQ(vc.END, 1051);
    EXPECT_EQ(std::string(vc.REF.bases, size_t(vc.REF.length)), f.ref.substr(1050, 1));
    ASSERT_EQ(vc.ALT.size(), 1u);
    EXPECT_EQ(vc.ALT[0].bases[0], other(1050));
    EXPECT_EQ(value(vc.INFO, "ECNT"), "1");
    EXPECT_EQ(value(vc.INFO, "POPAF"), "6");
    EXPECT_GT(std::stod(value(vc.INFO, "TLOD")), 3.0);
    EXPECT_GT(std::stod(value(vc.INFO, "NLOD")), 2.2);
    EXPECT_FALSE(value(vc.INFO, "NALOD").empty());
    EXPECT_EQ(vc.INFO.count("PON"), 0u);
    ASSERT_EQ(vc.FORMAT.count("T"), 1u);
    ASSERT_EQ(vc.FORMAT.count("N"), 1u);
    EXPECT_EQ(value(vc.FORMAT.at("T"), "GT"), "0/1");
    EXPECT_EQ(value(vc.FORMAT.at("N"), "GT"), "0/0");
    EXPECT_NEAR(std::stod(value(vc.FORMAT.at("T"), "AF")), 1.0 / 3, 0.06);
    EXPECT_LT(std::stod(value(vc.FORMAT.at("N"), "AF")), 0.1);
    // A higher tumour threshold drops the site.
    engine->written.clear();
    engine->min_tumor_lod = 1e6;
    calc();
    EXPECT_TRUE(engine->written.empty());
}

// Site alleles from hand-made events at 100 of the reference "ACTGA...":
// padding to the longest REF, haplotype lists, given flags, allele names
// and the read (and fragment) x allele matrices.
TEST_F(TNhaplotyper2RegionCall, SiteAllelesAndLikelihoods) {
    Probe& e = *engine;
    const std::string window = std::string(100, 'A') + "ACTGACTG";
    e.regionRef_.assign(window.begin(), window.end());
    e.regionRefStart_ = 0;
    const char* R = e.regionRef_.data() + 100;
    const size_t nH = 5;  // 0 reference, 1 deletion ACT>A, 2 and 3 SNP A>G, 4 inside an earlier deletion
    auto ev = [](int h, const char* ref, int refLen, const char* alt, int altLen, bool indel) {
        SiteEvent s;
        s.haplotype = h;
        s.ref = Allele(ref, refLen);
        s.alt = Allele(alt, altLen, indel ? int(0x80000000u) : 0);
        return s;
    };
    // Reads: 0 and 1 mates (only 1 reaches the site), 2 alone on the site.
    std::vector<Read> reads(3);
    std::vector<ReadClip> clips(3);
    const char* names[] = {"m", "m", "s"};
    const Locus starts[] = {0, 95, 90};
    for (size_t i = 0; i < 3; ++i) {
        reads[i].name = names[i];
        reads[i].flag = i < 2 ? 1 : 0;
        reads[i].len = 20;
        clips[i].read = &reads[i];
        clips[i].sloc = starts[i];
        clips[i].eloc = starts[i] + 20;
        clips[i].eoff = 20;
    }
    std::vector<double> hap(3 * nH);
    for (size_t i = 0; i < 3; ++i)
        for (size_t h = 0; h < nH; ++h) hap[i * nH + h] = -double(i * 10 + h);
    std::vector<uint32_t> status(3, 3);
    e.readSpans.clear();
    for (const ReadClip& c : clips) e.readSpans.push_back(readClipSpan(c));
    std::vector<double> sums;
    buildFragments(clips, hap.data(), nH, e.fragmentRows, e.fragmentSpans, sums);
    e.siteAlleleBases.assign(64, 0);
    e.siteCursor = 0;

    std::vector<SiteEvent> events{ev(1, R, 3, R, 1, true), ev(2, R, 1, "G", 1, false), ev(3, R, 1, "G", 1, false),
                                  ev(4, R, 1, "", 0, false)};
    std::vector<SiteEvent> given{ev(-1, "A", 1, "G", 1, false)};
    e.siteAlleleLikelihoods(100, clips, hap, nH, events, given, 0, status);
    EXPECT_EQ(std::string(e.siteRef.bases, size_t(e.siteRef.length)), "ACT");
    ASSERT_EQ(e.siteAlts.size(), 3u);
    EXPECT_EQ(alleleString(e.siteAlts[0]), "A");
    EXPECT_EQ(e.siteAlts[0].flags, 0);
    EXPECT_EQ(alleleString(e.siteAlts[1]), "GCT");
    EXPECT_EQ(e.siteAlts[1].flags, 2);
    EXPECT_EQ(e.siteAlts[2].length, 0);
    EXPECT_EQ(e.siteGiven, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(e.siteHaplotypes, (std::vector<std::vector<int>>{{0}, {1}, {2, 3}, {4}}));
    // Read 0 lies outside the site; its fragment (stored at it) reaches it
    // through read 1.
    const size_t nA = 4;
    EXPECT_TRUE(std::isnan(e.alleleMatrix[0]));
    EXPECT_EQ(e.alleleMatrix[1 * nA + 2], -12.0);
    EXPECT_EQ(e.fragmentMatrix[0 * nA + 0], -0.0 - 10.0);
    EXPECT_EQ(e.fragmentMatrix[0 * nA + 2], -2.0 - 12.0);
    EXPECT_TRUE(std::isnan(e.fragmentMatrix[1 * nA]));
    EXPECT_EQ(status, (std::vector<uint32_t>{3, 7, 7}));

    // ALTs T, C, AC (an insertion): names (REF, 0), then by bases; a given
    // allele no haplotype carries has an empty list, minus infinity.
    std::vector<SiteEvent> three{ev(1, R, 1, "T", 1, false), ev(2, R, 1, "C", 1, false),
                                 ev(3, R, 1, "AC", 2, true)};
    std::vector<SiteEvent> none{ev(-1, "A", 1, "G", 1, false)};
    three.push_back(none[0]);
    e.siteAlleleLikelihoods(100, clips, hap, nH, three, none, 0, status);
    EXPECT_EQ(e.siteNames, (SiteAlleleNames{{"A", 0}, {"AC", 3}, {"C", 2}, {"G", 4}, {"T", 1}}));
    EXPECT_EQ(e.siteGiven, (std::vector<int>{0, 0, 0, 1}));
    EXPECT_TRUE(e.siteHaplotypes[4].empty());
    EXPECT_EQ(e.alleleMatrix[2 * 5 + 4], -INFINITY);
    EXPECT_EQ(e.siteHaplotypes[0], (std::vector<int>{0, 4}));

#ifdef QUANDREL_COUNTS_ALLOCATIONS
    // A warm site allocates nothing: its lists, names and matrices are reused.
    std::vector<SiteEvent> again{ev(1, R, 1, "T", 1, false), ev(2, R, 1, "C", 1, false), ev(3, R, 1, "AC", 2, true),
                                 none[0]};
    e.siteCursor = 0;
    const long before = testutil::allocationCount();
    e.siteAlleleLikelihoods(100, clips, hap, nH, again, none, 0, status);
    EXPECT_EQ(testutil::allocationCount() - before, 0);
    EXPECT_EQ(e.siteAlts.size(), 4u);
#endif

    // Mates scored apart: only read 1 takes part.
    e.independent_mates = true;
    status.assign(3, 3);
    e.siteAlleleLikelihoods(100, clips, hap, nH, three, none, 0, status);
    EXPECT_TRUE(e.fragmentMatrix.empty());
    EXPECT_TRUE(std::isnan(e.alleleMatrix[0]));
    EXPECT_FALSE(std::isnan(e.alleleMatrix[5]));
}

// A chunk that throws: the error reaches the caller once every chunk has
// ended (each chunk's first read reached the engine).
TEST_F(TNhaplotyper2RegionCall, ThrowingChunkRethrownAfterAllChunks) {
    thread_coop pool;
    pool.start(1);
    ctx.pool = &pool;
    // Both threads that run chunks get the failing engine.
    thread_coop::submit(&pool, [] { PairHMM::setThreadEngines(new FailingEngine, nullptr); }).get();
    PairHMM::setThreadEngines(new FailingEngine, nullptr);
    engine->phmm_chunk_size = 20;  // 10 rows of 2 haplotypes per chunk
    FailingEngine::calls = 0;
    EXPECT_THROW(calc(), RuntimeError);
    const std::vector<ReadClip>& clips = engine->score_.clips;
    int scoredChunks = 0;
    for (size_t b = 0; b < clips.size(); b += 10) {
        bool scored = false;
        for (size_t k = b; k < std::min(clips.size(), b + 10); ++k) scored = scored || clips[k].eoff - clips[k].soff >= 10;
        scoredChunks += scored;
    }
    EXPECT_GT(scoredChunks, 5);
    EXPECT_EQ(FailingEngine::calls.load(), scoredChunks);
    thread_coop::submit(&pool, [] { PairHMM::setThreadEngines(nullptr, nullptr); }).get();
    PairHMM::setThreadEngines(nullptr, nullptr);
    ctx.pool = nullptr;
    pool.stop();
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// A warm engine scores a region's reads against its haplotypes without
// allocating: the matrix and the statuses are reused.
TEST_F(TNhaplotyper2RegionCall, WarmPairHmmAllocatesNothing) {
    calc();
    std::vector<Allele> alleles{Allele(haps[0]->bases, 200, 1), Allele(haps[1]->bases, 200, 0)};
    std::vector<ReadClip> clips;
    makeReadClips(950, 1150, 10, reads, clips, 6);
    std::vector<uint32_t> status;
    std::vector<double> matrix;
    const Interval region("c1", 1030, 1070), padded("c1", 950, 1150);
    engine->pairhmm(region, padded, alleles, clips, 0, status, matrix);
    const long before = testutil::allocationCount();
    engine->pairhmm(region, padded, alleles, clips, 0, status, matrix);
    EXPECT_EQ(testutil::allocationCount() - before, 0);
    EXPECT_EQ(matrix.size(), clips.size() * 2);
}
#endif

namespace {

// Reads of one sample for the downsampling: n per allele column, each row
// certain of its allele (or, with margin, only that much ahead).
struct SiteReads {
    ReadGroup group;
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<ReadClip> clips;
    std::vector<double> matrix;
    std::vector<uint32_t> status;
    size_t width = 2;

    explicit SiteReads(int sample) { group.sampleIndex = sample; }
    void add(size_t allele, double margin = 5) {
        reads.emplace_back(new Read);
        Read& r = *reads.back();
        r.name = "r";
        r.rg = &group;
        ReadClip c;
        c.read = &r;
        clips.push_back(c);
        for (size_t k = 0; k < width; ++k) matrix.push_back(k == allele ? 0 : -margin);
        status.push_back(7);
    }
    std::vector<int> kept() const {
        std::vector<int> out;
        for (size_t i = 0; i < status.size(); ++i)
            if (status[i] & TNhaplotyper2::Engine::CLIP_CONTAMINATION_KEEP) out.push_back(int(i));
        return out;
    }
};

const SiteAlleleNames kRefAlt{{"A", 0}, {"G", 1}};

}  // namespace

TEST(TNhaplotyper2Downsample, AlleleCountScore) {
    EXPECT_EQ(alleleCountScore({18, 2}, 20), 2);
    EXPECT_EQ(alleleCountScore({10, 10}, 20), 0);
    EXPECT_EQ(alleleCountScore({17, 1}, 18), 1);
    EXPECT_EQ(alleleCountScore({5, 3, 2}, 10), 4);
    EXPECT_EQ(alleleCountScore({0, 0}, 0), 0);
}

TEST_F(TNhaplotyper2RegionCall, ContaminationDownsampling) {
    auto run = [&](SiteReads& s, double frac, int mode) {
        engine->tumor_contamination_frac = frac;
        engine->contamination_downsample_mode = mode;
        engine->downsampleSamples(s.clips, kRefAlt, s.matrix, 0, s.status);
    };
    struct Case {
        const char* what;
        int ref, alt;
        double frac;
        size_t kept;
    };
    const Case cases[] = {
        {"REF 18, ALT 2 at 0.1: the ALT reads go", 18, 2, 0.1, 18},
        {"10 and 10 are clean already", 10, 10, 0.1, 20},
        {"5 reads at 0.1: none to remove", 4, 1, 0.1, 5},
        {"fraction 0: all stay", 18, 2, 0, 20},
    };
    for (const Case& c : cases)
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode));
            SiteReads s(engine->tumorIndex);
            for (int i = 0; i < c.ref; ++i) s.add(0);
            for (int i = 0; i < c.alt; ++i) s.add(1);
            run(s, c.frac, mode);
            const std::vector<int> kept = s.kept();
            EXPECT_EQ(kept.size(), c.kept);
            if (c.kept == 18) EXPECT_EQ(kept.back(), 17) << "the ALT reads are the ones dropped";
        }

    // A margin of exactly 0.2 assigns nothing: never removed.
    {
        SiteReads s(engine->tumorIndex);
        for (int i = 0; i < 18; ++i) s.add(0);
        for (int i = 0; i < 2; ++i) s.add(1, 0.2);
        run(s, 0.1, 1);
        EXPECT_EQ(s.kept().size(), 20u);
    }
    // Mode 0 drops the first reads of an allele; mode 1 spreads them, the
    // same way on every run; the other sample's reads and ineligible reads
    // are left alone.
    auto spread = [&](int mode) {
        SiteReads s(engine->tumorIndex);
        for (int i = 0; i < 40; ++i) s.add(0);
        for (int i = 0; i < 10; ++i) s.add(1);
        for (int i = 0; i < 10; ++i) s.add(0);
        s.status[5] = 3;  // not eligible
        run(s, 0.1, mode);  // 59 assigned, 5 to remove: the target is REF 49, ALT 5
        std::vector<int> dropped;
        const std::vector<int> kept = s.kept();
        for (int i = 0; i < 60; ++i)
            if (i != 5 && std::find(kept.begin(), kept.end(), i) == kept.end()) dropped.push_back(i);
        return dropped;
    };
    const std::vector<int> m0 = spread(0), m1 = spread(1);
    EXPECT_EQ(m0, (std::vector<int>{40, 41, 42, 43, 44}));
    ASSERT_EQ(m1.size(), 5u);
    for (int i : m1) EXPECT_TRUE(i >= 40 && i < 50) << i;
    EXPECT_NE(m0, m1);
    EXPECT_EQ(m1, spread(1));
    SiteReads normal(engine->normalIndex);
    for (int i = 0; i < 18; ++i) normal.add(0);
    for (int i = 0; i < 2; ++i) normal.add(1);
    run(normal, 0.1, 1);
    EXPECT_EQ(normal.kept().size(), 20u) << "normal_contamination_frac is 0";
}
