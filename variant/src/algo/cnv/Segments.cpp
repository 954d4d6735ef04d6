/*
 * Splits one sample's per-target signal into segments with a mean and a gain, loss or neutral
 * call. prepare comes first, as it finds the contig runs and the noise and builds the stopping
 * boundaries; segmentAll then cuts the runs through segmentStretch, optionally undoing splits with
 * prune or sdUndo. callSegments and mergeNeutralSegments work on the list that leaves. Segments
 * are half-open index ranges into signal and targets, so those two must keep the same length and
 * order. readResultFile fills such a list from a written file instead.
 */
#include "algo/cnv/Segments.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>

#include <boost/math/distributions/normal.hpp>

#include "base/MTRandom.h"
#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/Median.h"
#include "algo/cnv/StoppingBoundaries.h"
#include "algo/cnv/TextOut.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("Failed to open file segment file.", "CNV result file  is ill-formed.",
              "Sample name of the CNV result file does not match.",
              "Interval list contig/start/end locus does not match those in the CNV result file.",
              "Interval list contig/start/end locus does not match those in the CNV result file. (%s, line %d: %ld "
              "probes from target %d of %d)");

namespace cnv {

// Keeps the source pointer and the target pointers without owning them, so both must outlive the
// list: callSegments reads source again long after the copy made here.
Segments::Segments(const std::vector<const Target*>& targets_, const double* source_)
    : count((int)targets_.size()), targets(targets_), source(source_) {
    if (source) signal.assign(source, source + count);
}

Segments::~Segments() {}

// Has to run before prepare, which reads nperm, alpha, eta and trim; later changes would not reach
// the noise estimate or the boundaries.
void Segments::setParameters(int minWidth_, int nperm_, int kmax_, int nmin_, const std::string& undoSplits_,
                             double alpha_, double eta_, double trim_, double undoPrune_, double undoSD_) {
    minWidth = minWidth_;
    nperm = nperm_;
    kmax = kmax_;
    nmin = nmin_;
    undoSplits = undoSplits_;
    alpha = alpha_;
    eta = eta_;
    trim = trim_;
    undoPrune = undoPrune_;
    // A factor of 2.9 becomes 2, so sdUndo compares against whole multiples of the noise.
    undoSD = (int)undoSD_;
}

// The order matters. toLog2 may drop targets, so the runs are counted after it; smoothing needs
// the runs to stay within a contig; the noise is measured on the smoothed signal. Runs are
// appended, so contigRuns has to be empty on entry.
void Segments::prepare(bool smooth, bool log2) {
    if (log2) toLog2();
    for (int i = 0; i < count; ++i) {
        // A run ends where the name changes between neighbours: chr1, chr1, chr2, chr1 gives runs
        // of 2, 1 and 1, with chr1 listed twice.
        if (i == 0 || strcmp(targets[i]->contig, targets[i - 1]->contig) != 0)
            contigRuns.push_back({targets[i]->contig, 0});
        ++contigRuns.back().count;
    }
    if (smooth) smoothOutliers();
    trimmedSDValue = trimmedSD(-1);
    buildStoppingBoundaries(nperm, alpha, eta);
}

void Segments::toLog2() {
    bool allPositive = true;
    for (int i = 0; i < count; ++i) allPositive = allPositive && signal[i] > 0;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        // The negated test also drops NaN, which compares false with 0.
        if (!allPositive && !(signal[i] > 0)) continue;
        // Compacts in place: kept is at most i, so no value is overwritten before it is read. A
        // signal of 4, 0, 1 becomes 2, 0 and loses its middle target.
        signal[kept] = std::log2(signal[i]);
        targets[kept] = targets[i];
        ++kept;
    }
    count = kept;
    signal.resize(kept);
    targets.resize(kept);
}

