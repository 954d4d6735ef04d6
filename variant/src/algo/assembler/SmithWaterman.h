#ifndef ALGO_ASSEMBLER_SMITHWATERMAN_H
#define ALGO_ASSEMBLER_SMITHWATERMAN_H

#include <cstdint>
#include <memory>

#include "algo/assembler/Cigar.h"

// Affine-gap pairwise alignment: scoring, results, the per-thread engine and
// the light front end that callers create on their stack.
namespace SMITHWATERMAN {

// How the ends of the two sequences are treated (leading/trailing = before
// the first and after the last aligned pair).
enum OVERHANG_STRATEGY : int {
    // Semi-global: free overhangs; unaligned alternate ends become soft clips.
    OVERHANG_CLIP = 0,
    // End to end; overhangs are paid as gaps; offset 0.
    OVERHANG_GLOBAL = 1,
    // Alternate whole, starting with the reference, ending anywhere on it.
    OVERHANG_ALT_GLOBAL = 2,
    // As CLIP, but leading alternate overhang is M before the reference start
    // (negative offset) and a trailing one is left out of the CIGAR.
    OVERHANG_EXTEND = 3,
    // Local: scores floored at 0, unaligned ends soft-clipped.
    OVERHANG_LOCAL = 4
};

struct Parameters {
    int32_t w_match = 200;
    int32_t w_mismatch = -150;
    // A gap of length L scores w_open + (L - 1) * w_extend.
    int32_t w_open = -260;
    int32_t w_extend = -11;
    // alphabetSize (or 5 without an alphabet) squared, row-major,
    // [code(reference base) * size + code(alternate base)]; not owned.
    const int32_t* w_matrix = nullptr;
    // Letters of an explicit alphabet (kept by pointer), their index table
    // (owned) and letter count + 1 (the last code is any other byte).
    const char* alphabet = nullptr;
    std::unique_ptr<uint8_t[]> alphabetIndex;
    int32_t alphabetSize = 0;

    Parameters() = default;
    Parameters(int match, int mismatch, int open, int extend);
    Parameters(const Parameters& o);
    Parameters& operator=(const Parameters& o);

    // Null clears the alphabet.
    void setAlphabet(const char* letters);
};

// The caller owns the record and initialises it before each call (the
// constructor's values); the engines append to *cigar.
struct SWPairwiseAlignmentResult {
    Cigar* cigar = nullptr;
    int32_t score = 0;
    // Reference position of the first aligned alternate base.
    int32_t offset = -1;
    int32_t refEnd = -1;
    int32_t altEnd = -1;
    uint8_t altPathFlagA = 0;
    uint8_t altPathFlagB = 0;
    uint8_t junctionFlag = 0;

    SWPairwiseAlignmentResult() = default;
    explicit SWPairwiseAlignmentResult(Cigar* c) : cigar(c) {}
    // Back to the initial values; the cigar pointer is kept.
    void reset();
};

// One engine per thread holds the heavy state (matrices, rows, profiles).
class SWEngine {
public:
    SWEngine();
    virtual ~SWEngine();
    SWEngine(const SWEngine&) = delete;
    SWEngine& operator=(const SWEngine&) = delete;

    virtual SWEngine* newInstance() const = 0;
    // One alignment of alt against ref.
    virtual void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                       const Parameters& params, OVERHANG_STRATEGY strategy) = 0;
    // Keeps ref and params by pointer for the following align(alt, ...).
    virtual void setReference(const char* ref, int refLen, int maxAltLen, const Parameters& params,
                              OVERHANG_STRATEGY strategy);
    // alt against the kept reference; hint is the row from which alt's
    // remaining bases are shared with the next alternate (-1 for the last).
    virtual void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int hint);
    // Gives back what setReference kept (the stitched rows lie in the
    // thread's scratch block, which the next heavy step takes).
    virtual void releaseReference();
    virtual const char* name() const = 0;

    // A new engine by the environment switch swimpl (unset: the default).
    // An unknown value throws InvalidArgument naming the accepted ones; an
    // SSE4.1 engine on a processor without it throws RuntimeError.
    static SWEngine* create();
    static SWEngine* create(const char* name);
    // The calling thread's engine, made at its first use and deleted when
    // the thread ends.
    static SWEngine* getThreadEngine();
    // Checks swimpl and logs the engine and the switches once per process;
    // stages call it at set-up so a bad value stops the run before any work.
    static void checkSettings();
    // Tests stand in for an older processor: 0 without SSE4.1, 1 with it,
    // -1 the processor's own answer.
    static void overrideSSE41(int has);
    // Engines alive in the process (thread engines included).
    static int instanceCount();

protected:
    const char* keptRef_ = nullptr;
    int keptRefLen_ = 0;
    int keptMaxAltLen_ = 0;
    const Parameters* keptParams_ = nullptr;
    OVERHANG_STRATEGY keptStrategy_ = OVERHANG_CLIP;
};

// The front end: binds the calling thread's engine; must stay on its thread.
class SWPairwiseAlignment {
public:
    explicit SWPairwiseAlignment(OVERHANG_STRATEGY strategy);
    // A reference set through this front end is released with it.
    virtual ~SWPairwiseAlignment();

    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params);
    void setReference(const char* ref, int refLen, int maxAltLen, const Parameters& params);
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int hint);

    OVERHANG_STRATEGY strategy;
    SWEngine* engine;

private:
    bool keptReference_ = false;
};

// Start-up switches (environment, read once).
struct Switches {
    // swdbg: trace lines of stitched alignments.
    int swdbg = 0;
    // stitch: 0 off, 1 with row reuse, other values without reuse.
    int stitch = 1;
};
const Switches& switches();

}  // namespace SMITHWATERMAN

#endif
