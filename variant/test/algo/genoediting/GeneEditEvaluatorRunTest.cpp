// GeneEditEvaluator end to end through the driver on simulated amplicons:
// pairs carrying known edits at cut sites (a 1-base insertion, 5- and
// 30-base deletions and a substitution) aligned with bwa mem, the records
// checked field by field against the simulation with bcftools; the same
// bytes at any thread count and shard size; targets on shard seams measured
// once; failures that leave no output that looks complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "TestUtil.h"

namespace {

using testutil::exists;
using testutil::lines;
using testutil::peer;
using testutil::readFile;
using testutil::runDriver;
using testutil::TempDir;

// The FASTA samtools faidx cuts the test contig from. Only simulation() reads it; the tests use
// the ref.fa written there, or a copy of that file.
const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
// One script with several uses: with ref.fa and a folder it writes the basic simulation, a third
// argument "big" or "art" selects another design, and "cigars" with a BAM prints the indels the
// alignments carry.
const std::string kScript = std::string(QUANDREL_TEST_DATA) + "/../algo/genoediting/simulate_edits.py";

// The simulation (reads, alignments, expectations), made once per build tree.
std::string simulation() {
    // Filled by peerCache when the callback below returns a message; an empty string means
    // success.
    std::string error;
    // The folder returned here is also the source for two later caches, which copy ref.fa and its
    // index files from it instead of indexing again.
    const std::string dir = testutil::peerCache(
        "geneedit-sim-v2",
        [](const std::string& d) {
            // set -e ends the script at a failing step, so st is nonzero and the callback returns
            // a message instead of an empty string.
            int st = 0;
            const std::string q = testutil::shellQuote(d);
            // Cuts 20,000 bases out as chr20_piece, simulates reads on them and aligns both
            // samples twice. The loop variable s is the sample name in the read group, which
            // --treated_sample T and --mock_sample M must match; l is its lower-case file prefix.
            // The first alignment raises the clipping penalty with -L 100,100 so that short read
            // ends stay aligned across a deletion. The second keeps bwa's default and goes to
            // tc.bam and mc.bam.
            testutil::run(
                "set -e; cd " + q + "; samtools faidx " + kRef +
                    " chr20_10M:1000001-1020000 | sed 's/^>.*/>chr20_piece/' > ref.fa; samtools faidx ref.fa; "
                    "python3 " + kScript + " ref.fa .; bwa index ref.fa 2>/dev/null; "
                    "for s in T M; do l=$(echo $s | tr TM tm); "
                    "bwa mem -t 4 -L 100,100 -R \"@RG\\tID:$s\\tSM:$s\" ref.fa ${l}_1.fq ${l}_2.fq 2>/dev/null | "
                    "samtools sort -o $l.bam - 2>/dev/null; samtools index $l.bam; "
                    // default clipping: the 30-base deletions' short ends are clipped
                    "bwa mem -t 4 -R \"@RG\\tID:$s\\tSM:$s\" ref.fa ${l}_1.fq ${l}_2.fq 2>/dev/null | "
                    "samtools sort -o ${l}c.bam - 2>/dev/null; samtools index ${l}c.bam; done",
                &st);
            return st == 0 ? std::string() : "the simulation failed";
        },
        &error);
    // EXPECT rather than ASSERT: a gtest ASSERT returns without a value, which a function
    // returning a string can't do. After a failure the caller still goes on with dir.
    EXPECT_EQ(error, "");
    return dir;
}

// Builds the driver's command line for a folder holding ref.fa, t.bam and m.bam. A suffix of "c"
// picks tc.bam and mc.bam, the alignments with default clipping. The algorithm's own options must
// come after --algo, and the output name comes last.
std::string args(const std::string& sim, const std::string& driverOptions, const std::string& algoOptions,
                 const std::string& out, const std::string& suffix = "") {
    return driverOptions + " -r " + sim + "/ref.fa -i " + sim + "/t" + suffix + ".bam -i " + sim + "/m" + suffix +
           ".bam --algo GeneEditEvaluator --treated_sample T --mock_sample M " + algoOptions + " " + out;
}

// Every output file of a run (names relative to dir) with its content.
std::map<std::string, std::string> outputs(const std::string& dir, const std::string& prefix) {
    // The pattern needs an underscore after the prefix, so the VCF and its index are not
    // collected. The prefix is cut from each key: run0_summary.txt and run1_summary.txt both
    // become _summary.txt, which lets runs with different output names be compared as maps.
    std::map<std::string, std::string> out;
    for (const std::string& f : lines(peer("cd " + dir + " && ls " + prefix + "_*", true)))
        out[f.substr(prefix.size())] = readFile(dir + "/" + f);
    return out;
}

// The VCF's text without the stage's command-line line.
std::string body(const std::string& path) {
    // The command line holds the options and the output name, which differ between the runs
    // compared, so that one header line has to go before the texts can be equal.
    return peer("bgzip -dc " + path + " | grep -v '^##QuandrelCommandLine'");
}

// 29 columns: the region, two totals, then seven counts and six percentages for each sample,
// NON_REF having a count but no percentage. Tests below address these columns by 0-based number,
// such as 12 for treatment_Insertions%, so a change of order here must be carried over to them.
// The closing newline lets the expected rows be appended directly.
const char kSummaryHeader[] =
    "region\ttotal_reads_treatment\ttotal_reads_control\ttreatment_Substitutions\ttreatment_Deletions\t"
    "treatment_Insertions\ttreatment_Indels\ttreatment_NON_REF\ttreatment_Modified_without_NON_REF\t"
    "treatment_Modified_with_NON_REF\ttreatment_Substitutions%\ttreatment_Deletions%\ttreatment_Insertions%\t"
    "treatment_Indels%\ttreatment_Modified_without_NON_REF%\ttreatment_Modified_with_NON_REF%\t"
    "control_Substitutions\tcontrol_Deletions\tcontrol_Insertions\tcontrol_Indels\tcontrol_NON_REF\t"
    "control_Modified_without_NON_REF\tcontrol_Modified_with_NON_REF\tcontrol_Substitutions%\t"
    "control_Deletions%\tcontrol_Insertions%\tcontrol_Indels%\tcontrol_Modified_without_NON_REF%\t"
    "control_Modified_with_NON_REF%\n";

// The widest check: VCF records, header lines, the summary and cut1's metric files are each
// compared with what the simulation put in.
TEST(GeneEditEvaluatorRun, SimulatedEditsAsSimulated) {
    const std::string sim = simulation();
    TempDir dir("gedit");
    // The driver runs inside dir, so the bare name "out" puts all results there.
    const auto r = runDriver(args(sim, "-t 8", "--target_list " + sim + "/targets.bed", "out"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string vcf = dir / "out.vcf.gz";
    ASSERT_TRUE(exists(vcf + ".tbi"));
    EXPECT_EQ(readFile(dir / "out_summary.txt"), kSummaryHeader + readFile(sim + "/expected_summary.tsv"));
    // Every REF is the reference's.
    peer("bcftools norm -c e -f " + sim + "/ref.fa " + vcf + " -Ou -o /dev/null", true);
    // Records field by field: POS, REF, ALT, then per sample GT, AD, DP, ReadHash.
    const std::vector<std::string> want = lines(readFile(sim + "/expected.tsv"));
    // The query prints the columns in the order of expected.tsv but without PV, which is fetched
    // from the raw text below and compared separately.
    const std::vector<std::string> got =
        lines(peer("bcftools query -f '%POS\\t%REF\\t%ALT[\\t%GT\\t%AD\\t%DP\\t%ReadHash]\\n' " + vcf));
    // PV as written (the query would reformat the number).
    const std::vector<std::string> pv = lines(peer("bgzip -dc " + vcf + " | grep -v '^#' | cut -f8"));
    // Both sizes are asserted first because the loop indexes got and pv by the row number of want.
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(pv.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        std::vector<std::string> w;
        std::string cell;
        // The added tab closes the last cell, so the loop needs no extra step after it and an
        // empty last cell is kept.
        for (char c : want[i] + "\t") {
            if (c == '\t') {
                w.push_back(cell);
                cell.clear();
            } else {
                cell += c;
            }
        }
        // POS, REF, ALT and PV, then GT, AD, DP and ReadHash for each of the two samples: 4 + 2 *
        // 4.
        ASSERT_EQ(w.size(), 12u);
        std::string expect = w[0] + "\t" + w[1] + "\t" + w[2];
        // Starts at 4 to leave out w[3], the PV column, which the query output does not have.
        for (size_t k = 4; k < w.size(); ++k) expect += "\t" + w[k];
        EXPECT_EQ(got[i], expect);
        EXPECT_EQ(pv[i], "PV=" + w[3]) << w[0];
    }
    // Each header line is searched as a substring. The last one also fixes the sample order, T
    // before M.
    const std::string header = peer("bcftools view -h " + vcf);
    for (const char* line :
         {"##ALT=<ID=NON_REF,Description=\"Represents any other possible alt allele\">",
          "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
          "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the "
          "order listed\">",
          "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">",
          "##FORMAT=<ID=ReadHash,Number=A,Type=String,Description=\"Unique IDs of reads supporting the alleles\">",
          "##INFO=<ID=PV,Number=A,Type=Float,Description=\"Fisher P-value for treat/mock samples\">",
          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tM"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    // The records carry neither GQ nor PL and no LowQual filter is applied, so the header must not
    // declare them.
    EXPECT_EQ(header.find("ID=GQ"), std::string::npos);
    EXPECT_EQ(header.find("ID=PL"), std::string::npos);
    EXPECT_EQ(header.find("FILTER=<ID=LowQual"), std::string::npos);

    // The metric files of one target against the simulation: 300 wild-type,
    // 120 insertion, 80 5-base and 60 30-base deletion and 40 substitution pairs,
    // the cut after position c, the substitution at c - 2.
    const std::string bedLine = lines(readFile(sim + "/targets.bed"))[1];
    // stoi stops at the tab after the start column. The cut lies 10 bases after the target's
    // start, so c - 10 to c + 10 covers the 21 positions reported.
    const int c = std::stoi(bedLine.substr(bedLine.find('\t') + 1)) + 10;
    // Shares among indel pairs only, 60 + 80 + 120 = 260: 60 / 260 is 23.08%, 80 / 260 is 30.77%
    // and 120 / 260 is 46.15%. The substitution does not enter the sum.
    EXPECT_EQ(readFile(dir / "out_cut1_normalized_indel_size_ratio_treatment.txt"),
              "Indel size\tNormalized ratio%\n-30\t23.08\n-5\t30.77\n1\t46.15\n");
    std::string freq =
        "POS\tSubstitutions\tInsertions\tDeletions\tIndels\tModified\tSubstitutions%\tInsertions%\tDeletions%\t"
        "Indels%\tModified%\n";
    // Builds the expected table position by position; all 600 pairs cover every position of the
    // window.
    for (int p = c - 10; p <= c + 10; ++p) {
        // The insertion is counted at one position, the base after the cut, although it takes up
        // no reference base.
        const int sub = p == c - 2 ? 40 : 0, ins = p == c + 1 ? 120 : 0;
        // Both deletions start at c + 1. The first five positions count 80 + 60 = 140, and from c
        // + 6 only the 30-base one is left, which runs past the window's end. Before the cut the
        // count is 0.
        const int del = p >= c + 1 && p <= c + 5 ? 140 : (p > c + 5 ? 60 : 0);
        // In the header's order. At c + 1 this gives 0, 120, 140, 260 and 260.
        const int v[5] = {sub, ins, del, ins + del, sub + ins + del};
        char row[256];
        int n = snprintf(row, sizeof row, "%d", p);
        // Counts first, then the same five values as percentages of the 600 pairs. n is the length
        // written so far, so each call appends and is given the space left in row.
        for (int x : v) n += snprintf(row + n, sizeof row - size_t(n), "\t%d", x);
        for (int x : v) n += snprintf(row + n, sizeof row - size_t(n), "\t%0.2f", x * 100.0 / 600);
        freq += std::string(row) + "\n";
    }
    EXPECT_EQ(readFile(dir / "out_cut1_mutations_frequency_treatment.txt"), freq);
    const std::vector<std::string> nuc = lines(readFile(dir / "out_cut1_nucleotide_frequency_treatment.txt"));
    // The header and one row for each of the 21 positions.
    ASSERT_EQ(nuc.size(), 22u);
    EXPECT_EQ(nuc[0], "POS\tNucleotide\tA\tG\tC\tT\t-\tA%\tG%\tC%\tT%\t-%");
    for (size_t i = 1; i < nuc.size(); ++i) {
        // Row 1 is position c - 10.
        const int p = c - 11 + int(i);
        int pos = 0, a = 0, g = 0, cc = 0, t = 0, del = 0;
        char ref = 0;
        // Reads the position, the reference base and the five counts; the percentage columns after
        // them are not parsed. The variables follow the header's order A, G, C, T.
        ASSERT_EQ(sscanf(nuc[i].c_str(), "%d\t%c\t%d\t%d\t%d\t%d\t%d", &pos, &ref, &a, &g, &cc, &t, &del), 7);
        EXPECT_EQ(pos, p);
        // Each pair gives one base or one deletion per position. Inserted bases are not part of
        // the sum, so it stays 600 at c + 1 too.
        EXPECT_EQ(a + g + cc + t + del, 600) << nuc[i];
        EXPECT_EQ(del, p >= c + 1 && p <= c + 5 ? 140 : (p > c + 5 ? 60 : 0)) << nuc[i];
        const int refCount = ref == 'A' ? a : ref == 'G' ? g : ref == 'C' ? cc : t;
        // The reference base keeps what no deletion or substitution takes: 560 at c - 2, 460 from
        // c + 1 to c + 5, 540 after that and 600 elsewhere.
        EXPECT_EQ(refCount, 600 - del - (p == c - 2 ? 40 : 0)) << nuc[i];
    }
    // Mutations rows: Start/End of the adjusted spans, 0-based.
    const std::vector<std::string> muts = lines(readFile(dir / "out_cut1_mutations.txt"));
    // The header and four edits in position order: the substitution, the insertion, the 5-base and
    // the 30-base deletion.
    ASSERT_EQ(muts.size(), 5u);
    const std::string contig = "chr20_piece\t";
    // The length compared is the contig, two numbers and two tabs. It is taken from the digits of
    // c, so c - 2 must have as many digits as c.
    EXPECT_EQ(muts[1].substr(0, contig.size() + 2 * std::to_string(c).size() + 2),
              contig + std::to_string(c - 2) + "\t" + std::to_string(c - 2) + "\t");
    // An insertion has "-" as Ref and the same Start and End, the base after the cut.
    EXPECT_NE(muts[2].find("\t" + std::to_string(c + 1) + "\t" + std::to_string(c + 1) + "\t-\t"), std::string::npos);
    // End is inclusive: five deleted bases run from c + 1 to c + 5.
    EXPECT_NE(muts[3].find("\t" + std::to_string(c + 1) + "\t" + std::to_string(c + 5) + "\t"), std::string::npos);
    EXPECT_EQ(muts[4].substr(muts[4].rfind('\t')), "\t-30");
    // No pair supports NON_REF here, yet the file is written, with the same header as the
    // mutations file and no rows.
    EXPECT_EQ(readFile(dir / "out_cut1_non_ref.txt"), lines(readFile(dir / "out_cut1_mutations.txt"))[0] + "\n");
}

// bwa's default clipping turns the short ends beside the 30-base deletions
// into soft clips: they support the deletion, so records and counts stay.
TEST(GeneEditEvaluatorRun, ClippedDeletionEndsCountAsTheDeletion) {
    const std::string sim = simulation();
    TempDir dir("geditclip");
    const auto r = runDriver(args(sim, "-t 4", "--target_list " + sim + "/targets.bed", "out", "c"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Makes sure the input has soft clips at all; without them the comparisons below would not
    // test clipping.
    EXPECT_NE(peer("samtools view " + sim + "/tc.bam | cut -f6 | grep -c S"), "0\n");
    // Columns 6 and 7 are T's AD and DP, 10 and 11 are M's. GT, PV and the read hashes are not
    // compared here.
    EXPECT_EQ(peer("bcftools query -f '%POS\\t%REF\\t%ALT[\\t%AD\\t%DP]\\n' " + dir / "out.vcf.gz"),
              peer("cut -f1-3,6,7,10,11 " + sim + "/expected.tsv"));
    EXPECT_EQ(readFile(dir / "out_summary.txt"), kSummaryHeader + readFile(sim + "/expected_summary.tsv"));
    // Trimming the clips changes the metrics' view only.
    const auto t = runDriver(args(sim, "-t 4", "--trim_soft_clip --target_list " + sim + "/targets.bed", "trim", "c"),
                             dir.path);
    ASSERT_EQ(t.status, 0) << t.err;
    // The two runs differ in options and output name, which body() leaves out of the comparison.
    EXPECT_EQ(body(dir / "trim.vcf.gz"), body(dir / "out.vcf.gz"));
}

// A 120-base deletion in a 400-base amplicon: bwa mem clips the reads that
// cross it (125M25S) and no aligner step spells it out. Its reads count as
// NON_REF, in the summary and the non-ref file, never as deletions; the
// 5-base deletion beside it still does.
TEST(GeneEditEvaluatorRun, ClippedLongDeletionIsNonRef) {
    const std::string sim = simulation();
    std::string error;
    // Copying ref.fa* brings the FASTA together with its samtools and bwa indexes, so only the
    // reads are made anew. The alignment keeps bwa's default clipping, which this test depends on.
    const std::string big = testutil::peerCache(
        "geneedit-big-v1",
        [&](const std::string& d) {
            int st = 0;
            testutil::run("set -e; cd " + testutil::shellQuote(d) + "; cp " + sim + "/ref.fa* .; python3 " + kScript +
                              " ref.fa . big; for s in T M; do l=$(echo $s | tr TM tm); "
                              "bwa mem -t 4 -R \"@RG\\tID:$s\\tSM:$s\" ref.fa ${l}_1.fq ${l}_2.fq 2>/dev/null | "
                              "samtools sort -o $l.bam - 2>/dev/null; samtools index $l.bam; done",
                          &st);
            return st == 0 ? std::string() : "the 120-base deletion simulation failed";
        },
        &error);
    ASSERT_EQ(error, "");
    // C++ turns each \t into a real tab, so grep matches the whole CIGAR column and not a longer
    // CIGAR that contains this text.
    EXPECT_EQ(peer("samtools view " + big + "/t.bam | grep -c '\t125M25S\t'"), "60\n");
    // grep exits with 1 when it counts nothing; "|| true" makes the expected count of 0 a
    // successful command.
    EXPECT_EQ(peer("samtools view " + big + "/t.bam | cut -f6 | grep -c 120D || true"), "0\n");
    TempDir dir("geditbig");
    const auto r = runDriver("-t 4 -r " + big + "/ref.fa -i " + big + "/t.bam -i " + big +
                                 "/m.bam --algo GeneEditEvaluator --treated_sample T --mock_sample M --target_list " +
                                 big + "/big.bed out",
                             dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "out_summary.txt"), kSummaryHeader + readFile(big + "/big_summary.tsv"));
    const std::string bedLine = lines(readFile(big + "/big.bed"))[0];
    const int c = std::stoi(bedLine.substr(bedLine.find('\t') + 1)) + 10;
    const std::string at = std::to_string(c + 1);
    const std::vector<std::string> nonRef = lines(readFile(dir / "out_big_non_ref.txt"));
    ASSERT_EQ(nonRef.size(), 2u);
    const std::string head = "chr20_piece\t" + at + "\t" + at + "\t";
    // Compares the start of the row only: the NON_REF allele is placed on the single base after
    // the cut.
    EXPECT_EQ(nonRef[1].compare(0, head.size(), head), 0) << nonRef[1];
    EXPECT_NE(nonRef[1].find("\t<NON_REF>\t"), std::string::npos) << nonRef[1];
    // The region, 580 treated reads with 60 edited, 504 control reads with 1 edited, the p-value
    // and a length difference of 0. The 60 are as many as the 125M25S records counted above.
    EXPECT_NE(nonRef[1].find("\tbig\t580\t60\t504\t1\t0.000\t0"), std::string::npos) << nonRef[1];
    // One deletion row, the 5-base one, and deletions at its five positions only.
    const std::vector<std::string> muts = lines(readFile(dir / "out_big_mutations.txt"));
    ASSERT_EQ(muts.size(), 2u);
    EXPECT_EQ(muts[1].substr(muts[1].rfind('\t')), "\t-5");
    // Skips the header by the P of POS. %*d passes over the position, and the next three numbers
    // are substitutions, insertions and deletions.
    for (const std::string& l : lines(readFile(dir / "out_big_mutations_frequency_treatment.txt"))) {
        if (l[0] == 'P') continue;
        const int p = std::stoi(l);
        int sub, ins, del;
        ASSERT_EQ(sscanf(l.c_str(), "%*d\t%d\t%d\t%d", &sub, &ins, &del), 3) << l;
        // 80 reads carry the 5-base deletion. The 60 clipped reads must add nothing, or these
        // positions would show 140.
        EXPECT_EQ(del, p >= c + 1 && p <= c + 5 ? 80 : 0) << l;
        EXPECT_EQ(sub + ins, 0) << l;
    }
    for (const std::string& l : lines(readFile(dir / "out_big_nucleotide_frequency_treatment.txt"))) {
        if (l[0] == 'P') continue;
        const int p = std::stoi(l);
        std::vector<std::string> f;
        size_t s0 = 0;
        // Splits at tabs; the text after the last tab is added once the loop ends.
        for (size_t e; (e = l.find('\t', s0)) != std::string::npos; s0 = e + 1) f.push_back(l.substr(s0, e - s0));
        f.push_back(l.substr(s0));
        ASSERT_EQ(f.size(), 12u) << l;
        // Column 6 is the "-" count, after the position, the reference base and A, G, C and T.
        EXPECT_EQ(std::stoi(f[6]), p >= c + 1 && p <= c + 5 ? 80 : 0) << l;
    }
}

// Sequencing errors and Illumina qualities: art_illumina pairs of the
// edited amplicons (treated 15:6:4:3:2, mock 500:2:1:1:1 of wild type,
// insertion, 5- and 30-base deletion, substitution), about 10,000 pairs each.
TEST(GeneEditEvaluatorRun, ArtSimulatedAmpliconCounts) {
    const std::string sim = simulation();
    std::string error;
    const std::string art = testutil::peerCache(
        "geneedit-art-v1",
        [&](const std::string& d) {
            int st = 0;
            // The -c value is the read count per amplicon sequence: 333 * 30 = 9,990 treated pairs
            // and 20 * 505 = 10,100 mock pairs, 30 and 505 being the sums of the ratios. The fixed
            // seed -rs 7 makes the same reads on each build. As in the main simulation, -L 100,100
            // keeps short ends aligned.
            testutil::run("set -e; cd " + testutil::shellQuote(d) + "; cp " + sim + "/ref.fa* .; python3 " + kScript +
                              " ref.fa . art; for s in T M; do l=$(echo $s | tr TM tm); c=$([ $s = T ] && echo 333 || echo 20); "
                              "art_illumina -ss HS25 -amp -p -na -i ${l}_amp.fa -l 150 -c $c -rs 7 -o ${l}_ > /dev/null; "
                              "bwa mem -t 4 -L 100,100 -R \"@RG\\tID:$s\\tSM:$s\" ref.fa ${l}_1.fq ${l}_2.fq 2>/dev/null | "
                              "samtools sort -o $l.bam - 2>/dev/null; samtools index $l.bam; done",
                          &st);
            return st == 0 ? std::string() : "the art simulation failed";
        },
        &error);
    ASSERT_EQ(error, "");
    TempDir dir("geditart");
    const auto r = runDriver(args(art, "-t 4", "--target_list " + art + "/art_target.bed", "out"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each simulated indel: its edited treated reads against the records
    // whose CIGAR carries it.
    std::map<std::pair<int, int>, int> edited;
    // Collects the edited treated reads by start and length difference, columns 1 and 13 of the
    // mutations file; column 9 is the count.
    for (const std::string& l : lines(readFile(dir / "out_amp_mutations.txt"))) {
        if (l[0] == '#') continue;
        std::vector<std::string> f;
        size_t s = 0;
        for (size_t e; (e = l.find('\t', s)) != std::string::npos; s = e + 1) f.push_back(l.substr(s, e - s));
        f.push_back(l.substr(s));
        ASSERT_EQ(f.size(), 14u) << l;
        // Error alleles of the same length at the same place get rows of their own.
        int& e = edited[{std::stoi(f[1]), std::stoi(f[13])}];
        // The largest count wins, so a rare allele made by a sequencing error can't replace the
        // simulated edit, whichever row comes first.
        e = std::max(e, std::stoi(f[9]));
    }
    // One line for each simulated indel: the insertion and the two deletions, with position,
    // length difference and read count.
    const std::vector<std::string> cig = lines(peer("python3 " + kScript + " cigars " + art + "/t.bam"));
    ASSERT_EQ(cig.size(), 3u);
    for (const std::string& l : cig) {
        int pos = 0, d = 0, n = 0;
        ASSERT_EQ(sscanf(l.c_str(), "%d\t%d\t%d", &pos, &d, &n), 3);
        // An indel without a row gives 0 here, which then fails the comparison.
        const int got = edited[{pos, d}];
        // Integer division: a count of 1,998 allows a difference of up to 19, and a count below
        // 100 allows none.
        EXPECT_LE(std::abs(got - n), n / 100) << l << ": " << got;
    }
    const std::vector<std::string> rows = lines(readFile(dir / "out_summary.txt"));
    ASSERT_EQ(rows.size(), 2u);
    std::vector<double> v;
    std::string cell;
    // The region name is turned into 0 by atof and keeps its place, so the indexes of v are the
    // header's column numbers.
    for (char ch : rows[1] + "\t") {
        if (ch != '\t') {
            cell += ch;
            continue;
        }
        v.push_back(atof(cell.c_str()));
        cell.clear();
    }
    ASSERT_EQ(v.size(), 29u);
    // Expected shares come from the ratios: 6 of 30 is 20% insertions, 4 + 3 of 30 is 23.3%
    // deletions, and 2 of 505 is 0.4% for each in the mock. The tolerances are in percentage
    // points and leave room for sequencing errors.
    EXPECT_NEAR(v[12], 100.0 * 6 / 30, 2) << rows[1];   // treatment_Insertions%
    EXPECT_NEAR(v[11], 100.0 * 7 / 30, 2) << rows[1];   // treatment_Deletions%
    EXPECT_NEAR(v[25], 100.0 * 2 / 505, 1) << rows[1];  // control_Insertions%
    EXPECT_NEAR(v[24], 100.0 * 2 / 505, 1) << rows[1];  // control_Deletions%
}

TEST(GeneEditEvaluatorRun, OmittedTargetFilesKeepTheSummary) {
    const std::string sim = simulation();
    TempDir dir("geditomit");
    const auto r = runDriver(args(sim, "-t 4", "--omit_target_specfic_metrics --target_list " + sim + "/targets.bed",
                                  "out"),
                             dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "out_summary.txt"), kSummaryHeader + readFile(sim + "/expected_summary.tsv"));
    // outputs() collects only names starting with "out_", so the one file expected is the summary;
    // the VCF is not counted.
    const auto files = outputs(dir.path, "out");
    EXPECT_EQ(files.size(), 1u);
    EXPECT_EQ(files.count("_summary.txt"), 1u);
}

TEST(GeneEditEvaluatorRun, UnwritableMetricFileNamed) {
    const std::string sim = simulation();
    TempDir dir("geditmetricfile");
    // A directory in the file's place makes opening it for writing fail even for root, which
    // permission bits would not.
    ASSERT_EQ(mkdir((dir / "out_cut2_mutations_frequency_treatment.txt").c_str(), 0755), 0);
    const auto r = runDriver(args(sim, "-t 2", "--target_list " + sim + "/targets.bed", "out"), dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("GeneEditEvaluator: Failed to open output file out_cut2_mutations_frequency_treatment.txt"),
              std::string::npos)
        << r.err;
    // The index marks a finished VCF, so a failed metric file must keep it from appearing.
    EXPECT_FALSE(exists(dir / "out.vcf.gz.tbi"));
}

TEST(GeneEditEvaluatorRun, SameBytesAtAnyThreadCountAndShardSize) {
    const std::string sim = simulation();
    TempDir dir("geditdet");
    const std::string targets = "--target_list " + sim + "/targets.bed";
    std::string first;
    std::map<std::string, std::string> firstFiles;
    int n = 0;
    // The first run, with one thread, is the reference for the others, which vary the thread count
    // alone and then together with the shard size.
    for (const char* opts : {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 2000/1000",
                             "-t 3 --traverse_param 10000/1000", "-t 2 --traverse_param 1000000/1000"}) {
        const std::string out = "run" + std::to_string(n++);
        const auto r = runDriver(args(sim, opts, targets, out), dir.path);
        ASSERT_EQ(r.status, 0) << opts << "\n" << r.err;
        const std::string text = body(dir / (out + ".vcf.gz"));
        // Compares the record count with the simulation, since runs that all lost the same records
        // would still equal each other.
        EXPECT_EQ(peer("bgzip -dc " + dir / (out + ".vcf.gz") + " | grep -vc '^#'"),
                  std::to_string(lines(readFile(sim + "/expected.tsv")).size()) + "\n")
            << opts;
        const auto files = outputs(dir.path, out);
        // The summary and seven metric files for each of the five targets.
        EXPECT_EQ(files.size(), 1 + 5 * 7u) << opts;
        if (first.empty()) {
            first = text;
            firstFiles = files;
        } else {
            EXPECT_EQ(text, first) << opts;
            // EXPECT_TRUE on the comparison keeps a failure from printing the contents of all
            // files.
            EXPECT_TRUE(files == firstFiles) << opts;
        }
    }
}

// Targets whose starts lie in the margins two shards share, and one wider
// than a shard: each measured by one shard only.
TEST(GeneEditEvaluatorRun, TargetsOnShardSeamsMeasuredOnce) {
    const std::string sim = simulation();
    TempDir dir("geditseam");
    std::string bed = readFile(sim + "/targets.bed");
    const std::vector<std::string> cuts = lines(bed);
    // Returns the tab-separated column k, counted from 0. The line must have at least k tabs: past
    // the last one, npos + 1 wraps to 0 and the search starts over.
    auto field = [](const std::string& l, int k) {
        size_t s = 0;
        for (int i = 0; i < k; ++i) s = l.find('\t', s) + 1;
        return l.substr(s, l.find('\t', s) - s);
    };
    // One target over two amplicons 4 kb apart: measured once the loci of
    // both are examined, across two-kilobase shards.
    bed += "chr20_piece\t" + field(cuts[2], 1) + "\t" + field(cuts[3], 2) + "\tspan23\n";
    // With shards of 2,000 bases, seamA lies across 2000, seamB across 4000 and last across 12000,
    // while wide covers 3,010 bases and crosses both 6000 and 8000.
    bed += "chr20_piece\t1990\t2010\tseamA\n"
           "chr20_piece\t3999\t4001\tseamB\n"
           "chr20_piece\t5995\t9005\twide\n"
           "chr20_piece\t11800\t12100\tlast\n";
    testutil::writeFile(dir / "targets.bed", bed);
    const auto r = runDriver(args(sim, "-t 4 --traverse_param 2000/1000", "--debug 2 --target_list targets.bed", "out"),
                             dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> seen;
    // Counts the debug lines of measured targets: after the key comes one word to skip, then the
    // target's name up to the next space. Lines without " f start=" are ignored.
    for (const std::string& l : lines(r.err)) {
        const std::string key = "GeneEditEvaluator::Engine::execRegion ";
        if (l.compare(0, key.size(), key) != 0 || l.find(" f start=") == std::string::npos) continue;
        std::string rest = l.substr(key.size());
        rest = rest.substr(rest.find(' ') + 1);
        ++seen[rest.substr(0, rest.find(' '))];
    }
    std::map<std::string, std::string> rows;
    for (const std::string& l : lines(readFile(dir / "out_summary.txt"))) {
        const std::string name = l.substr(0, l.find('\t'));
        // Checked before the row is stored, since storing a second row of the same name would hide
        // the duplicate.
        EXPECT_EQ(rows.count(name), 0u) << name;
        rows[name] = l;
    }
    for (const std::string& l : lines(bed)) {
        const std::string name = l.substr(l.rfind('\t') + 1);
        // A target missing from the log reads as 0 and fails here. The size checks after the loop
        // catch the opposite case, names that are not in the list.
        EXPECT_EQ(seen[name], 1) << name;
        EXPECT_EQ(rows.count(name), 1u) << name;
    }
    EXPECT_EQ(seen.size(), lines(bed).size());
    // One more than the targets, for the header, which is stored under "region".
    EXPECT_EQ(rows.size(), lines(bed).size() + 1);
    // The two amplicons' reads have names of their own: their counts add up.
    for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20, 21, 22})
        EXPECT_EQ(std::stoi(field(rows["span23"], k)),
                  std::stoi(field(rows["cut2"], k)) + std::stoi(field(rows["cut3"], k)))
            << k << "\n" << rows["span23"];
}

TEST(GeneEditEvaluatorRun, TruncatedInputFailsWithoutACompleteOutput) {
    const std::string sim = simulation();
    TempDir dir("gedittrunc");
    const std::string cut = dir / "cut.bam";
    const long size = long(readFile(sim + "/t.bam").size());
    // Two thirds of the file keep the header and some of the records, while the copied index still
    // describes the whole file, so the run finds the end too early only while reading.
    peer("head -c " + std::to_string(size * 2 / 3) + " " + sim + "/t.bam > " + cut + " && cp " + sim +
             "/t.bam.bai " + cut + ".bai",
         true);
    const auto r = runDriver("-t 4 -r " + sim + "/ref.fa -i " + cut + " -i " + sim +
                                 "/m.bam --algo GeneEditEvaluator --treated_sample T --mock_sample M out",
                             dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cut.bam"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "out.vcf.gz.tbi"));
    EXPECT_FALSE(exists(dir / "out.vcf.gz"));
}

// A FASTA cut short under its index: the run ends naming the contig.
TEST(GeneEditEvaluatorRun, ShortReferenceWindowIsAnError) {
    const std::string sim = simulation();
    TempDir dir("geditref");
    // The index still promises 20,000 bases, but the file ends after 12,000 bytes.
    peer("head -c 12000 " + sim + "/ref.fa > " + dir / "ref.fa" + " && cp " + sim + "/ref.fa.fai " + dir / "ref.fa.fai",
         true);
    const auto r = runDriver("-r " + dir / "ref.fa" + " -i " + sim +
                                 "/t.bam --algo GeneEditEvaluator --treated_sample T out",
                             dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("GeneEditEvaluator: failed to read the reference of chr20_piece:"), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(dir / "out.vcf.gz"));
}

TEST(GeneEditEvaluatorRun, UnwritableSummaryNamedAndNoIndexedVcf) {
    const std::string sim = simulation();
    TempDir dir("geditsum");
    // A directory where the summary file should be.
    ASSERT_EQ(mkdir((dir / "out_summary.txt").c_str(), 0755), 0);
    // No target list is given, and the summary is opened all the same, so the failure shows
    // without any target.
    const auto r = runDriver(args(sim, "-t 2", "", "out"), dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("GeneEditEvaluator: Failed to open output file out_summary.txt, Is a directory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(dir / "out.vcf.gz.tbi"));
    EXPECT_FALSE(exists(dir / "out.vcf.gz"));
}

// An output folder the user may not write (the run as an unprivileged user:
// root writes anywhere) and a small file system that fills up: the run ends
// naming the file it could not create or write, and leaves no indexed VCF.
TEST(GeneEditEvaluatorRun, UnwritableFolderAndFullDiskNamed) {
    const std::string sim = simulation();
    TempDir dir("geditnospace");
    // Lets the other user enter the temporary folder and reach locked, which can be listed but not
    // written.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0555), 0);
    int st = 0;
    // The calling shell opens err.txt before setpriv changes the user, so the messages are kept
    // although that user may not write in dir. Changing the user needs root, and the simulation
    // folder must be readable to everyone.
    testutil::run("cd " + dir.path + " && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                      std::string(QUANDREL_BUILD_DIR) + "/variant/driver " +
                      args(sim, "-t 2", "--target_list " + sim + "/targets.bed", "locked/out") + " > /dev/null 2> err.txt",
                  &st);
    const std::string err = readFile(dir / "err.txt");
    // st is a wait status, so this asks for a normal exit with an error code; death by a signal
    // does not pass.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << err;
    EXPECT_NE(err.find("GeneEditEvaluator: Failed to open output file locked/out.vcf.gz"), std::string::npos) << err;
    EXPECT_EQ(testutil::run("ls " + (dir / "locked")), "");

    ASSERT_EQ(mkdir((dir / "small").c_str(), 0755), 0);
    // 64 KB less the 40,000-byte filler leaves about 24 KB: files can be created, but writing them
    // runs out of space. Mounting needs root.
    testutil::run("mount -t tmpfs -o size=64k tmpfs " + (dir / "small"), &st);
    ASSERT_EQ(st, 0) << "a small tmpfs is needed for this test";
    testutil::run("head -c 40000 /dev/zero > " + (dir / "small/filler"));
    const auto r = runDriver(args(sim, "-t 2", "--target_list " + sim + "/targets.bed", "small/out"), dir.path);
    // Listed before the unmount, which discards the content. The unmount comes before the checks
    // so that the temporary folder can be removed afterwards.
    const std::string left = testutil::run("ls " + (dir / "small"));
    testutil::run("umount " + (dir / "small"));
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("small/out"), std::string::npos) << r.err;
    EXPECT_EQ(left.find("out.vcf.gz.tbi"), std::string::npos) << left;
}

TEST(GeneEditEvaluatorRun, OutputNamesFollowTheArgument) {
    const std::string sim = simulation();
    TempDir dir("geditnames");
    // The suffixes are added to whatever name is given: "out.vcf.gz" becomes out.vcf.gz.vcf.gz,
    // and "-" is an ordinary name, not standard output.
    for (const char* out : {"run1", "out.vcf.gz", "-"}) {
        const auto r = runDriver(args(sim, "-t 2", "", out), dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(exists(dir / (std::string(out) + ".vcf.gz"))) << out;
        EXPECT_TRUE(exists(dir / (std::string(out) + ".vcf.gz.tbi"))) << out;
        // No target list: the header alone.
        EXPECT_EQ(readFile(dir / (std::string(out) + "_summary.txt")), kSummaryHeader) << out;
    }
    // A run limited to one shard must be refused with a message naming the algorithm.
    const auto r = runDriver("-r " + sim + "/ref.fa -i " + sim + "/t.bam --shard chr20_piece:1-1000 "
                             "--algo GeneEditEvaluator --treated_sample T sharded",
                             dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Algo GeneEditEvaluator does not support sharded traversal mode"), std::string::npos) << r.err;
}

}  // namespace
