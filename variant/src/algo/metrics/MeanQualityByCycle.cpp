/*
 * Averages base quality by position in sequencing order, keeping second reads of pairs apart from
 * first and unpaired ones. handleRead adds qualities and base counts per cycle, merge adds up the
 * partial results of several instances, and getTextOutputs divides only at printing, so each base
 * weighs the same however the reads were split. The constructor adds two factories, hence two
 * tables in that order: the oqMode instance counts reads but holds no cycles, which gives it an
 * empty title and no rows.
 */
#include "algo/metrics/MeanQualityByCycle.h"

#include <cstdio>

#include "readdata/Read.h"
#include "readdata/bam1.h"

static TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics");

ReadMetrics* MeanQualityByCycleMetricBuilder::create() { return new MeanQualityByCycleMetric(&settings); }

// Keeps the four vectors at one common length, that of the longest read so far, because merge and
// getTextOutputs index all of them by sums1.size(). It never shrinks them, and new cycles start at
// zero.
void MeanQualityByCycleMetric::grow(size_t n) {
    if (n <= sums1.size()) return;
    sums1.resize(n, 0);
    sums2.resize(n, 0);
    counts1.resize(n, 0);
    counts2.resize(n, 0);
}

void MeanQualityByCycleMetric::handleRead(const Read* read, const std::string&, Locus) {
    const uint16_t flag = read->flag;
    if (settings->skipQcFailed && (flag & BAM_FQCFAIL)) return;
    if (settings->skipUnmapped && (flag & BAM_FUNMAP)) return;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    readCount++;
    if (settings->oqMode) return;
    const int n = read->len;
    grow(n);
    if (n == 0) return;
    const uint8_t* q = read->getQuals();
    // A read stored without qualities has no quality to average.
    if (readWithoutQuals(n, q)) return;
    const bool second = (flag & BAM_FPAIRED) && (flag & BAM_FREAD2);
    double* sums = second ? sums2.data() : sums1.data();
    int64_t* counts = second ? counts2.data() : counts1.data();
    // BAM stores a reverse-strand read reverse-complemented, so its last stored base was sequenced
    // first. With n = 100, q[99] goes to index 0 and q[0] to index 99.
    if (flag & BAM_FREVERSE) {
        for (int i = 0; i < n; i++) {
            sums[n - 1 - i] += q[i];
            counts[n - 1 - i]++;
        }
    } else {
        for (int i = 0; i < n; i++) {
            sums[i] += q[i];
            counts[i]++;
        }
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics* other) {
    const MeanQualityByCycleMetric* o = static_cast<const MeanQualityByCycleMetric*>(other);
    readCount += o->readCount;
    // The other instance may have seen longer reads: with 100 cycles here and 151 there, this one
    // grows to 151 first. If it is the longer one, its tail stays as it is.
    grow(o->sums1.size());
    for (size_t i = 0; i < o->sums1.size(); i++) {
        sums1[i] += o->sums1[i];
        sums2[i] += o->sums2[i];
        counts1[i] += o->counts1[i];
        counts2[i] += o->counts2[i];
    }
}

void MeanQualityByCycleMetric::clear() {
    sums1.clear();
    sums2.clear();
    counts1.clear();
    counts2.clear();
    readCount = 0;
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const {
    if (!settings->oqMode)
        titles.push_back("CYCLE\tMEAN_QUALITY");
    else
        titles.push_back(sums1.empty() ? "" : "CYCLE\tMEAN_ORIGINAL_QUALITY");
}

void MeanQualityByCycleMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.emplace_back();
    std::vector<std::string>& rows = lines.back();
    const size_t n = sums1.size();
    if (n == 0) return;
    char buf[64];
    // Cycles without bases print 0/0 as "%lf" prints a not-a-number.
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), "%d\t%lf", (int)(i + 1), sums1[i] / (double)counts1[i]);
        rows.push_back(buf);
    }
    // The second block appears only if some second read had a counted base. Its numbering runs on
    // from the first: with n = 100, index 0 prints as cycle 101.
    bool second = false;
    for (int64_t c : counts2) second = second || c > 0;
    if (!second) return;
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), "%d\t%lf", (int)(n + i + 1), sums2[i] / (double)counts2[i]);
        rows.push_back(buf);
    }
}

MeanQualityByCycle::MeanQualityByCycle(AlgoContext& context_, int argc, char** argv)
    : ReadMetricsAlgo(context_, argv[0]) {
    if (!construct(argc, argv,
                   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                   "         --algo %s mq_metrics.txt\n\n"))
        return;
    addFactory(new MeanQualityByCycleMetricBuilder(false, true, false));
    addFactory(new MeanQualityByCycleMetricBuilder(false, true, true));
}
