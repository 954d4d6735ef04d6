// VarCal end to end on D1: freebayes and bcftools call sets trained against
// the sample's truth, outputs checked with the peer tools and recomputed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "TestUtil.h"
#include "algo/vqsr/VarCalTestUtil.h"

namespace {

using testutil::lines;
using testutil::peer;
using testutil::readFile;
using testutil::run;
using testutil::runDriver;
using testutil::TempDir;

// Runs VarCal through the driver on real call sets and judges the files it leaves behind.
// runVarCal builds the command line and fills a VarCalRun, whose temporary directory holds the
// outputs; sites, labels and recalRecords then read call sets, resources and recal files back into
// plain structs. Calls and recal records are paired by index, so both lists must have the same
// order and length before a comparison means anything. expectedTranches recomputes the tranche
// rows from the written scores. The later tests compare whole outputs between runs and check that
// refused runs leave nothing behind.
const std::string kData = QUANDREL_SHARED_DATA;
// Must stay below kData: variables at namespace scope in one file are initialised in the order
// they are defined.
const std::string kD1 = kData + "/D1";

// The directory is worked out on the first call and kept in a function-local static, so later
// calls only return the same string.
const std::string& inputs() { return varcaltest::d1CallSets(); }

// Class of a record as the training resources see it: 2 INDEL, 1 SNP or MNP, 0 none.
int recordClass(const std::string& ref, const std::string& alts) {
    // Bit 1 marks an allele of REF's length, bit 2 an allele of another length. REF A with ALT
    // G,AT sets both, c becomes 3, and the record is classed 2: one length change makes the whole
    // record an INDEL.
    int c = 0;
    std::stringstream s(alts);
    std::string a;
    while (std::getline(s, a, ','))
        if (!a.empty() && a != ref) c |= a.size() != ref.size() ? 2 : 1;
    return c & 2 ? 2 : c;
}

// One VCF record, not one allele: alt keeps the whole comma-separated ALT list, and cls is the
// class of that list taken together.
struct Site {
    std::string chrom;
    long pos;
    std::string ref, alt, filter;
    int cls;
};

// Keeps the file's order, which the tests rely on when they pair calls with recal records by
// index.
std::vector<Site> sites(const std::string& vcf) {
    std::vector<Site> v;
    for (const std::string& l : lines(peer("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%FILTER\\n' " + vcf))) {
        std::stringstream s(l);
        Site x;
        s >> x.chrom >> x.pos >> x.ref >> x.alt >> x.filter;
        x.cls = recordClass(x.ref, x.alt);
        v.push_back(x);
    }
    return v;
}

// Chromosome, position and class. Alleles are left out, so a call matches a resource record at the
// same place and of the same class even when their ALT bases differ.
typedef std::tuple<std::string, long, int> Key;

// Positions and classes where a resource has a passing record.
std::set<Key> labels(const std::string& vcf) {
    std::set<Key> out;
    // The "." test is needed because recordClass compares lengths only: ALT "." against a one-base
    // REF would count as class 1. Records at the same position and of the same class fall together
    // in the set.
    for (const Site& s : sites(vcf))
        if (s.cls && s.alt != "." && (s.filter == "PASS" || s.filter == "."))
            out.emplace(s.chrom, s.pos, s.cls);
    return out;
}

// One record of the recal file. lod is first taken from bcftools and then replaced by the value in
// the file's own text.
struct RecalRecord {
    std::string chrom;
    long pos;
    long end;
    double lod;
    std::string culprit;
    bool positive, negative;
};

// Reads the file twice: bcftools supplies the fields, then the raw lines supply the score at full
// written precision. The tranche check needs the second pass, since rounded scores could shift a
// printed minimum or change which calls tie with it.
std::vector<RecalRecord> recalRecords(const std::string& path) {
    std::vector<RecalRecord> v;
    for (const std::string& l :
         lines(peer("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\t%INFO/VQSLOD\\t%INFO/culprit\\t"
                    "%INFO/POSITIVE_TRAIN_SITE\\t%INFO/NEGATIVE_TRAIN_SITE\\n' " +
                    path))) {
        std::stringstream s(l);
        RecalRecord r;
        int p, n;
        s >> r.chrom >> r.pos >> r.end >> r.lod >> r.culprit >> p >> n;
        r.positive = p == 1;
        r.negative = n == 1;
        v.push_back(r);
    }
    // The scores as written (bcftools prints them in single precision).
    const std::string cat = path.size() > 3 && path.substr(path.size() - 3) == ".gz" ? "bgzip -dc " : "cat ";
    size_t i = 0;
    // With the header lines removed, the i-th line belongs to the i-th record of the first pass.
    for (const std::string& l : lines(peer(cat + path + " | grep -v '^#'"))) {
        // The leading semicolon keeps a longer key that ends in VQSLOD from matching, and means
        // the score cannot be the first INFO key. The 8 is the length of ";VQSLOD="; atof stops at
        // the next semicolon and also reads inf as infinity.
        const size_t at = l.find(";VQSLOD=");
        if (i < v.size() && at != std::string::npos) v[i].lod = atof(l.c_str() + at + 8);
        ++i;
    }
    // i keeps counting past the end of v, so extra lines are noticed here as well as missing ones.
    EXPECT_EQ(i, v.size());
    return v;
}

// Owns the temporary directory the outputs go to, so it must outlive their reading. status stays
// -1 until runVarCal has filled it in, and recal() names the default output only: a run given
// another recalName must build its own path.
struct VarCalRun {
    TempDir dir{"varcal"};
    int status = -1;
    std::string err;
    std::string recal() const { return dir / "recal.vcf.gz"; }
    std::string tranches() const { return dir / "snp.tranches"; }
    std::string plot() const { return dir / "snp.plot"; }
};

// A plain C string, so callers wrap it or the other operand in std::string before joining them
// with +.
const char* kFreebayesSnp =
    "--var_type SNP --annotation DP --annotation QA --annotation MQM --annotation SAP --annotation ODDS";

// Truth sites both train the model and count towards sensitivity; the known sites are given no
// training or truth flag and serve to split calls into known and novel. The text begins with a
// space because it is appended straight after the input path.
std::string resources() {
    return " --resource " + kD1 + "/truth.vcf.gz --resource_param truth,known=false,training=true,truth=true,prior=15" +
           " --resource " + kD1 + "/known_sites.vcf.gz --resource_param known,known=true,prior=2";
}

// Asserts nothing itself: callers check status first and print err, so a failed run is reported
// with the stage's own message.
void runVarCal(VarCalRun& r, const std::string& input, const std::string& options, const std::string& driverOptions = "-t 8",
               const std::string& recalName = "recal.vcf.gz") {
    // The recal path is positional and goes last. The / that joins a directory and a name binds
    // tighter than +, so r.dir / recalName is a complete path before it is appended.
    const std::string args = driverOptions + " -r " + inputs() + "/ref.fa --algo VarCal --vcf " + input + resources() +
                             " --max_gaussians 4 --tranches_file " + r.tranches() + " --plot_file " + r.plot() + " " +
                             options + " " + r.dir / recalName;
    const auto d = runDriver(args, r.dir.path);
    r.status = d.status;
    r.err = d.err;
}

// The tranches rows computed from the recal file's scores, truth and known sites.
std::vector<std::string> expectedTranches(const std::vector<Site>& calls, const std::vector<RecalRecord>& recal,
                                          const std::set<Key>& truth, const std::set<Key>& known) {
    struct Call {
        double lod;
        bool truth, known, snp, ti;
    };
    std::vector<Call> v;
    // Relies on calls[i] and recal[i] being the same record, which the caller has asserted before
    // coming here.
    for (size_t i = 0; i < calls.size(); ++i) {
        const Site& s = calls[i];
        const Key k(s.chrom, s.pos, s.cls);
        // alt is the whole ALT list, so an MNP such as AC to GT or a two-allele call such as A to
        // G,T is not a snp here. Such calls still count as known or novel but stay out of the
        // transition and transversion counts.
        const bool snp = s.ref.size() == 1 && s.alt.size() == 1;
        const std::string pair = s.ref + s.alt;
        const bool ti = snp && (pair == "AG" || pair == "GA" || pair == "CT" || pair == "TC");
        v.push_back({recal[i].lod, truth.count(k) > 0, known.count(k) > 0, snp, ti});
    }
    // Ascending, so walking from the front gives up the worst-scored calls first.
    std::sort(v.begin(), v.end(), [](const Call& a, const Call& b) { return a.lod < b.lod; });
    int truthTotal = 0;
    for (const Call& c : v) truthTotal += c.truth;
    std::vector<std::string> rows;
    double previous = 0;
    for (double level : {90.0, 99.0, 99.9, 100.0}) {
        // The lowest index whose share of truth calls above it is missing at most 1 - level.
        int above = truthTotal;
        size_t cut = v.size();
        for (size_t i = 0; i < v.size(); ++i) {
            // above counts the truth calls from index i upwards. With 10 truth calls and level 90
            // the right side is 0.1: the left side is 0 until the lowest-scored truth call has
            // been passed, then above is 9 and the cut falls on the call right after it. At level
            // 100 the right side is 0, so the cut is index 0 and the lowest score becomes the
            // minimum.
            if (1.0 - double(above) / truthTotal >= 1.0 - level / 100.0) {
                cut = i;
                break;
            }
            above -= v[i].truth;
        }
        // Reached when there are no calls, or when there are no truth calls: 0/0 is NaN and its
        // comparison is false at each index. The level then gets no row.
        if (cut == v.size()) continue;
        const double minLod = v[cut].lod;
        int nk = 0, nn = 0, kti = 0, ktv = 0, nti = 0, ntv = 0, atTruth = 0;
        for (const Call& c : v) {
            // The test is on the score and not on the index, so calls that tie with the cut are
            // counted even if the sort put them before it.
            if (c.lod < minLod) continue;
            (c.known ? nk : nn)++;
            if (c.snp) (c.known ? (c.ti ? kti : ktv) : (c.ti ? nti : ntv))++;
            atTruth += c.truth;
        }
        char row[512];
        // A ratio without transversions is written as 0 instead of dividing by zero. The tranche
        // name spans the previous written level to this one, so the rows read 0.00to90.00,
        // 90.00to99.00, 99.00to99.90 and 99.90to100.00.
        snprintf(row, sizeof row, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTrancheSNP%.2fto%.2f,SNP,%d,%d,%.4f", level, nk, nn,
                 ktv ? double(kti) / ktv : 0.0, ntv ? double(nti) / ntv : 0.0, minLod, previous, level, truthTotal,
                 atTruth, truthTotal ? double(atTruth) / truthTotal : 0.0);
        rows.push_back(row);
        // Moves on only after a row is written, so the row after a skipped level would start from
        // the last level that has one.
        previous = level;
    }
    return rows;
}

// Compares the recal file record by record with the calls and the truth set, then recomputes the
// tranches from it, and last asks whether the scores separate truth calls from the rest.
TEST(VarCalRunTest, FreebayesSnpModelAgainstTruth) {
    VarCalRun r;
    runVarCal(r, inputs() + "/fb.vcf.gz", std::string(kFreebayesSnp) + " --partsize 200");
    ASSERT_EQ(r.status, 0) << r.err;

    // The peer tools read the recal file and its index.
    peer("bgzip -t " + r.recal(), true);
    EXPECT_EQ(lines(peer("tabix -l " + r.recal())), (std::vector<std::string>{"chr20_10M", "ecoli_MG1655"}));
    const std::string header = peer("bcftools view -h " + r.recal());
    for (const char* id : {"END", "NEGATIVE_TRAIN_SITE", "POSITIVE_TRAIN_SITE", "VQSLOD", "culprit"})
        EXPECT_NE(header.find(std::string("##INFO=<ID=") + id + ","), std::string::npos) << id;
    EXPECT_NE(header.find("##QuandrelCommandLine.VarCal=<ID=VarCal,"), std::string::npos);
    EXPECT_NE(header.find("##contig=<ID=ecoli_MG1655,length=4639675"), std::string::npos);

    std::vector<Site> calls;
    // Class 1 holds SNPs and MNPs, the calls that a run with --var_type SNP is expected to score.
    for (const Site& s : sites(inputs() + "/fb.vcf.gz"))
        if (s.cls == 1) calls.push_back(s);
    const std::vector<RecalRecord> recal = recalRecords(r.recal());
    const std::set<Key> truth = labels(kD1 + "/truth.vcf.gz"), known = labels(kD1 + "/known_sites.vcf.gz");
    // Fatal on purpose: the loops below and expectedTranches index recal by the position in calls.
    ASSERT_EQ(recal.size(), calls.size());
    std::set<std::string> culprits;
    int positives = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Site& s = calls[i];
        const RecalRecord& q = recal[i];
        ASSERT_EQ(q.chrom, s.chrom) << i;
        ASSERT_EQ(q.pos, s.pos) << i;
        // END is the last reference base, inclusive: a three-base REF at 100 ends at 102.
        EXPECT_EQ(q.end, s.pos + long(s.ref.size()) - 1) << i;
        EXPECT_EQ(q.positive, truth.count(Key(s.chrom, s.pos, 1)) > 0) << s.chrom << ":" << s.pos;
        culprits.insert(q.culprit);
        positives += q.positive;
    }
    // Without a floor, the flag comparison above could pass on a run in which neither side has a
    // positive site.
    EXPECT_GT(positives, 300);
    for (const std::string& c : culprits)
        EXPECT_TRUE(c == "DP" || c == "QA" || c == "MQM" || c == "SAP" || c == "ODDS" || c == "NULL") << c;
    // A region query through the index.
    const auto some = lines(peer("tabix " + r.recal() + " ecoli_MG1655:2100000-2150000"));
    // tabix regions are 1-based and include both ends, hence >= and <= on POS.
    EXPECT_EQ(size_t(std::count_if(calls.begin(), calls.end(),
                                   [](const Site& s) {
                                       return s.chrom == "ecoli_MG1655" && s.pos >= 2100000 && s.pos <= 2150000;
                                   })),
              some.size());

