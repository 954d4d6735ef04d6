// The RNA read splitter through whole driver runs on spliced reads made over
// D1's reference: the documented cut and clip cases record by record, the
// option refusals, the histograms, and a larger random fixture checked with
// samtools and picard and across thread counts and shardings.

#include "algo/rewrite/RNASplitReadsAtJunction.h"
#include "algo/rewrite/JunctionSplitter.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/qcal/QcalTestUtil.h"
#include "readdata/BamTestUtil.h"
#include "readdata/ReadsTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace rnasplitreadsatjunctiontest {

namespace {

const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kContig = "chr20_10M";
const int kSpan = 300000;  // bases of the contig the reads are drawn from

using testutil::DriverRun;
using testutil::TempDir;
using testutil::exists;
using testutil::lines;
using testutil::peer;
using testutil::readFile;
using testutil::writeFile;

DriverRun driver(const std::string& args, const std::string& dir) { return testutil::runDriver(args, dir); }

// The first kSpan bases of the contig, upper case.
const std::string& refText() {
    static std::string seq;
    if (seq.empty()) {
        for (const std::string& l : lines(peer("samtools faidx " + kRef + " " + kContig + ":1-" + std::to_string(kSpan))))
            if (!l.empty() && l[0] != '>') seq += l;
        for (char& c : seq) c = (char)toupper(c);
    }
    return seq;
}

struct Op {
    int len;
    char op;
};
std::vector<Op> parseCigar(const std::string& cigar) {
    std::vector<Op> v;
    std::smatch m;
    std::string c = cigar;
    while (std::regex_search(c, m, std::regex("(\\d+)([MIDNSHP=X])"))) {
        v.push_back({std::stoi(m[1]), m[2].str()[0]});
        c = m.suffix();
    }
    return v;
}

// Bases of a read at 0-based pos with the CIGAR, copied from the reference
// (soft clips too), inserted bases 'A'; then mismatches put at the listed
// read offsets.
std::string readBases(int pos, const std::string& cigar, const std::vector<int>& mismatches = {}) {
    const std::string& ref = refText();
    std::vector<Op> ops = parseCigar(cigar);
    std::string s;
    int g = pos;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& o = ops[i];
        if (o.op == 'M' || o.op == '=' || o.op == 'X') {
            s += ref.substr(g, o.len);
            g += o.len;
        } else if (o.op == 'S') {
            s += i == 0 ? ref.substr(g - o.len, o.len) : ref.substr(g, o.len);
        } else if (o.op == 'I') {
            s += std::string(o.len, 'A');
        } else if (o.op == 'D' || o.op == 'N') {
            g += o.len;
        }
    }
    for (int m : mismatches) s[m] = s[m] == 'A' ? 'C' : 'A';
    return s;
}

std::string quals(size_t n) {
    std::string q;
    for (size_t i = 0; i < n; ++i) q += (char)('#' + i % 40);
    return q;
}

const char kHeader[] =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr20_10M\tLN:3000000\n@SQ\tSN:chr20_34M\tLN:3000000\n"
    "@SQ\tSN:ecoli_MG1655\tLN:4639675\n@RG\tID:g1\tSM:s1\tPL:ILLUMINA\n"
    "@PG\tID:aligner\tPN:aligner\n";

// One SAM line; pos is 0-based.
struct Rec {
    std::string name;
    int flag;
    int pos;
    int mapq;
    std::string cigar;
    std::string mate;  // "RNEXT\tPNEXT\tTLEN"
    std::string seq, qual;
    std::string tags;
    std::string line() const {
        return name + "\t" + std::to_string(flag) + "\t" + kContig + "\t" + std::to_string(pos + 1) + "\t" +
               std::to_string(mapq) + "\t" + cigar + "\t" + mate + "\t" + seq + "\t" + qual + (tags.empty() ? "" : "\t" + tags);
    }
};

Rec makeRec(const std::string& name, int pos, const std::string& cigar, const std::vector<int>& mismatches = {},
            int mapq = 255) {
    Rec r{name, 0, pos, mapq, cigar, "*\t0\t0", readBases(pos, cigar, mismatches), "", "RG:Z:g1\tNM:i:0\tPG:Z:aligner"};
    r.qual = quals(r.seq.size());
    return r;
}

