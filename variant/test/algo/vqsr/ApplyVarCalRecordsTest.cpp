// ApplyVarCal through the driver on small hand-made calls, recalibration
// files and tranches: every kind of record, the header, and refused runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::lines;
using testutil::peer;
using testutil::readFile;
using testutil::runDriver;
using testutil::TempDir;
using testutil::writeFile;

const char kContigs[] = "##contig=<ID=chr1,length=5000>\n##contig=<ID=chr2,length=1000>\n";
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
const char kRecalInfo[] =
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"Negative training site\">\n"
    "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"Positive training site\">\n"
    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n"
    "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Worst annotation\">\n";
const char kTranchesHead[] =
    "# Variant quality score tranches file\n# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,"
    "callsAtTruthSites,truthSensitivity\n";

// Input records, one per case; columns after POS as the writer keeps them.
const char kCalls[] =
    "chr1\t100\t.\tA\tG\t50\t.\tDP=5;AB=1\n"
    "chr1\t200\t.\tA\tG\t50\tLowQual\tDP=3\n"
    "chr1\t250\t.\tA\tG\t50\tLowQual\tDP=3\n"
    "chr1\t300\t.\tA\tG\t50\tPASS\tDP=1\n"
    "chr1\t400\t.\tA\tG\t50\t.\tDP=1\n"
    "chr1\t500\t.\tAT\tA\t50\t.\tDP=2\n"
    "chr1\t500\t.\tA\tG\t50\t.\tDP=2\n"
    "chr1\t600\t.\tAC\tGT\t50\t.\tDP=1\n"
    "chr1\t700\t.\tA\tA\t50\t.\tZ=1;A=2\n"
    "chr1\t800\t.\tA\tG\t50\t.\t.\n"
    "chr1\t900\t.\tA\tG\t50\t.\tPOSITIVE_TRAIN_SITE;VQSLOD=9;culprit=old;DP=1\n"
    "chr1\t950\t.\tA\tG\t50\t.\tVQSLOD=-5\n"
    "chr1\t995\t.\tATTTTTTTTTT\tA\t50\t.\tDP=1\n"
    "chr1\t1000\t.\tA\tG\t50\t.\tDP=1\n"
    "chr1\t2000\t.\tA\t<DEL>\t50\t.\tSVTYPE=DEL;END=2100\n"
    "chr2\t50\t.\tA\tG\t50\t.\tDP=1\n";

// What ApplyVarCal writes for them with the SNP model at level 99 and the
// INDEL model at cut-off 0.
const std::vector<std::string> kWant = {
    "chr1\t100\t.\tA\tG\t50\tPASS\tAB=1;DP=5;POSITIVE_TRAIN_SITE;VQSLOD=5.0000;culprit=DP",
    "chr1\t200\t.\tA\tG\t50\tLowQual\tDP=3",
    "chr1\t250\t.\tA\tG\t50\tLowQual\tDP=3",
    "chr1\t300\t.\tA\tG\t50\tVQSRTrancheSNP99.00to99.90\tDP=1;VQSLOD=-1.0000;culprit=FS",
    "chr1\t400\t.\tA\tG\t50\tVQSRTrancheSNP99.00to99.90+\tDP=1;NEGATIVE_TRAIN_SITE;VQSLOD=-3.0000;culprit=MQ",
    // Each of the two calls at 500 takes the record of its own END.
    "chr1\t500\t.\tAT\tA\t50\tLOW_VQSLOD\tDP=2;VQSLOD=-0.5000;culprit=QD",
    "chr1\t500\t.\tA\tG\t50\tPASS\tDP=2;VQSLOD=2.0000;culprit=MQ",
    // An MNP goes to the SNP model.
    "chr1\t600\t.\tAC\tGT\t50\tPASS\tDP=1;VQSLOD=1.5000;culprit=SOR",
    // No variant allele: written as read.
    "chr1\t700\t.\tA\tA\t50\t.\tZ=1;A=2",
    "chr1\t800\t.\tA\tG\t50\t.\t.",
    // Stale values of an earlier run are replaced, its flag dropped.
    "chr1\t900\t.\tA\tG\t50\tVQSRTrancheSNP99.00to99.90\tDP=1;VQSLOD=-1.0000;culprit=FS",
    // A VQSLOD of its own, without a match, still gives the filter.
    "chr1\t950\t.\tA\tG\t50\tVQSRTrancheSNP99.00to99.90+\tVQSLOD=-5",
    "chr1\t995\t.\tATTTTTTTTTT\tA\t50\tPASS\tDP=1;VQSLOD=0.0000;culprit=DP",
    // The only record at 1000 ends elsewhere.
    "chr1\t1000\t.\tA\tG\t50\t.\tDP=1",
    // The call keeps its own END.
    "chr1\t2000\t.\tA\t<DEL>\t50\tPASS\tEND=2100;SVTYPE=DEL;VQSLOD=1.0000;culprit=DP",
    "chr2\t50\t.\tA\tG\t50\tPASS\tDP=1;VQSLOD=3.0000;culprit=DP",
};

