// TNhaplotyper2's own count and median annotators on hand-made sites: the
// builders the stage chooses, DP and AD of the assigned reads, F1R2 / F2R1
// by pair orientation and base quality, SB and AS_SB_TABLE, the medians and
// their defaults, kept alleles only, and no allocation per read.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/Algo.h"
#include "algo/annotator/AnnotatorTestUtil.h"
#include "algo/annotator/RawData.h"
#include "algo/onco/OncoTestUtil.h"
#include "algo/onco/SomaticAnnotationContext.h"
#include "algo/onco/TNhaplotyper2.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

using annottest::format;
using annottest::info;

namespace {

// A TNhaplotyper2 over DS1's pair, for the builders' stage test.
struct StageOnDS1 {
    std::unique_ptr<FAHandle> reference{new FAHandle(oncotest::kRef.c_str())};
    std::vector<BAMHandle*> inputs{BAMHandle::create(oncotest::kTumor.c_str(), nullptr, 1),
                                   BAMHandle::create(oncotest::kNormal.c_str(), nullptr, 1)};
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache{new ReadCache(inputs, modifiers)};
    AlgoContext ctx;
    std::unique_ptr<TNhaplotyper2> stage;

    StageOnDS1() {
        ctx.reference = reference.get();
        ctx.readCache = cache.get();
        ctx.mode = kModeTraversal;
        testutil::ArgVector args(
            {"TNhaplotyper2", "--tumor_sample", "DS1_TUMOR", "--normal_sample", "DS1_NORMAL", "out.vcf"});
        stage.reset(new TNhaplotyper2(ctx, args.argc(), args.argv()));
    }
    ~StageOnDS1() {
        stage.reset();
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }
};

const Algo* tnhaplotyper2() {
    static StageOnDS1* s = new StageOnDS1();
    return s->stage.get();
}

struct OtherStage : Algo {
    explicit OtherStage(AlgoContext& c) : Algo(c, "other") {}
    void merge(const Shard&, Result* r) override { delete r; }
    Engine* newEngine(const AlgoContext&) override { return nullptr; }
};

const int kSite = 105;

// One read of a site: its likelihood row picks the allele; offset is the
// site's offset in the read (default: from the read's start).
struct ReadSpec {
    int sample = 0;  // 0 tumour, 1 normal
    std::vector<double> row;
    int flag = 0;
    int mapq = 60;
    int qual = 30;  // at the site
    int isize = 300;
    std::string cigar = "20M";
    int offset = kSite - 100;
};

// A row that clearly supports allele a of n.
std::vector<double> supports(int a, int n = 2) {
    std::vector<double> row(size_t(n), -5.0);
    row[size_t(a)] = -0.5;
    return row;
}
// ALT only 0.1 above REF: the calling step leaves the read unassigned.
const std::vector<double> kUnsure{-1.0, -0.9};

// A site at 105 of REF "A", the samples in column order N, T (read sample
// 0 tumour, 1 normal), the reads' allele assignment as the calling step
// makes it, and the stage's annotators of the selected keys.
struct SomaticSite {
    annottest::Reads reads;
    Allele ref{"A", 1};
    std::vector<Allele> alts;
    std::vector<std::string> samples{"N", "T"};
    std::vector<int> order{1, 0}, index{1, 0};
    std::vector<int> readAllele, readSiteOffset, alleleReadCount;
    std::deque<ReadClip> mates;
    SomaticAnnotationContext c;
    VariantContext vc;

    explicit SomaticSite(const std::vector<std::string>& altTexts = {"G"}) {
        static std::deque<std::string> texts;
        for (const std::string& t : altTexts) {
            texts.push_back(t);
            alts.push_back(Allele(texts.back().data(), int(t.size())));
        }
        alleleReadCount.assign(alts.size() + 1, 0);
    }

