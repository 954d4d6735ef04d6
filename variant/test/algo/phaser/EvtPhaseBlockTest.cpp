// Event phase blocks: the two read rules at their thresholds, the calls
// from the tallies, the extension walks, the recall and the phase block
// with its per-base regions built from small hand-made reads.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/phaser/EvtPhaseBlock.h"
#include "algo/phaser/ReadVariantTracker.h"
#include "readdata/ReadsTestUtil.h"

namespace {

using PHASER::ReadEvtThread;
using PHASER::SNPEvent;

SNPEvent ev(uint32_t pos, char ref, char alt) {
    SNPEvent e;
    e.chr = "chr1";
    e.pos = pos;
    e.ref = ref;
    e.alts = {alt};
    return e;
}

// A read thread over the events [s, s + bases.size()) with the given
// letters and qualities.
ReadEvtThread thread(const char* name, size_t s, const std::string& bases, const std::vector<uint8_t>& quals,
                     int32_t len = 150) {
    ReadEvtThread t;
    t.name = name;
    t.iEvt_s = s;
    t.iEvt_e = s + bases.size();
    t.len = len;
    for (size_t i = 0; i < bases.size(); ++i) t.basequals.emplace_back(uint8_t(bases[i]), quals[i]);
    return t;
}

TEST(EvtPhaseBlock, ReadRulesAtTheirThresholds) {
    struct Case {
        double m0, m1;
        bool final;
        int32_t len;
        size_t events;
        int32_t phase;
        bool poor;
    } cases[] = {
        // extension rule: 1000 apart phases, the read follows the lighter side
        {0, 999.9, false, 150, 2, 0, false},
        {0, 1000, false, 150, 2, 1, false},
        {1000, 0, false, 150, 2, 2, false},
        // the smaller weight above 10000 is poor whatever the difference
        {10001, 50000, false, 150, 2, 0, true},
        {10000, 50000, false, 150, 2, 1, false},
        // difference below three times the smaller weight: poor
        {1000, 3999, false, 150, 2, 0, true},
        {1000, 4000, false, 150, 2, 1, false},
        // last pass: 100 apart phases
        {0, 99.9, true, 150, 2, 0, false},
        {0, 100, true, 150, 2, 1, false},
        {100, 0, true, 150, 2, 2, false},
        // poor once the smaller weight reaches both 2 x len and events x 3000
        {6000, 20000, true, 150, 2, 0, true},
        {5999.9, 20000, true, 150, 2, 1, false},
        {299.9, 5000, true, 150, 0, 1, false},
        {300, 5000, true, 150, 0, 0, true},
    };
    for (const Case& c : cases) {
        bool poor = false;
        EXPECT_EQ(EvtPhaseBlock::readPhase(c.m0, c.m1, c.final, c.len, c.events, poor), c.phase)
            << c.m0 << " " << c.m1 << " " << c.final;
        EXPECT_EQ(poor, c.poor) << c.m0 << " " << c.m1 << " " << c.final;
    }
}

TEST(EvtPhaseBlock, MismatchWeightsOfARead) {
    // A>C, G>T, C>A; haplotype 0 is A T ?, haplotype 1 C G A
    const std::deque<SNPEvent> events = {ev(10, 'A', 'C'), ev(20, 'G', 'T'), ev(30, 'C', 'A')};
    EvtPhaseBlock b;
    b.haps[0] = {0, 1, -1};
    b.haps[1] = {1, 0, 1};
    b.evt_flags.assign(3, 0);
    // quality 30 weighs 1000, 20 weighs 100, 9 and below nothing
    const std::vector<ReadEvtThread> reads = {thread("r", 0, "ATC", {30, 20, 9}), thread("s", 0, "CGA", {30, 20, 40})};
    b.read_phase.assign(2, 0);
    b.read_flags.assign(2, 0);
    b.read_wt.assign(2, 0);
    double m0, m1;
    b.mismatchWeights(events, reads[0], 0, 3, false, m0, m1);
    EXPECT_DOUBLE_EQ(m0, 0);
    EXPECT_DOUBLE_EQ(m1, 1100);
    // an unknown haplotype value takes the other's: both expect A at 30,
    // so the quality-40 base there weighs on neither side
    b.mismatchWeights(events, reads[1], 0, 3, false, m0, m1);
    EXPECT_DOUBLE_EQ(m0, 1100);
    EXPECT_DOUBLE_EQ(m1, 0);
    b.phaseRead(events, reads, 0, 0, 3, false);
    EXPECT_EQ(b.read_phase[0], 1);
    EXPECT_DOUBLE_EQ(b.read_wt[0], 1100);
    // the last pass skips unusable events: 1000 left, still phased
    b.evt_flags[1] = EvtPhaseBlock::kEvtBias;
    b.mismatchWeights(events, reads[0], 0, 3, true, m0, m1);
    EXPECT_DOUBLE_EQ(m1, 1000);
    // events where both values are unknown count nothing
    b.haps[0] = {-1, -1, -1};
    b.haps[1] = {-1, -1, -1};
    b.mismatchWeights(events, reads[0], 0, 3, false, m0, m1);
    EXPECT_DOUBLE_EQ(m0 + m1, 0);
}

TEST(EvtPhaseBlock, CallsFromTheTallies) {
    const SNPEvent e = ev(10, 'A', 'C');  // symbols: A 0, C 1, G 2, T 3
    struct Case {
        double w[2][5];
        double t[2];
        int a0, a1;
        uint8_t flags;
    } cases[] = {
        {{{10, 0, 0, 0, 0}, {0, 10, 0, 0, 0}}, {10, 10}, 0, 1, 0},
        // a haplotype without reads: its heaviest base is the first (A) of
        // weight 0, so the call is biased
        {{{0, 10, 0, 0, 0}, {0, 0, 0, 0, 0}}, {10, 0}, 1, 0, 16},
        // more than a tenth of a haplotype's weight elsewhere: poor
        {{{3, 8, 0, 0, 0}, {10, 0, 0, 0, 0}}, {11, 10}, 1, 0, 8},
        {{{1, 9, 0, 0, 0}, {10, 0, 0, 0, 0}}, {10, 10}, 1, 0, 0},
        // poor and biased
        {{{3, 8, 0, 0, 0}, {0, 0, 0, 0, 0}}, {11, 0}, 1, 0, 24},
        // bases of no allele: both unknown give 0/0, one takes the other's
        {{{0, 0, 5, 0, 0}, {0, 0, 0, 5, 0}}, {5, 5}, 0, 0, 0},
        {{{0, 0, 5, 0, 0}, {0, 5, 0, 0, 0}}, {5, 5}, 1, 1, 0},
        // bias below a fifth of the two heaviest weights
        {{{2, 0, 0, 0, 0}, {0, 8, 0, 0, 0}}, {2, 8}, 0, 1, 0},
        {{{1.9, 0, 0, 0, 0}, {0, 8, 0, 0, 0}}, {1.9, 8}, 0, 1, 16},
        // ties go to the first symbol
        {{{5, 5, 0, 0, 0}, {0, 5, 0, 0, 0}}, {10, 5}, 0, 1, 8},
    };
    for (const Case& c : cases) {
        int a0 = -9, a1 = -9;
        EXPECT_EQ(e.callFromEvidence(c.w, c.t, a0, a1), c.flags) << c.w[0][0] << " " << c.w[0][1];
        EXPECT_EQ(a0, c.a0) << c.w[0][0] << " " << c.w[0][1];
        EXPECT_EQ(a1, c.a1) << c.w[0][0] << " " << c.w[0][1];
    }
}

TEST(EvtPhaseBlock, TallyCountsNAsAAndIgnoresQualities) {
    EvtPhaseBlock b;
    const std::vector<ReadEvtThread> reads = {thread("r", 0, "NC", {2, 40}), thread("s", 1, "G", {30}),
                                              thread("u", 0, "AA", {30, 30})};
    b.read_phase = {1, 2, 0};
    b.read_wt = {500, 70, 9999};
    b.tally(2, reads);
    EXPECT_DOUBLE_EQ(b.base_wt[0][0][0], 500);  // N as A, quality 2 counts
    EXPECT_DOUBLE_EQ(b.base_wt[0][1][1], 500);
    EXPECT_DOUBLE_EQ(b.base_wt[1][2][1], 70);
    EXPECT_EQ(b.depth[0][0], 1);
    EXPECT_EQ(b.depth[1][0], 0);
    EXPECT_EQ(b.depth[1][1], 1);
    EXPECT_DOUBLE_EQ(b.tot_wt[0][1], 500);
    EXPECT_DOUBLE_EQ(b.tot_wt[1][1], 70);
}

// Events of one kind for the walks, with tallies set by hand.
enum Kind { kHet, kHom, kBias, kPoor };

struct Walk {
    std::deque<SNPEvent> events;
    EvtPhaseBlock b;
    void add(uint32_t pos, Kind k, int depth) {
        events.push_back(ev(pos, 'A', 'C'));
        for (int h = 0; h < 2; ++h) {
            b.haps[h].push_back(-1);
            b.depth[h].push_back(h == 0 ? depth / 2 : depth - depth / 2);
            b.tot_wt[h].push_back(0);
            for (auto& w : b.base_wt[h]) w.push_back(0);
        }
        const size_t j = events.size() - 1;
        auto put = [&](int h, int sym, double w) {
            b.base_wt[h][sym][j] += w;
            b.tot_wt[h][j] += w;
        };
        switch (k) {
        case kHet: put(0, 0, 10), put(1, 1, 10); break;
        case kHom: put(0, 0, 10), put(1, 0, 10); break;
        case kBias: put(0, 0, 10); break;
        case kPoor: put(0, 0, 10), put(0, 1, 5), put(1, 1, 10); break;
        }
        b.evt_flags.push_back(0);
    }
};

TEST(EvtPhaseBlock, HeadWalkStopsAtABiasAndWalksOverPoorCalls) {
    struct Case {
        std::vector<std::pair<Kind, int>> before;  // events before the range, in position order
        int32_t hcStart;
        bool moved;
    } cases[] = {
        // from the range leftwards: het (moves), poor (passed), het (moves), bias (stops)
        {{{kHet, 20}, {kBias, 20}, {kHet, 20}, {kPoor, 20}, {kHet, 20}}, 2, true},
        // a homozygous call is stored but does not move the range
        {{{kHet, 20}, {kHom, 20}}, 0, true},
        // depth 1 ends the walk before any call
        {{{kHet, 20}, {kHet, 1}}, 2, false},
        {{{kHet, 2}}, 0, true},
        {{{kBias, 20}}, 1, false},
    };
    for (const Case& c : cases) {
        Walk w;
        uint32_t pos = 100;
        for (const auto& k : c.before) w.add(pos += 100, k.first, k.second);
        w.add(pos += 100, kHet, 20);  // the range
        const int32_t n = int32_t(w.events.size());
        w.b.hc_evts = n - 1;
        w.b.hc_evte = n;
        w.b.ext_evts = 0;
        w.b.ext_evte = n;
        EXPECT_EQ(w.b.extendHead(w.events), c.moved) << c.before.size();
        EXPECT_EQ(w.b.hc_evts, c.hcStart) << c.before.size();
        for (int32_t j = 0; j < n - 1; ++j) {
            const Kind k = c.before[size_t(j)].first;
            const bool called = j >= c.hcStart || (k == kHom && j >= c.hcStart - 1);
            if (k == kPoor || k == kBias || !called) EXPECT_EQ(w.b.haps[0][size_t(j)], -1) << j;
        }
    }
    // the stored alleles of the walked het events
    Walk w;
    w.add(100, kHet, 20);
    w.add(200, kHom, 20);
    w.add(300, kHet, 20);
    w.b.hc_evts = 2;
    w.b.hc_evte = 3;
    w.b.ext_evte = 3;
    EXPECT_TRUE(w.b.extendHead(w.events));
    EXPECT_EQ(w.b.hc_evts, 0);
    EXPECT_EQ(w.b.haps[0], std::vector<int32_t>({0, 0, -1}));
    EXPECT_EQ(w.b.haps[1], std::vector<int32_t>({1, 0, -1}));
}

TEST(EvtPhaseBlock, FarEventsNeedDepthTenOnceTheEndMoved) {
    // The range's event at 10000; a het at 9000 moves the head first.
    struct Case {
        uint32_t farPos;
        int depth;
        bool firstMoves;
        int32_t hcStart;
    } head[] = {
        {10000 - 4001, 5, true, 1},   // more than 4000 before: stops
        {10000 - 4000, 5, true, 0},   // exactly 4000 before: depth 2 is enough
        {10000 - 4001, 10, true, 0},  // depth 10 passes the far zone
        {10000 - 4001, 5, false, 0},  // the head has not moved yet in this step
    };
    for (const Case& c : head) {
        Walk w;
        w.add(c.farPos, kHet, c.depth);
        w.add(9000, c.firstMoves ? kHet : kPoor, 20);
        w.add(10000, kHet, 20);
        w.b.hc_evts = 2;
        w.b.hc_evte = 3;
        w.b.ext_evte = 3;
        w.b.extendHead(w.events);
        EXPECT_EQ(w.b.hc_evts, c.hcStart) << c.farPos << " " << c.depth << " " << c.firstMoves;
    }
    // the tail's far zone begins more than 4001 after the range's last event
    struct TailCase {
        uint32_t farPos;
        int depth;
        int32_t hcEnd;
    } tail[] = {{1000 + 4001, 5, 3}, {1000 + 4002, 5, 2}, {1000 + 4002, 10, 3}};
    for (const TailCase& c : tail) {
        Walk w;
        w.add(1000, kHet, 20);
        w.add(1500, kHet, 20);
        w.add(c.farPos, kHet, c.depth);
        w.b.hc_evts = 0;
        w.b.hc_evte = 1;
        w.b.ext_evte = 3;
        EXPECT_TRUE(w.b.extendTail(w.events));
        EXPECT_EQ(w.b.hc_evte, c.hcEnd) << c.farPos << " " << c.depth;
    }
}

// A block of the own range [s, e) that may grow within [es, ee).
EvtPhaseBlock ranged(int32_t s, int32_t e, int32_t es, int32_t ee) {
    EvtPhaseBlock b;
    b.evts = s;
    b.evte = e;
    b.ext_evts = es;
    b.ext_evte = ee;
    return b;
}

// Reads over three events A>C at 100, G>T at 120, C>G at 140: haplotype 0
// carries the alternates, haplotype 1 the references.
struct Region {
    std::deque<SNPEvent> events = {ev(100, 'A', 'C'), ev(120, 'G', 'T'), ev(140, 'C', 'G')};
    std::vector<ReadEvtThread> reads;
    void add(const char* name, size_t s, const std::string& bases) {
        reads.push_back(thread(name, s, bases, std::vector<uint8_t>(bases.size(), 30)));
    }
};

TEST(EvtPhaseBlock, ExtendAndUpdateOverReads) {
    Region r;
    for (int i = 0; i < 4; ++i) {
        r.add("h0", 0, "CT");
        r.add("h1", 0, "AG");
    }
    // the third event: four reads of each haplotype reach it, and one read
    // of haplotype 0 alone reaches past the second
    for (int i = 0; i < 4; ++i) {
        r.add("x0", 1, "TG");
        r.add("x1", 1, "GC");
    }
    EvtPhaseBlock b = ranged(0, 1, 0, 3);
    const std::vector<std::vector<int>> haps = {{1, -1, -1}, {0, -1, -1}};
    b.extend(r.events, r.reads, haps);
    // the reads of the first event phase; their tallies call the second,
    // whose reads in the next step call the third
    EXPECT_EQ(b.hc_evts, 0);
    EXPECT_EQ(b.hc_evte, 3);
    EXPECT_EQ(b.haps[0], std::vector<int32_t>({1, 1, 1}));
    EXPECT_EQ(b.haps[1], std::vector<int32_t>({0, 0, 0}));
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(b.read_phase[i], i % 2 ? 2 : 1) << i;
        EXPECT_TRUE(b.read_flags[i] & EvtPhaseBlock::kReadSettled) << i;
    }
    b.update(r.events, r.reads);
    EXPECT_EQ(b.evt_flags, std::vector<uint8_t>({0, 0, 0}));
    EXPECT_EQ(b.hc_evts, 0);
    EXPECT_EQ(b.hc_evte, 3);

