// Consensus of single-read UMI groups with duplex models (the strand split,
// the names, the group-size tag and the duplex histogram), and the soft-clip
// polishing of consensus records against the step's reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/Algo.h"
#include "algo/umi/UmiCallerTestUtil.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiTestUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadsTestUtil.h"

namespace {

using umitest::tagOf;

// Default bases of the test reads, 38 long. The expected log text below contains 38M, so changing
// the length breaks it.
const std::string kSeq = "ACGTTGCAAGCTTCGATCGGATCCATGCAAGTCCGATA";

// A context with simplex and duplex models loaded from model files, grouping
// UMIs exactly, strand digits read off the tags.
struct DuplexFixture {
    callertest::Models models;
    std::unique_ptr<UmiContext> uc;
    ReadGroup rg{"A", 0};
    // Keeps the reads alive while clusters hold raw pointers to them. It is declared after rg, so
    // the reads are destroyed before the read group they were given.
    std::vector<std::unique_ptr<BAMRead>> owned;
    explicit DuplexFixture(bool duplex = true) {
        // Common path prefix of the model files. The loader is given this prefix, and the copies
        // differ in their suffixes; the duplex files are copies of the same two models, so a
        // simplex and a duplex caller start from equal models.
        const std::string set = models.dir / "set";
        for (const char* s : {".base", ".duplex.base"})
            if (duplex || std::string(s) == ".base") testutil::run("cp '" + (models.dir / "base.model") + "' '" + set + s + "'");
        for (const char* s : {".indel", ".duplex.indel"})
            if (duplex || std::string(s) == ".indel")
                testutil::run("cp '" + (models.dir / "indel.model") + "' '" + set + s + "'");
        // Options are set before the models are loaded. A distance of 0 stands for exact grouping,
        // so AAA can't absorb a nearby tag.
        uc.reset(new UmiContext(nullptr));
        uc->setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
        uc->stageName = "Dedup";
        uc->loadModelFiles(set);
        uc->barcodeModel()->setDual(duplex ? 1 : 0);
    }
    // Builds a fully aligned read at position 100 with its RX tag and hands back a pointer that
    // the fixture owns. A negative mpos leaves the mate fields at their defaults.
    BAMRead* read(const std::string& name, int flag, const std::string& rx, int mpos = -1,
                  const std::string& seq = kSeq) {
        readstest::RecSpec s;
        s.name = name;
        s.flag = flag;
        s.pos = 100;
        s.cigar = std::to_string(seq.size()) + "M";
        s.seq = seq;
        if (mpos >= 0) {
            s.mtid = 0;
            s.mpos = mpos;
        }
        readstest::BamPtr b = readstest::makeRecord(s);
        bam1_aux_append(b.get(), "RX", 'Z', (int)rx.size() + 1, rx.c_str());
        owned.emplace_back(new BAMRead(b.get(), &rg, 0));
        return owned.back().get();
    }
};

// A group member in short form. The digit after the dash in rx is the strand, with 2 standing for
// a strand not told by the tag; mpos -1 means no mate position.
struct Member {
    const char* name;
    int flag;
    const char* rx;
    int mpos;
};

std::string basesOf(const bam1_t* b) { return callertest::basesOf(b); }

// Runs one single-read group per case through consensus and checks the name, the strand counts,
// the duplex histogram and the treatment of the source reads. The name ends in the member that
// sorts first, then -D2 if strand-2 members took part, then -D0 or -D1 if just one strand has
// reads.
TEST(UmiConsensusFinish, DuplexSingleReadGroups) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        const char* name;  // the consensus record's name
        // Reads on strand 0 and on strand 1, after strand-2 members have been assigned to one of
        // them.
        const char* xz;
        // Key 1 or 2 is the number of strands that have reads; with strand-2 members it becomes 31
        // or 32. So a, d and x with tags 0, 1 and 2 give the counts 1,2 and the key 32. A group
        // whose first read is a read 2 told by its tag adds no entry.
        std::map<int, int64_t> histogram;
        bool duplexCounts;  // the duplex caller ran
    } cases[] = {
        {"3 and 2 reads give 3,2",
         {{"a", 0, "AAA-0", -1}, {"b", 0, "AAA-0", -1}, {"c", 0, "AAA-0", -1}, {"d", 0, "AAA-1", -1},
          {"e", 0, "AAA-1", -1}},
         "UMI-AAA-k-a", "3,2", {{2, 1}}, true},
        {"strand 1 only",
         {{"d", 0, "AAA-1", -1}, {"e", 0, "AAA-1", -1}}, "UMI-AAA-k-d-D1", "0,2", {{1, 1}}, false},
        {"strand 0 only",
         {{"a", 0, "AAA-0", -1}}, "UMI-AAA-k-a-D0", "1,0", {{1, 1}}, false},
        // An unpaired read of no told strand goes to strand 1 (no 0x40);
        // single reads never count key 3.
        {"strand-2 member beside both strands",
         {{"a", 0, "AAA-0", -1}, {"d", 0, "AAA-1", -1}, {"x", 0, "AAA-2", -1}},
         "UMI-AAA-k-a-D2", "1,2", {{32, 1}}, true},
        {"strand-2 members only, unpaired",
         {{"x", 0, "AAA-2", -1}, {"y", 0, "AAA-2", -1}}, "UMI-AAA-k-x-D2-D1", "0,2", {{31, 1}}, false},
        // Read 1 with its mate after it is strand 0, before it strand 1.
        {"strand-2 paired reads split by mate order",
         {{"x", 0x41, "AAA-2", 300}, {"y", 0x41, "AAA-2", 50}}, "UMI-AAA-k-x-D2", "1,1", {{32, 1}}, true},
        {"strand-2 read 2 with its mate before it is strand 0",
         {{"x", 0x41, "AAA-2", 300}, {"y", 0x81, "AAA-2", 50}}, "UMI-AAA-k-x-D2-D0", "2,0", {{31, 1}}, false},
        {"first read with 0x80 is not counted",
         {{"v", 0x81, "AAA-0", 300}, {"w", 0x81, "AAA-1", 300}}, "UMI-AAA-k-v", "1,1", {}, true},
    };
    for (const Case& c : cases) {
        // A new fixture for each case, so the statistics start from zero and the histogram can be
        // compared as a whole.
        DuplexFixture f;
        ASSERT_NE(f.uc->duplexCaller(), nullptr);
        SingleReadCluster sc;
        sc.name = "k";
        for (const Member& m : c.members) sc.reads.push_back(f.read(m.name, m.flag, m.rx, m.mpos));
        std::reverse(sc.reads.begin(), sc.reads.end());  // the group orders them by name
        SingleReadClusterArray arr{sc};
        std::set<Read*> readSet;
        PassThroughQueue out;
        f.uc->consensus(PairedReadClusterArray(), arr, 0, 0, 1000, readSet, out, nullptr);
        std::vector<std::string> consensus;
        size_t sources = 0;
        // The queue holds the consensus record and the source reads, told apart by the UMI-
        // prefix. The test frees each record after checking it.
        for (auto& e : out) {
            const bam1_t* b = e.first;
            const std::string name = bam1_qname(b);
            if (name.compare(0, 4, "UMI-") == 0) {
                consensus.push_back(name + " " + tagOf(b, "XZ") + " " + tagOf(b, "MI"));
                EXPECT_EQ(b->core.flag & 0x400, 0) << c.what;
                // Every member agrees, so every strand and the duplex call do.
                EXPECT_EQ(basesOf(b), kSeq) << c.what;
                EXPECT_EQ(tagOf(b, "MD"), "-") << c.what;
            } else {
                // Source reads are passed on but flagged as duplicates, while the consensus record
                // must not carry that flag.
                EXPECT_TRUE(b->core.flag & 0x400) << c.what << " " << name;
                EXPECT_EQ(tagOf(b, "MI"), "AAA-k") << c.what;
                ++sources;
            }
            bam1_destroy(e.first);
        }
        EXPECT_EQ(consensus, std::vector<std::string>{std::string(c.name) + " " + c.xz + " AAA-k"}) << c.what;
        EXPECT_EQ(sources, c.members.size()) << c.what;
        EXPECT_EQ(f.uc->stats.duplex, c.histogram) << c.what;
        // The duplex caller has observations exactly in the cases where both strands have reads; a
        // count of zero on either side means the simplex result is used alone.
        EXPECT_EQ(f.uc->stats.duplexNobs > 0, c.duplexCounts) << c.what;
    }
}

