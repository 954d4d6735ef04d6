// Score-info records of one range: which reads get one (far-mate rule,
// flag masks, the range, the reduce filter) and what the line holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/ScoreInfoCollector.h"
#include "base/thread_coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamTestUtil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/VcfLineRecordHelper.h"

using readstest::RecSpec;
using readstest::makeRead;

namespace {

class ScoreInfoCollector : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testutil::TempDir("scoreinfo");
        const std::string sam = "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n";
        ASSERT_TRUE(bamtest::samToBam(sam, dir_->file("h.bam"), false));
        bam_.reset(BAMHandle::create(dir_->file("h.bam").c_str(), nullptr, 0));
        header_.reset(new ReadFileHeader({bam_.get()}, nullptr, 0));
    }
    static void TearDownTestSuite() {
        header_.reset();
        bam_.reset();
        delete dir_;
    }

    struct In {
        std::string name;
        int flag;
        int pos;
        std::string cigar;
        int mtid;  // -1: no mate contig
        int mpos;
        int tid = 0;
    };

    // The record lines (sorted) the reads give for [start, end).
    std::vector<std::string> collect(const std::vector<In>& in, int start, int end, int fixmate, int reduce,
                                     int thr = 600, uint32_t mask = 0x20B04) {
        std::vector<std::unique_ptr<BAMRead>> owned;
        std::list<Read*> reads;
        for (const In& i : in) {
            RecSpec s;
            s.name = i.name;
            s.flag = i.flag;
            s.tid = i.tid;
            s.pos = i.pos;
            s.cigar = i.cigar;
            s.mtid = i.mtid;
            s.mpos = i.mpos;
            s.qual.clear();
            owned.push_back(makeRead(s));
            owned.back()->contigs = &header_->getContigs();
            reads.push_back(owned.back().get());
        }
        DedupParams p;
        p.pair_start_dist_thr = thr;
        p.clip = 1;
        p.score_info_reduce = reduce;
        testutil::TempDir t("scoreparts");
        VcfLineRecordHelper out("LocusCollector", "score.txt", t.path.c_str(), 1 << 20);
        ScoreInfoScratch scratch;
        // The sink is asked for once, with the first record: asking makes the
        // run's temporary directory.
        int asked = 0;
        collectScoreInfo(*header_, nullptr, start, end, reads, mask, {0}, p,
                         [&]() -> VcfLineRecordHelper& { return ++asked, out; }, fixmate, scratch);
        out.close();
        std::vector<std::string> lines;
        for (const auto& kv : out.parts())
            for (const std::string& l : testutil::lines(testutil::readFile(kv.first))) lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines.empty() ? 0 : 1, asked);
        return lines;
    }

    static testutil::TempDir* dir_;
    static std::unique_ptr<BAMHandle> bam_;
    static std::unique_ptr<ReadFileHeader> header_;
};

testutil::TempDir* ScoreInfoCollector::dir_ = nullptr;
std::unique_ptr<BAMHandle> ScoreInfoCollector::bam_;
std::unique_ptr<ReadFileHeader> ScoreInfoCollector::header_;

// Quality 30 on every base: the score is 30 times the query length. The flag
// is the extended one (a mate on another contig sets the bad-mate status).
TEST_F(ScoreInfoCollector, RecordFields) {
    auto lines = collect({{"near", 0x63, 4000, "10M", 0, 4100},
                          {"x;y", 0x41, 5000, "20M", 1, 9999},        // mate on chr2 right at 9999
                          {"clip", 0x61, 5003, "5S10M", 0, 8000},     // forward: 5003 - 5
                          {"rev", 0x51, 5090, "10M10S", 0, 1000}},    // reverse: end 5100 - 1 + 10
                         0, 100000, 1, 1);
    EXPECT_EQ((std::vector<std::string>{
                  "chr1\t1001\t*\t*\t*\t*\t*\t5109;600;81;4;10M10S;rev",
                  "chr1\t8001\t*\t*\t*\t*\t*\t4998;450;97;3;5S10M;clip",
                  "chr2\t10000\t*\t*\t*\t*\t*\t5000;600;65601;2;20M;x;y",
              }),
              lines);
    // A record is filed under the mate even when both positions are equal.
    lines = collect({{"same", 0x41, 700, "10M", 1, 700}}, 0, 100000, 1, 1);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].rfind("chr2\t701\t", 0)) << lines[0];
}

