// The --algo TNcnv stage through the driver on the small fixture: options,
// set-up checks and their messages, the inputs' faults, the het files
// written whole or not at all, and a tumour file read back without reads.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "TNcnvFixture.h"
#include "algo/cnv/TNcnv.h"

namespace {

// A case that runs to the end and writes the result files.
const char* const kAccepted = "";
// Counting ran (the het files stay), the model had nothing to work on.
const char* const kNoSites = "TNcnv: no heterozygous sites in the tumour to segment";

// Fixture for the driver tests. gtest builds a new object for each TEST_F, so each test gets its
// own temporary directory, and SetUp fills it with the reference, targets, table, segments and BAM
// before the body runs. If writing the BAM fails, the fatal assertion inside SetUp keeps the body
// from running. The helpers take names relative to that directory, which is also handed to the
// driver, so a file made with write() can be named as it is on a command line.
class TNcnvStage : public ::testing::Test {
protected:
    void SetUp() override { tncnvtest::writeInputs(dir.path); }
    // A run with the fixture's inputs; algoArgs end with the output.
    testutil::DriverRun run(const std::string& driverArgs, const std::string& algoArgs) {
        // driverArgs are joined straight onto "-r ref.fa" and so must begin with a space, while
        // algoArgs get one here. Since algoArgs follow the fixture's own --tan_normal and --cnv, a
        // test can add options but must put the output last.
        return testutil::runDriver(tncnvtest::run(driverArgs) + " " + algoArgs, dir.path);
    }
    bool has(const std::string& file) { return testutil::exists(dir.path + "/" + file); }
    void write(const std::string& file, const std::string& text) { testutil::writeFile(dir.path + "/" + file, text); }
    testutil::TempDir dir;
};

// The leading space is needed because the string is appended directly to "ref.fa". Leaving kIn out
// and passing only the interval gives a run without reads.
const std::string kIn = " -i in.bam --interval t.bed";

}  // namespace

TEST(TNcnvSetUp, SampleColumn) {
    // The result is a 0-based index into names, or -1 when nothing matches, an empty list
    // included. With a repeated name the later column wins: T, N, T gives 2, not 0. The match is
    // on the whole name and its case, so neither "TT" nor "t" is found for "T".
    struct Case {
        std::vector<const char*> names;
        const char* sample;
        int want;
    } cases[] = {
        {{"T", "N", "T"}, "T", 2}, {{"T"}, "T", 0}, {{"N", "T"}, "T", 1}, {{"N"}, "T", -1}, {{}, "T", -1},
        {{"TT", "t"}, "T", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, TNcnv::findSampleColumn(c.names, c.sample)) << c.sample;
}

TEST(TNcnvSetUp, OrderTargets) {
    // The contigs are out of reference order on purpose, and cX is not in the contig list below.
    // The table holds pointers into this vector, so it has to outlive the table and must not be
    // resized.
    const std::vector<IntervalList::Target> ts = {
        {"c2", 0, 10, '+', "a"}, {"c2", 10, 20, '+', "b"}, {"cX", 0, 10, '+', "x"}, {"c1", 5, 9, '+', "c"},
        {"c2", 30, 40, '+', "d"},
    };
    std::vector<const IntervalList::Target*> table = {&ts[0], &ts[1], &ts[2], &ts[3]};
    const std::vector<Contig> contigs = {{"c1", 100, 0}, {"c2", 100, 0}};
    // Joining the one-letter names makes the order a single string: c1's target c comes first,
    // then c2's a and b in their table order, which gives "cab".
    std::string names;
    for (const IntervalList::Target* t : TNcnv::orderTargets(table, contigs, "TNcnv", "t.tsv")) names += t->name;
    EXPECT_EQ("cab", names);  // reference order, cX dropped
    // Target d belongs to c2, but the table has already moved on through cX and c1. This second
    // run of c2 must be refused, with the message naming the target that reopens the contig.
    table.push_back(&ts[4]);
    // Coming back without an exception is a failure too, hence the ADD_FAILURE. An exception of
    // another type is not caught here and fails the test through gtest.
    try {
        TNcnv::orderTargets(table, contigs, "TNcnv", "t.tsv");
        ADD_FAILURE() << "a split contig passed";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("TNcnv: the targets of contig c2 are not consecutive in "
                                                                "t.tsv (target d)."))
            << e.what();
    }
}

