// The Realigner's consensuses and scores: mismatch quality sums, the best
// placement of a read, consensuses from known indels and from reads, indel
// left-alignment, and the serial and pooled consensus choice.

#include "algo/rewrite/RealignConsensus.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "algo/rewrite/RealignRead.h"
#include "algo/rewrite/RealignTestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"

using namespace realign;
using realigntest::ReadSpec;
using realigntest::cigarOf;
using realigntest::cigarText;
using realigntest::makeRead;

namespace {

// Covers positions 100 to 109, so position p is index p - 100: 102 is G and 109 is the last C. A
// read aligned beyond 109 hangs over the end.
const std::string kWindow = "ACGTACGTAC";  // at 100

// Only the string is set, through setStr; the CIGAR and position stay as constructed, which is
// enough for the scoring calls below.
Consensus consensusOf(const std::string& s) {
    Consensus c;
    c.setStr(s);
    return c;
}

} // namespace

TEST(RealignScores, MismatchQualSumAt) {
    // Bases cost their quality when they mismatch, 30 each where the case gives no qualities. The
    // 5M read at 107 covers 107 to 111, two bases past the window, hence 2 * 99 = 198, and 228
    // with one mismatch inside.
    struct Case {
        const char* what;
        std::string cons;
        ReadSpec read;
        // clipStart is what getSoftClips must report as the leading clip. The shift is added to
        // the read's own position, so GTAC at 100 with shift 2 is compared at 102 and matches;
        // with shift 0 all four bases differ, 4 * 30 = 120.
        int clipStart, shift, limit;
        int want;  // -1: only above the limit
    } cases[] = {
        {"match", kWindow, {102, "4M", "GTAC"}, 0, 0, INT_MAX, 0},
        {"one mismatch", kWindow, {102, "4M", "GTTC"}, 0, 0, INT_MAX, 30},
        {"N in the read", kWindow, {102, "4M", "GTNC"}, 0, 0, INT_MAX, 0},
        {"N in the consensus", "ACGTNCGTAC", {102, "4M", "GTTC"}, 0, 0, INT_MAX, 0},
        {"two overhanging bases pay 99 each", kWindow, {107, "5M", "TACGG"}, 0, 0, INT_MAX, 198},
        {"overhang and a mismatch", kWindow, {107, "5M", "TTCGG"}, 0, 0, INT_MAX, 228},
        {"placed by shift", kWindow, {100, "4M", "GTAC"}, 0, 2, INT_MAX, 0},
        {"unshifted", kWindow, {100, "4M", "GTAC"}, 0, 0, INT_MAX, 120},
        {"soft clip left out", kWindow, {102, "2S4M", "TTGTAC"}, 2, 0, INT_MAX, 0},
        {"quality of the base", kWindow, {102, "4M", "GTTC", "!!+!"}, 0, 0, INT_MAX, 10},
        {"stops above the limit", kWindow, {100, "8M", "CATGCATG"}, 0, 0, 10, -1},
        {"full sum under a high limit", kWindow, {100, "8M", "CATGCATG"}, 0, 0, 1000, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead(c.read);
        int head, tail;
        r->getSoftClips(head, tail);
        ASSERT_EQ(c.clipStart, head);
        // The same placement is scored through both overloads, the plain string here and the
        // Consensus with an AlignedRead below, and they have to agree.
        const int32_t got = mismatchQualSumAt(*r, c.cons, 100, head, tail, c.shift, c.limit);
        AlignedRead ar(r.get(), head, tail);
        const int32_t coded = mismatchQualSumAt(ar, consensusOf(c.cons), 100, c.shift, c.limit);
        // Once the sum passes the limit its exact value is not part of the contract, only that it
        // is above the limit. CATGCATG mismatches at all eight bases, 240 in full, so a limit of
        // 10 is already passed by the first one.
        if (c.want >= 0) {
            EXPECT_EQ(c.want, got);
            EXPECT_EQ(c.want, coded);
        } else {
            EXPECT_GT(got, c.limit);
            EXPECT_GT(coded, c.limit);
        }
    }
}

// This score follows the read's own CIGAR instead of one ungapped placement: in 2M2D2M at 100 the
// last two bases are compared with 104 and 105. Unlike mismatchQualSumAt, an N in the read costs
// its quality here.
TEST(RealignScores, AlignedMismatchQualSum) {
    struct Case {
        const char* what;
        ReadSpec read;
        int want;
    } cases[] = {
        {"mismatch", {100, "4M", "ACGA"}, 30},
        {"N counts", {100, "4M", "ACGN"}, 30},
        {"deletion followed", {100, "2M2D2M", "ACAC"}, 0},
        {"mismatch after a deletion", {100, "2M2D2M", "ACAG"}, 30},
        {"insertion skipped", {100, "2M2I2M", "ACTTGT"}, 0},
        {"soft clip skipped", {102, "2S2M", "TTGT"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead(c.read);
        EXPECT_EQ(c.want, alignedMismatchQualSum(*r, kWindow, 100));
    }
}

// The read's own place wins unless another is strictly better, and among equal better places the
// leftmost wins. In GGTCTTCT the read AC scores 60 at 0 and 30 at both 2 and 5, so the shift is 2.
// Shifts are relative to the read's position and can be negative.
TEST(RealignScores, FindBestOffset) {
    struct Case {
        const char* what;
        std::string cons;
        int pos;
        std::string bases;
        int shift, score;
    } cases[] = {
        {"own place exact", "ACTTTTAG", 0, "AC", 0, 0},
        {"equal elsewhere keeps the own place", "AGTTTTAG", 0, "AC", 0, 30},
        {"strictly better elsewhere", "AGTTTTAC", 0, "AC", 6, 0},
        {"first placement with score 0", "AGACTTAC", 0, "AC", 2, 0},
        {"better to the left", "ACTTAGTT", 4, "AC", -4, 0},
        {"first of equal better ones", "GGTCTTCT", 0, "AC", 2, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead({c.pos, std::to_string(c.bases.size()) + "M", c.bases});
        AlignedRead ar(r.get(), 0, 0);
        // Starting values that no case expects, so a call that leaves either result unset fails.
        int shift = 99, score = -1;
        findBestOffset(consensusOf(c.cons), 0, ar, shift, score);
        EXPECT_EQ(c.shift, shift);
        EXPECT_EQ(c.score, score);
    }
}

TEST(RealignConsensus, LeftAlignIndel) {
    // An indel moves left one base at a time while the alignment stays equivalent. For 6M2I2M on
    // CGAAAATAGT the inserted TA becomes AT after one step, because the A before it equals its
    // last base; the next A differs from T, so it stops at 5M2I3M. An alignment with two indels
    // comes back unchanged.
    struct Case {
        const char* what;
        std::string ref, seq, cigar;
        // Where the CIGAR starts in ref and in seq. In the offsets case the leading TT and N are
        // skipped, and the result equals that of the plain deletion case.
        int refIndex, readIndex;
        std::string want;
    } cases[] = {
        {"insertion to the start of the run", "CGAAAAGT", "CGAAAAAAGT", "6M2I2M", 0, 0, "2M2I6M"},
        {"not past the aligned element", "AAAAGT", "AAAAAAGT", "4M2I2M", 0, 0, "2I6M"},
        {"deletion in a run", "CGAAAAGT", "CGAAAGT", "5M1D2M", 0, 0, "2M1D5M"},
        {"at offsets", "TTCGAAAAGT", "NCGAAAGT", "5M1D2M", 2, 1, "2M1D5M"},
        {"adjacent M merged", "CGAAAAGT", "CGAAAGT", "3M2M1D2M", 0, 0, "2M1D5M"},
        {"nothing to move", "CGATCGGT", "CGATCGT", "5M1D2M", 0, 0, "5M1D2M"},
        {"two indels copied", "CGAAAAGT", "CGAAAAGT", "2M1I2M1D2M", 0, 0, "2M1I2M1D2M"},
        {"inserted bases moved while they repeat", "CGAAAAGT", "CGAAAATAGT", "6M2I2M", 0, 0, "5M2I3M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> out;
        leftAlignIndel(cigarOf(c.cigar), c.ref.data(), (int)c.ref.size(), c.seq.data(), c.refIndex, c.readIndex, out);
        EXPECT_EQ(c.want, cigarText(out));
    }
}

// p is the position of the first allele base, r the length of the reference allele, and alt its
// replacement. For 102, 3, G the window's GTA becomes G: ACG + CGTAC. The shared first base
// belongs to the leading match, so the CIGAR is 3M2D5M rather than 2M.
TEST(RealignConsensus, FromKnownIndel) {
    struct Case {
        const char* what;
        int p, r;
        std::string alt, str, cigar;
    } cases[] = {
        {"deletion", 102, 3, "G", "ACGCGTAC", "3M2D5M"},
        {"insertion", 102, 1, "GTT", "ACGTTTACGTAC", "3M2I7M"},
        {"at the window start", 100, 2, "A", "AGTACGTAC", "1M1D8M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Consensus con;
        createConsensus(kWindow, 100, c.p, c.r, c.alt, con);
        EXPECT_EQ(c.str, con.str);
        EXPECT_EQ(c.cigar, cigarText(con.cigar));
        // A consensus from a known indel starts at the window's first base, so its CIGAR describes
        // the whole string.
        EXPECT_EQ(0, con.positionOnReference);
        // The consensus spans the whole window.
        EXPECT_EQ(kWindow.size() + c.alt.size() - c.r, con.str.size());
    }
    // Alleles of equal length are neither an insertion nor a deletion, and are refused with an
    // exception rather than a false return.
    Consensus con;
    try {
        createConsensus(kWindow, 100, 102, 2, "GG", con);
        FAIL() << "equal lengths accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ("altLen == refLen in createConsensus", e.what());
    }
}

// The read's bases replace the stretch of window they align to, and window bases fill both sides:
// GTCCAC at 102 gives AC + GTCCAC + GTAC. Accepted reads have exactly one indel, no N among the
// inserted bases, and lie wholly inside the window; 2M1D2M at 108 would reach 112.
TEST(RealignConsensus, FromRead) {
    struct Case {
        const char* what;
        ReadSpec read;
        std::string readCigar;  // the aligned read's (core) CIGAR
        bool ok;
        std::string str, cigar;
        // Index in the window where the read's CIGAR begins. The CIGAR here covers the read alone,
        // not the flanks, so it means nothing without this offset.
        int position;
    } cases[] = {
        {"insertion", {102, "2M2I2M", "GTCCAC"}, "2M2I2M", true, "ACGTCCACGTAC", "2M2I2M", 2},
        {"deletion", {101, "2M2D2M", "CGCG"}, "2M2D2M", true, "ACGCGTAC", "2M2D2M", 1},
        {"soft-clipped read", {101, "3S2M2D2M", "TTTCGCG"}, "2M2D2M", true, "ACGCGTAC", "2M2D2M", 1},
        {"N among inserted bases", {102, "2M2I2M", "GTNCAC"}, "2M2I2M", false, "", "", 0},
        {"two indels", {102, "1M1I1M1D1M", "GTTC"}, "1M1I1M1D1M", false, "", "", 0},
        {"past the window end", {108, "2M1D2M", "ACGT"}, "2M1D2M", false, "", "", 0},
        {"before the window", {99, "2M1D2M", "ACGT"}, "2M1D2M", false, "", "", 0},
        {"no indel", {102, "4M", "GTAC"}, "4M", false, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead(c.read);
        int head, tail;
        r->getSoftClips(head, tail);
        AlignedRead ar(r.get(), head, tail);
        // The consensus is built from this CIGAR, which has no soft clips: 3S2M2D2M is given as
        // 2M2D2M, and the clipped TTT must not show up in the string.
        ar.cigar = cigarOf(c.readCigar);
        Consensus con;
        ASSERT_EQ(c.ok, createConsensusFromRead(kWindow, 100, ar, con));
        if (!c.ok) continue;
        EXPECT_EQ(c.str, con.str);
        EXPECT_EQ(c.cigar, cigarText(con.cigar));
        EXPECT_EQ(c.position, con.positionOnReference);
    }
}

namespace {

// Reads with their own scores against the window, as a target sets them.
struct Target {
    // Set this before the first addRead, which scores each read against it. It starts at position
    // 0, so positions and indexes are the same.
    std::string window;
    std::vector<std::unique_ptr<BAMRead>> reads;
    // alt holds plain pointers into owned, whose entries in turn point at the reads. Both are kept
    // through unique_ptr, so the objects stay where they are when the vectors grow.
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> alt;
    std::vector<Consensus> cons;

    void addRead(const ReadSpec& s) {
        reads.push_back(makeRead(s, "r" + std::to_string(reads.size())));
        // Both clip lengths are given as 0, so the specs passed in must have no soft clips.
        owned.emplace_back(new AlignedRead(reads.back().get(), 0, 0));
        AlignedRead* ar = owned.back().get();
        ar->mismatchScore = mismatchQualSumAt(*reads.back(), window, 0, 0, 0, 0, INT_MAX);
        ar->alignedScore = alignedMismatchQualSum(*reads.back(), window, 0);
        alt.push_back(ar);
    }
};

} // namespace

// Equal sums go to the earlier consensus; duplicates move with the others
// but add nothing to the sums.
TEST(RealignChoice, TiesAndDuplicates) {
    Target t;
    t.window = "TTTTTGCATGCAAAAAAAAACCCCC";
    // Deleting one A of the run, written at two places: one string.
    Consensus a, b;
    // Each call keeps the A at p and drops the one after it, at 13 and at 15. Within the run that
    // gives the same string, but with the deletion at different places in the CIGAR.
    createConsensus(t.window, 0, 12, 2, "A", a);
    createConsensus(t.window, 0, 14, 2, "A", b);
    ASSERT_EQ(a.str, b.str);
    t.cons = {a, b};
    const std::string del = a.str;  // the genome with one A fewer
    t.addRead({5, "16M", del.substr(5, 16)});
    // 0x400 is the SAM duplicate flag; apart from it this read equals the first.
    t.addRead({5, "16M", del.substr(5, 16), "", 60, 0x400});
    std::vector<int32_t> idx, pos;
    Consensus* best = findBestCon(t.window, 0, t.alt, t.cons, idx, pos);
    ASSERT_EQ(&t.cons[0], best);
    EXPECT_EQ(0, best->mismatchSum);
    // idx lists the moved reads by their index in alt, the duplicate included, and pos gives their
    // new starts. Both reads begin before the deletion, so they stay at 5.
    EXPECT_EQ((std::vector<int32_t>{0, 1}), idx);
    EXPECT_EQ((std::vector<int32_t>{5, 5}), pos);

    // A consensus that fits worse: the duplicate's own score is not added.
    Consensus ins;
    createConsensus(t.window, 0, 2, 1, "TG", ins);
    t.cons = {ins};
    best = findBestCon(t.window, 0, t.alt, t.cons, idx, pos);
    ASSERT_EQ(&t.cons[0], best);
    // The first read's score counted once; adding the duplicate would double it. The check below
    // that the score is above 0 is needed because doubling 0 would go unnoticed.
    EXPECT_EQ(t.alt[0]->mismatchScore, best->mismatchSum);
    EXPECT_GT(t.alt[0]->mismatchScore, 0);
}

// The pooled choice equals the serial one: same consensus, sums, reads and
// positions, for every task size.
TEST(RealignChoice, PooledEqualsSerial) {
    // A fixed seed keeps the rounds the same from run to run.
    std::mt19937 rng(2024);
    thread_coop pool;
    pool.setRunning(true);
    pool.start(4);
    auto randomBases = [&](int n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
#if defined(__SANITIZE_THREAD__)
    const int rounds = 8;  // ties and no ties, every task size, on the pool
#else
    const int rounds = 24;
#endif
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Target t;
        t.window = randomBases(300);
        const int ncons = 2 + rng() % 12;
        for (int k = 0; k < ncons; ++k) {
            Consensus c;
            // p lies in 40 to 239 and at most 7 reference bases are replaced, so each indel stays
            // well inside the 300 bases. Deletions and insertions are both 1 to 6 bases long.
            const int p = 40 + rng() % 200;
            if (rng() % 2)
                createConsensus(t.window, 0, p, 1 + 1 + rng() % 6, t.window.substr(p, 1), c);
            else
                createConsensus(t.window, 0, p, 1, t.window.substr(p, 1) + randomBases(1 + rng() % 6), c);
            t.cons.push_back(c);
        }
        // Every other round each consensus gets a twin later on: ties, which
        // the earlier one must win however the tasks finish.
        if (round % 2)
            for (int k = ncons - 1; k >= 0; --k) t.cons.push_back(t.cons[k]);
        const int nreads = 5 + rng() % 60;
        for (int j = 0; j < nreads; ++j) {
            // From a consensus (or the reference), with errors.
            const std::string& src = rng() % 4 ? t.cons[rng() % ncons].str : t.window;
            const int len = 40 + rng() % 30;
            // Leaves at least 30 bases before the read and 31 after it in its source. The longest
            // source has 306 bases, so a read ends by 275 and does not hang over the window
            // either.
            const int off = 30 + rng() % (int)(src.size() - len - 60);
            std::string bases = src.substr(off, len), quals(len, '5');
            for (int i = 0; i < len; ++i) {
                if (rng() % 40 == 0) bases[i] = "ACGTN"[rng() % 5];
                // Qualities run from 2 to 40 in the usual offset of 33.
                quals[i] = (char)(33 + 2 + rng() % 39);
            }
            // The read is declared as plain matches at its offset in the source string. If it was
            // taken from behind an indel, that offset is off from its place in the window by the
            // indel's length.
            t.addRead({off, std::to_string(len) + "M", bases, quals, 60, rng() % 7 == 0 ? 0x400 : 0});
        }
        // The choice writes mismatchSum into the consensuses, so the serial run and every pooled
        // run work on their own copy.
        std::vector<Consensus> serialCons = t.cons;
        std::vector<int32_t> sIdx, sPos;
        Consensus* s = findBestCon(t.window, 0, t.alt, serialCons, sIdx, sPos);
        ASSERT_NE(nullptr, s);
        // With at most 26 consensuses and 64 reads there are no more than 1664 pairs, so 10000 is
        // larger than the whole job, while 1 splits it as finely as possible.
        for (int chunk : {1, 3, 7, 10000})
            for (thread_coop* p : {&pool, (thread_coop*)nullptr}) {
                SCOPED_TRACE(chunk);
                SCOPED_TRACE(p ? "pool" : "no pool");
                std::vector<Consensus> cons = t.cons;
                // Filled with junk so that a call which appends to the lists instead of replacing
                // them fails the comparison.
                std::vector<int32_t> idx{-5}, pos{-5};
                Consensus* c = findBestConCoop(p, t.window, 0, t.alt, cons, idx, pos, chunk);
                ASSERT_NE(nullptr, c);
                // The two results point into different vectors, so their indexes are compared, not
                // the pointers.
                EXPECT_EQ(s - serialCons.data(), c - cons.data());
                EXPECT_EQ(s->mismatchSum, c->mismatchSum);
                EXPECT_EQ(sIdx, idx);
                EXPECT_EQ(sPos, pos);
            }
    }
    // No reads: every sum is 0 and the first consensus wins.
    Target empty;
    empty.window = randomBases(100);
    empty.cons.resize(3);
    for (Consensus& c : empty.cons) createConsensus(empty.window, 0, 50, 2, empty.window.substr(50, 1), c);
    std::vector<int32_t> eIdx, ePos;
    EXPECT_EQ(&empty.cons[0], findBestConCoop(&pool, empty.window, 0, empty.alt, empty.cons, eIdx, ePos, 1));
    EXPECT_TRUE(eIdx.empty());
    // Stopped only after the last call that uses the pool; the one below passes a null pool.
    pool.stop();
    std::vector<Consensus> none;
    std::vector<int32_t> idx, pos;
    Target t;
    // Without consensuses there is nothing to choose, and both versions return null.
    EXPECT_EQ(nullptr, findBestCon("ACGT", 0, t.alt, none, idx, pos));
    EXPECT_EQ(nullptr, findBestConCoop(nullptr, "ACGT", 0, t.alt, none, idx, pos, 1));
}
