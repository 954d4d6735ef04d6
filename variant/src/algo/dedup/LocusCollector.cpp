#include "algo/dedup/LocusCollector.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "algo/OptionTable.h"
#include "algo/ReadWriterAlgo.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiDatum.h"
#include "base/ErrorFormat.h"
#include "base/FileReaper.h"
#include "base/Redact.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/VCFHeader.h"

ERROR_FORMATS("%s: interval not supported.", "%s: invalid option %s", "%s: unknown function %s",
              "%s: missing output file", "%s: extra argument after output",
              "%s: any --umi_xxx option needs to be accompanied by --umi_tag", "%s: Missing bam input",
              "%s: consensus mode is not supported in sharded mode yet",
              "%s: invalid %s %s",
              "%s: cannot open span histogram file %s: %s\n", "%s: failed to write span histogram file %s: %s\n",
              "%s: cannot create a temporary directory in %s: %s\n",
              "%s: cannot write output file %s: %s");

namespace {

static TemplateAlgoBuilder<LocusCollector> builder("LocusCollector", "Dedup");

const OptionTable::Entry kLocusCollectorOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"rna", 0, 0, "rna mode"},
    {"step_size", 1, 0, nullptr},
    {"single_ended", 0, 0, nullptr},
    {"read_span_hist", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "umi tag name (default: \"\")"},
    {"umi_ecc_dist", 1, 0, "umi error correction edit distance (default: 1)"},
    {"umi_ecc_lev_dist", 1, 0, "umi error correction Levenshtein edit distance (default: 0)"},
    {"umi_ecc_mode", 1, 0, nullptr},
    {"umi_min_reads", 1, 0, nullptr},
    {"umi_group_size_tag", 1, 0, nullptr},
    {"umi_min_base_qual", 1, 0, nullptr},
    {"umi_polish_sc", 1, 0, nullptr},
    {"umi_model_min_base_qual", 1, 0, nullptr},
    {"umi_err_model_mode", 1, 0, nullptr},
    {"coord_tol", 1, 0, "alignment coordinate tolerance (default: 0)"},
    {"coord_end5_only", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

std::string baseName(const std::string& path) {
    size_t s = path.find_last_of("/\\");
    return s == std::string::npos ? path : path.substr(s + 1);
}

bool locusIsRegular(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string indexPath(const std::string& out) {
    const bool gz = out.size() > 3 && out.compare(out.size() - 3, 3, ".gz") == 0;
    return out + (gz ? ".tbi" : ".idx");
}

} // namespace

LocusCollector::LocusCollector(AlgoContext& context_, int argc, char** argv)
    : Algo(context_, argc > 0 ? argv[0] : "LocusCollector") {
    pthread_mutex_init(&mutex_, nullptr);
    if (context_.intervals) throw InvalidArgument(format_error("%s: interval not supported.", name.c_str()));
    commandLine = redact_command_line(ReadWriterAlgo::makeCommandLine(context_.commandLine, argc, argv));

    OptionTable table(kLocusCollectorOptions);
    if (usageOnly("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --fun score_info "
                  "[algo_options] score.txt[.gz]\n\n",
                  &table))
        return;

    params.pair_start_dist_thr = 600;
    params.clip = 1;
    params.score_info_reduce = -1;
    params.nameTieBreak = 0;
    int64_t readahead = 0, readbehind = 0;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) {
            const char bad[2] = {(char)(c == 0 ? '?' : c), 0};
            throw InvalidArgument(format_error("%s: invalid option %s", name.c_str(), bad));
        }
        const std::string o = opt;
        const char* a = optarg;
        if (o == "readahead") {
            readahead = dedupDecimalOption(name, opt, a, kMaxWindow - 1);
        } else if (o == "readbehind") {
            readbehind = dedupDecimalOption(name, opt, a, kMaxWindow - 1);
        } else if (o == "fun") {
            if (!strcmp(a, "score_info"))
                function = 0;
            else if (!strcmp(a, "fixmate"))
                function = 1;
            else
                throw InvalidArgument(format_error("%s: unknown function %s", name.c_str(), a));
        } else if (o == "pair_start_dist_thr") {
            params.pair_start_dist_thr = (int32_t)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "score_info_reduce") {
            params.score_info_reduce = (int32_t)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "rna") {
            params.rna = 1;
        } else if (o == "step_size") {
            stepSize = (int)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "single_ended") {
            params.single_ended = 1;
        } else if (o == "read_span_hist") {
            histPath = a;
        } else if (o == "fixmate") {
            fixmate |= 1;
        } else if (o == "block_size") {
            (void)strtoll(a, nullptr, 10);
        } else if (o == "consensus") {
            consensus = 1;
        } else if (o == "umi_model_min_base_qual") {
            umiModelMinBaseQual = (int)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "umi_err_model_mode") {
            umiErrModelMode = (int)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "coord_tol") {
            params.coord_tol = (int32_t)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "coord_end5_only") {
            params.coord_end5_only = 1;
        } else if (o == "debug") {
            debug = (int)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else {
            umiOptions[o] = a;  // the umi_* options kept as typed, for the header
        }
    }
    if (function == 1) fixmate += 2;
    flagMask = fixmate ? 0x20900 : 0x20B04;

    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", name.c_str()));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", name.c_str()));
    outputPath = argv[optind];
    if (!umiOptions.empty() && !umiOptions.count("umi_tag"))
        throw InvalidArgument(
            format_error("%s: any --umi_xxx option needs to be accompanied by --umi_tag", name.c_str()));
    // Refused now rather than after the walk, in the second pass.
    for (const char* k : {"umi_ecc_dist", "umi_ecc_lev_dist", "umi_ecc_mode"})
        if (umiOptions.count(k)) umi_ecc_option(name, k, umiOptions[k].c_str());

    if (readahead < 1) readahead = 600;
    if (readbehind < 1) readbehind = 2 * readahead;
    if (params.rna) {
        if (stepSize < 0) stepSize = 200000;
        readbehind = params.single_ended ? 200 : 40000;
        readahead = params.single_ended ? 100 : 20000;
    }
    params.readahead = (int32_t)readahead;
    params.readbehind = (int32_t)readbehind;
    modes |= 1u << kModeTraversal | 1u << kModeShardedTraversal | 1u << kModeNonTraversal;

    if (consensus && context_.mode == kModeShardedTraversal)
        throw InvalidArgument(format_error("%s: consensus mode is not supported in sharded mode yet", name.c_str()));
    if (consensus) setUpUmi(context_);
    if (params.score_info_reduce < 0 && (umi || params.rna)) params.score_info_reduce = 0;

    if (context_.mode == kModeNonTraversal) return;
    if (!context_.readCache) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));
    // Nothing is written before traversal: an output that cannot be made
    // fails now rather than after the whole walk.
    const size_t slash = outputPath.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : outputPath.substr(0, slash + 1);
    if (access(dir.c_str(), W_OK) != 0)
        throw InvalidArgument(format_error("%s: cannot write output file %s: %s", name.c_str(), outputPath.c_str(),
                                           strerror(errno)));
    std::map<std::string, int32_t> byName;
    buildLibraryIndex(*context_.readCache->getHeader(), rgLibrary, libraryNames, byName);
    if (params.score_info_reduce < 0) params.score_info_reduce = 1;
}

