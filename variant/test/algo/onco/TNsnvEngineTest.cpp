// The TNsnv engine's step on small BAM fixtures: base counts with mates
// merged, fragment clipping, coverage, the allele-fraction screen and the
// first tumour LOD.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/onco/TNsnv.h"
#include "readdata/BamTestUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

namespace {

// The contig, the loaded range and the step share this length and all start at 0, so an index into
// the engine's loci equals the 0-based position. Reads in the tests have to end before it.
const int kLength = 600;

// One SAM line; pos is 0-based, mpos -1 for none; qual one character for
// every base.
struct SamRead {
    std::string name;
    int flag;
    int pos;
    std::string cigar;
    std::string seq;
    char qual;
    // Fields from here on have defaults and the tests fill the struct by position, so a new field
    // belongs at the end.
    int mapq = 60;
    const char* rg = "t";
    int mpos = -1;
    int isize = 0;
    // When set, it needs one character for each base of seq, as SAM requires.
    std::string quals = "";  // per base, instead of qual
};

// Turns a list of reads into a BAM, drives one engine step over it and leaves the engine alive, so
// that a test can read its loci or call single stages again. A test can do this several times by
// calling TearDown, clearing inputs and calling run; the reference sequence stays the same
// throughout.
class TNsnvEngineTest : public testing::Test {
protected:
    void SetUp() override {
        // The fixed seed gives the same reference on each run, since the standard defines the
        // output of mt19937. Tests still ask ref and altAt for letters rather than assume them.
        std::mt19937 rng(7);
        for (int i = 0; i < kLength; ++i) ref += "ACGT"[rng() % 4];
        testutil::writeFile(dir / "ref.fa", ">c1\n" + ref + "\n");
        // Writes the .fai index beside the FASTA, so samtools has to be installed where the tests
        // run.
        testutil::peer("samtools faidx " + dir / "ref.fa", true);
    }
    // Releases users before what they use: the engine refers to its stage, and the cache was built
    // on the input handles. The deleted handles stay in the vector, so a test that calls this
    // midway must clear inputs before going on; otherwise the call at the end of the test would
    // delete them twice.
    void TearDown() override {
        engine.reset();
        stage.reset();
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }
    // The reference from pos with the given (0-based) offsets changed to letters.
    std::string seqAt(int pos, int len, const std::vector<std::pair<int, char>>& changes = {}) const {
        std::string s = ref.substr(size_t(pos), size_t(len));
        // Offsets count from pos, not from the contig start: offset 20 with pos 150 changes
        // reference position 170. They must be below len.
        for (const auto& c : changes) s[size_t(c.first)] = c.second;
        return s;
    }
    // A base other than the reference's at pos.
    char altAt(int pos) const { return ref[size_t(pos)] == 'A' ? 'C' : 'A'; }

