// The primer trimmer's soft-clip rescue on the Smith-Waterman engine: the
// aligner's offsets and lengths, the rescue cases through the registered
// filter (which this binary gets with the aligner), and no allocation once a
// thread is warm.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/assembler/SWPrimerClipAligner.h"
#include "readdata/FAHandle.h"
#include "readdata/filters/ReadFilterRegistry.h"
#include "readdata/filters/TrimPrimerTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace swprimerclipalignertest {

using namespace readstest;
using namespace testutil;
using namespace trimtest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Primers without T and without a repeated 4-mer, so a clip of T's aligns
// nowhere and a short clip has one place.
const std::string kLeft = "ACGGCAGACCGAGCAAGCCA";
const std::string kRight = "CAGAGGCCACGAACAGCGGA";

std::string cigarText(const TrimPrimer::ClipAligner::Result& r) {
    std::string s;
    for (int k = 0; k < r.ncigar; ++k) s += std::to_string(r.cigar[k] >> 4) + "MIDNSHP=XB"[r.cigar[k] & 0xf];
    return s;
}

TEST(SWPrimerClipAlignerTest, OffsetsAndLengthsOnTheClip) {
    struct Case {
        std::string clip, primer;
        const char* want;  // "cigar offset length"
    } cases[] = {
        {kLeft.substr(8), kLeft, "8S12M 0 12"},             // the primer's tail
        {"TTTTT" + kLeft, kLeft, "20M 5 20"},               // adapter before it
        {kLeft + "TTTT", kLeft, "20M 0 20"},                // insert bases after it
        {kLeft.substr(0, 6), kLeft, "6M14S 0 6"},           // the primer's head
        // Overhangs are free only before a sequence's first base: a
        // mismatch near the edge is paid, not clipped.
        {kLeft.substr(0, 2) + "T" + kLeft.substr(3), kLeft, "20M 0 20"},
    };
    SWPrimerClipAligner aligner;
    for (const Case& c : cases) {
        TrimPrimer::ClipAligner::Result r;
        aligner.align(c.clip.data(), (int)c.clip.size(), c.primer.data(), (int)c.primer.size(), r);
        EXPECT_EQ(cigarText(r) + " " + std::to_string(r.offset) + " " + std::to_string(r.referenceLength), c.want)
            << c.clip;
    }
    // Nothing in common: at most a few bases, never a rescue.
    TrimPrimer::ClipAligner::Result r;
    const std::string ts(10, 'T');
    aligner.align(ts.data(), 10, kLeft.data(), 20, r);
    EXPECT_LE(r.referenceLength, 3) << cigarText(r);
#ifdef QUANDREL_COUNTS_ALLOCATIONS
    const long before = allocationCount();
    for (int i = 0; i < 100; ++i) aligner.align(kLeft.data() + 4, 16, kLeft.data(), 20, r);
    EXPECT_EQ(allocationCount(), before);
#endif
}

// chr1 of 2,000 and chr2 of 1,000 random bases, amplicon 0's primers laid in.
struct RescueFixture : public ::testing::Test {
    TempDir dir{"swprimer"};
    std::string chr1, chr2;
    std::unique_ptr<FAHandle> ref;
    std::vector<Contig> contigs;

    void SetUp() override {
        std::mt19937 rng(11);
        for (int i = 0; i < 2000; ++i) chr1 += "ACGT"[rng() % 4];
        for (int i = 0; i < 1000; ++i) chr2 += "ACGT"[rng() % 4];
        chr1.replace(100, 20, kLeft);
        chr1.replace(280, 20, kRight);
        writeFile(dir / "ref.fa", ">chr1\n" + chr1 + "\n>chr2\n" + chr2 + "\n");
        peer("samtools faidx " + shellQuote(dir / "ref.fa"), true);
        ref.reset(new FAHandle((dir / "ref.fa").c_str()));
        static const char* names[] = {"chr1", "chr2"};
        contigs = {{names[0], 0, 2000}, {names[1], 0, 1000}};
        // 0 chr1 [100,300) insert [120,280); 1 and 2 overlap; 3 has a
        // left primer of 3 bases.
        writeFile(dir / "panel.txt",
                  "chr1\t100\t300\ta\tb\tc\t120\t280\n"
                  "chr1\t500\t700\ta\tb\tc\t520\t680\n"
                  "chr1\t502\t698\ta\tb\tc\t524\t676\n"
                  "chr2\t100\t300\ta\tb\tc\t103\t280\n");
    }

    std::unique_ptr<ReadFilter> make(const std::string& settings) {
        std::unique_ptr<ReadFilter> f(ReadFilterBuilder::make(
            "TrimPrimerReadTransform", "T", ("amplicon_table=" + (dir / "panel.txt") + settings).c_str()));
        if (!f || !f->init(nullptr, ref.get(), nullptr)) return nullptr;
        return f;
    }

    std::unique_ptr<BAMRead> read(const RecSpec& s) {
        std::unique_ptr<BAMRead> r = makeRead(s);
        r->contigs = &contigs;
        return r;
    }
};

RecSpec withSeq(RecSpec s, const std::string& seq) {
    s.seq = seq;
    return s;
}

