/*
 * Builds one histogram of insert sizes per pair orientation and reports location, spread and
 * coverage widths for the orientations that are frequent enough. Reads are counted one at a time
 * and partial results are added up by merge(). finalize() then fixes the counts and the threshold,
 * computes the statistics and trims the histograms. Titles and text depend on that outcome, since
 * both leave out orientations below the threshold, so they must be asked for after finalize().
 */
#include "algo/metrics/InsertSizeMetricAlgo.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "readdata/Read.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: Invalid %s value %s.\n", "%s: %s value %s is %s.\n");

static TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeBuilder("InsertSizeMetricAlgo", "Metrics");

// Indexed by the orientation enum, as is the array below; both must follow its order.
static const char* const kOrientationNames[InsertSizeMetric::kOrientations] = {"FR", "TANDEM", "RF"};
static const char* const kCountColumns[InsertSizeMetric::kOrientations] = {
    "\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};

ReadMetrics* InsertSizeMetricBuilder::create() {
    return new InsertSizeMetric(deviation, min_read_ratio, hist_width);
}

void InsertSizeMetric::handleRead(const Read* read, const std::string&, Locus) {
    const uint16_t flag = read->flag;
    if (!(flag & BAM_FPAIRED) || (flag & 0xd4c)) return;
    // An insert size of 0 means that none is recorded, as for mates on different contigs.
    if (read->isize == 0) return;
    // Widened first, because the absolute value of -2^31 does not fit in 32 bits.
    const int64_t size = std::llabs((int64_t)read->isize);
    if (size > INT32_MAX) return;  // -2^31 has no positive twin
    int o;
    // The negations reduce two different flag bits to comparable booleans; equal strands mean
    // TANDEM. For a reverse read its end is compared with the forward mate's start: with an end of
    // 300, a mate at 100 gives FR and one at 350 gives RF.
    if (!(flag & BAM_FREVERSE) == !(flag & BAM_FMREVERSE))
        o = TANDEM;
    else if (flag & BAM_FREVERSE)
        o = (int64_t)read->mpos < (int64_t)read->end ? FR : RF;
    else
        // The mate's 5' end is start + insert size; a negative one lies
        // before the read's start, which makes the pair RF.
        o = read->isize > 0 ? FR : RF;
    hist[o][(int32_t)size]++;
}

// Adds raw histograms only, so it belongs before finalize(), which derives the counts once and
// then trims. The other metric must be an InsertSizeMetric, as the cast is unchecked.
void InsertSizeMetric::merge(const ReadMetrics* other) {
    const InsertSizeMetric* m = static_cast<const InsertSizeMetric*>(other);
    for (int o = 0; o < kOrientations; o++)
        for (const auto& kv : m->hist[o]) hist[o][kv.first] += kv.second;
}

void InsertSizeMetric::clear() {
    for (Histogram& h : hist) h.clear();
}

namespace {
// The mean of the two middle values of a histogram (keys in order).
template <class Map>
double histogramMedian(const Map& h) {
    int64_t n = 0;
    for (const auto& kv : h) n += kv.second;
    if (n == 0) return 0;
    if (n == 1) return (double)h.begin()->first;
    // One-based ranks of the middle values: 2 and 3 for four values, 3 and 3 for five. The
    // histogram {100: 2, 200: 2} thus has the median 150.
    const int64_t lowAt = n / 2 + (n % 2 ? 1 : 0), highAt = n / 2 + 1;
    double low = 0, high = 0;
    bool haveLow = false;
    int64_t c = 0;
    // Walks the cumulative count. One key can hold both ranks, so the two tests are independent
    // and not alternatives.
    for (const auto& kv : h) {
        c += kv.second;
        if (!haveLow && c >= lowAt) {
            low = (double)kv.first;
            haveLow = true;
        }
        if (c >= highAt) {
            high = (double)kv.first;
            break;
        }
    }
    return (low + high) / 2;
}
}  // namespace

// The order of the steps matters: extremes, median, deviation and widths describe the full
// histogram, while mean and standard deviation come after the trimming and leave out the far tail.
// pairs has to be the sum of h, as the widths are shares of it. An empty h leaves all statistics
// but READ_PAIRS at 0.
void InsertSizeMetric::computeInsertSizeStats(Histogram& h, int64_t pairs, double deviation, int32_t histWidth,
                                              InsertSizeStats& s) {
    s = InsertSizeStats();
    s.READ_PAIRS = pairs;
    if (h.empty()) return;
    s.MIN_INSERT_SIZE = h.begin()->first;
    s.MAX_INSERT_SIZE = h.rbegin()->first;
    s.MEDIAN_INSERT_SIZE = histogramMedian(h);
    // Keys are doubles because the median can end in .5. Sizes on both sides share a key: 190 and
    // 210 around 200 both count at 10.
    std::map<double, int64_t> deviations;
    for (const auto& kv : h) deviations[std::fabs(kv.first - s.MEDIAN_INSERT_SIZE)] += kv.second;
    s.MEDIAN_ABSOLUTE_DEVIATION = histogramMedian(deviations);

    static const int kPercent[10] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 99};
    // A window grows by one on each side of the truncated median. With {199: 1, 200: 2, 201: 1}
    // width 1 covers 2 of 4 pairs and fills the entries up to 50 percent; width 3 covers all and
    // fills the rest.
    int64_t low = (int64_t)s.MEDIAN_INSERT_SIZE, high = low, width = 1, covered = 0;
    while (low >= s.MIN_INSERT_SIZE || high <= s.MAX_INSERT_SIZE) {
        auto it = h.find((int32_t)low);
        if (it != h.end()) covered += it->second;
        // At width 1 both ends are the same size, which must not be counted twice.
        if (low != high) {
            it = h.find((int32_t)high);
            if (it != h.end()) covered += it->second;
        }
        const double f = pairs > 0 ? (double)covered / pairs : 0;
        // A 0 marks a share not reached yet, so each entry keeps the first, smallest width that
        // reaches it.
        for (int i = 0; i < 10; i++)
            if (s.WIDTH_OF[i] == 0 && f >= kPercent[i] / 100.0) s.WIDTH_OF[i] = width;
        if (s.WIDTH_OF[9]) break;
        low--;
        high++;
        width += 2;
    }

    // The limit is clamped so that a huge deviation cannot wrap around.
    const double limit = histWidth ? (double)histWidth : s.MEDIAN_INSERT_SIZE + deviation * s.MEDIAN_ABSOLUTE_DEVIATION;
    const int32_t t = limit >= (double)INT32_MAX ? INT32_MAX : (int32_t)limit;
    // Sizes equal to the limit stay. The caller's histogram itself is cut, so the printed table
    // ends here too, while READ_PAIRS and MAX_INSERT_SIZE keep their untrimmed values.
    h.erase(h.upper_bound(t), h.end());

    double sum = 0;
    int64_t m = 0;
    for (const auto& kv : h) {
        sum += (double)kv.first * kv.second;
        m += kv.second;
    }
    // A limit below the smallest size leaves nothing, and mean and standard deviation stay 0.
    if (m == 0) return;
    s.MEAN_INSERT_SIZE = sum / m;
    // A single pair has no spread, and m - 1 would be a division by zero.
    if (m <= 1) return;
    double sq = 0;
    for (const auto& kv : h) sq += kv.second * (kv.first - s.MEAN_INSERT_SIZE) * (kv.first - s.MEAN_INSERT_SIZE);
    s.STANDARD_DEVIATION = std::sqrt(sq / (m - 1));
}