void LocusCollector::setUpUmi(AlgoContext& context_) {
    umi.reset(new UmiContext(context_.readCache ? context_.readCache->getHeader() : nullptr));
    umi->stageName = name;
    const size_t slash = outputPath.find_last_of('/');
    umi->dumpDir = slash == std::string::npos ? "." : outputPath.substr(0, slash);
    umi->setOptions(umiOptions);
    // The first pass keeps UMIs as they are; the options still reach the
    // header for the second pass.
    umi->umi_ecc_dist = 0;
    umi->umi_ecc_lev_dist = 0;
    if (umiErrModelMode >= 0) umi->simplex.model.err_model_mode = umiErrModelMode;
    if (umiModelMinBaseQual > 0) umi->umi_model_min_base_qual = umiModelMinBaseQual;
    umi->debug = debug;
    umi->dedupParams = &params;
    umi->rna = params.rna;
    umi->alleleCounts.reset(new UMI_MODEL::LocusAlleleCount());
    umi->initConsensus();
}

LocusCollector::~LocusCollector() {
    for (const auto& kv : parts) unlink(kv.first.c_str());
    if (!ownTempDir_.empty()) rmdir(ownTempDir_.c_str());
    pthread_mutex_destroy(&mutex_);
}

void LocusCollector::outputFiles(std::vector<std::string>& out) const {
    if (outputPath.empty()) return;
    out.push_back(outputPath);
    out.push_back(indexPath(outputPath));
}