TEST_F(RescueFixture, SoftClipRescue) {
    const std::string ts = "TTTTTTTTTT";
    auto at = [&](int b, int e) { return chr1.substr(b, e - b); };
    auto onChr2 = [](RecSpec s) {
        s.tid = s.mtid = 1;
        return s;
    };
    RecSpec unpaired;
    unpaired.pos = 120;
    unpaired.cigar = "20S180M";
    unpaired.seq = at(100, 300);
    // A template whose start is 6 bases from the PCR start.
    const RecSpec off6 = pairRead(106, "4S40M", false, 250, 194);
    struct Case {
        const char* what;
        std::string settings;
        RecSpec spec;
        const char* want;  // "drop" or "CIGAR pos quals-or-- ZA"
    } cases[] = {
        {"tolerance 6, no clip", "", withSeq(pairRead(106, "44M", false, 250, 194), at(106, 150)), "drop"},
        {"tolerance 6, 4-base clip of the primer", "", withSeq(off6, at(102, 146)), "4S40M 106 0:4,1:40 0"},
        {"the same without the rescue", ",advanced_match=0", withSeq(off6, at(102, 146)), "drop"},
        {"a 3-base clip is too short", "", withSeq(pairRead(106, "3S41M", false, 250, 194), at(103, 147)), "drop"},
        {"a clip that does not align", "", withSeq(pairRead(106, "6S38M", false, 250, 194), ts.substr(4) + at(106, 144)),
         "drop"},
        {"match_mode 0 after a failed rescue", ",match_mode=0",
         withSeq(pairRead(106, "6S38M", false, 250, 194), ts.substr(4) + at(106, 144)), "6S38M 106 0:20,1:24 0"},
        {"the aligner clipped the primer", "", withSeq(pairRead(120, "20S30M", false, 250, 180), at(100, 150)),
         "20S30M 120 0:20,1:30 0"},
        {"the same, soft", ",clip=soft", withSeq(pairRead(120, "20S30M", false, 250, 180), at(100, 150)),
         "20S30M 120 - 0"},
        {"the same, hard", ",clip=hard", withSeq(pairRead(120, "20S30M", false, 250, 180), at(100, 150)),
         "20H30M 120 - 0"},
        {"adapter before the primer", ",clip=hard",
         withSeq(pairRead(120, "25S30M", false, 250, 180), ts.substr(5) + at(100, 150)), "25H30M 120 - 0"},
        {"insert bases after the primer", "",
         withSeq(pairRead(123, "23S27M", false, 250, 177), kLeft + "TTT" + at(123, 150)), "23S27M 123 0:20,1:30 0"},
        {"insert bases after the primer, hard", ",clip=hard",
         withSeq(pairRead(123, "23S27M", false, 250, 177), kLeft + "TTT" + at(123, 150)), "20H3S27M 123 - 0"},
        {"end side", "", withSeq(pairRead(230, "30M20S", true, 100, -160), at(230, 260) + kRight),
         "30M20S 230 1:30,0:20 0"},
        {"end side, insert bases before the primer", ",clip=hard",
         withSeq(pairRead(230, "30M25S", true, 100, -160), at(230, 260) + "TTTTT" + kRight), "30M5S20H 230 - 0"},
        {"both ends out of tolerance", "", withSeq(pairRead(120, "20S30M", false, 250, 170), at(100, 150)), "drop"},
        {"unpaired read on its own span", ",clip=soft", unpaired, "20S160M20S 120 - 0"},
        // Amplicons 1 and 2 both rescue the read. The walk meets amplicon
        // 2's end entry (698) before amplicon 1's (700), so a tie keeps 2;
        // otherwise the nearer one wins (1 when E is 700). The masked
        // qualities tell the two insert starts (524, 520) apart.
        {"tie: first in index order", "", withSeq(pairRead(530, "15S35M", false, 640, 169), at(515, 565)),
         "15S35M 530 0:9,1:41 2"},
        {"nearer one wins", "", withSeq(pairRead(530, "15S35M", false, 640, 170), at(515, 565)),
         "15S35M 530 0:5,1:45 1"},
        {"a primer of 3 bases", "",
         onChr2(withSeq(pairRead(110, "10S40M", false, 250, 190), chr2.substr(100, 50))), "drop"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadFilter> f = make(c.settings + ",calc_stat=0");
        ASSERT_TRUE(f) << c.what;
        std::unique_ptr<ReadFilter> clone(f->clone(ref.get()));
        std::unique_ptr<BAMRead> in = read(c.spec);
        Read* out = clone->filter(in.get());
        if (std::string(c.want) == "drop") {
            EXPECT_EQ(out, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(out, nullptr) << c.what;
        ASSERT_NE(out, in.get()) << c.what;
        std::unique_ptr<Read> owned(out);
        const std::string q = c.settings.find("clip=") == std::string::npos ? quals(out) : "-";
        EXPECT_EQ(out->getCigarString() + " " + std::to_string(out->pos) + " " + q + " " + tagZ(out, "ZA"), c.want)
            << c.what;
        EXPECT_EQ(bam1_validate(out->bam), 0) << c.what;
    }
}

TEST_F(RescueFixture, RescuedReadsCountAsBothEnds) {
    std::unique_ptr<ReadFilter> f = make("");
    ASSERT_TRUE(f);
    {
        std::unique_ptr<ReadFilter> w(f->clone(ref.get()));
        for (const RecSpec& s : {withSeq(pairRead(120, "20S30M", false, 250, 180), chr1.substr(100, 50)),
                                 withSeq(pairRead(230, "30M20S", true, 100, -160), chr1.substr(230, 30) + kRight)}) {
            std::unique_ptr<BAMRead> in = read(s);
            std::unique_ptr<Read> out(w->filter(in.get()));
            EXPECT_TRUE(out);
        }
    }
    CaptureStderr();
    f->finish();
    EXPECT_EQ(GetCapturedStderr(),
              "Amplicon stat:\ntotal_matched : 2\nmatch_start : 0\nmatch_end : 0\nmatch_both_ends : 2\n"
              "unmatched : 0\nskipped : 0\ncross_matched : 0\n");
}

} // namespace

}  // namespace swprimerclipalignertest