void InsertSizeMetric::finalize() {
    if (finalized) return;
    finalized = true;
    // All orientations are counted before any is judged, because the threshold depends on the
    // total. With 1010 pairs and a ratio of 0.05 it is 50.5, cut to 50.
    total = 0;
    for (int o = 0; o < kOrientations; o++) {
        counts[o] = 0;
        for (const auto& kv : hist[o]) counts[o] += kv.second;
        total += counts[o];
    }
    threshold = (int64_t)(total * min_read_ratio);
    for (int o = 0; o < kOrientations; o++)
        if (reported(o)) computeInsertSizeStats(hist[o], counts[o], deviation, hist_width, stats[o]);
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
        "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
        "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
        "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT");
    // The histogram has a column only for each reported orientation, in the same order in which
    // getTextOutputs() writes the counts.
    std::string h = "insert_size";
    for (int o = 0; o < kOrientations; o++)
        if (reported(o)) h += kCountColumns[o];
    titles.push_back(h);
}

void InsertSizeMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    // Both tables are added before references to them are taken, since growing lines could move
    // its elements.
    lines.emplace_back();
    lines.emplace_back();
    std::vector<std::string>& rows = lines[lines.size() - 2];
    std::vector<std::string>& histRows = lines.back();
    char buf[4096];
    for (int o = 0; o < kOrientations; o++) {
        if (!reported(o)) continue;
        const InsertSizeStats& s = stats[o];
        snprintf(buf, sizeof(buf), "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
                 s.MEDIAN_INSERT_SIZE, s.MEDIAN_ABSOLUTE_DEVIATION, s.MIN_INSERT_SIZE, s.MAX_INSERT_SIZE,
                 s.MEAN_INSERT_SIZE, s.STANDARD_DEVIATION, (long)s.READ_PAIRS, kOrientationNames[o],
                 (long)s.WIDTH_OF[0], (long)s.WIDTH_OF[1], (long)s.WIDTH_OF[2], (long)s.WIDTH_OF[3],
                 (long)s.WIDTH_OF[4], (long)s.WIDTH_OF[5], (long)s.WIDTH_OF[6], (long)s.WIDTH_OF[7],
                 (long)s.WIDTH_OF[8], (long)s.WIDTH_OF[9]);
        rows.push_back(buf);
    }
    // Serves as a sorted set of the sizes found in any reported orientation. Each gets one row,
    // with 0 where an orientation lacks that size.
    std::map<int32_t, bool> sizes;
    for (int o = 0; o < kOrientations; o++)
        if (reported(o))
            for (const auto& kv : hist[o]) sizes[kv.first] = true;
    std::string row;
    for (const auto& kv : sizes) {
        snprintf(buf, sizeof(buf), "%d", kv.first);
        row = buf;
        for (int o = 0; o < kOrientations; o++) {
            if (!reported(o)) continue;
            auto it = hist[o].find(kv.first);
            snprintf(buf, sizeof(buf), "\t%ld", (long)(it == hist[o].end() ? 0 : it->second));
            row += buf;
        }
        histRows.push_back(row);
    }
}