const std::string& LocusCollector::partDir() {
    pthread_mutex_lock(&mutex_);
    // The driver makes the run's directory after the stages exist.
    if (tempDir.empty()) tempDir = context->tempDir;
    if (tempDir.empty()) {
        // Part files never go beside the output: a private directory instead.
        const char* root = getenv("TMPDIR");
        std::string tmpl = std::string(root && *root ? root : "/tmp") + "/locuscollector.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            pthread_mutex_unlock(&mutex_);
            throw RuntimeError(format_error("%s: cannot create a temporary directory in %s: %s\n", name.c_str(),
                                            tmpl.c_str(), strerror(errno)));
        }
        ownTempDir_ = tempDir = buf.data();
    }
    pthread_mutex_unlock(&mutex_);
    return tempDir;
}

Algo::Engine* LocusCollector::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

void LocusCollector::deleteEngine(Algo::Engine* e) {
    if (!e) return;
    std::unique_ptr<Engine> engine(static_cast<Engine*>(e));
    // Called while a failed walk unwinds too: the failure waits for close().
    std::string failure;
    try {
        if (engine->records) engine->records->close();
    } catch (const Exception& x) {
        failure = x.text();
    } catch (const std::exception& x) {
        failure = x.what();
    }
    pthread_mutex_lock(&mutex_);
    if (!failure.empty() && failure_.empty()) failure_ = failure;
    if (engine->records)
        for (const auto& kv : engine->records->parts()) parts[kv.first] = kv.second;
    maxSpan = std::max(maxSpan, engine->maxSpan);
    for (const auto& kv : engine->spanHist) spanHist[kv.first] += kv.second;
    if (umi && engine->umi && engine->umi->alleleCounts) umi->alleleCounts->absorb(*engine->umi->alleleCounts);
    pthread_mutex_unlock(&mutex_);
}

void LocusCollector::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    for (const auto& kv : r->counters) counters[kv.first] += kv.second;
}

std::string LocusCollector::umiOptionsLine() const {
    std::string s;
    for (const auto& kv : umiOptions) {
        if (!s.empty()) s += ',';
        s += kv.first + "=" + kv.second;
    }
    return s;
}

std::string LocusCollector::rnaOptionsLine() const {
    std::string s = "max_read_span=" + std::to_string(maxSpan) + ",is_se=" + std::to_string(params.single_ended);
    if (params.coord_tol > 0) s += ",coord_tol=" + std::to_string(params.coord_tol);
    if (params.coord_end5_only) s += ",coord_end5_only=1";
    if (stepSize > 0) s += ",step_size=" + std::to_string(stepSize);
    return s;
}

void LocusCollector::writeSpanHist() const {
    FILE* fp = fopen(histPath.c_str(), "w");
    if (!fp)
        throw RuntimeError(format_error("%s: cannot open span histogram file %s: %s\n", name.c_str(),
                                        histPath.c_str(), strerror(errno)));
    int64_t total = 0;
    for (const auto& kv : spanHist) total += kv.second;
    static const double kThresholds[] = {0.99, 0.995, 0.999};
    size_t next = 0;
    int64_t cum = 0;
    for (const auto& kv : spanHist) {
        cum += kv.second;
        const double frac = (double)cum / (double)total;
        fprintf(fp, "%d\t%lld\t%lld\t%f\n", kv.first, (long long)kv.second, (long long)cum, frac);
        while (next < 3 && frac >= kThresholds[next])
            fprintf(stderr, "accum_prob %f span cutoff %d\n", kThresholds[next++], kv.first);
    }
    const bool bad = ferror(fp) != 0;
    if (fclose(fp) != 0 || bad)
        throw RuntimeError(format_error("%s: failed to write span histogram file %s: %s\n", name.c_str(),
                                        histPath.c_str(), strerror(errno)));
}

