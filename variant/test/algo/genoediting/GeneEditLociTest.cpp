// Locus examination and record building of GeneEditEvaluator on hand-made
// alignments over a synthetic reference: how each kind of edit becomes a
// candidate and an allele, what counts for depth, the filters and the
// comparison tests, seen through the records and the stage's debug lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/genoediting/GEGTAnnotator.h"
#include "algo/genoediting/GeneEditEngine.h"

namespace {

using testutil::lines;
using testutil::peer;
using testutil::readFile;
using testutil::runDriver;
using testutil::TempDir;

const int kRefLen = 16000;

struct Op {
    char op;          // M: reference bases; X: one other base; I: inserted bases; D: deleted bases;
                      // S: soft-clipped bases
    int len;          // M, D
    std::string seq;  // X (one base), I
    char qual;        // X: its quality character (0: 'I')
};

Op M(int n) { return {'M', n, "", 0}; }
Op D(int n) { return {'D', n, "", 0}; }
Op I(const std::string& s) { return {'I', 0, s, 0}; }
Op X(char b, char q = 0) { return {'X', 1, std::string(1, b), q}; }
Op S(const std::string& s) { return {'S', 0, s, 0}; }
Op H(int n) { return {'H', n, "", 0}; }

const char kEmptyNames[] =
    "import struct, sys\n"
    "d = sys.stdin.buffer.read()\n"
    "p = 8 + struct.unpack_from('<i', d, 4)[0]\n"
    "n = struct.unpack_from('<i', d, p)[0]\n"
    "p += 4\n"
    "for _ in range(n):\n"
    "    p += 8 + struct.unpack_from('<i', d, p)[0]\n"
    "o = bytearray(d[:p])\n"
    "while p < len(d):\n"
    "    size = struct.unpack_from('<i', d, p)[0]\n"
    "    r = bytearray(d[p + 4:p + 4 + size])\n"
    "    if bytes(r[32:32 + r[8] - 1]) == b'EMPTYNAME':\n"
    "        r = r[:32] + b'\\0' + r[32 + r[8]:]\n"
    "        r[8] = 1\n"
    "    o += struct.pack('<i', len(r)) + r\n"
    "    p += 4 + size\n"
    "sys.stdout.buffer.write(o)\n";

class Fixture {
public:
    Fixture() {
        uint32_t x = 12345;
        for (int i = 0; i < kRefLen; ++i) {
            x = x * 1103515245u + 12345u;
            ref += "ACGT"[(x >> 16) & 3];
        }
        ref.replace(1000, 5, "TACGA");
        ref.replace(2000, 2, "AT");
        ref.replace(2500, 2, "AT");
        ref.replace(9000, 1, "A");
    }
    // n reads of one group starting at pos (0-based) built from ops.
    void add(int n, const std::string& prefix, int pos, const std::vector<Op>& ops, const std::string& rg = "T",
             int flag = 0, int mpos = -1, int isize = 0) {
        for (int k = 0; k < n; ++k) addOne(prefix + std::to_string(k), pos, ops, rg, flag, mpos, isize);
    }
    void addOne(const std::string& name, int pos, const std::vector<Op>& ops, const std::string& rg = "T",
                int flag = 0, int mpos = -1, int isize = 0) {
        std::string seq, qual, cigar;
        char last = 0;
        int run = 0, p = pos;
        auto put = [&](char c, int n) {
            if (c == last) {
                run += n;
                return;
            }
            if (last) cigar += std::to_string(run) + last;
            last = c;
            run = n;
        };
        for (const Op& o : ops) {
            if (o.op == 'M') {
                seq += ref.substr(size_t(p), size_t(o.len));
                qual += std::string(size_t(o.len), 'I');
                p += o.len;
                put('M', o.len);
            } else if (o.op == 'X') {
                seq += o.seq;
                qual += o.qual ? o.qual : 'I';
                p += 1;
                put('M', 1);
            } else if (o.op == 'H') {
                put('H', o.len);
            } else if (o.op == 'I' || o.op == 'S') {
                seq += o.seq;
                qual += std::string(o.seq.size(), 'I');
                put(o.op, int(o.seq.size()));
            } else {
                p += o.len;
                put('D', o.len);
            }
        }
        put(0, 0);
        char line[256];
        snprintf(line, sizeof line, "%s\t%d\tsyn\t%d\t60\t%s\t%s\t%d\t%d\t", name.c_str(), flag, pos + 1,
                 cigar.c_str(), mpos >= 0 ? "=" : "*", mpos + 1, isize);
        records.push_back({pos, std::string(line) + seq + "\t" + qual + "\tRG:Z:" + rg});
    }
    // ref.fa, in.bam (groups T and M) and targets.bed in dir.
    void write(const std::string& dir) {
        std::string fa = ">syn\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        testutil::writeFile(dir + "/ref.fa", fa);
        std::stable_sort(records.begin(), records.end(),
                         [](const std::pair<int, std::string>& a, const std::pair<int, std::string>& b) {
                             return a.first < b.first;
                         });
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:syn\tLN:" + std::to_string(kRefLen) +
                          "\n@RG\tID:T\tSM:T\n@RG\tID:M\tSM:M\n";
        for (const auto& r : records) sam += r.second + "\n";
        testutil::writeFile(dir + "/in.sam", sam);
        // Records named EMPTYNAME get an empty name (a name of length 1, its
        // NUL), which SAM text cannot carry.
        testutil::writeFile(dir + "/empty_names.py", kEmptyNames);
        peer("cd " + dir + " && samtools faidx ref.fa && samtools view -b -o named.bam in.sam && "
                 "bgzip -dc named.bam | python3 empty_names.py | bgzip -c > in.bam && samtools index in.bam",
             true);
        testutil::writeFile(dir + "/targets.bed",
                            "syn\t11800\t11820\tquiet\nsyn\t995\t1010\ttacga\nsyn\t10990\t11010\tcmp\n"
                            "syn\t14990\t15010\tclips\nsyn\t7995\t8005\tnsub\nsyn\t11395\t11405\thi\n"
                            "syn\t12390\t12530\tbig\nsyn\t7400\t7420\tmargin\nsyn\t6740\t6760\tnoname\n");
    }
    std::string ref;
    std::vector<std::pair<int, std::string>> records;
};

// A base other than the reference's at p.
char other(const Fixture& f, int p) { return "CGTA"[std::string("ACGT").find(f.ref[size_t(p)])]; }

class GeneEditLoci : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir("geditloci");
        Fixture& f = *(fixture = new Fixture);
        f.add(12, "sub", 950, {M(50), X('C'), M(19)});
        f.add(12, "del", 950, {M(51), D(3), M(15)});
        f.add(12, "ins", 1950, {M(51), I("GG"), M(49)});
        f.add(12, "two", 2450, {M(50), X('C'), I("TT"), M(49)});
        std::vector<Op> snv2700 = {M(50), X(other(f, 2700)), M(49)};
        f.add(10, "hash", 2650, snv2700);
        f.addOne("XJ7Q9WDZ7J", 2650, snv2700);
        f.addOne("SEVZDWU9C1", 2650, snv2700);
        f.add(12, "del150_", 2940, {M(61), D(150), M(60)});
        f.add(12, "del100_", 3940, {M(61), D(100), M(60)});
        f.add(12, "del101_", 4940, {M(61), D(101), M(60)});
        std::string longIns;
        for (int i = 0; i < 500; ++i) longIns += "ACGTTGCA"[(i * 7 + i / 3) % 8];
        insertion = longIns;
        f.add(12, "ins500_", 5950, {M(51), I(longIns), M(50)});
        // Too few reads, inside the region the TACGA edits make active.
        f.add(5, "few", 1021, {M(4), X(other(f, 1025)), M(24)});
        f.add(12, "nbase", 7950, {M(50), X('N'), M(49)});
        f.add(12, "q6_", 8950, {M(50), X('C', '\''), M(49)});
        f.add(12, "q5_", 8950, {M(50), X('G', '&'), M(49)});
        // Forward reads of 60-base fragments: what lies past 10010 is adaptor.
        f.add(12, "frag", 9950, {M(50), X(other(f, 10000)), M(29), X(other(f, 10030)), M(19)}, "T", 1 | 32 | 64, 9950,
              60);
        // Treated and mock counts at the comparison loci: (treated reads,
        // supporting; mock reads, supporting).
        const int cmp[][5] = {{11000, 20, 4, 10, 1}, {11100, 20, 3, 10, 1}, {11200, 20, 20, 10, 5},
                              {11300, 20, 10, 10, 0}, {11400, 20, 10, 10, 10}, {11500, 20, 10, 5, 1}};
        for (const auto& c : cmp) {
            const int p = c[0];
            const std::vector<Op> alt = {M(50), X(other(f, p)), M(49)}, plain = {M(100)};
            const std::string tag = std::to_string(p);
            f.add(c[2], "ta" + tag + "_", p - 50, alt);
            f.add(c[1] - c[2], "tr" + tag + "_", p - 50, plain);
            f.add(c[4], "ma" + tag + "_", p - 50, alt, "M");
            f.add(c[3] - c[4], "mr" + tag + "_", p - 50, plain, "M");
        }
        // Soft clips: a trailing clip equal to the reference after a
        // substitution's locus supports it; a leading clip equal to the
        // reference before a 20-base deletion supports the deletion; a clip
        // matching nothing is a breakpoint.
        f.add(12, "snv13k_", 12950, {M(50), X(other(f, 13000)), M(49)});
        f.add(6, "tclip", 12951, {M(50), S(f.ref.substr(13001, 10))});
        f.add(12, "del20_", 13950, {M(51), D(20), M(49)});
        f.add(6, "lclip", 14021, {S(f.ref.substr(13991, 10)), M(60)});
        std::string junk;
        for (int k = 0; k < 10; ++k) junk += other(f, 15001 + k);
        f.add(12, "bp", 14951, {M(50), S(junk)});
        // A 120-base deletion seen only as clips from both sides.
        f.add(12, "cut120l", 12340, {M(60), S(f.ref.substr(12520, 40))});
        f.add(12, "cut120r", 12520, {S(f.ref.substr(12360, 40)), M(60)});
        // A hard clip is an operation after a soft clip, not before it.
        f.add(3, "tclipH", 12951, {M(50), S(f.ref.substr(13001, 10)), H(5)});
        f.add(3, "lclipH", 14021, {H(5), S(f.ref.substr(13991, 10)), M(60)});
        // Leading clips at position 0; a trailing clip at a short fragment's end.
        f.add(12, "start", 0, {S(junk), M(90)});
        f.add(12, "fragend", 15750, {M(50), S(junk)}, "T", 1 | 32 | 64, 15750, 50);
        // Target margin [7400, 7420): a 100-base deletion after 7305 reaches
        // its first six positions; substitutions at its last position and
        // at the one after.
        f.add(12, "mdel", 7250, {M(56), D(100), M(49)});
        f.add(12, "mend", 7370, {M(50), X(other(f, 7420)), M(49)});
        f.add(12, "mpast", 7371, {M(50), X(other(f, 7421)), M(49)});
        // Target noname: the substitution at 6750 in 12 named reads and in
        // both mates of a pair without a name.
        f.add(12, "nn", 6700, {M(50), X(other(f, 6750)), M(49)});
        f.addOne("EMPTYNAME", 6700, {M(50), X(other(f, 6750)), M(49)}, "T", 1 | 2 | 32 | 64, 6719, 120);
        f.addOne("EMPTYNAME", 6720, {M(30), X(other(f, 6750)), M(69)}, "T", 1 | 2 | 16 | 128, 6699, -120);
        f.write(dir->path);
    }
    static void TearDownTestSuite() {
        delete fixture;
        delete dir;
    }
    // Records (without the header) and standard error of a run.
    static std::pair<std::vector<std::string>, std::string> run(const std::string& algoOptions, const std::string& out) {
        const auto r = runDriver("-t 2 -r " + dir->path + "/ref.fa -i " + dir->path +
                                     "/in.bam --algo GeneEditEvaluator " + algoOptions + " " + out,
                                 dir->path);
        EXPECT_EQ(r.status, 0) << r.err;
        return {lines(peer("bgzip -dc " + dir->path + "/" + out + ".vcf.gz | grep -v '^#'", true)), r.err};
    }
    // The record at POS (1-based) as POS, REF and ALT, or with all its
    // columns but ID, QUAL and FILTER; "" when there is none.
    static std::string record(const std::vector<std::string>& recs, int pos, bool all = false) {
        for (const std::string& l : recs) {
            std::vector<std::string> cols;
            size_t s = 0;
            for (size_t e; (e = l.find('\t', s)) != std::string::npos; s = e + 1) cols.push_back(l.substr(s, e - s));
            cols.push_back(l.substr(s));
            if (cols.size() < 8 || std::stoi(cols[1]) != pos) continue;
            std::string t = cols[1] + "\t" + cols[3] + "\t" + cols[4];
            for (size_t i = 7; all && i < cols.size(); ++i) t += "\t" + cols[i];
            return t;
        }
        return "";
    }
    // The debug line of one candidate ("<locus> <ref>-><alt> depth ...").
    static std::string candidateLine(const std::string& err, const std::string& prefix) {
        for (const std::string& l : lines(err))
            if (l.compare(0, prefix.size(), prefix) == 0) return l;
        return "";
    }
    static TempDir* dir;
    static Fixture* fixture;
    static std::string insertion;
};

