#ifndef ALGO_ONCO_DETECTIONPOWER_H
#define ALGO_ONCO_DETECTIONPOWER_H

// Detection power of the pileup somatic callers: how likely a site of a
// given depth yields enough alternate reads to pass a LOD threshold (tumour,
// strand artifact) or enough reference reads to pass the normal LOD; and the
// median and MAD of integer samples (read-position statistics).

#include <cstddef>
#include <cstdint>
#include <vector>

// The smallest alternate count k at depth n whose LOD against the
// contamination fraction c reaches T (k = -1 when none does, fraction then
// untouched), and the interpolation fraction for k - 1 alternate reads.
void minAltCountForLod(int n, int* k, double* fraction, double errorRate, double contamination, double lodThreshold);

// P(X >= k) + fraction * P(X = k - 1) for X ~ Binomial(n, p); 0 for k < 0.
double binomialPower(int n, int k, double fraction, double p);

class PowerCalculator {
public:
    void init(int maxDepth, double errorRate, double contamination, double lodThreshold, double errorWeight);
    // Power at depth n for an allele fraction f; depths beyond the cache are
    // computed on demand.
    double calcPower(int depth, double alleleFraction) const;

    double errorRate = 0;
    double contamination = 0;
    double lodThreshold = 0;
    double errorWeight = 0;
    std::vector<int> minAltCount;
    std::vector<double> fraction;
};

class TumorPowerTable {
public:
    void init(int maxDepth, double errorRate, double contamination, double lodThreshold, double alleleFraction,
              double errorWeight);
    double getPower(int depth) const;

    double errorRate = 0;
    double contamination = 0;
    double lodThreshold = 0;
    double alleleFraction = 0;
    bool errorWeight = false;
    std::vector<double> power;

private:
    double compute(int depth) const;
};

// Power of a reference-homozygous normal of depth n to reach the normal LOD.
double calcNormalPower(uint64_t depth, double errorRate, double lodThreshold);

class NormalPowerTable {
public:
    void init(int maxDepth, double errorRate, double lodThreshold);
    double getPower(int depth) const;

    std::vector<double> power;
    double errorRate = 0;
    double lodThreshold = 0;
};

// Sorts values; an empty vector gives -1 and -1.
void calcMedianAndMad(std::vector<size_t>& values, double* median, double* mad);

#endif
