/*
 * Totals reads, bases and quality over the whole input in a single row, with each figure also
 * given for reads that did not fail the vendor checks. Two options decide whether secondary and
 * supplementary alignments take part. handleRead and merge work on plain sums, and finalize then
 * derives the read length and the equivalent yields, so it has to run once and after the last
 * merge.
 */
#include "algo/metrics/QualityYield.h"

#include <cstdio>

#include "readdata/Read.h"
#include "readdata/bam1.h"

static TemplateAlgoBuilder<QualityYield> qualityYieldBuilder("QualityYield", "Metrics");

ReadMetrics* QualityYieldMetricsBuilder::create() { return new QualityYieldMetrics(&settings); }

void QualityYieldMetrics::handleRead(const Read* read, const std::string&, Locus) {
    const uint16_t flag = read->flag;
    if ((flag & BAM_FSECONDARY) && !settings->includeSecondary) return;
    if ((flag & BAM_FSUPPLEMENTARY) && !settings->includeSupplementary) return;
    const int n = read->len;
    // Reads that failed the vendor checks are not skipped: they count in the totals and are left
    // out of the PF_ figures only.
    const bool pf = !(flag & BAM_FQCFAIL);
    TOTAL_READS++;
    TOTAL_BASES += n;
    if (pf) {
        PF_READS++;
        PF_BASES += n;
    }
    const uint8_t* q = read->getQuals();
    // A read stored without qualities has bases but no quality to count.
    if (n == 0 || readWithoutQuals(n, q)) return;
    int64_t q20 = 0, q30 = 0, sum = 0;
    for (int i = 0; i < n; i++) {
        const int v = q[i];
        sum += v;
        // The thresholds are inclusive and nested: a base of quality 30 counts in both, one of
        // quality 20 in q20 only.
        q20 += v >= 20;
        q30 += v >= 30;
    }
    Q20_BASES += q20;
    Q30_BASES += q30;
    // Holds the plain sum of qualities until finalize divides it by 20.
    Q20_EQUIVALENT_YIELD += sum;
    if (pf) {
        PF_Q20_BASES += q20;
        PF_Q30_BASES += q30;
        PF_Q20_EQUIVALENT_YIELD += sum;
    }
}

void QualityYieldMetrics::merge(const ReadMetrics* other) {
    const QualityYieldMetrics* o = static_cast<const QualityYieldMetrics*>(other);
    // READ_LENGTH is not added, since finalize computes it from the merged totals.
    TOTAL_READS += o->TOTAL_READS;
    PF_READS += o->PF_READS;
    TOTAL_BASES += o->TOTAL_BASES;
    PF_BASES += o->PF_BASES;
    Q20_BASES += o->Q20_BASES;
    PF_Q20_BASES += o->PF_Q20_BASES;
    Q30_BASES += o->Q30_BASES;
    PF_Q30_BASES += o->PF_Q30_BASES;
    Q20_EQUIVALENT_YIELD += o->Q20_EQUIVALENT_YIELD;
    PF_Q20_EQUIVALENT_YIELD += o->PF_Q20_EQUIVALENT_YIELD;
}

void QualityYieldMetrics::clear() {
    TOTAL_READS = PF_READS = READ_LENGTH = TOTAL_BASES = PF_BASES = Q20_BASES = PF_Q20_BASES = Q30_BASES =
        PF_Q30_BASES = Q20_EQUIVALENT_YIELD = PF_Q20_EQUIVALENT_YIELD = 0;
}

void QualityYieldMetrics::finalize() {
    // Integer division drops the fraction: 1505 bases in 10 reads give 150. Without reads the
    // length is 0 instead of a division by zero.
    READ_LENGTH = TOTAL_READS ? TOTAL_BASES / TOTAL_READS : 0;
    // Ten bases of quality 30 sum to 300, which equals 15 bases of quality 20. Dividing the merged
    // sum loses less to rounding than dividing per read would. A second call would divide again.
    Q20_EQUIVALENT_YIELD /= 20;
    PF_Q20_EQUIVALENT_YIELD /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
        "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    char buf[1024];
    // The values must stay in the column order of getTitles, as only their position links them to
    // a name.
    snprintf(buf, sizeof(buf), "%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld", (long)TOTAL_READS,
             (long)PF_READS, (long)READ_LENGTH, (long)TOTAL_BASES, (long)PF_BASES, (long)Q20_BASES,
             (long)PF_Q20_BASES, (long)Q30_BASES, (long)PF_Q30_BASES, (long)Q20_EQUIVALENT_YIELD,
             (long)PF_Q20_EQUIVALENT_YIELD);
    lines.push_back({buf});
}

namespace {

// The names must match those given to FlagOptions in the constructor, which finds its flag by
// comparing strings. The null entry ends the table.
const OptionTable::Entry kOptions[] = {
    {"include_secondary", 1, 0, "Include bases from secondary alignments in metrics\n(default: false)"},
    {"include_supplementary", 1, 0, "Include bases from supplementary alignments in metrics\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

QualityYield::QualityYield(AlgoContext& context_, int argc, char** argv) : ReadMetricsAlgo(context_, argv[0]) {
    bool secondary = false, supplementary = false;
    // construct writes the parsed values into these two locals, so the factory can only be made
    // after it returns.
    FlagOptions options(name, {{"include_secondary", &secondary}, {"include_supplementary", &supplementary}});
    if (!construct(argc, argv, kOptions,
                   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                   "         --algo %s qy_metrics.txt\n\n",
                   options))
        return;
    addFactory(new QualityYieldMetricsBuilder(secondary, supplementary));
}
