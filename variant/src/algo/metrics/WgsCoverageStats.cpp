#include "algo/metrics/WgsCoverageStats.h"

#include "algo/vqsr/ChunkRunner.h"

#include <algorithm>
#include <cmath>
#include <map>

const int WgsCoverageStats::kLevels[WgsCoverageStats::kLevelCount] = {1,  5,  10, 15, 20, 25, 30,
                                                                      40, 50, 60, 70, 80, 90, 100};

namespace {

void addHistogram(std::vector<int64_t>& to, const std::vector<int64_t>& from) {
    if (to.size() < from.size()) to.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); i++) to[i] += from[i];
}

}  // namespace

void WgsCoverageStats::add(const WgsCoverageStats& o) {
    GENOME_TERRITORY += o.GENOME_TERRITORY;
    PCT_EXC_MAPQ += o.PCT_EXC_MAPQ;
    PCT_EXC_DUPE += o.PCT_EXC_DUPE;
    PCT_EXC_UNPAIRED += o.PCT_EXC_UNPAIRED;
    PCT_EXC_BASEQ += o.PCT_EXC_BASEQ;
    PCT_EXC_OVERLAP += o.PCT_EXC_OVERLAP;
    PCT_EXC_CAPPED += o.PCT_EXC_CAPPED;
    for (int k = 0; k < kLevelCount; k++) PCT_X[k] += o.PCT_X[k];
    addHistogram(baseQualHistogram, o.baseQualHistogram);
    addHistogram(unfilteredDepthHistogram, o.unfilteredDepthHistogram);
    addHistogram(depthHistogram, o.depthHistogram);
}

void WgsCoverageStats::clear() {
    *this = WgsCoverageStats();
}

double histogramMedian(const std::vector<std::pair<double, int64_t>>& bins) {
    int64_t n = 0;
    for (const auto& b : bins) n += b.second;
    if (n == 0) return 0;
    if (n == 1) return bins.front().first;
    const int64_t low = n / 2 + n % 2, high = n / 2 + 1;
    int64_t sum = 0;
    bool haveLow = false;
    double lowKey = 0;
    for (const auto& b : bins) {
        sum += b.second;
        if (!haveLow && sum >= low) {
            haveLow = true;
            lowKey = b.first;
        }
        if (sum >= high) return (lowKey + b.first) / 2;
    }
    return lowKey;
}