// An outlier is a target farther than outlierSD from all its neighbours in the window, on one side
// of them all; it is pulled to smoothSD from the window's median. With a noise of 0.1 and the
// default scales, a 2.0 among neighbours near 0 becomes about 0.2.
void Segments::smoothOutliers() {
    const double sd = trimmedSD(0.025);
    const double outlierSD = outlierSDScale * sd;
    const double smoothSD = smoothSDScale * sd;
    const int R = smoothRegion;
    const double* x = signal.data();
    // Results go to a copy while x keeps the old signal, so a moved target does not affect the
    // test of the ones after it.
    std::vector<double> smoothed(signal);
    std::vector<double> window;
    int a = 0;
    for (const ContigRun& run : contigRuns) {
        const int b = a + run.count;
        for (int i = a; i < b; ++i) {
            // The window reaches R targets to both sides but is cut at the ends of the run, so
            // values of another contig do not count as neighbours.
            const int lo = std::max(a, i - R), hi = std::min(b - 1, i + R);
            // above and below end as the smallest distance over the neighbours and under them; one
            // turns negative as soon as a neighbour lies on the wrong side.
            double above = 100 * outlierSD, below = 100 * outlierSD;
            bool close = false;
            for (int j = lo; j <= hi && !close; ++j) {
                if (j == i) continue;
                const double diff = x[i] - x[j];
                if (std::fabs(diff) <= outlierSD) {
                    close = true;
                } else {
                    above = std::min(above, diff);
                    below = std::min(below, -diff);
                }
            }
            // Both are negative when some neighbours lie higher and some lower; such a value is
            // left alone even if none is close.
            if (close || (above <= 0 && below <= 0)) continue;
            window.assign(x + lo, x + hi + 1);
            const double med = median(window.data(), (int)window.size(), true);
            if (above > 0) smoothed[i] = med + smoothSD;
            if (below > 0) smoothed[i] = med - smoothSD;
        }
        a = b;
    }
    signal.swap(smoothed);
}

// Estimates the noise from neighbouring differences, which a change of level between two segments
// touches at a single place. The squares of the smallest differences are averaged and then scaled
// up for the tail that was cut. t must lie above 0 and below 0.5, since the quantile at 1 is not
// finite and 1 - 2t is a divisor.
double Segments::trimmedSD(double t) const {
    if (t < 0) t = trim;
    const double a = boost::math::quantile(boost::math::normal_distribution<double>(), 1 - t);
    double sum = 0;
    // Midpoint sum for the variance of a standard normal cut to [-a, a]. For t = 0.025, a is about
    // 1.96 and the sum about 0.76, so the result is inflated by about 1.32.
    for (int k = 0; k < 10000; ++k) {
        const double x = -a + (2 * k + 1) * a / 10000;
        const double phi = std::exp(-x * x / 2) / 2.5066282746310002;
        sum += phi * x * x / (1 - 2 * t) * 2 * a / 10000;
    }
    const double inflation = 1 / sum;
    if (count < 2) return 0;
    // With 101 values and t = 0.025 there are 100 differences, of which the 95 smallest are kept.
    const int nKeep = (int)std::lround((count - 1) * (1 - 2 * t));
    if (nKeep <= 0) return 0;
    std::vector<double> d(count - 1);
    for (int j = 0; j + 1 < count; ++j) d[j] = std::fabs(signal[j + 1] - signal[j]);
    std::sort(d.begin(), d.end());
    double v = 0;
    // The factor 0.5 is there because the difference of two independent values has twice the
    // variance of one.
    for (int j = 0; j < nKeep; ++j) v += d[j] * d[j] * 0.5 / nKeep;
    return std::sqrt(v * inflation);
}

// Visits the runs in name order but stores the results by run index, so the final list follows the
// signal. Needs prepare to have filled contigRuns. Segments are appended to the list.
void Segments::segmentAll() {
    std::vector<int> order(contigRuns.size());
    std::vector<int> firstAt(contigRuns.size());
    // Running sums of the counts: runs of 5, 3 and 4 targets start at 0, 5 and 8.
    for (size_t r = 0, at = 0; r < contigRuns.size(); at += contigRuns[r].count, ++r) {
        order[r] = (int)r;
        firstAt[r] = (int)at;
    }
    // Names compare as text, so chr10 comes before chr2; the stable sort keeps two runs of one
    // name in signal order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int x, int y) { return contigRuns[x].name < contigRuns[y].name; });
    // Reseeded once per call and not per run, so any numbers a run draws depend on the runs
    // visited before it.
    segmentation_random.reseed(-1);
    // Kept per run rather than per name, so two runs of one contig name
    // cannot replace each other's segments.
    std::vector<std::vector<std::unique_ptr<Segment>>> byRun(contigRuns.size());
    for (int r : order) {
        const ContigRun& run = contigRuns[r];
        if (cnvDebugLevel >= 1) fprintf(stderr, "Perform segmentation on contig %s.\n", run.name.c_str());
        auto s = std::make_unique<Segment>(*this);
        s->contig = run.name;
        s->start = firstAt[r];
        s->end = firstAt[r] + run.count;
        s->numProbes = run.count;
        s->values.assign(signal.begin() + s->start, signal.begin() + s->end);
        std::vector<std::unique_ptr<Segment>> segs = segmentStretch(std::move(s));
        // Any other value of undoSplits leaves the splits as they were found.
        if (undoSplits == "prune")
            prune(segs);
        else if (undoSplits == "sdundo")
            sdUndo(segs);
        if (cnvDebugLevel >= 1) fprintf(stderr, "Contig %s: number of segments: %lu.\n", run.name.c_str(), segs.size());
        byRun[r] = std::move(segs);
    }
    for (auto& segs : byRun)
        for (auto& s : segs) segments.push_back(std::move(s));
    // Done after the undoing, so the mean covers the final range. It is 2 to the average of the
    // signal: log values 1 and 3 average 2 and give 4. callSegments takes the logarithm again.
    for (auto& s : segments) {
        double total = 0;
        for (int i = s->start; i < s->end; ++i) total += signal[i];
        s->mean = std::pow(2.0, total / s->numProbes);
    }
    if (cnvDebugLevel >= 1) fprintf(stderr, "Total number of segments: %lu.\n", segments.size());
}