    ReadClip& add(const ReadSpec& s) {
        std::vector<uint8_t> q(20, 30);
        Read* r0 = reads.add(100, s.cigar, "", s.flag, s.mapq, {}, s.sample, s.isize);
        // The site's base quality set in place of the default 30s.
        if (s.offset >= 0 && s.offset < r0->len) const_cast<uint8_t*>(r0->getQuals())[s.offset] = uint8_t(s.qual);
        std::vector<double> row = s.row;
        row.resize(alts.size() + 1, -9.0);
        reads.clip(r0, row);
        double margin = 0;
        int a = -1;
        if (!std::isnan(row[0]) && r0->mapq >= 1 && r0->mapq <= 254) {
            a = bestAlleleOfRead(alts, row.data(), margin);
            if (!(margin > 0.2)) a = -1;
        }
        readAllele.push_back(a);
        if (a >= 0) ++alleleReadCount[size_t(a)];
        readSiteOffset.push_back(s.offset);
        return reads.clips.back();
    }

    void prepare() {
        c.contig = "c1";
        c.pos = kSite;
        c.ref = &ref;
        c.alts = &alts;
        c.clips = &reads.clips;
        c.readLikelihoods = reads.rows.data();
        c.samples = &samples;
        c.sampleOrder = &order;
        c.sampleIndex = &index;
        c.tumorSample = 0;
        c.normalSample = 1;
        c.readAllele = &readAllele;
        c.readSiteOffset = &readSiteOffset;
        c.alleleReadCount = &alleleReadCount;
        vc.clear();
    }

    // The stage's annotators of these keys run over the site.
    void annotate(const std::vector<std::string>& infoKeys, const std::vector<std::string>& formatKeys,
                  bool prepareFirst = true) {
        if (prepareFirst) prepare();
        std::vector<std::unique_ptr<Annotator>> anns;
        std::vector<std::string> unserved;
        createAnnotators(infoKeys, formatKeys, tnhaplotyper2(), false, anns, &unserved);
        EXPECT_TRUE(unserved.empty());
        for (auto& a : anns) a->annotate(vc, c);
    }
    void annotateCounts() { annotate({"DP", "AS_SB_TABLE"}, {"DP", "AD", "F1R2", "F2R1", "SB"}); }
    void annotateMedians() { annotate({"MBQ", "MMQ", "MPOS", "MFRL"}, {}); }
};

const char* const kCountKeys[][2] = {{"I", "DP"},   {"F", "DP"},   {"F", "AD"},          {"F", "F1R2"},
                                     {"F", "F2R1"}, {"F", "SB"},   {"I", "AS_SB_TABLE"}, {"I", "MBQ"},
                                     {"I", "MMQ"},  {"I", "MPOS"}, {"I", "MFRL"},        {"F", "SA_POST_PROB"},
                                     {"F", "SA_MAP_AF"}};

}  // namespace

