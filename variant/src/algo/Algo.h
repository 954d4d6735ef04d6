#ifndef ALGO_ALGO_H
#define ALGO_ALGO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/TempDirRef.h"
#include "readdata/Contig.h"

class FAHandle;
class OptionTable;
class IntervalList;
class ReadCache;
class thread_coop;
struct Interval;

// Run modes (AlgoContext::mode).
enum {
    kModeTraversal = 0,
    kModeShardedTraversal = 1,
    kModeNonTraversal = 2,
    kModeUsage = 31,  // usage only: stage constructors print their usage
};

// The mode's name used in messages: "traversal", "sharded traversal",
// "non-traversal"; null for any other value.
const char* algoModeName(int mode);

// One unit of traversal. The "NO_COOR" shard has start = end = 0.
struct Shard {
    const char* contig = nullptr;  // points into the driver's contig table
    Locus start = 0;
    Locus end = 0;
    int32_t index = 0;             // position of its interval in the interval vector
    int32_t serial = 0;            // cutting order, from 0
    const Interval* interval = nullptr;
    // A piece of a shard walked on its own: the shard's bounds, which the
    // engines see while the walk covers start..end alone (0, 0: not a piece).
    Locus outerStart = 0;
    Locus outerEnd = 0;
};

// Merge order: (index, serial).
inline bool operator<(const Shard& a, const Shard& b) {
    return a.index != b.index ? a.index < b.index : a.serial < b.serial;
}

// What the driver gives every stage and engine. Each worker keeps its own
// copy with its own reference copy and read-cache clone; handles are borrowed.
struct AlgoContext {
    int mode = kModeTraversal;
    Shard shard;                        // all zero outside the walk
    const Contig* contig = nullptr;     // the current shard's contig record
    FAHandle* reference = nullptr;      // null without -r
    ReadCache* readCache = nullptr;     // null without inputs
    IntervalList* intervals = nullptr;  // the --interval list or null
    std::string commandLine;            // driver part of the command line
    TempDirRef tempDir;                 // the run's temporary directory (made on first use), or empty
    thread_coop* pool = nullptr;
};

// Base of every stage (--algo NAME).
class Algo {
public:
    class Engine;
    class Result;
    typedef std::map<std::string, std::vector<std::string>> Stats;

    // modes starts at 1: traversal only.
    Algo(AlgoContext& context, const char* name);
    virtual ~Algo();
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;

    // Checks that the stage supports the context's mode (RuntimeError
    // "Algo %s does not support %s mode" / "Algo %s unknown mode %d").
    // Overrides call it first.
    virtual void init();
    virtual void close() {}
    // Merger thread only, shard order, non-null results only; the stage owns
    // the result from then on.
    virtual void merge(const Shard& shard, Result* result) = 0;
    virtual Engine* newEngine(const AlgoContext& context) = 0;
    // Deletes the engine; nothing for null.
    virtual void deleteEngine(Engine* engine);
    // False: the stage wants the reads without coordinates.
    virtual bool ignoreNoCoor() const { return true; }
    // True when the output is the same wherever shards are cut as long as
    // the steps stay where whole-length shards put them, so that the driver
    // may cut the last shards shorter and keep every thread busy.
    virtual bool shardCutsFree() const { return false; }
    // True when the output is the same if a shard is walked in pieces cut at
    // its steps, each on an engine that sees the whole shard in its context
    // and is given the steps of its piece alone. A piece's engines are
    // initialised twice: first for a shard starting where the piece does
    // (their window there), then for the whole shard.
    virtual bool shardWalksSplit() const { return false; }
    // True when the walk's record reading is the stage's bottleneck while
    // threads idle: each walker's input blocks are then inflated ahead by
    // idle threads.
    virtual bool readsAhead() const { return false; }
    // True when the engines take their shards in any order: a walker's next
    // shard may lie before its last one or on another contig at any time.
    // The driver then hands the heaviest shards out first.
    virtual bool shardsAnyOrder() const { return false; }
    // Bases before a shard's start whose reads the engines read (0: not
    // known). Shards cut finer are then started where that seek lands just
    // past an index window's start.
    virtual Locus shardLead() const { return 0; }
    // The fewest bases worth a shard of their own when the driver cuts the
    // last shards finer (0: its own floor, an eighth of a shard): a stage
    // whose shard starts cost next to nothing lets the tail go finer, so
    // the threads end together.
    virtual Locus shardLeast() const { return 0; }
    virtual void getStats(Stats& stats) {}
    // The decoded text of a --model file; false rejects the model.
    virtual bool loadModel(const std::string& text) { return true; }
    // Files the stage will write and files it reads besides the driver's
    // inputs, known once it is constructed: the driver refuses a run whose
    // outputs would overwrite an input before any stage opens a file.
    virtual void outputFiles(std::vector<std::string>& out) const {}
    virtual void inputFiles(std::vector<std::string>& in) const {}

