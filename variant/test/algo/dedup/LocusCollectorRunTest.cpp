// --algo LocusCollector end to end: the score-info file of D1 against a
// record set derived here from samtools text, tabix queries against our
// VCFCache, headers, determinism over threads, steps and shards, the span
// histogram of a spliced fixture, and bad inputs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "readdata/BamTestUtil.h"
#include "readdata/GenomeIndex.h"
#include "readdata/VCFCache.h"

// Apart from the file-local names of the other files of a unity batch.
namespace locuscollectorruntest {

namespace {

using testutil::TempDir;
using testutil::readFile;
using testutil::writeFile;

// Runs the collector on D1 and on small inputs made here, and compares its files with results
// worked out another way. For the records, derive rebuilds the expected lines from samtools text,
// and recordSet brings the program's output to the same form by dropping the serial.
// LocusCollectorRun makes four outputs once, and its tests read them as the reference for tabix
// queries, headers and runs with other threads, steps and shards. The spliced and the error tests
// stand alone and check messages and leftover files as well as content.
const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = kData + "/ref/ref.fa.gz";
const std::string kD1 = kData + "/D1/D1.bam";

using testutil::DriverRun;
using testutil::exists;

DriverRun driver(const std::string& args, const std::string& dir) { return testutil::runDriver(args, dir); }

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    // getline gives no field after a last separator, so it is added here: "a" and a tab split into
    // "a" and an empty field. An empty string gives no field at all.
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

// The text of a score-info file (bgzip or plain).
std::string text(const std::string& path) {
    // bgzip fails on plain text, its message is hidden, and cat then prints the file, so callers
    // need not know which form they have.
    return testutil::peer("bgzip -dc " + testutil::shellQuote(path) + " 2>/dev/null || cat " + testutil::shellQuote(path));
}

std::vector<std::string> records(const std::string& content) {
    std::vector<std::string> out;
    for (const std::string& l : testutil::lines(content))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

// A record without its serial (the fourth INFO number).
std::string withoutSerial(const std::string& line) {
    // INFO is the eighth column and reads position;score;flags;serial;cigar;name. Seven tabs and
    // three semicolons lead to the serial, so "99;3000;99;17;100M;r1" becomes
    // "99;3000;99;100M;r1". The line must be a full record.
    size_t p = line.find('\t');
    for (int k = 0; k < 6; ++k) p = line.find('\t', p + 1);
    size_t a = p + 1;
    for (int k = 0; k < 3; ++k) a = line.find(';', a) + 1;
    size_t b = line.find(';', a);
    return line.substr(0, a) + line.substr(b + 1);
}

std::multiset<std::string> recordSet(const std::string& content) {
    // A multiset, so that a record written twice does not pass for one written once.
    std::multiset<std::string> s;
    for (const std::string& l : records(content)) s.insert(withoutSerial(l));
    return s;
}

// The score-info records of a BAM derived from samtools text alone: soft
// clips always count in the five-prime position, the reduce filter keeps a
// record when any other read of the contig shares its five-prime position,
// orientation and mate contig.
std::multiset<std::string> derive(const std::string& bam, int thr, bool fixmate) {
    // Contigs are numbered in header order, and the number goes into the key.
    std::vector<std::string> contigs;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view -H " + bam)))
        if (l.rfind("@SQ\t", 0) == 0)
            for (const std::string& f : split(l, '\t'))
                if (f.rfind("SN:", 0) == 0) contigs.push_back(f.substr(3));
    auto index = [&](const std::string& n) {
        for (size_t i = 0; i < contigs.size(); ++i)
            if (contigs[i] == n) return (int)i;
        return -1;
    };
    // Whether a record stays depends on all reads with its key, so lines are collected first and
    // filtered after the walk.
    struct R {
        std::string key, line;
        bool qualifies;
    };
    std::vector<R> rs;
    std::map<std::string, int> keyCount;
    // The low half holds SAM flags, the high half the status bits set below. Both masks drop
    // secondary and supplementary reads; without fixmate unmapped and QC-failed ones go too. Bit
    // 0x20000 is status 0x2, which this derivation never sets.
    const uint32_t mask = fixmate ? 0x20900 : 0x20B04;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view " + bam))) {
        std::vector<std::string> f = split(l, '\t');
        if (f.size() < 11 || f[2] == "*") continue;  // unplaced reads are not walked
        const int flag = std::stoi(f[1]);
        // SAM text counts from 1. Both positions become 0-based, and an unset mate position of 0
        // becomes -1.
        const long pos = std::stol(f[3]) - 1, mpos = std::stol(f[7]) - 1;
        const int mapq = std::stoi(f[4]);
        const std::string& cig = f[5];
        const std::string mateName = f[6] == "=" ? f[2] : f[6];
        int head = 0, tail = 0, refLen = 0;
        std::vector<std::pair<int, char>> ops;
        // Digits build up the length until an operator closes it. A "*" leaves the list empty, so
        // the read has no clips and a reference length of 0.
        for (size_t i = 0, n = 0; cig != "*" && i < cig.size(); ++i) {
            if (isdigit((unsigned char)cig[i])) {
                n = n * 10 + (size_t)(cig[i] - '0');
                continue;
            }
            ops.emplace_back((int)n, cig[i]);
            n = 0;
        }
        for (const auto& o : ops)
            if (strchr("MDN=X", o.second)) refLen += o.first;
        // Hard clips may stand outside the soft clips, so one is stepped over at each end before
        // looking for S.
        size_t i = 0, j = ops.size();
        if (i < j && ops[i].second == 'H') ++i;
        if (j > i && ops[j - 1].second == 'H') --j;
        if (i < j && ops[i].second == 'S') head = ops[i].first;
        // The test j > i + 1 keeps a lone S from counting at both ends: 100S gives head 100 and
        // tail 0.
        if (j > i + 1 && ops[j - 1].second == 'S') tail = ops[j - 1].first;
        const bool rev = flag & 0x10;
        const long end = pos + refLen;
        // A forward read at 100 with 10S90M starts at 90. A reverse read at 100 with 90M10S ends
        // at 190, exclusive, so its five-prime base is 190 - 1 + 10 = 199.
        const long pos5 = rev ? end - 1 + tail : pos - head;
        // Two bits, own strand and mate strand, give the values 0 to 3.
        const int orient = (rev ? 1 : 0) + ((flag & 0x20) ? 2 : 0);
        // A read without a mate contig gets -1 and can never qualify, but it still takes part in
        // the key counts.
        const int mateContig = f[6] == "*" ? -1 : index(mateName);
        // Status bits as the read loader sets them (D1 has no malformed CIGARs).
        const bool mapped = !(flag & 4);
        uint32_t status = 0;
        if ((flag & 1) && mapped && !(flag & 8) && mateName != f[2]) status |= 0x1;
        if (mapq == 255) status |= 0x4;
        if (mapq == 0) status |= 0x8;
        if (cig.find('N') != std::string::npos) status |= 0x20;
        if (mapped && refLen == 0) status |= 0x40;
        // The status goes above the 16 bits of the SAM flag, which is the layout of the masks and
        // of the third INFO number.
        const uint32_t ext = status << 16 | (uint32_t)flag;
        // Only qualities of at least 15 add to the score. The string "I.#" holds 40, 13 and 2 and
        // scores 40.
        int score = 0;
        if (f[10] != "*")
            for (char q : f[10])
                if (q - 33 >= 15) score += q - 33;
        R r;
        r.key = f[2] + ":" + std::to_string(pos5) + ":" + std::to_string(orient) + ":" + std::to_string(mateContig);
        // Counted before the read is judged, so a read that gets no record itself can still keep
        // the record of another.
        keyCount[r.key]++;
        // Far means another contig or at least thr between the two POS values. The limit is
        // inclusive, and the clips play no part in it.
        const bool far = (f[6] != "*" && mateName != f[2]) || std::labs(pos - mpos) >= thr;
        r.qualifies = !(ext & mask) && (flag & 1) && far && mateContig >= 0;
        // The record stands at the place of the mate, not of the read, with the 1-based POS and
        // the 0-based five-prime position side by side. The serial is left out, as in
        // withoutSerial.
        r.line = mateName + "\t" + std::to_string(mpos + 1) + "\t*\t*\t*\t*\t*\t" + std::to_string(pos5) + ";" +
                 std::to_string(score) + ";" + std::to_string(ext) + ";" + (cig == "*" ? "" : cig) + ";" + f[0];
        rs.push_back(r);
    }
    std::multiset<std::string> out;
    for (const R& r : rs)
        if (r.qualifies && (fixmate || keyCount[r.key] > 1)) out.insert(r.line);
    return out;
}

// Records sorted by contig (header order), POS, then line bytes.
void expectSorted(const std::vector<std::string>& recs, const std::vector<std::string>& contigOrder) {
    // Only the first two columns are split off for contig and POS; POS is compared as a number,
    // because 900 must come before 1000.
    auto key = [&](const std::string& l) {
        std::vector<std::string> f = split(l.substr(0, l.find('\t', l.find('\t') + 1)), '\t');
        int c = (int)(std::find(contigOrder.begin(), contigOrder.end(), f[0]) - contigOrder.begin());
        return std::make_tuple(c, std::stol(f[1]), l);
    };
    // The order is strict, so two equal lines in a row fail as well. Full lines are compared here,
    // serials included.
    for (size_t i = 1; i < recs.size(); ++i) EXPECT_LT(key(recs[i - 1]), key(recs[i])) << recs[i];
}

// The order by which expectSorted ranks contigs. A name not in the list ranks after all of them.
const std::vector<std::string> kContigs = {"chr20_10M", "chr20_34M", "ecoli_MG1655"};

// The four runs are made once for the suite. Tests only read the files in dir_ and give runs of
// their own another directory.
class LocusCollectorRun : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("lcrun");
        const std::string io = "-t 8 -r " + kRef + " -i " + kD1 + " --algo LocusCollector ";
        runs_ = new std::vector<DriverRun>;
        // The order must match the case table of RecordsEqualASamtoolsDerivation, which looks up
        // runs_ by the same index.
        const std::pair<const char*, std::string> runs[] = {
            {"lcrun-score", "score.txt.gz"},
            {"lcrun-fix", "--fun fixmate fix.txt.gz"},
            {"lcrun-thr", "--pair_start_dist_thr 300 thr.txt"},
            {"lcrun-both", "--fun fixmate --pair_start_dist_thr 300 both.txt.gz"}};
        for (const auto& r : runs) runs_->push_back(testutil::cachedDriverRun(r.first, io + r.second, dir_->path));
    }
    static void TearDownTestSuite() {
        delete runs_;
        delete dir_;
    }
    static TempDir* dir_;
    static std::vector<DriverRun>* runs_;
};

