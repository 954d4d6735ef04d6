#ifndef ALGO_PHMM_ENGINEHRSSE_H
#define ALGO_PHMM_ENGINEHRSSE_H

#include "algo/vcall/EngineHR.h"

// EngineHR with its column loops in SSE4.1 lanes along read positions. The
// constructor refuses a processor without SSE4.1 (RuntimeError); it lives
// in EngineVectorSetup.cpp, built without vector flags, so that the refusal
// itself never runs an instruction the processor lacks.
template <class T>
class EngineHRSSE : public EngineHR<T> {
public:
    EngineHRSSE();
    ~EngineHRSSE() override;
    double compute(int readLength, const uint8_t* readBases, int haplotypeLength,
                   const uint8_t* haplotypeBases, bool debug) override;
};

#endif