// k + d must be a valid index. With k = 1 and d = 2, segment 1 takes the end of segment 3, then 2
// and 3 are erased; the end has to be read before the erase destroys its owner.
void Segments::mergeRange(std::vector<std::unique_ptr<Segment>>& segs, size_t k, size_t d) {
    Segment& s = *segs[k];
    s.resize(s.start, segs[k + d]->end);
    segs.erase(segs.begin() + k + 1, segs.begin() + k + d + 1);
}

// Scores the fusing of d + 1 neighbouring segments by the residual sum of squares around the
// segment means, for growing d, and makes at most one merge per call.
void Segments::prune(std::vector<std::unique_ptr<Segment>>& segs) {
    const int S = (int)segs.size();
    if (S <= 1) return;
    double ss = 0;
    for (int i = segs.front()->start; i < segs.back()->end; ++i) ss += signal[i] * signal[i];
    double rss0 = ss;
    // Subtracting sum * sum / n leaves the squared distances from the segment's mean: values 1 and
    // 3 have squares 10, sum 4, and 10 - 16 / 2 = 2. The stored sums spare the scoring below from
    // reading the signal again.
    for (auto& s : segs) {
        s->sum = 0;
        for (int i = s->start; i < s->end; ++i) s->sum += signal[i];
        rss0 -= s->sum * s->sum / s->numProbes;
    }
    int w = -1, D = 1;
    for (int d = 1; d <= S - 1; ++d) {
        double best = (1 + 2 * undoPrune) * rss0;
        for (int w2 = 0; w2 <= S - 1 - d; ++w2) {
            double rss = ss;
            for (int g = 0; g < w2; ++g) rss -= segs[g]->sum * segs[g]->sum / segs[g]->numProbes;
            double groupSum = 0;
            int groupCount = 0;
            // Segments w2 to w2 + d share one mean here, as if the d breaks between them were
            // gone. With S = 4 and d = 2, w2 takes the values 0 and 1.
            for (int g = w2; g <= w2 + d; ++g) {
                groupSum += segs[g]->sum;
                groupCount += segs[g]->numProbes;
            }
            rss -= groupSum * groupSum / groupCount;
            for (int g = w2 + d + 1; g < S; ++g) rss -= segs[g]->sum * segs[g]->sum / segs[g]->numProbes;
            if (rss < best) {
                best = rss;
                w = w2;
                D = d;
            }
        }
        if (best / rss0 > 1 + undoPrune) break;
        if (d == S - 1) return;
    }
    if (w == -1) return;
    if (cnvDebugLevel >= 1) fprintf(stderr, "Skip segments %d - %d.\n", w + 1, w + D);
    mergeRange(segs, w, D);
}