    // An event that only one phased read covers: 136 and unknown alleles,
    // and the range trimmed before it.
    Region one;
    for (int i = 0; i < 4; ++i) {
        one.add("h0", 0, "CT");
        one.add("h1", 0, "AG");
    }
    one.add("x0", 1, "TG");
    EvtPhaseBlock c = ranged(0, 2, 0, 2);
    c.extend(one.events, one.reads, {{1, 1, -1}, {0, 0, -1}});
    c.hc_evte = 3;
    c.update(one.events, one.reads);
    EXPECT_EQ(c.evt_flags[2], 136);
    EXPECT_EQ(c.haps[0][2], -1);
    EXPECT_EQ(c.haps[1][2], -1);
    EXPECT_EQ(c.hc_evte, 2);
    c.clearOutsideHc();
    EXPECT_EQ(c.haps[0], std::vector<int32_t>({1, 1, -1}));
}

// generatePhaseBlock over real reads: the regions and their flags.
struct BlockFixture {
    std::deque<SNPEvent> events;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadEvtThread> reads;
    EvtPhaseBlock b;
    PHASER::ReadVariantTracker tracker;
    VariantPhaser::Param param;

    // a read of the given cigar at pos, bases all A but the given ones
    void read(const char* name, int pos, const std::string& cigar, int32_t phase, bool poor,
              const std::vector<std::pair<int, char>>& bases = {}) {
        readstest::RecSpec spec;
        spec.name = name;
        spec.pos = pos;
        spec.cigar = cigar;
        std::vector<uint32_t> cig = readstest::parseCigar(cigar);
        spec.seq.assign(size_t(cigar_query_len(int(cig.size()), cig.data())), 'A');
        for (const auto& p : bases) spec.seq[size_t(p.first - pos)] = p.second;
        owned.push_back(readstest::makeRead(spec));
        std::vector<unsigned> loci;
        for (const SNPEvent& e : events) loci.push_back(e.pos);
        reads.emplace_back();
        PHASER::getReadEvtThread(owned.back().get(), loci, reads.back());
        b.read_phase.push_back(phase);
        b.read_flags.push_back(poor ? EvtPhaseBlock::kReadPoor : 0);
        b.read_wt.push_back(1000);
    }
    std::deque<VariantPhaser::PhaseRegion> run(VariantPhaser::PhaseBlock& pb) {
        b.evt_flags.assign(events.size(), 0);
        b.hc_evts = 0;
        b.hc_evte = int32_t(events.size());
        std::deque<VariantPhaser::PhaseRegion> regions;
        b.generatePhaseBlock(param, "chr1", events, reads, tracker, pb, regions);
        return regions;
    }
};

