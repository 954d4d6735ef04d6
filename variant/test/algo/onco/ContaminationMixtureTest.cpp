#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"

// DS1's tumour mixed with reads of a second person simulated by
// art_illumina and aligned by bwa mem (make_contamination_mixtures.sh): the
// estimate follows the mixed-in read fraction with and without the normal.

namespace {

TEST(ContaminationModelMixtures, EstimateFollowsTheMixedInFraction) {
    std::string error;
    const std::string mix = oncotest::contaminationMixtures(&error);
    ASSERT_EQ(error, "");
    testutil::TempDir dir("contammix");
    const std::string normal = std::string(QUANDREL_SHARED_DATA) + "/DS1/normal.bam";
    for (const char* c : {"0.01", "0.02", "0.05", "0.1"}) {
        const double want = std::stod(c);
        for (bool withNormal : {true, false}) {
            SCOPED_TRACE(std::string("c ") + c + (withNormal ? " tumour-normal" : " tumour-only"));
            const std::string out = dir / (std::string("cont_") + c + (withNormal ? "_tn" : "_t") + ".tsv");
            const testutil::DriverRun r = testutil::runDriver(
                "-t 4 -r " + mix + "/ref.fa -i " + mix + "/mix_" + c + ".bam" + (withNormal ? " -i " + normal : "") +
                    " --algo ContaminationModel -v " + mix + "/pop.vcf.gz --tumor_sample DS1_TUMOR" +
                    (withNormal ? " --normal_sample DS1_NORMAL " : " ") + out,
                dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<std::string> lines = testutil::lines(testutil::readFile(out));
            ASSERT_EQ(lines.size(), 2u);
            const size_t a = lines[1].find('\t'), b = lines[1].find('\t', a + 1);
            ASSERT_NE(b, std::string::npos) << lines[1];
            EXPECT_EQ(lines[1].substr(0, a), "DS1_TUMOR");
            const double got = std::stod(lines[1].substr(a + 1, b - a - 1));
            const double err = std::stod(lines[1].substr(b + 1));
            EXPECT_NEAR(got, want, 0.2 * want + 0.005);
            EXPECT_GT(err, 0);
            EXPECT_LT(err, 0.2 * got + 0.001);  // the pass that gave it was accepted
        }
    }
}

}  // namespace
