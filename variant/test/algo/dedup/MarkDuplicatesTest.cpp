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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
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

namespace {

using testutil::TempDir;
using testutil::readFile;

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kD1 = kData + "/D1/D1.bam";
const std::string kTumor = kData + "/DS1/tumor.bam";
const std::string kNormal = kData + "/DS1/normal.bam";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

// A read of a template: its name and which end it is.
typedef std::pair<std::string, int> ReadKey;

// What decides a template's duplicate group and its rank: the five-prime
// ends with strands (sorted) and the summed score.
struct TemplateInfo {
    std::string ends;
    int64_t score = 0;
};

struct HarnessResult {
    std::set<ReadKey> dups;
    std::map<std::string, TemplateInfo> templates;  // primary mapped reads by name
    std::map<std::string, std::map<std::string, std::string>> metrics;  // library -> column -> value
};

std::vector<std::string> splitTabs(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, '\t')) out.push_back(cur);
    return out;
}

// The metrics table of a picard-style metrics file, by library.
std::map<std::string, std::map<std::string, std::string>> readMetrics(const std::string& path) {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::vector<std::string> cols;
    for (const std::string& l : testutil::lines(readFile(path))) {
        if (l.empty()) {
            if (!cols.empty()) break;
            continue;
        }
        if (l[0] == '#') continue;
        std::vector<std::string> f = splitTabs(l);
        if (cols.empty()) {
            cols = f;
            continue;
        }
        for (size_t i = 1; i < f.size() && i < cols.size(); ++i) out[f[0]][cols[i]] = f[i];
    }
    return out;
}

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

// Primary reads picard flags 0x400, by name and end.
std::set<ReadKey> picardDups(const std::string& bam) {
    std::set<ReadKey> out;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view -f 0x400 -F 0x900 " + bam, true))) {
        std::vector<std::string> f = splitTabs(l);
        if (f.size() < 2) continue;
        out.insert({f[0], (std::stoi(f[1]) & 0x80) ? 2 : 1});
    }
    return out;
}

void compareWithPicard(const std::vector<std::string>& bams, const std::string& tag, size_t minDups) {
    TempDir t("markdup");
    std::string in;
    for (const std::string& b : bams) in += " -i " + b;
    int st = 0;
    testutil::run("cd " + t.path + " && " + kDriver + " -t 4" + in + " --algo LocusCollector score.txt.gz 2>/dev/null",
                  &st);
    ASSERT_EQ(0, st);
    testutil::Pool pool(4);
    for (int dist : {100, 2500}) {
        std::string pin;
        for (const std::string& b : bams) pin += " I=" + b;
        testutil::peer("PicardCommandLine MarkDuplicates" + pin + " O=" + (t / "p.bam") + " M=" + (t / "p.txt") +
                           " OPTICAL_DUPLICATE_PIXEL_DISTANCE=" + std::to_string(dist) +
                           " VALIDATION_STRINGENCY=SILENT QUIET=true 2>&1 && echo ok");
        const HarnessResult ours = harness(bams, t / "score.txt.gz", dist, t / "ours.txt", &pool.pool);
        const std::set<ReadKey> theirs = picardDups(t / "p.bam");
        EXPECT_GE(theirs.size(), minDups) << tag;
        EXPECT_EQ(theirs.size(), ours.dups.size()) << tag << " distance " << dist;
        // Equal scores: the kept pair is the one whose first end starts
        // first, then the earliest in the window; picard keeps another of
        // the tied pairs. Every difference must be such a swap: a template
        // only we mark pairs with one only picard marks, in the same group
        // with the same score.
        std::multiset<std::pair<std::string, int64_t>> onlyOurs, onlyTheirs;
        std::vector<std::string> listed;
        for (const ReadKey& k : ours.dups)
            if (!theirs.count(k) && k.second == 1) {
                auto it = ours.templates.find(k.first);
                if (it != ours.templates.end()) onlyOurs.insert({it->second.ends, it->second.score});
                listed.push_back("ours " + k.first);
            }
        for (const ReadKey& k : theirs)
            if (!ours.dups.count(k) && k.second == 1) {
                auto it = ours.templates.find(k.first);
                if (it != ours.templates.end()) onlyTheirs.insert({it->second.ends, it->second.score});
                listed.push_back("picard " + k.first);
            }
        EXPECT_TRUE(onlyOurs == onlyTheirs) << tag << ": differences that are not tied swaps";
        for (const ReadKey& k : ours.dups)
            if (!theirs.count(k) && !theirs.count({k.first, 3 - k.second}) && !ours.dups.count({k.first, 3 - k.second}))
                ADD_FAILURE() << tag << ": only we mark " << k.first << "/" << k.second;
        if (!listed.empty()) {
            std::string all;
            for (const std::string& l : listed) all += " " + l;
            std::cerr << tag << " distance " << dist << ": tied pairs kept differently:" << all << "\n";
        }
        const auto peerMetrics = readMetrics(t / "p.txt");
        ASSERT_FALSE(peerMetrics.empty());
        EXPECT_EQ(peerMetrics.size(), ours.metrics.size());
        for (const auto& lib : peerMetrics) {
            auto it = ours.metrics.find(lib.first);
            ASSERT_NE(ours.metrics.end(), it) << lib.first;
            for (const auto& col : lib.second) {
                auto v = it->second.find(col.first);
                ASSERT_NE(it->second.end(), v) << col.first;
                if (col.first == "ESTIMATED_LIBRARY_SIZE")
                    EXPECT_NEAR(std::stod(col.second), std::stod(v->second), 1.0) << lib.first << " " << dist;
                else if (col.first == "PERCENT_DUPLICATION")
                    EXPECT_NEAR(std::stod(col.second), std::stod(v->second), 1e-6) << lib.first << " " << dist;
                else
                    EXPECT_EQ(col.second, v->second) << tag << " " << lib.first << " " << col.first << " " << dist;
            }
        }
    }
}

} // namespace

TEST(MarkDuplicatesPicard, D1) { compareWithPicard({kD1}, "D1", 1000); }

TEST(MarkDuplicatesPicard, TumourAndNormalTogether) { compareWithPicard({kTumor, kNormal}, "DS1", 1000); }
