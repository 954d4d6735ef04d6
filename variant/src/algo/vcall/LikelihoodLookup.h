#ifndef ALGO_VCALL_LIKELIHOODLOOKUP_H
#define ALGO_VCALL_LIKELIHOODLOOKUP_H

// Per-base genotype likelihood vectors of the pileup genotyper, tabulated
// once per stage: single(q, b) for one base of code b at quality q and, for
// diploid samples, pair(q1, q2, b1, b2) for the two overlapping mates of one
// fragment. A site's likelihoods are then sums of these vectors.

#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Allele code of a read or reference byte: A 0, C 1, G 2, T 3, anything
// else (N, IUPAC codes, lower case) 4.
extern const uint8_t kBaseCode[256];
extern const char kCodeBase[5];  // "ACGT"

class LikelihoodLookup {
public:
    LikelihoodLookup() = default;
    ~LikelihoodLookup();
    LikelihoodLookup(const LikelihoodLookup&) = delete;
    LikelihoodLookup& operator=(const LikelihoodLookup&) = delete;

    // Throws std::bad_alloc when the storage cannot be had. The diploid
    // pair vectors are filled by up to `threads` threads.
    void init(int ploidy, int minBaseQual, int capBaseQual, int threads = 1);

    const double* single(int q, int b) const { return storage_ + (size_t(q) * 4 + size_t(b)) * size_t(stride); }
    // Null unless the ploidy is 2.
    const double* pair(int q1, int q2, int b1, int b2) const {
        if (!hasPairs_) return nullptr;
        return storage_ + (1024 + ((size_t(q1) * 256 + size_t(q2)) * 16 + size_t(b1) * 4 + size_t(b2))) *
                              size_t(stride);
    }
    // Genotypes of the ploidy over A, C, G, T in VCF order, as allele counts.
    int genotypeCount() const { return int(genotypes.size()); }
    // Index of the genotype with these counts of A, C, G, T.
    int indexOf(const int32_t counts[4]) const;
    // The genotype of highest likelihood in v for a site whose reference has
    // code ref: the first maximum in genotype order, except that at ploidy 1
    // and 2 the homozygous reference genotype also wins a tie with genotype 0.
    int bestGenotype(const double* v, int ref) const;
    size_t bytes() const { return bytes_; }

    int32_t ploidy = 0;
    int32_t stride = 0;
    int32_t minBaseQual = 0;
    int32_t capBaseQual = 0;
    std::vector<std::array<int32_t, 4>> genotypes;

private:
    double* storage_ = nullptr;
    size_t bytes_ = 0;
    bool hasPairs_ = false;
};

// acc[0, n) += v[0, n), two doubles at a time; n even, both 16-byte aligned.
// Inline, with the diploid stride unrolled: the pileup adds one vector per
// base, so a call and a loop per vector would cost more than the adds.
inline void addVector(double* acc, const double* v, int n) {
    if (n == 10) {
        for (int k = 0; k < 10; k += 2) _mm_store_pd(acc + k, _mm_add_pd(_mm_load_pd(acc + k), _mm_load_pd(v + k)));
        return;
    }
    for (int k = 0; k < n; k += 2) _mm_store_pd(acc + k, _mm_add_pd(_mm_load_pd(acc + k), _mm_load_pd(v + k)));
}
// The same one double at a time (the reference the vector form is checked
// against), inlined alike; the empty asm keeps each sum a scalar one.
inline void addVectorScalar(double* acc, const double* v, int n) {
    for (int k = 0; k < n; ++k) {
        double x = acc[k] + v[k];
        asm("" : "+x"(x));
        acc[k] = x;
    }
}

#endif
