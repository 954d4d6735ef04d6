// Realignment of reads to their best haplotype, expressed against the
// reference, and the mapping quality a realigned read carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/ReadRealigner.h"
#include "base/TimerStats.h"
#include "readdata/ReadClip.h"
#include "readdata/RealignedRead.h"

// Apart from the file-local names of the other files of a unity batch.
namespace readrealignertest {

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// 80 reference bases from position 1000 with a run of six A at 1040-1045.
const std::string kRef = "GATCCTGACGTTCAGGCATTGCACTGGTCCATGCGTCAGTAAAAAACGCTGTACGGATCTTGCAGCTAGGCTTACGAGTC";
const Locus kStart = 1000;

struct Hap {
    std::string bases;
    std::string cigar;
};

// The reference with its bases [from, to) (reference offsets) replaced by ins.
Hap edited(size_t from, size_t to, const std::string& ins) {
    Hap h{kRef.substr(0, from) + ins + kRef.substr(to), ""};
    h.cigar = std::to_string(from) + "M";
    if (ins.size() > to - from) h.cigar += std::to_string(ins.size() - (to - from)) + "I";
    if (ins.size() < to - from) h.cigar += std::to_string(to - from - ins.size()) + "D";
    h.cigar += std::to_string(kRef.size() - to) + "M";
    return h;
}

class ReadRealignerTest : public testing::Test {
protected:
    // Haplotypes 0 (the reference) and more, all placed at kStart.
    void haplotypes(const std::vector<Hap>& alts) {
        haps_.clear();
        ptrs_.clear();
        std::vector<Hap> all{Hap{kRef, std::to_string(kRef.size()) + "M"}};
        all.insert(all.end(), alts.begin(), alts.end());
        for (const Hap& h : all) {
            texts_.push_back(h.bases);
            const std::string& b = texts_.back();
            std::unique_ptr<Haplotype> p(
                new Haplotype(b.data(), b.size(), GenomeLoc("c1", int32_t(kStart), int32_t(kStart + kRef.size())),
                              haps_.empty()));
            p->cigar = parseCigar(h.cigar);
            ptrs_.push_back(p.get());
            haps_.push_back(std::move(p));
        }
    }

    // A read of bases (placed by the test's own guess at pos) and its clip
    // over the whole read.
    ReadClip clip(const std::string& bases, Locus pos) {
        texts_.push_back(bases);
        quals_.emplace_back(bases.size(), 30);
        std::unique_ptr<Read> r(new Read);
        r->name = "r";
        r->bases = texts_.back().data();
        r->quals = quals_.back().data();
        r->len = int32_t(bases.size());
        r->pos = pos;
        r->end = pos + Locus(bases.size());
        r->mapq = 37;
        cigars_.push_back({cigarOp(uint32_t(bases.size()), CIGAR_M)});
        r->cigar = cigars_.back().data();
        r->ncigar = 1;
        ReadClip c;
        c.read = r.get();
        c.soff = 0;
        c.eoff = r->len;
        c.sloc = pos;
        c.eloc = r->end;
        reads_.push_back(std::move(r));
        return c;
    }

    void realign(std::vector<ReadClip>& clips, const std::vector<double>& rows, unsigned b, unsigned e,
                 int flags = 16) {
        realignReadChunk(ptrs_, rows, ptrs_[0], clips, b, e, flags);
        for (ReadClip& c : clips)
            if (auto* rr = dynamic_cast<RealignedRead*>(c.read)) made_.emplace_back(rr);
    }