struct Fixture {
    TempDir dir{"applyvarcal"};

    explicit Fixture(bool commandLines = true) {
        std::string ref = ">chr1\n";
        for (int i = 0; i < 5000; ++i) ref += "ACGT"[(i * 7 + i / 13) % 4];
        ref += "\n>chr2\n" + std::string(1000, 'A') + "\n";
        writeFile(dir / "ref.fa", ref);
        writeFile(dir / "calls.vcf",
                  std::string("##fileformat=VCFv4.2\n") +
                      "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                      "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
                      "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"old\">\n"
                      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                      "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Kind\">\n"
                      "##INFO=<ID=AB,Number=1,Type=Float,Description=\"Balance\">\n" +
                      kContigs + "##source=test\n" +
                      (commandLines ? "##QuandrelCommandLine.Genotyper=<ID=Genotyper,CommandLine=\"driver\">\n" : "") +
                      "##reference=file://ref.fa\n" + kColumns + kCalls);
        const std::string recalHead = std::string("##fileformat=VCFv4.2\n") + kRecalInfo + kContigs;
        writeFile(dir / "snp.recal.vcf",
                  recalHead + "##QuandrelCommandLine.VarCal=<ID=VarCal,CommandLine=\"snp run\">\n" + kColumns +
                      "chr1\t100\t.\tN\t<VQSR>\t.\t.\tEND=100;POSITIVE_TRAIN_SITE;VQSLOD=5.0000;culprit=DP\n"
                      "chr1\t200\t.\tN\t<VQSR>\t.\t.\tEND=200;VQSLOD=4.0000;culprit=DP\n"
                      "chr1\t250\t.\tN\t<VQSR>\t.\t.\tEND=250;VQSLOD=0.0000;culprit=QD\n"
                      "chr1\t300\t.\tN\t<VQSR>\t.\t.\tEND=300;VQSLOD=-1.0000;culprit=FS\n"
                      "chr1\t400\t.\tN\t<VQSR>\t.\t.\tEND=400;NEGATIVE_TRAIN_SITE;VQSLOD=-3.0000;culprit=MQ\n"
                      "chr1\t500\t.\tN\t<VQSR>\t.\t.\tEND=501;VQSLOD=9.0000;culprit=XX\n"
                      "chr1\t500\t.\tN\t<VQSR>\t.\t.\tEND=500;VQSLOD=2.0000;culprit=MQ\n"
                      "chr1\t600\t.\tN\t<VQSR>\t.\t.\tEND=601;VQSLOD=1.5000;culprit=SOR\n"
                      "chr1\t900\t.\tN\t<VQSR>\t.\t.\tEND=900;VQSLOD=-1.0000;culprit=FS\n"
                      "chr1\t1000\t.\tN\t<VQSR>\t.\t.\tEND=1001;VQSLOD=7.0000;culprit=DP\n"
                      "chr2\t50\t.\tN\t<VQSR>\t.\t.\tEND=50;VQSLOD=3.0000;culprit=DP\n");
        writeFile(dir / "indel.recal.vcf",
                  recalHead + "##QuandrelCommandLine.VarCal=<ID=VarCal,CommandLine=\"indel run\">\n" + kColumns +
                      "chr1\t500\t.\tN\t<VQSR>\t.\t.\tEND=500;VQSLOD=9.0000;culprit=XX\n"
                      "chr1\t500\t.\tN\t<VQSR>\t.\t.\tEND=501;VQSLOD=-0.5000;culprit=QD\n"
                      "chr1\t995\t.\tN\t<VQSR>\t.\t.\tEND=1005;VQSLOD=0.0000;culprit=DP\n"
                      "chr1\t2000\t.\tN\t<VQSR>\t.\t.\tEND=2100;VQSLOD=1.0000;culprit=DP\n");
        writeFile(dir / "snp.tranches",
                  std::string(kTranchesHead) +
                      "90.00,10,5,2.0000,1.5000,3.0000,VQSRTrancheSNP0.00to90.00,SNP,100,90,0.9000\n"
                      "99.00,12,6,2.0000,1.5000,1.0000,VQSRTrancheSNP90.00to99.00,SNP,100,99,0.9900\n"
                      "99.90,14,9,2.0000,1.5000,-2.0000,VQSRTrancheSNP99.00to99.90,SNP,100,100,1.0000\n");
        writeFile(dir / "indel.tranches",
                  std::string(kTranchesHead) +
                      "99.00,1,1,0.0000,0.0000,-4.0000,VQSRTrancheINDEL0.00to99.00,INDEL,10,9,0.9000\n");
        peer("set -e; cd " + dir.path +
                 "; samtools faidx ref.fa; for f in calls snp.recal indel.recal; do bgzip $f.vcf; tabix -p vcf "
                 "$f.vcf.gz; done",
             true);
    }