TempDir* GeneEditLoci::dir = nullptr;
Fixture* GeneEditLoci::fixture = nullptr;
std::string GeneEditLoci::insertion;

TEST_F(GeneEditLoci, AllelesOfEachKind) {
    const auto got = run("--treated_sample T", "one");
    const std::string& ref = fixture->ref;
    auto at = [&](int p, int n) { return ref.substr(size_t(p), size_t(n)); };
    struct Case {
        int pos;  // 1-based
        std::string want;
    };
    const std::vector<Case> cases = {
        // The deletion sorts first: its reference ACG comes before T.
        {1001, "1001\tTACG\tT,CACG"},
        {2001, "2001\tA\tAGG"},
        {2501, "2501\tA\tATT,C"},
        {3001, "3001\t" + at(3000, 1) + "\t<NON_REF>"},
        // 100 bases are spelled out, 101 are not.
        {4001, "4001\t" + at(4000, 101) + "\t" + at(4000, 1)},
        {5001, "5001\t" + at(5000, 1) + "\t<NON_REF>"},
        {6001, "6001\t" + at(6000, 1) + "\t" + at(6000, 1) + insertion},
        // Too few reads: filtered, not written.
        {1026, ""},
        {8001, "8001\t" + at(8000, 1) + "\tN"},
        // Quality 6 counts, 5 does not.
        {9001, "9001\tA\tC"},
        {10001, "10001\t" + at(10000, 1) + "\t" + std::string(1, other(*fixture, 10000))},
        // Past the fragment's end.
        {10031, ""},
        {13001, "13001\t" + at(13000, 1) + "\t" + std::string(1, other(*fixture, 13000))},
        {14001, "14001\t" + at(14000, 21) + "\t" + at(14000, 1)},
        {15001, "15001\t" + at(15000, 1) + "\t<NON_REF>"},
        {1, ""},
        {15800, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(record(got.first, c.pos), c.want) << c.pos;
    // One sample: every p-value 0.000.
    for (const std::string& l : got.first) {
        const size_t i = l.find("\tPV=");
        ASSERT_NE(i, std::string::npos) << l;
        std::string pv = l.substr(i + 4, l.find('\t', i + 1) - i - 4);
        for (const std::string& v : {std::string("0.000,"), std::string("0.000")})
            for (size_t k; (k = pv.find(v)) != std::string::npos;) pv.erase(k, v.size());
        EXPECT_EQ(pv, "") << l;
    }
    // Records in order, each once.
    std::vector<int> pos;
    for (const std::string& l : got.first) pos.push_back(std::stoi(l.substr(4)));
    EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end()));
    EXPECT_EQ(std::adjacent_find(pos.begin(), pos.end()), pos.end());
}

