#ifndef ALGO_PHMM_ENGINEHRAVX_H
#define ALGO_PHMM_ENGINEHRAVX_H

#include "algo/vcall/EngineHR.h"

// EngineHR with its column loops in AVX lanes along read positions. The
// constructor refuses a processor without AVX (RuntimeError); it lives
// in EngineVectorSetup.cpp, built without vector flags, so that the refusal
// itself never runs an instruction the processor lacks.
template <class T>
class EngineHRAVX : public EngineHR<T> {
public:
    EngineHRAVX();
    ~EngineHRAVX() override;
    double compute(int readLength, const uint8_t* readBases, int haplotypeLength,
                   const uint8_t* haplotypeBases, bool debug) override;
};

#endif
