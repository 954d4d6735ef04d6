// The joint genotyper's input header merge: gVCFs of our Haplotyper on D1
// and DS1 and renamed copies merged in input order at any thread count,
// ploidies from the first record, refused input sets, the header edits and
// the progress lines of large input sets.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GVCFtyperFixture.h"
#include "TestUtil.h"
#include "algo/vcall/GVCFtyper.h"
#include "base/Exception.h"
#include "readdata/FAHandle.h"

// Apart from the file-local names of the other files of a unity batch.
namespace gvcftyperheadertest {

namespace {

using gvcffix::kData;
using gvcffix::kRef;
using testutil::peer;
using testutil::shellQuote;

// Exercises the joint genotyper's merging of input headers in two ways. Most tests build gVCFs in
// one temporary directory, run the driver there and read the outcome from its exit status, its
// stderr and the written VCF. The others build the stage inside the test process and call
// mergeVCFHeaders directly, so that its fields can be compared. The directory lives for the whole
// suite, so files stay behind between tests and each test needs file names of its own.
class GVCFtyperHeader : public testing::Test {
protected:
    static testutil::TempDir* dir;
    static void SetUpTestSuite() { dir = new testutil::TempDir("gvcfhdr"); }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // Gives the full path of a file in the shared directory. Driver arguments may use the bare
    // name instead, because the driver runs in that directory; the checks made from the test
    // process go through this path.
    static std::string f(const std::string& name) { return dir->file(name); }
    static testutil::DriverRun driver(const std::string& args) { return testutil::runDriver(args, dir->path); }