TEST_F(GeneEditLoci, FormatFields) {
    const auto got = run("--treated_sample T --mock_sample M", "two");
    auto fields = [&](int pos) { return record(got.first, pos, true); };
    // Two ALTs in one read: it counts for both and not for REF.
    const std::string two = fields(2501);
    ASSERT_NE(two, "");
    EXPECT_NE(two.find("\t./.:0,12,12:24:"), std::string::npos) << two;
    // The reads' names, hashed: one list per ALT.
    std::vector<std::string> hashes;
    for (int k = 0; k < 12; ++k) hashes.push_back(readNameHash(("two" + std::to_string(k)).c_str()));
    std::sort(hashes.begin(), hashes.end());
    std::string list;
    for (const std::string& h : hashes) list += (list.empty() ? "" : "|") + h;
    EXPECT_NE(two.find(":" + list + "," + list + "\t"), std::string::npos) << two;
    // Two names with one hash are one read; the mock has no read here.
    EXPECT_NE(fields(2701).find("\t./.:0,11:11:"), std::string::npos) << fields(2701);
    EXPECT_NE(fields(2701).find("\t./.:0,0:0:"), std::string::npos) << fields(2701);
    // Clipped reads join the candidate they match: 12 aligned + 6 clipped.
    EXPECT_NE(fields(13001).find("\t./.:0,21:21:"), std::string::npos) << fields(13001);
    // Reads starting past the locus + 1 do not count in AD: the leading clips'
    // support shows in the candidate's count (DepthsFiltersAndTests).
    EXPECT_NE(fields(14001).find("\t./.:0,12:12:"), std::string::npos) << fields(14001);
    EXPECT_NE(fields(15001).find("\t./.:0,12:12:"), std::string::npos) << fields(15001);
    // A mock without supporting reads: AD 0 and an empty ReadHash.
    EXPECT_EQ(fields(11301).substr(fields(11301).rfind('\t')), "\t./.:10,0:10:");
    EXPECT_NE(fields(11301).find("PV=0.000\tGT:AD:DP:ReadHash\t./.:10,10:20:"), std::string::npos) << fields(11301);
}