    // Tranches recomputed from the written scores.
    const auto rows = lines(readFile(r.tranches()));
    // The first three lines are the file's heading, present even when there are no calls; the rows
    // start at index 3.
    ASSERT_GE(rows.size(), 3u);
    const std::vector<std::string> want = expectedTranches(calls, recal, truth, known);
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 3, rows.end()), want);
    // No --tranche is passed, so this pins the default levels to the four used in
    // expectedTranches. It also keeps the comparison above from passing on two empty lists.
    EXPECT_EQ(want.size(), 4u);

    // The score ranks the calls at truth sites above the others.
    std::vector<double> pos, neg;
    for (size_t i = 0; i < calls.size(); ++i)
        (truth.count(Key(calls[i].chrom, calls[i].pos, 1)) ? pos : neg).push_back(recal[i].lod);
    double wins = 0;
    // The area under the ROC curve by direct pair counting: the share of (truth, other) pairs in
    // which the truth call scores higher, a tie counting half. Truth scores 3 and 1 against one
    // other score of 1 give (1 + 0.5) / 2 = 0.75. If either group were empty the result would be
    // NaN and the check below would fail.
    for (double p : pos)
        for (double n : neg) wins += p > n ? 1.0 : p == n ? 0.5 : 0.0;
    const double auc = wins / (double(pos.size()) * double(neg.size()));
    EXPECT_GE(auc, 0.9) << pos.size() << " truth calls, " << neg.size() << " others";
}

