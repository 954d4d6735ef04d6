// The VariantPhaser stage as the driver builds it: option values, set-up
// refusals, the output headers and the debug level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/phaser/PhaserTestUtil.h"
#include "algo/phaser/VariantPhaser.h"
#include "algo/phaser/VariantPhaserEngine.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

// Apart from the file-local names of the other files of a unity batch.
namespace variantphasertest {

namespace {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kTruth = kData + "/D1/truth.vcf.gz";

class VariantPhaserTest : public testing::Test {
protected:
    void SetUp() override {
        reference.reset(new FAHandle((kData + "/ref/ref.fa.gz").c_str()));
        inputs.push_back(BAMHandle::create((kData + "/D1/D1.bam").c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.reference = reference.get();
        ctx.readCache = cache.get();
        ctx.commandLine = "driver -t 2 -r https://user:secret@example.org/ref.fa -i D1.bam";
    }
    void TearDown() override {
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
        unsetenv("dbgloc");
        PHASER::debugLevel = 0;
    }
    std::unique_ptr<VariantPhaser> make(std::vector<std::string> args) {
        args.insert(args.begin(), "VariantPhaser");
        testutil::ArgVector v(args);
        optind = 1;
        return std::unique_ptr<VariantPhaser>(new VariantPhaser(ctx, v.argc(), v.argv()));
    }
    std::string error(const std::vector<std::string>& args) {
        try {
            make(args);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }
    std::vector<std::string> withVcf(std::vector<std::string> args, const std::string& vcf = kTruth) {
        args.insert(args.begin(), {"-v", vcf});
        args.push_back(dir / "out.vcf.gz");
        return args;
    }

    testutil::TempDir dir{"phaserstage"};
    std::unique_ptr<FAHandle> reference;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
};

TEST_F(VariantPhaserTest, OptionValues) {
    auto p = make(withVcf({}));
    EXPECT_EQ(p->param.var_type, 1);
    EXPECT_EQ(p->param.ploidy, 2);
    EXPECT_EQ(p->param.max_region_vars, 50000000);
    EXPECT_EQ(p->param.max_region_size, 100000000);
    EXPECT_DOUBLE_EQ(p->param.call_conf, 30.0);
    EXPECT_EQ(p->param.read_flag_mask, 0x360704u);
    EXPECT_FALSE(p->param.output_bed_tag);

    p = make(withVcf({"--var_type", "all", "--ploidy", "3", "--max_region_vars", "10", "--trust_input_gt", "5",
                      "--call_conf", "12.5", "--output_bed_tag", "0", "--out_bed", "b.bed", "--max_depth", "50",
                      "--read_flag_mask", "pass=all"}));
    EXPECT_EQ(p->param.var_type, 3);
    EXPECT_EQ(p->param.ploidy, 3);  // refused by region phasing, not here
    EXPECT_EQ(p->param.max_region_vars, 10);
    EXPECT_TRUE(p->param.trust_input_gt);
    EXPECT_DOUBLE_EQ(p->param.call_conf, 12.5);
    EXPECT_FALSE(p->param.output_bed_tag);
    EXPECT_EQ(p->param.out_bed, "b.bed");
    EXPECT_EQ(p->param.max_depth, 50);
    // the fixed bits stay whatever the option says
    EXPECT_EQ(p->param.read_flag_mask, p->param.fixed_flag_mask);
    EXPECT_EQ(make(withVcf({"--read_flag_mask", "pass=DUP"}))->param.read_flag_mask, 0x360304u);
    EXPECT_EQ(make(withVcf({"--var_type", "Both"}))->param.var_type, 3);
    EXPECT_EQ(make(withVcf({"--var_type", "indel"}))->param.var_type, 2);
}

TEST_F(VariantPhaserTest, Refusals) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--var_type", "snv"}, "VariantPhaser: unknown variant type snv"},
        {{"--ploidy", "0"}, "VariantPhaser: invalid ploidy 0"},
        {{"--ploidy", "abc"}, "VariantPhaser: invalid ploidy abc"},
        {{"--ploidy", "2x"}, "VariantPhaser: invalid ploidy 2x"},
        {{"--max_region_vars", "1"}, "VariantPhaser: invalid max_region_vars 1"},
        {{"--max_region_size", "1"}, "VariantPhaser: invalid max_region_size 1"},
        {{"--call_conf", "abc"}, "VariantPhaser: invalid call_conf abc"},
        {{"--call_conf", "nan"}, "VariantPhaser: invalid call_conf nan"},
        {{"--prune_ratio", ""}, "VariantPhaser: invalid prune_ratio "},
        {{"--min_region_link", "99999999999"}, "VariantPhaser: invalid min_region_link 99999999999"},
        {{"--output_bed_tag", "abc"}, "VariantPhaser: invalid output_bed_tag abc"},
        {{"--bogus", "1"}, "VariantPhaser: unknown option"},
        {{"--read_flag_mask", "nonsense"}, "read_flag_mask"},
    };
    for (const Case& c : cases) {
        const std::string e = error(withVcf(c.args));
        EXPECT_NE(e.find(c.message), std::string::npos) << c.args[0] << ": " << e;
    }
    EXPECT_EQ(error({"-v", kTruth}), "VariantPhaser: missing output file");
    EXPECT_EQ(error({"-v", kTruth, "a.vcf", "b.vcf"}), "VariantPhaser: extra argument after output");
    EXPECT_EQ(error({"a.vcf"}), "VariantPhaser: missing input file");
}

TEST_F(VariantPhaserTest, InputsOfTheRun) {
    ctx.reference = nullptr;
    EXPECT_NE(error(withVcf({})).find("VariantPhaser: Missing reference"), std::string::npos);
    ctx.readCache = nullptr;
    EXPECT_NE(error(withVcf({})).find("VariantPhaser: Missing reference and bam input"), std::string::npos);
    ctx.reference = reference.get();
    EXPECT_NE(error(withVcf({})).find("VariantPhaser: Missing bam input"), std::string::npos);
    ctx.readCache = cache.get();

    const std::string two = phasertest::indexedVcf(
        dir, "two.vcf",
        "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=3000000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n",
        {"chr20_10M 100 . A C . PASS . GT 0/1 0/1"});
    EXPECT_EQ(error(withVcf({}, two)), "VariantPhaser: only support single sample in vcf ");
    const std::string other = phasertest::indexedVcf(
        dir, "other.vcf",
        "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=12345>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n",
        {"chr20_10M 100 . A C . PASS . GT 0/1"});
    EXPECT_EQ(error(withVcf({}, other)),
              "VariantPhaser: contigs in vcf " + other + " are not compatible with the reference");
}

TEST_F(VariantPhaserTest, HeadersOfTheOutputs) {
    // an input without a GT definition: the extension header has PS only
    const std::string noGt = phasertest::indexedVcf(
        dir, "nogt.vcf",
        "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=3000000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS9\n",
        {"chr20_10M 100 . A C . PASS . GT 0/1"});
    auto p = make(withVcf({"--out_ext", dir / "ext.vcf"}, noGt));
    p->init();
    p->close();
    const std::string ext = testutil::readFile(dir / "ext.vcf");
    EXPECT_NE(ext.find("##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set identifier\">"),
              std::string::npos)
        << ext;
    EXPECT_EQ(ext.find("ID=GT"), std::string::npos) << ext;
    EXPECT_NE(ext.find("##contig=<ID=chr20_10M,length=3000000>"), std::string::npos) << ext;
    EXPECT_NE(ext.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS9\n"), std::string::npos) << ext;

    const std::string out = testutil::run("bgzip -dc " + dir / "out.vcf.gz");
    EXPECT_NE(out.find("##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set identifier\">"),
              std::string::npos);
    // the command line is stored with its credentials hidden, unquoted
    const size_t cl = out.find("##QuandrelCommandLine.VariantPhaser=<ID=VariantPhaser,Version=");
    ASSERT_NE(cl, std::string::npos) << out;
    const std::string line = out.substr(cl, out.find('\n', cl) - cl);
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_NE(line.find(",CommandLine=driver -t 2 -r https://"), std::string::npos) << line;
    EXPECT_NE(line.find(" --algo VariantPhaser -v " + noGt + " --out_ext "), std::string::npos) << line;
}

TEST_F(VariantPhaserTest, DebugLevelFromTheEnvironment) {
    struct Case {
        const char* value;
        int level;
    } cases[] = {{"chr1:100", 1}, {"#3", 3}, {"x#y", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        PHASER::debugLevel = 0;
        if (c.value)
            setenv("dbgloc", c.value, 1);
        else
            unsetenv("dbgloc");
        make(withVcf({}));
        EXPECT_EQ(PHASER::debugLevel, c.level) << (c.value ? c.value : "unset");
    }
}

// The engine hands a shard's blocks over trimmed to the shard, the first
// and last apart with their reads, the middle ones without.
TEST_F(VariantPhaserTest, ShardResultFromTheEngineBlocks) {
    auto stage = make(withVcf({}));
    AlgoContext wctx = ctx;
    wctx.shard.contig = "chr20_10M";
    wctx.shard.start = 1000;
    wctx.shard.end = 2000;
    std::unique_ptr<Algo::Engine> base(stage->newEngine(wctx));
    auto* engine = static_cast<VariantPhaser::Engine*>(base.get());
    engine->init();
    engine->exec(1000, 2000);
    const uint32_t spans[][2] = {{500, 900}, {900, 1200}, {1300, 1400}, {1500, 2100}, {2000, 2100}};
    for (const auto& sp : spans) {
        PHASER::PhaseBlock pb = phasertest::block("chr20_10M", sp[0], sp[1], {{sp[0], 'A', "C", 0, 1}});
        pb.reads["r" + std::to_string(sp[0])] = PHASER::ReadScore{int32_t(sp[0]), int32_t(sp[1]), {0, -1}};
        engine->blocks.push_back(pb);
        engine->blockRegions.push_back({PHASER::PhaseRegion{"chr20_10M", sp[0] + 1, sp[1] + 1, 1}});
    }
    std::unique_ptr<VariantPhaser::Result> r(static_cast<VariantPhaser::Result*>(engine->done()));
    ASSERT_TRUE(r->headBlock && r->tailBlock);
    EXPECT_EQ(r->headBlock->s, 1000u);
    EXPECT_EQ(r->headBlock->e, 1200u);
    EXPECT_EQ(r->headBlock->reads.size(), 1u);
    EXPECT_EQ(r->tailBlock->s, 1500u);
    EXPECT_EQ(r->tailBlock->e, 2000u);
    EXPECT_EQ(r->tailBlock->reads.size(), 1u);
    ASSERT_EQ(r->blocks.size(), 1u);
    EXPECT_EQ(r->blocks.front().s, 1300u);
    EXPECT_TRUE(r->blocks.front().reads.empty());
    // the regions of the kept blocks, cut where the neighbours' reads begin and end
    std::string regions;
    for (const auto& pr : r->regions) regions += std::to_string(pr.start) + "-" + std::to_string(pr.end) + " ";
    EXPECT_EQ(regions, "901-1201 1301-1401 1501-2101 ");
    EXPECT_TRUE(engine->blocks.empty());

    // a shard at the contig start has no head block
    wctx.shard.start = 0;
    std::unique_ptr<Algo::Engine> first(stage->newEngine(wctx));
    auto* e0 = static_cast<VariantPhaser::Engine*>(first.get());
    e0->init();
    e0->blocks.push_back(phasertest::block("chr20_10M", 100, 200, {{100, 'A', "C", 0, 1}}));
    e0->blockRegions.emplace_back();
    std::unique_ptr<VariantPhaser::Result> r0(static_cast<VariantPhaser::Result*>(e0->done()));
    EXPECT_FALSE(r0->headBlock);
    ASSERT_TRUE(r0->tailBlock);
    EXPECT_EQ(r0->tailBlock->s, 100u);
}

}  // namespace

}  // namespace variantphasertest
