#ifndef ALGO_PHMM_ENGINERHSSE_H
#define ALGO_PHMM_ENGINERHSSE_H

#include "algo/vcall/EngineRH.h"

// EngineRH with its column loops in SSE4.1 lanes along haplotype columns. The
// constructor refuses a processor without SSE4.1 (RuntimeError); it lives
// in EngineVectorSetup.cpp, built without vector flags, so that the refusal
// itself never runs an instruction the processor lacks.
template <class T>
class EngineRHSSE : public EngineRH<T> {
public:
    EngineRHSSE();
    ~EngineRHSSE() override;
    double compute(int readLength, const uint8_t* readBases, int haplotypeLength,
                   const uint8_t* haplotypeBases, bool debug) override;
};

#endif
