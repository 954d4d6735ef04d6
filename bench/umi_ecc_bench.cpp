// UMI grouping by match for bench/umi_ecc.sh: one duplicate cluster of
// 200,000 pairs with about 50,000 distinct UMIs (10,000 true ones carried by
// about 19 pairs each, 40,000 single error pairs one substitution away),
// grouped by 1 and by 8 threads: 12-base UMIs by segment (mode 10) and
// 30-base UMIs by minimizer (mode 90). Then packed Hamming comparisons per
// second on one core. Prints "what ours_s peer_s ratio" lines (best of 3).

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/BarcodeEccModelByMatch.h"
#include "algo/umi/GroupItem.h"
#include "algo/dedup/TagStat.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace {

// Wall time rather than CPU time: with a pool part of the grouping runs on other threads, and a
// clock of the calling thread alone would miss that work. Only differences between two calls mean
// anything.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// pc.pairs holds raw pointers to the reads that owned keeps alive, so a Cluster must outlive every
// grouping of it. Members are destroyed in reverse order, which takes pc down before the reads.
struct Cluster {
    std::vector<std::unique_ptr<BAMRead>> owned;
    PairedReadCluster pc;
    size_t distinct = 0;
};

void makeCluster(Cluster& c, int len, std::mt19937& rng) {
    auto randomUmi = [&] {
        std::string s;
        for (int i = 0; i < len; ++i) s += "ACGT"[rng() % 4];
        return s;
    };
    // 200,000 pairs drawn from 10,000 texts give about 20 pairs per text, of which about 16 keep
    // it unchanged.
    std::vector<std::string> truth(10000);
    for (std::string& s : truth) s = randomUmi();
    // BAM packs an operation as length << 4 | code, and code 0 is M, so this is 800.
    uint32_t cigar = 50u << 4;  // 50M
    const std::string seq(50, 'A');
    const std::vector<uint8_t> qual(50, 30);
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
    // Mates share the name and every pair gets the same coordinates, so position cannot tell pairs
    // apart and the RX text has to.
    auto read = [&](int i, int flag, const std::string& umi) {
        const std::string name = "p" + std::to_string(i);
        bam1_build(b.get(), name.c_str(), (int)name.size(), flag, 0, 1000, 1050, 60, 1, &cigar, 0, 1200, 250, 50,
                   seq.c_str(), qual.data(), 0, nullptr);
        // The length of a Z tag counts its terminating NUL, hence the + 1.
        bam1_aux_append(b.get(), "RX", 'Z', (int)umi.size() + 1, umi.c_str());
        c.owned.emplace_back(new BAMRead(b.get(), nullptr, 0));
        return c.owned.back().get();
    };
    for (int i = 0; i < 200000; ++i) {
        std::string umi = truth[rng() % truth.size()];
        // Every fifth pair, 40,000 in all, gets one substitution. The shift is 1 to 3 modulo 4, so
        // the new base always differs from the old: G is index 2, and with rng() % 3 == 1 it
        // becomes (2 + 1 + 1) % 4 = 0, an A.
        if (i % 5 == 0) {
            const size_t p = rng() % umi.size();
            umi[p] = "ACGT"[(std::string("ACGT").find(umi[p]) + 1 + rng() % 3) % 4];
        }
        // Both mates carry the same, possibly altered, text. 0x43 marks the first and 0x83 the
        // second read of a proper pair.
        BAMRead* first = read(i, 0x43, umi);
        BAMRead* second = read(i, 0x83, umi);
        c.pc.pairs.push_back({first, second});
    }
    c.pc.name = "k";
}

// Times groupPairs alone: the containers are created before the clock starts and freed after it is
// read. A null pool keeps the work on the calling thread.
double groupOnce(const BarcodeECCModelByMatch& model, const Cluster& c, thread_coop* pool, size_t& groups) {
    PairedReadClusterArray out;
    TagMatchList report;
    const double t0 = seconds();
    model.groupPairs(c.pc, out, &report, pool);
    const double t = seconds() - t0;
    groups = out.size();
    return t;
}

