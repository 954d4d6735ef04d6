// The driver: one run of the engine, from the command line to the final
// statistics. See DriverOptions for the options and Sharder, Walker and Merger
// for the walk itself.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/Algo.h"
#include "algo/OptionTable.h"
#include "algo/RunStatus.h"
#include "base/CrashHandler.h"
#include "base/ErrorFormat.h"
#include "base/HeapTuning.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "driver/DataProfile.h"
#include "driver/DriverOptions.h"
#include "driver/Merger.h"
#include "driver/OutputCheck.h"
#include "base/Redact.h"
#include "driver/Sharder.h"
#include "driver/TempDir.h"
#include "driver/TraversalRegions.h"
#include "driver/Usage.h"
#include "driver/Walker.h"
#include "readdata/BAMHandle.h"
#include "readdata/BGZFBlockCache.h"
#include "readdata/BamIndex.h"
#include "readdata/CramRef.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/SeekHints.h"
#include "readdata/s3file/RemotePath.h"

ERROR_FORMATS("Please specify at least one algo.\n", "Missing algo name\n", "Unknown algo %s\n",
              "The contigs in the interval list don't match the reference",
              "The contigs in the interval list don't match the reference: %s\n",
              "The contigs in the interval list don't match the bam headers",
              "Failed to initialize some read filters\n",
              "The interval list holds no interval on the contigs of the run\n");

