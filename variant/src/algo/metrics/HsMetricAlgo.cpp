/*
 * Loads the target and bait interval lists, checks them against the reference and derives from
 * them the territories and each target's GC fraction. This happens once, in the algo's
 * constructor, and the metrics made later by the builder reach the results through pointers. When
 * counting is over, finalize() turns the counters into ratios, a library size and penalties. It
 * has to run before the text output, which prints the fields as they stand and computes nothing
 * itself.
 */
#include "algo/metrics/HsMetricAlgo.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/metrics/HsEstimates.h"
#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "readdata/FAHandle.h"

ERROR_FORMATS("%s: invalid option %c", "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} ",
              "%s: missing options --targets_list and --baits_list", "%s: cannot open interval list file %s",
              "%s: invalid interval list file %s", "%s: the contigs in %s list don't match the reference",
              "%s: Invalid %s value %s.\n", "%s: %s value %s is %s.\n",
              "%s: Failed to read the reference at %s:%u-%u\n");

static TemplateAlgoBuilder<HsMetricAlgo> hsMetricBuilder("HsMetricAlgo", "Metrics");

// The output code reads the settings and the bait set through these pointers, so the algo that
// owns them must outlive every metric made here.
ReadMetrics* HsMetricBuilder::create() {
    return new HsMetric(settings, baitSet, targets, baits, targetIntervals, baitIntervals);
}

void HsMetric::finalize() {
    if (finalized) return;
    finalized = true;
    // Runs before the derived values, so that they are computed from the counters as the base
    // class leaves them.
    TargetMetric::finalize();
    // Without bait territory the ratio keeps its initial 0 instead of dividing by zero. Targets of
    // 30 Mb under baits of 40 Mb give 0.75.
    if (baitSet->BAIT_TERRITORY > 0)
        BAIT_DESIGN_EFFICIENCY = (double)baitSet->TARGET_TERRITORY / baitSet->BAIT_TERRITORY;
    if (PF_BASES > 0) {
        PCT_USABLE_BASES_ON_BAIT = (double)ON_BAIT_BASES / PF_BASES;
        PCT_USABLE_BASES_ON_TARGET = (double)ON_TARGET_BASES / PF_BASES;
    }
    // Must precede the penalty loop, which takes this size as input. A size of 0 makes all six
    // penalties 0.
    HS_LIBRARY_SIZE = estimateLibrarySize(PF_SELECTED_PAIRS, PF_SELECTED_UNIQUE_PAIRS);
    const HsPenaltyInputs in{baitSet->TARGET_TERRITORY, PF_SELECTED_PAIRS,        PF_SELECTED_UNIQUE_PAIRS,
                             PF_UQ_BASES_ALIGNED,       ON_TARGET_BASES,          ON_TARGET_FROM_PAIR_BASES,
                             FOLD_80_BASE_PENALTY};
    // The order of the goals is the order of the HS_PENALTY columns in getTitles(), as the array
    // is printed by index.
    static const int kGoals[6] = {10, 20, 30, 40, 50, 100};
    for (int i = 0; i < 6; i++) HS_PENALTY[i] = estimateHsPenalty(HS_LIBRARY_SIZE, in, kGoals[i]);
}

// One title per table. The columns must stay in the order in which getTextOutputs() appends its
// values, since nothing else ties a number to its name. The first title ends in a tab because each
// value of the row is followed by one too.
void HsMetric::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
        "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
        "PF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\t"
        "PCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
        "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\t"
        "PCT_EXC_DUPE\tPCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\t"
        "PCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\tPCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\t"
        "PCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\t"
        "HS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\t"
        "HS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t");
    titles.push_back("coverage\tcount\tbaseq_count");
}

namespace {
void addInt(std::string& row, int64_t v) {
    row += std::to_string(v);
    row += '\t';
}
// %g keeps six significant digits, so 0.123456789 is written as 0.123457, and its output is short
// enough for the buffer whatever the value.
void addDouble(std::string& row, double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%g\t", v);
    row += buf;
}
}  // namespace

