#ifndef ALGO_DEDUP_LOCUSCOLLECTOR_H
#define ALGO_DEDUP_LOCUSCOLLECTOR_H

// --algo LocusCollector: the first duplicate-marking pass. Every engine turns
// the reads of its steps into score-info records (far mates only), spills
// them as sorted runs into part files; close() merges the runs into the
// sorted, indexed score-info file with the settings the second pass needs in
// its header.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/ScoreInfoCollector.h"
#include "base/TimerStats.h"
#include "readdata/VcfLineRecordHelper.h"

class UmiContext;
namespace UMI_MODEL {
class SharedFrames;
}

class LocusCollector : public Algo {
public:
    class Engine;
    class Result;

    static constexpr size_t kRecordMemory = 33554432;
    // Training steps one walker keeps in flight (each holds its reads).
    static constexpr size_t kStepsInFlight = 8;
    // Window options above this would overflow the 32-bit window sums.
    static constexpr int64_t kMaxWindow = (int64_t)1 << 30;

    LocusCollector(AlgoContext& context, int argc, char** argv);
    ~LocusCollector() override;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void deleteEngine(Algo::Engine* engine) override;
    void outputFiles(std::vector<std::string>& out) const override;
    // Reading the records is most of the stage's work: threads left idle at
    // the end of the walk (or beside the one walker of a deep stretch under
    // training) take the inflating off the walkers still reading.
    bool readsAhead() const override { return true; }
    // A step's records and training tallies come from its own fetch alone;
    // steps joined into longer ones carry state from step to step.
    bool shardWalksSplit() const override { return stepSize <= 0; }
    // Where the engines' part files go: the run's temporary directory.
    const std::string& partDir();

    // Header lines of the score-info file, without the command-line item.
    std::string umiOptionsLine() const;
    std::string rnaOptionsLine() const;

    DedupParams params;
    int function = 0;  // 0 score_info, 1 fixmate
    int fixmate = 0;
    uint32_t flagMask = 0x20B04;
    std::string outputPath;
    std::string tempDir;
    std::string commandLine;
    std::map<std::string, std::string> umiOptions;
    int consensus = 0;
    int umiModelMinBaseQual = 0;
    int umiErrModelMode = -1;  // -1: not given
    // Consensus mode: the stage's UMI context, into which every engine's
    // tallies are added.
    std::unique_ptr<UmiContext> umi;
    std::vector<int32_t> rgLibrary;
    std::vector<std::string> libraryNames;
    VcfLineRecordHelper::PartMap parts;
    int maxSpan = 0;
    std::map<int, int64_t> spanHist;
    std::string histPath;
    int stepSize = -1;
    int debug = 0;
    std::map<std::string, int64_t> counters;
    // Training steps in flight over every engine. Steps beyond what the
    // pool's threads can run only hold their reads: with several walkers on
    // one deep stretch, those reads were most of the run's memory.
    std::atomic<int> stepsInFlight{0};

private:
    void writeSpanHist() const;
    void setUpUmi(AlgoContext& context);
    pthread_mutex_t mutex_;
    std::string ownTempDir_;
    std::string failure_;  // of an engine's last spill, raised by close()  // made here when the context has none
};

class LocusCollector::Result : public Algo::Result {
public:
    std::map<std::string, int64_t> counters;
};

class LocusCollector::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, LocusCollector* algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;
    void abandon() override;
    virtual void processRegion(Locus begin, Locus end, std::list<Read*>& reads);

    std::string outputPath;
    // Made with the first record: asking for the part directory makes the
    // run's temporary directory, and most runs never spill.
    std::unique_ptr<VcfLineRecordHelper> records;
    VcfLineRecordHelper& recordSink();
    std::map<std::string, int64_t> counters;
    std::list<Read*> reads;
    int64_t stepStart = -1;
    int64_t stepEnd = -1;
    std::unique_ptr<UmiContext> umi;
    int maxSpan = 0;
    std::map<int, int64_t> spanHist;
    ScoreInfoScratch scratch;
    // The steps' times, added to the shared counters once: counters every
    // walker bumps at every step keep their cache line moving between cores.
    WallSum fetchTime;
    WallSum calcTime;

protected:
    // getBases of every read of the list not decoded yet, for a list the
    // engine fetched in the step it is in.
    void decodeBases(const std::list<Read*>& list);

private:
    LocusCollector* stage() const { return static_cast<LocusCollector*>(algo); }
    // The UMI training of a step runs on the pool while the walk reads and
    // scans the next ones, beside the training of up to three earlier steps;
    // its reads stay out of the cache until it ends. Tallies join the
    // context in step order.
    void train(Locus begin, Locus end, std::list<Read*>& list);
    // Waits for the oldest step in training (rethrowing its failure), adds
    // its tallies and hands its reads back.
    void retireOldestStep();
    // The same for every step in training.
    void finishTraining();
    struct TrainingStep {
        // The step's work runs once: on an idle pool thread that takes the
        // task (state 0 -> 1), or on the walker when nobody has by the time it
        // needs the step (0 -> 2). The queued task reads only the state unless
        // it wins it.
        std::function<void()> run;
        std::shared_ptr<std::atomic<int>> state;
        std::future<void> task;
        // A copy of the fetch list: the list's nodes go back to the cache
        // at once, so a walker keeps one list's nodes, not one per step.
        std::vector<Read*> reads;
        Locus start = 0;  // where its reads were fetched from
        int32_t tid = -1;
        Locus stop = 0;   // the end of its range
        // The frames of the groups it shares with the step before it and
        // the one after it.
        std::shared_ptr<UMI_MODEL::SharedFrames> framesBefore, framesAfter;
        UmiStepData data;
        // Set once the task has read the tags that settle the duplex state,
        // or has ended.
        std::mutex mutex;
        std::condition_variable cv;
        bool checked = false;
        bool launched = false;
        void tagsChecked();
        // Counted in the stage's steps in flight while it lives.
        explicit TrainingStep(std::atomic<int>& count);
        ~TrainingStep();
        std::atomic<int>& inFlight;
    };
    // Training steps in flight over every engine of the stage, at most.
    int stepBudget() const;
    // A step of the list's reads, not launched yet.
    void addStep(Locus begin, Locus end, std::list<Read*>& list);
    // Offers the step to the pool.
    void launch(TrainingStep& step);
    // Launches the steps held while the duplex state is unsettled, as far as
    // the state allows: all once settled, else the next alone after the
    // earlier ones.
    void launchHeld();
    // Until the step has set checked.
    void waitForTagCheck(TrainingStep& step);
    // Runs the step here when no thread has taken it yet.
    static bool runUntaken(TrainingStep& step);
    // Runs the oldest launched step in training that no thread has taken;
    // false when there is none.
    bool runLaterStep();
    std::deque<std::unique_ptr<TrainingStep>> training;
    // The minimum quality of the last step retired, set in the context once
    // no step trains (the tasks read the context meanwhile).
    int retiredMinQual = -1;
    // The last step in training when the current step's reads were fetched.
    struct Neighbour {
        std::shared_ptr<UMI_MODEL::SharedFrames> frames;
        int32_t tid = -1;
        Locus stop = 0;
        void reset() { *this = Neighbour(); }
    } fetchNeighbour;
    Locus fetchStart = 0;     // where the current step's reads were fetched from
    Locus fetchEnd = 0;       // and up to where
    // Every read of this contig starting before decodedEnd has its bases.
    int32_t decodedTid = -1;
    Locus decodedEnd = 0;

};

#endif
