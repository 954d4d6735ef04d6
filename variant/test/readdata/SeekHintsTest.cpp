// Readers that share seek hints (and pass over records unbuilt) hand out what
// a lone reader's fetch hands out, with far fewer records read.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BamTestUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/BGZFBlockCache.h"
#include "readdata/SeekHints.h"
#include "readdata/bam1.h"

using namespace bamtest;

namespace {

// Short reads on two contigs, with reads whose deletions reach intervals far
// past their starts, within one 16 kb index window and across two, and an
// unmapped read placed by its mate.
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
        const int64_t end = std::max<int64_t>(bam1_calc_end(r, bam1_cigar(r)), int64_t(r->core.pos) + 1);
        if (r->core.pos >= iv.dropBefore && end > iv.dropEndingBy) out.push_back(samCore(r, h->header()));
    }
    return out;
}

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
