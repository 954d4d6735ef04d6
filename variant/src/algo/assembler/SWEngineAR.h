#ifndef ALGO_ASSEMBLER_SWENGINEAR_H
#define ALGO_ASSEMBLER_SWENGINEAR_H

#include <array>
#include <string>
#include <vector>

#include "algo/assembler/SWEngineBase.h"
#include "base/ThreadScratch.h"

namespace SMITHWATERMAN {

// Rows are alternate positions, columns reference positions: the profile is
// built over the reference, the layout that alignment against a kept
// reference builds on.
//
// Against a kept reference the rows are computed from both ends, forward
// from the first alternate base and backward (on the reversed problem) from
// the last, and joined at a split row. Rows of a prefix or suffix shared with
// the previous alternate are kept, so a sorted series of haplotypes costs
// only the rows of their differing middles. The vector twins derive from
// this class and share the stitched path; their own fill serves operation 3.
class SWEngineAR : public SWEngineBase {
public:
    SWEngine* newInstance() const override { return new SWEngineAR; }
    using SWEngine::align;
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& params, OVERHANG_STRATEGY strategy) override
    {
        alignRows<false>(result, ref, refLen, alt, altLen, params, strategy);
    }
    void setReference(const char* ref, int refLen, int maxAltLen, const Parameters& params,
                      OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int hint) override;
    void releaseReference() override;
    const char* name() const override { return "base-ar"; }

    // Rows the stitched path has computed since the engine was made.
    long stitchedRows() const { return stitchedRows_; }
    // Bytes of the stitched state alone (profiles, row stores, traceback
    // bytes, base stores, crossings) of the kept reference; scratchBytes()
    // adds the rest.
    size_t stitchedBytes() const;
    size_t scratchBytes() const override { return SWEngineBase::scratchBytes() + stitchedBytes(); }

protected:
    // Gap states that must never win; far enough from INT_MIN that adding a
    // row of scores cannot wrap.
    static constexpr int32_t kNeg = -1073741824;

    // One row of operation 3's recurrence over the R_ reference columns,
    // kept with its gap row. A vector twin may fill it with its own
    // instructions: the values and bytes must be the same.
    virtual void fillRow(const int32_t* prof, const int32_t* prevH, const int32_t* prevI, int32_t* H, int32_t* I,
                         uint8_t* tb, int32_t colBoundary);

    int R_ = 0;

private:
    // One crossing from the last forward row into the first backward one:
    // the column of the forward half's last cell (-1 the boundary) and the
    // state of the step (M diagonal, I down the column).
    struct Crossing {
        int col, state, total;
        bool mergedGap;
    };

    void computeForward(const char* alt, int from, int to);
    void computeBackward(const char* alt, int A, int from, int to);
    // The whole result from the rows of both halves joined at row split.
    void join(const char* alt, int A, int split, SWPairwiseAlignmentResult& result);
    void forwardOnly(int A, SWPairwiseAlignmentResult& result);

    // Forward row r is store row r, backward row t store row rows_ - 1 - t:
    // the rows an alignment keeps or computes number at most its length, so
    // the two halves never meet.
    size_t bwdAt(int t) const { return (size_t)(rows_ - 1 - t); }
    const int32_t* fwdRow(int r) const { return r < 0 ? fwdBoundary_.data() : rowH_ + (size_t)r * W_; }
    const int32_t* fwdIns(int r) const { return r < 0 ? fwdBoundaryI_.data() : rowI_ + (size_t)r * W_; }
    const int32_t* bwdRow(int t) const { return t < 0 ? bwdBoundary_.data() : rowH_ + bwdAt(t) * W_; }
    const int32_t* bwdIns(int t) const { return t < 0 ? bwdBoundaryI_.data() : rowI_ + bwdAt(t) * W_; }
    uint8_t* fwdTbRow(int r) { return rowTb_ + (size_t)r * R_; }
    uint8_t* bwdTbRow(int t) { return rowTb_ + bwdAt(t) * R_; }

    bool stitched_ = false;
    int W_ = 0;
    int codes_ = 0;
    // Profiles over the reference and over the reversed reference, and the
    // row stores, in the lease while a reference is kept.
    ScratchLease lease_;
    int32_t* prof_ = nullptr;
    int32_t* revProf_ = nullptr;
    // Row stores of both halves, rows_ rows: H and the gap down the column
    // (insertion) per row, R + 1 values with the boundary column first;
    // traceback bytes R per row.
    int rows_ = 0;
    int32_t* rowH_ = nullptr;
    int32_t* rowI_ = nullptr;
    uint8_t* rowTb_ = nullptr;
    std::vector<int32_t> fwdBoundary_, fwdBoundaryI_, bwdBoundary_, bwdBoundaryI_;
    // The bases of the kept rows: the alternate's prefix, and its suffix
    // from the last base.
    std::string prefix_, suffix_;
    int fwdRows_ = 0, bwdRows_ = 0, prevAltLen_ = 0;
    std::vector<Crossing> crossings_;
    detail::ReverseCigar tail_;
    long stitchedRows_ = 0;
};

}  // namespace SMITHWATERMAN

#endif