namespace {
// As the codes are all 0, option() goes by name, and its last branch takes any name not matched
// before as hist_width.
const OptionTable::Entry kInsertSizeMetricAlgoOptions[] = {
    {"deviation", 1, 0, "Maximum multiples of standard deviation before it is cut (Default: 10)"},
    {"hist_width", 1, 0, "Histogram width (Default: 0 for automatically determined)"},
    {"min_read_ratio", 1, 0,
     "Minimum ratio of reads for a read category to be included in the output histogram (Default 0.05)"},
    {nullptr, 0, 0, nullptr},
};

struct InsertSizeOptions : ReadMetricsAlgo::OptionHandler {
    explicit InsertSizeOptions(const std::string& name) : name(name) {}
    // Reports code 22 as an invalid value and any other nonzero code as a value outside lo to hi.
    void decimal(const char* opt, const char* arg, double lo, double hi, double& out) {
        const int rc = str_to_double_range(arg, lo, hi, &out);
        if (rc == 22) throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", name.c_str(), opt, arg));
        if (rc != 0)
            throw InvalidArgument(format_error("%s: %s value %s is %s.\n", name.c_str(), opt, arg,
                                               range_text<double>(lo, hi).c_str()));
    }
    void option(int c, const char* opt, const char* arg) override {
        if (c != 0 || !opt) throw InvalidArgument(format_error("%s: unknown option", name.c_str()));
        if (!arg) arg = "";
        if (!strcmp(opt, "deviation")) {
            decimal(opt, arg, 0, DBL_MAX, deviation);
        } else if (!strcmp(opt, "min_read_ratio")) {
            // At the upper bound of 0.5 an orientation needs more than half of all pairs, so at
            // most one can be reported.
            decimal(opt, arg, 0, 0.5, minReadRatio);
        } else {
            static const int lo = 0, hi = INT_MAX;
            const int rc = parse_int_range(arg, &lo, &hi, &histWidth);
            if (rc == EINVAL)
                throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", name.c_str(), opt, arg));
            if (rc != 0)
                throw InvalidArgument(format_error("%s: %s value %s is %s.\n", name.c_str(), opt, arg,
                                                   range_text<int>(lo, hi).c_str()));
        }
    }
    const std::string& name;
    // Used when an option is absent; the help texts above state the same defaults and must change
    // with them.
    double deviation = 10.0;
    double minReadRatio = 0.05;
    int histWidth = 0;
};
}  // namespace

InsertSizeMetricAlgo::InsertSizeMetricAlgo(AlgoContext& context_, int argc, char** argv)
    : ReadMetricsAlgo(context_, argv[0]) {
    InsertSizeOptions options(name);
    if (!construct(argc, argv, kInsertSizeMetricAlgoOptions,
                   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                   "\t\t  --algo %s is_metrics\n\n",
                   options))
        return;
    // The values are copied into the builder, as the handler ends with this constructor.
    addFactory(new InsertSizeMetricBuilder(options.deviation, options.minReadRatio, options.histWidth));
}