void LocusCollector::close() {
    static TimerStats* mergeTimer = TimerStats::lookup("LocusCollector::merge");
    if (!failure_.empty()) throw RuntimeError(failure_);
    for (const auto& kv : counters) fprintf(stderr, "%s %lu\n", kv.first.c_str(), (unsigned long)kv.second);
    VCFHeader header;
    if (!umiOptions.empty()) header.addLine("umi_options", umiOptionsLine().c_str());
    if (params.rna) {
        fprintf(stderr, "max_read_span = %d\n", maxSpan);
        header.addLine("rna_options", rnaOptionsLine().c_str());
        if (!histPath.empty()) writeSpanHist();
    }
    if (umi) {
        umi->tempDir = partDir();
        umi->saveModels(header);
    }
    const std::string kind = "QuandrelCommandLine." + name;
    header.addItem(kind.c_str(), name.c_str(), "Version", "\"" QUANDREL_VERSION "\"", "CommandLine", commandLine.c_str(),
                   nullptr);
    if (!context->readCache) return;  // non-traversal run without reads: nothing to write
    try {
        ScopedTimer t(mergeTimer);
        int workers = context->pool ? context->pool->threadCount() : 0;
        mergeVcfFiles(name.c_str(), context->readCache->getHeader()->getContigs(), parts, outputPath.c_str(), &header,
                      workers, context->pool);
    } catch (...) {
        // A cut file must not pass for a finished one.
        for (const std::string& p : {outputPath, indexPath(outputPath)})
            if (locusIsRegular(p)) unlink(p.c_str());
        throw;
    }
    for (const auto& kv : parts) removeFileLater(kv.first);
    parts.clear();
    waitForFileRemovals();
}

// ---- engine ----

LocusCollector::Engine::Engine(const AlgoContext& ctx, LocusCollector* s) : Algo::Engine(ctx, s) {
    outputPath = s->outputPath;
    if (s->umi) umi.reset(new UmiContext(*s->umi, true));
}

LocusCollector::Engine::~Engine() {
    static TimerStats* const fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* const calcTimer = TimerStats::lookup("calc");
    fetchTime.addTo(fetchTimer);
    calcTime.addTo(calcTimer);
    // The tasks use this engine: never leave one running.
    for (auto& t : training) {
        int idle = 0;
        if (t->state && t->state->compare_exchange_strong(idle, 2)) continue;
        if (t->task.valid() && idle == 1) t->task.wait();
    }
}

void LocusCollector::Engine::init() {
    Algo::Engine::init();
    const DedupParams& p = stage()->params;
    stepStart = stepEnd = -1;
    decodedTid = -1;
    const Shard& sh = context->shard;
    start = sh.start > (Locus)p.readbehind ? sh.start - (Locus)p.readbehind : 0;
    end = sh.end + (Locus)p.readahead;
    counters.clear();
}

