// Read-pair realignment of a UMI group: the gate, the overlap path onto a
// common reference (forward-first output, the deletion carried into every
// read, the range, reads that cannot hold to the anchor), pairs that are not
// template candidates, the non-overlap path and its refusals, a realignment
// that would leave no pair, mate indel agreement, and the fresh alignment
// of a consensus record to the reference.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/Algo.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/PaddedAligner.h"
#include "algo/umi/UmiGroupRealign.h"
#include "algo/umi/UmiPairRealign.h"
#include "algo/umi/UmiParam.h"
#include "base/TimerStats.h"
#include "readdata/BAMRead.h"
#include "readdata/FAHandle.h"
#include "algo/umi/UmiTestUtil.h"
#include "readdata/ReadsTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace umipairrealigntest {

namespace {

struct Group : umitest::PairGroup {
    explicit Group(uint32_t seed = 9) : PairGroup(seed, 800) {}
};

std::string cig(const Read* r) { return r->getCigarString(); }

// Molecule: ref[100, 320) with ref[250, 254) deleted (216 bases). The
// forward read ends just past the deletion and was clipped over it; its
// mate shows the deletion.
void deletionFamily(Group& g, int n, bool reverseFirst) {
    const std::string mol = g.ref.substr(100, 150) + g.ref.substr(254, 66);
    for (int i = 0; i < n; ++i) {
        const std::string name = "r" + std::to_string(i);
        BAMRead* f = g.read(name, 0x63, 100, "145M5S", mol.substr(0, 150), 30 + i);
        BAMRead* v = g.read(name, 0x93, 170, "80M4D66M", mol.substr(70, 146), 30 + i);
        if (reverseFirst)
            g.pairs.push_back({v, f});
        else
            g.pairs.push_back({f, v});
    }
}

TEST(UmiPairRealign, OverlapPathCarriesTheDeletionIntoEveryReadForwardFirst) {
    Group g;
    deletionFamily(g, 3, true);
    UMIParam p;
    std::pair<int64_t, int64_t> range{100, 320};
    const UmiReadPairs before = g.pairs;
    EXPECT_EQ(realign_pair_consensus(p, range, g.pairs, g.made), 3);
    ASSERT_EQ(g.pairs.size(), 3u);
    for (const auto& pr : g.pairs) {
        EXPECT_FALSE(pr.first->flag & BAM_FREVERSE);
        EXPECT_TRUE(pr.second->flag & BAM_FREVERSE);
        // In the frame of the common reference (the molecule's bases from
        // F's start, its clipped bases included) both reads align whole.
        EXPECT_EQ(cig(pr.first), "150M");
        EXPECT_EQ((int)pr.first->pos, 100);
        EXPECT_EQ(cig(pr.second), "146M");
        EXPECT_EQ((int)pr.second->pos, 170);
        EXPECT_EQ(pr.first->rg, nullptr);
    }
    // The range is the common reference's: from F's start over the molecule.
    EXPECT_EQ(range.first, 100);
    EXPECT_EQ(range.second, 100 + 216);
    EXPECT_EQ(g.made.size(), 6u);
    // The reads given are left alone.
    EXPECT_EQ(cig(before[0].second), "145M5S");

    // At debug level 3: the layouts of the reads (clips in lower case,
    // '-' for deleted bases), the windows and the candidates.
    Group h;
    deletionFamily(h, 2, false);
    p.debug = 3;
    testing::internal::CaptureStderr();
    std::pair<int64_t, int64_t> r2{100, 320};
    EXPECT_EQ(realign_pair_consensus(p, r2, h.pairs, h.made), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string mol = h.ref.substr(100, 150) + h.ref.substr(254, 66);
    std::string clipped = mol.substr(145, 5);
    for (char& c : clipped) c = (char)tolower((unsigned char)c);
    EXPECT_NE(err.find("\n" + mol.substr(0, 145) + clipped + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(70, ' ') + mol.substr(70, 80) + "----" + mol.substr(150, 66) + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("swa[0] r1: common_ref "), std::string::npos) << err;
    EXPECT_NE(err.find(" pair_score "), std::string::npos) << err;
    EXPECT_NE(err.find("r2: "), std::string::npos) << err;
}

// With both templates unclipped on their outer sides, a read without a clip
// on its padded side is anchored to the common reference's start. A read
// that starts later, or whose first bases belong elsewhere, reaches that
// anchor only through a gap beside it: aligner B places it without pad
// instead (no read starts with a deletion or an insertion).
TEST(UmiPairRealign, AnAnchoredReadThatCannotReachItsEndFallsBack) {
    struct Case {
        const char* what;
        int pos;
        const char* cigar;
        int from, len, junk;
        const char* realigned;
        int at;
    } cases[] = {
        {"starts later", 130, "120M", 30, 120, 0, "120M", 130},
        {"first bases elsewhere", 100, "150M", 0, 150, 6, "6S144M", 106},
        {"anchored as it should be", 100, "150M", 0, 150, 0, "150M", 100},
    };
    for (const Case& c : cases) {
        Group g;
        deletionFamily(g, 3, false);
        const std::string mol = g.ref.substr(100, 150) + g.ref.substr(254, 66);
        std::string bases = mol.substr((size_t)c.from, (size_t)c.len);
        for (int i = 0; i < c.junk; ++i) bases[(size_t)i] = "CGTA"[std::string("ACGT").find(bases[(size_t)i])];
        g.pairs.push_back({g.read("x", 0x63, c.pos, c.cigar, bases, 20),
                           g.read("x", 0x93, 170, "80M4D66M", mol.substr(70, 146), 20)});
        UMIParam p;
        std::pair<int64_t, int64_t> range{100, 320};
        EXPECT_EQ(realign_pair_consensus(p, range, g.pairs, g.made), 4) << c.what;
        ASSERT_EQ(g.pairs.size(), 4u) << c.what;
        EXPECT_EQ(cig(g.pairs[3].first), c.realigned) << c.what;
        EXPECT_EQ((int)g.pairs[3].first->pos, c.at) << c.what;
        EXPECT_EQ(cig(g.pairs[3].second), "146M") << c.what;
        EXPECT_EQ((int)g.pairs[3].second->pos, 170) << c.what;
    }
}

// Overlapping mates on one strand, on two contigs or with one unmapped are
// not template candidates: the overlap path never starts, and with the
// non-overlap path off the group is left as it was.
TEST(UmiPairRealign, PairsThatAreNotOppositeStrandMatesNeverTakeTheOverlapPath) {
    struct Case {
        const char* what;
        int flag1, flag2, tid2;
    } cases[] = {
        {"both forward", 0x63 & ~0x20, 0x83, 0},
        {"both reverse", 0x73, 0x93, 0},
        {"mate on another contig", 0x63, 0x93, 1},
        {"mate unmapped", 0x63, 0x93 | 0x4, 0},
    };
    for (const Case& c : cases) {
        Group g;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "m" + std::to_string(i);
            BAMRead* a = g.read(name, c.flag1, 100, "50M2D50M", g.ref.substr(100, 50) + g.ref.substr(152, 50));
            BAMRead* b = g.read(name, c.flag2, 150, "100M", g.ref.substr(150, 100));
            b->tid = c.tid2;
            g.pairs.push_back({a, b});
        }
        UMIParam p;
        p.local_realign_nonoverlap = 0;
        const UmiReadPairs before = g.pairs;
        std::pair<int64_t, int64_t> range{100, 250};
        EXPECT_EQ(realign_pair_consensus(p, range, g.pairs, g.made), 0) << c.what;
        EXPECT_EQ(g.pairs, before) << c.what;
        EXPECT_EQ(range, (std::pair<int64_t, int64_t>{100, 250})) << c.what;
        EXPECT_TRUE(g.made.empty()) << c.what;
    }
    // The same reads as opposite-strand mates do realign.
    Group g;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "m" + std::to_string(i);
        g.pairs.push_back({g.read(name, 0x63, 100, "50M2D50M", g.ref.substr(100, 50) + g.ref.substr(152, 50)),
                           g.read(name, 0x93, 150, "100M", g.ref.substr(150, 100))});
    }
    UMIParam p;
    std::pair<int64_t, int64_t> range{100, 250};
    EXPECT_EQ(realign_pair_consensus(p, range, g.pairs, g.made), 3);
    EXPECT_FALSE(g.made.empty());
}

TEST(UmiPairRealign, GateAndPathRefusals) {
    UMIParam p;
    p.local_realign_nonoverlap = 1;
    struct Case {
        const char* what;
        std::vector<std::vector<const char*>> pairs;  // cigar1, pos1, cigar2, pos2 per pair
        int nonOverlap;
        int result;
    } cases[] = {
        {"no indel, no clip inside the pair", {{"100M", "100", "100M", "150"}, {"100M", "100", "100M", "150"}}, 1, 2},
        {"a clip outside the pair's span", {{"5S95M", "105", "100M", "150"}, {"100M", "100", "100M", "150"}}, 1, 2},
        {"one pair on the non-overlap path", {{"50M1D50M", "100", "100M", "400"}}, 1, 0},
        {"non-overlap path switched off", {{"50M1D50M", "100", "100M", "400"}, {"50M1D50M", "100", "100M", "400"}}, 0, 0},
    };
    for (const Case& c : cases) {
        Group g;
        for (size_t i = 0; i < c.pairs.size(); ++i) {
            const auto& s = c.pairs[i];
            const int p1 = atoi(s[1]), p2 = atoi(s[3]);
            std::vector<uint32_t> c1 = readstest::parseCigar(s[0]);
            const int q1 = cigar_query_len((int)c1.size(), c1.data());
            g.pairs.push_back({g.read("a" + std::to_string(i), 0x63, p1, s[0], g.ref.substr((size_t)p1, (size_t)q1)),
                               g.read("a" + std::to_string(i), 0x93, p2, s[2], g.ref.substr((size_t)p2, 100))});
        }
        p.local_realign_nonoverlap = c.nonOverlap;
        const UmiReadPairs before = g.pairs;
        std::pair<int64_t, int64_t> range{100, 250};
        EXPECT_EQ(realign_pair_consensus(p, range, g.pairs, g.made), c.result) << c.what;
        EXPECT_EQ(g.pairs, before) << c.what;
        EXPECT_EQ(range, (std::pair<int64_t, int64_t>{100, 250})) << c.what;
        EXPECT_TRUE(g.made.empty()) << c.what;
    }
}

TEST(UmiPairRealign, NonOverlapPathRealignsToTheSlotTemplates) {
    Group g;
    UMIParam p;
    p.local_realign_nonoverlap = 1;
    // Mates 300 apart; the first reads show a deletion in one copy.
    g.pairs.push_back({g.read("a", 0x63, 100, "100M", g.ref.substr(100, 100), 40),
                       g.read("a", 0x93, 400, "100M", g.ref.substr(400, 100), 40)});
    g.pairs.push_back({g.read("b", 0x63, 100, "50M2D50M", g.ref.substr(100, 50) + g.ref.substr(152, 50), 30),
                       g.read("b", 0x93, 400, "100M", g.ref.substr(400, 100), 30)});
    std::pair<int64_t, int64_t> range{100, 500};
    EXPECT_EQ(realign_pair_consensus(p, range, g.pairs, g.made), 0);
    ASSERT_EQ(g.pairs.size(), 2u);
    // The template keeps one M at its start; the others follow it.
    EXPECT_EQ(cig(g.pairs[0].first), "100M");
    EXPECT_EQ((int)g.pairs[0].first->pos, 100);
    EXPECT_EQ(cig(g.pairs[1].first), "50M2D48M2S");
    EXPECT_EQ((int)g.pairs[1].first->pos, 100);
    EXPECT_EQ((int)g.pairs[1].second->pos, 400);
    EXPECT_EQ(range, (std::pair<int64_t, int64_t>{100, 500}));
}

// The gap extension of the read alignments (-1 past 7 bases, else -2)
// follows the longest indel of the reads up to the first one showing an
// indel; a longer one later does not count. The probe read's 10-base
// deletion 12 bases before its clipped end is kept at -1 and clipped away
// at -2.
TEST(UmiPairRealign, IndelLengthsCountUpToTheFirstIndelRead) {
    struct Case {
        const char* what;
        int firstDeletion;
        const char* probe;
    } cases[] = {
        {"short first, long later", 2, "126M14S"},
        {"long first", 12, "126M10D12M2S"},
    };
    for (const Case& c : cases) {
        Group g;
        UMIParam p;
        p.local_realign_nonoverlap = 1;
        auto deleted = [&](int at, int n, int len) { return g.ref.substr(100, at) + g.ref.substr(100 + at + n, len - at); };
        auto mate = [&](const std::string& name, int q) { return g.read(name, 0x93, 500, "100M", g.ref.substr(500, 100), q); };
        g.pairs.push_back({g.read("a", 0x63, 100, "150M", g.ref.substr(100, 150), 40), mate("a", 40)});
        const std::string d = std::to_string(c.firstDeletion);
        g.pairs.push_back({g.read("b", 0x63, 100, "50M" + d + "D90M", deleted(50, c.firstDeletion, 140), 30),
                           mate("b", 30)});
        g.pairs.push_back({g.read("c", 0x63, 100, "40M12D90M", deleted(40, 12, 130), 30), mate("c", 30)});
        std::string probe = deleted(126, 10, 138) + "TT";
        for (size_t i = 138; i < 140; ++i)
            if (g.ref[100 + i + 10] == 'T') probe[i] = 'G';
        g.pairs.push_back({g.read("d", 0x63, 100, "126M10D12M2S", probe, 30), mate("d", 30)});
        std::pair<int64_t, int64_t> range{100, 600};
        EXPECT_EQ(realign_pair_consensus(p, range, g.pairs, g.made), 0) << c.what;
        ASSERT_EQ(g.pairs.size(), 4u) << c.what;
        EXPECT_EQ(cig(g.pairs[0].first), "150M") << c.what;
        EXPECT_EQ(cig(g.pairs[2].first), "40M12D90M") << c.what;
        EXPECT_EQ(cig(g.pairs[3].first), c.probe) << c.what;
        EXPECT_EQ((int)g.pairs[3].first->pos, 100) << c.what;
    }
}

TEST(UmiPairRealign, ARealignmentThatLeavesNoPairKeepsTheGroup) {
    // Each template's mate (and the other pair's read of its slot) is
    // unrelated to it: every pair drops out. The group keeps its pairs,
    // rather than losing the molecule.
    Group g;
    std::mt19937 rng(3);
    // Templates of A and G only; the other reads of C and T mismatch them
    // everywhere.
    for (char& c : g.ref) c = rng() % 2 ? 'A' : 'G';
    std::string junk;
    for (int i = 0; i < 100; ++i) junk += rng() % 2 ? 'C' : 'T';
    UMIParam p;
    p.local_realign_nonoverlap = 1;
    const std::string del = g.ref.substr(100, 50) + g.ref.substr(151, 50);
    g.pairs.push_back({g.read("a", 0x63, 100, "50M1D50M", del, 40), g.read("a", 0x93, 400, "100M", junk, 20)});
    g.pairs.push_back({g.read("b", 0x63, 100, "50M1D50M", junk, 20),
                       g.read("b", 0x93, 400, "100M", g.ref.substr(400, 100), 40)});
    const UmiReadPairs before = g.pairs;
    std::pair<int64_t, int64_t> range{100, 500};
    testing::internal::CaptureStderr();
    p.debug = 2;
    EXPECT_EQ(realign_pair_consensus(p, range, g.pairs, g.made), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("skipped read_pairs: a\n"), std::string::npos) << err;
    EXPECT_NE(err.find("skipped read_pairs: b\n"), std::string::npos) << err;
    EXPECT_EQ(g.pairs, before);
    EXPECT_TRUE(g.made.empty());
}

TEST(UmiPairRealign, MateIndelAgreement) {
    struct Case {
        const char* c1;
        int p1;
        const char* c2;
        int p2;
        bool agree;
    } cases[] = {
        {"100M", 100, "100M", 150, true},
        {"60M2D40M", 100, "8M2D92M", 152, true},
        {"60M2D40M", 100, "100M", 150, false},
        // A deletion outside the overlap does not count.
        {"20M2D80M", 100, "100M", 160, true},
        {"60M3I37M", 100, "7M3I90M", 153, true},
        {"60M3I37M", 100, "7M2I91M", 153, false},
        // An insertion at the overlap's start counts where the mate is
        // clipped there (the mates then disagree), not otherwise.
        {"50M3I47M", 100, "3S97M", 150, false},
        {"50M3I47M", 100, "97M", 150, true},
        // No overlap agrees.
        {"50M2D50M", 100, "100M", 400, true},
    };
    for (const Case& c : cases) {
        Group g;
        BAMRead* a = g.read("a", 0x63, c.p1, c.c1, std::string(100, 'A'));
        std::vector<uint32_t> v = readstest::parseCigar(c.c2);
        BAMRead* b = g.read("a", 0x93, c.p2, c.c2, std::string((size_t)cigar_query_len((int)v.size(), v.data()), 'A'));
        EXPECT_EQ(mate_indels_agree(a, b), c.agree) << c.c1 << " " << c.c2;
        EXPECT_EQ(mate_indels_agree(b, a), c.agree) << c.c1 << " " << c.c2 << " (reverse first)";
    }
}

TEST(UmiPairRealign, ConsensusRecordAlignedAfresh) {
    struct Tidy {
        const char* in;
        int offset;
        const char* out;
        int outOffset;
    } tidies[] = {
        {"3S2D40M", 5, "3S40M", 7},
        {"5I45M", 0, "5S45M", 0},
        {"45M5I", 0, "45M5S", 0},
        {"40M2D3S", 0, "40M3S", 0},
        {"2D40M", 0, "2D40M", 0},
        {"3S2D", 0, "3S2D", 0},
    };
    for (const Tidy& t : tidies) {
        std::vector<uint32_t> c = readstest::parseCigar(t.in);
        int off = t.offset;
        tidy_record_cigar(c, off);
        EXPECT_EQ(cigar_array_to_string((int)c.size(), c.data()), t.out) << t.in;
        EXPECT_EQ(off, t.outOffset) << t.in;
    }

    testutil::TempDir dir("umirealign");
    Group g;
    testutil::writeFile(dir / "ref.fa", ">c1\n" + g.ref + "\n");
    testutil::peer("samtools faidx " + testutil::shellQuote(dir / "ref.fa"), true);
    FAHandle fa((dir / "ref.fa").c_str());
    AlgoContext ctx;
    ctx.reference = &fa;
    Shard shard;
    shard.contig = "c1";
    ctx.shard = shard;
    UmiContext uc(nullptr);
    uc.fetchRef(ctx, 100, 600);
    // The second alignment (local) runs only when the first aligns fewer
    // than 85% of the bases.
    TimerStats* sw = TimerStats::lookup("umi_record_sw");
    struct Case {
        std::string seq;
        const char* cigarIn;
        int posIn;
        const char* cigarOut;
        int posOut;
        int alignments;
    } cases[] = {
        // Bases of ref[200, 300) with a 3-base deletion after 50.
        {g.ref.substr(200, 50) + g.ref.substr(253, 47), "97M", 200, "50M3D47M", 200, 1},
        // A record placed wrongly moves to its bases.
        {g.ref.substr(300, 80), "80M", 250, "80M", 300, 1},
        // 8 foreign bases after the first 4: the first alignment takes 73
        // of 81 bases and is kept, though the local one would clip 6 and
        // align 75 (6S75M).
        {g.ref.substr(239, 4) + g.ref.substr(600, 8) + g.ref.substr(243, 69), "81M", 239, "4M8I69M", 239, 1},
        // 20 foreign bases first: 80 of 100 aligned, so the local one runs.
        {g.ref.substr(700, 20) + g.ref.substr(300, 80), "100M", 280, "20S80M", 300, 2},
    };
    for (const Case& c : cases) {
        const uint64_t before = sw->calls();
        readstest::RecSpec s;
        s.pos = c.posIn;
        s.cigar = c.cigarIn;
        s.seq = c.seq;
        readstest::BamPtr b = readstest::makeRecord(s);
        bam1_aux_append(b.get(), "XZ", 'Z', 2, "3");
        uc.realignConsensusRecord(b.get(), 100, 500);
        EXPECT_EQ(sw->calls() - before, (uint64_t)c.alignments) << c.cigarIn;
        EXPECT_EQ(cigar_array_to_string(b->core.n_cigar, bam1_cigar(b.get())), c.cigarOut) << c.cigarIn;
        EXPECT_EQ(b->core.pos, c.posOut) << c.cigarIn;
        EXPECT_EQ(b->end, (int)bam1_calc_end(b.get(), bam1_cigar(b.get())));
        EXPECT_EQ(b->core.bin, bam_reg2bin(b->core.pos, b->end));
        EXPECT_EQ(bam1_validate(b.get()), 0);
        char bases[200];
        nt16_decode(b->core.l_qseq, bam1_seq(b.get()), bases);
        EXPECT_EQ(std::string(bases, (size_t)b->core.l_qseq), c.seq);
        ASSERT_NE(bam1_aux_get(b.get(), "XZ"), nullptr);
    }
}

}  // namespace