// Each option and set-up check: refused with its message before the
// traversal (no het file), or accepted (the run reaches the end, writes
// both files and stops where the model would start).
TEST_F(TNcnvStage, OptionsAndSetUp) {
    // Two columns are headed T, with different values, to show that the repeated name is accepted
    // by the stage and not just by findSampleColumn.
    write("twice.tsv", "contig\tstart\tstop\tname\tT\tT\nc1\t51\t450\ttA\t0.1\t1\nc1\t1001\t1800\ttB\t0.2\t1\n"
                       "c1\t2501\t2900\ttC\t-0.1\t1\n");
    write("x.tsv", "contig\tstart\tstop\tname\tX\nc1\t51\t450\ttA\t0.1\n");
    write("bad.tsv", "contig\tstart\tstop\tname\tT\nc1\t51\t450\ttA\tabc\n");
    // Targets of a contig the reference lacks come first and are dropped.
    write("other.tsv", "contig\tstart\tstop\tname\tT\nchrX\t1\t100\tx1\t0.5\nc1\t51\t450\ttA\t0.1\n"
                       "c1\t1001\t1800\ttB\t0.2\nc1\t2501\t2900\ttC\t-0.1\n");
    // The same rows as in other.tsv, but with chrX between two targets of c1. A row whose contig
    // will be dropped still interrupts its neighbours, so tB is reported as out of place.
    write("split.tsv", "contig\tstart\tstop\tname\tT\nc1\t51\t450\ttA\t0.1\nchrX\t1\t100\tx1\t0.5\n"
                       "c1\t1001\t1800\ttB\t0.2\nc1\t2501\t2900\ttC\t-0.1\n");
    // The two tA rows have different coordinates, so it is the name alone that must be unique.
    write("dup.tsv", "contig\tstart\tstop\tname\tT\nc1\t51\t450\ttA\t0.1\nc1\t1001\t1800\ttA\t0.2\n"
                     "c1\t2501\t2900\ttC\t-0.1\n");
    write("o.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\nO\tc1\t51\t2900\t3\t1.0\t0\n");
    // The segment ends at 1800 and holds tA and tB but not tC, which is the "2 of the 3 targets"
    // in the message.
    write("part.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\nT\tc1\t51\t1800\t2\t1.0\t0\n");
    // Here the coordinates fit the table, but the probe count says 4 where the table has three
    // targets.
    write("far.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\nT\tc1\t51\t2900\t4\t1.0\t0\n");
    // o_normal.het is a segment file bearing the name a run with output "o" would give its normal
    // het file. The sed calls rename the sample to X: in the table only the header line ends in T,
    // and in the segment file only the data row starts with it. With both renamed, --tumor_sample
    // X passes the table and segment checks and fails at the BAM.
    testutil::run("cd " + dir.path + " && cp t.seg o_normal.het && sed 's/\\tT$/\\tX/' tn.tsv > xall.tsv && "
                  "sed 's/^T\\t/X\\t/' t.seg > x.seg");
    // Read groups with the tumour first; and none at all.
    const std::string head = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n";
    // The BAM has both samples in its header but no reads, so set-up succeeds and counting finds
    // nothing, which leads to kNoSites.
    ASSERT_TRUE(bamtest::samToBam(head + "@RG\tID:a\tSM:T\n@RG\tID:b\tSM:N\n", dir.path + "/tn.bam"));
    ASSERT_TRUE(bamtest::samToBam(head, dir.path + "/none.bam"));
    // base has every required input but no output name, so each case adds its own. A case can
    // repeat an option already in base, such as --tan_normal or --cnv, and the expected messages
    // show that the later value is the one used.
    const std::string base = tncnvtest::run(kIn);
    struct Case {
        std::string args;  // the whole command line
        std::string message;
    } cases[] = {
        {base + " --min_snp_width 1 out", "Minimum SNP segmentation width has to be between 2 and 5."},
        {base + " --min_snp_width 6 out", "Minimum SNP segmentation width has to be between 2 and 5."},
        {base + " --min_snp_width 2 out", kAccepted},
        {base + " --min_snp_width 5 out", kAccepted},
        {base + " --max_snp_iter 0 out", "Maximum SNP segmentation iteration has to be positive."},
        {base + " --max_snp_iter 1 out", kAccepted},
        {base + " --pThresh 0 out", kAccepted},
        {base + " --pThresh 1 out", kAccepted},
        {base + " --pThresh 1.5 out", "pThresh should be between 0 and 1."},
        {base + " --pThresh -0.01 out", "pThresh should be between 0 and 1."},
        {base + " --pThresh nan out", "TNcnv: Invalid pThresh value nan."},
        {base + " --pThresh abc out", "TNcnv: Invalid pThresh value abc."},
        {base + " --min_raw_reads x out", "TNcnv: Invalid min_raw_reads value x."},
        {base + " --min_raw_reads 15x out", "TNcnv: Invalid min_raw_reads value 15x."},
        {base + " --min_map_qual 3.5 out", "TNcnv: Invalid min_map_qual value 3.5."},
        {base + " --min_base_qual 99999999999 out", "TNcnv: Invalid min_base_qual value 99999999999."},
        {base + " --num_copyratio_burnin '' out", "TNcnv: Invalid num_copyratio_burnin value ."},
        {base + " --copyratio_thresh 2x out", "TNcnv: Invalid copyratio_thresh value 2x."},
        {base + " --debug x out", "TNcnv: Invalid debug value x."},
        {base + " --bogus out", "TNcnv: invalid option"},
        {base, "TNcnv: missing output file"},
        {base + " out more", "TNcnv: extra argument after output"},
        {"-i in.bam --interval t.bed --algo TNcnv --tumor_sample T --normal_sample N --tan_normal tn.tsv --cnv t.seg out",
         "TNcnv: missing reference"},
        {tncnvtest::run(" -i in.bam") + " out", "TNcnv: missing interval list or bed file."},
        {tncnvtest::run(" -i in.bam --interval c1:1-500") + " out",
         "TNcnv: the interval list names no targets; give a BED or interval-list file."},
        {"-r ref.fa -i in.bam --interval t.bed --algo TNcnv --normal_sample N --tan_normal tn.tsv --cnv t.seg out",
         "TNcnv: required to specify tumor and normal sample name."},
        {"-r ref.fa -i in.bam --interval t.bed --algo TNcnv --tumor_sample T --normal_sample N --cnv t.seg out",
         "TNcnv: missing tangent normal input file"},
        {"-r ref.fa -i in.bam --interval t.bed --algo TNcnv --tumor_sample T --normal_sample N --tan_normal tn.tsv out",
         "TNcnv: missing CNV variant call input file"},
        {base + " --tan_normal none.tsv out", "Failed to load tangent normal input file none.tsv: No such file or directory"},
        {base + " --tan_normal bad.tsv out", "bad.tsv:2: bad T value \"abc\"."},
        {base + " --tan_normal x.tsv out",
         "TNcnv: Tumor sample is not found in the tangent norm input file. (x.tsv, sample T)"},
        {base + " --tan_normal twice.tsv out", kAccepted},  // the later column
        {base + " --tan_normal other.tsv out", kAccepted},
        {base + " --tan_normal split.tsv out", "TNcnv: the targets of contig c1 are not consecutive in split.tsv (target tB)."},
        {base + " --tan_normal dup.tsv out", "TNcnv: target name tA is not unique in dup.tsv."},
        {base + " --cnv none.seg out", "Failed to load CNV variant call input file none.seg: Failed to open file segment file."},
        {base + " --cnv o.seg out",
         "Failed to load CNV variant call input file o.seg: Sample name of the CNV result file does not match."},
        {base + " --cnv part.seg out",
         "Failed to load CNV variant call input file part.seg: its segments cover 2 of the 3 targets of tn.tsv."},
        {base + " --cnv far.seg out", "Failed to load CNV variant call input file far.seg: Interval list contig/start/end"},
        {base + " --tumor_sample X --tan_normal xall.tsv --cnv x.seg out", "Tumor sample not found in the input BAM file."},
        {base + " --tumor_sample X --normal_sample Y --tan_normal xall.tsv --cnv x.seg out",
         "Tumor sample not found in the input BAM file."},
        {base + " --normal_sample X out", "Normal sample not found in the input BAM file."},
        {tncnvtest::run(" -i tn.bam --interval t.bed") + " out", kNoSites},
        {tncnvtest::run(" -i none.bam --interval t.bed") + " out", "Tumor sample not found in the input BAM file."},
        {base + " --tumor_het none.het out", kAccepted},  // ignored with reads
        {tncnvtest::run(" --interval t.bed") + " out",
         "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."},
        {tncnvtest::run(" --interval t.bed") + " --tumor_het none.het out", "none.het: Failed to open tumor pileup file."},
        {tncnvtest::run(kIn + " --shard c1:1-1000") + " out", "Algo TNcnv does not support sharded traversal mode"},
        {base + " --cnv o_normal.het o", "o_normal.het"},
    };
    // All cases share one directory and mostly the output name "out", so files left by an accepted
    // case would make the absence checks of the next one fail.
    for (const Case& c : cases) {
        testutil::run("cd " + dir.path + " && rm -f out_normal.het out_tumor.het out.seg out.af.param out.cr.param");
        testutil::DriverRun r = testutil::runDriver(c.args, dir.path);
        // Comparing a std::string with a C string compares the text, not the pointers. The
        // accepted message is empty and found in any output, so for those cases the exit status
        // and the files carry the check.
        const bool accepted = c.message == kAccepted;
        EXPECT_EQ(accepted, r.status == 0) << c.args << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << "\n" << r.err;
        for (const char* f : {"out.seg", "out.af.param", "out.cr.param"}) EXPECT_EQ(accepted, has(f)) << c.args << f;
        // The het files are written before the model runs, so a run that stops for want of sites
        // has them but no result files. That is why this condition is wider than accepted.
        const bool counted = accepted || c.message == kNoSites;
        EXPECT_EQ(counted && c.args.find(" -i ") != std::string::npos, has("out_normal.het")) << c.args;
        EXPECT_EQ(counted && c.args.find(" -i ") != std::string::npos, has("out_tumor.het")) << c.args;
        if (!counted) EXPECT_EQ(std::string::npos, r.err.find("progress")) << c.args << "\n" << r.err;
    }
    // The last case names one file as both its input and its would-be output. The refusal must
    // come before that file is opened for writing, so its bytes still equal those of t.seg.
    EXPECT_EQ(testutil::readFile(dir.path + "/t.seg"), testutil::readFile(dir.path + "/o_normal.het"));
}

