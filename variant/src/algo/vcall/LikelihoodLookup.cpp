/*
 * Precomputes log10 genotype likelihood vectors for every base quality and base code and, for
 * diploid samples, for every combination of two mates. init lists the genotypes, sizes one aligned
 * block, fills the single-base vectors and then the pair vectors, optionally split over threads.
 * Callers then read the block through single and pair, and bestGenotype picks the winner from a
 * vector in the same genotype order.
 */
#include "algo/vcall/LikelihoodLookup.h"

#include <emmintrin.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "algo/vcall/AlleleCount.h"
#include "base/TimerStats.h"

const uint8_t kBaseCode[256] = {
#define R4(x) 4, 4, 4, 4
#define R16 R4(0), R4(0), R4(0), R4(0)
    R16, R16, R16, R16,                            // 0-63
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,  // 64-79: A C G
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  // 80-95: T
    R16, R16, R16, R16, R16, R16, R16, R16, R16, R16,
#undef R16
#undef R4
};
const char kCodeBase[5] = "ACGT";

LikelihoodLookup::~LikelihoodLookup() { free(storage_); }

int LikelihoodLookup::indexOf(const int32_t counts[4]) const {
    GenotypeIndex g;
    g.first(ploidy, 4);
    for (int a = 0; a < 4; ++a) g.set(a, counts[a]);
    g.recalc();
    return g.index;
}

int LikelihoodLookup::bestGenotype(const double* v, int ref) const {
    int best = 0;
    if ((ploidy == 1 || ploidy == 2) && ref >= 0 && ref < 4) {
        // In VCF order the diploid genotype j/k with j <= k has index k(k+1)/2 + j. For reference
        // G, code 2, that is 3 + 2 = 5, after AA, AC, CC, AG and CG.
        const int homRef = ploidy == 1 ? ref : ref * (ref + 1) / 2 + ref;
        if (v[homRef] >= v[0]) best = homRef;
    }
    // Strictly greater keeps the earlier candidate on a tie, which is what lets the homozygous
    // reference chosen above stand.
    for (int g = 0, n = genotypeCount(); g < n; ++g)
        if (v[g] > v[best]) best = g;
    return best;
}