void writeBam(const std::vector<Rec>& recs, const std::string& extra, const std::string& path) {
    std::string sam = kHeader;
    std::vector<Rec> sorted = recs;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Rec& a, const Rec& b) { return a.pos < b.pos; });
    for (const Rec& r : sorted) sam += r.line() + "\n";
    sam += extra;
    ASSERT_TRUE(bamtest::samToBam(sam, path));
}

// The piece expected: the read's fields with another position, CIGAR and
// base range; the PG tag gone.
std::string piece(const Rec& r, int pos, const std::string& cigar, int from, int n, int mapq = -1) {
    Rec p = r;
    p.pos = pos;
    p.cigar = cigar;
    p.seq = r.seq.substr(from, n);
    p.qual = r.qual.substr(from, n);
    p.tags = "RG:Z:g1\tNM:i:0";
    if (mapq >= 0) p.mapq = mapq;
    return p.line();
}

std::string records(const std::string& bam) { return peer("samtools view " + bam, true); }

// Sorted as samtools sorts: by position, stable otherwise (names differ).
std::string sortedLines(std::vector<std::pair<int, std::string>> v) {
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string s;
    for (auto& x : v) s += x.second + "\n";
    return s;
}

} // namespace

// The documented cuts and clips, record by record through samtools.
TEST(RNASplitCases, CutsAndClipsFieldByField) {
    TempDir t;
    Rec a = makeRec("a", 100, "50M1000N50M");
    a.flag = 97;
    a.mate = "chr20_34M\t5001\t0";
    Rec b = makeRec("b", 20000, "10S40M500N50M5S");
    Rec c = makeRec("c", 30000, "40M5D200N60M");
    Rec j1 = makeRec("j1", 40950, "40M15N60M");          // junction [40990, 41005)
    Rec d = makeRec("d", 41000, "100M", {0, 2});         // left overhang of 5, two mismatches
    Rec j2 = makeRec("j2", 50037, "60M1903N40M");         // junction [50097, 52000)
    Rec e = makeRec("e", 50000, "100M", {97, 99});       // right overhang of 3, two mismatches
    Rec j3 = makeRec("j3", 60037, "60M1903N40M");         // junction [60097, 62000)
    Rec f = makeRec("f", 60000, "100M", {98}, 30);       // overhang of 3, one mismatch: stays
    Rec j4 = makeRec("j4", 70019, "40M1941N60M");         // junction [70059, 72000)
    std::vector<int> all41;
    for (int i = 59; i < 100; ++i) all41.push_back(i);
    Rec g = makeRec("g", 70000, "100M", all41);          // 41 bases: never clipped
    Rec j5 = makeRec("j5", 80000, "25M1975N75M");         // junction [80025, 82000)
    std::vector<int> all35;
    for (int i = 25; i < 60; ++i) all35.push_back(i);
    Rec h = makeRec("h", 80000, "60M", all35);           // 35 > 60 / 2: never clipped
    const std::string unplaced = "u\t4\t*\t0\t255\t*\t*\t0\t0\tACGT\tIIII\tPG:Z:aligner\n";
    writeBam({a, b, c, j1, d, j2, e, j3, f, j4, g, j5, h}, unplaced, t / "in.bam");

    std::vector<std::pair<int, std::string>> want = {
        {100, piece(a, 100, "50M1050H", 0, 50, 60)},
        {1150, piece(a, 1150, "1050H50M", 50, 50, 60)},
        {20000, piece(b, 20000, "10S40M555H", 0, 50, 60)},
        {20540, piece(b, 20540, "550H50M5S", 50, 55, 60)},
        {30000, piece(c, 30000, "40M265H", 0, 40, 60)},
        {30245, piece(c, 30245, "245H60M", 40, 60, 60)},
        {40950, piece(j1, 40950, "40M75H", 0, 40, 60)},
        {41005, piece(j1, 41005, "55H60M", 40, 60, 60)},
        {41005, piece(d, 41005, "5H95M", 5, 95, 60)},
        {50000, piece(e, 50000, "97M3H", 0, 97, 60)},
        {50037, piece(j2, 50037, "60M1943H", 0, 60, 60)},
        {52000, piece(j2, 52000, "1963H40M", 60, 40, 60)},
        {60000, piece(f, 60000, "100M", 0, 100, 30)},
        {60037, piece(j3, 60037, "60M1943H", 0, 60, 60)},
        {62000, piece(j3, 62000, "1963H40M", 60, 40, 60)},
        {70000, piece(g, 70000, "100M", 0, 100, 60)},
        {70019, piece(j4, 70019, "40M2001H", 0, 40, 60)},
        {72000, piece(j4, 72000, "1981H60M", 40, 60, 60)},
        {80000, piece(h, 80000, "60M", 0, 60, 60)},
        {80000, piece(j5, 80000, "25M2050H", 0, 25, 60)},
        {82000, piece(j5, 82000, "2000H75M", 25, 75, 60)},
    };
    std::string expected = sortedLines(want) + "u\t4\t*\t0\t255\t*\t*\t0\t0\tACGT\tIIII\n";
    const std::string io = "-t 2 -r " + kRef + " -i " + (t / "in.bam");
    DriverRun r = driver(io + " --algo RNASplitReadsAtJunction --reassign_mapq 255:60 --reads_hist " + (t / "r.txt") +
                             " --splices_hist " + (t / "s.txt") + " out.bam",
                         t.path);
    ASSERT_EQ(0, r.status) << r.err;
    // Compared as sets of lines; the position order is checked next.
    auto sortedText = [](const std::string& s) {
        std::vector<std::string> v = lines(s);
        std::sort(v.begin(), v.end());
        std::string o;
        for (auto& x : v) o += x + "\n";
        return o;
    };
    EXPECT_EQ(sortedText(records(t / "out.bam")), sortedText(expected));
    EXPECT_EQ(peer("samtools view " + (t / "out.bam") + " | cut -f 3,4"),
              peer("samtools sort -O sam " + (t / "out.bam") + " | grep -v '^@' | cut -f 3,4"));
    EXPECT_NE(r.err.find("max reads per step"), std::string::npos);
    // One reference fetch per step.
    auto calls = [&](const std::string& timer) {
        std::smatch m;
        return std::regex_search(r.err, m, std::regex("\n" + timer + ": (\\d+) calls")) ? m[1].str() : "none";
    };
    EXPECT_EQ(calls("fetch_ref"), calls("splitReads"));
    EXPECT_NE(calls("fetch_ref"), "none");
    EXPECT_FALSE(readFile(t / "r.txt").empty());
    EXPECT_FALSE(readFile(t / "s.txt").empty());

    // Without overhang fixing the clipped reads stay whole and nothing is counted.
    DriverRun r2 = driver(io + " --algo RNASplitReadsAtJunction --ignore_overhang --reads_hist " + (t / "r2.txt") +
                              " --splices_hist " + (t / "s2.txt") + " out2.bam",
                          t.path);
    ASSERT_EQ(0, r2.status) << r2.err;
    const std::string out2 = records(t / "out2.bam");
    EXPECT_NE(out2.find(d.line().substr(0, d.line().find("\tPG:Z"))), std::string::npos);
    EXPECT_NE(out2.find(e.line().substr(0, e.line().find("\tPG:Z"))), std::string::npos);
    EXPECT_EQ(out2.find("PG:Z"), std::string::npos);
    EXPECT_NE(r2.err.find("max reads per step 0\nmax splices per step 0\n"), std::string::npos) << r2.err;
    // Every step counted 0: one bin.
    ASSERT_EQ(lines(readFile(t / "r2.txt")).size(), 1u);
    EXPECT_EQ(lines(readFile(t / "r2.txt"))[0].rfind("0 ", 0), 0u);
    EXPECT_EQ(readFile(t / "r2.txt"), readFile(t / "s2.txt"));
}

