#include "algo/metrics/CoverageStats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: histogram_low %d must not be negative\n",
              "%s: histogram_high %d must be greater than histogram_low %d\n",
              "%s: histogram_bin_count %d must be at least 1\n",
              "%s: histogram_bin_count %d gives bins past histogram_high %d\n");

namespace {
// Depths below this are binned by table look-up; higher ones (only with a
// very high histogram_high) by a search over the boundaries.
const int64_t kTableDepths = 1 << 16;
}  // namespace

void DepthBins::build(const std::string& name, int32_t low_, int32_t high_, int32_t binCount_, bool logScale_) {
    low = low_;
    high = high_;
    binCount = binCount_;
    logScale = logScale_;
    const char* n = name.c_str();
    // A boundary list that does not rise strictly from 0 to high would send
    // depths outside the table or take the log of a negative number.
    if (low < 0) throw InvalidArgument(format_error("%s: histogram_low %d must not be negative\n", n, low));
    if (binCount < 1) throw InvalidArgument(format_error("%s: histogram_bin_count %d must be at least 1\n", n, binCount));
    const int32_t effectiveLow = logScale && low == 0 ? 1 : low;
    if (high <= effectiveLow)
        throw InvalidArgument(format_error("%s: histogram_high %d must be greater than histogram_low %d\n", n, high,
                                           effectiveLow));
    boundaries.clear();
    if (logScale) {
        boundaries.push_back(0);
        low = effectiveLow;
        boundaries.push_back(low);
        const double step = std::log10((double)high - (double)low) / binCount;
        for (int32_t j = 1; j <= binCount - 1; j++) {
            int64_t v = low + (int64_t)std::pow(10.0, (j - 1) * step);
            if (v <= boundaries.back()) v = (int64_t)boundaries.back() + 1;
            if (v >= high)
                throw InvalidArgument(
                    format_error("%s: histogram_bin_count %d gives bins past histogram_high %d\n", n, binCount, high));
            boundaries.push_back((int32_t)v);
        }
        boundaries.push_back(high);
    } else {
        double step = ((double)high - (double)low) / binCount;
        if (step < 1) {
            binCount = high - low;
            step = 1;
        }
        for (int32_t i = 0; i <= binCount; i++) boundaries.push_back(low + (int32_t)std::nearbyint(i * step));
        if (low > 0) boundaries.insert(boundaries.begin(), 0);
    }
    const int32_t nb = size();
    table.clear();
    const int64_t limit = std::min<int64_t>(high, kTableDepths);
    table.reserve(limit + 1);
    for (int32_t j = 1; j < nb && (int64_t)table.size() < limit; j++)
        for (int64_t d = boundaries[j - 1]; d < boundaries[j] && (int64_t)table.size() < limit; d++)
            table.push_back(j - 1);
    if ((int64_t)table.size() > high) table.resize(high);
}

int32_t DepthBins::slowBin(int64_t depth) const {
    if (depth >= high) return size() - 1;
    return (int32_t)(std::upper_bound(boundaries.begin(), boundaries.end(), depth) - boundaries.begin()) - 1;
}

int64_t DepthHistogram::addAll(const int32_t* depths, size_t count) {
    if (count == 0) return 0;
    int32_t lo = depths[0], hi = depths[0];
    int64_t sum = 0;
    for (size_t j = 0; j < count; j++) {
        lo = std::min(lo, depths[j]);
        hi = std::max(hi, depths[j]);
        sum += depths[j];
    }
    const int32_t kLocal = 1024;
    if (lo < 0 || hi >= kLocal || count >= ((size_t)1 << 31)) {
        for (size_t j = 0; j < count; j++) add(depths[j]);
        return sum;
    }
    // Counted by depth first, then binned once per depth. Neighbouring
    // loci mostly share a depth: two sets of counts, taken in turn, so that
    // one count's update need not wait for the last.
    uint32_t local[2][kLocal];
    const size_t span = (size_t)(hi - lo) + 1;
    memset(local[0], 0, span * sizeof(uint32_t));
    memset(local[1], 0, span * sizeof(uint32_t));
    uint32_t* l0 = local[0] - lo;
    uint32_t* l1 = local[1] - lo;
    size_t j = 0;
    for (; j + 1 < count; j += 2) {
        l0[depths[j]]++;
        l1[depths[j + 1]]++;
    }
    if (j < count) l0[depths[j]]++;
    // Bins rise with depth: the highest depth has the highest bin.
    const size_t top = (size_t)bins->bin(hi);
    if (top >= counts.size()) counts.resize(top + 1, 0);
    for (int32_t d = lo; d <= hi; d++) {
        const uint32_t c = l0[d] + l1[d];
        if (c) counts[(size_t)bins->bin(d)] += c;
    }
    n += (int64_t)count;
    return sum;
}

