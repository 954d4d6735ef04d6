/*
 * Runs read metrics over the input in parallel pieces and writes their tables to text files. A
 * derived stage calls construct to parse its arguments and open the output, then addFactory for
 * each metric. Each engine makes its own instances from those factories, feeds them reads in exec
 * or exec_no_coor, and hands them over in done; mergeResult adds them to the stage's own
 * instances. close finalizes those and writes the tables. Instances are matched by position alone,
 * so the order of the factories has to be the same everywhere.
 */
#include "algo/metrics/ReadMetricsAlgo.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/MetricOutput.h"
#include "base/ErrorFormat.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"

ERROR_FORMATS("%s: unknown option", "%s: missing output file", "%s: extra argument after output", "%s: Missing reference",
              "%s: Missing reference and bam input", "%s: Missing bam input", "cannot open file %s, %s",
              "%s: Failed to close file %s: %s\n", "titles.size() != nType", "lines.size() != nType",
              "%s: Failed to read the reference at %s:%u-%u\n", "%s: set true or false for argument %s");

ReadMetricsAlgo::ReadMetricsAlgo(AlgoContext& context_, const char* name_) : Algo(context_, name_) {}

ReadMetricsAlgo::~ReadMetricsAlgo() {
    release();
    if (outputFile) fclose(outputFile);
    if (outputFd >= 0) ::close(outputFd);
    for (Output& o : extraOutputs) {
        if (o.file) fclose(o.file);
        if (o.fd >= 0) ::close(o.fd);
    }
}

int ReadMetricsAlgo::openOutput(const std::string& path, bool& created) {
    const int fd = openMetricOutput(path, created);
    // errno is read straight after the failed open, before another call can change it.
    if (fd < 0) throw InvalidArgument(format_error("cannot open file %s, %s", path.c_str(), strerror(errno)));
    return fd;
}

void ReadMetricsAlgo::discardOutputs() {
    discardMetricOutput(outputFd, outputCreated, outputPath);
    for (Output& o : extraOutputs) discardMetricOutput(o.fd, o.created, o.path);
}

FILE* ReadMetricsAlgo::startOutput(int& fd, const std::string& path) { return startMetricOutput(fd, path); }

void ReadMetricsAlgo::finishOutput(FILE*& file, const std::string& path) { finishMetricOutput(file, path, name); }

// Opens a further output next to the main one and returns the index that closeOutput takes.
size_t ReadMetricsAlgo::addOutput(const std::string& path) {
    extraOutputs.emplace_back();
    extraOutputs.back().path = path;
    extraOutputs.back().fd = openOutput(path, extraOutputs.back().created);
    return extraOutputs.size() - 1;
}

void ReadMetricsAlgo::closeOutput(size_t index) {
    Output& o = extraOutputs[index];
    if (o.file) finishOutput(o.file, o.path);
}

// Metrics go before factories because instances may point to settings held in their factory.
// Clearing both lists makes a second call harmless, which is needed as close() and the destructor
// both call this.
void ReadMetricsAlgo::release() {
    for (ReadMetrics* m : metrics) delete m;
    metrics.clear();
    for (ReadMetricsFactory* f : factories) delete f;
    factories.clear();
}

// Parses the options, checks the inputs and opens the output last, so that a wrong argument or a
// missing input is reported before the output is touched. Returns false when only the usage text
// was asked for; the caller then adds no factory.
bool ReadMetricsAlgo::construct(int argc, char** argv, const OptionTable::Entry* options, const char* usage,
                                OptionHandler& handler) {
    OptionTable table(options);
    if (usageOnly(usage, &table)) {
        if (table.entries.empty()) fprintf(stderr, "Options for %s:\n", name.c_str());
        return false;
    }

    // Recorded before parsing, since GNU getopt may reorder argv.
    commandLine = metricCommandLine(*context, argc, argv);

    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // Code 0 marks a long option, which is told apart by its name; for other codes the handler
        // gets a null name.
        handler.option(c, c == 0 ? table.nameAt(longindex) : nullptr, optarg);
    }
    // After parsing, optind is at the first word that is not an option, and exactly one is
    // accepted. With argc 4 and optind 3, one word is left and becomes the output path.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", name.c_str()));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", name.c_str()));
    outputPath = argv[optind];

    if (!context->reference && !context->readCache)
        throw InvalidArgument(format_error("%s: Missing reference and bam input", name.c_str()));
    if (!context->reference) throw InvalidArgument(format_error("%s: Missing reference", name.c_str()));
    if (!context->readCache) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));

    handler.beforeOpen();
    // A stage whose output word is a prefix takes it in beforeOpen, leaving
    // the path empty, and adds its own outputs.
    if (!outputPath.empty()) outputFd = openOutput(outputPath, outputCreated);
    return true;
}

