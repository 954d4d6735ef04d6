#ifndef ALGO_UMI_UMIERRORMODELTRAINING_H
#define ALGO_UMI_UMIERRORMODELTRAINING_H

// Maximum-likelihood training of the datum-trained UMI error models: the
// accumulators of one likelihood evaluation, the objective functors that
// Brent's method minimises (evaluations split over the pool in runs of about
// 1,000 reads and merged in run order, so any thread count gives the same
// sums), and the training driver over chunk files of reads sorted by UMI tag.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "algo/dedup/ClusterArray.h"
#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/UmiObservations.h"
#include "readdata/ChunkFiles.h"

class BAMRead;
class ClusterUmiReads;
class ReadFileHeader;
class thread_coop;
struct UMIParam;
struct PairedReadCluster;
struct SingleReadCluster;
typedef ClusterArray<SingleReadCluster> SingleReadClusterArray;
typedef ClusterArray<PairedReadCluster> PairedReadClusterArray;

namespace UMI_MODEL {

struct AccumItem {
    virtual ~AccumItem() = default;
    // other must be of this class (std::bad_cast otherwise).
    virtual void merge(const AccumItem& other) = 0;
};

struct BaseAccumItem : AccumItem {
    double logLik = 0;
    double spare = 0;
    int64_t nObs = 0;
    int64_t nSub = 0;
    int64_t spareCount = 0;
    void merge(const AccumItem& other) override;
};

struct IndelAccumItem : AccumItem {
    double logLik = 0;
    double unmerged = 0;
    int64_t nObs = 0;
    int64_t spareCount = 0;
    // Length histograms, only in the accumulators of the histogram pass.
    std::unique_ptr<IndelHistogram> ins, del, repIns, repDel;
    void merge(const AccumItem& other) override;
};

// The negative log10 likelihood of data under candidate models.
class ErrorOptimizeFunc {
public:
    ErrorOptimizeFunc(const UMIErrorModel* owner, const std::vector<const Datum*>* data, int counter,
                      thread_coop* pool)
        : owner(owner), data(data), counter(counter), pool(pool) {}
    virtual ~ErrorOptimizeFunc() = default;

    // collectData of data[begin, end) into item.
    virtual void accumulate(const ErrorModel* model, int begin, int end, AccumItem* item) const;
    // The sums over all data for newErrorModel(params); the caller owns them.
    // A failed run is rethrown once every run has ended (the earliest run's).
    virtual std::unique_ptr<AccumItem> cost(const double* params, int n);

    const UMIErrorModel* owner;
    const std::vector<const Datum*>* data;
    int counter;  // evaluation number in debug lines; negative: histogram pass
    thread_coop* pool;
};

class BaseErrorOptimizeFunc : public ErrorOptimizeFunc {
public:
    using ErrorOptimizeFunc::ErrorOptimizeFunc;
    double operator()(double rate);
};

// One free rate x: insertions (x, ext), deletions (rateRatio x, ext).
class IndelErrorOptimizeFunc : public ErrorOptimizeFunc {
public:
    IndelErrorOptimizeFunc(const UMIErrorModel* owner, const std::vector<const Datum*>* data, int counter,
                           thread_coop* pool, double ext, double rateRatio)
        : ErrorOptimizeFunc(owner, data, counter, pool), ext(ext), rateRatio(rateRatio) {}
    // n must be 1.
    std::unique_ptr<AccumItem> cost(const double* params, int n) override;
    // The four parameters as given.
    std::unique_ptr<AccumItem> costAll(const double* params, int n);
    double operator()(double rate);

    double ext;
    double rateRatio;
};

// The runs one evaluation is cut into: [begin, end) per run.
std::vector<std::pair<int, int>> cost_runs(const std::vector<const Datum*>& data);

// One UMI group (its reads, which this takes over) split into clusters and
// offered to the models as datums of two or more reads. Lists a model keeps
// move to store; every other read is deleted; group is emptied. full gets
// bit 1 (base) and bit 2 (indel) once a model has seen its data size.
void add_umi_group_to_training(const UMIParam& options, const ReadFileHeader* header,
                               const ClusterUmiReads& clustering, UMIBaseErrorModel* base,
                               UMIIndelErrorModel* indel, std::deque<std::vector<BAMRead*>>& store,
                               std::vector<BAMRead*>& group, PairedReadClusterArray& paired,
                               SingleReadClusterArray& single, int64_t& seen, int64_t& kept, int& full);

// Trains the models that kinds asks for (bit 1 base, bit 2 indel) from chunk
// files of reads sorted by the options' umi_tag. A missing model is created
// and trained; a model passed in only gets data. Reading stops once both
// have seen their data sizes. When it returns, no datum of either model
// points at a read (those were freed with the reads).
void train_umi_error_models(const UMIParam& options, const ClusterUmiReads* clustering, UMIBaseErrorModel*& base,
                            UMIIndelErrorModel*& indel, unsigned kinds,
                            const std::vector<MultiChunkFileInfo>& chunks, thread_coop* pool);

}  // namespace UMI_MODEL

#endif