    std::string models() const {
        return " --vqsr_model var_type=SNP,recal=" + dir / "snp.recal.vcf.gz" + ",tranches_file=" +
               dir / "snp.tranches" + ",sensitivity=99 --vqsr_model var_type=INDEL,recal=" +
               dir / "indel.recal.vcf.gz" + ",tranches_file=" + dir / "indel.tranches" + ",vqslod_cutoff=0";
    }

    testutil::DriverRun apply(const std::string& driverOptions, const std::string& options, const std::string& out,
                              const std::string& input = "calls.vcf.gz") const {
        return runDriver(driverOptions + " -r " + dir / "ref.fa" + " --algo ApplyVarCal --vcf " + dir / input + " " +
                             options + " " + dir / out,
                         dir.path);
    }
};

// The text of an output, plain or compressed.
std::string text(const std::string& path) {
    return path.size() > 3 && path.substr(path.size() - 3) == ".gz" ? peer("bgzip -dc " + path) : readFile(path);
}

std::vector<std::string> records(const std::string& path) {
    std::vector<std::string> v;
    for (const std::string& l : lines(text(path)))
        if (!l.empty() && l[0] != '#') v.push_back(l);
    return v;
}

std::vector<std::string> header(const std::string& path) {
    std::vector<std::string> v;
    for (const std::string& l : lines(text(path)))
        if (!l.empty() && l[0] == '#') v.push_back(l);
    return v;
}