TEST_F(GeneEditLoci, DepthsFiltersAndTests) {
    const auto one = run("--treated_sample T --debug 2 --target_list " + dir->path + "/targets.bed", "dbg1");
    const auto two =
        run("--treated_sample T --mock_sample M --debug 2 --target_list " + dir->path + "/targets.bed", "dbg2");
    auto line = [](const std::string& err, const std::string& prefix) { return candidateLine(err, prefix); };
    // The anchor counts once more for every indel read; quality 5 adds nothing.
    EXPECT_EQ(line(one.second, "1000 ACG-> "), "1000 ACG-> depth 36,0 alt_cnt 12,0 pv 0.000000 update min_pv to 0.000000");
    EXPECT_EQ(line(one.second, "1000 T->C ").substr(0, 34), "1000 T->C depth 36,0 alt_cnt 12,0 ");
    EXPECT_EQ(line(one.second, "2000 ->GG ").substr(0, 34), "2000 ->GG depth 24,0 alt_cnt 12,0 ");
    EXPECT_EQ(line(one.second, "9000 A->C ").substr(0, 34), "9000 A->C depth 12,0 alt_cnt 12,0 ");
    EXPECT_EQ(line(one.second, "9000 A->G "), "");
    EXPECT_NE(line(one.second, "1025 ").find(" filtered by 1"), std::string::npos) << line(one.second, "1025 ");
    // Clips: the matched candidate gains the reads and their depth.
    const std::string r13000 = std::string(1, fixture->ref[13000]) + "->" + std::string(1, other(*fixture, 13000));
    EXPECT_EQ(line(one.second, "13000 " + r13000 + " ").substr(0, 34 + r13000.size() - 4),
              "13000 " + r13000 + " depth 30,0 alt_cnt 21,0");
    const std::string d14000 = "14000 " + fixture->ref.substr(14001, 20) + "-> ";
    EXPECT_EQ(line(one.second, d14000).substr(0, d14000.size() + 24), d14000 + "depth 33,0 alt_cnt 21,0 ");
    const std::string b15000 = "15000 " + fixture->ref.substr(15000, 1) + "-><NON_REF> ";
    EXPECT_EQ(line(one.second, b15000).substr(0, b15000.size() + 24), b15000 + "depth 24,0 alt_cnt 12,0 ");
    // The adaptor part of a short fragment is not examined.
    EXPECT_EQ(line(one.second, "10030 "), "");
    // With debug, filtered loci are written too.
    EXPECT_NE(record(one.first, 1026), "");
    // Target positions are active without candidates.
    for (int p = 11801; p <= 11820; ++p)
        EXPECT_NE(one.second.find("Set active loc " + std::to_string(p) + " 1.000000 by target\n"), std::string::npos)
            << p;
    EXPECT_EQ(one.second.find("Set active loc 11821 1.000000 by target\n"), std::string::npos);
    struct Case {
        int locus;
        int filterOne;  // treated only
        int filterTwo;  // with the mock
    };
    // 11000: m 0.1 needs t >= 0.2 (t 0.2 passes, 0.15 fails); 11200: m 0.5
    // fails every t; 11300 / 11400: mock fraction 0 / 1, 11500: mock depth 5:
    // no test.
    const double p11000 = geneEditFisherPValue(4, 1, 16, 9), p11200 = geneEditFisherPValue(20, 5, 0, 5);
    const std::vector<Case> cases = {{11000, 0, 64}, {11100, 0, 16 | 64},           {11200, 0, 8 | 16 | (p11200 > 0.05 ? 64 : 0)},
                                     {11300, 0, 0},  {11400, 0, 0},                 {11500, 0, 0}};
    EXPECT_GT(p11000, 0.05);
    for (const Case& c : cases) {
        const std::string prefix = std::to_string(c.locus) + " " + std::string(1, fixture->ref[size_t(c.locus)]) + "->";
        for (int k = 0; k < 2; ++k) {
            const std::string l = line(k ? two.second : one.second, prefix);
            const int want = k ? c.filterTwo : c.filterOne;
            ASSERT_NE(l, "") << prefix;
            if (want)
                EXPECT_EQ(l.substr(l.find(" filtered by ")), " filtered by " + std::to_string(want)) << l;
            else
                EXPECT_NE(l.find(" update min_pv to "), std::string::npos) << l;
            // p-values only where the tests ran
            if (k == 0 || c.locus >= 11300) EXPECT_NE(l.find(" pv 0.000000"), std::string::npos) << l;
        }
    }
    // Metric files: with debug a flag column; control-flagged rows only with
    // the mock; spans 0-based.
    const std::string d = dir->path + "/";
    const std::vector<std::string> tacga = lines(readFile(d + "dbg1_tacga_mutations.txt"));
    ASSERT_EQ(tacga.size(), 3u);
    auto starts = [](const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; };
    EXPECT_EQ(tacga[0].substr(tacga[0].size() - 14), "\tdiff_len\tflag");
    EXPECT_TRUE(starts(tacga[1], "syn\t1001\t1003\tACG\t-\t")) << tacga[1];
    EXPECT_EQ(tacga[1].substr(tacga[1].size() - 5), "\t-3\tE");
    EXPECT_TRUE(starts(tacga[2], "syn\t1000\t1000\tT\tC\t")) << tacga[2];
    const std::vector<std::string> clips = lines(readFile(d + "dbg1_clips_non_ref.txt"));
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_TRUE(starts(clips[1], "syn\t15001\t15001\t" + fixture->ref.substr(15000, 1) + "\t<NON_REF>\t")) << clips[1];
    EXPECT_EQ(lines(readFile(d + "dbg1_clips_mutations.txt")).size(), 1u);
    // One sample: treatment files only, control columns 0.
    EXPECT_FALSE(testutil::exists(d + "dbg1_tacga_nucleotide_frequency_control.txt"));
    EXPECT_TRUE(testutil::exists(d + "dbg1_tacga_nucleotide_frequency_treatment.txt"));
    int tacgaRows = 0;
    for (const std::string& row : lines(readFile(d + "dbg1_summary.txt")))
        if (row.compare(0, 6, "tacga\t") == 0 && ++tacgaRows)
            EXPECT_EQ(row.substr(row.find("\t0\t0\t0\t0\t0\t0\t0\t0.00")), "\t0\t0\t0\t0\t0\t0\t0\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00")
                << row;
    EXPECT_EQ(tacgaRows, 1);
    const std::vector<std::string> cmp = lines(readFile(d + "dbg2_cmp_mutations.txt"));
    ASSERT_EQ(cmp.size(), 2u);
    EXPECT_TRUE(starts(cmp[1], "syn\t11000\t11000\t" + fixture->ref.substr(11000, 1) + "\t")) << cmp[1];
    EXPECT_EQ(cmp[1].back(), 'C');
    EXPECT_TRUE(testutil::exists(d + "dbg2_cmp_nucleotide_frequency_control.txt"));
    // A substitution to N is a substitution, but no nucleotide: its reads
    // count for the reference letter.
    auto rowAt = [&](const std::string& file, int pos) {
        for (const std::string& l : lines(readFile(d + file)))
            if (starts(l, std::to_string(pos) + "\t")) return l;
        return std::string();
    };
    EXPECT_EQ(rowAt("dbg1_nsub_mutations_frequency_treatment.txt", 8000),
              "8000\t12\t0\t0\t0\t12\t100.00\t0.00\t0.00\t0.00\t100.00");
    const char r8000 = fixture->ref[8000];
    std::string nrow = "8000\t" + std::string(1, r8000);
    for (char b : std::string("AGCT-")) nrow += b == r8000 ? "\t12" : "\t0";
    for (char b : std::string("AGCT-")) nrow += b == r8000 ? "\t100.00" : "\t0.00";
    EXPECT_EQ(rowAt("dbg1_nsub_nucleotide_frequency_treatment.txt", 8000), nrow);
    // No read in the target: zeros.
    for (const std::string& l : lines(readFile(d + "dbg1_quiet_mutations_frequency_treatment.txt")))
        if (l[0] != 'P') EXPECT_EQ(l.substr(l.find('\t')), "\t0\t0\t0\t0\t0\t0.00\t0.00\t0.00\t0.00\t0.00");
    // Every mock read carries the substitution: the treated reads without it
    // count as edited, none of the mock's.
    EXPECT_EQ(rowAt("dbg2_hi_mutations_frequency_treatment.txt", 11400),
              "11400\t10\t0\t0\t0\t10\t50.00\t0.00\t0.00\t0.00\t50.00");
    EXPECT_EQ(rowAt("dbg2_hi_mutations_frequency_control.txt", 11400),
              "11400\t0\t0\t0\t0\t0\t0.00\t0.00\t0.00\t0.00\t0.00");
    // The clipped 120-base deletion: NON_REF and the non-ref file, never Deletions.
    const std::vector<std::string> big = lines(readFile(d + "dbg1_big_non_ref.txt"));
    ASSERT_EQ(big.size(), 3u);
    EXPECT_TRUE(starts(big[1], "syn\t12400\t12400\t")) << big[1];
    EXPECT_TRUE(starts(big[2], "syn\t12520\t12520\t")) << big[2];
    EXPECT_EQ(lines(readFile(d + "dbg1_big_mutations.txt")).size(), 1u);
    int bigRows = 0;
    for (const std::string& row : lines(readFile(d + "dbg1_summary.txt")))
        if (starts(row, "big\t") && ++bigRows)
            EXPECT_TRUE(starts(row, "big\t24\t0\t0\t0\t0\t0\t24\t0\t24\t0.00\t0.00\t0.00\t0.00\t0.00\t100.00\t")) << row;
    EXPECT_EQ(bigRows, 1);
    // No passing indel: no indel size file.
    EXPECT_FALSE(testutil::exists(d + "dbg2_cmp_normalized_indel_size_ratio_treatment.txt"));
    char pv[32];
    snprintf(pv, sizeof pv, " pv %f", p11000);
    EXPECT_NE(line(two.second, "11000 ").find(pv), std::string::npos) << line(two.second, "11000 ");
}


