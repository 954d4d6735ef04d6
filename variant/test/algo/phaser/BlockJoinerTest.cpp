// Joining blocks across shards on synthetic shard results: which blocks
// join, how their haplotypes line up, what is written when, and when BED
// regions near a shard's end are printed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/phaser/BlockJoiner.h"
#include "algo/phaser/PhaserTestUtil.h"
#include "base/MathUtils.h"

namespace {

using PHASER::BlockJoiner;
using PHASER::PhaseBlock;
using PHASER::PhaseRegion;
using PHASER::PhaseResult;
using phasertest::block;
using phasertest::Outputs;

Shard shard(const char* contig, Locus start, Locus end) {
    Shard s;
    s.contig = contig;
    s.start = start;
    s.end = end;
    return s;
}

// Reads r0..r(n-1) on a block, each with the given scores.
void addReads(PhaseBlock& pb, int n, double h0, double h1, int32_t start, int32_t end) {
    for (int i = 0; i < n; ++i) {
        PHASER::ReadScore rs;
        rs.start = start;
        rs.end = end;
        rs.scores = {h0, h1};
        pb.reads["r" + std::to_string(i)] = rs;
    }
}

PhaseResult* result(PhaseBlock* head, PhaseBlock* tail, std::vector<PhaseRegion> regions = {}) {
    PhaseResult* r = new PhaseResult;
    r->headBlock = head;
    r->tailBlock = tail;
    r->regions.assign(regions.begin(), regions.end());
    return r;
}

struct Joined {
    Outputs o;
    std::unique_ptr<BlockJoiner> joiner;
    explicit Joined(bool bedTag = false, double callConf = 30) {
        extend_log10_tables(3);
        o.open({"chr1 100 . A C . PASS . GT 0/1", "chr1 1500 . G T . PASS . GT 0/1", "chr1 2500 . C A . PASS . GT 0/1",
                "chr1 2600 . C A . PASS . GT 1/1", "chr1 5000 . T G . PASS . GT 0|1", "chr2 10 . A C . PASS . GT 1|0"},
               bedTag);
        BlockJoiner::Param p;
        p.callConf = callConf;
        joiner.reset(new BlockJoiner(p, *o.out));
    }
    std::vector<std::string> close() {
        joiner->close();
        o.out.reset();
        o.parent.reset();
        return o.body("out.vcf");
    }
};

// Block A ends shard [0, 2000) of chr1 as its tail; block B begins shard
// [2000, 4000) as its head. n reads are shared, scoring (0, -1) in A and
// (-1, 0) in B: each adds about 0.703 to conf1 - conf0.
std::vector<std::string> joinTwo(int shared, double callConf = 30, const PhaseBlock** pending = nullptr) {
    Joined j(false, callConf);
    PhaseBlock* a = new PhaseBlock(block("chr1", 99, 1500, {{99, 'A', "C", 1, 0}, {1499, 'G', "T", 0, 1}}));
    a->re = 2600;
    addReads(*a, shared, 0, -1, 1400, 2600);
    PhaseBlock* b = new PhaseBlock(block("chr1", 2000, 2500, {{2499, 'C', "A", 1, 0}}));
    b->rs = 1400;
    b->re = 2700;
    b->ext_e = 2700;
    addReads(*b, shared, -1, 0, 1400, 2600);
    j.joiner->merge(shard("chr1", 0, 2000), result(nullptr, a));
    j.joiner->merge(shard("chr1", 2000, 4000), result(b, nullptr));
    if (pending) *pending = nullptr;
    const PhaseBlock* p = j.joiner->pending();
    EXPECT_TRUE(p != nullptr);
    if (p && pending) {
        static PhaseBlock copy;
        copy = *p;
        *pending = &copy;
    }
    j.joiner->merge(shard("chr1", 4000, 100000), nullptr);
    j.joiner->merge(shard("chr2", 0, 50000), nullptr);
    return j.close();
}

TEST(BlockJoiner, SharedReadsDecideTheJoin) {
    // 4 reads: |conf0 - conf1| * 10 about 28.1 < 30, apart
    const PhaseBlock* p = nullptr;
    EXPECT_EQ(joinTwo(4, 30, &p), (std::vector<std::string>{
                                      "chr1 100 . A C . PASS . GT:PS 1|0:100",
                                      "chr1 1500 . G T . PASS . GT:PS 0|1:100",
                                      "chr1 2500 . C A . PASS . GT:PS 1|0:2001",
                                      "chr1 2600 . C A . PASS . GT:PS 1|1:2001",
                                      "chr1 5000 . T G . PASS . GT 0/1",
                                      "chr2 10 . A C . PASS . GT 1/0",
                                  }));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->s, 2000u);
    // 5 reads: about 35.2, joined with B's haplotypes swapped
    EXPECT_EQ(joinTwo(5, 30, &p), (std::vector<std::string>{
                                      "chr1 100 . A C . PASS . GT:PS 1|0:100",
                                      "chr1 1500 . G T . PASS . GT:PS 0|1:100",
                                      "chr1 2500 . C A . PASS . GT:PS 0|1:100",
                                      "chr1 2600 . C A . PASS . GT:PS 1|1:100",
                                      "chr1 5000 . T G . PASS . GT 0/1",
                                      "chr2 10 . A C . PASS . GT 1/0",
                                  }));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->s, 99u);
    EXPECT_EQ(p->e, 2500u);
    EXPECT_EQ(p->rs, 99u);
    EXPECT_EQ(p->re, 2700u);
    EXPECT_EQ(p->ext_e, 2700u);
    ASSERT_EQ(p->haps.size(), 2u);
    EXPECT_EQ(p->haps[0], (std::vector<int32_t>{1, 0, 0}));
    EXPECT_EQ(p->haps[1], (std::vector<int32_t>{0, 1, 1}));
    // the shared reads end after the joined block and add up swapped
    ASSERT_EQ(p->reads.size(), 5u);
    EXPECT_EQ(p->reads.at("r0").scores, (std::vector<double>{0, -2}));
    // no shared read: both scores 0, apart at any positive confidence
    EXPECT_EQ(joinTwo(0)[2], "chr1 2500 . C A . PASS . GT:PS 1|0:2001");
}

