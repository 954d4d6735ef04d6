// VariantEvaluator runs of the driver on call sets made from the shared
// data, compared with bcftools stats on the same files.

#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PeerCalls.h"
#include "TestUtil.h"

using testutil::TempDir;

namespace {

// The paths below are built from this string, so it must stay above them: objects at namespace
// scope in one file are initialised in the order of their definition.
const std::string kPeerData = QUANDREL_SHARED_DATA;
const std::string kRef = kPeerData + "/ref/ref.fa.gz";
const std::string kTruth = kPeerData + "/D1/truth.vcf.gz";
const std::string kKnown = kPeerData + "/D1/known_sites.vcf.gz";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

// Call sets and their biallelic subsets, made once per build tree:
// d1 (one sample) and ds1 (normal and tumour called together).
const std::string& peerDir() {
    // The static runs the lambda once per process. A failure to make the files is therefore
    // reported in the test that asks first; later tests get the same path without a new report.
    static std::string dir = [] {
        std::string error;
        const std::string d = testutil::peerCache(
            "variant-eval-calls-v1",
            [](const std::string& out) -> std::string {
                // The call sets of the callers' suites.
                std::string error;
                const std::string d1 = peercalls::bcftoolsD1(&error);
                if (!error.empty()) return error;
                const std::string ds1 = peercalls::bcftoolsDS1(&error);
                if (!error.empty()) return error;
                int st = 0;
                // Copied so that the indexes and subsets made below lie beside the files in this
                // directory.
                testutil::run("cp " + d1 + " " + out + "/d1.vcf.gz && cp " + ds1 + " " + out + "/ds1.vcf.gz", &st);
                if (st) return "cannot copy the call sets";
                for (std::string n : {"d1", "ds1"}) {
                    const std::string f = out + "/" + n;
                    // set -e makes the status that of the first command to fail; with plain
                    // semicolons only the last would count. -m2 -M2 keeps records with exactly two
                    // alleles, REF and one ALT.
                    testutil::run("set -e; tabix -p vcf " + f + ".vcf.gz; bcftools view -m2 -M2 -Oz -o " + f +
                                      ".bi.vcf.gz " + f + ".vcf.gz; tabix -p vcf " + f + ".bi.vcf.gz",
                                  &st);
                    if (st) return "bcftools view failed on " + f;
                }
                // The truth is cut down in the same way, as it is compared site by site with the
                // biallelic calls.
                testutil::run("set -e; bcftools view -m2 -M2 -Oz -o " + out + "/truth.bi.vcf.gz " + kTruth +
                                  "; tabix -p vcf " + out + "/truth.bi.vcf.gz",
                              &st);
                return st ? "bcftools view failed on the truth" : "";
            },
            &error);
        if (!error.empty()) ADD_FAILURE() << error;
        return d;
    }();
    return dir;
}

// Lines of bcftools stats output starting with the given key, split at tabs.
std::vector<std::vector<std::string>> statsLines(const std::string& text, const std::string& key) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : testutil::lines(text)) {
        // The tab belongs to the prefix, so that the key ID would not also take the IDD lines.
        // Header lines start with # and never match.
        if (l.rfind(key + "\t", 0) != 0) continue;
        std::vector<std::string> f;
        size_t p = 0;
        // Empty fields are kept, so positions stay fixed. The key is f[0]; bcftools numbers
        // columns from 1 in its headers, so its column [4] is f[3].
        for (;;) {
            size_t q = l.find('\t', p);
            f.push_back(l.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        out.push_back(f);
    }
    return out;
}

// The SN value of a summary line ("number of SNPs:") for a file id.
long sn(const std::string& stats, const std::string& what, const std::string& id = "0") {
    // With one input the id is 0. With two, bcftools uses 0 for records only in the first file, 1
    // for those only in the second and 2 for shared ones.
    for (const auto& f : statsLines(stats, "SN"))
        if (f.size() > 3 && f[1] == id && f[2] == what) return atol(f[3].c_str());
    ADD_FAILURE() << "no SN line " << what << " for id " << id;
    // No count can be -1, so the caller's comparison fails as well.
    return -1;
}

// Report rows of one table keyed by "comp/eval/novelty", as column maps.
typedef std::map<std::string, std::map<std::string, std::string>> Table;
std::map<std::string, Table> parseReport(const std::string& text) {
    std::map<std::string, Table> out;
    std::vector<std::string> header;
    for (const std::string& l : testutil::lines(text)) {
        // A blank or # line ends a table; the next other line is taken as the header of a new one.
        if (l.empty() || l[0] == '#') {
            header.clear();
            continue;
        }
        std::vector<std::string> f;
        size_t p = 0;
        for (;;) {
            size_t q = l.find('\t', p);
            f.push_back(l.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        if (header.empty()) {
            header = f;
            // Enters the table even if no row follows, so that a lookup of its name still
            // succeeds.
            out[f[0]];
            continue;
        }
        // Fields 1 to 4 are comparison track, evaluation track, expression and novelty. The
        // expression is left out of the key: with "none" as its one state it tells no rows apart.
        std::string key = f[1] + "/" + f[2] + "/" + f[4];
        // This table has one row per length; without the length in the key, each would overwrite
        // the one before.
        if (f[0] == "IndelLengthHistogram") key += "/" + f[5];
        auto& row = out[f[0]][key];
        for (size_t i = 0; i < f.size() && i < header.size(); ++i) row[header[i]] = f[i];
    }
    return out;
}

// Outcome of one driver run; status is the exit code, or -1 if the process did not exit normally.
struct EvalRun {
    int status;
    std::string report;
    std::string err;
};

EvalRun evaluate(const TempDir& dir, const std::string& driverArgs, const std::string& algoArgs,
             const std::string& name = "report.txt") {
    const std::string out = dir / name;
    int st = 0;
    // The output path goes last, after the algorithm's own options. The / of TempDir binds tighter
    // than +, so the path is joined before the text is. err.txt is overwritten by the next run in
    // the same directory, which is why it is read back before returning.
    testutil::run(kDriver + " " + driverArgs + " -r " + kRef + " --algo VariantEvaluator " + algoArgs + " " + out +
                      " > /dev/null 2> " + dir / "err.txt",
                  &st);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, testutil::readFile(out), testutil::readFile(dir / "err.txt")};
}

long num(const std::string& s) {
    return atol(s.c_str());
}

} // namespace

TEST(VariantEvaluatorPeerTest, BiallelicCountsMatchBcftoolsStats) {
    const std::string& peer = peerDir();
    const std::string truth = peer + "/truth.bi.vcf.gz";
    for (std::string set : {"d1", "ds1"}) {
        SCOPED_TRACE(set);
        TempDir dir("vevalpeer");
        const std::string calls = peer + "/" + set + ".bi.vcf.gz";
        // Two comparison tracks, dbsnp and truth, give each evaluation count twice, once per
        // track.
        const EvalRun run = evaluate(dir, "-t 2", "--dbsnp " + kKnown + " --known dbsnp --name truth --comp " + truth +
                                                 " --name calls --eval " + calls);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto report = parseReport(run.report);
        const std::string stats = testutil::peer("bcftools stats -s - " + calls);

        // PSC counts the hom-ref genotypes of all records but the het and
        // hom-alt ones of SNP records only; PSI has those of indel records.
        long hets = 0, homRef = 0, homVar = 0;
        for (const auto& f : statsLines(stats, "PSC")) {
            homRef += num(f[3]);
            homVar += num(f[4]);
            hets += num(f[5]);
        }
        for (const auto& f : statsLines(stats, "PSI")) {
            // PSI lists insertions and deletions apart: heterozygous ones in f[7] and f[8],
            // homozygous ALT ones in f[9] and f[10].
            hets += num(f[7]) + num(f[8]);
            homVar += num(f[9]) + num(f[10]);
        }
        const auto tstv = statsLines(stats, "TSTV");
        ASSERT_EQ(tstv.size(), 1u);

        // Simple indels of up to 10 bases (one allele a single base, the
        // first bases equal), their length distribution from bcftools.
        const std::string simple = testutil::peer(
            "bcftools view -H " + calls +
            " | awk -F'\\t' 'length($4) != length($5) && (length($4) == 1 || length($5) == 1) && "
            "substr($4,1,1) == substr($5,1,1)' | wc -l");
        // The header is put back in front of the filtered records, since bcftools stats needs a
        // complete VCF.
        const std::string simpleStats = testutil::peer(
            "(bcftools view -h " + calls + "; bcftools view -H " + calls +
            " | awk -F'\\t' 'length($4) != length($5) && (length($4) == 1 || length($5) == 1) && "
            "substr($4,1,1) == substr($5,1,1)') | bcftools stats -");
        std::map<int, long> idd;
        long iddTotal = 0;
        for (const auto& f : statsLines(simpleStats, "IDD")) {
            const int len = atoi(f[2].c_str());
            // Longer indels must stay out of the total as well, because the report's frequencies
            // are shares of the lengths it has rows for.
            if (len < -10 || len > 10) continue;
            idd[len] += num(f[3]);
            iddTotal += num(f[3]);
        }
        // The total is the divisor below, so the test stops here if it is zero.
        ASSERT_GT(iddTotal, 0);
        EXPECT_GT(num(simple), 0);

        for (std::string comp : {"truth", "dbsnp"}) {
            SCOPED_TRACE(comp);
            // The "all" row takes in every evaluation record whatever the comparison track holds,
            // so both tracks must show the same counts.
            const auto& cv = report.at("CountVariants").at(comp + "/calls/all");
            EXPECT_EQ(num(cv.at("nSNPs")), sn(stats, "number of SNPs:"));
            EXPECT_EQ(num(cv.at("nMNPs")), sn(stats, "number of MNPs:"));
            // bcftools has a single indel count, which the evaluator splits into these three.
            EXPECT_EQ(num(cv.at("nInsertions")) + num(cv.at("nDeletions")) + num(cv.at("nComplex")),
                      sn(stats, "number of indels:"));
            EXPECT_EQ(num(cv.at("nCalledLoci")), sn(stats, "number of records:"));
            EXPECT_EQ(num(cv.at("nHets")), hets);
            EXPECT_EQ(num(cv.at("nHomRef")), homRef);
            EXPECT_EQ(num(cv.at("nHomVar")), homVar);
            const auto& titv = report.at("TiTvVariantEvaluator").at(comp + "/calls/all");
            EXPECT_EQ(titv.at("nTi"), tstv[0][2]);
            EXPECT_EQ(titv.at("nTv"), tstv[0][3]);
            for (int len = -10; len <= 10; ++len) {
                if (!len) continue;
                char want[32];
                // A length bcftools did not list is read from the map as 0 and expected as 0.00.
                // Both sides are compared as text with two decimals.
                snprintf(want, sizeof want, "%.2f", (double)idd[len] / iddTotal);
                const auto& row = report.at("IndelLengthHistogram").at(comp + "/calls/all/" + std::to_string(len));
                EXPECT_EQ(row.at("Freq"), want) << "length " << len;
            }
        }

        // Sites shared with the truth: by type at the position (-c both),
        // and with the same alleles (-c none).
        const std::string both = testutil::peer("bcftools stats -c both " + calls + " " + truth);
        const std::string exact = testutil::peer("bcftools stats -c none " + calls + " " + truth);
        const auto& co = report.at("CompOverlap").at("truth/calls/all");
        // The id 2 takes the shared records. Pairing by type at the position corresponds to
        // nVariantsAtComp, pairing by equal alleles to nConcordant, which is the stricter of the
        // two.
        EXPECT_EQ(num(co.at("nVariantsAtComp")), sn(both, "number of records:", "2"));
        EXPECT_EQ(num(co.at("nConcordant")), sn(exact, "number of records:", "2"));
        EXPECT_EQ(num(co.at("nEvalVariants")), sn(stats, "number of records:"));
    }
}

TEST(VariantEvaluatorPeerTest, MultiallelicSnpSites) {
    const std::string& peer = peerDir();
    for (std::string set : {"d1", "ds1"}) {
        SCOPED_TRACE(set);
        TempDir dir("vevalpeer");
        const std::string calls = peer + "/" + set + ".vcf.gz";
        // Uses the full call set, as the biallelic subset has no multi-allelic sites. No --name is
        // given, so the rows are found under the track name eval.
        const EvalRun run = evaluate(dir, "-t 2", "--dbsnp " + kKnown + " --eval " + calls);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto report = parseReport(run.report);
        const std::string stats = testutil::peer("bcftools stats " + calls);
        EXPECT_EQ(num(report.at("MultiallelicSummary").at("dbsnp/eval/all").at("nMultiSNPs")),
                  sn(stats, "number of multiallelic SNP sites:"));
        EXPECT_EQ(num(report.at("CountVariants").at("dbsnp/eval/all").at("nCalledLoci")),
                  sn(stats, "number of records:"));
    }
}

TEST(VariantEvaluatorPeerTest, SameReportAtAnyThreadCountAndShardShape) {
    const std::string& peer = peerDir();
    TempDir dir("vevalpeer");
    const std::string args = "--dbsnp " + kKnown + " --known dbsnp --name truth --comp " + kTruth + " --name ds1 --eval " +
                             peer + "/ds1.vcf.gz --name d1 --eval " + peer + "/d1.vcf.gz";
    const EvalRun first = evaluate(dir, "-t 1", args, "r1.txt");
    ASSERT_EQ(first.status, 0) << first.err;
    // Makes sure that the baseline has rows for the second evaluation track; two equal reports
    // without them would prove little.
    ASSERT_NE(first.report.find("CompOverlap\tdbsnp\td1\tnone\tknown"), std::string::npos);
    for (const char* opts : {"-t 2", "-t 8", "-t 8 --traverse_param 10000/1000", "-t 2 --traverse_param 1000000/1000"}) {
        const EvalRun r = evaluate(dir, opts, args, "r2.txt");
        EXPECT_EQ(r.status, 0) << opts << r.err;
        // A plain truth check prints just the options on failure, not two whole reports.
        EXPECT_TRUE(r.report == first.report) << opts;
    }
}

TEST(VariantEvaluatorPeerTest, RunErrors) {
    const std::string& peer = peerDir();
    TempDir dir("vevalpeer");
    const std::string calls = peer + "/d1.vcf.gz";
    // Contig lengths that disagree with the reference.
    const std::string bad = dir / "bad.vcf";
    testutil::writeFile(bad, "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=123>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr20_10M\t5\t.\tA\tG\t1\t.\t.\n");
    // bgzip replaces bad.vcf with bad.vcf.gz, hence the suffix added to the name from here on.
    testutil::run("bgzip -f " + bad + " && tabix -p vcf " + bad + ".gz");
    // evaluate appends its own output path after algoArgs. In the second case other.txt is thus
    // taken as the output and bad.txt becomes the extra argument.
    struct Case {
        std::string driverArgs, algoArgs, message;
    } cases[] = {
        {"", "--dbsnp " + kKnown, "VariantEvaluator: no evaluation track"},
        {"", "--eval " + calls + " " + dir / "other.txt", "VariantEvaluator: extra argument after output"},
        {"", "--eval " + calls + " --nonsense 1", "VariantEvaluator: unknown option"},
        {"", "--eval " + calls + " --comp " + bad + ".gz",
         "VariantEvaluator: Contigs in vcf " + bad + ".gz are not compatible with reference"},
        {"--shard chr20_10M:1-1000000", "--eval " + calls, "does not support sharded traversal mode"},
    };
    for (const Case& c : cases) {
        const EvalRun r = evaluate(dir, c.driverArgs, c.algoArgs, "bad.txt");
        EXPECT_NE(r.status, 0) << c.algoArgs;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.algoArgs << "\n" << r.err;
        // The errors must be found before the output is opened, or an empty report would be left
        // behind.
        EXPECT_FALSE(testutil::exists(dir / "bad.txt")) << c.algoArgs;
    }
    // The directory does not exist, so here the options are valid and opening the output is what
    // fails.
    const EvalRun unwritable = evaluate(dir, "", "--eval " + calls, "no/such/dir/report.txt");
    EXPECT_NE(unwritable.status, 0);
    EXPECT_NE(unwritable.err.find("VariantEvaluator: failed to open output file"), std::string::npos) << unwritable.err;
    EXPECT_NE(unwritable.err.find("no/such/dir/report.txt"), std::string::npos) << unwritable.err;
    // A full device: the stream error ends the run with a non-zero status.
    int st = 0;
    // Run directly, because evaluate would put the temporary directory in front of the path.
    // /dev/full opens normally and refuses the data when it is written out, so buffered text can
    // fail as late as the close; the driver has to check that result too.
    testutil::run(kDriver + " -r " + kRef + " --algo VariantEvaluator --eval " + calls +
                      " /dev/full > /dev/null 2> " + dir / "full.err",
                  &st);
    EXPECT_NE(WEXITSTATUS(st), 0);
    EXPECT_NE(testutil::readFile(dir / "full.err").find("Failed to close file /dev/full"), std::string::npos)
        << testutil::readFile(dir / "full.err");
}
