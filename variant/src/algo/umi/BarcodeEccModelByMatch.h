#ifndef ALGO_UMI_BARCODEECCMODELBYMATCH_H
#define ALGO_UMI_BARCODEECCMODELBYMATCH_H

// The UMI model that also merges UMIs lying within an edit distance of each
// other (umi_ecc_dist other than 0).

#include "algo/umi/BarcodeEccModel.h"
#include "algo/umi/SubGroup.h"

class BarcodeECCModelByMatch : public BarcodeECCModelBase {
public:
    // levDist: umi_ecc_lev_dist (its absolute value bounds the Levenshtein
    // distance; 0 compares by Hamming distance).
    BarcodeECCModelByMatch(const std::string& tag, int32_t maxDist, int32_t levDist, int32_t mode)
        : BarcodeECCModelBase(tag), maxDist_(maxDist), lev_(levDist < 0 ? -levDist : levDist), mode_(mode) {}

    void reset() override { calc_ = EditDistanceCalc{maxDist_, lev_, calcFlag_, 0}; }
    const char* lookup(const char* text) const override { return delegate_ ? delegate_->lookup(text) : text; }
    const char* lookupComposite(const char* text, char* buffer) const override {
        return delegate_ ? delegate_->lookupComposite(text, buffer) : text;
    }

    // Merges the UMIs of the cluster within the distance, then one output
    // cluster per remaining UMI (after the untagged one).
    void groupPairs(const PairedReadCluster& in, PairedReadClusterArray& out, TagMatchList* report,
                    thread_coop* pool) const override;
    void groupReads(const SingleReadCluster& in, SingleReadClusterArray& out, TagMatchList* report,
                    thread_coop* pool) const override;

    void setDelegate(const BarcodeECCModelBase* d) { delegate_ = d; }
    void setMode(int32_t m) { mode_ = m; }
    int32_t maxDistance() const { return maxDist_; }
    int32_t levenshtein() const { return lev_; }
    int32_t mode() const { return mode_; }
    const EditDistanceCalc& calc() const { return calc_; }

    // The settings of one grouping call (the duplex state as now).
    MatchModel matchModel() const {
        MatchModel m;
        m.dist.levenshtein = lev_;
        m.dist.dual = dual() != 0;
        m.dist.calc = calc_;
        m.maxDist = maxDist_;
        m.mode = mode_;
        return m;
    }

private:
    int32_t maxDist_;
    int32_t lev_;
    int32_t calcFlag_ = 1;
    int32_t mode_;
    EditDistanceCalc calc_{1, 0, 0, 0};
    const BarcodeECCModelBase* delegate_ = nullptr;
};

// One output cluster per key of the model (the untagged elements first),
// made with the per-thread bucket store the matching uses; large clusters
// are bucketed on the pool.
void group_by_exact_key(const BarcodeECCModelBase& model, const PairedReadCluster& in, PairedReadClusterArray& out,
                        thread_coop* pool);
void group_by_exact_key(const BarcodeECCModelBase& model, const SingleReadCluster& in, SingleReadClusterArray& out,
                        thread_coop* pool);

// Minimizer settings: the environment's umi_ecc_mm_klen (1-31) and
// umi_ecc_mm_w (at least 1), read once; out-of-range values throw.
struct MinimizerSwitches {
    int32_t k = 15;
    int32_t w = 5;
    static const MinimizerSwitches& get();
};

// The minimizers of windows of w consecutive k-mers, in increasing position.
void compute_minimizers(const char* barcode, uint64_t length, int32_t k, int32_t w, std::vector<Minimizer>& out);

// Items sharing a minimizer (within +-L positions) are compared, largest
// first; the closest acceptable one absorbs.
template <class T>
void group_by_minimizer(const MatchModel& model, std::deque<T>& items, TagMatchList* report, thread_coop* pool);

#endif
