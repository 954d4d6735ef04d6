#ifndef ALGO_UMI_UMICALLER_H
#define ALGO_UMI_UMICALLER_H

// The consensus caller of UMI groups: the reads of one group (copies of one
// molecule) become one consensus record whose bases are the group's
// majority and whose base, insertion (BI) and deletion (BD) qualities come
// from the UMI error models.
//
// A caller is read-only once built and serves any number of threads at
// once; every buffer a call writes lives in the calling thread's
// ConsensusWorkspace, made at the thread's first consensus and freed when
// the thread ends. The records, counters and likelihoods a call fills
// belong to the calling task.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/ConsensusStat.h"
#include "algo/umi/UmiConsensusColumns.h"
#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/UmiModel.h"
#include "algo/umi/UmiParam.h"

struct bam1_t;
class BAMRead;

// Per-base likelihoods of a consensus record, handed from the simplex to the
// duplex consensus: A, C, G, T per base, and the indel model's dim states
// per base.
struct ConsensusLikelihoods {
    std::vector<double> baseLik;
    std::vector<double> indelLik;
};

// Scratch of one thread; buffers only grow.
struct ConsensusWorkspace {
    ConsensusWorkspace();
    ~ConsensusWorkspace();
    ConsensusWorkspace(const ConsensusWorkspace&) = delete;
    ConsensusWorkspace& operator=(const ConsensusWorkspace&) = delete;

    // n doubles on 16-byte boundaries, contents undefined.
    double* likelihoods(size_t n);
    // Workspaces alive in the process.
    static int liveCount();

    UMI_MODEL::AlignedDoubles lik;
    int32_t likCapacity = 0;
    std::vector<ColumnCount> cols;
    std::vector<int32_t> counts;
    std::vector<char> bases;
    std::vector<uint8_t> quals;
    std::vector<char> bi, bd;
    SoftClipList clips;
    InsertionSupportMap insertions;
    InsertionSet chosen;
    std::vector<uint8_t> rawCigar;
    std::vector<uint32_t> cigar;
    std::vector<unsigned char> repMarks;

    // The likelihood contexts, the duplex step's priors, the key order of
    // the dispatch, the groups it and the pair consensus form, and the
    // clip buffers of the soft-clip consensus.
    UMI_MODEL::RepAwareErrorModel baseContext, indelContext;
    std::vector<const double*> priors;
    std::vector<int> order;
    std::vector<int64_t> fivePrime;
    ReadArray subset, mates[2], clipReads;
    std::vector<char> clipBases;
    std::vector<uint8_t> clipQuals;
    std::vector<uint8_t> aux;
};

class UMIConsensusCaller {
public:
    using Window = std::pair<int64_t, int64_t>;
    // No limit on the reference columns used.
    static Window noWindow() { return Window(INT64_MIN, INT64_MAX); }

    // Per base model, the consensus quality each input quality becomes in a
    // group of one read.
    class BQLookupMap {
    public:
        void add(const UMIParam& param, const UMIConsensusCaller& caller, const UMI_MODEL::BaseErrorModel* model);
        // out[i] = table entry of in[i]; the model must have a table.
        void lookup(const UMI_MODEL::BaseErrorModel* model, const uint8_t* in, uint8_t* out, int n) const;
        const uint8_t* table(const UMI_MODEL::BaseErrorModel* model) const;
        size_t size() const { return data.size(); }

    private:
        std::map<const UMI_MODEL::BaseErrorModel*, std::vector<uint8_t>> data;
    };

    // The models are not owned and may be null; param is read at every call
    // and must outlive the caller (its derived probabilities prepared).
    UMIConsensusCaller(UMIParam& param, UMI_MODEL::UMIErrorModel* baseModel, UMI_MODEL::UMIErrorModel* indelModel);
    virtual ~UMIConsensusCaller();
    UMIConsensusCaller(const UMIConsensusCaller&) = delete;
    UMIConsensusCaller& operator=(const UMIConsensusCaller&) = delete;

