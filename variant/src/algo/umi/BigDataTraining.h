#ifndef ALGO_UMI_BIGDATATRAINING_H
#define ALGO_UMI_BIGDATATRAINING_H

// Training the two branch-tree UMI error models from chunk files of reads
// sorted by UMI tag: each UMI family is split into read clusters, every
// cluster of two or more reads is reduced at once to per-site allele counts
// over the training intervals, and only those counts stay in memory. When
// all files are read the counts are added up and the error rates fitted.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "algo/umi/UmiDatum.h"
#include "algo/umi/UmiTask.h"
#include "readdata/ChunkFiles.h"

class ClusterUmiReads;
class ReadFileHeader;
class thread_coop;
struct UMIParam;

namespace UMI_MODEL {

class LocusAlleleCount;
class LocusDepthCount;
class UMIBaseErrorModelByBigData;
class UMIIndelErrorModelByBigData;

using LocusACQueue = Queue<LocusAlleleCount>;
using DatumDeque = std::deque<std::unique_ptr<DatumWithReads>>;

// Reads counted by the collection: used, in a cluster of a processed tag
// group; active, in a cluster that became a training datum.
struct TrainingReadCounts {
    uint64_t used = 0;
    uint64_t active = 0;
};

class UMIErrorModelBigDataBuilder {
public:
    explicit UMIErrorModelBigDataBuilder(const UMIParam* param) : param_(param) {}
    virtual ~UMIErrorModelBigDataBuilder() = default;

    // Collects one chunk file into accumulators of acPool (flags bit 1:
    // bases, bit 2: indels). window: batches read ahead of the counting.
    // Opening and reading errors throw (naming the file); the pipeline's
    // threads have ended when it returns or throws.
    void collectChunk(const ClusterUmiReads& strategy, int flags, const MultiChunkFileInfo& info,
                      LocusACQueue* acPool, thread_coop* pool, int window, TrainingReadCounts& counts);

    // The training data of one batch: per tag group, its clusters of two or
    // more reads (first reads and second reads of pairs apart, unless
    // overlapping mates combine). param is the run's copy (duplex negated).
    void handleOneChunk(const UMIParam& param, const ClusterUmiReads& strategy, const ReadFileHeader* header,
                        TagGroupList& groups, DatumDeque& data, TrainingReadCounts& counts,
                        thread_coop* pool = nullptr) const;

    // A batch's groups to counts in accumulators of acPool, in parts of whole
    // groups on the pool; each part's reads and data are freed as it ends.
    // The counts do not depend on the parts or their order.
    void countBatch(const UMIParam& param, const ClusterUmiReads& strategy, const ReadFileHeader* header,
                    TagGroupList& groups, const UMIBaseErrorModelByBigData* base,
                    const UMIIndelErrorModelByBigData* indel, TrainingReadCounts& counts,
                    thread_coop* pool = nullptr) const;

    // Adds the data to accumulators taken from the pool, each part of at
    // least 2,000 reads (bases and indels alike) as one task of the pool.
    void accumData(const UMIBaseErrorModelByBigData* base, const UMIIndelErrorModelByBigData* indel,
                   DatumDeque& data, thread_coop* pool) const;

    // Parts of data, in order, ending after the datum that takes the read
    // sum past 1,999: [first, end) index pairs.
    static std::vector<std::pair<size_t, size_t>> accumParts(const DatumDeque& data);

    // The accumulators accumData takes from; set while collectChunk runs.
    LocusACQueue* acPool = nullptr;

private:
    const UMIParam* param_;
};

// One chunk file's collection, on a builder of its own.
void collect_chunk_allele_counts(const UMIParam& param, const ClusterUmiReads& strategy, int flags,
                                 const MultiChunkFileInfo& info, LocusACQueue* acPool, thread_coop* pool, int window,
                                 TrainingReadCounts& counts);

// Trains the models that flags ask for (bit 1: base, bit 2: indel) from the
// chunk files; an output not asked for is left alone, a failed base fit
// leaves null. depth: the depth summary that chooses the training sites, or
// null (no site then is a training site). pool: null or the thread pool.
// The first failure of any file, in file order, is rethrown after every
// collection has ended; no model is returned then. The total counts go to
// counts_out when given.
void train_big_data_models(const UMIParam& param, const ClusterUmiReads& strategy,
                           std::unique_ptr<UMIBaseErrorModelByBigData>* base,
                           std::unique_ptr<UMIIndelErrorModelByBigData>* indel, int flags,
                           const std::vector<MultiChunkFileInfo>& files, LocusDepthCount* depth, thread_coop* pool,
                           std::unique_ptr<LocusAlleleCount>* counts_out = nullptr);

}  // namespace UMI_MODEL

#endif
