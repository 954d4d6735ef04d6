#include "algo/qcal/QualCal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <getopt.h>
#include <map>

#include "algo/OptionTable.h"
#include "algo/qcal/ReadQualCal.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/ErrorFormat.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/filters/ReadFilterRegistry.h"
#include "readdata/ReadGroup.h"
#include "readdata/VCFCache.h"

ERROR_FORMATS("%s: Missing reference", "%s: Missing reference and bam input", "%s: Missing bam input",
              "%s: Invalid --cycle_val_max %s, a whole number from 1 to 1000000 expected\n",
              "%s: Failed to read the reference of %s at %u-%u\n");

static TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal", "QualCal");

namespace {

const OptionTable::Entry kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"plot", 0, 0, "Plot mode"},
    {"chunk_size", 1, 0, nullptr},
    {"cycle_val_max", 1, 0, "Maximum value allowed for cycle"},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"qcal", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Unmapped, secondary, QC fail, duplicate and the status marks malformed,
// MAPQ 255, MAPQ 0, bad CIGAR, N in CIGAR.
constexpr uint32_t kDefaultMask = 0x4 | 0x100 | 0x200 | 0x400 | (0x1fu << 17);
// Only secondary and duplicate reads can be let in.
constexpr uint32_t kFixedMask = 0x4 | 0x200 | (0x1fu << 17);
constexpr int kMaxCycleLimit = 1000000;

std::atomic<int> instanceCounter{0};

// Per thread: the thread's copy of each QualCal instance's model.
thread_local std::vector<AlignQualBase*> threadCopies;

} // namespace