TempDir* LocusCollectorRun::dir_ = nullptr;
std::vector<DriverRun>* LocusCollectorRun::runs_ = nullptr;

TEST_F(LocusCollectorRun, RecordsEqualASamtoolsDerivation) {
    // The first two runs pass no distance option, so 600 stands for the default. The last column
    // is a floor on the derived count, which keeps two empty sets from passing as equal where
    // records are expected.
    struct Case {
        const char* file;
        int thr;
        bool fixmate;
        size_t atLeast;
    } cases[] = {
        {"score.txt.gz", 600, false, 0},
        {"fix.txt.gz", 600, true, 6},
        {"thr.txt", 300, false, 1000},
        {"both.txt.gz", 300, true, 10000},
    };
    for (size_t i = 0; i < 4; ++i) {
        const Case& c = cases[i];
        ASSERT_EQ(0, (*runs_)[i].status) << (*runs_)[i].err;
        const std::string path = dir_->file(c.file);
        const bool gz = std::string(c.file).find(".gz") != std::string::npos;
        // A compressed output has a .tbi index beside it, a plain one an .idx.
        EXPECT_TRUE(exists(path + (gz ? ".tbi" : ".idx"))) << c.file;
        if (gz) testutil::peer("bgzip -t " + path + " && echo ok");
        const std::string content = text(path);
        const auto got = recordSet(content);
        const auto want = derive(kD1, c.thr, c.fixmate);
        EXPECT_GE(want.size(), c.atLeast) << c.file;
        // Compared through a bool so that a mismatch does not print both sets; up to five
        // differing records are shown below instead.
        EXPECT_TRUE(got == want) << c.file << ": ours " << got.size() << ", derived " << want.size();
        std::vector<std::string> diff;
        // Needs both ranges sorted, which a multiset gives.
        std::set_symmetric_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(diff));
        for (size_t k = 0; k < diff.size() && k < 5; ++k) ADD_FAILURE() << c.file << " differs: " << diff[k];
        expectSorted(records(content), kContigs);
    }
}

