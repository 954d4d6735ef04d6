/*
 * Runs the junction splitting over the genome and writes the resulting records. The constructor
 * reads and checks the options; each engine then works through a shard, where exec fetches the
 * reads and reference of a step and processStep splits, filters and writes them. Output windows
 * trail the step by readahead, so that junctions on both sides of a window are known before its
 * reads are written. done passes the shard's file and step counts to merge, which sums them, and
 * close writes the sums as histograms.
 */
#include "algo/rewrite/RNASplitReadsAtJunction.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "algo/OptionTable.h"
#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: Missing reference", "%s: Missing reference and bam input", "%s: Missing bam input",
              "%s: Failed to write to %s: %s\n", "%s: Failed to close file %s: %s\n",
              "%s: invalid --%s %s, a whole number of 0 or more expected\n",
              "%s: --readbehind %d is below twice --readahead %d: reads of a step would be lost\n",
              "%s: failed to read the reference of %s at %u-%u\n");

static TemplateAlgoBuilder<RNASplitReadsAtJunction> rnaSplitBuilder("RNASplitReadsAtJunction",
                                                                     "RNASplitReadsAtJunction");

namespace {

// The first three entries have no branch of their own in the constructor: takeWriterOption is
// asked first for every option, and what it takes skips the chain there.
const OptionTable::Entry kRNASplitReadsAtJunctionOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"splices_hist", 1, 0, nullptr},
    {"reads_hist", 1, 0, nullptr},
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if > (default: 40)"},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if > (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// The window options: a negative value would turn the window arithmetic
// around, so only those are refused; other text reads leniently.
int32_t windowOption(const std::string& stage, const char* opt, const char* arg) {
    // strtol reports overflow only through errno and does not clear it, so an old error would
    // refuse a good value.
    errno = 0;
    const long v = strtol(arg, nullptr, 10);
    // The upper limit keeps twice a window value within 32 bits. Text without digits reads as 0.
    if (v < 0 || v > INT32_MAX / 4 || errno)
        throw InvalidArgument(
            format_error("%s: invalid --%s %s, a whole number of 0 or more expected\n", stage.c_str(), opt, arg));
    return (int32_t)v;
}

} // namespace

RNASplitReadsAtJunction::RNASplitReadsAtJunction(AlgoContext& context_, int argc, char** argv)
    : ReadWriterAlgo(context_, argv[0]) {
    commandLine = makeCommandLine(context_.commandLine, argc, argv);
    OptionTable table(kRNASplitReadsAtJunctionOptions);
    const char* n = name.c_str();
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s --reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n",
                  &table))
        return;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // Only long options return 0 and have a name; other codes from the parser end in the
        // exception.
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(name + ": invalid option " + std::string(1, (char)c));
        const char* arg = optarg ? optarg : "";
        if (takeWriterOption(opt, arg)) continue;
        if (!strcmp(opt, "readahead")) {
            readahead = windowOption(name, opt, arg);
        } else if (!strcmp(opt, "readbehind")) {
            readbehind = windowOption(name, opt, arg);
        } else if (!strcmp(opt, "splices_hist")) {
            splicesHistPath = arg;
        } else if (!strcmp(opt, "reads_hist")) {
            readsHistPath = arg;
        } else if (!strcmp(opt, "reassign_mapq")) {
            int from = 0, to = 0;
            if (sscanf(arg, "%d:%d", &from, &to) != 2)
                throw InvalidArgument(name + ": invalid reassign_mapq value, \"from:to\" expected");
            // Both values are checked before either is stored; a mapqFrom below 0 therefore keeps
            // meaning that no mapping was asked for.
            if (from < 0 || from > 255 || to < 0 || to > 255)
                throw InvalidArgument(name + ": invalid mapq values, [0,255] expected");
            mapqFrom = from;
            mapqTo = to;
        } else if (!strcmp(opt, "ignore_overhang")) {
            ignoreOverhang = 1;
        } else if (!strcmp(opt, "overhang_max_bases")) {
            // No range check here: with 0 or less checkOverhang clips nothing, as an overhang has
            // at least one base.
            overhangMaxBases = (int32_t)strtol(arg, nullptr, 10);
        } else if (!strcmp(opt, "overhang_max_mismatches")) {
            overhangMaxMismatches = (int32_t)strtol(arg, nullptr, 10);
        }
    }
    // A step fetches from twice readahead before its start; the previous
    // step released the reads ending readbehind before its end.
    if ((int64_t)readbehind < 2 * (int64_t)readahead)
        throw InvalidArgument(format_error(
            "%s: --readbehind %d is below twice --readahead %d: reads of a step would be lost\n", n, readbehind,
            readahead));
    checkCompression();
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(name + ": missing output file");
    if (rest > 1) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    modes |= 1 << kModeShardedTraversal | 1 << kModeNonTraversal;
    if (!context_.reference)
        throw InvalidArgument(context_.readCache ? format_error("%s: Missing reference", n)
                                                 : format_error("%s: Missing reference and bam input", n));
    if (!context_.readCache) throw InvalidArgument(format_error("%s: Missing bam input", n));
    checkCramOutput();
}

