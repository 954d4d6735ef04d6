// SNP segmentation of simulated tumour het sites, with its parameter fits.
//   tncnv_segment_bench N CACHED: N sites (40 allele-fraction regions over
//     5 contigs, depth 20 + Poisson(60), reference bias Gamma(mean 1.05,
//     variance 0.01), 1% outliers) segmented with runSnpSegmentation(25);
//     CACHED 1 uses the per-site count terms, 0 recomputes them in every
//     evaluation. Prints "seconds S passes P fits F peak_heap_bytes B digest D";
//     D covers the breakpoints, the parameters and the minor fractions.
//   tncnv_segment_bench N CACHED parts: one segmentation pass and one
//     estimateParameters on the same sites, timed apart:
//     "segment_s S fits_s F iterations I digest D".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_heap.h"
#include "algo/cnv/AllelicFraction.h"

using benchheap::Clock;
using benchheap::since;

namespace {

std::vector<cnv::HetSite> simulate(int n) {
    std::mt19937_64 rng(91);
    const double mu = 1.05, var = 0.01;
    std::gamma_distribution<double> bias(mu * mu / var, var / mu);
    std::poisson_distribution<int> depth(60);
    std::uniform_real_distribution<double> u(0, 1);
    const double fracs[] = {0.5, 0.3, 0.45, 0.2, 0.5, 0.38, 0.1, 0.5};
    std::vector<cnv::HetSite> sites;
    const int regions = 40, perContig = regions / 5;
    for (int r = 0; r < regions; ++r) {
        const std::string contig = "chr" + std::to_string(r / perContig + 1);
        const double f = fracs[r % 8];
        const int count = n / regions + (r < n % regions);
        for (int i = 0; i < count; ++i) {
            const uint32_t pos = (uint32_t)(1000 + 300 * (sites.size() % 1000000));
            const int d = 20 + depth(rng);
            double p;
            if (u(rng) < 0.01) {
                p = u(rng);
            } else {
                const double lam = bias(rng);
                p = u(rng) < 0.5 ? f / (f + (1 - f) * lam) : (1 - f) / ((1 - f) + f * lam);
            }
            std::binomial_distribution<int> alt(d, p);
            const int a = alt(rng);
            sites.push_back({contig, pos, d - a, a});
        }
    }
    return sites;
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL; }

uint64_t bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return u;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "parts") == 0)) {
        fprintf(stderr, "usage: tncnv_segment_bench N CACHED [parts]\n");
        return 2;
    }
    const int n = atoi(argv[1]);
    const bool cached = atoi(argv[2]) != 0;
    std::vector<cnv::HetSite> input = simulate(n);
    if (argc == 4) {
        cnv::AllelicFraction af;
        af.cacheSiteConstants = cached;
        af.inputSites = std::move(input);
        af.groupSitesByContig();
        af.initialize();
        auto t0 = Clock::now();
        af.segmentSnps();
        const double seg = since(t0);
        t0 = Clock::now();
        const int iterations = af.estimateParameters();
        const double fits = since(t0);
        uint64_t h = 0xcbf29ce484222325ULL;
        for (double x : {af.meanBias, af.biasVariance, af.outlierProbability}) h = mix(h, bits(x));
        for (double x : af.minorFractions) h = mix(h, bits(x));
        printf("segment_s %.3f fits_s %.3f iterations %d digest %016llx\n", seg, fits, iterations,
               (unsigned long long)h);
        return 0;
    }
    const long peak0 = benchheap::gPeak.load();
    const auto t0 = Clock::now();
    cnv::AllelicFraction af;
    af.cacheSiteConstants = cached;
    af.inputSites = std::move(input);
    af.groupSitesByContig();
    af.initialize();
    af.runSnpSegmentation(25);
    const double seconds = since(t0);
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const auto& s : af.snpSegmentation->segments) h = mix(h, (uint64_t)s->end);
    for (double x : {af.meanBias, af.biasVariance, af.outlierProbability}) h = mix(h, bits(x));
    for (double x : af.minorFractions) h = mix(h, bits(x));
    printf("seconds %.3f passes %d fits %d segments %zu peak_heap_bytes %ld digest %016llx\n", seconds,
           af.segmentationPasses, af.parameterFits, af.snpSegmentation->segments.size(),
           benchheap::gPeak.load() - peak0 + 0L, (unsigned long long)h);
    return 0;
}