QualCal::QualCal(AlgoContext& context_, int argc, char** argv)
    : Algo(context_, argv[0]), readFlagMask(kDefaultMask), fixedMask(kFixedMask), instance(instanceCounter++) {
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.txt\nor in plot mode,\n"
                  "  driver --algo %s --plot [plot_options] plot.txt\n\n",
                  &table))
        return;
    std::string before, after, qcal;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 'k' ? "known_sites" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument("QualCal: unknown option");
        const char* arg = optarg ? optarg : "";
        if (!strcmp(opt, "known_sites")) {
            if (!checkVcfFileContigs(context_.reference, arg, false))
                throw InvalidArgument(name + ": Contigs in vcf " + arg + " are not compatible with reference");
            knownSites.push_back(arg);
        } else if (!strcmp(opt, "merge")) {
            mergeMode = true;
        } else if (!strcmp(opt, "plot")) {
            plotMode = true;
        } else if (!strcmp(opt, "before")) {
            before = arg;
        } else if (!strcmp(opt, "after")) {
            after = arg;
        } else if (!strcmp(opt, "qcal")) {
            qcal = arg;
        } else if (!strcmp(opt, "cycle_val_max")) {
            // The value sizes the cycle cells: below 1 or huge cannot be laid out.
            char* endp = nullptr;
            errno = 0;
            const long v = strtol(arg, &endp, 10);
            if (endp == arg || *endp || errno || v < 1 || v > kMaxCycleLimit)
                throw InvalidArgument(format_error(
                    "%s: Invalid --cycle_val_max %s, a whole number from 1 to 1000000 expected\n", name.c_str(), arg));
            master.setMaxCycle((int)v);
        } else if (!strcmp(opt, "chunk_size")) {
            chunkSize = (int)strtol(arg, nullptr, 10);
        } else if (!strcmp(opt, "read_flag_mask")) {
            readFlagMask = parseReadFlagMask(readFlagMask, arg, fixedMask);
        } else {
            throw InvalidArgument("QualCal: unknown option");
        }
    }
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument("QualCal: missing output file");
    if (rest > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    modes |= 1 << kModeTraversal | 1 << kModeShardedTraversal | 1 << kModeNonTraversal;

    if (!context_.readCache && !context_.reference) {
        if (mergeMode && plotMode) throw InvalidArgument("QualCal: --merge and --plot options are mutally exclusive");
        if (mergeMode) {
            if (rest < 2) throw InvalidArgument("QualCal: no partial files for merge");
            for (int i = optind + 1; i < argc; ++i) partials.push_back(argv[i]);
            for (size_t i = 0; i < partials.size(); ++i) {
                AlignQualBase::TableVector t = readPartialTable(master, partials[i], i == 0, partials[0]);
                master.mergeTables(t);
            }
            return;
        }
        if (!plotMode)
            throw InvalidArgument("QualCal: --merge or --plot option is expected, or missing input reference and bam files");
        if (!before.empty()) plotInputs.push_back({before, "Before"});
        if (!after.empty()) plotInputs.push_back({after, "After"});
        if (!qcal.empty()) plotInputs.push_back({qcal, "QCal"});
        if (plotInputs.empty()) throw InvalidArgument("QualCal: no input for plot");
        // Read here rather than in close, so that an unreadable table ends
        // set-up like any other bad input.
        plotRows = "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
                   "AverageReportedQuality,Accuracy,Recalibration\n";
        for (const auto& in : plotInputs) {
            ReadQualCal table(in.first, true);
            table.init(false);
            table.writePlotRows(plotRows, in.second);
        }
        return;
    }
    if (mergeMode) throw InvalidArgument("QualCal: --merge must not have input reference or bam files");
    if (plotMode) throw InvalidArgument("QualCal: --plot must not have input reference or bam files");
    if (!context_.reference)
        throw InvalidArgument(context_.readCache ? format_error("%s: Missing reference", name.c_str())
                                                 : format_error("%s: Missing reference and bam input", name.c_str()));
    if (!context_.readCache) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));
    const auto& groups = context_.readCache->getHeader()->getReadGroups();
    if (groups.empty()) {
        fprintf(stderr, "%s: No read group in input bam files, skipped\n", name.c_str());
        return;
    }
    for (const ReadGroup* rg : groups) {
        if (rg->pl)
            master.getRGId(rg->id, rg->pu, rg->pl);
        else
            fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name.c_str(), rg->id);
    }
    if (knownSites.empty())
        fprintf(stderr, "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                name.c_str());
    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex;
    context_.reference->getContigs(refContigs, refIndex);
    for (const std::string& path : knownSites) {
        knownReaders.emplace_back(new VCFCache(path.c_str(), GenomeIndex::Param()));
        // Sites only on contigs the reference lacks would mask nothing: a
        // wrong file, not a run without known sites.
        bool common = false, any = false;
        for (const Contig& c : knownReaders.back()->contigs()) {
            any = true;
            common = common || (c.name && refIndex.count(c.name));
        }
        if (any && !common)
            throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
    }
}

QualCal::~QualCal() {}

void QualCal::outputFiles(std::vector<std::string>& out) const {
    if (!output.empty()) out.push_back(output);
}

void QualCal::inputFiles(std::vector<std::string>& in) const {
    in.insert(in.end(), knownSites.begin(), knownSites.end());
    in.insert(in.end(), partials.begin(), partials.end());
    for (const auto& p : plotInputs) in.push_back(p.first);
}

AlignQualBase* QualCal::threadCopy() {
    if ((size_t)instance >= threadCopies.size()) threadCopies.resize(instanceCounter.load());
    AlignQualBase*& slot = threadCopies[instance];
    if (!slot) {
        std::unique_ptr<AlignQualBase> copy(new AlignQualBase);
        copy->cloneSettings(master);
        slot = copy.get();
        std::lock_guard<std::mutex> lock(mutex_);
        copies_.push_back(std::move(copy));
    }
    return slot;
}

int QualCal::update(const QCalStepInput& input) {
    static TimerStats* updateTimer = TimerStats::lookup("update");
    AlignQualBase* copy = threadCopy();
    ScopedTimer t(updateTimer);
    copy->collectReads(input);
    return 1;
}

void QualCal::close() {
    if (!plotInputs.empty()) {
        writeTextFile(output, plotRows);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies are added in the order threads first counted, which varies;
        // the sums do not depend on it.
        for (auto& c : copies_) master.mergeFrom(*c);
    }
    master.writeTable(output, context->mode == kModeShardedTraversal);
}