RNASplitReadsAtJunction::~RNASplitReadsAtJunction() {}

void RNASplitReadsAtJunction::outputFiles(std::vector<std::string>& out) const {
    ReadWriterAlgo::outputFiles(out);
    if (!readsHistPath.empty()) out.push_back(readsHistPath);
    if (!splicesHistPath.empty()) out.push_back(splicesHistPath);
}

Algo::Engine* RNASplitReadsAtJunction::newEngine(const AlgoContext& context_) { return new Engine(context_, this); }

// Adds the shard's counts key by key: 3 steps with 12 pieces in one shard and 2 in another make 5.
// The base class gets the result in any case, after the counts are read.
void RNASplitReadsAtJunction::merge(const Shard& shard, Algo::Result* result) {
    if (Result* r = dynamic_cast<Result*>(result)) {
        for (const auto& kv : r->readsPerStep) readsPerStep[kv.first] += kv.second;
        for (const auto& kv : r->splicesPerStep) splicesPerStep[kv.first] += kv.second;
    }
    ReadWriterAlgo::merge(shard, result);
}

// Takes about a twentieth of the largest value and lets its leading digit pick 1, 2, 5 or 10 times
// a power of ten. 1234 gives 62, digit 6, width 100; 700 gives 35, digit 3, width 50.
int32_t RNASplitReadsAtJunction::binWidth(int32_t largest) {
    const int32_t x = (largest + 10) / 20;
    // Below 10 the rule gives no width: one bin per value, as for 10 to 29.
    if (x <= 0) return 1;
    int32_t d = x, scale = 1;
    while (d >= 10) {
        d /= 10;
        scale *= 10;
    }
    const int32_t unit = d <= 2 ? d : d <= 5 ? 5 : 10;
    return unit * scale;
}

void RNASplitReadsAtJunction::writeStepHistogram(FILE* out, const Histogram& h) {
    if (h.empty()) return;
    const int32_t m = h.rbegin()->first;
    const int32_t w = binWidth(m);
    // The extra bin holds the largest value itself: 1234 at width 100 falls into index 12, so 13
    // bins are needed. Empty bins are written with count 0.
    const size_t bins = (size_t)(m / w) + 1;
    std::vector<int32_t> counts(bins, 0);
    for (const auto& kv : h)
        if (kv.first >= 0) counts[kv.first / w] += kv.second;
    for (size_t j = 0; j < bins; ++j) fprintf(out, "%zu %d\n", j * (size_t)w, counts[j]);
}