// For stages without options of their own: the table is empty and the handler throws on whatever
// option reaches it.
bool ReadMetricsAlgo::construct(int argc, char** argv, const char* usage) {
    struct Refuse : OptionHandler {
        explicit Refuse(const std::string& name) : name(name) {}
        void option(int, const char*, const char*) override {
            throw InvalidArgument(format_error("%s: unknown option", name.c_str()));
        }
        const std::string& name;
    } refuse(name);
    static const OptionTable::Entry kNone[] = {{nullptr, 0, 0, nullptr}};
    return construct(argc, argv, kNone, usage, refuse);
}

void ReadMetricsAlgo::FlagOptions::option(int c, const char* opt, const char* arg) {
    for (auto& f : flags) {
        // Only long options can match. One with a letter code falls through the loop to the error
        // at the end.
        if (c != 0 || !opt || strcmp(opt, f.first) != 0) continue;
        // Just the exact lower-case words are taken; a missing value or another spelling such as
        // "TRUE" is an error.
        if (arg && !strcmp(arg, "true"))
            *f.second = true;
        else if (arg && !strcmp(arg, "false"))
            *f.second = false;
        else
            throw InvalidArgument(format_error("%s: set true or false for argument %s", stage.c_str(), opt));
        return;
    }
    throw InvalidArgument(format_error("%s: unknown option", stage.c_str()));
}

// Takes ownership of the factory and makes the stage's own instance at once. Both lists grow
// together, so index i means the same metric in each.
void ReadMetricsAlgo::addFactory(ReadMetricsFactory* factory) {
    factories.push_back(factory);
    metrics.push_back(factory->create());
}

void ReadMetricsAlgo::outputFiles(std::vector<std::string>& out) const {
    if (!outputPath.empty()) out.push_back(outputPath);
    for (const Output& o : extraOutputs) out.push_back(o.path);
}

// Turns the opened descriptors into streams. An output without a descriptor is passed over, as for
// a stage whose main path was left empty.
void ReadMetricsAlgo::init() {
    Algo::init();
    if (outputFd >= 0) outputFile = startOutput(outputFd, outputPath);
    for (Output& o : extraOutputs)
        if (o.fd >= 0) o.file = startOutput(o.fd, o.path);
}

void ReadMetricsAlgo::merge(const Shard&, Algo::Result* result) {
    static TimerStats* timer = TimerStats::lookup("ReadMetricsAlgo::merge");
    ScopedTimer t(timer);
    mergeResult(result);
}

// Adds an engine's instances to the stage's by index and takes ownership of the result; deleting
// it also deletes the instances it holds.
void ReadMetricsAlgo::mergeResult(Algo::Result* result) {
    Result* r = static_cast<Result*>(result);
    for (size_t i = 0; i < metrics.size() && i < r->metrics.size(); i++) metrics[i]->merge(r->metrics[i]);
    delete r;
}

Algo::Engine* ReadMetricsAlgo::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

void ReadMetricsAlgo::writeTables() {
    // Everything is written at the end, so that a run that fails midway
    // leaves no file with a first line that looks like a finished one.
    fputs(commandLine.c_str(), outputFile);
    fputc('\n', outputFile);
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    for (ReadMetrics* m : metrics) {
        // Comes after all merging and before the titles and rows are read, since metrics may
        // derive their printed values here.
        m->finalize();
        const int n = m->getNumTables();
        titles.clear();
        m->getTitles(titles);
        // Checked before the loop below, which indexes titles and lines up to n.
        if ((int)titles.size() != n) throw RuntimeError(format_error("titles.size() != nType"));
        lines.clear();
        m->getTextOutputs(lines);
        if ((int)lines.size() != n) throw RuntimeError(format_error("lines.size() != nType"));
        for (int i = 0; i < n; i++) {
            fputs(titles[i].c_str(), outputFile);
            fputc('\n', outputFile);
            for (const std::string& row : lines[i]) {
                fputs(row.c_str(), outputFile);
                fputc('\n', outputFile);
            }
            // A blank line ends each table, even one with no rows.
            fputc('\n', outputFile);
        }
    }
}

// The tables need the stream open and the metrics alive, so writing comes first and release last.
// A stage without a main output writes no tables here.
void ReadMetricsAlgo::close() {
    if (outputFile) {
        writeTables();
        finishOutput(outputFile, outputPath);
    }
    release();
}

// ---------------------------------------------------------------------------

ReadMetricsAlgo::Result::~Result() {
    for (ReadMetrics* m : metrics) delete m;
}

ReadMetricsAlgo::Engine::Engine(const AlgoContext& ctx, ReadMetricsAlgo* owner)
    : Algo::Engine(ctx, owner), factories(&owner->getFactories()) {
    // Asks the stage's instances because the engine has none before init. The factories must
    // therefore be added before engines are made.
    for (ReadMetrics* m : owner->getMetrics()) wantsMates = wantsMates || m->usesMate();
}

ReadMetricsAlgo::Engine::~Engine() {
    for (ReadMetrics* m : metrics) delete m;
}