void LocusCollector::Engine::exec(Locus begin, Locus stepEndArg) {
    LocusCollector* s = stage();
    const DedupParams& p = s->params;
    const Locus shardEnd = context->shard.end;
    const Locus stepEndPos = stepEndArg;
    if (s->stepSize > 0) {
        if (stepStart < 0) stepStart = begin;
        if (stepEndPos < shardEnd && (int64_t)stepEndPos - stepStart < s->stepSize) return;
        begin = (Locus)stepStart;
    }
    const Locus rb = (Locus)p.readbehind, ra = (Locus)p.readahead;
    start = stepEndPos > rb ? stepEndPos - rb : 0;
    const bool last = stepEndPos >= shardEnd;
    fetchStart = begin > rb ? begin - rb : 0;
    fetchEnd = last ? stepEndPos + ra : stepEndPos;
    // Only the step in training while this fetch runs may share frames with
    // the next step: their reads are then the same objects.
    fetchNeighbour.reset();
    if (!training.empty()) {
        const TrainingStep& t = *training.back();
        fetchNeighbour = {t.framesAfter, t.tid, t.stop};
    }
    if (context->readCache) {
        ScopedWallSum t(fetchTime);
        context->readCache->giveBack(reads);
        context->readCache->fetch(fetchStart, fetchEnd, p.rna ? 0x900u : 0u, reads);
    }
    {
        ScopedWallSum t(calcTime);
        const Locus from = std::max(context->shard.start, begin > ra ? begin - ra : 0);
        const Locus to = last ? stepEndPos : (stepEndPos > ra ? stepEndPos - ra : 0);
        processRegion(from, to, reads);
    }
    // The window keeps the reads of the steps in training.
    for (const auto& t : training) start = std::min(start, t->start);
    if (s->stepSize > 0) stepStart = stepEnd = -1;
}

void LocusCollector::Engine::processRegion(Locus begin, Locus stop, std::list<Read*>& list) {
    LocusCollector* s = stage();
    if (begin >= stop || !context->readCache) return;
    if (s->params.rna) {
        // Each read counts once: only in the range its position falls in.
        for (const Read* r : list) {
            if (!(r->flag & BAM_FPAIRED) || r->pos < begin || r->pos >= stop) continue;
            const int span = (int)((int64_t)r->end - r->pos);
            maxSpan = std::max(maxSpan, span);
            ++spanHist[span];
        }
    }
    collectScoreInfo(*context->readCache->getHeader(), context->pool, begin, stop, list, s->flagMask, s->rgLibrary,
                     s->params, [this]() -> VcfLineRecordHelper& { return recordSink(); }, s->fixmate, scratch);
    if (umi) train(begin, stop, list);
}

VcfLineRecordHelper& LocusCollector::Engine::recordSink() {
    if (!records) {
        LocusCollector* s = stage();
        records.reset(new VcfLineRecordHelper(s->name.c_str(), baseName(s->outputPath).c_str(),
                                              s->partDir().c_str(), kRecordMemory));
    }
    return *records;
}

void LocusCollector::Engine::train(Locus begin, Locus stop, std::list<Read*>& list) {
    LocusCollector* s = stage();
    thread_coop* pool = context->pool;
    if (!pool || pool->threadCount() == 0 || !context->readCache) {
        finishTraining();
        collectUmiModelData(pool, begin, stop, list, s->flagMask, s->rgLibrary, s->params, *umi);
        return;
    }
    // A step without the reads for the training depth gives no tallies and
    // leaves the minimum quality alone: nothing to do.
    if (!umi->mayReachTrainingDepth(begin, stop, list)) return;
    // Until the first trained step settles the duplex state, and with the
    // per-step debug lines, steps train one at a time. Then several: with
    // few, the walk stopped for the older step whenever a step's serial parts
    // left the pool short of work; each step in flight holds its reads.
    const BarcodeECCModelBase* barcode = umi->barcodeModel();
    const bool inTurn = umi->simplex.debug > 2;
    launchHeld();
    // A thread of its own per step at most: a step nobody else can take
    // waits with its reads going cold in the cache.
    const size_t threads = std::min(kStepsInFlight, (size_t)pool->threadCount());
    if (barcode && barcode->dual() < 0 && !inTurn && !training.empty()) {
        // The step in training may settle the state early on. Meanwhile the
        // walk reads on and the steps after it wait unlaunched, up to the
        // steps in flight; past that, for its tag check.
        size_t held = 0;
        for (const auto& t : training) held += !t->launched;
        if (held < threads) {
            addStep(begin, stop, list);
            return;
        }
        for (auto it = training.rbegin(); it != training.rend(); ++it)
            if ((*it)->launched) {
                waitForTagCheck(**it);
                break;
            }
        launchHeld();
    }
    const size_t most = (barcode && barcode->dual() < 0) || inTurn ? 1 : threads;
    while (training.size() >= most) retireOldestStep();
    // The stage's budget over every walker: the oldest step here retires
    // first (so one walker never waits on another's steps).
    const int budget = stepBudget();
    while (!training.empty() && s->stepsInFlight.load() >= budget) retireOldestStep();
    addStep(begin, stop, list);
    launch(*training.back());
}