    std::list<std::string> texts_;
    std::list<std::vector<uint8_t>> quals_;
    std::list<std::vector<uint32_t>> cigars_;
    std::vector<std::unique_ptr<Read>> reads_;
    std::vector<std::unique_ptr<RealignedRead>> made_;
    std::vector<std::unique_ptr<Haplotype>> haps_;
    std::vector<const Haplotype*> ptrs_;
};

// Reads on the reference and a SNP haplotype: which rows move their read,
// and to which haplotype.
TEST_F(ReadRealignerTest, BestColumnDecidesAndUnusableRowsKeepTheirRead) {
    const Hap snp = edited(30, 31, kRef[30] == 'A' ? "C" : "A");
    haplotypes({snp});
    const struct {
        const char* name;
        std::vector<double> row;
        int hap;  // -1: the clip keeps its read
    } cases[] = {
        {"excluded before scoring", {-kNaN, -1.0}, -1},
        {"rejected by the model", {kNaN, -1.0}, -1},
        {"no finite value", {-kInf, -kInf}, -1},
        {"tie to the lower column", {-2.0, -2.0}, 0},
        {"second better", {-3.0, -2.0}, 1},
        {"first better", {-1.0, -2.0}, 0},
        {"NaN later in the row never wins", {-5.0, kNaN}, 0},
    };
    for (const auto& c : cases) {
        made_.clear();
        std::vector<ReadClip> clips{clip(snp.bases.substr(10, 40), kStart + 10)};
        clips[0].soff = 2;
        clips[0].eoff = 38;
        clips[0].sloc = kStart + 12;
        const Read* before = clips[0].read;
        realign(clips, c.row, 0, 1);
        const auto* rr = dynamic_cast<const RealignedRead*>(clips[0].read);
        if (c.hap < 0) {
            EXPECT_EQ(clips[0].read, before) << c.name;
            EXPECT_EQ(clips[0].soff, 2) << c.name;
            EXPECT_EQ(clips[0].eoff, 38) << c.name;
            continue;
        }
        ASSERT_NE(rr, nullptr) << c.name;
        EXPECT_EQ(rr->hapIndex, c.hap) << c.name;
        // The clip now covers the new read, which shares the old read's bases.
        EXPECT_EQ(clips[0].soff, 0) << c.name;
        EXPECT_EQ(clips[0].eoff, 36) << c.name;
        EXPECT_EQ(rr->len, 36);
        EXPECT_EQ(rr->bases, before->bases + 2);
        EXPECT_EQ(rr->pos, kStart + 12);
        EXPECT_EQ(clips[0].sloc, rr->pos);
        EXPECT_EQ(clips[0].eloc, rr->end);
        EXPECT_EQ(rr->getCigarString(), "36M") << c.name;
    }
}

// Alignments through indels of the haplotype, as the reference sees them.
TEST_F(ReadRealignerTest, CigarsThroughTheHaplotypeAgainstTheReference) {
    const Hap del = edited(20, 23, "");                     // 3 bases deleted after 1019
    const Hap ins = edited(60, 60, "TTGCA");                // 5 bases inserted before 1060
    const Hap repeatIns = edited(46, 46, "A");              // one more A, written at the run's end
    const Hap repeatDel = edited(45, 46, "");               // one A less, at the run's end
    const struct {
        const char* name;
        Hap hap;
        size_t from, n;  // the read: hap bases [from, from + n)
        Locus pos;
        const char* cigar;
    } cases[] = {
        // Across the deletion: its end is the start + length + the deletion.
        {"across a deletion", del, 5, 40, kStart + 5, "15M3D25M"},
        // Starting inside the insertion: the inserted bases become a soft clip.
        {"leading insertion", ins, 62, 15, kStart + 60, "3S12M"},
        {"insertion in a repeat", repeatIns, 30, 30, kStart + 30, "10M1I19M"},
        {"deletion in a repeat", repeatDel, 30, 30, kStart + 30, "10M1D20M"},
    };
    for (const auto& c : cases) {
        haplotypes({c.hap});
        made_.clear();
        std::vector<ReadClip> clips{clip(c.hap.bases.substr(c.from, c.n), c.pos)};
        realign(clips, {-9.0, -1.0}, 0, 1);
        const auto* rr = dynamic_cast<const RealignedRead*>(clips[0].read);
        ASSERT_NE(rr, nullptr) << c.name;
        EXPECT_EQ(rr->hapIndex, 1);
        EXPECT_EQ(rr->getCigarString(), c.cigar) << c.name;
        EXPECT_EQ(rr->pos, c.pos) << c.name;
        const Cigar cig = parseCigar(c.cigar);
        EXPECT_EQ(rr->end, c.pos + Locus(cig.getReferenceLength())) << c.name;
        EXPECT_EQ(clips[0].eoff, int(c.n)) << c.name;
    }
}

// A read whose alignment to the reference starts with a deletion once the
// indel is moved left: the deletion is dropped and moves the start.
TEST_F(ReadRealignerTest, LeadingDeletionMovesTheStart) {
    const Hap hap = edited(45, 46, "");  // one A less in the run at 1040-1045
    haplotypes({hap});
    // The read starts on the run's first A: on the haplotype it is 5 A then
    // the rest; against the reference the lost A moves to the front.
    std::vector<ReadClip> clips{clip(hap.bases.substr(40, 25), kStart + 40)};
    realign(clips, {-9.0, -1.0}, 0, 1);
    const auto* rr = dynamic_cast<const RealignedRead*>(clips[0].read);
    ASSERT_NE(rr, nullptr);
    EXPECT_EQ(rr->getCigarString(), "25M");
    EXPECT_EQ(rr->pos, kStart + 41);
    EXPECT_EQ(rr->end, kStart + 66);
}

TEST_F(ReadRealignerTest, RangesAndCallsOfTheTimer) {
    const Hap snp = edited(30, 31, kRef[30] == 'A' ? "C" : "A");
    haplotypes({snp});
    std::vector<ReadClip> clips;
    for (int i = 0; i < 4; ++i) clips.push_back(clip(snp.bases.substr(size_t(5 * i), 30), kStart + Locus(5 * i)));
    const std::vector<double> rows = {-1, -2, -1, -2, -1, -2, -1, -2};
    TimerStats* timer = TimerStats::lookup("realign");
    for (unsigned b : {2u, 3u}) {
        const uint64_t before = timer->calls();
        const std::vector<ReadClip> copy = clips;
        realign(clips, rows, b, 2);  // begin >= end: nothing, one call
        EXPECT_EQ(timer->calls(), before + 1);
        for (size_t k = 0; k < clips.size(); ++k) EXPECT_EQ(clips[k].read, copy[k].read);
    }
    // Two disjoint ranges change only their own clips.
    realign(clips, rows, 1, 3);
    EXPECT_EQ(dynamic_cast<RealignedRead*>(clips[0].read), nullptr);
    EXPECT_NE(dynamic_cast<RealignedRead*>(clips[1].read), nullptr);
    EXPECT_NE(dynamic_cast<RealignedRead*>(clips[2].read), nullptr);
    EXPECT_EQ(dynamic_cast<RealignedRead*>(clips[3].read), nullptr);
    // No haplotypes: nothing realigned, still one call.
    const uint64_t before = timer->calls();
    realignReadChunk({}, {}, ptrs_[0], clips, 0, 4, 0);
    EXPECT_EQ(timer->calls(), before + 1);
    EXPECT_EQ(dynamic_cast<RealignedRead*>(clips[0].read), nullptr);
}

// Realignment jobs of 200 clips on threads give what one call gives.
TEST_F(ReadRealignerTest, DisjointRangesOnThreadsMatchOneCall) {
    haplotypes({edited(20, 23, ""), edited(60, 60, "TTGCA")});
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    for (int i = 0; i < 401; ++i) {
        const size_t h = size_t(i % 3);
        const std::string b(haps_[h]->bases, haps_[h]->len);
        const size_t from = size_t(i % 30), n = 20 + size_t(i % 17);
        clips.push_back(clip(b.substr(from, n), kStart + Locus(from)));
        for (size_t j = 0; j < 3; ++j) rows.push_back(j == h ? -1.0 : -5.0);
    }
    std::vector<ReadClip> one = clips;
    realign(one, rows, 0, unsigned(one.size()));
    std::vector<std::thread> jobs;
    for (unsigned b = 0; b < clips.size(); b += 200)
        jobs.emplace_back([&, b] {
            realignReadChunk(ptrs_, rows, ptrs_[0], clips, b, std::min<unsigned>(b + 200, unsigned(clips.size())), 16);
        });
    for (std::thread& t : jobs) t.join();
    for (ReadClip& c : clips)
        if (auto* rr = dynamic_cast<RealignedRead*>(c.read)) made_.emplace_back(rr);
    for (size_t k = 0; k < clips.size(); ++k) {
        const auto* a = dynamic_cast<const RealignedRead*>(one[k].read);
        const auto* b = dynamic_cast<const RealignedRead*>(clips[k].read);
        ASSERT_TRUE(a && b) << k;
        EXPECT_EQ(a->hapIndex, int(k % 3)) << k;
        EXPECT_EQ(b->hapIndex, a->hapIndex) << k;
        EXPECT_EQ(b->pos, a->pos) << k;
        EXPECT_EQ(b->getCigarString(), a->getCigarString()) << k;
    }
}

// A read lying base for base in its haplotype skips the aligner: the place
// taken must be the aligner's own, the rightmost of several in a repeat, and
// anything where case or the scores could make the aligner see other matches
// goes to the aligner.
TEST(ExactReadPlacement, TheAlignersPlaceOrNone) {
    using namespace SMITHWATERMAN;
    const Parameters& scores = haplotypeAlignParameters();
    const auto aligned = [&](const std::string& hap, const std::string& read, int& offset) {
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        SWPairwiseAlignment(OVERHANG_CLIP).align(r, hap.data(), int(hap.size()), read.data(), int(read.size()), scores);
        offset = r.offset;
        return formatCigar(c) == std::to_string(read.size()) + "M" && r.score == int(read.size()) * scores.w_match;
    };
    const std::string repeat = "GATTC" + std::string(24, 'x') + "TTGCA";
    std::string ca = "GGT";
    for (int k = 0; k < 12; ++k) ca += "CA";
    ca += "TTG";
    const struct {
        std::string hap, read;
        bool placed;
        int offset;
    } cases[] = {
        {kRef, kRef.substr(10, 30), true, 10},
        {kRef, kRef, true, 0},
        {kRef, kRef.substr(50), true, 50},            // to the haplotype's end
        {kRef, kRef.substr(0, 5), true, 0},
        {ca, "CACACA", true, 21},                     // the rightmost of ten
        {ca, "ACACAC", true, 20},
        {"ACGNNACGT", "CGNNA", true, 1},              // N matches N
        {kRef, kRef.substr(10, 29) + "A", false, -1}, // one mismatch
        {kRef.substr(0, 20), kRef.substr(0, 21), false, -1},
        {kRef, "", false, -1},
        {"acgtACGTT", "ACGT", false, -1},             // lower case matches either way
        {"ACGTACGTT", "acgt", false, -1},
        {"ACGTRACGT", "GTRA", false, -1},             // other letters never match
    };
    for (const auto& c : cases) {
        int at = -1;
        EXPECT_EQ(exactReadPlacement(c.hap.data(), int(c.hap.size()), c.read.data(), int(c.read.size()), scores, at),
                  c.placed) << c.hap << " " << c.read;
        if (!c.placed) continue;
        EXPECT_EQ(at, c.offset) << c.hap << " " << c.read;
        int want = -2;
        EXPECT_TRUE(aligned(c.hap, c.read, want)) << c.hap << " " << c.read;
        EXPECT_EQ(at, want) << c.hap << " " << c.read;
    }
    // Scores under which an all-match placement need not win go to the aligner.
    int at = -1;
    Parameters freeGaps, freeMismatch;
    freeGaps.w_open = 10, freeGaps.w_extend = 0;
    freeMismatch.w_mismatch = freeMismatch.w_match;
    EXPECT_FALSE(exactReadPlacement(kRef.data(), int(kRef.size()), kRef.data() + 4, 20, freeGaps, at));
    EXPECT_FALSE(exactReadPlacement(kRef.data(), int(kRef.size()), kRef.data() + 4, 20, freeMismatch, at));
    EXPECT_TRUE(exactReadPlacement(kRef.data(), int(kRef.size()), kRef.data() + 4, 20, Parameters(), at));

    // Reads cut from random haplotypes with short repeats, some with an
    // edit: placed exactly when the aligner places them whole, at its place.
    std::mt19937 rng(31);
    int placed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string hap;
        const int n = 20 + int(rng() % 200);
        const char* unit = round % 3 == 0 ? "AC" : round % 3 == 1 ? "AAT" : "ACGT";
        for (int k = 0; k < n; ++k) hap += rng() % 4 ? unit[k % strlen(unit)] : "ACGTN"[rng() % 5];
        const int len = 1 + int(rng() % std::min(n, 150)), from = int(rng() % (n - len + 1));
        std::string read = hap.substr(size_t(from), size_t(len));
        if (rng() % 4 == 0) read[rng() % read.size()] = "ACGT"[rng() % 4];
        int want = -1;
        const bool whole = aligned(hap, read, want);
        int got = -1;
        ASSERT_EQ(exactReadPlacement(hap.data(), int(hap.size()), read.data(), int(read.size()), scores, got), whole)
            << hap << " " << read;
        if (!whole) continue;
        ++placed;
        ASSERT_EQ(got, want) << hap << " " << read;
    }
    EXPECT_GT(placed, 2000);
}