// Strands that disagree at one base: the duplex record agrees with both
// elsewhere and gives the disputed base a lower quality than its neighbours.
TEST(UmiConsensusFinish, DuplexSingleRecordWeighsBothStrands) {
    std::string other = kSeq;
    // Base 10 of kSeq is C, so the three strand-0 reads say A there and the two strand-1 reads say
    // C.
    other[10] = other[10] == 'A' ? 'C' : 'A';
    DuplexFixture f;
    SingleReadCluster sc;
    sc.name = "k";
    for (const char* n : {"a", "b", "c"}) sc.reads.push_back(f.read(n, 0, "AAA-0", -1, other));
    sc.reads.push_back(f.read("d", 0, "AAA-1"));
    sc.reads.push_back(f.read("e", 0, "AAA-1"));
    SingleReadClusterArray arr{sc};
    std::set<Read*> readSet;
    PassThroughQueue out;
    // With rmdup set the source reads are not written, so the queue holds the consensus record
    // alone.
    f.uc->rmdup = 1;
    f.uc->consensus(PairedReadClusterArray(), arr, 0, 0, 1000, readSet, out, nullptr);
    ASSERT_EQ(out.size(), 1u);
    const bam1_t* b = out[0].first;
    EXPECT_EQ(std::string(bam1_qname(b)), "UMI-AAA-k-a");
    const std::string bases = basesOf(b);
    // Off the disputed base the strands agree and the quality is high.
    for (size_t i = 0; i < kSeq.size(); ++i)
        if (i != 10) EXPECT_EQ(bases[i], kSeq[i]) << i;
    const uint8_t* q = bam1_qual(b);
    // Base 9 has the same reads behind it and no dispute, which makes it a fair yardstick. Which
    // base is called at 10 is left open by this test.
    EXPECT_LT(q[10], q[9]) << "the disputed base is not called with the agreeing bases' quality";
    bam1_destroy(out[0].first);
}

