#ifndef ALGO_DEDUP_SCOREINFOCOLLECTOR_H
#define ALGO_DEDUP_SCOREINFOCOLLECTOR_H

// The per-range work of the first duplicate-marking pass: score-info record
// lines for the reads of [start, end) whose mate lies far away.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "readdata/Contig.h"

class ReadFileHeader;
class UmiContext;
class VcfLineRecordHelper;
class thread_coop;
namespace UMI_MODEL {
class LocusAlleleCount;
struct StepFrames;
}

// Buffers one engine reuses from call to call.
struct ScoreInfoScratch {
    std::vector<std::pair<Read*, DupInfo>> entries;
    std::string line;
    std::string cigar;
};

// Record lines go to the helper out() returns (asked for with the range's
// first record only) keyed by (mate contig index, mate POS). The reduce
// filter is on when fixmate is 0 and params.score_info_reduce is not.
void collectScoreInfo(const ReadFileHeader& header, thread_coop* pool, Locus start, Locus end,
                      const std::list<Read*>& reads, uint32_t excludeMask, const std::vector<int32_t>& rgLibrary,
                      const DedupParams& params, const std::function<VcfLineRecordHelper&()>& out, int fixmate,
                      ScoreInfoScratch& scratch);

// Consensus mode: the UMI groups of the range's deep stretches tallied into
// the context's allele counts (reads with reference skips or excluded flags
// take no part; only forward-reverse pairs do).
void collectUmiModelData(thread_coop* pool, Locus start, Locus end, const std::list<Read*>& reads,
                         uint32_t excludeMask, const std::vector<int32_t>& rgLibrary, const DedupParams& params,
                         UmiContext& umi);

// The same in two halves, so that steps may be trained side by side: the
// step's tallies and minimum quality, leaving the context as it is (any
// thread); then, in step order, adding them to it.
struct UmiStepData {
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> table;
    int minQual = -1;  // -1: the step did not set it
};
// tagsChecked, when given, is called once the step has read the UMI tags
// that settle the duplex state (a step that returns before never calls it).
UmiStepData collectUmiStepData(thread_coop* pool, Locus start, Locus end, const std::list<Read*>& reads,
                               uint32_t excludeMask, const std::vector<int32_t>& rgLibrary,
                               const DedupParams& params, const UmiContext& umi,
                               const std::function<void()>& tagsChecked = nullptr);
// The same over reads held in a vector (a step in training keeps its reads so,
// handing the fetch list's nodes back to the cache at once), with the group
// frames it shares with its neighbouring steps when given.
UmiStepData collectUmiStepData(thread_coop* pool, Locus start, Locus end, const std::vector<Read*>& reads,
                               uint32_t excludeMask, const std::vector<int32_t>& rgLibrary,
                               const DedupParams& params, const UmiContext& umi,
                               const std::function<void()>& tagsChecked = nullptr,
                               const UMI_MODEL::StepFrames* frames = nullptr);
void addUmiStepData(UmiContext& umi, UmiStepData& data);
// Sorts a step's pairs in PairInfoCmp() order (pairs that compare equal in
// any order).
void sortStepPairs(thread_coop* pool, std::vector<PairInfo>& pairs);

#endif
