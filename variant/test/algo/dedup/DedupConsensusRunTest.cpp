// Dedup in consensus mode end to end: models trained by LocusCollector
// --consensus on a UMI fixture made here, then one consensus pair per UMI
// family. The records' names, flags and tags, their bases against the true
// molecule, every source read once with 0x400 (none under --rmdup), the
// file through samtools and picard, and the same records at any thread count
// and step.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/UmiTrainingFixture.h"

namespace {

using testutil::TempDir;
using testutil::readFile;

// The consensus step needs this reference; the training runs of LocusCollector go without it.
const std::string kConsensusRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";

using umitrain::driver;

// Splits a SAM line at tabs. Empty fields in the middle are kept, so column numbers hold, but an
// empty last field is dropped.
std::vector<std::string> fields(const std::string& l) {
    std::vector<std::string> out;
    std::istringstream in(l);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

// The value of tag TG:Z or TG:i, or "" when absent.
std::string tag(const std::vector<std::string>& f, const std::string& t) {
    // Optional tags begin after the eleven mandatory SAM columns. For RX the first three
    // characters "RX:" are compared, then five are cut, so "RX:Z:ACGT" gives "ACGT".
    for (size_t i = 11; i < f.size(); ++i)
        if (f[i].compare(0, 3, t + ":") == 0) return f[i].substr(5);
    return "";
}

// Tells a missing tag from one with an empty value, which tag() returns alike as "".
bool hasTag(const std::vector<std::string>& f, const std::string& t) {
    for (size_t i = 11; i < f.size(); ++i)
        if (f[i].compare(0, 3, t + ":") == 0) return true;
    return false;
}

// The reads are simulated and the error models trained once for the whole suite, since both are
// slow next to a single check. The tests only read these shared files and write to a temporary
// directory of their own, so they can run in any order.
class ConsensusFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("dedupcons");
        umitrain::Options o;
        o.windows = 2;
        o.depth = 1500;
        fixture_ = new umitrain::Fixture(umitrain::make(dir_->path, "deep.bam", o));
        const testutil::DriverRun r = driver(
            "-t 3 -i " + fixture_->bam + " --algo LocusCollector --consensus --umi_tag RX score.txt.gz", dir_->path);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete fixture_;
        delete dir_;
    }
    static std::string score() { return dir_->path + "/score.txt.gz"; }
    // Runs Dedup in the given directory, so a plain output name lands there, and returns the log.
    // A failed run is reported with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    static std::string dedup(const std::string& threads, const std::string& extra, const std::string& out,
                             const std::string& dir) {
        const testutil::DriverRun r = driver(threads + " -r " + kConsensusRef + " -i " + fixture_->bam +
                                                 " --algo Dedup --score_info " + score() + " " + extra + " " + out,
                                             dir);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.err;
    }
    // Held by pointer so that the files are made in SetUpTestSuite and removed in
    // TearDownTestSuite, not at program start and exit.
    static TempDir* dir_;
    static umitrain::Fixture* fixture_;
};
TempDir* ConsensusFixture::dir_ = nullptr;
umitrain::Fixture* ConsensusFixture::fixture_ = nullptr;