TEST(ApplyVarCalRecordsTest, EveryKindOfRecord) {
    Fixture f;
    struct Case {
        std::string driver, options, out;
        std::vector<std::pair<size_t, std::string>> changes;  // (index in kWant, line)
    } cases[] = {
        {"-t 1", "", "out.vcf.gz", {}},
        // Small steps: the deletion at 995 overlaps two steps and is written once.
        {"-t 3 --traverse_param 2000/100", "", "out.vcf.gz", {}},
        {"-t 2 --traverse_param 1000/1000", "", "out.vcf", {}},
        // Ignored input filters: recalibrated, PASS does not join them.
        {"-t 2",
         " --ignore_input_filters LowQual",
         "out.vcf.gz",
         {{1, "chr1\t200\t.\tA\tG\t50\tLowQual\tDP=3;VQSLOD=4.0000;culprit=DP"},
          {2, "chr1\t250\t.\tA\tG\t50\tLowQual;VQSRTrancheSNP99.00to99.90\tDP=3;VQSLOD=0.0000;culprit=QD"}}},
    };
    for (const Case& c : cases) {
        const auto run = f.apply(c.driver, f.models() + c.options, c.out);
        ASSERT_EQ(run.status, 0) << c.driver << c.options << "\n" << run.err;
        std::vector<std::string> want = kWant;
        for (const auto& ch : c.changes) want[ch.first] = ch.second;
        EXPECT_EQ(records(f.dir / c.out), want) << c.driver << c.options;
        if (c.out == "out.vcf") {
            EXPECT_TRUE(testutil::exists(f.dir / "out.vcf.idx"));
        } else {
            // The index answers region queries, the long deletion included.
            EXPECT_EQ(lines(peer("tabix " + f.dir / c.out + " chr1:1000-1000")),
                      (std::vector<std::string>{kWant[12], kWant[13]}));
            EXPECT_EQ(lines(peer("tabix " + f.dir / c.out + " chr2")).size(), 1u);
        }
        testutil::run("rm -f " + f.dir / "out.vcf*");
    }
}

TEST(ApplyVarCalRecordsTest, OneModelOfPlainOptions) {
    Fixture f;
    const auto run = f.apply("-t 2", "--recal " + f.dir / "snp.recal.vcf.gz" + " --tranches_file " +
                                         f.dir / "snp.tranches" + " --vqslod_cutoff 1",
                             "out.vcf.gz");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto got = records(f.dir / "out.vcf.gz");
    ASSERT_EQ(got.size(), kWant.size());
    // SNPs by the cut-off; indels untouched.
    EXPECT_EQ(got[3], "chr1\t300\t.\tA\tG\t50\tLOW_VQSLOD\tDP=1;VQSLOD=-1.0000;culprit=FS");
    EXPECT_EQ(got[6], "chr1\t500\t.\tA\tG\t50\tPASS\tDP=2;VQSLOD=2.0000;culprit=MQ");
    EXPECT_EQ(got[5], "chr1\t500\t.\tAT\tA\t50\t.\tDP=2");
    EXPECT_EQ(got[14], "chr1\t2000\t.\tA\t<DEL>\t50\t.\tEND=2100;SVTYPE=DEL");
    const auto h = header(f.dir / "out.vcf.gz");
    EXPECT_NE(std::find(h.begin(), h.end(), "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 1.000000\">"), h.end());
}

