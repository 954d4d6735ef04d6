// --algo Haplotyper in gvcf mode on the shared D1 data: the output against
// bcftools and tabix, reference blocks and called sites that tile the targets, the same
// records over threads, shard sizes and queue lengths, the merge of sharded
// parts, debug loci, and refused inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CallerD1.h"
#include "TestUtil.h"

namespace {

using testutil::peer;
using testutil::run;

using d1scoring::kBed;
using d1scoring::kD1;
// Bound by reference, so no string is copied during static initialisation.
const std::string& kHapD1Ref = d1scoring::kRef;

// For tests that build the shell command themselves, because they need the program's stdout or set
// an environment variable for it.
const std::string kHapD1Driver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

using d1scoring::Spans;
using d1scoring::bedSpans;
using d1scoring::covered;

// Fixture for reference-confidence output. It keeps two shared results: base() over the confident
// regions and whole() over entire contigs. A run is comparable with one of them only if it covers
// the same targets, which is why the tests below add the interval file when they compare with
// base() and leave it out for whole().
class HaplotyperD1 : public d1scoring::DriverSuite<HaplotyperD1> {
public:
    static constexpr const char* kDirName = "hcd1";

protected:
    // Puts the driver's options before --algo and the stage's after it, with the output path last.
    // A failing run is recorded as a test failure with its stderr, but the path is still returned,
    // so the calling test goes on.
    static std::string callD1(const std::string& name, const std::string& stageArgs, const std::string& driverArgs,
                              std::string* errOut = nullptr) {
        const std::string out = dir->file(name);
        std::string err;
        EXPECT_EQ(driver(driverArgs + " -r " + kHapD1Ref + " -i " + kD1 + " --algo Haplotyper --emit_mode gvcf " +
                             stageArgs + " " + out,
                         &err),
                  0)
            << err;
        if (errOut) *errOut = err;
        return out;
    }
    // The confident regions at 8 threads, made once.
    static const std::string& base() {
        // Built on first use and then shared, so tests may read this file but not write to it.
        static const std::string path = cachedCall("Haplotyper", "base.g.vcf.gz", "--emit_mode gvcf",
                                                    "-t 8 --interval " + kBed);
        return path;
    }
    // Every contig whole at 8 threads, made once.
    static const std::string& whole() {
        static const std::string path = cachedCall("Haplotyper", "whole.g.vcf.gz", "--emit_mode gvcf", "-t 8");
        return path;
    }
};

TEST_F(HaplotyperD1, PeersReadItAndBlocksTileTheTargets) {
    const std::string out = base();
    EXPECT_NE(peer("bcftools view -H " + out + " | head -1"), "");
    int st = 0;
    const std::string normErr = run("bcftools norm -c e -f " + kHapD1Ref + " " + out + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << normErr;
    // Both tools select through the index and print raw records, so the texts must be equal. The
    // regions lie on two contigs, which also exercises the index beyond the first one.
    for (const char* region : {"chr20_10M:1550000-1551000", "ecoli_MG1655:2100000-2100500"}) {
        EXPECT_EQ(peer(std::string("tabix ") + out + " " + region),
                  peer(std::string("bcftools view -H -r ") + region + " " + out))
            << region;
    }
    std::string fault;
    // Two conditions together: the records' spans must add up to the targets, and the walk over
    // the records must leave fault empty.
    EXPECT_EQ(covered(out, &fault), bedSpans(kBed));
    EXPECT_EQ(fault, "");
    // Reference blocks and called sites, every site with <NON_REF> last.
    size_t blocks = 0, sites = 0;
    for (const std::string& l : testutil::lines(peer("bcftools query -f '%ALT\\t%INFO/END\\n' " + out))) {
        const std::string alt = l.substr(0, l.find('\t')), end = l.substr(l.find('\t') + 1);
        // "<NON_REF>" has 9 characters. A shorter ALT would make the subtraction below wrap
        // around, so the test stops first.
        ASSERT_GE(alt.size(), 9u) << l;
        EXPECT_EQ(alt.substr(alt.size() - 9), "<NON_REF>") << l;
        // A block has <NON_REF> as its sole ALT and also an END. "A,<NON_REF>" counts as a site,
        // and so does <NON_REF> alone when END is missing, which bcftools prints as a dot.
        if (alt == "<NON_REF>" && end != ".")
            ++blocks;
        else
            ++sites;
    }
    EXPECT_GT(blocks, 1000u);
    EXPECT_GT(sites, 300u);
    const std::string expanded = dir->file("expanded.vcf.gz");
    // The conversion writes blocks out as single positions and takes their REF bases from the
    // reference, so it fails if bcftools cannot interpret the blocks.
    const std::string convErr = run("bcftools convert --gvcf2vcf -f " + kHapD1Ref + " " + out + " -Oz -o " + expanded + " 2>&1", &st);
    EXPECT_EQ(st, 0) << convErr;
    EXPECT_NE(peer("bcftools view -H " + expanded + " | head -1"), "");
}

TEST_F(HaplotyperD1, BlocksCoverWholeContigsWithoutTargets) {
    const std::string out = whole();
    // The expected spans come from the output's own header. "ID=c,length=500>" gives contig c with
    // the span 0 to 500: the name runs to the comma, and stol stops at the closing bracket.
    Spans want;
    for (const std::string& l : testutil::lines(peer("bcftools view -h " + out + " | grep '^##contig'"))) {
        const size_t id = l.find("ID="), len = l.find("length=");
        const std::string c = l.substr(id + 3, l.find(',', id) - id - 3);
        want[c].push_back({0, std::stol(l.substr(len + 7))});
    }
    std::string fault;
    EXPECT_EQ(covered(out, &fault), want);
    EXPECT_EQ(fault, "");
}

TEST_F(HaplotyperD1, GQBandsFollowTheOption) {
    // 5-45/20 means from 5 in steps of 20 and stopping before 45, so it adds the limits 5 and 25;
    // 80 follows as a single limit. With 0 in front the bands are 0-5, 5-25, 25-80 and 80 upwards.
    const std::string out = callD1("bands.g.vcf.gz", "--gq_bands 5-45/20,80", "-t 4 --interval " + kBed);
    const std::string header = peer("bcftools view -h " + out + " | grep '^##GVCFBlock'");
    EXPECT_NE(header.find("##GVCFBlock0-5=minGQ=0(inclusive),maxGQ=5(exclusive)"), std::string::npos) << header;
    EXPECT_NE(header.find("##GVCFBlock25-80="), std::string::npos) << header;
    EXPECT_NE(header.find("##GVCFBlock80-2147483647="), std::string::npos) << header;
    // The last entry lies above any 32-bit quality, so the search below ends before it runs off
    // the array.
    const long limits[] = {0, 5, 25, 80, 1L << 40};
    std::map<int, int> perBand;
    for (const std::string& gq : testutil::lines(peer("bcftools query -f '[%GQ]\\n' " + out))) {
        const long g = std::stol(gq);
        // Lower limits are inclusive: 25 passes the limits 5 and 25 and lands in band 2, while 24
        // stays in band 1.
        int band = 0;
        while (g >= limits[band + 1]) ++band;
        ++perBand[band];
    }
    // Values must fall into all four bands, or a limit would have gone untested.
    EXPECT_EQ(perBand.size(), 4u);
    std::string fault;
    // Other bands move the borders between blocks, but the blocks together must still cover the
    // same targets.
    EXPECT_EQ(covered(out, &fault), bedSpans(kBed));
}

TEST_F(HaplotyperD1, SameRecordsOverThreadsShardsAndQueues) {
    const std::string want = d1scoring::vcfBody(base());
    // The run shapes shared between suites come first; the three added here bring further shard
    // sizes, one of them with an assembly queue length of 0.
    std::vector<d1scoring::RunShape> runs = d1scoring::sameOutputRuns();
    runs.push_back({"shards100k", "", "-t 8 --traverse_param 100000/1000"});
    runs.push_back({"shards1k", "--assemble_qlen 0", "-t 8 --traverse_param 1000/100"});
    // Shards that are no multiple of the step cut the stretches between
    // regions elsewhere: on D1 one cut then decides whether a read's split
    // alignment is among a stretch's clips, which must not change mate links.
    runs.push_back({"shards7250", "", "-t 3 --traverse_param 7250/1000"});
    // The interval file is added to every shape, since the expected body comes from base(), which
    // was limited to it.
    for (const d1scoring::RunShape& r : runs) {
        const std::string out = callD1(std::string(r.name) + ".g.vcf.gz", r.stage, r.driver + " --interval " + kBed);
        EXPECT_TRUE(d1scoring::vcfBody(out) == want) << r.name;
    }
}

TEST_F(HaplotyperD1, AssemblyHistogramsSameOverThreadsAndQueues) {
    const std::string bed = dir->file("hist.bed");
    testutil::writeFile(bed, "chr20_10M\t1540000\t1600000\necoli_MG1655\t2100000\t2130000\n");
    std::string want;
    // An @ separates driver options from stage options, which belong after --algo. "-t 8
    // @--assemble_qlen 0" splits into "-t 8 " and "--assemble_qlen 0"; without an @ the stage part
    // stays empty.
    for (const char* args : {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 10000/1000", "-t 8 @--assemble_qlen 0"}) {
        std::string driverArgs = args, stageArgs;
        const size_t at = driverArgs.find('@');
        if (at != std::string::npos) {
            // Taken before the resize, which cuts the string off at the @.
            stageArgs = driverArgs.substr(at + 1);
            driverArgs.resize(at);
        }
        int st = 0;
        // The histograms are read from stdout, so stderr is dropped to keep messages out of the
        // comparison. The runs reuse one VCF path, because their records are not compared here.
        const std::string out = run(kHapD1Driver + " " + driverArgs + " --interval " + bed + " -r " + kHapD1Ref + " -i " + kD1 +
                                        " --algo Haplotyper --output_assemble_metric " + stageArgs + " " +
                                        dir->file("hist.vcf.gz") + " 2>/dev/null",
                                    &st);
        ASSERT_EQ(st, 0) << args;
        ASSERT_NE(out.find("hist_org_hcnt : \n"), std::string::npos) << out;
        // The first run, at one thread, sets the expected text, and the later ones are held
        // against it.
        if (want.empty()) {
            want = out;
            // Regions were assembled: some count beyond the empty bin.
            const std::string bins = out.substr(out.find('\n') + 1);
            // A row of nothing but zeros and tabs gives npos and fails, so equal but empty
            // histograms cannot pass. A row such as 0, 0, 3 passes.
            EXPECT_NE(bins.substr(0, bins.find('\n')).find_first_not_of("0\t"), std::string::npos) << out;
        }
        EXPECT_EQ(out, want) << args;
    }
}

TEST_F(HaplotyperD1, MergeOfShardedPartsEqualsADirectRun) {
    const std::string& direct = whole();
    // The seam of the parts lies inside the reads.
    const std::string pa = callD1("part_a.g.vcf.gz", "", "-t 4 --shard chr20_10M:1-1600000");
    // Begins one base after the end of part a and adds the two other contigs whole, so the parts
    // cover what whole() covers with no gap and no overlap.
    const std::string pb = callD1("part_b.g.vcf.gz", "",
                                  "-t 4 --shard chr20_10M:1600001-3000000 --shard chr20_34M --shard ecoli_MG1655");
    const std::string merged = dir->file("merged.g.vcf.gz");
    std::string err;
    // The merge gets no reference and no reads: the first path is the output, and the parts follow
    // in genome order.
    ASSERT_EQ(driver("--algo Haplotyper --emit_mode gvcf --merge " + merged + " " + pa + " " + pb, &err), 0) << err;
    // Records on both sides of the seam must come out as if no cut had been made there, blocks
    // that cross it included.
    EXPECT_TRUE(d1scoring::vcfBody(merged) == d1scoring::vcfBody(direct));
}

TEST_F(HaplotyperD1, DebugLociPrintHeadersAndChangeNothing) {
    const std::string region = "chr20_10M:1550001-1550200";
    const std::string out = dir->file("dbg.g.vcf.gz");
    int st = 0;
    // The locus is passed as an environment variable in front of the command. Targets and mode are
    // those of base(), so the records can be compared at the end.
    run("dbgloc=" + region + " " + kHapD1Driver + " -t 4 --interval " + kBed + " -r " + kHapD1Ref + " -i " + kD1 +
            " --algo Haplotyper --emit_mode gvcf " + out + " 2>" + dir->file("dbg.err"),
        &st);
    ASSERT_EQ(st, 0);
    const std::string err = testutil::readFile(dir->file("dbg.err"));
    EXPECT_NE(err.find("dbgloc=" + region), std::string::npos);
    size_t headers = 0;
    for (const std::string& l : testutil::lines(err)) {
        // Other debug output goes to the same stream; the header lines are recognised by their
        // leading @.
        if (l.compare(0, 1, "@") != 0) continue;
        ++headers;
        // "@contig:a-b contig:pa-pb": the padded window overlaps the locus.
        const size_t sp = l.find(' ');
        const std::string padded = l.substr(sp + 1);
        // For "chr20_10M:1549950-1550300" the colon ends the name and the dash parts the two
        // positions, giving 1549950 and 1550300. This relies on a contig name without a dash.
        const size_t colon = padded.find(':'), dash = padded.find('-');
        EXPECT_EQ(padded.substr(0, colon), "chr20_10M") << l;
        const long ps = std::stol(padded.substr(colon + 1, dash - colon - 1)), pe = std::stol(padded.substr(dash + 1));
        // Two closed ranges overlap when each starts no later than the other ends. A window that
        // merely touches 1550001 or 1550200 therefore counts.
        EXPECT_TRUE(ps <= 1550200 && pe >= 1550001) << l;
    }
    // Without a single header the loop would have checked nothing.
    EXPECT_GT(headers, 0u);
    EXPECT_TRUE(d1scoring::vcfBody(out) == d1scoring::vcfBody(base()));
}

TEST_F(HaplotyperD1, RefusedInputsLeaveNoOutput) {
    const std::string cut = dir->file("cut.bam");
    run("head -c 3000000 " + kD1 + " > " + cut + " && cp " + kD1 + ".bai " + cut + ".bai");
    const std::string given = dir->file("other.vcf.gz");
    // The contig has a name from the reference but a length of 999, which makes the file
    // incompatible. The doubled backslashes reach the shell as single ones, and printf turns them
    // into tabs and line ends.
    run("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr20_10M,length=999>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\t"
        "FILTER\\tINFO\\nchr20_10M\\t5\\t.\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " + given + " && tabix -p vcf " + given);
    const std::string out = dir->file("refused.g.vcf.gz");
    // Each case pairs its arguments with a piece of the expected message. The file used for "given
    // in gvcf" has the wrong contig length as well, yet the message about the mode is the one
    // required.
    const struct {
        const char* name;
        std::string args;
        std::string message;
    } cases[] = {
        {"cut BAM", "-t 2 -r " + kHapD1Ref + " -i " + cut + " --algo Haplotyper --emit_mode gvcf " + out, "cut.bam"},
        {"given contigs", "-r " + kHapD1Ref + " -i " + kD1 + " --algo Haplotyper --given " + given + " " + out,
         "Haplotyper: contigs in vcf " + given + " are not compatible with the reference"},
        {"given in gvcf", "-r " + kHapD1Ref + " -i " + kD1 + " --algo Haplotyper --emit_mode gvcf --given " + given + " " + out,
         "Haplotyper: cannot specify a given vcf in gvcf emit mode"},
        {"zero region size", "-r " + kHapD1Ref + " -i " + kD1 + " --algo Haplotyper --max_region_size 0 " + out,
         "Haplotyper: invalid max_region_size 0"},
    };
    for (const auto& c : cases) {
        std::string err;
        // Exactly 1 is required, so a run that dies from a signal does not pass as a refusal.
        EXPECT_EQ(driver(c.args, &err), 1) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        // The cases share one output path, so a file left behind by one would make the later ones
        // fail too.
        EXPECT_FALSE(testutil::exists(out + ".tbi")) << c.name;
        EXPECT_FALSE(testutil::exists(out)) << c.name;
    }
}

TEST_F(HaplotyperD1, ReadsWithoutSampleAreDroppedWithAWarning) {
    // D1 with its read group's SM removed.
    const std::string bam = dir->file("nosm.bam");
    // sed edits lines that begin with @RG, so the read group itself stays in the header and the
    // reads still refer to it. The result is indexed because the driver reads it by region.
    run("samtools view -h " + kD1 + " chr20_10M:1550001-1560000 | sed '/^@RG/s/\\tSM:D1//' | samtools view -b -o " +
        bam + " - && samtools index " + bam);
    const std::string bed = dir->file("nosm.bed");
    // 1550000 to 1560000 in BED is the same stretch as 1550001-1560000 in the samtools region
    // above.
    testutil::writeFile(bed, "chr20_10M\t1550000\t1560000\n");
    std::string err;
    const std::string out = dir->file("nosm.vcf.gz");
    // Missing sample names are no reason to refuse the input: the run has to succeed and report
    // the problem in a warning.
    ASSERT_EQ(driver("-r " + kHapD1Ref + " -i " + bam + " --interval " + bed + " --algo Haplotyper " + out, &err), 0)
        << err;
    EXPECT_NE(err.find("has no SM tag"), std::string::npos) << err;
    // With the reads dropped nothing is left to call, and outside gvcf mode no reference blocks
    // fill the file, so it holds a header and no records.
    EXPECT_EQ(peer("bcftools view -H " + out, true), "");
}

}  // namespace