TEST_F(LocusCollectorRun, TabixQueriesEqualOurFetches) {
    const std::string path = dir_->file("both.txt.gz");
    ASSERT_TRUE(exists(path));
    VCFCache cache(path.c_str(), GenomeIndex::Param());
    struct Region {
        const char* contig;
        Locus start, end;  // 0-based, end exclusive
    } regions[] = {
        {"chr20_10M", 1500000, 1510000}, {"chr20_10M", 1600000, 1700000}, {"chr20_10M", 0, 3000000},
        {"ecoli_MG1655", 2000000, 2000001}, {"ecoli_MG1655", 2100000, 2200000}, {"chr20_34M", 0, 3000000},
    };
    size_t total = 0;
    for (const Region& r : regions) {
        // tabix takes 1-based, inclusive ends, so only the start moves: 1500000 to 1510000 becomes
        // 1500001-1510000.
        const std::string q = std::string(r.contig) + ":" + std::to_string(r.start + 1) + "-" + std::to_string(r.end);
        std::vector<std::string> want = testutil::lines(testutil::peer("tabix " + path + " " + q, true));
        want.erase(std::remove(want.begin(), want.end(), std::string()), want.end());
        // The contig is set before advance, and advance comes before fetch. The fetched events are
        // turned into text before the next region is loaded.
        cache.setContig(r.contig);
        cache.advance(r.start, r.end);
        std::vector<const VCFCache::Event*> evs;
        cache.fetch(r.start, r.end, evs);
        std::vector<std::string> got;
        for (const VCFCache::Event* e : evs)
            got.push_back(std::string(e->chrom()) + "\t" + std::to_string(e->pos + 1) + "\t*\t*\t*\t*\t*\t" + e->info());
        EXPECT_EQ(want, got) << q;
        total += got.size();
    }
    // Two empty answers also compare equal, so the regions together must hold records.
    EXPECT_GT(total, 1000u);
}