TEST_F(ScoreInfoCollector, WhichReadsQualify) {
    struct Case {
        const char* what;
        In read;
        int start, end, fixmate, reduce, thr;
        uint32_t mask;
        bool recorded;
    } cases[] = {
        {"599 bases away", {"a", 0x41, 1000, "10M", 0, 1599}, 0, 100000, 1, 1, 600, 0x20900, false},
        {"600 bases away", {"a", 0x41, 1000, "10M", 0, 1600}, 0, 100000, 1, 1, 600, 0x20900, true},
        {"600 behind", {"a", 0x41, 1600, "10M", 0, 1000}, 0, 100000, 1, 1, 600, 0x20900, true},
        {"lower threshold", {"a", 0x41, 1000, "10M", 0, 1300}, 0, 100000, 1, 1, 300, 0x20900, true},
        {"at end: next range", {"a", 0x41, 2000, "10M", 1, 5}, 1000, 2000, 1, 1, 600, 0x20900, false},
        {"last position", {"a", 0x41, 1999, "10M", 1, 5}, 1000, 2000, 1, 1, 600, 0x20900, true},
        {"before start", {"a", 0x41, 999, "10M", 1, 5}, 1000, 2000, 1, 1, 600, 0x20900, false},
        {"unpaired", {"a", 0x40, 1000, "10M", 1, 5}, 0, 100000, 1, 1, 600, 0x20900, false},
        {"no mate contig", {"a", 0x49, 1000, "10M", -1, -1}, 0, 100000, 1, 1, 600, 0x20900, false},
        {"secondary", {"a", 0x141, 1000, "10M", 1, 5}, 0, 100000, 1, 1, 600, 0x20900, false},
        {"supplementary", {"a", 0x841, 1000, "10M", 1, 5}, 0, 100000, 1, 1, 600, 0x20900, false},
        {"QC-failed, no fixmate", {"a", 0x241, 1000, "10M", 1, 5}, 0, 100000, 0, 0, 600, 0x20B04, false},
        {"QC-failed, fixmate", {"a", 0x241, 1000, "10M", 1, 5}, 0, 100000, 1, 1, 600, 0x20900, true},
        {"unmapped, fixmate", {"a", 0x45, 1000, "", 1, 5}, 0, 100000, 1, 1, 600, 0x20900, true},
        {"unmapped, no fixmate", {"a", 0x45, 1000, "", 1, 5}, 0, 100000, 0, 0, 600, 0x20B04, false},
    };
    for (const Case& c : cases) {
        auto lines = collect({c.read}, c.start, c.end, c.fixmate, c.reduce, c.thr, c.mask);
        EXPECT_EQ(c.recorded ? 1u : 0u, lines.size()) << c.what;
    }
}

TEST_F(ScoreInfoCollector, ReduceFilter) {
    // Far reads "a" and "b" share pos5, orientation and mate contig; "c" is
    // alone at its pos5.
    const In a{"a", 0x41, 1000, "10M", 1, 50}, b{"b", 0x41, 1000, "10M", 1, 70}, c{"c", 0x41, 1003, "10M", 1, 90};
    struct Case {
        const char* what;
        std::vector<In> reads;
        int start, end, fixmate, reduce;
        std::vector<std::string> names;
    } cases[] = {
        {"pairs kept, single dropped", {a, b, c}, 0, 100000, 0, 1, {"a", "b"}},
        {"reduce off", {a, b, c}, 0, 100000, 0, 0, {"a", "b", "c"}},
        {"fixmate turns it off", {c}, 0, 100000, 1, 1, {"c"}},
        {"an only read", {c}, 0, 100000, 0, 1, {}},
        // A near-mate neighbour with the same key keeps the far read.
        {"near neighbour", {{"n", 0x41, 1003, "10M", 0, 1100}, {"c", 0x41, 1003, "10M", 0, 50000}}, 0, 100000, 0, 1,
         {"c"}},
        // A neighbour on the same contig as its mate has another mate contig key.
        {"other mate contig", {{"n", 0x41, 1003, "10M", 0, 1100}, c}, 0, 100000, 0, 1, {}},
        {"other orientation", {{"n", 0x61, 1003, "10M", 1, 1100}, c}, 0, 100000, 0, 1, {}},
        // Neighbours outside the range still count.
        {"neighbour outside the range", {c, {"n", 0x41, 1005, "2S10M", 1, 10}}, 1003, 1004, 0, 1, {"c"}},
    };
    for (const Case& k : cases) {
        auto lines = collect(k.reads, k.start, k.end, k.fixmate, k.reduce);
        std::vector<std::string> names;
        for (const std::string& l : lines) names.push_back(l.substr(l.rfind(';') + 1));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(k.names, names) << k.what;
    }
}