// Without duplex models every member of the group goes into one simplex
// consensus, the tag its size.
TEST(UmiConsensusFinish, SimplexSingleReadGroupUnchangedWithoutDuplexModels) {
    DuplexFixture f(false);
    ASSERT_EQ(f.uc->duplexCaller(), nullptr);
    SingleReadCluster sc;
    sc.name = "k";
    // Added in reverse order; the log expected below lists a, b, c and so shows that the group was
    // sorted by name.
    for (const char* n : {"c", "b", "a"}) sc.reads.push_back(f.read(n, 0, "AAA"));
    SingleReadClusterArray arr{sc};
    std::set<Read*> readSet;
    PassThroughQueue out;
    f.uc->rmdup = 1;
    // At this level the cluster is written to stderr, so it has to be set before the capture
    // starts.
    f.uc->debug = 21;
    testing::internal::CaptureStderr();
    f.uc->consensus(PairedReadClusterArray(), arr, 0, 0, 1000, readSet, out, nullptr);
    // Unpaired: no record line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cluster UMI-AAA-k 0 (3):\na\t100\t0\t38M\nb\t100\t0\t38M\nc\t100\t0\t38M\n\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(bam1_qname(out[0].first)), "UMI-AAA-k-a");
    // A single number here, in contrast to the pair of strand counts that a duplex group gets.
    EXPECT_EQ(tagOf(out[0].first, "XZ"), "3");
    EXPECT_TRUE(f.uc->stats.duplex.empty());
    f.uc->debug = 0;
    bam1_destroy(out[0].first);
}

