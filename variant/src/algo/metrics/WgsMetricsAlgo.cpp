/*
 * Counts depth of coverage shard by shard and writes one row of figures followed by a depth
 * histogram. The constructor parses the options first, because the coverage cap sets the histogram
 * sizes in totals. An Engine fetches a step's reference and reads, has WgsStepCounter count them
 * into the engine's own record, and done copies that record into a Result. merge adds it to
 * totals, which the engine code here does not touch. writeTables belongs after the last merge,
 * since it calls finish on the summed counts before printing.
 */
#include "algo/metrics/WgsMetricsAlgo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

ERROR_FORMATS("%s: invalid option%c", "%s: set true or false for argument %s",
              "%s: coverage_cap should be a positive number", "%s: %s value %s is %s.\n",
              "%s: Failed to read the reference at %s:%u-%u\n");

static TemplateAlgoBuilder<WgsMetricsAlgo> wgsMetricsBuilder("WgsMetricsAlgo", "Metrics");

namespace {

const OptionTable::Entry kWgsMetricsAlgoOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {"include_unpaired", 1, 0, "Count unpaired reads, and paired reads with one end\nunmapped (default: false)"},
    {"base_qual_histogram", 1, 0, "Report base quality histogram (default:false)"},
    {"sample_size", 1, 0, "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

struct Options : ReadMetricsAlgo::OptionHandler {
    Options(const std::string& name, WgsMetricsOptions& o) : name(name), o(o) {}

    // Integers are read by their leading digits, text without any as 0;
    // only values that would overflow or exhaust memory are refused.
    int32_t integer(const char* opt, const char* arg, long long hi) {
        // strtoll clamps a number too long for long long, so such text still fails the range test.
        // With hi at 1000000, "1000001" is refused while "-5" passes.
        const long long v = strtoll(arg, nullptr, 10);
        if (v < INT_MIN || v > hi)
            throw InvalidArgument(format_error("%s: %s value %s is %s.\n", name.c_str(), opt, arg,
                                               range_text<int>(INT_MIN, (int)hi).c_str()));
        return (int32_t)v;
    }
    bool flag(const char* opt, const char* arg) {
        if (!strcmp(arg, "true")) return true;
        if (!strcmp(arg, "false")) return false;
        throw InvalidArgument(format_error("%s: set true or false for argument %s", name.c_str(), opt));
    }
    void option(int c, const char* opt, const char* arg) override {
        if (c != 0 || !opt) throw InvalidArgument(format_error("%s: invalid option%c", name.c_str(), c));
        // An option without a value then reads as 0 in integer and is refused by flag.
        if (!arg) arg = "";
        // The final else takes base_qual_histogram without testing its name, so an entry added to
        // the option table needs its own test above it.
        if (!strcmp(opt, "min_map_qual"))
            o.minMapQual = integer(opt, arg, INT_MAX);
        else if (!strcmp(opt, "min_base_qual"))
            o.minBaseQual = integer(opt, arg, INT_MAX);
        else if (!strcmp(opt, "coverage_cap"))
            o.coverageCap = integer(opt, arg, WgsMetricsAlgo::kMaxCoverageCap);
        else if (!strcmp(opt, "sample_size"))
            o.sampleSize = integer(opt, arg, WgsMetricsAlgo::kMaxSampleSize);
        else if (!strcmp(opt, "include_unpaired"))
            o.includeUnpaired = flag(opt, arg);
        else
            o.baseQualHistogram = flag(opt, arg);
    }
    // integer lets zero and negative caps through, so they are refused here; "abc" reads as 0 and
    // fails here too.
    void beforeOpen() override {
        if (o.coverageCap < 1)
            throw InvalidArgument(format_error("%s: coverage_cap should be a positive number", name.c_str()));
    }
    // Both references point into the stage under construction, so a handler must not outlive it.
    const std::string& name;
    WgsMetricsOptions& o;
};

}  // namespace

WgsMetricsAlgo::WgsMetricsAlgo(AlgoContext& context_, int argc, char** argv) : ReadMetricsAlgo(context_, argv[0]) {
    Options handler(name, options);
    if (!construct(argc, argv, kWgsMetricsAlgoOptions,
                   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                   "         --algo %s \\\n         wgs_metrics.txt\n\n",
                   handler))
        return;
    totals.baseQualHistogram.assign(127, 0);
    // Depths 0 and cap both need an entry, hence the extra one: a cap of 250 gives 251.
    totals.unfilteredDepthHistogram.assign((size_t)options.coverageCap + 1, 0);
    totals.depthHistogram.assign((size_t)options.coverageCap + 1, 0);
}

// Takes ownership of the result, which has to come from this class's Engine::done for the cast to
// hold.
void WgsMetricsAlgo::merge(const Shard&, Algo::Result* result) {
    Result* r = static_cast<Result*>(result);
    totals.add(r->stats);
    delete r;
}

Algo::Engine* WgsMetricsAlgo::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

void WgsMetricsAlgo::writeTables() {
    // Has to precede the reads below: during the walk, fields such as PCT_EXC_MAPQ collect plain
    // base counts.
    totals.finish(options.sampleSize, context->pool);
    const WgsCoverageStats& t = totals;
    FILE* f = outputFile;
    fprintf(f, "%s\n", commandLine.c_str());
    fputs("GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
          "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
          "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
          "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n",
          f);
    fprintf(f, "%lld\t", (long long)t.GENOME_TERRITORY);
    // The order has to follow the header line above; PCT_X then fills the columns from PCT_1X on.
    const double values[] = {t.MEAN_COVERAGE,    t.SD_COVERAGE,     t.MEDIAN_COVERAGE, t.MAD_COVERAGE,
                             t.PCT_EXC_MAPQ,     t.PCT_EXC_DUPE,    t.PCT_EXC_UNPAIRED, t.PCT_EXC_BASEQ,
                             t.PCT_EXC_OVERLAP,  t.PCT_EXC_CAPPED,  t.PCT_EXC_TOTAL};
    for (double v : values) fprintf(f, "%.5g\t", v);
    for (double v : t.PCT_X) fprintf(f, "%.5g\t", v);
    fprintf(f, "%.5g\t%.5g\t\n\n", t.HET_SNP_SENSITIVITY, t.HET_SNP_Q);
    fputs(options.baseQualHistogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                    : "coverage\thigh_quality_coverage_count\t\n",
          f);
    for (size_t i = 0; i < t.depthHistogram.size(); i++) {
        fprintf(f, "%zu\t%lld", i, (long long)t.depthHistogram[i]);
        // Here i is read as a base quality, while in the columns before it is a depth. Rows beyond
        // the quality histogram's end print 0.
        if (options.baseQualHistogram)
            fprintf(f, "\t%lld", (long long)(i < t.baseQualHistogram.size() ? t.baseQualHistogram[i] : 0));
        fputc('\n', f);
    }
}

// ---------------------------------------------------------------------------

WgsMetricsAlgo::Engine::Engine(const AlgoContext& ctx, WgsMetricsAlgo* owner)
    : Algo::Engine(ctx, owner), counter(owner->getOptions()) {}

void WgsMetricsAlgo::Engine::init() {
    Algo::Engine::init();
    // Without this, an engine given a second shard would hand in the first shard's counts again.
    stats.clear();
}

void WgsMetricsAlgo::Engine::exec(Locus begin, Locus stepEnd) {
    static TimerStats* const fetchRefTimer = TimerStats::lookup("fetch_ref");
    static TimerStats* const fetchTimer = TimerStats::lookup("fetch");
    // Reads ending before the next step are no longer needed.
    start = stepEnd;
    const Shard& shard = context->shard;
    if (!context->reference || !context->readCache || !shard.contig || stepEnd <= begin) return;
    Locus last = stepEnd;
    // A step may run past the contig's end: with a length of 950, the step from 900 to 1000 has to
    // deliver just 50 bases.
    if (context->contig) last = std::min<Locus>(last, context->contig->length);
    if (last <= begin) return;
    // Sized for the whole step, not for last, because fetch is asked for bases up to stepEnd.
    ref.resize(stepEnd - begin);
    int length;
    {
        ScopedTimer timer(fetchRefTimer);
        length = context->reference->fetch(shard.contig, begin, stepEnd, &ref[0]);
    }
    // A short read of the reference would count a partial territory.
    if (length != (int)(last - begin))
        throw RuntimeError(format_error("%s: Failed to read the reference at %s:%u-%u\n", algo->name.c_str(),
                                        shard.contig, begin + 1, last));
    ReadCache* cache = context->readCache;
    {
        ScopedTimer timer(fetchTimer);
        // The mask leaves out 0x400 on purpose: count tests that bit itself to book duplicates
        // under PCT_EXC_DUPE.
        cache->fetch(begin, begin + (Locus)length, 0x304, reads);
    }
    counter.count(ref.data(), begin, length, reads, stepMinStart(shard, begin), stats);
    // The counter's scratch still points at these reads, but count clears it before using it
    // again, so they can go back now.
    cache->giveBack(reads);
}

Algo::Result* WgsMetricsAlgo::Engine::done() {
    Result* r = new Result;
    r->stats = stats;
    return r;
}