void WgsCoverageStats::finish(int sampleSize, thread_coop* pool) {
    double* excluded[] = {&PCT_EXC_MAPQ,  &PCT_EXC_DUPE,    &PCT_EXC_UNPAIRED,
                          &PCT_EXC_BASEQ, &PCT_EXC_OVERLAP, &PCT_EXC_CAPPED};
    if (GENOME_TERRITORY == 0) {
        // Nothing was walked: shares of nothing are 0, not the raw counts.
        for (double* f : excluded) *f = 0;
        PCT_EXC_TOTAL = 0;
        for (double& x : PCT_X) x = 0;
        return;
    }

    std::vector<std::pair<double, int64_t>> bins;
    bins.reserve(depthHistogram.size());
    int64_t n = 0;
    double sum = 0;
    for (size_t i = 0; i < depthHistogram.size(); i++) {
        bins.emplace_back((double)i, depthHistogram[i]);
        n += depthHistogram[i];
        sum += (double)((int64_t)i * depthHistogram[i]);
    }
    MEAN_COVERAGE = n ? sum / (double)n : 0;
    if (n > 1) {
        double squares = 0;
        for (size_t i = 0; i < depthHistogram.size(); i++) {
            const double d = (double)i - MEAN_COVERAGE;
            squares += (double)depthHistogram[i] * (d * d);
        }
        SD_COVERAGE = std::sqrt(squares / (double)(n - 1));
    } else {
        SD_COVERAGE = 0;
    }
    MEDIAN_COVERAGE = histogramMedian(bins);
    std::map<double, int64_t> deviations;
    for (const auto& b : bins) deviations[std::fabs(b.first - MEDIAN_COVERAGE)] += b.second;
    MAD_COVERAGE = histogramMedian(std::vector<std::pair<double, int64_t>>(deviations.begin(), deviations.end()));

    double excludedSum = 0;
    for (double* f : excluded) excludedSum += *f;
    const double total = (double)(uint64_t)sum + excludedSum;
    if (total > 0) {
        for (double* f : excluded) *f /= total;
        PCT_EXC_TOTAL = excludedSum / total;
    } else {
        // No base at all: 0 rather than 0/0.
        for (double* f : excluded) *f = 0;
        PCT_EXC_TOTAL = 0;
    }
    for (double& x : PCT_X) x /= (double)GENOME_TERRITORY;

    int64_t qTotal = 0, dTotal = 0;
    for (int64_t c : baseQualHistogram) qTotal += c;
    for (int64_t c : unfilteredDepthHistogram) dTotal += c;
    if (qTotal > 0 && dTotal > 0) {
        std::vector<double> q(baseQualHistogram.size()), d(unfilteredDepthHistogram.size());
        for (size_t i = 0; i < q.size(); i++) q[i] = (double)baseQualHistogram[i] / (double)qTotal;
        for (size_t i = 0; i < d.size(); i++) d[i] = (double)unfilteredDepthHistogram[i] / (double)dTotal;
        HET_SNP_SENSITIVITY = theoreticalHetSensitivity(q, d, sampleSize, 3.0, pool);
        HET_SNP_Q = phredOfSensitivity(HET_SNP_SENSITIVITY);
    }
}

double WgsCoverageStats::phredOfSensitivity(double sensitivity) {
    const double miss = 1 - sensitivity;
    return miss <= 0 ? INFINITY : std::round(-10 * std::log10(miss));
}

// ---------------------------------------------------------------------------

namespace {

// The generator's step s -> s * kMul + kAdd (mod 2^48) taken k times at once:
// s * jumpMul[k] + jumpAdd[k]. An attempt of the sampler takes four steps.
const uint64_t kMul = 0x5DEECE66DULL, kAdd = 0xB, kMask48 = (1ULL << 48) - 1;
const int kBatch = 16;  // attempts whose first step is computed at once
// Bits of an attempt's first state that decide whether its index can hit a
// weight above 0 (a table small enough for the first-level cache).
const int kPrefixBits = 12;

struct Jumps {
    uint64_t mul[4 * kBatch + 1], add[4 * kBatch + 1];
    uint64_t first[kBatch], firstAdd[kBatch];  // to the first step of attempt j
    Jumps() {
        mul[0] = 1;
        add[0] = 0;
        for (int k = 1; k <= 4 * kBatch; k++) {
            mul[k] = (mul[k - 1] * kMul) & kMask48;
            add[k] = (add[k - 1] * kMul + kAdd) & kMask48;
        }
        for (int j = 0; j < kBatch; j++) {
            first[j] = mul[4 * j + 1];
            firstAdd[j] = add[4 * j + 1];
        }
    }
};
const Jumps& jumps() {
    static const Jumps j;
    return j;
}

inline uint64_t step(uint64_t s) { return (s * kMul + kAdd) & kMask48; }

// The state n steps after s.
uint64_t jump(uint64_t s, uint64_t n) {
    uint64_t mul = kMul, add = kAdd;  // the map of 2^k steps
    for (; n; n >>= 1) {
        if (n & 1) s = (s * mul + add) & kMask48;
        add = (add * mul + add) & kMask48;
        mul = (mul * mul) & kMask48;
    }
    return s;
}

const int kMaxAttempts = 600;
// The double that the two states of a nextDouble() give.
inline double unitDouble(uint64_t s1, uint64_t s2) {
    return (double)((int64_t)(s1 >> 22) << 27 | (int64_t)(s2 >> 21)) * 0x1.0p-53;
}

}  // namespace