// Overlapping mates merge into one record; with output_overlapped_pairs the
// record is written again in the other strand and the two form a pair.
TEST(UmiConsensusFinish, MergedPairRecordAloneOrMirrored) {
    // A fixed seed gives the same molecule on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::string mol;
    for (int i = 0; i < 60; ++i) mol += "ACGT"[rng() % 4];
    // The first pass expects one merged record, the second the mirrored pair made from it.
    for (int mirrored = 0; mirrored < 2; ++mirrored) {
        DuplexFixture f(false);
        f.uc->simplex.output_overlapped_pairs = mirrored;
        f.uc->rmdup = 1;
        PairedReadCluster pc;
        pc.name = "k";
        for (const char* n : {"b", "a", "c"}) {
            // Builds one mate on contig 0 with the fields a pair needs: mate position, a template
            // length that is negative on the reverse strand, the UMI and the mate's CIGAR. The tag
            // length 4 is three characters and the terminating zero byte.
            auto mate = [&](int flag, int pos, int mpos, const std::string& seq) {
                readstest::RecSpec s;
                s.name = n;
                s.flag = flag;
                s.pos = pos;
                s.cigar = "40M";
                s.seq = seq;
                s.mtid = 0;
                s.mpos = mpos;
                s.isize = flag & 0x10 ? -60 : 60;
                readstest::BamPtr b = readstest::makeRecord(s);
                bam1_aux_append(b.get(), "RX", 'Z', 4, "AAA");
                bam1_aux_append(b.get(), "MC", 'Z', 4, "40M");
                f.owned.emplace_back(new BAMRead(b.get(), &f.rg, 0));
                return f.owned.back().get();
            };
            // Read 1 covers bases 0 to 39 of the molecule and read 2 bases 20 to 59. They share 20
            // bases, so the merged record is 60M at position 100. Flags 0x63 and 0x93 are the 99
            // and 147 in the log.
            BAMRead* r1 = mate(0x63, 100, 120, mol.substr(0, 40));
            BAMRead* r2 = mate(0x93, 120, 100, mol.substr(20));
            pc.pairs.push_back({r1, r2});
        }
        PairedReadClusterArray arr{pc};
        std::set<Read*> readSet;
        PassThroughQueue out;
        f.uc->debug = 11;
        testing::internal::CaptureStderr();
        f.uc->consensus(arr, SingleReadClusterArray(), 0, 0, 1000, readSet, out, nullptr);
        // The members in group order and the records as written.
        const std::string text = testing::internal::GetCapturedStderr();
        // Member lines give name, then position, flag and CIGAR for each mate. The line with the
        // plus sign is the written consensus, with a second set of columns when it was mirrored.
        EXPECT_EQ(text, std::string("cluster UMI-AAA-k 0 (3):\n"
                                    "a\t100\t99\t40M\t120\t147\t40M\n"
                                    "b\t100\t99\t40M\t120\t147\t40M\n"
                                    "c\t100\t99\t40M\t120\t147\t40M\n") +
                            (mirrored ? "+UMI-AAA-k-a\t100\t99\t60M\t100\t147\t60M\n\n"
                                      : "+UMI-AAA-k-a\t100\t0\t60M\n\n"));
        // Outside the emission window the group writes nothing and prints
        // nothing; below debug 11 nothing is printed.
        for (int debug : {11, 1}) {
            f.uc->debug = debug;
            PassThroughQueue none;
            testing::internal::CaptureStderr();
            // At debug 11 the window starts at 500, past the group at 100, so silence comes from
            // the window. At debug 1 the window is the one used before, so silence comes from the
            // level, and records may be written; they are freed below.
            f.uc->consensus(arr, SingleReadClusterArray(), debug == 11 ? 500 : 0, debug == 11 ? 500 : 0,
                            debug == 11 ? 1000 : 1000, readSet, none, nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << debug;
            for (auto& e : none) bam1_destroy(e.first);
        }
        std::vector<bam1_t*> recs;
        for (auto& e : out) recs.push_back(e.first);
        ASSERT_EQ(recs.size(), mirrored ? 2u : 1u);
        for (bam1_t* b : recs) {
            EXPECT_EQ(std::string(bam1_qname(b)), "UMI-AAA-k-a");
            // This holds for both mirrored records, since BAM stores the bases in reference
            // direction whatever the strand flag says.
            EXPECT_EQ(basesOf(b), mol);
            EXPECT_EQ(b->core.pos, 100);
            EXPECT_EQ(tagOf(b, "XZ"), "3");
        }
        if (!mirrored) {
            // The mask covers the paired, proper-pair, mate-unmapped, mate-reverse, read 1, read 2
            // and duplicate bits. A merged record written alone must look like an unpaired read,
            // so the mate contig, template length and MC tag are checked to be cleared as well.
            EXPECT_EQ(recs[0]->core.flag & 0x04eb, 0);
            EXPECT_EQ(recs[0]->core.mtid, -1);
            EXPECT_EQ(recs[0]->core.isize, 0);
            EXPECT_EQ(tagOf(recs[0], "MC"), "-");
        } else {
            // Read 1 and read 2 of the first pair, strands opposite, mates of
            // each other.
            EXPECT_EQ(recs[0]->core.flag & 0xc1, 0x41);
            // The mask 0xc1 takes in the paired bit and both read-number bits, so a record marked
            // as read 1 and read 2 at once would fail.
            EXPECT_EQ(recs[1]->core.flag & 0xc1, 0x81);
            EXPECT_NE(recs[0]->core.flag & 0x10, recs[1]->core.flag & 0x10);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(recs[(size_t)i]->core.mtid, 0);
                EXPECT_EQ(recs[(size_t)i]->core.mpos, 100);
                // The mate-reverse bit of one record has to agree with the reverse bit of the
                // other. The double negation is needed because the two bits have different values,
                // 0x20 and 0x10.
                EXPECT_EQ(!!(recs[(size_t)i]->core.flag & 0x20), !!(recs[(size_t)(1 - i)]->core.flag & 0x10));
                EXPECT_EQ(recs[(size_t)i]->core.flag & 0x400, 0);
            }
            EXPECT_EQ(std::abs(recs[0]->core.isize), 60);
            // Mates have template lengths of opposite sign. Both records cover the same 60 bases,
            // so the size is 60; which one is negative is not fixed here.
            EXPECT_EQ(recs[0]->core.isize, -recs[1]->core.isize);
        }
        for (bam1_t* b : recs) bam1_destroy(b);
        f.uc->debug = 0;
    }
}

