#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "base/Exception.h"
#include "readdata/Allele.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/VCFSplitWriter.h"

namespace {

const char kData[] = QUANDREL_SHARED_DATA;

class UnitStage;

// The engine records every record it writes, besides writing it.
class CaptureEngine : public VariantCallAlgo::Engine {
public:
    CaptureEngine(const AlgoContext& ctx, VariantCallAlgo* a) : VariantCallAlgo::Engine(ctx, a) {}
    void exec(Locus, Locus) override {}
    void writeRecord(VariantContext& vc) override {
        records.push_back(vc);
        VariantCallAlgo::Engine::writeRecord(vc);
    }
    std::vector<VariantContext> records;
};

class UnitStage : public VariantCallAlgo {
public:
    UnitStage(AlgoContext& ctx) : VariantCallAlgo(ctx, "unit") {
        // This stage's own builders are not seen while the base is built;
        // the standard defaults are left out so that only they serve.
        infoKeys.clear();
        formatKeys.clear();
        addInfoAnnotation("DP");
        addInfoAnnotation("MQ0");
    }
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new CaptureEngine(ctx, this); }
};

const AnnotationDef kUnitDefs[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {2, "UNITF", "1", "Integer", "\"A format key\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
class UnitAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext&) const override { setInfo(vc, "DP", "%d", 7); }
};
AlgoSpecificAnnotatorBuilder<UnitAnnotator, UnitStage> unitBuilder(kUnitDefs);

std::vector<int32_t> bands(const char* text) {
    std::vector<int32_t> v;
    EXPECT_TRUE(parseGQBands(v, text)) << text;
    return v;
}

TEST(GQBands, Parse) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<int32_t> limits;
    } cases[] = {
        {"5", true, {5, INT_MAX}},
        {"10-20/5,30", true, {10, 15, 30, INT_MAX}},
        {"7/3", true, {7, INT_MAX}},  // no end: the single band 7
        {"1-60,50-99", false, {}},
        {"0-10", false, {}},
        {"", false, {}},
        {"5,,9", false, {}},
        {"10-5", false, {}},
        {"1-10/0", false, {}},
        {"1-10/-2", false, {}},
        {"1-5x", false, {}},
        // Items at the top of the range: 64-bit steps, no overflow, no endless walk.
        {"2147483640-2147483647/5", true, {2147483640, 2147483645, INT_MAX}},
        {"2147483646", true, {2147483646, INT_MAX}},
        {"2147483647", true, {INT_MAX}},
        {"5-2147483648", false, {}},
        {"99999999999", false, {}},
        {"1-2147483647/1000000000", true, {1, 1000000001, 2000000001, INT_MAX}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> v;
        bool ok = parseGQBands(v, c.text);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok && c.ok) EXPECT_EQ(v, c.limits) << c.text;
    }
    std::vector<int32_t> v;
    EXPECT_TRUE(parseGQBands(v, nullptr));
    EXPECT_EQ(v, std::vector<int32_t>{INT_MAX});
    v = bands(kDefaultGQBands);
    EXPECT_EQ(v.size(), 65u);
    EXPECT_EQ(v[58], 59);
    EXPECT_EQ(v[59], 60);
    EXPECT_EQ(v[60], 70);
    EXPECT_EQ(v[63], 99);
}

// A stage with an output in a temporary directory; the engine works on the
// shard c1:[0, 1000000) of an interval that ends at intervalEnd.
struct StageFixture {
    testutil::TempDir dir{"vcall"};
    AlgoContext ctx;
    std::unique_ptr<UnitStage> stage;
    std::unique_ptr<CaptureEngine> engine;
    Interval interval;

