// The UMI context's model exchange: saving the fitted models as Base64
// lines, loading them back into the same model files and callers, which
// lines are written per mode, the duplex models and their slot rules, the
// barcode model of RNA runs, debug dumps, and damaged lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "TestUtil.h"
#include "algo/umi/BarcodeEccModelByMatch.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiErrorModel.h"
#include "base/Exception.h"
#include "base/ModelFile.h"
#include "readdata/VCFHeader.h"

namespace {

using testutil::TempDir;

// A null from getValue becomes an empty string, so the tests below read an empty result as "line
// not written". A line present with an empty value would look the same.
std::string line(const VCFHeader& h, int n) {
    size_t pos = 0;
    const char* v = h.getValue(("consensus_mod_" + std::to_string(n)).c_str(), pos);
    return v ? v : "";
}

// Builds a first-pass context by hand: the allele table holds no sites, and only the duplex
// counters are filled, so callers steer the outcome through mode, tag and those counters. Mode and
// tables have to be in place before initConsensus, and the barcode model can be asked for only
// after it, because that call creates it.
std::unique_ptr<UmiContext> trained(int mode, const std::string& tag, int64_t duplexSites, int64_t discordant,
                                    const std::string& dir) {
    std::unique_ptr<UmiContext> uc(new UmiContext(nullptr));
    uc->stageName = "LocusCollector";
    uc->tempDir = dir;
    uc->dumpDir = dir;
    // Distance 0 selects exact matching of UMI values. With an empty tag no option is set and
    // initConsensus builds no barcode model, which is why the setDual call below tests the pointer
    // first.
    if (!tag.empty()) uc->setOptions({{"umi_tag", tag}, {"umi_ecc_dist", "0"}});
    uc->simplex.model.err_model_mode = mode;
    uc->alleleCounts.reset(new UMI_MODEL::LocusAlleleCount());
    uc->alleleCounts->duplexStats.duplexSites = duplexSites;
    uc->alleleCounts->duplexStats.duplexDiscordant = discordant;
    uc->alleleCounts->duplexStats.duplexIndelAgree = 10;
    uc->alleleCounts->duplexStats.duplexHist[2] = duplexSites;
    uc->initConsensus();
    if (uc->barcodeModel() && duplexSites) uc->barcodeModel()->setDual(1);
    return uc;
}

// The lines of a trained context; the fit's messages are not shown.
VCFHeader saved(UmiContext& uc) {
    VCFHeader h;
    testing::internal::CaptureStderr();
    uc.saveModels(h);
    testing::internal::GetCapturedStderr();
    return h;
}

// Models are compared through their saved bytes, as they offer no comparison here. Each call
// overwrites the same m.bin and leaves it behind, so a test that checks for an empty directory
// must not use this helper on that directory.
std::string fileOf(const std::string& dir, const UMI_MODEL::UMIErrorModel& m) {
    const std::string p = dir + "/m.bin";
    m.save(p.c_str());
    return testutil::readFile(p);
}

TEST(UmiContextModels, LinesPerModeAndDuplexCounts) {
    TempDir t("umimodels");
    struct Case {
        int mode;
        std::string tag;
        int64_t sites, discordant;
        std::string lines;  // which of 1..4 are written
    } cases[] = {
        {1, "", 0, 0, "1"},
        {3, "", 0, 0, "12"},
        {2, "", 0, 0, ""},          // indel only: line 2 needs line 1
        {3, "RX", 0, 0, "12"},      // no duplex values
        {3, "RX", 1000, 30, "1234"},
        {1, "RX", 1000, 0, "13"},   // nsub 0
    };
    for (const Case& c : cases) {
        std::unique_ptr<UmiContext> uc = trained(c.mode, c.tag, c.sites, c.discordant, t.path);
        VCFHeader h;
        testing::internal::CaptureStderr();
        uc->saveModels(h);
        const std::string err = testing::internal::GetCapturedStderr();
        std::string got;
        for (int n = 1; n <= 4; ++n)
            if (!line(h, n).empty()) got += std::to_string(n);
        EXPECT_EQ(got, c.lines) << c.mode << " " << c.tag << " " << c.sites;
        // The message has to appear exactly when no line was written. The indel-only case (mode 2)
        // is the one that triggers it; a run with some lines must stay without it.
        EXPECT_EQ(err.find("Not enought data. consensus mode is off!") != std::string::npos, got.empty()) << err;
        // Zero discordant sites must still give a usable rate above zero, because its logarithm is
        // taken for Phred values. A rate of 1e-9 shows as 0.000000 when printed with six decimals.
        if (c.sites && c.discordant == 0)
            EXPECT_NE(err.find("err_rate 0.000000"), std::string::npos) << "a rate of 1e-9: " << err;
    }
    // Model files pass through the private directory and leave nothing.
    EXPECT_EQ(testutil::peer("ls -A '" + t.path + "'", true), "");
}

// Follows one set of models through its whole life: fitted in pass1, written to header lines,
// loaded by pass2, saved again, and finally dumped to files and loaded by a third context.
// Equality is checked on bytes, so a field lost or rounded in any of these steps shows up.
TEST(UmiContextModels, SaveThenLoadGivesTheSameModelsAndCallers) {
    TempDir t("umimodelsload");
    std::unique_ptr<UmiContext> pass1 = trained(3, "RX", 1000, 30, t.path);
    const VCFHeader h = saved(*pass1);
    for (int n = 1; n <= 4; ++n) {
        std::string bytes;
        ASSERT_TRUE(base64_decode_strict(line(h, n), bytes)) << n;
        // The bound applies to the decoded bytes; the Base64 text in the header is about a third
        // longer.
        EXPECT_LT(bytes.size(), 16384u);
    }
    UmiContext pass2(nullptr);
    pass2.stageName = "Dedup";
    pass2.tempDir = t.path;
    pass2.setOptions({{"umi_tag", "RX"}});
    // No initConsensus call is made on this context: loadModels itself has to leave the models and
    // both callers ready. The tag must be set before it, or the duplex lines would be dropped.
    pass2.loadModels(h);
    const char* cls[4] = {"UMIBaseErrorModelByBigData", "UMIIndelErrorModelByBigData", "UMIBaseErrorModel",
                          "UMIIndelErrorModel"};
    // Slots count from 0 and header lines from 1, so slot n is compared with line n + 1. The class
    // names show that the simplex pair and the duplex pair use different model types.
    for (int n = 0; n < 4; ++n) {
        ASSERT_NE(pass2.model(n), nullptr) << n;
        EXPECT_EQ(pass2.model(n)->name, cls[n]);
        std::string bytes;
        // The result of this decode is not tested because the same four lines were already
        // asserted to decode in the loop above.
        base64_decode_strict(line(h, n + 1), bytes);
        EXPECT_EQ(fileOf(t.path, *pass2.model(n)), bytes) << "saved again, slot " << n;
    }
    EXPECT_NE(pass2.simplexCaller(), nullptr);
    EXPECT_NE(pass2.duplexCaller(), nullptr);
    EXPECT_EQ(pass2.simplex.duplex, 1);
    // The duplex rate 0.5 * 30 / 1000 less the explained share, as Phred.
    const auto* dm =
        dynamic_cast<const UMI_MODEL::SimpleBaseErrorModelWithLookupTable*>(pass2.model(2)->getErrorModel(2, 0));
    ASSERT_NE(dm, nullptr);
    // The expected value comes from the loaded model's own rate, rounded to a whole Phred number.
    // Without the explained share the rate would be 0.015, which is Phred 18.24 and rounds to 18;
    // subtracting a share lowers the rate and can only raise that number.
    EXPECT_EQ(pass2.simplex.pre_umi_error_rate, (int)std::nearbyint(-10 * std::log10(dm->errRate)));
    EXPECT_EQ(pass2.duplex.pre_umi_error_rate, 255);

    // The dumped set loads into the same slots.
    testing::internal::CaptureStderr();
    pass1->debug = 1;
    // The argument is a path prefix, not a file name: each model gets its own suffix, such as
    // .duplex.indel. The same prefix is handed to loadModelFiles below.
    pass1->dumpModels(t / "dump");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("dump duplex indel model to " + (t / "dump") + ".duplex.indel"), std::string::npos) << err;
    UmiContext fromFiles(nullptr);
    fromFiles.setOptions({{"umi_tag", "RX"}});
    fromFiles.loadModelFiles(t / "dump");
    for (int n = 0; n < 4; ++n) {
        ASSERT_NE(fromFiles.model(n), nullptr) << n;
        EXPECT_EQ(fileOf(t.path, *fromFiles.model(n)), fileOf(t.path, *pass2.model(n))) << n;
    }
}

