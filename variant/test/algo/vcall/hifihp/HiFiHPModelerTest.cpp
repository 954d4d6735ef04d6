// The repeat model stage: its option checks, the reference repeat scan and
// the per-site read tests, on reads built here.

#include "algo/vcall/hifihp/HiFiHPModeler.h"

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/StageTestUtil.h"
#include "algo/vcall/hifihp/ReadCursors.h"
#include "readdata/BAMRead.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

// Apart from the file-local names of the other files of a unity batch.
namespace hifihpmodelertest {

namespace {

using Site = HiFiHPModeler::Engine::Site;
const std::string kData = QUANDREL_SHARED_DATA;

class RepeatModelOptions : public stagetest::StageSetup<HiFiHPModeler> {
protected:
    RepeatModelOptions() : StageSetup("RepeatModel") {}
    void SetUp() override
    {
        StageSetup::SetUp();
        ref.reset(new FAHandle((kData + "/ref/ref.fa.gz").c_str()));
        ctx.reference = ref.get();
    }
    std::unique_ptr<FAHandle> ref;
};

TEST_F(RepeatModelOptions, ChecksAndMessages)
{
    const struct {
        std::vector<std::string> args;
        std::string error;  // "" accepted
    } cases[] = {
        {{"out.txt"}, ""},
        {{"--min_decay", "1", "out.txt"}, ""},
        {{"--min_decay", "0.99", "out.txt"}, "RepeatModel: invalid min_decay 0.99"},
        {{"--repeat_extension", "10", "out.txt"}, ""},
        {{"--repeat_extension", "11", "out.txt"}, "RepeatModel: invalid repeat_extension 11"},
        {{"--repeat_extension", "-1", "out.txt"}, "RepeatModel: invalid repeat_extension -1"},
        {{"--min_map_qual", "255", "out.txt"}, ""},
        {{"--min_map_qual", "256", "out.txt"}, "RepeatModel: invalid min_map_qual 256"},
        {{"--min_map_qual", "-1", "out.txt"}, "RepeatModel: invalid min_map_qual -1"},
        {{"--min_map_qual", "abc", "out.txt"}, ""},
        {{"--min_group_count", "0", "out.txt"}, ""},
        {{"--min_group_count", "-1", "out.txt"}, "RepeatModel: invalid min_group_count -1"},
        {{"--min_repeat_count", "2", "out.txt"}, "RepeatModel: invalid min_repeat_count 2"},
        {{"--max_repeat_count", "2", "out.txt"}, "RepeatModel: invalid max_repeat_count 2"},
        {{"--max_repeat_unit_size", "abc", "out.txt"}, "RepeatModel: invalid max_repeat_unit_size abc"},
        {{"--max_repeat_unit_size", "0", "out.txt"}, "RepeatModel: invalid max_repeat_unit_size 0"},
        {{"--max_repeat_count", "4", "--min_repeat_count", "5", "out.txt"},
         "RepeatModel: max_repeat_count smaller than min_repeat_count (4 < 5)"},
        {{"--bogus", "out.txt"}, "RepeatModel: invalid option"},
        {{}, "RepeatModel: missing output file"},
        {{"a.txt", "b.txt"}, "RepeatModel: extra argument after output"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(c.args), c.error.empty() ? "" : "Error: " + c.error) << testing::PrintToString(c.args);

    const struct {
        std::vector<std::string> args;
        bool phased;
    } phased[] = {
        {{"out.txt"}, false},
        {{"--phased", "out.txt"}, true},
        {{"--phased=0", "out.txt"}, false},
        {{"--phased=1", "out.txt"}, true},
        {{"--phased=yes", "out.txt"}, true},
    };
    for (const auto& c : phased) EXPECT_EQ(make(c.args)->params().phased, c.phased) << c.args[0];

    auto p = make({"--min_map_qual", "abc", "out.txt"})->params();
    EXPECT_EQ(p.minMapQual, 0);
    p = make({"out.txt"})->params();
    EXPECT_EQ(p.maxUnit, 2);
    EXPECT_EQ(p.minCount, 4);
    EXPECT_EQ(p.readFlagMask, 0x370704u);

    ctx.reference = nullptr;
    EXPECT_EQ(error({"out.txt"}), "Error: RepeatModel: Missing reference");
    ctx.readCache = nullptr;
    EXPECT_EQ(error({"out.txt"}), "Error: RepeatModel: Missing reference and bam input");
    ctx.reference = ref.get();
    EXPECT_EQ(error({"out.txt"}), "Error: RepeatModel: Missing bam input");
}

std::vector<std::string> scan(const std::string& ref, Locus begin, Locus end, int minCount, int maxUnit = 2,
                              int extension = 0)
{
    HiFiHPModeler::Params p;
    p.minCount = minCount;
    p.maxUnit = maxUnit;
    p.extension = extension;
    std::vector<Site> sites;
    HiFiHPModeler::Engine::findRepeats(ref.data(), 0, Locus(ref.size()), begin, end, p, sites);
    std::vector<std::string> out;
    for (const Site& s : sites)
        out.push_back(std::to_string(s.anchor) + ":" + ref.substr(size_t(s.anchor + 1), size_t(s.unitLen)) + "x" +
                      std::to_string(s.count));
    return out;
}

TEST(RepeatModelScan, FindsRepeatsAnchoredInTheStep)
{
    typedef std::vector<std::string> V;
    // Ten A are one homopolymer, never a dinucleotide of five.
    EXPECT_EQ(scan("CGAAAAAAAAAAGT", 0, 13, 5), V({"1:Ax10"}));
    EXPECT_EQ(scan("CGAAAAGT", 0, 7, 5), V());
    EXPECT_EQ(scan("CGAAAAGT", 0, 7, 4), V({"1:Ax4"}));
    EXPECT_EQ(scan("CGACACACACGT", 0, 11, 4), V({"1:ACx4"}));
    // Units longer than the maximum are not tried.
    EXPECT_EQ(scan("TTACGACGACGACGTT", 0, 15, 4), V());
    EXPECT_EQ(scan("TTACGACGACGACGTT", 0, 15, 4, 3), V({"1:ACGx4"}));
    // A repeat whose first base is the step start belongs to the previous
    // step; one anchored at the step's last base is this step's.
    EXPECT_EQ(scan("CGAAAAAGT", 2, 8, 4), V());
    EXPECT_EQ(scan("CGAAAAAGT", 1, 2, 4), V({"1:Ax5"}));
    // An N first base is never found; other letters are.
    EXPECT_EQ(scan("CGNNNNNGT", 0, 8, 4), V());
    EXPECT_EQ(scan("CGRRRRRGT", 0, 8, 4), V({"1:Rx5"}));
    // Flanks must fit in the window.
    EXPECT_EQ(scan("CGAAAAAGT", 0, 8, 4, 2, 2), V({"1:Ax5"}));
    EXPECT_EQ(scan("CGAAAAAGT", 0, 8, 4, 2, 3), V());
}

// A read over the test reference, with its own storage.
struct TestRead {
    std::string bases;
    std::vector<uint32_t> cigar;
    Read read;
    std::shared_ptr<bam1_t> bam;  // holds the HP tag
    std::unique_ptr<BAMRead> record;  // the read as a packed record, when asked for
};

class RepeatModelCollect : public testing::Test {
protected:
    // An A homopolymer of 10 at [8, 18), anchor 7.
    std::string ref = "CGTCAGTCAAAAAAAAAAGCTAGCTTGA";
    Site site{7, 1, 10};
    std::string inserted = "A";  // bases of insertions, repeated
    // Read offsets and the letters put there in the reads added next.
    std::vector<std::pair<int, char>> edits;
    bool asRecords = false;  // reads added next are records, their bases packed

    // ops: (length, letter) pairs over the reference from pos.
    void add(int n, Locus pos, const std::vector<std::pair<int, char>>& ops, int mapq = 60, int hp = -1)
    {
        for (int k = 0; k < n; ++k) {
            reads_.emplace_back();
            TestRead& t = reads_.back();
            Locus r = pos;
            for (const auto& op : ops) {
                if (op.second == 'M') {
                    t.bases += ref.substr(size_t(r), size_t(op.first));
                    r += op.first;
                    t.cigar.push_back(uint32_t(op.first) << 4 | 0);
                } else if (op.second == 'I') {
                    for (int b = 0; b < op.first; ++b) t.bases += inserted[size_t(b) % inserted.size()];
                    t.cigar.push_back(uint32_t(op.first) << 4 | 1);
                } else {
                    r += op.first;
                    t.cigar.push_back(uint32_t(op.first) << 4 | 2);
                }
            }
            for (const auto& e : edits) t.bases[size_t(e.first)] = e.second;
            t.read.pos = pos;
            t.read.end = r;
            t.read.mapq = uint8_t(mapq);
            t.read.cigar = t.cigar.data();
            t.read.ncigar = int(t.cigar.size());
            t.read.bases = t.bases.c_str();
            t.read.len = int(t.bases.size());
            if (hp >= 0) {
                t.bam.reset(bam1_init(), bam1_destroy);
                const uint8_t v = uint8_t(hp);
                bam1_aux_append(t.bam.get(), "HP", 'C', 1, &v);
                t.read.bam = t.bam.get();
            }
            if (asRecords) {
                std::shared_ptr<bam1_t> b(bam1_init(), bam1_destroy);
                std::string quals(t.bases.size(), char(30));
                bam1_build(b.get(), "r", 1, 0, 0, int(pos), int(r), mapq, t.read.ncigar, t.read.cigar, -1, -1, 0,
                           t.read.len, t.read.bases, (const uint8_t*)quals.data(), 0, nullptr);
                if (hp >= 0) {
                    const uint8_t v = uint8_t(hp);
                    bam1_aux_append(b.get(), "HP", 'C', 1, &v);
                }
                t.record.reset(new BAMRead(b.get(), nullptr, 0));
                list_.push_back(t.record.get());
                continue;
            }
            list_.push_back(&t.read);
        }
    }
    // The histogram added for the site, "" when the site is not accepted.
    std::string collect(double minDecay = 1.5, bool phased = false, int haplotype = 1)
    {
        HiFiHPModeler::Params p;
        p.minDecay = minDecay;
        p.phased = phased;
        std::vector<Site> sites = {site};
        std::vector<int32_t> noise;
        RepeatUtils::Stat stat;
        HiFiHPModeler::Engine::collect(ref.data(), 0, Locus(ref.size()), list_, sites, haplotype, p, noise, stat);
        if (stat.empty()) return "";
        std::string out;
        const auto& h = stat.table().begin()->second;
        EXPECT_EQ(stat.table().begin()->first,
                  RepeatUtils::makeCode(site.count, ref.data() + site.anchor + 1, site.unitLen, 0, "", ""));
        for (size_t i = 0; i < h.size(); ++i)
            if (h[i]) out += (out.empty() ? "" : ",") + std::to_string(i) + ":" + std::to_string(h[i]);
        return out;
    }
    std::deque<TestRead> reads_;
    std::list<Read*> list_;
};

typedef std::vector<std::pair<int, char>> Ops;
const Ops kRef = {{28, 'M'}};
const Ops kInsStart = {{8, 'M'}, {1, 'I'}, {20, 'M'}};
const Ops kDelStart = {{8, 'M'}, {1, 'D'}, {19, 'M'}};
const Ops kInsInside = {{12, 'M'}, {1, 'I'}, {16, 'M'}};
const Ops kLongIns = {{8, 'M'}, {20, 'I'}, {20, 'M'}};
const Ops kIns2Start = {{8, 'M'}, {2, 'I'}, {20, 'M'}};

TEST_F(RepeatModelCollect, LengthsAndAcceptance)
{
    const struct {
        const char* what;
        int ref, ins, ins2, del, bad, huge;
        double minDecay;
        std::string hist;
    } cases[] = {
        {"20 good, 2 bad", 20, 0, 0, 0, 2, 0, 1.5, "10:20"},
        {"19 good, 2 bad", 19, 0, 0, 0, 2, 0, 1.5, ""},
        {"r 30, r+1 21", 30, 21, 0, 0, 0, 0, 1.5, ""},
        {"r 32, r+1 21", 32, 21, 0, 0, 0, 0, 1.5, "10:32,11:21"},
        {"r 32, r-1 21", 32, 0, 0, 21, 0, 0, 1.5, "9:21,10:32"},
        {"r 22, r-1 21, decay 1", 22, 0, 0, 21, 0, 0, 1.0, "9:21,10:22"},
        {"r 22, r-1 21, decay 1.5", 22, 0, 0, 21, 0, 0, 1.5, ""},
        {"tie goes to the shorter length", 21, 0, 0, 21, 0, 0, 1.0, ""},
        {"r+1 most frequent", 10, 20, 0, 0, 0, 0, 1.5, ""},
        {"3r dropped but good", 30, 19, 0, 0, 5, 1, 1.5, "10:30,11:19"},
        {"50 good needed against 5 bad", 30, 19, 0, 0, 5, 0, 1.5, ""},
        {"only r", 3, 0, 0, 0, 0, 0, 1.5, "10:3"},
        {"r and r+2 most frequent", 32, 0, 21, 0, 0, 0, 1.0, ""},
    };
    for (const auto& c : cases) {
        reads_.clear();
        list_.clear();
        add(c.ref, 0, kRef);
        add(c.ins, 0, kInsStart);
        add(c.ins2, 0, kIns2Start);
        add(c.del, 0, kDelStart);
        add(c.bad, 0, kInsInside);
        add(c.huge, 0, kLongIns);
        EXPECT_EQ(collect(c.minDecay), c.hist) << c.what;
    }
}

TEST_F(RepeatModelCollect, DinucleotideLengths)
{
    // AC x 6 at [8, 20), anchor 7.
    ref = "CGTCAGTGACACACACACACGTTAGCTTGA";
    site = Site{7, 2, 6};
    const struct {
        const char* what;
        Ops ops;
        const char* ins;
        std::string hist;  // with 20 reference reads
    } cases[] = {
        {"unit insertion at the start", {{8, 'M'}, {2, 'I'}, {22, 'M'}}, "AC", "6:20,7:1"},
        {"unit deletion at the start", {{8, 'M'}, {2, 'D'}, {20, 'M'}}, "A", "5:1,6:20"},
        {"one base deleted at the start", {{8, 'M'}, {1, 'D'}, {21, 'M'}}, "A", "5:1,6:20"},
        {"inserted bases out of phase", {{8, 'M'}, {2, 'I'}, {22, 'M'}}, "CA", "6:20"},
        {"one base inserted inside", {{11, 'M'}, {1, 'I'}, {19, 'M'}}, "T", "6:21"},
        {"unit deleted inside", {{10, 'M'}, {2, 'D'}, {18, 'M'}}, "A", "6:20"},
        {"deletion reaching left of the repeat", {{7, 'M'}, {1, 'D'}, {2, 'D'}, {20, 'M'}}, "A", "6:20"},
    };
    for (const auto& c : cases) {
        reads_.clear();
        list_.clear();
        add(20, 0, {{30, 'M'}});
        inserted = c.ins;
        add(1, 0, c.ops);
        EXPECT_EQ(collect(1.0), c.hist) << c.what;
    }
    // A repeat of bases without a code is found but never counted.
    ref = "CGTCAGTGRRRRRRRRRRGCTAGCTTGA";
    site = Site{7, 1, 10};
    reads_.clear();
    list_.clear();
    add(20, 0, kRef);
    EXPECT_EQ(collect(), "");
}

TEST_F(RepeatModelCollect, ReadsThatDoNotSpanAreUnused)
{
    add(10, 0, kRef);
    // Starting at the first repeat base, ending at the last, or too poorly
    // mapped: a deletion they show would otherwise make a second length.
    add(5, 8, {{1, 'D'}, {19, 'M'}});
    add(5, 0, {{8, 'M'}, {1, 'D'}, {9, 'M'}});
    add(5, 0, kDelStart, 19);
    EXPECT_EQ(collect(), "10:10");
    add(1, 0, kDelStart);
    EXPECT_EQ(collect(), "9:1,10:10");
}

TEST_F(RepeatModelCollect, SharedMismatchesMakeReadsBad)
{
    // Two reads with the same flank mismatch are noise-marked and bad: 20
    // good against 2 bad still pass, against 4 they do not.
    add(20, 0, kRef);
    add(2, 0, kInsInside);
    ASSERT_EQ(collect(), "10:20");
    add(1, 0, kRef);
    add(1, 0, kRef);
    std::string& b1 = reads_[reads_.size() - 1].bases;
    std::string& b2 = reads_[reads_.size() - 2].bases;
    b1[10] = b2[10] = 'C';
    EXPECT_EQ(collect(), "");
}

TEST_F(RepeatModelCollect, RecordsAnswerAsTheirLetters)
{
    // The same reads as letters and as packed records: a mismatch in the
    // repeat alone (noise 1: good) or shared by three reads (all bad), and an
    // insertion at the repeat's start at an even or an odd read offset, of
    // the unit (one more copy) or of another base (bad).
    const Ops kInsOdd = {{7, 'M'}, {1, 'I'}, {20, 'M'}};
    const struct {
        const char* what;
        int offset, sharers;
        const char* inserted;
        Locus insPos;
        const Ops* ins;
        std::string hist;
    } cases[] = {
        {"lone mismatch, unit inserted", 12, 1, "A", 0, &kInsStart, "10:21,11:1"},
        {"mismatch of three reads", 13, 3, "A", 0, &kInsStart, ""},
        {"other base inserted", 12, 1, "C", 0, &kInsStart, "10:21"},
        {"unit inserted at an odd offset", 12, 1, "A", 1, &kInsOdd, "10:21,11:1"},
        {"other base at an odd offset", 12, 1, "G", 1, &kInsOdd, "10:21"},
    };
    for (bool records : {false, true}) {
        for (const auto& c : cases) {
            reads_.clear();
            list_.clear();
            asRecords = records;
            add(20, 0, kRef);
            edits = {{c.offset, 'T'}};
            add(c.sharers, 0, kRef);
            edits.clear();
            inserted = c.inserted;
            add(1, c.insPos, *c.ins);
            inserted = "A";
            EXPECT_EQ(collect(), c.hist) << c.what << (records ? " (records)" : "");
        }
    }
}

TEST(RepeatModelNoise, RecordsCountAsTheirLetters)
{
    // A long window (lower-case and N letters in it) and reads whose aligned
    // stretches start at even and odd read offsets, with mismatches at both
    // ends of 32-base blocks: a read as packed record marks the same window
    // bases as the read as letters.
    std::string ref;
    uint32_t x = 7;
    for (int k = 0; k < 400; ++k) {
        x = x * 1103515245u + 12345u;
        ref += "ACGT"[(x >> 16) & 3];
    }
    ref[50] = 'a';
    ref[51] = ref[52] = 'N';
    const Locus ws = 20, we = 380;
    const char* w = ref.data() + ws;
    struct Shape {
        Locus pos;
        std::vector<std::pair<int, char>> ops;  // S, M, I, D over the reference
        std::vector<int> mismatches;            // read offsets
    };
    const std::vector<Shape> shapes = {
        {10, {{300, 'M'}}, {0, 9, 10, 41, 42, 43, 73, 74, 200, 299}},
        {7, {{5, 'S'}, {40, 'M'}, {3, 'I'}, {61, 'M'}, {2, 'D'}, {150, 'M'}}, {5, 6, 37, 38, 44, 48, 49, 80, 81, 258}},
        {30, {{1, 'S'}, {33, 'M'}, {1, 'I'}, {32, 'M'}, {5, 'D'}, {64, 'M'}}, {1, 2, 33, 35, 66, 67, 98, 130}},
        {360, {{40, 'M'}}, {0, 1, 18, 19, 20, 39}},
    };
    for (size_t s = 0; s < shapes.size(); ++s) {
        const Shape& sh = shapes[s];
        std::string bases;
        std::vector<uint32_t> cigar;
        Locus r = sh.pos;
        for (const auto& op : sh.ops) {
            const uint32_t code = op.second == 'M' ? 0 : op.second == 'I' ? 1 : op.second == 'D' ? 2 : 4;
            cigar.push_back(uint32_t(op.first) << 4 | code);
            // Read letters are the record's: upper case.
            if (op.second == 'M')
                for (int k = 0; k < op.first; ++k) bases += char(toupper(ref[size_t(r + k)]));
            if (op.second == 'I' || op.second == 'S') bases += std::string(size_t(op.first), 'C');
            if (op.second == 'M' || op.second == 'D') r += op.first;
        }
        for (int q : sh.mismatches) bases[size_t(q)] = bases[size_t(q)] == 'T' ? 'G' : 'T';
        Read letters;
        letters.pos = sh.pos;
        letters.end = r;
        letters.cigar = cigar.data();
        letters.ncigar = int(cigar.size());
        letters.bases = bases.c_str();
        letters.len = int(bases.size());
        std::shared_ptr<bam1_t> b(bam1_init(), bam1_destroy);
        const std::string quals(bases.size(), char(30));
        bam1_build(b.get(), "r", 1, 0, 0, int(sh.pos), int(r), 60, letters.ncigar, letters.cigar, -1, -1, 0,
                   letters.len, letters.bases, (const uint8_t*)quals.data(), 0, nullptr);
        BAMRead packed(b.get(), nullptr, 0);
        std::vector<int32_t> want(size_t(we - ws), 0), got(size_t(we - ws), 0);
        for (const Read* rd : {(const Read*)&letters, (const Read*)&packed}) {
            ReadCursors::Cursor c{rd, Read::AlignIter(), rd->pos, rd->end, rd->cigar, rd->ncigar};
            rd->initAlignIter(c.at, ws, we, ReadCursors::kWalkMask);
            ReadCursors::countNoise(w, ws, we, c, rd == &letters ? want : got);
        }
        EXPECT_EQ(got, want) << "shape " << s;
        int marked = 0;
        for (int32_t v : want) marked += v;
        EXPECT_GE(marked, 4) << "shape " << s;
    }
}

}  // namespace

namespace {

TEST(RepeatModelRun, DeterministicAndFailsCleanly)
{
    testutil::TempDir dir("repmodelrun");
    const std::string in = "-r " + kData + "/ref/ref.fa.gz -i " + kData + "/D1/D1.bam ";
    const std::string opts = "--algo RepeatModel --max_repeat_unit_size 4 -k " + kData + "/D1/known_sites.vcf.gz ";
    std::string first;
    for (const char* t : {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 10000/1000", "-t 8 --traverse_param 1000000/1000"}) {
        auto r = testutil::runDriver(std::string(t) + " " + in + opts + "--detail d.txt m.txt", dir.path);
        ASSERT_EQ(r.status, 0) << t << r.err;
        const std::string detail = testutil::readFile(dir / "d.txt") + "|" + testutil::readFile(dir / "m.txt");
        if (first.empty()) first = detail;
        EXPECT_EQ(detail, first) << t;
    }
    // Short reads show their repeats whole: sites are collected, nothing fits.
    EXPECT_GT(testutil::lines(first).size(), 50u);
    EXPECT_EQ(testutil::readFile(dir / "m.txt"), "");
    EXPECT_NE(first.find("A\t10\t10:"), std::string::npos);

    auto r = testutil::runDriver("-t 2 " + in + "--algo RepeatModel missing/m.txt", dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("RepeatModel: Failed open output file missing/m.txt"), std::string::npos) << r.err;
    // A full device: the write error is reported and the device left alone.
    r = testutil::runDriver("-t 2 " + in + "--algo RepeatModel --detail /dev/full f.txt", dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("RepeatModel: Failed to write detail file /dev/full: No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(testutil::exists("/dev/full"));
    EXPECT_FALSE(testutil::exists(dir / "f.txt"));
    r = testutil::runDriver("-t 2 --shard chr20_10M " + in + "--algo RepeatModel s.txt", dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(testutil::exists(dir / "s.txt"));
}

TEST_F(RepeatModelCollect, PhasedGroupsByHaplotypeTag)
{
    add(4, 0, kRef, 60, 1);
    add(2, 0, kInsInside, 60, 1);
    // Untagged and HP 3 reads are in neither group.
    add(20, 0, kDelStart);
    add(20, 0, kDelStart, 60, 3);
    add(20, 0, kInsStart, 60, 2);
    EXPECT_EQ(collect(1.5, true, 1), "10:4");  // 4 good against 2 bad pass when phased
    EXPECT_EQ(collect(1.5, false, 1), "");    // unphased, every read counts
    EXPECT_EQ(collect(1.5, true, 2), "");     // HP 2 shows r + 1 only
    add(30, 0, kRef, 60, 2);
    EXPECT_EQ(collect(1.5, true, 2), "10:30,11:20");
}

}  // namespace

namespace {

// A 400-base contig with an A homopolymer of 10 at [100, 110) and a T
// homopolymer of 8 at [250, 258), 30 reference reads over both.
std::string makeSmallRun(const testutil::TempDir& dir)
{
    std::string ref;
    uint32_t x = 61;
    while (ref.size() < 400) {
        x = x * 1103515245u + 12345u;
        const char b = "CGAT"[(x >> 16) & 3];
        // No run of three: only the planted repeats reach the minimum count.
        if (ref.size() >= 2 && ref[ref.size() - 1] == b && ref[ref.size() - 2] == b) continue;
        ref += b;
    }
    ref.replace(99, 12, "C" + std::string(10, 'A') + "G");
    ref.replace(249, 10, "C" + std::string(8, 'T') + "G");
    testutil::writeFile(dir / "ref.fa", ">c1\n" + ref + "\n");
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:400\n@RG\tID:g\tSM:s\n";
    for (int k = 0; k < 30; ++k)
        sam += "r" + std::to_string(k) + "\t0\tc1\t51\t60\t300M\t*\t0\t0\t" + ref.substr(50, 300) + "\t*\tRG:Z:g\n";
    testutil::writeFile(dir / "reads.sam", sam);
    return testutil::peer("cd " + testutil::shellQuote(dir.path) +
                              " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam 2>&1 &&"
                              " samtools index reads.bam && echo ok",
                          true);
}

std::string knownVcf(const testutil::TempDir& dir, const std::string& name, const std::string& contig,
                     const std::string& records, int length = 400)
{
    testutil::writeFile(dir / (name + ".vcf"), "##fileformat=VCFv4.2\n##contig=<ID=" + contig + ",length=" +
                                                   std::to_string(length) + ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                                   records);
    testutil::peer("cd " + testutil::shellQuote(dir.path) + " && bgzip -f " + name + ".vcf && tabix -p vcf " + name +
                       ".vcf.gz && echo ok");
    return name + ".vcf.gz";
}

TEST(RepeatModelRun, KnownSitesAndBadInput)
{
    testutil::TempDir dir("repmodelknown");
    ASSERT_EQ(makeSmallRun(dir), "ok\n");
    const std::string in = "-t 2 -r ref.fa -i reads.bam --algo RepeatModel --min_repeat_count 8 ";
    auto r = testutil::runDriver(in + "--detail d.txt m.txt", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(dir / "d.txt"), "A\t10\t10:30\nT\t8\t8:30\n");

    // A known variant at the anchor (1-based 100) removes the A repeat; a SNP
    // inside the T repeat leaves it.
    const std::string k = knownVcf(dir, "known", "c1", "c1\t100\t.\tC\tCA\t.\t.\t.\nc1\t253\t.\tT\tG\t.\t.\t.\n");
    r = testutil::runDriver(in + "-k " + k + " --detail d.txt m.txt", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(dir / "d.txt"), "T\t8\t8:30\n");

    // Known sites made on another reference, a truncated BAM: an error
    // naming the file, no model left. Known sites sharing no contig with the
    // reference only bring a warning.
    const std::string other = knownVcf(dir, "other", "c1", "c1\t100\t.\tC\tCA\t.\t.\t.\n", 500);
    r = testutil::runDriver(in + "-k " + other + " bad.txt", dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("RepeatModel: contigs in vcf " + other + " are not compatible with the reference"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(testutil::exists(dir / "bad.txt"));
    const std::string none = knownVcf(dir, "none", "chrX", "chrX\t100\t.\tC\tCA\t.\t.\t.\n");
    r = testutil::runDriver(in + "-k " + none + " --detail d.txt m.txt", dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no contig of vcf file " + none + " is in the reference"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::readFile(dir / "d.txt"), "A\t10\t10:30\nT\t8\t8:30\n");
    const std::string bam = testutil::readFile(dir / "reads.bam");
    testutil::writeFile(dir / "cut.bam", bam.substr(0, bam.size() / 2));
    testutil::run("cp " + testutil::shellQuote(dir / "reads.bam.bai") + " " + testutil::shellQuote(dir / "cut.bam.bai"));
    r = testutil::runDriver("-t 2 -r ref.fa -i cut.bam --algo RepeatModel --min_repeat_count 8 bad.txt", dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cut.bam"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(dir / "bad.txt"));
}

}  // namespace

}  // namespace hifihpmodelertest
