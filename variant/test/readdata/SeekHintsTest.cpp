// Readers that share seek hints (and pass over records unbuilt) hand out what
// a lone reader's fetch hands out, with far fewer records read.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BamTestUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/BGZFBlockCache.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/SeekHints.h"
#include "readdata/bam1.h"

namespace seek_hints_test {

using namespace bamtest;

namespace {

// Short reads on two contigs, with reads whose deletions reach intervals far
// past their starts, within one 16 kb index window and across two, and
// unmapped reads placed by their mates, one keeping its CIGAR.
std::string makeSam() {
    std::mt19937 rng(7);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n";
    std::vector<std::pair<int, std::string>> lines;
    auto read = [&](const char* contig, int pos1, const std::string& cigar, int qlen, int flag) {
        std::string seq;
        for (int i = 0; i < qlen; ++i) seq += "ACGT"[rng() % 4];
        lines.push_back({pos1, "r" + std::to_string(lines.size()) + "\t" + std::to_string(flag) + "\t" + contig +
                                   "\t" + std::to_string(pos1) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
                                   std::string(qlen, 'I') + "\n"});
    };
    read("c1", 30000, "20M5000D20M", 40, 0);
    read("c1", 49500, "60M12000D40M", 100, 0);
    read("c1", 16340, "2000M", 2000, 16);
    read("c1", 45000, "*", 100, 4);
    read("c1", 44000, "50M3000D50M", 100, 4);
    for (int i = 0; i < 2500; ++i) read("c1", 1 + int(rng() % 99850), "30M2I68M", 100, (rng() & 1) ? 16 : 0);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::pair<int, std::string>& a, const std::pair<int, std::string>& b) {
                         return a.first < b.first;
                     });
    for (const auto& l : lines) sam += l.second;
    lines.clear();
    for (int i = 0; i < 800; ++i) read("c2", 1 + int(rng() % 49900), "100M", 100, 0);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::pair<int, std::string>& a, const std::pair<int, std::string>& b) {
                         return a.first < b.first;
                     });
    for (const auto& l : lines) sam += l.second;
    return sam;
}

struct Interval {
    int tid;
    uint32_t begin, end;
    int64_t dropBefore, dropEndingBy;  // -1 / INT64_MIN: none
};

// The region's records that a caller dropping as the read cache does keeps.
std::vector<std::string> fetchKept(BAMHandle* h, BAMHandle::FetchState* fs, const Interval& iv, bool tellDrops) {
    fs->fetch(iv.tid, iv.begin, iv.end);
    if (tellDrops) fs->dropAlso(iv.dropBefore, iv.dropEndingBy);
    std::vector<std::string> out;
    while (bam1_t* r = fs->next()) {
        const int64_t end = (r->core.flag & BAM_FUNMAP)
                                ? int64_t(r->core.pos) + 1
                                : std::max<int64_t>(bam1_calc_end(r, bam1_cigar(r)), int64_t(r->core.pos) + 1);
        if (r->core.pos >= iv.dropBefore && end > iv.dropEndingBy) out.push_back(samCore(r, h->header()));
    }
    return out;
}

// Hints last for a process's run: each test starts without them and leaves
// none behind, whatever ran before it in the binary.
struct NoHintsAround {
    NoHintsAround() { SeekHints::disable(); }
    ~NoHintsAround() { SeekHints::disable(); }
};

}  // namespace

// Workers that each take every fourth small interval, as the shard walk hands
// them out, twice over: each interval yields what a lone reader's fetch
// yields, also where the caller drops records that start before a bound or
// end by one, and hints spare most of each seek back to the index's window.
TEST(SeekHintsTest, ReadersOfEveryFourthIntervalGetWhatALoneReaderGets) {
    TempDir dir;
    const std::string bam = dir.file("hints.bam");
    ASSERT_TRUE(samToBam(makeSam(), bam));
    std::vector<Interval> intervals;
    for (uint32_t b = 0; b + 200 <= 100000; b += 700) {
        const int k = int(intervals.size()) % 3;
        intervals.push_back({0, b, b + 200, k == 1 ? int64_t(b) - 300 : -1, k == 2 ? int64_t(b) + 50 : INT64_MIN});
    }
    for (uint32_t b = 0; b + 200 <= 50000; b += 900) intervals.push_back({1, b, b + 200, -1, INT64_MIN});
    const int workers = 4;
    NoHintsAround noHints;
    ASSERT_EQ(SeekHints::shared(), nullptr);
    std::vector<std::vector<std::string>> expect;
    for (const Interval& iv : intervals) {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, 1));
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        expect.push_back(fetchKept(h.get(), fs.get(), iv, false));
    }
    ASSERT_FALSE(expect[30100 / 700].empty());
    // What each worker's walk reads without hints.
    std::vector<int64_t> plain(workers, 0);
    for (int w = 0; w < workers; ++w) {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, 1));
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        for (int round = 0; round < 2; ++round)
            for (size_t i = size_t(w); i < intervals.size(); i += workers) fetchKept(h.get(), fs.get(), intervals[i], true);
        plain[size_t(w)] = h->stats().records;
    }
    BGZFBlockCache::enable(256);
    SeekHints::enable();
    std::vector<std::vector<std::vector<std::string>>> got(2, std::vector<std::vector<std::string>>(intervals.size()));
    std::vector<int64_t> records(workers, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, 1));
            std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
            // The second round finds hints everywhere.
            for (int round = 0; round < 2; ++round)
                for (size_t i = size_t(w); i < intervals.size(); i += workers)
                    got[size_t(round)][i] = fetchKept(h.get(), fs.get(), intervals[i], true);
            records[size_t(w)] = h->stats().records;
        });
    for (std::thread& t : threads) t.join();
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < intervals.size(); ++i)
            EXPECT_EQ(got[size_t(round)][i], expect[i])
                << "round " << round << ", contig " << intervals[i].tid << " at " << intervals[i].begin;
    for (int w = 0; w < workers; ++w) EXPECT_LT(records[size_t(w)], plain[size_t(w)] / 2) << w;
}

