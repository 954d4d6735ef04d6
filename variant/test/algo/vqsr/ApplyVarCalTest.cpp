// ApplyVarCal's pieces in-process: record editing, models and their
// settings, header line IDs and the stage's options.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vqsr/ApplyVarCal.h"
#include "algo/vqsr/EditableRecord.h"
#include "algo/vqsr/VqsrModel.h"
#include "base/StringUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"

// Apart from the file-local names of the other files of a unity batch.
namespace applyvarcaltest {

namespace {

using testutil::peer;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Checks the recalibration stage without running it over a genome: small texts go in, and records,
// filters, header lines, messages or stage fields are compared with exact expectations. Record
// cases go through VCFCache::Event and EditableRecord and come back through a temporary file.
// Model cases use LoadedModel, which writes a tranches file and calls parseSettings before load.
// Option cases use StageFixture, which prepares a reference and an indexed VCF and constructs
// ApplyVarCal from an argument list. Printed messages are caught by gtest's stderr capture, which
// has to be ended before the next one starts.
const char kTranchesHead[] =
    "# Variant quality score tranches file\n# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,"
    "callsAtTruthSites,truthSensitivity\n";

// Levels 90, 99 and 99.9 at the minimum scores 3, 1 and -2.
const char kSnpTranches[] =
    "90.00,10,5,2.0000,1.5000,3.0000,VQSRTrancheSNP0.00to90.00,SNP,100,90,0.9000\n"
    "99.00,12,6,2.0000,1.5000,1.0000,VQSRTrancheSNP90.00to99.00,SNP,100,99,0.9900\n"
    "99.90,14,9,2.0000,1.5000,-2.0000,VQSRTrancheSNP99.00to99.90,SNP,100,100,1.0000\n";

// The line as the editor writes it, read back through a file.
std::string written(EditableRecord& r, bool asRead = false) {
    // A directory of its own for each call keeps one record's output from mixing with another's.
    TempDir dir;
    std::unique_ptr<IOHandle> out(IOHandle::open((dir / "o").c_str(), "w"));
    r.write(out.get(), asRead);
    // The handle is closed before the file is read back, so the comparison sees the finished
    // output.
    out->close();
    return readFile(dir / "o");
}

// Each case runs one VCF line through parse, addFilter and write and compares the whole output
// line, trailing newline included. The second half writes a record unchanged and then reuses the
// same editor for another one.
TEST(ApplyVarCalTest, RecordsAreEditedAndWrittenAsValidVcf) {
    struct Case {
        std::string line;
        std::vector<std::string> add;  // filter names added in turn
        int varClass;
        std::string want;
    } cases[] = {
        // INFO keys come out sorted, flags bare, repeated keys once (the last).
        {"c\t5\trs1\tA\tG\t30\t.\tZ=1;B;DP=4;B=2\tGT\t0/1", {"PASS"}, 1, "c\t5\trs1\tA\tG\t30\tPASS\tB=2;DP=4;Z=1\tGT\t0/1\n"},
        // A filter replaces ".", "" and PASS in any case.
        {"c\t5\t.\tA\tG\t.\tpass\tDP=1", {"VQSRTrancheSNP99.00to99.90"}, 1,
         "c\t5\t.\tA\tG\t.\tVQSRTrancheSNP99.00to99.90\tDP=1\n"},
        // PASS does not join input filters that were ignored...
        {"c\t5\t.\tA\tG\t.\tLowQual;q10\tDP=1", {"PASS"}, 1, "c\t5\t.\tA\tG\t.\tLowQual;q10\tDP=1\n"},
        // ...but another filter does, once.
        {"c\t5\t.\tA\tG\t.\tLowQual\tDP=1", {"LOW_VQSLOD", "LOW_VQSLOD"}, 1, "c\t5\t.\tA\tG\t.\tLowQual;LOW_VQSLOD\tDP=1\n"},
        // INFO "." without anything added stays "."; no filter and no
        // FILTER column change leaves the text.
        {"c\t5\t.\tAT\tA\t.\t.\t.", {}, 2, "c\t5\t.\tAT\tA\t.\t.\t.\n"},
        // Several samples stay one text.
        {"c\t7\t.\tAC\tGT,GC\t9\t.\t.\tGT\t0/1\t1/1\t./.", {"PASS"}, 4, "c\t7\t.\tAC\tGT,GC\t9\tPASS\t.\tGT\t0/1\t1/1\t./.\n"},
        // POS is written as its number; the sample columns as read.
        {"c\t007\t.\tA\tC\t3\t.\tDP=1\tGT:AD\t0/1:1,2\t1/1:0,3", {}, 1,
         "c\t7\t.\tA\tC\t3\t.\tDP=1\tGT:AD\t0/1:1,2\t1/1:0,3\n"},
        // Columns that end early.
        {"c\t9\t.\tA\tC", {}, 1, "c\t9\t.\tA\tC\n"},
        {"c\t9\t.\tA\t.\t.\t.\t.", {}, 1, "c\t9\t.\tA\t.\t.\t.\t.\n"},
        {"c\t9\t.\tA\t<*>,A\t.\t.\t.", {}, 2, "c\t9\t.\tA\t<*>,A\t.\t.\t.\n"},
    };
    // A fresh event and editor serve each case, so no filter or INFO key can carry over between
    // them. The reuse of one editor is tested separately below.
    for (const Case& c : cases) {
        VCFCache::Event ev;
        // A negative result counts as a line that could not be parsed. ASSERT stops the test
        // there, because the editor would otherwise work on an event without a valid record.
        ASSERT_GE(ev.parse(c.line.data(), c.line.size()), 0) << c.line;
        EditableRecord r;
        r.parse(&ev);
        // The expected class follows REF and ALT: A to G gives 1, AT to A gives 2, and AC to GT,GC
        // gives 4. An ALT of "." also gives 1, and "<*>,A" gives 2.
        EXPECT_EQ(r.varClass, c.varClass) << c.line;
        // Filters go in one at a time because the result depends on what is already there: the
        // second LOW_VQSLOD finds the first and leaves "LowQual;LOW_VQSLOD".
        for (const std::string& f : c.add) r.addFilter(f);
        EXPECT_EQ(written(r), c.want) << c.line;
    }
    // A record written as read keeps its INFO order and FILTER text.
    const std::string raw = "c\t5\t.\tA\tA\t1\tq1;PASS\tZ=1;.;A\tGT\t0";
    // The event is declared before the editor that parses it and stays alive through the write, so
    // the test does not depend on whether the editor copies the text.
    VCFCache::Event ev;
    ASSERT_GE(ev.parse(raw.data(), raw.size()), 0);
    EditableRecord r;
    r.parse(&ev);
    // ALT equals REF here, both A, which gives class 0, so none of the class bits is set.
    EXPECT_EQ(r.varClass, 0);
    // With asRead set, Z stays ahead of A, the lone "." entry survives and "q1;PASS" is kept. The
    // normal write would sort the keys.
    EXPECT_EQ(written(r, true), raw + "\n");
    // The same editor serves the next record from scratch.
    const std::string next = "c\t6\t.\tA\tG\t1\t.\tY=2";
    VCFCache::Event ev2;
    ASSERT_GE(ev2.parse(next.data(), next.size()), 0);
    // The previous record had two filters, three INFO entries and a sample column. If parse did
    // not reset them, some would show up in the line expected below.
    r.parse(&ev2);
    EXPECT_EQ(written(r), "c\t6\t.\tA\tG\t1\t.\tY=2\n");
}

// Follows one InfoFields object through parse, erase, set, sort and a second parse. The steps
// build on each other, so changing an early one changes what the later checks must expect.
TEST(ApplyVarCalTest, InfoFieldEdits) {
    InfoFields f;
    // Six pieces become three fields: the empty piece and "." are dropped, and the second A
    // replaces the first value. C is split at its first "=" alone, so its value is "x=y".
    f.parse("A=1;B;;C=x=y;.;A=3");
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f.find("A")->value, "3");
    // A flag is present with an empty value, while an absent key gives a null pointer, as the
    // check on "." shows. Callers need that difference to tell a bare flag from a missing key.
    EXPECT_EQ(f.find("B")->value, "");
    EXPECT_EQ(f.find("C")->value, "x=y");
    EXPECT_EQ(f.find("."), nullptr);
    f.erase("A");
    // Erasing a key that is not there must leave the other fields alone; the size check below
    // would show a lost one.
    f.erase("nothing");
    // Key and value are each passed with their length, 1 and 1 here. A is gone and D is new, so
    // the count is three again.
    f.set("D", 1, "4", 1);
    f.sort();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].key, "B");
    EXPECT_EQ(f[1].key, "C");
    EXPECT_EQ(f[2].key, "D");
    // A second parse replaces the earlier fields instead of adding to them, and "." stands for no
    // fields at all.
    f.parse(".");
    EXPECT_TRUE(f.empty());
}