QualitySampler::QualitySampler(const std::vector<double>& w) : weights(w), random(51) {
    double largest = 0;
    for (double x : weights) largest = std::max(largest, x);
    for (double& x : weights) x /= largest;
    // An attempt's index is the integer part of a double times the number
    // of weights; the top bits of the double bound the index it can give.
    hopeful.assign(1 << kPrefixBits, 0);
    const int n = (int)weights.size();
    const double unit = std::ldexp(1.0, -kPrefixBits);
    for (int p = 0; p < (1 << kPrefixBits) && n > 0; p++) {
        const int lo = std::min(n - 1, (int)(p * unit * n));
        const int hi = std::min(n - 1, (int)((p + 1) * unit * n));
        for (int i = lo; i <= hi && !hopeful[p]; i++) hopeful[p] = weights[i] > 0;
    }
}

uint32_t QualitySampler::candidates(uint64_t s, int batch) const {
    const Jumps& J = jumps();
    uint32_t bits = 0;
    for (int j = 0; j < kBatch; j++) {
        const uint64_t s1 = (s * J.first[j] + J.firstAdd[j]) & kMask48;
        bits |= (uint32_t)hopeful[s1 >> (48 - kPrefixBits)] << j;
    }
    return batch < kBatch ? bits & ((1u << batch) - 1) : bits;
}

bool QualitySampler::attempt(uint64_t s1, int& index, uint64_t& s4) const {
    const uint64_t s2 = step(s1), s3 = step(s2);
    s4 = step(s3);
    const int n = (int)weights.size();
    index = std::min(n - 1, (int)(unitDouble(s1, s2) * n));
    return unitDouble(s3, s4) < weights[index];
}

int QualitySampler::draw() {
    // Each attempt is two nextDouble() calls, an index and a coin, four
    // steps of the generator whatever the outcome; only attempts whose
    // index can hit a weight above 0 are computed.
    const Jumps& J = jumps();
    uint64_t s = (uint64_t)random.state();
    for (int attempts = 0; attempts < kMaxAttempts; attempts += kBatch) {
        const int batch = std::min(kBatch, kMaxAttempts - attempts);
        for (uint32_t c = candidates(s, batch); c; c &= c - 1) {
            const int j = __builtin_ctz(c);
            int index;
            uint64_t s4;
            if (attempt((s * J.first[j] + J.firstAdd[j]) & kMask48, index, s4)) {
                random.setState((int64_t)s4);
                return index;
            }
        }
        s = (s * J.mul[4 * batch] + J.add[4 * batch]) & kMask48;
    }
    random.setState((int64_t)s);
    return 0;
}

void QualitySampler::scan(uint64_t s, uint32_t count, std::vector<std::pair<uint32_t, int32_t>>& out) const {
    const Jumps& J = jumps();
    for (uint32_t a = 0; a < count; a += kBatch) {
        const int batch = (int)std::min<uint32_t>(kBatch, count - a);
        for (uint32_t c = candidates(s, batch); c; c &= c - 1) {
            const int j = __builtin_ctz(c);
            int index;
            uint64_t s4;
            if (attempt((s * J.first[j] + J.firstAdd[j]) & kMask48, index, s4)) out.emplace_back(a + j, index);
        }
        s = (s * J.mul[4 * batch] + J.add[4 * batch]) & kMask48;
    }
}