// Walks the plot file with one cursor, at, through a data block and a simulation block for each
// pair of annotations. It checks that plotted values are ones the input holds, which would fail if
// normalised values were written.
TEST(VarCalRunTest, PlotDataInTheCallsOwnUnits) {
    VarCalRun r;
    runVarCal(r, inputs() + "/fb.vcf.gz", "--annotation DP --annotation QA --annotation MQM --partsize 300");
    ASSERT_EQ(r.status, 0) << r.err;
    // Every call's (DP, QA, MQM) as printed with four decimals.
    std::map<std::string, std::set<std::string>> values;
    for (const std::string& l :
         lines(peer("bcftools query -i 'TYPE=\"snp\" || TYPE=\"mnp\"' -f '%INFO/DP\\t%INFO/QA\\t%INFO/MQM\\n' " +
                    inputs() + "/fb.vcf.gz"))) {
        std::stringstream s(l);
        const char* names[] = {"DP", "QA", "MQM"};
        for (const char* n : names) {
            std::string v;
            s >> v;
            char b[64];
            // Formatted like the plot's numbers so that the sets compare as text: 60 becomes
            // 60.0000. atof reads the leading number only, so a list such as 30,20 contributes
            // 30.0000.
            snprintf(b, sizeof b, "%.4f", atof(v.c_str()));
            values[n].insert(b);
        }
    }
    const auto rows = lines(readFile(r.plot()));
    const std::pair<int, int> pairs[] = {{0, 1}, {0, 2}, {1, 2}};
    size_t at = 0, dataLines = 0;
    for (const auto& p : pairs) {
        ASSERT_LT(at + 1, rows.size());
        char head[64];
        snprintf(head, sizeof head, "#SNP_vqsr_data_%d_%d", p.first, p.second);
        ASSERT_EQ(rows[at], head);
        std::stringstream cols(rows[at + 1]);
        std::string a, b, rest;
        // The axis names are taken from the file, not from the option order, because the stage may
        // reorder its annotations.
        std::getline(cols, a, ',');
        std::getline(cols, b, ',');
        std::getline(cols, rest);
        EXPECT_EQ(rest, "outcome,training,known");
        ASSERT_TRUE(values.count(a) && values.count(b)) << rows[at + 1];
        at += 2;
        // A data block has no stated length; it ends at the next line starting with #, and
        // dataLines adds up over the three pairs.
        for (; at < rows.size() && rows[at][0] != '#'; ++at, ++dataLines) {
            std::stringstream s(rows[at]);
            std::string x, y, outcome, training, known;
            std::getline(s, x, ',');
            std::getline(s, y, ',');
            std::getline(s, outcome, ',');
            std::getline(s, training, ',');
            std::getline(s, known, ',');
            // Each coordinate is looked up by itself. That x and y come from the same call is not
            // checked.
            EXPECT_TRUE(values[a].count(x)) << a << "=" << x;
            EXPECT_TRUE(values[b].count(y)) << b << "=" << y;
            EXPECT_TRUE(outcome == "1" || outcome == "-1");
            EXPECT_TRUE(training == "1" || training == "-1");
            EXPECT_TRUE(known == "1" || known == "-1");
        }
        snprintf(head, sizeof head, "#SNP_vqsr_simu_%d_%d", p.first, p.second);
        ASSERT_EQ(rows[at], head);
        EXPECT_EQ(rows[at + 1], a + "," + b + ",lod");
        at += 2;
        const size_t first = at;
        for (; at < rows.size() && rows[at][0] != '#'; ++at) {
            // The score is the text after the last comma.
            const double lod = atof(rows[at].substr(rows[at].rfind(',') + 1).c_str());
            EXPECT_TRUE(lod >= -4 && lod <= 4) << rows[at];
        }
        // The simulated block has a fixed size for each pair, however many calls were plotted.
        EXPECT_EQ(at - first, 3721u);
    }
    // Nothing may follow the last pair's simulation block.
    EXPECT_EQ(at, rows.size());
    EXPECT_GT(dataLines, 300u);
}

