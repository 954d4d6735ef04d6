// The lookup build of the pileup genotyper and its accumulation step: the
// vector form the processor gets (PileupKernels::get()) against the scalar
// form, adding the same vectors, sums compared (position by position, read
// by read over a pointer table, and as the pileup reads them, through the
// kernels the Genotyper calls, with reads at random starts and in position
// order).
//   genotyper_bench [positions] [bases per position]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/LikelihoodLookup.h"
#include "algo/vcall/PileupKernels.h"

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
    const PileupKernels& vk = PileupKernels::get();
    const PileupKernels& sk = PileupKernels::scalar();
    printf("# vector form: %s\n", vk.name);
    // Position by position, then read by read: the same additions in two
    // orders of a row and vector table.
    std::vector<uint32_t> rowsP, rowsR;
    std::vector<const double*> vecsP, vecsR;
    for (int p = 0; p < positions; ++p)
        for (int d = 0; d < depth; ++d) rowsP.push_back(uint32_t(p)), vecsP.push_back(vecs[size_t(p) * size_t(depth) + size_t(d)]);
    for (int d = 0; d < depth; ++d)
        for (int p = 0; p < positions; ++p) rowsR.push_back(uint32_t(p)), vecsR.push_back(vecs[size_t(p) * size_t(depth) + size_t(d)]);
    const auto timeRows = [&](const PileupKernels& k, double* acc, const std::vector<uint32_t>& rows,
                              const std::vector<const double*>& v) {
        memset(acc, 0, size_t(positions) * 10 * sizeof(double));
        t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) k.addRows(acc, 10, rows.data(), v.data(), rows.size());
        return seconds(t0);
    };
    double tv = 1e9, ts = 1e9, rv = 1e9, rs = 1e9;
    for (int r = 0; r < 5; ++r) {
        tv = std::min(tv, timeRows(vk, pa, rowsP, vecsP));
        ts = std::min(ts, timeRows(sk, pb, rowsP, vecsP));
    }
    const bool same = memcmp(pa, pb, size_t(positions) * 10 * sizeof(double)) == 0;
    printf("what ours_s peer_s ratio\naccumulate_vector_vs_scalar %.3f %.3f %.2f (sums %s)\n", tv, ts, tv / ts,
           same ? "identical" : "DIFFER");
    for (int r = 0; r < 5; ++r) {
        rv = std::min(rv, timeRows(vk, pa, rowsR, vecsR));
        rs = std::min(rs, timeRows(sk, pb, rowsR, vecsR));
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
    // The step's reference: A, C, G, T only, so that every base counts.
    std::string ref(static_cast<size_t>(positions), 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    std::vector<SiteCounts> counts(static_cast<size_t>(positions));
    const bool clean = PileupKernels::onlyBases(ref.data(), ref.size());
    const auto pile = [&](const PileupKernels& k, double* acc) {
        memset(acc, 0, size_t(positions) * 10 * sizeof(double));
        t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r)
            for (int j = 0; j < nReads; ++j) {
                const PileupKernels::Read rd{acc, l.single(0, 0), counts.data(), ref.data(),
                                             reinterpret_cast<const char*>(codes.data()) + size_t(j) * readLen,
                                             quals.data() + size_t(j) * readLen, 10, 255, 0, false, clean};
                k.addRun(rd, size_t(starts[j]), 0, readLen);
            }
        return seconds(t0);
    };
    // Read bases as letters for the kernels.
    for (uint8_t& c : codes) c = uint8_t("ACGT"[c]);
    // Random starts, then sorted ones: the stage takes a step's reads in
    // position order, so that the rows being added to stay in the cache.
    bool samePile = true;
    for (const char* what : {"pileup", "pileup_sorted"}) {
        if (what[6]) std::sort(starts.begin(), starts.end());
        double pv = 1e9, ps = 1e9;
        for (int r = 0; r < 5; ++r) {
            pv = std::min(pv, pile(vk, pa));
            ps = std::min(ps, pile(sk, pb));
        }
        const bool ok = memcmp(pa, pb, size_t(positions) * 10 * sizeof(double)) == 0;
        printf("accumulate_%s_vector_vs_scalar %.3f %.3f %.2f (sums %s)\n", what, pv, ps, pv / ps,
               ok ? "identical" : "DIFFER");
        samePile = samePile && ok;
    }
    return same && sameRead && samePile ? 0 : 1;
}