    // Our Haplotyper's gVCF of a shared sample over a small region, made once.
    static std::string haplotyperGVCF(const std::string& name, const std::string& bam) {
        const std::string out = name + ".g.vcf.gz";
        // A file already made in this directory is reused, so the driver step is passed over on a
        // second call with the same name.
        if (testutil::exists(f(out))) return f(out);
        const testutil::DriverRun r = testutil::cachedDriverRun(
            "gvcftyper-" + name,
            "-t 4 -r " + kRef + " -i " + bam +
                " --interval chr20_10M:1550001-1552000 --algo Haplotyper --emit_mode gvcf " + out,
            dir->path);
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value. After a failed run the path is still returned, and the caller goes on with it.
        EXPECT_EQ(r.status, 0) << r.err;
        return f(out);
    }
    // D1, DS1 normal and tumour, then copies of the three with new names.
    static std::vector<std::string> sharedInputs() {
        std::vector<std::string> v = {haplotyperGVCF("d1", kData + "/D1/D1.bam"),
                                      haplotyperGVCF("normal", kData + "/DS1/normal.bam"),
                                      haplotyperGVCF("tumor", kData + "/DS1/tumor.bam")};
        const char* names[] = {"R1", "R2", "R3"};
        // Only the first three entries are read while the vector grows to six, so R1 is the copy
        // of D1, R2 of the normal and R3 of the tumour. The new names are needed because repeated
        // sample names are refused. renamedCopy has returned its own string before push_back can
        // move the elements.
        for (int i = 0; i < 3; ++i)
            v.push_back(gvcffix::renamedCopy(v[size_t(i)], f(std::string(names[i]) + ".g.vcf.gz"), {names[i]}));
        return v;
    }
};

testutil::TempDir* GVCFtyperHeader::dir = nullptr;

TEST_F(GVCFtyperHeader, SharedSamplesMergeInInputOrderAtAnyThreadCount) {
    const std::vector<std::string> in = sharedInputs();
    std::string list;
    for (const std::string& p : in) list += " " + p;
    std::string first;
    // Six inputs against 1, 3 and 8 threads: one thread for all, fewer threads than inputs, and
    // more threads than inputs.
    for (int threads : {1, 3, 8}) {
        const std::string out = f("shared" + std::to_string(threads) + ".vcf.gz");
        const testutil::DriverRun r =
            driver("-t " + std::to_string(threads) + " -r " + kRef + " --algo GVCFtyper " + out + list);
        ASSERT_EQ(r.status, 0) << r.err;
        // The expected names are those in the sample columns, not the file names: normal.g.vcf.gz
        // yields DS1_NORMAL.
        EXPECT_EQ(peer("bcftools query -l " + out), "D1\nDS1_NORMAL\nDS1_TUMOR\nR1\nR2\nR3\n") << threads;
        const std::string b = gvcffix::body(out);
        // The single-threaded run becomes the reference for the later ones. body() leaves out the
        // command-line lines, which differ between runs by thread count and output name.
        if (first.empty()) first = b;
        // Compared as a plain condition so that a mismatch doesn't print both whole files.
        EXPECT_TRUE(b == first) << threads;
        // bcftools reads the merged header; no GVCFBlock key and none of the
        // gVCF-only items is left.
        const std::string h = peer("bcftools view -h " + out);
        EXPECT_EQ(h.find("##GVCFBlock"), std::string::npos) << h;
        EXPECT_EQ(h.find("ID=NON_REF"), std::string::npos);
        EXPECT_EQ(h.find("##INFO=<ID=END,"), std::string::npos);
        EXPECT_NE(h.find("##contig=<ID=ecoli_MG1655,length=4639675>"), std::string::npos);
        EXPECT_NE(h.find("##INFO=<ID=AC,"), std::string::npos);
        EXPECT_NE(h.find("##FORMAT=<ID=PL,"), std::string::npos);
        // The Haplotyper's command line from the inputs has to survive the merge. This needs the
        // header from bcftools, as body() strips such lines.
        EXPECT_NE(h.find("##QuandrelCommandLine.Haplotyper="), std::string::npos);
    }
}

// The stage in process on a list of hand-made gVCFs.
struct InProcess {
    // Declared ahead of the stage, so it is destroyed after it; ctx holds only a pointer to it. A
    // pool passed in is not owned and must outlive this object.
    FAHandle reference{kRef.c_str()};
    AlgoContext ctx;
    std::unique_ptr<GVCFtyper> stage;
    explicit InProcess(const std::vector<std::string>& inputs, thread_coop* pool = nullptr,
                       const std::vector<std::string>& options = {}) {
        ctx.reference = &reference;
        ctx.pool = pool;
        ctx.commandLine = "driver -r ref";
        // The argument order is stage name, options, output, then inputs, as on the driver's
        // command line after --algo.
        std::vector<std::string> a = {"GVCFtyper"};
        a.insert(a.end(), options.begin(), options.end());
        a.push_back("out.vcf.gz");
        a.insert(a.end(), inputs.begin(), inputs.end());
        testutil::ArgVector args(a);
        stage.reset(new GVCFtyper(ctx, args.argc(), args.argv()));
    }
};

TEST_F(GVCFtyperHeader, PloidyFromTheFirstRecordsGenotype) {
    auto rec = [](const std::string& gts) {
        return "chr20_10M\t1001\t.\tA\t<NON_REF>\t.\t.\tEND=1100\tGT:PL\t" + gts;
    };
    struct Input {
        const char* name;
        std::vector<std::string> samples;
        std::vector<std::string> records;
    } inputs[] = {
        {"p1", {"H1", "T1"}, {rec("0:0,60\t0/0/1:0,1,2,3")}},
        {"p2", {"D1", "M2"}, {rec(".:0,60\t./.:0,60,900")}},
        {"p3", {"N1"}, {}},
        {"p4", {"F1"}, {"chr20_10M\t1001\t.\tA\t<NON_REF>\t.\t.\tEND=1100\tPL:GT\t0,60,900:0"}},
        {"p5", {"Z1"}, {"chr20_10M\t1001\t.\tA\t<NON_REF>\t.\t.\tEND=1100\tGTX:PL\t0:0,60,900"}},
    };
    std::vector<std::string> paths;
    for (const Input& in : inputs) {
        gvcffix::GVCFFile file;
        file.samples = in.samples;
        file.records = in.records;
        if (in.records.empty()) file.records = {};
        std::string text = gvcffix::gvcfText(file);
        // gvcfText adds a default block when there are no records, so the text is cut where that
        // block starts. The contig header line has a comma after the name, not a tab, and can't
        // match.
        if (in.records.empty()) text = text.substr(0, text.find("chr20_10M\t1001"));  // no data line
        testutil::writeFile(f(std::string(in.name) + ".txt"), text);
        peer("bgzip -c " + f(std::string(in.name) + ".txt") + " > " + f(std::string(in.name) + ".g.vcf.gz") +
             " && tabix -p vcf " + f(std::string(in.name) + ".g.vcf.gz") + " && echo ok");
        paths.push_back(f(std::string(in.name) + ".g.vcf.gz"));
    }
    testutil::Pool pool(3);
    // Both paths, without and with a pool, must give identical fields. The cast gives the list a
    // single element type.
    for (thread_coop* p : {(thread_coop*)nullptr, &pool.pool}) {
        InProcess s(paths, p);
        s.stage->mergeVCFHeaders();
        EXPECT_EQ(s.stage->samples, (std::vector<std::string>{"H1", "T1", "D1", "M2", "N1", "F1", "Z1"}));
        // 0 -> 1, 0/0/1 -> 3, "." -> 1, ./. -> 2, no record -> 2; a GT that
        // is not first still counts, another key never does.
        EXPECT_EQ(s.stage->ploidies, (std::vector<int32_t>{1, 3, 1, 2, 2, 1, 2}));
        // One list per input, mapping its columns to positions in samples: p2's D1 and M2 follow
        // H1 and T1, hence 2 and 3. The input without records keeps its place as 4.
        EXPECT_EQ(s.stage->inputSampleIndex, (std::vector<std::vector<int32_t>>{{0, 1}, {2, 3}, {4}, {5}, {6}}));
        EXPECT_TRUE(s.stage->header.samples.empty());
        EXPECT_EQ(s.stage->sampleOrder, std::vector<int>(7, -1));
        EXPECT_EQ(s.stage->inputCaches.size(), 5u);
        EXPECT_FALSE(s.stage->param.modelInputs);
        EXPECT_TRUE(s.stage->formatKeys.count("PL"));
    }
}

TEST_F(GVCFtyperHeader, RefusedInputSets) {
    gvcffix::GVCFFile base;
    base.samples = {"S1"};
    gvcffix::writeGVCF(f("s1.g.vcf.gz"), base);
    gvcffix::GVCFFile plain = base;
    // Drops the NON_REF, END and GVCFBlock header lines. The file also brings its own record,
    // since the default one would have a <NON_REF> allele.
    plain.gvcf = false;
    plain.samples = {"P1"};
    plain.records = {"chr20_10M\t1001\t.\tA\tG\t50\t.\tDP=3\tGT:PL\t0/1:30,0,40"};
    gvcffix::writeGVCF(f("plain.vcf.gz"), plain);
    gvcffix::GVCFFile lengths = base;
    lengths.samples = {"L1"};
    // One base shorter than the default length, which is enough for the contigs to be refused.
    lengths.chr20Length = 2999999;
    gvcffix::writeGVCF(f("len.g.vcf.gz"), lengths);
    gvcffix::GVCFFile model = base;
    model.samples = {"M1"};
    model.extraHeader =
        "##QuandrelModelID=m1\n##FORMAT=<ID=ML,Number=G,Type=Integer,Description=\"Model likelihoods\">\n";
    gvcffix::writeGVCF(f("model.g.vcf.gz"), model);
    // A second model input under another name, so that the accepted run below doesn't fail on
    // duplicates.
    gvcffix::renamedCopy(f("model.g.vcf.gz"), f("model2.g.vcf.gz"), {"M2"});
    gvcffix::GVCFFile two = base;
    two.samples = {"T1", "S1"};
    gvcffix::writeGVCF(f("two.g.vcf.gz"), two);
    struct Case {
        const char* inputs;
        std::vector<std::string> messages;
    } cases[] = {
        {"s1.g.vcf.gz plain.vcf.gz", {"Input file plain.vcf.gz is not a gvcf file"}},
        {"s1.g.vcf.gz len.g.vcf.gz", {"contigs in vcf len.g.vcf.gz are not compatible with the reference"}},
        {"model.g.vcf.gz s1.g.vcf.gz", {"GVCFtyper: Mixed input file types"}},
        {"s1.g.vcf.gz two.g.vcf.gz s1.g.vcf.gz",
         {"GVCFtyper: sample name S1 in s1.g.vcf.gz is a duplicate\n"
          "GVCFtyper: sample name S1 in two.g.vcf.gz is a duplicate\n"
          "GVCFtyper: sample name S1 in s1.g.vcf.gz is a duplicate\n",
          "GVCFtyper: Duplicate sample names"}},
    };
    for (const Case& c : cases)
        for (const char* threads : {"1", "4"}) {
            // Removed before each run, so that the check below speaks of this run alone.
            testutil::run("rm -f " + f("bad.vcf.gz"));
            const testutil::DriverRun r =
                driver(std::string("-t ") + threads + " -r " + kRef + " --algo GVCFtyper bad.vcf.gz " + c.inputs);
            EXPECT_NE(r.status, 0) << c.inputs;
            for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << c.inputs << "\n" << r.err;
            EXPECT_FALSE(testutil::exists(f("bad.vcf.gz"))) << c.inputs;
        }
    // Renamed duplicates: every column stays.
    testutil::DriverRun r = driver("-t 4 -r " + kRef + " --algo GVCFtyper --uniquify_samples uniq.vcf.gz s1.g.vcf.gz "
                                   "two.g.vcf.gz s1.g.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    // Columns arrive as S1, then T1 and S1, then S1. The first S1 keeps its name and the later
    // ones get :2 and :3 by their count.
    EXPECT_EQ(peer("bcftools query -l " + f("uniq.vcf.gz")), "S1\nT1\nS1:2\nS1:3\n");
    // All inputs with model likelihoods: no MLEAC/MLEAF.
    r = driver("-r " + kRef + " --algo GVCFtyper models.vcf.gz model.g.vcf.gz model2.g.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = peer("bcftools view -h " + f("models.vcf.gz"));
    EXPECT_EQ(h.find("ID=MLEAC"), std::string::npos);
}

TEST_F(GVCFtyperHeader, ManyInputsWithAPoolReportProgress) {
    // Written in one pass of bgzip and tabix: a tool run per file is slow.
    std::string list;
    std::vector<std::string> paths;
    testutil::run("mkdir -p " + f("many"));
    for (int i = 0; i < 101; ++i) {
        gvcffix::GVCFFile file;
        file.samples = {"N" + std::to_string(i)};
        const std::string path = f("many/N" + std::to_string(i) + ".g.vcf.gz");
        testutil::writeFile(path + ".txt", gvcffix::gvcfText(file));
        list += path + "\n";
        paths.push_back(path);
    }
    // Stripping .txt turns N0.g.vcf.gz.txt into the gVCF's name. The loop's file order doesn't
    // matter, because the inputs are taken from the list.
    peer("cd " + f("many") + " && for t in *.txt; do bgzip -c $t > ${t%.txt} && tabix -p vcf ${t%.txt} || exit 1; done "
         "&& echo ok");
    testutil::writeFile(f("list.txt"), list);
    std::string samples;
    // Numeric order, as in the list: N2 comes before N10, which sorting by name would reverse.
    for (int i = 0; i < 101; ++i) samples += "N" + std::to_string(i) + "\n";
    for (const char* threads : {"1", "8"}) {
        const testutil::DriverRun r = testutil::runDriver(
            std::string("-t ") + threads + " -r " + kRef + " --algo GVCFtyper many.vcf.gz - < " + f("list.txt"),
            dir->path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(peer("bcftools query -l " + f("many.vcf.gz")), samples);
        const size_t a = r.err.find("Preparing input files (mem "), b = r.err.find("Merging input headers (mem "),
                     c = r.err.find("Input files ready (mem ");
        // Checked before the order, since npos is the largest size_t and a missing later line
        // would pass the comparisons below.
        ASSERT_NE(a, std::string::npos) << r.err;
        ASSERT_NE(b, std::string::npos);
        ASSERT_NE(c, std::string::npos);
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        EXPECT_NE(r.err.find("MB)\n", c), std::string::npos);
    }
    // Without a pool: one pass, no progress lines (nothing printed at all).
    testing::internal::CaptureStderr();
    InProcess s(paths);
    s.stage->mergeVCFHeaders();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(s.stage->samples.size(), 101u);
}

}  // namespace

}  // namespace gvcftyperheadertest
