// VarCal's annotation preparation and normalisation on hand-made datums.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/JavaRandom.h"
#include "algo/vqsr/VarCal.h"
#include "readdata/FAHandle.h"

namespace {

using testutil::peer;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Drives VarCal's own steps without the driver: Stage writes a tiny indexed reference and a
// one-record VCF, then builds a VarCal from an argument list like a command line. Tests add datums
// by hand, call single steps and read the stage's fields. Random values are checked by drawing
// from a second generator with the same seed, so the expectations depend on the exact order of
// draws. Members are destroyed in reverse order, so the stage goes before the context, the
// reference and the directory it was built on.
struct Stage {
    TempDir dir{"varcalstage"};
    std::unique_ptr<FAHandle> fasta;
    AlgoContext context;
    std::unique_ptr<VarCal> stage;

    explicit Stage(const std::vector<std::string>& options) {
        writeFile(dir / "ref.fa", ">chr1\n" + std::string(1000, 'A') + "\n");
        const std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\tA\tG\t50\t.\tDP=3\n";
        writeFile(dir / "in.vcf", vcf);
        peer("cd " + dir.path + " && samtools faidx ref.fa && bgzip in.vcf && tabix -p vcf in.vcf.gz", true);
        fasta.reset(new FAHandle((dir / "ref.fa").c_str()));
        context.reference = fasta.get();
        // The same small VCF serves as input and as training resource. The test's options go in
        // before the recal path, which is positional and must stay last.
        std::vector<std::string> args = {"VarCal", "--vcf", dir / "in.vcf.gz", "--resource", dir / "in.vcf.gz",
                                         "--resource_param", "r,training=true,truth=true", "--tranches_file",
                                         dir / "t.tranches"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(dir / "recal.vcf");
        testutil::ArgVector argv(args);
        stage.reset(new VarCal(context, argv.argc(), argv.argv()));
    }

    // The values in x follow the order of the --annotation options; NAN stands for a missing one.
    VariantDatum& add(std::vector<double> x, bool training = false) {
        stage->datums.emplace_back();
        VariantDatum& d = stage->datums.back();
        d.x = std::move(x);
        d.training = training;
        return d;
    }
};

// The stage's generator: the seed, then 801 steps.
JavaUtil::Random generator(int64_t seed) {
    JavaUtil::Random g(seed);
    for (int i = 0; i < 801; ++i) g.next(32);
    return g;
}

TEST(VarCalStageTest, JitterAndMqTransform) {
    {
        // Also covers parsing: mq in lower case is treated as MQ, and the seed 0x10 is read as
        // hexadecimal 16.
        Stage s({"--annotation", "FS", "--annotation", "mq", "--annotation", "SQR", "--max_mq", "60", "--srand", "0x10"});
        EXPECT_EQ(s.stage->seed, 16);
        s.add({0.0, 60.0, 0.01});
        s.add({0.01, 60.5, -0.005});
        s.add({NAN, 59.0, 1.0});
        s.stage->prepareAnnotations();
        // Draws datum by datum, the jittered annotations before MQ.
        JavaUtil::Random h = generator(16);
        // Only values on a spike use up a draw: here FS 0.0, then MQ 60 in the first datum, then
        // SQR -0.005 in the second. A draw spent on another value would shift the ones after it
        // and break these expectations.
        const double fs0 = 0.01 * h.nextGaussian();
        // With --max_mq 60 the value becomes log((mq + 0.01) / (60 - mq + 0.01)). For 60 that is
        // 60.01 / 0.01 = 6001, and for 59 it is 59.01 / 1.01, as checked below. Jitter is added
        // after the logarithm.
        const double mq60 = std::log(6001.0) + 0.05 * h.nextGaussian();
        const double sqr = -0.005 + 0.01 * h.nextGaussian();
        auto& d = s.stage->datums;
        EXPECT_DOUBLE_EQ(d[0].x[0], fs0);
        EXPECT_NEAR(d[0].x[1], mq60, 1e-12);
        EXPECT_EQ(d[0].x[2], 0.01);  // 0.01 is off the spike
        EXPECT_EQ(d[1].x[0], 0.01);
        EXPECT_TRUE(std::isnan(d[1].x[1]));  // above --max_mq
        EXPECT_DOUBLE_EQ(d[1].x[2], sqr);
        EXPECT_TRUE(std::isnan(d[2].x[0]));
        EXPECT_DOUBLE_EQ(d[2].x[1], std::log(59.01 / 1.01));
    }
    {
        // Without --max_mq there is no logarithm: MQ near 0 is jittered in its own units and 60 is
        // left alone.
        Stage s({"--annotation", "MQ", "--annotation", "DP", "--srand", "7"});
        s.add({0.005, 0.0});
        s.add({60.0, 0.0});
        s.stage->prepareAnnotations();
        JavaUtil::Random h = generator(7);
        EXPECT_DOUBLE_EQ(s.stage->datums[0].x[0], 0.005 + 0.05 * h.nextGaussian());
        EXPECT_EQ(s.stage->datums[1].x[0], 60.0);
        EXPECT_EQ(s.stage->datums[0].x[1], 0.0);  // DP is never jittered
    }
}

TEST(VarCalStageTest, NormalisationUsesPopulationSdAndOrdersAnnotations) {
    Stage s({"--annotation", "A", "--annotation", "B", "--annotation", "C", "--debug", "1"});
    // Training values of A: 1..4 (mean 2.5, population sd sqrt(1.25)).
    for (int i = 1; i <= 4; ++i) s.add({double(i), 10.0 + i, 100.0 + 2 * i}, true);
    // Untrained calls, one missing A. The order key compares the training
    // mean in the annotation's own units with the untrained calls' mean in
    // normalised units: C (105 against 1.79) first, then B (12.5 against
    // 15.65), then A (2.5 against 0).
    s.add({2.5, 30.0, 110.0});
    s.add({NAN, 30.0, 108.0});
    // Set by hand because normalizeData is called here without prepareAnnotations before it.
    for (VariantDatum& d : s.stage->datums) {
        d.isNull.assign(3, false);
        for (size_t j = 0; j < 3; ++j) d.isNull[j] = std::isnan(d.x[j]);
    }
    s.stage->normalizeData();
    const VarCal& v = *s.stage;
    // The gaps are about 103.2 for C, 3.2 for B and 2.5 for A, sorted from the largest. From here
    // on index 0 is C and index 2 is A, in means, sigmas, x and isNull alike.
    ASSERT_EQ(v.annotations, (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_DOUBLE_EQ(v.means[2], 2.5);
    EXPECT_DOUBLE_EQ(v.sigmas[2], std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(v.means[1], 12.5);
    EXPECT_DOUBLE_EQ(v.means[0], 105);
    EXPECT_DOUBLE_EQ(v.sigmas[0], 2 * std::sqrt(1.25));
    const VariantDatum& first = v.datums[0];
    EXPECT_DOUBLE_EQ(first.x[2], (1 - 2.5) / std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(first.x[1], (11 - 12.5) / std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(first.x[0], (102 - 105) / (2 * std::sqrt(1.25)));
    const VariantDatum& missing = v.datums[5];
    // The flag moves with its annotation and stays set although x now holds a drawn number.
    EXPECT_TRUE(missing.isNull[2]);
    EXPECT_FALSE(missing.isNull[0]);
    EXPECT_LT(std::fabs(missing.x[2]), 0.5);  // a small draw around 0
    // B's untrained values sit 17.5 / 1.118 = 15.65 sd away: outliers.
    EXPECT_TRUE(v.datums[4].outlier);
    EXPECT_FALSE(v.datums[0].outlier);
}

TEST(VarCalStageTest, NoDatumsGiveHeaderOnlyFiles) {
    Stage s({"--annotation", "DP"});
    // Set directly on the stage, and before init and close, so that the plot file is covered too.
    s.stage->plotFile = s.dir / "p.plot";
    s.stage->init();
    s.stage->close();
    const std::string recal = readFile(s.dir / "recal.vcf");
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    ASSERT_GT(recal.size(), columns.size());
    EXPECT_EQ(recal.substr(recal.size() - columns.size()), columns);
    EXPECT_TRUE(testutil::exists(s.dir / "recal.vcf.idx"));
    // The heading alone, the same three lines that the end-to-end tests skip.
    EXPECT_EQ(testutil::lines(readFile(s.dir / "t.tranches")).size(), 3u);
    EXPECT_TRUE(testutil::exists(s.dir / "p.plot"));
    EXPECT_EQ(readFile(s.dir / "p.plot"), "");
}

TEST(VarCalStageTest, ShuffleDrawsOncePerPosition) {
    std::vector<VariantDatum> d(5);
    std::vector<Datum*> list;
    for (auto& x : d) list.push_back(&x);
    JavaUtil::Random g(3), h(3);
    shuffleDatums(list, g);
    std::vector<Datum*> want;
    for (auto& x : d) want.push_back(&x);
    // Position i swaps with an index from 0 to i, as nextDouble stays below 1. At i = 1 a draw of
    // 0.7 gives floor(1.4) = 1, a swap with itself. Five items take four draws.
    for (size_t i = 1; i < want.size(); ++i) std::swap(want[i], want[size_t(std::floor(h.nextDouble() * (i + 1)))]);
    EXPECT_EQ(list, want);
    std::vector<Datum*> one = {&d[0]};
    JavaUtil::Random a(3), b(3);
    shuffleDatums(one, a);
    // Both generators began with the same seed, so equal next values show that a one-item list
    // used none.
    EXPECT_EQ(a.nextDouble(), b.nextDouble());  // nothing drawn
}

}  // namespace
