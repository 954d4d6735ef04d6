// The lookup build of the pileup genotyper and its accumulation step: vector
// against scalar addition of the same vectors, sums compared (position by
// position, read by read over a pointer table, and as the pileup reads them).
//   genotyper_bench [positions] [bases per position]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "algo/vcall/LikelihoodLookup.h"

static double seconds(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

int main(int argc, char** argv) {
    const int positions = argc > 1 ? atoi(argv[1]) : 1000;
    const int depth = argc > 2 ? atoi(argv[2]) : 30;
    auto t0 = std::chrono::steady_clock::now();
    LikelihoodLookup l;
    l.init(2, 17, 1);
    printf("lookup_build_s %.3f (%.1f MB)\n", seconds(t0), l.bytes() / 1048576.0);
    // The bases of a step: quality and base per read and position.
    std::mt19937 rng(7);
    std::vector<const double*> vecs(size_t(positions) * size_t(depth));
    for (auto& v : vecs) v = l.single(int(rng() % 42), int(rng() % 4));
    std::vector<double> a(size_t(positions) * 10 + 2), b(a.size());
    double* pa = reinterpret_cast<double*>((reinterpret_cast<uintptr_t>(a.data()) + 15) & ~uintptr_t(15));
    double* pb = reinterpret_cast<double*>((reinterpret_cast<uintptr_t>(b.data()) + 15) & ~uintptr_t(15));
    const int rounds = 200;
    double tv = 1e9, ts = 1e9;
    for (int r = 0; r < 5; ++r) {
        memset(pa, 0, size_t(positions) * 10 * sizeof(double));
        t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < rounds; ++k)
            for (int p = 0; p < positions; ++p)
                for (int d = 0; d < depth; ++d) addVector(pa + p * 10, vecs[size_t(p) * size_t(depth) + size_t(d)], 10);
        tv = std::min(tv, seconds(t0));
        memset(pb, 0, size_t(positions) * 10 * sizeof(double));
        t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < rounds; ++k)
            for (int p = 0; p < positions; ++p)
                for (int d = 0; d < depth; ++d)
                    addVectorScalar(pb + p * 10, vecs[size_t(p) * size_t(depth) + size_t(d)], 10);
        ts = std::min(ts, seconds(t0));
    }
    const bool same = memcmp(pa, pb, size_t(positions) * 10 * sizeof(double)) == 0;
    printf("what ours_s peer_s ratio\naccumulate_vector_vs_scalar %.3f %.3f %.2f (sums %s)\n", tv, ts, tv / ts,
           same ? "identical" : "DIFFER");
    // The order of the pileup itself: read by read, each read adding to the
    // consecutive positions it covers (here every read covers the step).
    double rv = 1e9, rs = 1e9;
    for (int r = 0; r < 5; ++r) {
        memset(pa, 0, size_t(positions) * 10 * sizeof(double));
        t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < rounds; ++k)
            for (int d = 0; d < depth; ++d)
                for (int p = 0; p < positions; ++p) addVector(pa + p * 10, vecs[size_t(p) * size_t(depth) + size_t(d)], 10);
        rv = std::min(rv, seconds(t0));
        memset(pb, 0, size_t(positions) * 10 * sizeof(double));
        t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < rounds; ++k)
            for (int d = 0; d < depth; ++d)
                for (int p = 0; p < positions; ++p)
                    addVectorScalar(pb + p * 10, vecs[size_t(p) * size_t(depth) + size_t(d)], 10);
        rs = std::min(rs, seconds(t0));
    }
    const bool sameRead = memcmp(pa, pb, size_t(positions) * 10 * sizeof(double)) == 0;
    printf("accumulate_read_order_vector_vs_scalar %.3f %.3f %.2f (sums %s)\n", rv, rs, rv / rs,
           sameRead ? "identical" : "DIFFER");
    // As the pileup runs: 150-base reads at random starts of the step (depth
    // reads per position on average), each taking its vectors from its own
    // qualities and bases in read order.
    const int readLen = std::min(150, positions), nReads = std::max(1, positions * depth / readLen);
    std::vector<int> starts(nReads);
    std::vector<uint8_t> quals(size_t(nReads) * readLen), codes(quals.size());
    for (int k = 0; k < nReads; ++k) starts[k] = int(rng() % unsigned(positions - readLen + 1));
    for (size_t k = 0; k < quals.size(); ++k) quals[k] = uint8_t(rng() % 42), codes[k] = uint8_t(rng() % 4);
    const auto pile = [&](double* acc, auto add) {
        for (int k = 0; k < nReads; ++k) {
            const uint8_t* q = quals.data() + size_t(k) * readLen;
            const uint8_t* c = codes.data() + size_t(k) * readLen;
            double* at = acc + size_t(starts[k]) * 10;
            for (int j = 0; j < readLen; ++j) add(at + size_t(j) * 10, l.single(q[j], c[j]), 10);
        }
    };
    double pv = 1e9, ps = 1e9;
    for (int r = 0; r < 5; ++r) {
        memset(pa, 0, size_t(positions) * 10 * sizeof(double));
        t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < rounds; ++k) pile(pa, addVector);
        pv = std::min(pv, seconds(t0));
        memset(pb, 0, size_t(positions) * 10 * sizeof(double));
        t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < rounds; ++k) pile(pb, addVectorScalar);
        ps = std::min(ps, seconds(t0));
    }
    const bool samePile = memcmp(pa, pb, size_t(positions) * 10 * sizeof(double)) == 0;
    printf("accumulate_pileup_vector_vs_scalar %.3f %.3f %.2f (sums %s)\n", pv, ps, pv / ps,
           samePile ? "identical" : "DIFFER");
    return same && sameRead && samePile ? 0 : 1;
}