    explicit StageFixture(int emitMode, Locus intervalEnd = 2000000) {
        ctx.mode = kModeTraversal;
        ctx.tempDir = dir.path;
        ctx.commandLine = "driver -t 1";
        stage.reset(new UnitStage(ctx));
        stage->emitMode = emitMode;
        stage->samples = {"S1"};
        stage->sampleOrder = stage->sampleIndex = {0};
        stage->outputPath = dir / "out.vcf";
        interval.contig = "c1";
        interval.start = 0;
        interval.end = intervalEnd;
    }
    void start(Locus s = 0, Locus e = 1000000) {
        if (!stage->writer) stage->init();
        ctx.shard.contig = "c1";
        ctx.shard.start = s;
        ctx.shard.end = e;
        ctx.shard.interval = &interval;
        if (!engine) engine.reset(static_cast<CaptureEngine*>(stage->newEngine(ctx)));
        engine->init();
    }
    // n positions from a, each with the likelihood gap `gap` between the best
    // (hom-ref) and the second genotype.
    void refRun(Locus a, Locus b, double gap, int depth = 10) {
        std::vector<char> bases(b - a, 'A');
        std::vector<int> dp(b - a, depth);
        std::vector<double> gl;
        for (Locus p = a; p < b; ++p) gl.insert(gl.end(), {0.0, -gap, -2 * gap - 1});
        engine->addRefConfidence(a, b, bases.data(), dp.data(), gl.data(), 2);
    }
    void site(int32_t pos, double qual) {
        static const char kRef[] = "A", kAlt[] = "C";
        Allele ref(kRef, 1);
        std::vector<Allele> alts{Allele(kAlt, 1)};
        std::vector<GenotypeLikelihoods> gls(1);
        gls[0].gl = {-5, 0, -5};
        engine->refWindowStart = 0;
        engine->refWindowEnd = 0;
        engine->outputVariant(pos, ref, alts, gls, nullptr, nullptr, nullptr, qual);
    }
    std::vector<std::pair<int32_t, int32_t>> blocks() const {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const VariantContext& r : engine->records) out.emplace_back(r.POS, r.END);
        return out;
    }
};

TEST(GQBands, GenotypeQualityAndBands) {
    // The band of a position's GQ, and the GQ of a likelihood gap.
    struct Case {
        double gap;
        int gq, lo, hi;
    } cases[] = {
        {0.0, 0, 0, 1},     {5.95, 59, 59, 60}, {6.0, 60, 60, 70},         {9.85, 98, 90, 99},
        {9.9, 99, 99, INT_MAX}, {12.34, 99, 99, INT_MAX}, {0.57, 5, 5, 6},
    };
    for (const Case& c : cases) {
        StageFixture f(kEmitGVCF);
        f.start();
        f.refRun(100, 110, c.gap);
        const GQBlock& b = f.engine->block;
        EXPECT_EQ(b.start, 100u);
        EXPECT_EQ(b.end, 110u);
        ASSERT_FALSE(b.GQs.empty());
        EXPECT_EQ(b.GQs[0], c.gq) << c.gap;
        EXPECT_EQ(b.minGQ, c.lo) << c.gap;
        EXPECT_EQ(b.maxGQ, c.hi) << c.gap;
    }
}

TEST(GQBands, HeaderLines) {
    StageFixture f(kEmitGVCF);
    f.start();
    std::vector<std::string> keys;
    for (const std::string& l : f.stage->header.lines)
        if (l.compare(0, 9, "GVCFBlock") == 0) keys.push_back(l);
    ASSERT_EQ(keys.size(), 65u);
    EXPECT_EQ(keys.front(), "GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)");
    EXPECT_EQ(keys.back(), "GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)");
    EXPECT_TRUE(f.stage->header.findItem("ALT", "NON_REF"));
    EXPECT_TRUE(f.stage->header.findItem("INFO", "END"));
}