int LocusCollector::Engine::stepBudget() const {
    // A step for every thread and half as many again being read or waiting:
    // more only hold reads the pool cannot get to yet.
    const int threads = context->pool ? context->pool->threadCount() : 1;
    return std::max(2, threads + threads / 2);
}

void LocusCollector::Engine::addStep(Locus begin, Locus stop, std::list<Read*>& list) {
    LocusCollector* s = stage();
    thread_coop* pool = context->pool;
    // Bases are decoded here, on no read a task holds undecoded: a decode
    // may grow a record's buffer, which the next step's scan reads meanwhile.
    decodeBases(list);
    training.emplace_back(new TrainingStep(s->stepsInFlight));
    TrainingStep* step = training.back().get();
    step->reads.assign(list.begin(), list.end());
    step->tid = list.empty() ? -1 : list.front()->tid;
    context->readCache->giveBack(list);
    step->start = fetchStart;
    step->stop = stop;
    const Neighbour& before = fetchNeighbour;
    if (before.frames && before.tid == step->tid && before.stop == begin) step->framesBefore = before.frames;
    step->framesAfter = std::make_shared<UMI_MODEL::SharedFrames>();
    step->run = [this, s, pool, begin, stop, step]() {
        struct Checked {
            TrainingStep* step;
            ~Checked() { step->tagsChecked(); }  // also when the step ends early or fails
        } checked{step};
        const UMI_MODEL::StepFrames frames{step->framesBefore.get(), step->framesAfter.get()};
        step->data = collectUmiStepData(pool, begin, stop, step->reads, s->flagMask, s->rgLibrary, s->params, *umi,
                                        [step]() { step->tagsChecked(); }, &frames);
    };
    step->state = std::make_shared<std::atomic<int>>(0);
}

void LocusCollector::Engine::launch(TrainingStep& t) {
    thread_coop* pool = context->pool;
    TrainingStep* step = &t;
    step->launched = true;
    // Offered to idle threads only: the walker's own waits for its decode
    // and score parts then never run a whole step, which would stall the
    // reading for far longer than the wait (only a wait for its oldest step
    // with nothing queued runs its next one).
    std::shared_ptr<std::atomic<int>> state = step->state;
    thread_coop::Task task([state, step]() {
        int idle = 0;
        if (state->compare_exchange_strong(idle, 1)) step->run();
    });
    if (!pool->offerSpare(task, step->task, kStepsInFlight * (size_t)pool->threadCount()))
        step->task = pool->enqueue(std::move(task));
}

void LocusCollector::Engine::launchHeld() {
    const BarcodeECCModelBase* barcode = umi ? umi->barcodeModel() : nullptr;
    for (size_t i = 0; i < training.size(); ++i) {
        TrainingStep& t = *training[i];
        if (t.launched) continue;
        if (!barcode || barcode->dual() >= 0) {
            launch(t);
            continue;
        }
        // Still unsettled: the next step trains alone, once every step
        // before it has read its tags (and so has ended without settling).
        for (size_t j = 0; j < i; ++j) {
            TrainingStep& e = *training[j];
            std::lock_guard<std::mutex> lock(e.mutex);
            if (!e.checked) return;
        }
        while (training.front().get() != &t) retireOldestStep();
        launch(t);
        return;
    }
}

bool LocusCollector::Engine::runUntaken(TrainingStep& step) {
    int idle = 0;
    if (!step.state->compare_exchange_strong(idle, 2)) return false;
    step.run();
    return true;
}

LocusCollector::Engine::TrainingStep::TrainingStep(std::atomic<int>& count) : inFlight(count) {
    inFlight.fetch_add(1);
}

LocusCollector::Engine::TrainingStep::~TrainingStep() { inFlight.fetch_sub(1); }

