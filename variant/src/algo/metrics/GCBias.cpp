/*
 * Measures how read coverage varies with the GC content of the reference. GCBias turns the options
 * and read groups into accumulation units, which reach the metrics through the settings held by
 * its factory. For each step the engine fetches the reference, extends a table of GC percentages
 * by window start, counts the windows, and then hands the reads to addRead, which looks up each
 * read's window and adds to the units it belongs to. merge sums these raw counts. finalize derives
 * the rows, dropouts and coverages from them, so it must run after merging and before the output
 * methods.
 */
#include "algo/metrics/GCBias.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: invalid option %c", "%s: missing option --summary", "cannot fetch ref in contig %s",
              "Not support handleRead in GCBiasMetric");

static TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias", "Metrics");

namespace {
const char* const kUnknown = "unknown";

// A read without a read group, or whose group lacks the tag, gets the key "unknown".
// buildAccumulationUnits uses the same key functions as belongs, so units and reads agree on
// names.
const char* sampleKey(const ReadGroup* rg) { return rg && rg->sm ? rg->sm : kUnknown; }
const char* libraryKey(const ReadGroup* rg) { return rg && rg->lb ? rg->lb : kUnknown; }
// The platform unit wins over the ID, so read groups that share one fall into the same unit.
const char* readGroupKey(const ReadGroup* rg) {
    if (!rg) return kUnknown;
    if (rg->pu) return rg->pu;
    return rg->id ? rg->id : kUnknown;
}

// The key is a std::string, so these comparisons are by content, not by pointer. ALL_READS takes
// the default branch and accepts every read.
bool belongs(const AccumulationUnit& u, const ReadGroup* rg) {
    switch (u.level) {
    case AccumulationUnit::SAMPLE: return u.key == sampleKey(rg);
    case AccumulationUnit::LIBRARY: return u.key == libraryKey(rg);
    case AccumulationUnit::READ_GROUP: return u.key == readGroupKey(rg);
    default: return true;
    }
}
}  // namespace

// ---------------------------------------------------------------------------

ReadMetrics* GCBiasMetricMetricBuilder::create() { return new GCBiasMetric(&settings); }

// counts and hasOutput run parallel to the units, index by index. Their size is fixed here, so the
// unit list must be complete before a metric is created.
GCBiasMetric::GCBiasMetric(const GCBiasSettings* s) : settings(s) {
    const size_t n = s->units ? s->units->size() : 0;
    counts.resize(n);
    hasOutput.assign(n, 0);
}

// Reads have to come through addRead instead, because the GC of a read's window is known to the
// engine's table and not to this interface.
void GCBiasMetric::handleRead(const Read*, const std::string&, Locus) {
    throw RuntimeError(format_error("Not support handleRead in GCBiasMetric"));
}

int countMismatchesWithInsDel(const Read* read, const std::string& ref, Locus refStart) {
    const Locus refEnd = refStart + (Locus)ref.size();
    Read::AlignIter it;
    // The walk stops at the end of the fetched reference, so that ref is not indexed past its last
    // base.
    read->initAlignIter(it, read->pos, std::min(read->end, refEnd), Read::SNP | Read::INS | Read::DEL);
    const char* bases = read->getBases();
    int n = 0;
    while (read->nextAlignIter(it)) {
        if (it.type == Read::INS) {
            // An insertion counts one error per inserted base, and a deletion below one per
            // missing reference base: a 3-base deletion adds 3.
            n += it.qend - it.qbeg;
        } else if (it.type == Read::DEL) {
            n += (int)(it.rend - it.rbeg);
        } else {
            int q = it.qbeg;
            // Positions before refStart have no reference base in ref. They are stepped over, with
            // q still advancing so that read and reference stay aligned.
            for (Locus p = it.rbeg; p < it.rend && q < read->len; p++, q++)
                if (p >= refStart && toupper((unsigned char)bases[q]) != toupper((unsigned char)ref[p - refStart])) n++;
        }
    }
    return n;
}