// A model of the given settings ("recal=" opens no recalibration file),
// loaded; the tranches file holds rows.
struct LoadedModel {
    // The directory is a member, so it is there for load and its path can still be compared with a
    // warning afterwards.
    TempDir dir{"vqsrmodel"};
    VqsrModel model{"m"};
    // Two flags tell a rejected setting from a failed load. If parsing fails, loaded keeps its
    // initial false.
    bool parsed = false, loaded = false;
    std::string err;

    LoadedModel(const std::string& settings, const std::string& rows) {
        writeFile(dir / "t.tranches", kTranchesHead + rows);
        std::map<std::string, std::string> map;
        // The common settings come first and the case's own follow. With empty settings the text
        // ends in a comma, and the cases that pass "" rely on that tail not being rejected as a
        // key.
        split_to_map(("var_type=SNP,recal=,tranches_file=" + dir / "t.tranches" + "," + settings).c_str(), ",", "=",
                     map);
        // The capture covers both parsing and loading, so err holds the messages of either.
        // Nothing between here and the end of the capture may start another one, since gtest
        // allows one at a time.
        testing::internal::CaptureStderr();
        parsed = model.parseSettings(map);
        // Load runs on accepted settings alone, since it needs the path and limits that
        // parseSettings stored.
        if (parsed) loaded = model.load();
        err = testing::internal::GetCapturedStderr();
    }
};