// The stage's own builder serves every key at priority 10 for the stage (0
// for any other stage or none), beating the general builders' 1 where
// there are any; it makes
// a bare annotator and a median accumulator for any key; and its
// annotators refuse a context of another type with bad_cast.
TEST(TNhaplotyper2Annotators, BuildersAndPriorities) {
    AlgoContext ctx;
    OtherStage other(ctx);
    const Algo* stage = tnhaplotyper2();
    for (const auto& k : kCountKeys) {
        const int kind = k[0][0] == 'I' ? kAnnotationInfo : kAnnotationFormat;
        const std::string key = k[1];
        AnnotatorRegistry& reg = kind == kAnnotationInfo ? infoAnnotatorRegistry() : formatAnnotatorRegistry();
        AnnotatorBuilder* own = nullptr;
        int general = 0;
        for (auto it = reg.lower_bound(key); it != reg.upper_bound(key); ++it) {
            AnnotatorBuilder* b = it->second;
            if (b->priority(stage) == 10) {
                EXPECT_EQ(own, nullptr) << key << ": two builders of the stage";
                own = b;
            } else if (b->priority(&other) == 1) {
                EXPECT_EQ(b->priority(stage), 1) << key;
                ++general;
            } else {
                // Another stage's own builder.
                EXPECT_EQ(b->priority(stage), 0) << key;
                EXPECT_EQ(b->priority(&other), 0) << key;
            }
        }
        ASSERT_NE(own, nullptr) << key;
        EXPECT_EQ(own->priority(nullptr), 0) << key;
        EXPECT_EQ(own->priority(&other), 0) << key;
        EXPECT_EQ(chooseAnnotatorBuilder(kind, key, stage), own) << key;
        AnnotatorBuilder* chosen = chooseAnnotatorBuilder(kind, key, &other);
        EXPECT_NE(chosen, own) << key;
        EXPECT_EQ(chosen != nullptr, general > 0) << key;

        std::unique_ptr<Annotator::RawData> raw(own->createRawData("ANY_KEY"));
        ASSERT_TRUE(raw) << key;
        EXPECT_EQ(raw->key, "ANY_KEY");
        EXPECT_NE(dynamic_cast<MedianRawData*>(raw.get()), nullptr) << key;
        std::unique_ptr<Annotator> a(own->create(true));
        EXPECT_EQ(a->gvcf, 1);
        EXPECT_EQ(a->defs, own->defs);
        EXPECT_TRUE(a->infoKeys.empty() && a->formatKeys.empty());

        // A plain context without reads: nothing; with reads: bad_cast.
        AnnotationContext plain;
        VariantContext vc;
        a->annotate(vc, plain);
        EXPECT_TRUE(vc.INFO.empty() && vc.FORMAT.empty()) << key;
        SomaticSite site;
        site.add({0, supports(1)});
        site.prepare();
        const AnnotationContext sliced = site.c;
        EXPECT_THROW(a->annotate(vc, sliced), std::bad_cast) << key;
    }
}

// Tumour: 8 REF and 3 ALT reads assigned, 2 unassigned and one not scored;
// normal: 5 REF. AD and FORMAT DP count the assigned reads, INFO DP every
// scored read of both samples.
TEST(TNhaplotyper2Annotators, DepthsOfAssignedReads) {
    SomaticSite s;
    for (int i = 0; i < 8; ++i) s.add({0, supports(0), i % 2 ? 0x10 : 0});
    for (int i = 0; i < 3; ++i) s.add({0, supports(1), i == 2 ? 0x10 : 0});
    for (int i = 0; i < 2; ++i) s.add({0, kUnsure});
    s.add({0, {NAN, -1.0}});
    for (int i = 0; i < 5; ++i) s.add({1, supports(0)});
    s.annotateCounts();
    EXPECT_EQ(format(s.vc, "T", "AD"), "8,3");
    EXPECT_EQ(format(s.vc, "T", "DP"), "11");
    EXPECT_EQ(info(s.vc, "DP"), "18");
    EXPECT_EQ(format(s.vc, "N", "AD"), "5,0");
    EXPECT_EQ(format(s.vc, "N", "DP"), "5");
    EXPECT_EQ(format(s.vc, "T", "SB"), "4,4,2,1");
    EXPECT_EQ(format(s.vc, "N", "SB"), "5,0,0,0");
    EXPECT_EQ(info(s.vc, "AS_SB_TABLE"), "9,4|2,1");
    // The same from the engine's per-read sample list.
    std::vector<int> columns;
    for (const ReadClip& clip : s.reads.clips) columns.push_back(clip.read->sampleIndex() == 0 ? 1 : 0);
    s.c.readSample = &columns;
    s.annotateCounts();
    EXPECT_EQ(format(s.vc, "T", "AD"), "8,3");
    EXPECT_EQ(format(s.vc, "N", "DP"), "5");
    EXPECT_EQ(info(s.vc, "AS_SB_TABLE"), "9,4|2,1");
    // Without reads the annotators write nothing.
    SomaticSite empty;
    empty.annotateCounts();
    EXPECT_TRUE(empty.vc.INFO.empty() && empty.vc.FORMAT.empty());
}