void benchCluster(const char* what, int len, int mode) {
    // The fixed seed makes the cluster identical from run to run.
    std::mt19937 rng(7);
    Cluster c;
    makeCluster(c, len, rng);
    BarcodeECCModelByMatch model("RX", 1, 0, mode);
    model.setDual(0);
    model.reset();
    thread_coop pool;
    // The pool is started before any timing, so creating its threads is not charged to the
    // 8-thread result.
    pool.setRunning(true);
    pool.start(8);
    // Bucketing by UMI text and building the output clusters run on the
    // calling thread: exact grouping of the same cluster, timed between the
    // others, measures them.
    BarcodeECCModelBase exact("RX", 0);
    double best[2] = {1e30, 1e30}, floor = 1e30;
    size_t groups[2] = {0, 0};
    for (int rep = 0; rep < 3; ++rep) {
        // Index 0 is the run without a pool, index 1 the run with it.
        for (int k = 0; k < 2; ++k) best[k] = std::min(best[k], groupOnce(model, c, k ? &pool : nullptr, groups[k]));
        PairedReadClusterArray out;
        const double t0 = seconds();
        exact.groupPairs(c.pc, out, nullptr, nullptr);
        floor = std::min(floor, seconds() - t0);
    }
    pool.setRunning(false);
    pool.stop();
    printf("%s_t8_vs_t1 %.3f %.3f %.2f\n", what, best[1], best[0], best[1] / best[0]);
    // With 0.8 s at one thread and 0.2 s at eight, the ratio line shows 0.25 and the efficiency is
    // 0.8 / (8 * 0.2) = 0.50.
    fprintf(stderr,
            "# %s: %zu groups at 1 thread, %zu at 8; parallel efficiency 1 -> 8 threads: %.2f; exact grouping "
            "(bucketing and output, serial) %.3f s\n",
            what, groups[0], groups[1], best[0] / (8 * best[1]), floor);
}

void benchHamming() {
    std::mt19937 rng(3);
    std::vector<std::string> texts(4096);
    for (std::string& s : texts) {
        s.resize(12);
        for (char& ch : s) ch = "ACGT"[rng() % 4];
    }
    // The items are sized once and never moved afterwards, because ptrs keeps their addresses.
    // Each item also points into texts, which therefore has to stay unchanged.
    std::deque<GroupItemSingle> items(texts.size());
    std::vector<GroupItem*> ptrs;
    for (size_t i = 0; i < texts.size(); ++i) {
        items[i].barcode = texts[i].data();
        items[i].length = texts[i].size();
        ptrs.push_back(&items[i]);
    }
    SmallStringStore store;
    pack_barcodes(ptrs, 0, ptrs.size(), store, nullptr, segment_width(12));
    ItemDistanceSettings s;
    s.calc = EditDistanceCalc{1, 0, 1, 0};
    long n = 0, sink = 0;
    const double t0 = seconds();
    double secs = 0;
    do {
        for (size_t i = 0; i < items.size(); ++i)
            for (size_t j = 0; j < 64; ++j) {
                // 131 is odd and the item count is 4096, so the 64 partners of an item are all
                // different; j = 0 compares it with itself. For i = 0, j = 32 the partner is 4192
                // % 4096 = 96.
                sink += item_distance(s, items[i], items[(i + j * 131) % items.size()]);
                ++n;
            }
        // The clock is read once per 262,144 comparisons, which keeps its cost out of the rate.
        // Printing sink keeps the compiler from dropping the loop.
        secs = seconds() - t0;
    } while (secs < 1.0);
    fprintf(stderr, "# packed Hamming distance of 12-base UMIs (XOR and popcount): %.1f million comparisons/s on one "
                    "core (checksum %ld)\n",
            n / secs / 1e6, sink);
}

} // namespace

int main() {
    // Each cluster is local to its call, so the first is freed before the second is built.
    benchCluster("umi_group_200k_pairs_12b_by_segment", 12, 10);
    benchCluster("umi_group_200k_pairs_30b_by_minimizer", 30, 90);
    benchHamming();
    return 0;
}