// A score is compared with the minimum scores of the kept tranches, or with the cut-off if no
// level is given. With level 99 the minimums are 1 and -2: 1 passes, 0.9999 and -2 fall in the
// 99.9 tranche, and -2.0001 gets the name with "+". NaN ends in the "+" class with tranches but
// passes a cut-off.
TEST(ApplyVarCalTest, ScoresBecomeTrancheOrCutoffFilters) {
    struct Case {
        std::string settings;
        std::string rows;
        std::vector<std::pair<double, std::string>> scores;
    } cases[] = {
        // The 90 tranche lies below the level and is dropped.
        {"sensitivity=99",
         kSnpTranches,
         {{5, "PASS"},
          {1, "PASS"},
          {0.9999, "VQSRTrancheSNP99.00to99.90"},
          {-2, "VQSRTrancheSNP99.00to99.90"},
          {-2.0001, "VQSRTrancheSNP99.00to99.90+"},
          {NAN, "VQSRTrancheSNP99.00to99.90+"},
          {HUGE_VAL, "PASS"},
          {-HUGE_VAL, "VQSRTrancheSNP99.00to99.90+"}}},
        // Without a level every tranche counts.
        {"vqslod_cutoff=1",
         kSnpTranches,
         {{1, "PASS"}, {0.5, "LOW_VQSLOD"}, {NAN, "PASS"}, {-HUGE_VAL, "LOW_VQSLOD"}}},
        // Neither a level nor a cut-off: the cut-off is 0.
        {"", kSnpTranches, {{-0.5, "LOW_VQSLOD"}, {0, "PASS"}, {-0.0, "PASS"}}},
        // A level above every tranche leaves none: every score passes.
        {"sensitivity=99.95", kSnpTranches, {{-100, "PASS"}, {NAN, "PASS"}, {-HUGE_VAL, "PASS"}}},
        {"sensitivity=99", "", {{-100, "PASS"}}},
        // The level itself keeps its tranche; a single tranche gives PASS or "+".
        {"sensitivity=99.9", kSnpTranches, {{-2, "PASS"}, {-3, "VQSRTrancheSNP99.00to99.90+"}}},
    };
    for (const Case& c : cases) {
        LoadedModel m(c.settings, c.rows);
        // Loading has to succeed even where no tranche is left or the file has no rows, because
        // two of the cases expect such a model to pass every score.
        ASSERT_TRUE(m.parsed && m.loaded) << c.settings << m.err;
        // The limits themselves are part of the cases: a score equal to a minimum or to the
        // cut-off belongs to the better side, and -0.0 counts as equal to 0.
        for (const auto& s : c.scores) EXPECT_EQ(m.model.filterFor(s.first), s.second) << c.settings << " " << s.first;
        // A clone cuts alike.
        std::unique_ptr<VqsrModel> copy = m.model.clone();
        // The clone must carry the tranches, the level and the cut-off, or one of these scores
        // would get another filter than from the source model.
        for (const auto& s : c.scores) EXPECT_EQ(copy->filterFor(s.first), s.second) << c.settings << " " << s.first;
    }
    // An empty list warns with the file's name.
    LoadedModel none("sensitivity=99.95", kSnpTranches);
    // The level 99.95 is above the highest tranche, 99.90, so the list ends up empty. The full
    // path in the message tells which model's file is meant when several are loaded.
    EXPECT_NE(none.err.find("no tranche in the tranches file " + none.dir / "t.tranches"), std::string::npos)
        << none.err;
}