TEST(GQBlocks, RunsSitesAndGaps) {
    // 100..199 in one band, a site at 200, then 201..299: the first block is
    // held back, the walk after the site starts a new band at 201.
    {
        StageFixture f(kEmitGVCF);
        f.start();
        f.refRun(100, 200, 3.0);
        f.site(200, 50);
        EXPECT_EQ(f.engine->firstBlock.start, 100u);
        EXPECT_EQ(f.engine->firstBlock.end, 200u);
        f.refRun(201, 300, 3.0);
        EXPECT_EQ(f.engine->block.start, 201u);
        EXPECT_EQ(f.engine->block.end, 300u);
        EXPECT_EQ(f.engine->block.GQs.size(), 99u);
        ASSERT_EQ(f.blocks().size(), 1u);  // only the site went out
        EXPECT_EQ(f.blocks()[0], std::make_pair(200, 201));
    }
    // [100,150) and [150,200) in one band extend one block; [100,150) and
    // [160,200) close the first at the gap.
    {
        StageFixture f(kEmitGVCF);
        f.start();
        f.refRun(100, 150, 3.0);
        f.refRun(150, 200, 3.0);
        EXPECT_EQ(f.engine->block.start, 100u);
        EXPECT_EQ(f.engine->block.end, 200u);
        EXPECT_EQ(f.engine->firstBlock.start, 0xffffffffu);
    }
    {
        StageFixture f(kEmitGVCF);
        f.start();
        f.refRun(100, 150, 3.0);
        f.refRun(160, 200, 3.0);
        EXPECT_EQ(f.engine->firstBlock.start, 100u);
        EXPECT_EQ(f.engine->firstBlock.end, 150u);
        EXPECT_EQ(f.engine->block.start, 160u);
        f.refRun(200, 210, 0.5);  // a band change writes the held-back block's successor
        ASSERT_EQ(f.blocks().size(), 1u);
        EXPECT_EQ(f.blocks()[0], std::make_pair(160, 200));
        EXPECT_EQ(f.engine->records[0].INFO.at("END")[0], "200");
    }
    // A range under the last site adds nothing; a repeated range adds nothing.
    {
        StageFixture f(kEmitGVCF);
        f.start();
        f.site(200, 50);
        f.refRun(150, 201, 3.0);
        EXPECT_GT(f.engine->block.start, f.engine->block.end);
        f.refRun(150, 260, 3.0);
        EXPECT_EQ(f.engine->block.start, 201u);
        EXPECT_EQ(f.engine->block.end, 260u);
        f.refRun(150, 260, 3.0);
        EXPECT_EQ(f.engine->block.GQs.size(), 59u);
    }
}

TEST(GQBlocks, ShardEnds) {
    // No site, no position: both blocks sit empty at the shard's end.
    {
        StageFixture f(kEmitGVCF);
        f.start(0, 1000);
        std::unique_ptr<VariantCallAlgo::Result> r(static_cast<VariantCallAlgo::Result*>(f.engine->done()));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first.start, 1000u);
        EXPECT_EQ(r->first.end, 1000u);
        EXPECT_EQ(r->last.start, 1000u);
        EXPECT_EQ(r->last.end, 1000u);
        EXPECT_EQ(r->size(), 1024);
        f.stage->merge(f.ctx.shard, r.release());
        f.stage->close();
    }
    // A shard inside its interval keeps its open block; 16 bytes a position.
    {
        StageFixture f(kEmitGVCF);
        f.start(0, 1000);
        f.refRun(100, 200, 3.0);
        f.refRun(300, 1000, 3.0);
        std::unique_ptr<VariantCallAlgo::Result> r(static_cast<VariantCallAlgo::Result*>(f.engine->done()));
        EXPECT_EQ(r->first.start, 100u);
        EXPECT_EQ(r->first.end, 200u);
        EXPECT_EQ(r->last.start, 300u);
        EXPECT_EQ(r->last.end, 1000u);
        EXPECT_EQ(r->size(), 1024 + 16 * 100 + 16 * 700);
        f.stage->merge(f.ctx.shard, r.release());
    }
    // A shard that ends its interval writes its open block.
    {
        StageFixture f(kEmitGVCF, 1000);
        f.start(0, 1000);
        f.refRun(100, 200, 3.0);
        f.refRun(300, 1000, 3.0);
        std::unique_ptr<VariantCallAlgo::Result> r(static_cast<VariantCallAlgo::Result*>(f.engine->done()));
        ASSERT_EQ(f.blocks().size(), 1u);
        EXPECT_EQ(f.blocks()[0], std::make_pair(300, 1000));
        EXPECT_TRUE(r->last.empty());
        f.stage->merge(f.ctx.shard, r.release());
    }
}

