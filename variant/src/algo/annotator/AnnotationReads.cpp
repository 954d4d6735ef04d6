/*
 * Reduces reads and likelihood rows to the allele indexes, sample indexes, offsets and medians
 * that annotators work with. Allele indexes are those of the context, so a dropped ALT leaves a
 * gap instead of renumbering the ones after it. A window from usableSpan can be passed on to
 * alignedOffset as its [wb, we). Nothing is kept between calls except a per-thread histogram
 * buffer.
 */
#include "algo/annotator/AnnotationReads.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "readdata/Read.h"

namespace annot {

void keptAlleles(const AnnotationContext& c, std::vector<int>& kept) {
    kept.assign(1, 0);
    if (!c.alts) return;
    for (size_t i = 0; i < c.alts->size(); ++i)
        if ((*c.alts)[i].length != 0) kept.push_back(int(i) + 1);
}

int outputSample(const AnnotationContext& c, const Read* r) {
    if (!r || !c.sampleIndex) return -1;
    int s = r->sampleIndex();
    if (s < 0 || size_t(s) >= c.sampleIndex->size()) return -1;
    return (*c.sampleIndex)[size_t(s)];
}

int supportedAllele(const AnnotationContext& c, const double* row, bool overKept) {
    if (!row || std::isnan(row[0])) return -1;
    const double inf = std::numeric_limits<double>::infinity();
    double best = -inf, second = -inf;
    int bestAllele = -1;
    const int n = alleleCount(c);
    for (int a = 0; a < n; ++a) {
        // With overKept false a dropped ALT still competes and can silence a row. For the row -5,
        // -1, -1.1 with allele 2 dropped, the gap is 0.1 and the result -1; with overKept true it
        // is 4 and allele 1 is supported.
        if (overKept && !isKept(c, a)) continue;
        double v = row[a];
        if (v > best) {
            second = best;
            best = v;
            bestAllele = a;
        } else if (v > second) {
            second = v;
        }
    }
    // A lone ranked allele leaves second at minus infinity, so its gap passes.
    if (bestAllele < 0 || !(best - second > 0.2) || !isKept(c, bestAllele)) return -1;
    return bestAllele;
}

void usableSpan(const Read& r, Locus& beg, Locus& end) {
    beg = r.pos;
    end = r.end;
    r.clipToAdaptor(beg, end);
}

int alignedOffset(const Read& r, Locus site, Locus wb, Locus we) {
    if (site < wb || site >= we) return -1;
    Read::AlignIter it;
    r.initAlignIter(it, wb, we, Read::SNP);
    while (r.nextAlignIter(it)) {
        // Blocks are taken in ascending reference order, so one that starts past the site means
        // the site lies in a gap between blocks.
        if (it.rbeg > site) return -1;
        if (site < it.rend) {
            int o = it.qbeg + int(site - it.rbeg);
            return o < r.len ? o : -1;
        }
    }
    return -1;
}

namespace {

// The values of rank k and k + 1 (0-based) by one counting pass over the
// histogram of [lo, hi].
void histogramRanks(const std::vector<int>& v, int lo, int hi, size_t k, int& atK, int& afterK) {
    thread_local std::vector<uint32_t> counts;
    counts.assign(size_t(hi - lo) + 1, 0);
    for (int x : v) ++counts[size_t(x - lo)];
    // Stops at the first bin whose running total exceeds k. For 10, 12, 15, 20 and k = 1 that is
    // value 12; the next filled bin gives 15, and medianOf turns the pair into 14.
    size_t seen = 0, b = 0;
    while (seen + counts[b] <= k) seen += counts[b++];
    atK = lo + int(b);
    if (seen + counts[b] > k + 1) {
        afterK = atK;
        return;
    }
    // For a list of one value this scan runs off the end and afterK becomes hi + 1; medianOf
    // ignores it for odd counts.
    ++b;
    while (b < counts.size() && counts[b] == 0) ++b;
    afterK = lo + int(b);
}

}  // namespace

int medianOf(std::vector<int>& v) {
    if (v.empty()) return 0;
    const size_t n = v.size();
    const auto range = std::minmax_element(v.begin(), v.end());
    const int lo = *range.first, hi = *range.second;
    // One counting pass when the values span little (qualities, mapping
    // qualities) or the list is long and of moderate values.
    const int64_t span = int64_t(hi) - lo + 1;
    if (span <= int64_t(std::max<size_t>(64, 2 * n)) || (n > 1000 && lo >= 0 && hi < 500000)) {
        int a = 0, b = 0;
        histogramRanks(v, lo, hi, n % 2 ? n / 2 : n / 2 - 1, a, b);
        return n % 2 ? a : int((int64_t(a) + b + 1) / 2);
    }
    // The middle value in place, and for an even count the largest below it.
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(n / 2), v.end());
    if (n % 2) return v[n / 2];
    // nth_element left nothing larger before the middle, so the largest there is the other middle
    // value.
    const int below = *std::max_element(v.begin(), v.begin() + ptrdiff_t(n / 2));
    return int((int64_t(v[n / 2]) + below + 1) / 2);
}

}  // namespace annot