TEST_F(TNcnvStage, HelpAndParameters) {
    testutil::DriverRun r = testutil::runDriver("--help algo", dir.path);
    EXPECT_NE(std::string::npos, r.err.find("  CNV\n")) << r.err;
    // The stage is left out of the general list yet has its own help page. Likewise --debug is
    // missing from that page although the run below accepts it.
    EXPECT_EQ(std::string::npos, r.err.find("TNcnv")) << r.err;
    r = testutil::runDriver("--help algo TNcnv", dir.path);
    for (const char* part :
         {"Usage for TNcnv: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n         --algo TNcnv "
          "[algo_options] output.tsv\n",
          "Options for TNcnv:", "tumor_het", "Tumor pileup file.", "min_snp_width", "Mininum SNP segment width.",
          "SNPs in the normal sample  (default: 0.05)"})
        EXPECT_NE(std::string::npos, r.err.find(part)) << part << "\n" << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("--debug")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("read_flag_mask")) << r.err;
    r = run(kIn, "--debug 1 out");
    EXPECT_NE(std::string::npos, r.err.find("cmdline = ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("tumor_sample = T.\nnormal_sample = N.\n")) << r.err;
    // The three tumour sites are 150, 250 and 1100, 0-based. At 150 all 15 tumour reads show one
    // base, which still counts because the normal is heterozygous there. At 350 the tumour has
    // only 14 reads, one short of the depth needed.
    EXPECT_NE(std::string::npos, r.err.find("Normal het sites: 9. Tumor het sites: 3.\n")) << r.err;
    EXPECT_EQ(0, r.status) << r.err;
    for (const char* line : {"Performing SNP segmentation.\n", "Merging SNP and CNV segments.\n",
                             "Starts merging neighboring similar segments.\n", "Performing final model fitting.\n"})
        EXPECT_NE(std::string::npos, r.err.find(line)) << line << r.err;
}

// The tumour file of one run is the input of a run without reads; a damaged
// one is refused naming its line.
TEST_F(TNcnvStage, TumorFileReadBack) {
    // This first run counts from the BAM and leaves the het files and result files that the runs
    // without reads are compared with.
    testutil::DriverRun r = run(kIn, "out");
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<cnv::HetSite> tumor = cnv::readHetSites((dir.path + "/out_tumor.het").c_str());
    ASSERT_EQ(3u, tumor.size());
    // HetSite positions are 0-based, as in the fixture. The reference base at 1100 is A, so the 10
    // A reads are the ref count and the 10 C reads the alt count. The 20 G reads of sample O and
    // the 20 T reads without a group must not show up in either.
    EXPECT_EQ(cnv::HetSite({"c1", 1100, 10, 10}), tumor[2]);
    // Both het files share one format, so the normal file can stand in as tumour input. It gives 9
    // sites instead of 3, which proves that the named file is the one read. Character 4, just
    // after "out_", tells the two names apart.
    for (const char* file : {"out_tumor.het", "out_normal.het"}) {
        r = run(" --interval t.bed", std::string("--debug 1 --tumor_het ") + file + " again");
        EXPECT_EQ(0, r.status) << r.err;
        // The run's own tumour file gives the same result files.
        if (file[4] == 't')
            for (const char* suffix : {".seg", ".af.param", ".cr.param"})
                EXPECT_EQ(testutil::readFile(dir.path + "/out" + suffix), testutil::readFile(dir.path + "/again" + suffix))
                    << suffix;
        EXPECT_NE(std::string::npos,
                  r.err.find(std::string("Tumor het sites: ") + (file[4] == 't' ? "3" : "9") + ".\n"))
            << r.err;
        EXPECT_FALSE(has("again_normal.het"));
        EXPECT_FALSE(has("again_tumor.het"));
    }
    write("bad.het", "c1\t10\t1\t2\nc1\t0x10\t1\t2\n");
    r = run(" --interval t.bed", "--tumor_het bad.het again");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("bad.het:2: Ill-formed tumor pileup file: bad position \"0x10\".")) << r.err;
}