TEST(VariantCallAlgo, AnnotationItems) {
    struct Case {
        std::vector<std::string> items;
        std::set<std::string> info, format;
    } cases[] = {
        {{"none", "DP"}, {"DP"}, {}},
        {{"DP", "none"}, {}, {}},
        {{"!MQ0"}, {"DP"}, {}},
        {{"", "UNITF"}, {"DP", "MQ0"}, {"UNITF"}},
        {{"UNITF", "!UNITF"}, {"DP", "MQ0"}, {}},
    };
    for (const Case& c : cases) {
        AlgoContext ctx;
        UnitStage s(ctx);
        ASSERT_EQ(s.infoKeys, (std::set<std::string>{"DP", "MQ0"}));
        s.parseAnnotations(c.items);
        EXPECT_EQ(s.infoKeys, c.info);
        EXPECT_EQ(s.formatKeys, c.format);
    }
    AlgoContext ctx;
    UnitStage s(ctx);
    testing::internal::CaptureStderr();
    try {
        s.parseAnnotations({"!FOO", "BAR"});
        ADD_FAILURE() << "no throw";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: unit: unknown annotations");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unit: unknown annotation FOO\nunit: unknown annotation BAR\n");
    // A key no builder serves is neither added nor removed.
    EXPECT_FALSE(s.addInfoAnnotation("FOO"));
    EXPECT_FALSE(s.removeFormatAnnotation("DP"));
}

TEST(VariantCallAlgo, HeaderRules) {
    struct Case {
        int emitMode;
        double callConf, emitConf;
        bool lowQual;
    } cases[] = {
        {kEmitVariant, 30, 30, false}, {kEmitConfident, 30, 30, false}, {kEmitAll, 30, 30, true},
        {kEmitVariant, 30, 10, true},  {kEmitVariant, 10, 30, false},
    };
    for (const Case& c : cases) {
        StageFixture f(c.emitMode);
        f.stage->callConf = c.callConf;
        f.stage->emitConf = c.emitConf;
        f.stage->init();
        EXPECT_EQ(f.stage->header.findItem("FILTER", "LowQual") != nullptr, c.lowQual) << c.emitMode;
        EXPECT_TRUE(f.stage->header.findItem("INFO", "DP"));
        EXPECT_EQ(f.stage->header.samples, std::vector<std::string>{"S1"});
        f.stage->close();
    }
    // gvcf mode takes exactly one sample.
    for (size_t n : {0, 2}) {
        StageFixture f(kEmitGVCF);
        f.stage->samples.assign(n, "S");
        try {
            f.stage->init();
            ADD_FAILURE() << n;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "Error: unit: Only a single sample is allowed in GVCF emit mode");
        }
    }
}

