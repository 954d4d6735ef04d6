// markDuplicates through a harness that takes each contig as one window with
// the mate records of a LocusCollector file of the same input, against
// picard MarkDuplicates (flags by read and every metrics column), and the
// optical-duplicate rules on small cases.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <climits>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/dedup/DedupTestUtil.h"
#include "algo/Algo.h"
#include "algo/dedup/MarkDuplicates.h"
#include "algo/dedup/MateInfoByVcf.h"
#include "readdata/BAMHandle.h"
#include "readdata/GenomeIndex.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/ReadsTestUtil.h"
#include "base/thread_coop.h"

// Apart from the file-local names of the other files of a unity batch.
namespace markduplicatestest {

namespace {

using testutil::TempDir;
using testutil::readFile;

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kD1 = kData + "/D1/D1.bam";
const std::string kTumor = kData + "/DS1/tumor.bam";
const std::string kNormal = kData + "/DS1/normal.bam";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

using deduptest::ReadKey;
using deduptest::TemplateInfo;
using deduptest::readMetrics;
using deduptest::splitTabs;

struct HarnessResult {
    std::set<ReadKey> dups;
    std::map<std::string, TemplateInfo> templates;  // primary mapped reads by name
    deduptest::MetricsTable metrics;
};

// Every contig one window; far mates from the score-info file.
HarnessResult harness(const std::vector<std::string>& bams, const std::string& scoreInfo, int opticalDist,
                      const std::string& metricsPath, thread_coop* pool) {
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> inputs;
    for (const std::string& b : bams) {
        owned.emplace_back(BAMHandle::create(b.c_str(), nullptr, 1));
        inputs.push_back(owned.back().get());
    }
    std::vector<ReadGroupModifier*> mods;
    ReadCache cache(inputs, mods);
    const ReadFileHeader& header = *cache.getHeader();
    std::vector<int32_t> rgLibrary;
    std::vector<std::string> names;
    std::map<std::string, int32_t> byName;
    buildLibraryIndex(header, rgLibrary, names, byName);
    std::vector<LibraryDupStat> stats(std::max<size_t>(1, names.size()), LibraryDupStat(DS_COUNT, 0));
    std::vector<Histogram> hists(stats.size(), Histogram(1, 1, 1000));
    VCFCache vc(scoreInfo.c_str(), GenomeIndex::Param());
    MateInfoByVcf mates;
    DedupParams params;
    params.pair_start_dist_thr = 600;
    params.clip = 1;
    AlgoContext ctx;
    ctx.readCache = &cache;
    ctx.pool = pool;
    HarnessResult res;
    for (const Contig& c : header.getContigs()) {
        cache.setContig(c.name);
        cache.load(0, Interval::kContigEnd);
        std::list<Read*> reads;
        cache.fetch(0, Interval::kContigEnd, 0, reads);
        vc.setContig(c.name);
        vc.advance(0, Interval::kContigEnd);
        std::vector<const VCFCache::Event*> events;
        vc.fetch(0, Interval::kContigEnd, events);
        mates.load(events, pool);
        std::set<Read*> dups;
        markDuplicates(params, ctx, &mates, 0, 0, INT32_MAX, reads, 0x20B04, dups, rgLibrary,
                       stats, opticalDist, hists, nullptr);
        for (Read* r : dups) res.dups.insert({r->name, (r->flag & 0x80) ? 2 : 1});
        for (Read* r : reads) {
            if (r->flag & 0x904) continue;
            TemplateInfo& t = res.templates[r->name];
            const std::string end = std::string(c.name) + ":" + std::to_string(fivePrimePos(r, 1)) +
                                    ((r->flag & 0x10) ? "-" : "+");
            t.ends = t.ends.empty() ? end : std::min(t.ends, end) + "|" + std::max(t.ends, end);
            t.score += readDupScore(r);
        }
    }
    // Reads without coordinates: the engine's unplaced batches count them.
    std::list<Read*> unplaced;
    while (cache.loadNoCoor(100000) > 0) {
        cache.fetchAll(0, unplaced);
        for (Read* r : unplaced) {
            const size_t lib = r->rg && (size_t)r->rg->index < rgLibrary.size() ? (size_t)rgLibrary[(size_t)r->rg->index] : 0;
            ++stats[lib][DS_READS];
            ++stats[lib][(r->flag & 0x200) ? DS_QCFAIL : (r->flag & 0x900) ? DS_SECONDARY_SUPPLEMENTARY : DS_UNMAPPED];
        }
        cache.giveBack(unplaced);
    }
    DedupMetrics m;
    m.stats = stats;
    m.names = &names;
    m.write(metricsPath, 0, "harness");
    res.metrics = readMetrics(metricsPath);
    return res;
}

void compareWithPicard(const std::vector<std::string>& bams, const std::string& tag, size_t minDups) {
    TempDir t("markdup");
    std::string in;
    for (const std::string& b : bams) in += " -i " + b;
    int st = 0;
    testutil::run("cd " + t.path + " && " + kDriver + " -t 4" + in + " --algo LocusCollector score.txt.gz 2>/dev/null",
                  &st);
    ASSERT_EQ(0, st);
    // The Dedup stage's tests run picard with the same arguments under the
    // same keys: one run serves both.
    auto peerRun = [&](int dist) {
        return deduptest::picardMarkDuplicates(bams, "dedup-" + tag + "-" + std::to_string(dist),
                                               "OPTICAL_DUPLICATE_PIXEL_DISTANCE=" + std::to_string(dist));
    };
    // The 2500-pixel run is made meanwhile (the lookup below then finds it).
    std::thread later([&] { peerRun(2500); });
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{later};
    testutil::Pool pool(4);
    for (int dist : {100, 2500}) {
        const std::string peerDir = peerRun(dist);
        const HarnessResult ours = harness(bams, t / "score.txt.gz", dist, t / "ours.txt", &pool.pool);
        if (dist == 100) {
            // The same without a pool.
            const HarnessResult serial = harness(bams, t / "score.txt.gz", dist, t / "serial.txt", nullptr);
            EXPECT_TRUE(serial.dups == ours.dups) << tag;
            EXPECT_EQ(ours.metrics, serial.metrics) << tag;
        }
        const std::set<ReadKey> theirs = deduptest::flaggedDups(peerDir + "/p.bam");
        EXPECT_GE(theirs.size(), minDups) << tag;
        // Equal scores: the kept pair is the one whose first end starts
        // first, then the earliest in the window; picard keeps another of
        // the tied pairs.
        deduptest::expectPicardDups(ours.dups, theirs, ours.templates, tag + " distance " + std::to_string(dist));
        deduptest::expectPicardMetrics(readMetrics(peerDir + "/p.txt"), ours.metrics,
                                       tag + " distance " + std::to_string(dist));
    }
}

} // namespace

TEST(MarkDuplicatesPicard, D1) { compareWithPicard({kD1}, "D1", 1000); }

TEST(MarkDuplicatesPicard, TumourAndNormalTogether) { compareWithPicard({kTumor, kNormal}, "DS1", 1000); }

namespace {

using readstest::RecSpec;
using readstest::makeRead;

// Reads of one small window (contig 0, no read groups: library 0).
struct Window {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    Read* add(const std::string& name, int flag, int pos, const std::string& cigar, int mtid, int mpos,
              int qual = 30) {
        RecSpec s;
        s.name = name;
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        s.mtid = mtid;
        s.mpos = mpos;
        s.qual.assign(10, (uint8_t)qual);
        owned.push_back(makeRead(s));
        static const std::vector<Contig> contigs = {{"chr1", 0, 100000}, {"chr2", 0, 100000}};
        owned.back()->contigs = &contigs;
        reads.push_back(owned.back().get());
        return owned.back().get();
    }
    struct Out {
        std::set<Read*> dups;
        std::vector<LibraryDupStat> stats{LibraryDupStat(DS_COUNT, 0)};
    };
    Out mark(MateInfoBase* mates = nullptr, int singleEnded = 0, int32_t countStart = 0, int32_t stepStart = 0,
             int32_t stepEnd = 100000, int rna = 0, int coordTol = 0) {
        Out o;
        DedupParams p;
        p.pair_start_dist_thr = 600;
        p.clip = 1;
        p.single_ended = singleEnded;
        p.rna = rna;
        p.coord_tol = coordTol;
        AlgoContext ctx;
        std::vector<Histogram> hists(1, Histogram(1, 1, 1000));
        markDuplicates(p, ctx, mates, countStart, stepStart, stepEnd, reads, 0x20B04, o.dups, {0}, o.stats, 100, hists,
                       nullptr);
        return o;
    }
};

PairInfo opticalRecord(Read* r) {
    PairInfo p;
    p.first = r;
    return p;
}

} // namespace

TEST(MarkDuplicatesCases, OpticalCounting) {
    struct Case {
        std::vector<std::string> names;
        int32_t expected;
    } cases[] = {
        {{"A:1:FC:1:1101:1000:1000", "A:1:FC:1:1101:1050:1100"}, 1},                              // within 100
        {{"A:1:FC:1:1101:1000:1000", "A:1:FC:1:1101:1000:1101"}, 0},                              // 101 apart
        {{"A:1:FC:1:1101:1000:1000", "A:1:FC:1:1101:1090:1000", "A:1:FC:1:1101:1180:1000"}, 2},  // a chain
        {{"A:1:FC:1:1101:1000:1000", "A:1:FC:1:1102:1000:1000"}, 0},                              // other tile
        {{"x:1101:1000:1000", "x:1101:1000:1001"}, 0},  // three colons after the first character
        {{":1101:1000:1000:7", ":1101:1000:1001:7"}, 0},  // the first character's colon does not count
        {{"A:1:FC:1:1101:1000:1000", "A:1:FC:1:1101:x:1000"}, 0},  // no numbers: not a point
    };
    for (const Case& c : cases) {
        Window w;
        std::vector<PairInfo> run;
        for (const std::string& n : c.names) run.push_back(opticalRecord(w.add(n, 0x63, 500, "10M", 0, 700)));
        EXPECT_EQ(c.expected, countOpticalDuplicates(run.data(), run.size(), 0, 0, 100000, 100)) << c.names[0];
        // A group is counted only in the step that holds its first read.
        EXPECT_EQ(0, countOpticalDuplicates(run.data(), run.size(), 501, 501, 100000, 100));
    }
}

TEST(MarkDuplicatesCases, PairsFragmentsAndWindows) {
    // Two identical pairs (equal scores): the one met first in the window is
    // kept. A fragment on the kept pair's forward end is a duplicate with no
    // other fragment there.
    {
        Window w;
        Read* a1 = w.add("a", 0x63, 1000, "10M", 0, 1200);
        Read* b1 = w.add("b", 0x63, 1000, "10M", 0, 1200);
        Read* frag = w.add("f", 0x0, 1000, "10M", -1, -1);
        Read* a2 = w.add("a", 0x93, 1200, "10M", 0, 1000);
        Read* b2 = w.add("b", 0x93, 1200, "10M", 0, 1000);
        auto o = w.mark();
        EXPECT_EQ((std::set<Read*>{b1, b2, frag}), o.dups);
        EXPECT_EQ(5, o.stats[0][DS_READS]);
        EXPECT_EQ(4, o.stats[0][DS_PAIRED]);
        EXPECT_EQ(1, o.stats[0][DS_UNPAIRED]);
        EXPECT_EQ(3, o.stats[0][DS_DUPED]);
        EXPECT_EQ(2, o.stats[0][DS_DUPED_PAIRED]);
        (void)a1;
        (void)a2;
    }
    // A higher score wins whatever the order.
    {
        Window w;
        Read* a1 = w.add("a", 0x63, 1000, "10M", 0, 1200, 20);
        w.add("b", 0x63, 1000, "10M", 0, 1200, 40);
        Read* a2 = w.add("a", 0x93, 1200, "10M", 0, 1000, 20);
        w.add("b", 0x93, 1200, "10M", 0, 1000, 40);
        EXPECT_EQ((std::set<Read*>{a1, a2}), w.mark().dups);
    }
    // Paired reads whose near mates are not in the window: mateMapped
    // records, never marked without tolerance grouping.
    {
        Window w;
        w.add("a", 0x63, 1000, "10M", 0, 1200);
        w.add("b", 0x63, 1000, "10M", 0, 1200);
        EXPECT_TRUE(w.mark().dups.empty());
    }
    // A masked (QC-failed) copy counts under reads and qcfail, never a duplicate.
    {
        Window w;
        w.add("a", 0x0, 1000, "10M", -1, -1);
        Read* q = w.add("q", 0x200, 1000, "10M", -1, -1, 40);
        Read* c = w.add("c", 0x0, 1000, "10M", -1, -1, 10);
        auto o = w.mark();
        EXPECT_EQ((std::set<Read*>{c}), o.dups);
        EXPECT_EQ(0u, o.dups.count(q));
        EXPECT_EQ(3, o.stats[0][DS_READS]);
        EXPECT_EQ(1, o.stats[0][DS_QCFAIL]);
    }
    // single_ended pairs nothing: near pairs are mateMapped records.
    {
        Window w;
        w.add("a", 0x63, 1000, "10M", 0, 1200);
        w.add("b", 0x63, 1000, "10M", 0, 1200);
        w.add("a", 0x93, 1200, "10M", 0, 1000);
        w.add("b", 0x93, 1200, "10M", 0, 1000);
        EXPECT_TRUE(w.mark(nullptr, 1).dups.empty());
    }
    // Reads outside the counting window are neither counted nor marked there.
    {
        Window w;
        w.add("a", 0x0, 1000, "10M", -1, -1);
        w.add("c", 0x0, 1000, "10M", -1, -1, 10);
        auto o = w.mark(nullptr, 0, 2000, 2000, 3000);
        EXPECT_EQ(0, o.stats[0][DS_READS]);
        EXPECT_EQ(0, o.stats[0][DS_DUPED]);
        EXPECT_EQ(1u, o.dups.size());  // the grouping still marks it for the step that counts it
    }
}

TEST(MarkDuplicatesCases, RnaSkipsAndTolerance) {
    // Same ends, different reference skips: not duplicates in rna mode.
    {
        Window w;
        w.add("a", 0x63, 1000, "5M100N5M", 0, 1300);
        w.add("b", 0x63, 1000, "5M200N5M", 0, 1300);
        w.add("a", 0x93, 1300, "10M", 0, 1000);
        w.add("b", 0x93, 1300, "10M", 0, 1000);
        EXPECT_TRUE(w.mark(nullptr, 0, 0, 0, 100000, 1).dups.empty());
        EXPECT_EQ(2u, w.mark().dups.size());  // without rna the skips do not count
    }
    {
        Window w;
        w.add("a", 0x63, 1000, "5M100N5M", 0, 1300);
        Read* b1 = w.add("b", 0x63, 1000, "5M100N5M", 0, 1300);
        w.add("a", 0x93, 1300, "10M", 0, 1000);
        Read* b2 = w.add("b", 0x93, 1300, "10M", 0, 1000);
        EXPECT_EQ((std::set<Read*>{b1, b2}), w.mark(nullptr, 0, 0, 0, 100000, 1).dups);
    }
    // Fragments within the coordinate tolerance of each other, chained:
    // one group with one record kept; a fragment beyond it stays apart.
    {
        Window w;
        Read* a = w.add("a", 0x0, 1000, "10M", -1, -1, 20);
        Read* b = w.add("b", 0x0, 1003, "10M", -1, -1, 40);
        Read* c = w.add("c", 0x0, 1006, "10M", -1, -1, 20);
        Read* d = w.add("d", 0x0, 1020, "10M", -1, -1, 20);
        auto o = w.mark(nullptr, 0, 0, 0, 100000, 0, 5);
        EXPECT_EQ(2u, o.dups.size());
        EXPECT_EQ(2u, o.dups.count(a) + o.dups.count(b) + o.dups.count(c));
        EXPECT_EQ(0u, o.dups.count(d));
        EXPECT_TRUE(w.mark().dups.empty());  // tolerance 0: all apart
    }
}

TEST(MarkDuplicatesCases, FarMatesThroughScoreInfo) {
    // Pairs with mates on another contig: looked up whatever the distance;
    // both have records, so both make pair records and one is a duplicate.
    std::vector<std::unique_ptr<VCFCache::Event>> evs;
    std::vector<const VCFCache::Event*> list;
    for (const char* line : {"chr1\t1001\t*\t*\t*\t*\t*\t5009;300;147;1;10M;a",
                             "chr1\t1001\t*\t*\t*\t*\t*\t5009;300;147;2;10M;b"}) {
        evs.emplace_back(new VCFCache::Event);
        ASSERT_GE(evs.back()->parse(line, strlen(line)), 0);
        list.push_back(evs.back().get());
    }
    MateInfoByVcf mates;
    mates.load(list, nullptr);
    DedupParams p;
    p.pair_start_dist_thr = 600;
    {
        Window w;
        Read* a = w.add("a", 0x63, 1000, "10M", 1, 5000);
        Read* b = w.add("b", 0x63, 1000, "10M", 1, 5000);
        EXPECT_TRUE(lookupMateInfo(p, &mates, a).second);
        ASSERT_NE(nullptr, lookupMateInfo(p, &mates, a).first);
        EXPECT_EQ(5010, lookupMateInfo(p, &mates, a).first->mateEnd);
        auto o = w.mark(&mates);
        EXPECT_EQ((std::set<Read*>{b}), o.dups);
        EXPECT_EQ(2, o.stats[0][DS_CHIMERIC_PAIRED]);
        EXPECT_EQ(1, o.stats[0][DS_DUPED_CHIMERIC_PAIRED]);
        // The same with single_ended: far mates still make pair records.
        EXPECT_EQ((std::set<Read*>{b}), w.mark(&mates, 1).dups);
    }
    // Without records the reads are half pairs, which never share a key.
    {
        Window w;
        w.add("x", 0x63, 1000, "10M", 1, 5000);
        w.add("y", 0x63, 1000, "10M", 1, 5000, 10);
        EXPECT_TRUE(w.mark(&mates).dups.empty());
    }
    // A near mate is not looked up.
    Window w;
    Read* n = w.add("n", 0x63, 1000, "10M", 0, 1500);
    EXPECT_FALSE(lookupMateInfo(p, &mates, n).second);
}

TEST(MarkDuplicatesCases, MateFixing) {
    Window w;
    // Damaged mate bits and template lengths on a near pair.
    Read* a = w.add("a", 0x41 | 0x8, 1000, "10M", 0, 1200);
    Read* b = w.add("a", 0x81 | 0x10, 1200, "10M", 0, 1000);
    MateFixMap fix;
    fixPairMates(fix, a, b, 0, 0, 100000);
    ASSERT_EQ(2u, fix.size());
    EXPECT_EQ(std::make_pair(0x41 | 0x20, 210), fix[a]);
    EXPECT_EQ(std::make_pair(0x81 | 0x10, -210), fix[b]);
    // Outside the counting window nothing is fixed.
    fix.clear();
    fixPairMates(fix, a, b, 1100, 1100, 100000);
    EXPECT_EQ(1u, fix.size());
    EXPECT_EQ(1u, fix.count(b));
    // From a mate record: unmapped mate.
    fix.clear();
    Read* c = w.add("c", 0x41, 3000, "10M", 0, 3000);
    fixMateFromInfo(fix, c, 0x85, 3001, 0, 0, 100000);
    ASSERT_EQ(1u, fix.count(c));
    EXPECT_EQ(0x41 | 0x8, fix[c].first);
    EXPECT_EQ(0, fix[c].second);
}

// Reads pair with the next unpaired read of their name, in window order: a
// name met four times makes two pairs, and thousands of names waiting for
// their mates at once still pair, also when the lists are warm.
TEST(MarkDuplicatesCases, NamesPairInWindowOrder) {
    struct Case {
        const char* what;
        int templates;  // second reads all follow the first reads
        int repeats;    // pairs sharing one name, back to back
    };
    for (const Case& c : {Case{"one name four times", 1, 2}, Case{"3000 names open", 3000, 1},
                          Case{"five names twice", 5, 2}}) {
        Window w;
        std::vector<std::pair<Read*, int32_t>> want;  // read, template length
        for (int rep = 0; rep < c.repeats; ++rep) {
            std::vector<Read*> firsts;
            const int base = 10000 + rep * 100000;
            for (int i = 0; i < c.templates; ++i)
                firsts.push_back(w.add("t" + std::to_string(i), 0x61, base + 10 * i, "10M", 0, base + 40000 + 10 * i));
            for (int i = 0; i < c.templates; ++i) {
                Read* second = w.add("t" + std::to_string(i), 0x91, base + 40000 + 10 * i, "10M", 0, base + 10 * i);
                want.emplace_back(firsts[(size_t)i], 40010);
                want.emplace_back(second, -40010);
            }
        }
        for (int round = 0; round < 2; ++round) {
            MateFixMap fix;
            DedupParams p;
            p.pair_start_dist_thr = 600;
            fixMates(p, AlgoContext(), nullptr, 0, 0, 1000000, w.reads, 0x904, fix);
            ASSERT_EQ(want.size(), fix.size()) << c.what;
            for (const auto& e : want) {
                ASSERT_EQ(1u, fix.count(e.first)) << c.what << " " << e.first->name;
                EXPECT_EQ(e.second, fix[e.first].second) << c.what << " " << e.first->name << " at " << e.first->pos;
            }
        }
    }
}

namespace {

// A window of pairs (near mates), reads whose mates lie far off (one
// record each), and fragments, crowded onto few positions and tiles so that
// most of them are duplicates and many optical ones. Names are unique per
// template.
struct CrowdedWindow {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    CrowdedWindow(size_t nearPairs, size_t farMates, size_t fragments, int positions) {
        static const std::vector<Contig> contigs = {{"chr1", 0, 100000000}, {"chr2", 0, 100000000}};
        std::mt19937 rng(41);
        std::vector<RecSpec> specs;
        specs.reserve(nearPairs * 2 + farMates + fragments);
        size_t serial = 0;
        auto name = [&]() {
            return "Q:1:FC:" + std::to_string(serial++) + ":" + std::to_string(1101 + rng() % 2) + ":" +
                   std::to_string(1000 + rng() % 400) + ":" + std::to_string(1000 + rng() % 400);
        };
        auto quals = [&]() { return std::vector<uint8_t>(10, (uint8_t)(20 + rng() % 20)); };
        for (size_t i = 0; i < nearPairs; ++i) {
            RecSpec a, b;
            a.name = b.name = name();
            a.pos = 1000 + (int)(rng() % positions) * 7;
            b.pos = a.pos + 200 + (int)(rng() % 3) * 11;
            a.flag = 0x63;
            b.flag = 0x93;
            a.mtid = b.mtid = 0;
            a.mpos = b.pos;
            b.mpos = a.pos;
            a.qual = quals();
            b.qual = quals();
            specs.push_back(a);
            specs.push_back(b);
        }
        for (size_t i = 0; i < farMates; ++i) {
            RecSpec r;
            r.name = name();
            r.pos = 1000 + (int)(rng() % positions) * 7;
            r.flag = (rng() % 2) ? 0x61 : 0x51;
            r.mtid = (int)(rng() % 2);  // mate far on this contig or on the next one
            r.mpos = r.mtid ? 5000 + (int)(rng() % 50) : r.pos + 5000 + (int)(rng() % 50);
            r.qual = quals();
            specs.push_back(r);
        }
        for (size_t i = 0; i < fragments; ++i) {
            RecSpec r;
            r.name = name();
            // Off the pair records' five-prime ends, so fragments go to the
            // fragment sort rather than being marked on a kept pair's end.
            r.pos = 1003 + (int)(rng() % positions) * 7;
            r.flag = (rng() % 2) ? 0x10 : 0;
            r.qual = quals();
            specs.push_back(r);
        }
        std::stable_sort(specs.begin(), specs.end(), [](const RecSpec& x, const RecSpec& y) { return x.pos < y.pos; });
        owned.reserve(specs.size());
        for (const RecSpec& s : specs) {
            owned.push_back(makeRead(s));
            owned.back()->contigs = &contigs;
            reads.push_back(owned.back().get());
        }
    }
};

struct Marked {
    std::vector<Read*> dups;
    std::vector<LibraryDupStat> stats{LibraryDupStat(DS_COUNT, 0)};
    std::vector<Histogram> hists{Histogram(1, 1, 1000)};
};

struct CrowdedMarker {
    DedupParams params;
    AlgoContext ctx;
    const std::vector<int32_t> rgLibrary{0};
    explicit CrowdedMarker(thread_coop* pool) {
        params.pair_start_dist_thr = 600;
        params.clip = 1;
        ctx.pool = pool;
    }
    void operator()(std::list<Read*>& reads, Marked& out) {
        markDuplicates(params, ctx, nullptr, 0, 0, 100000000, reads, 0x20B04, out.dups, rgLibrary, out.stats, 100,
                       out.hists, nullptr);
    }
};

} // namespace

// Pair and fragment records both above the count at which sorting goes to
// the pool: the duplicate set, the counters and the optical histogram are
// those of the serial sort, whatever the pool size.
TEST(MarkDuplicatesScale, LargeWindowSameOnAnyPool) {
    CrowdedWindow w(20000, 520000, 520000, 3000);
    Marked serial;
    CrowdedMarker mark(nullptr);
    mark(w.reads, serial);
    std::sort(serial.dups.begin(), serial.dups.end());
    ASSERT_EQ(serial.dups.end(), std::adjacent_find(serial.dups.begin(), serial.dups.end()));
    EXPECT_GT(serial.stats[0][DS_DUPED], 500000);
    EXPECT_GT(serial.stats[0][DS_OPTICAL_DUP], 0);
    EXPECT_EQ((int64_t)serial.dups.size(), serial.stats[0][DS_DUPED]);
    for (int threads : {1, 8}) {
        thread_coop pool;
        pool.start(threads);
        Marked m;
        CrowdedMarker pooled(&pool);
        pooled(w.reads, m);
        pool.stop();
        std::sort(m.dups.begin(), m.dups.end());
        EXPECT_TRUE(serial.dups == m.dups) << threads << " threads: " << m.dups.size() << " vs " << serial.dups.size();
        EXPECT_EQ(serial.stats[0], m.stats[0]) << threads << " threads";
        EXPECT_EQ(serial.hists[0].bins, m.hists[0].bins) << threads << " threads";
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Once the per-thread lists have grown to a window's size, marking a window
// of that size again allocates nothing, duplicates and optical groups
// included.
TEST(MarkDuplicatesScale, WarmWindowAllocatesNothing) {
    CrowdedWindow w(3000, 3000, 3000, 200);
    Marked m;
    CrowdedMarker mark(nullptr);
    mark(w.reads, m);
    ASSERT_GT(m.stats[0][DS_DUPED], 1000);
    ASSERT_GT(m.stats[0][DS_OPTICAL_DUP], 0);
    const std::vector<Read*> first = m.dups;
    m.dups.clear();
    const long before = testutil::allocationCount();
    mark(w.reads, m);
    EXPECT_EQ(0, testutil::allocationCount() - before);
    EXPECT_TRUE(first == m.dups);
}
#endif

// Mate fields of D1 reads with damaged mate-unmapped and mate-reverse bits
// and template lengths, fixed by fixMates (near mates by name, far ones
// through a LocusCollector --fun fixmate file), against picard
// FixMateInformation. Pairs whose five-prime ends coincide get TLEN 0 here
// and +-1 from picard: they are listed.
TEST(MarkDuplicatesPicard, FixMates) {
    TempDir t("fixmate");
    const std::string damage =
        "samtools view -h " + kD1 + " chr20_10M:1500000-1560000 ecoli_MG1655:2000000-2060000 | awk 'BEGIN{OFS=\"\\t\"} "
        "/^@/ {print; next} {n++; f=$2; if (n%7==0 && int(f/8)%2==0) f+=8; "
        "if (n%5==0) f += int(f/32)%2 ? -32 : 32; if (n%3==0) $9=12345; "
        "$2=f; print}' | samtools view -b -o " + (t / "dmg.bam") + " - && samtools index " + (t / "dmg.bam") + " && echo ok";
    testutil::peer(damage);
    int st = 0;
    testutil::run("cd " + t.path + " && " + kDriver + " -t 4 -i dmg.bam --algo LocusCollector --fun fixmate score.txt.gz 2>/dev/null",
                  &st);
    ASSERT_EQ(0, st);
    testutil::peer("PicardCommandLine FixMateInformation I=" + (t / "dmg.bam") + " O=" + (t / "p.bam") +
                   " VALIDATION_STRINGENCY=SILENT QUIET=true 2>&1 && echo ok");
    // Picard's flags and TLEN by (name, end, position).
    std::map<std::string, std::pair<int, int>> theirs;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view -F 0x900 " + (t / "p.bam")))) {
        std::vector<std::string> f = splitTabs(l);
        if (f.size() < 9) continue;
        const int flag = std::stoi(f[1]);
        theirs[f[0] + "/" + std::to_string((flag & 0x80) ? 2 : 1) + "/" + f[3]] = {flag, std::stoi(f[8])};
    }
    std::unique_ptr<BAMHandle> bam(BAMHandle::create((t / "dmg.bam").c_str(), nullptr, 1));
    std::vector<BAMHandle*> inputs{bam.get()};
    std::vector<ReadGroupModifier*> mods;
    ReadCache cache(inputs, mods);
    VCFCache vc((t / "score.txt.gz").c_str(), GenomeIndex::Param());
    MateInfoByVcf mates;
    DedupParams params;
    params.pair_start_dist_thr = 600;
    params.clip = 1;
    AlgoContext ctx;
    ctx.readCache = &cache;
    size_t compared = 0, fixedHere = 0;
    std::vector<std::string> tiedEnds;
    for (const Contig& c : cache.getHeader()->getContigs()) {
        cache.setContig(c.name);
        cache.load(0, Interval::kContigEnd);
        std::list<Read*> reads;
        cache.fetch(0, Interval::kContigEnd, 0, reads);
        vc.setContig(c.name);
        vc.advance(0, Interval::kContigEnd);
        std::vector<const VCFCache::Event*> events;
        vc.fetch(0, Interval::kContigEnd, events);
        mates.load(events, nullptr);
        MateFixMap fix;
        fixMates(params, ctx, &mates, 0, 0, INT32_MAX, reads, 0x900, fix);
        fixedHere += fix.size();
        for (Read* r : reads) {
            if (r->flag & 0x900) continue;
            const std::string key = std::string(r->name) + "/" + ((r->flag & 0x80) ? "2" : "1") + "/" +
                                    std::to_string(r->pos + 1);
            auto it = theirs.find(key);
            ASSERT_NE(theirs.end(), it) << key;
            auto f = fix.find(r);
            const int flag = f == fix.end() ? r->flag : f->second.first;
            const int tlen = f == fix.end() ? r->isize : f->second.second;
            ++compared;
            EXPECT_EQ(it->second.first & 0x28, flag & 0x28) << key;
            if (tlen == 0 && (it->second.second == 1 || it->second.second == -1))
                tiedEnds.push_back(key);
            else
                EXPECT_EQ(it->second.second, tlen) << key;
        }
    }
    EXPECT_GT(compared, 10000u);
    EXPECT_GT(fixedHere, 3000u);
    if (!tiedEnds.empty()) {
        std::string all;
        for (const std::string& k : tiedEnds) all += " " + k;
        std::cerr << "five-prime ends coincide (TLEN 0 here, +-1 from picard):" << all << "\n";
    }
}

}  // namespace markduplicatestest