// Covers the INDEL path with annotations that some calls lack, lowered training needs, two chosen
// tranches and an uncompressed output. The single quotes in the options are for the shell: the
// stage receives q"1\2 as the filter name.
TEST(VarCalRunTest, BcftoolsIndelModelWithMissingValues) {
    VarCalRun r;
    runVarCal(r, inputs() + "/bc.vcf.gz",
              "--var_type INDEL --annotation DP --annotation MQ --annotation VDB --annotation MQBZ --annotation RPBZ "
              "--tranche 90 --tranche 100 --min_training_variants 10 --partsize 16 --ignore_input_filters 'q\"1\\2'",
              "-t 4", "recal.vcf");
    ASSERT_EQ(r.status, 0) << r.err;
    // A plain .vcf output gets an .idx index; the .tbi belongs to the compressed form.
    EXPECT_TRUE(testutil::exists(r.dir / "recal.vcf.idx"));
    EXPECT_FALSE(testutil::exists(r.dir / "recal.vcf.tbi"));
    // Quotes and backslashes of the stage's own arguments stay inside the quoted value.
    EXPECT_NE(peer("bcftools view -h " + r.dir / "recal.vcf").find(" --ignore_input_filters q\\\"1\\\\2 "),
              std::string::npos);
    std::vector<Site> calls;
    for (const Site& s : sites(inputs() + "/bc.vcf.gz"))
        if (s.cls == 2) calls.push_back(s);
    const auto recal = recalRecords(r.dir / "recal.vcf");
    const std::set<Key> truth = labels(kD1 + "/truth.vcf.gz");
    ASSERT_EQ(recal.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(recal[i].pos, calls[i].pos);
        EXPECT_EQ(recal[i].end, calls[i].pos + long(calls[i].ref.size()) - 1);
        EXPECT_EQ(recal[i].positive, truth.count(Key(calls[i].chrom, calls[i].pos, 2)) > 0) << calls[i].pos;
        // A call the bad model gives no likelihood at all scores +inf.
        EXPECT_TRUE(std::isfinite(recal[i].lod) || recal[i].lod == HUGE_VAL) << calls[i].pos;
    }
    const auto rows = lines(readFile(r.tranches()));
    // Three heading lines plus one row for each --tranche given.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_NE(rows[3].find(",VQSRTrancheINDEL0.00to90.00,INDEL,"), std::string::npos) << rows[3];
    EXPECT_NE(rows[4].find(",VQSRTrancheINDEL90.00to100.00,INDEL,"), std::string::npos) << rows[4];
}