// A missing directory fails the first file; a disk that fills on the second
// leaves neither behind.
TEST_F(TNcnvStage, HetFilesWholeOrNone) {
    testutil::DriverRun r = run(kIn, "nodir/out");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("Failed to create normal pileup output file nodir/out_normal.het: No such file or directory"))
        << r.err;
    EXPECT_FALSE(has("nodir"));

    // A tiny file system of its own makes the disk fill at a known point. With 4,096-byte pages,
    // 16k is four pages and the 12,000-byte filler takes three of them. Mounting needs the rights
    // to do so, and without them the test fails at the assertion below.
    const std::string small = dir.path + "/small";
    testutil::run("mkdir -p " + small);
    int st = 0;
    testutil::run("mount -t tmpfs -o size=16k tmpfs " + small, &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    // One page left: the normal file takes it, the tumour file finds none.
    testutil::run("head -c 12000 /dev/zero > " + small + "/filler");
    r = run(kIn, "small/out");
    // The listing has to be taken while the file system is mounted, since afterwards the name
    // shows only the empty mount point. Unmounting comes before the checks, so the directory is
    // free whatever they find.
    const std::string left = testutil::run("ls " + small);
    testutil::run("umount " + small);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("TNcnv: Failed to close file small/out_tumor.het: No space left on device"))
        << r.err;
    // The normal file had been written in full, so finding only the filler shows that it is
    // removed when the tumour file fails.
    EXPECT_EQ("filler\n", left);
}