TEST_F(LocusCollectorRun, Headers) {
    const std::vector<std::string> h = testutil::lines(text(dir_->file("score.txt.gz")));
    ASSERT_GE(h.size(), 3u);
    EXPECT_EQ("##fileformat=VCFv4.2", h[0]);
    const std::string item = "##QuandrelCommandLine.LocusCollector=<ID=LocusCollector,Version=\"";
    EXPECT_EQ(0u, h[1].rfind(item, 0)) << h[1];
    EXPECT_NE(std::string::npos, h[1].find("\",CommandLine=")) << h[1];
    // The closing bracket right after the file name shows that the command line is stored to its
    // last argument.
    EXPECT_NE(std::string::npos, h[1].find(" -i " + kD1 + " --algo LocusCollector score.txt.gz>")) << h[1];
    EXPECT_EQ(0u, h[2].rfind("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO", 0));

    TempDir t("lchdr");
    DriverRun r = driver("-i " + kD1 + " --algo LocusCollector --umi_tag XR --umi_ecc_dist 1 u.txt", t.path);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> u = testutil::lines(readFile(t / "u.txt"));
    ASSERT_GE(u.size(), 4u);
    // The options stand in a fixed order, not in that of the command line, which names the tag
    // first.
    EXPECT_EQ("##umi_options=umi_ecc_dist=1,umi_tag=XR", u[2]);

    // Credentials in a stored command line are hidden.
    r = driver("-i " + kD1 + " --algo LocusCollector --block_size https://u:secret@h/x c.txt", t.path);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string c = readFile(t / "c.txt");
    // User and password go, while the host, the path and the arguments after them stay readable.
    EXPECT_EQ(std::string::npos, c.find("secret")) << c.substr(0, 400);
    EXPECT_NE(std::string::npos, c.find("--block_size https://REDACTED@h/x c.txt>")) << c.substr(0, 400);
}

