// Realigner consensus scoring: findBestConCoop on a pool of N threads
// against findBestCon on one, on a synthetic target of 5,000 150-base reads
// and 20 consensuses (one indel each) over a 700-base window. Prints
// "what ours_s peer_s ratio" lines (ours: pooled, peer: serial; best of
// three) and fails when the results differ.
// Usage: realign_scoring_bench [threads] [chunk_size]

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/rewrite/RealignConsensus.h"
#include "algo/rewrite/RealignRead.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

using namespace realign;

// Builds one reproducible synthetic target, scores it with findBestCon and with findBestConCoop,
// and checks that both pick the same consensus. Reads are drawn from the window or from a
// consensus, get sequencing noise, and are given their mismatch scores against the window before
// any timing starts. Each scorer works on its own copy of the consensuses, so the choices are
// compared by index. A mismatch returns 1 before a timing line is printed.
int main(int argc, char** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 8;
    const int chunk = argc > 2 ? atoi(argv[2]) : 10000;
    // The fixed seed gives each run the same target, so timings for different thread and chunk
    // arguments are comparable.
    std::mt19937 rng(11);
    auto bases = [&](int n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    const std::string window = bases(700);
    std::vector<Consensus> cons(20);
    for (Consensus& c : cons) {
        const int p = 250 + rng() % 200;
        // Both branches keep the base at p as anchor: the first replaces 2 to 9 window bases with
        // it, a deletion of 1 to 8, and the second adds 1 to 8 bases after it.
        if (rng() % 2)
            createConsensus(window, 0, p, 2 + rng() % 8, window.substr(p, 1), c);
        else
            createConsensus(window, 0, p, 1, window.substr(p, 1) + bases(1 + rng() % 8), c);
    }
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> alt;
    // BAM packs a CIGAR element as length << 4 | operation; operation 0 is M, so this is 150M.
    const uint32_t cigar = 150u << 4;
    bam1_t* b = bam1_init();
    for (int j = 0; j < 5000; ++j) {
        const std::string& src = rng() % 3 ? cons[rng() % cons.size()].str : window;
        // The offset is at most 499, so a read ends by 649, inside even the shortest consensus
        // (700 - 8 = 692), and substr yields the full 150 bases.
        const int off = 100 + rng() % 400;
        std::string s = src.substr(off, 150);
        std::vector<uint8_t> q(150);
        for (int i = 0; i < 150; ++i) {
            // The redraw can return the same base, so about 1.5% of bases really change, not 2%.
            if (rng() % 50 == 0) s[i] = "ACGT"[rng() % 4];
            q[i] = (uint8_t)(10 + rng() % 31);
        }
        const std::string name = "r" + std::to_string(j);
        // Every ninth read, starting with j = 0, carries the duplicate flag 0x400. All are placed
        // at off with no indel, even those drawn from a consensus.
        bam1_build(b, name.c_str(), (int)name.size(), j % 9 ? 0 : 0x400, 0, off, off + 150, 60, 1, &cigar, -1, -1, 0,
                   150, s.c_str(), q.data(), 0, nullptr);
        reads.emplace_back(new BAMRead(b, nullptr, 0));
        owned.emplace_back(new AlignedRead(reads.back().get(), 0, 0));
        AlignedRead* ar = owned.back().get();
        ar->mismatchScore = mismatchQualSumAt(*reads.back(), window, 0, 0, 0, 0, INT_MAX);
        ar->alignedScore = alignedMismatchQualSum(*reads.back(), window, 0);
        alt.push_back(ar);
    }
    bam1_destroy(b);

    auto seconds = [](auto f) {
        double best = 1e30;
        for (int k = 0; k < 3; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            f();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    };
    std::vector<Consensus> serialCons = cons, poolCons = cons;
    std::vector<int32_t> sIdx, sPos, pIdx, pPos;
    Consensus* s = nullptr;
    Consensus* p = nullptr;
    const double serial = seconds([&] { s = findBestCon(window, 0, alt, serialCons, sIdx, sPos); });
    thread_coop pool;
    pool.setRunning(true);
    pool.start(threads - 1);  // the caller helps as the last thread
    const double pooled =
        seconds([&] { p = findBestConCoop(&pool, window, 0, alt, poolCons, pIdx, pPos, chunk); });
    pool.stop();
    // s and p point into different vectors, so their offsets are compared, not the pointers.
    if (!s || !p || s - serialCons.data() != p - poolCons.data() || s->mismatchSum != p->mismatchSum ||
        sIdx != pIdx || sPos != pPos) {
        fprintf(stderr, "pooled and serial choices differ\n");
        return 1;
    }
    // A ratio below 1 means the pool was faster: 0.25 is a fourfold speedup.
    printf("realign_scoring_t%d_chunk%d %.3f %.3f %.2f\n", threads, chunk, pooled, serial, pooled / serial);
    printf("# best consensus %ld of %zu, sum %d, %zu reads moved\n", (long)(s - serialCons.data()), cons.size(),
           s->mismatchSum, sIdx.size());
    return 0;
}