namespace {

class KeepAll : public ReadFilter {
public:
    Read* filter(Read* read) override { return read; }
    ReadTransform* clone(FAHandle*) const override { return new KeepAll; }
};

std::vector<std::string> sortedNames(const std::list<Read*>& reads) {
    std::vector<std::string> v;
    for (const Read* r : reads) v.push_back(r->name);
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> samtoolsNames(const std::string& bam, const std::string& region) {
    std::vector<std::string> v;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view '" + bam + "' " + region)))
        v.push_back(l.substr(0, l.find('\t')));
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// An unmapped record placed with a CIGAR covers one base at its position, as
// in the index and a region query of samtools: however the reader reaches an
// interval (fresh, reading a gap through, seeking, by another reader's hint,
// or with a filter), it never yields one placed before the interval.
TEST(SeekHintsTest, AnUnmappedRecordWithACigarCoversOneBaseOnEveryPath) {
    TempDir dir;
    const std::string bam = dir.file("unmapped.bam");
    std::mt19937 rng(3);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:20000\n";
    auto line = [&](const std::string& name, int flag, int pos1, const std::string& cigar) {
        std::string seq;
        for (int i = 0; i < 100; ++i) seq += "ACGT"[rng() % 4];
        sam += name + "\t" + std::to_string(flag) + "\tc\t" + std::to_string(pos1) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + seq + "\t" + std::string(100, 'I') + "\n";
    };
    // Dense enough that the gap between the windows spans several blocks.
    for (int p = 1; p <= 9000; p += 4) {
        line("m" + std::to_string(p), 0, p, "100M");
        if (p == 1049) line("uInFirst", 4, 1050, "50M5950D50M");
        if (p == 4997) line("uInGap", 4, 5000, "50M2900D50M");
        if (p == 6049) line("uInSecond", 4, 6050, "100M");
    }
    ASSERT_TRUE(samToBam(sam, bam));
    const Locus first = 1000, b = 6000, e = 6100;
    const std::vector<std::string> want = samtoolsNames(bam, "c:6001-6100");
    ASSERT_TRUE(std::count(want.begin(), want.end(), "uInSecond"));

    struct Path { const char* name; bool fromFirst; int skip; bool filter; bool hinted; };
    const Path paths[] = {
        {"fresh", false, 8192, false, false},       {"gap read through", true, 8192, false, false},
        {"gap read with a filter", true, 8192, true, false}, {"gap sought", true, 0, false, false},
        {"hinted seek", true, 8192, false, true},
    };
    NoHintsAround noHints;
    ASSERT_EQ(SeekHints::shared(), nullptr);
    for (const Path& p : paths) {
        if (p.hinted && !SeekHints::shared()) {
            BGZFBlockCache::enable(256);
            SeekHints::enable();
            // Another reader's fetch of an interval after uInGap leaves a
            // hint for starts from 5120 on.
            std::unique_ptr<BAMHandle> other(BAMHandle::create(bam.c_str(), nullptr, 1));
            std::vector<BAMHandle*> handles{other.get()};
            std::vector<ReadGroupModifier*> modifiers;
            ReadCache cache(handles, modifiers);
            cache.setContig("c");
            cache.load(5120, 5200);
        }
        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, 1));
        std::vector<BAMHandle*> handles{h.get()};
        std::vector<ReadGroupModifier*> modifiers;
        ReadCache cache(handles, modifiers);
        if (p.filter) {
            std::vector<ReadFilter*> filters{new KeepAll};
            cache.setReadFilters(filters);
        }
        cache.setFill(0, p.skip);
        cache.setContig("c");
        if (p.fromFirst) {
            cache.load(first, first + 100);
            std::list<Read*> firstReads;
            cache.fetch(first, first + 100, 0, firstReads);
            const std::vector<std::string> names = sortedNames(firstReads);
            EXPECT_TRUE(std::count(names.begin(), names.end(), "uInFirst")) << p.name;
        }
        const int64_t before = h->stats().records;
        cache.load(b, e);
        std::list<Read*> got;
        cache.fetch(b, e, 0, got);
        EXPECT_EQ(sortedNames(got), want) << p.name;
        // The hint spares reading most of the gap's 1,250 records.
        if (p.hinted) EXPECT_LT(h->stats().records - before, 600) << p.name;
    }
}

}  // namespace seek_hints_test