template <class GcOf>
void GCBiasMetric::addRead(const Read* read, const std::string& ref, Locus refStart, GcOf gc) {
    const std::vector<AccumulationUnit>& units = *settings->units;
    const int W = settings->windowSize;
    int errors = -1;  // counted once per read, on first need
    for (size_t u = 0; u < units.size(); u++) {
        if (!belongs(units[u], read->rg)) continue;
        const uint16_t flag = read->flag;
        // Duplicates leave a uniqueOnly unit before any counter is touched, so its cluster and
        // aligned totals exclude them too.
        if (units[u].uniqueOnly && (flag & BAM_FDUP)) continue;
        if (read->len == 0) continue;
        GCBiasCounts& c = counts[u];
        // A pair counts as one cluster, through its first read; an unpaired read counts by itself.
        // This comes before the unmapped check, so unmapped reads count as clusters but not as
        // aligned reads.
        if (!((flag & BAM_FPAIRED) && !(flag & BAM_FREAD1))) c.totalClusters++;
        if (flag & BAM_FUNMAP) continue;
        // Start of the window the read is charged to. A forward read takes the window one past its
        // position, a reverse read the one starting W before its end: pos 149 forward and end 250
        // reverse both give 150 with W = 100.
        const int64_t e = (flag & BAM_FREVERSE) ? (int64_t)read->end - W : (int64_t)read->pos + 1;
        c.alignedReads++;
        // The read is already in alignedReads here, so that total can exceed the sum of
        // readStarts. The same goes for windows that gc rejects with a negative value.
        if (e < 1) continue;
        const int g = gc(e);
        if (g < 0) continue;
        c.readStarts[g]++;
        c.bases[g] += read->len;
        if (errors < 0) errors = countMismatchesWithInsDel(read, ref, refStart);
        c.errors[g] += errors;
    }
}

// Only raw counts are added. Rows, dropouts and binned coverages are ratios that cannot be summed,
// and finalize skips units that already have rows, so merge before finalizing.
void GCBiasMetric::merge(const ReadMetrics* other) {
    const GCBiasMetric* o = static_cast<const GCBiasMetric*>(other);
    for (size_t u = 0; u < counts.size() && u < o->counts.size(); u++) {
        GCBiasCounts& a = counts[u];
        const GCBiasCounts& b = o->counts[u];
        for (int g = 0; g <= 100; g++) {
            a.windows[g] += b.windows[g];
            a.readStarts[g] += b.readStarts[g];
            a.bases[g] += b.bases[g];
            a.errors[g] += b.errors[g];
        }
        a.totalClusters += b.totalClusters;
        a.alignedReads += b.alignedReads;
    }
}

void GCBiasMetric::computeUnitMetrics(GCBiasCounts& c) {
    int64_t Wt = 0, Rt = 0;
    for (int g = 0; g <= 100; g++) {
        Wt += c.windows[g];
        Rt += c.readStarts[g];
    }
    // Without read starts there is nothing to normalise by. The unit keeps no rows, which finalize
    // takes as no output.
    if (Rt == 0) return;
    // Mean read starts per window over all GC values, the level that normalised coverage 1 stands
    // for. With 1000 starts on 10000 windows m is 0.1; a GC value with 100 starts on 500 windows
    // then gets 0.2 / 0.1 = 2, with an error bar of 10 / 500 / 0.1 = 0.2.
    const double m = (double)Rt / (double)Wt;
    c.atDropout = c.gcDropout = 0;
    for (int g = 0; g <= 100; g++) {
        GCBiasDetailRow r;
        r.gc = g;
        r.windows = c.windows[g];
        r.readStarts = c.readStarts[g];
        r.meanBaseQuality = 0;
        // Phred scale of the error rate: 10 errors in 10000 bases give 30. Without errors the
        // logarithm has no finite value, and the quality stays 0.
        if (c.errors[g] >= 1)
            r.meanBaseQuality =
                (int32_t)std::round(-10 * std::log10(std::max((double)c.errors[g] / c.bases[g], 1e-20)));
        r.normalizedCoverage = r.errorBarWidth = 0;
        if (c.windows[g] > 0) {
            r.normalizedCoverage = (double)c.readStarts[g] / c.windows[g] / m;
            r.errorBarWidth = std::sqrt((double)c.readStarts[g]) / c.windows[g] / m;
        }
        c.rows.push_back(r);
        // Share of windows minus share of read starts, in percentage points. A GC value with 5% of
        // the windows but 3% of the starts adds 2 to the dropout; an over-covered one adds
        // nothing. GC 50 goes into both sums.
        const double dg = ((double)c.windows[g] / Wt - (double)c.readStarts[g] / Rt) * 100;
        if (dg > 0) {
            if (g <= 50) c.atDropout += dg;
            if (g >= 50) c.gcDropout += dg;
        }
    }
    // Half-open ranges of GC percentage; the last bound is 101 so that GC 100 is included.
    static const int kBins[6] = {0, 20, 40, 60, 80, 101};
    for (int b = 0; b < 5; b++) {
        int64_t starts = 0, windows = 0;
        for (int g = kBins[b]; g < kBins[b + 1]; g++) {
            if (!c.windows[g]) continue;
            starts += c.readStarts[g];
            windows += c.windows[g];
        }
        // Starts and windows are pooled before dividing, so GC values with many windows weigh more
        // than in a mean of the per-GC coverages.
        c.gcNc[b] = windows ? (double)starts / (windows * m) : 0;
    }
}