void RNASplitReadsAtJunction::writeHistogramFile(const std::string& path, const Histogram& h) const {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) throw InvalidArgument(name + ": cannot open file " + path);
    writeStepHistogram(f, h);
    // The error flag has to be read before fclose ends the stream. The test below still closes the
    // file after a failed write.
    const bool bad = ferror(f);
    if (fclose(f) != 0 || bad)
        throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(),
                                        strerror(errno ? errno : EIO)));
}

void RNASplitReadsAtJunction::close() {
    ReadWriterAlgo::close();
    // The maps are ordered by key, so the last key is the largest count any step had.
    fprintf(stderr, "max reads per step %d\n", readsPerStep.empty() ? 0 : readsPerStep.rbegin()->first);
    fprintf(stderr, "max splices per step %d\n", splicesPerStep.empty() ? 0 : splicesPerStep.rbegin()->first);
    if (!readsHistPath.empty()) writeHistogramFile(readsHistPath, readsPerStep);
    if (!splicesHistPath.empty()) writeHistogramFile(splicesHistPath, splicesPerStep);
}

// ---------------------------------------------------------------------------

RNASplitReadsAtJunction::Engine::Engine(const AlgoContext& context_, RNASplitReadsAtJunction* algo_)
    : ReadWriterAlgo::Engine(context_, algo_) {}

RNASplitReadsAtJunction::Engine::~Engine() {}

// Widens the engine's range around the shard and starts its counts afresh. With readahead 300 and
// readbehind 600, a shard [10000, 20000) gives 9400 to 20300; both ends stay within the contig
// limits.
void RNASplitReadsAtJunction::Engine::init() {
    if (context->mode == kModeUsage) return;
    ReadWriterAlgo::Engine::init();
    RNASplitReadsAtJunction* s = splitter();
    const Shard& shard = context->shard;
    const Locus rb = (Locus)s->readbehind, ra = (Locus)s->readahead;
    start = rb > shard.start ? 0 : shard.start - rb;
    end = (Locus)std::min<int64_t>((int64_t)shard.end + ra, Interval::kContigEnd - 1);
    readsPerStep.clear();
    splicesPerStep.clear();
}

// Handles the step [b, c). With readahead 300, b = 10000 and c = 20000 inside a shard, the output
// window is [9700, 19700), reads come from [9400, 20000) and the reference from [9100, 20300). The
// next step's window starts at 19700, so windows join without gap or overlap. The last step has no
// successor and goes up to c itself, reading 300 further.
void RNASplitReadsAtJunction::Engine::exec(Locus b, Locus c) {
    static TimerStats* refTimer = TimerStats::lookup("fetch_ref");
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* calcTimer = TimerStats::lookup("calc");
    RNASplitReadsAtJunction* s = splitter();
    const Shard& shard = context->shard;
    const Locus ra = (Locus)s->readahead, rb = (Locus)s->readbehind;
    auto minus = [](Locus x, Locus d) { return d > x ? (Locus)0 : x - d; };
    start = minus(c, rb);
    const bool last = c >= shard.end;
    const Locus p0 = std::max(shard.start, minus(b, ra));
    Locus p1 = last ? c : minus(c, ra);
    const Locus f0 = minus(p0, ra);
    Locus f1 = last ? c + ra : p1 + ra;
    const Locus r0 = minus(f0, ra);
    // Must be computed before f1 may become kContigEnd below, or the reference buffer would be
    // sized for that whole range.
    const Locus r1 = f1 + ra;
    // The contig's last step also takes the reads placed past its end.
    if (last && context->contig && c >= context->contig->length) p1 = f1 = Interval::kContigEnd;
    {
        ScopedTimer t(refTimer);
        refBases.resize(r1 - r0);
        refStart = r0;
        const int n = context->reference->fetch(shard.contig, r0, r1, refBases.data());
        if (n < 0)
            throw RuntimeError(format_error("%s: failed to read the reference of %s at %u-%u\n", s->name.c_str(),
                                            shard.contig, r0 + 1, r1));
        // An empty window (past the contig end) only leaves overhangs alone.
        refBases.resize(n);
        refEnd = r0 + (uint32_t)n;
    }
    // Returns reads still held from a step that threw before reaching the giveBack at its end.
    context->readCache->giveBack(fetched_);
    {
        ScopedTimer t(fetchTimer);
        context->readCache->fetch(f0, f1, 0, fetched_);
    }
    {
        ScopedTimer t(calcTimer);
        processStep(p0, p1, fetched_);
    }
    // Comes after processStep because out_ points to the cached reads themselves wherever no copy
    // was made.
    context->readCache->giveBack(fetched_);
}