void DepthHistogram::addHistogram(const DepthHistogram& other) {
    if (other.counts.empty()) return;
    if (counts.empty()) {
        counts = other.counts;
        n = other.n;
        bins = other.bins;
        return;
    }
    const size_t m = other.counts.size();
    if (counts.size() < m) counts.resize(m, 0);
    // Through plain pointers, so that the loop runs on whole vectors.
    int64_t* __restrict to = counts.data();
    const int64_t* __restrict from = other.counts.data();
    // A short interval's depths fill a few bins: the low ones it leaves
    // empty are not written.
    size_t i = 0;
    while (i < m && from[i] == 0) i++;
#ifdef __SSE2__
    for (; i + 2 <= m; i += 2) {
        const __m128i a = _mm_loadu_si128((const __m128i*)(to + i));
        const __m128i b = _mm_loadu_si128((const __m128i*)(from + i));
        _mm_storeu_si128((__m128i*)(to + i), _mm_add_epi64(a, b));
    }
#endif
    for (; i < m; i++) to[i] += from[i];
    n += other.n;
}

std::string DepthHistogram::granularQuantile(double fraction) const {
    if (counts.empty()) return "1";
    const double target = (double)n * fraction;
    size_t k = 1;
    if (target > 0) {
        int64_t running = 0;
        k = 0;
        while (k < counts.size()) {
            running += counts[k++];
            if ((double)running >= target) break;
        }
    }
    if (k < (size_t)bins->size()) return std::to_string(bins->boundaries[k]);
    return ">" + std::to_string(bins->high);
}

void HistogramView::appendQuartiles(std::string& out) const {
    if (length == 0) {
        out += "\t1\t1\t1";
        return;
    }
    // The quartile q is the first bin where the counts so far reach n * q / 4:
    // compared four times over, in integers. The targets rise: each search
    // goes on from where the last stopped. The three cells go out in one append.
    char text[3 * 16];
    char* p = text;
    size_t k = 0;
    int64_t running4 = 0;
    for (int64_t q = 1; q <= 3; q++) {
        size_t at = 1;
        if (n > 0) {
            const int64_t target = n * q;
            while (running4 < target && k < length) running4 += 4 * counts[k++];
            at = k;
        }
        *p++ = '\t';
        if (at < (size_t)bins->size()) {
            p = std::to_chars(p, text + sizeof text, bins->boundaries[at]).ptr;
        } else {
            *p++ = '>';
            p = std::to_chars(p, text + sizeof text, bins->high).ptr;
        }
    }
    out.append(text, (size_t)(p - text));
}

int32_t DepthHistogram::medianBoundary() const {
    size_t k = 0;
    const double half = (double)n * 0.5;
    if (half > 0) {
        int64_t running = 0;
        for (size_t i = 0; i < counts.size(); i++) {
            running += counts[i];
            k = i;
            if ((double)running >= half) break;
        }
    }
    if (!bins || k >= bins->boundaries.size()) return bins ? bins->high : 0;
    return bins->boundaries[k];
}

double HistogramView::percentAtLeast(int32_t t) const {
    if (n == 0) return 1e-12;
    const size_t b = (size_t)bins->bin(t);
    int64_t s = 0;
    for (size_t i = b; i < length; i++) s += counts[i];
    return 100.0 * (double)s / (double)n + 1e-12;
}

void CoverageStats::pad() {
    for (Partition& p : partitions) {
        for (GroupDepth& g : p.groups) g.histogram.pad();
        for (DepthHistogram& h : p.ranks) h.pad();
    }
}

void CoverageStats::add(const CoverageStats& other, bool withRanks) {
    loci += other.loci;
    depth += other.depth;
    if (partitions.size() < other.partitions.size()) partitions.resize(other.partitions.size());
    for (size_t p = 0; p < other.partitions.size(); p++) {
        const Partition& from = other.partitions[p];
        Partition& to = partitions[p];
        to.mask = from.mask;
        if (to.groups.size() < from.groups.size()) to.groups.resize(from.groups.size());
        for (size_t g = 0; g < from.groups.size(); g++) {
            to.groups[g].histogram.addHistogram(from.groups[g].histogram);
            to.groups[g].sum += from.groups[g].sum;
        }
        if (!withRanks) continue;
        if (to.ranks.size() < from.ranks.size()) to.ranks.resize(from.ranks.size());
        for (size_t r = 0; r < from.ranks.size(); r++) to.ranks[r].addHistogram(from.ranks[r]);
    }
}
