// GeneEditEvaluator's set-up: options, samples, outputs and the target
// list; the read-name hash; the treated-versus-mock p-value.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/StageTestUtil.h"
#include "algo/genoediting/GEGTAnnotator.h"
#include "algo/genoediting/GeneEditEngine.h"
#include "algo/genoediting/GeneEditEvaluator.h"
#include "readdata/FAHandle.h"

namespace {

using testutil::TempDir;

// Drives the set-up of GeneEditEvaluator through the shared stage fixture and checks two free
// functions it relies on. Each fixture test passes an argument list either to make, which yields a
// configured stage to inspect, or to error, which yields the refusal text, empty when the
// arguments are accepted. ctx carries the reference and the mode into the stage, so a test changes
// it before calling either helper. The hash and p-value tests need no stage and call their
// functions directly.
class GeneEditSetup : public stagetest::StageSetup<GeneEditEvaluator> {
protected:
    GeneEditSetup() : StageSetup("GeneEditEvaluator") {}
    // ctx only borrows the handle; ref owns it, so the reference stays valid for the whole test.
    void SetUp() override {
        StageSetup::SetUp();
        ref.reset(new FAHandle((std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz").c_str()));
        ctx.reference = ref.get();
    }
    // The name matters for its extension, as the .list case shows. Calls with the same name share
    // one path, so each file has to be consumed before the next call.
    std::string bed(const std::string& text, const std::string& name = "t.bed") {
        const std::string path = dir / name;
        testutil::writeFile(path, text);
        return path;
    }
    std::unique_ptr<FAHandle> ref;
    TempDir dir{"geditsetup"};
};

TEST_F(GeneEditSetup, OptionsRefused) {
    struct Case {
        std::vector<std::string> args;
        // Part of the expected error text, not necessarily all of it.
        const char* message;
    };
    // Apart from the case without a sample, each list names a treated sample, so the refusal comes
    // from the fault under test. Numbers are tried below range (-1), above it (256, 300), as plain
    // text, with trailing characters (0.1x) and empty. In the list that ends with D1, that word is
    // the option's value, which leaves no output name.
    const std::vector<Case> cases = {
        {{"--treated_sample", "D1", "--min_base_qual", "256", "o"}, "GeneEditEvaluator: invalid min_base_qual 256"},
        {{"--treated_sample", "D1", "--min_base_qual", "-1", "o"}, "GeneEditEvaluator: invalid min_base_qual -1"},
        {{"--treated_sample", "D1", "--min_base_qual", "abc", "o"}, "GeneEditEvaluator: invalid min_base_qual abc"},
        {{"--treated_sample", "D1", "--min_map_qual", "300", "o"}, "GeneEditEvaluator: invalid min_map_qual 300"},
        {{"--treated_sample", "D1", "--max_fisher_pv", "abc", "o"}, "GeneEditEvaluator: invalid max_fisher_pv abc"},
        {{"--treated_sample", "D1", "--min_af", "0.1x", "o"}, "GeneEditEvaluator: invalid min_af 0.1x"},
        {{"--treated_sample", "D1", "--region_ext", "-1", "o"}, "GeneEditEvaluator: invalid region_ext -1"},
        {{"--treated_sample", "D1", "--min_treat_depth", "", "o"}, "GeneEditEvaluator: invalid min_treat_depth "},
        {{"--treated_sample", "D1", "--debug", "nan", "o"}, "GeneEditEvaluator: invalid debug nan"},
        {{"--treated_sample", "D1", "--no_such", "o"}, "GeneEditEvaluator: invalid option"},
        {{"--treated_sample", "D1"}, "GeneEditEvaluator: missing output file"},
        {{"--treated_sample", "D1", "a", "b"}, "GeneEditEvaluator: extra argument after output"},
        {{"o"}, "GeneEditEvaluator: missing treated_sample"},
        {{"--treated_sample", "D1", "--mock_sample", "D1", "o"},
         "GeneEditEvaluator: conflict treated_sample and mock_sample"},
        {{"--treated_sample", "X1", "o"}, "GeneEditEvaluator: sample name X1 is not in input\n"},
        {{"--treated_sample", "D1", "--mock_sample", "M2", "o"}, "GeneEditEvaluator: sample name M2 is not in input\n"},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& a : c.args) text += " " + a;
        const std::string e = error(c.args);
        // A substring search tolerates text around the message, so it is the separate check below
        // that proves the line end comes last.
        EXPECT_NE(e.find(c.message), std::string::npos) << text << ": " << e;
        // The sample message keeps its line end.
        if (std::string(c.message).back() == '\n') EXPECT_EQ(e.back(), '\n') << text;
    }
}

TEST_F(GeneEditSetup, AcceptedOptions) {
    auto s = make({"--treated_sample", "D1", "--min_base_qual", "20", "--min_map_qual", "0", "--max_fisher_pv",
                   "0.01", "--region_ext", "0", "--debug", "2.7", "--active_thresh", "0.5", "--trim_soft_clip",
                   "--omit_target_specfic_metrics", "--read_flag_mask", "pass=all", "run1"});
    EXPECT_EQ(s->params.min_base_qual, 20);
    EXPECT_EQ(s->params.min_map_qual, 0);
    EXPECT_EQ(s->params.max_fisher_pv, 0.01);
    EXPECT_EQ(s->params.region_ext, 0);
    // The fraction of 2.7 is dropped; rounding would give 3.
    EXPECT_EQ(s->params.debug, 2);
    EXPECT_EQ(s->params.clip_flags, 7);
    EXPECT_TRUE(s->params.omit_target_specfic_metrics);
    // The protected bits stay set whatever the option says.
    EXPECT_EQ(s->params.read_flag_mask, 0x360204u);
    EXPECT_EQ(s->outputPath, "run1.vcf.gz");
    EXPECT_EQ(s->summaryPath(), "run1_summary.txt");
    // Without a mock sample both lists hold a single entry.
    EXPECT_EQ(s->samples, std::vector<std::string>{"D1"});
    EXPECT_EQ(s->sampleIndex, std::vector<int>{0});
    auto t = make({"--treated_sample", "D1", "out.vcf.gz"});
    // The suffix is appended even to a name that already ends in it, and "-" below is an ordinary
    // prefix too.
    EXPECT_EQ(t->outputPath, "out.vcf.gz.vcf.gz");
    auto u = make({"--treated_sample", "D1", "-"});
    EXPECT_EQ(u->outputPath, "-.vcf.gz");
    EXPECT_EQ(u->summaryPath(), "-_summary.txt");
}

TEST_F(GeneEditSetup, HiddenStageAndUsage) {
    // Asserted rather than expected, because at() on the next line throws when the key is absent.
    ASSERT_TRUE(algoRegistry().count("GeneEditEvaluator"));
    EXPECT_FALSE(algoRegistry().at("GeneEditEvaluator")->listed());
    ctx.mode = kModeUsage;
    testing::internal::CaptureStderr();
    // In usage mode an empty argument list is accepted, although output and treated_sample are
    // otherwise required.
    auto s = make({});
    const std::string usage = testing::internal::GetCapturedStderr();
    // 144 is the length of the whole expected heading. compare gives 0 only when both lengths
    // agree, so the number must change with the text.
    EXPECT_EQ(usage.compare(0, 144, "  driver -r reference.fasta [driver_options] \\\n         --algo GeneEditEvaluator "
                                    "[algo_options] output.vcf[.gz]\n\nOptions for GeneEditEvaluator:\n"),
              0)
        << usage;
    EXPECT_NE(usage.find("--trim_soft_clip"), std::string::npos);
    // region_ext is accepted as an option but left out of the usage text.
    EXPECT_EQ(usage.find("--region_ext"), std::string::npos);
    s->init();
}

TEST_F(GeneEditSetup, MissingReference) {
    ctx.reference = nullptr;
    EXPECT_NE(error({"--treated_sample", "D1", "o"}).find("GeneEditEvaluator: Missing reference"), std::string::npos);
}

TEST_F(GeneEditSetup, TargetLists) {
    struct Case {
        std::string text;
        const char* message;  // null: accepted
        std::string name = "t.bed";
    };
    // Messages give 1-based starts, so BED start 300 appears as 301. Names must be present, free
    // of slashes and unique even across contigs; the per-target output files carry them in their
    // names. VCF text is refused even under a .bed name.
    const std::vector<Case> cases = {
        {"chr20_10M\t100\t200\tt1\nchr20_10M\t300\t400\tt2\n", nullptr},
        {"chr20_10M\t100\t200\tt1\nchr20_10M\t300\t400\n", "GeneEditEvaluator: empty target name at chr20_10M:301-400"},
        {"chr20_10M\t100\t200\tt1\nchr20_34M\t300\t400\tt1\n", "GeneEditEvaluator: multi targets with same name t1"},
        {"chr20_10M\t100\t200\tdir/t1\n", "GeneEditEvaluator: target name dir/t1 at chr20_10M:101-200"},
        {"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr20_10M\t100\t.\tA\tC\t.\t.\t.\n",
         "GeneEditEvaluator: invalid target list file"},
        {"chr20_10M:100-200\n", "GeneEditEvaluator: invalid target list file", "t.list"},
    };
    for (const Case& c : cases) {
        const std::string e = error({"--treated_sample", "D1", "--target_list", bed(c.text, c.name), "o"});
        if (!c.message)
            EXPECT_EQ(e, "") << c.text;
        else
            EXPECT_NE(e.find(c.message), std::string::npos) << c.text << ": " << e;
    }
    EXPECT_NE(error({"--treated_sample", "D1", "--target_list", dir / "none.bed", "o"})
                  .find("GeneEditEvaluator: failed to open target list file"),
              std::string::npos);
}

TEST(ReadNameHash, KnownTextsAndMates) {
    // A read without a name therefore still gets a usable hash, AAAAA.
    EXPECT_EQ(readNameHash(""), "AAAAA");
    EXPECT_EQ(readNameHash("abc"), "yjZGA");
    // Only bits 0-29 show: these two names share their text.
    EXPECT_EQ(readNameHash("XJ7Q9WDZ7J"), readNameHash("SEVZDWU9C1"));
    EXPECT_NE(readNameHash("XJ7Q9WDZ7J"), readNameHash("XJ7Q9WDZ7K"));
}

// The p-value against a direct sum over all tables with the same margins.
TEST(GeneEditFisher, MatchesTheTableSum) {
    // Logarithms keep the large tables computable: with totals above 2000, plain factorials would
    // overflow a double.
    auto logChoose = [](int n, int k) { return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0); };
    auto direct = [&](int x1, int x2, int y1, int y2) {
        const int r1 = x1 + x2, r2 = y1 + y2, c1 = x1 + y1, n = r1 + r2;
        // An empty row or column leaves only one possible table, so the p-value is 1.
        if (r1 == 0 || r2 == 0 || c1 == 0 || c1 == n) return 1.0;
        auto p = [&](int a) { return std::exp(logChoose(r1, a) + logChoose(r2, c1 - a) - logChoose(n, c1)); };
        // Despite its name, tol is the cut-off itself, slightly above p0, so that a table equally
        // likely as the observed one is not lost to rounding.
        const double p0 = p(x1), tol = p0 * (1 + 1e-10);
        // Tail 1 lowers x1, tail 2 raises it.
        double s1 = 0, s2 = 0;
        // A flag stays true while its tail holds no table likelier than the observed one; an empty
        // tail also keeps it true.
        bool m1 = true, m2 = true;
        for (int a = x1 - 1; a >= 0 && c1 - a <= r2 && r1 - a >= 0; --a) {
            const double v = p(a);
            if (v <= tol) s1 += v; else m1 = false;
        }
        for (int a = x1 + 1; a <= r1 && a <= c1; ++a) {
            const double v = p(a);
            if (v <= tol) s2 += v; else m2 = false;
        }
        // With both tails intact only the smaller is added. For 1,0,0,1, p0 is 0.5, s1 is 0.5 and
        // s2 is 0, giving 0.5, where adding both tails would give 1.
        if (m1 && m2) return p0 + std::min(s1, s2);
        // The distribution has a single peak, so at most one flag is false. For 0,5,20,5 the upper
        // tail climbs past p0 and the lower one is empty, which leaves p0 alone.
        return p0 + (m1 ? s1 : s2);
    };
    const int tables[][4] = {{8, 2, 12, 18},  {40, 2, 1160, 1008}, {3, 1, 17, 9},   {0, 5, 20, 5},
                             {10, 10, 10, 10}, {1, 0, 0, 1},        {0, 0, 10, 10}, {16, 4, 1120, 1008},
                             {200, 3, 1400, 1007}};
    for (const auto& t : tables) {
        const double want = direct(t[0], t[1], t[2], t[3]), got = geneEditFisherPValue(t[0], t[1], t[2], t[3]);
        EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, want)) << t[0] << " " << t[1] << " " << t[2] << " " << t[3];
    }
    // Exact equality holds here because an empty row must return 1 itself, not a sum close to it.
    EXPECT_EQ(geneEditFisherPValue(0, 0, 10, 10), 1.0);
}

}  // namespace