Algo::Engine* QualCal::newEngine(const AlgoContext& context_) {
    return new Engine(context_, this);
}

// ---------------------------------------------------------------------------

QualCal::Engine::Engine(const AlgoContext& context_, QualCal* algo_) : Algo::Engine(context_, algo_) {
    if (context_.readCache) {
        const AlignQualBase& master = algo_->master;
        for (const ReadGroup* rg : context_.readCache->getHeader()->getReadGroups()) {
            if ((size_t)rg->index >= rgMap_.size()) rgMap_.resize(rg->index + 1, -1);
            // A group without PL was not registered, even when its unit is shared.
            rgMap_[rg->index] = rg->pl ? master.getRGId(rg->id, rg->pu, rg->pl) : -1;
        }
    }
    for (const auto& r : algo_->knownReaders) readers_.emplace_back(new VCFCache(*r));
}

QualCal::Engine::~Engine() {
    // A walk that failed still has tasks reading the steps' buffers.
    while (!pending_.empty()) {
        for (auto& f : pending_.front()->futures) f.wait();
        pending_.pop_front();
    }
}

std::unique_ptr<QualCal::Engine::Step> QualCal::Engine::takeStep() {
    if (spare_.empty()) return std::unique_ptr<Step>(new Step);
    std::unique_ptr<Step> st = std::move(spare_.back());
    spare_.pop_back();
    return st;
}