// The count printed after "positive training data size ".
long positiveCount(const std::string& err) {
    // The 28 is the length of the searched text, so atol starts at the number itself. A log
    // without the text gives -1, which fails the comparison in the test below when the aggregated
    // run lacks it.
    const size_t at = err.find("positive training data size ");
    return at == std::string::npos ? -1 : atol(err.c_str() + at + 28);
}

// Two runs that differ only in --aggregate_data. The positive count must grow while the written
// positions stay the same; scores are not compared, since the models are trained on different
// data.
TEST(VarCalRunTest, AggregateCallsTrainButAreNotWritten) {
    VarCalRun plain, aggregated;
    runVarCal(plain, inputs() + "/fb.vcf.gz", std::string(kFreebayesSnp) + " --partsize 500");
    runVarCal(aggregated, inputs() + "/fb.vcf.gz",
              std::string(kFreebayesSnp) + " --partsize 500 --aggregate_data " + inputs() + "/bc.vcf.gz");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(aggregated.status, 0) << aggregated.err;
    // bcftools' truth SNPs join the training set...
    EXPECT_GT(positiveCount(aggregated.err), positiveCount(plain.err) + 300) << aggregated.err;
    // ...but only the input's calls are scored and written.
    const auto a = recalRecords(aggregated.recal()), p = recalRecords(plain.recal());
    ASSERT_EQ(a.size(), p.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].pos, p[i].pos);
}

