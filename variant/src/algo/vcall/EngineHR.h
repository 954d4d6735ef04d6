#ifndef ALGO_PHMM_ENGINEHR_H
#define ALGO_PHMM_ENGINEHR_H

#include <vector>

#include "algo/vcall/PairHMMEngine.h"

// Rows are haplotype positions, columns read positions; the per-position
// values sit in eight contiguous arrays. Only the forward insertion value at
// the read's end is kept per haplotype column (at index b of fX).
template <class T>
class EngineHR : public PairHMM::Engine {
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
    // The vector engines' prior by haplotype byte: priorRow[h][u] is the
    // match or mismatch prior of read position u against h. Rebuilt when a
    // new read starts (or another read's bases come); here, in code built
    // without vector flags, so the container code is never the wider one.
    const T* const* priorRows(int readLength, const uint8_t* readBases);

    T* forwardMatch = nullptr;
    T* forwardInsertion = nullptr;
    T* forwardDeletion = nullptr;
    T* backwardMatch = nullptr;
    T* backwardInsertion = nullptr;
    T* backwardDeletion = nullptr;
    T* matchToMatch = nullptr;
    T* indelToMatch = nullptr;
    T* matchToInsertion = nullptr;
    T* insertionToInsertion = nullptr;
    T* matchToDeletion = nullptr;
    T* deletionToDeletion = nullptr;
    T* matchPrior = nullptr;
    T* mismatchPrior = nullptr;

private:
    std::vector<T> priorValues_;
    const T* priorRow_[256] = {};
    const uint8_t* priorRead_ = nullptr;
    int priorLength_ = -1;
};

extern template class EngineHR<float>;
extern template class EngineHR<double>;

#endif