// At an interval's first step the reads reaching into it from before are
// written, one ending right at its start included; a run in which no step
// ran writes empty histograms.
TEST(RNASplitCases, IntervalStartAndNoSteps) {
    TempDir t;
    Rec x = makeRec("x", 900, "100M"), y = makeRec("y", 900, "99M"), z = makeRec("z", 1500, "20M600N30M"),
        w = makeRec("w", 1995, "50M"), v = makeRec("v", 2000, "50M");
    ASSERT_NO_FATAL_FAILURE(writeBam({x, y, z, w, v}, "", t / "in.bam"));
    const std::string io = "-r " + kRef + " -i " + (t / "in.bam");
    DriverRun r = driver("--interval chr20_10M:1001-2000 " + io + " --algo RNASplitReadsAtJunction out.bam", t.path);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(peer("samtools view " + (t / "out.bam") + " | cut -f 1,4,6"),
              "x\t901\t100M\nz\t1501\t20M630H\nw\t1996\t50M\n");
    r = driver(io + " --shard NO_COOR --algo RNASplitReadsAtJunction --reads_hist r.txt --splices_hist s.txt o.bam",
               t.path);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(exists(t / "r.txt") && exists(t / "s.txt"));
    EXPECT_EQ(readFile(t / "r.txt") + readFile(t / "s.txt"), "");
    EXPECT_NE(r.err.find("max reads per step 0\nmax splices per step 0\n"), std::string::npos) << r.err;
}

