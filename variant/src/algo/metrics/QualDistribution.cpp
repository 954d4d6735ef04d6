/*
 * Builds a histogram of base qualities over primary reads, one counter per quality value.
 * handleRead fills the counters, merge adds those of another instance, and getTextOutputs prints
 * the values that occurred. The constructor adds two factories, hence two tables in that order;
 * the oqMode one takes no read and ends up with an empty title and no rows.
 */
#include "algo/metrics/QualDistribution.h"

#include <cstdio>
#include <cstring>

#include "readdata/Read.h"
#include "readdata/bam1.h"

static TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "Metrics");

ReadMetrics* QualityDistributionMetricBuilder::create() { return new QualityDistributionMetric(&settings); }

void QualityDistributionMetric::handleRead(const Read* read, const std::string&, Locus) {
    const uint16_t flag = read->flag;
    if (settings->skipQcFailed && (flag & BAM_FQCFAIL)) return;
    if (settings->skipUnmapped && (flag & BAM_FUNMAP)) return;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    // Returning before the count keeps readCount at zero in this mode, which is what getTitles and
    // getTextOutputs test to leave the table blank.
    if (settings->oqMode) return;
    readCount++;
    const int n = read->len;
    if (n == 0) return;
    const uint8_t* q = read->getQuals();
    const char* b = read->getBases();
    // Values of 128 and above (255 marks a read without qualities) have no
    // counter: such bases are not counted.
    if (settings->countNoCalls) {
        for (int i = 0; i < n; i++)
            if (q[i] < kQualities) counts[q[i]]++;
    } else {
        for (int i = 0; i < n; i++) {
            const char c = b[i];
            // Bases without a call are left out here, whatever their quality; the read itself has
            // already been counted.
            if (c != 'N' && c != 'n' && c != '.' && q[i] < kQualities) counts[q[i]]++;
        }
    }
}

void QualityDistributionMetric::merge(const ReadMetrics* other) {
    const QualityDistributionMetric* o = static_cast<const QualityDistributionMetric*>(other);
    readCount += o->readCount;
    for (int i = 0; i < kQualities; i++) counts[i] += o->counts[i];
}

void QualityDistributionMetric::clear() {
    memset(counts, 0, sizeof(counts));
    readCount = 0;
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const {
    if (!settings->oqMode)
        titles.push_back("QUALITY\tCOUNT_OF_Q");
    else
        titles.push_back(readCount ? "QUALITY\tCOUNT_OF_OQ" : "");
}

void QualityDistributionMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    // The list is added before the early return because the stage expects one list per table, even
    // an empty one.
    lines.emplace_back();
    if (settings->oqMode && readCount == 0) return;
    char buf[64];
    for (int i = 0; i < kQualities; i++) {
        // Values that no base had get no row, so the first column can jump, for example from 2 to
        // 11.
        if (!counts[i]) continue;
        snprintf(buf, sizeof(buf), "%lu\t%ld", (unsigned long)i, (long)counts[i]);
        lines.back().push_back(buf);
    }
}

QualDistribution::QualDistribution(AlgoContext& context_, int argc, char** argv)
    : ReadMetricsAlgo(context_, argv[0]) {
    if (!construct(argc, argv,
                   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                   "         --algo %s qd_metrics.txt\n\n"))
        return;
    // The third argument is false in both factories, so bases without a call are left out.
    addFactory(new QualityDistributionMetricBuilder(false, true, false, false));
    addFactory(new QualityDistributionMetricBuilder(false, true, false, true));
}