void RNASplitReadsAtJunction::Engine::processStep(Locus procStart, Locus procEnd, const std::list<Read*>& reads) {
    static TimerStats* splitTimer = TimerStats::lookup("splitReads");
    static TimerStats* writeTimer = TimerStats::lookup("write");
    RNASplitReadsAtJunction* s = splitter();
    const Locus lower = writeLowerBound(context->shard, procStart);
    {
        ScopedTimer t(splitTimer);
        rnasplit::StepSplit params;
        params.readahead = s->readahead;
        params.ignoreOverhang = s->ignoreOverhang != 0;
        params.maxBases = s->overhangMaxBases;
        params.maxMismatches = s->overhangMaxMismatches;
        params.reference = refBases.data();
        params.refStart = (int32_t)refStart;
        params.refEnd = (int32_t)refEnd;
        // At an interval's first step a read ending right at the start is
        // still written (end >= procStart), so keep it through the split.
        const Locus keepFrom = lower < procStart ? procStart - 1 : procStart;
        int32_t pieces = 0, junctions = 0;
        rnasplit::splitReads(params, fixer, procStart, procEnd, keepFrom, reads, out_, pieces, junctions);
        // Each step counts once in both histograms, under key 0 when overhangs are ignored.
        ++readsPerStep[pieces];
        ++splicesPerStep[junctions];
    }
    ScopedTimer t(writeTimer);
    if (!scratch_) scratch_ = bam1_init();
    // A write failure is only noted in the loop and thrown after it, so that the remaining owned
    // pieces are still deleted.
    bool failed = false;
    std::string failure;
    for (const rnasplit::OutputRead& o : out_) {
        const Read* r = o.read;
        // Neighbouring steps fetch overlapping reads and build the same pieces again. The position
        // test lets a piece through only in the step whose window holds its start; lower reaches
        // further back where writeLowerBound allows it.
        if (!failed && lower <= r->pos && r->pos < procEnd && r->end >= procStart) {
            r->toBam(scratch_);
            // Changes the scratch copy only, so the cached read keeps its quality for the next
            // step that fetches it.
            if (s->mapqFrom >= 0 && scratch_->core.qual == (uint8_t)s->mapqFrom) scratch_->core.qual = (uint8_t)s->mapqTo;
            if (writeRead(scratch_) < 0) {
                failed = true;
                failure = writer->errorText();
            }
        }
        if (o.owned) delete o.read;
    }
    out_.clear();
    if (failed)
        throw RuntimeError(
            format_error("%s: Failed to write to %s: %s\n", s->name.c_str(), writer->path.c_str(), failure.c_str()));
}

// The output is finished first, and only then are its path and index data handed over with the
// shard's counts.
Algo::Result* RNASplitReadsAtJunction::Engine::done() {
    RNASplitReadsAtJunction* s = splitter();
    if (writer->doneBam() < 0)
        throw RuntimeError(format_error("%s: Failed to write to %s: %s\n", s->name.c_str(), writer->path.c_str(),
                                        writer->errorText()));
    Result* r = new Result(writer->currentPath, writer->takeIndexData());
    r->readsPerStep = readsPerStep;
    r->splicesPerStep = splicesPerStep;
    return r;
}
