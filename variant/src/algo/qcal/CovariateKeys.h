#ifndef ALGO_QCAL_COVARIATEKEYS_H
#define ALGO_QCAL_COVARIATEKEYS_H

#include <cstdint>
#include <vector>

// The computed covariates of base-quality recalibration: sequence context and
// machine cycle keys per read position. Collecting and applying a table use
// the same functions so that both index the cells alike.

// Base codes: A/a/'*' 0, C 1, G 2, T 3, anything else 4.
extern const int8_t kQCalBaseCode[256];
// 'A'<->'T', 'C'<->'G' in either case upper-cased; identity elsewhere.
extern const char kQCalComplement[256];

// Platform classes of the platform ids.
inline bool isDiscreteCyclePlatform(int id) { return id >= 0 && id <= 3; }
inline bool isFlowCyclePlatform(int id) { return id >= 5 && id <= 9; }

// Context keys of k bases (k in 1..15) for positions 0..len-1 into out. The
// kept span runs from the first to the last base whose quality is above
// tailThreshold; positions outside it, without k bases of the span behind
// them in sequencing order, or with a non-ACGT base in their window get
// invalidKey (4^k).
void computeContextKeys(int len, int k, uint32_t* out, uint32_t invalidKey, const char* bases,
                        const uint8_t* quals, uint8_t tailThreshold, bool reverse);

// Both key sizes in one pass: out1 as computeContextKeys with k1 (invalid
// 4^k1), out2 with k2.
void computeContextKeyPair(int len, int k1, uint32_t* out1, int k2, uint32_t* out2, const char* bases,
                           const uint8_t* quals, uint8_t tailThreshold, bool reverse);

// The four per-orientation arrays of M keys each (forward first-of-pair,
// reverse first-of-pair, forward second, reverse second) for cycles in
// [low, high]; key of cycle c is c - low, out of range high - low + 1. An
// empty range (low > high) gives 0 everywhere.
void makeCycleKeyTable(int maxCycle, int low, int high, std::vector<int32_t>& table);

// The substitution keys of a discrete-cycle read (a pointer into table);
// throws InvalidArgument for len above maxCycle.
const int32_t* discreteCycleKeys(int len, bool secondOfPair, bool reverse, int maxCycle,
                                 const std::vector<int32_t>& table);

// Cycle keys of a read of len bases. Returns the substitution keys (possibly
// a pointer into table); indelKeys receives the insertion/deletion keys
// (discrete platforms: 4 invalid positions at both ends). Throws
// InvalidArgument for an unsupported platform id or len above maxCycle.
const int32_t* computeCycleKeys(const char* bases, int len, int platform, bool secondOfPair, bool reverse,
                                int low, int high, std::vector<int32_t>& indelKeys, int32_t invalidKey,
                                int maxCycle, const std::vector<int32_t>& table,
                                std::vector<int32_t>& flowKeys);

#endif