// The header lines have to declare the names that filterFor can return, so the expected lists
// mirror the score cases above.
TEST(ApplyVarCalTest, FilterHeaderLinesFollowTheTranches) {
    LoadedModel level("sensitivity=99", kSnpTranches);
    ASSERT_TRUE(level.loaded) << level.err;
    // Two tranches are kept, with minimums 1 and -2. They give one line for the range between them
    // and one with "+" for everything below -2. The 99 tranche gets no line of its own because its
    // scores pass.
    EXPECT_EQ(level.model.filterHeaderLines(),
              (std::vector<std::string>{
                  "##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description=\"Truth sensitivity tranche level for SNP "
                  "model at VQS Lod: -2.000000 <= x < 1.000000\">\n",
                  "##FILTER=<ID=VQSRTrancheSNP99.00to99.90+,Description=\"Truth sensitivity tranche level for SNP "
                  "model at VQS Lod < -2.000000\">\n",
                  "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n"}));
    LoadedModel cutoff("", kSnpTranches);
    ASSERT_TRUE(cutoff.loaded) << cutoff.err;
    // Without a level the tranches in the file add no lines. The unset cut-off appears as its
    // default 0, printed with six decimals.
    EXPECT_EQ(cutoff.model.filterHeaderLines(),
              (std::vector<std::string>{"##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">\n",
                                        "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n"}));
}