namespace {
// Random bases for a CIGAR, so each piece's bases are found once in the read.
std::string distinctBases(const std::string& cigar) {
    std::vector<uint32_t> c = readstest::parseCigar(cigar);
    std::mt19937 rng(5);
    std::string s;
    for (int i = cigar_query_len((int)c.size(), c.data()); i > 0; --i) s += "ACGT"[rng() % 4];
    return s;
}
} // namespace

// Segments without an aligned base make no piece; a clip through an
// insertion or past a deletion keeps position minus leading clips.
TEST(RNASplitPieces, EdgeCigars) {
    struct {
        std::string cigar;
        std::vector<std::string> pieces;  // "pos cigar bases"
    } cases[] = {
        {"50M100N", {"100 50M 0-50"}},
        {"100N50M", {"200 100H50M 0-50"}},
        {"5S100N50M", {"200 105H50M 5-55"}},
        {"20M30N10M5I15M", {"100 20M55H 0-20", "150 50H10M5I15M 20-50"}},
        {"10M", {"100 10M 0-10"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.cigar);
        readstest::RecSpec spec;
        spec.cigar = c.cigar;
        spec.seq = distinctBases(c.cigar);
        std::unique_ptr<BAMRead> read = readstest::makeRead(spec);
        std::vector<rnasplit::SplitPiece> q;
        rnasplit::splitRead(read.get(), q, 0, 100000, nullptr);
        std::vector<std::string> got;
        for (rnasplit::SplitPiece& p : q) {
            const int from = p.read == read.get() ? 0 : -1;
            std::string bases(p.read->getBases(), p.read->len);
            const std::string all(read->getBases(), read->len);
            const size_t at = from == 0 ? 0 : all.find(bases);
            got.push_back(std::to_string(p.read->pos) + " " + p.read->getCigarString() + " " + std::to_string(at) + "-" +
                          std::to_string(at + bases.size()));
            if (p.owned) delete p.read;
        }
        EXPECT_EQ(got, c.pieces);
    }
    // Clipping a left overhang through an insertion: the insertion's bases
    // take no reference, so the position moves by the bases cut less them.
    readstest::RecSpec spec;
    spec.cigar = "3M2I45M";
    spec.seq = distinctBases(spec.cigar);
    std::unique_ptr<BAMRead> read = readstest::makeRead(spec);
    rnasplit::SplitPiece p = rnasplit::SplitPiece::make(read.get(), 0);
    p.keepStart = 106;  // cut 6 read bases: 3M, 2I and one more M
    p.applyClip();
    ASSERT_NE(p.read, read.get());
    EXPECT_EQ(p.read->getCigarString(), "4H44M");
    EXPECT_EQ((int)p.read->pos, 104);
    EXPECT_EQ(std::string(p.read->getBases(), p.read->len), std::string(read->getBases() + 6, 44));
    delete p.read;
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Once warm, a step allocates nothing for a read without N: its piece is the
// read itself and the step's lists keep their room. Only the output sort may
// take one buffer per step, whatever the number of reads.
TEST(RNASplitPieces, UnsplitReadsAllocateNothingOnceWarm) {
    const std::string& ref = refText();
    for (bool ignoreOverhang : {false, true}) {
        SCOPED_TRACE(ignoreOverhang);
        rnasplit::StepSplit params;
        params.ignoreOverhang = ignoreOverhang;
        params.reference = ref.data();
        params.refStart = 0;
        params.refEnd = (int32_t)ref.size();
        rnasplit::OverhangFixer fixer;
        std::vector<rnasplit::OutputRead> out;
        std::vector<std::unique_ptr<BAMRead>> owned;
        std::list<Read*> reads;
        for (int i = 0; i < 2000; ++i) {
            readstest::RecSpec spec;
            spec.pos = 1000 + i / 4;
            spec.cigar = i % 3 ? "50M" : "5S40M5S";
            spec.seq = ref.substr(spec.pos, 50);
            owned.push_back(readstest::makeRead(spec));
            reads.push_back(owned.back().get());
        }
        std::list<Read*> few(reads.begin(), std::next(reads.begin(), 10));
        int32_t pieces = 0, junctions = 0;
        auto allocations = [&](const std::list<Read*>& step) {
            const long before = testutil::allocationCount();
            rnasplit::splitReads(params, fixer, 1000, 2000, 0, step, out, pieces, junctions);
            return testutil::allocationCount() - before;
        };
        allocations(reads);  // warm
        const long small = allocations(few);
        EXPECT_EQ(out.size(), 10u);
        const long large = allocations(reads);
        EXPECT_EQ(out.size(), reads.size());
        EXPECT_LE(large, 1);
        EXPECT_LE(large, small + 1);
        for (const rnasplit::OutputRead& o : out) EXPECT_EQ(o.owned, 0);
    }
}
#endif

// Bin widths of the step histograms, and the file lines.
TEST(RNASplitHistogram, WidthsAndLines) {
    struct {
        int largest, width;
    } cases[] = {{0, 1}, {3, 1}, {9, 1}, {10, 1}, {29, 1}, {30, 2}, {100, 5}, {130, 10}, {390, 20}, {1000, 50}};
    for (auto& c : cases) EXPECT_EQ(RNASplitReadsAtJunction::binWidth(c.largest), c.width) << c.largest;
    auto text = [](const RNASplitReadsAtJunction::Histogram& h) {
        char* buf = nullptr;
        size_t n = 0;
        FILE* f = open_memstream(&buf, &n);
        RNASplitReadsAtJunction::writeStepHistogram(f, h);
        fclose(f);
        std::string s(buf, n);
        free(buf);
        return s;
    };
    EXPECT_EQ(text({}), "");
    EXPECT_EQ(text({{0, 4}}), "0 4\n");
    const std::string ten = text({{0, 1}, {10, 2}});
    EXPECT_EQ(lines(ten).size(), 11u);
    EXPECT_EQ(lines(ten)[10], "10 2");
    EXPECT_EQ(text({{3, 1}, {4, 2}, {100, 5}}), "0 3\n5 0\n10 0\n15 0\n20 0\n25 0\n30 0\n35 0\n40 0\n45 0\n50 0\n55 0\n"
                                                "60 0\n65 0\n70 0\n75 0\n80 0\n85 0\n90 0\n95 0\n100 5\n");
}

// Refused options end the run with the message and exit 1, before any output.
TEST(RNASplitSetup, Refusals) {
    TempDir t;
    ASSERT_NO_FATAL_FAILURE(writeBam({makeRec("a", 100, "50M1000N50M")}, "", t / "in.bam"));
    const std::string io = "-r " + kRef + " -i " + (t / "in.bam") + " --algo RNASplitReadsAtJunction ";
    struct {
        std::string args, message;
    } cases[] = {
        {"--reassign_mapq 60 out.bam", "RNASplitReadsAtJunction: invalid reassign_mapq value, \"from:to\" expected"},
        {"--reassign_mapq 256:60 out.bam", "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
        {"--reassign_mapq -1:60 out.bam", "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
        {"--readahead 400 out.bam", "--readbehind 600 is below twice --readahead 400"},
        {"--readahead -5 out.bam", "invalid --readahead -5"},
        {"--readbehind -1 out.bam", "invalid --readbehind -1"},
        {"--bogus out.bam", "RNASplitReadsAtJunction: invalid option ?"},
        {"", "RNASplitReadsAtJunction: missing output file"},
        {"out.bam more.bam", "RNASplitReadsAtJunction: extra argument after output"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args);
        DriverRun r = driver(io + c.args, t.path);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(t / "out.bam"));
    }
    DriverRun r = driver("-i " + (t / "in.bam") + " --algo RNASplitReadsAtJunction out.bam", t.path);
    EXPECT_NE(r.err.find("RNASplitReadsAtJunction: Missing reference"), std::string::npos) << r.err;
    // A histogram that cannot be written names its path; a truncated input fails.
    r = driver(io + "--reads_hist " + (t / "no/such/dir.txt") + " out.bam", t.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot open file " + (t / "no/such/dir.txt")), std::string::npos) << r.err;
    const std::string whole = readFile(t / "in.bam");
    writeFile(t / "cut.bam", whole.substr(0, whole.size() / 2));
    writeFile(t / "cut.bam.bai", readFile(t / "in.bam.bai"));
    r = driver("-r " + kRef + " -i " + (t / "cut.bam") + " --algo RNASplitReadsAtJunction cut_out.bam", t.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(t / "cut.bam"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(t / "cut_out.bam"));
    EXPECT_FALSE(exists(t / "cut_out.bam.bai"));
}

// A reference that cannot be read ends the run naming the contig, with no
// output left: a step never passes silently without its reads.
TEST(RNASplitSetup, UnreadableReference) {
    TempDir t;
    std::mt19937 rng(3);
    std::string s;
    for (int i = 0; i < 6000; ++i) s += "ACGT"[rng() % 4];
    std::string fa = ">c1\n";
    for (size_t i = 0; i < s.size(); i += 60) fa += s.substr(i, 60) + "\n";
    writeFile(t / "ref.fa", fa);
    peer("samtools faidx " + (t / "ref.fa"), true);
    ASSERT_TRUE(bamtest::samToBam("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:6000\nr1\t0\tc1\t101\t60\t100M\t*\t0\t0\t" +
                                      s.substr(100, 100) + "\t" + std::string(100, 'I') + "\n",
                                  t / "in.bam"));
    writeFile(t / "ref.fa", fa.substr(0, fa.size() / 2));  // the index now points past the end
    DriverRun r = driver("-r " + (t / "ref.fa") + " -i " + (t / "in.bam") + " --algo RNASplitReadsAtJunction out.bam",
                         t.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("RNASplitReadsAtJunction: failed to read the reference of c1"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(t / "out.bam"));
}

// ---------------------------------------------------------------------------
// Random spliced reads: exon models over the reference, fixed seed.

namespace {

class SplitFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::mt19937 rng(48);
        std::vector<Rec> recs;
        const char* shapes[] = {"100M", "30M400N70M", "10S50M2000N40M", "60M150N20M300N20M", "45M2I53M",
                                "70M5D800N30M", "97M120N3M", "2M50N98M"};
        for (int i = 0; i < 6000; ++i) {
            const std::string cigar = shapes[rng() % 8];
            const int pos = 1000 + (int)(rng() % (kSpan - 6000));
            std::vector<int> mm;
            if (rng() % 4 == 0) mm = {0, 1, 97, 98, 99};
            Rec r = makeRec("r" + std::to_string(i), pos, cigar, {}, rng() % 3 ? 255 : 20);
            for (int m : mm)
                if (m < (int)r.seq.size()) r.seq[m] = r.seq[m] == 'A' ? 'C' : 'A';
            r.flag = rng() % 2 ? 16 : 0;
            recs.push_back(r);
        }
        writeBam(recs, "", *dir_ / "in.bam");
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string in() { return *dir_ / "in.bam"; }
    static TempDir* dir_;
};
TempDir* SplitFixture::dir_ = nullptr;

} // namespace

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream s(line);
    std::string x;
    while (std::getline(s, x, '\t')) f.push_back(x);
    return f;
}

// Split without overhang fixing: no record keeps an N, the pieces of each
// read (name and mate bits) in position order hold exactly its bases,
// coverage is unchanged, the file is valid and its index answers like
// samtools'.
void checkPiecesCoverReads(const std::string& in) {
    TempDir t;
    DriverRun r = driver("-t 4 -r " + kRef + " -i " + in + " --algo RNASplitReadsAtJunction --ignore_overhang " +
                             (t / "out.bam"),
                         t.path);
    ASSERT_EQ(0, r.status) << r.err;
    auto key = [](const std::vector<std::string>& f) { return f[0] + "/" + std::to_string(std::stoi(f[1]) & 0xc0); };
    std::map<std::string, std::string> joined;
    for (const std::string& l : lines(records(t / "out.bam"))) {
        std::vector<std::string> f = fields(l);
        ASSERT_EQ(f[5].find('N'), std::string::npos) << l;
        joined[key(f)] += f[9];
    }
    size_t spliced = 0;
    for (const std::string& l : lines(records(in))) {
        std::vector<std::string> f = fields(l);
        spliced += f[5].find('N') != std::string::npos;
        EXPECT_EQ(joined[key(f)], f[9]) << f[0] << " " << f[5];
    }
    EXPECT_GT(spliced, 100u);
    const std::string region = " -r " + kContig + ":1-" + std::to_string(kSpan) + " ";
    EXPECT_EQ(peer("samtools depth -a" + region + (t / "out.bam") + " | md5sum"),
              peer("samtools depth -a" + region + in + " | md5sum"));
    peer("samtools quickcheck " + (t / "out.bam"), true);
    // Every piece of a pair keeps the read's flags and mate fields, so
    // pieces cannot be matched to mates one to one: mate checks are off.
    const std::string v = peer("PicardCommandLine ValidateSamFile I=" + (t / "out.bam") +
                               " MODE=SUMMARY SKIP_MATE_VALIDATION=true 2>&1");
    EXPECT_NE(v.find("No errors found"), std::string::npos) << v;
    peer("cp " + (t / "out.bam") + " " + (t / "s.bam") + " && samtools index " + (t / "s.bam"), true);
    for (const char* q : {"chr20_10M:1-5000", "chr20_10M:100000-100500", "chr20_10M:250000-299999",
                          "chr20_10M:2000000-2000100", "chr20_34M"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(peer("samtools view " + (t / "out.bam") + " " + q, true),
                  peer("samtools view " + (t / "s.bam") + " " + q, true));
    }
}

} // namespace

TEST_F(SplitFixture, PiecesCoverTheReads) { checkPiecesCoverReads(in()); }

// The same on pairs drawn from exon models and aligned by hisat2.
TEST(RNASplitHisat2, PiecesCoverTheReads) {
    TempDir t;
    peer("python3 " + qcaltest::scriptsDir() + "/../../rewrite/scripts/make_spliced_pairs.py " + kRef + " " + kContig + " " + std::to_string(kSpan) + " " + t.path, true);
    ASSERT_TRUE(exists(t / "spliced.bam"));
    checkPiecesCoverReads(t / "spliced.bam");
}

// Thread counts, shard sizes and --shard pieces give the same records, each once.
TEST_F(SplitFixture, SameOutputWhateverTheSharding) {
    TempDir t;
    const std::string io = "-r " + kRef + " -i " + in();
    const std::string stage = " --algo RNASplitReadsAtJunction --reassign_mapq 255:60 ";
    std::string want;
    const char* runs[] = {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 10000/1000",
                          "-t 8 --traverse_param 100000/1000", "-t 8 --traverse_param 1000000/1000"};
    int n = 0;
    for (const char* opts : runs) {
        SCOPED_TRACE(opts);
        const std::string out = t / ("r" + std::to_string(n++) + ".bam");
        DriverRun r = driver(std::string(opts) + " " + io + stage + out, t.path);
        ASSERT_EQ(0, r.status) << r.err;
        const std::string got = records(out);
        if (want.empty()) want = got;
        EXPECT_TRUE(got == want);
    }
    EXPECT_EQ(want.find("\t255\t"), std::string::npos);
    std::string joined;
    for (const char* shard : {"chr20_10M:1-100000", "chr20_10M:100001-3000000,chr20_34M", "ecoli_MG1655,NO_COOR"}) {
        SCOPED_TRACE(shard);
        const std::string out = t / ("s" + std::to_string(n++) + ".bam");
        DriverRun r = driver("-t 4 " + io + " --shard " + shard + stage + out, t.path);
        ASSERT_EQ(0, r.status) << r.err;
        joined += records(out);
    }
    EXPECT_TRUE(joined == want);
}

}  // namespace rnasplitreadsatjunctiontest