TEST_F(LocusCollectorRun, SameRecordsOverThreadsStepsAndShards) {
    const std::string base = text(dir_->file("thr.txt"));
    // The stored command line names the thread count and the output, so it is the one line that
    // must differ between runs.
    auto strip = [](const std::string& content) {
        std::string out;
        for (const std::string& l : testutil::lines(content))
            if (l.find("CommandLine=") == std::string::npos) out += l + "\n";
        return out;
    };
    TempDir t("lcdet");
    // Compared as text with serials, not as a set: the reference run used eight threads, and one
    // or two must number the records the same way.
    for (int threads : {1, 2}) {
        const std::string out = "t" + std::to_string(threads) + ".txt";
        DriverRun r = driver("-t " + std::to_string(threads) + " -r " + kRef + " -i " + kD1 +
                                 " --algo LocusCollector --pair_start_dist_thr 300 " + out,
                             t.path);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(strip(base), strip(readFile(t / out))) << threads;
    }
    // Another step size may number records differently, so against the base run only the sets
    // without serials are compared.
    const auto want = recordSet(base);
    // 5 Mb: a contig's pieces are all in its first shard, whose window is clamped at 0.
    for (const char* tp : {"10000/1000", "1000000/1000", "5000000/1000"}) {
        DriverRun r = driver("-t 4 -i " + kD1 + " --traverse_param " + std::string(tp) +
                                 " --algo LocusCollector --pair_start_dist_thr 300 tp.txt",
                             t.path);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(want == recordSet(readFile(t / "tp.txt"))) << tp;
        // Threads walk shards in pieces: serials and all stay those of one walker.
        r = driver("-t 1 -i " + kD1 + " --traverse_param " + std::string(tp) +
                       " --algo LocusCollector --pair_start_dist_thr 300 tp1.txt",
                   t.path);
        ASSERT_EQ(0, r.status) << r.err;
        // With the step held fixed the whole text must match again, serials included, and the run
        // with one thread is the reference.
        for (int threads : {3, 8}) {
            r = driver("-t " + std::to_string(threads) + " -i " + kD1 + " --traverse_param " + std::string(tp) +
                           " --algo LocusCollector --pair_start_dist_thr 300 tpn.txt",
                       t.path);
            ASSERT_EQ(0, r.status) << r.err;
            EXPECT_EQ(strip(readFile(t / "tp1.txt")), strip(readFile(t / "tpn.txt"))) << tp << " -t " << threads;
        }
    }
    // The three parts cover the contigs end to end, with cuts inside chr20_10M and ecoli_MG1655
    // and a middle part that spans three contigs.
    const char* shards[] = {"chr20_10M:1-1550000", "chr20_10M:1550001-3000000,chr20_34M,ecoli_MG1655:1-2100000",
                            "ecoli_MG1655:2100001-4641652"};
    std::multiset<std::string> joined;
    for (int i = 0; i < 3; ++i) {
        const std::string out = "s" + std::to_string(i) + ".txt";
        DriverRun r = driver("-t 4 -i " + kD1 + " --shard " + shards[i] +
                                 " --algo LocusCollector --pair_start_dist_thr 300 " + out,
                             t.path);
        ASSERT_EQ(0, r.status) << r.err;
        // Joined as a multiset, so a record lost at a cut and one written by two parts both show
        // up.
        for (const std::string& l : recordSet(readFile(t / out))) joined.insert(l);
    }
    EXPECT_TRUE(want == joined) << want.size() << " " << joined.size();
}

