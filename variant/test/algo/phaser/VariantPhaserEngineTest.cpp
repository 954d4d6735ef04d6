// The phaser engine on small BAM and VCF fixtures: read candidates, input
// records and their merge, the genotypes that go on, link counts, the depth
// limit and the region cutter; and its per-position counts over D1 and the
// DS1 tumour against samtools depth and mpileup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "algo/phaser/PhaserEngineHarness.h"
#include "algo/phaser/PhaserTestUtil.h"

namespace {

using phasertest::EngineHarness;
using testutil::TempDir;

const std::string kPhaserData = QUANDREL_SHARED_DATA;
// The fixture's c1 is this long, and the tests use it as the end of the walk. It leaves 10,000
// bases after kPlainEnd, which WarmStepsAllocateNothing needs because the walk trails its steps by
// that much.
const Locus kLen = 60000;

// Fixture positions (0-based).
const Locus X1 = 2000;  // 7 A, 3 G; an input record A>T here too
const Locus X2 = 3000;  // 7 A, 3 G, one G below quality 10
const Locus X3 = 4000;  // 7 A, 3 G and 2 deletions
const Locus X4 = 5000;  // reference C: 6 C, 4 N
const Locus X5 = 6000;  // reference N: 5 A, 5 C
const Locus X6 = 8000;  // record under 51 reads
const Locus X7 = 9000;  // record under 50 reads
// The ten reads start at Y1 - 10 down to Y1 - 19 and are 100 long, so the leftmost one ends at Y1
// + 81 and still just covers Y3 = Y1 + 80. Moving Y3 further right would take reads off it.
const Locus Y1 = 14000, Y2 = 14050, Y3 = 14080;  // records linked by 10 reads
const Locus Z1 = 18000, Z2 = 18500;              // records no read joins
const Locus kPlainStart = 30000, kPlainEnd = 50000;  // reads every 5 bases, no variant

// A contig c1 of random bases with fixed letters at the fixture positions,
// reads made from it, and an input VCF.
struct Fixture {
    TempDir dir{"phaserengine"};
    std::string ref, bam, vcf, seq;
    std::string sam;
    int serial = 0;