// The step's pairs in PairInfoCmp() order, through keys: names that share
// their first 8 bytes, end inside them, are prefixes of others or hold bytes
// over 127; negative libraries, positions and mate contigs; ties on every
// position; pairs without a first read. Pairs that compare equal may come
// in any order, so the fields are compared position by position.
TEST(StepPairOrder, EqualsThePairComparator) {
    const std::vector<std::string> names = {"",          "a",         "ab",        "abcdefg",  "abcdefgh",
                                            "abcdefghi", "abcdefgh0", "abcdefgg",  "\xff\x01", "\x80",
                                            "m12_1",     "m12_10",    "m12_2",     "zz"};
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::mt19937 rng(11);
    auto pick = [&rng](std::initializer_list<int> v) { return *(v.begin() + rng() % v.size()); };
    std::vector<PairInfo> pairs;
    for (int i = 0; i < 3000; ++i) {
        RecSpec r;
        r.name = names[rng() % names.size()];
        r.pos = pick({5, 6, 1000});
        r.mpos = pick({7, 8});
        reads.push_back(readstest::makeRead(r));
        PairInfo p;
        p.library = pick({-2, 0, 1});
        p.pos1 = pick({-5, 3, 3, 40});
        p.pos2 = pick({-1, 90, 90});
        p.mateContig = pick({-1, 0, 2});
        p.orientation = (uint8_t)pick({1, 2});
        p.mappedBits = (uint8_t)pick({1, 3});
        p.strandBits = (uint8_t)pick({0, 0x40});
        (rng() % 8 ? p.first : p.second) = reads.back().get();
        pairs.push_back(p);
    }
    auto fields = [](const PairInfo& p) {
        const Read* r = p.first ? p.first : p.second;
        return std::make_tuple(p.library, p.pos1, p.orientationWord(), p.mateContig, p.pos2,
                               p.first ? (int64_t)p.first->pos : -(int64_t)p.second->mpos, std::string(r->name));
    };
    std::vector<PairInfo> want = pairs;
    std::sort(want.begin(), want.end(), PairInfoCmp());
    struct Pool {
        thread_coop pool;
        Pool() { pool.start(2); }
        ~Pool() { pool.stop(); }  // also when an assertion ends the test
    } threads;
    for (thread_coop* on : {(thread_coop*)nullptr, &threads.pool}) {
        SCOPED_TRACE(on ? "pool" : "serial");
        std::vector<PairInfo> got = pairs;
        sortStepPairs(on, got);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(fields(got[i]), fields(want[i])) << i;
    }
    // A pair with a score leaves the keys for the comparator itself.
    std::vector<PairInfo> scored = pairs;
    scored[17].score = 5;
    std::vector<PairInfo> scoredWant = scored;
    std::sort(scoredWant.begin(), scoredWant.end(), PairInfoCmp());
    sortStepPairs(nullptr, scored);
    for (size_t i = 0; i < scored.size(); ++i) {
        ASSERT_EQ(fields(scored[i]), fields(scoredWant[i])) << i;
        ASSERT_EQ(scored[i].score, scoredWant[i].score) << i;
    }
}

} // namespace