// One tumour read per case: where it counts in F1R2 / F2R1 (REF first,
// then the ALT), by its flag, its base quality at the site and the site's
// offset in it.
TEST(TNhaplotyper2Annotators, PairOrientationCounts) {
    struct Case {
        const char* what;
        int flag, qual, allele, offset;
        const char *f1r2, *f2r1;
    } cases[] = {
        {"first of pair, forward, ALT, quality 25", 0x41, 25, 1, 5, "0,1", "0,0"},
        {"the same read at quality 19", 0x41, 19, 1, 5, "0,0", "0,0"},
        {"quality 20 counts", 0x41, 20, 1, 5, "0,1", "0,0"},
        {"first of pair, reverse", 0x51, 30, 1, 5, "0,0", "0,1"},
        {"second of pair, reverse", 0x91, 30, 1, 5, "0,1", "0,0"},
        {"second of pair, forward", 0x81, 30, 1, 5, "0,0", "0,1"},
        {"unpaired reverse counts as a second read", 0x10, 30, 1, 5, "0,1", "0,0"},
        {"unpaired forward", 0, 30, 1, 5, "0,0", "0,1"},
        {"REF read", 0x41, 30, 0, 5, "1,0", "0,0"},
        {"site inside a deletion of the read", 0x41, 30, 1, -5, "0,0", "0,0"},
        {"no aligned base at the site", 0x41, 30, 1, SomaticAnnotationContext::kNoOffset, "0,0", "0,0"},
    };
    for (const Case& k : cases) {
        SomaticSite s;
        s.add({0, supports(k.allele), k.flag, 60, k.qual, 300, "20M", k.offset});
        s.annotateCounts();
        EXPECT_EQ(format(s.vc, "T", "F1R2"), k.f1r2) << k.what;
        EXPECT_EQ(format(s.vc, "T", "F2R1"), k.f2r1) << k.what;
        EXPECT_EQ(format(s.vc, "N", "F1R2"), "0,0") << k.what;
        EXPECT_EQ(format(s.vc, "T", "AD"), k.allele ? "0,1" : "1,0") << k.what;
    }
    // A linked mate clip caps the quality of the overlap: a mate with the
    // same base caps 30 at 20 (counted), one with another base at 0.
    for (bool agree : {true, false}) {
        SomaticSite s;
        ReadClip& clip = s.add({0, supports(1), 0x41});
        Read* mate = s.reads.add(100, "20M", agree ? "" : std::string(20, 'T'), 0x91, 60, {}, 0, -300);
        s.mates.push_back(ReadClip());
        ReadClip& m = s.mates.back();
        m.read = mate;
        m.eoff = mate->len;
        m.sloc = mate->pos;
        m.eloc = mate->end;
        clip.mate = &m;
        clip.ovlOff = 0;
        clip.ovlLen = 20;
        s.annotateCounts();
        EXPECT_EQ(format(s.vc, "T", "F1R2"), agree ? "0,1" : "0,0") << agree;
    }
}

// SB counts reads of mapping quality 1..254 whose best allele wins by more
// than 0.2; AS_SB_TABLE leaves out a sample with no more than 2 of them but
// its SB is written; each key is written only when selected.
TEST(TNhaplotyper2Annotators, StrandBiasTable) {
    SomaticSite s;
    for (int i = 0; i < 12; ++i) s.add({0, supports(0)});
    for (int i = 0; i < 10; ++i) s.add({0, supports(0), 0x10});
    for (int i = 0; i < 3; ++i) s.add({0, supports(1)});
    s.add({0, supports(1), 0x10, 0});
    s.add({0, supports(1), 0x10, 255});
    s.add({0, kUnsure, 0x10});
    s.add({1, supports(0)});
    // The two mapping-quality outsiders marked assigned: SB still leaves
    // them out by its own rule.
    s.readAllele[25] = s.readAllele[26] = 1;
    s.annotateCounts();
    EXPECT_EQ(format(s.vc, "T", "SB"), "12,10,3,0");
    EXPECT_EQ(format(s.vc, "N", "SB"), "1,0,0,0");
    EXPECT_EQ(info(s.vc, "AS_SB_TABLE"), "12,10|3,0");
    s.annotate({}, {"SB"});
    EXPECT_EQ(format(s.vc, "T", "SB"), "12,10,3,0");
    EXPECT_EQ(info(s.vc, "AS_SB_TABLE"), "<none>");
    s.annotate({"AS_SB_TABLE"}, {});
    EXPECT_EQ(format(s.vc, "T", "SB"), "<none>");
    EXPECT_EQ(info(s.vc, "AS_SB_TABLE"), "12,10|3,0");
    // Without the calling step's assignment SB applies the rule itself:
    // the same counts.
    s.prepare();
    s.c.readAllele = nullptr;
    s.annotate({"AS_SB_TABLE"}, {"SB"}, false);
    EXPECT_EQ(format(s.vc, "T", "SB"), "12,10,3,0");
    EXPECT_EQ(format(s.vc, "N", "SB"), "1,0,0,0");
    EXPECT_EQ(info(s.vc, "AS_SB_TABLE"), "12,10|3,0");
    // No sample above 2 reads: every allele 0,0.
    SomaticSite few;
    few.add({0, supports(1)});
    few.add({1, supports(0), 0x10});
    few.annotateCounts();
    EXPECT_EQ(info(few.vc, "AS_SB_TABLE"), "0,0|0,0");
    EXPECT_EQ(format(few.vc, "T", "SB"), "0,0,1,0");
}

