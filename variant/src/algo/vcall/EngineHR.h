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
    // What the vector engines' blocks load per read position: copies of
    // five transition arrays and the prior by haplotype byte (row priorRow[h]
    // of prior, slot values apart, holds at u the match or mismatch prior of
    // read position u against h), laid out so that no block's load crosses a
    // cache line: forward blocks start at position 0, backward blocks end at
    // the read's end. Rebuilt when a new read starts (or another read's bases
    // come); here, in code built without vector flags, so the container code
    // is never the wider one.
    struct LaneSide {
        const T *mm, *gm, *mi, *md, *dd;
        const T* prior;
    };
    struct LaneArrays {
        LaneSide forward, backward;
        size_t slot;
        uint16_t priorRow[256];
    };
    const LaneArrays& laneArrays(int readLength, const uint8_t* readBases);
    // The vector engines' compute over the lanes of Ops under the
    // flush-to-zero guard Ftz; defined beside the column kernels, so that
    // each instruction set's file builds its own.
    template <class Ops, class Ftz>
    double vectorCompute(int n, const uint8_t* R, int m, const uint8_t* B, bool debug);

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
    std::vector<T> laneValues_;
    LaneArrays lanes_ = {};
    const uint8_t* priorRead_ = nullptr;
    int priorLength_ = -1;
};

extern template class EngineHR<float>;
extern template class EngineHR<double>;

#endif