void QualCal::Engine::finishOldest() {
    std::unique_ptr<Step> st = std::move(pending_.front());
    pending_.pop_front();
    stage()->pendingReads -= (int64_t)st->reads.size();
    std::exception_ptr failure;
    thread_coop* pool = context->pool;
    for (auto& f : st->futures) {
        // One task at a time, and only while this step runs: draining the
        // queue would keep this engine from reading while the pool runs dry.
        thread_coop::helpUntilReady(pool, f);
        try {
            f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    st->futures.clear();
    spare_.push_back(std::move(st));
    if (failure) {
        // Every task of the other steps must end before their buffers go.
        try {
            finishAll();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
}

void QualCal::Engine::finishAll() {
    while (!pending_.empty()) finishOldest();
}

Algo::Result* QualCal::Engine::done() {
    finishAll();
    return nullptr;
}

void QualCal::Engine::init() {
    Algo::Engine::init();
    for (auto& r : readers_) r->setContig(context->shard.contig);
}

void QualCal::Engine::exec(Locus begin, Locus end_) {
    static TimerStats* fetchReadsTimer = TimerStats::lookup("fetch_reads");
    static TimerStats* fetchRefTimer = TimerStats::lookup("fetch_ref");
    static TimerStats* fetchVcfTimer = TimerStats::lookup("fetch_vcf");
    QualCal* s = stage();
    // Reads that end before the next step are done with: let the cache go,
    // but not those that pending steps still count.
    start = end_;
    if (!current_) current_ = takeStep();
    Step& step = *current_;
    std::vector<Read*>& reads_ = step.reads;
    std::vector<char>& ref_ = step.ref;
    std::vector<std::pair<int32_t, int32_t>>& sites_ = step.sites;
    step.begin = begin;
    // Reads a pending step counts overlap its range, so none of them ends
    // at or before its begin; start never moves back, which would clear the
    // cache.
    auto keepPending = [this] {
        if (!pending_.empty()) start = std::min(start, pending_.front()->begin);
    };
    if (!context->readCache || !context->reference) return keepPending();
    const Shard& shard = context->shard;
    // Each read is counted by the step its start falls in; the first step of
    // an interval also takes the reads that start in the gap before it.
    // In a sharded run the reads that start before the piece belong to the
    // run of the piece they start in.
    Locus lower = begin;
    if (shard.interval && begin == shard.interval->start) {
        lower = context->mode == kModeShardedTraversal ? begin : 0;
        if (shard.index > 0) {
            const Interval* prev = shard.interval - 1;
            if (prev->contig && shard.interval->contig && !strcmp(prev->contig, shard.interval->contig))
                lower = prev->end;
        }
    }
    const uint32_t contigLength = context->contig ? context->contig->length : 0;
    reads_.clear();
    uint32_t S = UINT32_MAX, maxEnd = 0, minWin = UINT32_MAX, maxWin = 0;
    {
        ScopedTimer t(fetchReadsTimer);
        context->readCache->fetch(begin, end_, s->readFlagMask, fetched_);
        for (Read* r : fetched_) {
            if (r->pos < lower || r->mapq == 0 || r->mapq == 255) continue;
            const AlignQualBase::ReadSpan span = AlignQualBase::prepareRead(*r, contigLength, nullptr);
            if (span.gapped) continue;
            // Decoded here: a task's first decode may rebind the record while
            // this thread still reads the fields of overlapping reads.
            r->getBases();
            reads_.push_back(r);
            S = std::min<uint32_t>(S, r->pos);
            maxEnd = std::max<uint32_t>(maxEnd, span.refEnd);
            minWin = std::min(minWin, span.winStart);
            maxWin = std::max(maxWin, span.winEnd);
        }
        context->readCache->giveBack(fetched_);
    }
    if (reads_.empty() || S >= maxWin) return keepPending();
    const uint32_t from = std::min(minWin, S), to = std::max(maxWin, maxEnd);
    int got;
    {
        ScopedTimer t(fetchRefTimer);
        ref_.assign(to - from + 1, 0);
        got = context->reference->fetch(shard.contig, from, to, ref_.data());
    }
    if (got < 0)
        throw RuntimeError(format_error("%s: Failed to read the reference of %s at %u-%u\n", s->name.c_str(),
                                        shard.contig, from, to));
    if (got == 0) return keepPending();
    const uint32_t E = std::min<uint32_t>(maxWin, from + (uint32_t)got);
    {
        ScopedTimer t(fetchVcfTimer);
        sites_.clear();
        const Locus lo = S > 0 ? S - 1 : 0, hi = E + 1;
        std::vector<const VCFCache::Event*> events;
        for (auto& r : readers_) {
            r->advance(lo, hi);
            events.clear();
            r->fetch(lo, hi, events);
            for (const VCFCache::Event* ev : events) {
                const int64_t a = std::max<int64_t>(ev->pos, lo), b = std::min<int64_t>(ev->end, hi);
                if (a < b) sites_.push_back({(int32_t)(a - S), (int32_t)(b - S)});
            }
        }
    }
    QCalStepInput in;
    in.regionStart = S;
    in.refEnd = E;
    in.ref = ref_.data();
    in.refOffset = S - from;
    in.knownSites = &sites_;
    in.contigLength = contigLength;
    in.rgMap = &rgMap_;
    const size_t n = reads_.size();
    thread_coop* pool = context->pool;
    if (s->chunkSize > 0 && n > (size_t)s->chunkSize && pool && pool->threadCount() > 0) {
        // Counted on the pool while the walk reads on: sums do not depend on
        // when or where the tasks run.
        for (size_t at = 0; at < n; at += s->chunkSize) {
            QCalStepInput chunk = in;
            chunk.reads = reads_.data() + at;
            chunk.nreads = std::min(n - at, (size_t)s->chunkSize);
            step.futures.push_back(thread_coop::submit(pool, [s, chunk] { s->update(chunk); }));
        }
        pending_.push_back(std::move(current_));
        s->pendingReads += (int64_t)n;
        // Reads stay cached while their step is pending: a budget of a few
        // chunks per thread over all engines keeps memory near a serial run.
        const int64_t budget = (int64_t)2 * pool->threadCount() * s->chunkSize;
        while (!pending_.empty() && (pool->threadCount() < 2 || pending_.size() > kMaxPending ||
                                     s->pendingReads.load() > budget))
            finishOldest();
    } else {
        in.reads = reads_.data();
        in.nreads = n;
        s->update(in);
    }
    keepPending();
}