    // Runs one step over the whole contig with the reads and options.
    void run(const std::vector<SamRead>& reads, std::vector<std::string> args = {}, bool normal = true) {
        // Read group t belongs to sample T and n to sample N. Without the normal sample the header
        // has no group n, so the reads passed in should then use t only.
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" + std::to_string(kLength) +
                          "\n@RG\tID:t\tSM:T\n";
        if (normal) sam += "@RG\tID:n\tSM:N\n";
        for (const SamRead& r : reads) {
            // Bit 1 of the SAM flag means paired. Only then are the mate's contig and position
            // written; SAM positions are 1-based, with 0 for none, hence the added 1.
            const bool paired = r.flag & 1;
            sam += r.name + "\t" + std::to_string(r.flag) + "\tc1\t" + std::to_string(r.pos + 1) + "\t" +
                   std::to_string(r.mapq) + "\t" + r.cigar + "\t" + (paired ? "=" : "*") + "\t" +
                   std::to_string(paired ? r.mpos + 1 : 0) + "\t" + std::to_string(r.isize) + "\t" + r.seq + "\t" +
                   (r.quals.empty() ? std::string(r.seq.size(), r.qual) : r.quals) + "\tRG:Z:" + r.rg + "\n";
        }
        // The assertion expands to a plain return on failure, which is why run has to return void.
        ASSERT_TRUE(bamtest::samToBam(sam, dir / "in.bam"));
        reference.reset(new FAHandle((dir / "ref.fa").c_str()));
        inputs.push_back(BAMHandle::create((dir / "in.bam").c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.mode = kModeTraversal;
        ctx.reference = reference.get();
        ctx.readCache = cache.get();
        ctx.tempDir = dir.path;
        // Builds the command line in order: the name in the place of argv[0], the tumour sample,
        // the test's own options, the normal sample if there is one, and the output path last.
        args.insert(args.begin(), {"TNsnv", "--tumor_sample", "T"});
        if (normal) args.insert(args.end(), {"--normal_sample", "N"});
        args.push_back(dir / "out.vcf");
        testutil::ArgVector v(args);
        // getopt keeps its scan position in this global between calls. A test that calls run
        // repeatedly would otherwise start the next scan where the last one stopped.
        optind = 1;
        stage.reset(new TNsnv(ctx, v.argc(), v.argv()));
        stage->init();
        contig = Contig();
        contig.name = "c1";
        contig.length = kLength;
        // The contig and the shard have to be in the context before newEngine receives it below.
        ctx.contig = &contig;
        ctx.shard.contig = "c1";
        ctx.shard.start = 0;
        ctx.shard.end = kLength;
        engine.reset(static_cast<TNsnv::Engine*>(stage->newEngine(ctx)));
        engine->init();
        // The cache is set to the contig and filled for the whole range before exec runs over the
        // same range. It stays loaded, so tests can fetch reads or repeat the step afterwards.
        cache->setContig("c1");
        cache->load(0, kLength);
        engine->exec(0, kLength);
    }
    // A pair of overlapping mates: first at 100 (forward), second at 150
    // (reverse), 100 bases each, insert 150.
    std::vector<SamRead> pairOf(const char* rg, std::vector<std::pair<int, char>> first,
                                std::vector<std::pair<int, char>> second, char q1 = 'I', char q2 = 'I') const {
        // Flags 99 and 147 mark a proper pair: first mate forward, second reverse. The mates cover
        // 100..199 and 150..249, so they overlap on 150..199 and the fragment is 150 bases long.
        // Position 170 is offset 70 in the first mate and 20 in the second.
        SamRead a{"p", 99, 100, "100M", seqAt(100, 100, first), q1, 60, rg, 150, 150};
        // SAM stores a reverse read in forward reference orientation, so its sequence is cut from
        // the reference without complementing.
        SamRead b{"p", 147, 150, "100M", seqAt(150, 100, second), q2, 60, rg, 100, -150};
        return {a, b};
    }
    const LocusRecord& at(int pos) const { return engine->loci.at(size_t(pos)); }
    // 0 means that the locus is still open; other values tell which screen closed it.
    int status(int pos) const { return engine->locusStatus.at(size_t(pos)); }
    // Counts are indexed in the order A, C, G, T, so base must be one of these letters.
    uint64_t tumorCount(int pos, char base) const { return at(pos).t_base_count[std::string("ACGT").find(base)]; }

    testutil::TempDir dir{"tnsnveng"};
    std::string ref;
    std::unique_ptr<FAHandle> reference;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    // Holds raw pointers to the reference, the cache and the contig, all owned by the fixture; run
    // renews them before it builds the next engine.
    AlgoContext ctx;
    Contig contig;
    std::unique_ptr<TNsnv> stage;
    std::unique_ptr<TNsnv::Engine> engine;
};

}  // namespace

// Checks what two mates add at 170, inside their overlap. Agreeing mates add one base. Disagreeing
// tumour mates add nothing, unless detect_pon is on, when the alternate counts whichever mate
// carries it. Disagreeing normal mates still add one to the depth.
TEST_F(TNsnvEngineTest, MatesCountOncePerPosition) {
    const char alt = altAt(170);
    struct Case {
        const char* what;
        const char* rg;
        std::vector<std::string> args;
        char firstBase, secondBase;  // at 170; 0 the reference
        char q1, q2;
        uint64_t tumorAlt, tumorRef, normalDepth;
    } cases[] = {
        {"same base, the better quality", "t", {}, 0, 0, '?', 'D', 0, 1, 0},
        {"tumour mates disagree", "t", {}, 0, alt, 'I', 'I', 0, 0, 0},
        {"tumour mates disagree, detect_pon", "t", {"--detect_pon"}, 0, alt, 'I', 'I', 1, 0, 0},
        {"tumour mates disagree, detect_pon, first alt", "t", {"--detect_pon"}, alt, 0, 'I', 'I', 1, 0, 0},
        {"normal mates disagree", "n", {}, alt, 0, 'I', 'I', 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        inputs.clear();
        std::vector<std::pair<int, char>> f, s;
        if (c.firstBase) f.push_back({70, c.firstBase});
        if (c.secondBase) s.push_back({20, c.secondBase});
        // A panel-of-normals run has tumours only.
        run(pairOf(c.rg, f, s, c.q1, c.q2), c.args, c.args.empty());
        // Both letters are checked, so a base counted under the wrong allele shows up as well as
        // one counted twice.
        EXPECT_EQ(tumorCount(170, alt), c.tumorAlt);
        EXPECT_EQ(tumorCount(170, ref[170]), c.tumorRef);
        EXPECT_EQ(at(170).normal_depth, c.normalDepth);
        // Outside the overlap each mate counts alone.
        EXPECT_EQ(at(120).tumor_depth + at(120).normal_depth, 1u);
        EXPECT_EQ(at(220).tumor_depth + at(220).normal_depth, 1u);
        // The fragment covers 100..249, so 99 is the last position outside it and 249 the last
        // inside.
        EXPECT_EQ(at(99).site_flags & kSiteTouched, 0);
        EXPECT_NE(at(249).site_flags & kSiteTouched, 0);
    }
}

TEST_F(TNsnvEngineTest, DeletionsInOneMate) {
    const char alt = altAt(170);
    // The second mate deletes 170: the first mate's base there is dropped.
    std::vector<SamRead> reads = pairOf("t", {}, {});
    // The mate now covers 150..169, skips 170 and goes on from 171. Its sequence leaves out
    // reference base 170 and keeps 100 bases, matching the 20M and 80M.
    reads[1].cigar = "20M1D80M";
    reads[1].seq = seqAt(150, 20) + seqAt(171, 80);
    run(reads);
    EXPECT_EQ(at(170).tumor_depth, 0u);
    // Touched is not the same as counted: the fragment spans 170 and marks it, although no base is
    // added there.
    EXPECT_NE(at(170).site_flags & kSiteTouched, 0);
    EXPECT_EQ(at(171).tumor_depth, 1u);

    // The first mate deletes 170: the second's base counts only when it is
    // not the reference and the mode is on.
    for (bool detect : {false, true}) {
        for (char b : {ref[170], alt}) {
            SCOPED_TRACE(std::string(1, b) + (detect ? " detect_pon" : ""));
            TearDown();
            inputs.clear();
            reads = pairOf("t", {}, {{20, b}});
            // Now the first mate covers 100..169 and resumes at 171, so the second mate, with b at
            // offset 20, has the only base at 170. Of the four combinations just one, the
            // alternate with detect_pon, is to give depth 1.
            reads[0].cigar = "70M1D30M";
            reads[0].seq = seqAt(100, 70) + seqAt(171, 30);
            run(reads, detect ? std::vector<std::string>{"--detect_pon"} : std::vector<std::string>{}, !detect);
            EXPECT_EQ(at(170).tumor_depth, detect && b == alt ? 1u : 0u);
        }
    }
}

// At position 12 four tumour reads and one normal read lie on top of each other, differing only in
// base quality, mapping quality or sample. The two pairs further on have no mate record in the
// file, so only their insert size can limit them.
TEST_F(TNsnvEngineTest, SingleReadCounts) {
    std::vector<SamRead> reads = {
        {"q4", 0, 10, "10M", seqAt(10, 10), '%'},       // quality 4
        {"q19", 0, 10, "10M", seqAt(10, 10), '4'},      // quality 19
        {"q20", 0, 10, "10M", seqAt(10, 10), '5'},      // quality 20
        {"mapq0", 0, 10, "10M", seqAt(10, 10), 'I', 0},
        {"normal", 0, 10, "10M", seqAt(10, 10), '5', 60, "n"},
        // Insert 60: bases only up to pos + 60.
        {"short", 97, 300, "100M", seqAt(300, 100), 'I', 60, "t", 320, 60},
        {"long", 97, 450, "100M", seqAt(450, 100), 'I', 60, "n", 470, 150},
    };
    run(reads);
    // The quality 4 read and the read with mapping quality 0 add nothing. Qualities 19 and 20 both
    // count towards depth, but only 20 enters the q20 count.
    EXPECT_EQ(at(12).tumor_depth, 2u);
    EXPECT_EQ(at(12).t_q20_count, 1u);
    EXPECT_EQ(at(12).normal_depth, 1u);
    EXPECT_EQ(at(12).n_q20_count, 1u);
    EXPECT_NE(at(12).site_flags & kSiteTouched, 0);
    // The read aligns over 300..399, but an insert of 60 ends the fragment at 300 + 60 - 1 = 359.
    // From 360 on nothing is counted or marked.
    EXPECT_EQ(at(359).tumor_depth, 1u);
    EXPECT_EQ(at(360).tumor_depth, 0u);
    EXPECT_EQ(at(360).site_flags & kSiteTouched, 0);
    // An insert of 150 is longer than the read, so the read counts to its own last base, 450 + 100
    // - 1 = 549.
    EXPECT_EQ(at(549).normal_depth, 1u);
}

// Finds both sides of each limit: 14 tumour and 8 normal bases suffice, one fewer of either does
// not. At a dbSNP site the normal needs 19, unless the site is also in COSMIC, where 8 is enough
// again.
TEST_F(TNsnvEngineTest, CoverageThresholds) {
    // This read only brings the engine up; the loop below overwrites all loci for each case.
    run({{"r", 0, 10, "10M", seqAt(10, 10), 'I'}});
    struct Case {
        uint64_t tumor, normal;
        uint8_t sites;
        bool covered;
    } cases[] = {
        {14, 8, 0, true}, {13, 8, 0, false}, {14, 7, 0, false}, {14, 18, kSiteDbsnp, false},
        {14, 19, kSiteDbsnp, true}, {14, 8, kSiteDbsnp | kSiteCosmic, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tumor << "/" << c.normal << " flags " << int(c.sites));
        // Each case starts from an empty list and open loci, so no result of the case before is
        // carried over.
        engine->stage1Loci.clear();
        for (size_t i = 0; i < engine->loci.size(); ++i) {
            LocusRecord& r = engine->loci[i];
            r = LocusRecord();
            r.position = uint32_t(i);
            // The tumour number is put only into the count of the reference base, so coverage has
            // to be derived from the base counts, and no locus has an alternate.
            r.t_base_count[engine->stage->tables.baseIndex[uint8_t(ref[i])]] = c.tumor;
            r.normal_depth = c.normal;
            r.site_flags = c.sites;
            engine->locusStatus[i] = 0;
        }
        engine->selectByAlleleFraction();
        // All loci got the same numbers, so one position stands for them all.
        EXPECT_EQ((at(100).site_flags & kSiteCovered) != 0, c.covered);
    }
}

TEST_F(TNsnvEngineTest, FractionAndFirstLod) {
    // At 200: 996 reference bases and 4 alternate (0.004); at 300: 10
    // reference and 5 alternate at quality 30; at 400: 30 reference and one
    // alternate (fraction passes, the LOD does not).
    std::vector<SamRead> reads;
    const char a200 = altAt(200), a300 = altAt(300), a400 = altAt(400);
    // Reads start 5 bases before the position under test, so offset 5 is the base that varies; the
    // other 9 match the reference.
    for (int i = 0; i < 1000; ++i)
        reads.push_back({"a" + std::to_string(i), 0, 195, "10M", seqAt(195, 10, {{5, i < 4 ? a200 : ref[200]}}), 'I'});
    for (int i = 0; i < 15; ++i)
        reads.push_back({"b" + std::to_string(i), 0, 295, "10M", seqAt(295, 10, {{5, i < 5 ? a300 : ref[300]}}), '?'});
    // One alternate in 31 is a fraction of about 0.032, well above the 0.004 at 200. By the
    // formula used below its LOD is only about 1.56, against about 13.24 at 300, so this locus
    // falls at the second screen.
    for (int i = 0; i < 31; ++i)
        reads.push_back({"c" + std::to_string(i), 16, 395, "10M", seqAt(395, 10, {{5, i < 1 ? a400 : ref[400]}}), '?'});
    const int ai300 = int(std::string("ACGT").find(a300));
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "out_all_locus" : "default");
        if (all) {
            TearDown();
            inputs.clear();
        }
        run(reads, all ? std::vector<std::string>{"--out_all_locus"} : std::vector<std::string>{});
        EXPECT_DOUBLE_EQ(at(200).init_f[std::string("ACGT").find(a200)], 0.004);
        EXPECT_EQ(status(200), all ? 0 : TNsnv::Engine::kClosedByFraction);
        // Position 10 has no reads at all and is closed by the same screen as a low fraction;
        // out_all_locus keeps it open too.
        EXPECT_EQ(status(10), all ? 0 : TNsnv::Engine::kClosedByFraction);
        // Hand-computed LOD: 10 reference and 5 alternate bases at q30, f = 1/3.
        const double e = 0.001, f = 1.0 / 3;
        // Compares allele fraction f with fraction 0. A base is read correctly with probability 1
        // - e and as one particular other base with e / 3. Each reference base costs about 0.18
        // and each alternate gains about 3.0, so 10 and 5 of them give about 13.24.
        const double lod = 10 * (std::log10(f * e / 3 + (1 - f) * (1 - e)) - std::log10(1 - e)) +
                           5 * (std::log10(f * (1 - e) + (1 - f) * e / 3) - std::log10(e / 3));
        EXPECT_NEAR(at(300).init_lod[ai300], lod, 1e-9);
        EXPECT_EQ(status(300), 0);
        EXPECT_EQ(at(300).allele_status[ai300], 0);
        EXPECT_EQ(status(400), all ? 0 : TNsnv::Engine::kClosedByLod);
        // Every open locus is listed once, in order, with the step end last.
        std::vector<uint32_t> open;
        for (size_t i = 0; i < engine->loci.size(); ++i)
            if (engine->locusStatus[i] == 0) open.push_back(uint32_t(i));
        // The step end closes the list as a sentinel, which is why the number of open loci is one
        // less than its size.
        open.push_back(kLength);
        EXPECT_EQ(engine->stage2Loci, open);
        // The last prefix value equals the number of open loci. The pileup test below uses the
        // same array to turn a position into a pileup index.
        EXPECT_EQ(engine->stage2Prefix.back(), int32_t(open.size() - 1));
        if (!all) {
            EXPECT_EQ(open, (std::vector<uint32_t>{300, kLength}));
        }
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// A warm step allocates the same with three times the reads: pairing the
// mates, counting, the LOD screens, the pileups and the mate-overlap
// resolution reuse their storage; only the calls themselves may allocate.
TEST_F(TNsnvEngineTest, WarmStepAllocationsDoNotGrowWithReads) {
    // Returns how many allocations one warm step makes with the given number of copies of a set of
    // 36 reads: 12 tumour pairs and 12 single normal reads.
    auto allocations = [&](int copies) {
        std::vector<SamRead> reads;
        for (int c = 0; c < copies; ++c) {
            for (int i = 0; i < 12; ++i) {
                // Overlapping mates over 250 and 300; a third of the pairs
                // carry alternate bases there (both mates agree).
                const int pos = 200 + (i % 2) * 5, mate = pos + 40;
                std::vector<std::pair<int, char>> first, second;
                // Pairs 0, 3, 6 and 9 carry the alternates, so both start positions are among
                // them. Subtracting each mate's own start puts the change at the same reference
                // position.
                if (i % 3 == 0) {
                    first = {{250 - pos, altAt(250)}, {300 - pos, altAt(300)}};
                    second = {{250 - mate, altAt(250)}, {300 - mate, altAt(300)}};
                }
                const std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
                reads.push_back({name, 99, pos, "120M", seqAt(pos, 120, first), 'I', 60, "t", mate, 160});
                reads.push_back({name, 147, mate, "120M", seqAt(mate, 120, second), 'I', 60, "t", pos, -160});
                reads.push_back({"n" + name, 0, pos + 5, "150M", seqAt(pos + 5, 150), 'I', 60, "n"});
            }
        }
        TearDown();
        inputs.clear();
        run(reads, {"--call_stats_out", dir / "cs.txt"});
        // If the screens had closed this locus, the later stages would have little to do and the
        // comparison would prove nothing.
        EXPECT_EQ(status(250), 0) << copies;
        // run has already executed the step once. This second pass lets the buffers reach their
        // final size, and only the third is measured.
        engine->exec(0, kLength);  // warm
        const long before = testutil::allocationCount();
        engine->exec(0, kLength);
        return testutil::allocationCount() - before;
    };
    const long few = allocations(1), many = allocations(3);
    EXPECT_EQ(many, few) << "a warm step allocated " << few << " times with 36 reads, " << many << " with 108";
}
#endif

TEST_F(TNsnvEngineTest, SuspectReadsAndIndelMarks) {
    auto twoMismatches = [&](char q1, char q2) {
        // The read is 50 bases long with quality 40, except at offsets 10 and 20, where the two mm
        // reads have their mismatches.
        std::string quals(50, 'I');
        quals[10] = q1;
        quals[20] = q2;
        return quals;
    };
    std::vector<SamRead> reads = {
        {"clip40", 0, 100, "40S60M", std::string(40, 'A') + seqAt(100, 60), 'I'},
        {"clip20", 0, 100, "20S80M", std::string(20, 'A') + seqAt(100, 80), 'I'},
        {"mm100", 0, 200, "50M", seqAt(200, 50, {{10, altAt(210)}, {20, altAt(220)}}), 'I', 60, "t", -1, 0,
         twoMismatches('S', 'S')},
        {"mm101", 0, 200, "50M", seqAt(200, 50, {{10, altAt(210)}, {20, altAt(220)}}), 'I', 60, "t", -1, 0,
         twoMismatches('S', 'T')},
        {"ins", 0, 300, "10M1I10M", seqAt(300, 10) + "A" + seqAt(310, 10), 'I'},
        {"del", 0, 400, "10M2D10M", seqAt(400, 10) + seqAt(412, 10), 'I'},
    };
    run(reads);
    std::list<Read*> fetched;
    // The fetched reads belong to the cache and have to stay out until giveBack at the end, as the
    // map holds pointers to them.
    cache->fetch(0, kLength, 0, fetched);
    std::map<std::string, const Read*> byName;
    for (const Read* r : fetched) byName[r->name] = r;
    // 40 clipped bases of 100 make a read suspect, 20 do not. For mismatches the sum of their
    // qualities decides: S is 50 and T is 51, so 50 + 50 = 100 still passes and 50 + 51 = 101 does
    // not.
    EXPECT_TRUE(engine->isSuspectRead(*byName.at("clip40")));
    EXPECT_FALSE(engine->isSuspectRead(*byName.at("clip20")));
    EXPECT_FALSE(engine->isSuspectRead(*byName.at("mm100")));
    EXPECT_TRUE(engine->isSuspectRead(*byName.at("mm101")));

    std::vector<uint32_t> refPos, deletedLoci;
    std::vector<uint8_t> marks;
    TNsnv::Engine::getIndelProximity(*byName.at("ins"), refPos, marks, deletedLoci);
    // One mark for each read base: the inserted base is index 10, and the mark 1 reaches five
    // bases to either side, 5..15.
    EXPECT_EQ(marks, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(refPos[9], 309u);
    // The inserted base has no reference position and gets the highest 32-bit value; its
    // neighbours, 309 and 310, are adjacent on the reference.
    EXPECT_EQ(refPos[10], 0xffffffffu);
    EXPECT_EQ(refPos[11], 310u);
    EXPECT_TRUE(deletedLoci.empty());
    // The vectors still hold the results of the insertion read, so this call also shows that old
    // contents are dropped: the 21 entries become 20.
    TNsnv::Engine::getIndelProximity(*byName.at("del"), refPos, marks, deletedLoci);
    // The deletion lies between read bases 9 and 10. The mark 2 covers 5..9 before it and 10..15
    // after it, so it reaches one base further behind than in front.
    EXPECT_EQ(marks, (std::vector<uint8_t>{0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0}));
    EXPECT_EQ(refPos[10], 412u);
    // Reference bases 410 and 411 have no read base to carry a mark, so they are returned
    // separately.
    EXPECT_EQ(deletedLoci, (std::vector<uint32_t>{410, 411}));
    cache->giveBack(fetched);
}

namespace {

// Single reads of 100 bases over 300, starting at 205..299 and alternating
// strands, with the given base at 300.
void readsOver300(std::vector<SamRead>& out, const std::string& ref, const char* prefix, int count, char base, char qual,
                  const char* rg, int mapq = 60) {
    for (int i = 0; i < count; ++i) {
        // 37 and 95 have no common factor, so the first 95 reads all start at different places.
        // Starts of 205..299 put position 300 at offsets 95 down to 1, so each read covers it and
        // the alternates are not stacked at one read offset.
        const int start = 205 + (i * 37) % 95;
        std::string seq = ref.substr(size_t(start), 100);
        // A base of 0 leaves the reference letter in place.
        if (base) seq[size_t(300 - start)] = base;
        out.push_back({prefix + std::to_string(i), i % 2 ? 16 : 0, start, "100M", seq, qual, mapq, rg});
    }
}

std::vector<std::string> tabFields(const std::string& line) {
    std::vector<std::string> f;
    size_t from = 0;
    // Empty fields are kept, so column numbers hold even when a field such as the rejection
    // reasons is blank.
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) f.push_back(line.substr(from, tab - from));
    f.push_back(line.substr(from));
    return f;
}

}  // namespace

// The call-statistics lines the step wrote, by 0-based position, as fields.
class TNsnvCallTest : public TNsnvEngineTest {
protected:
    std::map<int, std::vector<std::vector<std::string>>> callLines() {
        // The engine still has the file open, so lines left in its buffer would be missing when
        // the file is read by path.
        fflush(engine->files[TNsnv::kCallStats]);
        std::map<int, std::vector<std::vector<std::string>>> m;
        for (const std::string& l : testutil::lines(testutil::readFile(engine->tempPaths[TNsnv::kCallStats]))) {
            const std::vector<std::string> f = tabFields(l);
            // Lines without 51 fields, or whose first field is not the contig, are passed over.
            // Positions in the file are 1-based. One position can have several lines when every
            // allele is written.
            if (f.size() == 51 && f[0] == "c1") m[std::stoi(f[1]) - 1].push_back(f);
        }
        return m;
    }
    char other(char a, char b) const {
        for (char c : std::string("ACGT"))
            if (c != a && c != b) return c;
        return 'N';
    }
};

// At 300 each case has 20 reference reads in the tumour and 20 in the normal, plus the alternates
// of its row. The alternates' quality characters ? . and / stand for 30, 13 and 14, so the second
// and third rows lie on either side of the quality cut.
TEST_F(TNsnvCallTest, SomaticTestCases) {
    const char r = ref[300], a = altAt(300), b = other(r, a);
    // 0-based column numbers in a call-statistics line; the judgement, 50, is the last of the 51.
    enum { kRef = 25, kAlt = 26, kNref = 37, kNalt = 38, kReasons = 49, kJudgement = 50 };
    struct Case {
        const char* what;
        int alt, alt2, normalAlt;
        char altQual;
        std::vector<std::string> args;
        size_t lines;  // at 300
        const char* reasons;
    } cases[] = {
        {"clean call", 10, 0, 0, '?', {}, 1, ""},
        {"alternate quality 13 only", 10, 0, 0, '.', {}, 0, ""},
        {"alternate quality 14", 10, 0, 0, '/', {}, 1, ""},
        {"alternate in the normal", 10, 0, 5, '?', {}, 1, "normal_lod,alt_allele_in_normal"},
        {"alternate in the normal, only pass", 10, 0, 5, '?', {"--out_only_pass"}, 0, ""},
        {"two alternates", 10, 10, 0, '?', {}, 1, "triallelic_site"},
        {"two alternates, every allele", 10, 10, 0, '?', {"--out_all_allele"}, 2, ""},
        {"no alternate, every locus", 0, 0, 0, '?', {"--out_all_locus"}, 1,
         "fstar_tumor_lod,possible_contamination,poor_mapping_region_alternate_allele_mapq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        inputs.clear();
        std::vector<SamRead> reads;
        readsOver300(reads, ref, "r", 20, 0, '?', "t");
        readsOver300(reads, ref, "a", c.alt, a, c.altQual, "t");
        readsOver300(reads, ref, "b", c.alt2, b, c.altQual, "t");
        readsOver300(reads, ref, "n", 20, 0, '?', "n");
        readsOver300(reads, ref, "m", c.normalAlt, a, '?', "n");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--call_stats_out", dir / "cs.txt"});
        run(reads, args);
        const auto lines = callLines();
        const size_t n = lines.count(300) ? lines.at(300).size() : 0;
        // Has to stop the test here, as the checks below index the first line.
        ASSERT_EQ(n, c.lines);
        if (!n) continue;
        const std::vector<std::string>& f = lines.at(300)[0];
        EXPECT_EQ(f[kReasons], c.reasons);
        // The judgement must agree with the reasons: KEEP goes with an empty reason field, REJECT
        // with any reason.
        EXPECT_EQ(f[kJudgement], *c.reasons ? "REJECT" : "KEEP");
        EXPECT_EQ(f[kRef], "20");
        EXPECT_EQ(f[kNref], "20");
        EXPECT_EQ(f[kNalt], std::to_string(c.normalAlt));
        if (c.alt) {
            // With two lines at the position, the first is expected to be for allele a, the base
            // altAt gives.
            EXPECT_EQ(f[4], std::string(1, a));
            EXPECT_EQ(f[kAlt], "10");
        }
        if (!c.alt) {
            // 0/0 at a base without reads: fraction 0, no position statistics.
            for (const auto& l : lines)
                for (const auto& g : l.second)
                    for (const std::string& v : g) EXPECT_EQ(v.find("nan"), std::string::npos) << l.first;
            // Without alternate reads there is nothing to average: the fraction is printed as
            // zero, the position statistic as n/a, and the clustering filter must not fire on the
            // missing value.
            EXPECT_EQ(f[21], "0.000000");
            EXPECT_EQ(f[44], "n/a");
            EXPECT_EQ(f[kReasons].find("clustered_read_position"), std::string::npos);
        }
    }
}

// The contamination pass counts only the best alternate reads that a
// contaminant could bring (2 of 100 at 0.02) as alternate; a fraction below
// the floor gets a model of its own.
TEST_F(TNsnvCallTest, ContaminationPass) {
    const char r = ref[300], a = altAt(300);
    const int ri = int(std::string("ACGT").find(r)), ai = int(std::string("ACGT").find(a));
    struct Case {
        int refReads, altReads;
        // 10 of 100 is a fraction of 0.1, so the stage's own model at 0.02 applies. 1 of 100 is
        // 0.01, below 0.02, so the expected value comes from a model built for 0.01.
        double fraction;
    } cases[] = {{90, 10, 0.02}, {99, 1, 0.01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.altReads);
        TearDown();
        inputs.clear();
        std::vector<SamRead> reads;
        readsOver300(reads, ref, "r", c.refReads, 0, '?', "t");
        // Each alternate read gets its own quality, 40, 39 and so on down to 31, so it is clear
        // which two are the best. Reads made one at a time all start at 205.
        for (int i = 0; i < c.altReads; ++i) readsOver300(reads, ref, ("a" + std::to_string(i)).c_str(), 1, a, char('I' - i), "t");
        readsOver300(reads, ref, "n", 20, 0, '?', "n");
        // With both screens at 0 a single alternate in 100 gets as far as a written line.
        run(reads, {"--call_stats_out", dir / "cs.txt", "--min_init_tumor_lod", "0", "--min_tumor_allele_frac", "0"});
        const auto lines = callLines();
        ASSERT_EQ(lines.count(300), 1u);
        double gl[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        const VarAlleleDiploidModel fresh(c.fraction, 0);
        const DiploidLikelihoodModel& model =
            c.fraction < 0.02 ? static_cast<const DiploidLikelihoodModel&>(fresh) : engine->stage->diploidContamination;
        // Only the reads of quality 40 and 39 enter as alternates; the rest are added as reference
        // bases with their own quality.
        for (int i = 0; i < c.altReads; ++i) model.accumulate(ri, i < 2 ? ai : ri, 40 - i, gl);
        for (int i = 0; i < c.refReads; ++i) model.accumulate(ri, ri, 30, gl);
        // Index of an unordered base pair in a triangular table of 10 genotypes: bases 1 and 3
        // give 3 * 4 / 2 + 1 = 7 in either order, and 3 with 3 gives the last, 9.
        auto index = [](int x, int y) { return x > y ? x * (x + 1) / 2 + y : y * (y + 1) / 2 + x; };
        // The expected value is the heterozygous likelihood less the homozygous reference one. The
        // tolerance allows for rounding in the text it is parsed from.
        EXPECT_NEAR(std::stod(lines.at(300)[0][23]), gl[index(ri, ai)] - gl[index(ri, ri)], 2e-6);
    }
}

// Pileup elements: a deletion, marks near an insertion, a suspect read and
// mapping quality 0; and the later of two dbSNP records at one position.
TEST_F(TNsnvCallTest, PileupElements) {
    std::vector<SamRead> reads = {
        {"del", 0, 280, "20M1D30M", seqAt(280, 20) + seqAt(301, 30), 'I'},
        {"ins5", 0, 295, "10M1I10M", seqAt(295, 10) + "A" + seqAt(305, 10), 'I'},  // 300 is 5 bases before
        {"ins6", 0, 295, "11M1I10M", seqAt(295, 11) + "A" + seqAt(306, 10), 'I'},  // 300 is 6 bases before
        {"clip", 0, 300, "40S60M", std::string(40, 'A') + seqAt(300, 60), 'I'},
        {"mapq0", 16, 290, "20M", seqAt(290, 20), 'I', 0},
        {"normal", 0, 290, "20M", seqAt(290, 20), '#', 60, "n"},
    };
    // Both records have POS 301, which is 0-based 300, and differ in ID and ALT, so the stored ID
    // shows which one was kept.
    const std::string dbsnp = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=600>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                              "c1\t301\trs1\tN\tA\t.\t.\t.\nc1\t301\trs2\tN\tC\t.\t.\t.\n";
    testutil::writeFile(dir / "db.vcf", dbsnp);
    testutil::peer("bgzip -f " + dir / "db.vcf && tabix -p vcf " + dir / "db.vcf.gz", true);
    // All tumour reads match the reference or delete it at 300, so out_all_locus is needed to keep
    // the locus open and give it a pileup.
    run(reads, {"--out_all_locus", "--dbsnp", dir / "db.vcf.gz"});
    EXPECT_STREQ(at(300).dbsnp_id, "rs2");
    std::list<Read*> fetched;
    cache->fetch(0, kLength, 0x704, fetched);
    // Builds the pileups again from reads the test holds itself. The elements point to these
    // reads, so giveBack has to wait until the last check.
    engine->buildPileups(std::vector<const Read*>(fetched.begin(), fetched.end()));
    const auto& tumor = engine->tumorPileups.at(size_t(engine->stage2Prefix[300]));
    const auto& normal = engine->normalPileups.at(size_t(engine->stage2Prefix[300]));
    std::map<std::string, PileupElement> byName;
    for (const PileupElement& e : tumor) byName[e.read->name] = e;
    ASSERT_EQ(byName.size(), 5u);
    typedef PileupElement PE;
    // The exact comparison shows that Base and QualOk are both missing for a deletion. Its quality
    // of 60 is not that of the read's bases, which is 40, and gives an error of 10^(-60/10) =
    // 1e-6.
    EXPECT_EQ(byName["del"].flags, PE::Tumor | PE::Forward | PE::MapqOk | PE::CleanRead);
    EXPECT_EQ(byName["del"].qual, 60);
    EXPECT_DOUBLE_EQ(byName["del"].errorProb, 1e-6);
    // The insertion follows read base 9 in ins5 and read base 10 in ins6, while 300 is read base 5
    // in both. A distance of 5 is still near, 6 is not.
    EXPECT_TRUE(byName["ins5"].flags & PE::NearInsertion);
    EXPECT_FALSE(byName["ins6"].flags & PE::NearInsertion);
    EXPECT_EQ(byName["clip"].flags & PE::CleanRead, 0u);
    // Only MapqOk is missing: mapping quality 0 leaves the base quality of 40 as it is, with an
    // error of 1e-4.
    EXPECT_EQ(byName["mapq0"].flags, PE::Tumor | PE::Reverse | PE::CleanRead | PE::QualOk | PE::Base);
    EXPECT_DOUBLE_EQ(byName["mapq0"].errorProb, 1e-4);
    ASSERT_EQ(normal.size(), 1u);
    // Quality 2 is below the cut; a normal read is never marked.
    EXPECT_EQ(normal[0].flags, PE::Forward | PE::MapqOk | PE::CleanRead | PE::Base);
    cache->giveBack(fetched);
}