// Deletions from the margin count on the target positions they cover only; a
// candidate at the measured copy's end lies past it. A read without a name is
// counted under the hash of five A characters, its two mates once.
TEST_F(GeneEditLoci, MarginDeletionsAndEmptyNames) {
    EXPECT_EQ(peer("samtools view " + dir->path + "/in.bam | grep -c '^\t'"), "2\n");
    const auto got = run("--treated_sample T --target_list " + dir->path + "/targets.bed", "edge");
    const std::string d = dir->path + "/";
    auto rows = [&](const std::string& file) {
        std::vector<std::string> out;
        for (const std::string& l : lines(readFile(d + file)))
            if (l[0] != 'P') out.push_back(l);
        return out;
    };
    // Mutation frequencies: deletions 12 at 7400-7405, the substitution at
    // 7420 (the listed end, inside the measured copy), nothing for 7421.
    const std::vector<std::string> mf = rows("edge_margin_mutations_frequency_treatment.txt");
    ASSERT_EQ(mf.size(), 21u);
    for (const std::string& l : mf) {
        int p, sub, ins, del;
        ASSERT_EQ(sscanf(l.c_str(), "%d\t%d\t%d\t%d", &p, &sub, &ins, &del), 4) << l;
        EXPECT_EQ(del, p <= 7405 ? 12 : 0) << l;
        EXPECT_EQ(sub, p == 7420 ? 12 : 0) << l;
        EXPECT_EQ(ins, 0) << l;
    }
    char want[128];
    snprintf(want, sizeof want, "7405\t0\t0\t12\t12\t12\t0.00\t0.00\t%.2f\t%.2f\t%.2f", 1200.0 / 36, 1200.0 / 36,
             1200.0 / 36);
    EXPECT_EQ(mf[5], want);
    const std::vector<std::string> nf = rows("edge_margin_nucleotide_frequency_treatment.txt");
    ASSERT_EQ(nf.size(), 21u);
    for (size_t i = 0; i < nf.size(); ++i) {
        std::vector<std::string> f;
        size_t s0 = 0;
        for (size_t e; (e = nf[i].find('\t', s0)) != std::string::npos; s0 = e + 1) f.push_back(nf[i].substr(s0, e - s0));
        f.push_back(nf[i].substr(s0));
        ASSERT_EQ(f.size(), 12u);
        EXPECT_EQ(std::stoi(f[6]), i <= 5 ? 12 : 0) << nf[i];
    }
    // The deletion's row starts before the target; the 7421 substitution has none.
    const std::vector<std::string> muts = lines(readFile(d + "edge_margin_mutations.txt"));
    ASSERT_EQ(muts.size(), 3u);
    const std::string delHead = "syn\t7306\t7405\t" + fixture->ref.substr(7306, 100) + "\t-\t";
    EXPECT_EQ(muts[1].compare(0, delHead.size(), delHead), 0) << muts[1];
    EXPECT_EQ(muts[1].substr(muts[1].rfind('\t')), "\t-100");
    EXPECT_EQ(muts[2].compare(0, 14, "syn\t7420\t7420\t"), 0) << muts[2];
    // Every read of the target counts once: 12 + 12 + 12.
    for (const std::string& row : lines(readFile(d + "edge_summary.txt")))
        if (row.compare(0, 7, "margin\t") == 0)
            EXPECT_EQ(row.substr(0, row.find("\t0\t0\t0\t0\t0\t0\t0\t0.00")),
                      "margin\t36\t0\t12\t12\t0\t12\t0\t24\t24\t33.33\t33.33\t0.00\t33.33\t66.67\t66.67")
                << row;
        else if (row.compare(0, 7, "noname\t") == 0)
            EXPECT_EQ(row.substr(0, row.find("\t0\t0\t0\t0\t0\t0\t0\t0.00")),
                      "noname\t13\t0\t13\t0\t0\t0\t0\t13\t13\t100.00\t0.00\t0.00\t0.00\t100.00\t100.00")
                << row;
    // The unnamed pair is one read, "AAAAA", in AD, DP and ReadHash; the
    // candidate's own depth and support count records (both mates).
    std::vector<std::string> named;
    for (int k = 0; k < 12; ++k) named.push_back(readNameHash(("nn" + std::to_string(k)).c_str()));
    named.push_back("AAAAA");
    std::sort(named.begin(), named.end());
    std::string list;
    for (const std::string& h : named) list += (list.empty() ? "" : "|") + h;
    const std::string snv = record(got.first, 6751, true);
    EXPECT_NE(snv.find("\t./.:0,13:13:" + list), std::string::npos) << snv;
    const std::vector<std::string> nm = lines(readFile(d + "edge_noname_mutations.txt"));
    ASSERT_EQ(nm.size(), 2u);
    EXPECT_NE(nm[1].find("\t" + list + "\t.\tnoname\t14\t14\t0\t0\t"), std::string::npos) << nm[1];
}

}  // namespace