// Greedy: fuses the two neighbours with the closest medians until the smallest gap reaches the
// threshold. With noise 0.2, factor 3 and medians 0, 0.5 and 2, the threshold is 0.6, so the first
// two are fused and the gap that remains, at least 1.5, ends the loop.
void Segments::sdUndo(std::vector<std::unique_ptr<Segment>>& segs) {
    if (segs.size() <= 1) return;
    const double threshold = undoSD * trimmedSDValue;
    for (auto& s : segs) s->median = median(signal.data() + s->start, s->numProbes);
    while (segs.size() > 1) {
        size_t at = 0;
        double smallest = std::fabs(segs[0]->median - segs[1]->median);
        for (size_t i = 1; i + 1 < segs.size(); ++i) {
            const double d = std::fabs(segs[i]->median - segs[i + 1]->median);
            // The strict comparison lets the leftmost pair win a tie.
            if (d < smallest) {
                smallest = d;
                at = i;
            }
        }
        // Written negated so that a NaN gap or threshold ends the loop instead of merging.
        if (!(threshold > smallest)) break;
        mergeRange(segs, at, 1);
        // Taken from the signal again, as the median of a joined range does not follow from the
        // two old medians. The other segments keep their ranges and so their medians.
        segs[at]->median = median(signal.data() + segs[at]->start, segs[at]->numProbes);
    }
}

// Takes the spread of the values in segments below neutralBound as the threshold, after one round
// of removing outliers, and compares each segment's log2 mean with it.
void Segments::callSegments(double neutralBound, double sdFactor) {
    // A list built without a source calls on its own signal.
    const double* values = source ? source : signal.data();
    std::vector<double> pool;
    for (auto& s : segments)
        if (std::log2(s->mean) < neutralBound) pool.insert(pool.end(), values + s->start, values + s->end);
    double poolMean = 0;
    for (double v : pool) poolMean += v;
    poolMean /= (double)pool.size();
    const double poolSD = sampleStdDev(pool.data(), (int)pool.size());
    // Values sdFactor or more standard deviations from the pool's mean are left out, so a few
    // extreme targets do not widen the threshold.
    std::vector<double> kept;
    for (double v : pool)
        if (std::fabs(v - poolMean) < sdFactor * poolSD) kept.push_back(v);
    // An empty pool has a NaN mean but nothing to filter, so the threshold becomes 0 and segments
    // are called by the sign of their log2 mean.
    double threshold = kept.empty() ? 0 : sampleStdDev(kept.data(), (int)kept.size());
    // A NaN would fail both comparisons below and make all calls neutral.
    if (std::isnan(threshold)) threshold = 0;
    if (cnvDebugLevel >= 2)
        fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", (int)pool.size(), poolMean, poolSD);
    if (cnvDebugLevel >= 1) fprintf(stderr, "Filtering threshold to call variant: %g.\n", threshold);
    for (auto& s : segments) {
        const double L = std::log2(s->mean);
        // With a threshold of 0.2, a log2 mean of -0.3 is a loss and 0.1 is neutral; exactly 0.2
        // or -0.2 is neutral too.
        s->call = L < -threshold ? -1 : L > threshold ? 1 : 0;
    }
}

void Segments::mergeNeutralSegments() {
    // k stays in place after a merge, so the grown segment is compared with its new neighbour and
    // three neutral segments in a row become one.
    for (size_t k = 0; k + 1 < segments.size();) {
        Segment& cur = *segments[k];
        const Segment& next = *segments[k + 1];
        if (cur.contig == next.contig && cur.call == 0 && next.call == 0) {
            // next refers to an object that the erase below destroys, so its values, end and count
            // are taken first.
            cur.values.insert(cur.values.end(), next.values.begin(), next.values.end());
            cur.end = next.end;
            cur.numProbes += next.numProbes;
            segments.erase(segments.begin() + k + 1);
        } else {
            ++k;
        }
    }
}

// Replaces the whole list and sets neither mean nor call.
void Segments::rebuildFromJoint(const std::vector<ACNVSegment>& joint) {
    segments.clear();
    for (const ACNVSegment& j : joint) {
        auto s = std::make_unique<Segment>(*this);
        s->contig = j.contig;
        s->start = j.snpBegin;
        s->end = j.snpEnd;
        s->numProbes = j.snpEnd - j.snpBegin;
        // The guard keeps a begin of -1 from forming an iterator before the start of the signal.
        if (j.snpBegin >= 0) s->values.assign(signal.begin() + j.snpBegin, signal.begin() + j.snpEnd);
        segments.push_back(std::move(s));
    }
}