// A reference c1 of random bases, fetched over [100, 600) (padded).
struct RefFixture {
    // Declared first so that it is destroyed last, after the FASTA handle opened on a file inside
    // it.
    testutil::TempDir dir{"umipolish"};
    std::string ref;
    std::unique_ptr<FAHandle> fa;
    AlgoContext ctx;
    // The order matters: the FASTA is written, then indexed, then opened. The context gets a plain
    // pointer to the handle, which the fixture keeps alive.
    RefFixture() {
        std::mt19937 rng(5);
        for (int i = 0; i < 800; ++i) ref += "ACGT"[rng() % 4];
        testutil::writeFile(dir / "ref.fa", ">c1\n" + ref + "\n");
        testutil::peer("samtools faidx " + testutil::shellQuote(dir / "ref.fa"), true);
        fa.reset(new FAHandle((dir / "ref.fa").c_str()));
        ctx.reference = fa.get();
        Shard shard;
        shard.contig = "c1";
        ctx.shard = shard;
    }
    // A base other than the reference's at p.
    char other(int p) const { return ref[(size_t)p] == 'A' ? 'C' : 'A'; }
};

// Puts the tested record between two untouched ones and checks names, CIGAR, position and bases
// after polishing. When a clip of 10 at position 210 matches the reference, 10S30M becomes 40M and
// the start moves back to 200; a trailing clip leaves the start where it is.
TEST(UmiConsensusFinish, PolishingMovesClipEdgesAndDropsWhollyClippedRecords) {
    RefFixture r;
    const std::string at200 = r.ref.substr(200, 40);
    std::string mism5 = at200;  // 5 bases after 10 that all differ from the reference
    for (int i = 10; i < 15; ++i) mism5[(size_t)i] = r.other(200 + i);
    std::string clipDiffers = at200;  // a clip that does not match, then matches
    for (int i = 0; i < 10; ++i) clipDiffers[(size_t)i] = r.other(200 + i);
    struct Case {
        const char* what;
        // Value for umi_polish_sc. The rows with 0 repeat an input that changes with 1, to show
        // that the switch alone makes the difference.
        int polish;
        std::string seq;
        const char* cigar;
        int pos;
        const char* cigarOut;  // nullptr: the record is dropped
        // Not looked at when the record is expected to be dropped.
        int posOut;
    } cases[] = {
        {"a clip matching the reference is aligned", 1, at200, "10S30M", 210, "40M", 200},
        {"polish 0 leaves it", 0, at200, "10S30M", 210, "10S30M", 210},
        {"a clip that differs stays", 1, clipDiffers, "10S30M", 210, "10S30M", 210},
        {"aligned bases that all differ are clipped away: dropped", 1, mism5.substr(0, 15), "10S5M", 210, nullptr, 0},
        {"the same with polish 0 is kept", 0, mism5.substr(0, 15), "10S5M", 210, "10S5M", 210},
        {"a wholly clipped record polishing does not change is kept", 1, at200.substr(0, 15), "15S", 215, "15S", 215},
        {"trailing clip matching the reference", 1, at200, "30M10S", 200, "40M", 200},
    };
    for (const Case& c : cases) {
        UmiContext uc(nullptr);
        uc.umi_polish_sc = c.polish;
        // Loads the reference window before polishing. It covers the tested records near 200 and
        // the neighbours at 300.
        uc.fetchRef(r.ctx, 100, 600);
        std::deque<bam1_t*> recs;
        readstest::RecSpec keep;  // an unclipped record before the tested one keeps its place
        keep.name = "first";
        keep.pos = 300;
        keep.cigar = "20M";
        keep.seq = r.ref.substr(300, 20);
        // Ownership passes from the smart pointer to the deque, which holds raw records; those
        // still in it after polishing are freed at the end of the loop.
        recs.push_back(readstest::makeRecord(keep).release());
        readstest::RecSpec s;
        s.name = "tested";
        s.pos = c.pos;
        s.cigar = c.cigar;
        s.seq = c.seq;
        recs.push_back(readstest::makeRecord(s).release());
        // The same record under another name. With a neighbour on each side, removing the middle
        // one also shows that the order of the rest is kept.
        keep.name = "last";
        recs.push_back(readstest::makeRecord(keep).release());
        uc.polishConsensus(recs);
        std::vector<std::string> names;
        for (bam1_t* b : recs) names.push_back(bam1_qname(b));
        if (!c.cigarOut) {
            EXPECT_EQ(names, (std::vector<std::string>{"first", "last"})) << c.what;
        } else {
            // Has to stop the test on failure, because recs[1] is read next and must be the tested
            // record.
            ASSERT_EQ(names, (std::vector<std::string>{"first", "tested", "last"})) << c.what;
            EXPECT_EQ(callertest::cigarOf(recs[1]), c.cigarOut) << c.what;
            EXPECT_EQ(recs[1]->core.pos, c.posOut) << c.what;
            // Polishing may change the CIGAR and the position but has to leave the bases as they
            // were.
            EXPECT_EQ(basesOf(recs[1]), c.seq) << c.what;
        }
        EXPECT_EQ(callertest::cigarOf(recs.front()), "20M") << c.what;
        for (bam1_t* b : recs) bam1_destroy(b);
    }
}

}  // namespace