// Appends two tables to lines, first the single metric row and then the histogram, matching
// getNumTables() and the order of the titles.
void HsMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    std::string row = baitSet->name + "\t";
    addInt(row, baitSet->GENOME_SIZE);
    addInt(row, baitSet->BAIT_TERRITORY);
    addInt(row, baitSet->TARGET_TERRITORY);
    addDouble(row, BAIT_DESIGN_EFFICIENCY);
    addInt(row, TOTAL_READS);
    addInt(row, PF_READS);
    addInt(row, PF_UNIQUE_READS);
    addDouble(row, PCT_PF_READS);
    addDouble(row, PCT_PF_UQ_READS);
    addInt(row, PF_UQ_READS_ALIGNED);
    addDouble(row, PCT_PF_UQ_READS_ALIGNED);
    addInt(row, PF_BASES_ALIGNED);
    addInt(row, PF_UQ_BASES_ALIGNED);
    addInt(row, ON_BAIT_BASES);
    addInt(row, NEAR_BAIT_BASES);
    addInt(row, OFF_BAIT_BASES);
    addInt(row, ON_TARGET_BASES);
    // These values are consecutive columns of the title; a value added here needs its name at the
    // same place there.
    for (double v : {PCT_SELECTED_BASES, PCT_OFF_BAIT, ON_BAIT_VS_SELECTED, MEAN_BAIT_COVERAGE, MEAN_TARGET_COVERAGE,
                     PCT_USABLE_BASES_ON_BAIT, PCT_USABLE_BASES_ON_TARGET, FOLD_ENRICHMENT, ZERO_CVG_TARGETS_PCT,
                     PCT_EXC_DUPE, PCT_EXC_MAPQ, PCT_EXC_BASEQ, PCT_EXC_OVERLAP, PCT_EXC_OFF_TARGET,
                     FOLD_80_BASE_PENALTY})
        addDouble(row, v);
    for (double v : PCT_TARGET_BASES) addDouble(row, v);
    addInt(row, HS_LIBRARY_SIZE);
    for (double v : HS_PENALTY) addDouble(row, v);
    addDouble(row, AT_DROPOUT);
    addDouble(row, GC_DROPOUT);
    lines.push_back({row});

    // The second table is added even when the histogram is empty, so the number of tables does not
    // change.
    lines.emplace_back();
    // The index is the depth itself, so a cap of 2 allows the three rows 0, 1 and 2. A shorter
    // histogram ends the table earlier.
    const int64_t n = std::min<int64_t>(settings->coverageCap + 1, (int64_t)coverageHistogram.size());
    char buf[96];
    for (int64_t i = 0; i < n; i++) {
        // The base quality histogram may be shorter than the coverage one; depths beyond its end
        // are printed as 0.
        snprintf(buf, sizeof(buf), "%ld\t%ld\t%ld", (long)i, (long)coverageHistogram[i],
                 (long)(i < (int64_t)baseQualityHistogram.size() ? baseQualityHistogram[i] : 0));
        lines.back().push_back(buf);
    }
}

// ---------------------------------------------------------------------------