// Feeds setting texts straight to parseSettings, without loading. The files named in them need not
// exist, and all problems of one text must be reported in a single call.
TEST(ApplyVarCalTest, SettingsProblemsAreAllPrinted) {
    struct Case {
        std::string value;
        bool ok;
        std::vector<std::string> messages;
        int mask;
    } cases[] = {
        {"var_type=snp,recal=r.vcf,tranches_file=t", true, {}, 1},
        {"var_type=Indel,recal=r.vcf,tranches_file=t,sensitivity=0", true, {}, 2},
        {"var_type=BOTH,recal=r.vcf,tranches_file=t,vqslod_cutoff=-3.5", true, {}, 3},
        {"var_type=MNP,recal=r,tranches_file=t", false, {"recal_mode: Invalid var_type value MNP\n"}, 0},
        {"var_type=SNP,recal=r,tranches_file=t,sensitivity=101",
         false,
         {"recal_mode: sensitivity val 101 is out of range [0.000000, 100.000000]\n"},
         1},
        {"var_type=SNP,recal=r,tranches_file=t,sensitivity=nan",
         false,
         {"recal_mode: sensitivity val nan is out of range [0.000000, 100.000000]\n"},
         1},
        {"var_type=SNP,recal=r,tranches_file=t,sensitivity=high,vqslod_cutoff=low",
         false,
         {"recal_mode: Invalid sensitivity value high\n", "recal_mode: Invalid vqslod_cutoff value low\n"},
         1},
        // An unknown key fails the model even when valid keys follow it.
        {"bogus=1,var_type=SNP,recal=r,tranches_file=t,sensitivity=99",
         false,
         {"recal_mode: Unknown param bogus\n"},
         1},
        {"sensitivity",
         false,
         {"recal_mode: Invalid sensitivity value \n", "recal_mode: Missing param recal\n",
          "recal_mode: Missing param var_type\n", "recal_mode: Missing param tranches_file\n"},
         0},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> map;
        split_to_map(c.value.c_str(), ",", "=", map);
        // The model's name is the prefix of its messages, so the expected texts begin with
        // "recal_mode: ".
        VqsrModel m("recal_mode");
        testing::internal::CaptureStderr();
        const bool ok = m.parseSettings(map);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.value;
        // The mask is 1 for SNP, 2 for Indel and 3, both bits, for BOTH, in any letter case. It is
        // checked for rejected settings too: a sensitivity of 101 fails the model but leaves the
        // mask at 1, while the invalid type MNP leaves 0.
        EXPECT_EQ(m.varTypeMask, c.mask) << c.value;
        // Every message, in order.
        size_t at = 0;
        for (const std::string& msg : c.messages) {
            // The search starts after the previous match, so messages printed in the wrong order
            // are not found.
            const size_t found = err.find(msg, at);
            EXPECT_NE(found, std::string::npos) << c.value << ": " << msg << " in\n" << err;
            // After a miss the position stays where it was, so the remaining messages are still
            // looked for and reported.
            if (found != std::string::npos) at = found + msg.size();
        }
        // Accepted settings must print nothing at all. Rejected ones may print more than the
        // listed messages without failing here.
        if (c.messages.empty()) {
            EXPECT_EQ(err, "") << c.value;
        }
    }
}

// Each setting is valid alone, so parseSettings accepts the pair and the conflict comes out in
// load. Code that looks at the parse result alone would miss it.
TEST(ApplyVarCalTest, LevelAndCutoffTogetherFailToLoad) {
    LoadedModel both("sensitivity=99,vqslod_cutoff=1", kSnpTranches);
    EXPECT_TRUE(both.parsed);
    EXPECT_FALSE(both.loaded);
    EXPECT_NE(both.err.find("m: Cannot set both --sensitivity and --vqslod_cutoff\n"), std::string::npos) << both.err;
    // The tranches are read all the same.
    EXPECT_EQ(both.model.tranches.size(), 2u);
}

TEST(ApplyVarCalTest, HeaderLineIds) {
    const std::pair<std::string, std::string> cases[] = {
        {"##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n", "DP"},
        {"##FILTER=<Description=\"a, ID=X\",ID=Y>\n", "Y"},
        {"##FILTER=<Description=\"say \\\"ID=Q, ok\\\"\",ID=Z>", "Z"},
        {"##INFO=<Number=1,Type=Integer>\n", ""},
        {"##fileformat=VCFv4.2\n", ""},
        {"##INFO=<ID=>\n", ""},
        {"##INFO=<Type=Flag,ID=F>>\n", "F>"},
    };
    // An ID counts as a key of its own, not as text inside a quoted description, and an escaped
    // quote does not end the quoted text. A line without an ID, or with an empty one, gives an
    // empty string. One closing ">" is removed, so "F>>" leaves "F>".
    for (const auto& c : cases) EXPECT_EQ(headerLineId(c.first), c.second) << c.first;
}