TEST(BlockJoiner, ConfidenceOfSharedReads) {
    const double perRead = std::log10(1 + 0.01) - std::log10(0.2);
    EXPECT_NEAR(perRead * 40, 28.1, 0.05);
    EXPECT_NEAR(perRead * 50, 35.2, 0.05);
}

TEST(BlockJoiner, ReadsThatEndInsideTheJoinedBlockAreDropped) {
    extend_log10_tables(3);
    Outputs o;
    o.open({});
    BlockJoiner joiner(BlockJoiner::Param(), *o.out);
    PhaseBlock a = block("chr1", 100, 200, {{100, 'A', "C", 0, 1}});
    PhaseBlock b = block("chr1", 250, 300, {{250, 'A', "C", 0, 1}});
    a.re = 400;
    b.rs = 150;
    b.re = 400;
    addReads(a, 6, 0, -2, 150, 400);
    addReads(b, 6, -2, 0, 150, 400);
    a.reads["early"] = PHASER::ReadScore{90, 180, {0, -1}};
    b.reads["late"] = PHASER::ReadScore{260, 290, {0, -1}};
    PhaseBlock a2 = a, b2 = b;
    ASSERT_TRUE(joiner.mergePhaseBlocks(a, b, true, false));
    EXPECT_EQ(a.reads.size(), 6u);
    EXPECT_EQ(a.reads.count("early") + a.reads.count("late"), 0u);
    ASSERT_TRUE(joiner.mergePhaseBlocks(a2, b2, true, true));
    EXPECT_EQ(a2.reads.count("early"), 1u);
    // other contigs never join and stay untouched
    PhaseBlock c = block("chr2", 0, 10, {{5, 'A', "C", 0, 1}});
    EXPECT_FALSE(joiner.mergePhaseBlocks(a, c, true, false));
    EXPECT_EQ(c.variants.size(), 1u);
}

