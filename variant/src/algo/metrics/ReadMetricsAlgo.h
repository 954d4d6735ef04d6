#ifndef ALGO_METRICS_READMETRICSALGO_H
#define ALGO_METRICS_READMETRICSALGO_H

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/OptionTable.h"
#include "algo/metrics/ReadMetrics.h"

// Base of the stages that write tables of per-read metrics. Each worker's
// engine feeds every read of a shard once to fresh metrics; the merger adds
// the shard results into the stage's metrics in shard order; close writes
// the output: the command line, then per metric and table its title line,
// rows and an empty line.
class ReadMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    ReadMetricsAlgo(AlgoContext& context, const char* name);
    ~ReadMetricsAlgo() override;

    // Mode check, then the output is truncated (it was opened, not emptied,
    // at construction, so that the driver can refuse an output over an
    // input first).
    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    bool ignoreNoCoor() const override { return false; }
    void outputFiles(std::vector<std::string>& out) const override;
    virtual void mergeResult(Algo::Result* result);

    // Extended-flag bits of reads never fed: the malformed-CIGAR status.
    static const uint32_t kReadFlagMask = 0x20000;

    const std::vector<ReadMetricsFactory*>& getFactories() const { return factories; }
    const std::vector<ReadMetrics*>& getMetrics() const { return metrics; }

    // Called for every option the table returned: c and the option's entry
    // name (null for a short option or an unknown one); throws to refuse.
    struct OptionHandler {
        virtual ~OptionHandler() {}
        virtual void option(int c, const char* name, const char* arg) = 0;
        // After the output path and input checks, before any file is opened.
        virtual void beforeOpen() {}
    };
    // Options that are all flags taking exactly "true" or "false": another
    // value is "<name>: set true or false for argument <option>", another
    // option "<name>: unknown option".
    struct FlagOptions : OptionHandler {
        FlagOptions(const std::string& stage, std::vector<std::pair<const char*, bool*>> flags)
            : stage(stage), flags(std::move(flags)) {}
        void option(int c, const char* name, const char* arg) override;
        const std::string& stage;
        std::vector<std::pair<const char*, bool*>> flags;
    };

protected:
    // The shared construction steps: usage text in usage-only mode (false
    // returned, nothing opened), the command-line line, the options, the
    // output path, the reference and read input checks, and opening the
    // output. usage is a printf format taking the stage name twice.
    bool construct(int argc, char** argv, const OptionTable::Entry* options, const char* usage,
                   OptionHandler& handler);
    // The same for a stage without options: any option is refused with
    // "<name>: unknown option".
    bool construct(int argc, char** argv, const char* usage);
    // Takes the factory and makes the stage's metric from it.
    void addFactory(ReadMetricsFactory* factory);
    // One more output file, handled like the main one: opened now, emptied
    // by init, removed when the run fails before closeOutput; its index.
    size_t addOutput(const std::string& path);
    FILE* output(size_t index) const { return extraOutputs[index].file; }
    // Flushes and closes an added output; a failed write or close throws
    // "<name>: Failed to close file".
    void closeOutput(size_t index);
    // For a construction that fails after opening: closes the outputs and
    // removes those this stage created.
    void discardOutputs();
    // Writes the first line and the tables to the open output at close.
    virtual void writeTables();

    std::string outputPath;
    FILE* outputFile = nullptr;
    std::string commandLine;  // first line of the output, without line end
    std::vector<ReadMetrics*> metrics;
    std::vector<ReadMetricsFactory*> factories;

private:
    struct Output {
        std::string path;
        int fd = -1;
        FILE* file = nullptr;
        bool created = false;
    };
    static int openOutput(const std::string& path, bool& created);
    static FILE* startOutput(int& fd, const std::string& path);
    void finishOutput(FILE*& file, const std::string& path);
    void release();
    int outputFd = -1;
    bool outputCreated = false;
    std::vector<Output> extraOutputs;
};


class ReadMetricsAlgo::Result : public Algo::Result {
public:
    ~Result() override;
    std::vector<ReadMetrics*> metrics;
};

class ReadMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, ReadMetricsAlgo* algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    // Feeds reads starting at or after bound; maxEnd is the largest end
    // among them (a read covering no reference counts one base).
    virtual void processReads(std::list<Read*>& reads, Locus bound, Locus stepEnd, Locus maxEnd);

protected:
    const Read* mateOf(const Read* read) const;

    std::vector<ReadMetrics*> metrics;
    std::map<const Read*, const Read*> mates;
    const std::vector<ReadMetricsFactory*>* factories;
    bool wantsMates = false;
    std::list<Read*> reads;    // the step's reads, nodes kept between steps
    std::list<Read*> dropped;  // reads fed in an earlier step
    std::list<Read*> pairing;  // scratch of the mate pairing
    std::string window;        // the step's reference, capacity kept
};

#endif
