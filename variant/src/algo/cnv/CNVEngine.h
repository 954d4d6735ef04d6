#ifndef ALGO_CNV_CNVENGINE_H
#define ALGO_CNV_CNVENGINE_H

#include <list>
#include <memory>
#include <vector>

#include "algo/cnv/CNV.h"

class Read;

// The counts of one shard: dense over the run of the contig's targets from
// `first` on, one int per target and sample.
class CNV::Result : public Algo::Result {
public:
    const ContigTargets* contig = nullptr;
    int first = 0;
    std::vector<int> counts;
    int64_t size() const override { return 1024 + (int64_t)(counts.size() * sizeof(int)); }
};

// Counts, per target and sample, the reads that start in the shard.
class CNV::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, CNV* stage);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    void count(const Read* r, int column);

    CNV* stage_;
    const ContigTargets* targets_ = nullptr;
    // First target of the contig that can still overlap a read; reads come in
    // start order, so it never moves back within a shard.
    size_t cursor_ = 0;
    std::unique_ptr<Result> result_;
    std::vector<char> refBuffer_;
    std::list<Read*> reads_;
};

#endif
