// Smith-Waterman engines on haplotype-against-window problems (300 to 600
// bases, ten-N pads, default scores): time and cells per second of the
// seven engines with their ratios to base-ar, and the prefix aligner against
// a full base-ar alignment. With "d1": alignHaplotypesToRef on 32 candidates
// per D1 region (the cost per region under the environment's stitch switch)
// and the scratch memory of the thread's engine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "D1RegionSet.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SWAlignCore.h"
#include "algo/assembler/SWEngineAR.h"
#include "algo/assembler/SWEngineOrig.h"
#include "algo/assembler/SWEngineRA.h"
#include "algo/assembler/SWEngineSSE2.h"
#include "algo/assembler/SWEngineSSE4.h"
#include "algo/assembler/SWPairwiseAlignmentPrefix.h"
#include "base/ThreadScratch.h"

using namespace SMITHWATERMAN;

namespace {
const std::string kPad = "NNNNNNNNNN";

std::string bases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

struct Pair {
    std::string ref, alt;
};

// Windows of 300 to 600 bases and haplotypes that differ in one stretch of
// under 30 bases (substitutions, an insertion or a deletion).
std::vector<Pair> problems(int n)
{
    std::mt19937 rng(1);
    std::vector<Pair> v;
    for (int k = 0; k < n; ++k) {
        const std::string win = bases(rng, 300 + rng() % 301);
        std::string hap = win;
        const size_t at = 50 + rng() % (win.size() - 100);
        const size_t len = 1 + rng() % 29;
        switch (k % 3) {
        case 0:
            for (size_t i = at; i < at + len; i += 3) hap[i] = hap[i] == 'A' ? 'C' : 'A';
            break;
        case 1: hap.insert(at, bases(rng, len)); break;
        default: hap.erase(at, len); break;
        }
        v.push_back({kPad + win + kPad, kPad + hap + kPad});
    }
    return v;
}

double seconds(const std::chrono::steady_clock::time_point& t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One to three edits (substitution, or an insertion or deletion of one to
// three bases) in the middle third of s.
std::string edited(std::mt19937& rng, std::string s)
{
    const size_t lo = s.size() / 3, span = std::max<size_t>(1, s.size() / 3);
    for (int k = 1 + rng() % 3; k > 0; --k) {
        const size_t at = lo + rng() % span;
        switch (rng() % 3) {
        case 0: s[at] = "ACGT"[rng() % 4]; break;
        case 1: s.insert(at, bases(rng, 1 + rng() % 3)); break;
        default: s.erase(at, 1 + rng() % 3); break;
        }
    }
    return s;
}

// 32 candidates per D1 region: the window, the window with the truth allele,
// and edits of both, aligned with alignHaplotypesToRef (sorted inside).
int d1Main()
{
    asmtest::D1RegionSet set(1);
    std::mt19937 rng(5);
    std::vector<std::vector<std::string>> cands;
    size_t maxRef = 0, maxAlt = 0;
    for (const asmtest::D1Region& r : set.regions) {
        std::string withAlt = r.window;
        const size_t site = (size_t)(r.site - r.beg);
        if (site + r.refAllele.size() <= withAlt.size()) withAlt.replace(site, r.refAllele.size(), r.altAllele);
        std::vector<std::string> v{r.window, withAlt};
        while (v.size() < 32) v.push_back(edited(rng, v.size() % 2 ? withAlt : r.window));
        maxRef = std::max(maxRef, r.window.size());
        for (const std::string& a : v) maxAlt = std::max(maxAlt, a.size());
        cands.push_back(std::move(v));
    }
    const size_t n = cands.size();
    std::vector<double> best(n, 1e30);
    size_t placed = 0;
    for (int run = 0; run < 3; ++run) {
        placed = 0;
        for (size_t k = 0; k < n; ++k) {
            std::vector<std::pair<const char*, size_t>> seqs;
            for (const std::string& a : cands[k]) seqs.emplace_back(a.data(), a.size());
            const auto t0 = std::chrono::steady_clock::now();
            const std::vector<Cigar> cigars = alignHaplotypesToRef(set.regions[k].window.data(),
                                                                   set.regions[k].window.size(), seqs);
            best[k] = std::min(best[k], seconds(t0));
            for (const Cigar& c : cigars) placed += !c.empty();
        }
    }
    double total = 0;
    for (double t : best) total += t;
    std::vector<double> sorted = best;
    std::sort(sorted.begin(), sorted.end());
    SWEngine* e = SWEngine::getThreadEngine();
    printf("# D1 set, 32 candidates per region, %zu regions, stitch=%d on %s: per region median %.3f ms, p99 %.3f ms, "
           "total %.3f s; %zu of %zu placed\n",
           n, switches().stitch, e->name(), sorted[n / 2] * 1e3, sorted[n * 99 / 100] * 1e3, total, placed,
           32 * n);
    printf("sw_d1_total %.4f\n", total);
    if (const SWEngineAR* ar = dynamic_cast<const SWEngineAR*>(e)) {
        // The sizes for the largest series: profiles over the reference and
        // its reverse, two row stores of (maxAlt + 1) x R int32 (the forward
        // and backward halves share them), two byte matrices R x maxAlt, two
        // base stores and the crossing list.
        const size_t R = maxRef + 20, A = maxAlt + 20;
        const size_t codes = (size_t)detail::PairScorer(haplotypeAlignParameters()).codeCount();
        const size_t formula = 2 * codes * R * 4 + 2 * (A + 1) * R * 4 + 2 * R * A + 2 * A + 12 * (A + R);
        // The profiles and row stores lie in the thread's scratch block, given
        // back when a batch ends; the engine keeps the rest.
        ScratchLease block;
        block.reserve(1);
        printf("# scratch per thread (%s): stitched state %zu bytes (thread's scratch block %zu + kept by the engine "
               "%zu; sizes for the largest series, R %zu, maxAltLen %zu: %zu bytes), all buffers %zu bytes\n",
               e->name(), block.capacity() + ar->stitchedBytes(), block.capacity(), ar->stitchedBytes(), R, A,
               formula, block.capacity() + ar->scratchBytes());
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "d1") return d1Main();
    const std::vector<Pair> ps = problems(300);
    const Parameters& params = haplotypeAlignParameters();
    double cells = 0;
    for (const Pair& p : ps) cells += (double)p.ref.size() * p.alt.size();
    Cigar c;
    c.reserve(1024);
    std::vector<std::unique_ptr<SWEngine>> engines;
    engines.emplace_back(new SWEngineOrig);
    engines.emplace_back(new SWEngineRA);
    engines.emplace_back(new SWEngineAR);
    engines.emplace_back(new SWEngineRASSE2);
    engines.emplace_back(new SWEngineARSSE2);
    if (__builtin_cpu_supports("sse4.1")) {
        engines.emplace_back(new SWEngineRASSE4);
        engines.emplace_back(new SWEngineARSSE4);
    }
    std::vector<double> times(engines.size());
    for (size_t e = 0; e < engines.size(); ++e) {
        double best = 1e30;
        for (int run = 0; run < 3; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            for (const Pair& p : ps) {
                SWPairwiseAlignmentResult r(&c);
                c.clear();
                engines[e]->align(r, p.ref.data(), (int)p.ref.size(), p.alt.data(), (int)p.alt.size(), params,
                                  OVERHANG_CLIP);
            }
            best = std::min(best, seconds(t0));
        }
        times[e] = best;
        printf("# %s: %.1f million cells per second on one core\n", engines[e]->name(), cells / best / 1e6);
    }
    printf("sw_base-ra_vs_orig %.3f %.3f %.2f\n", times[1], times[0], times[1] / times[0]);
    printf("sw_base-ar_vs_orig %.3f %.3f %.2f\n", times[2], times[0], times[2] / times[0]);
    // The vector twins against base-ar: the ratio is the speed-up.
    for (size_t e = 3; e < engines.size(); ++e)
        printf("sw_%s_vs_base-ar %.3f %.3f %.2f\n", engines[e]->name(), times[e], times[2], times[2] / times[e]);

    // The prefix aligner (thread engine base-ar) against whole base-ar alignments.
    double prefixBest = 1e30;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const Pair& p : ps) {
            SWPairwiseAlignmentResult r(&c);
            c.clear();
            SWPairwiseAlignmentPrefix prefix;
            prefix.align(r, p.ref.data(), (int)p.ref.size(), p.alt.data(), (int)p.alt.size(), params);
        }
        prefixBest = std::min(prefixBest, seconds(t0));
    }
    printf("sw_prefix_vs_base-ar %.3f %.3f %.2f\n", prefixBest, times[2], prefixBest / times[2]);

    // Batches of 32 sorted candidates of a region that differ only in a short
    // middle, against the kept reference (stitched) and one by one (what
    // stitch=0 runs), on the default engine.
    std::unique_ptr<SWEngine> def(SWEngine::create());
    std::mt19937 rng(2);
    std::vector<std::pair<std::string, std::vector<std::string>>> batches;
    for (int k = 0; k < 200; ++k) {
        const std::string win = bases(rng, 300 + rng() % 301);
        std::vector<std::string> alts;
        const size_t mid = win.size() / 2;
        for (int h = 0; h < 32; ++h) {
            std::string hap = win;
            hap.replace(mid - 5 + rng() % 10, 1 + rng() % 3, bases(rng, 1 + rng() % 3));
            alts.push_back(kPad + hap + kPad);
        }
        std::sort(alts.begin(), alts.end());
        batches.emplace_back(kPad + win + kPad, std::move(alts));
    }
    std::vector<double> perRegion;
    double stitched = 1e30, plain = 1e30;
    for (int run = 0; run < 3; ++run) {
        perRegion.clear();
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& b : batches) {
            const auto r0 = std::chrono::steady_clock::now();
            size_t longest = 0;
            for (const auto& a : b.second) longest = std::max(longest, a.size());
            def->setReference(b.first.data(), (int)b.first.size(), (int)longest, params, OVERHANG_CLIP);
            for (size_t h = 0; h < b.second.size(); ++h) {
                const std::string& a = b.second[h];
                int hint = -1;
                if (h + 1 < b.second.size()) {
                    const std::string& n = b.second[h + 1];
                    size_t k = 0;
                    while (k < a.size() && k < n.size() && a[a.size() - 1 - k] == n[n.size() - 1 - k]) ++k;
                    hint = (int)(a.size() - k);
                }
                SWPairwiseAlignmentResult r(&c);
                c.clear();
                def->align(a.data(), (int)a.size(), r, hint);
            }
            perRegion.push_back(seconds(r0));
        }
        stitched = std::min(stitched, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        for (const auto& b : batches)
            for (const std::string& a : b.second) {
                SWPairwiseAlignmentResult r(&c);
                c.clear();
                def->align(r, b.first.data(), (int)b.first.size(), a.data(), (int)a.size(), params, OVERHANG_CLIP);
            }
        plain = std::min(plain, seconds(t0));
    }
    std::sort(perRegion.begin(), perRegion.end());
    printf("# stitched batch of 32 on %s: per region median %.3f ms, p99 %.3f ms, total %.3f s\n", def->name(),
           perRegion[perRegion.size() / 2] * 1e3, perRegion[perRegion.size() * 99 / 100] * 1e3, stitched);
    printf("sw_batch32_stitched_vs_stitch0 %.3f %.3f %.2f\n", stitched, plain, stitched / plain);
    return 0;
}
