// Projection of clipped read ends onto the mates: the group-wide rule, the
// accepted events and their tolerances, the rewritten CIGARs and starts,
// and the CIGAR measures.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiClipProjection.h"
#include "algo/umi/UmiPairProjection.h"
#include "algo/umi/UmiParam.h"
#include "readdata/BAMRead.h"
#include "algo/umi/UmiTestUtil.h"
#include "readdata/ReadsTestUtil.h"

namespace {

// A reference and reads cut from molecules that differ from it.
struct ProjectionGroup : umitest::PairGroup {
    explicit ProjectionGroup(uint32_t seed = 5) : PairGroup(seed, 600) {}
};

std::string cigarOf(const Read* r) { return r->getCigarString(); }

// Molecule: ref[0, 160) with ref[10, 13) deleted (157 bases). The reverse
// read shows the deletion; the forward read was clipped over it.
void deletionPair(ProjectionGroup& g, const std::string& name, int shift = 0) {
    const std::string mol = g.ref.substr(0, 10) + g.ref.substr(13, 147);
    BAMRead* f = g.read(name, 0x63, 13 + shift, "10S140M", mol.substr(0, 150));
    BAMRead* v = g.read(name, 0x93, 0 + shift, "10M3D137M", mol.substr(0, 147));
    g.add(f, v);
}

TEST(UmiPairProjection, GroupWideDeletionMovesTheStartBack) {
    ProjectionGroup g;
    deletionPair(g, "a");
    deletionPair(g, "b");
    UMIParam p;
    std::pair<int64_t, int64_t> range{-5, 5};
    EXPECT_EQ(project_clipped_pairs(p, range, g.pairs, g.made), 1);
    for (const auto& pr : g.pairs) {
        EXPECT_EQ(cigarOf(pr.first), "10M3D140M");
        EXPECT_EQ((int)pr.first->pos, 0);
        EXPECT_EQ((int)pr.first->end, 153);
        EXPECT_EQ(cigarOf(pr.second), "10M3D137M");
    }
    // The range is the first pair's unclipped span as it now stands.
    EXPECT_EQ(range.first, 0);
    EXPECT_EQ(range.second, 150);
    EXPECT_EQ(g.made.size(), 2u);
    // Sources are left as they were.
    EXPECT_EQ(cigarOf(g.owned[0].get()), "10S140M");
}

TEST(UmiPairProjection, GroupWideRuleNeedsEveryPair) {
    ProjectionGroup g;
    deletionPair(g, "a");
    deletionPair(g, "b");
    // A third pair whose forward read is aligned through the deletion.
    const std::string mol = g.ref.substr(0, 10) + g.ref.substr(13, 147);
    g.add(g.read("c", 0x63, 0, "10M3D140M", mol.substr(0, 150)), g.read("c", 0x93, 0, "10M3D137M", mol.substr(0, 147)));
    UMIParam p;
    std::pair<int64_t, int64_t> range{-5, 5};
    EXPECT_EQ(project_clipped_pairs(p, range, g.pairs, g.made), 0);
    EXPECT_EQ(cigarOf(g.pairs[0].first), "10S140M");
    EXPECT_EQ(range.first, -5);
    EXPECT_TRUE(g.made.empty());
}

TEST(UmiPairProjection, ForwardFirstOrderEvenWithoutProjection) {
    ProjectionGroup g;
    BAMRead* rev = g.read("a", 0x53, 40, "100M", g.ref.substr(40, 100));
    BAMRead* fwd = g.read("a", 0xa3, 0, "100M", g.ref.substr(0, 100));
    g.add(rev, fwd);
    UMIParam p;
    std::pair<int64_t, int64_t> range{0, 140};
    EXPECT_EQ(project_clipped_pairs(p, range, g.pairs, g.made), 0);
    EXPECT_EQ(g.pairs[0].first, fwd);
    EXPECT_EQ(g.pairs[0].second, rev);
}

TEST(UmiPairProjection, AnInsertionNeedsAsManyComparedBasesAsItsLength) {
    // Molecule: ref[0, 30) + 5 inserted bases + ref[30, 200).
    struct Case {
        int start;  // molecule offset of the forward read
        const char* fwdCigar;
        int fwdPos;
        int result;
        const char* projected;
    } cases[] = {
        // The clip holds the 30 bases before and the 5 inserted ones.
        {0, "35S115M", 30, 1, "30M5I115M"},
        // Only 3 of the inserted bases: nothing projected.
        {32, "3S147M", 30, 0, "3S147M"},
    };
    for (const Case& c : cases) {
        ProjectionGroup g;
        const std::string mol = g.ref.substr(0, 30) + "GATTC" + g.ref.substr(30, 170);
        BAMRead* f = g.read("a", 0x63, c.fwdPos, c.fwdCigar, mol.substr((size_t)c.start, 150));
        BAMRead* v = g.read("a", 0x93, 0, "30M5I115M", mol.substr(0, 150));
        g.add(f, v);
        g.add(g.read("b", 0x63, c.fwdPos, c.fwdCigar, mol.substr((size_t)c.start, 150)),
              g.read("b", 0x93, 0, "30M5I115M", mol.substr(0, 150)));
        UMIParam p;
        std::pair<int64_t, int64_t> range{0, 150};
        EXPECT_EQ(project_clipped_pairs(p, range, g.pairs, g.made), c.result) << c.fwdCigar;
        EXPECT_EQ(cigarOf(g.pairs[0].first), c.projected) << c.fwdCigar;
        EXPECT_EQ((int)g.pairs[0].first->pos, c.result ? 0 : c.fwdPos) << c.fwdCigar;
    }
}

TEST(UmiPairProjection, TwoEventsInTheFirstPairCountTwiceAndTheLaterIsRecorded) {
    // On a run of one base every comparison agrees: both deletions of the
    // reverse read are accepted for the first pair.
    ProjectionGroup g;
    const std::string a(150, 'A');
    g.add(g.read("a", 0x63, 13, "10S140M", a), g.read("a", 0x93, 0, "10M3D20M2D118M", a.substr(0, 148)));
    g.add(g.read("b", 0x63, 0, "150M", a), g.read("b", 0x93, 0, "150M", a));
    UMIParam p;
    std::pair<int64_t, int64_t> range{0, 150};
    EXPECT_EQ(project_clipped_pairs(p, range, g.pairs, g.made), 1);
    // The recorded event is the 2-base deletion at 33.
    EXPECT_EQ(cigarOf(g.pairs[0].first), "2S10M3D20M2D118M");
}

TEST(UmiPairProjection, TrailingClipFollowsTheMateAndMismatchesAreBounded) {
    // Molecule: ref[0, 200) with a 2-base deletion at 150. The reverse
    // read (second in the pair) took two bases past it as mismatches and
    // clipped the rest; the forward read shows the deletion. Tolerance:
    // floor(T / 3) capped at 4.
    struct Case {
        int errors;  // substitutions in the clipped bases
        int result;
    } cases[] = {{0, 1}, {4, 1}, {5, 0}};
    for (const Case& c : cases) {
        ProjectionGroup g;
        std::string mol = g.ref.substr(0, 150) + g.ref.substr(152, 48);
        std::string vseq = mol.substr(40, 150);
        for (int e = 0; e < c.errors; ++e) vseq[(size_t)(110 + 1 + 2 * e)] = vseq[(size_t)(111 + 2 * e)] == 'A' ? 'C' : 'A';
        for (const char* n : {"a", "b"}) {
            BAMRead* f = g.read(n, 0x63, 30, "120M2D78M", mol.substr(30, 198));
            BAMRead* v = g.read(n, 0x93, 40, "112M38S", vseq);
            g.add(f, v);
        }
        UMIParam p;
        std::pair<int64_t, int64_t> range{0, 200};
        EXPECT_EQ(project_clipped_pairs(p, range, g.pairs, g.made), c.result) << c.errors;
        EXPECT_EQ(cigarOf(g.pairs[0].second), c.result ? "110M2D40M" : "112M38S") << c.errors;
        if (c.result) EXPECT_EQ((int)g.pairs[0].second->end, 192);
    }
}

TEST(UmiPairProjection, PairLevelProjectionWhereMatesOverlap) {
    // Phase 2: the forward read shows an insertion inside the overlap; the
    // reverse read, starting later, clipped the inserted bases at its start.
    ProjectionGroup g;
    const std::string mol = g.ref.substr(0, 100) + "TTAGC" + g.ref.substr(100, 150);
    BAMRead* a = g.read("a", 0x63, 0, "100M5I45M", mol.substr(0, 150));
    BAMRead* b = g.read("a", 0x93, 100, "7S143M", mol.substr(98, 150));
    g.add(a, b);
    UMIParam p;
    std::pair<int64_t, int64_t> range{0, 250};
    EXPECT_EQ(project_clipped_pairs(p, range, g.pairs, g.made), 1);
    EXPECT_EQ(cigarOf(g.pairs[0].second), "2M5I143M");
    EXPECT_EQ((int)g.pairs[0].second->pos, 98);
}

TEST(UmiPairProjection, ProjectionsThatDoNotAddUpGiveNoRead) {
    ProjectionGroup g;
    BAMRead* r = g.read("r", 0x63, 100, "20M", g.ref.substr(100, 20));
    BAMRead* m = g.read("m", 0x93, 100, "10M30I10M", g.ref.substr(100, 50));
    ProjectionEvent e{1, 30, 110, 1};
    EXPECT_EQ(project_read_onto_mate(*r, *m, e), nullptr);
    std::pair<BAMRead*, BAMRead*> pr{r, m};
    std::vector<BAMRead*> out;
    // No read from either event (the second lacks the read offset it
    // needs): false, pair untouched.
    EXPECT_FALSE(project_pair(pr, out, e, ProjectionEvent{1, 5, 50, -1}));
    EXPECT_EQ(pr.second, m);
    EXPECT_TRUE(out.empty());
}

TEST(UmiPairProjection, CigarMeasuresAndEvents) {
    const std::vector<uint32_t> c = readstest::parseCigar("5H10S80M3S2H");
    int h, t, hi, ti;
    EXPECT_TRUE(get_soft_clips(c.data(), (int)c.size(), h, t, &hi, &ti));
    EXPECT_EQ(h, 10);
    EXPECT_EQ(t, 3);
    EXPECT_EQ(hi, 1);
    EXPECT_EQ(ti, 3);
    const std::vector<uint32_t> d = readstest::parseCigar("4S10M2I5=3X4D6M");
    EXPECT_EQ(cigar_aligned_len(d.data(), (int)d.size()), 24);
    ProjectionGroup g;
    BAMRead* r = g.read("r", 0, 100, "4S10M2I8M4D6M3S", std::string(33, 'A'));
    ReadEventMap m;
    collect_read_events(*r, m);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[100].op, BAM_CSOFT_CLIP);
    EXPECT_EQ(m[110].op, BAM_CINS);
    EXPECT_EQ(m[110].off, 14);
    EXPECT_EQ(m[118].op, BAM_CDEL);
    EXPECT_EQ(m[118].off, 24);
    EXPECT_EQ(m[128].op, BAM_CSOFT_CLIP);
    EXPECT_EQ(m[128].off, 30);
    EXPECT_EQ(read_offset_at(*r, 100), 4);
    EXPECT_EQ(read_offset_at(*r, 105), 9);
    EXPECT_EQ(read_offset_at(*r, 110), 14);
    EXPECT_EQ(read_offset_at(*r, 120), 24);
    EXPECT_EQ(read_offset_at(*r, 99), -1);
    EXPECT_EQ(read_offset_at(*r, 128), -1);
    BAMRead* s = g.read("s", 0, 100, "5M2D5M", "ACGTACCCCC");
    EXPECT_EQ(std::string(aligned_base_at(*s, 101, 104), 3), "CGT");
    EXPECT_EQ(aligned_base_at(*s, 103, 107), nullptr);
    EXPECT_EQ(std::string(aligned_base_at(*s, 107, 109), 2), "CC");
}

}  // namespace