void GCBiasMetric::finalize() {
    for (size_t u = 0; u < counts.size(); u++) {
        // computeUnitMetrics appends to rows, so a second call on a finished unit would double its
        // table. This check makes finalize repeatable.
        if (!counts[u].rows.empty()) continue;
        computeUnitMetrics(counts[u]);
        if (!counts[u].rows.empty()) hasOutput[u] = 1;
    }
}

namespace {
// Level name, READS_USED and the SAMPLE, LIBRARY and READ_GROUP cells.
void unitColumns(const AccumulationUnit& u, const char*& level, const char*& used, const char* keys[3]) {
    static const char* const kLevels[4] = {"All Reads", "Sample", "Library", "Read Group"};
    level = kLevels[u.level];
    used = u.uniqueOnly ? "UNIQUE" : "ALL";
    keys[0] = keys[1] = keys[2] = "";
    // Relies on the enum order: SAMPLE is 1 and fills keys[0], LIBRARY keys[1], READ_GROUP
    // keys[2]. kLevels above is indexed by the same enum.
    if (u.level != AccumulationUnit::ALL_READS) keys[u.level - 1] = u.key.c_str();
}
}  // namespace

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\t"
        "ERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP");
}

void GCBiasMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    // The table is added even when no unit has output, matching the one title from getTitles.
    lines.emplace_back();
    char buf[2048];
    for (size_t u = 0; u < counts.size(); u++) {
        if (!hasOutput[u]) continue;
        const char *level, *used, *keys[3];
        unitColumns((*settings->units)[u], level, used, keys);
        for (const GCBiasDetailRow& r : counts[u].rows) {
            snprintf(buf, sizeof(buf), "%s\t%s\t%d\t%ld\t%ld\t%d\t%lf\t%lf\t%s\t%s\t%s", level, used, (int)r.gc,
                     (long)r.windows, (long)r.readStarts, r.meanBaseQuality, r.normalizedCoverage, r.errorBarWidth,
                     keys[0], keys[1], keys[2]);
            lines.back().push_back(buf);
        }
    }
}

std::string GCBiasMetric::getSummaryTitle() const {
    return "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
           "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP";
}

void GCBiasMetric::getSummaryOutputs(std::vector<std::string>& rows) const {
    char buf[2048];
    for (size_t u = 0; u < counts.size(); u++) {
        if (!hasOutput[u]) continue;
        const char *level, *used, *keys[3];
        unitColumns((*settings->units)[u], level, used, keys);
        const GCBiasCounts& c = counts[u];
        snprintf(buf, sizeof(buf), "%s\t%s\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%s\t%s\t%s", level, used,
                 settings->windowSize, (long)c.totalClusters, (long)c.alignedReads, c.atDropout, c.gcDropout,
                 c.gcNc[0], c.gcNc[1], c.gcNc[2], c.gcNc[3], c.gcNc[4], keys[0], keys[1], keys[2]);
        rows.push_back(buf);
    }
}

// ---------------------------------------------------------------------------

namespace {
// Names here must match the strcmp tests in Options::option. A new entry without its own branch
// there would be taken for also_ignore_duplicates.
const OptionTable::Entry kGCBiasOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {"accum_level", 1, 0, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}"},
    {"also_ignore_duplicates", 0, 0, "output metrics when only unique reads are used"},
    {nullptr, 0, 0, nullptr},
};