namespace {

TEST(UmiPairRealign, MergedRecordHoldsOnlyOverTheWindowWithKnownDeletions) {
    Group g;
    // The source reads: one shows a 3-base deletion at 150.
    g.pairs.push_back({g.read("a", 0x63, 100, "50M3D50M", std::string(100, 'A')),
                       g.read("a", 0x93, 160, "100M", std::string(100, 'A'))});
    g.pairs.push_back({g.read("b", 0x63, 100, "100M", std::string(100, 'A')),
                       g.read("b", 0x93, 160, "100M", std::string(100, 'A'))});
    struct Case {
        const char* cigar;
        int pos;
        int64_t ws, we;
        bool holds;
    } cases[] = {
        {"50M3D107M", 100, 100, 260, true},
        // Clips count in the span.
        {"5S45M3D107M", 105, 100, 260, true},
        {"50M3D102M5S", 100, 100, 260, true},
        {"50M3D107M", 100, 99, 260, false},
        {"50M3D107M", 100, 100, 261, false},
        // A deletion no read shows, or one of another length.
        {"60M3D97M", 100, 100, 260, false},
        {"50M2D108M", 100, 100, 260, false},
        // Insertions play no part.
        {"50M3D50M4I57M", 100, 100, 260, true},
    };
    for (const Case& c : cases) {
        readstest::RecSpec s;
        s.pos = c.pos;
        s.cigar = c.cigar;
        readstest::BamPtr b = readstest::makeRecord(s);
        EXPECT_EQ(merged_record_holds(b.get(), {c.ws, c.we}, g.pairs), c.holds) << c.cigar << " " << c.ws;
    }
}

}  // namespace