// Splits the output by name: a record starting with "UMI-" is a consensus, any other must be an
// input read. Source reads are ticked off against the fixture's names, and consensus records are
// gathered per name and then compared with the molecule they came from.
TEST_F(ConsensusFixture, OnePairPerFamilyWithTrueBasesAndEverySourceOnce) {
    TempDir t("dedupcons_main");
    dedup("-t 3", "", "out.bam", t.path);
    EXPECT_EQ(testutil::peer("samtools quickcheck -v '" + (t / "out.bam") + "' && echo ok"), "ok\n");
    // The filter drops picard's chatter, and the closing true keeps the command's status at zero
    // when grep has no line left to print.
    const std::string v = testutil::peer("PicardCommandLine ValidateSamFile I='" + (t / "out.bam") +
                                         "' MODE=SUMMARY IGNORE_WARNINGS=true 2>&1 | grep -v '^INFO\\|^WARNING\\|^Dec\\|^\\*\\|^\\[' ; true");
    EXPECT_NE(v.find("No errors found"), std::string::npos) << v;

    // Molecules by the name of their first copy (the smallest name).
    std::map<std::string, const umitrain::Molecule*> byFirst;
    std::map<std::string, int> inputs;
    for (const auto& m : fixture_->molecules) {
        byFirst[m.copies[0].name] = &m;
        // Every input name starts at 0, so a read that never reaches the output fails the count
        // below instead of going unnoticed.
        for (const auto& c : m.copies) inputs[c.name] = 0;
    }
    std::map<std::string, std::vector<std::vector<std::string>>> records;
    size_t sources = 0, mismatches = 0, checkedBases = 0;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view '" + (t / "out.bam") + "'"))) {
        const std::vector<std::string> f = fields(l);
        ASSERT_GE(f.size(), 11u);
        const int flag = std::stoi(f[1]);
        if (f[0].compare(0, 4, "UMI-") != 0) {
            // A source read: flagged, once per end.
            EXPECT_TRUE(flag & 0x400) << l.substr(0, 80);
            // Checked before the increment, because the map's operator[] would silently add an
            // unknown name.
            ASSERT_TRUE(inputs.count(f[0])) << f[0];
            ++inputs[f[0]];
            ++sources;
            EXPECT_FALSE(tag(f, "MI").empty());
            continue;
        }
        records[f[0]].push_back(f);
    }
    // Two records per name, one for each end: 1 would be a lost read, 3 or more a read written
    // again.
    for (const auto& kv : inputs) EXPECT_EQ(kv.second, 2) << kv.first;
    size_t families = 0;
    for (const auto& kv : records) {
        const std::string& name = kv.first;
        // A consensus name is "UMI-", the MI value, a dash and the first copy's name. The MI value
        // has a dash of its own, so the split is made at the last one: "UMI-ACGTACGT-5-m3_1" has
        // its last dash at 14, giving the MI "ACGTACGT-5" and the copy "m3_1".
        const size_t dash = name.rfind('-');
        ASSERT_NE(dash, std::string::npos);
        auto it = byFirst.find(name.substr(dash + 1));
        ASSERT_TRUE(it != byFirst.end()) << name;
        const umitrain::Molecule& m = *it->second;
        ++families;
        ASSERT_EQ(kv.second.size(), 2u) << name << ": reads 150 apart give two records";
        const std::string mi = name.substr(4, dash - 4);
        for (const auto& f : kv.second) {
            const int flag = std::stoi(f[1]);
            EXPECT_EQ(tag(f, "MI"), mi);
            // The MI value must open with the molecule's UMI and a dash; what follows the dash is
            // left open here.
            EXPECT_EQ(mi.compare(0, m.umi.size() + 1, m.umi + "-"), 0) << mi;
            EXPECT_EQ(tag(f, "RX"), m.umi);
            // XZ carries the number of reads that went into the consensus, here the molecule's
            // copies.
            EXPECT_EQ(tag(f, "XZ"), std::to_string(m.copies.size()));
            EXPECT_FALSE(hasTag(f, "MD"));
            EXPECT_FALSE(hasTag(f, "NM"));
            EXPECT_EQ(flag & 0x400, 0);
            EXPECT_EQ(flag & 0x1, 0x1);
            // Bases against the truth where three or more reads cover and
            // fewer than half of them err.
            const bool first = (flag & 0x40) != 0;
            // Fixture positions are offsets into its own piece of reference, so kRegionStart is
            // added, and the SAM position is taken down by one because it counts from 1.
            const int start = first ? m.copies[0].pos1 : m.copies[0].pos2;
            EXPECT_EQ(std::stoi(f[3]) - 1, umitrain::kRegionStart + start) << name;
            EXPECT_EQ(f[5], "150M") << name;
            const std::string truth = fixture_->ref.substr((size_t)start, umitrain::kReadLen);
            for (int i = 0; i < umitrain::kReadLen && i < (int)f[9].size(); ++i) {
                // The error model weighs qualities: positions where the
                // erring reads outweigh the right ones are left out.
                int errs = 0, qRight = 0, qWrong = 0;
                // Counts the copies that err at this offset and sums the qualities on each side,
                // since a few confident errors can outweigh more numerous weak reads.
                for (const auto& c : m.copies) {
                    const bool wrong = (first ? c.seq1 : c.seq2)[(size_t)i] != truth[(size_t)i];
                    errs += wrong;
                    (wrong ? qWrong : qRight) += (first ? c.qual1 : c.qual2)[(size_t)i];
                }
                const int k = (int)m.copies.size();
                // Only positions with a clear majority are judged. With k = 3, one error passes (2
                // < 3); with k = 4, two errors do not (4 >= 4). On top of that, the right reads
                // need the larger quality sum.
                if (k < 3 || 2 * errs >= k || qWrong >= qRight) continue;
                ++checkedBases;
                // The counter moves only when the bases differ, and the first four cases are
                // printed in full. The rest still count towards the check for zero at the end.
                if (f[9][(size_t)i] != truth[(size_t)i] && ++mismatches < 5)
                    ADD_FAILURE() << name << " offset " << i << " " << f[9][(size_t)i] << " vs " << truth[(size_t)i];
            }
        }
        const int f1 = std::stoi(kv.second[0][1]), f2 = std::stoi(kv.second[1][1]);
        // With exactly two records, both bits in the union mean that one is read 1 and the other
        // read 2.
        EXPECT_EQ((f1 | f2) & 0xc0, 0xc0) << name << ": one record per end";
    }
    // A molecule without a consensus, or one whose reads were split over two groups, would shift
    // this count.
    EXPECT_EQ(families, fixture_->molecules.size());
    // Floors like this one keep the test from passing on an output so small that hardly anything
    // was compared.
    EXPECT_GT(checkedBases, 100000u);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(sources, 10000u);
}

// Without source reads the output must hold two records per molecule and nothing else.
TEST_F(ConsensusFixture, RmdupKeepsOnlyConsensusRecords) {
    TempDir t("dedupcons_rmdup");
    dedup("-t 3", "--rmdup", "out.bam", t.path);
    size_t n = 0;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view '" + (t / "out.bam") + "'"))) {
        EXPECT_EQ(l.compare(0, 4, "UMI-"), 0) << l.substr(0, 60);
        ++n;
    }
    EXPECT_EQ(n, 2 * fixture_->molecules.size());
}

