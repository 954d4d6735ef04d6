/*
 * Checks the OrientationBias stage against counts worked out by hand. Most tests build reads in
 * memory, pass them with a short reference text straight to the engine's countChunk, and compare
 * the depth histograms and alt rows that come back; DS1's files then serve only to construct the
 * stage. Reads gather in the fixture until cleared, so a table-driven test empties them at the
 * start of each case. The remaining tests count allocations, once over real reads with the cache
 * moving along, and check the messages of rejected command lines.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/onco/OrientationBias.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/bam1.h"

// Apart from the file-local names of the other files of a unity batch.
namespace orientationbiastest {

namespace {

// A read built in the test: its arrays live beside it.
struct TestRead {
    // The read holds plain pointers into these three arrays, so they must not be resized or moved
    // once add has filled it in. A value changed in place, as one test does with a quality, is
    // seen through the read.
    std::string seq;
    std::vector<uint8_t> quals;
    std::vector<uint32_t> cigar;
    Read read;
};

// The stage over DS1's tumour and the reference, as the driver makes it, and
// an engine fed with reads built here over a reference text of our own.
class OrientationBiasEngineTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string data = QUANDREL_SHARED_DATA;
        // The cache is built over the BAM handles opened before it, and ctx then borrows reference
        // and cache by plain pointer, so the fixture has to keep both alive for as long as a stage
        // or engine uses ctx.
        reference.reset(new FAHandle((data + "/ref/ref.fa.gz").c_str()));
        inputs.push_back(BAMHandle::create((data + "/DS1/tumor.bam").c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.reference = reference.get();
        ctx.readCache = cache.get();
        ctx.mode = kModeTraversal;
        tumorGroup = cache->getHeader()->getReadGroups().at(0);
        // Differs from the tumour's index by construction, so a read given this group belongs to
        // another sample.
        otherGroup.sampleIndex = tumorGroup->sampleIndex + 7;
    }
    void TearDown() override {
        reads.clear();
        // The cache was built over these handles, so it goes first; inputs holds plain owning
        // pointers, which nothing else here deletes.
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }

    // Places the caller's options between the fixed ones and the output name, so a test passes
    // only what it varies. The tumour sample is among the fixed ones because the constructor
    // refuses a command line without it.
    std::unique_ptr<OrientationBias> stage(std::vector<std::string> args) {
        args.insert(args.begin(), {"OrientationBias", "--tumor_sample", "DS1_TUMOR", "--trim_itr_errors", "0"});
        args.push_back("out.tsv");
        testutil::ArgVector v(args);
        return std::unique_ptr<OrientationBias>(new OrientationBias(ctx, v.argc(), v.argv()));
    }

    // A read at pos with cigar over bases seq (all of quality qual).
    TestRead& add(Locus pos, const std::string& cigarText, const std::string& seq, uint8_t qual = 30,
                  uint16_t flag = 0, uint8_t mapq = 60, int32_t isize = 0, int32_t mpos = -1) {
        // Each read has its own heap block, so the returned reference and the pointers into it
        // stay valid when the vector grows.
        reads.emplace_back(new TestRead);
        TestRead& t = *reads.back();
        t.seq = seq;
        t.quals.assign(seq.size(), qual);
        Locus end = pos;
        // stoul stops at the operation letter and reports the digits it used. For "10M3D17M" the
        // first round reads 10 with used = 2, stores 10 << 4 | 0 = 160 and moves i to 3; the next
        // stores 3 << 4 | 2 = 50.
        for (size_t i = 0; i < cigarText.size();) {
            size_t used = 0;
            const unsigned len = std::stoul(cigarText.substr(i), &used);
            const char op = cigarText[i + used];
            // The letter's place in this string is its BAM operation code, so the order matters
            // and the text may hold only these nine letters.
            const int code = (int)std::string("MIDNSHP=X").find(op);
            t.cigar.push_back(len << 4 | code);
            // Only operations that consume reference move the end, which is exclusive: 10M3D17M at
            // 0 ends at 30, while 40S leaves the end equal to the start.
            if (op == 'M' || op == 'D' || op == '=' || op == 'X' || op == 'N') end += len;
            i += used + 1;
        }
        Read& r = t.read;
        r.name = "r";
        r.bases = t.seq.c_str();
        r.quals = t.quals.data();
        // The length comes from the bases, not the cigar, so the caller must pass as many bases as
        // the M and I (and S) operations consume: 27 for 10M3D17M.
        r.len = (int)seq.size();
        r.cigar = t.cigar.data();
        r.ncigar = (int)t.cigar.size();
        r.pos = pos;
        r.end = end;
        r.tid = r.mtid = 0;
        r.flag = flag;
        r.mapq = mapq;
        r.isize = isize;
        r.mpos = mpos;
        r.rg = tumorGroup;
        return t;
    }

    // Counts of one chunk [cs, ce) over ref (which starts at g) with the
    // reads added so far, by histogram name and depth, and the alt rows.
    struct Counts {
        // Outer key is the context or alt name, inner key the bound of the depth bin, value the
        // number of sites.
        std::map<std::string, std::map<int, int>> ref, alt;
        std::vector<SiteStats> rows;
        // A site adds one to a single cell of the reference histograms, so the sum over contexts
        // and depths is the number of counted sites.
        int refSites() const {
            int n = 0;
            for (const auto& kv : ref)
                for (const auto& d : kv.second) n += d.second;
            return n;
        }
    };
    Counts count(OrientationBias& s, const std::string& ref, Locus g, Locus cs, Locus ce) {
        // A new engine for each call, so nothing counted for one case carries over into the next,
        // even when the stage is shared.
        std::unique_ptr<Algo::Engine> engine(s.newEngine(ctx));
        auto* e = static_cast<OrientationBias::Engine*>(engine.get());
        std::list<Read*> list;
        // The list only borrows the reads; the fixture keeps owning them.
        for (auto& t : reads) list.push_back(&t->read);
        // The text must reach one base beyond the chunk on either side wherever sites at its edges
        // are to count, since a context needs both neighbours.
        e->countChunk(cs, ce, ref.c_str(), (int)ref.size(), g, list);
        std::unique_ptr<OrientationBias::Result> r(static_cast<OrientationBias::Result*>(e->done()));
        const int bins = s.counts.bins.num_bins;
        Counts c;
        // A cell's index is name index times num_bins plus bin index, so the quotient picks the
        // name and the remainder the depth bin.
        for (const auto& cell : r->ref) c.ref[allContexts()[cell.index / bins]][s.counts.bins.bounds[cell.index % bins]] += cell.count;
        for (const auto& cell : r->alt) c.alt[allAltNames()[cell.index / bins]][s.counts.bins.bounds[cell.index % bins]] += cell.count;
        c.rows = r->altSites;
        return c;
    }

    std::unique_ptr<FAHandle> reference;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
    const ReadGroup* tumorGroup = nullptr;
    ReadGroup otherGroup;
    std::vector<std::unique_ptr<TestRead>> reads;
};


// A reference text in which every 3-letter context occurs once.
const std::string kRef = "CGCCTCGGCGTCTGCTTGGGTGTTTAAACAAGAATACCACGACTAGCAGGAGTATCATGATTCCCG";

TEST_F(OrientationBiasEngineTest, SitesOnlyWhereTheContextIsKnown) {
    // The reference from position 0 with an N: position 0 and the last base
    // get no site, nor do contexts with N.
    const std::string ref = "ACGTACGNAC";
    add(0, "10M", ref);
    auto s = stage({"--min_median_map_qual", "0"});
    Counts c = count(*s, ref, 0, 0, 10);
    // ACG is centred at 1 and 5, hence two sites of depth 1. CGT, GTA and TAC sit at 2, 3 and 4.
    // Positions 6, 7 and 8 each have the N at 7 in their context and drop out.
    const std::map<std::string, std::map<int, int>> want = {
        {"ACG", {{1, 2}}}, {"CGT", {{1, 1}}}, {"GTA", {{1, 1}}}, {"TAC", {{1, 1}}}};
    EXPECT_EQ(c.ref, want);
    EXPECT_TRUE(c.alt.empty());
    // Two bases of contig: no site at all.
    reads.clear();
    add(0, "2M", "AC");
    EXPECT_EQ(count(*s, "AC", 0, 0, 2).refSites(), 0);
    // A later chunk: sites are the positions of [cs, ce).
    reads.clear();
    add(20, "40M", kRef.substr(20, 40));
    // The text covers 29 to 41, one base more than the chunk at each end, so all of 30 to 40 have
    // a context: 11 sites, although the read spans 20 to 59.
    Counts later = count(*s, kRef.substr(29, 13), 29, 30, 41);
    EXPECT_EQ(later.refSites(), 11);
}

TEST_F(OrientationBiasEngineTest, AltBaseOrientationAndTies) {
    struct Case {
        const char* what;
        // The pair is F1R2 when just one of the bits 0x40 (first read) and 0x10 (reverse) is set:
        // 0x41 and the unpaired 0x10 give F1R2, 0x81 with neither and 0x51 with both give F2R1.
        // Each tied base has one read of either orientation.
        std::vector<std::pair<char, uint16_t>> alts;  // base and flag of each non-reference read at 10
        const char* singleAlt;                         // expected single-alt name, or null
        char rowAlt;                                   // expected alt of the alt row, or 0
    };
    // Position 10 has context GTC, reference T.
    const std::vector<Case> cases = {
        {"first read forward", {{'A', 0x41}}, "GTC_A_F1R2", 0},
        {"second read forward", {{'A', 0x81}}, "GTC_A_F2R1", 0},
        {"first read reverse", {{'G', 0x51}}, "GTC_G_F2R1", 0},
        {"unpaired reverse", {{'C', 0x10}}, "GTC_C_F1R2", 0},
        {"tie C and G", {{'G', 0x41}, {'C', 0x41}, {'G', 0x81}, {'C', 0x81}}, nullptr, 'C'},
        {"tie G and A, no reference read at all", {{'G', 0x41}, {'A', 0x41}, {'G', 0x81}, {'A', 0x81}}, nullptr, 'A'},
    };
    auto s = stage({});
    for (const Case& k : cases) {
        reads.clear();
        // The set-up is chosen by the words of the case's name, so rewording that name would bring
        // the 20 reference reads back.
        const bool noRef = std::string(k.what).find("no reference") != std::string::npos;
        for (int i = 0; i < (noRef ? 0 : 20); ++i) add(0, "30M", kRef.substr(0, 30));
        for (const auto& a : k.alts) {
            std::string seq = kRef.substr(0, 30);
            seq[10] = a.first;
            add(0, "30M", seq, 30, a.second);
        }
        Counts c = count(*s, kRef.substr(0, 31), 0, 0, 30);
        // A site with one alt read goes into the alt histogram, here at depth 20 + 1 = 21, and
        // yields no row. With two alt reads it is the other way round.
        if (k.singleAlt) {
            ASSERT_EQ(c.alt.size(), 1u) << k.what;
            EXPECT_EQ(c.alt.begin()->first, k.singleAlt) << k.what;
            EXPECT_EQ(c.alt.begin()->second, (std::map<int, int>{{21, 1}})) << k.what;
            EXPECT_TRUE(c.rows.empty()) << k.what;
        } else {
            EXPECT_TRUE(c.alt.empty()) << k.what;
            ASSERT_EQ(c.rows.size(), 1u) << k.what;
            const SiteStats& row = c.rows[0];
            EXPECT_EQ(std::string(row.context, 3), "GTC");
            // Both bases have two reads, and the first in the order A, C, G, T wins. G is added
            // first in both cases, so the order of the reads does not decide.
            EXPECT_EQ(row.alt, k.rowAlt) << k.what;
            EXPECT_EQ(row.alt_count, 2);
            EXPECT_EQ(row.alt_f1r2, 1);
            EXPECT_EQ(row.ref_count, noRef ? 0 : 20);
            // Depth takes in the reads of the losing base too: 20 reference reads plus 2 + 2 makes
            // 24, while alt_count stays 2.
            EXPECT_EQ(row.depth, noRef ? 4 : 24);
        }
    }
}

// Positions 1..29 of kRef whose context has reference counts, with their depth.
std::map<int, int> refPositions(const std::map<std::string, std::map<int, int>>& counts) {
    std::map<int, int> out;
    for (int p = 1; p < 30; ++p) {
        // A context names one position only because no context repeats in kRef; the reads and text
        // counted must therefore come from its start. One position has one depth, so the first bin
        // is the only one.
        auto it = counts.find(kRef.substr(p - 1, 3));
        if (it != counts.end()) out[p] = it->second.begin()->first;
    }
    return out;
}

TEST_F(OrientationBiasEngineTest, QualitiesAndIndels) {
    // Two plain reads over [0, 30) in every case. With max_indel_ratio 0 a
    // site is eligible only without indels, so the sites left out are those
    // that got one; 0.5 at depth 3 lets one indel pass but not two.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* cigar;
        std::string seq;
        int lowQualAt;               // read offset given quality 20 (= min_base_qual), or -1
        std::set<int> missing;       // positions without reference counts
        std::map<int, int> depthAt;  // depth of some counted positions
    };
    const std::string r = kRef;
    // The deletion is charged to the last base before it, 9, and the insertion to the first base
    // after it, 8. Deleted positions 10 to 12 count as indels with the cut at 15 but not at 16,
    // where they just lose one read of depth. Position 8 of the fourth case touches both an
    // insertion and a deletion: one indel in 3 reads is 0.33 and passes 0.5, two would be 0.67 and
    // fail.
    const std::vector<Case> cases = {
        {"deletion, min_base_qual 16", {"--min_base_qual", "16"}, "10M3D17M", r.substr(0, 10) + r.substr(13, 17), -1,
         {9}, {{8, 3}, {10, 2}, {13, 3}}},
        {"deletion, min_base_qual 15", {"--min_base_qual", "15"}, "10M3D17M", r.substr(0, 10) + r.substr(13, 17), -1,
         {9, 10, 11, 12}, {{8, 3}, {13, 3}}},
        {"insertion", {}, "8M2I20M", r.substr(0, 8) + "GG" + r.substr(8, 20), -1, {8}, {{7, 3}, {9, 3}, {29, 2}}},
        {"one base between insertion and deletion counts one indel", {"--min_base_qual", "16", "--max_indel_ratio", "0.5"},
         "8M2I1M2D19M", r.substr(0, 8) + "GG" + r.substr(8, 1) + r.substr(11, 19), -1, {}, {{8, 3}, {9, 2}}},
        {"flank at min_base_qual", {}, "10M3D17M", r.substr(0, 10) + r.substr(13, 17), 9, {}, {{9, 2}, {8, 3}}},
        {"base at min_base_qual", {}, "30M", r.substr(0, 30), 4, {}, {{4, 2}, {5, 3}}},
    };
    for (const Case& k : cases) {
        reads.clear();
        std::vector<std::string> opts = {"--max_indel_ratio", "0", "--min_median_map_qual", "0"};
        // The case's options come last because a later --max_indel_ratio has to replace the 0
        // given above.
        opts.insert(opts.end(), k.options.begin(), k.options.end());
        auto s = stage(opts);
        add(0, "30M", r.substr(0, 30));
        add(0, "30M", r.substr(0, 30));
        TestRead& t = add(0, k.cigar, k.seq);
        // Quality 20 equals the cut and is not enough: the base leaves the depth (2 instead of 3),
        // and as the flank of a deletion it keeps that indel from being counted, so position 9
        // stays eligible.
        if (k.lowQualAt >= 0) t.quals[k.lowQualAt] = 20;
        const std::map<int, int> got = refPositions(count(*s, r.substr(0, 31), 0, 0, 30).ref);
        // Checks all 29 positions, so a site lost or kept by mistake anywhere in the stretch
        // fails, not just at those listed.
        for (int p = 1; p < 30; ++p) EXPECT_EQ(got.count(p), k.missing.count(p) ? 0u : 1u) << k.what << " position " << p;
        for (const auto& d : k.depthAt) {
            auto it = got.find(d.first);
            ASSERT_NE(it, got.end()) << k.what << " position " << d.first;
            EXPECT_EQ(it->second, d.second) << k.what << " position " << d.first;
        }
    }
}

TEST_F(OrientationBiasEngineTest, EligibilityByMappingQualityAndIndelRatio) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<uint8_t> mapqs;  // one plain read each
        bool deletionRead;           // one more read ending its first segment at position 9
        bool site9Counted;
        int sitesCounted;
    };
    // With an even number of reads the lower middle value is the median, and a median equal to the
    // limit passes. One indel in 10 reads is a ratio of 0.1, above the default limit; one in 100
    // is 0.01 and within it. Only site 9 is lost, which leaves 28 of 29.
    const std::vector<Case> cases = {
        {"median of 59 and 60 is 59: passes 59", {"--min_median_map_qual", "59"}, {59, 60}, false, true, 29},
        {"median of 59 and 60 is 59: fails 60", {"--min_median_map_qual", "60"}, {59, 60}, false, false, 0},
        {"median of 58, 59, 60 is 59", {"--min_median_map_qual", "59"}, {60, 58, 59}, false, true, 29},
        {"depth 10 with one indel fails", {}, std::vector<uint8_t>(9, 60), true, false, 28},
        {"depth 100 with one indel passes", {}, std::vector<uint8_t>(99, 60), true, true, 29},
    };
    for (const Case& k : cases) {
        reads.clear();
        auto s = stage(k.options);
        for (uint8_t q : k.mapqs) add(0, "30M", kRef.substr(0, 30), 30, 0, q);
        if (k.deletionRead) add(0, "10M1D19M", kRef.substr(0, 10) + kRef.substr(11, 19));
        const std::map<int, int> got = refPositions(count(*s, kRef.substr(0, 31), 0, 0, 30).ref);
        EXPECT_EQ(got.count(9), k.site9Counted ? 1u : 0u) << k.what;
        EXPECT_EQ((int)got.size(), k.sitesCounted) << k.what;
    }
}

TEST_F(OrientationBiasEngineTest, WhichReadsAndBasesCount) {
    // A forward first read of 100 bases at 10 with its reverse mate; only
    // the bases inside a fragment of at most 100 count.
    struct Case {
        const char* what;
        int32_t isize, mpos;
        uint16_t flag;
        bool otherSample;
        int sites;
    };
    // The read spans 10 to 109. An insert of 80 ends the fragment at 90, leaving 10 to 89. For the
    // reverse read the mate's start at 30 sets the cut and leaves 30 to 109, also 80 sites; a cut
    // by its size of 60 would leave only 60. Flag 0x73 puts both mates on the reverse strand, 0x6b
    // marks the mate unmapped.
    const std::vector<Case> cases = {
        {"insert 80 keeps the first 80 positions", 80, 30, 0x63, false, 80},
        {"insert 150 is not clipped", 150, 60, 0x63, false, 100},
        {"mate on the same strand is not clipped", 80, 30, 0x73, false, 100},
        {"unmapped mate is not clipped", 80, 30, 0x6b, false, 100},
        {"reverse read keeps what lies from its mate's start", -60, 30, 0x53, false, 80},
        {"another sample", 0, -1, 0, true, 0},
    };
    const std::string ref = kRef + kRef + kRef;
    for (const Case& k : cases) {
        reads.clear();
        auto s = stage({"--min_median_map_qual", "0"});
        TestRead& t = add(10, "100M", ref.substr(10, 100), 30, k.flag, 60, k.isize, k.mpos);
        // Replaces the tumour group that add has set.
        if (k.otherSample) t.read.rg = &otherGroup;
        Counts c = count(*s, ref.substr(0, 131), 0, 0, 130);
        EXPECT_EQ(c.refSites(), k.sites) << k.what;
    }
    // A read without reference span never counts.
    reads.clear();
    auto s = stage({"--min_median_map_qual", "0"});
    // Soft clips consume no reference, so the read's end equals its start at 10.
    add(10, "40S", kRef.substr(10, 40));
    EXPECT_EQ(count(*s, kRef.substr(0, 60), 0, 0, 59).refSites(), 0);
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
TEST_F(OrientationBiasEngineTest, CountingAllocatesNothingPerReadOrSite) {
    auto s = stage({"--min_median_map_qual", "0"});
    // Mixes what could make the engine allocate: starts from 0 to 19, a changed base in every
    // seventh read, a deletion in every fifth, both read orders and mapping qualities from 40 to
    // 60.
    for (int i = 0; i < 200; ++i) {
        std::string seq = kRef.substr(i % 20, 40);
        if (i % 7 == 0) seq[5] = seq[5] == 'A' ? 'C' : 'A';
        add(i % 20, i % 5 ? "40M" : "12M2D28M", i % 5 ? seq : seq.substr(0, 12) + seq.substr(14, 26) + "AA",
            30, (uint16_t)(i % 2 ? 0x41 : 0x81), (uint8_t)(40 + i % 21));
    }
    std::unique_ptr<Algo::Engine> engine(s->newEngine(ctx));
    auto* e = static_cast<OrientationBias::Engine*>(engine.get());
    std::list<Read*> list;
    for (auto& t : reads) list.push_back(&t->read);
    e->countChunk(0, 64, kRef.c_str(), 66, 0, list);  // warm
    const long before = testutil::allocationCount();
    for (int round = 0; round < 5; ++round) e->countChunk(0, 64, kRef.c_str(), 66, 0, list);
    const long used = testutil::allocationCount() - before;
    // Only the alt-row queue may grow, a few times in all.
    EXPECT_LE(used, 8) << "allocations for " << 5 * reads.size() << " reads over " << 5 * 64 << " sites";
    // The result of done belongs to the caller.
    delete e->done();
}

// Whole steps over DS1's tumour as the driver walks them, the read cache
// moving along: loading, fetching through the stage's read filters, the
// outcomes forgotten behind the step and the counting allocate nothing per
// read or site once warm.
TEST_F(OrientationBiasEngineTest, WarmStepsOverRealReadsAllocateNothingPerRead) {
    auto s = stage({});
    const Locus begin = 1500000, end = 1560000, step = 1000;
    const Interval bounds("chr20_10M", begin, end);
    const Contig contig{"chr20_10M", 0, 3000000};
    // Shard, contig and the cache's contig are all set before init, and the engine is made from
    // the finished context.
    ctx.shard.contig = "chr20_10M";
    ctx.shard.start = begin;
    ctx.shard.end = end;
    ctx.shard.interval = &bounds;
    ctx.contig = &contig;
    std::unique_ptr<Algo::Engine> engine(s->newEngine(ctx));
    cache->setContig("chr20_10M");
    engine->init();
    long before = 0, used = -1;
    const int64_t readsBefore = cache->readsTaken;
    int64_t readsCounted = 0;
    for (Locus b = begin; b < end; b += step) {
        // The first 30 steps warm the buffers. The counters are read at the top of steps 30 and
        // 50, before loading, so exactly steps 30 to 49 are measured.
        if (b == begin + 30 * step) {
            before = testutil::allocationCount();
            readsCounted = cache->readsTaken;
        }
        if (b == begin + 50 * step) {
            used = testutil::allocationCount() - before;
            readsCounted = cache->readsTaken - readsCounted;
        }
        // Loads one step beyond the one to be counted, capped at the end of the shard. The left
        // edge is engine->start, read afresh on each pass so that it follows the engine.
        cache->load(engine->start, std::min(end, b + 2 * step));
        engine->exec(b, std::min(end, b + step));
    }
    // Guards against a hollow pass: a walk that met few reads would allocate little anyway.
    EXPECT_GT(cache->readsTaken - readsBefore, 15000);
    EXPECT_GT(readsCounted, 5000) << "the counted steps must see reads";
    // Only the alt-row queue may grow, a few times in all.
    EXPECT_LE(used, 8) << "allocations over 20 steps holding " << readsCounted << " reads";
    std::unique_ptr<OrientationBias::Result> r(static_cast<OrientationBias::Result*>(engine->done()));
    EXPECT_FALSE(r->ref.empty());
}
#endif

TEST_F(OrientationBiasEngineTest, OptionAndSetUpErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{"--tumor_sample", "DS1_TUMOR", "--min_base_qual", "256", "o"},
         "OrientationBias: min_base_qual value 256 is out of range [0, 255]."},
        {{"--tumor_sample", "DS1_TUMOR", "--max_depth", "0", "o"},
         "OrientationBias: max_depth value 0 is out of range [1, 100000]."},
        {{"--tumor_sample", "DS1_TUMOR", "--trim_itr_errors", "x", "o"}, "OrientationBias: Invalid trim_itr_errors value x."},
        {{"o"}, "OrientationBias: Missing tumor sample name"},
        {{"--tumor_sample", "DS1_NORMAL", "o"}, "OrientationBias: sample name not found: DS1_NORMAL."},
        {{"--tumor_sample", "DS1_TUMOR"}, "OrientationBias: missing output file"},
        {{"--tumor_sample", "DS1_TUMOR", "o", "p"}, "OrientationBias: extra argument after output"},
        {{"--tumor_sample", "DS1_TUMOR", "--merge", "o", "p"}, "OrientationBias: --merge must not have input"},
        {{"--tumor_sample", "DS1_TUMOR", "--bogus", "1", "o"}, "OrientationBias: unknown option"},
    };
    // If the constructor accepts the arguments, error stays empty and the search below fails the
    // case. The match is on a part of the message, so text around it may vary.
    for (const Case& k : cases) {
        std::vector<std::string> args = {"OrientationBias"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        testutil::ArgVector v(args);
        std::string error;
        try {
            OrientationBias stage(ctx, v.argc(), v.argv());
        } catch (const Exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(k.error), std::string::npos) << "got: " << error;
    }
    // Without reads or reference the stage only merges.
    AlgoContext bare;
    // This context is given neither reference nor read cache, so the errors expected here concern
    // merging alone.
    bare.mode = kModeNonTraversal;
    for (const auto& k : std::vector<std::pair<std::vector<std::string>, const char*>>{
             {{"OrientationBias", "o"}, "OrientationBias: --merge is missing"},
             {{"OrientationBias", "--merge", "o"}, "OrientationBias: No partial files to merge"}}) {
        testutil::ArgVector v(k.first);
        try {
            OrientationBias stage(bare, v.argc(), v.argv());
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(k.second), std::string::npos) << e.what();
        }
    }
}

}  // namespace

}  // namespace orientationbiastest
