#ifndef ALGO_QCAL_QUALCAL_H
#define ALGO_QCAL_QUALCAL_H

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/qcal/AlignQualBase.h"

class Read;
class VCFCache;

// --algo QualCal: base-quality recalibration statistics. Calibration mode
// counts every worker's reads into per-thread tables and writes the merged
// table (a partial table in a sharded run); --merge adds partial tables up;
// --plot lists tables as CSV rows.
class QualCal : public Algo {
public:
    class Engine;

    QualCal(AlgoContext& context, int argc, char** argv);
    ~QualCal() override;

    void close() override;
    void merge(const Shard& shard, Result* result) override { delete result; }
    bool shardsAnyOrder() const override { return true; }
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    // Counts reads on the calling thread's own copy of the model.
    int update(const QCalStepInput& input);

    int chunkSize = 1000;
    // Reads of steps whose counting tasks have not been waited for.
    std::atomic<int64_t> pendingReads{0};
    uint32_t readFlagMask;
    uint32_t fixedMask;
    AlignQualBase master;
    int instance;
    std::vector<std::string> knownSites;
    std::string output;
    std::vector<std::pair<std::string, std::string>> plotInputs;
    std::string plotRows;  // header and the rows of every plot input
    std::vector<std::unique_ptr<VCFCache>> knownReaders;
    std::vector<std::string> partials;
    bool mergeMode = false;
    bool plotMode = false;

private:
    AlignQualBase* threadCopy();
    std::mutex mutex_;
    std::vector<std::unique_ptr<AlignQualBase>> copies_;
};

class QualCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, QualCal* algo);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Result* done() override;

private:
    // A step whose counting tasks may still run: the buffers they read.
    struct Step {
        std::vector<std::pair<int32_t, int32_t>> sites;
        std::vector<Read*> reads;
        std::vector<char> ref;
        std::vector<std::future<void>> futures;
        Locus begin = 0;
    };
    // Steps counted on the pool but not waited for yet, at most this many.
    static constexpr size_t kMaxPending = 32;

    QualCal* stage() { return static_cast<QualCal*>(algo); }
    // Helps the pool until the oldest pending step is counted, then rethrows
    // the first failure of its tasks.
    void finishOldest();
    void finishAll();
    std::unique_ptr<Step> takeStep();
    std::vector<int32_t> rgMap_;
    std::vector<std::unique_ptr<VCFCache>> readers_;
    std::list<Read*> fetched_;
    std::deque<std::unique_ptr<Step>> pending_;
    std::vector<std::unique_ptr<Step>> spare_;
    std::unique_ptr<Step> current_;
};

#endif