TEST(ApplyVarCalRecordsTest, HeaderLinesSortedAndCommandLinesPlaced) {
    for (bool inputCommandLines : {true, false}) {
        Fixture f(inputCommandLines);
        const auto run = f.apply("-t 2", f.models() + " --ignore_input_filters 'https://me:secret@host/q\"1\\2'",
                                 "out.vcf.gz");
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> h = header(f.dir / "out.vcf.gz");
        ASSERT_GE(h.size(), 2u);
        // The stage's own line, then the rest exactly.
        const std::string own = "##QuandrelCommandLine.ApplyVarCal=<ID=ApplyVarCal,Version=\"";
        auto it = std::find_if(h.begin(), h.end(), [&](const std::string& l) { return l.compare(0, own.size(), own) == 0; });
        ASSERT_NE(it, h.end());
        const std::string ownLine = *it;
        *it = "OWN";
        const std::vector<std::string> block = {
            "##QuandrelCommandLine.VarCal=<ID=VarCal,CommandLine=\"snp run\">",
            "##QuandrelCommandLine.VarCal=<ID=VarCal,CommandLine=\"indel run\">", "OWN"};
        const std::vector<std::string> sorted = {
            "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">",
            "##FILTER=<ID=LowQual,Description=\"Low quality\">",
            "##FILTER=<ID=PASS,Description=\"Passed all filters\">",
            "##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description=\"Truth sensitivity tranche level for SNP model at "
            "VQS Lod: -2.000000 <= x < 1.000000\">",
            "##FILTER=<ID=VQSRTrancheSNP99.00to99.90+,Description=\"Truth sensitivity tranche level for SNP model at "
            "VQS Lod < -2.000000\">",
            "##INFO=<ID=AB,Number=1,Type=Float,Description=\"Balance\">",
            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">",
            "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">",
            "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"Negative training site\">",
            "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"Positive training site\">",
            "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Kind\">",
            "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">",
            "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Worst annotation\">"};
        std::vector<std::string> want = {"##fileformat=VCFv4.2", "##contig=<ID=chr1,length=5000>",
                                         "##contig=<ID=chr2,length=1000>", "##source=test"};
        if (inputCommandLines) {
            // Right after the input's own command lines.
            want.push_back("##QuandrelCommandLine.Genotyper=<ID=Genotyper,CommandLine=\"driver\">");
            want.insert(want.end(), block.begin(), block.end());
            want.push_back("##reference=file://ref.fa");
            want.insert(want.end(), sorted.begin(), sorted.end());
        } else {
            // Just before #CHROM.
            want.push_back("##reference=file://ref.fa");
            want.insert(want.end(), sorted.begin(), sorted.end());
            want.insert(want.end(), block.begin(), block.end());
        }
        want.push_back(std::string(kColumns, sizeof kColumns - 2));
        EXPECT_EQ(h, want) << inputCommandLines;
        // Credentials hidden, quotes and backslashes escaped.
        EXPECT_EQ(ownLine.find("secret"), std::string::npos) << ownLine;
        EXPECT_NE(ownLine.find("REDACTED"), std::string::npos) << ownLine;
        EXPECT_NE(ownLine.find("q\\\"1\\\\2 "), std::string::npos) << ownLine;
        EXPECT_NE(ownLine.find(",Date=\"20"), std::string::npos) << ownLine;
        EXPECT_NE(ownLine.find(",CommandLine=\""), std::string::npos) << ownLine;
        EXPECT_NE(ownLine.find(" --algo ApplyVarCal --vcf "), std::string::npos) << ownLine;
        // bcftools reads the whole file.
        EXPECT_EQ(lines(peer("bcftools view -H " + f.dir / "out.vcf.gz")).size(), kWant.size());
    }
}