// Stages constructed over a small reference and input.
struct StageFixture {
    TempDir dir{"applyvarcalopt"};
    // The fixture owns the reference and the context holds a plain pointer to it, so the fixture
    // has to outlive the stages made from it.
    std::unique_ptr<FAHandle> fasta;
    AlgoContext context;

    StageFixture() {
        // The sequence has 1000 bases, matching the contig length declared in the VCF header
        // below.
        writeFile(dir / "ref.fa", ">chr1\n" + std::string(1000, 'A') + "\n");
        writeFile(dir / "in.vcf",
                  "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\tA\tG\t50\t.\tDP=3\n");
        // Needs samtools, bgzip and tabix on the path. The order matters: tabix can index the file
        // only once bgzip has turned in.vcf into in.vcf.gz, and "&&" stops the chain at the first
        // failure.
        peer("cd " + dir.path + " && samtools faidx ref.fa && bgzip in.vcf && tabix -p vcf in.vcf.gz", true);
        // Opened after the step above, so the index of the reference is already in place.
        fasta.reset(new FAHandle((dir / "ref.fa").c_str()));
        context.reference = fasta.get();
        context.commandLine = "driver -r ref.fa";
    }

    // The arguments come by value because the algorithm's name is put in front as argv[0]. Both
    // the list and the ArgVector end with this call, so the stage must have copied whatever text
    // it keeps.
    std::unique_ptr<ApplyVarCal> make(std::vector<std::string> args) {
        args.insert(args.begin(), "ApplyVarCal");
        testutil::ArgVector argv(args);
        return std::unique_ptr<ApplyVarCal>(new ApplyVarCal(context, argv.argc(), argv.argv()));
    }
};

// Covers both ways to describe models: single options that form one model, and repeated
// --vqsr_model texts that form one each. Constructing the stage must not need the recal and
// tranches files, since the fixture does not create them.
TEST(ApplyVarCalTest, OptionsGiveModels) {
    StageFixture f;
    const std::string in = f.dir / "in.vcf.gz";
    {
        auto s = f.make({"--vcf", in, "--recal", "r.vcf", "--tranches_file", "t", "--sensitivity", "99", "out.vcf"});
        ASSERT_EQ(s->models.size(), 1u);
        EXPECT_EQ(s->models[0]->name, "ApplyVarCal");
        // No --var_type is given, so the mask shows the default, SNP.
        EXPECT_EQ(s->models[0]->varTypeMask, 1);
        EXPECT_EQ(s->models[0]->sensitivity, 99.0);
        // Whether a cut-off was given is kept apart from its value, since 0 is a valid cut-off as
        // well as the default.
        EXPECT_FALSE(s->models[0]->cutoffSet);
        EXPECT_EQ(s->outputPath, "out.vcf");
        // The stage appends "--algo", its name and its arguments in their given order to the
        // context's command line.
        EXPECT_EQ(s->commandLine, "driver -r ref.fa --algo ApplyVarCal --vcf " + in +
                                      " --recal r.vcf --tranches_file t --sensitivity 99 out.vcf");
        EXPECT_TRUE(s->ignoredFilters.empty());
    }
    {
        auto s = f.make({"--vcf", in, "--vqsr_model", "var_type=Indel,recal=i.vcf,tranches_file=ti", "--vqsr_model",
                         "var_type=SNP,recal=s.vcf,tranches_file=ts,vqslod_cutoff=2", "--ignore_input_filters",
                         "LowQual,.,", "--ignore_input_filters", "q10", "out.vcf"});
        ASSERT_EQ(s->models.size(), 2u);
        // The name takes the type as it was spelled in the option, so "Indel" keeps its capital
        // letter.
        EXPECT_EQ(s->models[0]->name, "vqsl_model_Indel");
        EXPECT_EQ(s->models[0]->varTypeMask, 2);
        EXPECT_EQ(s->models[0]->recalPath, "i.vcf");
        EXPECT_EQ(s->models[1]->name, "vqsl_model_SNP");
        EXPECT_EQ(s->models[1]->vqslodCutoff, 2.0);
        // Both options add to one set. The "." and the empty tail of "LowQual,.," leave a single
        // empty string, and no "." remains.
        EXPECT_EQ(s->ignoredFilters, (std::set<std::string>{"", "LowQual", "q10"}));
        std::vector<std::string> ins;
        s->inputFiles(ins);
        // The input VCF comes first, then the recal and tranches paths of each model in option
        // order.
        EXPECT_EQ(ins, (std::vector<std::string>{in, "i.vcf", "ti", "s.vcf", "ts"}));
    }
}