TEST(RealignedMappingQuality, GapOfTheBestTwoHeldToTheField) {
    const struct {
        std::vector<double> row;
        int want;
    } cases[] = {
        {{-kNaN, -1.0}, 37},        // excluded before scoring: unchanged
        {{kNaN, -1.0}, 0},          // rejected by the model
        {{-1.0, -1.5}, 5},
        {{-1.0, -4.04}, 30},        // a gap of 3.04
        {{-3.0, -1.0, -2.0}, 10},
        {{-1.0, -1.0}, 0},
        {{-1.0, -26.3}, 253},
        {{-1.0, -26.4}, 254},
        {{-1.0, -30.0}, 254},       // 290 does not fit: held at 254, never 255
        {{-1.0, -126.0}, 254},      // 1250 would wrap to 226 in eight bits
        {{-1.0, -kInf}, 254},       // a single finite value: infinite gap
        {{-4.0}, 254},              // one haplotype
        {{-kInf, -kInf}, 0},
        {{-2.0, kNaN, -2.5}, 5},    // NaN past the first column is skipped
    };
    for (const auto& c : cases)
        EXPECT_EQ(int(realignedMappingQuality(c.row.data(), c.row.size(), 37)), c.want) << c.row[0] << " " << c.row.size();
}

}  // namespace

}  // namespace readrealignertest
