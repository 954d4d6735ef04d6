#ifndef ALGO_METRICS_HSESTIMATES_H
#define ALGO_METRICS_HSESTIMATES_H

#include <cstdint>

// Distinct molecules in a library from its read pairs and distinct pairs,
// pairs being drawn uniformly from the library; 0 when it cannot be told
// (no duplicates, no pairs).
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs);

// The counters of a hybrid-selection metric the penalty needs.
struct HsPenaltyInputs {
    int64_t targetTerritory;
    int64_t selectedPairs;
    int64_t selectedUniquePairs;
    int64_t uniqueBasesAligned;
    int64_t onTargetBases;
    int64_t onTargetFromPairBases;
    double fold80BasePenalty;
};

// How many times more pairs 80 % of the target bases need to reach
// coverageGoal: 0 without a library size, -1 when it cannot be reached.
double estimateHsPenalty(int64_t librarySize, const HsPenaltyInputs& in, int32_t coverageGoal);

#endif
