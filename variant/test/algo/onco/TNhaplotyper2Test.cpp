// TNhaplotyper2's set-up: refused options and samples (message, exit 1, no
// output left), the values options store, and the VCF header on DS1.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"
#include "algo/onco/TNhaplotyper2.h"
#include "algo/onco/TNhaplotyper2Fixture.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

using namespace oncotest;

namespace {

// The normal's -i stays last: HeaderOnDS1 cuts this string at " -i " + kNormal to get the
// tumour-only command line, so options added after it would be dropped from that run.
const std::string kInputs = "-r " + kRef + " -i " + kTumor + " -i " + kNormal;
// Starts with a space so that it can be appended to kInputs directly, and names no output file,
// which lets kInputs + kSamples alone serve as the "missing output file" case.
const std::string kSamples = " --algo TNhaplotyper2 --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL";

// The stage over DS1's pair as the driver builds it.
class TNhaplotyper2Options : public testing::Test {
protected:
    // The inputs are filled before the cache is built over them, tumour first and normal second.
    // The context gets plain pointers only; the fixture keeps ownership of the reference, the
    // handles and the cache.
    void SetUp() override {
        reference.reset(new FAHandle(kRef.c_str()));
        inputs.push_back(BAMHandle::create(kTumor.c_str(), nullptr, 1));
        inputs.push_back(BAMHandle::create(kNormal.c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.reference = reference.get();
        ctx.readCache = cache.get();
        ctx.mode = kModeTraversal;
    }
    void TearDown() override {
        // The cache was built over the handles, so it goes before they are deleted. The handles
        // are raw pointers and need the explicit delete; the reference is released later with its
        // unique_ptr.
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }
    // Calls the constructor directly, without running the driver. The stage name takes the place
    // of argv[0], the sample options come before the test's own, and the output name is added
    // last, so a test passes only the options it is about.
    std::unique_ptr<TNhaplotyper2> make(std::vector<std::string> args) {
        args.insert(args.begin(), {"TNhaplotyper2", "--tumor_sample", "DS1_TUMOR", "--normal_sample", "DS1_NORMAL"});
        args.push_back("out.vcf");
        testutil::ArgVector v(args);
        return std::unique_ptr<TNhaplotyper2>(new TNhaplotyper2(ctx, v.argc(), v.argv()));
    }

    std::unique_ptr<FAHandle> reference;
    std::vector<BAMHandle*> inputs;
    // Stays empty: the cache is built with no read group modifiers.
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    // Shared by all the stages a test makes, and valid only while reference and cache above are
    // alive.
    AlgoContext ctx;
};

}  // namespace

TEST_F(TNhaplotyper2Options, StoredValues) {
    // The defaults, which the next cases extend or replace. A list with a leading + is added to 10
    // and 25, a list without it takes their place. The + goes back to the defaults and not to an
    // earlier occurrence: 15 followed by +7 gives 10, 25, 7.
    EXPECT_EQ(make({})->param.kmer_sizes, (std::vector<int>{10, 25}));
    EXPECT_EQ(make({"--kmer_sizes", "+15"})->param.kmer_sizes, (std::vector<int>{10, 25, 15}));
    EXPECT_EQ(make({"--kmer_sizes", "15"})->param.kmer_sizes, (std::vector<int>{15}));
    // The number's prefix picks the base, as in C: 0x10 is hexadecimal 16 and 010 is octal 8, not
    // 10.
    EXPECT_EQ(make({"--kmer_sizes", "0x10,010"})->param.kmer_sizes, (std::vector<int>{16, 8}));
    // The last occurrence of an option wins.
    EXPECT_EQ(make({"--kmer_sizes", "15", "--kmer_sizes", "+7"})->param.kmer_sizes, (std::vector<int>{10, 25, 7}));
    // A negative distance is not refused but stored as 0, unlike the negative min_base_qual in
    // RefusedRuns.
    EXPECT_EQ(make({"--max_mnp_distance", "-3"})->param.max_mnp_distance, 0);
    // One stage with many options set at once, kept in s because p below refers into it. In the
    // one-line checks above, the temporary stage lives just until the end of its statement.
    auto s = make({"--min_base_qual", "255", "--min_map_qual", "30", "--default_af", "1e-3", "--prune_factor", "2",
                   "--assemble_mode", "9", "--trim_soft_clip", "--fg_extend_softclip", "2", "--pcr_indel_model",
                   "Hostile", "--min_init_tumor_lod", "2.5"});
    const TNhaplotyper2::Param& p = s->param;
    EXPECT_EQ(p.min_base_qual, 255);
    // One option can fill several fields: --min_base_qual also sets the assembly's threshold,
    // --min_map_qual also sets fg.minMapQual, and --default_af sets both the tumour-normal and the
    // tumour-only value.
    EXPECT_EQ(p.assembly_min_base_qual, 255);
    EXPECT_EQ(p.min_map_qual, 30);
    EXPECT_EQ(p.fg.minMapQual, 30);
    // An exact comparison with a double: it would fail if the value passed through float, because
    // 0.001f widened to double differs from 1e-3. The 2.5f further down is exact in either type.
    EXPECT_EQ(p.default_af_tumor_normal, 1e-3);
    EXPECT_EQ(p.default_af_tumor_only, 1e-3);
    EXPECT_FALSE(p.adaptive_pruning);
    EXPECT_TRUE(s->trimSettings.second);
    // The two lowest bits are both set.
    EXPECT_EQ(p.trim_flags, 3u);
    // The option was given as 2, yet the switch is off: a value other than 0 is not enough to turn
    // it on.
    EXPECT_FALSE(p.fg.fg_extend_softclip);
    EXPECT_EQ(p.pcr_indel_model, 1);
    EXPECT_EQ(p.min_init_tumor_lod, 2.5f);
    // Tumour 0 and normal 1 match the order in which SetUp adds the BAMs. This is not the order of
    // the VCF columns, where DS1_NORMAL comes first.
    EXPECT_EQ(s->tumorIndex, 0);
    EXPECT_EQ(s->normalIndex, 1);
    // Text that is no number reads as 0, as the options document.
    EXPECT_EQ(make({"--callable_depth", "abc"})->param.callable_depth, 0);
}

// Each refused set-up: the message after the stage name, exit status 1 and
// no output file.
TEST(TNhaplotyper2SetUp, RefusedRuns) {
    // Three samples go into one BAM, while the case that reads it names only T and N, so X is the
    // sample tag left unused. The fixture is declared outside the loop so that its files last
    // through all the cases.
    tnh2test::PairFixture f;
    f.samples = {"T", "N", "X"};
    f.addPlain("t", 2, 100, 50, 30, "T");
    f.addPlain("x", 2, 100, 50, 30, "X");
    const std::string three = f.bam("three.bam");
    // A contig of the reference's name with another length.
    testutil::writeFile(f.dir / "other.vcf",
                        "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=5000>\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr20_10M\t10\t.\tA\tC\t.\t.\t.\n");
    // Compressed and indexed, so that the contig length, 5000 against the reference's, is what the
    // --given and --germline_vcf cases are refused for.
    testutil::peer("bgzip -f " + f.dir / "other.vcf" + " && tabix -p vcf " + f.dir / "other.vcf.gz", true);
    const std::string other = f.dir / "other.vcf.gz";
    struct Case {
        std::string args, message;
    };
    // Messages are searched as substrings, so a trailing \n pins where one ends: the empty k-mer
    // list leaves nothing after the space, and the two unknown-option messages differ by a space
    // before the line end. The wording is exact too: --given and --germline_vcf report the same
    // mismatch with different capitals and articles. In +10,-1 one bad element refuses the whole
    // list, and the message repeats the text as typed.
    const std::vector<Case> cases = {
        {kInputs + kSamples, "TNhaplotyper2: missing output file"},
        {kInputs + kSamples + " out.vcf.gz two.vcf.gz", "TNhaplotyper2: extra argument after output"},
        {kInputs + kSamples + " --min_base_qual -1 out.vcf.gz", "TNhaplotyper2: invalid min_base_qual -1"},
        {kInputs + kSamples + " --fg_min_base_qual 256 out.vcf.gz", "TNhaplotyper2: invalid fg_min_base_qual 256"},
        {kInputs + kSamples + " --kmer_sizes 10x out.vcf.gz", "TNhaplotyper2: kmer size list 10x"},
        {kInputs + kSamples + " --kmer_sizes 0 out.vcf.gz", "TNhaplotyper2: kmer size list 0"},
        {kInputs + kSamples + " --kmer_sizes +10,-1 out.vcf.gz", "TNhaplotyper2: kmer size list +10,-1"},
        {kInputs + kSamples + " --kmer_sizes '' out.vcf.gz", "TNhaplotyper2: kmer size list \n"},
        {kInputs + kSamples + " --resample_read_len 0 out.vcf.gz", "TNhaplotyper2: invalid resample_read_len 0"},
        {kInputs + kSamples + " --resample_read_len 5x out.vcf.gz", "TNhaplotyper2: invalid resample_read_len 5x"},
        {kInputs + kSamples + " --phmm_param a=1,b out.vcf.gz", "TNhaplotyper2: invalid phmm_param format a=1,b"},
        {kInputs + kSamples + " --phmm_param insQualCap=300 out.vcf.gz",
         "TNhaplotyper2: invalid phmm_param settings insQualCap=300"},
        {kInputs + kSamples + " --pcr_indel_model hostle out.vcf.gz", "TNhaplotyper2: invalid PCR indel model hostle"},
        {kInputs + kSamples + " --bogus 1 out.vcf.gz", "TNhaplotyper2: unknown option \n"},
        {kInputs + kSamples + " --output_original_names out.vcf.gz", "TNhaplotyper2: unknown option\n"},
        {"-r " + f.dir / "ref.fa" + " -i " + three + " --algo TNhaplotyper2 --tumor_sample T --normal_sample N out.vcf.gz",
         "TNhaplotyper2: the input bam file has SM tags that are not being used"},
        {kInputs + " --algo TNhaplotyper2 --detect_pon out.vcf.gz", "TNhaplotyper2: multiple tumor sample id"},
        {kInputs + " --algo TNhaplotyper2 --normal_sample DS1_NORMAL out.vcf.gz",
         "TNhaplotyper2: tumor sample SM tag \"\" is not present in the bam file"},
        {kInputs + " --algo TNhaplotyper2 --tumor_sample DS1_TUMOR --normal_sample NOPE out.vcf.gz",
         "TNhaplotyper2: normal sample SM tag \"NOPE\" is not present in the bam file"},
        {kInputs + kSamples + " --given " + other + " out.vcf.gz",
         "TNhaplotyper2: contigs in vcf " + other + " are not compatible with the reference"},
        {kInputs + kSamples + " --germline_vcf " + other + " out.vcf.gz",
         "TNhaplotyper2: Contigs in vcf " + other + " are not compatible with reference"},
        {kInputs + " --algo TNhaplotyper2 --merge out.vcf.gz p1.vcf.gz",
         "TNhaplotyper2: --merge must not have input reference or bam files"},
        {"--algo TNhaplotyper2 --merge out.vcf.gz", "TNhaplotyper2: no partial files for merge"},
        {"-i " + kTumor + " --algo TNhaplotyper2 --tumor_sample DS1_TUMOR out.vcf.gz", "TNhaplotyper2: Missing reference"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        // A new directory for each case, so that an output left by one case cannot be mistaken for
        // that of another. The output names are relative and land here.
        testutil::TempDir dir;
        const testutil::DriverRun r = testutil::runDriver(k.args, dir.path);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz"));
        EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz.stats"));
    }
}

// Accepted set-ups on a small pair: a PCR indel model file, the sample
// columns in byte order of the names, the model in use at INFO.
TEST(TNhaplotyper2SetUp, SamplesAndModels) {
    // The tumour is the first entry of samples, which the ##tumor_sample check below relies on;
    // columns holds the expected order in the header.
    struct Case {
        std::vector<std::string> samples;
        std::string options, columns, logged;
    };
    // The first two cases tell name order from role order: with T1 and N1 the normal's column
    // comes first, with A and B the tumour's does. The first also shows the model used when no
    // option is given, the second that Hostile is logged in capitals, and the third runs without a
    // normal.
    const std::vector<Case> cases = {
        {{"T1", "N1"}, "--tumor_sample T1 --normal_sample N1", "N1\tT1", "PCR indel model CONSERVATIVE"},
        {{"A", "B"}, "--tumor_sample A --normal_sample B --pcr_indel_model Hostile", "A\tB", "PCR indel model HOSTILE"},
        {{"A"}, "--tumor_sample A --pcr_indel_model model.txt", "A", "PCR indel model from file model.txt"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.options);
        tnh2test::PairFixture f;
        f.samples = k.samples;
        for (const std::string& s : k.samples) f.addPlain(s, 3, 100, 50, 30, s);
        f.bam();
        // Written for each case, though only the last one names it.
        testutil::writeFile(f.dir / "model.txt", "A 2 45 45\nAC 3 40 40\n");
        const testutil::DriverRun r = f.run("-i in.bam --algo TNhaplotyper2 " + k.options + " out.vcf.gz", "");
        ASSERT_EQ(r.status, 0) << r.err;
        // The line end is part of the search, so a longer model name or file name would not pass.
        EXPECT_NE(r.err.find("TNhaplotyper2 INFO :TNhaplotyper2: " + k.logged + "\n"), std::string::npos) << r.err;
        const std::string header = testutil::peer("bcftools view -h " + f.dir / "out.vcf.gz");
        // Bounded by FORMAT and the line end, so an additional sample column fails as well as a
        // wrong order.
        EXPECT_NE(header.find("\tFORMAT\t" + k.columns + "\n"), std::string::npos) << header;
        EXPECT_NE(header.find("##tumor_sample=" + k.samples[0] + "\n"), std::string::npos);
        // Compares two truth values: the normal's line must be there with two samples and must be
        // absent with one.
        EXPECT_EQ(header.find("##normal_sample=") != std::string::npos, k.samples.size() == 2);
    }
}

namespace {

// Keeps the lines that start with prefix, in header order; rfind with position 0 can match only at
// the start of a line. With no match the result is empty.
std::vector<std::string> metaLines(const std::string& header, const std::string& prefix) {
    std::vector<std::string> v;
    for (const std::string& l : testutil::lines(header))
        if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
}

}  // namespace

// The header on DS1, tumour-normal and tumour-only, as bcftools reads it.
TEST(TNhaplotyper2SetUp, HeaderOnDS1) {
    testutil::TempDir dir;
    testutil::DriverRun r = testutil::runDriver("-t 4 " + kInputs + kSamples + " out.vcf.gz", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = testutil::peer("bcftools view -h " + dir / "out.vcf.gz");
    // Each entry is looked up by itself, so the order of this list does not matter.
    const std::vector<std::string> want = {
        "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fractions of alternate alleles in the tumor\">",
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
        "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phasing set (typically the position of the first "
        "variant in the set)\">",
        "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Number of events in this haplotype\">",
        "##INFO=<ID=NALOD,Number=A,Type=Float,Description=\"Negative log 10 odds of artifact in normal with same "
        "allele fraction as tumor\">",
        "##INFO=<ID=NLOD,Number=A,Type=Float,Description=\"Normal log 10 likelihood ratio of diploid het or hom alt "
        "genotypes\">",
        "##INFO=<ID=PON,Number=0,Type=Flag,Description=\"site found in panel of normals\">",
        "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"negative log 10 population allele frequencies of alt "
        "alleles\">",
        "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Log 10 likelihood ratio score of variant existing versus "
        "not existing\">",
        // The stage's own annotators.
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth; some reads may have been "
        "filtered\">",
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth (reads with MQ=255 or with bad "
        "mates are filtered)\">",
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order "
        "listed\">",
        "##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description=\"Count of reads in F1R2 pair orientation supporting "
        "each allele\">",
        "##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"median base quality\">",
        "##INFO=<ID=MMQ,Number=R,Type=Integer,Description=\"median mapping quality\">",
        "##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description=\"Allele-specific forward/reverse read counts for "
        "strand bias tests. Includes the reference and alleles separated by |.\">",
        "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"Per-sample component statistics which comprise the "
        "Fisher's Exact Test to detect strand bias.\">",
        // General annotators the stage selects.
        "##INFO=<ID=STR,Number=0,Type=Flag,Description=\"Variant is a short tandem repeat\">",
        "##tumor_sample=DS1_TUMOR",
        "##normal_sample=DS1_NORMAL",
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tDS1_NORMAL\tDS1_TUMOR",
    };
    // A count of exactly 1 catches a line declared twice as well as a missing one.
    for (const std::string& l : want) EXPECT_EQ(metaLines(header, l).size(), 1u) << l;
    // Removed, or never written by this stage.
    for (const char* gone : {"ID=FS,", "ID=SOR,", "ID=AS_FS,", "ID=QD,", "ID=MQ,", "ID=AC,", "ID=SA_POST_PROB,",
                             "ID=SA_MAP_AF,", "ID=GQ,", "ID=PL,", "ID=LowQual,"})
        EXPECT_EQ(header.find(gone), std::string::npos) << gone;
    // Only the start of the line is compared, since what follows the ID depends on the run.
    EXPECT_EQ(metaLines(header, "##QuandrelCommandLine.TNhaplotyper2=<ID=TNhaplotyper2,").size(), 1u);
    EXPECT_TRUE(testutil::exists(dir / "out.vcf.gz.tbi"));

    // Keeps the text before the normal's -i, leaving the reference and the tumour BAM. The other
    // output name keeps this run apart from the first one's files.
    r = testutil::runDriver(kInputs.substr(0, kInputs.find(" -i " + kNormal)) +
                                " --algo TNhaplotyper2 --tumor_sample DS1_TUMOR only.vcf.gz",
                            dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string only = testutil::peer("bcftools view -h " + dir / "only.vcf.gz");
    // The whole line is compared, so a leftover normal column would fail. Should the header have
    // no #CHROM line, at(0) throws and the test fails instead of reading past an empty vector.
    EXPECT_EQ(metaLines(only, "#CHROM").at(0), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tDS1_TUMOR");
    EXPECT_EQ(metaLines(only, "##tumor_sample=DS1_TUMOR").size(), 1u);
    EXPECT_TRUE(metaLines(only, "##normal_sample").empty());
}