namespace {

typedef std::map<std::string, std::vector<std::string>> Stats;

// Text written unchanged to standard error (banner, statistics, report).
void logText(const std::string& text) {
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

[[noreturn]] void fail(int status) {
    // exit() does not unwind main's pool: threads it made ahead for a run
    // refused while setting up would still wait at exit.
    if (thread_coop* pool = thread_coop::global()) pool->endPrepared();
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

[[noreturn]] void fatal(const Exception& e) {
    fprintf(stderr, "%s\n", e.what());
    fflush(stderr);
    quickExitOnce(-1);
}

// SIGINT and SIGTERM must not leave the temporary directory behind. The
// handler only writes the signal number to a pipe; a watcher thread ends the
// process with 128 + signal through the handlers that remove the directory.
class SignalCleanup {
public:
    void start() {
        if (pipe(fds_) != 0) return;
        fcntl(fds_[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds_[1], F_SETFD, FD_CLOEXEC);
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        writeFd_.store(fds_[1]);
        thread_ = std::thread([this] { watch(); });
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    // Restores the default actions and tells the watcher to end; a signal
    // that came before still reaches it first.
    void requestStop() {
        if (!thread_.joinable() || stopRequested_) return;
        stopRequested_ = true;
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        unsigned char stopByte = 0;
        ssize_t n = write(fds_[1], &stopByte, 1);
        (void)n;
    }
    // Ends the watcher.
    void stop() {
        if (!thread_.joinable()) return;
        requestStop();
        thread_.join();
        writeFd_.store(-1);
        close(fds_[0]);
        close(fds_[1]);
    }
    // Returns once the watcher has read the stop: a signal that came before
    // has ended the process by then. The watcher is left to end by itself.
    void awaitStopRead() {
        if (!thread_.joinable()) return;
        requestStop();
        std::unique_lock<std::mutex> lock(stopMutex_);
        stopCv_.wait(lock, [this] { return stopRead_; });
    }
    ~SignalCleanup() { stop(); }

private:
    static void onSignal(int sig) {
        int saved = errno;
        int fd = writeFd_.load();
        unsigned char b = (unsigned char)sig;
        if (fd >= 0) {
            ssize_t n = write(fd, &b, 1);
            (void)n;
        }
        errno = saved;
    }
    void watch() {
        for (;;) {
            unsigned char b = 0;
            ssize_t n = read(fds_[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || b == 0) {
                std::lock_guard<std::mutex> lock(stopMutex_);
                stopRead_ = true;
                stopCv_.notify_all();
                return;
            }
            // Through the exit handlers, which remove the directory, and
            // never at the same time as a failing worker's exit.
            quickExitOnce(128 + b);
        }
    }

    static std::atomic<int> writeFd_;
    int fds_[2] = {-1, -1};
    bool stopRequested_ = false;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopRead_ = false;
    std::thread thread_;
};
std::atomic<int> SignalCleanup::writeFd_{-1};

// Owns what main opens, released in the order the run needs.
struct RunResources {
    DriverOptions& options;
    std::vector<Algo*> algos;
    explicit RunResources(DriverOptions& o) : options(o) {}
    void deleteAlgos(Stats& stats) {
        for (Algo* a : algos) {
            a->getStats(stats);
            delete a;
        }
        algos.clear();
    }
    ~RunResources() {
        for (Algo* a : algos) delete a;
        algos.clear();
        releaseInputs();
    }
    // Inputs, read cache, filters, modifiers, reference and interval list,
    // after every stage is gone.
    void releaseInputs() {
        for (BAMHandle* h : options.inputHandles) delete h;
        options.inputHandles.clear();
        delete options.readCache;
        options.readCache = nullptr;
        for (ReadFilter* f : options.readFilters) delete f;
        options.readFilters.clear();
        for (ReadGroupModifier* m : options.readGroupModifiers) delete m;
        options.readGroupModifiers.clear();
        if (options.referenceHandle) {
            BAMHandle::releaseReference(options.referenceHandle);
            delete options.referenceHandle;
            options.referenceHandle = nullptr;
        }
        delete options.intervals;
        options.intervals = nullptr;
    }
};

// Every file the run reads against every file its stages will write: an
// output over an input would be truncated before the input is read.
void refuseOutputsOverInputs(const DriverOptions& options, const std::vector<Algo*>& algos) {
    std::vector<std::string> inputs = options.inputs;
    for (BAMHandle* h : options.inputHandles)
        if (h->index()) inputs.push_back(h->index()->path());
    if (!options.reference.empty()) {
        inputs.push_back(options.reference);
        for (const char* suffix : {".fai", ".gzi"}) {
            const std::string index = companion_path(options.reference, suffix);
            if (path_exists(index.c_str())) inputs.push_back(index);
        }
    }
    inputs.insert(inputs.end(), options.intervalFiles.begin(), options.intervalFiles.end());
    std::vector<std::pair<std::string, std::string>> outputs;
    for (Algo* a : algos) {
        a->inputFiles(inputs);
        std::vector<std::string> files;
        a->outputFiles(files);
        for (std::string& f : files) outputs.emplace_back(a->name, f);
    }
    checkOutputsAreNotInputs(inputs, outputs);
}

// Opens the reference and inputs, builds the contig table and creates the
// stages (steps that end with status 1 on failure).
void setUp(int argc, char** argv, const std::vector<std::pair<int, int>>& segments, DriverOptions& options,
           AlgoContext& context, RunResources& res, std::vector<Contig>& contigs,
           std::map<std::string, int>& contigIndex, Stats& stats, std::ostringstream& banner) {
    if (!options.reference.empty()) {
        options.referenceHandle = new FAHandle(options.reference.c_str());
        context.reference = options.referenceHandle;
    }
    if (!options.inputs.empty()) {
        for (const std::string& path : options.inputs) {
            char buf[32];
            snprintf(buf, sizeof(buf), "%ld", (long)IOHandle::file_size(path.c_str()));
            stats["input file size"].push_back(buf);
        }
        int notBam = 0;
        for (const std::string& path : options.inputs) {
            BAMHandle* h = BAMHandle::create(path.c_str(), options.referenceHandle, 1);
            options.inputHandles.push_back(h);
            if (!h->setOptions(options.cramReadOptions)) fail(1);
            if (!h->isBAM()) notBam++;
        }
        if (notBam) options.reportReadCounts = 0;
    }
    if (!options.inputHandles.empty()) {
        options.readCache = new ReadCache(options.inputHandles, options.readGroupModifiers);
        context.readCache = options.readCache;
    }
    if (options.mode != kModeNonTraversal) {
        static const char noCoor[] = "NO_COOR";
        if (options.referenceHandle) {
            options.referenceHandle->getContigs(contigs, contigIndex);
            if (options.readCache && options.readCache->getHeader()->checkContigs(contigs, 0) < 0) fail(1);
            contigIndex[noCoor] = (int)contigs.size();
            contigs.push_back(Contig{noCoor, 0, 0});
            if (options.intervals && options.intervals->checkContigs(contigs) <= 0) {
                const std::string unknown = options.intervals->unknownContig(contigs);
                if (unknown.empty())
                    fputs("The contigs in the interval list don't match the reference", stderr);
                else
                    fputs(format_error("The contigs in the interval list don't match the reference: %s\n",
                                       unknown.c_str()),
                          stderr);
                fail(1);
            }
        } else {
            if (!options.readCache) throw InvalidArgument("No read input or reference file set");
            contigs = options.readCache->getHeader()->getContigs();
            contigs.push_back(Contig{noCoor, 0, 0});
            for (size_t i = 0; i < contigs.size(); i++) contigIndex[contigs[i].name] = (int)i;
            if (options.intervals && options.intervals->checkContigs(contigs) < 0) {
                fputs("The contigs in the interval list don't match the bam headers", stderr);
                fail(1);
            }
        }
        if (options.reportReadCounts) {
            char buf[32];
            snprintf(buf, sizeof(buf), "%lu",
                     (unsigned long)(options.readCache ? options.readCache->countNoCoorReads() : 0));
            stats["reads"].push_back(buf);
        }
    }

    context.intervals = options.intervals;
    banner << "algo:";
    for (const auto& seg : segments) {
        if (seg.second - seg.first < 2) {
            fputs("Missing algo name\n", stderr);
            fail(1);
        }
        optind = 1;
        const char* name = argv[seg.first + 1];
        auto it = algoRegistry().find(name);
        if (it == algoRegistry().end()) {
            fprintf(stderr, "Unknown algo %s\n", name);
            fail(1);
        }
        Algo* algo = it->second->create(context, seg.second - seg.first - 1, argv + seg.first + 1);
        if (!algo) fail(1);
        res.algos.push_back(algo);
        banner << " " << name;
    }
    banner << "\n";
    refuseOutputsOverInputs(options, res.algos);
}

// Whether every stage says so; `none` answers for no stage at all.
bool everyStage(const std::vector<Algo*>& algos, bool (Algo::*says)() const, bool none) {
    for (const Algo* a : algos)
        if (!(a->*says)()) return false;
    return none || !algos.empty();
}

// Whether the walk cuts shards finer as it ends (every stage allows it).
bool finelyCut(const std::vector<Algo*>& algos) { return everyStage(algos, &Algo::shardCutsFree, true); }

// Cuts the genome into shards and walks it on every pool thread; returns
// when every shard was merged.
void traverse(DriverOptions& options, const std::vector<Shard>& regions, const std::vector<Contig>& contigs,
              const std::map<std::string, int>& contigIndex, const std::vector<Algo*>& algos, thread_coop& pool) {
    SharderOptions shape = SharderOptions::fromDriver(options);
    shape.fineTail = finelyCut(algos);
    // Else the shards keep their edges, and the last ones are walked in pieces.
    if (!shape.fineTail && options.threads > 1 && everyStage(algos, &Algo::shardWalksSplit, false))
        shape.fineTail = shape.pieces = true;
    if (options.threads > 1) shape.neighbourSpan = 65536;
    if (shape.fineTail && !shape.pieces) {
        // A finer tail only where every stage tells its floor.
        for (const Algo* a : algos) shape.leastLength = std::max<uint32_t>(shape.leastLength, a->shardLeast());
        for (const Algo* a : algos)
            if (!a->shardLeast()) shape.leastLength = 0;
    }
    Sharder sharder(regions, shape);
    sharder.setTotalReads(options.readCache ? options.readCache->countNoCoorReads() : 0);
    // Finer shards where the reads run out, not where the bases do.
    std::unique_ptr<DataProfile> profile;
    // The heaviest shards first, where every stage takes them in any order.
    const bool weigh = !shape.pieces && everyStage(algos, &Algo::shardsAnyOrder, false);
    if ((shape.fineTail || weigh) && options.threads > 1 && options.readCache)
        profile.reset(DataProfile::fromIndexes(options.inputHandles, *options.readCache->getHeader()));
    sharder.setProfile(shape.fineTail ? profile.get() : nullptr);
    if (weigh) {
        // Known only when every stage tells it: one reading further back
        // would seek into the window before anyway.
        Locus lead = 0;
        for (const Algo* a : algos) {
            if (!a->shardLead()) {
                lead = 0;
                break;
            }
            lead = std::max(lead, a->shardLead());
        }
        if (lead) sharder.notePieceLead(lead);
        sharder.orderByWeight(profile.get());
    }
    Merger merger;
    merger.scheduler = &sharder;
    merger.algos = algos;
    std::thread mergerThread([&merger] { merger.threadMain(); });

    std::vector<std::unique_ptr<Walker>> walkers;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < options.threads; i++) {
        std::unique_ptr<Walker> w(new Walker);
        w->scheduler = &sharder;
        w->contigs = &contigs;
        w->contigIndex = &contigIndex;
        w->options = &options;
        w->algos = algos;
        w->pool = &pool;
        w->worker = i;
        const Walker* wp = w.get();
        walkers.push_back(std::move(w));
        futures.push_back(pool.enqueue(thread_coop::Task([wp] { wp->run(); })));
    }
    // Anything but an Exception escapes to the terminate handler.
    for (auto& f : futures) f.get();
    walkers.clear();
    mergerThread.join();
}

}  // namespace

int main(int argc, char** argv) {
    tuneHeapForThreads();
    install_crash_handlers();
    OptionTable table(driverOptionTable);
    if (argc <= 1) {
        printUsage(argv[0], table);
        fail(0);
    }

    std::string fullCommandLine = argv[0];
    for (int i = 1; i < argc; i++) {
        fullCommandLine += " ";
        fullCommandLine += argv[i];
    }
    std::vector<std::pair<int, int>> segments;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--algo") != 0) continue;
        if (!segments.empty()) segments.back().second = i;
        segments.push_back(std::make_pair(i, argc));
    }
    int driverArgc = segments.empty() ? argc : segments.front().first;

    DriverOptions options;
    try {
        options.parse(table, driverArgc, argv);
    } catch (Exception& e) {
        fatal(e);
    }

    if (options.mode == kModeUsage) {
        if (segments.empty()) {
            printUsage(argv[0], table);
            fail(0);
        }
        AlgoContext helpContext;
        helpContext.mode = kModeUsage;
        for (size_t k = 0; k < segments.size(); k++) {
            if (k > 0) fputc('\n', stderr);
            const auto& seg = segments[k];
            if (seg.second - seg.first < 2) {
                fputs("Missing algo name\n", stderr);
                continue;
            }
            optind = 1;
            try {
                Algo* a = createAlgo(helpContext, seg.second - seg.first - 1, argv + seg.first + 1);
                delete a;
            } catch (Exception& e) {
                fprintf(stderr, "%s\n", e.what());
                fail(1);
            }
        }
        fail(0);
    }
    if (segments.empty()) {
        fputs("Please specify at least one algo.\n", stderr);
        printUsage(argv[0], table);
        fail(1);
    }

    fprintf(stderr, "cmdline: %s\n", redact_command_line(fullCommandLine).c_str());

    std::ostringstream report;
    report << "sw version: " << QUANDREL_VERSION << "\n";
    if (const char* info = cpu_os_info()) report << info;
    report << "threads: " << options.threads << " max " << get_nprocs() << "\n";
    if (const char* tag = getenv("QUANDREL_JOB_TAG")) report << "job tag: " << tag << "\n";

    TimerStats* idleTimer = TimerStats::lookup("idle");
    thread_coop pool;
    thread_coop::setGlobal(&pool);
    // Made while the inputs open and the stages are built: on a loaded
    // machine making eight threads took up to tens of milliseconds.
    pool.pinWorkers(thread_coop::oneCoreEach(options.threads));
    pool.prepare(options.threads);

    AlgoContext context;
    context.mode = options.mode;
    context.commandLine = options.commandLine;
    context.pool = &pool;

    RunResources res(options);
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    Stats stats;
    try {
        setUp(argc, argv, segments, options, context, res, contigs, contigIndex, stats, report);
    } catch (Exception& e) {
        fprintf(stderr, "%s\n", e.what());
        fail(1);
    }

    SignalCleanup signals;
    // Every run has its private directory, so that no stage puts part files
    // beside its output; without --temp_dir it goes under TMPDIR. Made when
    // a stage first asks: most runs never do.
    try {
        options.runTempDir = runTempDirOnDemand(options.tempDir.empty() ? defaultRunTempPrefix() : options.tempDir);
    } catch (Exception& e) {
        fputs(e.what(), stderr);
        fail(1);
    }
    context.tempDir = options.runTempDir;
    signals.start();

    logText(report.str());
    report.str("");

    // Workers on neighbouring small intervals of one file share inflated
    // blocks and seek hints; without an interval list only shard edges
    // would, not worth the cache's memory. 4 MiB: most reuse is between
    // neighbours walked at about the same time; a cache four times larger
    // spares a few more inflations but is faulted in by every run.
    if (options.threads > 1 && options.intervals) {
        BGZFBlockCache::enable(64);
        SeekHints::enable();
    } else if (options.threads > 1 &&
               (finelyCut(res.algos) || everyStage(res.algos, &Algo::shardWalksSplit, false))) {
        // Many short shards (or a tail walked in pieces): each worker's seek
        // to its shard inflates blocks that the worker on the shard before
        // reads again at its end, a large part of a short shard's work when
        // reads are long.
        BGZFBlockCache::enableSeams(512);
    }
    pool.setRunning(true);
    pool.start(options.threads);

    {
        static TimerStats* initTimer = TimerStats::lookup("init");
        ScopedTimer timer(initTimer);
        if (options.readCache && !options.readFilters.empty()) {
            bool ok = true;
            for (ReadFilter* f : options.readFilters)
                ok = f->init(options.readCache->getHeader(), options.referenceHandle, &pool) && ok;
            if (!ok) {
                fputs("Failed to initialize some read filters\n", stderr);
                fail(1);
            }
            options.readCache->setReadFilters(options.readFilters);
        }
        try {
            for (Algo* a : res.algos) a->init();
        } catch (Exception& e) {
            fatal(e);
        }
    }

    if (options.mode != kModeNonTraversal) {
        bool skip = true;
        for (Algo* a : res.algos) skip = skip && a->ignoreNoCoor();
        if (skip) options.skipNoCoor = 1;

        std::vector<Interval> intervals;
        std::vector<Shard> regions;
        uint64_t bases = 0;
        try {
            bases = buildRegionList(contigs, options.intervals, options.shards, intervals, regions);
        } catch (Exception& e) {
            fputs(e.what(), stderr);
            fail(1);
        }
        if (options.intervals && intervals.empty()) {
            // Nothing the user asked for exists here: not a successful run.
            fputs(format_error("The interval list holds no interval on the contigs of the run\n"), stderr);
            fail(1);
        }
        report << "contig: " << intervals.size() << " intervals " << bases << " bases\n";

        static TimerStats* executeTimer = TimerStats::lookup("execute");
        ScopedTimer timer(executeTimer);
        traverse(options, regions, contigs, contigIndex, res.algos, pool);
    }
    // Before the stages complete their outputs, so a report that cannot be
    // written fails the run with nothing left looking complete.
    if (options.readCache) {
        try {
            options.readCache->finishFilters();
        } catch (Exception& e) {
            fatal(e);
        }
    }

    {
        static TimerStats* doneTimer = TimerStats::lookup("done");
        ScopedTimer timer(doneTimer);
        try {
            for (Algo* a : res.algos) a->close();
        } catch (LateInputError& e) {
            fprintf(stderr, "%s\n", e.what());
            fflush(stderr);
            quickExitOnce(1);
        } catch (Exception& e) {
            fatal(e);
        }
    }

    // A process that ends without freeing need not wake and join its idle
    // workers and watcher either.
    const bool leaveToKernel = exitLeavesMemory() && !CramRef::settings().dumpStat;
    if (!leaveToKernel || !pool.park()) pool.stop();
    idleTimer->add(0, 0, pool.idleMicros());
    thread_coop::setGlobal(nullptr);

    res.deleteAlgos(stats);
    // Before the statistics, so what the handles print on release (their
    // BAMCACHE_DUMPSTAT counters) precedes the final report.
    res.releaseInputs();
    // The watcher ends while the directory goes.
    signals.requestStop();
    removeRunTempDir();
    if (leaveToKernel)
        signals.awaitStopRead();
    else
        signals.stop();

    std::string statLines;
    for (const auto& s : stats) {
        statLines += s.first + ":";
        for (const std::string& v : s.second) statLines += " " + v;
        statLines += "\n";
    }
    logText(statLines);
    TimerStats::reportAll(report, false);
    logText(report.str());
    // A stage that finished without a result asked for its status in close;
    // every other stage is closed and the temporary directory gone by now.
    const int status = requestedRunExitStatus();
    // Unless an exit handler still prints.
    if (leaveToKernel) exitLeavingMemory(status);
    return status;
}