// Calling this again frees the old block, so pointers obtained from single or pair before then
// become invalid. The two quality limits are only stored; the tables cover qualities 0 to 255
// regardless.
void LikelihoodLookup::init(int p, int minQual, int capQual, int threads) {
    static TimerStats* timer = TimerStats::lookup("init_lookup");
    ScopedTimer t(timer);
    ploidy = p;
    minBaseQual = minQual;
    capBaseQual = capQual;
    genotypes.clear();
    GenotypeIndex g;
    for (g.first(p, 4); g.index >= 0; g.next()) genotypes.push_back({g.counts[0], g.counts[1], g.counts[2], g.counts[3]});
    const int n = int(genotypes.size());
    // Rounded up to an even count, so that each vector starts on a 16-byte boundary and can be
    // added two doubles at a time. Ploidy 4 has 35 genotypes and a stride of 36.
    stride = (n + 1) & ~1;
    hasPairs_ = p == 2;
    // 256 qualities times 4 bases make 1024 single vectors, and 256 x 256 x 16 make the 2^20 pair
    // vectors stored after them.
    const size_t vectors = 1024 + (hasPairs_ ? size_t(1) << 20 : 0);
    free(storage_);
    // Cleared before the new allocation, so that a bad_alloc leaves the destructor nothing to free
    // twice.
    storage_ = nullptr;
    bytes_ = vectors * size_t(stride) * sizeof(double);
    void* mem = nullptr;
    if (posix_memalign(&mem, 16, bytes_) != 0) throw std::bad_alloc();
    storage_ = static_cast<double*>(mem);

    // Fragment error: only the diploid model lets a fragment base differ
    // from the true base.
    const double fSame = hasPairs_ ? 0.9999 : 1.0;
    const double fOther = hasPairs_ ? 1e-4 / 3 : 0.0;
    // obs[q][b][f]: P(read base b | fragment base f) at quality q.
    std::vector<std::array<std::array<double, 4>, 4>> obs(256);
    for (int q = 0; q < 256; ++q) {
        // At quality 20 the error is 0.01: the matching base gets 0.99 and each of the other three
        // 0.0033.
        const double e = std::pow(10.0, -q / 10.0);
        for (int b = 0; b < 4; ++b)
            for (int f = 0; f < 4; ++f) obs[q][b][f] = b == f ? 1 - e : e / 3;
    }
    const double logP = std::log10(double(p));
    auto fill = [&](double* out, const double w[4]) {
        double total = w[0] + w[1] + w[2] + w[3];
        double L[4];
        // Sums over the fragment bases that a true base t could have produced, with w holding the
        // observation probability for each fragment base.
        for (int t = 0; t < 4; ++t) L[t] = fSame * w[t] + fOther * (total - w[t]);
        for (int k = 0; k < n; ++k) {
            const std::array<int32_t, 4>& c = genotypes[size_t(k)];
            out[k] = std::log10(c[0] * L[0] + c[1] * L[1] + c[2] * L[2] + c[3] * L[3]) - logP;
        }
        // The padding is added along with the rest by vector sums over the stride, so it has to
        // hold a number.
        for (int k = n; k < stride; ++k) out[k] = 0;
    };
    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b) fill(const_cast<double*>(single(q, b)), obs[size_t(q)][size_t(b)].data());
    if (!hasPairs_) return;
    static const double kNone[4] = {1, 1, 1, 1};
    // Rows of the first mate's quality; a row only reads rows before it.
    auto rows = [&](int from, int to) {
        for (int q1 = from; q1 < to; ++q1)
            for (int q2 = 0; q2 < 256; ++q2)
                for (int b1 = 0; b1 < 4; ++b1)
                    for (int b2 = 0; b2 < 4; ++b2) {
                        // The mates' order does not change the products: the
                        // mirrored vector is the same.
                        if (q2 < q1 && q2 >= from) {
                            // Mirroring stays within this call's own rows, so no thread reads a
                            // vector another may still be writing. Equal qualities are computed
                            // directly.
                            memcpy(const_cast<double*>(pair(q1, q2, b1, b2)), pair(q2, q1, b2, b1),
                                   size_t(stride) * sizeof(double));
                            continue;
                        }
                        // A mate of quality 0 adds nothing.
                        const double* o1 = q1 ? obs[size_t(q1)][size_t(b1)].data() : kNone;
                        const double* o2 = q2 ? obs[size_t(q2)][size_t(b2)].data() : kNone;
                        const double w[4] = {o1[0] * o2[0], o1[1] * o2[1], o1[2] * o2[2], o1[3] * o2[3]};
                        fill(const_cast<double*>(pair(q1, q2, b1, b2)), w);
                    }
    };
    if (threads < 2) {
        rows(0, 256);
        return;
    }
    // Equal shares of the work per thread; the work of a row shrinks as q1
    // grows, as rows mirror more of the earlier ones of their own share.
    const int shares = std::min(threads, 16);
    std::vector<std::thread> pool;
    std::exception_ptr failure;
    std::mutex lock;
    for (int t = 0; t < shares; ++t) {
        const int from = 256 * t / shares, to = 256 * (t + 1) / shares;
        // The bounds are captured by value because they change with the loop while the thread
        // runs.
        pool.emplace_back([&, from, to] {
            try {
                rows(from, to);
            } catch (...) {
                // An exception leaving a thread function would end the process, so it is kept for
                // the caller. If several threads fail, the last one stored is rethrown.
                std::lock_guard<std::mutex> g(lock);
                failure = std::current_exception();
            }
        });
    }
    for (std::thread& th : pool) th.join();
    if (failure) std::rethrow_exception(failure);
}

