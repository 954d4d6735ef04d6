#ifndef ALGO_PHMM_ENGINERH_H
#define ALGO_PHMM_ENGINERH_H

#include "algo/vcall/PairHMMEngine.h"

// Rows are read positions, columns haplotype positions. The insertion state
// of each pass lives in a single row updated in place (the first row of fX
// and of bX); the vector engines derive from this class and replace only
// the column loops of compute.
template <class T>
class EngineRH : public PairHMM::Engine {
public:
    void initialize(int maxReadLength, int maxHaplotypeLength, int scratchBytes) override;
    void setReadPosition(int readLength, int position, uint8_t baseQuality, uint8_t insertionQuality,
                         uint8_t deletionQuality, uint8_t gapContinuationPenalty) override;
    double compute(int readLength, const uint8_t* readBases, int haplotypeLength,
                   const uint8_t* haplotypeBases, bool debug) override;

protected:
    // The three-part sum of the split at column f and the final log10, with
    // the trace; shared with the vector engines.
    double finish(int readLength, int haplotypeLength, int f, bool debug) const;

    T* forwardMatch = nullptr;
    T* forwardInsertion = nullptr;
    T* forwardDeletion = nullptr;
    T* backwardMatch = nullptr;
    T* backwardInsertion = nullptr;
    T* backwardDeletion = nullptr;
    // Per read position: mm, gm, mi, ii, md, dd.
    T* transitions = nullptr;
    T* matchPrior = nullptr;
    T* mismatchPrior = nullptr;
};

extern template class EngineRH<float>;
extern template class EngineRH<double>;

#endif