TEST(ApplyVarCalRecordsTest, RefusedRunsLeaveNoOutput) {
    Fixture f;
    const std::string d = f.dir.path;
    // Damaged inputs next to the good ones.
    writeFile(d + "/plain.vcf", text(d + "/calls.vcf.gz"));
    writeFile(d + "/bad.tranches", std::string(kTranchesHead) + "99.00,1,1,0,0,1.0,X,SNP,1,1,1\n\n");
    writeFile(d + "/mnp.tranches", std::string(kTranchesHead) + "99.00,1,1,0,0,1.0,X,MNP,1,1,1\n");
    writeFile(d + "/ts.tranches", std::string(kTranchesHead) + "100.50,1,1,0,0,1.0,X,SNP,1,1,1\n");
    peer("set -e; cd " + d + "; bgzip -dc snp.recal.vcf.gz | grep -v '^#CHROM' | bgzip > nochrom.vcf.gz; tabix -p vcf "
         "nochrom.vcf.gz; cp snp.recal.vcf.gz unindexed.vcf.gz; bgzip -dc calls.vcf.gz | grep -v '^#CHROM' | bgzip > "
         "cut.vcf.gz; tabix -p vcf cut.vcf.gz",
         true);
    const std::string snp = "var_type=SNP,recal=" + d + "/snp.recal.vcf.gz,tranches_file=" + d + "/snp.tranches";
    const std::string plain = "--recal " + d + "/snp.recal.vcf.gz --tranches_file " + d + "/snp.tranches";
    struct Case {
        std::string options;
        std::vector<std::string> messages;
        std::string driver = "-t 2";
        std::string input = "calls.vcf.gz";
    } cases[] = {
        {"--vqsr_model var_type=MNP,sensitivity=101,bogus=1",
         {"recal_mode: Unknown param bogus", "recal_mode: sensitivity val 101 is out of range [0.000000, 100.000000]",
          "recal_mode: Invalid var_type value MNP", "recal_mode: Missing param recal",
          "recal_mode: Missing param tranches_file",
          "ApplyVarCal: Failed to parse recal model \"var_type=MNP,sensitivity=101,bogus=1\""}},
        {"--vqsr_model " + snp + " --vqsr_model " + snp, {"ApplyVarCal: Duplicated vqsr model for var_type SNP"}},
        {"--vqsr_model " + snp + " --vqsr_model var_type=BOTH,recal=r,tranches_file=t",
         {"ApplyVarCal: vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP"}},
        {"--vqsr_model " + snp + " --sensitivity 99", {"are exclusive"}},
        {plain + " --sensitivity 99 --vqslod_cutoff 1",
         {"ApplyVarCal: Cannot set both --sensitivity and --vqslod_cutoff", "ApplyVarCal: Failed to load vqsr model"}},
        {plain + " --sensitivity 101", {"ApplyVarCal: sensitivity val 101 is out of range"}},
        {"--recal " + d + "/snp.recal.vcf.gz --tranches_file " + d + "/none.tranches",
         {"cannot open file " + d + "/none.tranches, No such file or directory"}},
        {"--recal " + d + "/snp.recal.vcf.gz --tranches_file " + d + "/bad.tranches",
         {"Unsupported tranche file " + d + "/bad.tranches"}},
        {"--recal " + d + "/snp.recal.vcf.gz --tranches_file " + d + "/mnp.tranches",
         {"Unsupported model=MNP in tranche file " + d + "/mnp.tranches"}},
        {"--recal " + d + "/snp.recal.vcf.gz --tranches_file " + d + "/ts.tranches",
         {"Invalid targetTruthSensitivity 100.500000: should be in range [0.0, 100.0] in tranch file " + d +
          "/ts.tranches"}},
        {"--recal " + d + "/none.vcf.gz --tranches_file " + d + "/snp.tranches",
         {"Failed to open vcf file " + d + "/none.vcf.gz"}},
        {"--recal " + d + "/unindexed.vcf.gz --tranches_file " + d + "/snp.tranches",
         {"Failed to load index for " + d + "/unindexed.vcf.gz"}},
        {"--recal " + d + "/nochrom.vcf.gz --tranches_file " + d + "/snp.tranches",
         {"ApplyVarCal: No #CHROM line in the header of " + d + "/nochrom.vcf.gz"}},
        {plain, {"Failed to load index for " + d + "/plain.vcf"}, "-t 2", "plain.vcf"},
        {plain, {"none.vcf.gz"}, "-t 2", "none.vcf.gz"},
        {plain, {d + "/cut.vcf.gz"}, "-t 2", "cut.vcf.gz"},
        {plain, {"does not support sharded traversal mode"}, "-t 2 --shard chr1:1-2000"},
    };
    for (const Case& c : cases) {
        const auto run = f.apply(c.driver, c.options, "out.vcf.gz", c.input);
        EXPECT_NE(run.status, 0) << c.options;
        size_t at = 0;
        for (const std::string& m : c.messages) {
            const size_t found = run.err.find(m, at);
            EXPECT_NE(found, std::string::npos) << c.options << ": " << m << " in\n" << run.err;
            if (found != std::string::npos) at = found + m.size();
        }
        for (const char* out : {"out.vcf.gz", "out.vcf.gz.tbi", "out.vcf.gz.csi"})
            EXPECT_FALSE(testutil::exists(f.dir / out)) << out << " left by " << c.options;
    }
}

}  // namespace
