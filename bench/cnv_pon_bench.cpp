// Times the panel decomposition of a random targets x samples matrix:
// cnv_pon_bench ROWS COLS prints "svd_s <decompose + pseudo-inverse seconds>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "algo/cnv/SvdMatrix.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int m = atoi(argv[1]), n = atoi(argv[2]);
    std::mt19937 rng(1);
    std::normal_distribution<double> g(0, 1);
    std::vector<double> a((size_t)m * n);
    for (double& x : a) x = g(rng);
    auto t0 = std::chrono::steady_clock::now();
    cnv::svdMatrix svd(m, n);
    if (!svd.decompose(a.data(), 'S', 'S', false)) return 1;
    auto t1 = std::chrono::steady_clock::now();
    svd.calcInverse();
    auto t2 = std::chrono::steady_clock::now();
    printf("svd_s %.6f pinv_s %.6f s0 %.6f\n", std::chrono::duration<double>(t1 - t0).count(),
           std::chrono::duration<double>(t2 - t1).count(), svd.s[0]);
    return 0;
}