TEST(VariantCallAlgo, CommandLineAndReferenceLines) {
    testutil::TempDir dir("vcref");
    // A reference path far longer than 1024 characters is written whole.
    std::string deep = dir.path;
    for (int i = 0; i < 12; ++i) {
        deep += "/" + std::string(100, char('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    std::string fa = deep + "/r.fa";
    testutil::writeFile(fa, ">c1\nACGTACGTAC\n");
    testutil::peer("samtools faidx " + testutil::shellQuote(fa), true);
    FAHandle ref(fa.c_str());
    AlgoContext ctx;
    ctx.reference = &ref;
    ctx.commandLine = "/opt/q/driver -t 8";
    UnitStage s(ctx);
    std::vector<std::string> args{"unit", "--tag", "a\"b\\c", "https://user:secret@example.org/x.vcf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    s.setCommandLine(int(argv.size()), argv.data());
    bool found = false;
    for (const std::string& l : s.header.lines) found |= l == "reference=file://" + fa;
    EXPECT_TRUE(found);
    const VCFHeader::Item* item = s.header.findItem("QuandrelCommandLine.unit", "unit");
    ASSERT_TRUE(item);
    std::string cl = item->get("CommandLine");
    EXPECT_EQ(cl.find("secret"), std::string::npos) << cl;
    EXPECT_EQ(cl.substr(0, 48), "\"/opt/q/driver --algo unit --tag a\\\"b\\\\c https:/");
    EXPECT_EQ(cl.back(), '"');
    // No quote inside the value ends it.
    for (size_t i = 1; i + 1 < cl.size(); ++i)
        if (cl[i] == '"') EXPECT_EQ(cl[i - 1], '\\') << cl;
    std::string date = item->get("Date");
    EXPECT_EQ(date.size(), 22u) << date;
    EXPECT_EQ(std::string(item->get("Version")).front(), '"');
    ASSERT_TRUE(s.header.findItem("contig", "c1"));
}

TEST(VariantCallAlgo, MergeNullResultAndStats) {
    StageFixture f(kEmitVariant);
    f.stage->init();
    f.stage->merge(f.ctx.shard, nullptr);
    f.stage->close();
    Algo::Stats stats;
    f.stage->getStats(stats);
    EXPECT_TRUE(stats["input file size"].empty());
    ASSERT_EQ(stats["output file size"].size(), 1u);
    EXPECT_GT(std::stol(stats["output file size"][0]), 0);
    // Non-traversal without a merge task is refused.
    StageFixture g(kEmitVariant);
    g.ctx.mode = kModeNonTraversal;
    EXPECT_THROW(g.stage->init(), InvalidArgument);
}

TEST(VariantCallAlgo, ComputeQual) {
    StageFixture f(kEmitVariant);
    f.start();
    CaptureEngine& e = *f.engine;
    static const char kA[] = "A", kC[] = "C", kG[] = "G";
    const Allele ref(kA, 1);
    auto diploid = [](std::vector<double> gl) {
        std::vector<GenotypeLikelihoods> v(1);
        v[0].gl = std::move(gl);
        return v;
    };
    // No likelihoods: 0, QUAL untouched.
    {
        std::vector<Allele> alts{Allele(kC, 1)};
        std::vector<GenotypeLikelihoods> gls(2);
        double q = 123;
        EXPECT_EQ(e.computeQual(ref, alts, gls, q, kEmitVariant, 30, 30, 0, true), 0);
        EXPECT_EQ(q, 123);
    }
    // Two ALTs, only C confident: G is emptied, unless given alleles.
    std::vector<double> hetC = {-20, 0, -20, -25, -25, -30};  // AA AC CC AG CG GG
    {
        std::vector<Allele> alts{Allele(kC, 1), Allele(kG, 1)};
        double q = NAN;
        EXPECT_EQ(e.computeQual(ref, alts, diploid(hetC), q, kEmitVariant, 30, 30, 0, true), 1);
        EXPECT_GT(q, 30);
        EXPECT_EQ(alts[0].length, 1);
        EXPECT_EQ(alts[1].length, 0);
        std::vector<Allele> kept{Allele(kC, 1), Allele(kG, 1)};
        EXPECT_EQ(e.computeQual(ref, kept, diploid(hetC), q, kEmitGVCF, 30, 30, 0, true), 1);
        EXPECT_EQ(kept[1].length, 1);
        e.givenAlleles.reset(new VCFCache((std::string(kData) + "/D1/known_sites.vcf.gz").c_str(), GenomeIndex::Param()));
        std::vector<Allele> given{Allele(kC, 1), Allele(kG, 1)};
        EXPECT_EQ(e.computeQual(ref, given, diploid(hetC), q, kEmitVariant, 30, 30, 0, true), 1);
        EXPECT_EQ(given[1].length, 1);
        e.givenAlleles.reset();
    }
    // Emit all, no confident ALT: -1, QUAL the confidence that an ALT is present.
    std::vector<double> homRef = {0, -8, -16};
    {
        std::vector<Allele> alts{Allele(kC, 1)};
        double q = NAN;
        EXPECT_EQ(e.computeQual(ref, alts, diploid(homRef), q, kEmitAll, 30, 30, 0, true), -1);
        EXPECT_DOUBLE_EQ(q, -10 * e.acResult.log10PosteriorACGT0);
        EXPECT_EQ(alts[0].length, 0);
    }
    // Confident mode: a sure reference site is written, a weak one is not.
    {
        std::vector<Allele> alts{Allele(kC, 1)};
        double q = NAN;
        EXPECT_EQ(e.computeQual(ref, alts, diploid(homRef), q, kEmitConfident, 30, 30, 0, true), -1);
        EXPECT_GE(q, 30);
        std::vector<Allele> weakAlts{Allele(kC, 1)};
        EXPECT_EQ(e.computeQual(ref, weakAlts, diploid({-1, 0, -2}), q, kEmitConfident, 30, 30, 0, true), 0);
        EXPECT_LT(q, 30);
        std::vector<Allele> v{Allele(kC, 1)};
        EXPECT_EQ(e.computeQual(ref, v, diploid(homRef), q, kEmitVariant, 30, 30, 0, true), 0);
    }
    // The multinomial model also decides.
    {
        f.stage->priors.setGenotypeModel(1);
        e.priors = f.stage->priors;
        std::vector<Allele> alts{Allele(kC, 1)};
        double q = NAN;
        EXPECT_EQ(e.computeQual(ref, alts, diploid({-20, 0, -20}), q, kEmitVariant, 30, 30, 1, true), 1);
        EXPECT_GT(q, 30);
    }
}

TEST(VariantCallAlgo, LowQualAndVariantType) {
    StageFixture f(kEmitAll);
    f.start();
    f.site(100, 30);    // equal to callConf: no filter
    f.site(101, 29.9);  // below it
    f.site(102, NAN);   // missing never qualifies
    ASSERT_EQ(f.engine->records.size(), 3u);
    EXPECT_TRUE(f.engine->records[0].FILTER.empty());
    EXPECT_EQ(f.engine->records[1].FILTER, std::set<std::string>{"LowQual"});
    EXPECT_TRUE(f.engine->records[2].FILTER.empty());
    EXPECT_EQ(f.engine->records[0].INFO.at("DP")[0], "7");

    struct Case {
        const char* ref;
        std::vector<const char*> alts;
        int type;
    } cases[] = {
        {"A", {"A", "AT"}, Allele::INDEL}, {"A", {".ACG"}, Allele::SYMBOLIC}, {"CA", {"GT"}, Allele::MNP},
        {"A", {"C"}, Allele::SNP},        {"A", {"A"}, 0},                   {"A", {"C", "AT"}, 3},
    };
    for (const Case& c : cases) {
        std::vector<Allele> alts;
        for (const char* a : c.alts) alts.emplace_back(a, int(strlen(a)));
        EXPECT_EQ(Allele::calcVariantType(Allele(c.ref, int(strlen(c.ref))), alts), c.type) << c.ref;
    }
}

TEST(SplitConfig, Load) {
    testutil::TempDir dir("split");
    struct Case {
        const char* text;
        std::map<std::string, std::vector<std::string>> groups;
        const char* error;  // the standard-error line, or null
    } cases[] = {
        {"g1\ts1\n\ts2\n# c\ng2\ts3\t\ts4\t\n\n", {{"g1", {"s1", "s2"}}, {"g2", {"s3", "s4"}}}, nullptr},
        {"g1\ts1\ng1\ts1\n", {{"g1", {"s1", "s1"}}}, nullptr},
        {"g2\n", {{"g2", {}}}, nullptr},
        {"g1\ts1\r\n", {{"g1", {"s1\r"}}}, nullptr},
        {"# first\n\ts1\n", {}, "unit: Missing split group name at line 2 in file %s\n"},
    };
    for (const Case& c : cases) {
        std::string path = dir / "groups.txt";
        testutil::writeFile(path, c.text);
        AlgoContext ctx;
        UnitStage s(ctx);
        testing::internal::CaptureStderr();
        if (c.error) {
            EXPECT_THROW(s.loadSplitConfig(path.c_str()), InvalidArgument) << c.text;
            char want[512];
            snprintf(want, sizeof want, c.error, path.c_str());
            EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
        } else {
            s.loadSplitConfig(path.c_str());
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(s.splitGroups, c.groups) << c.text;
        }
    }
    AlgoContext ctx;
    UnitStage s(ctx);
    EXPECT_THROW(s.loadSplitConfig((dir / "missing.txt").c_str()), InvalidArgument);
}

TEST(SplitConfig, WriterChoice) {
    testutil::TempDir dir("split");
    VCFHeader h;
    h.samples = {"s1", "s2", "s3"};
    GenomeIndex::Param p;
    p.format = "vcf";
    struct Case {
        std::map<std::string, std::vector<std::string>> groups;
        std::string errors;
    } cases[] = {
        {{{"g1", {"s1", "s2"}}}, "L: sample name 's3' not in any split group\n"},
        {{{"g1", {"s1", "s1"}}, {"g2", {"s2", "s3"}}}, "L: sample name 's1' in both split group 'g1' and 'g1'\n"},
        {{{"g1", {"s1", "s2", "s3"}}, {"g2", {}}}, "L: empty split group 'g2'\n"},
        {{{"g1", {"s1", "s2", "s3\r"}}},
         "L: unknown sample name 's3\r' in split group 'g1'\nL: sample name 's3' not in any split group\n"},
    };
    for (const Case& c : cases) {
        VCFHeader copy = h;
        testing::internal::CaptureStderr();
        try {
            std::unique_ptr<VCFWriter> w(
                VariantCallAlgo::createOutputWriter("L", dir / "o.vcf", c.groups, copy, p));
            ADD_FAILURE() << "no throw";
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "Error: L: split group configuration error");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
    }
    // Good groups give a split writer with one file per group; a part of a
    // sharded run keeps one unsplit file and checks nothing.
    {
        VCFHeader copy = h;
        std::unique_ptr<VCFWriter> w(VariantCallAlgo::createOutputWriter(
            "L", dir / "o.vcf.gz", {{"g1", {"s1", "s3"}}, {"g2", {"s2"}}}, copy, p));
        auto* split = dynamic_cast<VCFSplitWriter*>(w.get());
        ASSERT_TRUE(split);
        EXPECT_EQ(split->groupPaths, (std::vector<std::string>{dir / "o.g1.vcf.gz", dir / "o.g2.vcf.gz"}));
        EXPECT_TRUE(copy.findItem("INFO", "RECID"));
        w->writeHeader(&copy);
        w->close();
    }
    {
        VCFHeader copy = h;
        GenomeIndex::Param part = p;
        part.noOptimize = 1;
        std::unique_ptr<VCFWriter> w(
            VariantCallAlgo::createOutputWriter("L", dir / "p.vcf", {{"g1", {"nobody"}}}, copy, part));
        EXPECT_FALSE(dynamic_cast<VCFSplitWriter*>(w.get()));
        EXPECT_FALSE(copy.findItem("INFO", "RECID"));
    }
    EXPECT_EQ(splitGroupPath("a/out.vcf", "g"), "a/out.g.vcf");
    EXPECT_EQ(splitGroupPath("out", "g"), "out.g");
}

}  // namespace

namespace {

// Reference confidence over long stretches in which the band changes every
// 1000 positions: the per-position cost of the block walk.
TEST(GQBlocks, AddRefConfidenceRate) {
    StageFixture f(kEmitGVCF);
    f.start(0, 100000000);
    const Locus n = 1000000;
    std::vector<char> bases(n, 'C');
    std::vector<int> dp(n);
    std::vector<double> gl(3 * size_t(n));
    for (Locus i = 0; i < n; ++i) {
        dp[i] = 20 + int(i % 23);
        double gap = 0.3 * double((i / 1000) % 40);  // GQ 0..117 in runs of 1000
        gl[3 * i] = 0;
        gl[3 * i + 1] = -gap;
        gl[3 * i + 2] = -2 * gap;
    }
    const int rounds = 20;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        Locus a = Locus(r) * n;
        f.engine->addRefConfidence(a, a + n, bases.data(), dp.data(), gl.data(), 2);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = rounds * double(n) / s;
    std::printf("addRefConfidence: %.1f million positions per second, %zu block records\n", rate / 1e6,
                f.engine->records.size());
    // The rate is printed for the record only: timing belongs to bench/, a
    // loaded machine must not fail a unit test.
    EXPECT_GT(f.engine->records.size(), 10000u);
}

}  // namespace