// An ALT the calling step dropped (length 0) gets no value anywhere; the
// lists hold REF and the kept ALT only.
TEST(TNhaplotyper2Annotators, KeptAllelesOnly) {
    SomaticSite s({"C", "G"});
    s.alts[0].length = 0;
    for (int i = 0; i < 4; ++i) s.add({0, supports(0, 3)});
    for (int i = 0; i < 3; ++i) s.add({0, supports(2, 3), 0x41});
    // Best on the dropped ALT: ranked without it, the kept one wins.
    for (int i = 0; i < 2; ++i) s.add({0, {-5.0, -0.5, -2.0}, 0x51});
    s.annotate({"DP", "AS_SB_TABLE", "MBQ", "MMQ", "MPOS", "MFRL"}, {"DP", "AD", "F1R2", "F2R1", "SB"});
    EXPECT_EQ(format(s.vc, "T", "AD"), "4,5");
    EXPECT_EQ(format(s.vc, "T", "F1R2"), "0,3");
    EXPECT_EQ(format(s.vc, "T", "F2R1"), "4,2");
    EXPECT_EQ(format(s.vc, "T", "SB"), "4,0,3,2");
    EXPECT_EQ(info(s.vc, "AS_SB_TABLE"), "4,0|3,2");
    EXPECT_EQ(info(s.vc, "MMQ"), "60,60");
    EXPECT_EQ(info(s.vc, "MPOS"), "5");
    EXPECT_EQ(info(s.vc, "MFRL"), "300,300");
}