// Compares digests of the records as text, in file order. samtools view leaves the header out, so
// differences in the recorded command lines do not matter, while a changed order of records does.
TEST_F(ConsensusFixture, SameRecordsAtAnyThreadCountAndStep) {
    TempDir t("dedupcons_det");
    dedup("-t 1", "", "t1.bam", t.path);
    const std::string ref = testutil::peer("samtools view '" + (t / "t1.bam") + "' | md5sum");
    const char* runs[] = {"-t 2", "-t 8", "-t 8 --traverse_param 10000/1000", "-t 8 --traverse_param 1000000/1000"};
    int i = 0;
    for (const char* r : runs) {
        const std::string out = "r" + std::to_string(++i) + ".bam";
        dedup(r, "", out, t.path);
        EXPECT_EQ(testutil::peer("samtools view '" + (t / out) + "' | md5sum"), ref) << r;
    }
    // Shard runs joined, cut inside the first window: families across the
    // cut are written once.
    const std::string cut = std::to_string(umitrain::kRegionStart + 500 + 750);
    // The first shard ends at the cut and the second starts one base later, so no position is read
    // twice or skipped. The cut lies 1250 bases into the simulated region, where reads are dense
    // enough for families to straddle it.
    const std::string shards[] = {"chr20_10M,chr20_34M,ecoli_MG1655:1-" + cut,
                                  "ecoli_MG1655:" + std::to_string(std::stoi(cut) + 1) + "-4639675,NO_COOR"};
    for (int s = 0; s < 2; ++s) dedup("-t 4 --shard " + shards[s], "", "s" + std::to_string(s) + ".bam", t.path);
    // samtools cat joins files without sorting, so the shards must be given in genome order for
    // the digest to match.
    testutil::peer("cd '" + t.path + "' && samtools cat -o joined.bam s0.bam s1.bam && echo ok");
    // Makes sure the first shard holds a real share of the reads; with an empty one the join would
    // prove nothing.
    EXPECT_GT(std::stoi(testutil::peer("samtools view -c '" + (t / "s0.bam") + "'")), 1000);
    EXPECT_EQ(testutil::peer("samtools view '" + (t / "joined.bam") + "' | md5sum"), ref) << "joined shards";
}

// Every fourth family's read 1 is soft-clipped over its first 5 bases,
// which match the reference: polishing aligns them again (a consensus base
// in the clip that differs from the reference stops the move there, one
// just past it moves the clip edge over it). Other records keep their
// alignment.
TEST_F(ConsensusFixture, PolishingAlignsClipsThatMatchTheReference) {
    TempDir t("dedupcons_polish");
    // Flag 99 is the forward read 1 and 147 its reverse mate. Clipping 5 bases moves the read's
    // start from, say, 1000 to 1005 and shortens the template from 300 to 295, so the mate's
    // record gets the new mate position and length as well. The family number comes from the name:
    // "m12_3" gives 12, and 12 % 4 is 0.
    const std::string awk =
        "awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {split($1,a,\"_\"); m=substr(a[1],2)+0; "
        "if(m%4==0 && $2==99){$4+=5; $6=\"5S145M\"; $9=295} "
        "if(m%4==0 && $2==147){$8+=5; $9=-295} print}'";
    // Moving starts by 5 can break the coordinate order, so the file is sorted again before it is
    // indexed.
    testutil::peer("samtools view -h '" + fixture_->bam + "' | " + awk + " | samtools sort -o '" + (t / "clip.bam") +
                       "' - 2>&1 && samtools index '" + (t / "clip.bam") + "'",
                   true);
    const testutil::DriverRun r = driver("-t 4 -r " + kConsensusRef + " -i " + (t / "clip.bam") +
                                             " --algo Dedup --rmdup --score_info " + score() + " out.bam",
                                         t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, const umitrain::Molecule*> byFirst;
    for (const auto& m : fixture_->molecules) byFirst[m.copies[0].name] = &m;
    size_t records = 0, clipped = 0, whole = 0;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view '" + (t / "out.bam") + "'"))) {
        const std::vector<std::string> f = fields(l);
        ++records;
        const std::string first = f[0].substr(f[0].rfind('-') + 1);
        auto it = byFirst.find(first);
        ASSERT_TRUE(it != byFirst.end()) << f[0];
        const umitrain::Copy& c = it->second->copies[0];
        const bool read1 = (std::stoi(f[1]) & 0x40) != 0;
        const int pos = std::stoi(f[3]) - 1 - umitrain::kRegionStart;
        // Reads the family number the way the awk script does: in "m12_1" the underscore is at 3,
        // so two characters from position 1 give 12.
        const int serial = std::stoi(first.substr(1, first.find('_') - 1));
        // Read 2 and the families that were not clipped must come out exactly where the fixture
        // placed them.
        if (serial % 4 != 0 || !read1) {
            EXPECT_EQ(f[5], "150M") << f[0];
            EXPECT_EQ(pos, read1 ? c.pos1 : c.pos2) << f[0];
            continue;
        }
        ++clipped;
        // The position of a clipped record is that of its first aligned base, so its distance from
        // the molecule's start is the number of bases still clipped. A distance of 3 must come
        // with the CIGAR 3S147M, and 0 with 150M.
        const int left = pos - c.pos1;
        EXPECT_EQ(f[5], left ? std::to_string(left) + "S" + std::to_string(150 - left) + "M" : "150M") << f[0];
        EXPECT_TRUE(left >= 0 && left < 150) << f[0] << " " << f[5];
        whole += left == 0;
    }
    EXPECT_EQ(records, 2 * fixture_->molecules.size());
    EXPECT_GT(clipped, 500u);
    // More than nine in ten clips must vanish completely: 91 of 100 passes, 90 of 100 does not.
    // The remainder allows for consensus errors near the clip edge.
    EXPECT_GT(whole * 10, clipped * 9) << whole << " of " << clipped;
}