// Headers are put together by hand from the lines of one complete set, so each line is valid on
// its own and only the combination is at odds with the rules.
TEST(UmiContextModels, SlotRules) {
    TempDir t("umimodelslots");
    std::unique_ptr<UmiContext> pass1 = trained(3, "RX", 1000, 30, t.path);
    const VCFHeader full = saved(*pass1);

    // An indel model in line 1: no simplex base model, no caller, yet the
    // header counts as one with models.
    VCFHeader swapped;
    swapped.addLine("consensus_mod_1", line(full, 2).c_str());
    EXPECT_TRUE(has_consensus_model(swapped));
    UmiContext a(nullptr);
    a.tempDir = t.path;
    a.loadModels(swapped);
    EXPECT_EQ(a.model(0), nullptr);
    EXPECT_EQ(a.simplexCaller(), nullptr);

    // Lines 1 and 3 without a UMI tag: the duplex model is dropped.
    VCFHeader noTag;
    noTag.addLine("consensus_mod_1", line(full, 1).c_str());
    noTag.addLine("consensus_mod_3", line(full, 3).c_str());
    UmiContext b(nullptr);
    b.tempDir = t.path;
    b.loadModels(noTag);
    EXPECT_NE(b.model(0), nullptr);
    EXPECT_EQ(b.model(2), nullptr);
    EXPECT_EQ(b.duplexCaller(), nullptr);
    // The flag must go back with the model; a context marked duplex without a duplex caller would
    // contradict itself.
    EXPECT_EQ(b.simplex.duplex, 0);

    // A duplex line without its simplex line is dropped too.
    VCFHeader orphan;
    orphan.addLine("consensus_mod_1", line(full, 1).c_str());
    orphan.addLine("consensus_mod_4", line(full, 4).c_str());
    UmiContext c(nullptr);
    c.tempDir = t.path;
    c.setOptions({{"umi_tag", "RX"}});
    c.loadModels(orphan);
    EXPECT_EQ(c.model(3), nullptr);
}