// The medians per allele over the assigned reads of both samples.
TEST(TNhaplotyper2Annotators, MedianReadMetrics) {
    const int none = SomaticAnnotationContext::kNoOffset;
    struct R {
        int allele, mapq, isize, qual, offset, sample;
        const char* cigar;
    };
    struct Case {
        const char* what;
        std::vector<R> reads;
        const char *mfrl, *mbq, *mmq, *mpos;
    } cases[] = {
        {"an ALT without reads: 0, 0, 60 and 50",
         {{0, 60, 300, 30, 5, 0, "20M"}, {0, 50, -200, 34, 5, 1, "20M"}},
         "250,0", "32,0", "55,60", "50"},
        {"mapping qualities 20, 30, 40, 50",
         {{1, 20, 300, 30, 5, 0, "20M"}, {1, 30, 300, 30, 5, 0, "20M"}, {1, 40, 300, 30, 5, 0, "20M"},
          {1, 50, 300, 30, 5, 0, "20M"}},
         "0,300", "0,30", "60,35", "5"},
        {"20, 30, 41, 50: the half rounds up",
         {{1, 20, 300, 30, 5, 0, "20M"}, {1, 30, 300, 30, 5, 0, "20M"}, {1, 41, 300, 30, 5, 0, "20M"},
          {1, 50, 300, 30, 5, 0, "20M"}},
         "0,300", "0,30", "60,36", "5"},
        {"site in a deletion: no base quality, distance from |offset|",
         {{1, 60, 300, 30, -5, 0, "5M2D15M"}, {1, 60, 300, 40, 7, 0, "20M"}},
         "0,300", "0,40", "60,60", "6"},
        {"5 leading hard-clipped bases, length 100, offset 3: 8",
         {{1, 60, 300, 30, 3, 0, "5H100M"}}, "0,300", "0,30", "60,60", "8"},
        {"7 trailing hard-clipped bases, offset 95: 11",
         {{1, 60, 300, 30, 95, 0, "100M7H"}}, "0,300", "0,30", "60,60", "11"},
        {"an unpaired read adds fragment length 0",
         {{1, 60, 0, 30, 5, 0, "20M"}, {1, 60, -300, 30, 5, 0, "20M"}}, "0,150", "0,30", "60,60", "5"},
        {"no aligned base: mapping quality only",
         {{1, 33, 300, 30, none, 0, "20M"}}, "0,300", "0,0", "60,33", "50"},
        {"tumour and normal pooled",
         {{1, 20, 100, 20, 5, 0, "20M"}, {1, 40, 200, 40, 5, 1, "20M"}}, "0,150", "0,30", "60,30", "5"},
        {"unassigned reads take no part",
         {{-1, 10, 999, 2, 5, 0, "20M"}, {1, 60, 300, 30, 5, 0, "20M"}}, "0,300", "0,30", "60,60", "5"},
    };
    for (const Case& k : cases) {
        SomaticSite s;
        for (const R& r : k.reads)
            s.add({r.sample, r.allele < 0 ? kUnsure : supports(r.allele), 0, r.mapq, r.qual, r.isize, r.cigar,
                   r.offset});
        s.annotateMedians();
        EXPECT_EQ(info(s.vc, "MFRL"), k.mfrl) << k.what;
        EXPECT_EQ(info(s.vc, "MBQ"), k.mbq) << k.what;
        EXPECT_EQ(info(s.vc, "MMQ"), k.mmq) << k.what;
        EXPECT_EQ(info(s.vc, "MPOS"), k.mpos) << k.what;
        EXPECT_TRUE(s.vc.FORMAT.empty()) << k.what;
    }
    // Only MBQ selected: only MBQ written.
    SomaticSite s;
    s.add({0, supports(1)});
    s.annotate({"MBQ"}, {});
    EXPECT_EQ(info(s.vc, "MBQ"), "0,30");
    EXPECT_EQ(s.vc.INFO.size(), 1u);
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Once warm, the count and median annotators allocate the same at a site
// of 1000 reads as at one of 10: nothing per read.
TEST(TNhaplotyper2Annotators, NoAllocationPerRead) {
    auto site = [](int n) {
        std::unique_ptr<SomaticSite> s(new SomaticSite());
        for (int i = 0; i < n; ++i)
            s->add({i % 3 == 0 ? 1 : 0, supports(i % 2), i % 4 == 0 ? 0x51 : 0x41, 60, 30, 300 + i % 7});
        s->prepare();
        return s;
    };
    std::unique_ptr<SomaticSite> big = site(1000), small = site(10);
    std::vector<std::unique_ptr<Annotator>> anns;
    createAnnotators({"DP", "AS_SB_TABLE", "MBQ", "MMQ", "MPOS", "MFRL"}, {"DP", "AD", "F1R2", "F2R1", "SB"},
                     tnhaplotyper2(), false, anns);
    auto allocations = [&](SomaticSite& s) {
        s.vc.clear();
        const long before = testutil::allocationCount();
        for (auto& a : anns) a->annotate(s.vc, s.c);
        return testutil::allocationCount() - before;
    };
    allocations(*big);
    allocations(*small);
    const long atSmall = allocations(*small), atBig = allocations(*big);
    EXPECT_EQ(atBig, atSmall);
    EXPECT_EQ(format(big->vc, "T", "DP"), "666");
}
#endif