void ReadMetricsAlgo::Engine::init() {
    if (context->mode == kModeUsage) return;
    Algo::Engine::init();
    // Starts from empty instances, made in factory order so that they line up with the stage's
    // when merged.
    for (ReadMetrics* m : metrics) delete m;
    metrics.clear();
    for (ReadMetricsFactory* f : *factories) metrics.push_back(f->create());
}

// Null when no metric wants mates or when the mate was not paired up in this step.
const Read* ReadMetricsAlgo::Engine::mateOf(const Read* read) const {
    if (!wantsMates) return nullptr;
    auto it = mates.find(read);
    return it == mates.end() ? nullptr : it->second;
}

void ReadMetricsAlgo::Engine::exec(Locus begin, Locus stepEnd) {
    start = stepEnd;
    // A read is fed in the first step whose range it overlaps: later steps
    // skip reads starting before them.
    const Locus bound = stepMinStart(context->shard, begin);
    ReadCache* cache = context->readCache;
    if (!cache) return;
    cache->fetch(begin, stepEnd, kReadFlagMask, reads);
    if (wantsMates) {
        // Pairing works on a copy of the list, so reads keeps its entries and their order.
        pairing.assign(reads.begin(), reads.end());
        std::list<Read*> paired;
        extractOverlappingMates(pairing, paired);
        // Mates stand next to each other in paired, so two entries are taken per round. Both
        // directions are stored, so that either read finds the other.
        for (auto it = paired.begin(); it != paired.end();) {
            Read* a = *it++;
            Read* b = *it++;
            mates[a] = b;
            mates[b] = a;
        }
        pairing.clear();
    }
    Locus maxEnd = 0;
    for (auto it = reads.begin(); it != reads.end();) {
        const Read* r = *it;
        if (r->pos < bound) {
            // The iterator moves on before the splice, because the node then belongs to the other
            // list. With bound 1000, a read at 990 is dropped and one at 1000 is kept.
            auto drop = it++;
            dropped.splice(dropped.end(), reads, drop);
            continue;
        }
        // A read without an aligned span still takes one position: pos 1000 with end 1000 gives
        // 1001, so the window is not empty.
        maxEnd = std::max(maxEnd, std::max(r->end, r->pos + 1));
        ++it;
    }
    cache->giveBack(dropped);
    processReads(reads, bound, stepEnd, maxEnd);
    // The keys and values point to reads of this step, so they must not be left for the next one.
    mates.clear();
    cache->giveBack(reads);
}

// Handles reads without a position. The range 0 to 1 gives them a window of one NUL byte, just
// enough to get past the check for an empty range in processReads.
void ReadMetricsAlgo::Engine::exec_no_coor() {
    ReadCache* cache = context->readCache;
    if (!cache) return;
    cache->fetchAll(kReadFlagMask, reads);
    processReads(reads, 0, 1, 1);
    cache->giveBack(reads);
}

// Loads the reference once for the whole list and passes each read to each metric. Position p of
// the contig is at window[p - bound].
void ReadMetricsAlgo::Engine::processReads(std::list<Read*>& list, Locus bound, Locus, Locus maxEnd) {
    if (list.empty() || maxEnd <= bound) return;
    window.assign(maxEnd - bound, '\0');
    // A shard without a contig name is treated like "NO_COOR": no reference is read and the window
    // stays filled with NUL bytes.
    const bool placed = strcmp(context->shard.contig ? context->shard.contig : "NO_COOR", "NO_COOR") != 0;
    if (context->reference && placed && context->contig) {
        // Reads placed past the contig's end keep NUL bytes there.
        const Locus contigEnd = context->contig->length;
        if (bound < contigEnd) {
            // With bound 900, maxEnd 1050 and a contig of 1000 bases, 100 bases are fetched and
            // the last 50 bytes of the window stay NUL.
            const Locus want = std::min(maxEnd, contigEnd) - bound;
            const int got = context->reference->fetch(context->shard.contig, bound, bound + want, &window[0]);
            if (got != (int)want)
                throw RuntimeError(format_error("%s: Failed to read the reference at %s:%u-%u\n", algo->name.c_str(),
                                                context->shard.contig, bound + 1, bound + want));
        }
    }
    for (const Read* r : list) {
        for (ReadMetrics* m : metrics) {
            // One metric that uses mates turns pairing on for the engine, so each metric is asked
            // again here; the others get the plain call.
            if (wantsMates && m->usesMate())
                m->handleReadWithMate(r, mateOf(r), window, bound);
            else
                m->handleRead(r, window, bound);
        }
    }
}

Algo::Result* ReadMetricsAlgo::Engine::done() {
    Result* r = new Result;
    // The swap hands the instances to the result and leaves the engine with none, so its
    // destructor cannot delete them a second time. init has to run before the engine can count
    // again.
    r->metrics.swap(metrics);
    return r;
}
