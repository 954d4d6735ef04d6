#include "readdata/filters/EditDistance.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/bam1.h"

int hammingDistance(const char* a, const char* b, int len) {
    int d = 0;
    for (int i = 0; i < len; ++i) d += a[i] != b[i];
    return d;
}

int BaseComposition::distance(const BaseComposition& other) const {
    int d = 0;
    for (int k = 0; k < 5; ++k) d += std::abs(counts[k] - other.counts[k]);
    return d;
}

void countBaseComposition(const char* seq, int len, BaseComposition& counts) {
    for (int i = 0; i < len; ++i) ++counts.counts[baseCodes[(uint8_t)seq[i]]];
}

namespace {
// Rows for inputs too long for the stack; grows only, so a thread pays for
// it once per new longest input.
int* threadScratch(size_t n) {
    thread_local std::vector<int> buf;
    if (buf.size() < n) buf.resize(n);
    return buf.data();
}
} // namespace

int EditDistanceCalc::distance(const char* a, int alen, const char* b, int blen) const {
    const int M = maxDistance;
    if (M == 0) return alen != blen ? INT_MAX : hammingDistance(a, b, alen);
    if (M > 0 && !dangling && std::abs(alen - blen) > M) return M + 1;
    if (alen == blen) {
        if (alen <= 0) return 0;
        int h = hammingDistance(a, b, alen);
        // With equal lengths an edit script with indels costs at least 2.
        if (h <= (dangling ? 1 : 2)) return h;
        if (checkComposition) {
            BaseComposition ca, cb;
            countBaseComposition(a, alen, ca);
            countBaseComposition(b, blen, cb);
            if (ca.distance(cb) > 2 * compositionBound) return compositionBound + 1;
        }
    }
    const int longest = std::max(std::max(alen, blen), 0);
    const size_t need = 3 * ((size_t)longest + 1);
    int stackRows[3 * (kStackBases + 1)];
    int* scratch = longest <= kStackBases ? stackRows : threadScratch(need);
    return dangling ? danglingEnds(a, alen, b, blen, scratch) : plain(a, alen, b, blen, scratch);
}

int EditDistanceCalc::plain(const char* a, int alen, const char* b, int blen, int* scratch) const {
    if (blen < 0) blen = 0;
    if (alen <= 0) return blen;
    int* prev = scratch;
    int* cur = scratch + blen + 1;
    for (int j = 0; j <= blen; ++j) prev[j] = j;
    for (int i = 1; i <= alen; ++i) {
        cur[0] = i;
        int rowMin = i;
        const char ai = a[i - 1];
        for (int j = 1; j <= blen; ++j) {
            int v = prev[j - 1] + (ai != b[j - 1]);
            v = std::min(v, prev[j] + 1);
            v = std::min(v, cur[j - 1] + 1);
            cur[j] = v;
            rowMin = std::min(rowMin, v);
        }
        if (maxDistance > 0 && rowMin > maxDistance) return maxDistance + 1;
        std::swap(prev, cur);
    }
    return prev[blen];
}

int EditDistanceCalc::danglingEnds(const char* a, int alen, const char* b, int blen, int* scratch) const {
    if (alen < 0) alen = 0;
    if (blen < 0) blen = 0;
    const int M = maxDistance;
    const int K = std::min(std::min(alen, blen) / 2 - 1, M + 2);
    const int width = std::max(alen, blen) + 1;
    int* prev = scratch;
    int* cur = scratch + width;
    int* lastCol = scratch + 2 * width;  // D[0..alen][blen]
    for (int j = 0; j <= blen; ++j) prev[j] = j;
    for (int i = 1; i <= alen; ++i) {
        lastCol[i - 1] = prev[blen];
        cur[0] = i;
        int rowMin = i;
        const char ai = a[i - 1];
        for (int j = 1; j <= blen; ++j) {
            int v = prev[j - 1] + (ai != b[j - 1]);
            v = std::min(v, prev[j] + 1);
            v = std::min(v, cur[j - 1] + 1);
            cur[j] = v;
            rowMin = std::min(rowMin, v);
        }
        if (M > 0 && i - 1 <= blen - K && rowMin > M) return M + 1;
        std::swap(prev, cur);
    }
    lastCol[alen] = prev[blen];
    const int corner = prev[blen];
    if (K <= 0) return corner;
    int r = corner;
    for (int s = 1; s <= K && blen - s >= 0 && prev[blen - s] < r; ++s) r = prev[blen - s];
    int c = corner;
    for (int s = 1; s <= K && alen - s >= 0 && lastCol[alen - s] < c; ++s) c = lastCol[alen - s];
    return std::min(r, c);
}

