#ifndef ALGO_PHMM_PAIRHMMENGINE_H
#define ALGO_PHMM_PAIRHMMENGINE_H

#include <cstdint>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "base/MathUtils.h"
#include "base/ThreadScratch.h"

// A per-thread forward-backward engine. Probabilities are unlogged and
// scaled by 2^120 so that single precision carries most reads. The forward
// matrices grow from the haplotype's start and the backward ones from its
// end; they meet at a split column, so a haplotype sorted next to the
// previous one of the same read recomputes only the columns between their
// shared prefix and shared suffix.
class PairHMM::Engine {
public:
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Sizes scratch and storage for the batch and writes the start cells.
    // Must run again whenever maxHaplotypeLength changes (the start weight
    // depends on it).
    virtual void initialize(int maxReadLength, int maxHaplotypeLength, int scratchBytes);
    // Per-position parameters of the current read, positions 0, 1, ... in
    // order; position 0 starts a new read (no reuse for its first haplotype).
    virtual void setReadPosition(int readLength, int position, uint8_t baseQuality,
                                 uint8_t insertionQuality, uint8_t deletionQuality,
                                 uint8_t gapContinuationPenalty) = 0;
    virtual ~Engine() = default;
    // log10 of the likelihood of the read given the haplotype, every start
    // position weighted 1/m. haplotypeBases must stay valid until the next
    // compute or the next read. A read of length 0 carries no evidence (0);
    // an empty haplotype explains no read (-inf).
    virtual double compute(int readLength, const uint8_t* readBases, int haplotypeLength,
                           const uint8_t* haplotypeBases, bool debug) = 0;

    // The model unpacks the current read into it; the engine never reads it.
    std::vector<uint8_t> scratch;
    // All matrices and per-position arrays: in storageLease while one is
    // lent (a batch of computeLikelihoods), else in storage.
    std::vector<uint8_t> storage;
    ScratchLease* storageLease = nullptr;
    int32_t maxReadLength = 0;
    int32_t maxHaplotypeLength = 0;
    int32_t forwardExtent = 0;   // forward columns 0..forwardExtent are valid
    int32_t backwardExtent = 0;  // backward columns 0..backwardExtent are valid
    int32_t lastHaplotypeLength = 0;
    const uint8_t* lastHaplotype = nullptr;  // not owned

protected:
    struct Split {
        int pre, suf, f;
    };
    // Shared prefix and suffix with the last haplotype, the split column, and
    // the new extents stored for the next haplotype.
    Split planSplit(int m, const uint8_t* haplotypeBases);
    // Grows storage to at least cellBytes and returns its 16-byte aligned
    // start; the bytes are not cleared.
    uint8_t* sizeStorage(size_t cellBytes);
};

// The constants and tables of one precision.
template <class T>
struct PhmmPrecision;

template <>
struct PhmmPrecision<double> {
    static constexpr double initialScale = 1.329227995784916e+36;  // 2^120
    static constexpr double log10InitialScale = 36.12359947967774;
    static const double* qualError() { return qual_error_table; }
    static const double* matchToMatch() { return match_to_match_table; }
};

template <>
struct PhmmPrecision<float> {
    static constexpr float initialScale = 1.329227995784916e+36f;
    // The nearest float, widened where it is used.
    static constexpr double log10InitialScale = (double)(float)36.12359947967774;
    static const float* qualError() { return qual_error_table_f; }
    static const float* matchToMatch() { return match_to_match_table_f; }
};

// Bytes of storage an engine of cell type T holds for the given maxima.
inline size_t phmmStorageBytes(int maxReadLength, int maxHaplotypeLength, size_t cellSize) {
    return (6 * (size_t)(maxReadLength + 1) * (size_t)(maxHaplotypeLength + 1) +
            8 * (size_t)maxReadLength) * cellSize + 15;
}

// prior(i, j): the match prior where the bases agree or either is 'N'.
inline bool phmmBasesMatch(uint8_t r, uint8_t h) {
    return r == h || r == 'N' || h == 'N';
}

#endif