// With no umi_ecc_mode given, an RNA run picks its mode from the distance: 1 gives 10 and 2 gives
// 90. The cast also proves that a non-zero distance builds the by-match model and not another
// type.
TEST(UmiContextModels, RnaBarcodeModes) {
    struct Case {
        const char* dist;
        int mode;
    } cases[] = {{"1", 10}, {"2", 90}};
    for (const Case& c : cases) {
        UmiContext uc(nullptr);
        uc.rna = 1;
        uc.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", c.dist}});
        uc.initConsensus();
        const auto* m = dynamic_cast<const BarcodeECCModelByMatch*>(uc.barcodeModel());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->mode(), c.mode) << c.dist;
    }
}

// Two kinds of damage are told apart by message: text that is not Base64, and text that decodes
// but holds no loadable model. Both messages must name the stage and the header line.
TEST(UmiContextModels, DamagedLinesAreNamed) {
    TempDir t("umimodelbad");
    std::unique_ptr<UmiContext> pass1 = trained(1, "", 0, 0, t.path);
    const VCFHeader full = saved(*pass1);
    std::string bytes;
    ASSERT_TRUE(base64_decode_strict(line(full, 1), bytes));
    // Keeps the start of a valid model: a 4-byte length and the 26-character class name
    // UMIBaseErrorModelByBigData with its terminating zero, 31 bytes in all. The count of
    // 268435456 appended next has no data behind it, so loading must end in the named error.
    std::string huge = bytes.substr(0, 4 + 27);
    const int32_t count = 1 << 28;
    huge.append((const char*)&count, 4);
    // The 5-character prefix fails because strict Base64 comes in groups of four. The last value
    // needs its explicit length 11, since it contains zero bytes: 4 for the length 7, then
    // "Nobody" and its zero.
    struct Case {
        std::string value;
        const char* message;
    } cases[] = {
        {"@@not base64@@", "Dedup: score-info line consensus_mod_1 is not Base64 text"},
        {line(full, 1).substr(0, 5), "Dedup: score-info line consensus_mod_1 is not Base64 text"},
        {base64_line(bytes.data(), bytes.size() - 5), "Dedup: Failed to load model file from score-info line consensus_mod_1"},
        {base64_line(huge.data(), huge.size()), "Dedup: Failed to load model file from score-info line consensus_mod_1"},
        {base64_line("\7\0\0\0Nobody\0", 11), "Dedup: Failed to load model file from score-info line consensus_mod_1"},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        h.addLine("consensus_mod_1", c.value.c_str());
        UmiContext uc(nullptr);
        uc.stageName = "Dedup";
        uc.tempDir = t.path;
        // A try block is used instead of EXPECT_THROW because the text of the error matters as
        // well as its type.
        try {
            uc.loadModels(h);
            ADD_FAILURE() << "loaded " << c.value.substr(0, 20);
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Loading goes through temporary files, so a failed load has to remove its file too.
    EXPECT_EQ(testutil::peer("ls -A '" + t.path + "'", true), "") << "no temporary file left";
}

}  // namespace

namespace {

// Precomputed depth counts: every position's counts read back in interval
// order, the sites at least 1000 deep prepared with their major values and
// zeroed tallies (a minor allele does not exclude one), and cut or missing
// files named.
TEST(UmiContextModels, TrainingPrepDataSelectsTheDeepSites) {
    TempDir t("umiprep");
    // One record serves as both file content and expectation. Majors are indexes into the two
    // arrays, with -1 for a site that is not kept. The limit is inclusive, as 600 + 400 = 1000 is
    // kept and 999 is not, and a tie goes to the lower index: 2000 against 2000 at 2 and 3 gives
    // 2.
    struct Site {
        int32_t base[4];
        int32_t indel[5];
        bool kept;
        int major, majorIndel;
    };
    // Intervals given out of key order: the file follows key order.
    const std::vector<UMI_MODEL::TidInterval> intervals{{1, 0, 2}, {0, 100, 103}};
    const Site sites[] = {
        // tid 0, 100..102
        {{1500, 0, 0, 0}, {0, 0, 1500, 0, 0}, true, 0, 2},
        {{0, 0, 0, 999}, {0, 0, 999, 0, 0}, false, -1, -1},
        {{600, 400, 0, 0}, {0, 3, 990, 7, 0}, true, 0, 2},
        // tid 1, 0..1
        {{0, 0, 2000, 2000}, {0, 0, 0, 0, 4000}, true, 2, 4},
        {{0, 0, 0, 0}, {0, 0, 0, 0, 0}, false, -1, -1},
    };
    std::string bytes;
    // The file is bare 32-bit counts without a header, 4 + 5 per position, so 36 bytes each and
    // 180 in all. The arrays are appended one by one because the struct also holds the expected
    // results.
    for (const Site& s : sites) {
        bytes.append(reinterpret_cast<const char*>(s.base), sizeof s.base);
        bytes.append(reinterpret_cast<const char*>(s.indel), sizeof s.indel);
    }
    testutil::writeFile(t / "prep.bin", bytes);
    UmiContext uc(nullptr);
    uc.stageName = "LocusCollector";
    uc.simplex.model.err_model_mode = 3;
    testing::internal::CaptureStderr();
    // Neither table exists before this call; it creates both the depth counts and the allele
    // counts.
    uc.loadTrainingPrepData(intervals, t / "prep.bin");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("5 sites, 2 skipped"), std::string::npos);
    ASSERT_TRUE(uc.depthCounts && uc.alleleCounts);
    const int32_t tids[] = {0, 0, 0, 1, 1};
    const int64_t pos[] = {100, 101, 102, 0, 1};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Site& s = sites[i];
        // Skipped sites are still found in both tables; being skipped shows only in the majors of
        // -1 and the empty split lists.
        const UMI_MODEL::DepthCount* d = uc.depthCounts->find(tids[i], pos[i]);
        ASSERT_TRUE(d);
        for (int b = 0; b < 4; ++b) EXPECT_EQ(d->baseDepth[b], s.base[b]);
        for (int b = 0; b < 5; ++b) EXPECT_EQ(d->indelDepth[b], s.indel[b]);
        const UMI_MODEL::AlleleCount* a = uc.alleleCounts->find(tids[i], pos[i]);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->majorBase, s.major);
        EXPECT_EQ(a->majorIndel, s.majorIndel);
        EXPECT_EQ(a->baseSplit.size(), s.kept ? 43u : 0u);
        EXPECT_EQ(a->indelSplit.size(), s.kept ? 43u : 0u);
        for (const auto& p : a->baseSplit) EXPECT_EQ(p.first + p.second, 0);
        EXPECT_EQ(a->baseObs + a->baseGroups(2), 0);
    }
    // The prepared table trains (no group counted: the fallback rates).
    uc.initConsensus();
    VCFHeader h;
    testing::internal::CaptureStderr();
    uc.saveModels(h);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(line(h, 1).empty());

    // The second cut ends exactly on a record boundary, 144 bytes for four positions, so it can be
    // noticed only by comparing with the five positions the intervals ask for. An empty file text
    // means that no file is written.
    struct Bad {
        const char* what;
        std::string file;
        std::string message;
    } bad[] = {
        {"one count short", bytes.substr(0, bytes.size() - 4),
         "LocusCollector: Failed to load umi_training_prep_data file " + (t / "cut.bin")},
        {"a position missing", bytes.substr(0, bytes.size() - 36),
         "LocusCollector: Failed to load umi_training_prep_data file " + (t / "cut.bin")},
        {"no file", "", "LocusCollector: Failed to open file " + (t / "none.bin") + " for read: No such file"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        std::string path = t / "none.bin";
        if (!b.file.empty()) {
            path = t / "cut.bin";
            testutil::writeFile(path, b.file);
        }
        // A new context per case keeps tables from an earlier load out of the result.
        UmiContext other(nullptr);
        other.stageName = "LocusCollector";
        try {
            other.loadTrainingPrepData(intervals, path);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