std::string text(const std::deque<VariantPhaser::PhaseRegion>& rs) {
    std::string out;
    for (const auto& r : rs)
        out += std::string(r.contig) + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" +
               std::to_string(r.flags) + " ";
    return out;
}

TEST(EvtPhaseBlock, PhaseBlockAndRegionFlags) {
    BlockFixture f;
    f.events = {ev(10, 'A', 'C'), ev(20, 'A', 'T')};
    f.b.haps[0] = {1, 0};
    f.b.haps[1] = {0, 1};
    f.read("a", 0, "30M", 1, false, {{10, 'C'}});
    f.read("b", 0, "30M", 2, false, {{20, 'T'}});
    f.read("a", 0, "40M", 1, false, {{10, 'C'}});  // the mate of the first
    f.read("p", 0, "10M", 0, true);
    // the tracker's window is [0, 35) with depth 3
    f.tracker.reset(0);
    f.tracker.depth.resize(35, 3);
    f.param.min_phase_relative_ratio = 0.2;
    f.param.min_phase_depth_ratio = 0.2;
    f.param.min_phase_depth = 0;
    f.param.max_poor_depth_ratio = 0.3;
    VariantPhaser::PhaseBlock pb;
    const auto regions = f.run(pb);
    // [0, 10) carries the poor read (1 > 3 x 0.3); [30, 35) one phase only:
    // bias, and below a fifth of the depth on the other; [35, 40) lies past
    // the tracker: ext-lowcov and nothing of depth. Base 0 is region 1-2.
    EXPECT_EQ(text(regions), "chr1:1-11/9 chr1:11-31/1 chr1:31-36/7 chr1:36-41/21 ");
    EXPECT_EQ(pb.s, 10u);
    EXPECT_EQ(pb.e, 21u);
    EXPECT_EQ(pb.rs, 0u);
    EXPECT_EQ(pb.re, 40u);
    EXPECT_EQ(pb.ext_s, 0u);
    EXPECT_EQ(pb.ext_e, 40u);
    ASSERT_EQ(pb.variants.size(), 2u);
    EXPECT_EQ(pb.haps, std::vector<std::vector<int32_t>>({{1, 0}, {0, 1}}));
    pb.check();
    // mates share one entry: scores add, the later mate's span stays; the
    // poor read has none
    ASSERT_EQ(pb.reads.size(), 2u);
    EXPECT_EQ(pb.reads.at("a").scores, std::vector<double>({0, -4}));
    EXPECT_EQ(pb.reads.at("a").end, 40);
    EXPECT_EQ(pb.reads.at("b").scores, std::vector<double>({-2, 0}));

    // without phased reads a position is neither phased nor biased
    BlockFixture g;
    g.events = {ev(10, 'A', 'C')};
    g.b.haps[0] = {1};
    g.b.haps[1] = {0};
    g.read("a", 5, "10M", 0, false);
    g.tracker.reset(0);
    g.tracker.depth.resize(100, 1);
    g.param.min_phase_depth_ratio = 0;
    const auto none = g.run(pb);
    EXPECT_EQ(text(none), "chr1:6-16/0 ");
}

TEST(EvtPhaseBlock, LongDeletionsCountAsCoverageByIgnoreDelLen) {
    struct Case {
        int ignore;
        uint8_t inDeletion;
    } cases[] = {{-1, 1}, {300, 0}, {301, 1}, {0, 0}};
    for (const Case& c : cases) {
        BlockFixture f;
        f.events = {ev(2, 'A', 'C'), ev(308, 'A', 'T')};
        f.b.haps[0] = {1, 0};
        f.b.haps[1] = {0, 1};
        f.read("a", 0, "5M301D5M", 1, false, {{2, 'C'}});
        f.read("b", 0, "5M301D5M", 2, false);
        f.tracker.reset(0);
        f.tracker.depth.resize(400, 2);
        f.param.ignore_del_len = c.ignore;
        f.param.min_phase_depth_ratio = 0;
        VariantPhaser::PhaseBlock pb;
        const auto regions = f.run(pb);
        uint8_t flags = 255;
        for (const auto& r : regions)
            if (r.start <= 101 && 101 < r.end) flags = r.flags;
        EXPECT_EQ(flags, c.inDeletion) << c.ignore << ": " << text(regions);
    }
}

}  // namespace