    Fixture() {
        // The output of mt19937 is fixed by the C++ standard and is used here without a
        // distribution class, so seed 7 gives the same contig on every platform. Another seed
        // changes the letters at the unfixed positions, which also serve as REF in the records
        // below.
        std::mt19937 rng(7);
        seq.resize(kLen);
        for (char& c : seq) c = "ACGT"[rng() % 4];
        // These letters are set before the FASTA is written and before any read is cut from seq.
        // Reads therefore match the reference everywhere except at the base that column puts in.
        for (Locus p : {X1, X2, X3, X6, X7}) seq[p] = 'A';
        seq[X4] = 'C';
        seq[X5] = 'N';
        std::string fa = ">c1\n";
        for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
        ref = dir / "ref.fa";
        testutil::writeFile(ref, fa);
        testutil::peer("samtools faidx " + ref, true);

        // reads of 100 bases starting 40 to 49 before the position
        auto column = [&](Locus p, const std::string& bases, int lowQualIndex = -1) {
            for (size_t i = 0; i < bases.size(); ++i) {
                // The modulus keeps the start within ten places however many bases are given: with
                // 51 reads the last one starts at p - 40 again. Every read thus covers p at offset
                // 40 to 49, well away from its ends.
                const Locus s = p - 40 - Locus(i % 10);
                std::string r = seq.substr(s, 100), q(100, 'I');
                r[p - s] = bases[i];
                // Qualities are ASCII less 33, so '*' (42) is 9, just below the limit of 10, while
                // 'I' (73) is 40.
                if (int(i) == lowQualIndex) q[p - s] = '*';
                add(s, "100M", r, q);
            }
        };
        column(X1, "AAAAAAAGGG");
        // Index 9 is the last G, so only 7 A and 2 G qualify. Nine bases are one short of the ten
        // a candidate needs, although the share of G alone would be high enough.
        column(X2, "AAAAAAAGGG", 9);
        column(X3, "AAAAAAAGGG");
        // These two reads skip X3 and X3 + 1: the first is 50M2D50M from X3 - 50, the second
        // 51M2D49M from X3 - 51. Their bases resume at X3 + 2, so they match the reference on both
        // sides and show nothing at X3 but the deletion.
        for (int i = 0; i < 2; ++i) {
            const Locus s = X3 - 50 - Locus(i);
            const size_t head = X3 - s;
            add(s, std::to_string(head) + "M2D" + std::to_string(100 - head) + "M",
                seq.substr(s, head) + seq.substr(X3 + 2, 100 - head), std::string(100, 'I'));
        }
        column(X4, "CCCCCCNNNN");
        column(X5, "AAAAACCCCC");
        // Both columns hold only the reference letter, so no read candidate arises at X6 or X7 and
        // the events there come from the input records alone. The counts 51 and 50 lie on either
        // side of the limit in MaxDepthDropsEventsAboveIt.
        column(X6, std::string(51, 'A'));
        column(X7, std::string(50, 'A'));
        // ten reads over Y1, Y2 and Y3; single reads at Z1 and Z2
        for (int i = 0; i < 10; ++i) add(Y1 - 10 - Locus(i), "100M", seq.substr(Y1 - 10 - i, 100), std::string(100, 'I'));
        for (Locus z : {Z1, Z2}) add(z - 20, "100M", seq.substr(z - 20, 100), std::string(100, 'I'));
        // One read every 5 bases with a length of 100 gives a steady depth of 20 inside the
        // stretch.
        for (Locus p = kPlainStart; p + 100 <= kPlainEnd; p += 5) add(p, "100M", seq.substr(p, 100), std::string(100, 'I'));

        // The reads were added fixture by fixture, not by position, so the header says unsorted
        // and samtools sorts them before indexing.
        const std::string header = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" + std::to_string(kLen) + "\n";
        testutil::writeFile(dir / "r.sam", header + sam);
        bam = dir / "r.bam";
        testutil::peer("samtools sort -o " + bam + " " + dir / "r.sam" + " 2>&1 && samtools index " + bam, true);

        // Positions in this file are 0-based and VCF's are one-based, hence the added 1. The
        // records have to be listed by rising position, as an index needs sorted input.
        auto rec = [](Locus p, const std::string& rest) { return "c1 " + std::to_string(p + 1) + " . " + rest; };
        vcf = phasertest::indexedVcf(
            dir, "in.vcf",
            "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(kLen) +
                ">\n##FILTER=<ID=LowQual,Description=\"low\">\n"
                "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n",
            {rec(X1, "A T . PASS . GT 0/1"), rec(X6, "A C . . . GT 0/1"), rec(X7, "A C . . . GT 0/1"),
             rec(11000, std::string(1, seq[11000]) + " C . PASS . GT 1|0"),
             rec(11010, std::string(1, seq[11010]) + " C . PASS . GT 0/1"),
             rec(11020, std::string(1, seq[11020]) + " C,G . PASS . GT 1/2"),
             rec(11030, std::string(1, seq[11030]) + " C . PASS . GT 1/1"),
             rec(11040, std::string(1, seq[11040]) + " C . LowQual . GT 0/1"),
             rec(11050, std::string(1, seq[11050]) + " CA . PASS . GT 0/1"),
             rec(11060, std::string(1, seq[11060]) + " C,G,T . PASS . GT 0/1"),
             rec(11070, std::string(1, seq[11070]) + " C . PASS . GT 0|1"),
             rec(11080, std::string(1, seq[11080]) + " C . PASS . GT ./1"),
             rec(Y1, std::string(1, seq[Y1]) + " C . PASS . GT 0/1"),
             rec(Y2, std::string(1, seq[Y2]) + " C . PASS . GT 0/1"),
             rec(Y3, std::string(1, seq[Y3]) + " C . PASS . GT 0/1"),
             rec(Z1, std::string(1, seq[Z1]) + " C . PASS . GT 0/1"),
             rec(Z2, std::string(1, seq[Z2]) + " C . PASS . GT 0/1")});
    }
    // Takes a 0-based position and appends one SAM line for a forward, unpaired read of mapping
    // quality 60. The bases and the qualities must both be as long as the CIGAR's M lengths add up
    // to. The serial number gives each read its own name, so no two look like mates.
    void add(Locus pos, const std::string& cigar, const std::string& bases, const std::string& quals) {
        sam += "r" + std::to_string(++serial) + "\t0\tc1\t" + std::to_string(pos + 1) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + bases + "\t" + quals + "\n";
    }
};

// The static is built on the first call and shared by the tests after that, so samtools and the
// VCF indexing run once per process. It is handed out as const because a change made by one test
// would reach the others.
const Fixture& fixture() {
    static Fixture f;
    return f;
}

// The stage and a fresh engine on the whole fixture contig.
struct FixtureEngine {
    explicit FixtureEngine(const std::vector<std::string>& options = {})
        : h(fixture().ref, fixture().bam, fixture().vcf, options, out / "o.vcf.gz"), e(h.begin("c1", 0, kLen)) {}
    // Members are initialised in the order of declaration, whatever the initialiser list says. out
    // has to stand before h, which takes a path inside it, and h before e, which is the engine
    // that h.begin returns.
    TempDir out{"phaserengineout"};
    EngineHarness h;
    VariantPhaser::Engine& e;
};

// Gathers the read candidates the engine reports as it walks, keyed by position. A position
// reported again replaces the earlier event.
struct Candidates : PHASER::LociObserver {
    std::map<Locus, PHASER::SNPEvent> found;
    void walked(const PHASER::LociCounts&, const char*, const std::vector<PHASER::SNPEvent>& cs) override {
        for (const PHASER::SNPEvent& e : cs) found[e.pos] = e;
    }
};

std::string alts(const PHASER::SNPEvent& e) { return std::string(e.alts.begin(), e.alts.end()); }

TEST(VariantPhaserEngine, ReadCandidatesAndTheirMergeWithRecords) {
    FixtureEngine fe;
    EngineHarness& h = fe.h;
    VariantPhaser::Engine& e = fe.e;
    Candidates seen;
    // The observer has to be in place before the window is walked, since it is told of candidates
    // during the walk. It sees them before the input records are merged in: at X1 it gets the
    // reads' G, while the tracker ends up with the record's T.
    e.observer = &seen;
    // The window takes in X1 to X5 and stops short of X6, so the record at X1 is the only input
    // record that can take part.
    h.window(0, 7000);
    struct Case {
        Locus pos;
        bool candidate;
        char ref;
        std::string alts;
    } cases[] = {
        {X1, true, 'A', "G"},   // 10 qualified bases, 3 G >= 1.5
        {X2, false, 0, ""},     // 9 qualified bases
        {X3, false, 0, ""},     // 2 deletions > 0.15 x 10
        {X4, true, 'C', "A"},   // a read N counts as A
        {X5, true, 'A', "C"},   // reference N: reference A, A never an alternate
    };
    for (const Case& c : cases) {
        auto it = seen.found.find(c.pos);
        // This is an ASSERT because the lines below dereference the iterator.
        ASSERT_EQ(it != seen.found.end(), c.candidate) << c.pos;
        if (!c.candidate) continue;
        EXPECT_EQ(it->second.ref, c.ref) << c.pos;
        EXPECT_EQ(alts(it->second), c.alts) << c.pos;
        EXPECT_EQ(it->second.chr, "c1");
    }
    // The table checks only its own positions. The total shows that no other base of the window
    // became a candidate, as it should be where the reads copy the reference.
    EXPECT_EQ(seen.found.size(), 3u);
    // the record at X1 takes the candidate's place with both source bits
    std::map<Locus, std::pair<int, std::string>> events;
    // In flags, bit 1 marks an event found in the reads and bit 2 one from the input VCF, so X1,
    // which has both, carries 3.
    for (const PHASER::SNPEvent& ev : e.readVariantTracker.events) events[ev.pos] = {ev.flags, alts(ev)};
    EXPECT_EQ(events[X1], std::make_pair(3, std::string("T")));
    EXPECT_EQ(events[X4], std::make_pair(1, std::string("A")));
    EXPECT_EQ(events[X5], std::make_pair(1, std::string("C")));
    // Looking up a missing key with [] would have added it, but its empty value would have failed
    // the checks above. With those passed, a size of 3 shows that X2 and X3 gave no event.
    EXPECT_EQ(events.size(), 3u);
    // coverage counts every read whatever its bases: 12 at X3
    EXPECT_EQ(e.readVariantTracker.depth[X3 - e.readVariantTracker.getStart()], 12);
}

TEST(VariantPhaserEngine, GenotypesFiltersAndAllelesOfRecords) {
    FixtureEngine fe;
    EngineHarness& h = fe.h;
    VariantPhaser::Engine& e = fe.e;
    // No fixture read reaches this window: the last one at X7 ends before 9,100 and the first at
    // Y1 starts at 13,981. Whatever passes here does so by its record alone.
    h.window(10500, 11500);
    std::vector<Locus> kept;
    for (const PHASER::PendingEvent& p : e.pending) {
        kept.push_back(p.event.pos);
        // The pending copy of a record carries no source bits, whereas the tracker's event for the
        // same record, checked below, carries bit 2.
        EXPECT_EQ(p.event.flags, 0);
        // no read: the record's own span
        EXPECT_EQ(p.spanStart, int32_t(p.event.pos));
        EXPECT_EQ(p.spanEnd, int32_t(p.event.pos) + 1);
    }
    // 1|0 (phased), 0/1, 1/2 and 0|1 go on; 1/1, LowQual, a two-base ALT,
    // three alternates and a missing allele are skipped
    EXPECT_EQ(kept, std::vector<Locus>({11000, 11010, 11020, 11070}));
    std::vector<Locus> events;
    for (const PHASER::SNPEvent& ev : e.readVariantTracker.events) {
        events.push_back(ev.pos);
        EXPECT_EQ(ev.flags, 2);
    }
    EXPECT_EQ(events, kept);
    // The size is asserted before the third entry is read. That entry is the 1/2 record at 11020,
    // whose two alternates C and G both have to survive.
    ASSERT_EQ(e.pending.size(), 4u);
    EXPECT_EQ(alts(e.pending[2].event), "CG");
}

TEST(VariantPhaserEngine, MaxDepthDropsEventsAboveIt) {
    // A limit of 0 turns the check off, so both events stay. The option is taken when the harness
    // is built, which is why each limit gets its own FixtureEngine.
    for (const char* limit : {"0", "50"}) {
        FixtureEngine fe({"--max_depth", limit});
        VariantPhaser::Engine& e = fe.e;
        fe.h.window(7500, 9500);
        std::vector<Locus> events;
        for (const PHASER::SNPEvent& ev : e.readVariantTracker.events) events.push_back(ev.pos);
        if (std::string(limit) == "0")
            EXPECT_EQ(events, std::vector<Locus>({X6, X7}));
        else
            EXPECT_EQ(events, std::vector<Locus>({X7}));  // 51 reads above 50, 50 not
        EXPECT_EQ(e.pending.size(), 2u) << limit;         // the pending records stay
    }
}

TEST(VariantPhaserEngine, LinkCountsAndRegionsOfUnlinkedRecords) {
    FixtureEngine fe;
    EngineHarness& h = fe.h;
    VariantPhaser::Engine& e = fe.e;
    // The window ends between Y2 (14050) and Y3 (14080), so the third record stays out although
    // the same ten reads cover it.
    h.window(13000, 14070);
    ASSERT_EQ(e.pending.size(), 2u);
    EXPECT_EQ(e.pending[0].linkCount, 0);   // the first pending record
    EXPECT_EQ(e.pending[1].linkCount, 10);  // every read reaches Y1
    // The span runs from the start of the leftmost read over the record, Y1 - 10 - 9, to the end
    // of the rightmost, Y1 - 10 + 100, with the end exclusive.
    EXPECT_EQ(e.pending[0].spanStart, int32_t(Y1 - 19));
    EXPECT_EQ(e.pending[0].spanEnd, int32_t(Y1 - 10 + 100));
    // Flushing here empties the queue before the next window. Without it Y3 would arrive behind Y2
    // and be linked to it.
    e.phaseRegions(true);
    EXPECT_TRUE(e.pending.empty());
    h.window(14070, 15000);
    ASSERT_EQ(e.pending.size(), 1u);
    EXPECT_EQ(e.pending[0].event.pos, Y3);
    // Ten reads join Y3 to Y2, yet the count is 0, because a link is counted to the record before
    // it in the queue and there is none.
    EXPECT_EQ(e.pending[0].linkCount, 0);  // first after an empty queue
    e.phaseRegions(true);

    // Z1 and Z2 share no read: two regions
    h.window(15000, 19000);
    ASSERT_EQ(e.pending.size(), 2u);
    EXPECT_EQ(e.pending[1].linkCount, 0);
    std::vector<PHASER::SNPEvent> region;
    int s = 0, t = 0;
    // The arguments are the largest size, the most variants, the lowest link and the flush flag.
    // The first two are far too big to matter here, so only the link of 0, below the minimum of 1,
    // can part Z1 from Z2.
    ASSERT_TRUE(e.cutRegion(100000000, 50000000, 1, true, region, s, t));
    ASSERT_EQ(region.size(), 1u);
    EXPECT_EQ(region[0].pos, Z1);
    EXPECT_EQ(s, int(Z1 - 20));
    EXPECT_EQ(t, int(Z1 + 80));
    region.clear();
    ASSERT_TRUE(e.cutRegion(100000000, 50000000, 1, true, region, s, t));
    ASSERT_EQ(region.size(), 1u);
    EXPECT_EQ(region[0].pos, Z2);
    // Both records have been taken, and on an empty queue cutRegion returns false even when
    // flushing.
    EXPECT_FALSE(e.cutRegion(100000000, 50000000, 1, true, region, s, t));
}

TEST(VariantPhaserEngine, CutRegionTable) {
    FixtureEngine fe;
    EngineHarness& h = fe.h;
    struct Pending {
        // link is the number of reads shared with the entry before, so it says how strongly the
        // region holds together at that point. The start of the span is not listed, as the loop
        // always sets it to pos - 50.
        int pos, link, spanEnd;
    };
    // At a limit the region is cut before the event with the weakest link. With links 5, 2, 4, 6
    // and at most 3 variants, the 2 at position 300 is lowest and {100, 200} leaves. When two
    // links tie, as 2 and 2 at 200 and 300, the earlier one wins and {100} leaves alone. The
    // region ends at the furthest spanEnd of its events.
    struct Case {
        const char* what;
        std::vector<Pending> pending;
        int maxSize, maxVars, minLink;
        bool flush;
        // Says whether cutRegion is expected to return true. In the rows with false, a read span
        // of the region reaches past the walked end of 1000, as 1200 or 1500 does, so it has to
        // wait unless flush is set.
        bool cut;
        std::vector<int> region;
        int start, end;
    } cases[] = {
        {"weak link", {{100, 0, 250}, {200, 3, 350}, {300, 0, 450}, {400, 2, 550}}, 1000000, 1000, 1, false, true,
         {100, 200}, 50, 350},
        {"all taken", {{100, 0, 250}, {200, 3, 350}}, 1000000, 1000, 1, false, true, {100, 200}, 50, 350},
        {"max vars at the weakest link", {{100, 0, 250}, {200, 5, 350}, {300, 2, 450}, {400, 4, 550}, {500, 6, 650}},
         1000000, 3, 1, false, true, {100, 200}, 50, 350},
        {"first minimum wins", {{100, 0, 250}, {200, 2, 350}, {300, 2, 450}, {400, 4, 550}}, 1000000, 4, 1, false,
         true, {100}, 50, 250},
        {"max size at the weakest link", {{100, 0, 250}, {150, 4, 300}, {220, 3, 370}, {400, 5, 550}}, 200, 1000, 1,
         false, true, {100, 150}, 50, 300},
        {"held back: reads not all walked", {{100, 0, 250}, {200, 3, 1200}}, 1000000, 1000, 1, false, false, {}, 0, 0},
        {"held back, flushed", {{100, 0, 250}, {200, 3, 1200}}, 1000000, 1000, 1, true, true, {100, 200}, 50, 1200},
        {"weak link held back", {{100, 0, 1500}, {200, 0, 350}}, 1000000, 1000, 1, false, false, {}, 0, 0},
        {"one event", {{100, 0, 250}}, 1000000, 1000, 1, false, true, {100}, 50, 250},
    };
    for (const Case& c : cases) {
        // Each row begins the contig anew, so that entries left pending by the row before cannot
        // join this one.
        VariantPhaser::Engine& e = h.begin("c1", 0, kLen);
        // The tracker's end is its start plus the size of depth, so a thousand entries from
        // position 0 stand for a walk that has reached 1000. The values themselves are not looked
        // at here.
        e.readVariantTracker.depth.assign(1000, 1);  // walked up to 1000
        for (const Pending& p : c.pending) {
            PHASER::PendingEvent pe;
            pe.event.chr = "c1";
            pe.event.pos = uint32_t(p.pos);
            pe.linkCount = p.link;
            pe.spanStart = p.pos - 50;
            pe.spanEnd = p.spanEnd;
            e.pending.push_back(pe);
        }
        std::vector<PHASER::SNPEvent> out;
        int s = 0, t = 0;
        ASSERT_EQ(e.cutRegion(c.maxSize, c.maxVars, c.minLink, c.flush, out, s, t), c.cut) << c.what;
        std::vector<int> got;
        for (const PHASER::SNPEvent& ev : out) got.push_back(int(ev.pos));
        EXPECT_EQ(got, c.region) << c.what;
        // The events of a region leave the queue as they are handed out, and a region held back
        // leaves the queue untouched.
        EXPECT_EQ(e.pending.size(), c.pending.size() - got.size()) << c.what;
        // Start and end are compared only for a region that was cut, so the zeros in the held back
        // rows are mere fillers.
        if (!c.cut) continue;
        EXPECT_EQ(s, c.start) << c.what;
        EXPECT_EQ(t, c.end) << c.what;
    }
}

TEST(VariantPhaserEngine, TrackerTrim) {
    PHASER::ReadVariantTracker t;
    // The tracker starts at 100 with 50 depth entries and so covers [100, 150).
    t.reset(100);
    t.depth.assign(50, 1);
    for (uint32_t p : {105u, 120u, 140u}) {
        PHASER::SNPEvent ev;
        ev.pos = p;
        t.events.push_back(ev);
    }
    for (PHASER::ReadSpan r : {PHASER::ReadSpan{90, 110, 20}, PHASER::ReadSpan{95, 130, 35},
                                PHASER::ReadSpan{100, 105, 5}, PHASER::ReadSpan{120, 160, 40}})
        t.readSpans.push_back(r);
    t.trim(90);  // backwards: nothing
    EXPECT_EQ(t.getStart(), 100u);
    // Event 105 goes and event 120, which lies on the new start, stays. Of the spans only [90,
    // 110) leaves: [95, 130) reaches past 120 and stops the removal, so [100, 105) behind it stays
    // as well, though it has ended.
    t.trim(120);
    EXPECT_EQ(t.getStart(), 120u);
    EXPECT_EQ(t.getEnd(), 150u);
    EXPECT_EQ(t.events.size(), 2u);
    // spans leave from the front only while they end by the new start
    ASSERT_EQ(t.readSpans.size(), 3u);
    EXPECT_EQ(t.readSpans.front().start, 95);
    // Trimming beyond the end clears the depth but still moves the start to 200, and with no
    // entries left getEnd equals the start.
    t.trim(200);
    EXPECT_TRUE(t.depth.empty());
    EXPECT_EQ(t.getEnd(), 200u);
    EXPECT_TRUE(t.events.empty());
    EXPECT_TRUE(t.readSpans.empty());
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Steps over reads without variants, as the driver walks them with the
// read cache moving along: fetching, counting, the tracker's window, the
// read spans and the trim allocate nothing once warm.
TEST(VariantPhaserEngine, WarmStepsAllocateNothing) {
    FixtureEngine fe;
    EngineHarness& h = fe.h;
    VariantPhaser::Engine& e = fe.e;
    long used = 0;
    size_t spans = 0;
    // the walk lags 10 kb: steps from 42,000 walk the plain stretch; the
    // read cache's own loading is not the engine's
    for (Locus s = 0; s < kLen; s += 500) {
        const Locus end = std::min(s + 500, kLen);
        // Loading comes before the counter is read, so the cache's allocations stay out of the
        // sum. The range runs from the engine's own start, which trails the step, to 10 kb past
        // the step's end.
        h.cache->load(e.start, std::min(kLen, end + 10000));
        const long before = testutil::allocationCount();
        e.exec(s, end);
        // The steps from 42,000 up to 44,000 already walk plain reads but are not counted, which
        // gives the buffers time to reach their working size. The 24 steps after them are
        // measured.
        if (s >= 44000 && s < 56000) used += testutil::allocationCount() - before;
        // Taken one step after the measured ones. Spans still held at that point show that reads
        // were really being processed, so the count of 0 is not that of an idle engine.
        if (s == 56000) spans = e.readVariantTracker.readSpans.size();
    }
    EXPECT_EQ(used, 0);
    EXPECT_GT(spans, 0u);
    std::unique_ptr<Algo::Result> r(e.done());
}
#endif

// Per-position counts of every walked position; positions walked by two
// shards must agree.
struct Counts : PHASER::LociObserver {
    struct Row {
        int cov, qd, a, c, g, t;
        bool candidate;
        std::string alts;
        char ref;
        // ref takes no part in the comparison, since neither side fills it in.
        bool operator==(const Row& o) const {
            return cov == o.cov && qd == o.qd && a == o.a && c == o.c && g == o.g && t == o.t &&
                   candidate == o.candidate && alts == o.alts;
        }
    };
    std::map<Locus, Row> rows;  // positions with coverage
    // Bases in the overlap of two shards are added twice, so the total may exceed the contig's
    // length but must not fall below it.
    Locus walkedBases = 0;
    int conflicts = 0;
    void walked(const PHASER::LociCounts& k, const char*, const std::vector<PHASER::SNPEvent>& cs) override {
        walkedBases += Locus(k.size());
        // The pointers refer to entries of cs and are used only within this call.
        std::map<Locus, const PHASER::SNPEvent*> cand;
        for (const PHASER::SNPEvent& e : cs) cand[e.pos] = &e;
        for (size_t i = 0; i < k.size(); ++i) {
            // Positions without any count are left out, as samtools leaves them out too. The
            // comparison then treats a missing row as all zeros.
            if (k.coverage(i) == 0 && k.qualDepth(i) == 0) continue;
            const Locus p = k.begin() + Locus(i);
            Row r{k.coverage(i), k.qualDepth(i), k.baseCount(i, 0), k.baseCount(i, 1), k.baseCount(i, 2),
                  k.baseCount(i, 3), false, "", 0};
            auto it = cand.find(p);
            if (it != cand.end()) {
                r.candidate = true;
                r.alts = alts(*it->second);
            }
            auto old = rows.find(p);
            // The old row has to be compared before it is overwritten, or a disagreement between
            // two shards would go unseen.
            if (old != rows.end() && !(old->second == r)) ++conflicts;
            rows[p] = r;
        }
    }
};

// samtools depth -J and without -J, and mpileup's A/C/G/T counts (read N
// as A, reference matches as the reference's letter) over a contig, at the
// positions they report.
std::map<Locus, Counts::Row> peerRows(const std::string& bam, const std::string& contig, const std::string& ref) {
    std::map<Locus, Counts::Row> rows;
    std::map<Locus, int> plain;
    std::string name, line;
    long pos;
    int d;
    std::istringstream dp(testutil::peer("samtools depth -r " + contig + " " + bam, true));
    while (dp >> name >> pos >> d) plain[Locus(pos - 1)] = d;
    std::istringstream dj(testutil::peer("samtools depth -J -r " + contig + " " + bam, true));
    while (dj >> name >> pos >> d) rows[Locus(pos - 1)].cov = d;
    // The options stop samtools from dropping or changing bases: -A keeps reads with an unpaired
    // mate, -B leaves the qualities unadjusted, -x counts both mates where they overlap and -d 0
    // lifts the depth cap. -Q 10 sets the same quality limit as the engine's. The cut keeps
    // position, reference base and read bases.
    std::istringstream mp(testutil::peer("samtools mpileup -A -B -x -d 0 -Q 10 -f " + ref + " -r " + contig + " " +
                                             bam + " 2>/dev/null | cut -f 2,3,5",
                                         true));
    while (std::getline(mp, line)) {
        std::istringstream ls(line);
        std::string refBase, bases;
        ls >> pos >> refBase >> bases;
        Counts::Row& r = rows[Locus(pos - 1)];
        const char rb = char(toupper(refBase[0]));
        int n[4] = {0, 0, 0, 0}, match = 0;
        for (size_t i = 0; i < bases.size(); ++i) {
            char b = bases[i];
            // A '^' marks the start of a read and is followed by its mapping quality as one
            // character. That character can be a letter such as 'A', so it is skipped along with
            // the mark.
            if (b == '^') {
                ++i;
                continue;
            }
            // An indel is written as a sign, a length and that many letters, which are not bases
            // of this column. For "+2AC" with i at 0, j stops at 2 and len is 2, so i becomes 3
            // and the loop goes on at 4.
            if (b == '+' || b == '-') {
                size_t j = i + 1;
                int len = 0;
                while (j < bases.size() && isdigit(uint8_t(bases[j]))) len = len * 10 + (bases[j++] - '0');
                i = j + size_t(len) - 1;
                continue;
            }
            if (b == '.' || b == ',') {
                b = rb;
                ++match;
            }
            b = char(toupper(b));
            // Other signs, such as '$' for a read's end or '*' for a deleted base, get -1 and are
            // not counted.
            const int s = b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : (b == 'A' || b == 'N') ? 0 : -1;
            if (s >= 0) ++n[s];
        }
        r.a = n[0];
        r.c = n[1];
        r.g = n[2];
        r.t = n[3];
        r.qd = n[0] + n[1] + n[2] + n[3];
        // the candidate rule over the peer's numbers; reads in a deletion
        // are the depth with -J less the depth without
        const double qd = r.qd, t = 0.15 * qd, hi = 0.85 * qd;
        // A position missing from plain reads as 0, which is right where every read has a deletion
        // and samtools depth reports nothing without -J.
        const int mism = r.qd - match, dels = r.cov - plain[Locus(pos - 1)];
        bool cand = r.qd >= 10 && dels <= t && mism >= t;
        for (int s = 0; s < 4; ++s)
            if (n[s] >= hi) cand = false;
        const int rs = rb == 'C' ? 1 : rb == 'G' ? 2 : rb == 'T' ? 3 : 0;
        std::string a;
        for (int s = 0; s < 4; ++s)
            if (s != rs && n[s] >= t) a += "ACGT"[s];
        // Enough mismatches do not ensure an alternate. With 16 A, 2 C and 2 G over a reference A
        // the bounds are 3 and 17: the 4 mismatches pass, but neither C nor G reaches 3, so there
        // is no candidate.
        r.candidate = cand && !a.empty();
        r.alts = r.candidate ? a : "";
    }
    return rows;
}

// Every position of every contig walked in 100 kb shards (the widened
// seams twice), compared where either side counts anything.
void compareWithPeers(const std::string& bam) {
    const std::string ref = kPhaserData + "/ref/ref.fa.gz";
    TempDir out("phaserenginecounts");
    // The D1 records serve for both BAMs. They do not affect the result, because the observer is
    // given the counts and the read candidates before any record is merged.
    EngineHarness h(ref, bam, kPhaserData + "/D1/truth.vcf.gz", {}, out / "o.vcf.gz");
    size_t candidates = 0, compared = 0;
    for (const Contig& c : std::vector<Contig>(h.contigs)) {
        const std::string contig = c.name;
        Counts ours;
        for (Locus s = 0; s < c.length; s += 100000) h.walk(c.name, s, std::min(c.length, s + 100000), &ours);
        EXPECT_EQ(ours.conflicts, 0) << contig;
        EXPECT_GE(ours.walkedBases, c.length) << contig;
        const auto peers = peerRows(bam, contig, ref);
        // The union of both sides is needed: going over one side only would miss positions that
        // the other alone reports.
        std::set<Locus> positions;
        for (const auto& p : peers) positions.insert(p.first);
        for (const auto& r : ours.rows) positions.insert(r.first);
        size_t bad = 0;
        const Counts::Row none{0, 0, 0, 0, 0, 0, false, "", 0};
        for (Locus p : positions) {
            auto a = ours.rows.find(p);
            auto b = peers.find(p);
            const Counts::Row& mine = a == ours.rows.end() ? none : a->second;
            const Counts::Row& theirs = b == peers.end() ? none : b->second;
            ++compared;
            candidates += theirs.candidate;
            if (mine == theirs) continue;
            // Only the first ten differences of a contig are printed in full, while bad goes on
            // counting all of them for the check below.
            if (++bad <= 10)
                ADD_FAILURE() << contig << ":" << p + 1 << " ours cov " << mine.cov << " qd " << mine.qd << " "
                              << mine.a << "/" << mine.c << "/" << mine.g << "/" << mine.t << " cand " << mine.candidate
                              << mine.alts << "; samtools cov " << theirs.cov << " qd " << theirs.qd << " " << theirs.a
                              << "/" << theirs.c << "/" << theirs.g << "/" << theirs.t << " cand " << theirs.candidate
                              << theirs.alts;
        }
        EXPECT_EQ(bad, 0u) << contig;
    }
    // These two floors keep the test from passing on nothing, for instance if samtools had printed
    // no rows and the walk had counted none.
    EXPECT_GT(compared, 400000u);
    EXPECT_GT(candidates, 100u);
}

TEST(VariantPhaserEngine, CountsEqualSamtoolsOnD1) { compareWithPeers(kPhaserData + "/D1/D1.bam"); }

TEST(VariantPhaserEngine, CountsEqualSamtoolsOnDS1Tumour) { compareWithPeers(kPhaserData + "/DS1/tumor.bam"); }

}  // namespace