// A bad command line must end in an exception from the constructor whose text contains the
// expected message. Types are compared without regard to case, so "snp" duplicates "SNP", and BOTH
// conflicts with SNP because they overlap.
TEST(ApplyVarCalTest, OptionErrors) {
    StageFixture f;
    const std::string in = f.dir / "in.vcf.gz";
    const std::string snp = "var_type=SNP,recal=r,tranches_file=t";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--vcf", in, "--bogus", "1", "o.vcf"}, "ApplyVarCal: unknown option"},
        {{"--vcf", in, "--recal", "r", "--tranches_file", "t"}, "ApplyVarCal: missing output file"},
        {{"--vcf", in, "--recal", "r", "--tranches_file", "t", "a", "b"}, "ApplyVarCal: extra argument after output"},
        {{"--recal", "r", "--tranches_file", "t", "o.vcf"}, "ApplyVarCal: missing input vcf file"},
        {{"--vcf", in, "--recal", "r", "o.vcf"}, "ApplyVarCal: Failed to parse recal model\n"},
        {{"--vcf", in, "--vqsr_model", snp + ",sensitivity=101", "o.vcf"},
         "ApplyVarCal: Failed to parse recal model \"" + snp + ",sensitivity=101\"\n"},
        {{"--vcf", in, "--vqsr_model", snp, "--vqsr_model", "var_type=snp,recal=r2,tranches_file=t2", "o.vcf"},
         "ApplyVarCal: Duplicated vqsr model for var_type snp\n"},
        {{"--vcf", in, "--vqsr_model", snp, "--vqsr_model", "var_type=BOTH,recal=r2,tranches_file=t2", "o.vcf"},
         "ApplyVarCal: vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP\n"},
        {{"--vcf", in, "--vqsr_model", snp, "--var_type", "SNP", "o.vcf"},
         "ApplyVarCal: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
         "vqslod_cutoff] are exclusive\n"},
    };
    for (const Case& c : cases) {
        // Parsing may print its own messages before the exception. They are captured to keep the
        // test output readable and are not compared.
        testing::internal::CaptureStderr();
        try {
            f.make(c.args);
            // Reached if the constructor did not throw. The failure is recorded and the loop goes
            // on with the next case.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << "\nwanted " << c.message;
        }
        // The capture is ended on both paths, since gtest does not allow the next case to start
        // one while this one is open.
        testing::internal::GetCapturedStderr();
    }
    // Without a reference.
    AlgoContext bare;
    // There is no --vcf here either, yet the expected message is about the reference, so that
    // check has to come before the one for the input file.
    std::vector<std::string> args = {"ApplyVarCal", "--recal", "r", "--tranches_file", "t", "o.vcf"};
    testutil::ArgVector argv(args);
    try {
        ApplyVarCal s(bare, argv.argc(), argv.argv());
        ADD_FAILURE() << "accepted without a reference";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("ApplyVarCal: Missing reference"), std::string::npos) << e.what();
    }
}

}  // namespace

}  // namespace applyvarcaltest