// Looks up targets by segment start and end - 1, so the segments must cover at least one target.
void Segments::writeResultFile(const char* path, const char* sample, const std::vector<std::string>& contigOrder) const {
    TextOut out(path);
    FILE* f = out.get();
    fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", f);
    // Index of the first segment of a contig; emplace keeps the stored index if the name turns up
    // again.
    std::map<std::string, size_t> firstOf;
    for (size_t k = 0; k < segments.size(); ++k) {
        const char* contig = targets[segments[k]->start]->contig;
        if (k == 0 || strcmp(contig, targets[segments[k - 1]->start]->contig) != 0) firstOf.emplace(contig, k);
    }
    for (const std::string& name : contigOrder) {
        auto it = firstOf.find(name);
        if (it == firstOf.end()) continue;
        for (size_t k = it->second; k < segments.size(); ++k) {
            const Segment& s = *segments[k];
            const Target* first = targets[s.start];
            if (name != first->contig) break;
            // The start is written one higher than stored and the end as it is: a target [100,
            // 200) is printed as 101 and 200. readResultFile subtracts the 1 again.
            fprintf(f, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample, first->contig, (int)first->start + 1,
                    (int)targets[s.end - 1]->end, s.numProbes, s.mean, s.call > 0 ? "+" : s.call < 0 ? "-" : "0");
        }
    }
    out.close();
}

// The lines must follow the order of the targets: b is the next target not yet covered, and a line
// claims the Num_Probes targets from there on.
std::unique_ptr<Segments> Segments::readResultFile(const std::string& sample, const char* path,
                                                   const std::vector<const Target*>& targets, const double* source) {
    // The owning pointer closes the file on the throws below as well.
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path, "r"), fclose);
    if (!f) throw InvalidArgument(format_error("Failed to open file segment file."));
    auto list = std::make_unique<Segments>(targets, source);
    int b = 0;
    int lineNo = 0;
    char buf[1000];
    std::vector<char*> fields;
    while (fgets(buf, sizeof buf, f.get())) {
        ++lineNo;
        if (buf[0] == '#' || strncmp(buf, "Sample", 6) == 0) continue;
        char* line = buf;
        while (*line && isspace((unsigned char)*line)) ++line;
        char* tail = line + strlen(line);
        while (tail > line && isspace((unsigned char)tail[-1])) --tail;
        *tail = 0;
        // The fields point into buf and hold until the next fgets. Neighbouring tabs give an empty
        // field, while an empty last field is lost with the trimmed end, so that line fails the
        // count of 7.
        fields.assign(1, line);
        for (char* p = line; *p; ++p)
            if (*p == '\t') {
                *p = 0;
                fields.push_back(p + 1);
            }
        if (fields.size() != 7) throw RuntimeError(format_error("CNV result file  is ill-formed."));
        if (sample != fields[0]) throw RuntimeError(format_error("Sample name of the CNV result file does not match."));
        const char* contig = fields[1];
        const unsigned long start = strtoul(fields[2], nullptr, 0) - 1;
        const unsigned long end = strtoul(fields[3], nullptr, 0);
        const long n = strtol(fields[4], nullptr, 10);
        const double mean = (float)strtod(fields[5], nullptr);
        const int call = strcmp(fields[6], "+") == 0 ? 1 : strcmp(fields[6], "-") == 0 ? -1 : 0;
        // A count that reaches no target, or past the last, cannot be
        // compared with the targets.
        if (n < 1 || n > list->count - b)
            throw RuntimeError(format_error("Interval list contig/start/end locus does not match those in the CNV result "
                                            "file. (%s, line %d: %ld probes from target %d of %d)",
                                            path, lineNo, n, b + 1, list->count));
        // With b = 10 and n = 5 the line covers targets 10 to 14: its start is checked against
        // target 10 and its end against target 14.
        const int e = b + (int)n;
        const Target* first = list->targets[b];
        if (strcmp(first->contig, contig) != 0 || first->start != start || list->targets[e - 1]->end != end)
            throw RuntimeError(
                format_error("Interval list contig/start/end locus does not match those in the CNV result file."));
        auto s = std::make_unique<Segment>(*list);
        s->contig = contig;
        s->start = b;
        s->end = e;
        s->numProbes = (int)n;
        // Without a source the signal is empty, and the segment is read without values.
        if ((int)list->signal.size() >= e) s->values.assign(list->signal.begin() + b, list->signal.begin() + e);
        s->mean = mean;
        s->call = call;
        list->segments.push_back(std::move(s));
        b = e;
    }
    return list;
}

}  // namespace cnv