namespace {
// Each entry has the code 0, so option() tells them apart by name. A new entry needs its own
// branch there, because the last branch takes whatever name is left as coverage_cap.
const OptionTable::Entry kHsMetricAlgoOptions[] = {
    {"targets_list", 1, 0, "Targets location interval list file"},
    {"baits_list", 1, 0, "Baits location interval list file"},
    {"clip_overlapping_reads", 1, 0, "Clip overlapping reads (default: true)"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {nullptr, 0, 0, nullptr},
};

// Numeric and boolean options go straight into the algo's settings through the reference. The two
// list paths stay in this handler until the constructor loads them.
struct HsOptions : ReadMetricsAlgo::OptionHandler {
    HsOptions(const std::string& name, HsMetricSettings& settings) : name(name), settings(settings) {}
    void option(int c, const char* opt, const char* arg) override {
        if (c != 0 || !opt) throw InvalidArgument(format_error("%s: invalid option %c", name.c_str(), c));
        if (!arg) arg = "";
        if (!strcmp(opt, "targets_list")) {
            targets = arg;
        } else if (!strcmp(opt, "baits_list")) {
            baits = arg;
        } else if (!strcmp(opt, "clip_overlapping_reads")) {
            if (str_to_bool(arg, &settings.clipOverlappingReads) != 0)
                throw InvalidArgument(format_error("HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "));
        } else if (!strcmp(opt, "min_map_qual")) {
            settings.minMapQual = atoi(arg);
        } else if (!strcmp(opt, "min_base_qual")) {
            settings.minBaseQual = atoi(arg);
        } else {
            // The cap sizes the histograms: a value that cannot is refused.
            static const int lo = 1, hi = 32767;
            // The two kinds of failure get separate messages: EINVAL reports the text as invalid,
            // any other nonzero code reports the value as lying outside 1 to 32767.
            const int rc = parse_int_range(arg, &lo, &hi, &settings.coverageCap);
            if (rc == EINVAL)
                throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", name.c_str(), opt, arg));
            if (rc != 0)
                throw InvalidArgument(format_error("%s: %s value %s is %s.\n", name.c_str(), opt, arg,
                                                   range_text<int>(lo, hi).c_str()));
        }
    }
    // Either list can stand in for the other, and after this call neither path is empty. With only
    // a target list, both maps come from the same file and the bait design efficiency becomes 1.
    void beforeOpen() override {
        if (targets.empty() && baits.empty())
            throw InvalidArgument(format_error("%s: missing options --targets_list and --baits_list", name.c_str()));
        if (targets.empty()) targets = baits;
        if (baits.empty()) baits = targets;
    }
    const std::string& name;
    HsMetricSettings& settings;
    std::string targets, baits;
};
}  // namespace

// The extension goes first, then the directories: "/x/exome.v2.bed" becomes "/x/exome.v2" and then
// "exome.v2". A path without a dot or slash passes through that step unchanged.
std::string HsMetricAlgo::baitSetName(const std::string& path) {
    std::string s = path;
    const size_t dot = s.rfind('.');
    if (dot != std::string::npos) s.erase(dot);
    const size_t slash = s.rfind('/');
    if (slash != std::string::npos) s.erase(0, slash + 1);
    return s;
}

// Fills list, map and intervals from one file, or throws. The constructor calls it once for the
// targets and once for the baits; which only serves the error message.
void HsMetricAlgo::loadList(const std::string& path, const std::vector<Contig>& contigs, const char* which,
                            std::unique_ptr<IntervalList>& list, TargetMap& map, int64_t& intervals) {
    list.reset(new IntervalList);
    if (!list->load(path.c_str()))
        throw InvalidArgument(format_error("%s: cannot open interval list file %s", name.c_str(), path.c_str()));
    // Taken before merge(), so this is the number of intervals as loaded, while the map and the
    // territories come from the merged list.
    intervals = (int64_t)list->size();
    list->merge();
    if (!list->getTargets(map))
        throw InvalidArgument(format_error("%s: invalid interval list file %s", name.c_str(), path.c_str()));
    bool known = list->checkContigs(contigs) == 1;
    // Lengths from a list's header are checked by checkContigs; a BED file
    // has none, so its targets must at least lie on the reference's contigs.
    for (const auto& kv : map) {
        // Names are compared exactly, so a list that says "1" does not match a reference that says
        // "chr1". One unknown contig is enough to refuse the whole list.
        bool found = false;
        for (const Contig& c : contigs) found = found || kv.first == c.name;
        known = known && found;
    }
    if (!known)
        throw RuntimeError(format_error("%s: the contigs in %s list don't match the reference", name.c_str(), which));
}

// When construct() returns false the object is left without lists and without a factory. Otherwise
// the options are complete and the rest of the constructor prepares the shared data.
HsMetricAlgo::HsMetricAlgo(AlgoContext& context_, int argc, char** argv) : ReadMetricsAlgo(context_, argv[0]) {
    HsOptions options(name, settings);
    if (!construct(argc, argv, kHsMetricAlgoOptions,
                   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                   "         --algo %s --targets_list targets --baits_list baits \\\n"
                   "         hs_metrics.txt\n\n",
                   options))
        return;
    try {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        context->reference->getContigs(contigs, index);
        int64_t targetIntervals = 0, baitIntervals = 0;
        loadList(options.targets, contigs, "target", targetList, targets, targetIntervals);
        loadList(options.baits, contigs, "baits", baitList, baits, baitIntervals);

        // Named after the bait path, which is the target path when no bait list was given.
        baitSet.name = baitSetName(options.baits);
        for (const Contig& c : contigs) baitSet.GENOME_SIZE += c.length;
        // Intervals are half-open, so 100 to 200 adds 100 bases. The sums are kept in 64 bits.
        for (const auto& kv : targets)
            for (const IntervalList::Target& t : kv.second) baitSet.TARGET_TERRITORY += (int64_t)t.end - t.start;
        for (const auto& kv : baits)
            for (const IntervalList::Target& t : kv.second) baitSet.BAIT_TERRITORY += (int64_t)t.end - t.start;

        std::string bases;
        // Each target adds exactly one entry, even when no base of it can be read, so that the
        // i-th fraction of a contig belongs to the i-th target of that contig.
        for (const auto& kv : targets) {
            std::vector<double>& gc = baitSet.targetGC[kv.first];
            const uint32_t length = context->reference->contigLength(kv.first.c_str());
            for (const IntervalList::Target& t : kv.second) {
                // A target may run past the end of its contig. With a contig of 1000 bases, a
                // target from 950 to 1100 is read from 950 to 1000 and its fraction is taken over
                // those 50 bases.
                const Locus b = t.start, e = std::min<Locus>(length, t.end);
                // Kept for a target with no bases on the contig, where there is nothing to divide
                // by.
                double fraction = 0.5;
                if (e > b) {
                    bases.assign(e - b, '\0');
                    const int got = context->reference->fetch(kv.first.c_str(), b, e, &bases[0]);
                    // A short read would leave zero bytes in the buffer that count as non-GC
                    // bases, so it is an error. The message shows a one-based start, hence b + 1.
                    if (got != (int)(e - b))
                        throw RuntimeError(format_error("%s: Failed to read the reference at %s:%u-%u\n", name.c_str(),
                                                        kv.first.c_str(), b + 1, e));
                    int64_t n = 0;
                    // Lower-case bases count as well. An N is not GC but stays in the divisor, so
                    // "ACGN" gives 2 / 4 = 0.5.
                    for (char c : bases) n += c == 'C' || c == 'G' || c == 'c' || c == 'g';
                    fraction = (double)n / (e - b);
                }
                gc.push_back(fraction);
            }
        }
        // The interval counts go by value because they are locals of this block; the other
        // arguments are addresses of members.
        addFactory(new HsMetricBuilder(&settings, &baitSet, &targets, &baits, targetIntervals, baitIntervals));
        // The dump can be long: say once per run where it comes from.
        static bool told = false;
        if (getenv("debugDump") && !told) {
            told = true;
            Logger("HsMetricAlgo").info("debugDump is set: the depth of every covered target goes to standard error");
        }
    } catch (...) {
        // Any failure after construct() discards the outputs first and then passes the same
        // exception on to the caller.
        discardOutputs();
        throw;
    }
}

HsMetricAlgo::~HsMetricAlgo() {}