// The three outputs, the command-line line aside.
std::string outputs(const VarCalRun& r) {
    // The command-line header holds the arguments, with their thread counts and temporary paths,
    // so it differs between runs that agree otherwise. The recal file is compared as decompressed
    // text, and the -- lines keep the three parts apart.
    return peer("bgzip -dc " + r.recal() + " | grep -v '^##QuandrelCommandLine'") + "\n--\n" +
           readFile(r.tranches()) + "\n--\n" + readFile(r.plot());
}

TEST(VarCalRunTest, OutputsRepeatWhateverTheThreadsAndShards) {
    // The single-threaded baseline is made anew for each part size, so compared runs differ only
    // in their driver options.
    for (const char* partsize : {"", " --partsize 100"}) {
        VarCalRun base;
        runVarCal(base, inputs() + "/fb.vcf.gz", kFreebayesSnp + std::string(partsize), "-t 1");
        ASSERT_EQ(base.status, 0) << base.err;
        const std::string want = outputs(base);
        for (const char* driver : {"-t 2", "-t 8", "-t 8 --traverse_param 1000000/1000",
                                   "-t 3 --traverse_param 10000/1000"}) {
            VarCalRun r;
            runVarCal(r, inputs() + "/fb.vcf.gz", kFreebayesSnp + std::string(partsize), driver);
            ASSERT_EQ(r.status, 0) << r.err;
            // EXPECT_TRUE on == instead of EXPECT_EQ, so that a mismatch does not print two
            // complete outputs.
            EXPECT_TRUE(outputs(r) == want) << driver << partsize;
        }
    }
    // A drawn seed is logged and repeats the run.
    VarCalRun drawn;
    runVarCal(drawn, inputs() + "/fb.vcf.gz", std::string(kFreebayesSnp) + " --srand 0");
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const size_t at = drawn.err.find("drew the seed ");
    ASSERT_NE(at, std::string::npos) << drawn.err;
    // The 14 is the length of the searched text; the seed runs from there to the end of the line
    // and is passed back unchanged as text.
    const std::string seed = drawn.err.substr(at + 14, drawn.err.find('\n', at) - at - 14);
    VarCalRun again;
    runVarCal(again, inputs() + "/fb.vcf.gz", std::string(kFreebayesSnp) + " --srand " + seed);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(outputs(again) == outputs(drawn)) << seed;
}