int EditDistanceCalc::distanceDual(const char* a, int alen, const char* b, int blen, int dual) const {
    if (!dual) return distance(a, alen, b, blen);
    // The '-' is looked for within the given lengths only: the texts need
    // not be NUL-terminated and a tail never reaches past its key.
    const char* da = alen > 0 ? (const char*)memchr(a, '-', alen) : nullptr;
    const char* db = blen > 0 ? (const char*)memchr(b, '-', blen) : nullptr;
    if (!da || !db) return INT_MAX;
    const int ha = (int)(da - a), hb = (int)(db - b);
    const int head = distance(a, ha, b, hb);
    const int tail = distance(da + 1, alen - ha - 1, db + 1, blen - hb - 1);
    return std::max(head, tail);
}

bool EditDistanceCalc::exceeds(const char* a, int alen, const char* b, int blen, int e) const {
    // The early answers of distance(), then a lower bound on its programme:
    // every other answer is M + 1 > e or the programme's value.
    const int M = maxDistance;
    if (M == 0) return alen != blen || hammingDistance(a, b, alen) > e;
    if (M > 0 && !dangling && std::abs(alen - blen) > M) return true;
    if (alen < 0) alen = 0;
    if (blen < 0) blen = 0;
    if (alen == blen) {
        if (alen == 0) return 0 > e;
        const int h = hammingDistance(a, b, alen);
        if (h <= (dangling ? 1 : 2)) return h > e;
        // A rejected pair is answered compositionBound + 1: only worth
        // testing when that could be within e.
        if (checkComposition && compositionBound < e) {
            BaseComposition ca, cb;
            countBaseComposition(a, alen, ca);
            countBaseComposition(b, blen, cb);
            if (ca.distance(cb) > 2 * compositionBound) return compositionBound + 1 > e;
        }
    }
    // The cells the programme reads at the end: the corner, and with
    // dangling ends up to K cells before it in the last row and column.
    int K = dangling ? std::min(std::min(alen, blen) / 2 - 1, M + 2) : 0;
    if (K < 0) K = 0;
    if (e == 1 && alen == blen && alen <= 64) {
        // Here the Hamming distance is 2 or more, so an equal-length pair is
        // within 1 only through the cells next to the corner: b's head
        // (its last base dropped) is a with one base deleted, or the reverse.
        if (!dangling || K == 0) return true;
        const int L = alen;
        uint64_t eq = 0, del = 0, ins = 0;
        for (int i = 0; i < L; ++i) eq |= (uint64_t)(a[i] == b[i]) << i;
        for (int i = 0; i + 1 < L; ++i) {
            del |= (uint64_t)(a[i + 1] == b[i]) << i;
            ins |= (uint64_t)(a[i] == b[i + 1]) << i;
        }
        const int f = __builtin_ctzll(~eq);  // the first mismatch
        const uint64_t full = (L - 1 == 64 ? ~0ULL : (1ULL << (L - 1)) - 1);
        // From where on the shifted comparison matches to the end.
        auto from = [&](uint64_t m) {
            const uint64_t z = full & ~m;
            return z ? 64 - __builtin_clzll(z) : 0;
        };
        return from(del) > f && from(ins) > f;
    }
    // A cell off the band |i - j| <= e is above e (it needs |i - j| edits),
    // so the band, capped at e + 1, holds min(D, e + 1) exactly.
    const int cap = e + 1;
    if (std::abs(alen - blen) > e + K) return true;
    const int width = blen + 1;
    int stackRows[2 * (kStackBases + 1)];
    int* prev = width <= kStackBases + 1 ? stackRows : threadScratch(2 * (size_t)width);
    int* cur = prev + width;
    for (int j = 0; j <= blen; ++j) prev[j] = std::min(j, cap);
    auto inBand = [&](int i, int j) { return std::abs(i - j) <= e; };
    int low = cap;  // least capped value among the cells read at the end
    if (alen <= K && inBand(0, blen)) low = std::min(low, prev[blen]);
    for (int i = 1; i <= alen; ++i) {
        const int lo = std::max(1, i - e), hi = std::min(blen, i + e);
        cur[lo - 1] = lo == 1 ? std::min(i, cap) : cap;
        if (hi + 1 <= blen) cur[hi + 1] = cap;
        // cur[lo - 1 .. min(hi + 1, blen)] is exact from here on.
        const char ai = a[i - 1];
        for (int j = lo; j <= hi; ++j) {
            int v = prev[j - 1] + (ai != b[j - 1]);
            v = std::min(v, prev[j] + 1);
            v = std::min(v, cur[j - 1] + 1);
            cur[j] = std::min(v, cap);
        }
        if (i >= alen - K && inBand(i, blen)) low = std::min(low, cur[blen]);
        std::swap(prev, cur);
    }
    for (int s = 1; s <= K && blen - s >= 0; ++s)
        if (inBand(alen, blen - s)) low = std::min(low, prev[blen - s]);
    return low > e;
}