// Paired spliced reads: spans 100 (x3), 1100 (x2), 5100, 30100; an unpaired
// and a secondary read are not counted.
TEST(LocusCollectorRna, SpanHistogram) {
    TempDir t("lcrna");
    std::string sam = "@SQ\tSN:c1\tLN:100000\n@RG\tID:g\tLB:l\tSM:s\n";
    // The CIGARs below all consume 100 read bases, so one sequence and one quality string fit them
    // all.
    const std::string seq(100, 'A'), qual(100, 'I');
    auto rec = [&](const std::string& name, int flag, int pos, const std::string& cigar, int mpos) {
        sam += name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos) + "\t60\t" + cigar + "\t=\t" +
               std::to_string(mpos) + "\t0\t" + seq + "\t" + qual + "\tRG:Z:g\n";
    };
    rec("a", 99, 1000, "100M", 1200);
    rec("b", 99, 1100, "50M1000N50M", 5000);
    rec("a", 147, 1200, "100M", 1000);
    rec("c", 99, 2000, "100M", 40000);
    rec("d", 99, 3000, "50M5000N50M", 3100);
    rec("d", 147, 3100, "50M30000N50M", 3000);
    rec("e", 99, 4000, "50M1000N50M", 4500);
    rec("u", 0, 4200, "100M", 0);
    rec("s", 355, 4300, "50M70000N50M", 4000);
    rec("b", 147, 5000, "100M", 1100);
    rec("c", 147, 40000, "100M", 2000);
    // Sorted by position for the fixture.
    std::vector<std::string> ls = testutil::lines(sam);
    std::vector<std::string> body(ls.begin() + 2, ls.end());
    // Empty lines must go before the sort, because the comparison takes the fourth field of each
    // line.
    body.erase(std::remove(body.begin(), body.end(), std::string()), body.end());
    // Compares POS as a number. The positions are all different, so the unstable sort gives one
    // order only.
    std::sort(body.begin(), body.end(), [](const std::string& x, const std::string& y) {
        return std::stol(split(x, '\t')[3]) < std::stol(split(y, '\t')[3]);
    });
    std::string sorted = ls[0] + "\n" + ls[1] + "\n";
    for (const std::string& l : body) sorted += l + "\n";
    ASSERT_TRUE(bamtest::samToBam(sorted, t / "rna.bam"));
    DriverRun r = driver("-t 2 -i " + (t / "rna.bam") + " --algo LocusCollector --rna --read_span_hist span.txt rna.txt.gz",
                         t.path);
    ASSERT_EQ(0, r.status) << r.err;
    // Spans: a 100, a 100, b 1100, b 100, c 100, c 100, d 5100, d 30100, e 1100.
    const std::vector<std::pair<int, int>> counts = {{100, 5}, {1100, 2}, {5100, 1}, {30100, 1}};
    std::string want;
    long cum = 0;
    // The cumulative counts are 5, 7, 8 and 9 of 9. Without the last span the share is 8 / 9 =
    // 0.889, under both 0.99 and 0.999, so both cutoffs in the log are the longest span.
    for (const auto& c : counts) {
        cum += c.second;
        char line[128];
        snprintf(line, sizeof line, "%d\t%d\t%ld\t%f\n", c.first, c.second, cum, cum / 9.0);
        want += line;
    }
    EXPECT_EQ(want, readFile(t / "span.txt"));
    EXPECT_NE(std::string::npos, r.err.find("accum_prob 0.990000 span cutoff 30100")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("accum_prob 0.999000 span cutoff 30100")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("max_read_span = 30100")) << r.err;
    // The four records counted below come from b, at 1100 and 5000, and c, at 2000 and 40000. The
    // mates of a, d and e lie 200, 100 and 500 apart, under the default distance of 600.
    const std::string h = text(t / "rna.txt.gz");
    EXPECT_NE(std::string::npos, h.find("\n##rna_options=max_read_span=30100,is_se=0,step_size=200000\n")) << h;
    // Reduce is off in rna mode: every far read gets its record.
    EXPECT_EQ(4u, records(h).size()) << h;

    // The flag changes only is_se in the options line; the longest span is still that of the same
    // reads.
    DriverRun se = driver("-i " + (t / "rna.bam") + " --algo LocusCollector --rna --single_ended se.txt", t.path);
    ASSERT_EQ(0, se.status) << se.err;
    EXPECT_NE(std::string::npos, readFile(t / "se.txt").find("\n##rna_options=max_read_span=30100,is_se=1,step_size=200000\n"));
    // A histogram that cannot be written is an error naming it.
    DriverRun bad = driver("-i " + (t / "rna.bam") + " --algo LocusCollector --rna --read_span_hist nodir/h.txt o.txt",
                           t.path);
    EXPECT_NE(0, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("nodir/h.txt")) << bad.err;
    // The failed histogram must take the record file with it, even though that one could be
    // written.
    EXPECT_FALSE(exists(t / "o.txt"));
}