struct Options : ReadMetricsAlgo::OptionHandler {
    explicit Options(const std::string& name) : name(name) {}
    void option(int c, const char* opt, const char* arg) override {
        if (c != 0 || !opt) throw InvalidArgument(format_error("%s: invalid option %c", name.c_str(), c));
        if (!strcmp(opt, "summary")) {
            summary = arg ? arg : "";
        } else if (!strcmp(opt, "accum_level")) {
            // A given list replaces the default rather than adding to it. "SAMPLE,LIBRARY" yields
            // two names; the all-reads unit is built whether listed or not.
            settings.levels.clear();
            const std::string list = arg ? arg : "";
            size_t p = 0;
            for (;;) {
                const size_t comma = list.find(',', p);
                settings.levels.insert(list.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
                if (comma == std::string::npos) break;
                p = comma + 1;
            }
        } else {
            settings.alsoIgnoreDuplicates = true;
        }
    }
    void beforeOpen() override {
        if (summary.empty()) throw InvalidArgument(format_error("%s: missing option --summary", name.c_str()));
    }
    // A reference, not a copy: the string given to the constructor must outlive this object.
    const std::string& name;
    std::string summary;
    GCBiasSettings settings;
};
}  // namespace

GCBias::GCBias(AlgoContext& context_, int argc, char** argv) : ReadMetricsAlgo(context_, argv[0]) {
    Options options(name);
    if (!construct(argc, argv, kGCBiasOptions,
                   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                   "         --algo %s --summary gc_summary.txt gc_metrics.txt\n\n",
                   options))
        return;
    summaryPath = options.summary;
    // If the constructor throws, the destructor of GCBias does not run, so outputs already added
    // are discarded here first.
    try {
        summaryOutput = addOutput(summaryPath);
    } catch (...) {
        discardOutputs();
        throw;
    }
    buildAccumulationUnits(options.settings);
    // Points at the member vector, not the local options. The factory copies the settings, so they
    // survive this constructor, and each metric in turn points into the factory's copy.
    options.settings.units = &units;
    addFactory(new GCBiasMetricMetricBuilder(options.settings));
}

void GCBias::buildAccumulationUnits(const GCBiasSettings& s) {
    const bool twins = s.alsoIgnoreDuplicates;
    auto add = [&](AccumulationUnit::Level level, const std::string& key) {
        units.push_back({level, false, key});
        // The duplicate-free twin directly follows its unit, and output rows keep this order.
        if (twins) units.push_back({level, true, key});
    };
    add(AccumulationUnit::ALL_READS, "All Reads");
    static const struct {
        const char* name;
        AccumulationUnit::Level level;
        const char* (*key)(const ReadGroup*);
    } kLevels[] = {{"SAMPLE", AccumulationUnit::SAMPLE, sampleKey},
                   {"LIBRARY", AccumulationUnit::LIBRARY, libraryKey},
                   {"READ_GROUP", AccumulationUnit::READ_GROUP, readGroupKey}};
    for (const auto& l : kLevels) {
        if (!s.levels.count(l.name)) continue;
        // Several read groups can share a sample or library; the set makes one unit per distinct
        // key, in header order.
        std::set<std::string> seen;
        for (const ReadGroup* rg : context->readCache->getHeader()->getReadGroups())
            if (seen.insert(l.key(rg)).second) add(l.level, l.key(rg));
    }
}

Algo::Engine* GCBias::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

void GCBias::close() {
    if (!metrics.empty() && output(summaryOutput)) {
        GCBiasMetric* m = static_cast<GCBiasMetric*>(metrics[0]);
        // The summary prints derived values, so they must be computed before the rows are fetched.
        m->finalize();
        FILE* f = output(summaryOutput);
        fputs(commandLine.c_str(), f);
        fputc('\n', f);
        fputs(m->getSummaryTitle().c_str(), f);
        fputc('\n', f);
        std::vector<std::string> rows;
        m->getSummaryOutputs(rows);
        for (const std::string& r : rows) {
            fputs(r.c_str(), f);
            fputc('\n', f);
        }
        fputc('\n', f);
        closeOutput(summaryOutput);
    }
    ReadMetricsAlgo::close();
}

// ---------------------------------------------------------------------------

GCBias::Engine::Engine(const AlgoContext& ctx, GCBias* owner) : ReadMetricsAlgo::Engine(ctx, owner) {}

// Drops everything carried over from earlier steps; with restart set, the next window is counted
// in full and the table begins anew.
void GCBias::Engine::init() {
    ReadMetricsAlgo::Engine::init();
    gcTable.clear();
    gcOffset = 0;
    nCount = gcCount = 0;
    priorBase = 0;
    restart = true;
}