TEST_F(ConsensusFixture, StatisticsAndBadInput) {
    TempDir t("dedupcons_bad");
    const std::string err = dedup("-t 4", "--debug 1", "out.bam", t.path);
    EXPECT_NE(err.find("group size histogram:"), std::string::npos) << err;
    EXPECT_NE(err.find("consensus stat: nobs "), std::string::npos) << err;
    // The batches' busy time: some work, on at most the run's 4 threads and
    // the caller's.
    long batches = 0, steps = 0;
    double busy = 0, wall = 0, threads = 0;
    const size_t at = err.find("consensus batches: ");
    ASSERT_NE(at, std::string::npos) << err;
    // All five numbers must be read, which also holds the log line to this wording up to the last
    // of them. A change in the words before a number makes the count fall short.
    ASSERT_EQ(sscanf(err.c_str() + at, "consensus batches: %ld in %ld steps, busy %lf s in %lf s of steps (%lf threads)",
                     &batches, &steps, &busy, &wall, &threads),
              5)
        << err.substr(at);
    // A step covers at least one batch, so there can never be more steps than batches.
    EXPECT_GE(batches, steps);
    EXPECT_GT(steps, 0);
    EXPECT_GT(busy, 0);
    EXPECT_GT(wall, 0);
    // Four workers and the caller make five; the extra half leaves room for timing noise.
    EXPECT_LE(threads, 5.5);
    // Without a reference: refused, no output left.
    testutil::DriverRun r =
        driver("-i " + fixture_->bam + " --algo Dedup --score_info " + score() + " noref.bam", t.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Dedup: Missing reference"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(t / "noref.bam"));
    // A reference without the reads' contig.
    testutil::peer("cd '" + t.path + "' && samtools faidx '" + kConsensusRef + "' chr20_10M > other.fa && samtools faidx other.fa "
                   "&& echo ok");
    // other.fa holds only chr20_10M while the reads lie on ecoli_MG1655, and the message must name
    // the contig that is lacking.
    r = driver("-r other.fa -i " + fixture_->bam + " --algo Dedup --score_info " + score() + " nocontig.bam", t.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("ecoli_MG1655"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(t / "nocontig.bam"));
    // The index must not be left behind either, or it could be taken for that of a finished file.
    EXPECT_FALSE(testutil::exists(t / "nocontig.bam.bai"));
}

// An indel model given as line 1 is not a base model: no consensus caller,
// the groups keep their survivors, and the log says so.
TEST_F(ConsensusFixture, ModelLineOfTheWrongClassGivesSurvivorMode) {
    TempDir t("dedupcons_class");
    // This training mode yields the second model line that the next step relies on.
    testutil::DriverRun r = driver("-t 3 -i " + fixture_->bam +
                                       " --algo LocusCollector --consensus --umi_tag RX --umi_err_model_mode 3 i.txt.gz",
                                   t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::peer("cd '" + t.path + "' && zcat i.txt.gz | grep -v '^##consensus_mod_' > body.txt && "
                   "zcat i.txt.gz | grep '^##consensus_mod_2=' | sed 's/_mod_2=/_mod_1=/' > line.txt && "
                   "test -s line.txt && (head -1 body.txt; cat line.txt; tail -n +2 body.txt) | bgzip > w.txt.gz && "
                   "tabix -p vcf w.txt.gz && echo ok");
    r = driver("-t 4 -r " + kConsensusRef + " -i " + fixture_->bam + " --algo Dedup --score_info w.txt.gz out.bam", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("consensus_mod_1 of w.txt.gz holds no base error model: no consensus, each UMI group "
                         "keeps its survivor"),
              std::string::npos)
        << r.err;
    // Leaves out reads flagged as duplicates, so what is counted is the surviving pair of each
    // group. Their names must be those of input reads, without a consensus prefix.
    size_t kept = 0, consensus = 0;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view -F 0x400 '" + (t / "out.bam") + "'"))) {
        ++kept;
        consensus += l.compare(0, 4, "UMI-") == 0 || l.compare(0, 4, "CSS-") == 0;
    }
    EXPECT_EQ(consensus, 0u);
    EXPECT_EQ(kept, 2 * fixture_->molecules.size());
}

}  // namespace

namespace {

// Families of spliced pairs: read 1 is 60M500N90M, read 2 150M past the
// skip; a family of k copies shares its UMI and start, and copies carry a
// sequencing error now and then.
struct Spliced {
    // The truth and the sizes are keyed by the first copy's name, which is the part of a consensus
    // name that leads back to its family.
    std::string bam;
    std::map<std::string, std::string> truth1, truth2;  // first copy name -> read bases
    std::map<std::string, int> sizes;
};

// Writes 40 families as SAM text with known bases, then sorts and indexes them. The fixed seed
// gives the same reads on every run.
Spliced makeSpliced(const std::string& dir) {
    Spliced s;
    const int start = 2050000;
    std::string ref;
    // The region is asked for from start + 1 because faidx counts from 1, so ref[0] is the base at
    // the 0-based position start. The last family starts at 200 + 39 * 400 = 15800 and its read 2
    // ends at 16750, well inside the 20000 bases.
    for (const std::string& l : testutil::lines(testutil::peer("samtools faidx '" + kConsensusRef + "' " +
                                                               std::string(umitrain::kContig) + ":" +
                                                               std::to_string(start + 1) + "-" +
                                                               std::to_string(start + 20000))))
        if (!l.empty() && l[0] != '>') ref += l;
    std::string sam = testutil::peer("samtools view -H '" + std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam'");
    std::mt19937 rng(11);
    for (int m = 0; m < 40; ++m) {
        const int p = 200 + m * 400;
        // Read 1 takes 60 bases, jumps the 500 skipped ones and takes 90 more from offset 560.
        // That is 150 bases of read over 650 of reference.
        const std::string t1 = ref.substr((size_t)p, 60) + ref.substr((size_t)p + 560, 90);
        // Read 2 starts 800 past read 1, beyond the 650 that read 1 spans. The template is
        // therefore 800 + 150 = 950 long, the value written in the records below.
        const int p2 = p + 800;
        const std::string t2 = ref.substr((size_t)p2, 150);
        std::string umi;
        for (int i = 0; i < 8; ++i) umi += "ACGT"[rng() % 4];
        // Three to six copies, so the single altered copy is always outvoted, and the copy number
        // stays one digit, which keeps "_1" the smallest name of the family.
        const int k = 3 + (int)(rng() % 4);
        const std::string first = "s" + std::to_string(100 + m) + "_1";
        s.truth1[first] = t1;
        s.truth2[first] = t2;
        s.sizes[first] = k;
        for (int c = 1; c <= k; ++c) {
            const std::string name = "s" + std::to_string(100 + m) + "_" + std::to_string(c);
            std::string b1 = t1, b2 = t2;
            // One error in one copy at a time: the majority holds.
            if (c == 2) b1[(size_t)(rng() % 150)] = 'N';
            const std::string q(150, 'I');
            const std::string pos1 = std::to_string(start + p + 1), pos2 = std::to_string(start + p2 + 1);
            sam += name + "\t99\t" + umitrain::kContig + "\t" + pos1 + "\t60\t60M500N90M\t=\t" + pos2 + "\t950\t" + b1 +
                   "\t" + q + "\tRG:Z:D1.L1\tRX:Z:" + umi + "\n";
            sam += name + "\t147\t" + umitrain::kContig + "\t" + pos2 + "\t60\t150M\t=\t" + pos1 + "\t-950\t" + b2 +
                   "\t" + q + "\tRG:Z:D1.L1\tRX:Z:" + umi + "\n";
        }
    }
    testutil::writeFile(dir + "/spliced.sam", sam);
    s.bam = dir + "/spliced.bam";
    testutil::peer("samtools sort -o '" + s.bam + "' '" + dir + "/spliced.sam' 2>&1 && samtools index '" + s.bam + "'",
                   true);
    return s;
}

TEST(DedupConsensusRun, SplicedFamiliesKeepTheirSkips) {
    TempDir t("dedupcons_spliced");
    const Spliced s = makeSpliced(t.path);
    testutil::DriverRun r = driver(
        "-t 4 -i " + s.bam + " --algo LocusCollector --consensus --umi_tag RX score.txt.gz", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    r = driver("-t 4 -r " + kConsensusRef + " -i " + s.bam + " --algo Dedup --score_info score.txt.gz --rmdup out.bam",
               t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t n = 0;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view '" + (t / "out.bam") + "'"))) {
        const std::vector<std::string> f = fields(l);
        // With --rmdup only consensus records may remain, so an input name here means that a
        // source read slipped through.
        ASSERT_EQ(f[0].compare(0, 4, "UMI-"), 0) << l.substr(0, 60);
        const std::string first = f[0].substr(f[0].rfind('-') + 1);
        ASSERT_TRUE(s.truth1.count(first)) << f[0];
        const int flag = std::stoi(f[1]);
        EXPECT_EQ(tag(f, "XZ"), std::to_string(s.sizes.at(first)));
        if (flag & 0x40) {
            EXPECT_EQ(f[5], "60M500N90M") << f[0];
            EXPECT_EQ(f[9], s.truth1.at(first)) << f[0];
            // BI holds one value per base of the read, so its length is 150 and must not grow with
            // the skipped reference.
            if (hasTag(f, "BI")) EXPECT_EQ(tag(f, "BI").size(), 150u);
        } else {
            EXPECT_EQ(f[5], "150M") << f[0];
            EXPECT_EQ(f[9], s.truth2.at(first)) << f[0];
        }
        ++n;
    }
    // Two records for each family: the skip must neither split a family nor add records.
    EXPECT_EQ(n, 2 * s.sizes.size());
    const std::string v = testutil::peer("PicardCommandLine ValidateSamFile I='" + (t / "out.bam") +
                                         "' MODE=SUMMARY IGNORE_WARNINGS=true 2>&1 | grep -v '^INFO\\|^WARNING\\|^Dec\\|^\\*\\|^\\[' ; true");
    EXPECT_NE(v.find("No errors found"), std::string::npos) << v;
}

}  // namespace

namespace {

// A duplex record's name and group-size tag: the strand digit of a "-D"
// suffix (-1 without one), the first read's name, and the strand counts
// (-1 when the tag has no comma).
struct DuplexRecord {
    int strand = -1;
    std::string first, xz;
    int g0 = -1, g1 = -1;
};

// Strips the strand suffix first, because the first copy's name is found at the last dash.
// "UMI-ACGT-5-m3_1-D0" gives strand 0 and then "m3_1"; without the strip the lookup would return
// "D0". An XZ of "4,2" gives the counts 4 and 2, and one without a comma leaves both at -1.
DuplexRecord duplexRecord(const std::vector<std::string>& fl) {
    DuplexRecord d;
    std::string name = fl[0];
    if (name.size() > 3 && name[name.size() - 3] == '-' && name[name.size() - 2] == 'D') {
        d.strand = name.back() - '0';
        name.resize(name.size() - 3);
    }
    d.first = name.substr(name.rfind('-') + 1);
    d.xz = tag(fl, "XZ");
    const size_t comma = d.xz.find(',');
    if (comma != std::string::npos) {
        d.g0 = std::stoi(d.xz.substr(0, comma));
        d.g1 = std::stoi(d.xz.substr(comma + 1));
    }
    return d;
}

// Duplex UMIs (ACGT...-0 / -1): a family with copies of both strands gets
// duplex records named after the group, XZ "n0,n1"; a family of one strand
// that strand's consensus named ...-D0 or ...-D1.
TEST(DedupConsensusRun, DuplexFamiliesGetDuplexRecords) {
    TempDir t("dedupcons_duplex");
    umitrain::Options o;
    o.duplex = true;
    o.windows = 2;
    const umitrain::Fixture f = umitrain::make(t.path, "duplex.bam", o);
    testutil::DriverRun r = driver(
        "-t 3 -i " + f.bam + " --algo LocusCollector --consensus --umi_tag RX --umi_err_model_mode 3 s.txt.gz", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Shared by the runs with 8 threads and with 1, so that apart from the debug log only the
    // thread count differs between the two outputs compared below.
    const std::string args = " -r " + kConsensusRef + " -i " + f.bam + " --algo Dedup --score_info s.txt.gz --rmdup ";
    r = driver("-t 8" + args + "--debug 1 d8.bam", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("duplex stat:"), std::string::npos) << r.err;
    std::map<std::string, const umitrain::Molecule*> byFirst;
    for (const auto& m : f.molecules) byFirst[m.copies[0].name] = &m;
    size_t both = 0, one = 0, merged = 0;
    std::map<int, size_t> seen;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view '" + (t / "d8.bam") + "'"))) {
        const std::vector<std::string> fl = fields(l);
        const DuplexRecord d = duplexRecord(fl);
        const int strand = d.strand, g0 = d.g0, g1 = d.g1;
        const std::string& xz = d.xz;
        auto it = byFirst.find(d.first);
        ASSERT_TRUE(it != byFirst.end()) << fl[0];
        ASSERT_GE(g0, 0) << fl[0] << " " << xz;
        // The truth for XZ: how many copies the fixture made from each strand of this molecule.
        int n[2] = {0, 0};
        for (const auto& c : it->second->copies) ++n[c.strand];
        // Families at one start whose UMIs lie within the correction
        // distance merge: such groups hold more than their molecule.
        if (g0 != n[0] || g1 != n[1]) {
            // A merged group may only have gained reads, so both counts must reach the molecule's
            // own. Its suffix is then judged by the counts in the record, not by the molecule.
            ++merged;
            EXPECT_TRUE(g0 >= n[0] && g1 >= n[1]) << fl[0] << " " << xz;
            EXPECT_EQ(strand, g0 && g1 ? -1 : (g0 ? 0 : 1)) << fl[0];
            continue;
        }
        if (n[0] && n[1]) {
            EXPECT_EQ(strand, -1) << fl[0];
            ++both;
        } else {
            EXPECT_EQ(strand, n[0] ? 0 : 1) << fl[0];
            ++one;
        }
        EXPECT_EQ(std::stoi(fl[1]) & 0x400, 0);
        // Tallies records by their end bits, so that equal totals for 0x40 and 0x80 show that
        // neither end was favoured or lost.
        ++seen[std::stoi(fl[1]) & 0xc0];
    }
    EXPECT_GT(both, 100u);
    EXPECT_GT(one, 100u);
    // Merged groups skip the exact checks, so they must stay below one percent: of 1000 exact
    // records, at most 9.
    EXPECT_LT(merged * 100, both + one) << "few merged families";
    EXPECT_EQ(seen[0x40], seen[0x80]);
    r = driver("-t 1" + args + "d1.bam", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::peer("samtools view '" + (t / "d1.bam") + "' | md5sum"),
              testutil::peer("samtools view '" + (t / "d8.bam") + "' | md5sum"));

    // The forward reads alone, their mates unmapped: single-read groups of
    // both strands (read 1 of strand 0 reads as read 2 of strand 1), one
    // record per family.
    testutil::peer("samtools view -h '" + f.bam +
                       "' | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} $2==99||$2==163{$2=$2==99?73:137;$7=\"=\";$8=$4;$9=0;print}'"
                       " | samtools view -b -o '" + (t / "se.bam") + "' - && samtools index '" + (t / "se.bam") + "'",
                   true);
    r = driver("-t 3 -r " + kConsensusRef + " -i " + (t / "se.bam") + " --algo Dedup --score_info s.txt.gz --rmdup --debug 1 se_out.bam",
               t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t hist = r.err.find("duplex stat:");
    ASSERT_NE(hist, std::string::npos) << r.err;
    std::set<std::string> families;
    size_t seBoth = 0, seOne = 0, seMerged = 0, checked = 0, differ = 0;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view '" + (t / "se_out.bam") + "'"))) {
        const std::vector<std::string> fl = fields(l);
        // The mask picks out the duplicate, unmapped and paired bits. Only paired may be set, so
        // the record is mapped, is no duplicate and still says that it came from a pair.
        EXPECT_EQ(std::stoi(fl[1]) & 0x405, 0x1) << fl[0];
        const DuplexRecord d = duplexRecord(fl);
        const int g0 = d.g0, g1 = d.g1;
        // insert reports false for a name seen before, so a second record of the same family fails
        // here.
        EXPECT_TRUE(families.insert(d.first).second) << fl[0] << ": one record per family";
        auto it = byFirst.find(d.first);
        ASSERT_TRUE(it != byFirst.end()) << fl[0];
        ASSERT_GE(g0, 0) << fl[0] << " " << d.xz;
        int n[2] = {0, 0};
        for (const auto& c : it->second->copies) ++n[c.strand];
        EXPECT_EQ(d.strand, g0 && g1 ? -1 : (g0 ? 0 : 1)) << fl[0] << " " << d.xz;
        if (g0 != n[0] || g1 != n[1]) {
            ++seMerged;
            continue;
        }
        // The conditional picks the counter itself, and the increment then applies to that one.
        ++(n[0] && n[1] ? seBoth : seOne);
        const std::string ref = f.ref.substr((size_t)it->second->copies[0].pos1, umitrain::kReadLen);
        EXPECT_EQ(fl[5], "150M") << fl[0];
        // Compares with the reference and not with the molecule's own bases, so some differences
        // are expected and the total is bounded below instead of being zero.
        for (size_t i = 0; i < ref.size() && i < fl[9].size(); ++i) differ += fl[9][i] != ref[i];
        checked += ref.size();
    }
    EXPECT_GT(seBoth, 100u);
    EXPECT_GT(seOne, 100u);
    EXPECT_LT(seMerged * 100, seBoth + seOne);
    // Molecule variants and errors of one-copy families only.
    EXPECT_LT(differ * 200, checked) << differ << " of " << checked;
    r = driver("-t 1 -r " + kConsensusRef + " -i " + (t / "se.bam") + " --algo Dedup --score_info s.txt.gz se1.bam", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // This run keeps the source reads, so the consensus records are picked by prefix. They must be
    // as many as in the --rmdup run and, by the digest after this, the same line for line.
    EXPECT_EQ(testutil::peer("samtools view '" + (t / "se1.bam") + "' | grep -c '^UMI-'"),
              std::to_string(families.size()) + "\n");
    EXPECT_EQ(testutil::peer("samtools view '" + (t / "se1.bam") + "' | grep '^UMI-' | md5sum"),
              testutil::peer("samtools view '" + (t / "se_out.bam") + "' | md5sum"));
}

}  // namespace

namespace {

// Molecules that differ from the reference (three substitutions each),
// both passes; per family, against samtools consensus (simple mode) of the
// family's reads over the molecule: wherever the peer calls a base, the
// consensus records carry it, and the true molecule where three or more
// reads cover and fewer than half of them err.
TEST(DedupConsensusRun, BasesEqualThePeerConsensusOfEachFamily) {
    TempDir t("dedupcons_peer");
    umitrain::Options o;
    o.windows = 2;
    o.depth = 1500;
    // With substitutions in every molecule, a consensus that merely copied the reference would be
    // found out.
    o.snvs = 3;
    o.seed = 17;
    const umitrain::Fixture f = umitrain::make(t.path, "snv.bam", o);
    testutil::DriverRun r =
        driver("-t 3 -i " + f.bam + " --algo LocusCollector --consensus --umi_tag RX score.txt.gz", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    r = driver("-t 3 -r " + kConsensusRef + " -i " + f.bam + " --algo Dedup --rmdup --score_info score.txt.gz out.bam", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Reference position -> base of the family's records, by first copy.
    std::map<std::string, std::map<int, char>> ours;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view '" + (t / "out.bam") + "'"))) {
        const std::vector<std::string> fl = fields(l);
        // Without clips or gaps, base i of a record lies at its start plus i, which is what the
        // map filled below depends on.
        ASSERT_EQ(fl[5], "150M") << l.substr(0, 60);
        // Both ends of a pair go into one map, keyed by 0-based genome position, so a molecule can
        // be walked without asking which read covers a base.
        std::map<int, char>& m = ours[fl[0].substr(fl[0].rfind('-') + 1)];
        const int pos = std::stoi(fl[3]) - 1;
        for (size_t i = 0; i < fl[9].size(); ++i) m[pos + (int)i] = fl[9][i];
    }
    size_t families = 0, called = 0, differ = 0, truthChecked = 0, truthDiffer = 0, snvsCalled = 0;
    std::string shown;
    for (const auto& mol : f.molecules) {
        // Smaller families have no majority to test. The cap after this bounds the run time, as
        // each family costs several samtools calls.
        if (mol.copies.size() < 3) continue;
        if (families == 40) break;
        ++families;
        std::string names;
        for (const auto& c : mol.copies) names += c.name + "\n";
        testutil::writeFile(t / "names.txt", names);
        const int a = umitrain::kRegionStart + mol.start;  // 0-based
        const std::string region = std::string(umitrain::kContig) + ":" + std::to_string(a + 1) + "-" +
                                   std::to_string(a + umitrain::kInsert);
        // Cuts out the family's reads by name and lets samtools call them alone. The option -a
        // prints uncovered positions too, so the answer has one character for each base of the
        // molecule.
        const std::string fa = testutil::peer(
            "cd '" + t.path + "' && samtools view -b -N names.txt -o fam.bam '" + f.bam +
            "' && samtools index fam.bam && samtools consensus -m simple -a --show-ins yes --show-del yes -r " +
            region + " fam.bam");
        std::string seq;
        for (const std::string& l : testutil::lines(fa))
            if (!l.empty() && l[0] != '>') seq += l;
        // Indexing by offset rests on this length: an inserted base in the peer's sequence would
        // shift everything after it.
        ASSERT_EQ(seq.size(), (size_t)umitrain::kInsert) << region;
        const std::map<int, char>& m = ours.at(mol.copies[0].name);
        for (size_t i = 0; i < seq.size(); ++i) {
            auto it = m.find(a + (int)i);
            const char c = seq[i];
            // An N or a * means that the peer has no base to compare, so such positions are passed
            // over.
            if (c != 'N' && c != '*') {
                ASSERT_TRUE(it != m.end()) << region << " offset " << i << ": no consensus base";
                ++called;
                if (it->second != c && ++differ <= 5)
                    shown += " " + region + "+" + std::to_string(i) + " " + it->second + "/" + c;
            }
            // The truth where three or more reads cover and fewer than half err.
            int cover = 0, errs = 0;
            for (const auto& cp : mol.copies) {
                // Turns the offset in the molecule into an offset in each read. If read 2 starts
                // 150 into the molecule, offset 160 is its base 10 and lies past the end of a
                // 150-base read 1, so only read 2 counts as cover.
                const int o1 = (int)i - (cp.pos1 - mol.start), o2 = (int)i - (cp.pos2 - mol.start);
                for (int e = 0; e < 2; ++e) {
                    const int off = e ? o2 : o1;
                    const std::string& s = e ? cp.seq2 : cp.seq1;
                    if (off < 0 || off >= (int)s.size()) continue;
                    ++cover;
                    errs += s[(size_t)off] != mol.truth[i];
                }
            }
            // The same majority rule as in the first test, but counted over the reads that really
            // cover the base and without weighing qualities.
            if (cover < 3 || 2 * errs >= cover || it == m.end()) continue;
            ++truthChecked;
            // Counts positions where the molecule differs from the reference and our base follows
            // the molecule. Forty families with three substitutions each offer at most 120 of
            // them, and more than 60 must be seen.
            snvsCalled += mol.truth[i] != f.ref[(size_t)mol.start + i] && it->second == mol.truth[i];
            if (it->second != mol.truth[i] && ++truthDiffer <= 5)
                shown += " truth " + region + "+" + std::to_string(i) + " " + it->second + "/" + mol.truth[i];
        }
    }
    // The loop stops at 40, so a lower number means that the fixture had too few families of three
    // or more copies.
    EXPECT_EQ(families, 40u);
    EXPECT_GT(called, 10000u);
    EXPECT_EQ(differ, 0u) << shown;
    EXPECT_GT(truthChecked, 10000u);
    EXPECT_GT(snvsCalled, 60u) << "the molecules' own bases, not the reference's";
    EXPECT_EQ(truthDiffer, 0u) << shown;
}

}  // namespace
