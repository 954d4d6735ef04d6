#ifndef ALGO_PHMM_ENGINERHAVX_H
#define ALGO_PHMM_ENGINERHAVX_H

#include "algo/vcall/EngineRH.h"

// EngineRH with its column loops in AVX lanes along haplotype columns. The
// constructor refuses a processor without AVX (RuntimeError); it lives
// in EngineVectorSetup.cpp, built without vector flags, so that the refusal
// itself never runs an instruction the processor lacks.
template <class T>
class EngineRHAVX : public EngineRH<T> {
public:
    EngineRHAVX();
    ~EngineRHAVX() override;
    double compute(int readLength, const uint8_t* readBases, int haplotypeLength,
                   const uint8_t* haplotypeBases, bool debug) override;
};

#endif