    // Handles "--model FILE" / "--model=FILE" in the stage's own segment
    // (argv[0] is the stage name) before the stage parses its options:
    // loads the model, checks it was made for this stage, and replaces the
    // option by the arguments the model carries. argc/argv are rewritten to
    // point into modelArgv (which points into argv and modelParams).
    // Every failure, a malformed body or a value of the wrong type (read
    // here or by loadModel) included, throws InvalidArgument naming the file.
    void parseModelOption(int* argc, char*** argv);

    // In usage-only mode: prints usage (every %s stands for the stage name)
    // and the option table's help to stderr, marks the stage usage-only and
    // returns true; otherwise returns false.
    bool usageOnly(const char* usage, OptionTable* options);

    // A unique new empty file in dir named after path's base name, with
    // "_XXXXXX" made unique before the last slen characters. Returns path
    // itself when dir is empty; throws RuntimeError when no file can be made.
    static std::string tempfile(const std::string& dir, const std::string& path, int slen);

    std::string modelFile;
    std::string modelId;
    std::vector<std::string> modelParams;
    std::vector<char*> modelArgv;
    AlgoContext* context;
    std::string name;
    int modes;  // bit m set: run mode m supported
};

// Per-shard result of an engine, handed to Algo::merge.
class Algo::Result {
public:
    virtual ~Result() {}
    // Bytes held while waiting for the merger (scheduler back-pressure).
    virtual int64_t size() const { return 1024; }
};

// One per stage and worker thread; reused for every shard of that worker.
class Algo::Engine {
public:
    Engine(const AlgoContext& context, Algo* algo);
    virtual ~Engine() {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Before the first exec of a shard: the region becomes the shard's.
    // Overrides call it first and may widen the region.
    virtual void init();
    // Steps of a shard with coordinates, in increasing order.
    virtual void exec(Locus begin, Locus end) = 0;
    // One batch of the "NO_COOR" shard (only when !algo->ignoreNoCoor()).
    virtual void exec_no_coor();
    // After the last step of a shard; null means no result.
    virtual Result* done() = 0;
    // Before the engine is deleted (also when the walk stops on an error):
    // work the engine left running on the pool must end here, while the
    // engine is still whole.
    virtual void abandon() {}

    // Per-shard temporary file: "_<serial>" and then the unique part are
    // inserted before the last slen characters of path.
    std::string tempfile(const std::string& path, int slen) const;

    const AlgoContext* context;
    Algo* algo;
    Locus start;  // region of interest in the current shard
    Locus end;
};

// The lowest start of the items (reads, records) a step of the shard handles,
// so that an item overlapping two steps is handled once: the step's start,
// but at the first step of an interval also what starts in the gap before it,
// back to the end of the previous interval of the same contig (or 0).
Locus stepMinStart(const Shard& shard, Locus begin);

// Factory of one stage, registered under its --algo name.
class AlgoBuilder {
public:
    virtual ~AlgoBuilder() {}
    virtual Algo* create(AlgoContext& context, int argc, char** argv) = 0;
    virtual bool listed() const { return true; }
};

typedef std::map<std::string, AlgoBuilder*> AlgoRegistry;
// Created on first use, so it exists before the first registration.
AlgoRegistry& algoRegistry();

// Instantiate once per stage as a static object:
//   static TemplateAlgoBuilder<MyAlgo> builder("MyAlgo", "");
// A tag starting with '_' hides the stage from the "algo" help list.
template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    TemplateAlgoBuilder(const char* name, const char* tag) : tag(tag ? tag : "") {
        algoRegistry()[name] = this;
    }
    Algo* create(AlgoContext& context, int argc, char** argv) override {
        return new X(context, argc, argv);
    }
    bool listed() const override { return tag.empty() || tag[0] != '_'; }
    std::string tag;
};

// Handler of the help topic "algo": argv[0] is the topic word, argv[1..]
// stage names whose usage is printed.
void printAlgoHelp(int argc, char** argv);

#endif