// The result files are complete or absent: a missing directory, a disk that
// fills after the first of them; and the fits the merging options ask for.
TEST_F(TNcnvStage, ResultFilesWholeOrNone) {
    // The run supplies out_tumor.het for the rest of the test. Runs that read it skip counting and
    // write no het files, so the failures below come from the result files.
    testutil::DriverRun r = run(kIn, "out");
    ASSERT_EQ(0, r.status) << r.err;
    r = run(" --interval t.bed", "--tumor_het out_tumor.het nodir/out");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Failed to open file nodir/out.seg: No such file or directory")) << r.err;

    const std::string small = dir.path + "/small";
    testutil::run("mkdir -p " + small);
    int st = 0;
    testutil::run("mount -t tmpfs -o size=16k tmpfs " + small, &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    testutil::run("head -c 12000 /dev/zero > " + small + "/filler");
    // With no het files to write, the one free page goes to the result files, and the disk fills
    // while they are being written. Any that were finished must be gone as well.
    r = run(" --interval t.bed", "--tumor_het out_tumor.het small/out");
    const std::string left = testutil::run("ls " + small);
    testutil::run("umount " + small);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("No space left on device")) << r.err;
    EXPECT_EQ("filler\n", left);

    // Zero and negative limits both mean no merging, which leaves the single initial fit. A limit
    // of 1 allows one merging pass, and that pass brings a second fit.
    struct Case {
        const char* args;
        const char* fits;
        bool merges;
    } cases[] = {
        {" --segment_merging_iter 0", "Model fits: 1.\n", false},
        {" --segment_merging_iter -3", "Model fits: 1.\n", false},
        {" --segment_merging_iter 1", "Model fits: 2.\n", true},
    };
    for (const Case& c : cases) {
        r = run(" --interval t.bed", std::string("--debug 1 --tumor_het out_tumor.het") + c.args + " fits");
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.fits)) << c.args << "\n" << r.err;
        // The iteration's own debug line must appear exactly when merging is allowed, so the fit
        // count is not the only evidence that the pass ran.
        EXPECT_EQ(c.merges, r.err.find("Iteration 1: before merging") != std::string::npos) << c.args;
    }
}