    // Appends the consensus record of reads to out and returns 1; 0 and
    // nothing appended for an empty group or one whose columns no read
    // covers well enough. inputLik: one record per read (duplex step);
    // outLik receives the likelihoods of the new record.
    virtual int callConsensus(const std::string& name, const Window& window, ReadArray& reads,
                              const std::vector<ConsensusLikelihoods*>* inputLik, std::deque<bam1_t*>& out,
                              ConsensusCounts& stat, ConsensusLikelihoods* outLik) const;
    // One record for overlapping mates (overlapMode > 0, or < 0 when a pair
    // overlaps), else one per mate; returns the records appended.
    virtual int callPairConsensus(const std::string& name, const Window& window,
                                  const std::vector<std::pair<BAMRead*, BAMRead*>>& pairs, int overlapMode,
                                  std::deque<bam1_t*>& out, ConsensusCounts& stat,
                                  std::vector<ConsensusLikelihoods>* outLik) const;

    const UMI_MODEL::BaseErrorModel* getBaseModel(const ReadArray& reads) const;
    const UMI_MODEL::IndelErrorModel* getIndelModel(const ReadArray& reads) const;

    // Consensus base and quality of each of len positions from 4 likelihoods
    // and 4 observation counts; bases and quals get len + 1 entries.
    void callBases(const UMI_MODEL::BaseErrorModel* model, const double* lik, const int32_t* counts, int len,
                   std::vector<char>& bases, double weight, std::vector<uint8_t>& quals, ConsensusCounts& stat) const;
    // BI and BD characters of len positions from rows of the model's dim
    // indel states, or from its priors alone when lik is null.
    void callIndelQuals(const UMI_MODEL::IndelErrorModel* model, const double* lik, const int32_t* counts, int len,
                        std::vector<char>& bi, std::vector<char>& bd, ConsensusCounts& stat) const;

    // The consensus procedures of several reads.
    int columnConsensus(const std::string& name, const Window& window, ReadArray& reads,
                        const std::vector<ConsensusLikelihoods*>* inputLik, std::deque<bam1_t*>& out,
                        ConsensusWorkspace& ws, ConsensusCounts& stat, ConsensusLikelihoods* outLik) const;
    int alignedConsensus(const std::string& name, ReadArray& reads, std::deque<bam1_t*>& out, ConsensusWorkspace& ws,
                         ConsensusCounts& stat, ConsensusLikelihoods* outLik) const;
    // Re-derives the clipped bases of the last record of out.
    int softClipConsensus(const std::string& name, const Window& window, ReadArray& reads, std::deque<bam1_t*>& out,
                          ConsensusWorkspace& ws, ConsensusCounts& stat) const;

    int baseQualCap() const { return bqCap_; }
    int insQualCap() const { return biCap_; }
    int delQualCap() const { return bdCap_; }
    const BQLookupMap& lookupMap() const { return lookup_; }
    const UMI_MODEL::BaseErrorModel* defaultModel() const;
    // The calling thread's workspace, made on first use.
    static ConsensusWorkspace& workspace();

private:
    int singleReadConsensus(const std::string& name, ReadArray& reads, std::deque<bam1_t*>& out,
                            ConsensusWorkspace& ws, ConsensusCounts& stat, ConsensusLikelihoods* outLik) const;
    // Fills ws.baseContext for a group of the given size and read flag.
    void baseContextFor(const ReadArray& reads, int len, ConsensusWorkspace& ws) const;

    int32_t bqCap_ = 0, biCap_ = 0, bdCap_ = 0;
    UMIParam* param_;
    UMI_MODEL::UMIErrorModel* baseModel_;
    UMI_MODEL::UMIErrorModel* indelModel_;
    BQLookupMap lookup_;
    std::unique_ptr<UMI_MODEL::SimpleBaseErrorModelWithLookupTable> default_;
    std::string weightTag_;
};

#endif