TEST(BlockJoiner, HeadAndTailCases) {
    Joined j;
    // shard at 0: its only block is the tail
    j.joiner->merge(shard("chr1", 0, 1000), result(nullptr, new PhaseBlock(block("chr1", 99, 100, {{99, 'A', "C", 0, 1}}))));
    ASSERT_TRUE(j.joiner->pending());
    EXPECT_EQ(j.joiner->pending()->s, 99u);
    // a shard whose only block is its head, sharing no read: the pending
    // block is written, the head becomes pending
    j.joiner->merge(shard("chr1", 1000, 2000),
                    result(new PhaseBlock(block("chr1", 1499, 1500, {{1499, 'G', "T", 1, 0}})), nullptr));
    ASSERT_TRUE(j.joiner->pending());
    EXPECT_EQ(j.joiner->pending()->s, 1499u);
    // a gap on the contig: a second pending range; the block stays pending
    j.joiner->merge(shard("chr1", 3000, 4000), nullptr);
    EXPECT_EQ(j.o.out->unphasedRegions.size(), 2u);
    ASSERT_TRUE(j.joiner->pending());
    // a shard with a tail: the pending block is written first
    j.joiner->merge(shard("chr1", 4000, 6000),
                    result(nullptr, new PhaseBlock(block("chr1", 4999, 5000, {{4999, 'T', "G", 1, 0}}))));
    EXPECT_EQ(j.joiner->pending()->s, 4999u);
    // a new contig writes the pending block and every pending range first
    j.joiner->merge(shard("chr2", 0, 50000), nullptr);
    EXPECT_FALSE(j.joiner->pending());
    ASSERT_EQ(j.o.out->unphasedRegions.size(), 1u);
    EXPECT_STREQ(j.o.out->unphasedRegions.front().contig, "chr2");
    // records of the gap [2000, 3000) are outside every shard: not written
    EXPECT_EQ(j.close(), (std::vector<std::string>{
                             "chr1 100 . A C . PASS . GT:PS 0|1:100",
                             "chr1 1500 . G T . PASS . GT:PS 1|0:1500",
                             "chr1 5000 . T G . PASS . GT:PS 1|0:5000",
                             "chr2 10 . A C . PASS . GT 1/0",
                         }));
}

TEST(BlockJoiner, BedRegionsNearTheShardEndWait) {
    for (bool tag : {false, true}) {
        Joined j(tag);
        j.joiner->merge(shard("chr1", 0, 30000), result(nullptr, nullptr,
                                                        {{"chr1", 100, 200, 1},
                                                         {"chr1", 300, 400, 3},
                                                         {"chr1", 19000, 20000, 1},
                                                         {"chr1", 20000, 20001, 2}}));
        // ending exactly at the shard end - 10,000 is printed, a base later waits
        ASSERT_EQ(j.joiner->bedRegions().size(), 1u);
        EXPECT_EQ(j.joiner->bedRegions().front().end, 20001u);
        j.joiner->merge(shard("chr1", 30000, 100000), result(nullptr, nullptr, {{"chr1", 40000, 40100, 1}}));
        j.close();
        EXPECT_EQ(testutil::readFile(j.o.dir / "out.bed"),
                  tag ? "chr1\t99\t199\tPHASED\nchr1\t299\t399\tPHASED,LOWCOV\nchr1\t18999\t19999\tPHASED\n"
                        "chr1\t19999\t20000\tUNPHASED,LOWCOV\nchr1\t39999\t40099\tPHASED\n"
                      : "chr1\t99\t199\nchr1\t18999\t19999\nchr1\t39999\t40099\n");
    }
}

}  // namespace