void LocusCollector::Engine::TrainingStep::tagsChecked() {
    std::lock_guard<std::mutex> lock(mutex);
    checked = true;
    cv.notify_all();
}

void LocusCollector::Engine::waitForTagCheck(TrainingStep& step) {
    if (runUntaken(step)) return;
    // As for a step's end (retireOldestStep): one task at a time.
    auto checked = [&step]() {
        std::lock_guard<std::mutex> lock(step.mutex);
        return step.checked;
    };
    while (!checked() && context->pool->helpOne()) {
    }
    std::unique_lock<std::mutex> lock(step.mutex);
    step.cv.wait(lock, [&step]() { return step.checked; });
}

void LocusCollector::Engine::decodeBases(const std::list<Read*>& list) {
    // On the walker alone: chunks queued for the pool waited behind the
    // training parts, which held the walk up longer than decoding here.
    // The list is in position order, and a read starting before the last
    // decoded list's end overlapped that list's range too: only the reads
    // after it are new, and touching the others cost a cache miss each.
    if (list.empty()) return;
    const int32_t tid = list.front()->tid;
    const Locus seen = tid == decodedTid ? decodedEnd : 0;
    // The UMI and group-size tags are found here too, while the record is in
    // the cache: each step looks them up for every pair again, on a thread
    // where the record is cold.
    static const std::string kNone;
    const std::string& umiTag = umi ? umi->simplex.umi_tag : kNone;
    const std::string& sizeTag = umi ? umi->simplex.group_size_tag : kNone;
    const bool note = umiTag.size() == 2, noteSize = sizeTag.size() == 2;
    for (auto it = list.rbegin(); it != list.rend() && (*it)->pos >= seen; ++it) {
        (*it)->getBases();
        BAMRead* b = note ? bamReadOf(*it) : nullptr;
        if (!b) continue;
        b->noteAux(umiTag.c_str(), noteSize ? sizeTag.c_str() : nullptr);
    }
    decodedTid = tid;
    decodedEnd = std::max(seen, fetchEnd);
}

void LocusCollector::Engine::retireOldestStep() {
    std::unique_ptr<TrainingStep> step = std::move(training.front());
    training.pop_front();
    struct Release {
        TrainingStep* t;
        ~Release() { std::vector<Read*>().swap(t->reads); }
    } release{step.get()};
    if (!runUntaken(*step) && step->state->load() == 1) {
        // One queued task at a time, looking at the step in between: helping
        // until the queue ran dry ran the later steps' training long after
        // this one had ended, while the walk waited. With nothing queued, a
        // later step of this walker's that no thread has taken runs here
        // (it is needed next), else spare work of the pool's: the walker
        // would only block (at 8 threads the walkers of a deep stretch spent
        // most of its walk so).
        std::exception_ptr failed;
        while (step->task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (context->pool->helpOne()) continue;
            try {
                if (!runLaterStep() && !context->pool->helpSpare()) break;
            } catch (...) {
                failed = std::current_exception();
                break;
            }
        }
        // The task uses the step: never left running.
        step->task.wait();
        if (failed) std::rethrow_exception(failed);
        step->task.get();
    }
    if (step->data.minQual >= 0) retiredMinQual = step->data.minQual;
    step->data.minQual = -1;
    addUmiStepData(*umi, step->data);
    if (training.empty() && retiredMinQual >= 0) {
        umi->simplex.model.err_model_train_min_base_qual = retiredMinQual;
        retiredMinQual = -1;
    }
}

bool LocusCollector::Engine::runLaterStep() {
    for (auto& t : training)
        if (t->launched && runUntaken(*t)) return true;
    return false;
}

void LocusCollector::Engine::finishTraining() {
    while (!training.empty()) {
        launchHeld();
        retireOldestStep();
    }
}

void LocusCollector::Engine::abandon() {
    try {
        finishTraining();
    } catch (...) {
        // The walk is failing already: its own error is the one reported.
    }
    Algo::Engine::abandon();
}

Algo::Result* LocusCollector::Engine::done() {
    finishTraining();
    Result* r = new Result;
    r->counters = counters;
    return r;
}
