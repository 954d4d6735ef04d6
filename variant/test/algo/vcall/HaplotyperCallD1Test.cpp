// --algo Haplotyper calling variants on the shared D1 data: accuracy against
// bcftools and freebayes, the same records and haplotype BAM over threads
// and shard sizes, the haplotype BAM against samtools and picard, and bad
// inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CallerD1.h"
#include "TestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace haplotypercalld1test {

namespace {

using d1scoring::kBed;
using d1scoring::kD1;
using d1scoring::kData;
using d1scoring::kRef;
using testutil::peer;
using testutil::run;
using testutil::shellQuote;


using d1scoring::fields;

// Both sides of a haplotype BAM comparison below go through this one helper, so the caller name is
// given to the shared extraction in one place.
std::string bamBody(const std::string& path) { return d1scoring::bamBody(path, "Haplotyper"); }

// Fixture for the plain VCF output of the caller. The base class supplies the work directory, the
// driver call and callStage; this class adds the caller's name and one shared result. Tests read
// base() and base() + ".bam" as the expected output, and use callD1 with a name of their own for
// runs that differ in options, so no run overwrites the shared files.
class HaplotyperCallD1 : public d1scoring::DriverSuite<HaplotyperCallD1> {
public:
    static constexpr const char* kDirName = "hccall";

protected:
    // Calls D1 into name (and name.bam with bamOut); the output path.
    static std::string callD1(const std::string& name, const std::string& stageArgs, const std::string& driverArgs,
                              bool bamOut = false) {
        return callStage("Haplotyper", name, stageArgs, driverArgs, bamOut);
    }
    // Default options at 8 threads over the whole genome, with the
    // haplotype BAM; made once per process.
    static const std::string& base() {
        // A function-local static runs its initialiser on the first call, whichever test that
        // comes from, so the tests need no fixed order. Later tests read the same files and must
        // not change them. The last argument asks for the BAM, which the thread and validity tests
        // expect beside the VCF.
        static const std::string path = callD1("base.vcf.gz", "", "-t 8", true);
        return path;
    }
};

TEST_F(HaplotyperCallD1, AccuracyAgainstBcftoolsAndFreebayes) {
    std::string error;
    // The returned string is the directory that holds both peers' call sets. A message in error
    // ends the test before anything is scored.
    const std::string peers = d1scoring::peers(&error);
    ASSERT_EQ(error, "");
    const d1scoring::Score ours = d1scoring::score(base(), "Haplotyper");
    const d1scoring::Score bcf = d1scoring::score(peers + "/bcftools.vcf.gz", "bcftools");
    const d1scoring::Score fb = d1scoring::score(peers + "/freebayes.vcf", "freebayes");
    printf("%s%s%s%s", d1scoring::tableHeader(), ours.table.c_str(), bcf.table.c_str(), fb.table.c_str());
    // With a peer at zero the comparisons below would hold for nearly any result, so a failed peer
    // run or scoring has to stop the test here.
    ASSERT_GT(bcf.snp.f1, 0);
    ASSERT_GT(fb.snp.f1, 0);
    ASSERT_GT(ours.all.f1, 0) << ours.table;
    // Per type at least the better peer in precision, recall and F1; over
    // all variants a better F1 than either; genotypes as concordant.
    const struct {
        // One row holds the same variant type for all three callers; a is bcftools and b is
        // freebayes.
        const char* type;
        d1scoring::Row ours, a, b;
    } rows[] = {{"SNP", ours.snp, bcf.snp, fb.snp}, {"INDEL", ours.indel, bcf.indel, fb.indel}};
    for (const auto& r : rows) {
        // The better peer is chosen anew for each measure. If the peers have precision 0.98 and
        // 0.99 but recall 0.97 and 0.95, a row needs at least 0.99 and 0.97, which is harder than
        // matching either peer as a whole.
        EXPECT_GE(r.ours.precision, std::max(r.a.precision, r.b.precision)) << r.type;
        EXPECT_GE(r.ours.recall, std::max(r.a.recall, r.b.recall)) << r.type;
        EXPECT_GE(r.ours.f1, std::max(r.a.f1, r.b.f1)) << r.type;
    }
    // A tie fails here, unlike in the rows above and in the genotype check below.
    EXPECT_GT(ours.all.f1, bcf.all.f1);
    EXPECT_GT(ours.all.f1, fb.all.f1);
    EXPECT_GE(ours.all.gt, std::max(bcf.all.gt, fb.all.gt));
}

// Checks REF against the reference, uniqueness and the index. In the index check tabix also
// returns a record that starts before the region and reaches into it, such as a deletion at
// 1549998, so awk drops starts below 1550000; the other side selects by start position from the
// full file.
TEST_F(HaplotyperCallD1, RecordsAreValidAndSortedWithoutDuplicates) {
    const std::string out = base();
    int st = 0;
    // With -c e, bcftools norm stops with an error on a REF that differs from the reference. The
    // normalised records are thrown away; stderr is captured so that a failure shows the reason.
    const std::string normErr = run("bcftools norm -c e -f " + kRef + " " + out + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << normErr;
    std::set<std::string> seen;
    std::string last;
    for (const std::string& l : testutil::lines(peer("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " + out))) {
        // The key is contig, position, REF and ALT together, so two records at one position pass
        // as long as their alleles differ. insert() reports false for a key already in the set.
        EXPECT_TRUE(seen.insert(l).second) << "duplicate " << l;
    }
    // An empty or nearly empty file would pass the duplicate check without proving anything.
    EXPECT_GT(seen.size(), 300u);
    // The index finds what the file holds.
    EXPECT_EQ(peer("tabix " + out + " chr20_10M:1550000-1560000 | awk '$2 >= 1550000'"),
              peer("bgzip -dc " + out + " | awk '$1 == \"chr20_10M\" && $2 >= 1550000 && $2 <= 1560000'"));
}

TEST_F(HaplotyperCallD1, SameRecordsOverThreadsAndShards) {
    // Both expected bodies come from the shared run at 8 threads with default shards; the runs
    // below are compared with it and not with one another.
    const std::string want = d1scoring::vcfBody(base()), wantBam = bamBody(base() + ".bam");
    const struct {
        const char* name;
        std::string driver;
    } runs[] = {
        {"t1", "-t 1"},
        {"t2", "-t 2"},
        {"shards10k", "-t 8 --traverse_param 10000/1000"},
        {"shards100k", "-t 8 --traverse_param 100000/1000"},
        {"shards1m", "-t 8 --traverse_param 1000000/1000"},
    };
    // The run's name becomes its file name, so the outputs stay apart. The stage arguments are
    // empty throughout, which leaves threads and sharding as the sole differences.
    for (const auto& r : runs) {
        const std::string out = callD1(std::string(r.name) + ".vcf.gz", "", r.driver, true);
        // Comparing inside EXPECT_TRUE keeps a mismatch to the run's name; EXPECT_EQ would print
        // both bodies in full.
        EXPECT_TRUE(d1scoring::vcfBody(out) == want) << r.name;
        EXPECT_TRUE(bamBody(out + ".bam") == wantBam) << r.name;
    }
}

TEST_F(HaplotyperCallD1, HaplotypeBamPassesSamtoolsAndPicard) {
    const std::string bam = base() + ".bam";
    int st = 0;
    // quickcheck looks at the header and the end-of-file block and does not read through the
    // records, so it finds truncation but not bad records. Those are left to the steps below.
    run("samtools quickcheck " + bam, &st);
    EXPECT_EQ(st, 0);
    // Indexing a copy leaves the shared BAM and the index beside it untouched. samtools index
    // refuses records that are out of coordinate order, so its success also shows that the BAM is
    // sorted.
    const std::string copy = dir->file("hapcopy.bam");
    run("cp " + bam + " " + copy + " && samtools index " + copy, &st);
    EXPECT_EQ(st, 0);
    // ValidateSamFile exits non-zero when it finds errors, including kinds that are accepted
    // below, so the verdict rests on the report's lines and not on st.
    const std::string report =
        run("PicardCommandLine ValidateSamFile I=" + bam + " MODE=SUMMARY IGNORE_WARNINGS=true 2>/dev/null", &st);
    // A summary row has an error type, a tab and a count, such as ERROR:MATE_NOT_FOUND and 12.
    // Keeping the first field makes the check depend on which types occur, not on how often.
    std::set<std::string> errors;
    for (const std::string& l : testutil::lines(report))
        if (l.compare(0, 6, "ERROR:") == 0) errors.insert(fields(l)[0]);
    const std::set<std::string>& allowed = d1scoring::hapBamMateErrors();
    for (const std::string& e : errors) EXPECT_TRUE(allowed.count(e)) << e << "\n" << report;

    // The program line chained to the input's last one, its command line there.
    const std::string inPG = peer("samtools view -H --no-PG " + kD1 + " | grep '^@PG' | tail -1");
    // The second field of a program line is its ID with the prefix "ID:", so dropping three
    // characters leaves the bare name. Both headers are read with --no-PG because samtools view
    // would otherwise append a program line of its own, and tail would pick that one.
    const std::string inId = fields(inPG)[1].substr(3);
    std::string pg;
    // The 27 characters compared include the tab after the ID, so a longer ID with the same
    // beginning does not match.
    for (const std::string& l : testutil::lines(peer("samtools view -H --no-PG " + bam)))
        if (l.compare(0, 27, "@PG\tID:quandrel-Haplotyper\t") == 0) pg = l;
    ASSERT_NE(pg, "");
    EXPECT_NE(pg.find("\tPP:" + inId), std::string::npos) << pg;
    EXPECT_NE(pg.find("\tCL:"), std::string::npos) << pg;
    EXPECT_NE(pg.find("--algo Haplotyper"), std::string::npos) << pg;

    // HAPLOTYPE records and realigned reads with their tags.
    const std::regex zhHap("A[0-9]+_[0-9]+_H[0-9]+"), zhRead("A[0-9]+_[0-9]+_H-?[0-9]+"),
        zr("A[0-9]+_[0-9]+_H-?[0-9]+_R[0-9]+");
    size_t haps = 0, readsSeen = 0;
    // Kept across the whole BAM, so a ZR value may not come back at any later read.
    std::set<std::string> zrSeen;
    for (const std::string& l : testutil::lines(peer("samtools view " + bam))) {
        const std::vector<std::string> f = fields(l);
        // A SAM line has 11 mandatory fields, and the fixed indexes up to 10 used below rely on
        // them. Optional tags start at index 11.
        ASSERT_GE(f.size(), 11u) << l;
        std::vector<std::string> zh, zrs;
        for (size_t i = 11; i < f.size(); ++i) {
            if (f[i].compare(0, 5, "ZH:Z:") == 0) zh.push_back(f[i].substr(5));
            if (f[i].compare(0, 5, "ZR:Z:") == 0) zrs.push_back(f[i].substr(5));
        }
        // Fatal, because zh[0] is read in both branches. Two ZH tags on one record fail just as a
        // missing one does.
        ASSERT_EQ(zh.size(), 1u) << l;
        // The read name tells the two kinds of record apart. Haplotype records have fixed flag,
        // mapping quality and base qualities and no ZR tag; reads must carry one.
        if (f[0] == "HAPLOTYPE") {
            ++haps;
            EXPECT_EQ(f[1], "64") << l;
            EXPECT_EQ(f[4], "60") << l;
            // One quality character per base of the sequence: a haplotype of 5 bases needs IIIII.
            EXPECT_EQ(f[10], std::string(f[9].size(), 'I')) << l;
            // The H number must not be negative here: A1_2_H0 passes and A1_2_H-1 fails. The
            // pattern for reads takes both.
            EXPECT_TRUE(std::regex_match(zh[0], zhHap)) << l;
            EXPECT_TRUE(zrs.empty()) << l;
        } else {
            ++readsSeen;
            EXPECT_TRUE(std::regex_match(zh[0], zhRead)) << l;
            ASSERT_EQ(zrs.size(), 1u) << l;
            EXPECT_TRUE(std::regex_match(zrs[0], zr)) << l;
            EXPECT_TRUE(zrSeen.insert(zrs[0]).second) << "ZR twice: " << l;
            // In SAM a mapping quality of 255 means that none is available, so realigned reads
            // have to stay below it.
            EXPECT_LE(std::stoi(f[4]), 254) << l;
        }
    }
    // Both kinds of record must occur in number, or the checks of one branch would never have run.
    EXPECT_GT(haps, 100u);
    EXPECT_GT(readsSeen, 1000u);
}

TEST_F(HaplotyperCallD1, GivenAllelesOfEveryKindAreHandled) {
    // A SNP that D1 carries (from the truth set), a deletion written with a
    // spanning "*", a symbolic ALT, an ALT with N and a REF-only record.
    const std::string truth = peer("bcftools view -H -r chr20_10M:1500000-1700000 -v snps " + kData +
                                   "/D1/truth.vcf.gz | head -1");
    const std::vector<std::string> t = fields(truth);
    // The record is used up to its ALT column, index 4. An empty answer from the truth set stops
    // the test here and not at a bad index.
    ASSERT_GE(t.size(), 5u);
    const long p = std::stol(t[1]);
    // Hides the fixture's base() within this test. faidx prints a header line and then the
    // sequence, so the last line's first character is the reference base at pos.
    auto base = [](long pos) {
        const std::string s = peer("samtools faidx " + kRef + " chr20_10M:" + std::to_string(pos) + "-" +
                                   std::to_string(pos) + " | tail -1");
        return s.substr(0, 1);
    };
    const std::string vcf = dir->file("given.vcf");
    std::string text = "##fileformat=VCFv4.2\n";
    // The caller refuses given files whose contigs do not fit the reference, so the contig lines
    // are taken over from the truth set.
    for (const std::string& l : testutil::lines(peer("bcftools view -h " + kData + "/D1/truth.vcf.gz | grep '^##contig'")))
        text += l + "\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    text += "chr20_10M\t" + t[1] + "\t.\t" + t[3] + "\t" + t[4] + "\t.\t.\t.\n";
    // The records lie 20 bases apart, so a call can be traced to its given record by position
    // alone.
    text += "chr20_10M\t" + std::to_string(p + 20) + "\t.\t" + base(p + 20) + "\t*\t.\t.\t.\n";
    text += "chr20_10M\t" + std::to_string(p + 40) + "\t.\t" + base(p + 40) + "\t<DEL>\t.\t.\t.\n";
    text += "chr20_10M\t" + std::to_string(p + 60) + "\t.\t" + base(p + 60) + "\tN\t.\t.\t.\n";
    text += "chr20_10M\t" + std::to_string(p + 80) + "\t.\t" + base(p + 80) + "\t.\t.\t.\t.\n";
    testutil::writeFile(vcf, text);
    int st = 0;
    // bgzip replaces given.vcf with given.vcf.gz, and -f overwrites one left from before. tabix
    // needs ascending positions, which the order of the lines above provides.
    run("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz", &st);
    ASSERT_EQ(st, 0);
    const std::string bed = dir->file("given.bed");
    // BED starts count from 0 and ends are exclusive, so this covers positions p - 499 to p + 500
    // and with them all five records.
    testutil::writeFile(bed, "chr20_10M\t" + std::to_string(p - 500) + "\t" + std::to_string(p + 500) + "\n");
    const std::string out = callD1("given_calls.vcf.gz", "--given " + vcf + ".gz", "-t 2 --interval " + bed);
    const std::string recs = peer("bcftools query -f '%POS\\t%REF\\t%ALT\\n' " + out, true);
    // The SNP must come back with the same alleles. The newline in the pattern keeps a longer ALT
    // that merely starts with the same base from matching.
    EXPECT_NE(recs.find(t[1] + "\t" + t[3] + "\t" + t[4] + "\n"), std::string::npos) << recs;
    for (const std::string& l : testutil::lines(recs)) {
        // stol stops at the tab after the position, so the line needs no splitting. The other four
        // records may be missing from the output, but a call elsewhere fails.
        const long pos = std::stol(l);
        EXPECT_TRUE(pos == p || pos == p + 20 || pos == p + 40 || pos == p + 60 || pos == p + 80) << l;
    }
}

// Given records make regions where the reads show nothing, only PASS or "."
// records count, and a region without a usable record is not called; the
// same records when a shard seam cuts a given region.
TEST_F(HaplotyperCallD1, GivenRecordsChooseTheRegionsCalled) {
    auto base = [](long pos) {
        return peer("samtools faidx " + kRef + " chr20_10M:" + std::to_string(pos) + "-" + std::to_string(pos) +
                    " | tail -1")
            .substr(0, 1);
    };
    // Gives an ALT that differs from REF: A becomes C, while C, G and T become A.
    auto other = [](const std::string& b) { return std::string(1, b == "A" ? 'C' : 'A'); };
    // Stretches without a truth variant within 2 kb; 1660000 ends a 10 kb shard.
    for (const char* quiet : {"chr20_10M:1593000-1597000", "chr20_10M:1658000-1662000"})
        ASSERT_EQ(peer("bcftools view -H -r " + std::string(quiet) + " " + kData + "/D1/truth.vcf.gz", true), "")
            << quiet;
    // 1601466 T>G and 1604036 T>C are truth SNPs (1|1), 1607489 another one.
    ASSERT_EQ(peer("bcftools query -r chr20_10M:1601466,chr20_10M:1604036,chr20_10M:1607489 -f '%POS %REF %ALT\\n' " +
                   kData + "/D1/truth.vcf.gz"),
              "1601466 T G\n1604036 T C\n1607489 A T\n");
    const std::string vcf = dir->file("given_in_regions.vcf");
    std::string text = "##fileformat=VCFv4.2\n##FILTER=<ID=LowQual,Description=\"low\">\n";
    for (const std::string& l : testutil::lines(peer("bcftools view -h " + kData + "/D1/truth.vcf.gz | grep '^##contig'")))
        text += l + "\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Reading REF from the reference keeps these records valid whatever bases stand there.
    const std::string b1 = base(1595001), b2 = base(1660000), b3 = base(1660001);
    text += "chr20_10M\t1595001\t.\t" + b1 + "\t" + other(b1) + "\t.\tPASS\t.\n";
    text += "chr20_10M\t1601466\t.\tT\tG\t.\t.\t.\n";
    // A true SNP with a failing filter. If the filter were ignored it would be called and caught
    // by the position check at the end.
    text += "chr20_10M\t1604036\t.\tT\tC\t.\tLowQual\t.\n";
    // The last base of one 10 kb shard; the record after it is the first base of the next, so the
    // sharded run has its seam between them.
    text += "chr20_10M\t1660000\t.\t" + b2 + "\t" + other(b2) + "\t.\t.\t.\n";
    text += "chr20_10M\t1660001\t.\t" + b3 + "\t.\t.\t.\t.\n";
    testutil::writeFile(vcf, text);
    int st = 0;
    run("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz", &st);
    ASSERT_EQ(st, 0);
    const std::string bed = dir->file("regions_given.bed");
    // The target takes in 1607489, a true SNP left out of the given file, so reads alone would
    // show if they could still start a region.
    testutil::writeFile(bed, "chr20_10M\t1590000\t1665000\n");
    const std::string given = "--given " + vcf + ".gz";
    const std::string out = callD1("regions_given.vcf.gz", given, "-t 2 --interval " + bed);
    std::map<std::string, std::string> gt;
    for (const std::string& l : testutil::lines(peer("bcftools query -f '%POS\\t[%GT]\\n' " + out, true))) {
        const std::vector<std::string> f = fields(l);
        EXPECT_TRUE(gt.emplace(f[0], f[1]).second) << "twice: " << l;
    }
    // Looking up a position that was not called inserts an empty string, which fails the
    // comparison. The three keys used here are among those accepted below, so such an insertion
    // cannot cause a second failure.
    EXPECT_EQ(gt["1601466"], "1/1");
    EXPECT_EQ(gt["1595001"], "0/0");
    EXPECT_EQ(gt["1660000"], "0/0");
    for (const auto& kv : gt)
        EXPECT_TRUE(kv.first == "1595001" || kv.first == "1601466" || kv.first == "1660000" || kv.first == "1660001")
            << kv.first;
    const std::string seams = callD1("regions_given_10k.vcf.gz", given, "-t 4 --traverse_param 10000/1000 --interval " + bed);
    EXPECT_TRUE(d1scoring::vcfBody(seams) == d1scoring::vcfBody(out));
}

TEST_F(HaplotyperCallD1, BadInputsLeaveNoOutputLookingComplete) {
    const std::string cut = dir->file("cut.bam");
    // The index is copied whole, so a missing index is not what makes the run fail; the data ends
    // at 3000000 bytes.
    run("head -c 3000000 " + kD1 + " > " + cut + " && cp " + kD1 + ".bai " + cut + ".bai");
    const std::string out = dir->file("bad.vcf.gz"), hbam = dir->file("bad.hap.bam");
    std::string err;
    EXPECT_NE(driver("-t 4 -r " + kRef + " -i " + cut + " --algo Haplotyper --bam_output " + hbam + " " + out, &err), 0);
    EXPECT_NE(err.find("cut.bam"), std::string::npos) << err;
    // The indexes count too: one left behind would make an unfinished output look like a finished
    // one.
    for (const std::string& f : {out, out + ".tbi", hbam, hbam + ".bai"}) EXPECT_FALSE(testutil::exists(f)) << f;

    // The haplotype BAM on a full disk.
    haplotypeBamOnAFullDisk("Haplotyper", out);
}

}  // namespace

}  // namespace haplotypercalld1test
