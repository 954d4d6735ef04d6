// The haplotype caller's stage: option checks and what they set, the
// reference-confidence table and the cut of regions into target pieces.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/StageTestUtil.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/RefConfTable.h"
#include "readdata/FAHandle.h"

// Apart from the file-local names of the other files of a unity batch.
namespace haplotypertest {

namespace {

using testutil::run;

const std::string kData = QUANDREL_SHARED_DATA;

// Adds a real reference to the stage setup. The base SetUp runs first, so the reference set here
// is the one the stages see.
class HaplotyperOptions : public stagetest::StageSetup<Haplotyper> {
protected:
    HaplotyperOptions() : StageSetup("Haplotyper") {}
    void SetUp() override {
        StageSetup::SetUp();
        ref.reset(new FAHandle((kData + "/ref/ref.fa.gz").c_str()));
        ctx.reference = ref.get();
    }
    std::unique_ptr<FAHandle> ref;
};

// Each row builds a stage from its arguments and looks for the expected text anywhere in the
// error; an empty text demands no error at all. Neighbouring rows pin down limits: min_base_qual
// takes 255 but not 256, and a k-mer list may start with 79 but not with 80. The list "+7x" is
// reported as "7x", so the plus sign is taken off before the list is parsed.
TEST_F(HaplotyperOptions, RefusalsNameTheOptionAndValue) {
    const struct {
        std::vector<std::string> args;
        std::string error;  // "" accepted
    } cases[] = {
        {{"out.vcf"}, ""},
        {{"--emit_mode", "GVCF", "out.vcf"}, ""},
        {{"--emit_mode", "bogus", "out.vcf"}, "Haplotyper: unknown emit mode bogus"},
        {{"--genotype_model", "exact", "out.vcf"}, "Haplotyper: unknown genotype model exact"},
        {{"--min_base_qual", "256", "out.vcf"}, "Haplotyper: invalid min_base_qual 256"},
        {{"--min_base_qual", "-1", "out.vcf"}, "Haplotyper: invalid min_base_qual -1"},
        {{"--min_base_qual", "255", "out.vcf"}, ""},
        {{"--min_map_qual", "300", "out.vcf"}, "Haplotyper: invalid min_map_qual 300"},
        {{"--fg_min_base_qual", "-2", "out.vcf"}, "Haplotyper: invalid fg_min_base_qual -2"},
        {{"--max_alt_alleles", "-1", "out.vcf"}, "Haplotyper: invalid max_alt_alleles -1"},
        {{"--gq_bands", "5-1", "out.vcf"}, "Haplotyper: invalid GQ bands 5-1"},
        {{"--pcr_indel_model", "wild", "out.vcf"}, "Haplotyper: invalid PCR indel model wild"},
        {{"--pcr_indel_model", "hostile", "out.vcf"}, ""},
        {{"--ploidy", "0", "out.vcf"}, "Haplotyper: invalid ploidy 0"},
        {{"--kmer_sizes", "25,x", "out.vcf"}, "Haplotyper: kmer size list 25,x"},
        {{"--kmer_sizes", "+7x", "out.vcf"}, "Haplotyper: kmer size list 7x"},
        // These loop, divide by zero or never converge: refused whole.
        {{"--max_region_size", "0", "out.vcf"}, "Haplotyper: invalid max_region_size 0"},
        {{"--max_region_size", "abc", "out.vcf"}, "Haplotyper: invalid max_region_size abc"},
        {{"--resample_read_len", "0", "out.vcf"}, "Haplotyper: invalid resample_read_len 0"},
        {{"--kmer_sizes", "0,10", "out.vcf"}, "Haplotyper: kmer size list 0,10"},
        {{"--kmer_sizes", "80,90", "out.vcf"}, "Haplotyper: kmer size list 80,90"},
        {{"--kmer_sizes", "79,90", "out.vcf"}, ""},
        {{"--kmer_missing_rate", "1e-17", "out.vcf"}, "Haplotyper: invalid kmer_missing_rate 1e-17"},
        {{"--kmer_missing_rate", "nan", "out.vcf"}, "Haplotyper: invalid kmer_missing_rate nan"},
        {{"--phmm_param", "a=", "out.vcf"}, "Haplotyper: invalid phmm_param format a="},
        {{"--phmm_param", "a=1x", "out.vcf"}, "Haplotyper: invalid phmm_param format a=1x"},
        {{"--phmm_param", "insQualCap=300", "out.vcf"}, "Haplotyper: invalid phmm_param settings insQualCap=300"},
        {{"--ploidy", "1", "--emit_mode", "gvcf", "--phasing", "1", "out.vcf"},
         "Haplotyper: phasing is only support for diploid samples"},
        {{"--emit_mode", "gvcf", "--given", "/nonexistent/given.vcf.gz", "out.vcf"},
         "Haplotyper: cannot specify a given vcf in gvcf emit mode"},
        {{"--bogus", "out.vcf"}, "Haplotyper: unknown option"},
        {{}, "Haplotyper: missing output file"},
        {{"a.vcf", "b.vcf"}, "Haplotyper: extra argument after output"},
        {{"--merge", "a.vcf", "b.vcf"}, "Haplotyper: --merge must not have input reference or bam files"},
        {{"--sample", "D1,D1", "out.vcf"}, "Haplotyper: invalid sample list"},
        {{"--refconf_margin", "5", "out.vcf"}, ""},
    };
    for (const auto& c : cases) {
        std::string args;
        for (const std::string& a : c.args) args += a + " ";
        testing::internal::CaptureStderr();
        // Stderr is captured only to keep the output of the stages out of the test log; the
        // captured text is dropped.
        const std::string e = error(c.args);
        testing::internal::GetCapturedStderr();
        if (c.error.empty())
            EXPECT_EQ(e, "") << args;
        else
            EXPECT_NE(e.find(c.error), std::string::npos) << args << " gave: " << e;
    }
    // The inputs are taken away step by step, since the message depends on which are absent: first
    // the reference alone, then the read cache as well, and at the end the cache alone. Merging is
    // accepted just when both are gone, which is why the --merge row in the table above is
    // refused.
    ctx.reference = nullptr;
    EXPECT_NE(error({"out.vcf"}).find("Haplotyper: Missing reference"), std::string::npos);
    ctx.readCache = nullptr;
    EXPECT_NE(error({"out.vcf"}).find("Haplotyper: Missing reference and bam input"), std::string::npos);
    // The last path is the output, so a single path leaves nothing to merge.
    EXPECT_NE(error({"--merge", "a.vcf"}).find("Haplotyper: no partial files for merge"), std::string::npos);
    EXPECT_EQ(error({"--merge", "a.vcf", "b.vcf"}), "");
    ctx.reference = ref.get();
    EXPECT_NE(error({"out.vcf"}).find("Haplotyper: Missing bam input"), std::string::npos);
}

TEST_F(HaplotyperOptions, SettingsFollowTheOptions) {
    // GVCF mode overrides the two confidence options: 50 and 40 are given, yet both settings end
    // up as 0.
    auto g = make({"--emit_mode", "gvcf", "--call_conf", "50", "--emit_conf", "40", "out.vcf"});
    EXPECT_EQ(g->emitMode, kEmitGVCF);
    EXPECT_EQ(g->callConf, 0);
    EXPECT_EQ(g->emitConf, 0);
    // The counts are added up so that one check shows that none of the three keys is there.
    EXPECT_EQ(g->infoKeys.count("AC") + g->infoKeys.count("AF") + g->infoKeys.count("QD"), 0u);
    EXPECT_EQ(g->formatKeys.count("PID"), 1u);
    // Without an explicit --phasing, ploidy 1 quietly turns phasing off and drops its format keys.
    // Asking for --phasing 1 at that ploidy is an error, as the refusals test shows.
    g = make({"--ploidy", "1", "--emit_mode", "gvcf", "out.vcf"});
    EXPECT_EQ(g->param.phasing, 0);
    EXPECT_EQ(g->formatKeys.count("PID") + g->formatKeys.count("PGT"), 0u);
    EXPECT_EQ(make({"--emit_mode", "all", "out.vcf"})->infoKeys.count("MQ0"), 0u);

    // A leading plus adds sizes to the default 10 and 25, while a plain list replaces them. The
    // given order is kept, and hexadecimal is read too: 0x20 is 32.
    EXPECT_EQ(make({"--kmer_sizes", "+40", "out.vcf"})->param.kmer_sizes, (std::vector<int>{10, 25, 40}));
    EXPECT_EQ(make({"--kmer_sizes", "40,0x20", "out.vcf"})->param.kmer_sizes, (std::vector<int>{40, 32}));
    EXPECT_EQ(make({"--phmm_param", "a=1", "--phmm_param", "b=2", "out.vcf"})->param.phmm_param, "a=1,b=2");
    // With 0 the limit follows from the ploidy. The values agree with the most alleles that give
    // no more than a million genotypes: at ploidy 2, 1412 alternates and the reference make 1413 *
    // 1414 / 2 = 998,991, and one more allele would make 1,000,405.
    const int maxAlt[] = {999999, 1412, 179, 67};
    for (int p = 1; p <= 4; ++p)
        EXPECT_EQ(make({"--ploidy", std::to_string(p), "--max_alt_alleles", "0", "out.vcf"})->param.max_alt_alleles,
                  maxAlt[p - 1])
            << p;
    // A value of 2 does not count as on, though it is not zero.
    EXPECT_FALSE(make({"--fg_extend_softclip", "2", "out.vcf"})->param.fg.fg_extend_softclip);
    EXPECT_TRUE(make({"--fg_extend_softclip", "1", "out.vcf"})->param.fg.fg_extend_softclip);
    auto t = make({"--trim_soft_clip", "--min_base_qual", "12", "out.vcf"});
    EXPECT_EQ(t->param.clipFlags, 3u);
    // The assembler's quality floor follows --min_base_qual when only that option is given.
    EXPECT_EQ(t->param.assemblerMinBaseQual, 12);
    // Lenient reading where nothing breaks: a non-number is 0.
    EXPECT_EQ(make({"--prune_factor", "abc", "out.vcf"})->param.prune_factor, 0);
}

TEST_F(HaplotyperOptions, DebugLociAreLoggedAndParsed) {
    // The variable has to be set before the stage is made, because making it reads and logs the
    // list. The entry with letters for positions is dropped, which leaves two loci, and "#3" sets
    // the level.
    setenv("dbgloc", "chr20_10M:1500001-1500100,*:5,bad:x-y#3", 1);
    testing::internal::CaptureStderr();
    make({"out.vcf"});
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("dbgloc");
    EXPECT_NE(err.find("INFO"), std::string::npos) << err;
    EXPECT_NE(err.find("dbgloc=chr20_10M:1500001-1500100,*:5,bad:x-y#3"), std::string::npos) << err;
    DebugLoci& d = callerDebugLoci();
    EXPECT_EQ(d.level, 3);
    ASSERT_EQ(d.loci.size(), 2u);
    EXPECT_NE(d.match("chr20_10M", 1500050, 1500060), nullptr);
    // The text range is 1-based and includes its end, so 1500001-1500100 becomes [1500000,
    // 1500100). A query starting at 1500100 begins just past it.
    EXPECT_EQ(d.match("chr20_10M", 1500100, 1500200), nullptr);
    EXPECT_NE(d.match("ecoli_MG1655", 0, 10), nullptr);  // "*" matches every contig
    // callerDebugLoci returns a reference to shared state, so it is emptied here to keep these
    // loci out of later tests in the same process.
    d.level = 0;
    d.loci.clear();
}

TEST_F(HaplotyperOptions, UsageListsTheDocumentedOptions) {
    // In usage mode an empty argument list is no error, although it is refused for want of an
    // output file otherwise.
    ctx.mode = kModeUsage;
    testing::internal::CaptureStderr();
    auto g = make({});
    const std::string usage = testing::internal::GetCapturedStderr();
    // A find result of 0 means the usage text starts with this heading, with nothing printed
    // before it.
    EXPECT_EQ(usage.find("Usage for Haplotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                         "         --algo Haplotyper [algo_options] output.vcf[.gz]\n\nOptions for Haplotyper:\n"),
              0u)
        << usage;
    for (const char* o : {"--annotation", "--dbsnp", "--emit_mode", "--gq_bands", "--pcr_indel_model", "--phasing",
                          "--prune_factor", "--trim_soft_clip"})
        EXPECT_NE(usage.find(o), std::string::npos) << o;
    // Some options work without being listed: the refusals test shows that --kmer_sizes and
    // --max_region_size are parsed.
    for (const char* o : {"--kmer_sizes", "--bam_output", "--max_region_size", "--fg_min_depth"})
        EXPECT_EQ(usage.find(o), std::string::npos) << o;
    // modes holds one bit for each mode, at the position given by the mode's number.
    EXPECT_TRUE(g->modes & (1 << kModeUsage));
}

TEST(RefConfTable, RowsAndIndelRow) {
    RefConfTable t;
    t.build(2);
    EXPECT_EQ(t.indelRow()[0], -1.3733814532412263e-05);
    EXPECT_EQ(t.indelRow()[2], -4.5);
    // The middle entry is an even mix of the two outer cases. The halves add up to 0.5, so it is
    // about -0.301.
    EXPECT_NEAR(t.indelRow()[1], std::log10(0.5 * (1 - std::pow(10, -4.5)) + 0.5 * std::pow(10, -4.5)), 1e-4);
    // With e = 10^(-q/10), the columns are log10 of 1 - e, of the even mix of 1 - e and e/3, and
    // of e/3. For q = 30, e is 0.001 and the last column is about -3.477. For q = 0, e is 1 and
    // the first column is minus infinity.
    const struct {
        int q;
        double a0, a1, a2;
    } rows[] = {
        {0, -INFINITY, std::log10(0.5 / 3), -std::log10(3.0)},
        {30, std::log10(1 - 1e-3), std::log10(0.5 * (1 - 1e-3) + 0.5 * 1e-3 / 3), -3 - std::log10(3.0)},
        {255, std::log10(1 - std::pow(10, -25.5)), std::log10(0.5), -25.5 - std::log10(3.0)},
    };
    for (const auto& r : rows) {
        const double* a = t.rowA(r.q);
        // Exact comparison also holds for the minus infinity of the q = 0 row.
        EXPECT_EQ(a[0], r.a0) << r.q;
        EXPECT_NEAR(a[1], r.a1, 1e-4) << r.q;
        EXPECT_NEAR(a[2], r.a2, 1e-12) << r.q;
        // This compares addresses, not values: both calls must return the same row in memory.
        EXPECT_EQ(t.rowB(r.q), a) << r.q;  // the same rows for P >= 2
    }
    // Ploidy 1: two values in A, diploid rows in B.
    t.build(1);
    // With one copy there is no mixed case, so the e/3 value moves from the third column to the
    // second.
    EXPECT_NEAR(t.rowA(30)[1], -3 - std::log10(3.0), 1e-12);
    const double* b = t.rowB(30);
    EXPECT_NE(b, t.rowA(30));
    EXPECT_NEAR(b[0], std::log10(1 - 1e-3), 1e-12);
    EXPECT_NEAR(b[1], std::log10(0.5 * (1 - 1e-3) + 0.5 * 1e-3 / 3), 1e-4);
    EXPECT_NEAR(b[2], -3 - std::log10(3.0), 1e-12);
}

TEST(SplitByIntervals, PiecesInsideTargets) {
    static const char* c = "c1";
    std::vector<Interval> ivs = {Interval(c, 0, 100), Interval(c, 150, 1000), Interval(c, 1200, 1300)};
    Shard sh;
    sh.contig = c;
    sh.index = 2;
    // The shard points at the last target while the region starts in the first, so the function
    // has to walk back to find where to begin. index must be the position of interval in the list.
    sh.interval = &ivs[2];
    std::vector<Interval> out;
    splitByIntervals(sh, Interval(c, 50, 1250), 300, out);
    // Pieces are counted from each target's start, or from the region's start when that is later.
    // The 850 bases of the second target give 300, 300 and 250, and the gaps between targets give
    // nothing.
    const std::vector<std::pair<Locus, Locus>> want = {{50, 100}, {150, 450}, {450, 750}, {750, 1000}, {1200, 1250}};
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out[i].start, want[i].first) << i;
        EXPECT_EQ(out[i].end, want[i].second) << i;
    }
    // Never walks back past the first interval of the list.
    sh.index = 0;
    sh.interval = &ivs[0];
    // out still holds the five pieces from before, so a size of 3 also shows that the call
    // replaces the old contents. The 90 bases give 40, 40 and 10.
    splitByIntervals(sh, Interval(c, 0, 90), 40, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].start, 80u);
    EXPECT_EQ(out[2].end, 90u);
}

}  // namespace

}  // namespace haplotypertest