// Returns the GC percentage of the window at b, or -1 with more than 4 N. After the first window
// the counts slide by one base, so successive calls must move b forward by exactly one position.
int GCBias::Engine::calcWindowGC(const char* b) {
    const int W = 100;
    auto isGC = [](char c) { return c == 'C' || c == 'G'; };
    if (restart) {
        restart = false;
        nCount = gcCount = 0;
        for (int k = 0; k < W; k++) {
            gcCount += isGC(b[k]);
            nCount += b[k] == 'N';
        }
    } else {
        // Adds the base that enters on the right and removes the one that left on the left, which
        // priorBase kept from the previous call.
        gcCount += isGC(b[W - 1]) - isGC(priorBase);
        nCount += (b[W - 1] == 'N') - (priorBase == 'N');
    }
    priorBase = b[0];
    windowsComputed++;
    if (nCount > 4) return -1;
    // N bases stay in the divisor: 48 GC bases beside 4 N give 48, not 50.
    return std::min(100, gcCount * 100 / W);
}

void GCBias::Engine::processReads(std::list<Read*>& list, Locus start, Locus stepEnd, Locus maxEnd) {
    if (metrics.empty()) return;
    const Locus W = 100;
    // Reaches one window back, since a reverse read's window starts W before its end and may lie
    // ahead of start. Clamped at the contig start.
    const Locus lo = start > W ? start - W : 0;
    const Locus d = std::max(maxEnd, stepEnd);
    const Shard& shard = context->shard;
    const char* contig = shard.contig ? shard.contig : "NO_COOR";

    // W bases beyond d, so that the window starting at d - 1 is complete.
    ref.assign(d + W - lo, '\0');
    if (strcmp(contig, "NO_COOR") != 0 && context->reference) {
        const int got = context->reference->fetch(contig, lo, d + W, &ref[0]);
        // Fewer bases only where the contig ends; anything else is a failed read.
        const uint32_t length = context->reference->contigLength(contig);
        // With lo 900, d + W 2100 and a contig of 2000 bases, 1100 bases are expected.
        const int64_t want = lo < length ? (int64_t)std::min<uint32_t>(d + W, length) - lo : 0;
        if (got < 0 || got != want) throw RuntimeError(format_error("cannot fetch ref in contig %s", contig));
        ref.resize(got);
    }
    const int64_t L = (int64_t)ref.size();

    int64_t i;
    if (restart) {
        gcTable.assign(d - lo, 0);
        i = lo;
    } else {
        // The old table covers starts from o to o + s. The part from lo on is copied, and
        // computing resumes at its end. After a step with lo 900 and d 2000, one with lo 1900
        // keeps 1900 to 1999 and goes on at 2000, so no window is computed or counted twice.
        const int64_t o = gcOffset, s = (int64_t)gcTable.size();
        i = o + s;
        scratch.assign(std::max<int64_t>(i - lo, (int64_t)d - lo), 0);
        for (int64_t k = std::max<int64_t>(lo, o); k < i; k++) scratch[k - lo] = gcTable[k - o];
        gcTable.swap(scratch);
        if (i < (int64_t)lo) i = lo;
    }
    gcOffset = lo;

    GCBiasMetric* metric = static_cast<GCBiasMetric*>(metrics[0]);
    const size_t nUnits = metric->counts.size();
    const int64_t stop = std::min<int64_t>(d, (int64_t)lo + L - W);
    for (; i < stop; i++) {
        const int g = calcWindowGC(&ref[i - lo]);
        gcTable[i - lo] = g;
        // Windows in the margin around the shard serve read look-ups but are not counted, so
        // adjoining shards do not both count them. Start 0 is left out because addRead drops
        // window starts below 1.
        if (g >= 0 && i >= shard.start && i < shard.end && i != 0)
            for (size_t u = 0; u < nUnits; u++) metric->counts[u].windows[g]++;
    }

    static TimerStats* timer = TimerStats::lookup("gc_handle");
    ScopedTimer t(timer);
    const int64_t size = (int64_t)gcTable.size();
    const int32_t* table = gcTable.data();
    // A window start past the table was never computed: GC 0, like the
    // other entries no computation reached.
    auto gcOf = [&](int64_t e) -> int {
        const int64_t k = e - lo;
        if (k < 0) return -1;
        return k < size ? table[k] : 0;
    };
    // Runs after the loop above, since the look-ups need the table filled for this step.
    for (const Read* r : list) metric->addRead(r, ref, lo, gcOf);
}