void QualitySampler::drawMany(uint64_t count, thread_coop* pool, const std::function<void(int)>& take) {
    const uint64_t s0 = (uint64_t)random.state();
    const uint32_t kChunk = 1 << 20;  // attempts per task
    const int chunks = pool ? 4 * std::max(1, pool->threadCount()) : 1;
    std::vector<std::vector<std::pair<uint32_t, int32_t>>> found((size_t)chunks);
    uint64_t made = 0, next = 0, waveStart = 0;  // next: the next draw's first attempt
    while (made < count) {
        runChunks(pool, chunks, [&](int c) {
            found[(size_t)c].clear();
            scan(jump(s0, 4 * (waveStart + (uint64_t)c * kChunk)), kChunk, found[(size_t)c]);
        });
        // A draw ends at its first accepted attempt, or gives 0 after
        // kMaxAttempts rejected ones.
        for (int c = 0; c < chunks && made < count; c++) {
            for (const auto& f : found[(size_t)c]) {
                const uint64_t k = waveStart + (uint64_t)c * kChunk + f.first;
                for (; made < count && k - next >= (uint64_t)kMaxAttempts; next += kMaxAttempts, made++) take(0);
                if (made == count) break;
                take(f.second);
                made++;
                next = k + 1;
            }
        }
        waveStart += (uint64_t)chunks * kChunk;
        for (; made < count && waveStart - next >= (uint64_t)kMaxAttempts; next += kMaxAttempts, made++) take(0);
    }
    random.setState((int64_t)jump(s0, 4 * next));
}

double theoreticalHetSensitivity(const std::vector<double>& quals, const std::vector<double>& depths,
                                 int sampleSize, double logOddsThreshold, thread_coop* pool) {
    if (depths.empty()) return 0;
    const size_t N = std::min<size_t>(depths.size(), 1001);
    const size_t S = sampleSize > 0 ? (size_t)sampleSize : 0;

    // S repetitions of N draws; list m holds the sums of the first m draws.
    QualitySampler sampler(quals);
    std::vector<int32_t> sums(N * S);
    size_t r = 0, m = 0;
    int32_t sum = 0;
    sampler.drawMany((uint64_t)N * S, pool, [&](int index) {
        sums[m * S + r] = sum;
        sum += index;
        if (++m == N) {
            m = 0;
            sum = 0;
            r++;
        }
    });

    // p[m][n]: the share of list m at or above the threshold of depth n,
    // (S - j) / S with j the sums below it, as a walk over the sorted list
    // finds it; sums are small integers, so counting replaces the sort.
    std::vector<double> thresholds(N);
    for (size_t n = 0; n < N; n++) thresholds[n] = 10 * ((double)n * std::log10(2.0) + logOddsThreshold);
    std::vector<double> p(N * N, 0.0);
    const int kLists = 16;  // per task
    runChunks(S > 0 ? pool : nullptr, S > 0 ? (int)((N + kLists - 1) / kLists) : 0, [&](int c) {
        std::vector<int64_t> below;  // below[v]: sums less than v
        for (size_t m = (size_t)c * kLists; m < std::min(N, (size_t)(c + 1) * kLists); m++) {
            const int32_t* list = sums.data() + m * S;
            const int32_t largest = *std::max_element(list, list + S);
            below.assign((size_t)largest + 2, 0);
            for (size_t i = 0; i < S; i++) below[(size_t)list[i] + 1]++;
            for (size_t v = 1; v < below.size(); v++) below[v] += below[v - 1];
            for (size_t n = 0; n < N; n++) {
                // The smallest integer sum at or above the threshold.
                const double t = std::ceil(thresholds[n]);
                const size_t j = t <= 0 ? 0 : t >= (double)below.size() ? S : (size_t)below[(size_t)t];
                if (j >= S) break;
                p[m * N + n] = (double)(S - j) / (double)S;
            }
        }
    });

    // Binomial rows of the alt read counts of a het site at depth n.
    std::vector<double> row(1, 1.0), next;
    double result = 0;
    for (size_t n = 0; n < N; n++) {
        if (n > 0) {
            next.assign(n + 1, 0.0);
            next[0] = std::pow(0.5, (double)n);
            for (size_t k = 1; k < n; k++) next[k] = row[k - 1] * (0.5 * (double)n) / (double)k;
            next[n] = next[0];
            row.swap(next);
        }
        for (size_t m = 0; m <= n; m++) result += depths[n] * row[m] * p[m * N + n];
    }
    return result;
}
