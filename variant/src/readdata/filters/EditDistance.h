#ifndef READDATA_FILTERS_EDITDISTANCE_H
#define READDATA_FILTERS_EDITDISTANCE_H

#include <cstdint>

// Distances between short DNA barcodes (cell barcodes, UMIs). Pure functions
// of their inputs: safe on any number of threads, and they never allocate
// per call (inputs of more than kStackBases bases use a per-thread buffer
// that only grows).

// Positions in [0, len) where a and b differ; 0 when len <= 0.
int hammingDistance(const char* a, const char* b, int len);

// Counts of A, C, G, T and anything else (lower case and N included).
struct BaseComposition {
    int32_t counts[5] = {0, 0, 0, 0, 0};
    int32_t& operator[](int k) { return counts[k]; }
    int32_t operator[](int k) const { return counts[k]; }
    // Sum of the per-bin differences; half of it bounds the edit distance
    // from below.
    int distance(const BaseComposition& other) const;
};

// Adds the bases of seq to counts (not cleared first).
void countBaseComposition(const char* seq, int len, BaseComposition& counts);

// Levenshtein distance with a bound, early exits, an optional composition
// pre-check and a dangling-end mode.
struct EditDistanceCalc {
    // A pair the composition pre-check rejects is answered compositionBound + 1.
    int32_t compositionBound = 0;
    // > 0: results above it are only known to be above it; 0: Hamming
    // distance only (INT32_MAX for unequal lengths); < 0: no bound.
    int32_t maxDistance = -1;
    // Non-zero: forgive trailing bases of either sequence pushed past the end
    // by an indel. Then a indexes rows and the result is not symmetric.
    int32_t dangling = 0;
    // Non-zero: composition pre-check on equal-length pairs.
    int32_t checkComposition = 0;

    enum { kStackBases = 128 };

    int distance(const char* a, int alen, const char* b, int blen) const;
    // dual 0: distance(). Otherwise both are "head-tail" composites split at
    // their first '-' within the given length: the larger of the heads' and
    // the tails' distances; INT32_MAX when either has no '-'.
    int distanceDual(const char* a, int alen, const char* b, int blen, int dual) const;
    // True only when distance(a, b) > e (0 <= e, and e <= maxDistance when
    // that is > 0); false says nothing. Costs a band of 2e + 1 cells per row,
    // so a search that keeps only answers within e discards most pairs here.
    bool exceeds(const char* a, int alen, const char* b, int blen, int e) const;

private:
    int plain(const char* a, int alen, const char* b, int blen, int* scratch) const;
    int danglingEnds(const char* a, int alen, const char* b, int blen, int* scratch) const;
};

#endif
