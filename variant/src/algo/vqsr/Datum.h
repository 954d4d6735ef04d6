#ifndef ALGO_VARCAL_DATUM_H
#define ALGO_VARCAL_DATUM_H

#include <cstdint>
#include <vector>

class BayesianMultivariateGaussian;

// One variant call as a training and scoring item of the recalibration.
struct Datum {
    double prior = 2.0;  // phred while collecting, then log10 odds
    double lod = 0.0;
    BayesianMultivariateGaussian* cluster = nullptr;  // nearest k-means mean
    int32_t culprit = -1;
    std::vector<double> x;     // annotation values, NaN where missing
    std::vector<bool> isNull;  // true where x is missing; empty while collecting

    Datum() = default;
    Datum(const Datum&) = default;
    Datum& operator=(const Datum&) = default;
    virtual ~Datum() = default;

    // New values are 0.0 and marked missing.
    virtual void resize(int n) {
        x.resize(size_t(n), 0.0);
        isNull.resize(size_t(n), true);
    }
};

#endif
