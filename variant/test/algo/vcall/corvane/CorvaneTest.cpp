// The long-read caller's stage: its options, defaults and refusals, and the
// settings its engine takes over from the haplotype caller's.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/StageTestUtil.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/RegionAssembly.h"
#include "algo/vcall/corvane/Corvane.h"
#include "algo/vcall/corvane/CorvaneEngine.h"
#include "readdata/FAHandle.h"

// Apart from the file-local names of the other files of a unity batch.
namespace corvanetest {

namespace {

const std::string kData = QUANDREL_SHARED_DATA;

class CorvaneOptions : public stagetest::StageSetup<Corvane> {
protected:
    CorvaneOptions() : StageSetup("Corvane") {}
    void SetUp() override {
        StageSetup::SetUp();
        ref.reset(new FAHandle((kData + "/ref/ref.fa.gz").c_str()));
        ctx.reference = ref.get();
    }
    std::unique_ptr<FAHandle> ref;
    testutil::TempDir dir{"corvopt"};
};

TEST_F(CorvaneOptions, RefusalsNameTheOptionAndValue) {
    const std::string pcrFile = dir.file("pcr.txt");
    testutil::writeFile(pcrFile, "A 2 45 45\nA 5 40 38\n");
    const struct {
        std::vector<std::string> args;
        std::string error;  // "" accepted
    } cases[] = {
        {{"out.vcf"}, ""},
        {{"--emit_mode", "GVCF", "out.vcf"}, ""},
        {{"--kmer_sizes", "10x", "out.vcf"}, "Corvane: kmer size list 10x"},
        {{"--kmer_sizes", "+10x", "out.vcf"}, "Corvane: kmer size list 10x"},
        {{"--kmer_sizes", "", "out.vcf"}, "Corvane: kmer size list "},
        {{"--kmer_sizes", "0", "out.vcf"}, "Corvane: kmer size list 0"},
        {{"--kmer_sizes", "85", "out.vcf"}, "Corvane: kmer size list 85"},
        {{"--kmer_missing_rate", "0", "out.vcf"}, "Corvane: invalid kmer_missing_rate 0"},
        {{"--max_region_size", "0", "out.vcf"}, "Corvane: invalid max_region_size 0"},
        {{"--resample_read_len", "0", "out.vcf"}, "Corvane: invalid resample_read_len 0"},
        {{"--phmm_param", "insQualCap=40,delQualCap=40", "out.vcf"}, ""},
        {{"--phmm_param", "insQualCap=40,", "out.vcf"}, ""},  // a trailing comma ends the list
        {{"--phmm_param", "a=", "out.vcf"}, "Corvane: invalid phmm_param format a="},
        {{"--phmm_param", "a", "out.vcf"}, "Corvane: invalid phmm_param format a"},
        {{"--phmm_param", "a=1x", "out.vcf"}, "Corvane: invalid phmm_param format a=1x"},
        {{"--phmm_param", "insQualCap=300", "out.vcf"}, "Corvane: invalid phmm_param settings insQualCap=300"},
        {{"--emit_mode", "gvcf", "--given", "/nonexistent/given.vcf.gz", "out.vcf"},
         "Corvane: cannot specify a given vcf in gvcf emit mode"},
        {{"--ploidy", "1", "--phasing", "1", "out.vcf"}, "Corvane: phasing is only support for diploid samples"},
        {{"--ploidy", "1", "out.vcf"}, ""},
        {{"--var_type", "snp,Indel,BND", "out.vcf"}, ""},
        {{"--var_type", "snp,sv,indel", "out.vcf"}, "Corvane: unknown variant type snp,sv"},
        {{"--pcr_indel_model", "Aggressive", "out.vcf"}, ""},
        {{"--pcr_indel_model", pcrFile, "out.vcf"}, ""},
        {{"--pcr_indel_model", dir.file("none.txt"), "out.vcf"},
         "Corvane: invalid PCR indel model " + dir.file("none.txt")},
        {{"--apply", "scored.vcf", "out.vcf"}, "Corvane: cannot apply with a model"},
        // Refused before the model file is looked at.
        {{"--model", "/nonexistent/model", "out.vcf"}, "Corvane: --model is not available yet"},
        {{"--model=/nonexistent/model", "--apply", "x.vcf", "out.vcf"}, "Corvane: --model is not available yet"},
        {{"--min_base_qual_asm", "256", "out.vcf"}, "Corvane: invalid min_base_qual_asm 256"},
        {{"--min_base_qual", "-1", "out.vcf"}, "Corvane: invalid min_base_qual -1"},
        {{"--max_alt_alleles", "-1", "out.vcf"}, "Corvane: invalid max_alt_alleles -1"},
        {{"--expect_dcov_MK", "5", "out.vcf"}, "Corvane: unknown option"},
        {{"--trim_adaptor", "out.vcf"}, ""},
        {{"--trim_adaptor", "1", "out.vcf"}, ""},
        {{}, "Corvane: missing output file"},
        {{"a.vcf", "b.vcf"}, "Corvane: extra argument after output"},
    };
    for (const auto& c : cases) {
        std::string args;
        for (const std::string& a : c.args) args += a + " ";
        testing::internal::CaptureStderr();
        const std::string e = error(c.args);
        testing::internal::GetCapturedStderr();
        if (c.error.empty())
            EXPECT_EQ(e, "") << args;
        else
            EXPECT_NE(e.find(c.error), std::string::npos) << args << " gave: " << e;
    }
    ctx.reference = nullptr;
    EXPECT_NE(error({"out.vcf"}).find("Corvane: Missing reference"), std::string::npos);
    ctx.readCache = nullptr;
    EXPECT_NE(error({"--merge", "a.vcf"}).find("Corvane: no partial files for merge"), std::string::npos);
    EXPECT_EQ(error({"--merge", "a.vcf", "b.vcf"}), "");
}

TEST_F(CorvaneOptions, HaplotypeBamCommandLineIsRedacted) {
    ctx.commandLine = "driver -t 2 -i https://user:secret@host/in.bam";
    auto g = make({"--bam_output", dir.file("h.bam"), "--dbsnp", "https://u:pw@host/g.vcf.gz?X-Amz-Signature=abc",
                   "out.vcf"});
    EXPECT_EQ(g->hapBamCommandLine.find("secret"), std::string::npos) << g->hapBamCommandLine;
    EXPECT_EQ(g->hapBamCommandLine.find("abc"), std::string::npos) << g->hapBamCommandLine;
    EXPECT_NE(g->hapBamCommandLine.find("https://REDACTED@host/in.bam --algo Corvane --bam_output"), std::string::npos)
        << g->hapBamCommandLine;
}

TEST_F(CorvaneOptions, DefaultsDifferFromTheHaplotypeCaller) {
    auto g = make({"out.vcf"});
    EXPECT_EQ(g->param.assemble_mode, 8);
    EXPECT_EQ(g->param.clipFlags, 0u);  // no adaptor clipping
    EXPECT_EQ(g->param.assemblerMinBaseQual, 6);
    EXPECT_EQ(g->param.min_base_qual, 10);
    EXPECT_EQ(g->param.refConfExcludeFlags, 0x10000u);  // chimeric reads filtered
    EXPECT_EQ(g->param.max_alt_alleles, 1412);
    EXPECT_EQ(g->param.kmer_sizes, (std::vector<int>{10, 25}));
    EXPECT_FALSE(g->param.fragmentClipsActivity);
    EXPECT_FALSE(g->param.centredSpread);
    // Phasing fields in every emit mode of a diploid run.
    EXPECT_EQ(g->formatKeys.count("PID") + g->formatKeys.count("PGT"), 2u);
    EXPECT_EQ(g->infoKeys.count("MQ0"), 0u);
    EXPECT_EQ(make({"--phasing", "0", "out.vcf"})->formatKeys.count("PID"), 0u);
}

TEST_F(CorvaneOptions, SettingsFollowTheOptions) {
    const int maxAlt[] = {999999, 1412, 179, 67};
    for (int p = 1; p <= 4; ++p)
        EXPECT_EQ(make({"--ploidy", std::to_string(p), "--max_alt_alleles", "0", "out.vcf"})->param.max_alt_alleles,
                  maxAlt[p - 1])
            << p;
    EXPECT_EQ(make({"--trim_large_indel", "4", "--trim_large_insert", "9", "out.vcf"})->param.trim_large_insert, 9);
    EXPECT_EQ(make({"--trim_large_insert", "9", "--trim_large_indel", "4", "out.vcf"})->param.trim_large_insert, 4);
    EXPECT_EQ(make({"--kmer_sizes", "15,35", "out.vcf"})->param.kmer_sizes, (std::vector<int>{15, 35}));
    EXPECT_EQ(make({"--kmer_sizes", "+35", "out.vcf"})->param.kmer_sizes, (std::vector<int>{10, 25, 35}));
    EXPECT_EQ(make({"--kmer_sizes", "0x10", "out.vcf"})->param.kmer_sizes, (std::vector<int>{16}));
    // Once with two settings or twice with one each: the same settings.
    EXPECT_EQ(make({"--phmm_param", "insQualCap=40,delQualCap=30", "out.vcf"})->param.phmm_param,
              make({"--phmm_param", "insQualCap=40", "--phmm_param", "delQualCap=30", "out.vcf"})->param.phmm_param);

    auto g = make({"--emit_mode", "GVCF", "--call_conf", "50", "--emit_conf", "40", "out.vcf"});
    EXPECT_EQ(g->emitMode, kEmitGVCF);
    EXPECT_EQ(g->callConf, 0);
    EXPECT_EQ(g->emitConf, 0);
    EXPECT_EQ(g->infoKeys.count("AC") + g->infoKeys.count("AF") + g->infoKeys.count("AN") + g->infoKeys.count("QD"),
              0u);
    g = make({"--ploidy", "1", "out.vcf"});
    EXPECT_EQ(g->param.phasing, 0);
    EXPECT_EQ(g->formatKeys.count("PID") + g->formatKeys.count("PGT"), 0u);

    // Chimeric reads count in reference confidence when breakends are called.
    EXPECT_EQ(make({"--var_type", "bnd", "out.vcf"})->param.refConfExcludeFlags, 0u);
    EXPECT_EQ(make({"--var_type", "bnd", "--filter_chimeric_reads", "1", "out.vcf"})->param.refConfExcludeFlags,
              0x10000u);
    EXPECT_EQ(make({"--filter_chimeric_reads", "0", "out.vcf"})->param.refConfExcludeFlags, 0u);
    EXPECT_EQ(make({"--var_type", "all", "out.vcf"})->variantTypes, 1 | 2 | 8);

    EXPECT_EQ(make({"--trim_adaptor", "out.vcf"})->param.clipFlags, 2u);
    EXPECT_EQ(make({"--trim_adaptor", "1", "out.vcf"})->param.clipFlags, 2u);
    EXPECT_EQ(make({"--trim_adaptor=1", "--trim_adaptor=0", "out.vcf"})->param.clipFlags, 0u);
    EXPECT_EQ(make({"--trim_soft_clip", "--check_softclip_len", "3", "out.vcf"})->param.clipFlags, 1u | 4u);
    auto m = make({"--min_base_qual", "12", "--min_base_qual_asm", "8", "--active_metric", "2", "--active_thresh",
                   "0.5", "--mk_expect_dcov", "77", "--local_prune", "1", "--anchor_thresh", "3", "out.vcf"});
    EXPECT_EQ(m->param.min_base_qual, 12);
    EXPECT_EQ(m->param.assemblerMinBaseQual, 8);
    EXPECT_EQ(m->param.active_metric, 2);
    EXPECT_EQ(m->param.active_thresh, 0.5);
    EXPECT_EQ(m->param.expect_dcov_MK, 77);
    EXPECT_TRUE(m->param.pruneParam.local_prune);
    EXPECT_EQ(m->params.anchor_thresh, 3);
    // The allele fraction of the pruning estimate: 1 / ploidy with mk_estimate_param.
    EXPECT_DOUBLE_EQ(make({"out.vcf"})->param.pruneParam.af, 0.25);
    EXPECT_DOUBLE_EQ(make({"--mk_estimate_param", "1", "out.vcf"})->param.pruneParam.af, 0.5);
    EXPECT_EQ(make({"--mk_avg_bq", "20", "out.vcf"})->param.pruneParam.avgBQ, 20);
}

TEST_F(CorvaneOptions, EngineTakesTheTrackerSettings) {
    auto g = make({"--active_thresh", "0.25", "out.vcf"});
    ctx.shard.contig = "chr20_10M";
    ctx.shard.start = 0;
    ctx.shard.end = 1000;
    std::unique_ptr<Algo::Engine> e(g->newEngine(ctx));
    auto* engine = dynamic_cast<Corvane::Engine*>(e.get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->tracker.threshold, 0.25);
    EXPECT_FALSE(engine->tracker.centredExtension);
    EXPECT_EQ(make({"out.vcf"})->param.active_thresh, 0.0);
    std::unique_ptr<Algo::Engine> d(make({"out.vcf"})->newEngine(ctx));
    EXPECT_EQ(static_cast<Corvane::Engine*>(d.get())->tracker.threshold, 0.002);
}

TEST_F(CorvaneOptions, UsageListsTheDocumentedOptions) {
    ctx.mode = kModeUsage;
    testing::internal::CaptureStderr();
    auto g = make({});
    const std::string usage = testing::internal::GetCapturedStderr();
    EXPECT_EQ(usage.find("Usage for Corvane:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                         "         --algo Corvane [algo_options] output.vcf[.gz]\n\nOptions for Corvane:\n"),
              0u)
        << usage;
    for (const char* o : {"--var_type", "--filter_chimeric_reads", "--trim_adaptor", "--phasing", "--trim_soft_clip"})
        EXPECT_NE(usage.find(o), std::string::npos) << o;
    for (const char* o : {"--apply", "--kmer_sizes", "--active_metric", "--anchor_length"})
        EXPECT_EQ(usage.find(o), std::string::npos) << o;
    EXPECT_TRUE(g->modes & (1 << kModeUsage));
}

// The multi-k-mer assembler of a region takes this caller's limits: its
// haplotype budget, 100,000 branching vertices, the soft-clip end check,
// the anchors, and prune factor 1 below prune_min_depth.
TEST_F(CorvaneOptions, MultiKmerAssemblerTakesTheCallersSettings) {
    struct Got {
        int hapCnt, vertices, endKmers, anchor, prune, minK, initHapCnt;
    };
    auto settings = [](const Haplotyper& g, int depth) {
        Haplotyper::AssemblyTask t;
        t.param = &g.param;
        t.depth = depth;
        MultiKmerAssembler a;
        setUpMultiKmerAssembler(t, 0, a);
        return Got{a.maxHapCnt, a.maxNonPathVertexNum, a.endKmerLimit, a.anchorLength, a.pruneFactor, a.minKmerSize,
                   a.maxInitHapCnt};
    };
    auto expect = [](const Got& g, const Got& w, const char* what) {
        EXPECT_EQ(g.hapCnt, w.hapCnt) << what;
        EXPECT_EQ(g.vertices, w.vertices) << what;
        EXPECT_EQ(g.endKmers, w.endKmers) << what;
        EXPECT_EQ(g.anchor, w.anchor) << what;
        EXPECT_EQ(g.prune, w.prune) << what;
        EXPECT_EQ(g.minK, w.minK) << what;
        EXPECT_EQ(g.initHapCnt, w.initHapCnt) << what;
    };
    expect(settings(*make({"out.vcf"}), 30), Got{16, 100000, 0, 0, 2, 10, -1}, "defaults");
    auto g = make({"--mk_max_hapcnt", "40", "--check_softclip_len", "3", "--anchor_thresh", "5", "--anchor_length",
                   "7", "--prune_min_depth", "20", "--kmer_sizes", "25,15", "--mk_max_init_hapcnt", "9", "out.vcf"});
    expect(settings(*g, 30), Got{40, 100000, 3, 7, 2, 15, 9}, "options");
    expect(settings(*g, 19), Got{40, 100000, 3, 7, 1, 15, 9}, "below prune_min_depth");
    expect(settings(*g, 20), Got{40, 100000, 3, 7, 2, 15, 9}, "at prune_min_depth");
    // The haplotype caller keeps its own limit and no soft-clip check.
    EXPECT_EQ(Haplotyper::Param().mk_max_nonpath_vertices, 500);
    EXPECT_EQ(Haplotyper::Param().mk_check_softclip_len, 0);
}

}  // namespace

}  // namespace corvanetest