TEST(LocusCollectorBad, ErrorsLeaveNoFile) {
    TempDir t("lcbad");
    // A BAM cut short.
    const std::string whole = readFile(kD1);
    writeFile(t / "cut.bam", whole.substr(0, whole.size() / 2));
    // The index of the whole file is put beside the cut one, so the run starts normally and meets
    // the end of the data during the walk.
    testutil::run("cp " + kD1 + ".bai " + (t / "cut.bam.bai"));
    DriverRun r = driver("-i " + (t / "cut.bam") + " --algo LocusCollector s.txt.gz", t.path);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cut.bam")) << r.err;
    EXPECT_FALSE(exists(t / "s.txt.gz"));
    // Both the output and its index are checked, since either one left behind could pass for a
    // result.
    EXPECT_FALSE(exists(t / "s.txt.gz.tbi"));
    // An output that cannot be written: refused before the walk.
    r = driver("-i " + kD1 + " --algo LocusCollector nodir/s.txt.gz", t.path);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("nodir/s.txt.gz")) << r.err;
    // Intervals are not supported.
    r = driver("-i " + kD1 + " --interval chr20_10M:1-100000 --algo LocusCollector s.txt.gz", t.path);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("LocusCollector: interval not supported.")) << r.err;
    EXPECT_FALSE(exists(t / "s.txt.gz"));
    // Consensus mode is refused in a sharded run only.
    r = driver("--shard ecoli_MG1655:1-2100000 -i " + kD1 + " --algo LocusCollector --consensus --umi_tag XR s.txt.gz",
               t.path);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("LocusCollector: consensus mode is not supported in sharded mode yet"))
        << r.err;
    EXPECT_FALSE(exists(t / "s.txt.gz"));
    // A full disk for the part files (a small tmpfs): the part file is named.
    testutil::run("mkdir -p " + (t / "small"));
    // Mounting needs the right to do so. Without it the test stops here, as the run below would
    // then write to the normal disk and succeed.
    int st = 0;
    testutil::run("mount -t tmpfs -o size=64k tmpfs " + (t / "small"), &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    // Only the part files go to the small disk. These options give at least 10000 records on D1,
    // by the case table above, far more than 64 KB can hold.
    r = driver("-t 4 --temp_dir small -i " + kD1 +
                   " --algo LocusCollector --fun fixmate --pair_start_dist_thr 300 s.txt.gz",
               t.path);
    // Unmounted before the checks, so that none of them can leave the mount behind.
    testutil::run("umount " + (t / "small"));
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find(".part")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("No space left on device")) << r.err;
    // The output directory has room, so a file found here would be a partial result and not
    // another effect of the full disk.
    EXPECT_FALSE(exists(t / "s.txt.gz"));
    EXPECT_FALSE(exists(t / "s.txt.gz.tbi"));
}

} // namespace

}  // namespace locuscollectorruntest
