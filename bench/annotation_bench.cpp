// Timings behind bench/annotation.sh: the diploid exact model over sample
// counts, Fisher's test at two depths, and heap allocations of the genotype
// fill and annotation of a site in the steady state.
//   annotation_bench model | fisher | alloc
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/FisherExact.h"
#include "algo/vcall/AlleleCount.h"
#include "base/MathUtils.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadGroup.h"
#include "readdata/VariantContext.h"
#include "readdata/bam1.h"

// Counts calls to the replaced operator new below. The default array form forwards to it, so
// vector and string buffers count too, while direct malloc calls do not. alloc() reads the counter
// before and after its loop and uses the difference.
static std::atomic<long> g_allocs{0};
void* operator new(size_t n) {
    ++g_allocs;
    // malloc(0) may return null, which would look like a failure here, so a zero-byte request asks
    // for one byte.
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized delete
// must hand it to free.
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds per call of f, repeated for at least `minTime` seconds.
template <class F>
static double perCall(F f, double minTime = 0.3) {
    long n = 0;
    double t0 = now(), t;
    do {
        f();
        ++n;
    } while ((t = now()) - t0 < minTime);
    // The loop body runs before the first check, so n is at least 1, and a call longer than
    // minTime is timed once.
    return (t - t0) / n;
}

// kinds: "rare", "common" or both; sizes: the sample counts.
static int model(const std::vector<std::string>& kinds, const std::vector<int>& sizes) {
    extend_log10_tables(300000);
    // The fixed seed repeats the same generator sequence on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-0.5, 0);
    for (const std::string& k : kinds) {
        const char* kind = k.c_str();
        for (int n : sizes) {
            std::vector<GenotypeLikelihoods> s(n);
            for (int i = 0; i < n; ++i) {
                // "rare" makes sample 0 the only carrier, with one copy. Otherwise a quarter of
                // the samples get 2 copies and the rest split evenly between 0 and 1.
                int g = strcmp(kind, "rare") == 0 ? (i == 0 ? 1 : 0) : (int)(rng() % 4 == 0 ? 2 : rng() % 2);
                // Each genotype loses about 3 per copy of distance from g: g = 0 gives roughly 0,
                // -3, -6. The noise is never positive, so setting entry g to 0 afterwards keeps it
                // the maximum.
                s[i].gl = {-3.0 * g + noise(rng), -3.0 + noise(rng), -3.0 * (2 - g) + noise(rng)};
                s[i].gl[g] = 0;
            }
            AlleleFrequencyPriors pri;
            const std::vector<double>& p = pri.log10Priors(2 * n, true);
            AlleleCountResult r;
            // One call is enough once a call takes longer than the budget.
            double t = perCall([&] { DiploidACModel::compute(1, s, p, r); });
            // Seconds per million sample-sites, and sample-sites per second.
            printf("%s %d %.6f %.0f\n", kind, n, t / n * 1e6, n / t);
        }
    }
    return 0;
}

static int fisher() {
    // The big table is the small one times 250 (120 * 250 = 30000), so proportions match and only
    // depth differs.
    const int small[4] = {120, 80, 90, 110}, big[4] = {30000, 20000, 22500, 27500};
    // Storing the result in a volatile keeps the compiler from dropping the call as unused.
    double ts = perCall([&] { volatile double p = fisherExactTest(200, small, false); (void)p; });
    double tb = perCall([&] { volatile double p = fisherExactTest(200, big, false); (void)p; });
    // Seconds per 100,000 tables of each.
    printf("%.6f %.6f\n", ts * 1e5, tb * 1e5);
    return 0;
}

const AnnotationDef kBenchDefs[] = {
    {1, "BENCH_AC", "A", "Integer", "\"ALT copies\""},
    {2, "BENCH_FR", "R", "Integer", "\"copies per allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
struct BenchAnnotator : Annotator {
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override {
        // Index 0 of a call is the reference, so ALT alleles start at 1. Calls of {1,1} and {2,0}
        // total 1; an empty call adds 0.
        for (size_t a = 1; a <= ctx.alts->size(); ++a) {
            int total = 0;
            for (const auto& c : ctx.calls) total += c.empty() ? 0 : c[a];
            setInfo(vc, "BENCH_AC", "%d", total);
        }
        // Starts at 0 to include the reference, and skips samples whose call is empty.
        for (size_t s = 0; s < ctx.calls.size(); ++s)
            for (size_t a = 0; a <= ctx.alts->size() && !ctx.calls[s].empty(); ++a)
                setFormat(vc, (*ctx.samples)[s].c_str(), "BENCH_FR", "%d", ctx.calls[s][a]);
    }
};
static TemplateAnnotatorBuilder<BenchAnnotator> benchBuilder(kBenchDefs);

static int alloc() {
    // 60 reads over a site, two samples, the fill and one annotator.
    ReadGroup rg;
    rg.sampleIndex = 0;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::list<Read*> pileup;
    for (int i = 0; i < 60; ++i) {
        // BAM packs the operation length above the low four bits and M is code 0, so this is 100M.
        uint32_t cig = 100 << 4;
        std::string seq(100, 'A');
        // Read i starts at 901 + i, so offset 99 - i is always position 1000, the site. Every
        // third read carries C there: 20 of 60.
        seq[99 - i] = i % 3 ? 'A' : 'C';
        std::vector<uint8_t> q(100, 30);
        bam1_t* b = bam1_init();
        bam1_build(b, "r", 1, 0, 0, 1000 - 99 + i, 1000 + 1 + i, 60, 1, &cig, -1, -1, 0, 100, seq.c_str(), q.data(),
                   0, nullptr);
        reads.emplace_back(new BAMRead(b, &rg, 0));
        bam1_destroy(b);
        // The pileup only borrows the pointers; the reads vector owns the objects and must outlive
        // it.
        pileup.push_back(reads.back().get());
    }
    std::vector<std::unique_ptr<Annotator>> anns;
    createAnnotators({"BENCH_AC"}, {"BENCH_FR"}, nullptr, false, anns);
    std::vector<std::string> samples = {"S1", "S2"};
    std::vector<int> order = {0, 1};
    std::vector<GenotypeLikelihoods> gls(2);
    // The highest value marks the likeliest genotype: heterozygous for S1, homozygous reference
    // for S2.
    gls[0].gl = {-3, 0, -2};
    gls[1].gl = {0, -2, -5};
    static const char bases[] = "AC";
    Allele ref(bases, 1);
    std::vector<Allele> alts = {Allele(bases + 1, 1)};
    // The context is given addresses of locals, which must stay alive while site() runs.
    AnnotationContext ctx;
    ctx.contig = "chr1";
    ctx.pos = 1000;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.qual = 30;
    ctx.gls = &gls;
    ctx.pileup = &pileup;
    ctx.samples = &samples;
    ctx.sampleOrder = &order;
    ctx.variantType = Allele::SNP;
    VariantContext vc;
    std::string line;
    // One pass over the site. The same vc is cleared and refilled each time, so its buffers can be
    // reused, and the annotators run after both fills.
    auto site = [&] {
        vc.clear();
        ctx.fillSite(vc);
        ctx.fillGenotypes(vc);
        for (const auto& a : anns) a->annotate(vc, ctx);
    };
    for (int i = 0; i < 100; ++i) site();  // warm-up: buffers reach their size
    const int sites = 10000;
    // Read after the warm-up, so first-time buffer growth stays out of the count.
    long before = g_allocs.load();
    double t0 = now();
    for (int i = 0; i < sites; ++i) site();
    double t = now() - t0;
    // The 60 in the output below is the pileup depth set above: 120 allocations per site would
    // print as 120.000 and 2.00000.
    long n = g_allocs.load() - before;
    // Allocations per site and per read, seconds per 100,000 sites.
    printf("%.3f %.5f %.6f\n", (double)n / sites, (double)n / sites / 60, t / sites * 1e5);
    return 0;
}

int main(int argc, char** argv) {
    // Line buffering shows each result as soon as it is printed, even into a pipe or file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "model") {
        std::vector<std::string> kinds;
        std::vector<int> sizes;
        // Arguments may come in any order: a leading digit makes a sample count, anything else a
        // kind.
        for (int i = 2; i < argc; ++i) {
            if (isdigit((unsigned char)argv[i][0]))
                sizes.push_back(atoi(argv[i]));
            else
                kinds.push_back(argv[i]);
        }
        if (kinds.empty()) kinds = {"rare", "common"};
        if (sizes.empty()) sizes = {10, 1000, 100000};
        return model(kinds, sizes);
    }
    if (mode == "fisher") return fisher();
    if (mode == "alloc") return alloc();
    fprintf(stderr, "usage: %s model|fisher|alloc\n", argv[0]);
    return 1;
}