TEST(VarCalRunTest, RefusedRunsLeaveNoOutput) {
    TempDir work;
    // A call set whose contig lengths disagree with the reference, and one cut
    // short inside its compressed data (the index still describes the whole).
    peer("set -e; bgzip -dc " + inputs() + "/fb.vcf.gz | sed 's/length=4639675/length=4639600/' | bgzip > " +
             work / "badcontig.vcf.gz" + "; tabix -p vcf " + work / "badcontig.vcf.gz" + "; head -c 150000 " +
             inputs() + "/fb.vcf.gz > " + work / "cut.vcf.gz" + "; cp " + inputs() + "/fb.vcf.gz.tbi " +
             work / "cut.vcf.gz.tbi",
         true);
    const std::string truthRes = " --resource " + kD1 + "/truth.vcf.gz --resource_param truth,training=true,truth=true";
    // options are mostly real arguments, but a trailing NOTRANCHES or SHARD is a marker for the
    // loop below and is removed before the run.
    struct Case {
        std::string options;
        std::string message;
    } cases[] = {
        {"--resource " + kD1 + "/truth.vcf.gz" + truthRes + " --annotation DP", "--resource_param need follow --resource"},
        {truthRes + " --annotation DP --annotation QA --annotation DP", "--annotation DP duplicated"},
        {truthRes + " --annotation DP --tranche 100.5", "tranche val 100.5 is out of range"},
        {truthRes + " --annotation DP --annotation QA --annotation MQM --annotation SAP --prior_counts 4",
         "prior_counts 4 must be bigger than number of annotations 4"},
        {truthRes + " --annotation DP NOTRANCHES", "missing option --tranches_file"},
        {" --resource " + kD1 + "/truth.vcf.gz --resource_param truth --annotation DP",
         "ValCal: Failed to parse training data source truth"},
        {truthRes + " --annotation DP --annotation NOSUCH",
         "There is no training data for annotation NOSUCH for var_type SNP. Please remove NOSUCH"},
        {truthRes + " --annotation DP --vcf " + work / "badcontig.vcf.gz",
         "Contigs in vcf " + work / "badcontig.vcf.gz" + " are not compatible with reference"},
        {truthRes + " --annotation DP --vcf " + work / "cut.vcf.gz", "cut.vcf.gz: truncated file"},
        {truthRes + " --annotation DP SHARD", "does not support sharded traversal mode"},
    };
    // A new directory for each case, so a file found at the end can only come from that case's
    // run.
    for (const Case& c : cases) {
        TempDir dir;
        std::string opts = c.options;
        std::string driver = "-t 2";
        bool tranches = true;
        // erase with a position alone cuts to the end of the string, so a marker must come last in
        // its options.
        if (opts.find(" NOTRANCHES") != std::string::npos) opts.erase(opts.find(" NOTRANCHES")), tranches = false;
        if (opts.find(" SHARD") != std::string::npos)
            opts.erase(opts.find(" SHARD")), driver += " --shard chr20_10M:1-3000000";
        // Cases that bring their own --vcf must not get the default one as well.
        const std::string vcf = opts.find("--vcf") == std::string::npos ? " --vcf " + inputs() + "/fb.vcf.gz" : "";
        const std::string args = driver + " -r " + inputs() + "/ref.fa --algo VarCal" + vcf + " " + opts +
                                 (tranches ? " --tranches_file " + dir / "t.tranches" : std::string()) +
                                 " --plot_file " + dir / "p.plot" + " " + dir / "recal.vcf.gz";
        const auto d = runDriver(args, dir.path);
        EXPECT_NE(d.status, 0) << c.options;
        EXPECT_NE(d.err.find(c.message), std::string::npos) << c.options << "\n" << d.err;
        // The index is checked along with the three named outputs, since it too would make a
        // refused run look complete.
        for (const char* out : {"recal.vcf.gz", "recal.vcf.gz.tbi", "t.tranches", "p.plot"})
            EXPECT_FALSE(testutil::exists(dir / out)) << out << " left by " << c.options;
    }
}

}  // namespace