#ifdef QUANDREL_COUNTS_ALLOCATIONS
namespace {

TEST(UmiPairRealign, AlignersAndCommonReferenceAllocateNothingOnceWarm) {
    Group g;
    deletionFamily(g, 1, false);
    const Read* F = g.pairs[0].first;
    const Read* V = g.pairs[0].second;
    TemplateSegment f, v;
    f.read = F;
    f.len = F->len;
    f.margin = 20;
    f.trail = 5;
    v.read = V;
    v.len = V->len;
    v.margin = 20;
    const AlignWeights w1(1, -2, 1, -6, -1), w2(2, -8, 2, -12, -2);
    PaddedAligner a(4, nullptr);
    a.setWeights(&w2);
    std::vector<char> ref;
    int len = 0;
    auto once = [&]() {
        int64_t s = 100, e = 320;
        EXPECT_TRUE(build_common_reference(0, w1, w2, ref, len, s, e, f, v));
        EXPECT_EQ(a.align(ref.data(), len, F->getBases(), F->len, 10000, 0), 0);
        EXPECT_EQ(a.align(ref.data(), len, V->getBases(), V->len, 15, 1), 0);
    };
    once();
    const long before = testutil::allocationCount();
    for (int i = 0; i < 20; ++i) once();
    EXPECT_EQ(testutil::allocationCount() - before, 0);
}

// Mates 300 apart: the second pair's first read shows a deletion.
void nonOverlapFamily(Group& g, int n) {
    for (int i = 0; i < n; ++i) {
        const std::string name = "n" + std::to_string(i);
        const bool del = i % 2 == 1;
        g.pairs.push_back({g.read(name, 0x63, 100, del ? "50M2D50M" : "100M",
                                  del ? g.ref.substr(100, 50) + g.ref.substr(152, 50) : g.ref.substr(100, 100), 40 - i),
                           g.read(name, 0x93, 400, "100M", g.ref.substr(400, 100), 40 - i)});
    }
}

TEST(UmiPairRealign, WarmGroupRealignmentAllocatesNothingWhenItsReadsGoBack) {
    // The whole realignment of a family (template choice, the mate indel
    // checks, common reference or slot templates, aligners and the
    // realigned reads), its reads handed back as the group's realignment
    // does after the consensus; on both paths.
    struct Case {
        const char* what;
        bool overlap;
        int result;
    } cases[] = {
        {"overlap path", true, 4},
        {"non-overlap path", false, 0},
    };
    for (const Case& c : cases) {
        Group g;
        if (c.overlap)
            deletionFamily(g, 4, true);
        else
            nonOverlapFamily(g, 4);
        UMIParam p;
        p.local_realign_nonoverlap = 1;
        const UmiReadPairs original = g.pairs;
        std::vector<BAMRead*> made;
        UmiReadPairs pairs;
        std::vector<std::string> first;
        auto once = [&](std::vector<std::string>* cigars) {
            pairs.assign(original.begin(), original.end());
            std::pair<int64_t, int64_t> range{100, c.overlap ? 320 : 500};
            made.clear();
            EXPECT_EQ(realign_pair_consensus(p, range, pairs, made), c.result) << c.what;
            for (const auto& pr : pairs)
                if (cigars) cigars->push_back(cig(pr.first) + " " + cig(pr.second));
            for (BAMRead* r : made) give_back_read_copy(r);
        };
        once(&first);
        ASSERT_EQ(first.size(), 4u) << c.what;
        // Every read was realigned (the pairs are new reads).
        EXPECT_EQ(made.size(), 8u) << c.what;
        made.reserve(64);
        pairs.reserve(64);
        once(nullptr);
        const long before = testutil::allocationCount();
        for (int i = 0; i < 10; ++i) once(nullptr);
        EXPECT_EQ(testutil::allocationCount() - before, 0) << c.what;
        // Recycled reads carry the same alignments as fresh ones.
        std::vector<std::string> again;
        once(&again);
        EXPECT_EQ(again, first) << c.what;
    }
}

}  // namespace
#endif

}  // namespace umipairrealigntest
